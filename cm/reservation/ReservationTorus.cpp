/*
 * Finds a torus partition for a reservation by placing a step into a picture of the machine at the
 * reservation's begin time. A request by c-node count, or for the partition an existing
 * reservation has, is turned into a made-up step, so that it takes the same path as a request by
 * job step. That path first sets up the virtual spaces and the free resources, then calls the
 * placement through state.vx_scheduling with the step's limit and binding changed for the call.
 * The virtual spaces and the torus machine's virtual resources are shared state that each
 * selection sets up anew. The made-up step belongs to the selection that allocated it and is
 * destroyed there.
 */
#include "reservation/ReservationTorus.h"

#include <strings.h>

#include <vector>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/RequestParms.h"
#include "model/StepVars.h"
#include "model/StepVarsShare.h"
#include "model/cmJob.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "model/cmVxMachine.h"
#include "state/cmState.h"
#include "state/ports/SchedulerPort.h"
#include "state/ports/TorusScheduling.h"
#include "thread/LockTrace.h"
#include "util/VirtualSpaces.h"

namespace {

const char* const kPrepare = "void prepareResourceSpaceForVexmeshReservation(int, RESPrio)";
const char* const kSelect = "VxPartition* selectVexmeshResourcesForReservation(cmStep*, int, int, cmReservation*, RESPrio)";
const char* const kFake = "fake_res_step";

void trace_window(RESPrio who, int begin_time, int end_time) {
    dprintfx(D_RESERVATION,
             "RES: selectVexmeshResourcesForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
             static_cast<int>(who), begin_time, end_time);
}

void trace_ids(const char* title, const Vector<string>& ids) {
    dprintfx(D_RESERVATION, "RES: %s = %d\n", title, ids.size());
    for (int i = 0; i < ids.size(); ++i) dprintfx(D_RESERVATION, "RES: %s\n", ids[i].chars());
}

// Steps in any other state are passed over when resources are given back, even if a partition is
// still recorded for them.
bool holds_partition(int32_t st) {
    return st == Step::RUNNING || st == Step::STARTING || st == Step::PENDING || st == Step::PREEMPTED ||
           st == Step::RESUME_PENDING || st == Step::PREEMPT_PENDING;
}

// The setting is compared without regard to case, so "High" counts as well. Without a cluster
// record the answer is false, and preemptable steps then keep their resources.
bool high_priority_for_admins(const cmState& state) {
    QwCluster* c = state.cluster();
    return c && strcasecmp(c->reservation_priority.chars(), "high") == 0;
}

}  // namespace

// Has to run before each placement, as the placement reads what is set up here. It opens a new
// scheduler pass, sets the time of space 1, then returns to that space the partitions that will be
// free when the reservation begins.
void prepareResourceSpaceForVexmeshReservation(cmState& state, int begin_time, RESPrio who_can_reserve) {
    if (state.scheduler) state.scheduler->begin_reservation_pass();
    // Exactly two spaces: V0 now and V1 at the reservation's begin time,
    // the one the placement looks at.
    VirtualSpaces* vs = virtual_spaces();
    // set_count is called only to grow to two spaces; when there are more, the assignment below
    // limits the use to the first two.
    if (vs->count < 2) vs->set_count(2);
    vs->count = 2;
    vs->currentVirtualSpace = 1;
    vs->lastInterferingVirtualSpace = 1;
    vs->set_time_at(1, begin_time);
    note_virtual_amount_change();

    cmVxMachine* vx = static_cast<cmVxMachine*>(state.vx_machine);
    // Without a torus machine there are no partitions to give back; the spaces are set by now, and
    // no lock has been taken yet.
    if (!vx) return;
    // Preemptable steps count as out of the way only if both hold: the request is at
    // RES_ADMIN_ONLY, and the cluster gives reservations high priority.
    const bool preemptable_ones = who_can_reserve == RES_ADMIN_ONLY && high_priority_for_admins(state);
    // The step path is locked before the torus machine, and the two are released in reverse. Both
    // stay held over the walk, so that the steps and the sums made from them belong together.
    write_lock(state.global_steppath.lock(), kPrepare, "global_steppath");
    write_lock(vx->lock, kPrepare, "vx_machine.lock");
    vx->initializeVirtualResourcesFromVirtualSpace(1);
    // The requirements are cleared first because the walk below adds to them; anything left from
    // an earlier call would be given back a second time.
    vx->initializeRequirementsOnResources(nullptr);
    // The scan callback captures nothing, so what it needs travels through the scan's void
    // pointer.
    struct Walk {
        cmVxMachine* vx;
        int begin_time;
        bool preemptable_ones;
    } walk{vx, begin_time, preemptable_ones};
    state.global_steppath.do_scan(
        [](cmStep* s, void* v, void*) {
            Walk* w = static_cast<Walk*>(v);
            // The partitions the pass booked: those of the torus steps
            // that hold theirs (on their way to running, running or
            // preempted in place).
            VxPartition* p = dynamic_cast<VxPartition*>(s->schedView().torus_partition);
            if (s->mode != 4 || !p || !holds_partition(s->state)) return;
            // With a begin time of 1000, a step that ends at 900 gives its partition back, while
            // one that ends at 1000 or 1200 does not. If preemptable steps count, a preemptable
            // one gives it back whatever its end time.
            if (s->end_time < w->begin_time || (w->preemptable_ones && s->preemptable))
                w->vx->increaseRequirementsOnResourcesBy(p);
        },
        &walk, nullptr);
    // The walk only sums up; the sum goes into the virtual resources in one step here, still under
    // the lock.
    vx->increaseVirtualResourcesByRequirements(nullptr);
    release_lock(vx->lock, kPrepare, "vx_machine.lock");
    release_lock(state.global_steppath.lock(), kPrepare, "global_steppath");
}

// Does the placement for the other overloads too. The step is changed only for the length of the
// call: its limit and its reservation binding are put back on success and on failure. A partition
// that is returned carries a reference, which passes to the caller.
VxPartition* selectVexmeshResourcesForReservation(cmState& state, cmStep* step, int begin_time, int end_time,
                                                  cmReservation* existing_res, RESPrio who_can_reserve) {
    if (!step) {
        dprintfx(D_RESERVATION, "RES: selectVexmeshResourcesForReservation: Invalid input: cm_step == NULL\n");
        return nullptr;
    }
    if (step->mode != 4) {
        dprintfx(D_RESERVATION, "RES: selectVexmeshResourcesForReservation: Invalid input: %s is not a vexmesh step.\n",
                 step->id().chars());
        return nullptr;
    }
    dprintfx(D_RESERVATION, "RES: selectVexmeshResourcesForReservation: Look for resources to run %s\n",
             step->id().chars());
    trace_window(who_can_reserve, begin_time, end_time);
    if (existing_res)
        dprintfx(D_RESERVATION, "RES: selectVexmeshResourcesForReservation: existing_res->reservation_id = %s\n",
                 existing_res->reservation_id.chars());
    if (!state.vx_scheduling || !state.vx_machine) {
        dprintfx(D_RESERVATION,
                 "RES: selectVexmeshResourcesForReservation: step %s can not be scheduled - not enough vexmesh "
                 "resources.\n",
                 step->id().chars());
        return nullptr;
    }
    // Takes and releases its own locks before the step's context lock is taken below, so they are
    // not nested inside it.
    prepareResourceSpaceForVexmeshReservation(state, begin_time, who_can_reserve);

    // The step's limit is lent to the placement below: its own variables,
    // never a record it shares with other steps.
    StepVars* v = own_step_vars(step);
    // The reservation's own partition is tested by its name.
    VxPartition* saved = nullptr;
    // A step that names the reservation itself as its partition asks for the resources the
    // reservation already has. The partition is then handed to the placement; in other cases saved
    // stays null.
    if (existing_res && v && v->vxPartition == existing_res->reservation_id)
        saved = existing_res->reservationVxPartition();

    step->contextLock();
    dprintfx(D_NEGOTIATE, "Computing resources for reservation.\n");
    const int64_t saved_limit = v ? v->wallClockLimit.hard : 0;
    // The step is placed as if it ran for the whole reservation: from 1000 to 4600 the limit
    // becomes 3600. Widening before the subtraction keeps the difference from overflowing an int.
    if (v) v->wallClockLimit.hard = static_cast<int64_t>(end_time) - begin_time;
    const string saved_binding = step->extrasView().reservation_id;
    // The step is bound to the existing reservation for the placement, so that it is treated as
    // one of that reservation's own.
    if (existing_res) step->extras().reservation_id = existing_res->reservation_id;

    VxPartition* partition = nullptr;
    std::vector<string> reasons;
    const int rc = state.vx_scheduling->schedule_for_reservation(step, saved, partition, reasons);
    if (rc != 0) {
        if (rc == -1)
            dprintfx(D_RESERVATION,
                     "RES: selectVexmeshResourcesForReservation: step %s can not be scheduled - not enough vexmesh "
                     "resources.\n",
                     step->id().chars());
        // A failed placement may still have set a partition. Its reference is dropped here, so
        // that a non-null result means success and nothing else.
        if (partition) partition->rel_ref(kSelect);
        partition = nullptr;
    }
    if (v) v->wallClockLimit.hard = saved_limit;
    if (existing_res) step->extras().reservation_id = saved_binding;

    if (partition) {
        dprintfx(D_RESERVATION, "RES: selectVexmeshResourcesForReservation: size = %d  shape = %dx%dx%d\n",
                 partition->size, partition->shape.x, partition->shape.y, partition->shape.z);
        dprintfx(D_RESERVATION,
                 "RES: selectVexmeshResourcesForReservation: %d VX c-nodes have been selected - partition ID:%s.\n",
                 partition->size, partition->id.chars());
        trace_ids("BPCount", partition->bpIds);
        trace_ids("wireCount", partition->wireIds);
        trace_ids("nodeCardCount", partition->nodeCardIds);
        trace_ids("ionodeCount", partition->ioNodeIds);
        dprintfx(D_RESERVATION, "RES: switchCount = %d\n", partition->switchList.count());
    }
    step->contextUnLock();
    return partition;
}

// A count below 1 together with an existing reservation means its present partition; a count of 1
// or more asks for a new choice of at least that size. An existing reservation must have a
// partition in either case.
VxPartition* selectVexmeshResourcesForReservation(cmState& state, int number_of_cnodes, int begin_time, int end_time,
                                                  cmReservation* existing_res, RESPrio who_can_reserve) {
    if (number_of_cnodes < 1 && !existing_res) {
        dprintfx(D_RESERVATION,
                 "RES: selectVexmeshResourcesForReservation: Invalid input: number_of_cnodes = %d and existing_res "
                 "== NULL\n",
                 number_of_cnodes);
        return nullptr;
    }
    if (existing_res && !existing_res->reservationVxPartition()) {
        dprintfx(D_RESERVATION,
                 "RES: selectVexmeshResourcesForReservation: Invalid input: existing_res->getReservationVxPartition() "
                 "== NULL\n");
        return nullptr;
    }
    if (number_of_cnodes > 0)
        dprintfx(D_RESERVATION, "RES: selectVexmeshResourcesForReservation: Look to reserve at least %d c-nodes.\n",
                 number_of_cnodes);
    trace_window(who_can_reserve, begin_time, end_time);
    // Computed in 64 bits and cut at the largest int: from -2000000000 to 2000000000 the span is
    // 4000000000 and the duration becomes 2147483647.
    const long long span = static_cast<long long>(end_time) - begin_time;
    cmStep* fake = allocateVexmeshReservationStep(state.env(), string(kFake), span > 0x7fffffffLL ? 0x7fffffff : int(span));
    if (existing_res) {
        fake->extras().reservation_id = existing_res->reservation_id;
        dprintfx(D_RESERVATION, "RES: selectVexmeshResourcesForReservation: existing_res->reservation_id = %s\n",
                 existing_res->reservation_id.chars());
    }
    // Naming the reservation as the partition makes the overload for steps pass the reservation's
    // own partition to the placement. With a count, only the size is asked for.
    if (number_of_cnodes < 1) fake->stepVars()->vxPartition = existing_res->reservation_id;
    else fake->stepVars()->vxSize = number_of_cnodes;
    VxPartition* p =
        selectVexmeshResourcesForReservation(state, fake, begin_time, end_time, existing_res, who_can_reserve);
    // The made-up step goes whether or not a partition was found; the result has its own
    // reference.
    destroyVexmeshReservationStep(fake);
    return p;
}

VxPartition* selectVexmeshResourcesForReservation(cmState&, SimpleVector<string>& bps, int&, int begin_time,
                                                  int end_time, cmReservation* existing_res,
                                                  RESPrio who_can_reserve) {
    if (bps.size() == 0) {
        dprintfx(D_RESERVATION, "RES: selectVexmeshResourcesForReservation: Invalid input: number of BPs = 0\n");
        return nullptr;
    }
    dprintfx(D_RESERVATION, "RES: selectVexmeshResourcesForReservation: Look to reserve %d BPs.\n", bps.size());
    trace_window(who_can_reserve, begin_time, end_time);
    if (existing_res)
        dprintfx(D_RESERVATION, "RES: selectVexmeshResourcesForReservation: existing_res->reservation_id = %s\n",
                 existing_res->reservation_id.chars());
    return nullptr;
}

// Builds a job with one torus step that is on no queue. For the name "fake_res_step" the step's id
// is "fake_res_step.0.0". The caller must end it with destroyVexmeshReservationStep, which
// releases the two references taken at the end.
cmStep* allocateVexmeshReservationStep(RecordEnv& env, const string& name, int duration) {
    cmJob* job = new cmJob(&env);
    job->name(name);
    cmStep* step = new cmStep;
    step->setId(name + ".0.0");
    step->name = name;
    // Without mode 4 the selection would refuse the step as not being a torus one.
    step->mode = 4;
    step->JobIsVexmesh = 1;
    step->extras().reservation_id = name;
    step->stepVars()->wallClockLimit.hard = duration;
    step->stepVars()->wallClockLimit.soft = duration;
    // Of the default class, as a step of a job command file without one.
    static const char* const fn = "cmStep* allocateVexmeshReservationStep(string&, int)";
    step->stepVars()->jobClass = "default";
    // The lock covers the lookup in the class path and nothing more.
    write_lock(env.classpath.lock(), fn, "classpath");
    step->class_rec = ClassRec::get(env.classpath, "default");
    release_lock(env.classpath.lock(), fn, "classpath");
    job->addStep(step);
    job->get_ref(nullptr);
    step->get_ref(nullptr);
    return step;
}

// Null is accepted. The job is read from the step before anything is released, since the step may
// not outlive its last reference.
void destroyVexmeshReservationStep(cmStep* step) {
    if (!step) return;
    // The job first: it lets go of the step it lists.
    Job* job = step->job();
    if (job) job->rel_ref(nullptr);
    step->rel_ref(nullptr);
}

// Turns the outcome into a request's return code: 0 with a partition, -13 without. For a kind
// other than the two tested, chosen stays as it was passed in and the code follows from that, so
// it has to come in as null.
int32_t select_request_partition(cmState& state, const char* cmd, int32_t kind, cmStep* step, int cnodes,
                                 int begin_time, int end_time, cmReservation* existing_res, RESPrio who_can_reserve,
                                 VxPartition*& chosen) {
    if (kind == RESERVATION_BY_JOBSTEP)
        chosen = selectVexmeshResourcesForReservation(state, step, begin_time, end_time, existing_res, who_can_reserve);
    else if (kind == RESERVATION_BY_VX_CNODE)
        chosen = selectVexmeshResourcesForReservation(state, cnodes, begin_time, end_time, existing_res, who_can_reserve);
    const int32_t code = chosen ? 0 : -13;
    dprintfx(D_ALWAYS, "RES: %s: selectVexmeshResources: return code = %d(%s).\n", cmd, code, reservation_rc(code));
    return code;
}
