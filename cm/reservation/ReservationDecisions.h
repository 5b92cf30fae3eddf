// The decisions of the reservation requests: make, change, remove and bind
// of advance reservations, each one function on the state.  A request
// handler decodes its record into one of the request values below, calls
// the function and writes the answer it is given; the replay calls the
// same functions from a trace.
//
// Each function takes the locks its request holds, logs what it decides
// and hands the request's one reason code to answer, exactly once, at the
// moment the requester is to hear it (before or after the work, as each
// request does); it returns the same code.
#pragma once

#include <cstdint>
#include <functional>

#include "stream/Vector.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"

class GroupRec;
class ScanSteps;
class UserRec;
class cmReservation;
class cmState;
class cmStep;

// The reason codes of the reservation requests, with their values on the
// wire.
enum class ReservationResult : int32_t {
    Ok = 0,
    LimitExceeded = -1,
    TooClose = -2,
    NotCreated = -3,
    RequestNotReceived = -5,
    GroupLimitExceeded = -6,
    UserLimitExceeded = -7,
    HostUnknown = -11,
    HostNotPermitted = -12,
    ResourcesUnavailable = -13,
    SchedulerUnsupported = -14,
    StepNotFound = -15,
    StepNotIdle = -16,
    NotExist = -17,
    DataNotValid = -18,
    NoPermission = -19,
    TooLong = -20,
    StateConflict = -21,
    StepCoscheduled = -32,
};

constexpr int32_t wire_code(ReservationResult r) { return static_cast<int32_t>(r); }
constexpr ReservationResult reservation_result(int32_t code) { return static_cast<ReservationResult>(code); }

using ReservationAnswer = std::function<void(ReservationResult)>;

// Ok when the configured scheduler (the cluster's SCHEDULER_TYPE) is the
// backfill scheduler, which alone does advance reservations; else
// SchedulerUnsupported after its log line (cmd names the request, as
// "MakeReservationCmd").  Make, change, remove and bind ask it before they
// read their request.
ReservationResult reservation_scheduler_check(const char* cmd);

// A make request as its scheduling daemon sends it, with the requester the
// connection proves.  reservation_number 0 leaves the number to the
// central manager; make_reservation then puts the identifier it formed in
// reservation_id (before answer is called).
struct MakeReservationRequest {
    int32_t start_time = 0;
    int32_t duration = 0;
    int32_t data_type = 0;
    string job_step;
    int32_t number_of_vx_cnodes = 0;
    int32_t number_of_nodes = 0;
    Vector<string> node_list{0, 5};
    int32_t mode = 0;
    Vector<string> user_list{0, 5};
    Vector<string> group_list{0, 5};
    string qw_group;
    string owner;
    int32_t isQWadmin = 0;
    string schedd_host;
    string submit_host;
    int32_t reservation_number = 0;
    string reservation_id;
};

ReservationResult make_reservation(cmState& state, MakeReservationRequest& request, const ReservationAnswer& answer);

// A change request as the command sends it (-1: the item is not changed).
// identify fills requestor and isQWadmin; it is called once the
// reservation is found and its state allows a change.
struct ChangeReservationRequest {
    string reservation_id;
    int32_t start_time_change = -1;
    int32_t start_time_input = 0;
    int32_t duration_change = -1;
    int32_t duration_input = 0;
    int32_t machine_change = -1;
    int32_t node_count_input = 0;
    int32_t number_of_vx_cnodes = 0;
    Vector<string> node_list_input{0, 5};
    string job_step;
    int32_t shared_mode = -1;
    int32_t remove_on_idle_mode = -1;
    int32_t user_list_change = -1;
    Vector<string> user_list{0, 5};
    int32_t group_list_change = -1;
    Vector<string> group_list{0, 5};
    int32_t owner_change = -1;
    string new_owner;
    int32_t group_owner_change = -1;
    string new_group_owner;
    string requestor;
    int32_t isQWadmin = 0;
    std::function<void(ChangeReservationRequest&)> identify;
};

ReservationResult change_reservation(cmState& state, ChangeReservationRequest& request,
                                     const ReservationAnswer& answer);

// A remove request: the reservations by id ("all" alone: every one), else
// those the owners, groups, hosts and base partitions select.
struct RemoveReservationRequest {
    Vector<string> reservations{0, 5};
    Vector<string> users{0, 5};
    Vector<string> groups{0, 5};
    Vector<string> hosts{0, 5};
    Vector<string> base_partitions{0, 5};
    string requestor;
    bool isQWadmin = false;
};

ReservationResult remove_reservations(cmState& state, const RemoveReservationRequest& request,
                                      const ReservationAnswer& answer);

// Every reservation of the index, each with a reference taken for who, in
// id order.
void all_reservations(cmState& state, SimpleVector<cmReservation*>& out, const char* who);

// A bind (or unbind) request.
struct BindReservationRequest {
    string reservation_id;
    int unbind = 0;
    string requestor;
    int isQWadmin = 0;
    // Set by bind_to_reservation: the reservation bound to, with the
    // reference its lookup took (the request's holder gives it back).
    cmReservation* reservation = nullptr;
};

// Finds the steps a bind request names: appends each, with a reference,
// that the visitor's check_step accepts; answers false when the request
// names jobs or steps and none of them is known.
using BindStepFinder = std::function<bool(Vector<cmStep*>& steps)>;

// A bind request: the reservation checked (unless it unbinds), the steps
// found, the answer given, then, under "Update Queues", the selected steps
// bound or unbound through the visitor (each coscheduled set whole or not
// at all).  The visitor's check_step is check_bind_step and its
// process_step bind_reservation_step, or code that calls them.
ReservationResult bind_to_reservation(cmState& state, BindReservationRequest& request, ScanSteps& visitor,
                                      const BindStepFinder& find_steps, const ReservationAnswer& answer);
// The binding under "Update Queues" alone, of steps already selected;
// every step's reference is given back.
void bind_selected_steps(cmState& state, const BindReservationRequest& request, ScanSteps& visitor,
                         Vector<cmStep*>& steps);
// 1 when the step may be bound (unbound) by the request; else 0 after
// its log line.
int check_bind_step(const BindReservationRequest& request, cmStep* step);
// Binds (unbinds) one step: out of its queues, bound, back in them, and
// its scheduling daemon told.
void bind_reservation_step(cmState& state, const BindReservationRequest& request, cmStep* step);

// Binds the step a make or change request named (by job step) to the
// reservation: the step alone, or, when it asked for "MAKERES", every step
// of its job that asked for it and whose kind (torus or not) matches.  cmd
// names the request in the log lines.  "Update Queues" is held.
void bind_steps_to_reservation(cmState& state, cmStep* request_step, cmReservation* reservation, const char* cmd);

// A step state in which a step may be bound, or a reservation made for it:
// idle, held, deferred, not queued or not yet expanded.
bool bindable_step_state(int32_t step_state);

// The job step a make or change request names (by job step): found, with
// a reference for the caller in step, and the requester's own (or an
// administrator's) and not coscheduled; torus is set for a torus step
// (after its log line, which begins with prefix).  0, or the reason code.
int32_t check_request_step(cmState& state, const string& job_step, const string& requester, int admin,
                           const char* prefix, cmStep*& step, bool& torus);

// The owner limits of the make and change requests, one rule each: 0, or
// the reason code after its log line (who names the request's class).
// A count of reservations at its max_reservations: -7 for the user, -6 for
// the group (a negative maximum sets no limit).
int32_t reservation_user_count(const char* who, UserRec* user);
int32_t reservation_group_count(const char* who, GroupRec* group);
// A duration beyond max_reservation_duration: -20.
int32_t reservation_user_duration(const char* who, UserRec* user, int32_t duration);
int32_t reservation_group_duration(const char* who, GroupRec* group, int32_t duration);
// Neither the user nor the group sets max_reservations: -19 (change is
// the text of the change request).
int32_t reservation_permission(const char* who, UserRec* user, GroupRec* group, bool change);
