// The step's relation to reservations, its machines and torus partition,
// whether it may be scheduled or preempt, and its top-dog data.
#include <climits>
#include <cstdio>
#include <ctime>
#include <new>

#include "model/ClassRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/RecordEnv.h"
#include "model/cmStep.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VxPartition.h"
#include "thread/LockTrace.h"
#include "util/VirtualSpaces.h"

namespace {

// The reserved start time of a top dog (the scheduler that made it answers).
long top_dog_start(const RecordEnv& env, const TopDog* td) {
    // With no placement set the answer is 0, which a caller cannot tell from a real start time of
    // 0.
    PlacementQueries* p = env.placement;
    return p ? p->top_dog_start(td) : 0;
}

// States in which a dispatched step still holds its machines.
bool running_like(int s) {
    // IDLE and PREEMPTED are not in the list, so for such a step overlapWithReservation answers
    // false without reading a reservation.
    return s == Step::PENDING || s == Step::STARTING || s == Step::RUNNING || s == Step::COMPLETE_PENDING ||
           s == Step::REJECT_PENDING || s == Step::REMOVE_PENDING || s == Step::VACATE_PENDING ||
           s == Step::PREEMPT_PENDING || s == Step::RESUME_PENDING;
}

// The step's end for the overlap tests; 0x7fffffff when the sum overflows.
int32_t overlap_end(int32_t expected_end, int add_time) {
    // The sum is made in 64 bits because a 32-bit one could overflow: 2147483000 + 1000 gives
    // 2147484000, which is above 2147483647, so that limit is returned. A negative sum also
    // becomes the limit, so the step is then taken to end as late as possible.
    const int64_t e = static_cast<int64_t>(expected_end) + add_time;
    return e > INT32_MAX || e < 0 ? INT32_MAX : static_cast<int32_t>(e);
}

// An empty list on either side never meets, which leaves the decision to the partition test in
// both callers.
bool names_meet(const Vector<string>& names, const Vector<string>& reserved) {
    for (int i = 0; i < names.size(); ++i)
        for (int j = 0; j < reserved.size(); ++j)
            if (names[i] == reserved[j]) return true;
    return false;
}

bool listed(const Vector<string>& ids, const string& id) {
    for (int i = 0; i < ids.size(); ++i)
        if (ids[i] == id) return true;
    return false;
}

// Whether the step's partition and the reserved one share a torus
// component: a wire, a BP that either takes whole, or a node card.  The
// partitions a reservation holds have no name of their own in the control
// system, so the names alone do not tell.
bool partitions_meet(Context* step_partition, VxPartition* reserved) {
    // A step with no partition, or one of another type, gives null here, and the machine names
    // alone then decide the overlap.
    VxPartition* own = dynamic_cast<VxPartition*>(step_partition);
    if (!own || !reserved) return false;
    if (own->overlapWith(reserved)) return true;
    for (int i = 0; i < own->wireIds.size(); ++i)
        if (listed(reserved->wireIds, own->wireIds[i])) return true;
    for (int i = 0; i < own->bpIds.size(); ++i) {
        if (!listed(reserved->bpIds, own->bpIds[i])) continue;
        // An empty card list means that side takes the whole BP, so the shared BP is enough. When
        // both sides list cards, a card must be common to both: on one BP, cards a and b against
        // card c do not meet, but against b they do.
        if (own->nodeCardIds.size() == 0 || reserved->nodeCardIds.size() == 0) return true;
        for (int k = 0; k < own->nodeCardIds.size(); ++k)
            if (listed(reserved->nodeCardIds, own->nodeCardIds[k])) return true;
    }
    return false;
}

}  // namespace

// Tests a step that holds machines against the whole reservation index. The machine names come
// from the run list, and the end time is stretched by add_time, so a caller can ask whether a
// longer run would still fit.
bool cmStep::overlapWithReservation(int add_time) {
    static const char* const fn = "bool cmStep::overlapWithReservation(int)";
    if (!running_like(state)) return false;
    if (run_mach_count > 0)
        dprintfx(D_RESERVATION, "RES: %s: step %s is running on %d machines. add_time=%d.\n", fn, id().chars(),
                 run_mach_count, add_time);
    Vector<string> names(0, 5);
    for (int i = 0; run_mach && i < run_mach_count; ++i)
        if (run_mach[i]) names.insert(run_mach[i]->name());
    const int32_t end = overlap_end(end_time, add_time);
    RecordQueries* q = env().queries;
    BTreeManager<cmReservation, string>* reservations = q ? q->reservation_index() : nullptr;
    // This exit has to stay ahead of read_lock, since the only release comes after the scan.
    if (!reservations) return false;
    BTreeManager<cmReservation, string>& index = *reservations;
    read_lock(index.lock(), fn, "global_reservation_path.lock");
    BTreeManager<cmReservation, string>::path_buffer path(0, 5);
    // The scan callback captures nothing, so its input and its result travel through the void
    // pointer to this struct. It lives on the stack, which is enough because it is read again as
    // soon as the scan returns.
    struct Walk {
        cmStep* step;
        const Vector<string>* names;
        int32_t end;
        const char* fn;
        bool hit;
    } walk{this, &names, end, fn, false};
    index.do_scan(
        path,
        [](cmReservation* r, void* a, void*) {
            Walk* w = static_cast<Walk*>(a);
            // The callback returns no value that could end the scan, so after the first hit the
            // remaining reservations are visited but passed over here.
            if (w->hit) return;
            if (r->state == Reservation::ACTIVE_SHARED || r->state == Reservation::CANCEL ||
                r->state == Reservation::COMPLETE) {
                dprintfx(D_RESERVATION, "RES: Skip reservation %s which is in the %s state.\n",
                         r->reservation_id.chars(), reservation_state(r->state));
                return;
            }
            if (r->reservation_id == w->step->extrasView().requested_reservation_id) {
                dprintfx(D_RESERVATION, "RES: Skip reservation %s to which step %s belongs.\n",
                         r->reservation_id.chars(), w->step->id().chars());
                return;
            }
            if (r->startTime >= w->end) return;
            dprintfx(D_RESERVATION, "RES: reservation %s start time %d.\n", r->reservation_id.chars(), r->startTime);
            if (names_meet(*w->names, r->reserved_nodes)) {
                dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", w->fn,
                         w->step->id().chars(), r->reservation_id.chars());
                w->hit = true;
            } else if (partitions_meet(w->step->schedView().torus_partition, r->reservationVxPartition())) {
                dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s over VX resources.\n", w->fn,
                         w->step->id().chars(), r->reservation_id.chars());
                w->hit = true;
            }
        },
        &walk, nullptr);
    release_lock(index.lock(), fn, "global_reservation_path.lock");
    return walk.hit;
}

// Tests the step against one given reservation and, unlike overlapWithReservation, takes no index
// lock and does not look at the step's own state. The cheap refusals come first: reservation
// state, then membership, then time. Only after them are machine names and, last, partitions
// compared.
bool cmStep::overlapWith(cmReservation* r, int add_time) {
    static const char* const fn = "bool cmStep::overlapWith(cmReservation*, int)";
    if (!r) return false;
    dprintfx(D_RESERVATION, "RES: %s: step %s has %d machines. add_time=%d.\n", fn, id().chars(), run_mach_count,
             add_time);
    Vector<string> names(0, 5);
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = nodes.list().next(nc)) {
        for (auto* link = node->machines.list().get_head(); link; link = link->next)
            if (link->elem && link->elem->object) names.insert(link->elem->object->name());
    }
    // A step whose nodes no longer list their machines (a step known from
    // its reports alone) runs where its run list says.
    for (int i = 0; names.size() == 0 && run_mach && i < run_mach_count; ++i)
        if (run_mach[i]) names.insert(run_mach[i]->name());
    const int32_t end = overlap_end(end_time, add_time);
    if (r->state == Reservation::ACTIVE_SHARED || r->state == Reservation::CANCEL ||
        r->state == Reservation::COMPLETE) {
        dprintfx(D_RESERVATION, "RES: Ignore overlap with reservation %s which is in the %s state.\n",
                 r->reservation_id.chars(), reservation_state(r->state));
        return false;
    }
    // A step may run inside the reservation it asked for or the one it is bound to, so neither
    // counts as a conflict.
    if (r->reservation_id == extrasView().requested_reservation_id ||
        r->reservation_id == extrasView().reservation_id) {
        dprintfx(D_RESERVATION, "RES: Ignore overlap with reservation %s to which step %s belongs.\n",
                 r->reservation_id.chars(), id().chars());
        return false;
    }
    if (end < r->startTime) {
        dprintfx(D_RESERVATION, "RES: reservation %s start time = %d, greater than step end time %d\n",
                 r->reservation_id.chars(), r->startTime, end);
        return false;
    }
    if (names_meet(names, r->reserved_nodes)) {
        dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", fn, id().chars(),
                 r->reservation_id.chars());
        return true;
    }
    if (partitions_meet(schedView().torus_partition, r->reservationVxPartition())) {
        dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s over VX resources.\n", fn,
                 id().chars(), r->reservation_id.chars());
        return true;
    }
    return false;
}

// Empties the machine list of each node but keeps the nodes. The first machine is fetched anew on
// each turn, so no cursor points into a list that is being changed. transformStep relies on this
// to undo a placement.
void cmStep::removeMachines() {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = nodes.list().next(nc)) {
        while (QwMachine* m = node->firstMachine()) node->removeMachine(m);
    }
}

// Gives the usage one adapter entry per initiator of the node, all naming the machine adapter
// whose interface carries the step's host name. It returns false, with nothing added, when an
// argument is null or no such interface exists.
bool cmStep::addIPAdapter(Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    if (!node || !machine || !usage) return false;
    int index = 0;
    // Finds the node's position in the step by counting; a node that is not in the list yields the
    // node count.
    for (UiLink<Node>* l = nodes.list().get_head(); l && l->elem != node; l = l->next) ++index;
    const int h = host_list_index(index);
    const Vector<string>& hosts = schedView().host_list;
    // The host list decides the interface name only if it is filled and the mapped index lies
    // inside it. With 3 hosts, an index of 2 takes the last one, while 3 or -1 falls back to the
    // machine's own name.
    const string ifname = hosts.size() > 0 && h >= 0 && h < hosts.size() ? hosts[h] : machine->name();
    QwAdapter* adapter = nullptr;
    for (UiLink<QwAdapter>* l = machine->adapter_list().list().get_head(); l && !adapter; l = l->next)
        if (l->elem && l->elem->interface_name == ifname) adapter = l->elem;
    if (!adapter) return false;
    // A node with no initiators adds nothing and the call still succeeds.
    for (int k = node->initiatorCount(0); k > 0; --k) {
        QwAdapterUsage* u = new QwAdapterUsage;
        // The reference is taken before the usage goes into the list, so the list entry is counted
        // from the start.
        u->get_ref(nullptr);
        u->adapter_name = adapter->adapterName();
        usage->adapters.push_back(u);
    }
    return true;
}

// Drops the adapter usages of every machine entry while leaving the machines in place. Entries
// without a usage attribute are skipped, and the front is reread after each removal because the
// container shrinks.
void cmStep::removeAdapters() {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = nodes.list().next(nc)) {
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            NodeMachineUsage* usage = link->elem ? link->elem->attribute : nullptr;
            if (!usage) continue;
            while (!usage->adapters.empty()) usage->removeAdapter(usage->adapters.front());
        }
    }
}

// Counts machine entries node by node, so a machine listed under two nodes counts twice.
int cmStep::totalMachines() {
    int total = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = nodes.list().next(nc)) total += node->machines.list().get_count();
    return total;
}

void cmStep::vxPartition(VxPartition* p) {
    // The new reference first, so that binding the partition already held
    // never lets its count reach zero.
    if (p) p->get_ref(nullptr);
    // Binding a partition may create the scheduling block, but unbinding uses only one that
    // already exists, so clearing a step that never had a partition allocates nothing.
    Scheduling* part = p ? &sched() : schedMade();
    if (!part) return;
    if (part->torus_partition) part->torus_partition->rel_ref(nullptr);
    part->torus_partition = p;
}

// Copies the partition's numbers and ids into the start texts and keeps no pointer to it, so later
// changes to the partition show up only after another call.
void cmStep::vxAllocation(VxPartition* p) {
    // The lists are filled by appending, so they are emptied first; otherwise a second allocation
    // would add its ids to those of the first.
    if (StartTexts* t = startTextsMade()) {
        t->vxBPList.clear();
        t->vxIONodesPerBP.clear();
    }
    if (!p) {
        // Without a partition the numbers read their defaults: an unmade
        // block already does.
        if (StartTexts* t = startTextsMade()) {
            t->vxPartitionState = -1;
            t->vxSize = 0;
            t->vxShapeX = t->vxShapeY = t->vxShapeZ = 0;
            t->vxConnection = -1;
        }
        return;
    }
    StartTexts& t = startTexts();
    t.vxPartitionState = p->state;
    t.vxSize = p->size;
    t.vxShapeX = p->shape.x;
    t.vxShapeY = p->shape.y;
    t.vxShapeZ = p->shape.z;
    t.vxConnection = p->connection;
    for (int i = 0; i < p->bpIds.size(); ++i) t.vxBPList.insert(p->bpIds[i]);
    for (int i = 0; i < p->ioNodeIds.size(); ++i) t.vxIONodesPerBP.insert(p->ioNodeIds[i]);
}

bool cmStep::interferingPartitionsAreFree() {
    RecordQueries* q = env().queries;
    if (!q) return true;
    for (const string& partition : schedView().interfering_partitions) {
        const int s = q->partition_state(partition);
        // Only a state above 0 blocks the step. A negative answer passes just as 0 does: states -1
        // and 0 give true, while a single 1 among them gives false.
        if (s >= 0 && s != 0) return false;
    }
    return true;
}

// Evaluates the step's requirement text against one BP. No requirement means satisfied, whereas a
// text that cannot be parsed or evaluated counts as not satisfied, so the step is held back and
// not placed on a guess.
bool cmStep::vxRequirementsSatisfied(VxBP* bp) {
    StepVars* vars = stepVars();
    if (!vars || vars->vxRequirements.length() == 0) return true;
    constexpr size_t kBuffer = 24832;
    // The nothrow form turns a failed allocation into the null tested below, so the method answers
    // false and no exception leaves it.
    char* buffer = new (std::nothrow) char[kBuffer];
    if (!buffer) {
        QWEXCEPT("Out of memory while allocating a buffer for expr evaluation.");
        return false;
    }
    // A requirement too long for the buffer is cut, never written past it.
    std::snprintf(buffer, kBuffer, "vx_requirements = %s", vars->vxRequirements.chars());
    EXPR* expr = scan(buffer);
    dprintfx(D_NEGOTIATE, "%s \n", buffer);
    dprintfx(D_NEGOTIATE, "%s C-node memory = %lld mb\n", bp ? bp->id.chars() : "",
             static_cast<long long>(bp ? bp->get_real_memory() : 0));
    // This start value is overwritten by the evaluation or, when that fails, set to 0 below.
    int value = 1;
    if (!expr || evaluate_bool(expr, value, bp) < 0) {
        dprintfx(D_NEGOTIATE, "\tvx_requirements cannot yet be determined for step %s\n", id().chars());
        value = 0;
    }
    free_expr(expr);
    delete[] buffer;
    return value != 0;
}

void cmStep::transformStep() {
    const int before = nodes.list().get_count();
    const bool had_geometry = extrasView().taskGeometry.length() > 0;
    // The nodes stay as submitted; what a placement added to them goes.
    removeMachines();
    const int after = nodes.list().get_count();
    if (after == before && !(had_geometry && extrasView().taskGeometry.length() == 0)) return;
    dprintfx(D_ALWAYS, "Step %s node count modified when step returned to IDLE, new node count = %d.\n",
             id().chars(), after);
    const bool geometry = extrasView().taskGeometry.length() > 0;
    if (Scheduling* part = schedMade()) {
        // Two bounds apply, the earlier node count and the vector's own size: with 4 nodes and 3
        // entries, 0 to 2 are visited. Under a task geometry only entry 0 is freed.
        for (int i = 0; i < before && i < part->vector_map.size(); ++i) {
            if (geometry && i > 0) continue;
            delete part->vector_map[i];
            // The slot stays in the vector, so it must be nulled; a later pass would otherwise
            // delete the same object twice.
            part->vector_map[i] = nullptr;
        }
        part->vector_map_time = 0;
        part->accumulator_size = 0;
    }
}

// A step whose state fits is still refused while starting is nonzero, which keeps it from being
// picked a second time.
bool cmStep::isSchedulable() { return (state == Step::IDLE || state == Step::PREEMPTED) && starting == 0; }

// A step outside a coscheduled set needs a preempt rule in its own class. In a set, one member
// without a rule is enough to refuse them all. A missing class record or an empty rule list counts
// as no rule.
bool cmStep::canPreempt() {
    auto has_rule = [](cmStep* s) {
        return s->class_rec && s->class_rec->preempt_rule && s->class_rec->preempt_rule->count() > 0;
    };
    if (!isCoscheduled()) return has_rule(this);
    Job* j = job();
    if (!j) return true;
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* js = j->getFirstCoscheduleStep(cursor); js; js = j->getNextCoscheduleStep(cursor)) {
        cmStep* s = dynamic_cast<cmStep*>(js);
        if (s && !has_rule(s)) return false;
    }
    return true;
}

// Resets the flag, the pointer and the estimate together, since printTopDogData reads the flag and
// the estimate as a pair.
void cmStep::clearTopDogData() {
    topDog = 0;
    if (Scheduling* part = schedMade()) part->top_dog = nullptr;
    estimatedStartTime(0);
}

// Marks the step and keeps only the start time taken from the record; the pointer in the
// scheduling block is cleared, not set. A null record leaves the step marked with an estimate of
// 0.
void cmStep::setTopDogData(TopDog* td) {
    topDog = 1;
    if (Scheduling* part = schedMade()) part->top_dog = nullptr;
    estimatedStartTime(td ? static_cast<int32_t>(top_dog_start(env(), td)) : 0);
}

// Compares the new start time with what the step has stored, so it has to run before
// setTopDogData, which overwrites both the flag and the estimate.
void cmStep::printTopDogData(TopDog* td) {
    if (!td) return;
    const long start_time = top_dog_start(env(), td);
    const time_t start = static_cast<time_t>(start_time);
    char text[64] = "";
    // ctime_r needs room for at least 26 characters and returns null for a time it cannot convert;
    // the text is then made empty so that it can still be printed.
    if (!ctime_r(&start, text)) text[0] = '\0';
    if (topDog == 0) {
        dprintfx(D_NEGOTIATE, "TD: Step %s is a new top dog, start time is %s.\n", id().chars(), text);
        return;
    }
    // With a stored estimate of 1000 and a new start of 1060 the difference is 60; a start moved
    // forward to 940 gives -60.
    const long d = start_time - estimatedStartTime();
    if (d == 0)
        dprintfx(D_NEGOTIATE, "TD: Step %s remains a top dog, no change in start time. Start time is %s",
                 id().chars(), text);
    else
        dprintfx(D_NEGOTIATE, "TD: Step %s reamins a top dog, start time increased by %d seconds. Start time is %s",
                 id().chars(), static_cast<int>(d), text);
}

bool cmStep::isCoscheduled() {
    StepVars* vars = stepVars();
    return vars && (vars->flags & StepVars::coschedule) != 0;
}

// Lists the steps that have to be handled together, in the order the job yields them. The result
// is never empty: a step that is not coscheduled, has no job, or finds no members stands alone in
// it, so callers can loop without a special case.
std::vector<cmStep*> cmStep::coscheduleSet() {
    std::vector<cmStep*> set;
    Job* j = job();
    if (isCoscheduled() && j) {
        UiLink<JobStep>* cursor = nullptr;
        for (JobStep* js = j->getFirstCoscheduleStep(cursor); js; js = j->getNextCoscheduleStep(cursor))
            if (cmStep* s = dynamic_cast<cmStep*>(js)) set.push_back(s);
    }
    if (set.empty()) set.push_back(this);
    return set;
}

bool cmStep::willEndBy(long t) {
    VirtualSpaces* vs = virtual_spaces();
    // The current time is read from the current virtual space, not from the system clock. Widening
    // to long long before the addition keeps a long remaining time from overflowing. The limit
    // itself still counts: at time 1000 with 500 remaining, a t of 1500 gives true and 1499 gives
    // false.
    const long long end = static_cast<long long>(vs->time_at(vs->currentVirtualSpace)) + expectedWallClockRemaining();
    return end <= t;
}
