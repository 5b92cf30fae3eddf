// qwq -s, why the named steps have not started, and qwq -w, the workload
// statistics of running steps.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "queue.h"

namespace qwq {

namespace {

// ---- the scheduling analysis of -s ----

void Print_QWQDS_SimpleBanner(QwqStep* st) {
    // A blank line sets the banner apart from whatever was printed before it: the previous step's
    // analysis or, with -l, this step's own long listing.
    NewLine();
    dprintfx(0x83, 14, 574, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n", st->host.c_str(), st->job_no,
             st->step_no);
}

// GetStepStatus also reports through its active and idle pointers. This analysis has no footer to
// feed, so both land in locals that are dropped.
void print_state_line(QwqStep* st) {
    int active = 0, idle = 0;
    dprintfx(3, "Step state                       : %s\n",
             GetStepStatus(st->state, st->flags, true, &active, &idle, st->preempt_text));
}

// Chosen for a step in a state other than IDLE, DEFERRED and NOTQUEUED. It prints the state and
// says that no analysis was made, without looking at the library step.
void ShowNonWaitingDiag(QwqStep* st) {
    if (!st) return;
    print_state_line(st);
    dprintfx(0x83, 14, 177,
             "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
             "this job step has not been started.\n");
}

// Explains a deferred step by its start date. A date still in the future is printed as the reason;
// a date of 0, one already past, or a step without its library record or variables gives the
// "unable to determine" text instead.
void ShowDeferredDiag(QwqStep* st) {
    if (!st) return;
    print_state_line(st);
    const Step* s = st->lib_step;
    // The start date is read through a const pointer, hence the casts. A missing step or missing
    // variables count as 0, which the next test treats as no date at all.
    const long until = s && const_cast<Step*>(s)->stepVars() ? const_cast<Step*>(s)->stepVars()->startdate : 0;
    if (until > 0 && until > std::time(nullptr))
        dprintfx(0x83, 14, 180, "The job is being held until %1$s\n", locale_time(until).c_str());
    else
        dprintfx(0x83, 14, 178,
                 "The qwq command is unable to determine the reason why this job step is in this state.\n");
}

// The step's state, then why the central manager holds it back: the reason
// its flags give, or the steps it waits on to be preempted.
int NegotiatorFlagCheck(QwqStep* st) {
    // Answers -1 without a step to look at, 0 when neither a flag nor a wait list gives something
    // to say, and 1 otherwise. The state line goes out before the 0 answer too, so a caller must
    // not print it again.
    if (!st || !st->lib_step) return -1;
    print_state_line(st);
    Step* s = st->lib_step;
    const unsigned f = static_cast<unsigned>(s->_flags);
    // These six bits are the ones negotiator_message ties to reasons for Step::NOTQUEUED. They are
    // tested as unsigned, as are the flags, so that the high bits shift and mask without sign
    // trouble.
    const bool flagged = f & ((1u << 25) | (1u << 30) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 29));
    const Vector<string>& waits = s->startTextsView().preempt_wait_list;
    const int waits_on = waits.size();
    if (!flagged && waits_on == 0) return 0;
    const std::string reason = negotiator_message(st);
    // negotiator_message answers a lone newline for "no reason", so that text is the sentinel
    // compared here. A real reason takes precedence, and the steps awaiting preemption are listed
    // only without one.
    if (reason != "\n") {
        dprintfx(3, "%s", reason.c_str());
        // Bit 30 is the unresolved dependency, so the expression itself is added for the user to
        // check. An empty expression is left out rather than printed as a bare label.
        if ((f & (1u << 30)) && !s->dependency.empty())
            dprintfx(0x83, 14, 184, "The following dependency expression is associated with this job step: %1$s\n",
                     s->dependency.chars());
    } else if (waits_on > 0) {
        dprintfx(0x83, 14, 624,
                 "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n");
        for (int i = 0; i < waits_on; ++i) dprintfx(3, "\t%s\n", waits[i].chars());
    }
    return 1;
}

// Analyses an idle or not queued step: a caution about an external scheduler, the state with the
// flag reasons, and then either the scheduler's recorded messages or, when there are none, a hint
// from the step's reservation.
void waiting_analysis(QwqStep* st, bool external_scheduler) {
    Step* s = st->lib_step;
    if (external_scheduler) {
        NewLine();
        dprintfx(0x83, 14, 683,
                 "The configuration keyword SCHEDULER_TYPE is set to API. qwq -s analysis may not be able to provide "
                 "valid diagnostic information when an External Scheduler is used.\n");
        NewLine();
    }
    // A missing library step yields empty messages. That sends it into the branch below, which
    // returns, so the lines after that branch can use s without testing it again.
    const std::string messages = s ? s->getMessages().chars() : "";
    NegotiatorFlagCheck(st);
    if (messages.empty()) {
        // A requested reservation is looked at before an assigned one, so a step that has both
        // gets the message about the requested one. A step with neither gets just the closing
        // "waiting to be scheduled" line.
        if (s && !s->extrasView().requested_reservation_id.empty()) {
            dprintfx(3, "Requested reservation ID         : %s\n", s->extrasView().requested_reservation_id.chars());
            dprintfx(3, "The reservation does not exist or cannot be used by the step due to permission or resource "
                        "type mismatch related to Vexmesh.\n");
        } else if (s && !s->extrasView().reservation_id.empty()) {
            dprintfx(3, "Reservation ID                   : %s\n", s->extrasView().reservation_id.chars());
            dprintfx(3, "The step can only start after the reservation becomes active.\n");
        }
        dprintfx(0x83, 14, 796, "This step is waiting to be scheduled.\n");
        return;
    }
    dprintfx(3, "Considered for scheduling at     : %s\n", locale_time(s->consideredAt()).c_str());
    // The estimated start is printed for a top dog step alone; other steps go straight from the
    // time they were considered to the messages.
    if (s->topDog)
        dprintfx(3, "Top dog estimated start time     : %s\n", locale_time(s->estimatedStartTime()).c_str());
    dprintfx(3, "\n%s\n", messages.c_str());
}

// The named jobs and steps, each with why it has not started; with -l each
// step's long listing first.  With remote_cluster (another cluster of
// the multicluster, that QW_CLUSTER_LIST names) the steps are those its
// central manager holds.  Answers the exit code.
}  // namespace

// Asks the central manager for the selected jobs and walks them one at a time, making the
// command's own records for a job, printing its steps and freeing those records before moving on.
// It answers 1 when the exchange failed and 0 otherwise, including when no job matched.
int Process_QWQDS_Query(QwQueryJobs* query, bool long_form, const std::string& remote_cluster) {
    const QwCluster* cluster = ApiProcess::theApiProcess->config();
    const bool external_scheduler = cluster && cluster->Sched_Type == 2;
    int count = 0, error = 0;
    Job* job = query->getObjs(QW_CM, activeCM, &count, &error);
    // A negative error without a job is a failed exchange, except -6, which falls through to the
    // "no job" message and exit code 0. The two failure messages differ because a remote cluster's
    // manager is reported by cluster name, not by activeCM.
    if (!job && error < 0 && error != -6) {
        if (remote_cluster.empty())
            receive_failed("Qwrt_negotiator", activeCM ? activeCM : "");
        else
            remote_receive_failed(query, remote_cluster);
        return 1;
    }
    if (!job || count == 0) {
        no_job_status();
        return 0;
    }
    // The count bounds the walk, and a null from nextObj ends it early, so a short answer is not
    // read past its end.
    for (int n = 0; n < count && job; ++n, job = query->nextObj()) {
        QwqJob* j = Create_QWQ_JOB(job);
        for (QwqStep* st : j->steps) {
            if (!st) break;
            // These three states are the ones for which a cause is looked for. DEFERRED has its
            // own explanation by start date, while IDLE and NOTQUEUED share waiting_analysis.
            const bool waiting =
                st->state == Step::IDLE || st->state == Step::DEFERRED || st->state == Step::NOTQUEUED;
            if (long_form) DisplayStepLong(st, QueryMode::analysis);
            Print_QWQDS_SimpleBanner(st);
            if (!waiting)
                ShowNonWaitingDiag(st);
            else if (st->state == Step::DEFERRED)
                ShowDeferredDiag(st);
            else
                waiting_analysis(st, external_scheduler);
        }
        // The step pointers used in the loop above belong to this record, so it is freed after the
        // last of them has been printed.
        Free_QWQ_JOB(j);
    }
    return 0;
}

// ---- workload statistics of running steps ----

namespace {

// One machine's statistics under its name; -1 for no statistics.
int DisplayRgxStatInfo(const char* host, const RgxStat* st) {
    // The statistics are tested before the host name is printed, so a call without them leaves no
    // heading behind.
    if (!st) return -1;
    dprintfx(0x83, 14, 403, "%1$s", host ? host : "");
    dprintfx(3, ":\n");
    dprintfx(0x83, 14, 440, "\tResource: CPU\n");
    dprintfx(0x83, 14, 441, "\t\tsnapshot: %1$d\n", st->cpuSnapshot);
    dprintfx(0x83, 14, 442, "\t\ttotal: %1$lld\n", static_cast<long long>(st->cpuTotal));
    dprintfx(0x83, 14, 443, "\tResource: Real Memory\n");
    dprintfx(0x83, 14, 441, "\t\tsnapshot: %1$d\n", st->realMemSnapshot);
    dprintfx(0x83, 14, 444, "\t\thigh water: %1$lld\n", static_cast<long long>(st->realMemHighWater));
    return 0;
}

// Reports the failed exchange and records exit code 1 through set_rc. ProcessJobsForRgxStat relies
// on this: it goes on to the next machine and itself returns 0, so the failure is kept here.
void startd_exchange_failed(const char* host) {
    receive_failed("Qwrt_startd", host ? host : "");
    set_rc(1);
}

void not_enforced(const char* host) {
    dprintfx(0x83, 14, 403, "%1$s", host ? host : "");
    dprintfx(3, ":\n");
    dprintfx(0x83, 14, 437, "\tConsumable Resources are not being enforced.\n");
}

}  // namespace

// -w with -h and one step id: that step's statistics on that host.
int ProcessRgxStat(char** hosts, char** steps) {
    std::unique_ptr<QwQueryRgxStat> q(new QwQueryRgxStat);
    const char* host = hosts && hosts[0] ? hosts[0] : "";
    const char* step = steps && steps[0] ? steps[0] : "";
    q->setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
    int count = 0, code = 0;
    const RgxStat* st = q->getObjs(QW_STARTD, host, &count, &code);
    if (!st) {
        // RGX_STAT_NOTHING is excluded from the failures because it means the daemon had nothing
        // to report. It is handled further down with the "no job" message and leaves the exit code
        // alone.
        if (code < 0 && code != RGX_STAT_NOTHING) {
            startd_exchange_failed(host);
            return -1;
        }
        if (code == RGX_STAT_NOT_ENFORCED) {
            not_enforced(host);
        } else if (code == RGX_STAT_NOT_RUNNING) {
            dprintfx(0x83, 14, 403, "%1$s", host);
            dprintfx(3, ":\n");
            dprintfx(0x83, 14, 438, "\tStep %1$s is not currently running.\n", step);
        } else if (code == RGX_STAT_NOTHING || code == RGX_STAT_OK) {
            no_job_status();
        }
        return 0;
    }
    if (code == RGX_STAT_OK) {
        dprintfx(0x83, 14, 439, "===== Job Step %1$s =====\n", step);
        DisplayRgxStatInfo(host, st);
    }
    q->freeObjs();
    return 0;
}

// -w otherwise: the statistics of every running step the job query
// selects, machine by machine.
int ProcessJobsForRgxStat(QwQueryJobs* query) {
    if (!query) {
        set_rc(1);
        return -1;
    }
    std::unique_ptr<QwQueryRgxStat> q(new QwQueryRgxStat);
    std::vector<JobSummary> jobs;
    const int error = query->getSummaries(activeCM, jobs);
    // RGX_STAT_NOTHING is let through as an empty result, so it reaches the "no job" message below
    // instead of being reported as a failed exchange.
    if (error != QW_API_OK && error != RGX_STAT_NOTHING) {
        receive_failed("Qwrt_negotiator", activeCM ? activeCM : "");
        set_rc(1);
        return -1;
    }
    if (jobs.empty()) {
        no_job_status();
        return 0;
    }
    bool found = false;
    for (const JobSummary& job : jobs) {
        for (const StepSummary& step : job.steps) {
            if (step.state != 3) continue;
            found = true;
            // setRequest takes a null-terminated array of char pointers, so the single step id is
            // wrapped in one. The array and the id it points to stay in place until resetRequest,
            // after the last machine has been asked.
            char* one[2] = {const_cast<char*>(step.id.c_str()), nullptr};
            dprintfx(0x83, 14, 439, "====== Job Step %1$s =====\n", step.id.c_str());
            q->setRequest(QueryParms::QUERY_STEPID, one, 0, 0);
            for (const std::string& machine : step.machines) {
                int count = 0, code = 0;
                const RgxStat* st = q->getObjs(QW_STARTD, machine.c_str(), &count, &code);
                if (st && code == RGX_STAT_OK)
                    DisplayRgxStatInfo(machine.c_str(), st);
                else if (code == RGX_STAT_NOT_ENFORCED)
                    not_enforced(machine.c_str());
                else if (!st && count == 0 && code == RGX_STAT_NOTHING)
                    no_job_status();
                else
                    startd_exchange_failed(machine.c_str());
                // The answer is released once per machine, after st was last used; the request
                // itself stays for the step's next machine.
                q->freeObjs();
            }
            q->resetRequest();
        }
    }
    // Jobs may have been selected without one of their steps running. That case gets the same
    // message as an empty selection.
    if (!found) no_job_status();
    return 0;
}

}  // namespace qwq
