// Requests of the scheduling daemons: new jobs (code 7) and the eight step
// reports (8, 9, 10, 11, 12, 98, 99, 114).
//
// A report is handled in two halves.  On the connection thread do_command
// reads and answers it, finds the step, drops a stale or inapplicable
// report, records the announced state and files a pending status update.
// The negotiator thread later runs the class's do_work on the step, which
// changes its state and moves it between the queues.
#pragma once

#include "trans/TransAction.h"

class Machine;
class QwStream;
class cmMachine;
class cmState;
class cmStep;

class InboundScheddTransAction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Wakes the negotiator thread when a cycle was requested meanwhile.
    ~InboundScheddTransAction() override;
    // Marks the sending scheduling daemon up, unless it is fenced.
    void log_trans_start() override;

protected:
    // Reads one job list from the stream into the central manager's new
    // jobs and answers it: 1 when the whole list was taken; 0 followed by
    // a text saying why when it was refused (nothing of it is taken).
    void receive_steps();
    // The central manager's record of the sender, with a reference; null
    // when the sender has no name.
    Machine* sender_record();
    // The sender's host name as authenticated by the connection.
    const char* sender_name();
};

#define QW_SCHEDD_REPORT(Name)                                                      \
    class Name : public InboundScheddTransAction {                                  \
    public:                                                                         \
        Name(QwStream& stream, Machine* machine) : InboundScheddTransAction(stream, machine) {} \
        int set_thread_control() override;                                          \
        void do_command() override;                                                 \
        static void do_work(cmState& state, cmStep* step);                           \
    }

class JobNewCommand : public InboundScheddTransAction {
public:
    JobNewCommand(QwStream& stream, Machine* machine) : InboundScheddTransAction(stream, machine) {}
    int set_thread_control() override;
    void do_command() override;
};

QW_SCHEDD_REPORT(JobRemovedCommand);
QW_SCHEDD_REPORT(JobStartedCommand);
QW_SCHEDD_REPORT(JobCompletedCommand);
QW_SCHEDD_REPORT(JobRejectedCommand);
QW_SCHEDD_REPORT(JobVacatedCommand);
QW_SCHEDD_REPORT(JobPreemptedInboundTransaction);
QW_SCHEDD_REPORT(JobResumedInboundTransaction);
QW_SCHEDD_REPORT(JobStartingInboundTransaction);

#undef QW_SCHEDD_REPORT

// Installs the do_work of the eight reports as the state's pending status
// update operations.
void install_schedd_handlers(cmState& state);
