/*
 * Keeps the steps placed on this node, from their admission until they are removed, and the pool
 * of prestarted starters. Node-wide orders and the poll walk one list: they take a reference to
 * each step under the table lock, release that lock, and then act on the steps. The flags word
 * holds the drained, flushed and suspended state, which start requests and the pool consult. Ends
 * of starters arrive through reaper(). A separate thread fills or kills the pool as events are
 * posted, and the process table is read under a lock of its own.
 */
#include "steps/StarterTable.h"

#include "host/StartdLinuxCpuAffinity.h"

#include <signal.h>

#include "steps/StartdNode.h"
#include "steps/StartdJob.h"
#include "steps/StartdStep.h"
#include "config/Keywords.h"
#include "log/Debug.h"
#include "model/PerfData.h"
#include "model/RgxStat.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "host/ProcessTable.h"
#include "steps/StarterProcess.h"
#include "trans/MachineQueue.h"
#include "steps/StartdMachine.h"
#include "model/Status.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <cstdio>
#include <ctime>

namespace {
const char* const kHicTableLock = "Hic table";
const char* const kTableLock = "starter table";
}

StarterTable::StarterTable()
    : flags_(0), active_starters_(0), shutdown_active_count_(0), table_lock_(1, 0), hic_lock_(1, 0),
      hic_table_lock_(1, 0) {
    // Usage read from the process table passes through the node's CPU scaling, and stays as read
    // while there is no node.
    process_table_.setUsageScale([](rusage64* ru) {
        if (StartdNode* d = StartdNode::theNode) d->cpuscaleRusage(ru);
    });
}

// No lock is taken here, so other threads must have finished with the table. The references given
// back are those taken when steps entered the two lists.
StarterTable::~StarterTable() {
    dprintfx(D_FULLDEBUG, "startd: starter table clean up begins, %d entries.\n", static_cast<int>(steps_.size()));
    for (StartdStep* step : steps_) step_job_rel_ref(step, "StarterTable::~StarterTable()", __LINE__);
    for (StartdStep* step : hic_steps_) step_job_rel_ref(step, "StarterTable::~StarterTable()", __LINE__);
    dprintfx(D_FULLDEBUG, "startd: starter table clean up finished\n");
}

// A plain drain (type 0) also clears DRAINED_SWITCH_TABLE. A node drained by an adapter error and
// then by command goes from DRAINED | DRAINED_SWITCH_TABLE to DRAINED alone, and
// resumeStartdOnAdapterRecovery() no longer resumes it.
void StarterTable::drain(int drain_type) {
    static const char* const who = "void StarterTable::drain(int)";
    dprintfx(D_ALWAYS, "Got DRAIN command%s.\n", drain_type == 1 ? " due to switch table unload error" : "");
    write_lock(table_lock_, who, kTableLock);
    const bool was_drained = (flags_.load() & DRAINED) != 0;
    if (drain_type == 0) {
        flags_.fetch_or(DRAINED);
        flags_.fetch_and(~DRAINED_SWITCH_TABLE);
    } else if (!was_drained) {
        // With recovery configured a switch-table drain holds only while a
        // switch adapter is on the bad list; without it, at once.
        StartdNode* d = StartdNode::theNode;
        QwCluster* c = d ? d->cluster() : nullptr;
        const bool recovery = c && c->resume_on_switch_table_error_clear;
        if (!recovery || (d && d->get_bad_adapters_size() > 0)) {
            flags_.fetch_or(DRAINED | DRAINED_SWITCH_TABLE);
            dprintfx(D_FULLDEBUG, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
        }
    }
    release_lock(table_lock_, who, kTableLock);
    if (was_drained) {
        dprintfx(D_FULLDEBUG, "Already drained. DRAIN command ignored.\n");
        return;
    }
    if (StartdNode* d = StartdNode::theNode) d->requestUpdate();
    prestarter_event_.do_post(POST_KILL);
}

// The figures are brought up to date before the vacate orders go out, because calc_job_usage()
// collects nothing more for a step once F_TERMINATION_SENT is set.
void StarterTable::flush() {
    static const char* const who = "void StarterTable::flush()";
    dprintfx(D_ALWAYS, "Got FLUSH command.\n");
    std::vector<StartdStep*> held = held_steps(who);
    if (!held.empty()) calc_job_usage(held);
    for (StartdStep* step : held) step_job_rel_ref(step, who, __LINE__);
    write_lock(table_lock_, who, kTableLock);
    // The mark and the list of steps to vacate are made under one hold of the table lock, so a
    // step in the table when FLUSHED appears gets the order.
    flags_.fetch_or(FLUSHED);
    if (StartdNode* d = StartdNode::theNode) d->requestUpdate();
    held.clear();
    for (StartdStep* step : steps_) {
        step_job_get_ref(step, who, __LINE__);
        held.push_back(step);
    }
    release_lock(table_lock_, who, kTableLock);
    for (StartdStep* step : held) {
        step->ckpt_and_vacate_order();
        step_job_rel_ref(step, who, __LINE__);
    }
    prestarter_event_.do_post(POST_KILL);
}

// With the table lock held: a reference to every step, into `held`.
void StarterTable::held_steps(std::vector<StartdStep*>& held, const char* who) {
    for (StartdStep* step : steps_) {
        step_job_get_ref(step, who, __LINE__);
        held.push_back(step);
    }
}

// Without the table lock: the order to each held step whose starter runs,
// under the step's lock; each reference given back.
void StarterTable::order_started_steps(const std::vector<StartdStep*>& held, void (StartdStep::*order)(),
                                       const char* who) {
    for (StartdStep* step : held) {
        step->lockStep();
        // A step without a starter has nothing to order, but its reference is given back all the
        // same.
        if (step->starter_pid.load() > 0) (step->*order)();
        step->unlockStep();
        step_job_rel_ref(step, who, __LINE__);
    }
}

void StarterTable::suspend() {
    static const char* const who = "void StarterTable::suspend()";
    dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
    std::vector<StartdStep*> held;
    write_lock(table_lock_, who, kTableLock);
    // Set under the same lock as the list is made. evaluate_situation() then passes the steps over
    // until RESUME, so that the machine's expressions do not undo this order.
    flags_.fetch_or(SUSPENDED);
    if (StartdNode* d = StartdNode::theNode) d->requestUpdate();
    held_steps(held, who);
    release_lock(table_lock_, who, kTableLock);
    order_started_steps(held, &StartdStep::suspend_order, who);
}

// Clears the whole flags word, whichever of suspend, flush and drain was set. Steps are ordered to
// resume only when SUSPENDED was among them. The earlier value is kept because the pool must be
// refilled after a flush or drain.
void StarterTable::resume() {
    static const char* const who = "void StarterTable::resume()";
    dprintfx(D_ALWAYS, "Got RESUME command.\n");
    const int32_t before = flags_.load();
    if (before & SUSPENDED) {
        std::vector<StartdStep*> held;
        write_lock(table_lock_, who, kTableLock);
        flags_.store(0);
        held_steps(held, who);
        release_lock(table_lock_, who, kTableLock);
        order_started_steps(held, &StartdStep::resume_order, who);
        try {
            // Run at once, so a step whose expressions no longer let it run does not wait for the
            // next poll.
            evaluate_situation();
        } catch (const MachineExpressionError& e) {
            // The RESUME itself stands; the next poll meets the error again.
            dprintfx(D_ALWAYS, "%s", e.text.chars());
        }
    } else {
        write_lock(table_lock_, who, kTableLock);
        flags_.store(0);
        release_lock(table_lock_, who, kTableLock);
    }
    if (before & (FLUSHED | DRAINED)) prestarter_event_.do_post(POST_UPDATE);
    if (StartdNode* d = StartdNode::theNode) {
        d->ioErrorMailSent = 0;
        d->switchTableErrorMailSent = 0;
        d->requestUpdate();
    }
}

// Suspend outranks Flush and Flush outranks Drain: with DRAINED and SUSPENDED both set the answer
// is Suspend. With none of them set the caller's text stays as it was, so the caller provides the
// default.
void StarterTable::getGlobalStateInfo(string& state) {
    const int32_t f = flags_.load();
    if (f & SUSPENDED)
        state = "Suspend";
    else if (f & FLUSHED)
        state = "Flush";
    else if (f & DRAINED)
        state = "Drain";
}


void StarterTable::terminate_job(int how, string& stepId) {
    static const char* const who = "void StarterTable::terminate_job(int, string&)";
    dprintfx(D_STARTD, "terminate_job: termination ordered for step %s.\n", stepId.chars());
    StartdStep* step = getEntry(stepId);
    if (!step) {
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
                 stepId.chars());
        return;
    }
    step->kill_job(how);
    step_job_rel_ref(step, who, __LINE__);
}

void StarterTable::vacate_order(StartdStep* step) {
    if (step) step->vacate_order(SIGTSTP);
}

// The central manager heard from the node again after it had taken it as
// down: every step that runs here is reported to its scheduling daemon
// again.  A daemon that no longer runs the step here (it was given up and
// started elsewhere) does not recognise it, and the step is removed from
// this node (SendStatusOutboundTransaction).
void StarterTable::verifySteps() {
    // Steps without a starter, new ones and terminated ones are passed over. The status lock is
    // held from the look at the code through processStatus(), so no other holder of that lock
    // comes between the two.
    static const char* const who = "void StarterTable::verifySteps()";
    std::vector<StartdStep*> held = held_steps(who);
    for (StartdStep* step : held) {
        if (step->starter_pid.load() >= 1) {
            step->statusLock().p();
            const int32_t code = step->statusCode();
            if (code != Status::NEW && !Status::isTerminated(code)) {
                dprintfx(D_STARTD, "VERIFY_ACTIVE: Step %s is %s; its status goes to its schedd again.\n",
                         step->id().chars(), Status::stateName(code));
                step->processStatus();
            }
            step->statusLock().v();
        }
        step_job_rel_ref(step, who, __LINE__);
    }
}
int StarterTable::reconstruct_step(char*) { return 0; }
namespace {
const char* const kProcessTableLock = "process table";
}

// Gives a copy of the list with a reference on each step, so a caller can work without the table
// lock while other threads add and remove steps. The caller must give back each reference with
// step_job_rel_ref().
std::vector<StartdStep*> StarterTable::held_steps(const char* who) {
    std::vector<StartdStep*> held;
    read_lock(table_lock_, who, kTableLock);
    for (StartdStep* step : steps_) {
        step_job_get_ref(step, who, __LINE__);
        held.push_back(step);
    }
    release_lock(table_lock_, who, kTableLock);
    return held;
}

// The extra steps serve a caller whose step may not be in the table. A step in both lists yields
// its pid twice, and one without a starter yields none.
std::vector<int> StarterTable::starter_pids(const std::vector<StartdStep*>& extra, const char* who) {
    std::vector<int> pids;
    read_lock(table_lock_, who, kTableLock);
    pids.reserve(steps_.size() + extra.size());
    for (StartdStep* step : steps_)
        if (step->starter_pid.load() > 0) pids.push_back(step->starter_pid.load());
    release_lock(table_lock_, who, kTableLock);
    for (StartdStep* step : extra)
        if (step->starter_pid.load() > 0) pids.push_back(step->starter_pid.load());
    return pids;
}

// Answers 1 when listed and 0 when refused, without the checks of admit(). The table holds a
// reference from here on.
int StarterTable::insertStep(StartdStep* step) {
    static const char* const who = "int StarterTable::insertStep(StartdStep*)";
    if (!step || !step->job()) return 0;
    StartdNode* d = StartdNode::theNode;
    if (d && d->shuttingDown()) return 0;
    step_job_get_ref(step, who, __LINE__);
    write_lock(table_lock_, who, kTableLock);
    steps_.push_back(step);
    release_lock(table_lock_, who, kTableLock);
    add_starters_in_use(step->initiators);
    return 1;
}

int StarterTable::size() {
    static const char* const who = "int StarterTable::size()";
    read_lock(table_lock_, who, kTableLock);
    const int n = static_cast<int>(steps_.size());
    release_lock(table_lock_, who, kTableLock);
    return n;
}

namespace {

// The step of that id in a list guarded by lock (taken for write), with a
// reference on its job; null when absent.
StartdStep* find_with_ref(const std::vector<StartdStep*>& list, Semaphore& lock, const char* lockName,
                          const string& stepId, const char* who) {
    StartdStep* found = nullptr;
    write_lock(lock, who, lockName);
    for (StartdStep* step : list) {
        if (step->id() == stepId) {
            found = step;
            // Taken while the list is locked: after the release another thread could remove the
            // step and drop the table's reference.
            step_job_get_ref(found, who, __LINE__);
            break;
        }
    }
    release_lock(lock, who, lockName);
    return found;
}

}  // namespace

StartdStep* StarterTable::getEntry(const string& stepId) {
    return find_with_ref(steps_, table_lock_, kTableLock, stepId, "StartdStep* StarterTable::getEntry(const string&)");
}

void StarterTable::setCurrentJobCounts(StartdPerfData& perf) {
    static const char* const who = "void StarterTable::setCurrentJobCounts(StartdPerfData&)";
    std::vector<StartdStep*> held = held_steps(who);
    int32_t running = 0, starting = 0, suspended = 0, counted = 0;
    for (StartdStep* step : held) {
        step->lockStep();
        if (step->starter_pid > 0) ++counted;
        switch (step->nodeState()) {
            case StartdStep::STEP_RUNNING: ++running; ++counted; break;
            case StartdStep::STEP_PENDING: ++starting; ++counted; break;
            case StartdStep::STEP_SUSPENDED: ++suspended; ++counted; break;
            default: break;
        }
        step->unlockStep();
        step_job_rel_ref(step, who, __LINE__);
    }
    perf.steps_running = running;
    perf.steps_starting = starting;
    perf.steps_suspended = suspended;
    perf.steps_with_starter = counted;
}
StartdStep* StarterTable::getHicEntry(const string& stepId) {
    return find_with_ref(hic_steps_, hic_table_lock_, kHicTableLock, stepId,
                         "StartdStep* StarterTable::getHicEntry(const string&)");
}

// A step added twice is listed twice and holds two references; a call of removeHicEntry() takes
// out one of them.
int StarterTable::addHicEntry(StartdStep* step) {
    static const char* const who = "int StarterTable::addHicEntry(StartdStep*)";
    write_lock(hic_table_lock_, who, kHicTableLock);
    step_job_get_ref(step, who, __LINE__);
    hic_steps_.push_back(step);
    release_lock(hic_table_lock_, who, kHicTableLock);
    return 1;
}

void StarterTable::removeHicEntry(StartdStep* step) {
    static const char* const who = "void StarterTable::removeHicEntry(StartdStep*)";
    write_lock(hic_table_lock_, who, kHicTableLock);
    auto at = std::find(hic_steps_.begin(), hic_steps_.end(), step);
    StartdStep* removed = nullptr;
    if (at != hic_steps_.end()) {
        removed = *at;
        hic_steps_.erase(at);
    }
    release_lock(hic_table_lock_, who, kHicTableLock);
    // Not listed: the release logs the null step.
    step_job_rel_ref(removed, who, __LINE__);
}

// Answers 1 once the socket was handed to the step. Otherwise it sends on the stream, and returns,
// -9 for a step still listed but terminated and -8 for one that is not listed or has no starter
// yet.
int StarterTable::pass_open_socket(QwStream& stream, string& stepId, int command) {
    static const char* const who = "int StarterTable::pass_open_socket(QwStream&, string&, int)";
    StartdStep* step = getEntry(stepId);
    if (step && step->starter_pid.load() > 0) {
        step->pass_open_socket(stream, command);
        step_job_rel_ref(step, who, __LINE__);
        return 1;
    }
    // A step that has ended here is told apart from one never here.
    const bool ended = step && step->isTerminated();
    if (step) step_job_rel_ref(step, who, __LINE__);
    dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", stepId.chars());
    // The caller may have read its request whole and answered already.
    if (stream.direction() == XDR_DECODE) stream.skiprecord();
    stream.encode();
    int answer = ended ? -9 : -8;
    stream.route(answer);
    stream.endofrecord(1);
    return answer;
}

// The mutex is shared with decrShutdownActiveCount(), whose read, test and store must not be split
// by an increment.
void StarterTable::incrShutdownActiveCount() {
    dprintfx(D_ALWAYS, "shutdown_active_count increasing from %d ", shutdown_active_count_.load());
    int now;
    {
        std::lock_guard<std::mutex> lk(shutdown_count_lock_);
        now = shutdown_active_count_.fetch_add(1) + 1;
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "to %d\n", now);
}
// First the steps are judged under their locks, then usage is collected, and last the status
// reports, kills and vacates go out with those locks let go. On a suspended node the work list
// stays empty, but the usage is still collected.
void StarterTable::evaluate_situation() {
    static const char* const who = "void StarterTable::evaluate_situation()";
    std::vector<StartdStep*> work;
    read_lock(table_lock_, who, kTableLock);
    if (!(flags_.load() & SUSPENDED)) {
        for (StartdStep* step : steps_) {
            step_job_get_ref(step, who, __LINE__);
            work.push_back(step);
        }
    }
    release_lock(table_lock_, who, kTableLock);
    StartdNode* d = StartdNode::theNode;
    StartdMachine* m = d ? d->machine() : nullptr;
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    std::vector<StartdStep*> pending, action;
    // An expression that cannot be evaluated leaves through the caller;
    // the steps' locks and references go first.
    std::size_t at = 0;
    try {
        for (; at < work.size(); ++at) {
            StartdStep* step = work[at];
            step->lockStep();
            const int pid = step->starter_pid.load();
            if (pid > 0) {
                dprintfx(D_FULLDEBUG, "Evaluate_situation: doing pid %d\n", pid);
                if (step->nodeState() == StartdStep::STEP_PENDING) {
                    // The wait counts from the later of the last state change and the last report.
                    if (step->pending_state_timer < step->state_timer.load()) {
                        step->pending_state_timer = step->state_timer.load();
                        dprintfx(D_FULLDEBUG, "Setting PendingStateTimer to %d for step %s.\n",
                                 step->pending_state_timer, step->id().chars());
                    }
                    // With a timer of 1000, a poll at 1120 does nothing and one at 1121 acts, as
                    // 121 is over 120. The timer then becomes 1121, so the next report is due from
                    // 1242 on.
                    if (now - step->pending_state_timer > 120) {
                        dprintfx(D_FULLDEBUG, "Current time is %d, PendingStateTimer for job step %s is %d.\n", now,
                                 step->id().chars(), step->pending_state_timer);
                        dprintfx(D_FULLDEBUG,
                                 "Job step %s has been in pending state for more than 2 minutes. Verifying state "
                                 "with schedd.\n",
                                 step->id().chars());
                        step->pending_state_timer = now;
                        // A second reference, for the pending list: the one in work is given back
                        // at the end of this turn.
                        step_job_get_ref(step, who, __LINE__);
                        pending.push_back(step);
                    }
                } else if (step->evaluate_situation(m, now) == 1) {
                    step_job_get_ref(step, who, __LINE__);
                    action.push_back(step);
                }
            }
            step->unlockStep();
            step_job_rel_ref(step, who, __LINE__);
        }
    } catch (...) {
        // The step that threw is still locked, and its reference and those of the steps after it
        // are still held; the earlier ones were given back in the loop.
        work[at]->unlockStep();
        for (; at < work.size(); ++at) step_job_rel_ref(work[at], who, __LINE__);
        for (StartdStep* step : pending) step_job_rel_ref(step, who, __LINE__);
        for (StartdStep* step : action) step_job_rel_ref(step, who, __LINE__);
        throw;
    }
    {
        std::vector<StartdStep*> all = held_steps(who);
        if (!all.empty()) calc_job_usage(all);
        for (StartdStep* step : all) step_job_rel_ref(step, who, __LINE__);
    }
    for (StartdStep* step : pending) {
        dprintfx(D_STARTD, "Step %s found in pending state, verifying status with schedd.\n", step->id().chars());
        step->statusLock().p();
        step->processStatus();
        step->statusLock().v();
        step_job_rel_ref(step, who, __LINE__);
    }
    for (StartdStep* step : action) {
        step->lockStep();
        int act = 0;
        // The flag is taken and cleared under the lock, so that no later poll acts on it again,
        // and the order itself is given after the unlock. When both flags are set the kill goes
        // first.
        if (step->Flags & StartdStep::F_KILL_EXPRESSION) {
            step->Flags &= ~StartdStep::F_KILL_EXPRESSION;
            act = 1;
        } else if (step->Flags & StartdStep::F_VACATE_EXPRESSION) {
            step->Flags &= ~StartdStep::F_VACATE_EXPRESSION;
            act = 2;
        }
        step->unlockStep();
        if (act == 1) {
            step->kill_job(0);
        } else if (act == 2) {
            step->ckpt_and_vacate_order();
        }
        step_job_rel_ref(step, who, __LINE__);
    }
}
void StarterTable::resumeStartdOnAdapterRecovery() {
    dprintfx(D_FULLDEBUG, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n", flags_.load());
    // Only a node drained by a switch-table error and nothing else resumes
    // by itself, and only where recovery is configured; otherwise the
    // drain lasts until an administrator's RESUME.
    StartdNode* d = StartdNode::theNode;
    QwCluster* c = d ? d->cluster() : nullptr;
    if (!c || !c->resume_on_switch_table_error_clear) return;
    // An exact comparison: with FLUSHED or SUSPENDED also set, or with DRAINED_SWITCH_TABLE
    // cleared by a plain drain, the node stays as it is.
    if (flags_.load() != (DRAINED | DRAINED_SWITCH_TABLE)) return;
    dprintfx(D_FULLDEBUG, "Resume Startd on Adapter Recovery.\n");
    resume();
}
void StarterTable::display_table() {
    static const char* const who = "void StarterTable::display_table()";
    read_lock(table_lock_, who, kTableLock);
    dprintfx(D_STARTD, "%s: %d steps in the starter table.\n", who, static_cast<int>(steps_.size()));
    for (StartdStep* step : steps_)
        dprintfx(D_STARTD, "%s: step %s, node state %d, starter %d.\n", who, step->id().chars(), step->nodeState(),
                 step->starter_pid.load());
    release_lock(table_lock_, who, kTableLock);
}

// A false answer from the functor ends the calls but not the loop, which still has to give back
// the other references.
void StarterTable::traverse(StepFunctor& f) {
    static const char* const who = "void StarterTable::traverse(StepFunctor&)";
    std::vector<StartdStep*> held = held_steps(who);
    bool go_on = true;
    for (StartdStep* step : held) {
        if (go_on && !f(step)) go_on = false;
        step_job_rel_ref(step, who, __LINE__);
    }
}
// Usage is collected first, so the usage file and the update made below start from new figures.
void StarterTable::acct_totals() {
    static const char* const who = "void StarterTable::send_acct_totals()";
    std::vector<StartdStep*> held = held_steps(who);
    if (!held.empty()) calc_job_usage(held);
    StartdNode* d = StartdNode::theNode;
    for (StartdStep* step : held) {
        step->lockStep();
        // A purge command that took the step over gets its end only.
        const bool sends = step->starter_pid.load() > 0 && !step->isTerminated() && step->purge_port <= 0;
        string host;
        AcctUpdateCommand* t = nullptr;
        if (sends) {
            step->writeUsageFile();
            host = step->job() ? step->job()->scheddHost : string();
            // Made under the step's lock and queued after it is let go, so queueSchedd() does not
            // run under this method's hold of that lock.
            t = new AcctUpdateCommand(step);
        }
        step->unlockStep();
        if (t && d && !d->queueSchedd(host, t))
            dprintfx(D_ALWAYS, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n", step->id().chars(),
                     host.chars());
        step_job_rel_ref(step, who, __LINE__);
    }
}
// The two lists are copied one after the other, so their locks are neither held together nor held
// during the reports. A step in both gets two references and two looks.
void StarterTable::checkStatusUpdates() {
    static const char* const who = "void StarterTable::checkStatusUpdates()";
    std::vector<StartdStep*> held;
    write_lock(table_lock_, who, kTableLock);
    for (StartdStep* step : steps_) {
        dprintfx(D_FULLDEBUG, "checkStatusUpdates: doing pid %d\n", step->starter_pid.load());
        step_job_get_ref(step, who, __LINE__);
        held.push_back(step);
    }
    release_lock(table_lock_, who, kTableLock);
    write_lock(hic_table_lock_, who, kHicTableLock);
    for (StartdStep* step : hic_steps_) {
        step_job_get_ref(step, who, __LINE__);
        held.push_back(step);
    }
    release_lock(hic_table_lock_, who, kHicTableLock);
    // A collection that waits too long for a child goes to the scheduling
    // daemon with what it holds.
    for (StartdStep* step : held) {
        HierarchicalCollection& h = step->hier;
        {
            std::lock_guard<std::mutex> lk(h.lock);
            if (h.collectedState != HierarchicalCollection::NO_STATE) {
                const int32_t now = static_cast<int32_t>(::time(nullptr));
                dprintfx(D_ALWAYS, "%s: Now time is %d  and Status Timer is %d.\n", who, now, h.lastReport);
                if (now - h.lastReport > kHierarchicalStatusWait) {
                    dprintfx(D_ALWAYS, "Some child failed to update Hierarchical Status. Forcing Hierarchical update %s\n",
                             step->id().chars());
                    // The time is set anew before sending, so the next forced report waits the
                    // full kHierarchicalStatusWait again.
                    h.lastReport = now;
                    sendHierarchicalStatus(*step, 1);
                }
            }
        }
        step_job_rel_ref(step, who, __LINE__);
    }
}


// ---- steps coming and going ----

namespace {
const char* const kPoolLock = "Prestarted Starters Table";

StartdMachine* node_machine() {
    StartdNode* d = StartdNode::theNode;
    return d ? d->machine() : nullptr;
}
}  // namespace

// For callers that hold the table lock. No reference is taken, so the pointer holds good only
// until the lock is let go.
StartdStep* StarterTable::findLocked(const string& stepId) {
    for (StartdStep* step : steps_)
        if (step->id() == stepId) return step;
    return nullptr;
}

// The table is handed to the step with its write lock held, so code that runs there must look
// steps up with findLocked(); getEntry() takes the lock itself.
int StarterTable::accept(StartdStep* step) {
    static const char* const who = "int StarterTable::accept(StartdStep*)";
    write_lock(table_lock_, who, kTableLock);
    const int result = step->accept_start_job_request(*this);
    release_lock(table_lock_, who, kTableLock);
    return result;
}

// n may be negative: release_counts() passes minus the step's initiators. The write lock covers
// both the read of the count and its store, so two changes at once do not lose one.
void StarterTable::add_starters_in_use(int n) {
    StartdMachine* m = node_machine();
    if (!m) return;
    m->writeLock("void StarterTable::add_starters_in_use(int)");
    m->setCurrentRunpolicy(m->max_starters(), m->starters_in_use() + n);
    m->unlock("void StarterTable::add_starters_in_use(int)");
}

// While a step is preempted its starters do not count as in use, so that
// the backfill scheduler may place another step on them.
void StarterTable::preemption_count(StartdStep* step, int sign, const char* who) {
    StartdNode* d = StartdNode::theNode;
    QwCluster* c = d ? d->cluster() : nullptr;
    StartdMachine* m = node_machine();
    if (!step || !c || !m || c->Sched_Type != 1) return;
    const int n = sign * static_cast<int>(step->initiators);
    m->writeLock(who);
    // Preempting a step of 4 initiators with 6 in use leaves 2, and its return brings back 6. A
    // result below 0 is taken as 0.
    int in_use = m->starters_in_use() + n;
    if (in_use < 0) in_use = 0;
    m->setCurrentRunpolicy(m->max_starters(), in_use);
    dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", who, m->max_starters(),
             m->starters_in_use());
    m->setChangebit(static_cast<QW_Specification>(25034));
    if (!step->step_class.empty())
        for (StartdRunClass& rc : m->run_classes())
            if (rc.name == step->step_class) {
                rc.starters_in_use += n;
                if (rc.starters_in_use < 0) rc.starters_in_use = 0;
            }
    m->unlock(who);
}

void StarterTable::preemptEntry(StartdStep* step) {
    preemption_count(step, -1, "void StarterTable::preemptEntry(StartdStep*)");
}

void StarterTable::unpreemptEntry(StartdStep* step) {
    preemption_count(step, 1, "void StarterTable::unpreemptEntry(StartdStep*)");
}

// Admits first and loads the windows after, so that no window is loaded for a step that admit()
// refuses. A refusal in either part is a nonzero code passed to rejectJob(). The caller sees 1 for
// a step taken and -2 for one refused or without a job.
int StarterTable::addEntry(StartdStep* step) {
    if (!step || !step->job()) return -2;
    int refuse = admit(step);
    if (!refuse) refuse = loadSwitchTables(step);
    if (refuse) {
        step->rejectJob(refuse);
        return -2;
    }
    return 1;
}

namespace {

// Whether the cluster's scheduler loads a step's switch tables on its
// nodes: BACKFILL (1) and API (2).
bool scheduler_loads_windows() {
    StartdNode* d = StartdNode::theNode;
    const int type = d && d->cluster() ? d->cluster()->Sched_Type : 0;
    return type == 1 || type == 2;
}

}  // namespace

// Answers 0 when the windows are loaded or the scheduler type does not load them here, and 10 when
// the load failed.
int StarterTable::loadSwitchTables(StartdStep* step) {
    if (!scheduler_loads_windows()) return 0;
    LoadSWT load{string("int StarterTable::addEntry(StartdStep*)") + ": Load Switch Table"};
    step->traverse_switch_tables(load);
    step->keepPickedWindows();
    if (load.status() != 0) {
        dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", step->id().chars(),
                 load.error.chars());
        return 10;
    }
    StartdNode* d = StartdNode::theNode;
    if (d && d->cluster() && d->cluster()->Sched_Type == 2) step->setupWallClock();
    return 0;
}

// The checks and the listing happen under one hold of the table lock, so two orders that arrive
// together cannot both take the last starters. Answers 0 when listed, 6 for no job or too few
// starters, 14 for a job key in use and 25 when no processors can be reserved.
int StarterTable::admit(StartdStep* step) {
    static const char* const who = "int StarterTable::admit(StartdStep*)";
    if (!step || !step->job()) return 6;
    int refuse = 0;
    write_lock(table_lock_, who, kTableLock);
    // A key of -1 is not compared, and a preempted step may share its key with a new one.
    if (step->job_key != -1) {
        for (StartdStep* held : steps_)
            if (held != step && held->job_key == step->job_key && held->status_code != Status::PREEMPTED) refuse = 14;
    }
    StartdMachine* m = node_machine();
    if (!refuse && m) {
        m->readLock(who);
        // A negative maximum sets no limit. With 8 at most and 6 in use, a step of 3 is refused (9
        // > 8) and one of 2 fits.
        if (m->max_starters() >= 0 && m->starters_in_use() + step->initiators > m->max_starters()) refuse = 6;
        m->unlock(who);
    }
    // With CPU affinity on, the step takes one unit of processors; a step
    // found again after a restart gets its starter's processors back.
    StartdLinuxCpuAffinity* affinity = StartdNode::theNode ? StartdNode::theNode->cpuAffinity() : nullptr;
    if (!refuse && affinity && affinity->enabled()) {
        // Last among the checks, so a step refused for another reason has reserved no processors.
        if (affinity->reserveCpu(step->id().chars()) < 0) {
            refuse = 25;
        } else {
            step->cpu_reserved = true;
            if (step->starter_pid.load() > 0) affinity->recoverCpu(step->id().chars(), step->starter_pid.load());
        }
    }
    if (!refuse) {
        // The table's own reference; removeEntry() or withdraw() gives it back.
        step_job_get_ref(step, who, __LINE__);
        steps_.push_back(step);
        // Counted before the table is let go: a start order admitted
        // meanwhile sees this step's starters in use.
        add_starters_in_use(step->initiators);
        if (m) {
            m->writeLock(who);
            // A class the run policy lacks is made for the step, with no
            // starters of its own; it goes when its last step leaves.
            bool known = step->step_class.empty();
            for (const StartdRunClass& rc : m->run_classes()) known = known || rc.name == step->step_class;
            if (!known) {
                StartdRunClass made;
                made.name = step->step_class;
                made.max_starters = 0;
                made.flags = StartdRunClass::REMOVED_IN_USE;
                m->run_classes().push_back(made);
                dprintfx(D_STARTD, "%s: class %s is made for step %s.\n", who, made.name.chars(), step->id().chars());
            }
            // A preempted step does not count in its class. For the others the id is noted among
            // the class's users, and release_counts() later takes one such entry out.
            if (step->status_code != Status::PREEMPTED)
                for (StartdRunClass& rc : m->run_classes())
                    if (rc.name == step->step_class) {
                        ++rc.starters_in_use;
                        rc.users.push_back(step->id());
                    }
            m->unlock(who);
        }
    }
    release_lock(table_lock_, who, kTableLock);
    return refuse;
}

// Undoes an admission without the ending work of removeEntry(): the windows, the starter's queue
// and the step's finish are not touched.
void StarterTable::withdraw(StartdStep* step) {
    static const char* const who = "void StarterTable::withdraw(StartdStep*)";
    const bool listed = take_out(step, who);
    if (!listed) return;
    release_counts(step, who);
    step_job_rel_ref(step, who, __LINE__);
}

// Of two threads that remove the same step one alone gets true, and that one gives back the counts
// and the table's reference. This method releases no reference, so the step can still be used
// after it.
bool StarterTable::take_out(StartdStep* step, const char* who) {
    bool listed = false;
    write_lock(table_lock_, who, kTableLock);
    for (auto it = steps_.begin(); it != steps_.end(); ++it) {
        if (*it == step) {
            steps_.erase(it);
            listed = true;
            break;
        }
    }
    release_lock(table_lock_, who, kTableLock);
    return listed;
}

// Gives back the step's initiators on the machine and one starter in its class. Both callers run
// it only after take_out() has answered true, so a step is not given back twice.
void StarterTable::release_counts(StartdStep* step, const char* who) {
    add_starters_in_use(-step->initiators);
    if (StartdMachine* m = node_machine()) {
        m->writeLock(who);
        std::vector<StartdRunClass>& classes = m->run_classes();
        for (auto rc = classes.begin(); rc != classes.end(); ++rc) {
            if (rc->name != step->step_class) continue;
            if (rc->starters_in_use > 0) --rc->starters_in_use;
            // Its first entry among the class's users goes.
            for (auto u = rc->users.begin(); u != rc->users.end(); ++u)
                if (*u == step->id()) {
                    rc->users.erase(u);
                    break;
                }
            // A class kept only for its steps goes with the last of them.
            if ((rc->flags & StartdRunClass::REMOVED_IN_USE) && rc->starters_in_use == 0) {
                dprintfx(D_STARTD, "%s: class %s is removed.\n", who, rc->name.chars());
                // The erase makes rc invalid; the break below leaves the loop before it is used
                // again.
                classes.erase(rc);
            }
            break;
        }
        dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", who, m->max_starters(),
                 m->starters_in_use());
        m->unlock(who);
    }
}

// Takes the step out first, so that the counts and windows are given back by one thread. The
// finish and the queue are handled even for an unlisted step; the rest follows only for a listed
// one. A caller with an unlisted step needs a reference of its own.
void StarterTable::removeEntry(StartdStep* step) {
    static const char* const who = "void StarterTable::removeEntry(StartdStep*)";
    const bool listed = take_out(step, who);
    if (StartdLinuxCpuAffinity* affinity = StartdNode::theNode ? StartdNode::theNode->cpuAffinity() : nullptr)
        if (listed && affinity->enabled()) affinity->clearAffinity(step->id().chars(), step->starter_pid.load());
    step->lockStep();
    step->finish();
    // The queue is detached under the step's lock and abandoned after the unlock.
    MachineQueue* q = step->takeStarterQueue();
    const bool stopped = step->stopped;
    step->unlockStep();
    if (q) {
        // The step's end is being taken from its starter, which waits for
        // that report's answer: an exchange with it under way (a starter
        // stopped or hung, say) would hold this thread, and the end's
        // report, until its time-out.  Nothing queued to an ended starter
        // matters.
        q->abandon();
        q->rel_ref(who);
    }
    if (!listed) return;
    release_counts(step, who);
    // The windows go clean, unless a stop already gave them back (a
    // cluster whose preemption leaves windows alone has not).
    StartdNode* d = StartdNode::theNode;
    const int pmpt = d && d->cluster() ? d->cluster()->PmptSupType : 0;
    if (scheduler_loads_windows() && (!stopped || pmpt == 3)) {
        CleanSWT clean{string(who)};
        step->traverse_switch_tables(clean);
        if (clean.result != 0)
            dprintfx(D_ALWAYS, "Clean switch table failed for step %s, reason %s.\n", step->id().chars(),
                     clean.error.chars());
    }
    // Given back after the last use of the step's id and tables, as this may be the reference that
    // keeps it alive.
    step_job_rel_ref(step, who, __LINE__);
    if (d) d->setPollCount(0);
    // Starters have become free, so the pool may grow. An event already posted is left as it is: a
    // waiting POST_KILL must not turn into an update.
    if (!prestarter_event_.posted()) prestarter_event_.do_post(POST_UPDATE);
}

int StarterTable::startdStateOk() {
    const int32_t f = flags_.load();
    if (f & SUSPENDED) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Suspended. Job refused.\n");
        return 0;
    }
    if (f & FLUSHED) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Flushed. Job refused.\n");
        return 0;
    }
    if (f & DRAINED) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Drained. Job refused.\n");
        return 0;
    }
    return 1;
}

// Answers 0 when the step starts. Otherwise the code is also passed to rejectJob(): 2 for the
// node's state, 4 for the class, and the rest from jobStarts().
int StarterTable::start_job_request(StartdStep* step) {
    int code = 0;
    bool class_ok = false;
    if (StartdMachine* m = node_machine()) {
        m->readLock("int StarterTable::start_job_request(StartdStep*)");
        // A class being drained takes no new step though it is still listed.
        for (const StartdRunClass& rc : m->run_classes())
            if (rc.name == step->step_class && !(rc.flags & StartdRunClass::DRAINING)) class_ok = true;
        m->unlock("int StarterTable::start_job_request(StartdStep*)");
    }
    if (!startdStateOk()) {
        code = 2;
    } else if (!class_ok) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s: class %s is not available on this machine.\n", step->id().chars(),
                 step->step_class.chars());
        code = 4;
    } else {
        code = jobStarts(step);
        if (StartdNode* d = StartdNode::theNode) d->setPollCount(0);
    }
    if (code != 0) step->rejectJob(code);
    return code;
}

// The tests go from the step's own state to the machine's match, and start_job() runs only when
// none has given a reason. The step's lock is held until start_job() returns, which reaper()
// relies on for a starter that ends before the step knows its pid.
int StarterTable::jobStarts(StartdStep* step) {
    static const char* const who = "int StarterTable::jobStarts(StartdStep*)";
    StartdNode* d = StartdNode::theNode;
    if (!d) return 3;
    // Held until the start is done, so a shutdown that takes the lock for itself cannot begin
    // between the test and the start.
    read_lock(d->shutdownLock(), who, "shutdown_lock");
    if (d->shuttingDown()) {
        release_lock(d->shutdownLock(), who, "shutdown_lock");
        return 3;
    }
    step->lockStep();
    int reason = 0;
    if (step->isTerminated()) {
        dprintfx(D_ALWAYS, "The job step %s was already terminated, exiting from jobStarts()\n", step->id().chars());
        reason = 3;
    } else if (step->mode == 2) {
        dprintfx(D_ALWAYS, "The job step %s is a PVM job. Version %s of Queuewright does not support PVM.\n",
                 step->id().chars(), "1.0");
        reason = 16;
    } else if (step->mode == 3) {
        dprintfx(D_ALWAYS, "The job step %s is an NQS job. Version %s of Queuewright for Linux does not support NQS.\n",
                 step->id().chars(), "1.0");
        reason = 17;
    } else if (!(d->cluster() && d->cluster()->ckptgrid_enablement) && step->stepVars() &&
               step->stepVars()->checkpoint != StepVars::CHECKPOINT_NO) {
        dprintfx(D_ALWAYS,
                 "The job step %s is a checkpointing job. Version %s of Queuewright for Linux does not support "
                 "checkpointing on the current platform.\n",
                 step->id().chars(), "1.0");
        reason = 20;
    }
    StartdMachine* m = d->machine();
    if (m) m->memoryRealVirtual();
    if (!reason && m && !m->jobMatch(step)) reason = 5;
    if (!reason && step->start_job() < 1) reason = 3;
    step->unlockStep();
    release_lock(d->shutdownLock(), who, "shutdown_lock");
    return reason;
}

void StarterTable::receive_status(StartdStep* step) {
    if (step) step->receive_status();
}

StartdStep* StarterTable::getEntry(int starterPid) {
    static const char* const who = "StartdStep* StarterTable::getEntry(int)";
    StartdStep* found = nullptr;
    write_lock(table_lock_, who, kTableLock);
    for (StartdStep* step : steps_) {
        if (step->starter_pid.load() == starterPid) {
            found = step;
            step_job_get_ref(found, who, __LINE__);
            break;
        }
    }
    release_lock(table_lock_, who, kTableLock);
    return found;
}

// Called on the starter's reaper thread, before that thread deletes its StarterProcess. Leftover
// processes are killed and the starter's log is handled before the step is told of the end.
void StarterTable::reaper(int pid, int status, const string& stepId) {
    static const char* const who = "void StarterTable::reaper(int, int)";
    if (StartdLinuxCpuAffinity* affinity = StartdNode::theNode ? StartdNode::theNode->cpuAffinity() : nullptr)
        if (affinity->enabled()) affinity->clearAffinity("UNSPEC", pid);
    StartdStep* step = getEntry(pid);
    if (!step && !stepId.empty()) {
        // The starter ended before the step learnt its pid: the start still
        // holds the step's lock, and the step is found by its id.
        step = getEntry(stepId);
        if (step) {
            // jobStarts() holds this lock through start_job(), so waiting for it lets the start
            // store the pid. A different pid then means that the step has another starter, and
            // this end is not its own.
            step->lockStep();
            const bool mine = step->starter_pid.load() == pid;
            step->unlockStep();
            if (!mine) {
                step_job_rel_ref(step, who, __LINE__);
                step = nullptr;
            }
        }
    }
    // A step of 4 initiators allows for 40 processes; without a step the limit is 256.
    kill_left_behind(pid, step ? 10 * std::max(1, static_cast<int>(step->initiators)) : 256);
    // The starter's own log goes into the node's starter log.
    if (StartdNode* d = StartdNode::theNode) {
        const string sid = step ? step->id() : stepId;
        if (!sid.empty()) d->clean_starter_log(sid);
    }
    if (step) {
        step->reaper(status);
        step_job_rel_ref(step, who, __LINE__);
        if (!prestarter_event_.posted()) prestarter_event_.do_post(POST_UPDATE);
    } else if (removeStarterProcess(pid)) {
        dprintfx(D_STARTD, "Prestarted Starter pid %d is deleted from starter table\n", pid);
    } else {
        dprintfx(D_STARTD, "Starter pid %d not found in starter table\n", pid);
        dprintfx(D_STARTD, "It was probably removed when starter reported terminating status to startd\n");
    }
    if (StartdNode* d = StartdNode::theNode) d->setPollCount(0);
}

// The starter's pid must still be on the step when this is called; without one the count stays.
// The count does not go below 0, and the last starter to leave during a shutdown ends the wait in
// active_starters_wait().
void StarterTable::decrShutdownActiveCount(StartdStep* step) {
    if (!step || step->starter_pid.load() <= 0) {
        dprintfx(D_ALWAYS, "decrShutdownActiveCount called with non-running step %s\n",
                 step ? step->id().chars() : "(none)");
        return;
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lk(shutdown_count_lock_);
        const int n = shutdown_active_count_.load();
        if (n > 0) {
            dprintfx(D_ALWAYS, "shutdown_active_count decreasing from %d ", n);
            shutdown_active_count_.store(n - 1);
            dprintfx(D_ALWAYS | D_NOHEADER, "to %d\n", n - 1);
        }
        // The shutdown's mark is read after the count has changed, and the
        // shutdown reads the count after setting its mark: of the two, one
        // sees the other.
        StartdNode* d = StartdNode::theNode;
        last = d && d->shuttingDown() && shutdown_active_count_.load() <= 0;
    }
    if (!last) return;
    dprintfx(D_ALWAYS, "decrShutdownActiveCount cancelling wait now.\n");
    // The event's semaphore covers both the test and the post, so of two last callers one posts.
    shutdown_wait_event_.semaphore().p();
    if (!shutdown_wait_event_.posted()) shutdown_wait_event_.do_post(0);
    shutdown_wait_event_.semaphore().v();
}

// ---- node-wide orders ----

void StarterTable::vacateAll() {
    static const char* const who = "void StarterTable::vacateAll()";
    std::vector<StartdStep*> held = held_steps(who);
    for (StartdStep* step : held) {
        step->vacate_order(SIGTSTP);
        step_job_rel_ref(step, who, __LINE__);
    }
}

// A step already terminated or told to end is left alone, so a call repeated while it winds down
// does not count it again. Answers the number of steps that this call ordered to end.
int StarterTable::endStepsGivenUp() {
    static const char* const who = "int StarterTable::endStepsGivenUp()";
    std::vector<StartdStep*> held = held_steps(who);
    int ended = 0;
    for (StartdStep* step : held) {
        step->lockStep();
        const bool ending = (step->Flags & StartdStep::F_TERMINATION_SENT) || step->isTerminated();
        step->unlockStep();
        if (!ending) {
            dprintfx(D_ALWAYS, "CM_CONTACT: Step %s is ended: the central manager has given it up.\n",
                     step->id().chars());
            step->vacate_order(SIGTSTP);
            ++ended;
        }
        step_job_rel_ref(step, who, __LINE__);
    }
    return ended;
}

void StarterTable::kill_starters(int sig) {
    static const char* const who = "void StarterTable::kill_starters(int)";
    std::vector<StartdStep*> held = held_steps(who);
    for (StartdStep* step : held) {
        step->lockStep();
        step->kill_starter(sig);
        step->unlockStep();
        step_job_rel_ref(step, who, __LINE__);
    }
}

// Must be called with the shutdown lock held, and holds it again on return. The lock has to be let
// go during the wait, since jobStarts() and the pool's thread take a share of it too.
void StarterTable::active_starters_wait() {
    static const char* const who = "active_starters_wait";
    constexpr int kWaitSeconds = 60;
    if (shutdown_active_count_.load() <= 0) {
        dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
        return;
    }
    dprintfx(D_ALWAYS, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n",
             shutdown_active_count_.load(), kWaitSeconds);
    // The starters' ends come in while the lock is let go: their reports
    // and reapers take a share of it.
    StartdNode* d = StartdNode::theNode;
    Semaphore* lock = d ? &d->shutdownLock() : nullptr;
    if (lock) {
        dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", who, lock->internal()->value());
        lock->v();
    }
    int code = 0;
    // A count that fell to 0 after the look above has posted the event.
    shutdown_wait_event_.timed_wait(kWaitSeconds * 1000, &code);
    if (lock) {
        dprintfx(D_LOCKING, "%s: Attempting to get shutdown lock, value = %d\n", who, lock->internal()->value());
        lock->p();
        dprintfx(D_LOCKING, "%s: Got shutdown lock, value = %d\n", who, lock->internal()->value());
    }
    // Read anew, since the wait ends by the event or after 60 * 1000 = 60000 ms alike.
    const int left = shutdown_active_count_.load();
    if (left <= 0)
        dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
    else
        dprintfx(D_ALWAYS, "Shutting down with %d active starters\n", left);
}

namespace {

// A limit of 0 or less, or of INT64_MAX, counts as not set; one set limit, hard or soft, is
// enough.
bool has_step_cpu_limit(StartdStep* step) {
    const StepVars* v = step->stepVars();
    if (!v) return false;
    auto set = [](int64_t l) { return l > 0 && l != INT64_MAX; };
    return set(v->stepCpuLimit.hard) || set(v->stepCpuLimit.soft);
}

}  // namespace

// Kind 0 is the plain collection; other kinds record a named event. Answers -1 with no step
// updated when the process tree cannot be read, otherwise 0. Callers hold references to the steps
// but not the table lock, which starter_pids() takes.
int StarterTable::calc_job_usage(const std::vector<StartdStep*>& steps, int kind, const string& name) {
    static const char* const who = "void StarterTable::calc_job_usage()";
    // One snapshot of the starters' trees serves every step; each step's
    // lock is taken inside the process table's lock.
    const std::vector<int> roots = starter_pids(steps, who);
    // starter_pids() has released the table lock by now, and the step locks come inside this one.
    // Code that holds a step's lock must not wait for the process table.
    write_lock(process_table_.lock(), who, kProcessTableLock);
    if (!process_table_.walk_tree(roots)) {
        dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
        release_lock(process_table_.lock(), who, kProcessTableLock);
        return -1;
    }
    for (StartdStep* step : steps) {
        step->lockStep();
        const int pid = step->starter_pid.load();
        Rusage starter, job;
        // The figures stay as they were once the step was ordered to end.
        const bool collected = pid > 0 && !(step->Flags & StartdStep::F_TERMINATION_SENT) &&
                               process_table_.starter_usage(pid, starter, job);
        if (collected) dprintfx(D_ACCOUNT_DETAIL, "STARTD: collecting job usage for %s\n", step->id().chars());
        // An event keeps the figures of its moment, collected or not.
        if (collected) step->update_usage(kind, name, &starter, &job);
        else if (pid > 0 && kind != 0) step->update_usage(kind, name, &step->dispatchUsage().starterUsage,
                                                          &step->dispatchUsage().jobUsage);
        step->unlockStep();
    }
    process_table_.freeNodes();
    release_lock(process_table_.lock(), who, kProcessTableLock);
    return 0;
}

// Answers RGX_STAT_NOT_RUNNING and leaves out untouched unless the step runs and its starter's
// workload was found in the process tree.
int StarterTable::workload(const string& stepId, RgxStat& out) {
    static const char* const who = "int StarterTable::workload(const string&, RgxStat&)";
    StartdStep* step = getEntry(stepId);
    if (!step) return RGX_STAT_NOT_RUNNING;
    const int pid = step->starter_pid.load();
    int rc = RGX_STAT_NOT_RUNNING;
    if (pid > 0 && step->nodeState() == StartdStep::STEP_RUNNING) {
        int64_t cpu = 0, rss = 0;
        // The tree is read before the step is locked, so the two locks are not held together here.
        const std::vector<int> roots = starter_pids(std::vector<StartdStep*>{step}, who);
        write_lock(process_table_.lock(), who, kProcessTableLock);
        const bool found = process_table_.walk_tree(roots) && process_table_.job_workload(pid, cpu, rss);
        process_table_.freeNodes();
        release_lock(process_table_.lock(), who, kProcessTableLock);
        if (found) {
            struct timespec ts {};
            ::clock_gettime(CLOCK_REALTIME, &ts);
            const int64_t now_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
            step->lockStep();
            // The first look measures from the step's start.
            int64_t since_ms = step->workload_at_ms;
            int64_t since_cpu = step->workload_cpu_ms;
            if (since_ms == 0) {
                since_ms = static_cast<int64_t>(step->start_time) * 1000;
                since_cpu = 0;
            }
            const int64_t wall = now_ms - since_ms;
            const int64_t used = cpu > since_cpu ? cpu - since_cpu : 0;
            // CPU time used since the last look, as a percentage of wall time: 5000 ms grown to
            // 8000 within 2000 ms gives 3000 * 100 / 2000 = 150, one and a half processors. A
            // clock that was set back gives 0.
            int64_t share = wall > 0 ? used * 100 / wall : 0;
            if (share > 0x7fffffff) share = 0x7fffffff;
            step->workload_cpu_ms = cpu;
            step->workload_at_ms = now_ms;
            // The peak is that of the looks made here; a higher use between two looks is not seen.
            if (rss > step->workload_rss_high_kb) step->workload_rss_high_kb = rss;
            out.cpuTotal = cpu;
            out.cpuSnapshot = static_cast<int32_t>(share);
            out.realMemSnapshot = rss > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(rss);
            out.realMemHighWater = step->workload_rss_high_kb;
            step->unlockStep();
            rc = RGX_STAT_OK;
        }
    }
    step_job_rel_ref(step, who, __LINE__);
    return rc;
}

namespace {
bool accounting_on() {
    StartdNode* d = StartdNode::theNode;
    QwCluster* c = d ? d->cluster() : nullptr;
    return c && (c->acct_flags & ACCT_ON);
}
}  // namespace

void StarterTable::job_usage(int kind, char* event) {
    static const char* const who = "void StarterTable::job_usage(int, char*)";
    if (!accounting_on()) return;
    std::vector<StartdStep*> held = held_steps(who);
    if (!held.empty() && calc_job_usage(held, kind, string(event ? event : "")) != 0)
        dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children.\n");
    for (StartdStep* step : held) step_job_rel_ref(step, who, __LINE__);
}

// The event is recorded either way: with accounting off it goes in with null figures and without a
// walk of the processes.
int StarterTable::recordAcctingEvent(StartdStep* step, const string& name) {
    if (accounting_on()) return calc_job_usage(std::vector<StartdStep*>{step}, 1, name);
    step->lockStep();
    step->update_usage(1, name, nullptr, nullptr);
    step->unlockStep();
    return 0;
}

// Works from the last snapshot, since a dead starter's children have been given another parent and
// can no longer be found through it. The names are copied under the lock; the kills follow without
// it.
void StarterTable::kill_left_behind(int starterPid, int capacity) {
    static const char* const who = "void StarterTable::kill_left_behind(int, int)";
    std::vector<int> pids(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
    std::vector<std::string> names;
    write_lock(process_table_.lock(), who, kProcessTableLock);
    const int n = process_table_.get_child_pids(starterPid, capacity, pids.data());
    for (int i = 0; i < n; ++i) {
        const ProcessTableEntry* e = process_table_.find(pids[static_cast<std::size_t>(i)]);
        // A pid not in the table gets an empty name, which does not match a process that has one,
        // so that process is not killed.
        names.emplace_back(e ? e->name : "");
    }
    release_lock(process_table_.lock(), who, kProcessTableLock);
    dprintfx(D_STARTD, "Found %d child processes of the starter %d\n", n, starterPid);
    for (int i = 0; i < n; ++i) {
        const int pid = pids[static_cast<std::size_t>(i)];
        // The snapshot may be older than the starter's death: only an
        // orphan (its parent now init) that still runs the program it ran
        // then is taken for the starter's; a pid since given to another
        // process, or this daemon, is left alone.
        _ProcInfo now{};
        // Pids of 1 and below are refused first: 1 is init, and kill() with 0 or a negative number
        // would reach whole groups of processes.
        if (pid <= 1 || pid == static_cast<int>(::getpid()) || !ProcessTable::read_process(pid, now) ||
            now.ppid != 1 ||
            names[static_cast<std::size_t>(i)] != std::string(now.comm, ::strnlen(now.comm, sizeof now.comm)))
            continue;
        dprintfx(D_STARTD, "Sending SIGKILL to %d\n", pid);
        ::kill(pid, SIGKILL);
    }
}

// Checks the CPU limits on fresh figures and then looks for adopted starters that have gone. The
// references in held cover the steps in limited too, which takes none of its own.
void StarterTable::check_job_limits() {
    static const char* const who = "void StarterTable::check_job_limits()";
    std::vector<StartdStep*> held = held_steps(who);
    // The processes are read only when a step has a CPU limit of its own.
    std::vector<StartdStep*> limited;
    for (StartdStep* step : held)
        if (has_step_cpu_limit(step)) limited.push_back(step);
    if (!limited.empty()) {
        calc_job_usage(limited);
        for (StartdStep* step : limited) {
            step->lockStep();
            // The step may have ended since the list was made, so it is tested again under its
            // lock.
            if (step->starter_pid.load() > 0 && !step->isTerminated()) step->job_limit_check();
            step->unlockStep();
        }
    }
    for (StartdStep* step : held) {
        // A starter of an earlier run of the daemon is not reaped here.
        const int pid = step->starter_pid.load();
        // Signal 0 sends nothing and tests whether the process exists. ESRCH means that it is
        // gone, while EPERM means that it runs under another user, and the step is then left
        // alone.
        if (step->adopted && pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            dprintfx(D_ALWAYS, "The starter %d of step %s ended without reporting the step's end.\n", pid,
                     step->id().chars());
            // The status lock is taken before the step's lock and kept through step_dies(), while
            // the step's lock is let go before that call.
            step->statusLock().p();
            step->lockStep();
            step->validateStatus();
            // A step that had no final state yet is set to VACATED, so that it does not end with
            // the state of a running step.
            if (!step->isTerminated() && step->machine_status) step->machine_status->state = Status::VACATED;
            step->unlockStep();
            step->step_dies();
            step->statusLock().v();
            step_job_rel_ref(step, who, __LINE__);
            continue;
        }
        step_job_rel_ref(step, who, __LINE__);
    }
}

// ---- prestarted starters ----

void StarterTable::prestarter_thread(void* self) {
    StarterTable* t = static_cast<StarterTable*>(self);
    static const char* const who = "void StarterTable::preStartersMain(void*)";
    int code = POST_UPDATE;
    for (;;) {
        StartdNode* d = StartdNode::theNode;
        if (!d) return;
        // Held over the whole pass, so a shutdown that takes the lock for itself waits for spawns
        // under way.
        read_lock(d->shutdownLock(), who, "shutdown_lock");
        const bool last = d->shuttingDown() != 0;
        if (!last && (code == POST_UPDATE || code == POST_RECONFIG)) {
            dprintfx(D_STARTD, "%s: %s event is posted.\n", who, code == POST_UPDATE ? "POST_UPDATE" : "POST_RECONFIG");
            t->updatePrestarters(code);
        }
        if (code == POST_KILL) {
            dprintfx(D_STARTD, "POST_KILL event is posted.\n");
            // The pool's lock keeps the listed objects alive: a reaper must take it in
            // removeStarterProcess() before its object is deleted. The lists are emptied without
            // deleting, since the objects belong to their reaper threads.
            std::lock_guard<std::mutex> lk(t->pool_mutex_);
            for (StarterProcess* p : t->available_) ::kill(p->pid(), SIGTERM);
            for (StarterProcess* p : t->spawned_) ::kill(p->pid(), SIGTERM);
            t->available_.clear();
            t->spawned_.clear();
        }
        release_lock(d->shutdownLock(), who, "shutdown_lock");
        if (last) break;
        code = 0;
        if (!t->prestarter_event_.timed_wait(1000, &code)) code = POST_UPDATE;
        t->prestarter_event_.clear();
    }
    {
        std::lock_guard<std::mutex> lk(t->pool_mutex_);
        t->available_.clear();
        t->spawned_.clear();
    }
    dprintfx(D_STARTD, "The Prestarted Starters Monitor thread is exiting.\n");
}

int StarterTable::startPrestartersThread() {
    const int rc = Thread::start(Thread::default_attrs, &StarterTable::prestarter_thread, this, 0,
                                 "StarterTable::preStartersMain");
    if (rc < 0) dprintfx(D_ALWAYS, "Cannot start new pre_starters thread. rc = %d\n", rc);
    return rc;
}

// Brings the pool to its target, the free starters but not more than configured. With 8 at most, 5
// in use and 4 configured the target is min(8 - 5, 4) = 3, so a pool of 2 gets one more.
void StarterTable::updatePrestarters(int code) {
    const char* const who = "void StarterTable::updatePrestarters(thread_post_code)";
    if (flags_.load() & (DRAINED | FLUSHED)) {
        dprintfx(D_STARTD, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
        return;
    }
    StartdMachine* m = node_machine();
    if (!m) return;
    m->readLock(who);
    const int max = m->max_starters(), in_use = m->starters_in_use(), configured = m->prestarted_starters();
    m->unlock(who);
    int target = max - in_use;
    if (configured < target) target = configured;
    if (target < 0) target = 0;
    std::unique_lock<std::mutex> lk(pool_mutex_);
    int held = static_cast<int>(spawned_.size() + available_.size());
    if (held != target)
        dprintfx(D_STARTD, "%s: The max_starters(%d) ,Starters in use(%d), and configured Prestarted Starters(%d).\n",
                 who, max, in_use, configured);
    while (held > target) {
        // Starters that have not yet announced themselves go before those ready to take a step.
        std::vector<StarterProcess*>& from = spawned_.empty() ? available_ : spawned_;
        StarterProcess* p = from.back();
        // Taken off the list before the kill, so that no step is given a starter about to end; its
        // reaper frees the object.
        from.pop_back();
        dprintfx(D_STARTD, "The excess pre started starter( Pid = %d) is killed.\n", p->pid());
        ::kill(p->pid(), SIGTERM);
        --held;
    }
    if (code == POST_RECONFIG) {
        for (StarterProcess* p : available_) ::kill(p->pid(), SIGHUP);
        for (StarterProcess* p : spawned_) ::kill(p->pid(), SIGHUP);
    }
    // Starters are spawned without the pool's lock, so that a step that
    // takes an announced starter does not wait for the forks.
    const int missing = target - held;
    lk.unlock();
    for (int i = 0; i < missing; ++i) {
        StarterProcess* p = new StarterProcess;
        // Held over the spawn and the push. The new starter's reaper is already running, and
        // should the starter end at once, removeStarterProcess() must wait here until the entry is
        // listed.
        lk.lock();
        if (p->exec_starter() <= 0) {
            lk.unlock();
            // A failed spawn has started no reaper thread, so the object is still owned here. No
            // further spawn is tried until the next update.
            delete p;
            dprintfx(D_STARTD, "Starter process could not be started.\n");
            break;
        }
        spawned_.push_back(p);
        lk.unlock();
        dprintfx(D_STARTD, "Starter process is started.\n");
    }
    (void)kPoolLock;
}

// Moves a starter from spawned_ to available_, the list from which starters are given out. A pid
// not in spawned_ is logged and changes nothing, as happens after a POST_KILL has emptied the
// lists.
void StarterTable::makeAvailable(int pid) {
    std::unique_lock<std::mutex> lk(pool_mutex_);
    for (auto it = spawned_.begin(); it != spawned_.end(); ++it) {
        if ((*it)->pid() == pid) {
            available_.push_back(*it);
            spawned_.erase(it);
            return;
        }
    }
    lk.unlock();
    dprintfx(D_STARTD, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
}

// Gives out the starter that has been ready longest, or null when none is. The starter leaves the
// pool, but its reaper thread still owns the object, so the caller must not delete it.
StarterProcess* StarterTable::getAvailableStarterProcess() {
    std::unique_lock<std::mutex> lk(pool_mutex_);
    if (available_.empty()) {
        lk.unlock();
        dprintfx(D_STARTD, "GETSTARTER: NO Pre Started Starter found.\n");
        return nullptr;
    }
    StarterProcess* p = available_.front();
    available_.erase(available_.begin());
    lk.unlock();
    // Wakes the pool's thread to replace the starter just taken.
    if (!prestarter_event_.posted()) prestarter_event_.do_post(POST_UPDATE);
    return p;
}

// Called from reaper() before its thread deletes the object, so the object can still be used after
// the pool's lock is released.
bool StarterTable::removeStarterProcess(int pid) {
    StarterProcess* found = nullptr;
    {
        std::lock_guard<std::mutex> lk(pool_mutex_);
        for (auto* list : {&spawned_, &available_}) {
            for (auto it = list->begin(); it != list->end(); ++it) {
                if ((*it)->pid() == pid) {
                    found = *it;
                    list->erase(it);
                    // The loss of a ready starter asks for a replacement at once. One that ended
                    // before announcing itself posts nothing, so a starter that fails at its start
                    // is not replaced until the thread's next pass.
                    if (list == &available_ && !prestarter_event_.posted()) prestarter_event_.do_post(POST_UPDATE);
                    break;
                }
            }
            if (found) break;
        }
    }
    if (!found) return false;
    found->deleteStarterUnixPath();
    return true;
}

// Counts the ready starters, not those spawned and not yet announced.
int StarterTable::prestartedCount() {
    std::lock_guard<std::mutex> lk(pool_mutex_);
    return static_cast<int>(available_.size());
}

// Sends the signals itself and does not wait for the pool's thread. The POST_KILL that follows
// makes the thread do the same for a starter it may have spawned since.
void StarterTable::cleanPrestarters() {
    dprintfx(D_STARTD, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
    {
        std::lock_guard<std::mutex> lk(pool_mutex_);
        for (StarterProcess* p : available_) ::kill(p->pid(), SIGTERM);
        for (StarterProcess* p : spawned_) ::kill(p->pid(), SIGTERM);
        available_.clear();
        spawned_.clear();
    }
    prestarter_event_.do_post(POST_KILL);
}
