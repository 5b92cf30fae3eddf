// The change-reservation request (124) and the owner limits that the make
// and change requests share.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "model/CmClock.h"
#include "model/MachineReservations.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "requests/ReservationFrame.h"
#include "requests/ReservationRequests.h"
#include "requests/UserCmd.h"
#include "reservation/ReservationTimeline.h"
#include "reservation/ReservationTorus.h"
#include "reservation/StepBinding.h"
#include "state/Queues.h"
#include "state/UserQueues.h"
#include "state/cmState.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/RequestParms.h"
#include "model/StepVars.h"
#include "thread/Timer.h"

using namespace reservation_frame;

// ---- owner limits ----

int32_t reservation_user_count(const char* who, UserRec* u) {
    if (!u || u->max_reservations < 0 || u->max_reservations > u->cur_total_reservations) return 0;
    dprintfx(D_ALWAYS,
             "RES: %s::checkLimits: RESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, "
             "cur_total_reservations = %d\n",
             who, u->name.chars(), u->max_reservations, u->cur_total_reservations);
    return -7;
}

int32_t reservation_group_count(const char* who, GroupRec* g) {
    if (!g || g->max_reservations < 0 || g->max_reservations > g->cur_total_reservations) return 0;
    dprintfx(D_ALWAYS,
             "RES: %s::checkLimits: RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, "
             "cur_total_reservations = %d\n",
             who, g->name.chars(), g->max_reservations, g->cur_total_reservations);
    return -6;
}

namespace {

int32_t too_long(const char* who, UserGroupRec* r, int32_t duration, const char* side) {
    if (!r || r->max_reservation_duration < 0 || r->max_reservation_duration >= duration) return 0;
    dprintfx(D_ALWAYS,
             "RES: %s::checkLimits: RESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
             "max_reservation_duration (%d seconds) allowed for %s %s\n",
             who, duration, r->max_reservation_duration, side, r->name.chars());
    return -20;
}

}  // namespace

int32_t reservation_user_duration(const char* who, UserRec* u, int32_t duration) {
    return too_long(who, u, duration, "user");
}

int32_t reservation_group_duration(const char* who, GroupRec* g, int32_t duration) {
    return too_long(who, g, duration, "group");
}

int32_t reservation_permission(const char* who, UserRec* u, GroupRec* g, bool change) {
    const int32_t um = u ? u->max_reservations : -1;
    const int32_t gm = g ? g->max_reservations : -1;
    if (um >= 0 || gm >= 0) return 0;
    dprintfx(D_ALWAYS,
             change ? "RES: %s::checkLimits: RESERVATION_NO_PERMISSION: The new user/group combination can not own a "
                      "reservation: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = %d\n"
                    : "RES: %s::checkLimits: RESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec "
                      "%s, max_reservations = %d\n",
             who, u ? u->name.chars() : "", um, g ? g->name.chars() : "", gm);
    return -19;
}

// ---- change ----

namespace {

const char* const kChangeWho = "RES: ChangeReservationInboundTransaction::do_command";
const char* const kCheck = "RES: ChangeReservationInboundTransaction::checkRequest: ";
const char* const kSelect = "RES: ChangeReservationCmd: selectMachines: ";

cmState& the_state() { return *cm::thecm; }

int position_of(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return i;
    return -1;
}

int32_t capped_sum(long long a, long long b) {
    const long long s = a + b;
    return s > 0x7fffffffLL ? 0x7fffffff : s < -0x7fffffffLL - 1 ? -0x7fffffff - 1 : static_cast<int32_t>(s);
}

SimpleVector<string> as_simple(const Vector<string>& names) {
    // Room for all at once: growing by the increment copies quadratically.
    SimpleVector<string> out(names.size(), 5);
    for (int i = 0; i < names.size(); ++i) out.insert(names[i]);
    return out;
}

bool idle_like(int32_t st) {
    return st == Step::IDLE || st == Step::HOLD || st == Step::DEFERRED || st == Step::NOTQUEUED ||
           st == Step::UNEXPANDED;
}

std::string start_text(int32_t t) {
    char buf[64] = "";
    const time_t when = t;
    if (!ctime_r(&when, buf)) std::strcpy(buf, "\n");
    return buf;
}

// A list change as the library applies it: 11/14 replace, 12/15 add the
// names not there yet, 13/16 remove the names listed.
void change_list(Vector<string>& target, int32_t kind, const Vector<string>& names) {
    const int how = (kind - RESERVATION_USERLIST) % 3;
    if (how == 0) {
        target = names;
        return;
    }
    for (int i = 0; i < names.size(); ++i) {
        const int at = position_of(target, names[i]);
        if (how == 1 && at < 0) target.insert(names[i]);
        if (how == 2 && at >= 0) target.remove(at);
    }
}

}  // namespace

ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
    static const char* const fn = "virtual ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction()";
    user_list.clear();
    group_list.clear();
    selected_node_list.clear();
    delete selected_machines;
    delete added_machines;
    selected_machines = added_machines = nullptr;
    if (selected_vx_partition) selected_vx_partition->rel_ref(fn);
    selected_vx_partition = nullptr;
    if (reservation) reservation->rel_ref(fn);
    if (request_step) request_step->rel_ref(fn);
    reservation = nullptr;
    request_step = nullptr;
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

void ChangeReservationInboundTransaction::reply(int32_t code) { status_ = send_code(*stream_, code); }

int ChangeReservationInboundTransaction::receiveRequestfromAPI() {
    static const char* const fn = "int ChangeReservationInboundTransaction::receiveRequestfromAPI()";
    Record<QwChangeReservationParms> rec;
    if (!rec.decode(*stream_)) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive reservation "
                 "request.\n");
        return -1;
    }
    if (rec->machine_kind == RESERVATION_BY_JOBSTEP) {
        // A step the command has just submitted may still be on its way.
        string key = rec->job_step;
        for (int count = 1; count <= 10; ++count) {
            Timer::selectDelay(1000);
            if (cmStep* s = the_state().global_steppath.find(&key)) {
                dprintfx(D_RESERVATION, "RES: %s: Step %s is found at count %d.\n", fn, key.chars(), count);
                s->rel_ref(fn);
                break;
            }
        }
    }
    reservation_id = rec->reservation_id;
    node_list_input = rec->node_list;
    user_list = rec->user_list;
    group_list = rec->group_list;
    start_time_input = rec->start_time;
    duration_input = rec->duration;
    node_count_input = rec->number_of_nodes;
    number_of_vx_cnodes = rec->number_of_vx_cnodes;
    job_step = rec->job_step;
    new_group_owner = rec->new_group;
    new_owner = rec->new_owner;
    start_time_change = rec->start_time_kind;
    duration_change = rec->duration_kind;
    machine_change = rec->machine_kind;
    shared_mode = rec->shared_mode;
    remove_on_idle_mode = rec->remove_on_idle_mode;
    user_list_change = rec->user_list_kind;
    group_list_change = rec->group_list_kind;
    group_owner_change = rec->group_change;
    owner_change = rec->owner_change;
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: Received request "
             "to change reservation %s\n",
             reservation_id.chars());
    return 0;
}

int ChangeReservationInboundTransaction::checkRequest() {
    cmState& state = the_state();
    QwCluster* c = QwConfig::this_cluster;
    reason_code = -18;
    int changes = 0;
    string key = reservation_id;
    reservation = state.global_reservation_path.find(&key);
    if (!reservation) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", kCheck, reservation_id.chars());
        return reason_code = -17;
    }
    cmReservation* r = reservation;
    const int32_t st = r->state;
    const char* rid = reservation_id.chars();
    const char* kState = "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. %s\n";
    if (st == Reservation::CANCEL || st == Reservation::COMPLETE) {
        dprintfx(D_ALWAYS, kState, reservation_rc(-21), rid, reservation_state(st), "Reservation can't be changed.");
        return reason_code = -21;
    }
    if (start_time_change >= 0 && st != Reservation::WAITING) {
        dprintfx(D_ALWAYS, kState, reservation_rc(-21), rid, reservation_state(st), "Can't change start_time.");
        return reason_code = -21;
    }
    if (start_time_change < 0 && st != Reservation::WAITING && machine_change >= 0) {
        const bool allowed = machine_change == RESERVATION_ADD_HOSTS || machine_change == RESERVATION_DEL_HOSTS ||
                             (machine_change == RESERVATION_ADD_NUM_NODE && node_count_input > 0);
        if (!allowed) {
            dprintfx(D_ALWAYS, kState, reservation_rc(-21), rid, reservation_state(st),
                     "Can't change reserved nodes except to add/delete specified nodes or to add a number of nodes.");
            return reason_code = -21;
        }
    }
    dprintfx(D_RESERVATION, "%sFound reservation %s: state=%s, owner=%s, start_time=%s", kCheck, rid,
             reservation_state(st), r->owner.chars(), start_text(r->startTime).c_str());
    requestor = authenticated_requester(*this);
    isQWadmin = user_is_administrator(requestor);
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: requestor=%s, isQWadmin=%d, securityId=%s\n",
             requestor.chars(), isQWadmin, requestor.chars());
    if (!isQWadmin && !(requestor.length() > 0 && std::strcmp(requestor.chars(), r->owner.chars()) == 0)) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n", kCheck,
                 requestor.empty() ? "(unknown)" : requestor.chars(), rid);
        return reason_code = -19;
    }
    if (owner_change > 0) {
        ++changes;
        if (new_owner.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n", kCheck);
            return reason_code;
        }
        if (new_owner == r->owner) {
            dprintfx(D_RESERVATION, "%snew owner is the same as the original owner. Owner will not be changed.\n",
                     kCheck);
            --changes;
            owner_change = -1;
        } else if (!isQWadmin) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_NO_PERMISSION: %s has no permission to change owner of reservation %s. Only a QW "
                     "admin is allowed to do that.\n",
                     kCheck, requestor.chars(), rid);
            return reason_code = -19;
        }
    }
    if (group_owner_change > 0) {
        ++changes;
        if (new_group_owner.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n", kCheck);
            return reason_code;
        }
        if (new_group_owner == r->group) {
            dprintfx(D_RESERVATION,
                     "%snew group owner is the same as the original group owner. Group owner will not be changed.\n",
                     kCheck);
            --changes;
            group_owner_change = -1;
        }
    }
    if (shared_mode >= 0) {
        if (st == Reservation::ACTIVE_SHARED) {
            dprintfx(D_ALWAYS, kState, reservation_rc(-21), rid, reservation_state(st), "Can't change shared mode.");
            return reason_code = -21;
        }
        ++changes;
    }
    if (remove_on_idle_mode >= 0) ++changes;
    if (user_list_change > 0) {
        ++changes;
        if (user_list.size() == 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = %d\n", kCheck,
                     user_list.size());
            return reason_code;
        }
    }
    if (group_list_change > 0) {
        ++changes;
        if (group_list.size() == 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: group_list.size() = %d\n", kCheck,
                     group_list.size());
            return reason_code;
        }
    }
    start_time = r->startTime;
    if (start_time_change == RESERVATION_START_TIME) {
        start_time = start_time_input;
        ++changes;
    } else if (start_time_change == RESERVATION_ADD_START_TIME) {
        start_time = capped_sum(r->startTime, start_time_input);
        ++changes;
    }
    duration = r->duration;
    if (duration_change == RESERVATION_DURATION) {
        duration = duration_input;
        ++changes;
    } else if (duration_change == RESERVATION_ADD_DURATION) {
        duration = capped_sum(r->duration, duration_input);
        ++changes;
    }
    if (start_time <= 0 || duration <= 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d\n", kCheck, start_time,
                 duration);
        return reason_code;
    }
    if (start_time_change < 0 && duration_change < 0) change_time_period = 0;
    if (change_time_period == 0 && machine_change < 0) change_machine_resources = 0;
    dprintfx(D_RESERVATION,
             "%schange_time_period=%d, change_machine_resources=%d, start_time = %d, duration = %d\n", kCheck,
             change_time_period, change_machine_resources, start_time, duration);
    const int32_t setup = c ? c->reservation_setup_time : 0;
    begin_time = start_time_change >= 0 ? capped_sum(start_time, -static_cast<long long>(setup)) : r->setupTime;
    end_time = capped_sum(start_time, duration);
    const int32_t now = cmclock::now();
    const int32_t advance = c ? static_cast<int32_t>(static_cast<uint32_t>(c->reservation_min_advance_time) * 60u) : 0;
    const int32_t ahead = static_cast<int32_t>(static_cast<uint32_t>(now) + static_cast<uint32_t>(advance));
    if (change_time_period && ahead < advance) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %d, current_time = %d, "
                 "start_time = %d\n",
                 kCheck, advance, now, start_time);
        return reason_code;
    }
    if (start_time_change >= 0 && begin_time < now) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: current_time = %d, "
                 "begin_time = %d\n",
                 kCheck, now, begin_time);
        return reason_code = -2;
    }
    if (end_time < now) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: current_time = %d, end_time = "
                 "%d\n",
                 kCheck, now, end_time);
        return reason_code = -2;
    }
    if (!isQWadmin && start_time < ahead && change_machine_resources) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 kCheck, advance, setup, now, start_time);
        return reason_code = -2;
    }
    const bool torus_res = r->reservationVxPartition() != nullptr;
    const bool machine_asked = machine_change > 0;
    if (machine_asked) {
        ++changes;
        number_of_nodes = r->numNodes;
        switch (machine_change) {
            case RESERVATION_BY_NODE:
                number_of_nodes = node_count_input;
                if (number_of_nodes <= 0) {
                    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: number_of_nodes = %d\n",
                             kCheck, number_of_nodes);
                    return reason_code;
                }
                break;
            case RESERVATION_ADD_NUM_NODE:
                if (node_count_input == 0) {
                    dprintfx(D_RESERVATION,
                             "%snumber of nodes to add/delete is 0. Reserved nodes will not be changed.\n", kCheck);
                    --changes;
                    machine_change = -1;
                    if (change_time_period == 0) change_machine_resources = 0;
                }
                number_of_nodes = capped_sum(number_of_nodes, node_count_input);
                number_to_delete = -node_count_input;
                if (number_of_nodes <= 0) {
                    dprintfx(D_ALWAYS,
                             "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: number_of_nodes = %d, "
                             "number changed = %d\n",
                             kCheck, number_of_nodes, node_count_input);
                    return reason_code;
                }
                break;
            case RESERVATION_BY_HOSTLIST:
            case RESERVATION_ADD_HOSTS:
            case RESERVATION_DEL_HOSTS: {
                const Vector<string>& reserved = r->reserved_nodes;
                if (node_list_input.size() == 0) {
                    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n", kCheck,
                             node_list_input.size());
                    return reason_code;
                }
                if (machine_change == RESERVATION_DEL_HOSTS && node_list_input.size() >= r->numNodes) {
                    dprintfx(D_ALWAYS,
                             "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, number of nodes to be "
                             "deleted is not less than the total number of reserved nodes(%d)\n",
                             kCheck, node_list_input.size(), r->numNodes);
                    return reason_code;
                }
                if (machine_change == RESERVATION_ADD_HOSTS) {
                    for (int i = 0; i < node_list_input.size(); ++i) {
                        if (position_of(reserved, node_list_input[i]) >= 0) {
                            dprintfx(D_ALWAYS,
                                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved node "
                                     "already.\n",
                                     kCheck);
                            return reason_code;
                        }
                    }
                    selected_node_list = node_list_input;
                    for (int i = 0; i < reserved.size(); ++i) selected_node_list.insert(reserved[i]);
                    number_to_add = node_list_input.size();
                } else if (machine_change == RESERVATION_DEL_HOSTS) {
                    selected_node_list = reserved;
                    for (int i = 0; i < node_list_input.size(); ++i) {
                        if (position_of(reserved, node_list_input[i]) < 0) {
                            dprintfx(D_ALWAYS,
                                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) must be a reserved "
                                     "node of reservation %s already.\n",
                                     kCheck, node_list_input[i].chars(), rid);
                            return reason_code;
                        }
                        const int at = position_of(selected_node_list, node_list_input[i]);
                        if (at >= 0) selected_node_list.remove(at);
                    }
                    number_to_delete = node_list_input.size();
                } else {
                    selected_node_list = node_list_input;
                    for (int i = 0; i < node_list_input.size(); ++i) {
                        if (position_of(reserved, node_list_input[i]) >= 0) continue;
                        dprintfx(D_RESERVATION,
                                 "%sRESERVATION_BY_HOSTLIST: %s is not yet a reserved node of reservation %s.\n",
                                 kCheck, node_list_input[i].chars(), rid);
                        ++number_to_add;
                    }
                    number_to_delete = r->numNodes - node_list_input.size() + number_to_add;
                }
                number_to_select = selected_node_list.size();
                dprintfx(D_RESERVATION, "%sChange reservation %s: %d to be added; %d to be deleted; %d to be selected.\n",
                         kCheck, rid, number_to_add, number_to_delete, number_to_select);
                break;
            }
            case RESERVATION_BY_JOBSTEP: {
                if (job_step.empty()) {
                    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = %d\n",
                             kCheck, job_step.length());
                    return reason_code;
                }
                string step_key = job_step;
                request_step = state.global_steppath.find(&step_key);
                if (!request_step) return reason_code = -15;
                request_step->contextLock();
                Job* job = request_step->job();
                const bool owns = job && requestor.length() > 0 && job->owner == requestor;
                StepVars* v = request_step->stepVars();
                int32_t rc = 0;
                if (!isQWadmin && !owns) rc = -19;
                else if (v && (v->flags & StepVars::coschedule)) rc = -32;
                else if (request_step->mode == 4) {
                    is_vx_request = true;
                    dprintfx(D_RESERVATION, "%s%s is a vexmesh job step.\n", kCheck, request_step->id().chars());
                }
                request_step->contextUnLock();
                if (rc) return reason_code = rc;
                break;
            }
            case RESERVATION_BY_VX_CNODE:
                if (number_of_vx_cnodes <= 0) {
                    dprintfx(D_ALWAYS,
                             "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_VX_CNODE: number_of_vx_cnodes = %d\n",
                             kCheck, number_of_vx_cnodes);
                    return reason_code;
                }
                is_vx_request = true;
                break;
            default:
                break;
        }
    }
    if (machine_asked) {
        if (is_vx_request && !(c && c->vx_enabled && c->vx_active)) {
            dprintfx(D_ALWAYS, "%sVexmesh is absent for a Vexmesh reservation request.\n", kCheck);
            return reason_code = -13;
        }
        if (is_vx_request && !torus_res) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: A non-VX reservation cannot be changed to reserve VX "
                     "resources.\n",
                     kCheck);
            return reason_code;
        }
        if (!is_vx_request && torus_res) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: A VX reservation cannot be changed to reserve non-VX "
                     "resources.\n",
                     kCheck);
            return reason_code;
        }
    }
    if (change_time_period && torus_res) is_vx_request = true;
    if (changes == 0) dprintfx(D_ALWAYS, "%snumber_of_requested_changes == 0\n", kCheck);
    return reason_code = 0;
}

int ChangeReservationInboundTransaction::checkLimits() {
    const char* who = "ChangeReservationInboundTransaction";
    cmReservation* r = reservation;
    const bool owner_changes = owner_change > 0;
    const bool group_changes = group_owner_change > 0;
    const bool duration_changes = duration_change >= 0;
    int32_t rc = 0;
    if (owner_changes) {
        new_owner_rec = record_env().do_get_user(new_owner.chars());
        rc = reservation_user_count(who, new_owner_rec);
    } else {
        new_owner_rec = r->user_rec;
    }
    if (!rc && (owner_changes || duration_changes)) rc = reservation_user_duration(who, new_owner_rec, duration);
    if (!rc) {
        if (group_changes) {
            new_group_rec = record_env().do_get_group(new_group_owner.chars());
            rc = reservation_group_count(who, new_group_rec);
        } else {
            new_group_rec = r->group_rec;
        }
    }
    if (!rc && (group_changes || duration_changes)) rc = reservation_group_duration(who, new_group_rec, duration);
    if (!rc && (owner_changes || group_changes)) rc = reservation_permission(who, new_owner_rec, new_group_rec, true);
    if (rc) reason_code = rc;
    return rc;
}

int ChangeReservationInboundTransaction::selectMachines() {
    static const char* const fn = "int ChangeReservationInboundTransaction::selectMachines()";
    cmState& state = the_state();
    cmReservation* r = reservation;
    const char* rid = reservation_id.chars();
    reason_code = 0;
    if (!change_machine_resources) {
        dprintfx(D_RESERVATION,
                 "%sMachine resources are not requested to be changed for reservation %s: return code = %d(%s).\n",
                 kSelect, rid, reason_code, reservation_rc(reason_code));
        return 0;
    }
    if (is_vx_request) return 0;
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    SimpleVector<string> reserved = as_simple(r->reserved_nodes);
    const bool adds = machine_change == RESERVATION_ADD_HOSTS ||
                      (machine_change == RESERVATION_ADD_NUM_NODE && node_count_input > 0);
    if (machine_change < 0 || (change_time_period && adds)) {
        dprintfx(D_RESERVATION, "%sCheck existing reserved nodes of reservation %s with time period change.\n", kSelect,
                 rid);
        int rc = 0;
        selected_machines = selectMachinesForReservation(state, reserved, rc, begin_time, end_time, r, who, 0);
        reason_code = rc;
        if (!selected_machines && reason_code == 0) reason_code = -13;
        if (reason_code != 0) {
            dprintfx(D_ALWAYS, "%sUnable to change time period of reservation %s: return code = %d(%s).\n", kSelect,
                     rid, reason_code, reservation_rc(reason_code));
            return reason_code;
        }
        if (machine_change < 0) {
            dprintfx(D_RESERVATION, "%sOkay to change time period of reservation %s: return code = %d(%s).\n", kSelect,
                     rid, reason_code, reservation_rc(reason_code));
            return 0;
        }
        dprintfx(D_RESERVATION,
                 "%sChange time period of reservation %s and adding new nodes: Existing nodes are still good.\n",
                 kSelect, rid);
    }
    int rc = 0;
    switch (machine_change) {
        case RESERVATION_BY_NODE: {
            const int n = gatherMachinesAvailableForReservation(state, begin_time, end_time, r, who);
            dprintfx(D_RESERVATION,
                     "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: "
                     "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                     n, number_of_nodes);
            selected_machines = selectMachinesForReservation(state, number_of_nodes);
            if (!selected_machines) reason_code = -13;
            dprintfx(D_RESERVATION, "%sSelect %d new reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, number_of_nodes, rid, reason_code, reservation_rc(reason_code));
            break;
        }
        case RESERVATION_BY_HOSTLIST: {
            SimpleVector<string> names = as_simple(selected_node_list);
            selected_machines = selectMachinesForReservation(state, names, rc, begin_time, end_time, r, who, 0);
            reason_code = rc;
            if (!selected_machines && reason_code == 0) reason_code = -13;
            dprintfx(D_RESERVATION,
                     "%sSelect %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, node_list_input.size(), rid, reason_code, reservation_rc(reason_code));
            break;
        }
        case RESERVATION_ADD_HOSTS: {
            SimpleVector<string> names = as_simple(node_list_input);
            added_machines = selectMachinesForReservation(state, names, rc, begin_time, end_time, nullptr, who, 0);
            reason_code = rc;
            if (!added_machines && reason_code == 0) reason_code = -13;
            dprintfx(D_RESERVATION,
                     "%sAdd %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n", kSelect,
                     node_list_input.size(), rid, reason_code, reservation_rc(reason_code));
            break;
        }
        case RESERVATION_DEL_HOSTS: {
            const int n = node_list_input.size();
            if (change_time_period) {
                SimpleVector<string> names = as_simple(selected_node_list);
                selected_machines = selectMachinesForReservation(state, names, rc, begin_time, end_time, r, who, 0);
                reason_code = rc;
                if (!selected_machines && reason_code == 0) reason_code = -13;
                dprintfx(D_RESERVATION,
                         "%sDelete %d specified hosts from reserved nodes for reservation %s: Check remaining nodes "
                         "with new time period: return code = %d(%s).\n",
                         kSelect, n, rid, reason_code, reservation_rc(reason_code));
                if (reason_code) return reason_code;
            }
            for (int i = 0; i < n; ++i) {
                Machine* found = Machine::find_machine(node_list_input[i].chars());
                cmMachine* m = dynamic_cast<cmMachine*>(found);
                if (!m) {
                    if (found) found->rel_ref(fn);
                    nodes_to_remove.insert(node_list_input[i]);
                    dprintfx(D_RESERVATION,
                             "%sDelete %d specified hosts from reserved nodes for reservation %s: %s has no cmMachine "
                             "object in the CM.\n",
                             kSelect, n, rid, node_list_input[i].chars());
                    continue;
                }
                if (m->runningBoundSteps(reservation_id)) {
                    reason_code = -19;
                    dprintfx(D_RESERVATION,
                             "%sDelete %d specified hosts from reserved nodes for reservation %s: %s is running bound "
                             "steps: return code = %d(%s).\n",
                             kSelect, n, rid, node_list_input[i].chars(), reason_code, reservation_rc(reason_code));
                    m->rel_ref(fn);
                    return reason_code;
                }
                machines_to_remove.insert(m);
                m->rel_ref(fn);
            }
            dprintfx(D_RESERVATION, "%sDelete %d specified hosts from reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, n, rid, reason_code, reservation_rc(reason_code));
            break;
        }
        case RESERVATION_BY_JOBSTEP: {
            request_step->contextLock();
            if (!idle_like(request_step->state)) {
                reason_code = -16;
            } else {
                const int n = gatherMachinesAvailableForReservation(state, begin_time, end_time, r, who);
                dprintfx(D_RESERVATION,
                         "RES: ChangeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                         "returned %d\n",
                         n);
                selected_machines = selectMachinesForReservation(state, request_step);
                if (!selected_machines) reason_code = -13;
            }
            request_step->contextUnLock();
            dprintfx(D_RESERVATION, "%sUse step %s to select new reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, job_step.chars(), rid, reason_code, reservation_rc(reason_code));
            break;
        }
        case RESERVATION_ADD_NUM_NODE:
            if (node_count_input > 0) {
                const int n = gatherMachinesAvailableForReservation(state, begin_time, end_time, nullptr, who);
                dprintfx(D_RESERVATION,
                         "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_ADD_NUM_NODE: "
                         "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                         n, node_count_input);
                added_machines = selectMachinesForReservation(state, node_count_input);
                if (!added_machines) {
                    reason_code = -13;
                    dprintfx(D_ALWAYS,
                             "%sFailed to select %d new reserved nodes to add to reservation %s: return code = %d(%s).\n",
                             kSelect, node_count_input, rid, reason_code, reservation_rc(reason_code));
                }
                return reason_code;
            }
            return give_back_nodes();
        default:
            // A machine change of no kind the request knows chooses nothing
            // and is refused.
            reason_code = -18;
            break;
    }
    return reason_code;
}

int ChangeReservationInboundTransaction::give_back_nodes() {
    static const char* const fn = "int ChangeReservationInboundTransaction::give_back_nodes()";
    cmState& state = the_state();
    cmReservation* r = reservation;
    const char* rid = reservation_id.chars();
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    dprintfx(D_RESERVATION, "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n",
             kSelect, number_to_delete, rid);
    int excess = 0;
    if (change_time_period) {
        SimpleVector<string> reserved = as_simple(r->reserved_nodes);
        int rc = 0;
        selected_machines =
            selectMachinesForReservation(state, reserved, rc, begin_time, end_time, r, who, number_to_delete);
        if (!selected_machines) {
            reason_code = rc ? rc : -13;
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are available during the "
                     "requested time period: return code = %d(%s).\n",
                     kSelect, rid, reason_code, reservation_rc(reason_code));
            return reason_code;
        }
        excess = selected_machines->size() - number_of_nodes;
        dprintfx(D_RESERVATION,
                 "%sRESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still available, %d remain to be "
                 "deleted.\n",
                 kSelect, selected_machines->size(), rid, excess);
        // The first machine of the set is never given back.
        for (int i = selected_machines->size() - 1; i >= 1 && excess > 0; --i) {
            cmMachine* m = (*selected_machines)[i];
            if (m->runningBoundSteps(reservation_id)) continue;
            selected_machines->remove(i);
            --excess;
            dprintfx(D_RESERVATION,
                     "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain to be "
                     "deleted.\n",
                     kSelect, m->name().chars(), excess);
        }
    } else {
        excess = number_to_delete;
        dprintfx(D_RESERVATION,
                 "%sRESERVATION_ADD_NUM_NODE: There are %d reserved nodes in reservation %s, %d need to be deleted.\n",
                 kSelect, r->reserved_nodes.size(), rid, excess);
        for (int i = r->reserved_nodes.size() - 1; i >= 0 && excess > 0; --i) {
            const string name = r->reserved_nodes[i];
            Machine* found = Machine::find_machine(name.chars());
            cmMachine* m = dynamic_cast<cmMachine*>(found);
            if (!m) {
                nodes_to_remove.insert(name);
                --excess;
                dprintfx(D_RESERVATION,
                         "%sRESERVATION_ADD_NUM_NODE: No cmMachine object: \"%s\" can be deleted, %d remain to be "
                         "deleted.\n",
                         kSelect, name.chars(), excess);
            } else if (!m->runningBoundSteps(reservation_id)) {
                machines_to_remove.insert(m);
                --excess;
                dprintfx(D_RESERVATION,
                         "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain to be "
                         "deleted.\n",
                         kSelect, name.chars(), excess);
            }
            if (found) found->rel_ref(fn);
        }
    }
    if (excess > 0) {
        reason_code = -19;
        dprintfx(D_RESERVATION,
                 "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes for reservation %s: Can't find "
                 "enough nodes with no bound steps running: return code = %d(%s).\n",
                 kSelect, number_to_delete, rid, reason_code, reservation_rc(reason_code));
    } else {
        dprintfx(D_RESERVATION,
                 "%sRESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes from reservation %s: return code = "
                 "%d(%s).\n",
                 kSelect, number_to_delete, rid, reason_code, reservation_rc(reason_code));
    }
    return reason_code;
}

int ChangeReservationInboundTransaction::selectVexmeshResources() {
    if (!is_vx_request) return 0;
    reason_code = 0;
    if (!change_machine_resources) {
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: selectVexmeshResources: VX resources are not requested to be changed for "
                 "reservation %s: return code = %d(%s).\n",
                 reservation_id.chars(), reason_code, reservation_rc(reason_code));
        return 0;
    }
    QwCluster* c = QwConfig::this_cluster;
    const int32_t begin = capped_sum(start_time, -static_cast<long long>(c ? c->reservation_setup_time : 0));
    const int32_t end = capped_sum(start_time, duration);
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    if (change_time_period && machine_change < 0) {
        machine_change = RESERVATION_BY_VX_CNODE;
        number_of_vx_cnodes = 0;
    }
    cmState& state = the_state();
    if (machine_change == RESERVATION_BY_JOBSTEP)
        selected_vx_partition = selectVexmeshResourcesForReservation(state, request_step, begin, end, reservation, who);
    else if (machine_change == RESERVATION_BY_VX_CNODE)
        selected_vx_partition =
            selectVexmeshResourcesForReservation(state, number_of_vx_cnodes, begin, end, reservation, who);
    if (!selected_vx_partition && reason_code == 0) reason_code = -13;
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: selectVexmeshResources: return code = %d(%s).\n", reason_code,
             reservation_rc(reason_code));
    return reason_code;
}

int ChangeReservationInboundTransaction::changeReservation() {
    static const char* const fn = "int ChangeReservationInboundTransaction::changeReservation()";
    cmState& state = the_state();
    cmReservation* r = reservation;
    const char* rid = reservation_id.chars();
    QwCluster* c = QwConfig::this_cluster;
    Semaphore& lock = r->reservationLock();
    if (owner_change > 0 || group_owner_change > 0)
        r->changeReservationOwnerGroup(owner_change > 0 ? new_owner : string(), new_owner_rec,
                                       group_owner_change > 0 ? new_group_owner : string(), new_group_rec);
    if (start_time_change >= 0) {
        state.reservationsetupqueue.dequeue(r);
        r->removeAllMachines();
        lock.p();
        r->reserved_nodes.clear();
        r->startTime = start_time;
        r->setupTime = capped_sum(start_time, -static_cast<long long>(c ? c->reservation_setup_time : 0));
        lock.v();
        if (machine_change < 0) r->addMachines(selected_machines);
        state.reservationsetupqueue.enqueue(r);
    }
    if (duration_change >= 0) {
        const bool queued = state.reservationendqueue.dequeue(r) != 0;
        lock.p();
        r->duration = duration;
        lock.v();
        if (queued) state.reservationendqueue.enqueue(r);
    }
    lock.p();
    if (user_list_change > 0) change_list(r->users, user_list_change, user_list);
    if (group_list_change > 0) change_list(r->groups, group_list_change, group_list);
    lock.v();
    if (shared_mode >= 0) {
        dprintfx(D_RESERVATION, shared_mode ? "RES:ChangeReservationInboundTransaction::checkRequest: Turn on shared mode of reservation %s.\n"
                                            : "RES:ChangeReservationInboundTransaction::checkRequest: Turn off shared mode of reservation %s.\n",
                 rid);
        lock.p();
        if (shared_mode) r->mode |= Reservation::MODE_SHARED;
        else r->mode &= ~Reservation::MODE_SHARED;
        lock.v();
    }
    if (remove_on_idle_mode >= 0) {
        dprintfx(D_RESERVATION,
                 remove_on_idle_mode
                     ? "RES:ChangeReservationInboundTransaction::checkRequest: Turn on remove on idle mode of reservation %s.\n"
                     : "RES:ChangeReservationInboundTransaction::checkRequest: Turn off remove on idle mode of reservation %s.\n",
                 rid);
        lock.p();
        if (remove_on_idle_mode) r->mode |= Reservation::MODE_REMOVE_ON_IDLE;
        else r->mode &= ~Reservation::MODE_REMOVE_ON_IDLE;
        lock.v();
    }
    const int k = machine_change;
    if (k == RESERVATION_ADD_HOSTS || (k == RESERVATION_ADD_NUM_NODE && node_count_input > 0)) {
        r->addMachines(selected_machines);
        r->addMachines(added_machines);
    } else if (!change_time_period &&
               (k == RESERVATION_DEL_HOSTS || (k == RESERVATION_ADD_NUM_NODE && node_count_input < 0))) {
        if (machines_to_remove.size() > 0) r->removeMachines(&machines_to_remove);
        if (nodes_to_remove.size() > 0) {
            lock.p();
            for (int i = 0; i < nodes_to_remove.size(); ++i) {
                const int at = position_of(r->reserved_nodes, nodes_to_remove[i]);
                if (at >= 0) r->reserved_nodes.remove(at);
            }
            lock.v();
        }
    } else if (k > 0) {
        r->replaceMachines(selected_machines);
    }
    if (selected_vx_partition) r->setReservationVxPartition(selected_vx_partition);
    lock.p();
    r->numNodes = r->reserved_nodes.size();
    lock.v();
    // What the machines' books say about the reservation has changed.
    note_reservation_book_change();
    dprintfx(D_RESERVATION, "RES: reservation %s last modified by %s.\n", rid, requestor.chars());
    lock.p();
    r->lastModifiedBy = requestor;
    r->modificationTime = cmclock::now();
    ++r->updateCount;
    lock.v();
    reply(0);
    sendReservationData(r);
    state.request_cycle(CycleRequest::mark, fn);
    if (request_step) bind_steps_to_reservation(request_step, r, "ChangeReservationCmd");
    string text;
    r->to_string(text);
    dprintfx(D_RESERVATION, "%s", text.chars());
    return 0;
}

void bind_steps_to_reservation(cmStep* request_step, cmReservation* reservation, const char* cmd) {
    static const char* const fn = "void bind_steps_to_reservation(cmStep*, cmReservation*, const char*)";
    cm& c = *cm::thecm;
    const string& rid = reservation->reservation_id;
    auto bind = [&](cmStep* s, bool only) {
        s->contextLock();
        dprintfx(D_RESERVATION,
                 only ? "RES: %s: Bind step %s only to reservation %s\n" : "RES: %s: Bind step %s to reservation %s\n",
                 cmd, s->id().chars(), rid.chars());
        c.dequeue_step(s);
        if (s->step_flags & cmStep::QUEUED_STEP) out_of_user_queues(c, s);
        else out_of_user_notqueued(s);
        unbind_step(c, s);
        s->clearMessages();
        s->extras().reservation_id = rid;
        if (Step::Extras* made = s->extrasMade()) made->requested_reservation_id = "";
        add_to_user(c, s);
        c.enqueue_step(s);
        sendJobBindInfo(s);
        s->contextUnLock();
    };
    if (request_step->extrasView().requested_reservation_id != string("MAKERES")) {
        bind(request_step, true);
        return;
    }
    const bool torus_res = reservation->reservationVxPartition() != nullptr;
    // The job's steps by identifier, each looked up with a reference.
    std::vector<cmStep*> steps;
    if (Job* job = request_step->job()) {
        UiList<JobStep>::cursor_t cur = nullptr;
        for (JobStep* js = job->steps().list().next(cur); js; js = job->steps().list().next(cur)) {
            cmStep* member = dynamic_cast<cmStep*>(js);
            if (!member) continue;
            string key = member->id();
            if (cmStep* found = c.global_steppath.find(&key)) steps.push_back(found);
        }
    }
    for (cmStep* s : steps) {
        const char* sid = s->id().chars();
        if (s->extrasView().requested_reservation_id != string("MAKERES")) {
            dprintfx(D_RESERVATION,
                     "RES: %s: Not binding step %s to reservation %s; requested_reservation_id is not MAKERES\n", cmd,
                     sid, rid.chars());
        } else if (s->mode == 4 && !torus_res) {
            dprintfx(D_RESERVATION,
                     "RES: %s: Not binding step %s to reservation %s; Can't bind a VX step to a non-VX reservation.\n",
                     cmd, sid, rid.chars());
        } else if (s->mode != 4 && torus_res) {
            dprintfx(D_RESERVATION,
                     "RES: %s: Not binding step %s to reservation %s; Can't bind a non-VX step to a VX reservation.\n",
                     cmd, sid, rid.chars());
        } else {
            bind(s, false);
        }
        s->rel_ref(fn);
    }
}

void ChangeReservationInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "RES: Got ChangeReservationCmd from API\n");
    dprintfx(D_PERF, "@@@ ChangeReservation\n");
    if (scheduler_type() != kBackfill) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(-14), scheduler_name(scheduler_type()));
        reply(-14);
        return;
    }
    if (receiveRequestfromAPI() != 0) {
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
        reply(-5);
        return;
    }
    cmState& state = the_state();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", kChangeWho);
    lock_request(state, kChangeWho);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", kChangeWho);
    if (checkRequest() == 0 && checkLimits() == 0 && selectMachines() == 0 && selectVexmeshResources() == 0)
        changeReservation();
    if (reason_code != 0) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
                 reservation_id.chars(), reason_code, reservation_rc(reason_code));
        reply(reason_code);
    }
    unlock_request(state, kChangeWho);
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", kChangeWho);
}
