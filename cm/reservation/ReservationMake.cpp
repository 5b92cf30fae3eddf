// The decision of the make-reservation request (123): its checks, the
// owner limits, the choice of machines or of a torus partition, and the
// creation of the reservation.
#include <string>

#include "model/CmClock.h"
#include "model/RecordEnv.h"
#include "model/RequestParms.h"
#include "model/StepVars.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "reservation/ReservationDecisions.h"
#include "reservation/ReservationLocks.h"
#include "reservation/ReservationTimeline.h"
#include "reservation/ReservationTorus.h"
#include "state/ReservationNumberFile.h"
#include "state/cmState.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"

using R = ReservationResult;

namespace {

// The same name goes to the lock request, the acquisition and the release, so a lock trace can
// pair the three.
const char* const kMakeWho = "RES: MakeReservationInboundTransaction::do_command";

// Builds host, number and a closing "r" joined by dots: host "n1" with number 17 gives "n1.17.r".
// Numbers from the request and numbers from the number file both pass through here, so the lookup
// for duplicates compares identifiers of one form.
string reservation_id_of(const string& host, int32_t number) {
    return host + "." + string(std::to_string(number).c_str()) + ".r";
}

// One make request while it is decided: the request's values and what
// the checks, the limits and the selection found; it gives back what it
// holds when the request ends.
class MakeDecision : public MakeReservationRequest {
public:
    // The base is a copy of the request, so the steps read and change their own values; only reply
    // writes back, and only the identifier. The request and the answer are kept as references and
    // must outlive the decision.
    MakeDecision(cmState& state, MakeReservationRequest& request, const ReservationAnswer& answer)
        : MakeReservationRequest(request), state_(state), request_(request), answer_(answer) {}
    ~MakeDecision();
    // The destructor frees lists and drops references, so a copy would give them back twice.
    MakeDecision(const MakeDecision&) = delete;
    MakeDecision& operator=(const MakeDecision&) = delete;

    // The steps of the request, in order; each answers 0 or stores its
    // reason code in reason_code and answers it.
    int checkRequest();
    int checkLimits();
    int selectMachines();
    int selectVexmeshResources();
    // A number given by the central manager, once the request will be
    // granted.
    int assignNumber();
    int makeReservation();
    // The requester hears code (the identifier goes back with it).
    void reply(int32_t code) {
        // The identifier is stored in the request before the callback runs, so the callback finds
        // it there.
        request_.reservation_id = reservation_id;
        answer_(reservation_result(code));
    }

    // RESERVATION_BY_HOSTLIST: node_list looked up before the queues' lock
    // (the request's own).
    ResolvedHostList* resolved_hosts = nullptr;
    // 0 means no objection so far. checkRequest presets it to DataNotValid and check_start clears
    // it on success; the later steps count on finding 0 here and write to it only to refuse or to
    // confirm 0.
    int32_t reason_code = 0;
    // Owned here: the destructor deletes the list. It stays null for a torus request, which
    // reserves a partition instead.
    SimpleVector<cmMachine*>* selected_machines = nullptr;
    // The owner's and the group's records (set by checkLimits).
    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    // RESERVATION_BY_JOBSTEP: the step, with the reference its lookup took.
    cmStep* request_step = nullptr;
    // Set by check_data for a request by cnodes and by check_step for a vexmesh step. It decides
    // which of the two selections does the work; the other one answers 0 at once.
    bool is_vx_request = false;
    // The torus partition chosen for the reservation (one reference held).
    VxPartition* selected_vx_partition = nullptr;
    // Set when the identifier is already known. checkRequest then answers nonzero merely to stop
    // the remaining steps, and make_reservation turns that into success.
    bool duplicate = false;
    // The request left the number to the central manager.
    bool number_assigned = false;

private:
    int check_data();
    int check_step();
    int check_start();

    cmState& state_;
    MakeReservationRequest& request_;
    const ReservationAnswer& answer_;
};

// Runs on every way out of make_reservation, after the locks are released where they were taken.
// It deletes the list but not the machines in it, and drops the references on the partition and
// the step, which may be held after a refusal too.
MakeDecision::~MakeDecision() {
    static const char* const fn = "virtual MakeReservationInboundTransaction::~MakeReservationInboundTransaction()";
    delete selected_machines;
    selected_machines = nullptr;
    delete resolved_hosts;
    resolved_hosts = nullptr;
    if (selected_vx_partition) selected_vx_partition->rel_ref(fn);
    selected_vx_partition = nullptr;
    if (request_step) request_step->rel_ref(fn);
    request_step = nullptr;
}

// The duplicate test stands after the plain data checks but before those of the step and the start
// time. A repeated request for a reservation that exists is therefore answered as done, even if
// its start has come too close or its step is no longer acceptable.
int MakeDecision::checkRequest() {
    // Preset so that check_data can refuse by returning reason_code as it stands, and so that the
    // duplicate's early return is nonzero.
    reason_code = wire_code(R::DataNotValid);
    if (owner.empty()) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: the requester of reservation %s is not known.\n",
                 reservation_id.chars());
        return reason_code = wire_code(R::NoPermission);
    }
    if (check_data()) return reason_code;
    string key = reservation_id;
    cmReservation* known = state_.global_reservation_path.find(&key);
    if (known) {
        known->rel_ref("find");  // the index keeps it
        duplicate = true;
        return reason_code;
    }
    // Must come before the torus test below, because the step's mode may be what makes this a
    // torus request.
    if (data_type == RESERVATION_BY_JOBSTEP && check_step()) return reason_code;
    QwCluster* c = state_.cluster();
    if (is_vx_request && !(c && c->vx_enabled && c->vx_active)) {
        dprintfx(D_ALWAYS,
                 "RES: MakeReservationInboundTransaction::checkRequest: Vexmesh is absent for a Vexmesh reservation "
                 "request.\n");
        return reason_code = wire_code(R::ResourcesUnavailable);
    }
    return check_start();
}

// The values the request must carry for its kind.
int MakeDecision::check_data() {
    // A missing number passes only if the central manager is to assign one; otherwise it must be
    // at least 1. Modes run from 0 to 3. Returning reason_code refuses, since checkRequest has
    // preset it.
    if (start_time < 1 || duration < 1 || mode < 0 || mode > 3 || schedd_host.empty() ||
        (!number_assigned && reservation_number < 1))
        return reason_code;
    if (data_type == RESERVATION_BY_NODE) {
        if (number_of_nodes < 1) return reason_code;
    } else if (data_type == RESERVATION_BY_HOSTLIST) {
        if (node_list.size() == 0) return reason_code;
    } else if (data_type == RESERVATION_BY_VX_CNODE) {
        if (number_of_vx_cnodes < 1) {
            dprintfx(D_ALWAYS,
                     "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "number_of_vx_cnodes = %d\n",
                     number_of_vx_cnodes);
            return reason_code;
        }
        is_vx_request = true;
    } else if (data_type != RESERVATION_BY_JOBSTEP) {
        return reason_code;
    }
    return 0;
}

// The lookup stores the step in request_step with its reference even if the step is then refused;
// the destructor gives that reference back.
int MakeDecision::check_step() {
    if (job_step.empty()) {
        dprintfx(D_ALWAYS,
                 "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                 "job_step.length() = %d\n",
                 job_step.length());
        return reason_code;
    }
    const int32_t rc = check_request_step(state_, job_step, owner, isQWadmin,
                                          "RES: MakeReservationInboundTransaction::checkRequest: ", request_step,
                                          is_vx_request);
    if (rc) return reason_code = rc;
    return 0;
}

// The start far enough ahead, and the setup not in the past.
int MakeDecision::check_start() {
    // The minimum advance is configured in minutes and the setup time in seconds. With now 10000,
    // an advance of 5 and a setup of 600, the start must be at least 10300 for the first test and
    // 10600 for the second, so 10600 is the earliest accepted. The sums are done in 64 bits so
    // that large times do not wrap.
    QwCluster* c = state_.cluster();
    const int32_t now = cmclock::now();
    const long long advance = c ? static_cast<long long>(c->reservation_min_advance_time) * 60 : 0;
    const int32_t setup = c ? c->reservation_setup_time : 0;
    if (static_cast<long long>(start_time) < now + advance || static_cast<long long>(start_time) - setup < now)
        return reason_code = wire_code(R::TooClose);
    // Clears the DataNotValid preset by checkRequest. Without this a request that passed would
    // still count as refused.
    return reason_code = 0;
}

// Tests the cluster's total first, then the counts of user and group, their durations, and last
// the permission; the first nonzero code is the one reported. The two records found here are kept
// for makeReservation, which hands them to the new reservation.
int MakeDecision::checkLimits() {
    QwCluster* c = state_.cluster();
    // A negative limit means no limit, which is also what holds without a cluster record. With a
    // limit of 10 the tenth reservation is granted and the eleventh refused; a limit of 0 refuses
    // them all.
    const int32_t most = c ? c->max_reservations : -1;
    const int32_t counted = state_.env().cur_total_reservations;
    if (most >= 0 && most <= counted) {
        dprintfx(D_ALWAYS,
                 "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = "
                 "%d, cur_total_reservations = %d\n",
                 most, counted);
        return reason_code = wire_code(R::LimitExceeded);
    }
    user_rec = state_.env().do_get_user(owner.chars());
    group_rec = state_.env().do_get_group(qw_group.chars());
    const char* who = "MakeReservationInboundTransaction";
    int32_t rc = reservation_user_count(who, user_rec);
    if (!rc) rc = reservation_group_count(who, group_rec);
    if (!rc) rc = reservation_user_duration(who, user_rec, duration);
    if (!rc) rc = reservation_group_duration(who, group_rec, duration);
    if (!rc) rc = reservation_permission(who, user_rec, group_rec, false);
    if (rc) reason_code = rc;
    return rc;
}

// For a node count or a job step, the candidates are gathered first and the selection then picks
// from them, so the two calls belong together in this order. A host list is gathered and selected
// in one call.
int MakeDecision::selectMachines() {
    cmState& state = state_;
    QwCluster* c = state_.cluster();
    const int32_t setup = c ? c->reservation_setup_time : 0;
    // The machines are needed from the start of the setup: a start of 5000, a duration of 600 and
    // a setup of 300 give the window 4700 to 5600.
    const int32_t begin = start_time - setup;
    const long long end_ll = static_cast<long long>(start_time) + duration;
    // The end is computed in 64 bits and capped: 2147483000 + 1000 becomes 2147483647 and not a
    // negative time.
    const int32_t end = end_ll > 0x7fffffffLL ? 0x7fffffff : static_cast<int32_t>(end_ll);
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    int rc = 0;
    // Must leave before the test for an empty selection below, which would refuse a torus request
    // for having no machines.
    if (is_vx_request) return 0;
    if (data_type == RESERVATION_BY_NODE) {
        gatherMachinesAvailableForReservation(state, begin, end, nullptr, who);
        selected_machines = selectMachinesForReservation(state, number_of_nodes);
    } else if (data_type == RESERVATION_BY_JOBSTEP) {
        // Held from the state test to the end of the selection, so that a change of the step made
        // under this lock cannot fall between the two.
        request_step->contextLock();
        if (!bindable_step_state(request_step->state)) {
            rc = wire_code(R::StepNotIdle);
        } else {
            const int n = gatherMachinesAvailableForReservation(state, begin, end, nullptr, who);
            dprintfx(D_RESERVATION,
                     "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                     "returned %d\n",
                     n);
            selected_machines = selectMachinesForReservation(state, request_step);
        }
        request_step->contextUnLock();
    } else if (resolved_hosts) {
        selected_machines = selectMachinesForReservation(state, *resolved_hosts, rc, begin, end, nullptr, who, 0);
    }
    // A null list and an empty one both count as no selection. A particular reason in rc, such as
    // StepNotIdle, goes before the general ResourcesUnavailable.
    if (!selected_machines || selected_machines->size() == 0) reason_code = rc ? rc : wire_code(R::ResourcesUnavailable);
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", reason_code,
             reservation_rc(reason_code));
    return reason_code;
}

// The torus counterpart of selectMachines, over the same window from setup to capped end.
// request_step is null for a request by cnodes, where number_of_vx_cnodes gives the size. The
// chosen partition's reference stays with this object until the destructor.
int MakeDecision::selectVexmeshResources() {
    if (!is_vx_request) return 0;
    QwCluster* c = state_.cluster();
    const int32_t begin = start_time - (c ? c->reservation_setup_time : 0);
    const long long end_ll = static_cast<long long>(start_time) + duration;
    const int32_t end = end_ll > 0x7fffffffLL ? 0x7fffffff : static_cast<int32_t>(end_ll);
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    return reason_code = select_request_partition(state_, "MakeReservationCmd", data_type, request_step,
                                                  number_of_vx_cnodes, begin, end, nullptr, who,
                                                  selected_vx_partition);
}

// Last in the chain before the creation, after each step that can still refuse for lack of
// permission or resources. A request that brought its own number keeps it and the identifier built
// from it.
int MakeDecision::assignNumber() {
    if (!number_assigned) return 0;
    // The number is given (and written to the number file) only for a
    // request that will be granted.
    reservation_number = state_.next_reservation_number(schedd_host);
    if (reservation_number == 0) {
        // The host's numbers are used up.
        return reason_code = wire_code(R::DataNotValid);
    }
    if (reservation_number < 0) {
        // Not kept on disk: a restart could give it again, so none is
        // given.
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: no reservation number could be kept for %s: reason code = %d(%s).\n",
                 schedd_host.chars(), wire_code(R::NotCreated), reservation_rc(wire_code(R::NotCreated)));
        return reason_code = wire_code(R::NotCreated);
    }
    reservation_id = reservation_id_of(schedd_host, reservation_number);
    return 0;
}

// Fills the record, enters it in the queues, binds the steps, journals it and only then answers.
// The binding comes before the journal so that the written record can include it.
int MakeDecision::makeReservation() {
    cmState& state = state_;
    QwCluster* c = state_.cluster();
    cmReservation* r = new cmReservation(state.env());
    r->reservation_id = reservation_id;
    r->owner = owner;
    r->group = qw_group;
    r->schedd_host = schedd_host;
    r->submit_host = submit_host;
    r->startTime = start_time;
    // Stored as a point in time, not a length: a start of 5000 with 300 seconds of setup gives
    // 4700.
    r->setupTime = start_time - (c ? c->reservation_setup_time : 0);
    r->duration = duration;
    r->mode = mode;
    r->users = user_list;
    r->groups = group_list;
    r->creationTime = cmclock::now();
    r->modificationTime = r->creationTime;
    r->lastModifiedBy = owner;
    // A torus reservation has no machine list, so its count is 0 and addMachines is handed null;
    // the partition set next takes the list's place.
    r->numNodes = selected_machines ? selected_machines->size() : 0;
    r->addMachines(selected_machines);
    r->setReservationVxPartition(selected_vx_partition);
    r->initializeCM(user_rec, group_rec);
    enqueue_reservation(state, r, false);
    if (request_step) bind_steps_to_reservation(state, request_step, r, "MakeReservationCmd");
    // The reservation and the steps bound to it are on disk before the
    // requester hears of it: a restart finds them again.
    if (!state.journal_reservation(r)) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is not kept: reason code = %d(%s).\n",
                 reservation_id.chars(), wire_code(R::NotCreated), reservation_rc(wire_code(R::NotCreated)));
        // By now the record is queued and steps may be bound to it, so it is cancelled as a live
        // reservation and not just deleted. No answer has gone out; make_reservation sends the
        // reason.
        cancel_reservation(state, r);
        return reason_code = wire_code(R::NotCreated);
    }
    // The only answer on success. make_reservation answers only for a nonzero reason or a
    // duplicate, so the requester hears exactly once.
    reply(0);
    state.request_cycle(CycleRequest::mark, "int MakeReservationInboundTransaction::makeReservation()");
    queueReservationData(r);
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is created with %d machines.\n",
             reservation_id.chars(), r->numNodes);
    return 0;
}

}  // namespace

// Looks up the step and tests who may use it. On any answer but StepNotFound the caller owns a
// reference on step, refused or not. torus is only ever set to true here, so the caller must start
// it at false.
int32_t check_request_step(cmState& state, const string& job_step, const string& requester, int admin,
                           const char* prefix, cmStep*& step, bool& torus) {
    string key = job_step;
    step = state.global_steppath.find(&key);
    if (!step) return wire_code(R::StepNotFound);
    step->contextLock();
    Job* job = step->job();
    // An empty requester never counts as the owner, even of a job whose owner is empty too.
    const bool owns = job && requester.length() > 0 && job->owner == requester;
    StepVars* v = step->stepVars();
    int32_t rc = 0;
    // Permission is tested first, so a stranger is told NoPermission and learns nothing of the
    // step's other properties.
    if (!admin && !owns) rc = wire_code(R::NoPermission);
    else if (v && (v->flags & StepVars::coschedule)) rc = wire_code(R::StepCoscheduled);
    else if (step->mode == 4) {
        torus = true;
        dprintfx(D_RESERVATION, "%s%s is a vexmesh job step.\n", prefix, step->id().chars());
    }
    step->contextUnLock();
    return rc;
}

// Refuses bad hosts and numbers and resolves host names without any lock, then runs the steps
// under the request's locks. The answer callback is called while those locks are held, except for
// the early refusal, so it must not try to take them itself.
ReservationResult make_reservation(cmState& state, MakeReservationRequest& request, const ReservationAnswer& answer) {
    MakeDecision d(state, request, answer);
    // Kept now because assignNumber later overwrites the 0 that tells the two cases apart.
    d.number_assigned = d.reservation_number == 0;
    // Nothing the request names is kept before it is checked: a host the
    // number file cannot keep, or a number that would leave the host none
    // to give (the last one) is refused here.
    if (!reservation_host_fits(d.schedd_host.chars()) || d.reservation_number < 0 ||
        d.reservation_number >= 0x7fffffff) {
        dprintfx(D_ALWAYS,
                 "RES: MakeReservationCmd: the scheduling daemon host or the reservation number of the request is not "
                 "valid: reason code = %d(%s).\n",
                 wire_code(R::DataNotValid), reservation_rc(wire_code(R::DataNotValid)));
        d.reply(wire_code(R::DataNotValid));
        return ReservationResult::DataNotValid;
    }
    if (!d.number_assigned) d.reservation_id = reservation_id_of(d.schedd_host, d.reservation_number);
    if (d.data_type == RESERVATION_BY_HOSTLIST && d.node_list.size() > 0) {
        // The names are looked up before the queues' lock: a long list
        // holds neither intake nor dispatch.
        d.resolved_hosts = new ResolvedHostList(*state.env().machines, d.node_list, true);
    }
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", kMakeWho);
    reservation_locks::lock_request(state, kMakeWho);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", kMakeWho);
    // Each step answers 0 to go on, and the first nonzero one ends the chain with its reason in
    // reason_code. Each relies on what the ones before it found, so the order matters.
    if (d.checkRequest() == 0 && d.checkLimits() == 0 && d.selectMachines() == 0 &&
        d.selectVexmeshResources() == 0 && d.assignNumber() == 0)
        d.makeReservation();
    // Also reached when makeReservation could not journal the record: its return value is not
    // looked at, but it leaves the code in reason_code.
    if (d.reason_code != 0) {
        if (d.duplicate) {
            // A repeat of a granted request hears success and the identifier, and nothing is
            // created a second time.
            d.reason_code = 0;
            dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is already created.\n",
                     d.reservation_id.chars());
        } else {
            dprintfx(D_ALWAYS, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                     d.reservation_id.chars(), d.reason_code, reservation_rc(d.reason_code));
        }
        d.reply(d.reason_code);
    }
    reservation_locks::unlock_request(state, kMakeWho);
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", kMakeWho);
    return reservation_result(d.reason_code);
}
