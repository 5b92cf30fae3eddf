/*
 * Takes a job step into the central manager's bookkeeping, follows it through state changes and
 * dispatches, and supplies the orders by which step indexes and queues sort. Intake resolves the
 * configuration stanzas and the indexed job first, then the machine, user, group and class
 * records, then the counts, and computes the priority last from all of these. That priority comes
 * from an expression whose variables are read back from the step by name, so the counts and shares
 * are copied into the step before it is evaluated. The references a step keeps on its job and
 * scheduling machine are given back in its destructor. Outbound transactions are tracked in a
 * locked list that owns a reference on each entry.
 */
#include "model/cmStep.h"
#include "model/CmConfig.h"
#include <array>
#include <strings.h>
#include "model/CmClock.h"

#include <algorithm>
#include <cstdlib>
#include <sys/time.h>

#include <cstring>
#include <new>
#include <typeinfo>

#include "model/ClassRec.h"
#include "util/LazyPart.h"
#include "model/RecordEnv.h"
#include "model/EnvRecordMakers.h"
#include "model/JobKeys.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "config/Keywords.h"
#include "config/Stanzas.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "record/Specification.h"
#include "thread/LockTrace.h"


// The sources are tried from the most direct to the most general: the pointer stored by
// initialize, the job the step was charged to, the library's job pointer, then the thread's
// current environment. When none of them answers, the process ends, so a caller never has to test
// the result.
RecordEnv& cmStep::env() const {
    if (env_) return *env_;
    if (cm_job) return cm_job->env();
    // Before the step is taken in, its job is the library's pointer (a step
    // being destroyed may outlive it: it never asks then).
    if (const cmJob* j = dynamic_cast<const cmJob*>(const_cast<cmStep*>(this)->job())) return j->env();
    // A step made by hand, in no job yet, lives in the environment of the
    // state the thread works for.
    if (RecordEnv* env = record_makers_env()) return *env;
    QWEXCEPT("Step %s belongs to no state's environment.", const_cast<cmStep*>(this)->id().chars());
    std::abort();
}

// Microseconds since the environment's start time. With start_time 1000 and a clock of 1002
// seconds and 500 microseconds the result is 2000500. The seconds are subtracted as integers
// first, which keeps the number small enough for a double to hold exactly.
double cm_now_stamp(const RecordEnv& env) {
    const timeval now = cmclock::time_of_day();
    return static_cast<double>(now.tv_sec - env.start_time) * 1000000.0 + now.tv_usec;
}

cmStep::cmStep() : Step() {}

// Setting the state a step already has changes nothing: previousState and stateChangeTime keep
// their values and no machine is told.
void change_step_state(Step* s, int32_t to) {
    if (s->state == to) return;
    dprintfx(D_ALWAYS, "QW: Step %s: state change %s(old)->%s(cur)->%s(new)\n", s->id().chars(),
             Step::stateName(s->previousState), Step::stateName(s->state), Step::stateName(to));
    // Replies encode steps beside the threads that change them: the numbers
    // are stored as single accesses (the field writer reads them so).
    __atomic_store_n(&s->previousState, s->state, __ATOMIC_RELAXED);
    // The old state has to be saved in previousState before this store overwrites it. The stores
    // are relaxed and separate, so a concurrent reader gets whole numbers but may see the new
    // state beside the old change time.
    __atomic_store_n(&s->state, to, __ATOMIC_RELAXED);
    __atomic_store_n(&s->stateChangeTime, static_cast<int32_t>(cmclock::now()), __ATOMIC_RELAXED);
    __atomic_store_n(&s->scheddState, to, __ATOMIC_RELAXED);
    // The call comes after the stores, so whatever it reads from the step is already the new
    // state. A plain library step, which is no cmStep, is skipped.
    if (cmStep* cs = dynamic_cast<cmStep*>(s)) cmMachine::schedd_step_changed(cs, to);
}

void cmStep::change_state(int32_t to) { change_step_state(this, to); }

// An empty text removes the note by storing a null pointer. The text itself is never edited: a new
// string is made and the pointer swapped atomically, so a thread that fetched the old note with
// rejection_note() can go on reading it.
void cmStep::rejection_note(const std::string& text) {
    std::shared_ptr<const std::string> note;
    if (!text.empty()) note = std::make_shared<const std::string>(text);
    // Dropping the note of a step that never had one leaves the part unmade.
    Scheduling* part = note ? &sched() : schedMade();
    if (part) std::atomic_store(&part->rejection_note_, note);
}

std::shared_ptr<const std::string> cmStep::rejection_note() const {
    return std::atomic_load(&schedView().rejection_note_);
}

// Takes ownership of grown, which must come from new[] or be the slot inside the record. That
// inner slot is not heap memory and must never reach delete[]. Old entries are not copied, so a
// caller that still needs them has to copy them before the call.
void cmStep::replace_run_mach(cmMachine** grown, int32_t slots) {
    if (run_mach != &run_mach_one_) delete[] run_mach;
    run_mach = grown;
    run_mach_slots = slots;
}

// The rejection note is kept apart from the library's messages and is handed to them again after
// each replacement. clearMessages does the same, so neither call forgets the reason for a
// rejection.
void cmStep::setMessages(const string& text) {
    Step::setMessages(text);
    if (std::shared_ptr<const std::string> note = rejection_note()) Step::messages(note);
}

void cmStep::clearMessages() {
    Step::clearMessages();
    if (std::shared_ptr<const std::string> note = rejection_note()) Step::messages(note);
}

cmStep::~cmStep() {
    dprintfx(D_JOB | D_FULLDEBUG, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this),
             id().chars());
    // Ending the dispatch comes first because giving back a held job key needs env(), which can
    // still fall back on cm_job at this point.
    dispatched(0);
    replace_run_mach(nullptr, 0);
    static const char* label = "virtual cmStep::~cmStep()";
    if (cm_job) {
        // The job's step list holds a reference on the step, so a step that
        // is being destroyed is no longer on it.
        cm_job->rel_ref(label);
        cm_job = nullptr;
    }
    if (schedd_machine) {
        schedd_machine->rel_ref(label);
        schedd_machine = nullptr;
    }
    // The vector_map entries belong to the step and are deleted one by one, while the torus
    // partition is shared and only loses a reference. A step for which this part was never made
    // has nothing to free here.
    if (Scheduling* part = sched_.load(std::memory_order_acquire)) {
        for (int i = 0; i < part->vector_map.size(); ++i) delete part->vector_map[i];
        part->vector_map.clear();
        if (part->torus_partition) {
            part->torus_partition->rel_ref(nullptr);
            part->torus_partition = nullptr;
        }
        part->rejected_step_machs.destroy(part->rejected_step_machs.get_cur());
        delete part;
    }
}

// The scheduling data is made on first use. Call sched() to write; schedView() reads without
// making the part, and schedMade() answers null while there is none. Reading through sched() would
// give every step the part, including those that never need it.
cmStep::Scheduling& cmStep::sched() { return lazy_part(sched_); }

const cmStep::Scheduling& cmStep::schedView() const { return lazy_part_view(sched_); }

cmStep::Scheduling* cmStep::schedMade() const { return lazy_part_made(sched_); }

// A time other than 0 starts a new dispatch after ending the old one; 0 only ends it. After
// dispatched(500) and then dispatched(0), dispatchTime is 0 while dispatch_time still holds 500,
// the last real dispatch.
void cmStep::dispatched(long t) {
    // The old dispatch ends: its key goes back to the allocator (only when
    // this step holds it there).
    const bool held = jobKey != -1 && job_key_held;
    // The environment is asked for only when a key must be returned or a dispatch starts. A step
    // destroyed without a key may belong to no environment, and env() would end the process for
    // it.
    RecordQueries* q = held || t != 0 ? env().queries : nullptr;
    const bool c = q && q->has_state();
    if (held && c) q->release_job_key(this);
    job_key_held = false;
    jobKey = -1;
    dispatchTime = static_cast<int32_t>(t);
    if (t == 0) return;
    dispatch_time = static_cast<int32_t>(t);
    ++extras().dispatchCount;
    // Without a scheduler state there is no allocator to ask for a key, but the times and the
    // dispatch count are already recorded.
    if (!c) return;
    const int key = q->create_job_key();
    // The step stays dispatched with jobKey -1 and job_key_held false, so the next call does not
    // try to return a key that was never given.
    if (key == JobKeys::KEYS_EXHAUSTED) {
        dprintfx(D_ALWAYS, "No job key could be assigned to step %s.\n", id().chars());
        return;
    }
    jobKey = key;
    // The flag marks the key as taken from the allocator by this step. A jobKey set in some other
    // way leaves it false and is not released.
    job_key_held = true;
    dprintfx(D_FULLDEBUG, "Job Key %d assigned to step %s.\n", key, id().chars());
}

// The largest number of machines the step can use, summed over its node requirements: two nodes
// with maxInstances 4 and 2 give 6. Empty links count as nothing.
int cmStep::get_maximum_nodes() {
    int n = 0;
    for (UiLink<Node>* l = nodes.list().get_head(); l; l = l->next) {
        if (l->elem) n += l->elem->maxInstances();
    }
    return n;
}

namespace {

const char* const kInit = "void cmStep::initialize()";

// The stanza of that type named name, else its "default" stanza; null when
// there is neither.  With a reference for the caller.
QwConfig* stanza_or_default(const char* name, QW_Type type) {
    // A null name is looked up as the empty name.
    return cmconfig::current().own_or_default(string(name ? name : ""), type);
}

// The stanzas a step's user, group and class take (own or "default"), each
// with a reference, and the names they were found for; released with it.
struct StepStanzas {
    // These are borrowed pointers into the strings of the step and its job, valid only while those
    // strings stay unchanged. Slot 0 is the user, 1 the group and 2 the class.
    const char* names[3] = {nullptr, nullptr, nullptr};
    QwConfig* found[3] = {nullptr, nullptr, nullptr};
    ~StepStanzas() {
        for (QwConfig* s : found)
            if (s) s->rel_ref("void cmStep::initialize()");
    }
    // The stanza kept for slot i when it was found for that very name.
    QwConfig* kept(int i, const char* name) const {
        // The names are compared by text, not by address, because the second lookup takes its name
        // from the user, group or class record instead of the step. A mismatch answers null and
        // the caller searches the configuration again.
        if (!found[i] || !names[i] || !name) return nullptr;
        return std::strcmp(names[i], name) == 0 ? found[i] : nullptr;
    }
};

// The context, taking the stanzas in known where they serve.
int build_step_context(cmStep* step, const StepStanzas* known);

// Null and stanza kinds without a priority give 0. The typeid tests match exact types only, so a
// kind derived from one of the three is found by the casts further down.
int32_t stanza_priority(QwConfig* s) {
    if (!s) return 0;
    // The configuration's own stanza kinds are the common case and need no
    // search of the class tree.
    const std::type_info& kind = typeid(*s);
    if (kind == typeid(ClassStanza)) return static_cast<ClassValues&>(static_cast<ClassStanza&>(*s)).priority;
    if (kind == typeid(UserStanza)) return static_cast<UserGroupValues&>(static_cast<UserStanza&>(*s)).priority;
    if (kind == typeid(GroupStanza)) return static_cast<UserGroupValues&>(static_cast<GroupStanza&>(*s)).priority;
    if (auto* c = dynamic_cast<ClassValues*>(s)) return c->priority;
    if (auto* u = dynamic_cast<UserGroupValues*>(s)) return u->priority;
    return 0;
}

// Maps a state in transition to the one a step is taken in with: PENDING becomes STARTING, and
// COMPLETE_PENDING and REJECT_PENDING both become RUNNING. Other states pass unchanged.
int normalised_state(int32_t state) {
    switch (state) {
        case Step::UNEXPANDED: return Step::IDLE;
        case Step::PENDING: return Step::STARTING;
        case Step::REMOVE_PENDING: return Step::REMOVED;
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING: return Step::RUNNING;
        default: return state;
    }
}

}  // namespace

// Each entry found holds one reference of the cache's own. Null entries are remembered misses and
// have none to give back.
StepStanzaCache::~StepStanzaCache() {
    for (auto& slot : found_)
        for (auto& entry : slot)
            if (entry.second) entry.second->rel_ref(kInit);
}

// Serves many steps from one search per name. The three kinds have a map each, so a user and a
// group of the same name do not mix; another kind goes straight to the configuration. An entry is
// not searched again, so a cache should live no longer than the batch of steps it serves.
QwConfig* StepStanzaCache::find(const char* name, QW_Type type) {
    const int at = type == QW_USER_STANZA ? 0 : type == QW_GROUP_STANZA ? 1 : type == QW_CLASS_STANZA ? 2 : -1;
    if (at < 0) return stanza_or_default(name, type);
    std::unordered_map<std::string, QwConfig*>& slot = found_[at];
    const std::string key(name ? name : "");
    auto it = slot.find(key);
    // A miss is stored as null too, so a name without a stanza is searched for only once.
    if (it == slot.end()) it = slot.emplace(key, stanza_or_default(name, type)).first;
    QwConfig* s = it->second;
    // The caller's reference is separate from the one the cache keeps. Without it the caller's
    // release would take away the cache's hold.
    if (s) s->get_ref(kInit);
    return s;
}

// Answers 1 when the step is taken in and 0 when it is refused. All refusals come before cm_job is
// set and before the job, user and group counts rise, so a refused step has no count to take back.
// The context lock is held throughout, and each return has to release it.
int cmStep::initialize(StepStanzaCache* cache) {
    // Stored first because cm_job is set only near the end, and env() is needed long before that.
    if (auto* own = dynamic_cast<cmJob*>(job())) env_ = &own->env();
    RecordEnv& env = this->env();
    contextLock();
    Job* j = job();
    const char* owner = j ? j->owner.chars() : "";
    const char* group = stepVars() ? stepVars()->group.chars() : "";
    const char* cls = stepVars() ? stepVars()->jobClass.chars() : "";

    // The names come from the peer: a user, group or class that has neither
    // its own stanza nor a "default" one refuses the step, before any record
    // is made for it.
    struct Need {
        const char* name;
        QW_Type type;
        const char* what;
    } needs[] = {{owner, QW_USER_STANZA, "User"}, {group, QW_GROUP_STANZA, "Group"}, {cls, QW_CLASS_STANZA, "Class"}};
    // The stanzas found here serve the step's context below as well.
    StepStanzas stanzas;
    for (int i = 0; i < 3; ++i) {
        const Need& n = needs[i];
        stanzas.names[i] = n.name;
        // Both ways hand over a reference, which the local stanzas object releases on whichever
        // path the function leaves.
        stanzas.found[i] = cache ? cache->find(n.name, n.type) : stanza_or_default(n.name, n.type);
        if (!stanzas.found[i]) {
            dprintfx(D_ALWAYS, "cmStep::build_step_context: %s stanza is NULL.\n", n.what);
            contextUnLock();
            return 0;
        }
    }
    // A step without a job gets this far when its empty owner name finds a default stanza, so the
    // job has to be tested before its name and host are used.
    if (!j || !dynamic_cast<cmJob*>(j)) {
        dprintfx(D_ALWAYS, "Step %s has no job.\n", id().chars());
        contextUnLock();
        return 0;
    }

    // A job that is no longer indexed (its other steps were all terminated)
    // refuses the step before anything is charged for it.  The reference
    // taken here is the one the step keeps.
    cmJob* indexed = nullptr;
    {
        const string& job_name = j->name();
        // The lock covers only the search. The reference that comes with the result keeps the job
        // alive once the lock is released.
        env.jobpath.lock().p();
        indexed = env.jobpath.do_find(const_cast<string*>(&job_name));
        env.jobpath.lock().v();
        if (!indexed) {
            dprintfx(D_ALWAYS, "Job %s of step %s is not in jobpath.\n", job_name.chars(), id().chars());
            contextUnLock();
            return 0;
        }
    }

    schedd_machine = env.machines->get(j->scheddHost.chars());
    if (!schedd_machine) {
        // A host the central manager cannot make a record for refuses the
        // step instead of ending the daemon.
        dprintfx(D_ALWAYS, "get_machine returned NULL for step %s\n", id().chars());
        // cm_job is not set yet, so the destructor would not release this reference; it has to go
        // back here.
        indexed->rel_ref(kInit);
        contextUnLock();
        return 0;
    }
    user_rec = env.do_get_user(owner);
    group_rec = env.do_get_group(group);

    write_lock(env.classpath.lock(), kInit, "classpath");
    class_rec = ClassRec::get(env.classpath, cls);
    release_lock(env.classpath.lock(), kInit, "classpath");

    // The user's and the group's records for the class are found through class_rec, which
    // therefore has to be set first.
    uclass_rec = user_rec->get_uclass(class_rec);
    gclass_rec = group_rec->get_gclass(class_rec);

    // One slot a machine the step may run on, made at once.  The counts are
    // the job's, and a job may ask for far more machines than the cluster
    // has: beyond a few, the array starts at the machines known (it grows
    // when a placement needs more, as machines join), or at the machines a
    // step under way names.
    int64_t wanted = 0;
    // A plain node list answers from its stored count without walking nodes. The sum is kept in 64
    // bits because several large requests together can exceed an int.
    if (const std::optional<StepNodeList::Plain> p = nodes.plain()) {
        if (p->max_instances > 0) wanted = p->max_instances;
    } else {
        for (UiLink<Node>* l = nodes.list().get_head(); l; l = l->next)
            if (l->elem && l->elem->maxInstances() > 0) wanted += l->elem->maxInstances();
    }
    env.machine_number_lock.p();
    const int32_t numbered = env.next_machine_number;
    env.machine_number_lock.v();
    // A step of a few machines gets its slots whatever the cluster knows yet.
    constexpr int64_t kFewMachines = 256;
    const int64_t known = std::max<int64_t>({numbered, machineStatus.list().get_count(), kFewMachines});
    // With 300 machines numbered, fewer reported in machineStatus and 5000 wanted, 300 slots are
    // made; with 20 wanted, 20. A step that names no machines still gets one slot.
    const int n = static_cast<int>(std::max<int64_t>(1, std::min(wanted, known)));
    // A step of one machine, the common case, keeps its slot in the record.
    cmMachine** slots = n == 1 ? &run_mach_one_ : new (std::nothrow) cmMachine*[n];
    if (!slots) {
        dprintfx(D_ALWAYS, "Insufficient storage for run_mach array of %d nodes.\n", n);
    } else {
        replace_run_mach(slots, n);
    }
    // The nodes' machine maps are made by the scheduler when it first
    // considers the step (sched().vector_map).

    queue_date = order_date = j->queueDate;
    last_queued_state = -1;

    // Needs the records and queue_date set above: it takes the stanza names from the former and
    // computes QDate from the latter. Its answer is not used, since missing stanzas were already
    // refused.
    build_step_context(this, &stanzas);

    step_flags |= SF_COUNTED_IN_JOB;
    if (run_mach) {
        // new[] leaves the pointers unset, so they are cleared before a placement can look at
        // them.
        for (int i = 0; i < run_mach_slots; ++i) run_mach[i] = nullptr;
    }
    queued_time = {0, 0};
    step_stamp = cm_now_stamp(env);

    dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in cmStep::cmStep\n");
    env.jobpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in cmStep::cmStep\n");
    // The reference obtained by the search passes to the step here, which is why no further one is
    // taken. The destructor gives it back.
    cm_job = indexed;
    cm_job->job_new();
    env.jobpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in cmStep::cmStep\n");

    // The totals rise before the priority is computed, so the step counts itself: a user with two
    // steps already known gives this one a UserTotalJobs of 3.
    user_rec->total += 1;
    group_rec->total += 1;

    // A rising number, distinct for each step taken in, which settles the last tie in the priority
    // orders.
    sequence_number = ++env.steps_taken_in;

    const int now_state = normalised_state(state);
    // A step that arrives UNEXPANDED becomes IDLE through a logged change. One that arrives IDLE
    // keeps its previousState and change time as they came.
    change_state(now_state);

    if (dependency.length() > 0) {
        dprintfx(D_NEGOTIATE, "Step %s has dependency\n", id().chars());
        _flags |= HAS_DEPENDENCY;
    }

    if (extrasView().taskGeometry.length() > 0) {
        dprintfx(D_NEGOTIATE, "Step %s has task geometry %s\n", id().chars(), extrasView().taskGeometry.chars());
        Vector<int> counts;
        Vector<int> taken;
        for (UiLink<Node>* l = nodes.list().get_head(); l; l = l->next) {
            // An empty link enters as 0 instead of being skipped, so that positions in counts stay
            // the same as positions in the node list.
            counts.insert(l->elem ? l->elem->initiatorCount(0) : 0);
            taken.insert(0);
        }
        // Sorts the node positions by falling initiator count, picking one per round; on a tie the
        // earlier node goes first. Counts of 2, 5 and 5 give the order 1, 2, 0.
        for (int round = 0; round < counts.size(); ++round) {
            int best = -1;
            for (int i = 0; i < counts.size(); ++i) {
                if (taken[i]) continue;
                if (best < 0 || counts[i] > counts[best]) best = i;
            }
            taken[best] = 1;
            sched().geometry_order.insert(best);
        }
        dprintfx(D_NEGOTIATE, "Ordering:\n");
        const Vector<int>& order = sched().geometry_order;
        for (int i = 0; i < order.size(); ++i) dprintfx(D_NEGOTIATE, "%d ", order[i]);
        dprintfx(D_NEGOTIATE, "\n End ordering.\n");
    }

    // The processor set the job command file asks for: its kind, its
    // multi-chip-module options and the CPUs of each task (its
    // ConsumableCpus, else 1).
    const Extras& x = extrasView();
    // The request is filled in only when at least one processor option was given, so a step
    // without them does not get the scheduling part made for it here.
    if (x.rsetType != RSET_NONE || x.mcmMem != McmReq::MCM_NOT_GIVEN || x.mcmSni != McmReq::MCM_NOT_GIVEN ||
        x.mcmAlloc != McmReq::MCM_NOT_GIVEN) {
        RSetReq& r = sched().rset_req;
        r.owner = this;
        r.rset_type = x.rsetType;
        r.mcm_req.mem_affinity = x.mcmMem;
        r.mcm_req.adapter_affinity = x.mcmSni;
        r.mcm_req.task_placement = x.mcmAlloc;
        int64_t cpus = 1;
        UiLink<Node>* nl = nodes.list().get_head();
        if (Node* n = nl ? nl->elem : nullptr) {
            UiLink<Task>* tl = n->tasks.list().get_head();
            if (Task* t = tl ? tl->elem : nullptr)
                if (const QwResourceReq* c = t->getResourceReq(string("ConsumableCpus")))
                    if (c->value > 0) cpus = c->value;
        }
        // The CPU count comes from the first task of the first node, and a value of 0 or less
        // leaves it at 1. Larger 64-bit values are capped at INT32_MAX rather than cut to their
        // low bits.
        r.cpu_req = static_cast<int32_t>(std::min<int64_t>(cpus, INT32_MAX));
        dprintfx(D_NEGOTIATE, "Step %s asks for processor set %s (%s).\n", id().chars(),
                 enum_to_string(static_cast<RSetSupportType>(x.rsetType)), x.rsetName.chars());
    }

    if (env.scheduler_type == scheduler_kind::BACKFILL) step_flags |= SF_JUST_ARRIVED;

    // Comes last because the expression can use the totals, the stanza priorities and QDate set
    // above. The context lock is already held, so this is the variant that does not take it.
    const int s = calculate_sysprio();
    sysprio = s;
    // q_sysprio is the value the queue order uses, and prev_q_sysprio remembers the one before it.
    // Going from 0 to 50 leaves 0 in prev_q_sysprio; an unchanged result leaves both alone.
    if (q_sysprio != s) {
        prev_q_sysprio = q_sysprio;
        q_sysprio = s;
    }
    contextUnLock();
    return 1;
}

int cmStep::insert(QW_Specification spec, Element* value) {
    // A dispatch time of 0 is not copied, so a record that carries none does not erase a time
    // already known. The library receives the value in either case.
    if (spec == QW_StepDispatchTime && value) {
        int v = 0;
        if (value->to_int(v) && v != 0) dispatch_time = v;
    }
    return Step::insert(spec, value);
}

int cmStep::verify_content() {
    int ok = Step::verify_content();
    // A record that came from the scheduling daemon carries the state that daemon has, so both
    // fields start out equal.
    if (from_schedd) {
        scheddState = state;
        dprintfx(D_ALWAYS, "QW: Step %s: %s from Schedd\n", id().chars(), stateName());
    }
    return ok;
}

// Works back from the expected end. With a hard limit of 3600, end_time 10000 and a clock of 9000,
// 1000 seconds remain and 2600 are used. At a clock of 10100 the result would be 3700, beyond the
// limit, so the last stored value stays.
int32_t cmStep::updateWallClockUsed() {
    StepVars* v = stepVars();
    if (!v || dispatch_time == 0) return wallClockUsed;
    const int64_t hard = v->wallClockLimit.hard;
    // A negative or unlimited limit gives no length to subtract the remaining time from, so the
    // stored value is returned.
    if (hard < 0 || hard >= QW_WALL_CLOCK_UNLIMITED) return wallClockUsed;
    const int64_t used = hard - (static_cast<int64_t>(end_time) - cmclock::now());
    if (used >= 0 && used <= hard) wallClockUsed = static_cast<int32_t>(used);
    return wallClockUsed;
}

// ---------------------------------------------------------------- priority

int cmStep::calculate_sysprio() {
    // A fixed priority is returned as it stands, without refreshing the counts or evaluating the
    // expression.
    if (_flags & SYSPRIO_FIXED) return q_sysprio;
    // The counts are copied into the step because the expression reads them by name through fetch.
    // They are a snapshot of this moment and go stale until the next calculation. The caller holds
    // the context lock.
    if (user_rec) {
        UserRunningJobs = user_rec->steps_running.getReal();
        UserQueuedJobs = user_rec->queued;
        UserTotalJobs = user_rec->total;
    }
    if (group_rec) {
        GroupRunningJobs = group_rec->steps_running.getReal();
        GroupQueuedJobs = group_rec->queued;
        GroupTotalJobs = group_rec->total;
    }
    if (mode == 4) JobIsVexmesh = 1;
    get_fair_share_values();
    int32_t value = 0;
    EXPR* e = env().sysprio;
    // A missing expression or one that cannot be evaluated gives 0, so the step is still queued
    // and ranks with others of priority 0.
    if (!e || !evaluate_int(e, value, this)) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", id().chars());
        return 0;
    }
    if (env().fair_share_on) {
        dprintfx(D_FAIRSHARE | D_FULLDEBUG, "FAIRSHARE: SYSPRIO for step %s is %d \n", id().chars(), value);
    } else {
        dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d \n", id().chars(), value);
    }
    return value;
}

// For callers that do not hold the context lock. Code that already has it, such as initialize,
// calls calculate_sysprio directly.
int cmStep::calculate_sysprio_locked() {
    contextLock();
    int v = calculate_sysprio();
    contextUnLock();
    return v;
}

void cmStep::get_fair_share_values() {
    RecordEnv& env = this->env();
    Job* j = job();
    // Users and groups share one usage table, and the prefix keeps equal names apart: USER_ops and
    // GROUP_ops are two entries.
    string user_key = string("USER_") + string(j ? j->owner.chars() : "");
    string group_key = string("GROUP_") + string(stepVars() ? stepVars()->group.chars() : "");
    // Everything is cleared before the early returns, so with fair share off the expression reads
    // zeros and not the values of an earlier calculation.
    GroupTotalShares = GroupUsedShares = GroupUsedVxShares = 0;
    UserTotalShares = UserUsedShares = UserUsedVxShares = 0;
    if (!env.fair_share_on) return;
    // At least one of the two rates must be positive. Written as a negated comparison, the test
    // also treats a NaN as not positive.
    if (!(env.cpu_per_share > 0.0) && !(env.cnode_seconds_per_share > 0.0)) return;
    if (FairShareUsage* table = env.fair_share_usage) {
        UserUsedShares = table->get_used_shares(user_key, UserUsedVxShares);
        GroupUsedShares = table->get_used_shares(group_key, GroupUsedVxShares);
    }
    if (user_rec) UserTotalShares = user_rec->fair_shares;
    if (group_rec) GroupTotalShares = group_rec->fair_shares;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_vx_shares = %d; %s: "
             "total_shares = %d, used_shares = %d, used_vx_shares = %d\n",
             "void cmStep::get_fair_share_values()", id().chars(), user_key.chars(), UserTotalShares,
             UserUsedShares, UserUsedVxShares, group_key.chars(), GroupTotalShares, GroupUsedShares,
             GroupUsedVxShares);
}

int cmStep::AnyStartExprSteps(Accumulator*, int) { return 1; }

// Answers the step's own variables from its members, ignoring case, and passes other names on to
// the library. The counts and shares are those of the last calculate_sysprio, not live ones. A new
// variable needs only a row in the table.
Element* cmStep::fetch(const char* name) {
    if (!name) return nullptr;
    // Every step's SYSPRIO reads its variables here, once per name in the
    // expression: the length picks the few candidates before the
    // case-blind compare.
    static const struct {
        const char* name;
        int32_t cmStep::*member;
    } vars[] = {
        {"GroupQueuedJobs", &cmStep::GroupQueuedJobs},   {"GroupRunningJobs", &cmStep::GroupRunningJobs},
        {"GroupTotalJobs", &cmStep::GroupTotalJobs},     {"GroupTotalShares", &cmStep::GroupTotalShares},
        {"GroupUsedShares", &cmStep::GroupUsedShares},   {"GroupUsedVxShares", &cmStep::GroupUsedVxShares},
        {"UserQueuedJobs", &cmStep::UserQueuedJobs},     {"UserRunningJobs", &cmStep::UserRunningJobs},
        {"UserTotalJobs", &cmStep::UserTotalJobs},       {"UserTotalShares", &cmStep::UserTotalShares},
        {"UserUsedShares", &cmStep::UserUsedShares},     {"UserUsedVxShares", &cmStep::UserUsedVxShares},
        {"JobIsVexmesh", &cmStep::JobIsVexmesh},         {"QDate", &cmStep::QDate},
        {"UserHoldTime", &cmStep::userHoldTime},
    };
    // Computed once, on the first call. A lookup of qdate, five letters long, then compares text
    // with QDate alone, the only name of that length.
    static const auto lengths = [] {
        std::array<std::size_t, sizeof vars / sizeof vars[0]> n{};
        for (std::size_t i = 0; i < n.size(); ++i) n[i] = std::strlen(vars[i].name);
        return n;
    }();
    const std::size_t length = std::strlen(name);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i] == length && ::strcasecmp(name, vars[i].name) == 0)
            return Element::allocate_int(this->*(vars[i].member));
    }
    return Step::fetch(name);
}

Element* cmStep::fetch(QW_Specification spec) {
    Element* e = nullptr;
    // Answers dispatch_time, which keeps the last real dispatch, and not dispatchTime, which goes
    // back to 0 when the dispatch ends.
    if (spec == QW_StepDispatchTime) {
        e = Element::allocate_int(dispatch_time);
    } else if (spec == QW_StepPreemptWaitList) {
        // A step that never waited answers an empty list of its own.
        StartTexts* t = startTextsMade();
        e = t ? Element::allocate_array(QW_STRING, &t->preempt_wait_list, 0)
              : Element::allocate_array(QW_STRING, new Vector<string>, 1);
    } else {
        e = Step::fetch(spec);
    }
    // An unrecognised specification is only traced; the caller still receives null and has to
    // handle it.
    if (!e) {
        const char* fn = "virtual Element* cmStep::fetch(QW_Specification)";
        const char* dn = env().daemon_name.chars();
        dprintfx(D_NOHEADER | D_NLS | D_FULLDEBUG, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                 dn, fn, specification_name(spec), static_cast<long>(spec));
        dprintfx(D_NOHEADER | D_NLS | D_FULLDEBUG, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", dn, fn,
                 specification_name(spec), static_cast<long>(spec));
    }
    return e;
}

// ---------------------------------------------------------------- transactions

namespace {

void take_tx_lock(Semaphore& lock, const char* fn) {
    dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", fn, lock.internal()->value());
    lock.p();
    dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", fn, lock.internal()->value());
}

void give_tx_lock(Semaphore& lock, const char* fn) {
    dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", fn, lock.internal()->value());
    lock.v();
}

}  // namespace

// The list holds a reference of its own on each transaction, so one stays valid until dequeued or
// purgeTransActions removes it. A null transaction is ignored.
void cmStep::enqueued(OutboundTransAction* t) {
    static const char* fn = "void cmStep::enqueued(OutboundTransAction*)";
    if (!t) return;
    Scheduling& part = sched();
    take_tx_lock(part.activeTransactionsLock, fn);
    t->get_ref(nullptr);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn, t->display_ref());
    part.activeTransactions.insert_last(t);
    give_tx_lock(part.activeTransactionsLock, fn);
}

void cmStep::dequeued(OutboundTransAction* t) {
    static const char* fn = "void cmStep::dequeued(OutboundTransAction*)";
    // Only enqueued makes the list: a step without the part holds none.
    Scheduling* part = schedMade();
    if (!t || !part) return;
    take_tx_lock(part->activeTransactionsLock, fn);
    UiLink<OutboundTransAction>* c = nullptr;
    OutboundTransAction* found = part->activeTransactions.delete_elem(t, c);
    give_tx_lock(part->activeTransactionsLock, fn);
    // The reference is dropped only if the transaction was really on the list. A second call, or
    // one that follows a purge, finds nothing and releases nothing.
    if (found) {
        // Logged before the release, because the transaction may be gone afterwards; the count is
        // therefore shown one lower in advance.
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, t->display_ref() - 1);
        t->rel_ref(nullptr);
    }
}

void cmStep::purgeTransActions() {
    static const char* fn = "void cmStep::purgeTransActions()";
    // Reading through the view keeps a step that never had a transaction from getting its
    // scheduling part made just to find the list empty.
    if (schedView().activeTransactions.get_count() == 0) return;
    dprintfx(D_FULLDEBUG, "Step %s purging %d transactions before terminating.\n", id().chars(),
             schedView().activeTransactions.get_count());
    UiList<OutboundTransAction> local;
    Scheduling& part = sched();
    take_tx_lock(part.activeTransactionsLock, fn);
    while (OutboundTransAction* t = part.activeTransactions.delete_first()) local.insert_last(t);
    give_tx_lock(part.activeTransactionsLock, fn);
    // The transactions were moved to a local list under the lock and are purged without it. Should
    // purge() lead back to dequeued, the lock is free and the entry is no longer listed, so its
    // reference is released once, here.
    while (OutboundTransAction* t = local.delete_first()) {
        t->purge();
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, t->display_ref() - 1);
        t->rel_ref(nullptr);
    }
}

// ---------------------------------------------------------------- context

int64_t calc_disk_needed(cmStep* step) { return step ? step->execSize() : 0; }

// For callers without stanzas at hand: each of the three is looked up in the configuration anew.
int build_step_context(cmStep* step) { return build_step_context(step, nullptr); }

namespace {

// Answers 1 when all three stanzas were found, otherwise 0. A missing stanza leaves only its own
// priority field untouched; the others and QDate are still filled in. The user, group and class
// records should be set beforehand, since their names choose the stanzas.
int build_step_context(cmStep* step, const StepStanzas* known) {
    static const char* label = "void build_step_context(cmStep*)";
    step->disk_needed = calc_disk_needed(step);
    Job* j = step->job();
    struct Part {
        const char* name;
        QW_Type type;
        const char* message;
        int32_t Step::*field;
    } parts[] = {
        {step->user_rec ? step->user_rec->recName() : (j ? j->owner.chars() : ""), QW_USER_STANZA,
         "cmStep::build_step_context: User stanza is NULL.\n", &Step::userSysprio},
        {step->group_rec ? step->group_rec->recName() : "", QW_GROUP_STANZA,
         "cmStep::build_step_context: Group stanza is NULL.\n", &Step::groupSysprio},
        {step->class_rec ? step->class_rec->name : "", QW_CLASS_STANZA,
         "cmStep::build_step_context: Class stanza is NULL.\n", &Step::classSysprio},
    };
    int ok = 1;
    for (int i = 0; i < 3; ++i) {
        const Part& p = parts[i];
        // The index must mean the same in parts and in StepStanzas: user, group, class. Reordering
        // one alone would make the names differ and lose the reuse.
        QwConfig* s = known ? known->kept(i, p.name) : nullptr;
        // A kept stanza gets an extra reference so that the single release at the end of the loop
        // fits both cases and leaves the keeper's own hold intact.
        if (s)
            s->get_ref(label);
        else
            s = stanza_or_default(p.name, p.type);
        if (!s) {
            // A name from a peer that the configuration does not know keeps
            // the priority 0 instead of ending the daemon.
            dprintfx(D_ALWAYS, "%s", p.message);
            ok = 0;
            continue;
        }
        const int32_t prio = stanza_priority(s);
        if (p.type == QW_GROUP_STANZA) dprintfx(D_FULLDEBUG, "Step %s group prio is %d\n", step->id().chars(), prio);
        step->*(p.field) = prio;
        s->rel_ref(label);
    }
    // Seconds relative to the environment's start. A step queued at 900 with a start time of 1000
    // gets -100, so a smaller value means an older step.
    step->QDate = step->queue_date - step->env().start_time;
    return ok;
}

}  // namespace

// ---------------------------------------------------------------- orderings

namespace {

cmStep* S(void* p) { return static_cast<cmStep*>(p); }

int three_way(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// A step without a user record counts as not favoured.
bool user_favoured(cmStep* s) { return s->user_rec && s->user_rec->favoured(); }

}  // namespace

// Identifiers are compared as text, not by number: one that ends in .10 sorts before the same one
// ending in .2.
int step_compare(void* a, void* b) { return three_way(std::strcmp(S(a)->id().chars(), S(b)->id().chars())); }

// The key is a string pointer, not a step. The order agrees with step_compare, so it can search an
// index sorted by that function.
int step_id_compare(void* step, void* key) {
    return three_way(std::strcmp(S(step)->id().chars(), static_cast<string*>(key)->chars()));
}

// A result of -1 puts the first step ahead. Favoured steps lead, then steps of favoured users,
// then the higher q_sysprio, the earlier order_date and the lower sequence number. An index sorted
// this way finds a step only while these fields stay as they were on entry, so take the step out
// before changing one.
int step_prio_compare(void* pa, void* pb) {
    cmStep* a = S(pa);
    cmStep* b = S(pb);
    const bool fa = (a->_flags & cmStep::FAVOURED) != 0, fb = (b->_flags & cmStep::FAVOURED) != 0;
    if (fa != fb) return fa ? -1 : 1;
    const bool ua = user_favoured(a), ub = user_favoured(b);
    if (ua != ub) return ua ? -1 : 1;
    if (a->q_sysprio != b->q_sysprio) return a->q_sysprio > b->q_sysprio ? -1 : 1;
    if (a->order_date != b->order_date) return a->order_date < b->order_date ? -1 : 1;
    if (a->sequence_number != b->sequence_number) return a->sequence_number < b->sequence_number ? -1 : 1;
    return 0;
}

// Here the user's own priority outranks the system's: prio 80 with sysprio 10 goes before prio 50
// with sysprio 900. It reads sysprio, not q_sysprio, and does not look at favoured users.
int step_uprio_compare(void* pa, void* pb) {
    cmStep* a = S(pa);
    cmStep* b = S(pb);
    const bool fa = (a->_flags & cmStep::FAVOURED) != 0, fb = (b->_flags & cmStep::FAVOURED) != 0;
    if (fa != fb) return fa ? -1 : 1;
    if (a->prio != b->prio) return a->prio > b->prio ? -1 : 1;
    if (a->sysprio != b->sysprio) return a->sysprio > b->sysprio ? -1 : 1;
    // A step without a job counts as queued at 0 and so goes before steps with a later date. Equal
    // dates are settled by the identifier.
    const int32_t da = a->job() ? a->job()->queueDate : 0;
    const int32_t db = b->job() ? b->job()->queueDate : 0;
    if (da != db) return da < db ? -1 : 1;
    return step_compare(pa, pb);
}

int step_preempted_prio_compare(void* pa, void* pb) {
    cmStep* a = S(pa);
    cmStep* b = S(pb);
    dprintfx(D_FULLDEBUG, "%s preemptingStepId is %s\n", a->id().chars(), a->extrasView().preemptingStepId.chars());
    dprintfx(D_FULLDEBUG, "%s preemptingStepId is %s\n", b->id().chars(), b->extrasView().preemptingStepId.chars());
    // A recorded preemptingStepId marks a step as preempted by the system on behalf of another
    // step; an empty one means a user preempted it. Between the two kinds the user's goes first,
    // whatever the priorities.
    const bool sys_a = a->extrasView().preemptingStepId.length() > 0;
    const bool sys_b = b->extrasView().preemptingStepId.length() > 0;
    if (!sys_a && !sys_b) {
        dprintfx(D_FULLDEBUG, "Both steps are user preempted, so use step_prio_compare.\n");
        return step_prio_compare(pa, pb);
    }
    if (sys_a && sys_b) {
        dprintfx(D_FULLDEBUG, "Both steps are system preempted, so use step_prio_compare.\n");
        return step_prio_compare(pa, pb);
    }
    if (!sys_a) {
        dprintfx(D_FULLDEBUG,
                 "Step 1 is user preempted and step 2 is system preempted, so put step 1 first, return -1 from "
                 "step_preempted_prio_compare.\n");
        return -1;
    }
    dprintfx(D_FULLDEBUG,
             "Step 1 is system preempted and step 2 is user preempted, so put step 2 first, return 1 from "
             "step_preempted_prio_compare.\n");
    return 1;
}

// The step preempted least often goes first, then the one with the earlier preemptTime, then the
// one taken in first. With counts of 0 and 2 the times are not looked at.
int step_preempt_prio_compare(void* pa, void* pb) {
    cmStep* a = S(pa);
    cmStep* b = S(pb);
    const int32_t ca = a->schedView().preempt_count, cb = b->schedView().preempt_count;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (a->extrasView().preemptTime != b->extrasView().preemptTime)
        return a->extrasView().preemptTime < b->extrasView().preemptTime ? -1 : 1;
    if (a->sequence_number != b->sequence_number) return a->sequence_number < b->sequence_number ? -1 : 1;
    return 0;
}
