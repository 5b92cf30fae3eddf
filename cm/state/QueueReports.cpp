/*
 * Walks the central manager's machines and waiting queues, either to call a function per machine,
 * to number waiting steps or to log queue contents. Positions are produced lazily: the enqueue
 * operations set a bit in queue_dirty_flags, and update_queue_info renumbers just the queues whose
 * bit is set, handing set_queue_info to the queue's scan as the visitor. The dumps change nothing
 * and return at once unless D_QUEUE logging is on. Machine walks pin their machines with
 * references and lock them one at a time.
 */
#include "state/QueueReports.h"

#include <vector>

#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "state/StepScans.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Machine.h"
#include "thread/LockTrace.h"
#include "index/BTree.h"
#include "util/SimpleVector.h"

// ---- machine walks ----

int cmState::send_status(int (*fn)(cmMachine*, void*), void* arg) {
    static const char* const who = "static int cm::send_status(int (*)(cmMachine*, void*), void*)";
    // The machines are collected first, each with a reference, so that the
    // function never runs under MachineSync.
    std::vector<cmMachine*> machines;
    env().machines->for_each_by_name(who, [&](Machine* e) {
        cmMachine* m = dynamic_cast<cmMachine*>(e);
        if (!machine_in_current_config(m, who)) return;
        m->get_ref(who);
        machines.push_back(m);
    });

    // Stays 1 when no machine qualifies or fn is null. Otherwise it ends as the answer of the last
    // call made, since a machine that was not heard from leaves the earlier answer in place.
    int result = 1;
    size_t i = 0;
    for (; i < machines.size(); ++i) {
        cmMachine* m = machines[i];
        const char* name = m->name().chars();
        dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in cm::send_status\n", name);
        m->machine_lock.pr();
        dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::send_status\n", name);
        if (fn && m->flag(cmMachine::HEARD_FROM)) result = fn(m, arg);
        m->machine_lock.v();
        dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in cm::send_status\n", name);
        // The reference goes last: the lock and the name used in the log lines belong to the
        // machine, which may not outlive it.
        m->rel_ref(who);
        if (result == 0) {
            // This machine's reference is already released, so the clean-up loop below has to
            // start at the next one. Stopping at index 2 of 5 leaves 3 and 4 to release.
            ++i;
            break;
        }
    }
    for (; i < machines.size(); ++i) machines[i]->rel_ref(who);
    return result;
}

// Calls fn once with a null machine, so a function used here must accept null. Without a function
// the answer is 0, unlike send_status, which answers 1.
int cmState::send_cluster_status(int (*fn)(cmMachine*, void*), void* arg) { return fn ? fn(nullptr, arg) : 0; }

// ---- waiting-queue positions ----

void cmState::update_queue_info() {
    static const char* const who = "void cm::update_queue_info()";
    read_lock(queue_dirty_flags_lock, who, "queue_dirty_flags");
    const bool dirty = queue_dirty_flags != 0;
    release_lock(queue_dirty_flags_lock, who, "queue_dirty_flags");
    if (!dirty) return;

    // The exclusive lock is kept during the scans. An enqueue that marks its queue meanwhile
    // waits, and its bit is set after the clearing below, so the mark is not lost.
    write_lock(queue_dirty_flags_lock, who, "queue_dirty_flags");
    struct Waiting {
        int32_t bit;
        BTreeManager<cmStep, cmStep>* queue;
    };
    const Waiting waiting[] = {{1, &systempreemptedpath}, {2, &globalwaitpath}, {4, &fastpath}};
    for (const Waiting& w : waiting) {
        // The bits are read again under the exclusive lock: another thread
        // may have renumbered a queue in between.
        if (!(queue_dirty_flags & w.bit)) continue;
        // The bit doubles as the queue number stored in the step: three steps on the fast path get
        // waitingQueue 4 and positions 1, 2 and 3.
        int32_t number = w.bit;
        int32_t counter = 1;
        SimpleVector<BT_Path::PList> path(0, 5);
        w.queue->scan(path, &cmState::set_queue_info, &number, &counter);  // the queue's lock held shared
        queue_dirty_flags &= ~w.bit;
    }
    release_lock(queue_dirty_flags_lock, who, "queue_dirty_flags");
}

void cmState::set_queue_info(cmStep* step, void* number, void* counter) {
    static const char* const who = "static void cm::set_queue_info(cmStep*, void*, void*)";
    if (!step || !number || !counter) {
        _qwexcept_File = "CentralManager.h";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid entry to set_queue_info(%p %p %p).", static_cast<void*>(step), number, counter);
        return;
    }
    Semaphore& lock = step->waitingQueueLock();
    dprintfx(D_LOCKING, "%s: Attempting to lock waitingqueue lock for write, value = %d\n", who,
             lock.internal()->value());
    // Queue number and position are written under one lock, which reset_queue_position also takes,
    // so that they change as a pair.
    lock.p();
    dprintfx(D_LOCKING, "%s: Got waitingqueue write lock, value = %d\n", who, lock.internal()->value());
    int32_t& position = *static_cast<int32_t*>(counter);
    step->waitingQueue = *static_cast<int32_t*>(number);
    step->waitingQueuePosition = position;
    ++position;
    dprintfx(D_LOCKING, "%s: Releasing lock on waitingqueue, value = %d\n", who, lock.internal()->value());
    lock.v();
}

// ---- queue dumps ----

namespace {

const char* text_of(const char* s) { return s ? s : ""; }

// The header is a format string: it needs two %s when an owner is given and one when the owner is
// null.
void dump_tree(StepTree& tree, const char* header, const char* owner, const char* cls) {
    if (owner)
        dprintfx(D_QUEUE, header, owner, cls);
    else
        dprintfx(D_QUEUE, header, cls);
    tree.for_each([](cmStep* s) { dprintfx(D_QUEUE, "\t\t\tFound step %s\n", s->id().chars()); });
}

const char* class_of(AuxClassRec& aux) { return aux.class_rec ? text_of(aux.class_rec->name) : ""; }

void dump_user(AuxClassRec& aux, const char* user) {
    dump_tree(aux.queue, "\t\tUser %s class %s queued queue\n", user, class_of(aux));
    dump_tree(aux.notqueued, "\t\tUser %s class %s not queued queue\n", user, class_of(aux));
}

void dump_group(AuxClassRec& aux, const char* group) {
    dump_tree(aux.queue, "\t\tGroup %s class %s queued queue\n", group, class_of(aux));
    dump_tree(aux.notqueued, "\t\tGroup %s class %s not queued queue\n", group, class_of(aux));
}

}  // namespace

void cmState::show_queues(cmStep* step) {
    if (!step || !dprintf_flag_is_set(D_QUEUE)) return;
    // A step that is not filed on a record yet has no such queues to show.
    if (step->uclass_rec) dump_user(*step->uclass_rec, step->user_rec ? step->user_rec->recName() : "");
    if (step->gclass_rec) dump_group(*step->gclass_rec, step->group_rec ? step->group_rec->recName() : "");
    if (ClassRec* cls = step->class_rec) {
        dump_tree(cls->class_queue, "\t\tClass %s waiting queue\n", nullptr, text_of(cls->name));
        dump_tree(cls->class_notqueued, "\t\tClass %s not queued queue\n", nullptr, text_of(cls->name));
    }
}

void cmState::show_queues_usergroup() {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    RecordEnv& env = this->env();
    env.for_each_user([](UserRec& user) {
        user.for_each_aux([&](AuxClassRec& aux) { dump_user(aux, user.recName()); });
    });
    env.for_each_group([](GroupRec& group) {
        group.for_each_aux([&](AuxClassRec& aux) { dump_group(aux, group.recName()); });
    });
}
