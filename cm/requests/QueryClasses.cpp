/*
 * Answers a class query by summing, for each class name, the slots offered by the machines that
 * have reported. do_command decodes the request, gathers referenced machines and then locks them
 * one after another, handing each to AddMachineClasses, which works out that machine's figures and
 * passes them to add_class_slots. The four reply lists are parallel and index_ gives a name's
 * position in them, so they grow in add_class_slots alone. They are sent last, in the order names,
 * maximum, free, constraints.
 */
#include "requests/QueryClasses.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/cmMachine.h"
#include "state/StepScans.h"
#include "state/cmState.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "model/Runpolicy.h"
#include "record/Element.h"
#include "stream/NetStream.h"

namespace {

const char* const kWho = "QueryClassesInboundTransaction::do_command";

// In these states a machine offers no free slots, though its maximum slots are still counted. The
// match is exact and case-sensitive.
bool draining_state(const string& state) {
    const char* s = state.chars();
    return std::strcmp(s, "Drain") == 0 || std::strcmp(s, "Suspend") == 0 || std::strcmp(s, "Flush") == 0;
}

// An empty list matches nothing, so a request with QUERY_CLASS set and no names selects no class.
bool listed(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (std::strcmp(list[i].chars(), name.chars()) == 0) return true;
    return false;
}

}  // namespace

void QueryClassesInboundTransaction::add_class_slots(const string& name, int free, int max_slots, int constraint) {
    auto found = index_.find(name.chars());
    int at = 0;
    if (found == index_.end()) {
        // The size before the insert is the new entry's index. All four lists must grow together
        // here, otherwise one index would stand for different classes in different lists.
        at = class_names.size();
        class_names.insert(name);
        free_slots.insert(0);
        maximum_slots.insert(0);
        constraints.insert(0);
        index_.emplace(name.chars(), at);
        dprintfx(D_ALWAYS, "QueryClasses: %s added to class_names\n", name.chars());
    } else {
        at = found->second;
    }
    // Sums of many machines stay within an int (capped, never wrapped).
    const int64_t f = static_cast<int64_t>(free_slots[at]) + free;
    const int64_t m = static_cast<int64_t>(maximum_slots[at]) + max_slots;
    // With 2147483647 already stored, adding 10 gives 2147483657 in 64 bits and 2147483647 is
    // stored again.
    free_slots[at] = static_cast<int>(std::min<int64_t>(f, INT_MAX));
    maximum_slots[at] = static_cast<int>(std::min<int64_t>(m, INT_MAX));
    // Bits accumulate over the machines: one machine that was limited is enough to mark the class,
    // even when others were not.
    constraints[at] |= constraint;
}

void QueryClassesInboundTransaction::AddMachineClasses(QwMachine* machine) {
    if (!machine) return;
    if (std::strcmp(machine->startd_state.chars(), "Down") == 0) return;
    QwRunpolicy* policy = machine->getCurrentRunpolicy();
    if (!policy) return;
    // A machine that is not a cmMachine has no counters or class records here, so it counts as
    // idle and without a MAXJOBS limit.
    cmMachine* cmm = dynamic_cast<cmMachine*>(machine);
    const bool draining = draining_state(machine->startd_state);
    const int in_use = cmm ? (scheduler_type_ == 0 ? cmm->steps_running.getReal() : cmm->tasks_running.getReal()) : 0;
    // A negative limit means none. INT_MAX lets the comparisons and minimums below work without a
    // special case, while a limit of 0 makes the machine full at once.
    const int max_starters = policy->max_starters < 0 ? INT_MAX : policy->max_starters;
    const bool full = in_use >= max_starters;
    // The class records of the state the machine was numbered in.
    RecordEnv* env = cmm ? &cmm->env() : nullptr;
    SimpleVector<BT_Path::PList> path(0, 5);

    UiList<QwRunclass>::cursor_t cursor = nullptr;
    while (QwRunclass* rc = policy->runclass_list().list().next(cursor)) {
        const string& name = rc->class_name;
        if ((request_flags & QueryParms::QUERY_CLASS) && !listed(classlist, name)) continue;

        // The class record (none: no MAXJOBS limit) and the class's count on
        // this machine.
        ClassRec* cls = nullptr;
        bool maxjobs_cut = false;
        int class_running = 0;
        int class_maxjobs = 0;
        if (env) {
            read_lock(env->classpath.lock(), kWho, "classpath");
            cls = env->classpath.do_find(path, const_cast<char*>(name.chars()));
            // A MAXJOBS of 0 cuts in every case, a negative one never, and a positive one once the
            // count reaches it: with a limit of 5, five running steps cut and four do not.
            maxjobs_cut =
                cls && (cls->maxjobs == 0 || (cls->maxjobs > 0 && cls->steps_running.getReal() >= cls->maxjobs));
            class_running = cls ? cls->steps_running.getReal() : 0;
            class_maxjobs = cls ? cls->maxjobs : 0;
            release_lock(env->classpath.lock(), kWho, "classpath");
        }
        int running = 0;
        if (cls && cmm) {
            RunClassRec* rcr = cmm->find_runclass(cls);
            if (rcr) running = rcr->count.getReal();
        }
        const int class_max = rc->max_starters;
        int c = 0;
        // A class limit of 10 on a machine limited to 4 gives max_slots 4 and sets both bits.
        if (class_max > max_starters) c = FREE_CUT_BY_MAX_STARTERS | MAX_CUT_BY_MAX_STARTERS;
        const int max_slots = std::min(max_starters, class_max);
        int free = 0;
        // Free stays 0 in all three cases, but only a full machine sets a constraint bit; draining
        // states and a drained class set none of their own.
        if (draining || (rc->state & QwRunclass::DRAINED) || full) {
            if (full) c |= FREE_CUT_BY_MAX_STARTERS;
        } else {
            // Clamped at 0 because more may be running than the limit allows. Example: a class
            // limit of 4 with 1 running leaves 3, a machine limit of 5 with 3 in use leaves 2, so
            // free is 2 and the max-starters bit is set.
            const int class_free = std::max(class_max - running, 0);
            const int machine_free = std::max(max_starters - in_use, 0);
            if (class_free > machine_free || machine_free == 0) c |= FREE_CUT_BY_MAX_STARTERS;
            free = std::min(class_free, machine_free);
        }

        // Comes after the slot arithmetic because it overrides the free count just computed; the
        // maximum is left as it is.
        if (maxjobs_cut) {
            free = 0;
            c |= FREE_CUT_BY_MAXJOBS;
            dprintfx(D_ALWAYS, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n", name.chars(),
                     class_running, class_maxjobs);
        }

        // Called with zero free slots too, so a drained or full class still appears in the reply
        // with its maximum.
        add_class_slots(name, free, max_slots, c);
    }
}

void QueryClassesInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query classes command\n");
    dprintfx(D_PERF, "@@@ QueryClasses\n");
    QueryParms* q = new QueryParms(0);
    q->get_ref(nullptr);
    stream_->decode();
    Element* e = q;
    // What the request filled is used as it stands: an untouched record
    // selects every class.
    Element::route_decode(*stream_, e);
    user_name = authenticated_requester(*this);
    classlist = q->classList;
    request_flags = q->flags;
    stream_->encode();
    stream_->set_route_flag(0x38000077);

    // The state's machines of the current configuration, each with a
    // reference, collected under MachineSync and then walked one lock at a
    // time.
    cmState* state = cmState::thecm;
    std::vector<cmMachine*> machines;
    if (state) {
        state->env().machines->for_each_by_name(kWho, [&](Machine* each) {
            cmMachine* m = dynamic_cast<cmMachine*>(each);
            if (!m || !machine_in_current_config(m, kWho)) return;
            // Matched by the rel_ref at the end of the later loop, which also runs for machines
            // that were never heard from.
            m->get_ref(kWho);
            machines.push_back(m);
        });
    }
    // Must be set before the loop, since AddMachineClasses reads it to choose between steps and
    // tasks. Without a state there are no machines, and the lists go out empty.
    scheduler_type_ = state ? state->scheduler_type() : scheduler_kind::HOLD_AND_DEFER;
    for (cmMachine* m : machines) {
        const char* name = m->name().chars();
        dprintfx(D_LOCKING,
                 " LOCK: Requested shared lock for cm_machine for machine %s in QueryClassesInboundTransaction::do_command\n",
                 name);
        m->machine_lock.pr();
        dprintfx(D_LOCKING,
                 " LOCK: Acquired shared lock for cm_machine for machine %s in QueryClassesInboundTransaction::do_command\n",
                 name);
        if (m->flag(cmMachine::HEARD_FROM)) AddMachineClasses(m);
        m->machine_lock.v();
        dprintfx(D_LOCKING,
                 " LOCK: Released shared lock for cm_machine for machine %s in QueryClassesInboundTransaction::do_command\n",
                 name);
        m->rel_ref(kWho);
    }

    // A list that cannot be sent is logged and the next one is still tried; the position in this
    // sequence is what tells the lists apart.
    if (!class_names.route(*stream_)) dprintfx(D_ALWAYS, "QueryClasses: failed to send class_names\n");
    if (!maximum_slots.route(*stream_)) dprintfx(D_ALWAYS, "QueryClasses: failed to send maximum_slots\n");
    if (!free_slots.route(*stream_)) dprintfx(D_ALWAYS, "QueryClasses: failed to send free_slots\n");
    if (!constraints.route(*stream_)) dprintfx(D_ALWAYS, "QueryClasses: failed to send constraints\n");
    send_ending_integer();
    stream_->set_route_flag(0);
    q->rel_ref(nullptr);
}
