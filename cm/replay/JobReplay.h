// The job-control requests of a trace: the modify, preempt and resume, and
// start requests of the commands, decided by the same engine functions as
// the daemon's handlers (sched/JobDecisions.h, sched/StartDecision.h), each
// printing the answer the requester would hear.
//
//   request modify STEP KIND VALUE [user=U] [admin=1]
//                               KIND is a modify keyword (consumable_cpus,
//                               wclimit_add_min, job_class, account_no,
//                               preemptable, sysprio, vx_size ...
//                               node_resources); VALUE a number or a
//                               text, "" for an empty one; U is the
//                               requester (the step's owner when not
//                               given), admin=1 an administrator
//   request preempt STEP[,STEP...] [resume|system] [method=su|vc|rm|sh|uh]
//               [type=N] [admin=0]
//                               a preemption (by the user, or on the
//                               system's behalf) or a resumption of the
//                               steps (type=N: the request's type as
//                               sent), by an administrator unless admin=0
//   request start STEP [on M[,M...]] [usages=D:P:S:W[,...]] [admin=0]
//                               the external scheduler's start of STEP on
//                               the machines, one entry per task (a
//                               Preempted step restarts on its own), with
//                               the adapter usages of the tasks in order:
//                               device, protocol, subsystem, window
//
// Each prints "request KIND STEP: " then "accepted" (modify: "forwarded"
// when the change goes on to the scheduling daemon), "started", or
// "refused CODE NAME" with the refusal's text when it has one; a preempt
// prints one line per step named: whether it took part and its state after.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

class cmState;

class JobReplay {
public:
    JobReplay(cmState& state, std::ostream& out) : state_(state), out_(out) {}

    // The words after "request"; false with the reason in error.
    bool command(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                 std::string& error);

private:
    bool modify(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                std::string& error);
    bool preempt(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                 std::string& error);
    bool start(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
               std::string& error);

    cmState& state_;
    std::ostream& out_;
};
