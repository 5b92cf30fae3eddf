/*
 * Decides and applies requests to modify, preempt or resume one step. A modification enters at
 * decide_modify, which tests the requester's right, then the step's state, and hands over to the
 * function of its kind; the ModifyOutcome that comes back carries the refusal or tells whether to
 * forward the request. Changes of class or priority take the step out of its queues, alter it and
 * put it back, in that order. Preemption is split into a check of the request, a check of the step
 * and preempt_step, which does the work under its own locks and repeats neither check.
 */
#include "sched/JobDecisions.h"
#include "model/CmConfig.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "model/ClassRec.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/RecordEnv.h"
#include "model/RequestParms.h"
#include "model/StepVars.h"
#include "model/StepVarsShare.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "sched/JobStartPreempt.h"
#include "state/Outbound.h"
#include "state/UserQueues.h"
#include "state/cmState.h"
#include "state/ports/SchedulerPort.h"

namespace {

const char* const kModify = "ModifyJobInboundTransaction::do_command";
// The largest signed 32-bit value doubles as the mark of an unlimited wall clock. Limits are
// compared with >=, so a larger stored value counts as unlimited too.
constexpr int64_t kUnlimited = 2147483647LL;

const char* who_of(const string& user) { return user.empty() ? "(unknown)" : user.chars(); }

// Terminating states: a step on its way out takes no change.
bool terminating(int state) {
    switch (state) {
        case Step::COMPLETE_PENDING:
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::TERMINATED:
            return true;
        default:
            return false;
    }
}

// Only the wall-clock extension asks this. VACATE_PENDING is in neither this list, the terminating
// one nor the idle one, so a step being vacated has its wall clock refused as NotRunning and its
// class, for example, as NotIdle.
bool running_like(int state) {
    switch (state) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

// Waiting to be scheduled: idle, held, deferred or not queued.
bool idle_like(int state) {
    return state == Step::IDLE || state == Step::HOLD || state == Step::DEFERRED || state == Step::NOTQUEUED;
}

// Megabytes as bytes, held to the 64-bit range; a negative amount is 0.
long long megabytes_to_bytes(long long mb) {
    if (mb <= 0) return 0;
    // The bound is tested before the shift, since a shift past 63 bits would lose the amount. 3
    // megabytes give 3145728 bytes; the largest amount that is still shifted is 8796093022207, and
    // anything above it gives INT64_MAX.
    return mb > (INT64_MAX >> 20) ? INT64_MAX : mb << 20;
}

// new = old + seconds; an overflow (a sum below the old value) and
// anything above 2147483647 become 2147483647.
int64_t add_limit(int64_t old, long long seconds) {
    int64_t sum;
    // The builtin reports an overflow instead of running into undefined signed arithmetic. 3600
    // plus 1800 gives 5400; 2147483000 plus 3600 passes the bound and gives 2147483647, after
    // which extend_wall_clock_limit takes the limit for unlimited and extends it no more.
    if (__builtin_add_overflow(old, static_cast<int64_t>(seconds), &sum) || sum < old) sum = INT64_MAX;
    return sum > kUnlimited ? kUnlimited : sum;
}

// A class the user may use: its stanza exists, and the user is not kept
// out by its include and exclude lists.
// Whether the class's stanza admits name by its include and exclude lists
// (an empty include list admits every name it does not exclude); false
// when the class has no stanza.
bool class_admits(const string& cls, const string& name, Vector<string> ClassValues::*include,
                  Vector<string> ClassValues::*exclude) {
    // The stanza comes with a reference that rel_ref gives back at the end, so a new return
    // between the two has to release it as well. The member pointers let one body serve the user
    // lists and the group lists.
    QwConfig* s = cmconfig::current().stanza(cls, QW_CLASS_STANZA);
    if (!s) return false;
    bool ok = true;
    if (auto* v = dynamic_cast<ClassValues*>(s)) {
        const Vector<string>& in = v->*include;
        const Vector<string>& out = v->*exclude;
        bool included = in.size() == 0;
        for (int i = 0; i < in.size(); ++i)
            if (in[i] == name) included = true;
        // The exclude list is read last and wins: with ann and bob included and bob excluded, ann
        // is admitted and bob is not. With an empty include list, a name missing from both lists
        // is admitted.
        for (int i = 0; i < out.size(); ++i)
            if (out[i] == name) included = false;
        ok = included;
    }
    s->rel_ref(nullptr);
    return ok;
}

bool class_valid_for_user(const string& cls, const string& user) {
    return class_admits(cls, user, &ClassValues::include_users, &ClassValues::exclude_users);
}

bool class_valid_for_group(const string& cls, const string& group) {
    return class_admits(cls, group, &ClassValues::include_groups, &ClassValues::exclude_groups);
}

// The class's stanza (else "default") priority; false when neither exists.
bool class_priority(const string& cls, int32_t& prio) {
    // prio is left untouched on false, which lets modify_class keep the step's former class
    // priority when no stanza is found. A stanza that is not a ClassValues still returns true,
    // with priority 0.
    QwConfig* s = cmconfig::current().own_or_default(cls, QW_CLASS_STANZA);
    if (!s) return false;
    auto* v = dynamic_cast<ClassValues*>(s);
    prio = v ? v->priority : 0;
    s->rel_ref(nullptr);
    return true;
}

}  // namespace

// Works through the uclass_rec and gclass_rec the step holds now, so it has to run before these
// are pointed at another class; otherwise the step would stay listed in the records of the class
// it leaves. A null record is skipped, as is a queue that does not contain the step. The held-back
// marks are dropped along with the places they belong to.
void remove_from_class_queues(cmStep* step) {
    AuxClassRec* uc = step->uclass_rec;
    AuxClassRec* gc = step->gclass_rec;
    for (AuxClassRec* a : {uc, gc}) {
        if (!a) continue;
        if (a->queue.contains(step)) a->queue.remove(step);
        if (a->notqueued.contains(step)) a->notqueued.remove(step);
    }
    step->_flags &= ~cmStep::HELD_BACK_MARKS;
}

// The text is kept for ResourceError alone; with another code it is dropped and the requester's
// answer rests on the code and on what was refused. A refused request is not forwarded.
ModifyOutcome ModifyOutcome::refuse(ModifyResult why, const string& what, const string& text) {
    ModifyOutcome out;
    out.result = why;
    out.refused = what;
    if (why == ModifyResult::ResourceError) out.text = text;
    out.forward = false;
    return out;
}

namespace {

// The requester's right to the kind: the wall-clock limits, preemptability
// and a fixed priority are the administrators'; the rest the owner's too.
ModifyResult modify_permission(const string& id, int kind, const ModifyRequester& who) {
    // The two groups of kinds are tested against different rights. For an administrator's kind
    // may_act is not looked at, and for the rest administrator is not looked at, so a caller who
    // wants administrators to change an account, for example, has to set may_act for them.
    const bool admin_kind =
        kind == QW_MODIFY_WCLIMIT_ADD_MIN || kind == QW_MODIFY_PREEMPTABLE || kind == QW_MODIFY_SYSPRIO;
    ModifyResult code = ModifyResult::Accepted;
    if (admin_kind && !who.administrator) {
        dprintfx(D_FULLDEBUG, "User %s is not a QW administrator.\n", who_of(who.name));
        code = ModifyResult::NotAdministrator;
    } else if (!admin_kind && !who.may_act) {
        dprintfx(D_FULLDEBUG, "User %s is not the step owner.\n", who_of(who.name));
        code = ModifyResult::NotOwner;
    }
    // One line for the log at its normal level, whichever right was missing; the reason itself was
    // logged above under full debug.
    if (code != ModifyResult::Accepted)
        dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", who.shown.chars(), modify_kind_keyword(kind),
                 id.chars());
    return code;
}

// The step's state: none takes a change once terminating; the wall clock
// needs a running step, the torus attributes a torus step without a
// partition named for those a partition fixes.
ModifyResult modify_state(cmStep* step, int kind, const string& step_id) {
    const char* id = step_id.chars();
    // The state is read once, so the tests below agree with each other. The first test that fails
    // gives the code, and the torus tests run only while the code is still Accepted.
    const int st = step->state;
    ModifyResult code = ModifyResult::Accepted;
    if (terminating(st)) {
        dprintfx(D_FULLDEBUG, "Step %s is in a terminating state.\n", id);
        code = ModifyResult::Terminating;
    } else if (kind == QW_MODIFY_WCLIMIT_ADD_MIN) {
        // A step counts here from PENDING on, and also while preempted or waiting to resume. An
        // idle step is refused, as an extension moves end times that belong to a started step.
        if (!running_like(st)) {
            dprintfx(D_FULLDEBUG, "Step %s is not in a running-like state.\n", id);
            code = ModifyResult::NotRunning;
        }
    } else if (kind != QW_MODIFY_PREEMPTABLE && kind != QW_MODIFY_SYSPRIO && !idle_like(st)) {
        dprintfx(D_FULLDEBUG, "Step %s is not in an idle-like state.\n", id);
        code = ModifyResult::NotIdle;
    }
    // The range test relies on the torus kinds having consecutive values from VX_SIZE to
    // VX_REQUIREMENTS; a kind placed between them would be held to mode 4 as well.
    if (code == ModifyResult::Accepted && kind >= QW_MODIFY_VX_SIZE && kind <= QW_MODIFY_VX_REQUIREMENTS &&
        step->mode != 4) {
        dprintfx(D_ALWAYS, "Vexmesh job attributes can not be modified for non vexmesh step %s\n", id);
        code = ModifyResult::NotTorus;
    }
    // Size, shape and partition are not in this test, so a step with a named partition can still
    // be given another partition, a size or a shape. Connection, rotation and requirements alone
    // are refused while the name is set.
    if (code == ModifyResult::Accepted &&
        (kind == QW_MODIFY_VX_CONNECTION || kind == QW_MODIFY_VX_ROTATE || kind == QW_MODIFY_VX_REQUIREMENTS) &&
        step->stepVars() && step->stepVars()->vxPartition.length() > 0) {
        dprintfx(D_ALWAYS,
                 "Vexmesh job attributes VX_CONNECTION, VX_ROTATE, or VX_REQUIREMENTS can not be modified for step %s "
                 "because VX_PARTITION is set.\n",
                 id);
        code = ModifyResult::VxPartitionSet;
    }
    return code;
}

}  // namespace

// A request that fails both checks is answered with the permission code, because the state is
// looked at only after the right is proven. Nothing in the step has changed by then. The
// parameters are not const: modify_wall_clock adds flags to them that travel with the forwarded
// request.
ModifyOutcome decide_modify(cmState& state, cmStep* step, QwModifyParms& r, const ModifyRequester& who) {
    const int kind = r.kind();
    const string id = r.step();
    ModifyResult code = modify_permission(id, kind, who);
    if (code != ModifyResult::Accepted) return ModifyOutcome::refuse(code, id);
    dprintfx(D_FULLDEBUG, "%s: Passed permission check.\n", kModify);
    code = modify_state(step, kind, id);
    if (code != ModifyResult::Accepted) return ModifyOutcome::refuse(code, id);
    dprintfx(D_FULLDEBUG, "%s: Passed step state check.\n", kModify);
    switch (kind) {
        case QW_MODIFY_CONSUMABLE_CPUS:
        case QW_MODIFY_CONSUMABLE_MEMORY: return modify_consumable(step, r);
        case QW_MODIFY_WCLIMIT_ADD_MIN: return modify_wall_clock(state, step, r);
        case QW_MODIFY_JOB_CLASS: return modify_class(state, step, r);
        case QW_MODIFY_ACCOUNT_NO:
            dprintfx(D_FULLDEBUG, "Modify ACCOUNT_NO to be %s\n", r.text().chars());
            if (StepVars* v = own_step_vars(step)) v->account = r.text();
            return ModifyOutcome{};
        case QW_MODIFY_PREEMPTABLE: return modify_preemptable(step, r);
        case QW_MODIFY_SYSPRIO: return modify_sysprio(state, step, r);
        // The remaining kinds go to modify_torus, which keeps the torus ones and passes the others
        // on to modify_resources, so both families enter through here.
        default: return modify_torus(step, r);
    }
}

// ---- the kinds ----

namespace {

// One of the two wall-clock limits as an extension changes it: the limit
// in the step's variables, its queue, the step's end time it moves, and
// the words of its log lines.
struct WallClockLimit {
    const char* who;
    const char* Name;  // "Hard" or "Soft"
    const char* queue_name;
    // The table entries are constants and belong to no state, so each entry holds a function that
    // finds its queue in the cmState given at the call.
    TimeDelayQueue& (*queue)(cmState&);
    int64_t QwLimit::*value;
    // Moves the step's end time by a number of seconds. The end member below is only read, for the
    // log line after the step is queued again.
    void (cmStep::*adjust)(int);
    int32_t cmStep::*end;
};

const WallClockLimit kHardLimit{"ModifyJobInboundTransaction::extend_hard_wall_clock_limit", "Hard",
                                "wallclockhardqueue",
                                [](cmState& s) -> TimeDelayQueue& { return s.wallclockhardqueue; }, &QwLimit::hard,
                                &cmStep::adj_expected_end_time, &cmStep::end_time};
const WallClockLimit kSoftLimit{"ModifyJobInboundTransaction::extend_soft_wall_clock_limit", "Soft",
                                "wallclocksoftqueue",
                                [](cmState& s) -> TimeDelayQueue& { return s.wallclocksoftqueue; }, &QwLimit::soft,
                                &cmStep::adj_soft_limit_end_time, &cmStep::soft_end_time};

// Returns 1 when the limit was extended and 0 when it was left alone, and the caller builds its
// flags from that. A step without variables, a limit of -1 (not specified) and an unlimited one
// give 0, all before the queue or the step is touched.
int extend_wall_clock_limit(const WallClockLimit& l, cmState* state, cmStep* step, long long seconds, int external) {
    StepVars* v = own_step_vars(step);
    const char* id = step->id().chars();
    if (!v || v->wallClockLimit.*l.value == -1) {
        dprintfx(D_FULLDEBUG, "%s Wall Clock Limit is not specified for step %s.\n", l.Name, id);
        return 0;
    }
    if (v->wallClockLimit.*l.value >= kUnlimited || v->originalWallClockLimit.*l.value >= kUnlimited) {
        dprintfx(D_FULLDEBUG, "%s Wall Clock Limit is unlimited for step %s.\n", l.Name, id);
        return 0;
    }
    // With an external scheduler, or without a state, no queue is involved: the limits and the end
    // time still move, but the step is neither taken out nor put back.
    TimeDelayQueue* queue = external || !state ? nullptr : &l.queue(*state);
    bool requeue = false;
    if (queue) {
        // The step leaves the queue before its end time moves and goes back after, so the queue
        // takes it in with the new time. A step that was not found there is not added later, since
        // requeue stays false.
        if (queue->dequeue(step)) {
            dprintfx(D_FULLDEBUG, "%s: removed Step %s from %s\n", l.who, id, l.queue_name);
            requeue = true;
        } else {
            dprintfx(D_FULLDEBUG, "Step %s is not in %s Wall Clock Limit queue.\n", id, l.Name);
        }
    }
    // The current and the original limit can differ and both grow by the same seconds: with 1800
    // and 3600, an extension of 600 gives 2400 and 4200. The old values are kept for the two log
    // lines.
    const int64_t cur = v->wallClockLimit.*l.value, orig = v->originalWallClockLimit.*l.value;
    v->wallClockLimit.*l.value = add_limit(cur, seconds);
    v->originalWallClockLimit.*l.value = add_limit(orig, seconds);
    dprintfx(D_FULLDEBUG, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", l.Name, (long long)cur,
             (long long)(v->wallClockLimit.*l.value));
    dprintfx(D_FULLDEBUG, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", l.Name, (long long)orig,
             (long long)(v->originalWallClockLimit.*l.value));
    (step->*l.adjust)(static_cast<int>(seconds));
    // The end time has been adjusted just above, so the step goes in under its new one. requeue is
    // true only if queue was set, so the pointer is valid here.
    if (requeue) {
        queue->enqueue(step);
        dprintfx(D_FULLDEBUG, "%s: added Step %s with end_time of %d to %s\n", l.who, id, step->*l.end,
                 l.queue_name);
    }
    return 1;
}

}  // namespace

int extend_hard_wall_clock_limit(cmState* state, cmStep* step, long long seconds, int external) {
    return extend_wall_clock_limit(kHardLimit, state, step, seconds, external);
}

int extend_soft_wall_clock_limit(cmState* state, cmStep* step, long long seconds, int external) {
    // Once the soft limit has been signalled it is not extended any more. The 0 keeps
    // modify_wall_clock from marking the request as soft-extended, while the hard limit is decided
    // separately.
    if (step->schedView().soft_limit_signalled) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is already expired for step %s.\n", step->id().chars());
        return 0;
    }
    return extend_wall_clock_limit(kSoftLimit, state, step, seconds, external);
}

// Runs over the nodes twice: once to look for a conflict, once to change the tasks. A task that
// already asks for the resource gets the new value; one that does not gets a new requirement, with
// an exception for the master task of a parallel step.
ModifyOutcome modify_consumable(cmStep* step, QwModifyParms& r) {
    const int kind = r.kind() & QW_MODIFY_KIND_MASK;
    long long value = r.number();
    if (kind == QW_MODIFY_CONSUMABLE_MEMORY) {
        dprintfx(D_FULLDEBUG | D_JOB, "Modify ConsumableMemory to be %lld\n", value);
        // The command sends megabytes; a step's requirements hold bytes.
        value = megabytes_to_bytes(value);
    } else {
        // A CPU count is held as 32 bits, so the number is narrowed before it is logged and the
        // log shows the value that is stored.
        value = static_cast<long long>(static_cast<int32_t>(value));
        dprintfx(D_FULLDEBUG | D_JOB, "Modify ConsumableCpus to be %lld\n", value);
    }
    const string name(kind == QW_MODIFY_CONSUMABLE_MEMORY ? "ConsumableMemory" : "ConsumableCpus");
    const bool parallel = step->mode == 1;
    // A node that asks for the resource itself (node_resources) cannot have
    // its tasks ask for it too.  Every node is looked at before any task is
    // changed, so a refusal leaves the step as it was.
    for (UiLink<Node>* l = step->nodes.list().get_head(); l; l = l->next) {
        QwResourceReq* own = l->elem ? l->elem->getResourceReq(name) : nullptr;
        if (!own) continue;
        string error;
        // The message is built in a buffer because it is used twice: written to the log here and
        // sent to the requester as the text of a ResourceError.
        dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 2, 210,
                     "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both the "
                     "\"resources\" and \"node_resources\" statements.\n",
                     "qwmodify", own->name.chars());
        dprintfx(D_ALWAYS, "%s", error.chars());
        return ModifyOutcome::refuse(ModifyResult::ResourceError, step->id(), error);
    }
    for (UiLink<Node>* l = step->nodes.list().get_head(); l; l = l->next) {
        Node* n = l->elem;
        if (!n) continue;
        for (UiLink<Task>* t = n->tasks.list().get_head(); t; t = t->next) {
            Task* task = t->elem;
            if (!task) continue;
            QwResourceReq* found = nullptr;
            // The name is compared without regard to case, and the search ends at the first match,
            // so one requirement per task is changed. The master task of a parallel step has an
            // existing requirement updated but is not given a new one.
            for (UiLink<QwResourceReq>* q = task->resourceReqs.list().get_head(); q && !found; q = q->next)
                if (q->elem && strcasecmp(q->elem->name.chars(), name.chars()) == 0) found = q->elem;
            if (found)
                found->value = static_cast<int64_t>(value);
            else if (!(parallel && task->taskType == Task::TASK_MASTER))
                task->addResourceReq(name, static_cast<int64_t>(value));
        }
    }
    step->recreate_step_vector = 1;
    return ModifyOutcome{};
}

// Accepted does not mean extended: forward starts false and turns true only when at least one
// limit was moved. A step with no limits set, or with both unlimited, gives an outcome that is
// neither refused nor forwarded.
ModifyOutcome modify_wall_clock(cmState& state, cmStep* step, QwModifyParms& r) {
    ModifyOutcome out;
    out.forward = false;
    const long long minutes = static_cast<int32_t>(r.number());
    dprintfx(D_FULLDEBUG, "Increase Wall Clock Limits by %lld minutes\n", minutes);
    // The request counts minutes and the limits count seconds: 30 minutes become 1800.
    const long long seconds = minutes * 60;
    // The overlap with reservations is tested with the longer run before either limit is touched,
    // so a refusal leaves limits, queues and end times as they were.
    if (step->overlapWithReservation(static_cast<int>(seconds))) {
        dprintfx(D_ALWAYS,
                 "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a "
                 "reservation if its wall clock limit is extended.\n",
                 step->id().chars());
        return ModifyOutcome::refuse(ModifyResult::WallClockReservation, step->id());
    }
    int external = 0;
    if (state.scheduler_type() == SchedulerPort::API) {
        // The flag goes into the request, so whoever receives it forwarded can tell that an
        // external scheduler is in charge. The same condition sets external, which keeps both
        // extensions away from the queues.
        r.kinds[0] |= QW_MODIFY_EXTERNAL_SCHEDULER;
        external = 1;
    }
    // The two limits are tried independently, and each success leaves its own flag in the request.
    // A step with only a hard limit is forwarded with the hard flag alone.
    if (extend_hard_wall_clock_limit(&state, step, seconds, external)) {
        r.kinds[0] |= QW_MODIFY_HARD_EXTENDED;
        out.forward = true;
    }
    if (extend_soft_wall_clock_limit(&state, step, seconds, external)) {
        r.kinds[0] |= QW_MODIFY_SOFT_EXTENDED;
        out.forward = true;
    }
    return out;
}

// Both class tests come first, so a refusal changes nothing. After that the order matters: out of
// the queues under the old class, then the name, the records and the priority, then back into the
// queues under the new class.
ModifyOutcome modify_class(cmState& state, cmStep* step, QwModifyParms& r) {
    const string cls = r.text();
    dprintfx(D_FULLDEBUG, "Modify JOB_CLASS to be %s\n", cls.chars());
    Job* job = step->job();
    // A step without a job is tested with an empty owner, and one without variables with an empty
    // group; a class with an empty include list can still admit those.
    const string user = job ? job->owner : string();
    const string group = step->stepVars() ? step->stepVars()->group : string();
    ModifyResult code = ModifyResult::Accepted;
    string refused;
    // The group test first, then the user test, whose refusal is the one
    // the requester hears when both refuse.
    if (!class_valid_for_group(cls, group)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", cls.chars(), group.chars());
        code = ModifyResult::ClassGroup;
        refused = group;
    }
    // Runs even if the group test has failed and overwrites its code and name, so a class closed
    // to both is reported as ClassUser with the user's name.
    if (!class_valid_for_user(cls, user)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", cls.chars(), user.chars());
        code = ModifyResult::ClassUser;
        refused = user;
    }
    if (code != ModifyResult::Accepted) return ModifyOutcome::refuse(code, refused);
    dprintfx(D_FULLDEBUG, "queues before changing class name:\n");
    cmState::show_queues(step);
    state.dequeue_step(step);
    // Has to come before the records are replaced below, since it finds the queues through the
    // step's present uclass_rec and gclass_rec.
    remove_from_class_queues(step);
    // Kept because step->uclass_rec is about to point at the new class, while the old record is
    // needed once more after the step has left it.
    AuxClassRec* old_uclass = step->uclass_rec;
    if (StepVars* v = own_step_vars(step)) v->jobClass = cls;
    RecordEnv& env = state.env();
    // The class path is locked only for the lookup; the pointer found is used after the lock is
    // released.
    env.classpath.lock().p();
    ClassRec* rec = ClassRec::get(env.classpath, cls.chars());
    env.classpath.lock().v();
    step->class_rec = rec;
    if (step->user_rec) step->uclass_rec = step->user_rec->get_uclass(rec);
    if (step->group_rec) step->gclass_rec = step->group_rec->get_gclass(rec);
    int32_t prio = 0;
    if (class_priority(cls, prio))
        step->classSysprio = prio;
    else
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza.\n", kModify);
    // Calculated after classSysprio has its new value, so the priority of the new class counts.
    // The old q_sysprio moves to prev_q_sysprio only when the value differs: going from 10 to 25
    // keeps 10 there, while an unchanged 10 leaves the earlier entry in place.
    const int sp = step->calculate_sysprio();
    if (sp != step->q_sysprio) {
        step->prev_q_sysprio = step->q_sysprio;
        step->q_sysprio = sp;
    }
    step->sysprio = sp;
    // Comes after the new records and priority are in the step and before enqueue_step, the same
    // sequence modify_sysprio uses.
    add_to_user(state, step);
    state.enqueue_step(step);
    // The departure of this step may have made room under the old class's limit on queued steps.
    // The limit is checked again only for a record marked as at its maximum whose test now gives
    // 1.
    if (old_uclass && old_uclass->at_max && old_uclass->test_maxqueued() == 1) old_uclass->check_maxqueued();
    dprintfx(D_FULLDEBUG, "queues after changing class name:\n");
    cmState::show_queues(step);
    state.request_cycle(CycleRequest::mark);
    step->recreate_step_vector = 1;
    return ModifyOutcome{};
}

// 1 makes the step preemptable without further test. 0 does its work only on a step that is
// preemptable now, and is refused if that step overlaps a reservation, since preemptInvadingSteps
// can clear only preemptable steps out of the way. Other values change nothing and are accepted.
ModifyOutcome modify_preemptable(cmStep* step, QwModifyParms& r) {
    const long long v = r.number();
    if (v == 1) {
        step->preemptable = true;
    } else if (v == 0 && step->preemptable) {
        if (step->overlapWithReservation(0)) {
            dprintfx(D_ALWAYS,
                     "Step %s can not be made non preemptable because overlaps with an existing reservation\n",
                     step->id().chars());
            return ModifyOutcome::refuse(ModifyResult::ReservationOverlap, step->id());
        }
        step->preemptable = false;
    }
    return ModifyOutcome{};
}

// Follows modify_class in its handling of the queues: the step is out of them while its priority
// changes and goes back with the new one, so it is not left in a place that belongs to the old
// value.
ModifyOutcome modify_sysprio(cmState& state, cmStep* step, QwModifyParms& r) {
    const int v = static_cast<int32_t>(r.number());
    dprintfx(D_FULLDEBUG, "Modify SYSPRIO to be a fixed value %d\n", v);
    state.dequeue_step(step);
    remove_from_class_queues(step);
    // prev_q_sysprio takes the old value only on a real change; setting the same number twice does
    // not overwrite it with that number.
    if (v != step->q_sysprio) {
        step->prev_q_sysprio = step->q_sysprio;
        step->q_sysprio = v;
    }
    step->sysprio = v;
    // Marks the priority as set by hand. The flag is in place before the step is queued again and
    // a new cycle is requested.
    step->_flags |= cmStep::SYSPRIO_FIXED;
    add_to_user(state, step);
    state.enqueue_step(step);
    state.request_cycle(CycleRequest::mark);
    step->recreate_step_vector = 1;
    return ModifyOutcome{};
}

namespace {

// "XxYxZ": three numbers, each above 0; false for any other text.
bool parse_shape(const string& text, int (&shape)[3]) {
    // The sides are collected here and copied to shape only at the end, so a refused text leaves
    // the caller's array alone. "4x2X8" gives 4, 2 and 8; "4x2" fails for want of a third side,
    // and "4x0x8" for the zero.
    int sides[3] = {0, 0, 0};
    int n = 0;
    const char* p = text.chars();
    while (*p) {
        // Each round has to begin with a digit, which turns away signs and spaces as well as a
        // second x in a row. With three sides already read, more text is refused here, as in
        // "4x2x8x1".
        if (n == 3 || !std::isdigit(static_cast<unsigned char>(*p))) return false;
        long v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + (*p++ - '0');
            // Tested after each digit, so a long run of digits is refused as soon as it passes
            // 2147483647 and the value does not grow without bound.
            if (v > 0x7fffffff) return false;
        }
        if (v <= 0) return false;
        sides[n++] = static_cast<int>(v);
        if (*p == 'x' || *p == 'X') {
            ++p;
            // An x has to be followed by another side; this catches a text that ends in one, such
            // as "4x2x8x", which would otherwise pass with three sides.
            if (!*p) return false;
        } else if (*p) {
            return false;
        }
    }
    if (n != 3) return false;
    for (int i = 0; i < 3; ++i) shape[i] = sides[i];
    return true;
}

// A size or shape asked for on a step that names a partition: the
// partition's wiring settings go back to their defaults.
void set_shape(StepVars* v, int x, int y, int z) {
    // Three zeros stand for no shape asked for: that is what is stored when a size or a partition
    // is chosen instead.
    v->vxShape.x = x;
    v->vxShape.y = y;
    v->vxShape.z = z;
}

void reset_partition_settings(StepVars* v) {
    // Without a partition name the step keeps its own connection, rotation and requirements. With
    // one they go back to 0, rotation on and an empty text, the same values modify_vx_placement
    // writes when a partition is named.
    if (v->vxPartition.length() == 0) return;
    v->vxConnection = 0;
    v->flags |= StepVars::vx_rotate;
    v->vxRequirements = string("");
}

}  // namespace

namespace {

// The size, shape and connection of a torus step.
ModifyOutcome modify_vx_geometry(cmStep* step, StepVars* v, int kind, QwModifyParms& r) {
    const char* name = step->name.chars();
    switch (kind) {
        case QW_MODIFY_VX_SIZE: {
            const int n = static_cast<int32_t>(r.number());
            // Tested before anything is stored, so 0 or a negative number leaves the former size
            // and shape in place.
            if (n < 1) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for VX_SIZE.  VX_SIZE value must be be greater than zero.  Step %s "
                         "VX_SIZE will not be changed. \n",
                         kModify, n, name);
                return ModifyOutcome::refuse(ModifyResult::VxSize, step->id());
            }
            dprintfx(D_FULLDEBUG, "Modify VX_SIZE to be %d\n", n);
            v->vxSize = n;
            // Size and shape exclude each other: choosing a size clears the shape, and choosing a
            // shape sets the size to 0, so the step holds only the latest request.
            set_shape(v, 0, 0, 0);
            reset_partition_settings(v);
            return ModifyOutcome{};
        }
        case QW_MODIFY_VX_SHAPE: {
            const string text = r.text();
            dprintfx(D_FULLDEBUG, "Modify VX_SHAPE to be %s\n", text.chars());
            int shape[3] = {0, 0, 0};
            if (!parse_shape(text, shape)) {
                dprintfx(D_ALWAYS,
                         "%s: %s is not valid for VX_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and Z are "
                         "integers greater than zero.  Step will not be changed. \n",
                         kModify, text.chars());
                return ModifyOutcome::refuse(ModifyResult::VxShape, step->id());
            }
            set_shape(v, shape[0], shape[1], shape[2]);
            v->vxSize = 0;
            reset_partition_settings(v);
            return ModifyOutcome{};
        }
        case QW_MODIFY_VX_CONNECTION: {
            const int c = static_cast<int32_t>(r.number());
            // The accepted values are 0, 1 and 3; 2 lies between them and is refused, so a plain
            // range test would not do.
            if (c != 0 && c != 1 && c != 3) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for VX_CONNECTION.  Valid values are %d (TORUS), %d (MESH) and %d "
                         "(PREFER_TORUS).  Step %s VX_CONNECTION will not be changed. \n",
                         kModify, c, 1, 0, 3, name);
                return ModifyOutcome::refuse(ModifyResult::VxConnection, step->id());
            }
            dprintfx(D_FULLDEBUG, "Modify VX_CONNECTION to be %d\n", c);
            v->vxConnection = c;
            return ModifyOutcome{};
        }
        default: break;
    }
    return ModifyOutcome{};
}

// The partition, rotation and requirements of a torus step.
ModifyOutcome modify_vx_placement(cmStep* step, StepVars* v, int kind, QwModifyParms& r) {
    const char* name = step->name.chars();
    switch (kind) {
        case QW_MODIFY_VX_PARTITION: {
            const string p = r.text();
            if (p.length() == 0) {
                dprintfx(D_ALWAYS,
                         "%s: Requested Vexmesh partition name cannot be set to an empty string.  Step %s VX_PARTITION "
                         "will not be changed. \n",
                         kModify, name);
                return ModifyOutcome::refuse(ModifyResult::VxPartition, step->id());
            }
            dprintfx(D_FULLDEBUG, "Modify VX_PARTITION to be %s\n", p.chars());
            // A named partition replaces what the step asked for by size or shape, so both are
            // cleared and the wiring settings return to their defaults. From then on modify_state
            // refuses changes of connection, rotation and requirements.
            v->vxPartition = p;
            v->vxSize = 0;
            set_shape(v, 0, 0, 0);
            v->vxConnection = 0;
            v->flags |= StepVars::vx_rotate;
            v->vxRequirements = string("");
            return ModifyOutcome{};
        }
        case QW_MODIFY_VX_ROTATE: {
            // A nonzero number means rotate. The setting is one bit among other flags, so it is
            // set or cleared on its own and the rest of the word is kept.
            const bool rotate = static_cast<int32_t>(r.number()) != 0;
            dprintfx(D_FULLDEBUG, "Modify VX_ROTATE to be %s\n", rotate ? "True" : "False");
            if (rotate) v->flags |= StepVars::vx_rotate;
            else v->flags &= ~StepVars::vx_rotate;
            return ModifyOutcome{};
        }
        case QW_MODIFY_VX_REQUIREMENTS: {
            const string q = r.text();
            if (q.length() == 0) {
                // Refused as a value the step cannot take: the code of an
                // invalid torus value, so the requester hears why.
                dprintfx(D_ALWAYS, "%s: VX_REQUIREMENTS cannot be set to an empty string.  Step %s will not be changed.\n",
                         kModify, name);
                // The text reaches the requester because ResourceError is the one code for which
                // ModifyOutcome::refuse keeps it.
                return ModifyOutcome::refuse(ModifyResult::ResourceError, step->id(),
                       string::format("%s: VX_REQUIREMENTS cannot be set to an empty string.\n", "qwmodify"));
            }
            dprintfx(D_FULLDEBUG, "Modify VX_REQUIREMENTS to be %s\n", q.chars());
            v->vxRequirements = q;
            return ModifyOutcome{};
        }
        default: break;
    }
    return ModifyOutcome{};
}

}  // namespace

ModifyOutcome modify_torus(cmStep* step, QwModifyParms& r) {
    StepVars* v = own_step_vars(step);
    const int kind = r.kind() & QW_MODIFY_KIND_MASK;
    // The two torus functions use v without testing it, so a step without variables has to be
    // turned away here. The resource kinds, which come after VX_REQUIREMENTS, do not need v and go
    // on.
    if (!v && kind <= QW_MODIFY_VX_REQUIREMENTS) return ModifyOutcome::refuse(ModifyResult::NotTorus, step->id());
    // The dispatch goes by ranges of kinds: size to connection is geometry, partition to
    // requirements is placement, and what is left goes to modify_resources. A new kind needs a
    // value in the range of the function that handles it.
    if (kind >= QW_MODIFY_VX_SIZE && kind <= QW_MODIFY_VX_CONNECTION) return modify_vx_geometry(step, v, kind, r);
    if (kind >= QW_MODIFY_VX_PARTITION && kind <= QW_MODIFY_VX_REQUIREMENTS)
        return modify_vx_placement(step, v, kind, r);
    return modify_resources(step, r);
}

namespace {

// The task the node-level test looks at: for a parallel step one that is
// not the master task, else the master task (the first task of a step
// without one).
Task* probe_task(cmStep* step) {
    // Null nodes and tasks are skipped. A parallel step that has only a master task gives null,
    // and check_wanted then leaves out its test of the tasks; a step that is not parallel falls
    // back on its first task, and gives null only if it has none.
    const bool parallel = step->mode == 1;
    Task* first = nullptr;
    for (UiLink<Node>* n = step->nodes.list().get_head(); n; n = n->next) {
        if (!n->elem) continue;
        for (UiLink<Task>* t = n->elem->tasks.list().get_head(); t; t = t->next) {
            if (!t->elem) continue;
            if (!first) first = t->elem;
            const bool master = t->elem->taskType == Task::TASK_MASTER;
            if (parallel ? !master : master) return t->elem;
        }
    }
    return parallel ? nullptr : first;
}

bool task_holds(Task* t, const string& name) {
    for (UiLink<QwResourceReq>* q = t->resourceReqs.list().get_head(); q; q = q->next)
        if (q->elem && strcasecmp(q->elem->name.chars(), name.chars()) == 0) return true;
    return false;
}

// The requirements of the text, each entry checked: the error's text when
// one is not valid.
void parse_wanted(const string& s, const char* program, const char* keyword,
                  std::vector<ConsumableResourceEntry>& wanted, string& error) {
    // Entries pass from parsed to wanted one by one, so after an error wanted may already hold the
    // ones before it. The caller has to look at error before it uses the list.
    std::vector<ConsumableResourceEntry> parsed;
    if (ParseConsumableResourceNameCount(s, parsed) != 0) {
        dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 2, 211,
                     "%1$s: 2512-355 The string \"%2$s\" associated with the \"%3$s\" keyword does not contain "
                     "valid consumable resources information.\n",
                     program, s.chars(), keyword);
    }
    // The error text doubles as the stop signal: if the parse itself failed, the loop does not
    // begin.
    for (size_t i = 0; error.length() == 0 && i < parsed.size(); ++i) {
        const ConsumableResourceEntry& e = parsed[i];
        if (e.name_flags == 1) {
            dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 2, 142,
                         "%1$s: The string \"%2$s\" is not a valid consumable resource name. Ignoring this "
                         "resource.\n",
                         program, e.name.chars());
            break;
        }
        // A repeated name is logged and skipped, not refused, so the rest of the list is still
        // read.
        if (e.name_flags == 2) {
            // Only the first of a name counts.
            dprintfx(D_ALWAYS | D_NLS, 2, 143,
                     "%1$s: The consumable resource \"%2$s\" is specified more than once. Accepting only the "
                     "first specification.\n",
                     program, e.name.chars());
            continue;
        }
        // The two value flags differ in weight: 2 means the value was cut down to fit, which is
        // logged and accepted with the value in the entry, while 1 means it is not valid and ends
        // the list with an error.
        if (e.value_flags == 2) {
            dprintfx(D_ALWAYS | D_NLS, 2, 144,
                     "%1$s: The value associated with consumable resource \"%2$s\" is greater than INT64_MAX. It "
                     "is set to: %3$lld.\n",
                     program, e.name.chars(), static_cast<long long>(e.value));
        } else if (e.value_flags == 1) {
            dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 2, 172,
                         "%1$s: The value associated with consumable resource \"%2$s\" is not valid.\n", program,
                         e.name.chars());
            break;
        }
        wanted.push_back(e);
    }
}

// The requirements against where the step already asks for them: a name
// both the tasks and the nodes ask for, a floating resource per node.
void check_wanted(cmStep* step, bool per_node, const char* program, const std::vector<ConsumableResourceEntry>& wanted,
                  string& error) {
    QwCluster* cluster = cmconfig::cluster();
    // One task stands for the tasks of the whole step, and in the other direction the first node
    // stands for the nodes. A step with no nodes passes that second test.
    Task* probe = per_node ? probe_task(step) : nullptr;
    Node* first_node = step->nodes.list().get_head() ? step->nodes.list().get_head()->elem : nullptr;
    for (size_t i = 0; error.length() == 0 && i < wanted.size(); ++i) {
        const string& name = wanted[i].name;
        if (per_node) {
            bool floating = false;
            // Floating resources belong to the cluster and not to a node, so a node requirement
            // may not name one. The names are compared without regard to case, and without a
            // cluster the test is left out.
            for (int k = 0; cluster && k < cluster->floating_resource_names.size(); ++k)
                if (strcasecmp(cluster->floating_resource_names[k].chars(), name.chars()) == 0) floating = true;
            if (floating) {
                dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 2, 209,
                             "%1$s: 2512-589 Syntax error: The floating resource \"%2$s\" cannot be specified "
                             "using the \"%3$s\" keyword.\n",
                             program, name.chars(), "node_resources");
                break;
            }
            if (probe && task_holds(probe, name)) {
                dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 2, 210,
                             "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both "
                             "the \"resources\" and \"node_resources\" statements.\n",
                             program, name.chars());
            }
        } else if (first_node && first_node->getResourceReq(name)) {
            dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 2, 210,
                         "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both the "
                         "\"resources\" and \"node_resources\" statements.\n",
                         program, name.chars());
        }
    }
}

}  // namespace

// Replaces the step's requirements of one sort, per node or per task, in three stages: read the
// text, check it against the other sort, and only then change the step.
ModifyOutcome modify_resources(cmStep* step, QwModifyParms& r) {
    const int kind = r.kind() & QW_MODIFY_KIND_MASK;
    const bool per_node = kind == QW_MODIFY_NODE_RESOURCES;
    const char* keyword = per_node ? "node_resources" : "resources";
    const char* program = "qwmodify";
    const string s = r.text();
    dprintfx(D_FULLDEBUG | D_JOB, "Modify %s to be \"%s\".\n", per_node ? "NODE_RESOURCES" : "RESOURCES", s.chars());
    // The requirements the step is to take, first in a list of their own:
    // a refusal leaves the step as it was.
    std::vector<ConsumableResourceEntry> wanted;
    string error;
    // An empty text is valid: it skips both tests and passes an empty list on to
    // replaceResourceReqs.
    if (s.length() > 0) {
        parse_wanted(s, program, keyword, wanted, error);
        // Called even if the text was not valid; its loop tests the error first, so the first
        // message is the one that is kept.
        check_wanted(step, per_node, program, wanted, error);
    }
    if (error.length() > 0) {
        dprintfx(D_ALWAYS, "%s", error.chars());
        return ModifyOutcome::refuse(ModifyResult::ResourceError, step->id(), error);
    }
    step->replaceResourceReqs(per_node, wanted);
    // The step's machine maps follow its new requirements at its next
    // scheduling.
    step->recreate_step_vector = 1;
    return ModifyOutcome{};
}

// ---- preempt and resume ----

PreemptResult preempt_request_check(bool administrator, int32_t type) {
    if (!administrator) {
        dprintfx(D_ALWAYS, "Queuewright administrator must issue PREEMPT command\n");
        return PreemptResult::Refused;
    }
    // 2 is accepted beside the two named types; preempt_step sends it to the preemption by method,
    // where it differs from PREEMPT only in how a suspension is done.
    if (type != QwPreemptParms::PREEMPT && type != QwPreemptParms::RESUME && type != 2) {
        // The commands send a preemption or a resumption; anything else
        // is refused, not guessed at.
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        return PreemptResult::Refused;
    }
    return PreemptResult::Accepted;
}

// Looks at the step and changes nothing. A resumption needs the PREEMPTED state and no more. A
// preemption accepts PREEMPTED as well, because preempt_step then moves the step from the system's
// preempted queue to the user's.
PreemptStepCheck preempt_step_check(cmState& state, cmStep* step, int32_t type) {
    const char* id = step->id().chars();
    const int st = step->state;
    if (type == QwPreemptParms::RESUME) {
        if (st != Step::PREEMPTED) {
            dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", id);
            return PreemptStepCheck::NotPreempted;
        }
        return PreemptStepCheck::Eligible;
    }
    if (st != Step::RUNNING && st != Step::PENDING && st != Step::RESUME_PENDING && st != Step::STARTING &&
        st != Step::PREEMPTED) {
        dprintfx(D_ALWAYS,
                 "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt "
                 "command, so cannot preempt this step.\n",
                 id);
        return PreemptStepCheck::NotRunning;
    }
    const int scheduler = state.scheduler_type();
    // The preemptable mark counts only under the BACKFILL and API schedulers; with another type a
    // step is eligible by its state alone.
    if ((scheduler == SchedulerPort::BACKFILL || scheduler == SchedulerPort::API) && !step->preemptable) {
        dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n", id);
        return PreemptStepCheck::NotPreemptable;
    }
    // Every node of this system can stop a step in place: steps are
    // suspendable.
    return PreemptStepCheck::Eligible;
}

namespace {

// The preemption of a step by method.  A suspension stops the step in
// place; the other methods end it by the terminate order of their code.
void preempt_by_method(cmState& state, cmStep* step, int32_t type, int32_t& method, const string& requester,
                       JobStartPreemptCollection* coll) {
    const char* id = step->id().chars();
    Job* job = step->job();
    // An interactive job is not vacated or held, so these three methods turn into a removal.
    // method is a reference, so the caller sees the method that was really used, as does the log
    // line at the end.
    if (job && job->jobType == 1 &&
        (method == PREEMPT_VACATE || method == PREEMPT_SYSTEM_HOLD || method == PREEMPT_USER_HOLD)) {
        method = PREEMPT_REMOVE;
        dprintfx(D_ALWAYS, "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n",
                 id);
    }
    // Stays -1 for a suspension and for a method not listed, and the terminate block below is then
    // skipped. Otherwise it is the code sent out: 0 remove, 1 vacate, 2 user hold, 3 system hold.
    int terminate = -1;
    switch (method) {
        case PREEMPT_SUSPEND:
            // Called for its effect on the collection, the result is not used. preempt_step
            // already holds the collection's lock at this point; without backfill there is no
            // collection and the step is held directly.
            if (coll) coll->getPreemptPendingCMStepContainer(step);
            if (type == QwPreemptParms::PREEMPT) {
                // extrasMade gives the extras only if they exist, so clearing the name does not
                // create them. The other branch has a name to store and uses extras().
                if (Step::Extras* made = step->extrasMade()) made->preemptingStepId = string();
                step->preempt_hold(&state);
            } else {
                step->extras().preemptingStepId = string("Queuewright");
                step->preempt_nohold(&state);
            }
            break;
        case PREEMPT_VACATE: terminate = 1; break;
        case PREEMPT_REMOVE: terminate = 0; break;
        case PREEMPT_SYSTEM_HOLD: terminate = 3; break;
        case PREEMPT_USER_HOLD: terminate = 2; break;
        default: break;
    }
    if (terminate >= 0) {
        // The step is out of the queues while its hold flag and state change and goes back in
        // afterwards, so it is queued under its new state. For a user hold that means HOLD_USER is
        // set and the state is VACATE_PENDING before enqueue_step sees it.
        state.dequeue_step(step);
        if (terminate == 2) step->_flags |= cmStep::HOLD_USER;
        if (terminate == 3) step->_flags |= cmStep::HOLD_SYSTEM;
        change_step_state(step, terminate == 0 ? Step::REMOVE_PENDING : Step::VACATE_PENDING);
        state.enqueue_step(step);
        step->purgeTransActions();
        // The order goes out after the new state is in place, and the cycle requested next lets
        // the scheduler take account of the change.
        state.outbound().terminate(step, requester, terminate);
        state.request_cycle(CycleRequest::mark);
    }
    dprintfx(D_FULLDEBUG, "Step %s preempted by method %s by user %s\n", id, preemptMethodName(method),
             who_of(requester));
}

}  // namespace

// Takes the step's context lock itself, and under backfill the collection's lock before it; the
// two are released in reverse order. Code that needs both has to keep this order, or two threads
// could wait for each other.
void preempt_step(cmState& state, cmStep* step, int32_t type, int32_t& method, const string& requester) {
    JobStartPreemptCollection* coll = nullptr;
    if (state.backfill_active()) coll = JobStartPreemptCollection::of(state);
    if (coll) coll->lock.p();
    step->contextLock();
    const char* id = step->id().chars();
    if (type == QwPreemptParms::RESUME) {
        step->preempt_unhold(&state);
        dprintfx(D_FULLDEBUG, "Step %s resumed by user %s\n", id, who_of(requester));
    } else if (type == QwPreemptParms::PREEMPT && step->state == Step::PREEMPTED) {
        // A step the system has already preempted is not stopped again: it only changes queues,
        // and the name of the step it made way for is cleared. If it is not in the system's queue,
        // this is logged and the step stays as it is.
        if (state.dequeue_systempreempted(step)) {
            if (Step::Extras* made = step->extrasMade()) made->preemptingStepId = string();
            state.enqueue_step_user_preempted(step);
        } else {
            dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", id);
        }
    } else if (type == QwPreemptParms::PREEMPT || type == 2) {
        preempt_by_method(state, step, type, method, requester, coll);
    }
    step->contextUnLock();
    if (coll) coll->lock.v();
}
