#include "requests/JobControl.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "core/CentralManager.h"
#include "core/DaemonTransactions.h"
#include "log/Debug.h"
#include "model/ClassRec.h"
#include "model/RequestParms.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/StepVarsShare.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "record/Element.h"
#include "sched/JobStartPreempt.h"
#include "schedd/ScheddOrders.h"
#include "state/UserQueues.h"
#include "state/ports/SchedulerPort.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

const char* const kModify = "ModifyJobInboundTransaction::do_command";
const char* const kPreempt = "PreemptCommand::do_command";
constexpr int64_t kUnlimited = 2147483647LL;

cm& the_cm() { return *cm::thecm; }

template <class R>
R* decode_request(QwStream& s) {
    R* r = new R(0);
    r->get_ref(nullptr);
    s.decode();
    Element* e = r;
    Element::route_decode(s, e);
    return r;
}

void end_reply(QwStream& s, int32_t& status) {
    status = s.endofrecord(1);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", s.get_fd());
}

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
    return mb > (INT64_MAX >> 20) ? INT64_MAX : mb << 20;
}

// new = old + seconds; an overflow (a sum below the old value) and
// anything above 2147483647 become 2147483647.
int64_t add_limit(int64_t old, long long seconds) {
    int64_t sum;
    if (__builtin_add_overflow(old, static_cast<int64_t>(seconds), &sum) || sum < old) sum = INT64_MAX;
    return sum > kUnlimited ? kUnlimited : sum;
}

// A class the user may use: its stanza exists, and the user is not kept
// out by its include and exclude lists.
bool class_valid_for_user(const string& cls, const string& user) {
    QwConfig* s = QwConfig::find_stanza(cls, QW_CLASS_STANZA);
    if (!s) return false;
    bool ok = true;
    if (auto* v = dynamic_cast<ClassValues*>(s)) {
        bool included = v->include_users.size() == 0;
        for (int i = 0; i < v->include_users.size(); ++i)
            if (v->include_users[i] == user) included = true;
        for (int i = 0; i < v->exclude_users.size(); ++i)
            if (v->exclude_users[i] == user) included = false;
        ok = included;
    }
    s->rel_ref(nullptr);
    return ok;
}

bool class_stanza_exists(const string& cls) {
    QwConfig* s = QwConfig::find_stanza(cls, QW_CLASS_STANZA);
    if (s) s->rel_ref(nullptr);
    return s != nullptr;
}

// The class's stanza (else "default") priority; false when neither exists.
bool class_priority(const string& cls, int32_t& prio) {
    QwConfig* s = QwConfig::find_stanza(cls, QW_CLASS_STANZA);
    if (!s) s = QwConfig::find_stanza(string("default"), QW_CLASS_STANZA);
    if (!s) return false;
    auto* v = dynamic_cast<ClassValues*>(s);
    prio = v ? v->priority : 0;
    s->rel_ref(nullptr);
    return true;
}

}  // namespace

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

// ---- the forward to the scheduling daemon ----

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(QwModifyParms* parms)
    : OutboundTransAction(35, SOCKET_STREAM), parms_(parms) {}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() {
    if (parms_) parms_->rel_ref(nullptr);
    parms_ = nullptr;
}

void ModifyJobOutboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    status_ = 0;
    if (stream_ && parms_) {
        stream_->encode();
        status_ = parms_->route(*stream_);
        if (status_) status_ = stream_->endofrecord(1);
    }
    if (!status_) dprintfx(D_ALWAYS, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
}

// ---- the modify request ----

ModifyJobInboundTransaction::~ModifyJobInboundTransaction() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

int ModifyJobInboundTransaction::check_step(cmStep* step) {
    step_found = 1;
    if (!check_permission(user_name, step)) {
        dprintfx(D_ALWAYS, "User %s cannot change execution factor of step %s\n", who_of(user_name),
                 step->id().chars());
        return 0;
    }
    const int st = step->state;
    if (st == Step::REMOVE_PENDING || st == Step::COMPLETED || st == Step::REMOVED || st == Step::CANCELED ||
        st == Step::NOTRUN) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().chars());
        return 0;
    }
    return 1;
}

void ModifyJobInboundTransaction::send_ack_vector() {
    QwStream& s = *stream_;
    s.encode();
    int32_t minus_one = -1;
    status_ = xdr_int(s.xdrs(), &minus_one);
    if (status_) end_reply(s, status_);
    if (!status_) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to qwmodify command.\n");
        return;
    }
    ArrayElement a(QW_INTEGER, &acks, 0);
    if (!(status_ = a.route(s))) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of acks to qwmodify command.\n");
        return;
    }
    ArrayElement b(QW_STRING, &stepids, 0);
    if (!(status_ = b.route(s))) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of stepids to qwmodify command.\n");
        return;
    }
    ArrayElement c(QW_STRING, &error_messages, 0);
    if (!(status_ = c.route(s))) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of error messages to qwmodify command.\n");
        return;
    }
    int32_t ended = 0;
    end_reply(s, ended);
    if (!ended) dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
}

void ModifyJobInboundTransaction::send_success() {
    QwStream& s = *stream_;
    s.encode();
    int32_t zero = 0;
    status_ = xdr_int(s.xdrs(), &zero);
    if (status_) end_reply(s, status_);
}

void ModifyJobInboundTransaction::refuse(int32_t code, const string& what, const string& text) {
    acks.insert(code);
    stepids.insert(what);
    if (code == MODIFY_RESOURCE_ERROR) error_messages.insert(text);
}

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* step, long long seconds, int external) {
    static const char* const who = "ModifyJobInboundTransaction::extend_hard_wall_clock_limit";
    StepVars* v = own_step_vars(step);
    const char* id = step->id().chars();
    if (!v || v->wallClockLimit.hard == -1) {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is not specified for step %s.\n", id);
        return 0;
    }
    if (v->wallClockLimit.hard >= kUnlimited || v->originalWallClockLimit.hard >= kUnlimited) {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is unlimited for step %s.\n", id);
        return 0;
    }
    bool requeue = false;
    if (!external) {
        if (the_cm().wallclockhardqueue.dequeue(step)) {
            dprintfx(D_FULLDEBUG, "%s: removed Step %s from wallclockhardqueue\n", who, id);
            requeue = true;
        } else {
            dprintfx(D_FULLDEBUG, "Step %s is not in Hard Wall Clock Limit queue.\n", id);
        }
    }
    const int64_t cur = v->wallClockLimit.hard, orig = v->originalWallClockLimit.hard;
    v->wallClockLimit.hard = add_limit(cur, seconds);
    v->originalWallClockLimit.hard = add_limit(orig, seconds);
    dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", (long long)cur,
             (long long)v->wallClockLimit.hard);
    dprintfx(D_FULLDEBUG, "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", (long long)orig,
             (long long)v->originalWallClockLimit.hard);
    step->adj_expected_end_time(static_cast<int>(seconds));
    if (requeue) {
        the_cm().wallclockhardqueue.enqueue(step);
        dprintfx(D_FULLDEBUG, "%s: added Step %s with end_time of %d to wallclockhardqueue\n", who, id,
                 step->end_time);
    }
    return 1;
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* step, long long seconds, int external) {
    static const char* const who = "ModifyJobInboundTransaction::extend_soft_wall_clock_limit";
    StepVars* v = own_step_vars(step);
    const char* id = step->id().chars();
    if (step->schedView().soft_limit_signalled) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is already expired for step %s.\n", id);
        return 0;
    }
    if (!v || v->wallClockLimit.soft == -1) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is not specified for step %s.\n", id);
        return 0;
    }
    if (v->wallClockLimit.soft >= kUnlimited || v->originalWallClockLimit.soft >= kUnlimited) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is unlimited for step %s.\n", id);
        return 0;
    }
    bool requeue = false;
    if (!external) {
        if (the_cm().wallclocksoftqueue.dequeue(step)) {
            dprintfx(D_FULLDEBUG, "%s: removed Step %s from wallclocksoftqueue\n", who, id);
            requeue = true;
        } else {
            dprintfx(D_FULLDEBUG, "Step %s is not in Soft Wall Clock Limit queue.\n", id);
        }
    }
    const int64_t cur = v->wallClockLimit.soft, orig = v->originalWallClockLimit.soft;
    v->wallClockLimit.soft = add_limit(cur, seconds);
    v->originalWallClockLimit.soft = add_limit(orig, seconds);
    dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", (long long)cur,
             (long long)v->wallClockLimit.soft);
    dprintfx(D_FULLDEBUG, "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", (long long)orig,
             (long long)v->originalWallClockLimit.soft);
    step->adj_soft_limit_end_time(static_cast<int>(seconds));
    if (requeue) {
        the_cm().wallclocksoftqueue.enqueue(step);
        dprintfx(D_FULLDEBUG, "%s: added Step %s with end_time of %d to wallclocksoftqueue\n", who, id,
                 step->soft_end_time);
    }
    return 1;
}

int ModifyJobInboundTransaction::modify_consumable(cmStep* step, QwModifyParms& r) {
    const int kind = r.kind() & QW_MODIFY_KIND_MASK;
    long long value = r.number();
    if (kind == QW_MODIFY_CONSUMABLE_MEMORY) {
        dprintfx(D_FULLDEBUG | D_JOB, "Modify ConsumableMemory to be %lld\n", value);
        // The command sends megabytes; a step's requirements hold bytes.
        value = megabytes_to_bytes(value);
    } else {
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
        dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 2, 210,
                     "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both the "
                     "\"resources\" and \"node_resources\" statements.\n",
                     "qwmodify", own->name.chars());
        dprintfx(D_ALWAYS, "%s", error.chars());
        refuse(MODIFY_RESOURCE_ERROR, step->id(), error);
        return 0;
    }
    for (UiLink<Node>* l = step->nodes.list().get_head(); l; l = l->next) {
        Node* n = l->elem;
        if (!n) continue;
        for (UiLink<Task>* t = n->tasks.list().get_head(); t; t = t->next) {
            Task* task = t->elem;
            if (!task) continue;
            QwResourceReq* found = nullptr;
            for (UiLink<QwResourceReq>* q = task->resourceReqs.list().get_head(); q && !found; q = q->next)
                if (q->elem && strcasecmp(q->elem->name.chars(), name.chars()) == 0) found = q->elem;
            if (found)
                found->value = static_cast<int64_t>(value);
            else if (!(parallel && task->taskType == Task::TASK_MASTER))
                task->addResourceReq(name, static_cast<int64_t>(value));
        }
    }
    step->recreate_step_vector = 1;
    return 1;
}

int ModifyJobInboundTransaction::modify_wall_clock(cmStep* step, QwModifyParms& r) {
    forward_ = 0;
    const long long minutes = static_cast<int32_t>(r.number());
    dprintfx(D_FULLDEBUG, "Increase Wall Clock Limits by %lld minutes\n", minutes);
    const long long seconds = minutes * 60;
    if (step->overlapWithReservation(static_cast<int>(seconds))) {
        dprintfx(D_ALWAYS,
                 "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a "
                 "reservation if its wall clock limit is extended.\n",
                 step->id().chars());
        refuse(MODIFY_WCLIMIT_RESERVATION, step->id());
        return 0;
    }
    int external = 0;
    if (the_cm().scheduler_type() == SchedulerPort::API) {
        r.kinds[0] |= QW_MODIFY_EXTERNAL_SCHEDULER;
        external = 1;
    }
    if (extend_hard_wall_clock_limit(step, seconds, external)) {
        r.kinds[0] |= QW_MODIFY_HARD_EXTENDED;
        forward_ = 1;
    }
    if (extend_soft_wall_clock_limit(step, seconds, external)) {
        r.kinds[0] |= QW_MODIFY_SOFT_EXTENDED;
        forward_ = 1;
    }
    return 1;
}

int ModifyJobInboundTransaction::modify_class(cmStep* step, QwModifyParms& r) {
    cm& c = the_cm();
    const string cls = r.text();
    dprintfx(D_FULLDEBUG, "Modify JOB_CLASS to be %s\n", cls.chars());
    Job* job = step->job();
    const string user = job ? job->owner : string();
    const string group = step->stepVars() ? step->stepVars()->group : string();
    int32_t code = 0;
    string refused;
    // The group may use every class the configuration has a stanza for.
    if (!class_stanza_exists(cls)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", cls.chars(), group.chars());
        code = MODIFY_CLASS_GROUP;
        refused = group;
    }
    if (!class_valid_for_user(cls, user)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", cls.chars(), user.chars());
        code = MODIFY_CLASS_USER;
        refused = user;
    }
    if (code) {
        refuse(code, refused);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "queues before changing class name:\n");
    cmState::show_queues(step);
    c.dequeue_step(step);
    remove_from_class_queues(step);
    AuxClassRec* old_uclass = step->uclass_rec;
    if (StepVars* v = own_step_vars(step)) v->jobClass = cls;
    RecordEnv& env = record_env();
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
    const int sp = step->calculate_sysprio();
    if (sp != step->q_sysprio) {
        step->prev_q_sysprio = step->q_sysprio;
        step->q_sysprio = sp;
    }
    step->sysprio = sp;
    add_to_user(c, step);
    c.enqueue_step(step);
    if (old_uclass && old_uclass->at_max && old_uclass->test_maxqueued() == 1) old_uclass->check_maxqueued();
    dprintfx(D_FULLDEBUG, "queues after changing class name:\n");
    cmState::show_queues(step);
    c.request_cycle(CycleRequest::mark);
    step->recreate_step_vector = 1;
    return 1;
}

int ModifyJobInboundTransaction::modify_preemptable(cmStep* step, QwModifyParms& r) {
    const long long v = r.number();
    if (v == 1) {
        step->preemptable = true;
    } else if (v == 0 && step->preemptable) {
        if (step->overlapWithReservation(0)) {
            dprintfx(D_ALWAYS,
                     "Step %s can not be made non preemptable because overlaps with an existing reservation\n",
                     step->id().chars());
            refuse(MODIFY_RESERVATION_OVERLAP, step->id());
            return 0;
        }
        step->preemptable = false;
    }
    return 1;
}

int ModifyJobInboundTransaction::modify_sysprio(cmStep* step, QwModifyParms& r) {
    cm& c = the_cm();
    const int v = static_cast<int32_t>(r.number());
    dprintfx(D_FULLDEBUG, "Modify SYSPRIO to be a fixed value %d\n", v);
    c.dequeue_step(step);
    remove_from_class_queues(step);
    if (v != step->q_sysprio) {
        step->prev_q_sysprio = step->q_sysprio;
        step->q_sysprio = v;
    }
    step->sysprio = v;
    step->_flags |= cmStep::SYSPRIO_FIXED;
    add_to_user(c, step);
    c.enqueue_step(step);
    c.request_cycle(CycleRequest::mark);
    step->recreate_step_vector = 1;
    return 1;
}

namespace {

// "XxYxZ": three numbers, each above 0; false for any other text.
bool parse_shape(const string& text, int (&shape)[3]) {
    int sides[3] = {0, 0, 0};
    int n = 0;
    const char* p = text.chars();
    while (*p) {
        if (n == 3 || !std::isdigit(static_cast<unsigned char>(*p))) return false;
        long v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + (*p++ - '0');
            if (v > 0x7fffffff) return false;
        }
        if (v <= 0) return false;
        sides[n++] = static_cast<int>(v);
        if (*p == 'x' || *p == 'X') {
            ++p;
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
    v->vxShape.x = x;
    v->vxShape.y = y;
    v->vxShape.z = z;
}

void reset_partition_settings(StepVars* v) {
    if (v->vxPartition.length() == 0) return;
    v->vxConnection = 0;
    v->flags |= StepVars::vx_rotate;
    v->vxRequirements = string("");
}

}  // namespace

int ModifyJobInboundTransaction::modify_torus(cmStep* step, QwModifyParms& r) {
    StepVars* v = own_step_vars(step);
    const int kind = r.kind() & QW_MODIFY_KIND_MASK;
    const char* name = step->name.chars();
    if (!v && kind <= QW_MODIFY_VX_REQUIREMENTS) {
        refuse(MODIFY_NOT_TORUS, step->id());
        return 0;
    }
    switch (kind) {
        case QW_MODIFY_VX_SIZE: {
            const int n = static_cast<int32_t>(r.number());
            if (n < 1) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for VX_SIZE.  VX_SIZE value must be be greater than zero.  Step %s "
                         "VX_SIZE will not be changed. \n",
                         kModify, n, name);
                refuse(MODIFY_VX_SIZE, step->id());
                return 0;
            }
            dprintfx(D_FULLDEBUG, "Modify VX_SIZE to be %d\n", n);
            v->vxSize = n;
            set_shape(v, 0, 0, 0);
            reset_partition_settings(v);
            return 1;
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
                refuse(MODIFY_VX_SHAPE, step->id());
                return 0;
            }
            set_shape(v, shape[0], shape[1], shape[2]);
            v->vxSize = 0;
            reset_partition_settings(v);
            return 1;
        }
        case QW_MODIFY_VX_CONNECTION: {
            const int c = static_cast<int32_t>(r.number());
            if (c != 0 && c != 1 && c != 3) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for VX_CONNECTION.  Valid values are %d (TORUS), %d (MESH) and %d "
                         "(PREFER_TORUS).  Step %s VX_CONNECTION will not be changed. \n",
                         kModify, c, 1, 0, 3, name);
                refuse(MODIFY_VX_CONNECTION, step->id());
                return 0;
            }
            dprintfx(D_FULLDEBUG, "Modify VX_CONNECTION to be %d\n", c);
            v->vxConnection = c;
            return 1;
        }
        case QW_MODIFY_VX_PARTITION: {
            const string p = r.text();
            if (p.length() == 0) {
                dprintfx(D_ALWAYS,
                         "%s: Requested Vexmesh partition name cannot be set to an empty string.  Step %s VX_PARTITION "
                         "will not be changed. \n",
                         kModify, name);
                refuse(MODIFY_VX_PARTITION, step->id());
                return 0;
            }
            dprintfx(D_FULLDEBUG, "Modify VX_PARTITION to be %s\n", p.chars());
            v->vxPartition = p;
            v->vxSize = 0;
            set_shape(v, 0, 0, 0);
            v->vxConnection = 0;
            v->flags |= StepVars::vx_rotate;
            v->vxRequirements = string("");
            return 1;
        }
        case QW_MODIFY_VX_ROTATE: {
            const bool rotate = static_cast<int32_t>(r.number()) != 0;
            dprintfx(D_FULLDEBUG, "Modify VX_ROTATE to be %s\n", rotate ? "True" : "False");
            if (rotate) v->flags |= StepVars::vx_rotate;
            else v->flags &= ~StepVars::vx_rotate;
            return 1;
        }
        case QW_MODIFY_VX_REQUIREMENTS: {
            const string q = r.text();
            if (q.length() == 0) {
                // Refused as a value the step cannot take: the code of an
                // invalid torus value, so the requester hears why.
                dprintfx(D_ALWAYS, "%s: VX_REQUIREMENTS cannot be set to an empty string.  Step %s will not be changed.\n",
                         kModify, name);
                refuse(MODIFY_RESOURCE_ERROR, step->id(),
                       string::format("%s: VX_REQUIREMENTS cannot be set to an empty string.\n", "qwmodify"));
                return 0;
            }
            dprintfx(D_FULLDEBUG, "Modify VX_REQUIREMENTS to be %s\n", q.chars());
            v->vxRequirements = q;
            return 1;
        }
        default: break;
    }
    return modify_resources(step, r);
}

int ModifyJobInboundTransaction::modify_resources(cmStep* step, QwModifyParms& r) {
    const int kind = r.kind() & QW_MODIFY_KIND_MASK;
    const bool per_node = kind == QW_MODIFY_NODE_RESOURCES;
    const char* keyword = per_node ? "node_resources" : "resources";
    const char* program = "qwmodify";
    const string s = r.text();
    dprintfx(D_FULLDEBUG | D_JOB, "Modify %s to be \"%s\".\n", per_node ? "NODE_RESOURCES" : "RESOURCES", s.chars());
    const bool parallel = step->mode == 1;
    // The task the node-level test looks at: for a parallel step one that
    // is not the master task, else the master task (the first task of a
    // step without one).
    auto probe_task = [&]() -> Task* {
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
    };
    auto task_holds = [](Task* t, const string& name) {
        for (UiLink<QwResourceReq>* q = t->resourceReqs.list().get_head(); q; q = q->next)
            if (q->elem && strcasecmp(q->elem->name.chars(), name.chars()) == 0) return true;
        return false;
    };
    // The requirements the step is to take, first in a list of their own:
    // a refusal leaves the step as it was.
    std::vector<ConsumableResourceEntry> wanted;
    string error;
    if (s.length() > 0) {
        std::vector<ConsumableResourceEntry> parsed;
        if (ParseConsumableResourceNameCount(s, parsed) != 0) {
            dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 2, 211,
                         "%1$s: 2512-355 The string \"%2$s\" associated with the \"%3$s\" keyword does not contain "
                         "valid consumable resources information.\n",
                         program, s.chars(), keyword);
        }
        for (size_t i = 0; error.length() == 0 && i < parsed.size(); ++i) {
            const ConsumableResourceEntry& e = parsed[i];
            if (e.name_flags == 1) {
                dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 2, 142,
                             "%1$s: The string \"%2$s\" is not a valid consumable resource name. Ignoring this "
                             "resource.\n",
                             program, e.name.chars());
                break;
            }
            if (e.name_flags == 2) {
                // Only the first of a name counts.
                dprintfx(D_ALWAYS | D_NLS, 2, 143,
                         "%1$s: The consumable resource \"%2$s\" is specified more than once. Accepting only the "
                         "first specification.\n",
                         program, e.name.chars());
                continue;
            }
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
        QwCluster* cluster = QwConfig::this_cluster;
        Task* probe = per_node ? probe_task() : nullptr;
        Node* first_node = step->nodes.list().get_head() ? step->nodes.list().get_head()->elem : nullptr;
        for (size_t i = 0; error.length() == 0 && i < wanted.size(); ++i) {
            const string& name = wanted[i].name;
            if (per_node) {
                bool floating = false;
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
    if (error.length() > 0) {
        dprintfx(D_ALWAYS, "%s", error.chars());
        refuse(MODIFY_RESOURCE_ERROR, step->id(), error);
        return 0;
    }
    step->replaceResourceReqs(per_node, wanted);
    // The step's machine maps follow its new requirements at its next
    // scheduling.
    step->recreate_step_vector = 1;
    return 1;
}

void ModifyJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got Modify command\n");
    dprintfx(D_PERF, "@@@ ModifyJob\n");
    QwModifyParms* r = decode_request<QwModifyParms>(*stream_);
    user_name = authenticated_requester(*this);
    const int kind = r->kind();
    request_flags = kind;
    if (kind < 1 || kind > 15) {
        dprintfx(D_ALWAYS, "Unknown modify command type\n");
        r->rel_ref(nullptr);
        return;
    }
    steplist = r->steps;
    const string id = r->step();
    dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", who_of(user_name), id.chars());
    cm& c = the_cm();
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", kModify);
    string key = id;
    cmStep* step = c.global_steppath.find(&key);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", kModify);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s does not exist\n", id.chars());
        refuse(MODIFY_NO_STEP, id);
        send_ack_vector();
        r->rel_ref(nullptr);
        return;
    }
    const char* keyword = modify_kind_keyword(kind);
    dprintfx(D_FULLDEBUG | D_JOB, "User %s requested to modify %s of step %s\n", who_of(user_name), keyword,
             id.chars());
    lock_queues(c, kModify);
    c.processPendingStatusUpdates();
    step->contextLock();
    auto release_all = [&]() {
        unlock_queues(c, kModify);
        step->contextUnLock();
        step->rel_ref(kModify);
    };

    // Permission.
    const int admin = user_is_administrator(user_name);
    const bool admin_kind = kind == QW_MODIFY_WCLIMIT_ADD_MIN || kind == QW_MODIFY_PREEMPTABLE || kind == QW_MODIFY_SYSPRIO;
    int32_t code = 0;
    if (admin_kind && !admin) {
        dprintfx(D_FULLDEBUG, "User %s is not a QW administrator.\n", who_of(user_name));
        code = MODIFY_NOT_ADMINISTRATOR;
    } else if (!admin_kind && !check_permission(user_name, step)) {
        dprintfx(D_FULLDEBUG, "User %s is not the step owner.\n", who_of(user_name));
        code = MODIFY_NOT_OWNER;
    }
    if (code) {
        dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", requester_name(user_name, false).chars(), keyword,
                 id.chars());
        release_all();
        refuse(code, id);
        send_ack_vector();
        r->rel_ref(nullptr);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: Passed permission check.\n", kModify);

    // State.
    const int st = step->state;
    if (terminating(st)) {
        dprintfx(D_FULLDEBUG, "Step %s is in a terminating state.\n", id.chars());
        code = MODIFY_TERMINATING;
    } else if (kind == QW_MODIFY_WCLIMIT_ADD_MIN) {
        if (!running_like(st)) {
            dprintfx(D_FULLDEBUG, "Step %s is not in a running-like state.\n", id.chars());
            code = MODIFY_NOT_RUNNING;
        }
    } else if (kind != QW_MODIFY_PREEMPTABLE && kind != QW_MODIFY_SYSPRIO && !idle_like(st)) {
        dprintfx(D_FULLDEBUG, "Step %s is not in an idle-like state.\n", id.chars());
        code = MODIFY_NOT_IDLE;
    }
    if (!code && kind >= QW_MODIFY_VX_SIZE && kind <= QW_MODIFY_VX_REQUIREMENTS && step->mode != 4) {
        dprintfx(D_ALWAYS, "Vexmesh job attributes can not be modified for non vexmesh step %s\n", id.chars());
        code = MODIFY_NOT_TORUS;
    }
    if (!code && (kind == QW_MODIFY_VX_CONNECTION || kind == QW_MODIFY_VX_ROTATE || kind == QW_MODIFY_VX_REQUIREMENTS) &&
        step->stepVars() && step->stepVars()->vxPartition.length() > 0) {
        dprintfx(D_ALWAYS,
                 "Vexmesh job attributes VX_CONNECTION, VX_ROTATE, or VX_REQUIREMENTS can not be modified for step %s "
                 "because VX_PARTITION is set.\n",
                 id.chars());
        code = MODIFY_VX_PARTITION_SET;
    }
    if (code) {
        release_all();
        refuse(code, id);
        send_ack_vector();
        r->rel_ref(nullptr);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: Passed step state check.\n", kModify);

    int ok = 0;
    switch (kind) {
        case QW_MODIFY_CONSUMABLE_CPUS:
        case QW_MODIFY_CONSUMABLE_MEMORY: ok = modify_consumable(step, *r); break;
        case QW_MODIFY_WCLIMIT_ADD_MIN: ok = modify_wall_clock(step, *r); break;
        case QW_MODIFY_JOB_CLASS: ok = modify_class(step, *r); break;
        case QW_MODIFY_ACCOUNT_NO:
            dprintfx(D_FULLDEBUG, "Modify ACCOUNT_NO to be %s\n", r->text().chars());
            if (StepVars* v = own_step_vars(step)) v->account = r->text();
            ok = 1;
            break;
        case QW_MODIFY_PREEMPTABLE: ok = modify_preemptable(step, *r); break;
        case QW_MODIFY_SYSPRIO: ok = modify_sysprio(step, *r); break;
        default: ok = modify_torus(step, *r); break;
    }
    if (!ok) {
        release_all();
        send_ack_vector();
        r->rel_ref(nullptr);
        return;
    }
    // The change is the central manager's before the requester hears of it.
    send_success();
    unlock_queues(c, kModify);
    if (forward_) {
        auto* t = new ModifyJobOutboundTransaction(r);
        r = nullptr;
        queue_step_order(t, step);
    } else {
        r->rel_ref(nullptr);
    }
    step->contextUnLock();
    step->rel_ref(kModify);
    if (c.cycle_requested.load()) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        c.tapNegotiatorThread();
    }
}

// ---- the preempt and resume request ----

PreemptJobInboundTransaction::~PreemptJobInboundTransaction() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

int PreemptJobInboundTransaction::check_step(cmStep* step) {
    if (host_filter) {
        Job* job = step->job();
        bool listed = false;
        for (int i = 0; i < hostlist.size() && !listed; ++i) {
            if (hostlist[i].empty()) return 0;
            if (job && hostlist[i] == job->scheddHost) listed = true;
        }
        if (!listed) return 0;
    }
    step_found = 1;
    any_found = 1;
    const char* id = step->id().chars();
    const int st = step->state;
    if (preempt_type == QwPreemptParms::RESUME) {
        if (st != Step::PREEMPTED) {
            dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", id);
            return 0;
        }
        return 1;
    }
    if (st != Step::RUNNING && st != Step::PENDING && st != Step::RESUME_PENDING && st != Step::STARTING &&
        st != Step::PREEMPTED) {
        dprintfx(D_ALWAYS,
                 "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt "
                 "command, so cannot preempt this step.\n",
                 id);
        return 0;
    }
    const int type = the_cm().scheduler_type();
    if ((type == SchedulerPort::BACKFILL || type == SchedulerPort::API) && !step->preemptable) {
        dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n", id);
        return 0;
    }
    // Every node of this system can stop a step in place: steps are
    // suspendable.
    return 1;
}

void PreemptJobInboundTransaction::process_step(cmStep* step) {
    cm& c = the_cm();
    JobStartPreemptCollection* coll = nullptr;
    if (c.backfill_active()) {
        coll = JobStartPreemptCollection::instance();
        coll->lock.p();
    }
    step->contextLock();
    const char* id = step->id().chars();
    if (preempt_type == QwPreemptParms::RESUME) {
        step->preempt_unhold(&c);
        dprintfx(D_FULLDEBUG, "Step %s resumed by user %s\n", id, who_of(user_name));
    } else if (preempt_type == QwPreemptParms::PREEMPT && step->state == Step::PREEMPTED) {
        if (c.dequeue_systempreempted(step)) {
            if (Step::Extras* made = step->extrasMade()) made->preemptingStepId = string();
            c.enqueue_step_user_preempted(step);
        } else {
            dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", id);
        }
    } else if (preempt_type == QwPreemptParms::PREEMPT || preempt_type == 2) {
        int method = preempt_method;
        Job* job = step->job();
        if (job && job->jobType == 1 &&
            (method == PREEMPT_VACATE || method == PREEMPT_SYSTEM_HOLD || method == PREEMPT_USER_HOLD)) {
            method = preempt_method = PREEMPT_REMOVE;
            dprintfx(D_ALWAYS,
                     "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n", id);
        }
        // The terminate codes of the methods that end the step.
        int terminate = -1;
        switch (method) {
            case PREEMPT_SUSPEND:
                if (coll) coll->getPreemptPendingCMStepContainer(step);
                if (preempt_type == QwPreemptParms::PREEMPT) {
                    if (Step::Extras* made = step->extrasMade()) made->preemptingStepId = string();
                    step->preempt_hold(&c);
                } else {
                    step->extras().preemptingStepId = string("Queuewright");
                    step->preempt_nohold(&c);
                }
                break;
            case PREEMPT_VACATE: terminate = 1; break;
            case PREEMPT_REMOVE: terminate = 0; break;
            case PREEMPT_SYSTEM_HOLD: terminate = 3; break;
            case PREEMPT_USER_HOLD: terminate = 2; break;
            default: break;
        }
        if (terminate >= 0) {
            c.dequeue_step(step);
            if (terminate == 2) step->_flags |= cmStep::HOLD_USER;
            if (terminate == 3) step->_flags |= cmStep::HOLD_SYSTEM;
            change_step_state(step, terminate == 0 ? Step::REMOVE_PENDING : Step::VACATE_PENDING);
            c.enqueue_step(step);
            step->purgeTransActions();
            queue_step_order(new JobTerminateCommand(step, user_name, terminate), step);
            c.request_cycle(CycleRequest::mark);
        }
        dprintfx(D_FULLDEBUG, "Step %s preempted by method %s by user %s\n", id, preemptMethodName(method),
                 who_of(user_name));
    }
    step->contextUnLock();
    if (coll) coll->lock.v();
}

void PreemptJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got Preempt command\n");
    dprintfx(D_PERF, "@@@ PreemptJob\n");
    QwPreemptParms* r = decode_request<QwPreemptParms>(*stream_);
    user_name = authenticated_requester(*this);
    Vector<cmStep*> selected(0, 5);
    userlist = r->userList;
    hostlist = r->hostList;
    steplist = r->stepList;
    joblist = r->jobList;
    preempt_type = r->type;
    preempt_method = r->method;
    if (!r->stepId.empty()) {
        userlist.clear();
        hostlist.clear();
        joblist.clear();
        steplist.clear();
        steplist.insert(r->stepId);
    }
    int32_t rc = 0;
    if (!user_is_administrator(user_name)) {
        dprintfx(D_ALWAYS, "Queuewright administrator must issue PREEMPT command\n");
        rc = -1;
    } else if (preempt_type != QwPreemptParms::PREEMPT && preempt_type != QwPreemptParms::RESUME &&
               preempt_type != 2) {
        // The commands send a preemption or a resumption; anything else
        // is refused, not guessed at.
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        rc = -1;
    }
    r->rel_ref(nullptr);
    const auto send_answer = [this](int32_t answer) {
        stream_->encode();
        status_ = xdr_int(stream_->xdrs(), &answer);
        if (status_) end_reply(*stream_, status_);
    };
    if (rc != 0) {
        send_answer(rc);
        return;
    }
    // The steps are selected before the answer, so that a request that
    // names only jobs and steps unknown here is told so (-2) instead of
    // being taken with nothing to do.
    host_filter = 0;
    bool by_ids = false;
    if (userlist.size() > 0) {
        host_filter = hostlist.size() > 0;
        scan_userlist(&selected);
    } else if (hostlist.size() > 0) {
        scan_hostlist(&selected);
    } else if (steplist.size() > 0) {
        by_ids = true;
        if (joblist.size() > 0) scan_cmdjoblist(&selected);
        scan_cmdsteplist(&selected);
    } else if (joblist.size() > 0) {
        by_ids = true;
        scan_cmdjoblist(&selected);
    } else {
        send_answer(0);
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        return;
    }
    if (by_ids && !any_found) {
        dprintfx(D_ALWAYS, "Preempt request of %s: no step of it is known.\n", user_name.chars());
        release_refs(&selected);
        send_answer(kUserCmdNoneFound);
        return;
    }
    send_answer(0);
    cm& c = the_cm();
    lock_queues(c, kPreempt);
    check_for_coschedule_steps(&selected);
    process_step_list(&selected);
    unlock_queues(c, kPreempt);
    if (c.cycle_requested.load()) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        c.tapNegotiatorThread();
    }
}

// ---- the move to another cluster ----

namespace {

const char* const kMove = "MoveCommand::do_command";

}  // namespace

MoveJobInboundTransaction::~MoveJobInboundTransaction() {
    release_refs(&steps);
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

int MoveJobInboundTransaction::check_step(cmStep*) {
    step_found = 1;
    return 1;
}

int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>* list, QwMoveJobParms* parms) {
    const char* job = parms->jobId.chars();
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        if (s->job() && s->job()->jobType == 1) {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 55, 4,
                     "%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.\n", "qwmovejob", job);
            return -1;
        }
        if (s->state != Step::IDLE && s->state != Step::HOLD && s->state != Step::NOTQUEUED) {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 55, 2,
                     "%s: 2512-383 Cannot move job %s because step %s is not in an idle state, current state is "
                     "%s.\n",
                     "qwmovejob", job, s->id().chars(), Step::stateName(s->state));
            return -32;
        }
        if (s->_flags & cmStep::BEING_MOVED) {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 55, 7,
                     "%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n",
                     "qwmovejob", job);
            return -32;
        }
    }
    cm& c = the_cm();
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        s->contextLock();
        c.dequeue_step(s);
        s->_flags |= cmStep::BEING_MOVED;
        c.enqueue_step(s);
        AuxClassRec* uc = s->uclass_rec;
        AuxClassRec* gc = s->gclass_rec;
        if (s->state == Step::HOLD && ((uc && uc->queue.contains(s)) || (gc && gc->queue.contains(s)))) {
            // A held step waits in its user's and group's not-queued trees.
            if (uc) uc->queue.remove(s);
            if (gc) gc->queue.remove(s);
            add_to_user(c, s);
        }
        s->contextUnLock();
    }
    c.request_cycle(CycleRequest::mark);
    return 0;
}

void MoveJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got MoveJob command\n");
    dprintfx(D_PERF, "@@@ MoveJob\n");
    QwMoveJobParms* r = decode_request<QwMoveJobParms>(*stream_);
    user_name = authenticated_requester(*this);
    int32_t rc = 0;
    joblist.insert(r->jobId);
    if (!user_is_administrator(user_name)) {
        dprintfx(D_ALWAYS, "Queuewright administrator must issue MoveJob command\n");
        rc = -1;
    } else {
        scan_cmdjoblist(&steps);
        if (steps.size() == 0) {
            dprintfx(D_ALWAYS, "Job %s does not exist.\n", r->jobId.chars());
            rc = -2;
        }
    }
    stream_->encode();
    status_ = xdr_int(stream_->xdrs(), &rc);
    if (status_) end_reply(*stream_, status_);
    if (rc != 0) {
        r->rel_ref(nullptr);
        return;
    }
    dprintfx(D_ALWAYS, "User %s requested to move job %s to cluster %s\n", who_of(user_name), r->jobId.chars(),
             r->clusterName.chars());
    cm& c = the_cm();
    lock_queues(c, kMove);
    const int marked = process_step_list(&steps, r);
    unlock_queues(c, kMove);
    if (marked != 0) {
        r->rel_ref(nullptr);
        return;
    }
    cmMachine* sd = dynamic_cast<cmMachine*>(steps[0]->schedd_machine);
    auto* t = new MoveJobOutboundTransaction(r, sd, steps);
    if (!queue_order_on(t, sd)) {
        // The order is gone with its record; the steps are not held for it.
        dprintfx(D_ALWAYS, "Job %s cannot be moved: its scheduling daemon has no queue here.\n",
                 steps[0]->id().chars());
        release_moved_steps(steps);
    }
    if (c.cycle_requested.load()) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        c.tapNegotiatorThread();
    }
}

MoveJobOutboundTransaction::MoveJobOutboundTransaction(QwMoveJobParms* parms, cmMachine* machine,
                                                       Vector<cmStep*>& steps)
    : OutboundTransAction(143, SOCKET_STREAM), parms_(parms), machine_(machine) {
    for (int i = 0; i < steps.size(); ++i) {
        steps[i]->get_ref("MoveJobOutboundTransaction");
        steps_.insert(steps[i]);
    }
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
    // An order dropped without an answer gives the steps back too (a move
    // that had begun comes back as the steps' removal reports).
    if (retries_ >= 0 && !status_) put_back();
    for (int i = 0; i < steps_.size(); ++i) steps_[i]->rel_ref("MoveJobOutboundTransaction");
    if (parms_) parms_->rel_ref(nullptr);
}

void MoveJobOutboundTransaction::do_command() {
    static const char* const who = "virtual void MoveJobOutboundTransaction::do_command()";
    const string target = order_target(*this);
    dprintfx(D_MUSTER, "%s: Sending MoveJob data to Schedd on %s.\n", who, target.chars());
    status_ = 0;
    if (!stream_ || !parms_) return;
    stream_->encode();
    if (!parms_->route(*stream_)) {
        dprintfx(D_ALWAYS, "%s: Error routing move job data to %s.\n", who, target.chars());
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to %s.\n", who, target.chars());
        return;
    }
    int ack = -1;
    if (!read_order_ack(*stream_, ack)) {
        dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", who, target.chars());
        return;
    }
    status_ = 1;
    if (ack == 1) {
        dprintfx(D_ALWAYS, "Job %s has been moved to cluster %s.\n", parms_->jobId.chars(),
                 parms_->clusterName.chars());
        return;
    }
    dprintfx(D_ALWAYS, "Job %s was not moved to cluster %s: its scheduling daemon answered %d.\n",
             parms_->jobId.chars(), parms_->clusterName.chars(), ack);
    put_back();
}

OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int) {
    static const char* const who = "virtual OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int)";
    ++retries_;
    const string target = order_target(*this);
    const bool up = machine_ && cmMachine::schedd_state_available(machine_->schedd_state_code);
    if (retries_ <= retry_limit_ && up) {
        dprintfx(D_MUSTER, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n", who,
                 target.chars(), retries_);
        return REINIT_RETRY;
    }
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 15, "%1$s: 2512-021 Cannot connect to Qwrt_schedd on host %2$s.\n",
             "Qwrt_negotiator", target.chars());
    dprintfx(D_ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", who,
             parms_ ? parms_->jobId.chars() : "", target.chars());
    put_back();
    return REINIT_GIVE_UP;
}

void MoveJobOutboundTransaction::put_back() {
    if (retries_ < 0 || !cm::thecm) return;
    retries_ = -1;  // once
    release_moved_steps(steps_);
}

void release_moved_steps(Vector<cmStep*>& steps) {
    if (!cm::thecm) return;
    cm& c = the_cm();
    lock_queues(c, "MoveJobOutboundTransaction::put_back");
    for (int i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        s->contextLock();
        if (s->_flags & cmStep::BEING_MOVED) {
            c.dequeue_step(s);
            s->_flags &= ~cmStep::BEING_MOVED;
            const bool held = (s->_flags & cmStep::HOLD_BITS) != 0;
            if (!held && s->state == Step::IDLE) {
                AuxClassRec* uc = s->uclass_rec;
                AuxClassRec* gc = s->gclass_rec;
                if (uc && uc->notqueued.contains(s)) uc->notqueued.remove(s);
                if (gc && gc->notqueued.contains(s)) gc->notqueued.remove(s);
                s->_flags &= ~cmStep::HELD_BACK_MARKS;
                add_to_user(c, s);
            }
            c.enqueue_step(s);
        }
        s->contextUnLock();
    }
    c.request_cycle(CycleRequest::mark);
    unlock_queues(c, "MoveJobOutboundTransaction::put_back");
    c.tapNegotiatorThread();
}
