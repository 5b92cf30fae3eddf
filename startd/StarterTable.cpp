/*
 * Holds the steps active on this node and the drain, flush and suspend flags that govern it. The
 * table owns one job reference for each step inserted, and a lookup gives its caller another. The
 * table lock guards the list; walks that do work on the steps copy the list with references first
 * and then run without the lock. The flags are changed by atomic operations, and a background
 * thread waits on an event that drain and shutdown post.
 */
#include "StarterTable.h"

#include <signal.h>

#include "Startd.h"
#include "StartdStep.h"
#include "log/Debug.h"
#include "model/PerfData.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

StarterTable::StarterTable()
    : flags_(0), active_starters_(0), shutdown_active_count_(0), table_lock_(1, 0), hic_lock_(1, 0) {}

StarterTable::~StarterTable() {
    // Gives back the reference insertStep took for each step. No lock is taken, so no other thread
    // may still be using the table.
    for (StartdStep* step : steps_) step_job_rel_ref(step, "StarterTable::~StarterTable()", __LINE__);
}

// Type 1 also marks the switch table as drained. On a node already drained by another type, a
// later type 1 adds that mark and returns without an update request or an event.
void StarterTable::drain(int drain_type) {
    const int32_t mark = drain_type == 1 ? (DRAINED | DRAINED_SWITCH_TABLE) : DRAINED;
    if (flags_.load() & DRAINED) {
        if (drain_type == 1) flags_.fetch_or(DRAINED_SWITCH_TABLE);
        dprintfx(D_ALWAYS, "Already drained. DRAIN command ignored.\n");
        return;
    }
    dprintfx(D_ALWAYS, "Got DRAIN command%s.\n", "");
    flags_.fetch_or(mark);
    if (Startd* d = Startd::theStartd) d->requestUpdate();
    // Posted after the flags are set, so the thread it wakes sees the new state.
    prestarter_event_.do_post(POST_RECONFIG);
}

void StarterTable::flush() {
    flags_.fetch_or(FLUSHED);
    vacateAll();
    if (Startd* d = Startd::theStartd) d->requestUpdate();
}

void StarterTable::suspend() {
    flags_.fetch_or(SUSPENDED);
    if (Startd* d = Startd::theStartd) d->requestUpdate();
}

void StarterTable::resume() {
    // One operation clears all four marks, so no reader sees a half-resumed node. The mail marks
    // go back to 0 with them.
    flags_.fetch_and(~(DRAINED | FLUSHED | SUSPENDED | DRAINED_SWITCH_TABLE));
    if (Startd* d = Startd::theStartd) {
        d->ioErrorMailSent = 0;
        d->switchTableErrorMailSent = 0;
        d->requestUpdate();
    }
}

// The strongest state wins: a node both suspended and drained gives "Suspend". With none of the
// three flags set, the string is left untouched, so the caller must fill it beforehand.
void StarterTable::getGlobalStateInfo(string& state) {
    const int32_t f = flags_.load();
    if (f & SUSPENDED)
        state = "Suspend";
    else if (f & FLUSHED)
        state = "Flush";
    else if (f & DRAINED)
        state = "Drain";
}

// No steps are held yet: the table-wide step operations have nothing to do.
void StarterTable::vacateAll() {}
void StarterTable::kill_starters(int) {}
void StarterTable::active_starters_wait() {}
void StarterTable::cleanPrestarters() { prestarter_event_.do_post(POST_SHUTDOWN); }

void StarterTable::prestarter_thread(void* self) {
    StarterTable* t = static_cast<StarterTable*>(self);
    for (;;) {
        int code = 0;
        // The bounded wait makes the loop look at the daemon's shutdown state even when nobody
        // posts. A shutdown post ends the thread at once, and other posts are cleared for the next
        // round.
        t->prestarter_event_.timed_wait(1000, &code);
        if (code == POST_SHUTDOWN) return;
        Startd* d = Startd::theStartd;
        if (!d || d->shuttingDown()) return;
        t->prestarter_event_.clear();
    }
}

int StarterTable::startPrestartersThread() {
    // The thread receives this table as its argument, so the table must outlive it.
    return Thread::start(Thread::default_attrs, &StarterTable::prestarter_thread, this, 0,
                         "StarterTable::prestarters");
}

void StarterTable::terminate_job(int how, string& stepId) {
    static const char* const who = "void StarterTable::terminate_job(int, string&)";
    dprintfx(D_STARTD, "terminate_job: termination ordered for step %s.\n", stepId.chars());
    // getEntry returns the step with a reference, which is dropped below once the order has been
    // given. The caller needs no reference of its own.
    StartdStep* step = getEntry(stepId);
    if (!step) {
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
                 stepId.chars());
        return;
    }
    step->kill_job(how);
    step_job_rel_ref(step, who, __LINE__);
}

// Takes no reference: the caller must hold the step during the call. A null step is ignored.
void StarterTable::vacate_order(StartdStep* step) {
    if (step) step->vacate_order(SIGTSTP);
}

void StarterTable::verifySteps() {}
int StarterTable::reconstruct_step(char*) { return 0; }
namespace {
const char* const kTableLock = "starter table";
}

int StarterTable::insertStep(StartdStep* step) {
    static const char* const who = "int StarterTable::insertStep(StartdStep*)";
    // A step without a job cannot be counted, so it is refused. On a 0 result the table has taken
    // no reference.
    if (!step || !step->job()) return 0;
    Startd* d = Startd::theStartd;
    if (d && d->shuttingDown()) return 0;
    // The reference is taken before the step enters the list, so no other thread can find a step
    // there that the table does not yet hold.
    step_job_get_ref(step, who, __LINE__);
    write_lock(table_lock_, who, kTableLock);
    steps_.push_back(step);
    release_lock(table_lock_, who, kTableLock);
    return 1;
}

int StarterTable::size() {
    static const char* const who = "int StarterTable::size()";
    read_lock(table_lock_, who, kTableLock);
    // The count may be out of date as soon as the lock is released.
    const int n = static_cast<int>(steps_.size());
    release_lock(table_lock_, who, kTableLock);
    return n;
}

StartdStep* StarterTable::getEntry(const string& stepId) {
    static const char* const who = "StartdStep* StarterTable::getEntry(const string&)";
    StartdStep* found = nullptr;
    write_lock(table_lock_, who, kTableLock);
    for (StartdStep* step : steps_) {
        if (step->id() == stepId) {
            found = step;
            // Taken while the table is still locked, leaving no gap in which the step could go
            // away. The caller must release it with step_job_rel_ref.
            step_job_get_ref(found, who, __LINE__);
            break;
        }
    }
    release_lock(table_lock_, who, kTableLock);
    return found;
}

void StarterTable::setCurrentJobCounts(StartdPerfData& perf) {
    static const char* const who = "void StarterTable::setCurrentJobCounts(StartdPerfData&)";
    // The references keep the copied steps alive after the table lock is released, so no step's
    // context lock is awaited while the table is locked.
    std::vector<StartdStep*> held;
    read_lock(table_lock_, who, kTableLock);
    for (StartdStep* step : steps_) {
        step_job_get_ref(step, who, __LINE__);
        held.push_back(step);
    }
    release_lock(table_lock_, who, kTableLock);
    int32_t running = 0, starting = 0, suspended = 0, counted = 0;
    for (StartdStep* step : held) {
        step->contextReadLock();
        if (step->starter_pid > 0) ++counted;
        switch (step->nodeState()) {
            case StartdStep::STEP_RUNNING: ++running; ++counted; break;
            case StartdStep::STEP_PENDING: ++starting; ++counted; break;
            case StartdStep::STEP_SUSPENDED: ++suspended; ++counted; break;
            default: break;
        }
        step->contextUnLock();
        step_job_rel_ref(step, who, __LINE__);
    }
    // The results are stored only after the whole walk, so perf does not receive partial counts.
    perf.steps_running = running;
    perf.steps_starting = starting;
    perf.steps_suspended = suspended;
    perf.steps_with_starter = counted;
}
StartdStep* StarterTable::getEntry(int) { return nullptr; }
StartdStep* StarterTable::getHicEntry(const string&) { return nullptr; }
void StarterTable::receive_status(StartdStep*) {}
void StarterTable::job_usage(int, char*) {}
void StarterTable::recordAcctingEvent(StartdStep*, char*) {}
void StarterTable::makeAvailable(int) {}

int StarterTable::pass_open_socket(QwStream&, string& stepId, int) {
    dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", stepId.chars());
    return -8;
}

void StarterTable::incrShutdownActiveCount() { shutdown_active_count_.fetch_add(1); }
void StarterTable::evaluate_situation() {}
void StarterTable::resumeStartdOnAdapterRecovery() {}
void StarterTable::display_table() {
    static const char* const who = "void StarterTable::display_table()";
    read_lock(table_lock_, who, kTableLock);
    dprintfx(D_STARTD, "%s: %d steps in the starter table.\n", who, static_cast<int>(steps_.size()));
    // Needs no references, because the table lock is held until the last line is traced.
    for (StartdStep* step : steps_)
        dprintfx(D_STARTD, "%s: step %s, node state %d, starter %d.\n", who, step->id().chars(), step->nodeState(),
                 step->starter_pid);
    release_lock(table_lock_, who, kTableLock);
}

void StarterTable::traverse(StepFunctor& f) {
    static const char* const who = "void StarterTable::traverse(StepFunctor&)";
    std::vector<StartdStep*> held;
    read_lock(table_lock_, who, kTableLock);
    for (StartdStep* step : steps_) {
        step_job_get_ref(step, who, __LINE__);
        held.push_back(step);
    }
    release_lock(table_lock_, who, kTableLock);
    // Once f returns 0 it is not called again, but the loop runs on to release the other
    // references. With three steps and a 0 on the second, the third is released unvisited. Since f
    // runs without the table lock, it may itself call getEntry or other methods that take it.
    bool go_on = true;
    for (StartdStep* step : held) {
        if (go_on && !f(step)) go_on = false;
        step_job_rel_ref(step, who, __LINE__);
    }
}
void StarterTable::acct_totals() {}
void StarterTable::check_status_updates() {}
void StarterTable::check_job_limits() {}
