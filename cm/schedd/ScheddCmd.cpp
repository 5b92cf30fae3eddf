/*
 * Takes in what scheduling daemons send about jobs: lists of new steps, and reports on steps
 * already known. The report classes share one function that reads the record, answers 1 and hands
 * the values to file_step_report; each class's do_work later passes the step to its own apply
 * function. A new job list is read into the central manager's shared list under that list's lock,
 * and is processed here only with the API scheduler. The base class ties a request to its sender,
 * marks that daemon up at the start and taps the negotiator thread on destruction.
 */
#include "schedd/ScheddCmd.h"
#include "model/CmClock.h"

#include <ctime>
#include <new>

#include "core/CentralManager.h"
#include "state/Intake.h"
#include "state/Queues.h"
#include "state/UserQueues.h"
#include "core/DaemonTransactions.h"
#include "state/PendingUpdates.h"
#include "state/StepReports.h"
#include "model/RejectedStepMach.h"
#include "model/RecordEnv.h"
#include "sched/Scheduler.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Machine.h"
#include "stream/NetStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

namespace {

cm& the_cm() { return *cm::thecm; }

// Turns the stream round to send before the integer goes out, then ends the record so that the
// answer stands alone.
void answer(QwStream& s, int value) {
    s.encode();
    s.route(value);
    s.endofrecord(1);
}

// The connection-thread half of every report.
void receive_report(InboundTransAction& t, const StepReport& r, const char* fn) {
    // The reads follow the wire order: step id, dispatch time, then the machine, cause and reason
    // for code 11, or the completion code for code 10. A failed read returns before the answer, so
    // nothing is filed and the daemon gets no 1; the completion code is the exception.
    QwStream& s = *t.stream();
    dprintfx(D_XDR, "Got %s command\n", r.name);
    s.decode();
    string id;
    if (!s.route(id)) {
        if (r.empty_id_line) dprintfx(D_ALWAYS, "Got %s command for %s\n", r.name, "");
        dprintfx(D_ALWAYS, "Cannot receive stepid for %s command\n", r.name);
        return;
    }
    if (r.code == 9) dprintfx(D_PERF, "@@@ RemoteJobStarted stepid %s\n", id.chars());
    int dispatch = 0;
    // When the report kind has no dispatch time, or the version test fails, nothing is read and
    // dispatch stays 0. with_time is passed on beside it, so that this 0 can be told from a time
    // that was sent.
    const bool with_time = r.dispatch_time && peer_version_above(t.remoteVersion(), 5);
    if (with_time && !s.route(dispatch)) {
        dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s %s command\n", id.chars(), r.name);
        return;
    }
    string rejecting;
    int completion = 0;
    if (r.code == 11 && !s.route(rejecting)) {
        dprintfx(D_ALWAYS, "Cannot receive rejecting machine name for JobRejected command for step %s\n", id.chars());
        return;
    }
    // A scheduling daemon may send the cause of the rejection and the
    // node's reason after the machine's name.
    int cause = 0;
    string reason;
    // The count test comes first, so a record that ends after the machine's name is not read
    // further: cause stays 0, reason stays empty and the rejection is still filed.
    if (r.code == 11 && xdr_check_count(s.xdrs(), 1, 4, 0) && !(s.route(cause) && s.route(reason))) {
        dprintfx(D_ALWAYS, "Cannot receive the rejection reason for JobRejected command for step %s\n", id.chars());
        return;
    }
    if (r.code == 10) {
        dprintfx(D_FULLDEBUG, "Got JobCompleted command for %s\n", id.chars());
        dprintfx(D_PERF, "@@@ JobCompleted stepid %s\n", id.chars());
        // An unreadable completion code does not lose the report: 1000 is filed in its place and
        // the daemon is still answered 1.
        if (!s.route(completion)) {
            dprintfx(D_ALWAYS, "Cannot receive JobCompleted completion code for step %s\n", id.chars());
            completion = 1000;
        }
    }
    switch (r.code) {
        case 8: dprintfx(D_PERF, "@@@ JobRemoved stepid %s\n", id.chars()); break;
        case 98: dprintfx(D_PERF, "@@@ PreemptedJob stepid %s\n", id.chars()); break;
        case 99: dprintfx(D_PERF, "@@@ ResumedJob stepid %s\n", id.chars()); break;
        case 114: dprintfx(D_PERF, "@@@ RemoteStartingJob stepid %s\n", id.chars()); break;
        default: break;
    }
    // The answer goes out before the report is filed, so 1 tells the daemon that its record was
    // read, not that the step was found or changed.
    answer(s, 1);
    switch (r.code) {
        case 9:
        case 98:
        case 99:
        case 114: dprintfx(D_FULLDEBUG, "Got %s command for %s errorCode %d \n", r.name, id.chars(), 1); break;
        case 11:
            dprintfx(D_JOB | D_FULLDEBUG, "Got JobRejected command for %s on machine \"%s\"\n", id.chars(),
                     rejecting.chars());
            dprintfx(D_PERF, "@@@ RemoteJobRejected stepid %s  machine %s\n", id.chars(), rejecting.chars());
            break;
        case 8: dprintfx(D_FULLDEBUG, "Got JobRemoved command for %s\n", id.chars()); break;
        case 12:
            dprintfx(D_FULLDEBUG, "Got JobVacated command for %s\n", id.chars());
            dprintfx(D_PERF, "@@@ JobVacated stepid %s\n", id.chars());
            break;
        default: break;
    }

    file_step_report(*cm::thecm, r, id, with_time, dispatch, rejecting, completion, fn, cause, reason);
}

}  // namespace

// ---- the family ----

InboundScheddTransAction::~InboundScheddTransAction() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// The connection's peer host wins; the machine record's name serves only when there is no current
// connection or its host is empty. With neither, the result is an empty string, which
// sender_record turns into null.
const char* InboundScheddTransAction::sender_name() {
    if (NetConnection* c = NetConnection::current()) {
        if (!c->peer_host.empty()) return c->peer_host.chars();
    }
    return is_machine(machine()) ? machine()->name().chars() : "";
}

Machine* InboundScheddTransAction::sender_record() {
    const char* name = sender_name();
    if (!name || !*name) return nullptr;
    cmState* state = cmState::thecm;
    return state ? state->env().machines->get(name) : nullptr;
}

void InboundScheddTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    Machine* m = sender_record();
    if (cmMachine* cmm = dynamic_cast<cmMachine*>(m)) {
        if (!cmm->schedd_fenced) cmm->schedd_up(*cmState::thecm);
    }
    // The reference is given back through m, not cmm: for a record that is not a cmMachine the
    // cast yields null, yet the reference was still taken.
    if (m) m->rel_ref("virtual void InboundScheddTransAction::log_trans_start()");
}

void InboundScheddTransAction::receive_steps() {
    static const char* const fn = "void InboundScheddTransAction::receive_steps()";
    cm& c = the_cm();
    QwStream& s = *stream();
    string reason;
    // The lock covers only the read into the shared list and is given up before either answer is
    // sent.
    write_lock(c.new_jobs_list_lock, fn, "new_jobs_list");
    const int ok = ::receive_steps(c, s, c.new_jobs_list, sender_name(), reason);
    release_lock(c.new_jobs_list_lock, fn, "new_jobs_list");
    set_status(ok);
    if (!ok) {
        // The sender learns that none of its list was taken, and why.
        s.encode();
        int zero = 0;
        if (s.route(zero)) s.route(reason);
        s.endofrecord(1);
        return;
    }
    // Other scheduler types leave the steps in new_jobs_list. Here the queues are locked before
    // the list and released after it; the list lock held for the read had to be given up first,
    // since waiting for the queues while holding it would reverse that order and could deadlock.
    if (c.scheduler_type() == Scheduler::API) {
        lock_queues(c, "InboundScheddTransAction::receive_steps");
        write_lock(c.new_jobs_list_lock, fn, "new_jobs_list");
        process_received_steps(c, c.new_jobs_list);
        // The list's references are given back only after processing; clearing the list first
        // would lose the pointers and leak the steps.
        for (int i = 0; i < c.new_jobs_list.size(); ++i) c.new_jobs_list[i]->rel_ref(fn);
        c.new_jobs_list.clear();
        release_lock(c.new_jobs_list_lock, fn, "new_jobs_list");
        unlock_queues(c, "InboundScheddTransAction::receive_steps");
    }
    answer(s, 1);
}

int JobNewCommand::set_thread_control() { return negotiator_give_up_control(); }

void JobNewCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got JobNewCmd command from %s\n", sender_name());
    // A scheduling daemon that sends jobs is up: a central manager that
    // restarted while it ran takes its word for it rather than deleting
    // the batch until its next update.
    Machine* m = sender_record();
    if (cmMachine* cmm = dynamic_cast<cmMachine*>(m)) cmm->schedd_batch_arrived(*cmState::thecm);
    if (m) m->rel_ref("virtual void JobNewCommand::do_command()");
    receive_steps();
}

// ---- the reports ----

#define QW_REPORT_FRAME(Name, R)                                                   \
    int Name::set_thread_control() { return negotiator_give_up_control(); }        \
    void Name::do_command() { receive_report(*this, *step_report(R), __PRETTY_FUNCTION__); }

// The result of step_report is dereferenced at once, so a code named here must have an entry
// there. __PRETTY_FUNCTION__ expands inside each do_command, so the label passed on names the
// class that took the report.
QW_REPORT_FRAME(JobStartedCommand, 9)
QW_REPORT_FRAME(JobRejectedCommand, 11)
QW_REPORT_FRAME(JobRemovedCommand, 8)
QW_REPORT_FRAME(JobVacatedCommand, 12)
QW_REPORT_FRAME(JobCompletedCommand, 10)
QW_REPORT_FRAME(JobPreemptedInboundTransaction, 98)
QW_REPORT_FRAME(JobResumedInboundTransaction, 99)
QW_REPORT_FRAME(JobStartingInboundTransaction, 114)

#undef QW_REPORT_FRAME

void JobStartedCommand::do_work(cmState& c, cmStep* s) { apply_job_started(c, s); }
// The do_work functions are static: they run after the request was answered and may outlive it, so
// what they need must come from the state and the step.
void JobRejectedCommand::do_work(cmState& c, cmStep* s) { apply_job_rejected(c, s); }
void JobRemovedCommand::do_work(cmState& c, cmStep* s) { apply_job_removed(c, s); }
void JobVacatedCommand::do_work(cmState& c, cmStep* s) { apply_job_vacated(c, s); }
void JobCompletedCommand::do_work(cmState& c, cmStep* s) { apply_job_completed(c, s); }
void JobPreemptedInboundTransaction::do_work(cmState& c, cmStep* s) { apply_job_preempted(c, s); }
void JobResumedInboundTransaction::do_work(cmState& c, cmStep* s) { apply_job_resumed(c, s); }
void JobStartingInboundTransaction::do_work(cmState& c, cmStep* s) { apply_job_starting(c, s); }

void install_schedd_handlers(cmState& state) { install_report_handlers(state); }
