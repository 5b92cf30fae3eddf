// The daemon's outbound side: every order the state sends is built here and
// queued on the transaction queue of the machine it goes to (the step's
// scheduling daemon, or the node daemon of the step's first machine).
//
// The process object installs it when it is made.  The not-run notices and
// the step limits go out once the command wiring has turned them on
// (install_schedd_orders, install_step_limits); until then they are
// dropped, as the intake and the wall-clock queues expect of a central
// manager that has no peers yet.  Reservation data and removal orders have
// no wire here yet and are dropped.
#pragma once

#include <atomic>

#include "state/Outbound.h"

class DaemonOutbound : public cmOutbound {
public:
    void start(cmStep* step) override;
    int not_run(cmStep* step, Machine* schedd) override;
    int priority(cmStep* step) override;
    int flags(cmStep* step) override;
    int machines_down(cmStep* step, const Vector<string>& machines) override;
    int terminate(cmStep* step, const string& requester, int mode) override;
    int preempt(cmMachine* schedd, cmStep* step) override;
    int resume(cmMachine* schedd, cmStep* step) override;
    // Answers 1 once the limit was handed to the node daemon's queue.
    int step_limit(cmStep* step, int32_t limit_type) override;
    bool sends_step_limits() const override { return step_limit_on_; }
    void resync(cmMachine* schedd, int version, bool send_all_active) override;
    int verify_jobs(cmMachine* machine) override;
    // Through the process object's mailer.
    void mail_admin(const string& subject, const string& body) override;

    void enable_not_run() { not_run_on_ = true; }
    void enable_step_limits() { step_limit_on_ = true; }

private:
    std::atomic<bool> not_run_on_{false};
    std::atomic<bool> step_limit_on_{false};
};

// The one daemon outbound side of the process.
DaemonOutbound& daemon_outbound();
