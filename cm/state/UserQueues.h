// Filing steps on their user's and group's class queues.
//
// Every step is filed on its user's record for its class and its group's
// record for the class: on the queued trees when it counts against their
// limits, on the not-queued trees when its state, a dependency or a limit
// keeps it back.  All of this runs with "Update Queues" held by the caller.
#pragma once

class AuxClassRec;
class cmState;
class cmStep;
class Step;

// Enters a newly received step: its scheduling daemon's step index, the
// class queues and its state queue.
void add_step_queue(cmState& self, cmStep* step);
// Files a step (locked by the caller) that is on none of its four trees.
// A queued step that the user placed out of its system order among the
// user's steps of its class exchanges ordering keys with the steps it
// passes (each locked in turn and re-filed on its queues), so that their
// dispatch order follows the user's.
void add_to_user(cmState& self, cmStep* step);
// Reconciles a step the central manager knows with the copy its scheduling
// daemon sent again.
void update_step_queue(cmState& self, cmStep* known, Step* received);

// One intake pass: while it is open, the key exchanges that filing a user's
// new steps of a class would make along the user's other steps may wait and
// be made all at once (see UserQueues.cpp); they are made at the latest when
// the pass closes.  Opened with "Update Queues" held, closed before it is
// released.
class UserKeyPass {
public:
    explicit UserKeyPass(cmState& self);
    ~UserKeyPass();
    UserKeyPass(const UserKeyPass&) = delete;
    UserKeyPass& operator=(const UserKeyPass&) = delete;

private:
    cmState& self_;
};
// Gives out the keys that wait on a user's class record, before anything
// else reads or moves one of its steps.  `held` is a step whose lock the
// caller holds already (or null).
void settle_user_keys(cmState& self, AuxClassRec* uc, cmStep* held);
