#include "StarterTable.h"

#include "Startd.h"
#include "log/Debug.h"
#include "thread/Thread.h"

StarterTable::StarterTable()
    : flags_(0), active_starters_(0), shutdown_active_count_(0), table_lock_(1, 0), hic_lock_(1, 0) {}

StarterTable::~StarterTable() {}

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
    flags_.fetch_and(~(DRAINED | FLUSHED | SUSPENDED | DRAINED_SWITCH_TABLE));
    if (Startd* d = Startd::theStartd) {
        d->ioErrorMailSent = 0;
        d->switchTableErrorMailSent = 0;
        d->requestUpdate();
    }
}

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
        t->prestarter_event_.timed_wait(1000, &code);
        if (code == POST_SHUTDOWN) return;
        Startd* d = Startd::theStartd;
        if (!d || d->shuttingDown()) return;
        t->prestarter_event_.clear();
    }
}

int StarterTable::startPrestartersThread() {
    return Thread::start(Thread::default_attrs, &StarterTable::prestarter_thread, this, 0,
                         "StarterTable::prestarters");
}

void StarterTable::terminate_job(int, string& stepId) {
    dprintfx(D_STARTD, "terminate_job: termination ordered for step %s.\n", stepId.chars());
    dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
             stepId.chars());
}

void StarterTable::verifySteps() {}
int StarterTable::reconstruct_step(char*) { return 0; }
StartdStep* StarterTable::getEntry(const string&) { return nullptr; }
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
void StarterTable::display_table() {}
void StarterTable::acct_totals() {}
void StarterTable::check_status_updates() {}
void StarterTable::check_job_limits() {}
