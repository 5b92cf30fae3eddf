// The start-after-preemption coordinator: the graph, its passes and event
// handlers, and the dispatch of a start or resume (see JobStartPreempt.h).
#include "sched/JobStartPreempt.h"
#include "state/ports/TorusScheduling.h"

#include <algorithm>

#include "model/ClassRec.h"
#include "model/CmClock.h"
#include "sched/Hard.h"
#include "state/Outbound.h"
#include "sched/PlacementSupport.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "state/ports/StartCoordinator.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "model/StepVars.h"
#include "thread/LockTrace.h"
#include "util/Hashtable.h"

namespace {

// The reason text that terminate_victim passes along with each terminate order.
const char* const kReason = "Queuewright";

// Gives an empty text for a null step, so that log lines can be written without a test first. The
// cast is there because id() cannot be called on a const step.
const char* sid(const cmStep* s) { return s ? const_cast<cmStep*>(s)->id().chars() : ""; }
const char* sname(const cmStep* s) { return s ? Step::stateName(s->state) : ""; }

// Does nothing for a null step; release_step_lock has no such test and hands its argument straight
// on.
void write_lock_step(cmStep* s, const char* fn) {
    if (s) placement::lock_step_write(s, fn, __LINE__);
}

void release_step_lock(cmStep* s, const char* fn) { placement::release_step(s, fn, __LINE__); }

// True only for a step that has step variables with the coschedule flag set; a null step, or one
// without variables, counts as a single step.
bool coscheduled(cmStep* s) {
    StepVars* v = s ? s->stepVars() : nullptr;
    return v && (v->flags & StepVars::coschedule);
}

// Ends the victim by a terminate order: code 0 removes it, 1 vacates it, 2
// and 3 vacate it and put the user's or the system's hold on it.
void terminate_victim(cmState* c, cmStep* s, int code) {
    // The step leaves its queue before its flags and state change and is filed again afterwards,
    // so that it is not altered while it is still queued under the old ones. Without a state the
    // queue work and the cycle request are left out, but the order is still sent through the
    // global outbound().
    if (c) c->dequeue_step(s);
    if (code == 2) s->_flags |= cmStep::HOLD_USER;
    if (code == 3) s->_flags |= cmStep::HOLD_SYSTEM;
    s->change_state(code == 0 ? Step::REMOVE_PENDING : Step::VACATE_PENDING);
    if (c) c->enqueue_step(s);
    (c ? c->outbound() : outbound()).terminate(s, string(kReason), code);
    if (c) c->request_cycle(CycleRequest::mark);
}

// The real charge of a start or resume: the tracker takes the step's
// amounts by its method (the classes' free machines and initiators follow,
// so that later steps of the cycle fail the cheap checks once the cluster
// is full), then the step's own bookkeeping.
void charge_start(cmState& c, cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method) {
    Hashtable<string, cmMachine*> machines(19);
    // The machines are locked around the decrease alone. The same table goes to the lock and the
    // unlock call, so it has to live across both.
    PreemptResourcesTracker::lockMachinesOf(step, &machines, false);
    PreemptResourcesTracker::decreaseRealResourcesBy(step, method);
    PreemptResourcesTracker::unlockMachinesOf(&machines);
    step->increment_count(c);
}

}  // namespace

// ---- the records ----

bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a,
                                   const PreemptPendingCMStepContainer* b) const {
    // Orders the records by the address of their step and by nothing else. Two records for one
    // step therefore compare equal, which keeps the pending set at one record per step and lets
    // findPreemptPendingStep search with a temporary record.
    return reinterpret_cast<uintptr_t>(a->step) < reinterpret_cast<uintptr_t>(b->step);
}

// Whether a start need no longer wait for this victim. The flag set by the event handlers wins
// over the state, so a victim whose state has moved on since still counts as gone; so does a
// record without a step. Ended states count as well as PREEMPTED, because a victim may be removed
// or vacated rather than suspended.
bool PreemptPendingCMStepContainer::isPreempted() const {
    if (preempted) return true;
    if (!step) return true;
    switch (step->state) {
        case Step::PREEMPTED:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::VACATED:
        case Step::TERMINATED: return true;
        default: return false;
    }
}

// STARTING and RESUME_PENDING are left out on purpose: preempt() deals with those two first, by
// putting the preemption off.
bool PreemptPendingCMStepContainer::isPreemptable() const {
    return step && (step->state == Step::RUNNING || step->state == Step::PENDING);
}

void PreemptPendingCMStepContainer::lock_step() {
    write_lock_step(step, "void PreemptPendingCMStepContainer::lock_step()");
}

void PreemptPendingCMStepContainer::unlock_step() {
    release_step_lock(step, "void PreemptPendingCMStepContainer::unlock_step()");
}

// The end of the starting list stands for "no direct preemptor", so a new record begins unclaimed.
// Tests for a claim compare with starting.end(), not with null.
PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(cmStep* s, JobStartPreemptCollection& in)
    : graph(&in), step(s), directPreemptor(in.starting.end()) {}

// Orders the preemption of this victim, or puts it off while the step is still coming up. It takes
// the step's write lock itself and has to give it back on every way out. The step must not be
// null, as its state is read without a test.
void PreemptPendingCMStepContainer::preempt(const char* by) {
    lock_step();
    JobStartPreemptCollection* coll = graph;
    if (step->state == Step::STARTING || step->state == Step::RESUME_PENDING) {
        // A step that is starting or resuming cannot be preempted yet. It is noted on the
        // to-be-preempted list, and startSuccessEventHandler calls preempt() again once the step
        // has started. The flag keeps a second request from listing it twice.
        if (!onToBePreemptedList) coll->addToBePreemptedStep(this);
        unlock_step();
        return;
    }
    if (!isPreemptable()) {
        dprintfx(D_NEGOTIATE, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", sid(step), sname(step));
        unlock_step();
        return;
    }
    // Records who causes the preemption: the id given by the caller first, else the step of the
    // direct preemptor, which is why addStartingCMStep links the two before it calls this. With
    // neither, an older id is blanked, but only where the extras already exist.
    if (by)
        step->extras().preemptingStepId = string(by);
    else if (directPreemptor != coll->starting.end())
        step->extras().preemptingStepId = (*directPreemptor)->step->id();
    else if (Step::Extras* made = step->extrasMade())
        made->preemptingStepId = string("");
    // The preempt methods and the terminate codes are numbered differently. Method 2 becomes code
    // 0 (remove), method 3 becomes code 3 (vacate with the system's hold) and method 4 becomes
    // code 2 (vacate with the user's hold). Only method 0 goes through preempt_nohold instead of a
    // terminate order.
    switch (preemptMethod) {
        case 0: step->preempt_nohold(coll->state()); break;
        case 1: terminate_victim(coll->state(), step, 1); break;
        case 2: terminate_victim(coll->state(), step, 0); break;
        case 3: terminate_victim(coll->state(), step, 3); break;
        case 4: terminate_victim(coll->state(), step, 2); break;
        default: break;
    }
    dprintfx(D_NEGOTIATE, "BF PR: step preempted %s with state = %s\n", sid(step), sname(step));
    unlock_step();
}

// Cuts the link from the victim's side only. The record stays in the pending set, and the handler
// for the victim's own event deletes it once it finds no direct preemptor.
void PreemptPendingCMStepContainer::removeDirectDependency() {
    directPreemptor = graph->starting.end();
}

// Finds the start by its position and leaves the erasing to the overload below. A start that is
// not listed is logged and otherwise ignored.
void PreemptPendingCMStepContainer::removeIndirectDependency(StartingPosition s) {
    auto e = std::find(indirectPreemptors.begin(), indirectPreemptors.end(), s);
    if (e == indirectPreemptors.end()) {
        dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", sid(step), sid((*s)->step));
        return;
    }
    removeIndirectDependency(e);
}

// Logs before it erases, because the message reads the start through the iterator that the erase
// makes invalid.
void PreemptPendingCMStepContainer::removeIndirectDependency(std::list<StartingPosition>::iterator e) {
    dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n", sid(step), sid((**e)->step));
    indirectPreemptors.erase(e);
}

// Unlinks the victim from every start that waits for it indirectly; v must be the victim's own
// position in the pending set. Only the starts' lists change inside the loop, and the victim's own
// list is emptied in one go afterwards, so the walk stays valid.
void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies(PreemptPendingPosition v) {
    for (StartingPosition s : indirectPreemptors) (*s)->removeIndirectDependency(v);
    indirectPreemptors.clear();
}

void PreemptPendingCMStepContainer::print() {
    JobStartPreemptCollection* coll = graph;
    dprintfx(D_NEGOTIATE, "BF PR:     %s in state %s\n", sid(step), sname(step));
    dprintfx(D_NEGOTIATE, "BF PR:        Direct preemptor step:   %s\n",
             directPreemptor != coll->starting.end() ? sid((*directPreemptor)->step) : "(none)");
    dprintfx(D_NEGOTIATE, "BF PR:        Indirect preemptor list:\n");
    for (StartingPosition s : indirectPreemptors)
        dprintfx(D_NEGOTIATE, "BF PR:         - indirect preemptor step = %s\n", sid((*s)->step));
}

// Whether the starting step still waits for something it takes over itself: each direct victim has
// to be gone, and a torus step (mode 4) with interfering partitions also waits until these are
// free. The second test can hold a start back even when its direct list is empty.
int StartingCMStepContainer::isIndependentDirectly() {
    if (step && step->mode == 4 && !step->schedView().interfering_partitions.empty() &&
        !step->interferingPartitionsAreFree())
        return 0;
    for (PreemptPendingPosition p : direct)
        if (!(*p)->isPreempted()) return 0;
    return 1;
}

// The same test for the indirect victims, which this start waits for without being their direct
// preemptor.
int StartingCMStepContainer::isIndependentIndirectly() {
    for (PreemptPendingPosition p : indirect)
        if (!(*p)->isPreempted()) return 0;
    return 1;
}

// The gate for each dispatch out of the graph. Only an IDLE step (to be started) or a PREEMPTED
// one (to be resumed) can pass; a step in another state stays in the list until an event or the
// stuck-start pass removes it.
int StartingCMStepContainer::isIndependent() {
    if (!step || (step->state != Step::IDLE && step->state != Step::PREEMPTED)) return 0;
    return isIndependentDirectly() && isIndependentIndirectly();
}

// Deletes the records of the direct victims that are gone and keeps those still awaited. The extra
// of this start is worked out from its container, so callers that give the extra back do so before
// calling this, while the list is still complete.
void StartingCMStepContainer::removePreemptSuccessDirectDependencies() {
    JobStartPreemptCollection* coll = graph;
    for (auto it = direct.begin(); it != direct.end();) {
        PreemptPendingPosition v = *it;
        PreemptPendingCMStepContainer* victim = *v;
        if (!victim->isPreempted()) {
            ++it;
            continue;
        }
        dprintfx(D_NEGOTIATE, "BF PR:   removing direct preempt dependency %s\n", sid(victim->step));
        // All references to the record go before the record does: the other starts' indirect
        // lists, the to-be-preempted list, the pending set and this list. The set's ordering reads
        // the step through the pointer, so a record deleted while still in the set would break
        // later searches.
        victim->removeIndirectPreemptorDependencies(v);
        auto listed = coll->findToBePreemptedStep(victim);
        if (listed != coll->toBePreempted.end()) coll->toBePreempted.erase(listed);
        coll->preemptPending.erase(v);
        it = direct.erase(it);
        delete victim;
    }
}

// Unlinks the start from both kinds of victims; p must be its own position and still valid, since
// the victims' lists are searched for it. Victims already gone are deleted first. The others stay
// in the pending set without a direct preemptor, so their preemption runs its course although this
// start no longer waits for it.
void StartingCMStepContainer::removeAllDependencies(StartingPosition p) {
    removePreemptSuccessDirectDependencies();
    for (PreemptPendingPosition v : direct) (*v)->removeDirectDependency();
    for (PreemptPendingPosition v : indirect) (*v)->removeIndirectDependency(p);
    direct.clear();
    indirect.clear();
}

// Drops one victim from the start's side only; the caller takes care of the victim's list.
// Position v must still be valid, as both log lines read the step through it.
void StartingCMStepContainer::removeIndirectDependency(PreemptPendingPosition v) {
    auto it = std::find(indirect.begin(), indirect.end(), v);
    if (it == indirect.end()) {
        dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n", sid(step),
                 sid((*v)->step));
        return;
    }
    dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n", sid(step), sid((*v)->step));
    indirect.erase(it);
}

// Lists the direct victims only; the indirect ones do not appear in the step's wait list.
void StartingCMStepContainer::buildPreemptWaitList(Vector<string>* list) {
    list->clear();
    for (PreemptPendingPosition v : direct) list->insert((*v)->step->id());
}

void StartingCMStepContainer::print() {
    if (!dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG)) return;
    dprintfx(D_NEGOTIATE, "BF PR: starting step %s in %s\n", sid(step), sname(step));
    dprintfx(D_NEGOTIATE, "BF PR:   direct dep list:\n");
    for (PreemptPendingPosition v : direct) (*v)->print();
    dprintfx(D_NEGOTIATE, "BF PR:   indirect dep list:\n");
    for (PreemptPendingPosition v : indirect) (*v)->print();
}

// Locks the direct victims while the extra of this start is worked out. The except step is left
// out, as the event handlers do for the step whose event they are handling. unlock_p_steps has to
// get the same except and an unchanged direct list, or locks and releases no longer match.
void StartingCMStepContainer::lock_p_steps(cmStep* except) {
    for (PreemptPendingPosition v : direct)
        if ((*v)->step != except) (*v)->lock_step();
}

void StartingCMStepContainer::unlock_p_steps(cmStep* except) {
    for (PreemptPendingPosition v : direct)
        if ((*v)->step != except) (*v)->unlock_step();
}

void StartingCMStepContainer::lock_step(cmStep* except) {
    if (step != except) write_lock_step(step, "void StartingCMStepContainer::lock_step(cmStep*)");
}

void StartingCMStepContainer::unlock_step(cmStep* except) {
    if (step != except) release_step_lock(step, "void StartingCMStepContainer::unlock_step(cmStep*)");
}

// ---- the graph ----

Hard* JobStartPreemptCollection::hard() { return dynamic_cast<Hard*>(scheduler); }

cmState* JobStartPreemptCollection::state() { return scheduler ? scheduler->state() : nullptr; }

namespace {

// The graph as its state reaches it.
class CollectionCoordinator : public StartCoordinator {
public:
    explicit CollectionCoordinator(JobStartPreemptCollection& graph) : graph_(graph) {}
    JobStartPreemptCollection& graph() const { return graph_; }

    void lock(const char* fn) override { write_lock(graph_.lock, fn, "JobStartPreemptCollection"); }
    void unlock(const char* fn) override { release_lock(graph_.lock, fn, "JobStartPreemptCollection"); }
    void step_started(cmStep* step) override { graph_.startSuccessEventHandler(step); }
    // The step's resources are dealt with before the graph hears of the preemption, because the
    // handler may dispatch the waiting start at once.
    void step_preempted(cmStep* step) override {
        step->preempt_used_resources(graph_.state());
        graph_.preemptSuccessEventHandler(step);
    }
    // The end of a step is handled in two halves around refile(). The first half settles the
    // virtual bookings and picks the start concerned; the second dispatches that start or books
    // its extra again, by then with the ended step filed anew. The position has to stay valid
    // across refile().
    void step_ended(cmStep* step, const std::function<void()>& refile) override {
        StartingPosition position = graph_.terminateSuccessEventHandler(step);
        refile();
        graph_.postTerminateSuccessEventHandler(step, position);
    }
    string preempt_invading_steps(cmState& state, cmReservation* reservation) override {
        return graph_.preemptInvadingSteps(state, reservation);
    }

private:
    JobStartPreemptCollection& graph_;
};

}  // namespace

JobStartPreemptCollection::JobStartPreemptCollection(Scheduler* owner)
    : scheduler(owner), coordinator_(new CollectionCoordinator(*this)) {}

JobStartPreemptCollection::~JobStartPreemptCollection() = default;

// Finds the graph through the coordinator registered in the state. The result is null when none is
// registered or when it is of another class.
JobStartPreemptCollection* JobStartPreemptCollection::of(const cmState& state) {
    auto* c = dynamic_cast<CollectionCoordinator*>(state.start_coordinator);
    return c ? &c->graph() : nullptr;
}

void JobStartPreemptCollection::addStartingCMStep(cmStep* step) {
    std::vector<cmStep*> none, also_none;
    addStartingCMStep(step, none, also_none);
}

// Takes a step that has been given its place. With nothing to wait for, it is dispatched at once
// and never enters the graph. Otherwise it is linked with its victims, the direct ones are ordered
// to be preempted, and the extra it needs beyond them is booked in the virtual resources.
void JobStartPreemptCollection::addStartingCMStep(cmStep* step, std::vector<cmStep*>& direct,
                                                  std::vector<cmStep*>& indirect) {
    dprintfx(D_PERF_DETAIL, "addStartingCMStep: Entered\n");
    dprintfx(D_NEGOTIATE, "BF PR: addStartingCMStep(%s)\n", sid(step));
    if (!step->preempt_dependency && direct.empty() && indirect.empty() &&
        step->schedView().interfering_partitions.empty()) {
        // The caller must already hold the step's lock here, since this dispatch locks only the
        // other members of a coschedule set.
        dispatchStartCMStepTransaction(step);
        dprintfx(D_PERF_DETAIL, "addStartingCMStep: Exiting(%d)\n", __LINE__);
        return;
    }
    step->starting = 1;
    auto* c = new StartingCMStepContainer;
    c->graph = this;
    c->step = step;
    // The method follows the state of the starting step, not that of its victims: SUSPEND when it
    // is itself a preempted step waiting to resume, else TERMINATE.
    c->method = step->state == Step::PREEMPTED ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
    c->created = cmclock::now();
    const StartingPosition p = insertStartingCMStepContainer(c);
    for (cmStep* v : direct) {
        PreemptPendingPosition pp = getPreemptPendingCMStepContainer(v);
        PreemptPendingCMStepContainer* P = *pp;
        c->direct.push_back(pp);
        // Set before preempt(nullptr) below, which reads the id of the preempting step through
        // this link.
        P->directPreemptor = p;
        int type = 1, method = 0;
        // The victim's method changes only when a rule for this pair of steps exists; without one
        // the record keeps the method it already has.
        if (step->getPreemptRuleForStep(v, type, method)) P->preemptMethod = method;
        P->preempt(nullptr);
    }
    for (cmStep* v : indirect) {
        PreemptPendingPosition pp = getPreemptPendingCMStepContainer(v);
        c->indirect.push_back(pp);
        (*pp)->indirectPreemptors.push_back(p);
    }
    // The preempt calls above lock each victim on their own, so the victims are locked together
    // only after that loop has ended.
    c->lock_p_steps(nullptr);
    PreemptResourcesTracker::decreaseVirtualResourcesByExtra(c);
    c->unlock_p_steps(nullptr);
    step->not_waiting_for_preempt = false;
    dprintfx(D_PERF_DETAIL, "addStartingCMStep: Exiting(%d)\n", __LINE__);
}

// Gives the record of a victim and makes one when there is none. A victim shared by several starts
// thus has a single record, which carries the links to all of them.
PreemptPendingPosition JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep* step) {
    PreemptPendingPosition found = findPreemptPendingStep(step);
    if (found != preemptPending.end()) return found;
    return preemptPending.insert(new PreemptPendingCMStepContainer(step, *this)).first;
}

// New starts go to the front, so the passes visit the youngest first. The position returned is
// kept in the victims' records as their link to the start, so it has to remain valid while other
// starts come and go.
StartingPosition JobStartPreemptCollection::insertStartingCMStepContainer(StartingCMStepContainer* c) {
    return starting.insert(starting.begin(), c);
}

StartingPosition JobStartPreemptCollection::findStartingStep(cmStep* step) {
    return std::find_if(starting.begin(), starting.end(),
                        [step](StartingCMStepContainer* c) { return c && c->step == step; });
}

StartingPosition JobStartPreemptCollection::findStartingStep(StartingCMStepContainer* c) {
    return findStartingStep(c ? c->step : nullptr);
}

// A temporary record with the same step is enough for the search, because the set compares nothing
// but the step's address.
PreemptPendingPosition JobStartPreemptCollection::findPreemptPendingStep(cmStep* step) {
    PreemptPendingCMStepContainer probe(step, *this);
    return preemptPending.find(&probe);
}

PreemptPendingPosition JobStartPreemptCollection::findPreemptPendingStep(PreemptPendingCMStepContainer* c) {
    return preemptPending.find(c);
}

std::vector<PreemptPendingCMStepContainer*>::iterator JobStartPreemptCollection::findToBePreemptedStep(cmStep* step) {
    return std::find_if(toBePreempted.begin(), toBePreempted.end(),
                        [step](PreemptPendingCMStepContainer* c) { return c->step == step; });
}

std::vector<PreemptPendingCMStepContainer*>::iterator JobStartPreemptCollection::findToBePreemptedStep(
    PreemptPendingCMStepContainer* c) {
    return findToBePreemptedStep(c->step);
}

// Keeps one entry per step: a duplicate is logged and dropped. The entry is a plain pointer, so it
// has to leave the list before its record is deleted.
void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer* c) {
    if (findToBePreemptedStep(c) != toBePreempted.end()) {
        dprintfx(D_ALWAYS, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n", sid(c->step));
        return;
    }
    toBePreempted.push_back(c);
    c->onToBePreemptedList = true;
    dprintfx(D_FULLDEBUG, "BF PR: add step %s to the to-be-preempted list\n", sid(c->step));
}

void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer* c) {
    const int old_size = static_cast<int>(toBePreempted.size());
    auto it = findToBePreemptedStep(c);
    const bool found = it != toBePreempted.end();
    if (found) toBePreempted.erase(it);
    dprintfx(D_FULLDEBUG, "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
             sid(c->step), found ? "" : "not ", old_size, static_cast<int>(toBePreempted.size()));
}

// Called off from outside: a step that is already up or coming up is preempted as a victim, while
// an IDLE or PREEMPTED one needs no order. In each case the start leaves the graph and c is
// deleted.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer* c) {
    cmStep* s = c->step;
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", sid(s));
    switch (s->state) {
        case Step::RUNNING:
        case Step::PENDING:
        case Step::STARTING:
        case Step::RESUME_PENDING: (*getPreemptPendingCMStepContainer(s))->preempt(nullptr); break;
        case Step::IDLE:
        case Step::PREEMPTED: break;
        default:
            dprintfx(D_NEGOTIATE, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", sid(s), sname(s));
    }
    removeStartingCMStep(c);
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* c) {
    removeStartingCMStep(c, findStartingStep(c));
}

// Takes a start out without dispatching it and resets the waiting marks of its step. The virtual
// extra is not given back here; callers that have to undo it do so beforehand. The container is
// deleted, so c must not be used afterwards.
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* c, StartingPosition p) {
    if (c->step) {
        c->step->starting = 0;
        c->step->clearPreemptWaitList();
        c->step->not_waiting_for_preempt = true;
    }
    if (p != starting.end()) {
        // The links go before the position is erased, because the victims look the start up by p.
        c->removeAllDependencies(p);
        starting.erase(p);
    }
    delete c;
}

// Returns the number of direct victims the step waits for. A step with no start in the graph gets
// an emptied list and 0.
int JobStartPreemptCollection::buildPreemptWaitList(cmStep* step) {
    StartingPosition p = findStartingStep(step);
    if (p == starting.end()) {
        step->clearPreemptWaitList();
        step->not_waiting_for_preempt = true;
        return 0;
    }
    return buildPreemptWaitList(*p);
}

int JobStartPreemptCollection::buildPreemptWaitList(StartingCMStepContainer* c) {
    c->buildPreemptWaitList(&c->step->startTexts().preempt_wait_list);
    c->step->not_waiting_for_preempt = true;
    return c->step->startTextsView().preempt_wait_list.size();
}

void JobStartPreemptCollection::print() {
    dprintfx(D_NEGOTIATE, "BF PR: StartingSet: \n");
    for (StartingCMStepContainer* c : starting) c->print();
    dprintfx(D_NEGOTIATE, "BF PR: PreemptPendingSet: \n");
    for (PreemptPendingCMStepContainer* p : preemptPending) p->print();
}

// ---- passes ----

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
    static const char* const fn = "void JobStartPreemptCollection::removePreemptSuccessCMSteps()";
    dprintfx(D_NEGOTIATE, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
    // Runs before the lock is taken here, as it takes and releases the graph's lock itself. Starts
    // that can go now leave the list, and no extra is booked for them below.
    startStartableCMSteps();
    write_lock(lock, fn, "JobStartPreemptCollection");
    // The cycle's virtual spaces start from the real amounts, so what the
    // last cycle booked for the waiting starts is gone: every start books
    // its extra again, net of the victims still holding theirs.  (Giving
    // the old extra back first would free what nobody holds any more.)
    for (StartingCMStepContainer* c : starting) {
        bool any = false;
        for (PreemptPendingPosition v : c->direct) any = any || (*v)->isPreempted();
        if (any) {
            c->removePreemptSuccessDirectDependencies();
            c->step->not_waiting_for_preempt = false;
        }
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(c, nullptr);
    }
    release_lock(lock, fn, "JobStartPreemptCollection");
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
    static const char* const fn = "void JobStartPreemptCollection::removeStuckStartingCMSteps()";
    const long now = cmclock::now();
    dprintfx(D_NEGOTIATE, "BF PR: removeStuckStartingCMSteps()\n");
    write_lock(lock, fn, "JobStartPreemptCollection");
    for (auto it = starting.begin(); it != starting.end();) {
        // Taken before the removal, which erases the current position. The startable pass below
        // does the same.
        auto next = std::next(it);
        StartingCMStepContainer* c = *it;
        // The comparison is strict: a start as old as the limit stays, and one second of the clock
        // more removes it.
        if (c->created + kStuckStartLimit < now) {
            dprintfx(D_NEGOTIATE, "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n",
                     sid(c->step), static_cast<int>(c->created), static_cast<int>(now),
                     static_cast<int>(now - c->created), static_cast<int>(kStuckStartLimit));
            removeStuckStartingCMStep(it);
        }
        it = next;
    }
    release_lock(lock, fn, "JobStartPreemptCollection");
}

// Gives up a start that waited too long. The extra goes back while the container still has all its
// direct victims, then the container is deleted; s is kept aside because it is needed after that.
// Only an IDLE step loses its placement: a PREEMPTED one waiting to resume keeps its machines.
void JobStartPreemptCollection::removeStuckStartingCMStep(StartingPosition p) {
    StartingCMStepContainer* c = *p;
    cmStep* s = c->step;
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(c, nullptr);
    c->removePreemptSuccessDirectDependencies();
    removeStartingCMStep(c, p);
    if (s && s->state == Step::IDLE)
        if (Hard* h = hard()) {
            write_lock_step(s, "void JobStartPreemptCollection::removeStuckStartingCMStep()");
            h->virtual_unassign_step(s);
            release_step_lock(s, "void JobStartPreemptCollection::removeStuckStartingCMStep()");
        }
}

void JobStartPreemptCollection::startStartableCMSteps() {
    static const char* const fn = "void JobStartPreemptCollection::startStartableCMSteps()";
    dprintfx(D_NEGOTIATE, "BF PR: startStartableCMSteps()\n");
    write_lock(lock, fn, "JobStartPreemptCollection");
    for (auto it = starting.begin(); it != starting.end();) {
        auto next = std::next(it);
        if ((*it)->isIndependent()) {
            dprintfx(D_NEGOTIATE, "BF PR:   starting startable step %s\n", sid((*it)->step));
            startStartableCMStep(it, nullptr);
        }
        it = next;
    }
    release_lock(lock, fn, "JobStartPreemptCollection");
}

// Both halves in one go, for when nothing has to happen between them. The end of a step calls them
// separately, with the refiling in between. The start is deleted afterwards, so p is no longer
// valid.
void JobStartPreemptCollection::startStartableCMStep(StartingPosition p, cmStep* except) {
    pullOutStartableCMStep(*p, except);
    dispatchStartableCMStep(p);
}

// Gives the extra back first and drops the victims that are gone second, since the extra depends
// on them. The start itself stays in the list, so that dispatchStartableCMStep can still be called
// with its position.
void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* c, cmStep* except) {
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(c, except);
    c->removePreemptSuccessDirectDependencies();
    c->step->clearPreemptWaitList();
    c->step->not_waiting_for_preempt = true;
}

// Sends the order and then takes the start out of the graph whether or not the order could be
// sent. The victims forget p before it is erased; a victim still listed keeps its record but no
// longer names this start.
void JobStartPreemptCollection::dispatchStartableCMStep(StartingPosition p) {
    StartingCMStepContainer* c = *p;
    dispatchStartCMStepTransactionWithLocking(c->step);
    for (PreemptPendingPosition v : c->indirect) {
        auto& list = (*v)->indirectPreemptors;
        auto e = std::find(list.begin(), list.end(), p);
        if (e != list.end()) list.erase(e);
    }
    for (PreemptPendingPosition v : c->direct) (*v)->removeDirectDependency();
    starting.erase(p);
    delete c;
}

// ---- events ----

namespace {

// The indirect preemptors of a victim that is gone forget it; those that
// wait for nothing more start.
void release_indirect_preemptors(JobStartPreemptCollection* coll, PreemptPendingPosition pp, cmStep* step) {
    PreemptPendingCMStepContainer* P = *pp;
    for (auto e = P->indirectPreemptors.begin(); e != P->indirectPreemptors.end();) {
        auto next = std::next(e);
        StartingPosition s = *e;
        (*s)->removeIndirectDependency(pp);
        // Both links are cut before the start may be dispatched. The dispatch erases the start
        // from the lists of the victims it still names, and this victim's list is the one being
        // walked here. It also deletes the start, so s is not used after that.
        P->removeIndirectDependency(e);
        if ((*s)->isIndependent())
            coll->startStartableCMStep(s, step);
        else
            (*s)->step->not_waiting_for_preempt = false;
        e = next;
    }
}

// A step that is no victim left the running: when it was waiting to start,
// its start is dropped (and its booking undone unless a preemption already
// released what it held).
void drop_starting(JobStartPreemptCollection* coll, cmStep* step) {
    StartingPosition sp = coll->findStartingStep(step);
    if (sp == coll->starting.end()) {
        dprintfx(D_NEGOTIATE, "BF PR:   step %s state %s not found in preempt pending or starting lists\n", sid(step),
                 sname(step));
        return;
    }
    dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in starting list\n", sid(step), sname(step));
    // Comes before the removal, which deletes the container that the extra is worked out from.
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(*sp, step);
    coll->removeStartingCMStep(*sp, sp);
    if (!step->resources_preempted)
        if (Hard* h = coll->hard()) h->virtual_unassign_step(step);
}

}  // namespace

// A victim has been suspended. If a start claims it directly, that start goes when this was the
// last thing it waited for. Say A and B are its direct victims: after A's event it only has its
// waiting mark changed, and after B's it is dispatched. Without a direct preemptor the record is
// finished with, and the indirect waiters are released.
void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* step) {
    dprintfx(D_NEGOTIATE, "BF PR: preemptSuccessEventHandler(%s)\n", sid(step));
    PreemptPendingPosition pp = findPreemptPendingStep(step);
    if (pp != preemptPending.end()) {
        PreemptPendingCMStepContainer* P = *pp;
        dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", sid(step), sname(step));
        P->preempted = true;
        removeToBePreemptedStep(P);
        if (P->directPreemptor != starting.end()) {
            StartingPosition S = P->directPreemptor;
            if ((*S)->isIndependent())
                startStartableCMStep(S, step);
            else
                (*S)->step->not_waiting_for_preempt = false;
        } else {
            release_indirect_preemptors(this, pp, step);
            preemptPending.erase(pp);
            delete P;
        }
        return;
    }
    drop_starting(this, step);
}

// First half of the end of a step; the result tells postTerminateSuccessEventHandler which start
// to go on with. The end position means there is nothing left to do, either because the indirect
// waiters were already served or because the step was no victim.
StartingPosition JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* step) {
    PreemptPendingPosition pp = findPreemptPendingStep(step);
    dprintfx(D_NEGOTIATE, "BF PR: terminateSuccessEventHandler(%s)\n", sid(step));
    if (pp != preemptPending.end()) {
        PreemptPendingCMStepContainer* P = *pp;
        dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", sid(step), sname(step));
        P->preempted = true;
        removeToBePreemptedStep(P);
        if (P->directPreemptor == starting.end()) {
            release_indirect_preemptors(this, pp, step);
            preemptPending.erase(pp);
            delete P;
            return starting.end();
        }
        StartingPosition S = P->directPreemptor;
        StartingCMStepContainer* sc = *S;
        // Either way the extra has been given back and the gone victims dropped when this returns,
        // but nothing is dispatched yet. With victims A and B, A's end takes the second branch and
        // the extra is booked again for B alone in the second half; B's end takes the first branch
        // and the start is dispatched there.
        if (sc->isIndependent()) {
            pullOutStartableCMStep(sc, step);
        } else {
            sc->lock_p_steps(step);
            PreemptResourcesTracker::increaseVirtualResourcesByExtra(sc);
            sc->unlock_p_steps(step);
            sc->removePreemptSuccessDirectDependencies();
            sc->step->not_waiting_for_preempt = false;
        }
        return S;
    }
    drop_starting(this, step);
    return starting.end();
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* step, StartingPosition p) {
    if (p == starting.end()) return;
    StartingCMStepContainer* c = *p;
    // Tested again, because the refiling in between may have changed the answer. Both outcomes fit
    // what the first half left behind: with the extra given back, the start can either go or book
    // it again for the victims still listed.
    if (c->isIndependent()) {
        dispatchStartableCMStep(p);
        return;
    }
    c->lock_p_steps(step);
    PreemptResourcesTracker::decreaseVirtualResourcesByExtra(c);
    c->unlock_p_steps(step);
}

// Carries out a preemption that preempt() had put off while the step was starting. The entry is
// taken off the list before the new attempt. A step that is not on the list needs nothing.
void JobStartPreemptCollection::startSuccessEventHandler(cmStep* step) {
    if (toBePreempted.empty()) return;
    dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", sid(step),
             static_cast<int>(toBePreempted.size()));
    auto it = findToBePreemptedStep(step);
    if (it == toBePreempted.end()) return;
    PreemptPendingCMStepContainer* P = *it;
    toBePreempted.erase(it);
    dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler() will preempt %s\n", sid(step));
    P->preempt(nullptr);
}

// ---- the dispatch ----

void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep* step) {
    static const char* const fn = "void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep*)";
    placement::lock_step_promotable(step, fn, __LINE__);
    dispatchStartCMStepTransaction(step);
    placement::release_step(step, fn, __LINE__);
}

void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* step) {
    static const char* const fn = "void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*)";
    if (!coscheduled(step)) {
        dispatchStartSingleCMStepTransaction(step);
        return;
    }
    // One dispatch sends the whole coschedule set. The set may contain the step itself, whose lock
    // is already held, so only the others are locked and released in the loop.
    for (cmStep* s : step->coscheduleSet()) {
        if (s != step) placement::lock_step_promotable(s, fn, __LINE__);
        dispatchStartSingleCMStepTransaction(s);
        if (s != step) placement::release_step(s, fn, __LINE__);
    }
}

// Sends one step its start or resume order. In turn it clears the waiting marks, checks the
// machines, boots a torus partition if there is one, then changes the step and charges the real
// resources. An early return sends no order, and a step that was to start then loses its placement
// if a check of its machines or partition failed.
void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* step) {
    static const char* const kSingleSig = "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";
    {
        placement::ExclusiveHold hold(step, kSingleSig);
        step->starting = 0;
        step->clearPreemptWaitList();
        step->not_waiting_for_preempt = true;
    }
    // Settled once here, because the resume branch below moves the step out of PREEMPTED.
    const bool resume = step->state == Step::PREEMPTED;
    dprintfx(D_FULLDEBUG, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", sid(step));
    Hard* h = hard();
    if (h && !h->verify_assigned_resources(step)) {
        string text = string::format("Step %s could not be started: a machine assigned to it is gone.\n", sid(step));
        step->messages(text);
        // Only a fresh start has its placement undone. A step to be resumed stays PREEMPTED with
        // its machines.
        if (!resume) h->virtual_unassign_step(step);
        return;
    }
    cmState* c = state();
    // A placement that gave the step no machine starts nothing.
    if (!c || step->run_mach_count <= 0) return;
    // A query may be encoding the step on another thread: what already
    // holds its value is not written again.
    if (step->mplID() != 0) step->mplID(0);
    if (!resume) {
        // A torus step's partition is written to the control system and
        // booted first; one that cannot be sends the step back to idle.
        if (step->mode == 4 && c->vx_scheduling && step->schedView().torus_partition) {
            string message;
            int rc = 0;
            {
                // The partition's name is written into what a job query
                // encodes beside this thread.
                placement::ExclusiveHold hold(step, kSingleSig);
                rc = c->vx_scheduling->dispatchPartition(step, message);
                // Why the partition could not be written or booted, for the
                // job query (the next pass hands it on).
                step->sched().vx_dispatch_error = rc != 0 ? message : string("");
                if (rc != 0) step->messages(message);
            }
            if (rc != 0) {
                if (h) h->virtual_unassign_step(step);
                return;
            }
        }
        placement::ExclusiveHold hold(step, kSingleSig);
        c->start_step(step);
        // The server path keeps its order here (the machines' load moves
        // with their own reports), as for every other start.
        charge_start(*c, step, PreemptResourcesTracker::ASSIGN_STEP);
        return;
    }
    {
        placement::ExclusiveHold hold(step, kSingleSig);
        // The step leaves the queue before its state changes and is filed again under
        // RESUME_PENDING, the same order terminate_victim keeps.
        c->dequeue_step(step);
        if (Step::Extras* made = step->extrasMade())
            if (!made->preemptingStepId.empty()) made->preemptingStepId = string("");
        if (step->state != Step::RESUME_PENDING) step->change_state(Step::RESUME_PENDING);
        c->enqueue_step(step);
        // Cleared before the charge, as the step is about to hold its resources again;
        // drop_starting reads this mark to decide whether there is a placement to undo.
        step->resources_preempted = false;
        charge_start(*c, step, PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP);
    }
    // The order is sent after the block above has given up its exclusive hold, when the step is
    // already filed as RESUME_PENDING and charged.
    cmMachine* sd = dynamic_cast<cmMachine*>(step->schedd_machine);
    if (!sd)
        dprintfx(D_ALWAYS, "Step %s has no scheduling daemon to send its resume order to.\n", sid(step));
    else
        c->outbound().resume(sd, step);
}
