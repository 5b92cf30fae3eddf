/*
 * Carries steps and jobs over the wire, guards a step's messages and works out which tasks fall on
 * which machine. Field tables cover the regular fields; encode adds optional ones by hand, and
 * decode picks those out by number before leaving the rest to the base record. Less common step
 * data sits in parts made on demand, so storing a default first checks whether the part exists.
 * One semaphore covers the step as a whole and is taken by callers; another covers messages and
 * two times and is taken inside the methods. Steps and jobs live by reference counts.
 */
#include "model/Step.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/Debug.h"
#include "model/JobQueue.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/RecordMakers.h"
#include "model/StepVarsShare.h"
#include "record/RouteRequest.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "util/LazyPart.h"

namespace {

Step* make_step() { return new Step; }
Job* make_job() { return new Job; }

// Every record of the step and job type codes is made through the makers of
// the calling thread (or the hooks), so that a program's own subclasses, of
// the owner the thread works for, are what decoders create.
Context* allocate_step() { return RecordMakers::new_step(); }
Context* allocate_job() { return RecordMakers::new_job(); }

// The registrations run while this constant is initialised. The job type is registered only if the
// step type's registration gave a non-zero result.
[[maybe_unused]] const int step_registered =
    Context::register_factory(QW_STEP, &allocate_step) && Context::register_factory(QW_JOB, &allocate_job);

int text_matches(Element* key, const string& text) {
    if (!key || key->type() != QW_STRING) return 0;
    string held;
    key->to_string(held);
    return held == text ? 1 : 0;
}

// A null label must not reach a %s in the trace, so it is replaced by a text.
const char* label_text(const char* label) { return label ? label : "NULL"; }

// The position is the state code, so the order must follow the codes: 0 is "Idle", 8 is
// "Completed", 22 is "Resume Pending". "Idle" stands twice, at 0 and at 15, and neither may be
// dropped without shifting the names behind it.
const char* const state_names[] = {
    "Idle",           "Pending",   "Starting",  "Running",          "Complete Pending", "Reject Pending",
    "Remove Pending", "Vacate Pending", "Completed", "Rejected",     "Removed",          "Vacated",
    "Canceled",       "Not Run",   "Terminated", "Idle",            "Submission Error", "Hold",
    "Deferred",       "Not Queued", "Preempted", "Preempt Pending", "Resume Pending",
};

// The lock methods and the free functions that accept a null step print the same names, so both
// kinds of trace line can be searched for together.
const char* const LOCK_NAME = "virtual void Step::contextLock()";
const char* const READ_LOCK_NAME = "virtual void Step::contextReadLock()";
const char* const UNLOCK_NAME = "virtual void Step::contextUnLock()";

}  // namespace

// Both pointers are initialised with function addresses, which happens before any dynamic
// initialiser runs, so the default makers are in place even for records made during start-up.
Step* (*Step::_allocFcn)() = &make_step;
Job* (*Job::_allocFcn)() = &make_job;

// ---- JobStep ----

JobStep::JobStep() : step_vars_(new StepVars), job_(nullptr) {
    // A new step holds one reference on its own fresh variables; stepVars() or the destructor
    // gives it back.
    step_vars_->get_ref(__PRETTY_FUNCTION__);
}

int JobStep::enableRoute() {
    // A thread that is not serving a route request has no filter, and the step is then routed.
    RouteRequest* request = RouteRequest::of_calling_thread();
    return request ? request->enableRoute(this) : 1;
}

JobStep::~JobStep() {
    // The pointer may be null here, because stepVars() accepts null and then leaves the step
    // without variables.
    if (step_vars_) step_vars_->rel_ref(__PRETTY_FUNCTION__);
    UiChain<Step>::cursor_t cursor = nullptr;
    successors_.destroy(cursor);
}

void JobStep::stepVars(StepVars* vars) {
    if (vars == step_vars_) return;
    // The new record is referenced first, then the member is switched, and the old one is released
    // last. The member therefore never points at variables whose reference was already given back.
    if (vars) vars->get_ref(__PRETTY_FUNCTION__);
    StepVars* held = step_vars_;
    step_vars_ = vars;
    if (held) held->rel_ref(__PRETTY_FUNCTION__);
}

void JobStep::addSucc(Step* step) {
    UiChain<Step>::cursor_t cursor = nullptr;
    successors_.insert_last(step, cursor);
}

void JobStep::removeSucc(Step* step) {
    UiChain<Step>::cursor_t cursor = nullptr;
    successors_.delete_elem(step, cursor);
}

// ---- Step ----

Status* Step::getMachineStatus(const string& machine) {
    ContextList<Status>::cursor_t cursor = nullptr;
    // The first entry with the name wins, and null means that the step has no status for that
    // machine. The pointer refers to the list's own entry, not to a copy.
    while (Status* s = machineStatus.list().next(cursor))
        if (s->machineName == machine) return s;
    return nullptr;
}

// Both semaphores start at 1, meaning free, and are built on first use. The built() tests in
// clearMessages and decode depend on that late building.
Step::Step() : step_lock_(1, 0, Semaphore::ON_FIRST_USE), messages_lock_(1, 0, Semaphore::ON_FIRST_USE) {}

Step::~Step() {
    // Deleting a null pointer does nothing, so a part that was never made needs no test.
    delete ckpt_.load(std::memory_order_acquire);
    delete start_texts_.load(std::memory_order_acquire);
    delete extras_.load(std::memory_order_acquire);
}

// Each part has a making form like this one, for writers, and a View form that reads without
// making the part. Use the View form for reading, or a mere query allocates a block for every step
// it touches.
Step::CkptTexts& Step::ckpt() { return lazy_part(ckpt_); }

const Step::CkptTexts& Step::ckptView() const { return lazy_part_view(ckpt_); }

Step::StartTexts& Step::startTexts() { return lazy_part(start_texts_); }

const Step::StartTexts& Step::startTextsView() const { return lazy_part_view(start_texts_); }

// Null tells that the part was never made. Setters use this form when the new value is the
// default, because there is then nothing to store.
Step::StartTexts* Step::startTextsMade() const { return lazy_part_made(start_texts_); }

Step::Extras& Step::extras() { return lazy_part(extras_); }

const Step::Extras& Step::extrasView() const { return lazy_part_view(extras_); }

Step::Extras* Step::extrasMade() const { return lazy_part_made(extras_); }

namespace {
// The wire table's row for a member of the start texts: its place in the
// block, made only when make is set.
template <class M, M Step::StartTexts::*member>
M* in_start_texts(Step& s, bool make) {
    // With make unset a step without the block gives null, and reading the field leaves the step
    // as small as it was.
    Step::StartTexts* t = make ? &s.startTexts() : s.startTextsMade();
    return t ? &(t->*member) : nullptr;
}
// ... and of the extras.
template <class M, M Step::Extras::*member>
M* in_extras(Step& s, bool make) {
    Step::Extras* t = make ? &s.extras() : s.extrasMade();
    return t ? &(t->*member) : nullptr;
}
// A number's row: its place in the block, and what it reads while the
// block was never made.
template <int32_t Step::StartTexts::*member>
Field<Step> start_number(QW_Specification spec) {
    // The default is taken from a freshly built block, so the table and the member initialisers in
    // the type cannot drift apart.
    return field(spec, &in_start_texts<int32_t, member>, Step::StartTexts().*member);
}
template <int32_t Step::Extras::*member>
Field<Step> extras_number(QW_Specification spec) {
    return field(spec, &in_extras<int32_t, member>, Step::Extras().*member);
}
}  // namespace

// Replaces the consumable requirements either on the nodes or on their tasks, never on both in one
// call. An empty wanted list just clears what was there.
void Step::replaceResourceReqs(bool per_node, const std::vector<ConsumableResourceEntry>& wanted) {
    const bool parallel = mode == 1;
    for (UiLink<Node>* n = nodes.list().get_head(); n; n = n->next) {
        Node* node = n->elem;
        if (!node) continue;
        if (per_node) {
            // A node that never had a requirement list has nothing to clear, and asking for the
            // made list avoids creating one.
            if (ContextList<QwResourceReq>* reqs = node->resourceReqsMade()) reqs->clearList();
            for (const ConsumableResourceEntry& e : wanted) node->addResourceReq(e.name, e.value);
            continue;
        }
        for (UiLink<Task>* t = node->tasks.list().get_head(); t; t = t->next) {
            Task* task = t->elem;
            // In a parallel step the master task keeps its requirements. With mode 1, a master and
            // two other tasks, a single wanted entry ends up on the two others; in any other mode
            // the master is changed as well.
            if (!task || (parallel && task->taskType == Task::TASK_MASTER)) continue;
            task->resourceReqs.clearList();
            for (const ConsumableResourceEntry& e : wanted) task->addResourceReq(e.name, e.value);
        }
    }
}

// The table is built on the first call, and C++ makes that initialisation safe among threads.
// Fields kept in the on-demand parts go through in_start_texts or in_extras, and numbers among
// them also carry a default. A field that encode writes by hand must not be listed here too, or it
// would go out twice.
const FieldTable<Step>& Step::fields() {
    // The step variables are a record held by pointer: the row reaches them
    // through the step (a step left without variables gets defaults).
    static const Field<Step> step_vars_row = [] {
        Field<Step> f{QW_StepStepVars, FieldKind::Record};
        f.record = [](Step& s) -> Context* {
            if (!s.stepVars()) {
                StepVars* fresh = new StepVars;
                // stepVars() takes the step's reference on the fresh record, so no pointer to it
                // has to be kept here.
                s.stepVars(fresh);
            }
            return s.stepVars();
        };
        return f;
    }();
    static const FieldTable<Step> table{
        field(QW_StepId, &Step::_id),
        field(QW_StepName, &Step::name),
        field(QW_StepDispatchTime, &Step::dispatchTime),
        field(QW_StepNumber, &Step::number),
        field(QW_StepState, &Step::state),
        field(QW_StepPreviousState, &Step::previousState),
        field(QW_StepStateChangeTime, &Step::stateChangeTime),
        field(QW_StepScheddState, &Step::scheddState),
        field(QW_StepFlags, &Step::_flags),
        field(QW_StepMode, &Step::mode),
        field(QW_StepPrio, &Step::prio),
        field(QW_StepSysprio, &Step::sysprio),
        field(QW_StepQSysprio, &Step::q_sysprio),
        field(QW_StepPrevQSysprio, &Step::prev_q_sysprio),
        field(QW_StepClassSysprio, &Step::classSysprio),
        field(QW_StepGroupSysprio, &Step::groupSysprio),
        field(QW_StepUserSysprio, &Step::userSysprio),
        field(QW_StepJobKey, &Step::jobKey),
        field(QW_StepAccountingKey, &Step::accountingKey),
        field(QW_StepOldestProtocolVersion, &Step::oldestProtocolVersion),
        extras_number<&Step::Extras::preemptTime>(QW_StepPreemptTime),
        extras_number<&Step::Extras::ckptInProgress>(QW_StepCkptInProgress),
        extras_number<&Step::Extras::ckptStartTime>(QW_StepCkptStartTime),
        field(QW_StepWallClockUsed, &Step::wallClockUsed),
        field(QW_StepUserHoldStart, &Step::userHoldStart),
        field(QW_StepSystemHoldStart, &Step::systemHoldStart),
        field(QW_StepUserHoldTime, &Step::userHoldTime),
        field(QW_StepPreemptingStepId, &in_extras<string, &Step::Extras::preemptingStepId>),
        field(QW_StepDependency, &sparse_text<Step, &Step::dependency>),
        field(QW_StepTaskGeometry, &in_extras<string, &Step::Extras::taskGeometry>),
        field(QW_StepReservationId, &in_extras<string, &Step::Extras::reservation_id>),
        field(QW_StepRequestedReservationId, &in_extras<string, &Step::Extras::requested_reservation_id>),
        extras_number<&Step::Extras::completionCode>(QW_StepCompletionCode),
        extras_number<&Step::Extras::completionDate>(QW_StepCompletionDate),
        field(QW_StepDeferredStartTime, &Step::deferredStartTime),
        field(QW_StepMplId, &Step::mpl_id),
        field(QW_StepMessages, &in_extras<string, &Step::Extras::messages_>),
        extras_number<&Step::Extras::considered_at_>(QW_StepConsideredAt),
        extras_number<&Step::Extras::estimated_start_time_>(QW_StepEstimatedStartTime),
        field(QW_StepTopDog, &Step::topDog),
        field(QW_StepNodeUsage, &Step::nodeUsage),
        field(QW_StepVxPartitionName, &in_start_texts<string, &Step::StartTexts::vxPartitionName>),
        start_number<&Step::StartTexts::vxJobState>(QW_StepVxJobState),
        start_number<&Step::StartTexts::vxJobId>(QW_StepVxJobId),
        start_number<&Step::StartTexts::vxPartitionState>(QW_StepVxPartitionState),
        start_number<&Step::StartTexts::vxSize>(QW_StepVxSize),
        start_number<&Step::StartTexts::vxShapeX>(QW_StepVxShapeX),
        start_number<&Step::StartTexts::vxShapeY>(QW_StepVxShapeY),
        start_number<&Step::StartTexts::vxShapeZ>(QW_StepVxShapeZ),
        start_number<&Step::StartTexts::vxConnection>(QW_StepVxConnection),
        field(QW_StepVxBPList, &in_start_texts<Vector<string>, &Step::StartTexts::vxBPList>),
        field(QW_StepVxIONodesPerBP, &in_start_texts<Vector<string>, &Step::StartTexts::vxIONodesPerBP>),
        field(QW_StepVxErrorText, &in_start_texts<string, &Step::StartTexts::vxErrorText>),
        field(QW_StepPreemptWaitList, &in_start_texts<Vector<string>, &Step::StartTexts::preempt_wait_list>),
        field(QW_StepExecSize, &Step::exec_size),
        record_field<&Step::nodes>(QW_StepNodes),
        lazy_record_field<&Step::machineStatus>(QW_StepMachineStatus),
        step_vars_row,
    };
    return table;
}

Element* Step::key() { return Element::allocate_string(_id); }

int Step::matches(Element* k) { return text_matches(k, _id); }

// ---- the step's lock ----

void Step::contextLock() {
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", LOCK_NAME, LOCK_LINE,
             _id.chars(), step_lock_.internal()->value());
    // p() takes the semaphore exclusively, pr() shares it among readers, and v() gives back either
    // kind. That is why a single contextUnLock serves both lock methods.
    step_lock_.p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", LOCK_NAME, step_lock_.internal()->value());
}

// The lock's value is read (under the semaphore's own mutex) only for a
// trace that is on: a job query takes and gives back every step's lock.
void Step::contextReadLock() {
    // The flag is read once, so the two trace lines appear together or not at all even if tracing
    // is switched while the thread waits.
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", READ_LOCK_NAME, READ_LOCK_LINE,
                 _id.chars(), step_lock_.internal()->value());
    step_lock_.pr();
    if (trace)
        dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", READ_LOCK_NAME, step_lock_.internal()->value());
}

void Step::contextUnLock() {
    // The value is traced before the release; afterwards another thread may already have taken the
    // lock and changed it.
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", UNLOCK_NAME, UNLOCK_LINE, _id.chars(),
                 step_lock_.internal()->value());
    step_lock_.v();
}

void step_context_lock(Step* step) {
    // A null step is traced and otherwise ignored, here and in the two functions below. A caller
    // that locks and unlocks through the same null pointer therefore stays balanced, but it holds
    // no lock in between.
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", LOCK_NAME, Step::LOCK_LINE);
        return;
    }
    step->contextLock();
}

void step_context_read_lock(Step* step) {
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", READ_LOCK_NAME,
                 Step::READ_LOCK_LINE);
        return;
    }
    step->contextReadLock();
}

void step_context_unlock(Step* step) {
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", UNLOCK_NAME,
                 Step::UNLOCK_LINE);
        return;
    }
    step->contextUnLock();
}

// ---- references ----

int Step::get_ref(const char* label) {
    // The trace uses the count this call returned. Reading the counter again could show the work
    // of another thread.
    int count = add_ref();
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", _id.chars(), count,
                 label_text(label));
    }
    return count;
}

int Step::rel_ref(const char* label) {
    // The release may delete the step: a traced release takes the name
    // before.
    const bool traced = dprintf_flag_is_set(D_REFCOUNT);
    string id;
    // The copy is made just for a traced release, so an ordinary one costs no string copy. After
    // release_ref the code must touch locals only.
    if (traced) id = _id;
    int count = release_ref("STEP", _id.chars());
    if (traced) {
        dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", id.chars(), count,
                 label_text(label));
    }
    return count;
}

// ---- state ----

const char* Step::stateName(int32_t code) {
    // The bound comes from the table's own size, so a name added at the end is accepted at once.
    // Code 22 gives "Resume Pending", while 23 and -1 give "Unknown".
    if (code < 0 || code >= static_cast<int32_t>(sizeof state_names / sizeof state_names[0])) return "Unknown";
    return state_names[code];
}

// ---- messages ----

void Step::messages(const string& text) {
    messages_lock_.p();
    // Nothing appended to no messages makes no block.
    if (Extras* x = text.length() > 0 ? &extras() : extrasMade()) {
        // Order is kept by where the text lands: before the first shared block it joins messages_,
        // later it joins the text after the last block. Appending "a", a shared block "B" and then
        // "c" leaves messages_ "a" and one entry holding "B" with "c" after it, which reads back
        // as "aBc".
        if (x->shared_messages_.empty())
            x->messages_ += text;
        else if (text.chars())
            x->shared_messages_.back().after += text.chars();
    }
    messages_lock_.v();
}

void Step::messages(const std::shared_ptr<const std::string>& block) {
    // An empty block returns before the lock is taken, so it neither builds the lock nor makes the
    // extras part.
    if (!block || block->empty()) return;
    messages_lock_.p();
    // The step keeps a shared pointer and not the text, so one long explanation given to many
    // steps is stored once. The block is const because every holder reads the same bytes.
    extras().shared_messages_.push_back(SharedMessage{block, std::string()});
    messages_lock_.v();
}

void Step::setMessages(const string& text) {
    messages_lock_.p();
    // An empty text needs no block if the step has none, but it must still wipe the texts of a
    // step that has one.
    Extras* x = text.length() > 0 ? &extras() : extrasMade();
    if (x) {
        x->messages_ = text;
        // Without this the old shared blocks would be read back behind the new text.
        x->shared_messages_.clear();
    }
    messages_lock_.v();
}

void Step::clearMessages() {
    // Messages are only ever written under the lock (or by a decoder that
    // builds it for any it reads): a lock not yet built guards none.
    if (!messages_lock_.built()) return;
    messages_lock_.p();
    // A step whose lock was built may still lack the extras part, for instance after a read of its
    // messages, so null is possible here.
    if (Extras* x = extrasMade()) {
        x->messages_ = "";
        x->shared_messages_.clear();
    }
    messages_lock_.v();
}

string Step::joined_messages() const {
    // Takes no lock itself. Its callers hold messages_lock_: getMessages for reading and fetch for
    // writing.
    const Extras& x = extrasView();
    if (x.shared_messages_.empty()) return x.messages_;
    // A null character pointer must not reach the std::string constructor, so it is replaced by an
    // empty text.
    std::string all(x.messages_.chars() ? x.messages_.chars() : "");
    for (const SharedMessage& m : x.shared_messages_) {
        all += *m.block;
        all += m.after;
    }
    return string(all.c_str(), static_cast<int>(all.size()));
}

string Step::getMessages() {
    messages_lock_.pr();
    // The text is joined into a copy under the lock; the caller reads that copy after the lock is
    // given back.
    string copy = joined_messages();
    messages_lock_.v();
    return copy;
}

void Step::consideredAt(int32_t when) {
    messages_lock_.p();
    // Storing 0 on a step without an extras part makes none. The time shares messages_lock_ with
    // the messages, and under_messages_lock must go on listing its field for that reason.
    if (Extras* x = when != 0 ? &extras() : extrasMade()) x->considered_at_ = when;
    messages_lock_.v();
}

int32_t Step::consideredAt() {
    messages_lock_.pr();
    // The view reads the default for a step without the part, so asking for the time allocates
    // nothing.
    int32_t when = extrasView().considered_at_;
    messages_lock_.v();
    return when;
}

void Step::estimatedStartTime(int32_t when) {
    static const char* const fn = "void Step::estimatedStartTime(long int)";
    dprintfx(D_LOCKING, "%s: Attempting to get messages lock, value = %d\n", fn, messagesLockValue());
    messages_lock_.p();
    dprintfx(D_LOCKING, "%s: Got messages lock, value = %d\n", fn, messagesLockValue());
    // As with the considered time, 0 is written only over an existing part.
    if (Extras* x = when != 0 ? &extras() : extrasMade()) x->estimated_start_time_ = when;
    dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", fn, messagesLockValue());
    messages_lock_.v();
}

int32_t Step::estimatedStartTime() {
    static const char* const fn = "time_t Step::estimatedStartTime()";
    dprintfx(D_LOCKING, "%s: Getting read lock of messages lock, value = %d\n", fn, messagesLockValue());
    messages_lock_.pr();
    dprintfx(D_LOCKING, "%s: Got messages lock for read, value = %d\n", fn, messagesLockValue());
    int32_t when = extrasView().estimated_start_time_;
    dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", fn, messagesLockValue());
    messages_lock_.v();
    return when;
}

bool Step::under_messages_lock(QW_Specification spec) {
    // These are the fields whose storage messages_lock_ guards. fetch, decode, insert and
    // do_insert all ask here, so a further field stored under that lock has to be added to this
    // test, or it would be routed without it.
    return spec == QW_StepMessages || spec == QW_StepConsideredAt || spec == QW_StepEstimatedStartTime;
}

Element* Step::fetch(QW_Specification spec) {
    if (!under_messages_lock(spec)) return FieldRecord<Step, JobStep>::fetch(spec);
    if (spec == QW_StepMessages) {
        // The shared blocks are folded in once the text is asked for.
        messages_lock_.p();
        // Folding writes to the step, so this branch takes the lock exclusively although it serves
        // a read. With messages_ "a" and a shared "B" followed by "c", messages_ becomes "aBc" and
        // the list empties; a second fetch finds nothing to fold.
        Extras* x = extrasMade();
        if (x && !x->shared_messages_.empty()) {
            x->messages_ = joined_messages();
            x->shared_messages_.clear();
        }
        // The base reads messages_ through the field table and knows nothing of the lock or the
        // shared blocks. It must run after the fold and before the release.
        Element* value = FieldRecord<Step, JobStep>::fetch(spec);
        messages_lock_.v();
        return value;
    }
    // The two times are just read, so a shared lock is enough.
    messages_lock_.pr();
    Element* value = FieldRecord<Step, JobStep>::fetch(spec);
    messages_lock_.v();
    return value;
}

namespace {

// More adapter requirements than any job command file gives are refused.
constexpr int kMostAdapterReqs = 64;
// Sharing, subsystem, communication level and instances, in that order. encode writes the four one
// after another and decode_adapter_reqs reads them back by offset, so a change of count or order
// must be made in both.
constexpr int kAdapterReqSettings = 4;
// No step runs on more machine entries than this.
constexpr int kMostCkptgridMachines = 100000;

// These four fields describe one list of requirements from different sides, and
// decode_adapter_reqs reads them all.
bool adapter_req_spec(QW_Specification spec) {
    return spec == QW_StepAdapterReqNames || spec == QW_StepAdapterReqComms || spec == QW_StepAdapterReqSettings ||
           spec == QW_StepAdapterReqRcxtBlocks;
}

int route_number(QwStream& stream, QW_Specification spec) {
    // Fields written by hand start with their number, as decode is chosen by it. The local
    // variable is there because xdr_int needs an address.
    int32_t number = spec;
    return xdr_int(stream.xdrs(), &number);
}

}  // namespace

int Step::addToQueue(JobQueue& queue) { return queue.store(*this); }

int Step::getFromQueue(JobQueue& queue) { return queue.fetch(*this); }

int Step::route(QwStream& stream) {
    // The flag says that a requirement vector of the current record was read. Left set from an
    // earlier record, it would make a step that held 2 requirements refuse a new record with 3.
    if (stream.xdrs()->x_op == XDR_DECODE) adapter_reqs_read_ = false;
    return FieldRecord<Step, JobStep>::route(stream);
}

int Step::encode(QwStream& stream) {
    // The table's fields go first; the optional ones follow and are left out while they hold their
    // defaults. A failure at any point ends the encoding with 0.
    if (!FieldRecord<Step, JobStep>::encode(stream)) return 0;
    // A transaction that asks for some fields only asks for none of these.
    if (wanted_specifications()) return 1;
    if (!encode_ckptgrid(stream)) return 0;
    const Extras& x = extrasView();
    // A local copy is passed on because the view is const.
    int32_t dispatch_count = x.dispatchCount;
    if (dispatch_count != 0 && !Context::report_route(QW_StepDispatchCount, __PRETTY_FUNCTION__,
                                                      route_number(stream, QW_StepDispatchCount) &&
                                                          plain_wire::encode(stream, dispatch_count)))
        return 0;
    // Only a step that may not be preempted says so.
    int32_t preemptable = isPreemptable() ? 1 : 0;
    if (!preemptable && !Context::report_route(QW_StepPreemptable, __PRETTY_FUNCTION__,
                                               route_number(stream, QW_StepPreemptable) &&
                                                   plain_wire::encode(stream, preemptable)))
        return 0;
    if (!encode_rset(stream)) return 0;
    if (!encode_switch_tables(stream)) return 0;
    if (x.adapter_reqs.empty()) return 1;
    // The vectors run in parallel: entry i of names, comms and rcxt_blocks and the settings from 4
    // * i on belong to the same requirement.
    Vector<string> names(0, 5), comms(0, 5);
    Vector<int> settings(0, 20), rcxt_blocks(0, 5);
    bool any_rcxt = false;
    // Two requirements give 2 names, 2 communication texts, 8 settings and 2 block counts. The
    // receiver gets the count 2 back from each vector, as 8 / 4 = 2 for the settings.
    for (const AdapterReq& r : x.adapter_reqs) {
        names.insert(r.name);
        comms.insert(r.comm);
        settings.insert(r.sharing);
        settings.insert(r.subsystem);
        settings.insert(r.comm_level);
        settings.insert(r.instances);
        rcxt_blocks.insert(r.rcxt_blocks);
        any_rcxt = any_rcxt || r.rcxt_blocks > 0;
    }
    // The && chain stops at the first vector that fails, so nothing more is written to a stream
    // that has already failed.
    const bool sent =
        Context::report_route(QW_StepAdapterReqNames, __PRETTY_FUNCTION__,
                              route_number(stream, QW_StepAdapterReqNames) && plain_wire::encode(stream, names)) &&
        Context::report_route(QW_StepAdapterReqComms, __PRETTY_FUNCTION__,
                              route_number(stream, QW_StepAdapterReqComms) && plain_wire::encode(stream, comms)) &&
        Context::report_route(QW_StepAdapterReqSettings, __PRETTY_FUNCTION__,
                              route_number(stream, QW_StepAdapterReqSettings) && plain_wire::encode(stream, settings));
    // Records written before requirements carried rCxt blocks read the same.
    if (!sent || !any_rcxt) return sent;
    return Context::report_route(QW_StepAdapterReqRcxtBlocks, __PRETTY_FUNCTION__,
                                 route_number(stream, QW_StepAdapterReqRcxtBlocks) &&
                                     plain_wire::encode(stream, rcxt_blocks));
}

int Step::encode_rset(QwStream& stream) {
    const Extras& x = extrasView();
    // One option that was given is enough to count; the others then travel as MCM_NOT_GIVEN.
    const bool mcm = x.mcmMem != McmReq::MCM_NOT_GIVEN || x.mcmSni != McmReq::MCM_NOT_GIVEN ||
                     x.mcmAlloc != McmReq::MCM_NOT_GIVEN;
    // The three fields go as a group or not at all. A step with nothing but a set name still sends
    // its type, RSET_NONE, and three options that say not given.
    if (x.rsetType == RSET_NONE && x.rsetName.empty() && !mcm) return 1;
    int32_t type = x.rsetType;
    string name = x.rsetName;
    Vector<int> options(3, 5);
    // Memory, network and allocation options keep this order, because decode_rset tells them apart
    // by position alone.
    options.insert(x.mcmMem);
    options.insert(x.mcmSni);
    options.insert(x.mcmAlloc);
    return Context::report_route(QW_StepRSetType, __PRETTY_FUNCTION__,
                                 route_number(stream, QW_StepRSetType) && plain_wire::encode(stream, type)) &&
           Context::report_route(QW_StepRSetName, __PRETTY_FUNCTION__,
                                 route_number(stream, QW_StepRSetName) && plain_wire::encode(stream, name)) &&
           Context::report_route(QW_StepMcmOptions, __PRETTY_FUNCTION__,
                                 route_number(stream, QW_StepMcmOptions) && plain_wire::encode(stream, options));
}

int Step::decode_rset(QW_Specification spec, QwStream& stream) {
    if (spec == QW_StepRSetType) {
        int32_t type = RSET_NONE;
        if (!plain_wire::decode(stream, type)) return 0;
        // The test accepts the codes from RSET_MCM_AFFINITY up to RSET_NONE, both included, so it
        // leans on their order: a new kind has to lie between the two or the bounds must move.
        if (type < RSET_MCM_AFFINITY || type > RSET_NONE) {
            dprintfx(D_ALWAYS, "%s: step %s asks for a processor set of kind %d.\n", __PRETTY_FUNCTION__, _id.chars(),
                     type);
            return 0;
        }
        // The default needs no part of its own, but an existing part must take it, or a step
        // decoded a second time would keep the kind from the earlier record.
        if (type != RSET_NONE || extrasMade()) extras().rsetType = type;
        return 1;
    }
    if (spec == QW_StepRSetName) {
        string name;
        if (!plain_wire::decode(stream, name)) return 0;
        if (!name.empty() || extrasMade()) extras().rsetName = name;
        return 1;
    }
    // decode passes three field numbers to this method, so what is left here is the options
    // vector.
    Vector<int> options(0, 5);
    if (!plain_wire::decode(stream, options)) return 0;
    if (options.size() != 3) {
        dprintfx(D_ALWAYS, "%s: step %s sends %d multi-chip-module options where 3 belong.\n", __PRETTY_FUNCTION__,
                 _id.chars(), options.size());
        return 0;
    }
    // All three options are checked before the first is stored, so a refused vector leaves the
    // step's earlier options whole.
    for (int i = 0; i < 3; ++i)
        if (options[i] < McmReq::MCM_MEM_REQ || options[i] > McmReq::MCM_NOT_GIVEN) {
            dprintfx(D_ALWAYS, "%s: step %s sends the multi-chip-module option %d.\n", __PRETTY_FUNCTION__,
                     _id.chars(), options[i]);
            return 0;
        }
    Extras& x = extras();
    x.mcmMem = options[0];
    x.mcmSni = options[1];
    x.mcmAlloc = options[2];
    return 1;
}

std::vector<Step::CkptgridMachine> Step::ckptgrid_entries() {
    std::vector<CkptgridMachine> out;
    // Set once any entry has an adapter or a network text; machine names by themselves do not
    // count.
    bool any = false;
    ContextList<Node>::cursor_t nc = nullptr;
    // A folded node holds no machines.
    while (Node* n = nodes.folded() ? nullptr : nodes.list().next(nc)) {
        Node::MachineList::cursor_t mc = nullptr;
        while (auto* a = n->machines.list().next(mc)) {
            // An entry is added even when its object or attribute is missing. The empty texts hold
            // its place, so the list keeps one entry per machine.
            CkptgridMachine m;
            if (a->object) m.machine = a->object->name();
            if (a->attribute) {
                m.adapter = a->attribute->adapterName;
                m.network = a->attribute->adapterNetwork;
            }
            any = any || !m.adapter.empty() || !m.network.empty();
            out.push_back(m);
        }
    }
    // Nodes that know no adapters give way to the list that decode stored. Two machines without
    // any adapter text yield two entries with any still false, and both are replaced by the stored
    // list, which may be empty.
    if (!any) out = ckptView().ckptgridMachines;
    return out;
}

int Step::encode_ckptgrid(QwStream& stream) {
    const std::vector<CkptgridMachine> entries = ckptgrid_entries();
    const CkptTexts& c = ckptView();
    // The virtual address is independent of the launcher and machine texts and is sent even if
    // those are absent.
    if (!c.ckptVip.empty()) {
        string vip = c.ckptVip;
        if (!Context::report_route(QW_StepCkptVip, __PRETTY_FUNCTION__,
                                   route_number(stream, QW_StepCkptVip) && plain_wire::encode(stream, vip)))
            return 0;
    }
    // One filled launcher text or one machine entry is enough to send both vectors below.
    if (c.prxHost.empty() && c.prxAdapter.empty() && c.prxNetwork.empty() && c.prxPhysnet.empty() && entries.empty())
        return 1;
    Vector<string> launcher(0, 4), machines(0, 30);
    // Empty texts are inserted as well, because the receiver wants exactly four and tells them
    // apart by position.
    launcher.insert(c.prxHost);
    launcher.insert(c.prxAdapter);
    launcher.insert(c.prxNetwork);
    launcher.insert(c.prxPhysnet);
    // Three texts per machine: two machines give 6, and decode_ckptgrid gets 6 / 3 = 2 entries
    // back.
    for (const CkptgridMachine& m : entries) {
        machines.insert(m.machine);
        machines.insert(m.adapter);
        machines.insert(m.network);
    }
    return Context::report_route(QW_StepCkptgridLauncher, __PRETTY_FUNCTION__,
                                 route_number(stream, QW_StepCkptgridLauncher) && plain_wire::encode(stream, launcher)) &&
           Context::report_route(QW_StepCkptgridMachines, __PRETTY_FUNCTION__,
                                 route_number(stream, QW_StepCkptgridMachines) && plain_wire::encode(stream, machines));
}

namespace {

// The longest master virtual address text a step may carry.
constexpr int kMostVipText = 64;

// No step holds more switch tables than this, nor more windows in one.
constexpr int kMostSwitchTables = 100000;
constexpr std::size_t kMostTableWindows = 1024;
// Machine, adapter, protocol and the window list as text, in the order encode_switch_tables
// inserts them.
constexpr int kSwitchTableTexts = 4;

std::string window_text(const std::vector<int32_t>& windows) {
    std::string out;
    for (int32_t w : windows) {
        // The comma goes before every number but the first, so 3, 4 and -1 become "3,4,-1" with
        // none at the end.
        if (!out.empty()) out += ",";
        out += std::to_string(w);
    }
    return out;
}

// "3,4,-1" into windows: numbers from -1 to 65535, at most
// kMostTableWindows of them; false for anything else.
bool parse_windows(const char* text, std::vector<int32_t>& windows) {
    windows.clear();
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        // strtol reports an overflow through errno and does not reset it on success, so an old
        // error would otherwise refuse a good number.
        errno = 0;
        const long w = std::strtol(p, &end, 10);
        // end == p means that no number was found. The limit is tested before the number is added,
        // so the 1025th window is refused and 1024 are accepted.
        if (end == p || errno != 0 || w < -1 || w > 65535 || windows.size() >= kMostTableWindows) return false;
        windows.push_back(static_cast<int32_t>(w));
        // For "3,4,-1" this steps over the comma after 3 and after 4, and the end of the text
        // after -1 ends the loop. In "3;4" the number stops at the semicolon and the text is
        // refused.
        if (*end == ',') ++end;
        else if (*end) return false;
        p = end;
    }
    // An empty text never enters the loop and is refused here.
    return !windows.empty();
}

}  // namespace

int Step::encode_switch_tables(QwStream& stream) {
    const std::vector<SwitchTableEntry>& tables = switchTables();
    if (tables.empty()) return 1;
    // The tables are flattened into one vector of texts, four to a table, so two tables send 8.
    Vector<string> texts(0, 16);
    for (const SwitchTableEntry& t : tables) {
        texts.insert(t.machine);
        texts.insert(t.adapter);
        texts.insert(t.protocol);
        texts.insert(string(window_text(t.windows).c_str()));
    }
    return Context::report_route(QW_StepSwitchTables, __PRETTY_FUNCTION__,
                                 route_number(stream, QW_StepSwitchTables) && plain_wire::encode(stream, texts));
}

int Step::decode_switch_tables(QwStream& stream) {
    Vector<string> texts(0, 16);
    if (!plain_wire::decode(stream, texts)) return 0;
    // Eight texts are two tables; six would cut the second one short and are refused. The check
    // comes before the reserve below, which bounds how much memory a sent count can claim.
    if (texts.size() % kSwitchTableTexts != 0 || texts.size() / kSwitchTableTexts > kMostSwitchTables) {
        dprintfx(D_ALWAYS, "%s: step %s sends %d switch table texts, not four for each of at most %d tables.\n",
                 __PRETTY_FUNCTION__, _id.chars(), texts.size(), kMostSwitchTables);
        return 0;
    }
    // The tables are collected in a local list and moved into the step at the end. One bad window
    // text therefore refuses the whole field and leaves the tables held before untouched.
    std::vector<SwitchTableEntry> tables;
    tables.reserve(static_cast<std::size_t>(texts.size() / kSwitchTableTexts));
    for (int i = 0; i + 3 < texts.size(); i += kSwitchTableTexts) {
        SwitchTableEntry t;
        t.machine = texts[i];
        t.adapter = texts[i + 1];
        t.protocol = texts[i + 2];
        if (!parse_windows(texts[i + 3].chars(), t.windows)) {
            dprintfx(D_ALWAYS, "%s: step %s sends the switch table windows \"%s\" for adapter %s.\n",
                     __PRETTY_FUNCTION__, _id.chars(), texts[i + 3].chars(), t.adapter.chars());
            return 0;
        }
        tables.push_back(t);
    }
    // An empty list on a step without extras changes nothing, so no part is made for it. With a
    // part present it replaces the old tables.
    if (tables.empty() && !extrasMade()) return 1;
    extras().switch_tables = std::move(tables);
    return 1;
}

void Step::displaySwitchTable() const {
    const std::vector<SwitchTableEntry>& tables = switchTables();
    if (tables.empty()) {
        dprintfx(D_SWITCH, "Step %s has no switch tables.\n", _id.chars());
        return;
    }
    // The std::string from window_text lives until the end of the whole call, so its c_str() stays
    // valid while the line is printed.
    for (std::size_t i = 0; i < tables.size(); ++i)
        dprintfx(D_SWITCH, "Step %s switch table %d: machine %s, adapter %s, protocol %s, windows %s\n", _id.chars(),
                 static_cast<int>(i), tables[i].machine.chars(), tables[i].adapter.chars(),
                 tables[i].protocol.chars(), window_text(tables[i].windows).c_str());
}

int Step::decode_ckptgrid(QW_Specification spec, QwStream& stream) {
    // Both fields are vectors of texts, so the value is read first and its size is judged
    // afterwards by the field's number.
    Vector<string> texts(0, 30);
    if (!plain_wire::decode(stream, texts)) return 0;
    if (spec == QW_StepCkptgridLauncher) {
        if (texts.size() != 4) {
            dprintfx(D_ALWAYS, "%s: step %s sends %d launcher texts where 4 belong.\n", __PRETTY_FUNCTION__, _id.chars(),
                     texts.size());
            return 0;
        }
        // The size is known to be 4 by now, and the positions follow the order in which
        // encode_ckptgrid inserted the launcher's texts.
        CkptTexts& c = ckpt();
        c.prxHost = texts[0];
        c.prxAdapter = texts[1];
        c.prxNetwork = texts[2];
        c.prxPhysnet = texts[3];
        return 1;
    }
    // Seven texts would leave a machine with one of its three and are refused. This happens before
    // the stored list is cleared, so a refusal keeps the old entries.
    if (texts.size() % 3 != 0 || texts.size() / 3 > kMostCkptgridMachines) {
        dprintfx(D_ALWAYS, "%s: step %s sends %d machine adapter texts, not three for each of at most %d machines.\n",
                 __PRETTY_FUNCTION__, _id.chars(), texts.size(), kMostCkptgridMachines);
        return 0;
    }
    std::vector<CkptgridMachine>& grid = ckpt().ckptgridMachines;
    // The vector replaces the list and does not add to it; a vector without texts therefore leaves
    // an empty list.
    grid.clear();
    grid.reserve(static_cast<std::size_t>(texts.size() / 3));
    for (int i = 0; i + 2 < texts.size(); i += 3) {
        CkptgridMachine m;
        m.machine = texts[i];
        m.adapter = texts[i + 1];
        m.network = texts[i + 2];
        grid.push_back(m);
    }
    return 1;
}

// The three vectors may come in any order; each sizes the list to its own
// count of requirements, and a count that disagrees with one already read
// fails the step.
int Step::decode_adapter_reqs(QW_Specification spec, QwStream& stream) {
    // Every branch turns its vector into a number of requirements: one per name, communication
    // text or block count, and one per four settings, so 8 settings count as 2.
    std::size_t count = 0;
    Vector<string> texts(0, 5);
    Vector<int> numbers(0, 20);
    if (spec == QW_StepAdapterReqSettings) {
        if (!plain_wire::decode(stream, numbers)) return 0;
        if (numbers.size() % kAdapterReqSettings != 0) {
            dprintfx(D_ALWAYS, "%s: %d adapter requirement settings are not %d for each requirement.\n",
                     __PRETTY_FUNCTION__, numbers.size(), kAdapterReqSettings);
            return 0;
        }
        count = static_cast<std::size_t>(numbers.size() / kAdapterReqSettings);
    } else if (spec == QW_StepAdapterReqRcxtBlocks) {
        if (!plain_wire::decode(stream, numbers)) return 0;
        // The values are checked before the list is touched, so a negative count does not leave
        // requirements half updated.
        for (int i = 0; i < numbers.size(); ++i)
            if (numbers[i] < 0) {
                dprintfx(D_ALWAYS, "%s: step %s asks for %d rCxt blocks.\n", __PRETTY_FUNCTION__, _id.chars(),
                         numbers[i]);
                return 0;
            }
        count = static_cast<std::size_t>(numbers.size());
    } else {
        if (!plain_wire::decode(stream, texts)) return 0;
        count = static_cast<std::size_t>(texts.size());
    }
    // The first vector of a record is held against the limit of 64 alone. If it brings 2 names,
    // held is 2 for the next one, and 12 settings, which make 3 requirements, are then refused.
    const std::size_t held = extrasView().adapter_reqs.size();
    if (count > static_cast<std::size_t>(kMostAdapterReqs) || (adapter_reqs_read_ && count != held)) {
        dprintfx(D_ALWAYS, "%s: step %s sends %d adapter requirements where %d are allowed or announced.\n",
                 __PRETTY_FUNCTION__, _id.chars(), static_cast<int>(count),
                 adapter_reqs_read_ ? static_cast<int>(held) : kMostAdapterReqs);
        return 0;
    }
    // This is set even for a count of 0. A later vector of the same record must then be empty too,
    // because held stays 0.
    adapter_reqs_read_ = true;
    if (count == 0 && !extrasMade()) return 1;
    std::vector<AdapterReq>& reqs = extras().adapter_reqs;
    // When the counts agree the size does not change, so what an earlier vector of this record
    // filled in survives and the present one adds its own member.
    reqs.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        AdapterReq& r = reqs[i];
        const int k = static_cast<int>(i);
        if (spec == QW_StepAdapterReqNames) r.name = texts[k];
        else if (spec == QW_StepAdapterReqComms) r.comm = texts[k];
        else if (spec == QW_StepAdapterReqRcxtBlocks) r.rcxt_blocks = numbers[k];
        else {
            // Requirement 1 reads settings 4 to 7. The offsets 0 to 3 must match the order of the
            // inserts in encode.
            r.sharing = numbers[k * kAdapterReqSettings];
            r.subsystem = numbers[k * kAdapterReqSettings + 1];
            r.comm_level = numbers[k * kAdapterReqSettings + 2];
            r.instances = numbers[k * kAdapterReqSettings + 3];
        }
    }
    return 1;
}

int Step::decode(QW_Specification spec, QwStream& stream) {
    // Fields that encode writes by hand are picked out first, since the base finds its fields
    // through the table and these have no row there.
    if (adapter_req_spec(spec)) return decode_adapter_reqs(spec, stream);
    if (spec == QW_StepCkptgridLauncher || spec == QW_StepCkptgridMachines) return decode_ckptgrid(spec, stream);
    if (spec == QW_StepSwitchTables) return decode_switch_tables(stream);
    if (spec == QW_StepCkptVip) {
        string vip;
        if (!plain_wire::decode(stream, vip)) return 0;
        // An IPv4 address in text: nothing longer belongs here.
        if (vip.length() > kMostVipText) {
            dprintfx(D_ALWAYS, "%s: step %s sends a master virtual address of %d characters.\n", __PRETTY_FUNCTION__,
                     _id.chars(), vip.length());
            return 0;
        }
        // An empty address is stored only to clear one that the step already holds.
        if (!vip.empty() || ckptView().ckptVip.length() > 0) ckpt().ckptVip = vip;
        return 1;
    }
    if (spec == QW_StepRSetType || spec == QW_StepRSetName || spec == QW_StepMcmOptions)
        return decode_rset(spec, stream);
    if (spec == QW_StepPreemptable) {
        // Steps that may be preempted do not send this field, so its arrival normally carries 0.
        // Any non-zero value is stored as 1.
        int32_t preemptable = 1;
        if (!plain_wire::decode(stream, preemptable)) return 0;
        if (preemptable == 0 || extrasMade()) extras().preemptable = preemptable != 0 ? 1 : 0;
        return 1;
    }
    if (spec == QW_StepDispatchCount) {
        int32_t count = 0;
        if (!plain_wire::decode(stream, count)) return 0;
        // A count of 0 is written only into an existing part, where it replaces the count of an
        // earlier record.
        if (count != 0 || extrasMade()) extras().dispatchCount = count;
        return 1;
    }
    // The variables are decoded in place: shared ones are copied first.
    if (spec == QW_StepStepVars) own_step_vars(this);
    if (!under_messages_lock(spec)) return FieldRecord<Step, JobStep>::decode(spec, stream);
    // A step that no one holds a reference on yet is being made by its
    // decoder alone (its list or job takes the first reference once it is
    // read whole): its messages lock is not built just for that.
    const bool alone = display_ref() == 0 && !messages_lock_.built();
    if (!alone) messages_lock_.p();
    // The text about to be read is the complete message. Shared blocks left from before would be
    // joined on behind it.
    if (spec == QW_StepMessages)
        if (Extras* x = extrasMade()) x->shared_messages_.clear();
    int ok = FieldRecord<Step, JobStep>::decode(spec, stream);
    // A step that was read without locking needs its lock built once it holds messages.
    // clearMessages takes an unbuilt lock to mean that there are none, and would leave these in
    // place.
    if (!alone)
        messages_lock_.v();
    else if (!extrasView().messages_.empty())
        messages_lock_.internal();  // messages held: the lock guards them from now on
    return ok;
}

int Step::insert(QW_Specification spec, Element* value) {
    if (!under_messages_lock(spec)) return FieldRecord<Step, JobStep>::insert(spec, value);
    // do_insert takes messages_lock_ itself. Taking it here as well would make the thread wait for
    // a lock it already holds.
    int ok = Step::do_insert(spec, value);
    // On this path the value is given up whether or not it was stored, so the caller must not use
    // it again. do_insert by itself leaves the value to its caller.
    if (value) value->deallocate();
    return ok;
}

int Step::do_insert(QW_Specification spec, Element* value) {
    if (!under_messages_lock(spec)) return FieldRecord<Step, JobStep>::do_insert(spec, value);
    // The base writes the member through the field table, so the lock has to be held around the
    // whole call.
    messages_lock_.p();
    int ok = FieldRecord<Step, JobStep>::do_insert(spec, value);
    messages_lock_.v();
    return ok;
}

bool task_geometry_groups(const char* text, std::vector<std::vector<int>>& groups) {
    // Reads a text such as "{(0,1)(2)}" into the groups {0,1} and {2}. Digits and commas count
    // only inside parentheses, and other characters are passed over. A false result may leave
    // groups partly filled, so callers must go by the result and not by the list.
    groups.clear();
    if (!text || !*text) return false;
    std::vector<int>* group = nullptr;
    long long id = -1;
    for (const char* c = text; *c; ++c) {
        if (*c == '(') {
            groups.emplace_back();
            // The pointer is taken after emplace_back, which may move the groups already stored.
            // It is replaced at every new parenthesis and so never refers to the old storage.
            group = &groups.back();
            id = -1;
        } else if (*c >= '0' && *c <= '9' && group) {
            // An id of -1 means that no digit was seen yet. For "12" the value goes from -1 to 1
            // and then to 12.
            id = (id < 0 ? 0 : id * 10) + (*c - '0');
            // Testing after every digit keeps id within an int before the next multiplication, so
            // the long long cannot overflow however long the number is.
            if (id > INT32_MAX) return false;
        } else if ((*c == ',' || *c == ')') && group) {
            // Nothing is added where no digits stood, so "()" makes an empty group and does not
            // invent a task 0.
            if (id >= 0) group->push_back(static_cast<int>(id));
            id = -1;
            if (*c == ')') group = nullptr;
        }
    }
    return !groups.empty();
}

std::vector<int> task_geometry_tasks(const std::vector<std::vector<int>>& groups, int index, int machines) {
    std::vector<int> out;
    // A negative index, which task_placement passes for a machine it did not find, is treated as
    // the first machine.
    const int at = index < 0 ? 0 : index;
    const int last = machines > 0 ? machines - 1 : 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const int k = static_cast<int>(g);
        // With the groups {0,1}, {2} and {3,4} on two machines, index 0 gets 0 and 1, and index 1,
        // being the last, gets 2, 3 and 4. A single machine is first and last at once and gets
        // every task.
        if (k == at || (at == last && k > last)) out.insert(out.end(), groups[g].begin(), groups[g].end());
    }
    return out;
}

namespace {

// What task_placement and task_placements share: the step's tasks as they
// fall on machine here of machines, its geometry's groups (when it has
// one) read once by the caller, with their total, and the geometry's
// tasks of that machine.
TaskPlacement place_tasks(Step* step, bool geometry, int geometry_total, std::vector<int> geometry_ids, int here,
                          int machines) {
    TaskPlacement p;
    if (geometry) {
        p.ids = std::move(geometry_ids);
        p.total = geometry_total;
        // here and first are taken from the real ids before the placeholder goes in. With one
        // group on three machines the second has no ids: it reports one task, first index 0 and
        // the id list {0}, so ids is not empty after this branch.
        p.here = p.ids.empty() ? 1 : static_cast<int>(p.ids.size());
        p.first = p.ids.empty() ? 0 : p.ids.front();
        if (p.ids.empty()) p.ids.push_back(0);
        return p;
    }
    const StepVars* v = step->stepVars();
    if (v && v->taskCount > 0 && machines > 0 && here >= 0) {
        // The remainder goes to the first machines, one task each. Ten tasks on four machines give
        // each = 2 and extra = 2, so the machines run 3, 3, 2 and 2 tasks.
        const int each = v->taskCount / machines, extra = v->taskCount % machines;
        const int n = each + (here < extra ? 1 : 0);
        // With fewer tasks than machines the split gives some machines 0, and those report 1.
        p.here = n > 0 ? n : 1;
        // Counts the tasks on the machines before this one. In the split of 10 on 4, machine 1
        // starts at 1 * 2 + 1 = 3 and machine 3 at 3 * 2 + 2 = 8.
        p.first = here * each + (here < extra ? here : extra);
        p.total = v->taskCount;
        return p;
    }
    // With neither a geometry nor a usable task count, the first node's initiator count is taken
    // as the number on every machine. A step without nodes, or a count of 0, is taken as 1.
    ContextList<Node>::cursor_t nc = nullptr;
    Node* node = step->nodes.list().next(nc);
    const int n = node ? node->initiatorCount(0) : 0;
    p.here = n > 0 ? n : 1;
    // Every machine runs as many; the sum is kept in an int's range.
    const int64_t total = static_cast<int64_t>(p.here) * (machines > 0 ? machines : 1);
    // With 4 tasks per machine on 3 machines, machine 2 starts at 8 of 12. A machine that was not
    // found (-1) starts at 0.
    const int64_t first = static_cast<int64_t>(p.here) * (here > 0 ? here : 0);
    p.total = static_cast<int>(std::min<int64_t>(total, INT32_MAX));
    // The cap leaves room for this machine's tasks, so first + here still fits an int.
    p.first = static_cast<int>(std::min<int64_t>(first, INT32_MAX - p.here));
    return p;
}

int geometry_total(const std::vector<std::vector<int>>& groups) {
    int total = 0;
    for (const std::vector<int>& g : groups) total += static_cast<int>(g.size());
    return total;
}

// Where the placement gave each machine a count of its own (blocking,
// packing): the machine's count, its tasks' indexes following the
// machines' order; false when it gave none, or not to this machine.
bool place_by_counts(int64_t before, int64_t mine, int64_t counted, TaskPlacement& p) {
    // A machine without a count of its own sends the caller on to the other ways of placing. The
    // bound on counted makes the casts below exact, because before and mine are parts of that sum
    // as long as no count is negative.
    if (mine <= 0 || counted > INT32_MAX) return false;
    p.here = static_cast<int>(mine);
    p.first = static_cast<int>(before);
    p.total = static_cast<int>(counted);
    return true;
}

}  // namespace

TaskPlacement task_placement(Step* step, const std::string& machine) {
    int machines = 0, here = -1;
    int64_t before = 0, mine = 0, counted = 0;
    ContextList<Status>::cursor_t c = nullptr;
    while (Status* s = step->machineStatus.list().next(c)) {
        // An empty name picks the first status. The loop goes on after a match because the sum and
        // the number of machines cover the whole list. With counts 2, 3 and 1 the second machine
        // gets before = 2, mine = 3 and counted = 6, so it runs tasks 2 to 4 of 6.
        if (here < 0 && (machine.empty() || s->machineName == machine.c_str())) {
            here = machines;
            mine = s->tasks;
            before = counted;
        }
        counted += s->tasks;
        ++machines;
    }
    TaskPlacement counts;
    // Counts given by the placement win over a task geometry, and place_tasks in turn prefers the
    // geometry to an even split.
    if (here >= 0 && place_by_counts(before, mine, counted, counts)) return counts;
    // A task geometry: machine k runs the k-th group, the last machine
    // every group left.
    std::vector<std::vector<int>> groups;
    const bool geometry = task_geometry_groups(step->extrasView().taskGeometry.chars(), groups);
    // An unknown machine arrives as here = -1: with a geometry it gets the first group, and
    // without one it skips the even split and falls to the node's initiator count.
    return place_tasks(step, geometry, geometry ? geometry_total(groups) : 0,
                       geometry ? task_geometry_tasks(groups, here, machines) : std::vector<int>(), here, machines);
}

// Gives the machines' placements in list order, by the same rules as task_placement. The statuses
// are walked and the geometry is parsed once, where a call per machine would repeat both every
// time.
std::vector<TaskPlacement> task_placements(Step* step) {
    const int machines = step->machineStatus.count();
    // The counts are gathered first because every placement needs their sum, which is known only
    // after the last status.
    std::vector<int64_t> each;
    each.reserve(static_cast<std::size_t>(std::max(machines, 0)));
    int64_t counted = 0;
    ContextList<Status>::cursor_t c = nullptr;
    while (Status* s = step->machineStatus.list().next(c)) {
        each.push_back(s->tasks);
        counted += s->tasks;
    }
    std::vector<std::vector<int>> groups;
    const bool geometry = task_geometry_groups(step->extrasView().taskGeometry.chars(), groups);
    const int total = geometry ? geometry_total(groups) : 0;
    std::vector<TaskPlacement> out;
    out.reserve(static_cast<std::size_t>(std::max(machines, 0)));
    int64_t before = 0;
    for (int k = 0; k < machines; ++k) {
        std::vector<int> ids;
        if (geometry) {
            // The k-th group; the last machine takes every group left.
            const std::size_t to = k + 1 == machines ? groups.size() : std::min<std::size_t>(k + 1, groups.size());
            // Three groups on two machines: k = 0 takes group 0, and k = 1 is the last and takes
            // groups 1 and 2. With more machines than groups the range is empty and ids stays
            // empty.
            for (std::size_t g = static_cast<std::size_t>(k); g < to; ++g)
                ids.insert(ids.end(), groups[g].begin(), groups[g].end());
        }
        TaskPlacement counts;
        // The size is tested in case the walk gave fewer statuses than count() had announced.
        if (static_cast<std::size_t>(k) < each.size() && place_by_counts(before, each[k], counted, counts)) {
            before += each[k];
            out.push_back(std::move(counts));
            continue;
        }
        // A machine placed some other way still moves the running sum, so the machines behind it
        // keep the offsets that task_placement would give them.
        if (static_cast<std::size_t>(k) < each.size()) before += each[k];
        out.push_back(place_tasks(step, geometry, total, std::move(ids), k, machines));
    }
    return out;
}

// ---- Job ----

Job::Job() : job_lock_(1, 0, Semaphore::ON_FIRST_USE) {
    // The job holds a reference on each of its steps; steps live by their
    // references, so the list never deletes one itself.
    steps_.set_ownership(0);
}

Job::~Job() {
    UiList<JobStep>::cursor_t cursor = nullptr;
    while (JobStep* step = steps_.list().next(cursor)) {
        // A step may outlive the job through references held elsewhere, so its back pointer must
        // not be left dangling. A step that has since been given to another job keeps that one.
        if (step->job() == this) step->setJob(nullptr);
    }
    // This comes after the loop because a step may be deleted once the list's reference is gone.
    steps_.clearList();
}

const FieldTable<Job>& Job::fields() {
    // These fields go through the base record. The others that Job::encode writes, such as the
    // command file and the cluster texts, have no row here and are matched by number in
    // Job::decode.
    static const FieldTable<Job> table{
        field(QW_JobName, &Job::_name),
        field(QW_JobNumber, &Job::number),
        field(QW_JobScheddHost, &Job::scheddHost),
        field(QW_JobSubmitHost, &Job::submitHost),
        field(QW_JobQueueDate, &Job::queueDate),
        field(QW_JobOwner, &Job::owner),
        field(QW_JobType, &Job::jobType),
        record_field<&Job::steps_>(QW_JobSteps),
        field(QW_JobJobName, &sparse_text<Job, &Job::jobName>),
    };
    return table;
}

int Job::encode(QwStream& stream) {
    if (!FieldRecord<Job>::encode(stream)) return 0;
    // The flag and the port are sent together, and only in a full transfer; a request that lists
    // its fields does not get them.
    if (apiFlag != 0 && !wanted_specifications()) {
        int32_t number = QW_JobApiFlag, port = QW_JobApiPort;
        if (!Context::report_route(QW_JobApiFlag, __PRETTY_FUNCTION__,
                                   xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, apiFlag) &&
                                       xdr_int(stream.xdrs(), &port) && plain_wire::encode(stream, apiPort)))
            return 0;
    }
    // Without a list of wanted fields every field is sent; with one, only
    // those it names.
    const auto asked = [](QW_Specification spec) {
        const Vector<int>* wanted = wanted_specifications();
        if (!wanted) return true;
        for (int i = 0; i < wanted->size(); ++i)
            if ((*wanted)[i] == spec) return true;
        return false;
    };
    if (!unixGroup.empty() && asked(QW_JobUnixGroup)) {
        int32_t number = QW_JobUnixGroup;
        if (!Context::report_route(QW_JobUnixGroup, __PRETTY_FUNCTION__,
                                   xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, unixGroup)))
            return 0;
    }
    // The record exists only after cluster() made it, so a job without a cluster request sends
    // none of the three fields.
    if (cluster_ && !wanted_specifications()) {
        int32_t list = QW_JobClusterList, in = QW_JobClusterInputFiles, out = QW_JobClusterOutputFiles;
        if (!Context::report_route(QW_JobClusterList, __PRETTY_FUNCTION__,
                                   xdr_int(stream.xdrs(), &list) && plain_wire::encode(stream, cluster_->list) &&
                                       xdr_int(stream.xdrs(), &in) &&
                                       plain_wire::encode(stream, cluster_->inputFiles) &&
                                       xdr_int(stream.xdrs(), &out) &&
                                       plain_wire::encode(stream, cluster_->outputFiles)))
            return 0;
    }
    if (const MClusterRecord* mc = mcluster_.get()) {
        // A field that was not asked for counts as success, so the && chain below passes over it
        // and stops only at a real failure.
        const auto text = [&](QW_Specification spec, string& v) {
            if (!asked(spec)) return true;
            int32_t number = spec;
            return Context::report_route(spec, __PRETTY_FUNCTION__,
                                         xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, v)) != 0;
        };
        const auto list = [&](QW_Specification spec, Vector<string>& v) {
            if (!asked(spec)) return true;
            int32_t number = spec;
            return Context::report_route(spec, __PRETTY_FUNCTION__,
                                         xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, v)) != 0;
        };
        // The encoders take the members by modifiable reference, which the const pointer above
        // does not allow.
        MClusterRecord& m = *mcluster_;
        int32_t remote = mc->remote, number = QW_JobMcRemote;
        if (asked(QW_JobMcRemote) &&
            !Context::report_route(QW_JobMcRemote, __PRETTY_FUNCTION__,
                                   xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, remote)))
            return 0;
        // The chain sends the fields in this order and gives up at the first that fails.
        if (!(text(QW_JobMcSchedulingCluster, m.schedulingCluster) &&
              text(QW_JobMcSubmittingCluster, m.submittingCluster) && text(QW_JobMcSendingCluster, m.sendingCluster) &&
              text(QW_JobMcRequestedCluster, m.requestedCluster) && list(QW_JobMcScheddHistory, m.scheddHistory) &&
              list(QW_JobMcOutboundSchedds, m.outboundSchedds) && text(QW_JobMcSubmittingUser, m.submittingUser)))
            return 0;
    }
    if (commandFile.empty() || !asked(QW_JobCommandFile)) return 1;
    int32_t number = QW_JobCommandFile;
    return Context::report_route(QW_JobCommandFile, __PRETTY_FUNCTION__,
                                 xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, *commandFile.place(false)));
}

int Job::decode(QW_Specification spec, QwStream& stream) {
    if (spec == QW_JobCommandFile) {
        // The text is read into a local string first, so a failed read leaves the command file as
        // it was.
        string text;
        if (!plain_wire::decode(stream, text)) return 0;
        commandFile = text;
        return 1;
    }
    if (spec == QW_JobApiFlag) return plain_wire::decode(stream, apiFlag);
    if (spec == QW_JobApiPort) return plain_wire::decode(stream, apiPort);
    if (spec == QW_JobUnixGroup) return plain_wire::decode(stream, unixGroup);
    // Each of the three fields may arrive first: cluster() makes the record if it is missing and
    // returns the same one after that.
    if (spec == QW_JobClusterList) return plain_wire::decode(stream, cluster().list);
    if (spec == QW_JobClusterInputFiles) return plain_wire::decode(stream, cluster().inputFiles);
    if (spec == QW_JobClusterOutputFiles) return plain_wire::decode(stream, cluster().outputFiles);
    // mcluster() works in the same way. Once a single one of these fields has arrived the record
    // exists, and encode then passes on all its fields, empty ones included, unless the request
    // limits them.
    switch (spec) {
        case QW_JobMcRemote: return plain_wire::decode(stream, mcluster().remote);
        case QW_JobMcSchedulingCluster: return plain_wire::decode(stream, mcluster().schedulingCluster);
        case QW_JobMcSubmittingCluster: return plain_wire::decode(stream, mcluster().submittingCluster);
        case QW_JobMcSendingCluster: return plain_wire::decode(stream, mcluster().sendingCluster);
        case QW_JobMcRequestedCluster: return plain_wire::decode(stream, mcluster().requestedCluster);
        case QW_JobMcScheddHistory: return plain_wire::decode(stream, mcluster().scheddHistory);
        case QW_JobMcOutboundSchedds: return plain_wire::decode(stream, mcluster().outboundSchedds);
        case QW_JobMcSubmittingUser: return plain_wire::decode(stream, mcluster().submittingUser);
        default: break;
    }
    int ok = FieldRecord<Job>::decode(spec, stream);
    // Steps that did arrive belong to the job even when the list failed
    // part way.
    if (spec == QW_JobSteps) adopt_steps();
    return ok;
}

Job::ClusterRequest& Job::cluster() {
    // Makes the record, so code that just wants to know whether there is one tests cluster_
    // directly, as encode does.
    if (!cluster_) cluster_.reset(new ClusterRequest);
    return *cluster_;
}

Job::MClusterRecord& Job::mcluster() {
    // The same holds here: encode looks at mcluster_ and not at this method, otherwise sending a
    // job would create the record.
    if (!mcluster_) mcluster_.reset(new MClusterRecord);
    return *mcluster_;
}

void Job::adopt_steps() {
    // Runs over the whole list, so steps that already belong to the job are simply set to it
    // again.
    UiList<JobStep>::cursor_t cursor = nullptr;
    while (JobStep* step = steps_.list().next(cursor)) step->setJob(this);
}

void Job::addStep(JobStep* step) {
    if (!step) return;
    UiList<JobStep>::cursor_t cursor = nullptr;
    steps_.insert_last(step, cursor);
    // Listing the step is not enough; without the back pointer step->job() would not lead to this
    // job, and the destructor would not recognise the step as its own.
    step->setJob(this);
}

JobStep* Job::getFirstCoscheduleStep(UiLink<JobStep>*& cursor) {
    // A null cursor starts the walk at the head of the list. The caller hands the same cursor to
    // getNextCoscheduleStep to go on behind the step just returned.
    cursor = nullptr;
    return getNextCoscheduleStep(cursor);
}

JobStep* Job::getNextCoscheduleStep(UiLink<JobStep>*& cursor) {
    while (JobStep* step = steps_.list().next(cursor)) {
        StepVars* vars = step->stepVars();
        // Steps without variables or without the flag are passed over, and the cursor stays on the
        // match for the next call.
        if (vars && (vars->flags & StepVars::coschedule)) return step;
    }
    return nullptr;
}

Element* Job::key() { return Element::allocate_string(_name); }

int Job::matches(Element* k) { return text_matches(k, _name); }

int Job::get_ref(const char* label) {
    int count = add_ref();
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        char text[64];
        // The address tells apart jobs that carry the same name in the trace.
        std::snprintf(text, sizeof text, "(%p)", static_cast<void*>(this));
        string shown = _name;
        shown += text;
        dprintfx(D_REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.\n", shown.chars(), count,
                 label_text(label));
    }
    return count;
}

int Job::rel_ref(const char* label) {
    // The name and the address are taken before the release may delete the
    // job; the address is only printed, never followed.
    const bool traced = dprintf_flag_is_set(D_REFCOUNT);
    string name;
    // As in Step::rel_ref, the name is copied only for a traced release.
    if (traced) name = _name;
    const void* address = this;
    int count = release_ref("JOB", _name.chars());
    if (traced) {
        char text[64];
        std::snprintf(text, sizeof text, "(%p)", address);
        name += text;
        dprintfx(D_REFCOUNT, "-REF(JOB): %s: count decremented to %d, label %s.\n", name.chars(), count,
                 label_text(label));
    }
    return count;
}

Job* decode_new_job(QwStream& stream, const char* label) {
    Element* e = nullptr;
    if (!Element::route_decode(stream, e)) {
        // A failed decode may already have made the element. No reference was taken on it, so it
        // is deallocated here and not released.
        if (e) e->deallocate();
        return nullptr;
    }
    // The stream may hold a record of some other type; the cast then gives null and that record is
    // discarded.
    Job* job = dynamic_cast<Job*>(e);
    if (!job) {
        if (e) e->deallocate();
        return nullptr;
    }
    // The job is returned with one reference, which the caller must give back with rel_ref. Null
    // means that the decode failed or that the record was not a job, and then there is nothing to
    // release.
    job->get_ref(label);
    return job;
}
