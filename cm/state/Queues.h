// The central manager's step queues.  Every change of a step's state takes
// the step off the queues of its old state (cm::dequeue_step), changes the
// state and files it on the queues of its new state (cm::enqueue_step),
// with "Update Queues" held exclusively and the step's write lock held.
// The operations are members of cm (CentralManager.h); the timed queues are
// in TimedQueues.h.
//
// Where a step of each state lies:
//   Idle                 class queue, and the global wait queue (the fast-path
//                        queue for a fast-path step) unless bound to a
//                        reservation; held steps go to the hold queue, steps
//                        with a start date ahead to the deferred queue, steps
//                        not admitted to the class not-queued queue
//   Pending, Starting,   the first machine's pending index
//   Resume Pending
//   Running, Vacate P.   the first machine's running index
//   Remove Pending and   the completed queue
//   the final states
//   Preempted,           the user- or system-preempted queue
//   Preempt Pending
//   Terminated           nowhere: the step leaves every index
#pragma once

#include "state/TimedQueues.h"
#include "model/cmStep.h"
#include "util/QwString.h"

class cmJob;
class cmState;
class cmStep;

// What the filing calls of its neighbours: the user's and group's class
// queues (add_to_user, UserQueues.h), the step's reservation
// (enqueue_step_reservation, StepBinding.h), the wall-clock queues
// (cmState::manage_wallclock) and the job's attributes (set_job_attribute,
// JobAttributes.h).

// Re-admit the steps of a user (group) that a max-queued or max-idle limit
// held back, best first, as long as the record stays below its limits; the
// record's at-max mark is set when a limit is reached and cleared when no
// held-back step is left to admit.  Run with "Update Queues" held.
class UserRec;
class GroupRec;
void check_maxqueued_user(cmState& state, UserRec* user);
void check_maxqueued_group(cmState& state, GroupRec* group);

// change_step_state (cmStep.h) changes a step's state.

// Takes the step out of its user's and group's class queues (the
// not-queued lists); a step missing from one is a broken invariant.
void out_of_user_queues(cmState& state, cmStep* step);
void out_of_user_notqueued(cmStep* step);
