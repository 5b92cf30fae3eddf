// The road of a started step: the start order forwarded to the node daemon
// of each of the step's machines, the kill order sent to them when the step
// must end, the node daemons' status reports (63) taken in, and the step
// reports that follow from them to the central manager.
//
// Wire forms (XDR, after the command code):
//   3 out to a node:   route flag JOB_START_ROUTE_FLAG (0x24000003), one Job record holding the
//                      one step (with its dispatch time, job key and one
//                      Status per machine); answer: one integer (1
//                      accepted, 2 a repeat of an order it holds, -1
//                      refused, 0 not set up).
//   53 out to a node:  string step id; answer: one integer.
//   63 in from a node: string step id, int dispatch time, the Status
//                      record, end of record, an empty record; answer: one
//                      integer, 1, or -1 when the step is not known here
//                      (the node then drops it).
//   63's second record: the step's DispatchUsage on that machine (its
//                      figures and accounting events), or empty from a
//                      node that sends none.
//   60 in from a node: string step id, the Status record carrying the
//                      step's usage there; answer 1, or -1 (not running
//                      here).
//   158, 160 in from the top node of a step's tree: string step id (158:
//                      int dispatch time), the list of machines with their
//                      Status (AttributedList<QwMachine, Status>; 160: each
//                      Status carrying the usage), end of record (158: an
//                      empty record); each status taken as its machine's
//                      own report; answer 1, or -1 when none was taken.
//   95, 96 out to a node (preempt, resume): string step id; no answer.
//   95 in from the central manager: string step id, string the preempting
//      step (or who asked); 96 in: string step id.  Answer: 1 taken, 0
//      the step does not run here.
//   Reports to the central manager, each answered with one integer:
//     114 starting, 98 preempted, 99 resumed: string step id;
//     9 started, 8 removed, 12 vacated: string step id, dispatch time;
//     11 rejected: step id, dispatch time, string rejecting machine, then
//        int cause (0 the node refused the step, 1 the step's program
//        cannot be run there) and string the node's reason;
//     10 completed: step id, dispatch time, int completion code.
#pragma once

class CkptUpdateData;

#include <cstdint>
#include <string>

#include "trans/TransAction.h"

class Schedd;
class Status;

// Codes of the step reports.
enum StepReportCode : int32_t {
    REPORT_STARTING = 114,
    REPORT_STARTED = 9,
    REPORT_COMPLETED = 10,
    REPORT_REMOVED = 8,
    REPORT_VACATED = 12,
    REPORT_REJECTED = 11,
    REPORT_PREEMPTED = 98,
    REPORT_RESUMED = 99,
};

// The start order to one machine's node daemon.  Its outcome goes to
// Schedd::node_answer once: the node's answer, or -100 when the node could
// not be reached after a few attempts.
class NodeStartOutbound : public OutboundTransAction {
public:
    NodeStartOutbound(std::string step_id, int32_t dispatch, std::string machine);
    ~NodeStartOutbound() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;
    int enableRoute(Element* element) override;
    void cancel() override;

private:
    void finish(int answer);
    std::string step_id_, machine_;
    int32_t dispatch_;
    Element* step_ = nullptr;  // the step that travels, while do_command runs
    bool done_ = false;
};

// The kill order for a step to one machine's node daemon.
class NodeKillOutbound : public OutboundTransAction {
public:
    explicit NodeKillOutbound(std::string step_id);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;

private:
    std::string step_id_;
};

// The preempt (95) or resume (96) order for a step to one machine's node
// daemon.
class NodePreemptOutbound : public OutboundTransAction {
public:
    NodePreemptOutbound(int32_t code, std::string step_id);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;

private:
    std::string step_id_;
};

// The wall-clock extension of a running step (35) for its node: the added
// seconds and whether the hard and the soft limit move.  No answer.
class NodeExtendWallClockOutbound : public OutboundTransAction {
public:
    NodeExtendWallClockOutbound(std::string step_id, int64_t seconds, int hard, int soft);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;

private:
    std::string step_id_;
    int64_t seconds_;
    int32_t hard_, soft_;
};

// One step report to the central manager.
class StepReportOutbound : public OutboundTransAction {
public:
    StepReportOutbound(int32_t code, std::string step_id, int32_t dispatch, std::string machine = std::string(),
                       int32_t completion = 0);
    // A rejection (11) with its cause and the node's reason.
    StepReportOutbound(std::string step_id, int32_t dispatch, std::string machine, int32_t cause, std::string reason);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;

private:
    std::string step_id_, machine_, reason_;
    int32_t dispatch_, completion_, cause_ = 0;
};

// A step's checkpoint update passed on to the central manager (93): the
// node's record as it came, nothing answered.
class CkptUpdateRelayOutbound : public OutboundTransAction {
public:
    explicit CkptUpdateRelayOutbound(CkptUpdateData* update);
    ~CkptUpdateRelayOutbound() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;

private:
    CkptUpdateData* update_;
};

// Serves a node daemon's status report (63).
void register_step_road_commands(Schedd& schedd);
