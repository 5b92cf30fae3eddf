// The decision of the change-reservation request (124), the owner limits
// that the make and change requests share, and the binding of the step a
// make or change request names.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "model/CmClock.h"
#include "model/MachineReservations.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "reservation/ReservationDecisions.h"
#include "reservation/ReservationLocks.h"
#include "reservation/ReservationTimeline.h"
#include "reservation/ReservationTorus.h"
#include "reservation/StepBinding.h"
#include "state/Queues.h"
#include "state/UserQueues.h"
#include "state/cmState.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/RequestParms.h"
#include "model/StepVars.h"

using reservation_locks::lock_request;
using reservation_locks::unlock_request;
using R = ReservationResult;

// ---- owner limits ----

int32_t reservation_user_count(const char* who, UserRec* u) {
    // A missing record or a negative maximum sets no limit. Otherwise there must be room for one
    // more: with a maximum of 5, a current total of 4 passes and a total of 5 is refused. A
    // maximum of 0 refuses even the first reservation.
    if (!u || u->max_reservations < 0 || u->max_reservations > u->cur_total_reservations) return 0;
    dprintfx(D_ALWAYS,
             "RES: %s::checkLimits: RESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, "
             "cur_total_reservations = %d\n",
             who, u->name.chars(), u->max_reservations, u->cur_total_reservations);
    return wire_code(R::UserLimitExceeded);
}

int32_t reservation_group_count(const char* who, GroupRec* g) {
    // The same rule as for users: negative or missing means no limit, and a total equal to the
    // maximum is already too many. checkLimits asks this only when the group owner changes, as an
    // unchanged group gains no reservation.
    if (!g || g->max_reservations < 0 || g->max_reservations > g->cur_total_reservations) return 0;
    dprintfx(D_ALWAYS,
             "RES: %s::checkLimits: RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, "
             "cur_total_reservations = %d\n",
             who, g->name.chars(), g->max_reservations, g->cur_total_reservations);
    return wire_code(R::GroupLimitExceeded);
}


namespace {

// Shared by users and groups through their common base; side only names the kind in the log. The
// limit itself is allowed: with a maximum of 3600 seconds, a duration of 3600 passes and 3601 is
// refused. A negative maximum or a missing record sets no limit.
int32_t too_long(const char* who, UserGroupRec* r, int32_t duration, const char* side) {
    if (!r || r->max_reservation_duration < 0 || r->max_reservation_duration >= duration) return 0;
    dprintfx(D_ALWAYS,
             "RES: %s::checkLimits: RESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
             "max_reservation_duration (%d seconds) allowed for %s %s\n",
             who, duration, r->max_reservation_duration, side, r->name.chars());
    return wire_code(R::TooLong);
}

}  // namespace

int32_t reservation_user_duration(const char* who, UserRec* u, int32_t duration) {
    return too_long(who, u, duration, "user");
}

int32_t reservation_group_duration(const char* who, GroupRec* g, int32_t duration) {
    return too_long(who, g, duration, "group");
}

// Looks at the pair, not at each record alone: one maximum of 0 or more, from either the user or
// the group, is enough. A user at -1 with a group at 2 passes, while -1 on both sides is refused.
// The change flag affects only the wording of the log line.
int32_t reservation_permission(const char* who, UserRec* u, GroupRec* g, bool change) {
    // A missing record counts as -1, so a user and a group that are both unknown cannot own a
    // reservation, although the count and duration checks let missing records through.
    const int32_t um = u ? u->max_reservations : -1;
    const int32_t gm = g ? g->max_reservations : -1;
    if (um >= 0 || gm >= 0) return 0;
    dprintfx(D_ALWAYS,
             change ? "RES: %s::checkLimits: RESERVATION_NO_PERMISSION: The new user/group combination can not own a "
                      "reservation: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = %d\n"
                    : "RES: %s::checkLimits: RESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec "
                      "%s, max_reservations = %d\n",
             who, u ? u->name.chars() : "", um, g ? g->name.chars() : "", gm);
    return wire_code(R::NoPermission);
}

// ---- change ----

namespace {

const char* const kChangeWho = "RES: ChangeReservationInboundTransaction::do_command";
const char* const kCheck = "RES: ChangeReservationInboundTransaction::checkRequest: ";
const char* const kSelect = "RES: ChangeReservationCmd: selectMachines: ";
const char* const kState =
    "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. %s\n";

// Linear search that answers the first index holding the name, or -1. Callers test for 0 or more,
// since index 0 is a valid hit.
int position_of(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return i;
    return -1;
}

// Adds in 64 bits and holds the result within the 32-bit range, so a large requested time cannot
// wrap into a small or negative one. For example, 2147483000 + 1000 gives 2147483647. The checks
// in check_period rely on this when they compare the results with the clock.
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

// The text ends with a newline, as ctime_r writes one, which is why the log format that prints it
// has none of its own. When the time cannot be converted the text is a bare newline, so the log
// line still ends.
std::string start_text(int32_t t) {
    char buf[64] = "";
    const time_t when = t;
    if (!ctime_r(&when, buf)) std::strcpy(buf, "\n");
    return buf;
}

// A list change as the library applies it: 11/14 replace, 12/15 add the
// names not there yet, 13/16 remove the names listed.
void change_list(Vector<string>& target, int32_t kind, const Vector<string>& names) {
    // The user kinds and the group kinds each run in the order replace, add, remove, so the
    // distance from the first kind modulo 3 gives the action. Kind 12 gives 1 and adds; kind 16
    // gives 5 % 3 = 2 and removes. New kinds must keep this spacing.
    const int how = (kind - RESERVATION_USERLIST) % 3;
    if (how == 0) {
        target = names;
        return;
    }
    for (int i = 0; i < names.size(); ++i) {
        // The position is looked up afresh for each name because the target changes as the loop
        // runs. A name listed twice is therefore added once, and on removal each mention takes out
        // at most one entry.
        const int at = position_of(target, names[i]);
        if (how == 1 && at < 0) target.insert(names[i]);
        if (how == 2 && at >= 0) target.remove(at);
    }
}

// One change request while it is decided: the request's values (which the
// checks may narrow), what the checks found and what the selection chose;
// it gives back what it holds when the request ends.
class ChangeDecision : public ChangeReservationRequest {
public:
    // The request is copied into the base, so the checks can reset kinds and counts without
    // touching the caller's request. The answer is held by reference and must outlive this object.
    ChangeDecision(cmState& state, const ChangeReservationRequest& request, const ReservationAnswer& answer)
        : ChangeReservationRequest(request), state_(state), answer_(answer) {}
    ~ChangeDecision();
    ChangeDecision(const ChangeDecision&) = delete;
    ChangeDecision& operator=(const ChangeDecision&) = delete;

    // The steps of the request, in order; each answers 0 or stores its
    // reason code in reason_code and answers it.
    int checkRequest();
    // Compares the new owner, group and duration with the records' limits. It needs the duration
    // worked out by checkRequest and leaves the two owner records for changeReservation.
    int checkLimits();
    int selectMachines();
    int selectVexmeshResources();
    // The one step that alters the reservation. It must run only after the others have answered 0,
    // as it has no way to refuse or to undo.
    int changeReservation();

    int32_t start_time = 0;
    int32_t duration = 0;
    int32_t number_of_nodes = 0;
    // The full set of node names wanted after a host list change, built by check_host_lists: for
    // an addition the new names and the reserved ones, for a deletion the reserved names that are
    // left.
    Vector<string> selected_node_list{0, 5};
    int32_t number_to_add = 0;
    // For kind 5 this is the negated count of the request, so it is positive only when nodes are
    // given back.
    int32_t number_to_delete = 0;
    int32_t number_to_select = 0;
    // checkRequest presets this to DataNotValid, so a check that finds bad data can log it and
    // return the value as it stands. It must be back at 0 by the time changeReservation runs,
    // since change_reservation sends a second answer for any other value.
    int32_t reason_code = 0;
    cmReservation* reservation = nullptr;
    cmStep* request_step = nullptr;
    // Both flags start at 1 and are cleared by the checks. The period flag stays set when the
    // start or the duration is changed; the resource flag stays set when the period or the
    // machines are, because a new period means the nodes have to be tested again.
    int32_t change_time_period = 1;
    int32_t change_machine_resources = 1;
    // The span the machines are tested for: from the start of the setup time to the end of the
    // reservation, not from start_time.
    int32_t begin_time = 0;
    int32_t end_time = 0;
    bool is_vx_request = false;
    // The torus partition chosen for the reservation (one reference held).
    VxPartition* selected_vx_partition = nullptr;
    // The owner records as they will be after the change, set by checkLimits: the new one when it
    // changes, otherwise the reservation's present one. Either may be null.
    UserRec* new_owner_rec = nullptr;
    GroupRec* new_group_rec = nullptr;
    // The machines the reservation is to have, or the existing ones found still usable when nodes
    // are added in a new period. Owned here and deleted by the destructor; null means that nothing
    // was selected.
    SimpleVector<cmMachine*>* selected_machines = nullptr;
    // Only the machines that come on top of the present ones, for kinds 12 and the like that add
    // nodes, kept apart so that they can be tested without the reservation itself.
    SimpleVector<cmMachine*>* added_machines = nullptr;
    // Used when nodes are given back and the period stays the same. Names for which no cmMachine
    // exists go to nodes_to_remove instead, as there is no object to pass to removeMachines.
    SimpleVector<cmMachine*> machines_to_remove{0, 5};
    Vector<string> nodes_to_remove{0, 5};

private:
    void reply(int32_t code) { answer_(reservation_result(code)); }
    // The parts of checkRequest: the reservation's state against what is
    // asked, the requester's right, the owner and list items, the new
    // period, and the machine item (with its host lists).
    int check_state();
    int check_owner_and_lists(int& changes);
    int check_period(int& changes);
    int check_machines(int& changes);
    int check_host_lists();
    int check_step();
    // The reserved nodes still free in a new period (kept when only the
    // period changes), then the machines the machine item asks for.
    int keep_existing_nodes();
    int select_changed_machines();
    // Kind 5 with a negative count: the reserved nodes to give back.
    int give_back_nodes();
    // Kind 8: the named nodes to give back.
    int delete_hosts();

    cmState& state_;
    const ReservationAnswer& answer_;
};

// Runs on refusal and on success alike, so the selection code can return at any point without
// cleaning up. The reservation and the step each give back one reference, and the two machine sets
// are deleted here, after changeReservation has used them.
ChangeDecision::~ChangeDecision() {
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
}

int ChangeDecision::checkRequest() {
    reason_code = wire_code(R::DataNotValid);
    int changes = 0;
    // The order matters: check_state finds the reservation the others read, and check_period sets
    // the flags that check_machines may still clear. The first check that fails ends the chain
    // with its code in reason_code.
    if (check_state() || check_owner_and_lists(changes) || check_period(changes) || check_machines(changes))
        return reason_code;
    // A new period for a VX reservation needs a partition chosen again even when no machine item
    // was given, so the request is sent to selectVexmeshResources instead of the node selection.
    if (change_time_period && reservation->reservationVxPartition() != nullptr) is_vx_request = true;
    // A request that changes nothing is logged but not refused; it goes on and is answered with
    // success.
    if (changes == 0) dprintfx(D_ALWAYS, "%snumber_of_requested_changes == 0\n", kCheck);
    return reason_code = 0;
}

int ChangeDecision::check_state() {
    string key = reservation_id;
    reservation = state_.global_reservation_path.find(&key);
    if (!reservation) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", kCheck, reservation_id.chars());
        return reason_code = wire_code(R::NotExist);
    }
    cmReservation* r = reservation;
    const int32_t st = r->state;
    const char* rid = reservation_id.chars();
    if (st == Reservation::CANCEL || st == Reservation::COMPLETE) {
        dprintfx(D_ALWAYS, kState, reservation_rc(wire_code(R::StateConflict)), rid, reservation_state(st), "Reservation can't be changed.");
        return reason_code = wire_code(R::StateConflict);
    }
    // A start time can be moved only while the reservation is still WAITING, whether it is set or
    // added to.
    if (start_time_change >= 0 && st != Reservation::WAITING) {
        dprintfx(D_ALWAYS, kState, reservation_rc(wire_code(R::StateConflict)), rid, reservation_state(st), "Can't change start_time.");
        return reason_code = wire_code(R::StateConflict);
    }
    if (start_time_change < 0 && st != Reservation::WAITING && machine_change >= 0) {
        // Outside WAITING, nodes may be added by name or by count and removed by name. A count of
        // 0 or less is refused here, so giving back nodes by number is left to waiting
        // reservations.
        const bool allowed = machine_change == RESERVATION_ADD_HOSTS || machine_change == RESERVATION_DEL_HOSTS ||
                             (machine_change == RESERVATION_ADD_NUM_NODE && node_count_input > 0);
        if (!allowed) {
            dprintfx(D_ALWAYS, kState, reservation_rc(wire_code(R::StateConflict)), rid, reservation_state(st),
                     "Can't change reserved nodes except to add/delete specified nodes or to add a number of nodes.");
            return reason_code = wire_code(R::StateConflict);
        }
    }
    dprintfx(D_RESERVATION, "%sFound reservation %s: state=%s, owner=%s, start_time=%s", kCheck, rid,
             reservation_state(st), r->owner.chars(), start_text(r->startTime).c_str());
    // Runs on this object's own copy of the request, before the first test of requestor and
    // isQWadmin. change_reservation copies both values back to the caller's request at the end.
    if (identify) identify(*this);
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: requestor=%s, isQWadmin=%d, securityId=%s\n",
             requestor.chars(), isQWadmin, requestor.chars());
    // Only an administrator or the present owner may go on. The length test keeps an empty
    // requestor from matching an empty owner.
    if (!isQWadmin && !(requestor.length() > 0 && std::strcmp(requestor.chars(), r->owner.chars()) == 0)) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n", kCheck,
                 requestor.empty() ? "(unknown)" : requestor.chars(), rid);
        return reason_code = wire_code(R::NoPermission);
    }
    return 0;
}

int ChangeDecision::check_owner_and_lists(int& changes) {
    cmReservation* r = reservation;
    const int32_t st = r->state;
    const char* rid = reservation_id.chars();
    if (owner_change > 0) {
        ++changes;
        if (new_owner.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n", kCheck);
            return reason_code;
        }
        // The same owner is not an error, not even from someone who is no administrator, because
        // this test comes before the one for the right. Setting owner_change to -1 makes
        // checkLimits and changeReservation treat the owner as untouched.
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
            return reason_code = wire_code(R::NoPermission);
        }
    }
    if (group_owner_change > 0) {
        ++changes;
        if (new_group_owner.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n", kCheck);
            return reason_code;
        }
        // As with the owner, naming the present group again takes the item out of the request, so
        // no group limit is checked for it later.
        if (new_group_owner == r->group) {
            dprintfx(D_RESERVATION,
                     "%snew group owner is the same as the original group owner. Group owner will not be changed.\n",
                     kCheck);
            --changes;
            group_owner_change = -1;
        }
    }
    if (shared_mode >= 0) {
        // While the state is ACTIVE_SHARED the mode can be neither turned on nor off, and asking
        // for the mode it already has is refused as well.
        if (st == Reservation::ACTIVE_SHARED) {
            dprintfx(D_ALWAYS, kState, reservation_rc(wire_code(R::StateConflict)), rid, reservation_state(st), "Can't change shared mode.");
            return reason_code = wire_code(R::StateConflict);
        }
        ++changes;
    }
    if (remove_on_idle_mode >= 0) ++changes;
    if (user_list_change > 0) {
        ++changes;
        // An empty list is refused for every kind of list change, so a replacement cannot be used
        // to clear the users of a reservation.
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
    return 0;
}

int ChangeDecision::check_period(int& changes) {
    cmReservation* r = reservation;
    QwCluster* c = state_.cluster();
    // Start and duration begin as the reservation's own values, so an item that is not asked for
    // keeps its value and the later checks always see a complete period.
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
    // Tested after the additions, so a negative amount is fine as long as the result stays
    // positive: a duration of 3600 with -600 gives 3000, while -3600 gives 0 and is refused.
    if (start_time <= 0 || duration <= 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d\n", kCheck, start_time,
                 duration);
        return reason_code;
    }
    // Order matters here: the second test reads the flag the first one may just have cleared.
    // Machine resources drop out only if neither the period nor the machines are to change.
    if (start_time_change < 0 && duration_change < 0) change_time_period = 0;
    if (change_time_period == 0 && machine_change < 0) change_machine_resources = 0;
    dprintfx(D_RESERVATION,
             "%schange_time_period=%d, change_machine_resources=%d, start_time = %d, duration = %d\n", kCheck,
             change_time_period, change_machine_resources, start_time, duration);
    const int32_t setup = c ? c->reservation_setup_time : 0;
    // With a new start the setup time is taken off it: a start of 10000 and a setup of 600 seconds
    // give 9400. With the old start the stored setupTime is kept, so a changed cluster setting
    // does not move a reservation whose start stays.
    begin_time = start_time_change >= 0 ? capped_sum(start_time, -static_cast<long long>(setup)) : r->setupTime;
    end_time = capped_sum(start_time, duration);
    const int32_t now = cmclock::now();
    const int32_t advance = c ? static_cast<int32_t>(static_cast<uint32_t>(c->reservation_min_advance_time) * 60u) : 0;
    // The sum is formed unsigned so that passing the 32-bit limit is well defined. With a positive
    // clock and a non-negative advance, a result below advance shows that it wrapped, and the next
    // test refuses the request.
    const int32_t ahead = static_cast<int32_t>(static_cast<uint32_t>(now) + static_cast<uint32_t>(advance));
    if (change_time_period && ahead < advance) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %d, current_time = %d, "
                 "start_time = %d\n",
                 kCheck, advance, now, start_time);
        return reason_code;
    }
    // It is the setup that must not lie in the past, not just the start. At a clock of 9500, a
    // start of 10000 with 600 seconds of setup is refused, because its setup would have begun at
    // 9400. Administrators are held to this too.
    if (start_time_change >= 0 && begin_time < now) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: current_time = %d, "
                 "begin_time = %d\n",
                 kCheck, now, begin_time);
        return reason_code = wire_code(R::TooClose);
    }
    // Catches a duration cut so short that the reservation would already be over. An end equal to
    // the current time still passes.
    if (end_time < now) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: current_time = %d, end_time = "
                 "%d\n",
                 kCheck, now, end_time);
        return reason_code = wire_code(R::TooClose);
    }
    // The minimum advance time binds only requesters who are not administrators, and only when
    // machines have to be tested again. A change of duration alone counts, as it leaves
    // change_machine_resources at 1.
    if (!isQWadmin && start_time < ahead && change_machine_resources) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 kCheck, advance, setup, now, start_time);
        return reason_code = wire_code(R::TooClose);
    }
    return 0;
}

int ChangeDecision::check_machines(int& changes) {
    cmReservation* r = reservation;
    QwCluster* c = state_.cluster();
    const bool torus_res = r->reservationVxPartition() != nullptr;
    // Remembered before the switch because the case of a zero count resets machine_change, and the
    // VX tests after the switch still go by what was asked.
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
                // Adding 0 nodes is taken as no machine item at all: it no longer counts as a
                // change, and the kind becomes -1. Without a new period the resource flag is
                // cleared too, so selectMachines returns at once; with one, the existing nodes are
                // still tested.
                if (node_count_input == 0) {
                    dprintfx(D_RESERVATION,
                             "%snumber of nodes to add/delete is 0. Reserved nodes will not be changed.\n", kCheck);
                    --changes;
                    machine_change = -1;
                    if (change_time_period == 0) change_machine_resources = 0;
                }
                number_of_nodes = capped_sum(number_of_nodes, node_count_input);
                // With 8 nodes and a count of -3, number_of_nodes becomes 5 and number_to_delete
                // 3. A count of -8 would leave 0 nodes and is refused just below. When nodes are
                // added the value is negative and is not used to select anything.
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
            case RESERVATION_DEL_HOSTS:
                if (check_host_lists()) return reason_code;
                break;
            case RESERVATION_BY_JOBSTEP:
                if (check_step()) return reason_code;
                break;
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
        // Tested before the kind of the reservation is compared, so a cluster without an active VX
        // part answers ResourcesUnavailable rather than DataNotValid. A missing cluster record
        // counts as having none.
        if (is_vx_request && !(c && c->vx_enabled && c->vx_active)) {
            dprintfx(D_ALWAYS, "%sVexmesh is absent for a Vexmesh reservation request.\n", kCheck);
            return reason_code = wire_code(R::ResourcesUnavailable);
        }
        // A machine item cannot turn a reservation from one kind into the other. This test and the
        // next refuse both directions, so past them is_vx_request and the reservation's partition
        // agree.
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
    return 0;
}

int ChangeDecision::check_host_lists() {
    cmReservation* r = reservation;
    const char* rid = reservation_id.chars();
    const Vector<string>& reserved = r->reserved_nodes;
    if (node_list_input.size() == 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n", kCheck,
                 node_list_input.size());
        return reason_code;
    }
    // At least one node must stay reserved, so naming as many nodes as the reservation has is
    // refused: with 4 reserved, at most 3 can be named.
    if (machine_change == RESERVATION_DEL_HOSTS && node_list_input.size() >= r->numNodes) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, number of nodes to be "
                 "deleted is not less than the total number of reserved nodes(%d)\n",
                 kCheck, node_list_input.size(), r->numNodes);
        return reason_code;
    }
    if (machine_change == RESERVATION_ADD_HOSTS) {
        // One name that is already reserved refuses the whole addition; nothing is added in part.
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
        // Starts from the reserved names and strikes out those listed. Membership is tested
        // against the untouched reserved list, so a name given twice passes that test the second
        // time and then finds nothing left to remove.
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
        // The kept nodes are the listed ones less the new ones, and the rest are dropped. With a,
        // b, c, d reserved and c, d, e asked for, one is new and 4 - 3 + 1 = 2 are dropped, namely
        // a and b.
        number_to_delete = r->numNodes - node_list_input.size() + number_to_add;
    }
    number_to_select = selected_node_list.size();
    dprintfx(D_RESERVATION, "%sChange reservation %s: %d to be added; %d to be deleted; %d to be selected.\n",
             kCheck, rid, number_to_add, number_to_delete, number_to_select);
    return 0;
}

int ChangeDecision::check_step() {
    if (job_step.empty()) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = %d\n",
                 kCheck, job_step.length());
        return reason_code;
    }
    // The requester's name and administrator flag are passed on, so this must come after identify
    // has run in check_state. The call is also handed request_step and is_vx_request, which the VX
    // tests in check_machines and the selection read next.
    const int32_t rc = check_request_step(state_, job_step, requestor, isQWadmin, kCheck, request_step, is_vx_request);
    if (rc) return reason_code = rc;
    return 0;
}

// Each limit is checked only if the request touches what it limits, so a reservation whose owner's
// limits were lowered since can still have other things changed. The first limit that fails gives
// the code, and the order is user, then group, then the two together.
int ChangeDecision::checkLimits() {
    const char* who = "ChangeReservationInboundTransaction";
    cmReservation* r = reservation;
    const bool owner_changes = owner_change > 0;
    const bool group_changes = group_owner_change > 0;
    const bool duration_changes = duration_change >= 0;
    int32_t rc = 0;
    if (owner_changes) {
        // If the user has no record this may leave null, which the count and duration checks
        // accept. The permission check at the end then goes by the group alone.
        new_owner_rec = state_.env().do_get_user(new_owner.chars());
        rc = reservation_user_count(who, new_owner_rec);
    } else {
        new_owner_rec = r->user_rec;
    }
    // A new owner is held to the duration even if the duration stays, and a new duration is held
    // to the present owner's limit. The value compared is the resulting duration, not the amount
    // added.
    if (!rc && (owner_changes || duration_changes)) rc = reservation_user_duration(who, new_owner_rec, duration);
    if (!rc) {
        if (group_changes) {
            new_group_rec = state_.env().do_get_group(new_group_owner.chars());
            rc = reservation_group_count(who, new_group_rec);
        } else {
            new_group_rec = r->group_rec;
        }
    }
    if (!rc && (group_changes || duration_changes)) rc = reservation_group_duration(who, new_group_rec, duration);
    // The pair is judged with the records that will hold after the change, so a new user is
    // checked together with the present group if that one stays.
    if (!rc && (owner_changes || group_changes)) rc = reservation_permission(who, new_owner_rec, new_group_rec, true);
    if (rc) reason_code = rc;
    return rc;
}

int ChangeDecision::selectMachines() {
    const char* rid = reservation_id.chars();
    // From here 0 stands for success; the preset DataNotValid of checkRequest no longer applies.
    reason_code = 0;
    if (!change_machine_resources) {
        dprintfx(D_RESERVATION,
                 "%sMachine resources are not requested to be changed for reservation %s: return code = %d(%s).\n",
                 kSelect, rid, reason_code, reservation_rc(reason_code));
        return 0;
    }
    // VX requests choose a partition in selectVexmeshResources and leave selected_machines null.
    if (is_vx_request) return 0;
    const bool adds = machine_change == RESERVATION_ADD_HOSTS ||
                      (machine_change == RESERVATION_ADD_NUM_NODE && node_count_input > 0);
    // The nodes already reserved are tested alone in two cases: only the period changes, or nodes
    // are added in a new period. In the first this is the whole answer; in the second the new
    // nodes are chosen afterwards. Deletions and replacements test their own sets in
    // select_changed_machines.
    if (machine_change < 0 || (change_time_period && adds)) {
        if (keep_existing_nodes() != 0 || machine_change < 0) return reason_code;
    }
    return select_changed_machines();
}

int ChangeDecision::keep_existing_nodes() {
    cmReservation* r = reservation;
    const char* rid = reservation_id.chars();
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    SimpleVector<string> reserved = as_simple(r->reserved_nodes);
    dprintfx(D_RESERVATION, "%sCheck existing reserved nodes of reservation %s with time period change.\n", kSelect,
             rid);
    int rc = 0;
    // All present nodes must be usable for the new period. The reservation itself is passed along
    // with the span, unlike in the calls that look for additional nodes, which pass nullptr.
    selected_machines = selectMachinesForReservation(state_, reserved, rc, begin_time, end_time, r, who, 0);
    reason_code = rc;
    // A null set without a code would look like success to the caller, so it is given
    // ResourcesUnavailable. The other selections by name do the same.
    if (!selected_machines && reason_code == 0) reason_code = wire_code(R::ResourcesUnavailable);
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
    return 0;
}

int ChangeDecision::select_changed_machines() {
    cmState& state = state_;
    cmReservation* r = reservation;
    const char* rid = reservation_id.chars();
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    int rc = 0;
    switch (machine_change) {
        case RESERVATION_BY_NODE: {
            // Must come before the selection by number: that call is given only a count, while the
            // period, the reservation and the requester's priority are given here. The number
            // returned is used just for the log.
            const int n = gatherMachinesAvailableForReservation(state, begin_time, end_time, r, who);
            dprintfx(D_RESERVATION,
                     "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: "
                     "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                     n, number_of_nodes);
            selected_machines = selectMachinesForReservation(state, number_of_nodes);
            if (!selected_machines) reason_code = wire_code(R::ResourcesUnavailable);
            dprintfx(D_RESERVATION, "%sSelect %d new reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, number_of_nodes, rid, reason_code, reservation_rc(reason_code));
            break;
        }
        case RESERVATION_BY_HOSTLIST: {
            SimpleVector<string> names = as_simple(selected_node_list);
            selected_machines = selectMachinesForReservation(state, names, rc, begin_time, end_time, r, who, 0);
            reason_code = rc;
            if (!selected_machines && reason_code == 0) reason_code = wire_code(R::ResourcesUnavailable);
            dprintfx(D_RESERVATION,
                     "%sSelect %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, node_list_input.size(), rid, reason_code, reservation_rc(reason_code));
            break;
        }
        case RESERVATION_ADD_HOSTS: {
            SimpleVector<string> names = as_simple(node_list_input);
            // Only the new names are tested here. If the period changes as well,
            // keep_existing_nodes has already put the present nodes into selected_machines, and
            // changeReservation adds both sets.
            added_machines = selectMachinesForReservation(state, names, rc, begin_time, end_time, nullptr, who, 0);
            reason_code = rc;
            if (!added_machines && reason_code == 0) reason_code = wire_code(R::ResourcesUnavailable);
            dprintfx(D_RESERVATION,
                     "%sAdd %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n", kSelect,
                     node_list_input.size(), rid, reason_code, reservation_rc(reason_code));
            break;
        }
        case RESERVATION_DEL_HOSTS:
            return delete_hosts();
        case RESERVATION_BY_JOBSTEP: {
            // The step's context lock is held from the test of its state until the machines are
            // chosen, so both see the same step. Every way through this case reaches the unlock
            // below.
            request_step->contextLock();
            if (!bindable_step_state(request_step->state)) {
                reason_code = wire_code(R::StepNotIdle);
            } else {
                // As for a selection by number, the candidates are gathered first; the selection
                // by step is given neither the period nor the reservation.
                const int n = gatherMachinesAvailableForReservation(state, begin_time, end_time, r, who);
                dprintfx(D_RESERVATION,
                         "RES: ChangeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                         "returned %d\n",
                         n);
                selected_machines = selectMachinesForReservation(state, request_step);
                if (!selected_machines) reason_code = wire_code(R::ResourcesUnavailable);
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
                    reason_code = wire_code(R::ResourcesUnavailable);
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
            reason_code = wire_code(R::DataNotValid);
            break;
    }
    return reason_code;
}

int ChangeDecision::delete_hosts() {
    static const char* const fn = "int ChangeReservationInboundTransaction::selectMachines()";
    cmState& state = state_;
    cmReservation* r = reservation;
    const char* rid = reservation_id.chars();
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    int rc = 0;
    const int n = node_list_input.size();
    // In a new period the nodes that stay must be usable for it, and the set found becomes the
    // reservation's new set in changeReservation. Without a new period the remaining nodes are not
    // tested, and only the removal lists filled below are used.
    if (change_time_period) {
        SimpleVector<string> names = as_simple(selected_node_list);
        selected_machines = selectMachinesForReservation(state, names, rc, begin_time, end_time, r, who, 0);
        reason_code = rc;
        if (!selected_machines && reason_code == 0) reason_code = wire_code(R::ResourcesUnavailable);
        dprintfx(D_RESERVATION,
                 "%sDelete %d specified hosts from reserved nodes for reservation %s: Check remaining nodes "
                 "with new time period: return code = %d(%s).\n",
                 kSelect, n, rid, reason_code, reservation_rc(reason_code));
        if (reason_code) return reason_code;
    }
    for (int i = 0; i < n; ++i) {
        Machine* found = state_.env().machines->find(node_list_input[i].chars());
        cmMachine* m = dynamic_cast<cmMachine*>(found);
        // The lookup can give nothing, or a machine of another type, which still has a reference
        // to give back. In both cases only the name can be struck from the reservation.
        if (!m) {
            if (found) found->rel_ref(fn);
            nodes_to_remove.insert(node_list_input[i]);
            dprintfx(D_RESERVATION,
                     "%sDelete %d specified hosts from reserved nodes for reservation %s: %s has no cmMachine "
                     "object in the CM.\n",
                     kSelect, n, rid, node_list_input[i].chars());
            continue;
        }
        // One named node that is running bound steps refuses the whole request, with or without a
        // new period. This differs from give_back_nodes, which is free to choose and passes over
        // such nodes.
        if (m->runningBoundSteps(reservation_id)) {
            reason_code = wire_code(R::NoPermission);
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
    return reason_code;
}

int ChangeDecision::give_back_nodes() {
    static const char* const fn = "int ChangeReservationInboundTransaction::give_back_nodes()";
    cmState& state = state_;
    cmReservation* r = reservation;
    const char* rid = reservation_id.chars();
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    dprintfx(D_RESERVATION, "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n",
             kSelect, number_to_delete, rid);
    // Counts the nodes that still have to go. Both branches lower it with each node they find, and
    // the request succeeds only if it reaches 0 or starts there.
    int excess = 0;
    if (change_time_period) {
        SimpleVector<string> reserved = as_simple(r->reserved_nodes);
        int rc = 0;
        selected_machines =
            selectMachinesForReservation(state, reserved, rc, begin_time, end_time, r, who, number_to_delete);
        if (!selected_machines) {
            reason_code = rc ? rc : wire_code(R::ResourcesUnavailable);
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are available during the "
                     "requested time period: return code = %d(%s).\n",
                     kSelect, rid, reason_code, reservation_rc(reason_code));
            return reason_code;
        }
        // With 8 nodes reserved and 3 to give back, 5 must remain. If 7 are still available in the
        // new period, excess is 2 and two more have to go; if exactly 5 are, it is 0 and the loop
        // is skipped.
        excess = selected_machines->size() - number_of_nodes;
        dprintfx(D_RESERVATION,
                 "%sRESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still available, %d remain to be "
                 "deleted.\n",
                 kSelect, selected_machines->size(), rid, excess);
        // The first machine of the set is never given back.
        for (int i = selected_machines->size() - 1; i >= 1 && excess > 0; --i) {
            cmMachine* m = (*selected_machines)[i];
            // A node running bound steps stays in the set, and the loop looks further down for
            // another. Since it goes from the end towards the front, a removal does not disturb
            // the positions still to be visited.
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
        // Goes from the last reserved node down and only notes what is to go; the reservation's
        // own list is left alone until changeReservation. It may reach index 0, as check_machines
        // has made sure that fewer nodes are given back than numNodes.
        for (int i = r->reserved_nodes.size() - 1; i >= 0 && excess > 0; --i) {
            const string name = r->reserved_nodes[i];
            Machine* found = state_.env().machines->find(name.chars());
            cmMachine* m = dynamic_cast<cmMachine*>(found);
            if (!m) {
                nodes_to_remove.insert(name);
                // A name without a cmMachine counts as given back like any other, since there is
                // no machine that could be asked about running steps.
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
    // Too many nodes are busy with bound steps. The request is refused as a whole, and the
    // reservation keeps every node, because the sets and lists narrowed so far belong to this
    // object alone.
    if (excess > 0) {
        reason_code = wire_code(R::NoPermission);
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

int ChangeDecision::selectVexmeshResources() {
    if (!is_vx_request) return 0;
    reason_code = 0;
    if (!change_machine_resources) {
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: selectVexmeshResources: VX resources are not requested to be changed for "
                 "reservation %s: return code = %d(%s).\n",
                 reservation_id.chars(), reason_code, reservation_rc(reason_code));
        return 0;
    }
    QwCluster* c = state_.cluster();
    // Worked out from the start and the present setup time of the cluster, even when the start is
    // unchanged; the node selection uses begin_time instead, which then holds the stored
    // setupTime.
    const int32_t begin = capped_sum(start_time, -static_cast<long long>(c ? c->reservation_setup_time : 0));
    const int32_t end = capped_sum(start_time, duration);
    const RESPrio who = isQWadmin ? RES_ADMIN_ONLY : RES_AVAILABLE;
    // Without a machine item there is no kind to select by, so a new period is passed on as a VX
    // request with a count of 0. The kind stays set afterwards, which means that changeReservation
    // takes its branch for replacing machines.
    if (change_time_period && machine_change < 0) {
        machine_change = RESERVATION_BY_VX_CNODE;
        number_of_vx_cnodes = 0;
    }
    // The partition comes back through the last argument with one reference, which the destructor
    // gives back whether or not the change goes through.
    return reason_code = select_request_partition(state_, "ChangeReservationCmd", machine_change, request_step,
                                                  number_of_vx_cnodes, begin, end, reservation, who,
                                                  selected_vx_partition);
}

int ChangeDecision::changeReservation() {
    static const char* const fn = "int ChangeReservationInboundTransaction::changeReservation()";
    cmState& state = state_;
    cmReservation* r = reservation;
    const char* rid = reservation_id.chars();
    QwCluster* c = state_.cluster();
    Semaphore& lock = r->reservationLock();
    // An empty string stands for the side that stays the same. The records come from checkLimits,
    // which must have run even if only one of the two changes.
    if (owner_change > 0 || group_owner_change > 0)
        r->changeReservationOwnerGroup(owner_change > 0 ? new_owner : string(), new_owner_rec,
                                       group_owner_change > 0 ? new_group_owner : string(), new_group_rec);
    if (start_time_change >= 0) {
        // The reservation is off the setup queue while its times change and goes back on once
        // startTime and setupTime agree with each other again.
        state.reservationsetupqueue.dequeue(r);
        r->removeAllMachines();
        lock.p();
        r->reserved_nodes.clear();
        r->startTime = start_time;
        r->setupTime = capped_sum(start_time, -static_cast<long long>(c ? c->reservation_setup_time : 0));
        lock.v();
        // The node list has just been emptied, so if only the period changes, the machines found
        // by keep_existing_nodes are put back here. With a machine item, the branches on k further
        // down fill the list instead.
        if (machine_change < 0) r->addMachines(selected_machines);
        state.reservationsetupqueue.enqueue(r);
    }
    if (duration_change >= 0) {
        // Not every reservation is on the end queue. Remembering whether it was keeps this change
        // from putting one there that did not belong.
        const bool queued = state.reservationendqueue.dequeue(r) != 0;
        lock.p();
        r->duration = duration;
        lock.v();
        if (queued) state.reservationendqueue.enqueue(r);
    }
    // The lists are changed in one locked stretch, so someone reading under the same lock cannot
    // see the new users with the old groups.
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
        // In an unchanged period selected_machines is null here and only the added ones count. In
        // a new period it holds the present nodes that keep_existing_nodes has tested.
        r->addMachines(selected_machines);
        r->addMachines(added_machines);
    } else if (!change_time_period &&
               (k == RESERVATION_DEL_HOSTS || (k == RESERVATION_ADD_NUM_NODE && node_count_input < 0))) {
        if (machines_to_remove.size() > 0) r->removeMachines(&machines_to_remove);
        if (nodes_to_remove.size() > 0) {
            lock.p();
            for (int i = 0; i < nodes_to_remove.size(); ++i) {
                // The position is looked up again for each name, as every removal shifts the list.
                // A name that is no longer there is passed over.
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
    // Must follow all changes to the nodes: the count is taken from the list itself, and
    // check_machines and check_host_lists do their sums with it in the next request.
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
    // The only answer on success. It goes out once the reservation is changed but before the steps
    // are bound, so a step that cannot be bound does not alter the result the requester sees.
    reply(0);
    sendReservationData(r);
    state.request_cycle(CycleRequest::mark, fn);
    if (request_step) bind_steps_to_reservation(state, request_step, r, "ChangeReservationCmd");
    string text;
    r->to_string(text);
    dprintfx(D_RESERVATION, "%s", text.chars());
    return 0;
}

}  // namespace

// Binds either the one step named or, if that step asks for MAKERES, each step of its job that
// asks for it too. Steps that do not fit are logged and passed over, and nothing is reported back
// to the caller.
void bind_steps_to_reservation(cmState& state, cmStep* request_step, cmReservation* reservation, const char* cmd) {
    static const char* const fn = "void bind_steps_to_reservation(cmStep*, cmReservation*, const char*)";
    cmState& c = state;
    const string& rid = reservation->reservation_id;
    // The step leaves the queues and its user's lists before its binding changes and returns
    // after, under its context lock throughout. The new id is written after unbind_step, and the
    // requested id is emptied so that the step no longer counts as asking for a reservation.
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
        sendJobBindInfo(state, s);
        s->contextUnLock();
    };
    // Read before anything is bound, because binding empties this id.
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
            // Only steps that can still be found by their identifier are taken. The list is
            // complete before the first one is bound, so the binding does not run while the job's
            // step list is being walked.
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
        // Gives back the reference from the lookup for every step in the list, including those
        // that were not bound.
        s->rel_ref(fn);
    }
}

ReservationResult change_reservation(cmState& state, ChangeReservationRequest& request,
                                     const ReservationAnswer& answer) {
    // Declared before the lock is taken, so its destructor, which gives back the references and
    // the machine sets, runs after the lock has been released.
    ChangeDecision d(state, request, answer);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", kChangeWho);
    lock_request(state, kChangeWho);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", kChangeWho);
    // Each step depends on what the ones before it have found, and the first that fails stops the
    // rest. All of it runs under one hold of the queue lock, so what was checked and selected is
    // applied before the lock is given up.
    if (d.checkRequest() == 0 && d.checkLimits() == 0 && d.selectMachines() == 0 && d.selectVexmeshResources() == 0)
        d.changeReservation();
    // Covers refusals only; success was answered inside changeReservation and leaves reason_code
    // at 0. Each request is thus answered once, while the lock is still held.
    if (d.reason_code != 0) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
                 d.reservation_id.chars(), d.reason_code, reservation_rc(d.reason_code));
        answer(reservation_result(d.reason_code));
    }
    unlock_request(state, kChangeWho);
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", kChangeWho);
    // The decision worked on a copy, so what identify stored there about the requester is handed
    // back to the caller, also after a refusal.
    request.requestor = d.requestor;
    request.isQWadmin = d.isQWadmin;
    return reservation_result(d.reason_code);
}
