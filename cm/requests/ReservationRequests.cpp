#include "requests/ReservationRequests.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/CentralManager.h"
#include "model/CmClock.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "requests/ReservationFrame.h"
#include "requests/UserCmd.h"
#include "reservation/ReservationTimeline.h"
#include "reservation/ReservationTorus.h"
#include "reservation/StepBinding.h"
#include "model/ClassRec.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "model/StepVars.h"
#include "state/ReservationNumberFile.h"
#include "state/UserQueues.h"
#include "state/cmState.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "model/Reservation.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

using namespace reservation_frame;

cmState& the_cm_state() { return *cm::thecm; }

bool idle_like_state(int32_t st) {
    return st == Step::IDLE || st == Step::HOLD || st == Step::DEFERRED || st == Step::NOTQUEUED ||
           st == Step::UNEXPANDED;
}

cmReservation* find_reservation(cmState& state, const string& id) {
    string key = id;
    cmReservation* r = state.global_reservation_path.find(&key);
    if (r) r->rel_ref("find");  // the index keeps it
    return r;
}

// Every reservation of the index, each with a reference, in id order.
void all_reservations(cmState& state, SimpleVector<cmReservation*>& out, const char* who) {
    state.global_reservation_path.scan(
        [](cmReservation* r, void* v, void* w) {
            r->get_ref(static_cast<const char*>(w));
            static_cast<SimpleVector<cmReservation*>*>(v)->insert(r);
        },
        &out, const_cast<char*>(who));
}

bool in_list(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

const char* kMakeWho = "RES: MakeReservationInboundTransaction::do_command";
const char* kRemoveWho = "virtual void RemoveReservationInboundTransaction::do_command()";
const char* kQueryWho = "virtual void QueryReservationsInboundTransaction::do_command()";

}  // namespace

// ---- make ----

MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {
    delete selected_machines;
    selected_machines = nullptr;
    delete resolved_hosts;
    resolved_hosts = nullptr;
    if (selected_vx_partition)
        selected_vx_partition->rel_ref("virtual MakeReservationInboundTransaction::~MakeReservationInboundTransaction()");
    selected_vx_partition = nullptr;
    if (request_step) request_step->rel_ref("virtual MakeReservationInboundTransaction::~MakeReservationInboundTransaction()");
    request_step = nullptr;
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

void MakeReservationInboundTransaction::reply(int32_t code) {
    if (code != 0 || !number_assigned) {
        status_ = send_code(*stream_, code);
        return;
    }
    stream_->encode();
    string id = reservation_id;
    status_ = xdr_int(stream_->xdrs(), &code) && stream_->route(id) && stream_->endofrecord(1);
}

int MakeReservationInboundTransaction::checkRequest() {
    reason_code = -18;
    if (owner.empty()) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: the requester of reservation %s is not known.\n",
                 reservation_id.chars());
        return reason_code = -19;
    }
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
    if (find_reservation(the_cm_state(), reservation_id)) {
        duplicate = true;
        return reason_code;
    }
    if (data_type == RESERVATION_BY_JOBSTEP) {
        if (job_step.empty()) {
            dprintfx(D_ALWAYS,
                     "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "job_step.length() = %d\n",
                     job_step.length());
            return reason_code;
        }
        string key = job_step;
        request_step = the_cm_state().global_steppath.find(&key);
        if (!request_step) return reason_code = -15;
        request_step->contextLock();
        Job* job = request_step->job();
        const bool owns = job && job->owner == owner;
        StepVars* v = request_step->stepVars();
        int32_t rc = 0;
        if (!isQWadmin && !owns) rc = -19;
        else if (v && (v->flags & StepVars::coschedule)) rc = -32;
        else if (request_step->mode == 4) {
            is_vx_request = true;
            dprintfx(D_RESERVATION, "RES: MakeReservationInboundTransaction::checkRequest: %s is a vexmesh job step.\n",
                     request_step->id().chars());
        }
        request_step->contextUnLock();
        if (rc) return reason_code = rc;
    }
    QwCluster* c = QwConfig::this_cluster;
    if (is_vx_request && !(c && c->vx_enabled && c->vx_active)) {
        dprintfx(D_ALWAYS,
                 "RES: MakeReservationInboundTransaction::checkRequest: Vexmesh is absent for a Vexmesh reservation "
                 "request.\n");
        return reason_code = -13;
    }
    const int32_t now = cmclock::now();
    const long long advance = c ? static_cast<long long>(c->reservation_min_advance_time) * 60 : 0;
    const int32_t setup = c ? c->reservation_setup_time : 0;
    if (static_cast<long long>(start_time) < now + advance || static_cast<long long>(start_time) - setup < now)
        return reason_code = -2;
    return reason_code = 0;
}

int MakeReservationInboundTransaction::checkLimits() {
    QwCluster* c = QwConfig::this_cluster;
    const int32_t most = c ? c->max_reservations : -1;
    if (most >= 0 && most <= cmReservation::cur_total_reservations) {
        dprintfx(D_ALWAYS,
                 "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = "
                 "%d, cur_total_reservations = %d\n",
                 most, cmReservation::cur_total_reservations);
        return reason_code = -1;
    }
    user_rec = record_env().do_get_user(owner.chars());
    group_rec = record_env().do_get_group(qw_group.chars());
    const char* who = "MakeReservationInboundTransaction";
    int32_t rc = reservation_user_count(who, user_rec);
    if (!rc) rc = reservation_group_count(who, group_rec);
    if (!rc) rc = reservation_user_duration(who, user_rec, duration);
    if (!rc) rc = reservation_group_duration(who, group_rec, duration);
    if (!rc) rc = reservation_permission(who, user_rec, group_rec, false);
    if (rc) reason_code = rc;
    return rc;
}

int MakeReservationInboundTransaction::selectMachines() {
    cmState& state = the_cm_state();
    QwCluster* c = QwConfig::this_cluster;
    const int32_t setup = c ? c->reservation_setup_time : 0;
    const int32_t begin = start_time - setup;
    const long long end_ll = static_cast<long long>(start_time) + duration;
    const int32_t end = end_ll > 0x7fffffffLL ? 0x7fffffff : static_cast<int32_t>(end_ll);
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    int rc = 0;
    if (is_vx_request) return 0;
    if (data_type == RESERVATION_BY_NODE) {
        gatherMachinesAvailableForReservation(state, begin, end, nullptr, who);
        selected_machines = selectMachinesForReservation(state, number_of_nodes);
    } else if (data_type == RESERVATION_BY_JOBSTEP) {
        request_step->contextLock();
        if (!idle_like_state(request_step->state)) {
            rc = -16;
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
    if (!selected_machines || selected_machines->size() == 0) reason_code = rc ? rc : -13;
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", reason_code,
             reservation_rc(reason_code));
    return reason_code;
}

int MakeReservationInboundTransaction::selectVexmeshResources() {
    if (!is_vx_request) return 0;
    cmState& state = the_cm_state();
    QwCluster* c = QwConfig::this_cluster;
    const int32_t begin = start_time - (c ? c->reservation_setup_time : 0);
    const long long end_ll = static_cast<long long>(start_time) + duration;
    const int32_t end = end_ll > 0x7fffffffLL ? 0x7fffffff : static_cast<int32_t>(end_ll);
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    reason_code = 0;
    if (data_type == RESERVATION_BY_JOBSTEP)
        selected_vx_partition = selectVexmeshResourcesForReservation(state, request_step, begin, end, nullptr, who);
    else if (data_type == RESERVATION_BY_VX_CNODE)
        selected_vx_partition =
            selectVexmeshResourcesForReservation(state, number_of_vx_cnodes, begin, end, nullptr, who);
    if (!selected_vx_partition && reason_code == 0) reason_code = -13;
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: selectVexmeshResources: return code = %d(%s).\n", reason_code,
             reservation_rc(reason_code));
    return reason_code;
}

int MakeReservationInboundTransaction::makeReservation() {
    cmState& state = the_cm_state();
    QwCluster* c = QwConfig::this_cluster;
    cmReservation* r = new cmReservation;
    r->reservation_id = reservation_id;
    r->owner = owner;
    r->group = qw_group;
    r->schedd_host = schedd_host;
    r->submit_host = submit_host;
    r->startTime = start_time;
    r->setupTime = start_time - (c ? c->reservation_setup_time : 0);
    r->duration = duration;
    r->mode = mode;
    r->users = user_list;
    r->groups = group_list;
    r->creationTime = cmclock::now();
    r->modificationTime = r->creationTime;
    r->lastModifiedBy = owner;
    r->numNodes = selected_machines ? selected_machines->size() : 0;
    r->addMachines(selected_machines);
    r->setReservationVxPartition(selected_vx_partition);
    r->initializeCM(user_rec, group_rec);
    enqueue_reservation(state, r, false);
    if (request_step) bind_steps_to_reservation(request_step, r, "MakeReservationCmd");
    // The reservation and the steps bound to it are on disk before the
    // requester hears of it: a restart finds them again.
    if (!state.journal_reservation(r)) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is not kept: reason code = %d(%s).\n",
                 reservation_id.chars(), -3, reservation_rc(-3));
        cancel_reservation(state, r);
        return reason_code = -3;
    }
    reply(0);
    state.request_cycle(CycleRequest::mark, "int MakeReservationInboundTransaction::makeReservation()");
    queueReservationData(r);
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is created with %d machines.\n",
             reservation_id.chars(), r->numNodes);
    return 0;
}

void MakeReservationInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "RES: Got MakeReservationCmd from Schedd\n");
    dprintfx(D_PERF, "@@@ MakeReservation\n");
    if (scheduler_type() != kBackfill) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(-14), scheduler_name(scheduler_type()));
        reply(-14);
        return;
    }
    Record<QwMakeReservationParms> rec;
    if (!rec.decode(*stream_)) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
        reply(-5);
        return;
    }
    owner = authenticated_requester(*this);
    isQWadmin = user_is_administrator(owner);
    start_time = rec->start_time;
    duration = rec->duration;
    data_type = rec->data_type;
    number_of_nodes = rec->number_of_nodes;
    job_step = rec->job_step;
    number_of_vx_cnodes = rec->number_of_vx_cnodes;
    node_list = rec->node_list;
    mode = rec->mode;
    user_list = rec->user_list;
    group_list = rec->group_list;
    qw_group = rec->qw_group;
    schedd_host = rec->schedd_host;
    submit_host = rec->submit_host;
    reservation_number = rec->reservation_number;
    number_assigned = reservation_number == 0;
    // Nothing the request names is kept before it is checked: a host the
    // number file cannot keep, or a number that would leave the host none
    // to give (the last one) is refused here.
    if (!reservation_host_fits(schedd_host.chars()) || reservation_number < 0 || reservation_number >= 0x7fffffff) {
        dprintfx(D_ALWAYS,
                 "RES: MakeReservationCmd: the scheduling daemon host or the reservation number of the request is not "
                 "valid: reason code = %d(%s).\n",
                 -18, reservation_rc(-18));
        reply(-18);
        return;
    }
    if (!number_assigned)
        reservation_id = schedd_host + "." + string(std::to_string(reservation_number).c_str()) + ".r";

    if (data_type == RESERVATION_BY_HOSTLIST && node_list.size() > 0) {
        // The names are looked up before the queues' lock: a long list
        // holds neither intake nor dispatch.
        resolved_hosts = new ResolvedHostList(node_list, true);
    }

    cmState& state = the_cm_state();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", kMakeWho);
    lock_request(state, kMakeWho);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", kMakeWho);
    if (checkRequest() == 0 && checkLimits() == 0 && selectMachines() == 0 && selectVexmeshResources() == 0) {
        if (number_assigned) {
            // The number is given (and written to the number file) only
            // for a request that will be granted.
            reservation_number = state.next_reservation_number(schedd_host);
            if (reservation_number == 0) {
                // The host's numbers are used up.
                reason_code = -18;
            } else if (reservation_number < 0) {
                // Not kept on disk: a restart could give it again, so none
                // is given.
                dprintfx(D_ALWAYS,
                         "RES: MakeReservationCmd: no reservation number could be kept for %s: reason code = %d(%s).\n",
                         schedd_host.chars(), -3, reservation_rc(-3));
                reason_code = -3;
            } else {
                reservation_id = schedd_host + "." + string(std::to_string(reservation_number).c_str()) + ".r";
            }
        }
        if (reason_code == 0) makeReservation();
    }
    if (reason_code != 0) {
        if (duplicate) {
            reason_code = 0;
            dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is already created.\n", reservation_id.chars());
        } else {
            dprintfx(D_ALWAYS, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                     reservation_id.chars(), reason_code, reservation_rc(reason_code));
        }
        reply(reason_code);
    }
    unlock_request(state, kMakeWho);
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", kMakeWho);
}

// ---- remove ----

RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

void RemoveReservationInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "RES: Got RemoveReservationCmd from API\n");
    dprintfx(D_PERF, "@@@ RemoveReservation\n");
    if (scheduler_type() != kBackfill) {
        dprintfx(D_ALWAYS,
                 "RES: RemoveReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(-14), scheduler_name(scheduler_type()));
        status_ = send_code(*stream_, -14);
        return;
    }
    Record<QwRemoveReservationParms> rec;
    if (!rec.decode(*stream_)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: the request could not be read.\n");
        status_ = send_code(*stream_, -5);
        return;
    }
    const string requester = authenticated_requester(*this);
    const bool admin = user_is_administrator(requester) != 0;
    // The security identity is the authenticated user's name: no other
    // security mechanism is configured.
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: requestor=%s, isQWadmin=%d, securityId=%s\n", requester.chars(),
             admin ? 1 : 0, requester.chars());
    // The answer comes once the work is done and journaled: 0 when every
    // reservation asked for is cancelled (or had ended already), else the
    // first reason one was not.
    int32_t answer = 0;
    auto fail = [&answer](int32_t code) {
        if (answer == 0) answer = code;
    };

    cmState& state = the_cm_state();
    SimpleVector<cmReservation*> all(0, 5);
    all_reservations(state, all, kRemoveWho);
    SimpleVector<cmReservation*> chosen(0, 5);
    const Vector<string>& ids = rec->reservationList;
    const bool every = ids.size() == 1 && ids[0] == string("all");
    if (ids.size() > 0 && !every) {
        for (int i = 0; i < ids.size(); ++i) {
            cmReservation* found = nullptr;
            for (int j = 0; j < all.size() && !found; ++j)
                if (all[j]->reservation_id == ids[i]) found = all[j];
            if (!found) {
                dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s does not exist.\n", ids[i].chars());
                fail(-17);
                continue;
            }
            chosen.insert(found);
        }
    } else {
        // Without ids, by the criteria: owners, groups, hosts and base
        // partitions (a request with none of them selects nothing).
        const bool criteria = rec->userList.size() + rec->groupList.size() + rec->hostList.size() +
                                  rec->basePartitionList.size() > 0;
        for (int j = 0; j < all.size(); ++j) {
            cmReservation* r = all[j];
            if (!every && (!criteria || !r->selectReservation(rec->userList, rec->groupList, rec->hostList,
                                                              rec->basePartitionList)))
                continue;
            chosen.insert(r);
        }
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n", chosen.size());

    lock_queues(state, kRemoveWho);
    for (int i = 0; i < chosen.size(); ++i) {
        cmReservation* r = chosen[i];
        if (r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE) {
            dprintfx(D_ALWAYS,
                     "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n",
                     r->reservation_id.chars(), reservation_state(r->state));
            continue;
        }
        if (!admin && !(requester.length() && r->owner == requester)) {
            dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                     requester.empty() ? "(unknown)" : requester.chars(), r->reservation_id.chars());
            fail(-19);
            continue;
        }
        auto ok = [](int there) { return there ? "OK" : "NOTOK"; };
        const int setup = state.reservationsetupqueue.dequeue(r);
        const int start = state.reservationstartqueue.dequeue(r);
        const int end = state.reservationendqueue.dequeue(r);
        const int active = state.active_reservation_path.dequeue(r);
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
                 "queues(%s) and active_reservation_path(%s).\n",
                 r->reservation_id.chars(), ok(setup), ok(start), ok(end), ok(active));
        // The cancellation is journaled (sendReservationData) before the
        // answer; a journal that cannot be written fails the request.
        const int failures = state.reservation_journal_failures.load();
        cancel_reservation(state, r);
        if (state.reservation_journal_failures.load() != failures) fail(-3);
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n",
                 r->reservation_id.chars());
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s is cancelled.\n", r->reservation_id.chars());
    }
    unlock_queues(state, kRemoveWho);
    for (int j = 0; j < all.size(); ++j) all[j]->rel_ref(kRemoveWho);
    if (answer != 0)
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: the request is not done: reason code = %d(%s).\n", answer,
                 reservation_rc(answer));
    status_ = send_code(*stream_, answer);
}

// ---- query ----

void QueryReservationsInboundTransaction::do_command() {
    dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: Got QueryReservationsCmd\n");
    dprintfx(D_PERF, "@@@ QueryReservations\n");
    Record<QueryParms> rec;
    rec.decode(*stream_);
    const int32_t flags = rec->flags;
    const Vector<string> ids = rec->reservationList;
    const Vector<string> users = rec->userList;
    const Vector<string> groups = rec->groupList;
    const Vector<string> hosts = rec->hostList;
    const Vector<string> bps = rec->basePartitionList;
    const bool by_id = (flags & QueryParms::QUERY_RESERVATION_ID) != 0;
    const bool criteria = !(flags & QueryParms::QUERY_ALL) && !by_id;
    auto first = [](const Vector<string>& list) { return list.size() ? list[0].chars() : ""; };
    if (flags & QueryParms::QUERY_ALL) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_ALL\n");
    } else if (by_id) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: %d reservations are on the list\n", ids.size());
    } else {
        if (flags & QueryParms::QUERY_HOST)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list; first one is %s\n",
                     hosts.size(), first(hosts));
        if (flags & QueryParms::QUERY_USER)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n", users.size());
        if (flags & QueryParms::QUERY_GROUP)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                     groups.size());
        if (flags & QueryParms::QUERY_VX_BASE_PARTITION)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_VX_BASE_PARTITION: %d VX BPs are on the list; first one is %s\n",
                     bps.size(), first(bps));
    }

    cmState& state = the_cm_state();
    SimpleVector<cmReservation*> all(0, 5);
    all_reservations(state, all, kQueryWho);
    SimpleVector<cmReservation*> chosen(0, 5);
    for (int i = 0; i < all.size(); ++i) {
        cmReservation* r = all[i];
        bool take = true;
        if (by_id) {
            take = in_list(ids, r->reservation_id);
        } else if (criteria) {
            take = r->selectReservation(users, groups, hosts, bps) != 0;
        }
        if (take) {
            chosen.insert(r);
        } else {
            dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                     r->reservation_id.chars());
            r->rel_ref(kQueryWho);
        }
    }
    stream_->encode();
    int32_t n = chosen.size();
    if (xdr_int(stream_->xdrs(), &n)) stream_->endofrecord(1);
    status_ = 1;
    for (int i = 0; i < chosen.size(); ++i) {
        cmReservation* r = chosen[i];
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: send reservation %s to API.\n", r->reservation_id.chars());
        status_ = r->route(*stream_);
        if (!status_)
            dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n",
                     r->reservation_id.chars());
        r->rel_ref(kQueryWho);
    }
    if (!stream_->endofrecord(1))
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
}

// ---- bind ----

namespace {

bool idle_like(int state) {
    return state == Step::IDLE || state == Step::HOLD || state == Step::DEFERRED || state == Step::NOTQUEUED ||
           state == Step::UNEXPANDED;
}

}  // namespace

JobBindInboundTransaction::~JobBindInboundTransaction() {
    if (reservation) reservation->rel_ref("virtual JobBindInboundTransaction::~JobBindInboundTransaction()");
    reservation = nullptr;
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

int JobBindInboundTransaction::check_step(cmStep* step) {
    step_found = 1;
    any_found = 1;
    Job* job = step->job();
    if (!isQWadmin && !(job && requestor.length() && job->owner == requestor)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n",
                 requestor.empty() ? "(unknown)" : requestor.chars(), step->id().chars());
        return 0;
    }
    if (unbind) {
        if (step->extrasView().requested_reservation_id.length() == 0 &&
            step->extrasView().reservation_id.length() == 0) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n",
                     step->id().chars());
            return 0;
        }
        return 1;
    }
    if (!idle_like(step->state)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n",
                 step->id().chars(), step->stateName());
        return 0;
    }
    if (step->extrasView().reservation_id == reservation_id) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
                 step->id().chars(), reservation_id.chars());
        return 0;
    }
    const bool torus_step = step->mode == 4;
    const bool torus_res = reservation && reservation->reservationVxPartition() != nullptr;
    if (torus_step && !torus_res) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Not binding VX step %s to non-VX reservation %s. Bind request is ignored.\n",
                 step->id().chars(), reservation_id.chars());
        return 0;
    }
    if (!torus_step && torus_res) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Not binding non-VX step %s to VX reservation %s. Bind request is ignored.\n",
                 step->id().chars(), reservation_id.chars());
        return 0;
    }
    return 1;
}

void JobBindInboundTransaction::process_step(cmStep* step) {
    cm& c = *cm::thecm;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s\n", step->id().chars());
    step->contextLock();
    c.dequeue_step(step);
    AuxClassRec* uc = step->uclass_rec;
    AuxClassRec* gc = step->gclass_rec;
    if (step->step_flags & cmStep::QUEUED_STEP) {
        if (uc) uc->queue.remove(step);
        if (gc) gc->queue.remove(step);
    } else {
        if (uc) uc->notqueued.remove(step);
        if (gc) gc->notqueued.remove(step);
        step->_flags &= ~(0x20 | 0x40 | 0x80);
    }
    unbind_step(c, step);
    if (!unbind) step->extras().reservation_id = reservation_id;
    step->clearMessages();
    add_to_user(c, step);
    c.enqueue_step(step);
    dprintfx(D_RESERVATION | D_QUEUE, "RES: Queues after JobBindInboundTransaction::do_command:\n");
    cmState::show_queues(step);
    c.request_cycle(CycleRequest::mark);
    sendJobBindInfo(step);
    step->contextUnLock();
}

void JobBindInboundTransaction::do_command() {
    dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: Got JobBindCmd from API\n");
    dprintfx(D_PERF, "@@@ JobBind\n");
    if (scheduler_type() != kBackfill) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(-14), scheduler_name(scheduler_type()));
        status_ = send_code(*stream_, -14);
        return;
    }
    Record<QwBindParms> rec;
    rec.decode(*stream_);
    joblist = rec->jobList;
    steplist = rec->stepList;
    requestor = authenticated_requester(*this);
    isQWadmin = user_is_administrator(requestor);
    dprintfx(D_RESERVATION, "RES: JobBindCmd: requestor=%s, isQWadmin=%d, securityId=%s\n", requestor.chars(),
             isQWadmin, requestor.chars());
    reservation_id = rec->reservationId;
    unbind = rec->unbind != 0;
    cmState& state = the_cm_state();
    if (unbind) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Unbind Request\n");
    } else {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Bind Request to Reservation %s\n", reservation_id.chars());
        if (reservation_id.length() == 0) {
            status_ = send_code(*stream_, -17);
            return;
        }
        string key = reservation_id;
        reservation = state.global_reservation_path.find(&key);
        if (!reservation) {
            dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: Reservation %s does not exist.\n", reservation_rc(-17),
                     reservation_id.chars());
            status_ = send_code(*stream_, -17);
            return;
        }
        if (reservation->state == Reservation::CANCEL || reservation->state == Reservation::COMPLETE) {
            dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n", reservation_rc(-21),
                     reservation_id.chars(), reservation_state(reservation->state));
            status_ = send_code(*stream_, -21);
            return;
        }
        if (!isQWadmin && !reservation->canUse(requestor)) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
                     reservation_rc(-19), requestor.empty() ? "(unknown)" : requestor.chars(), reservation_id.chars());
            status_ = send_code(*stream_, -19);
            return;
        }
    }
    Vector<cmStep*> steps(0, 5);
    if (joblist.size()) scan_cmdjoblist(&steps);
    if (steplist.size()) scan_cmdsteplist(&steps);
    // A request that names only jobs and steps unknown here is told so
    // (-15), not taken with nothing to do.
    if ((joblist.size() || steplist.size()) && !any_found) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: no step of the request is known.\n", reservation_rc(-15));
        release_refs(&steps);
        status_ = send_code(*stream_, -15);
        return;
    }
    status_ = send_code(*stream_, 0);
    bind_steps(&steps);
}

void JobBindInboundTransaction::bind_steps(Vector<cmStep*>* selected) {
    Vector<cmStep*>& steps = *selected;
    cmState& state = the_cm_state();
    const char* who = "RES: JobBindInboundTransaction::do_command";
    lock_queues(state, who);
    if (!unbind && (reservation->state == Reservation::CANCEL || reservation->state == Reservation::COMPLETE)) {
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The bind request is "
                 "ignored.\n",
                 reservation_id.chars(), reservation_state(reservation->state));
        release_refs(&steps);
    } else {
        // Coscheduled steps are bound or unbound all together or not at all.
        check_for_coschedule_steps(&steps);
        process_step_list(&steps);
    }
    unlock_queues(state, who);
}
