// Trace replay: drives the central manager's state (qwcm_engine) through a
// trace of timed lines, without the daemon, sockets or threads of its own,
// and prints the orders the state sends and the state of its queues in a
// stable text.  The time is a clock of the replay's own that moves only
// when the trace says so; the timed queues run when it moves.
//
// The cluster is a configuration file (Qwrt_config, whose ADMIN_FILE names
// the stanzas).  A trace holds one command per line; '#' begins a comment,
// blank lines are skipped.  Times are whole seconds after the trace's start.
//
//   at T                        the clock moves to T; the timed queues
//                               process what fell due
//   machine up M [cpus=N] [memory=MB] [load=F] [configtime=K]
//              [classes=C:N[,C:N...]] [starters=N] [start=EXPR]
//                               machine M's node daemon reports; with
//                               classes it runs those classes (N
//                               initiators each, at most N tasks at
//                               once over them all) under the START
//                               expression, and may enter the server path;
//              [reservations=0|1]
//                               0: M permits no reservation at all
//   machine shutdown M          M's node daemon says it is shutting down
//                               (the node is down at once)
//   schedd up M                 M's scheduling daemon makes contact
//   job J [owner=U] [group=G] [class=C] [schedd=M] [queued=T] [during=1]
//     step NAME [class=C] [instances=N] [hold=user|system] [defer=S]
//               [machines=N|MIN-MAX] [prefer=M] [require=M] [image=KB]
//               [wall=SECONDS] [resources=NAME:N[,NAME:N...]] (memory in MB)
//               [interactive=1] [geometry=A,B...] [hosts=H1,H2...]
//               [tasks=N blocking=F|tasks=N packing] [reservation=ID]
//               [preemptable=0|1] [coschedule] [dependency=TEXT...]
//                               job J arrives with its steps (J.0, J.1 ...);
//                               the step lines follow the job line;
//                               dependency takes the rest of the line;
//                               geometry: a node per group of A, B ...
//                               tasks on a machine each; hosts: a node per
//                               host named; tasks: N tasks in blocks of F
//                               or packed; reservation: the step asks
//                               for the reservation ID; preemptable=0:
//                               a step that is never preempted;
//                               coschedule: the step is one of its job's
//                               coscheduled set;
//                               with during the job arrives while the
//                               next cycle runs, after its first start
//   cycle [advance=S]           a dispatch cycle: new jobs and pending
//                               reports are applied, then the scheduler
//                               of SCHEDULER_TYPE dispatches; with advance
//                               each start order moves the clock S seconds
//                               (a cycle that takes time)
//   start STEP on M[,M...]      the scheduler's start of STEP on machines
//   report STEP WHAT [ARG]      the step's scheduling daemon reports:
//                               started, starting, completed [CODE],
//                               removed, rejected [MACHINE], vacated,
//                               preempted, resumed; applied at the next cycle
//   limit STEP hard|soft        the step's node daemon reports that it
//                               reached its hard (soft) wall-clock limit;
//                               the limit order goes to its first machine
//   monitor SECONDS             one machine-monitoring pass
//   usage SCHEDD user|group NAME cpu=S [vxu=S]
//                               SCHEDD's fair-share table arrives with one
//                               record: NAME used S CPU seconds (and S
//                               torus c-node seconds), stamped now
//   rebalance                   one SYSPRIO recalculation pass
//   query STEP                  the step's message text (why it has not
//                               started), as the job query shows it
//   placement STEP              the machines the step was given, each with
//                               the tasks it places there
//   quotas                      each idle step against the cluster-wide
//                               running-step and task limits
//   show [steps|machines]       the queue states (both when not named);
//                               a machine's ConsumableCpus and
//                               ConsumableMemory show as free/total
//   show inventory              the consumable inventory the cycle logs
//   show tracker                the preemption bookkeeping's inventory
//   reservation make ID [owner=U] [group=G] start=T duration=S
//               (nodes=N | hosts=H1,H2...|all|free | step=S | cnodes=N)
//               [mode=shared|remove_on_idle|both] [users=U1,U2...]
//               [admin=1]
//                               U's (alice's) make request of ID
//                               (SCHEDD.N.r) for [T, T+S), decided as the
//                               central manager decides it; prints the
//                               machines (or partition) or the reason
//                               code of a refusal
//   reservation add|drop ID M   the reservation gains or loses machine M
//   reservation make ID as=U ..., reservation change|remove|bind|unbind ...
//                               a user's reservation request, decided as
//                               the central manager decides it; prints the
//                               answer
//   reservation journal open|full
//                               the central manager's reservation journal
//                               (all of these: replay/ReservationReplay.h)
//   reservation cancel ID       the reservation is cancelled
//   show reservations           every reservation: state, machines, bound
//                               steps, waiting and running counts
//   show fairshare              every fair-share record, users then
//                               groups, by name: allocated and used shares,
//                               used torus shares, CPU seconds now
//   echo TEXT                   prints TEXT
//   request modify|preempt|start ...
//                               a job-control request of the commands
//                               (replay/JobReplay.h)
//
// Output lines: "cycle N at T" for each cycle, "  assign STEP to M in pass
// P" for each machine given to a step, "  idle STEP: REASON" after a cycle
// for each step a machine refused that is still idle, "order ..." for every
// order sent (a start names the step's machines), "show" blocks, and
// "error: line N: ..." for a line the replay cannot take (the replay then
// stops and run() answers 0).  After every cycle the replay checks that no
// machine is booked beyond its initiators, its class initiators or its
// consumable processors, that (under the backfill scheduler) the steps
// holding a machine, counted from the steps themselves with a preempted
// step's victims holding theirs until they report, never need more than
// its initiators, and that no top dog is still idle in a cycle at or
// after the earliest start it was given since a step ranked ahead of it
// last changed its plan (started, was given an earlier start, or came
// ahead of it), unless a machine went down meanwhile, that no unbound
// step runs on a machine of an active
// reservation that is not shared and that no bound step runs outside its
// reservation; a fault is such an error line.  QW_REPLAY_DEBUG names log flags to print
// on stderr (for instance "D_NEGOTIATE D_PROC").
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

class TraceReplay {
public:
    // The trace's start, in whole seconds of the time of day.
    static constexpr std::int64_t kStart = 1700000000;

    // Reads the cluster and makes the state.  ok() tells whether it worked.
    TraceReplay(const std::string& config_path, std::ostream& out);
    ~TraceReplay();
    TraceReplay(const TraceReplay&) = delete;
    TraceReplay& operator=(const TraceReplay&) = delete;

    bool ok() const { return ok_; }
    // Replays the trace; answers 1 when every line was taken.
    int run(std::istream& trace);
    // One line of a trace (numbered n for messages); answers 1 when taken.
    int line(const std::string& text, int n);

    struct Impl;

private:
    Impl* impl_;
    bool ok_ = false;
};
