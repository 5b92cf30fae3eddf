// What the job-control requests decide, on the state they are given: the
// modify request's change of one step (permission, state and each kind of
// change) and the preempt and resume request's checks and its action on
// each step.  The handlers of cm/requests decode the request, call these and
// reply; the trace replay calls the same functions.
//
// Every function here runs with the caller holding "Update Queues" and, for
// the functions of one step, the step's lock (the preempt action takes the
// step's lock itself); none sends a reply.
#pragma once

#include <cstdint>

#include "util/QwString.h"

class QwModifyParms;
class cmState;
class cmStep;

// The answer of a modify request: 0 when the step took the change, else
// the refusal code the requester hears (the numbers are the wire's).
enum class ModifyResult : int32_t {
    Accepted = 0,
    NotIdle = -12,
    NotAdministrator = -13,
    NotOwner = -14,
    NoStep = -15,
    NotRunning = -16,
    ClassUser = -17,
    ClassGroup = -18,
    WallClockReservation = -19,
    Terminating = -20,
    ReservationOverlap = -21,
    VxShape = -22,
    NotTorus = -23,
    VxSize = -24,
    VxConnection = -25,
    VxPartition = -26,
    VxPartitionSet = -27,
    ResourceError = -28,
};

struct ModifyOutcome {
    ModifyResult result = ModifyResult::Accepted;
    // What a refusal names: the step id, or the user (group) a class is
    // not valid for.
    string refused;
    // The text of a ResourceError, for the requester.
    string text;
    // Whether the accepted change goes on to the step's scheduling daemon
    // (a wall-clock change only when a limit changed).
    bool forward = true;

    bool accepted() const { return result == ModifyResult::Accepted; }
    static ModifyOutcome refuse(ModifyResult why, const string& what, const string& text = string());
};

// Who asks for a change: whether an administrator, whether the step's owner
// or an administrator, and how a refusal's log line names the requester.
struct ModifyRequester {
    string name;
    bool administrator = false;
    bool may_act = false;
    string shown;
};

// The whole decision on a step found: the requester's right to the kind,
// the step's state, then the kind's change.  An accepted outcome leaves
// the step changed; a refusal leaves it as it was.
ModifyOutcome decide_modify(cmState& state, cmStep* step, QwModifyParms& r, const ModifyRequester& who);

// The kinds, each on a step that passed the permission and state checks.
// ConsumableCpus and ConsumableMemory of every task (kinds 1 and 2).
ModifyOutcome modify_consumable(cmStep* step, QwModifyParms& r);
// The wall-clock limits (kind 3); sets the request's flag bits.
ModifyOutcome modify_wall_clock(cmState& state, cmStep* step, QwModifyParms& r);
ModifyOutcome modify_class(cmState& state, cmStep* step, QwModifyParms& r);
ModifyOutcome modify_preemptable(cmStep* step, QwModifyParms& r);
ModifyOutcome modify_sysprio(cmState& state, cmStep* step, QwModifyParms& r);
// The torus attributes (kinds 8 to 13); any other kind goes on to
// modify_resources.
ModifyOutcome modify_torus(cmStep* step, QwModifyParms& r);
// The resource requirements of the tasks (14) or the nodes (15).
ModifyOutcome modify_resources(cmStep* step, QwModifyParms& r);

// The wall-clock extension of a running step: seconds more on the current
// and the initial limit, the end time moved and, unless external, the
// step's place in the state's wall-clock queue kept right (the state is
// not read when external).  1 when the limits changed.
int extend_hard_wall_clock_limit(cmState* state, cmStep* step, long long seconds, int external);
int extend_soft_wall_clock_limit(cmState* state, cmStep* step, long long seconds, int external);

// Takes the step off its user's and group's class queues (queued or not
// queued, clearing its held-back marks); the caller puts it back with
// add_to_user.
void remove_from_class_queues(cmStep* step);

// The answer of a preempt or resume request (the numbers are the wire's).
enum class PreemptResult : int32_t {
    Accepted = 0,
    Refused = -1,    // not an administrator, or a type the commands never send
    NoneKnown = -2,  // the jobs and steps named are none of this cluster's
};

// The preempt types of the request: 0 a user's preemption, 1 a resumption,
// 2 a preemption on the system's behalf.
PreemptResult preempt_request_check(bool administrator, int32_t type);

// Whether one step takes part in a request of the type.
enum class PreemptStepCheck {
    Eligible,
    NotPreempted,    // a resumption of a step that is not Preempted
    NotRunning,      // a preemption of a step that is not running-like
    NotPreemptable,  // marked non preemptable under BACKFILL or API
};
PreemptStepCheck preempt_step_check(cmState& state, cmStep* step, int32_t type);

// The request's action on an eligible step, for requester: a resumption,
// a system preemption turned into the user's, or a preemption by method
// (an interactive step's vacate or hold becomes a removal: method is then
// set to the removal's).
void preempt_step(cmState& state, cmStep* step, int32_t type, int32_t& method, const string& requester);
