// The orders of peer daemons on one step that runs here, besides kill (53)
// and vacate (56): preempt and resume (95, 96), purge (16), verify (55),
// complete (89), the wall-clock extension (35) and the wall-clock limit
// order (90).
//
// Wire forms (after the command code; one integer answers end the record):
//   95, 96  step id; no answer.
//   16      step id, port (int); answer 1 step here, else 0.
//   55      step id, dispatch time (int); answer 1 active with that
//           dispatch time, 2 ended here with it, 0 otherwise.
//   89      step id; answer 1 step here, 2 ended here, 0 unknown.
//   35      step id, extension in seconds (64-bit), inc_hard (int),
//           inc_soft (int); no answer.
//   90      step id, limit type (int: 2 hard, other soft); answer 1 step
//           here, else 0.
//   61      a CtlParms record whose first string names the event; no
//           answer.
//   92      the adapter name, the failed windows (an int vector); answer 0.
//   156     step id, the new scheduling daemon's host, and from peers of
//           version 160 on the dispatch time (int); answer 1 moved, 2 not
//           found (or another dispatch), 3 ended here (its end is reported
//           again to the new host).
// A field that cannot be read ends the request with no answer and no
// action.
#pragma once

#include "steps/StartdInbound.h"
#include "util/QwString.h"

class StartdStep;

// The path of the step's status file in the terminated directory.
string terminated_path(const string& stepId);
// Sends the step's current status again (under its status lock).
void resend_status(StartdStep* step);

class JobPreemptCommand : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class JobResumeCommand : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class PurgeJobInboundTransaction : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class VerifyJobCommand : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

// 64: the scheduling daemon's start-executable order, passed to the step's
// starter; answered 1, or -1 for a step not on this node.
class InitiateExecInboundCommand : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class CompleteJobInboundCommand : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class ExtendWallClockLimitsInboundTransaction : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class StepLimitCommand : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class AcctEventCommand : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class SwitchTableFailureInboundTransaction : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class MoveSpoolJobsInboundTransaction : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};
