// The command's own records of the jobs and steps of an answer: made from
// the summaries the central manager sends for the standard and custom
// listings, or from the library's whole job records for the others.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "queue.h"

namespace qwq {

namespace {

// The number at the front of text, as atoi reads it: a number of at most
// nine digits (the rule) is read here, anything else by atoi.
int leading_number(const char* text) {
    int value = 0;
    int digits = 0;
    for (; digits < 10 && text[digits] >= '0' && text[digits] <= '9'; ++digits)
        value = value * 10 + (text[digits] - '0');
    return digits > 0 && digits < 10 ? value : std::atoi(text);
}

// The job number and step number at the end of an identifier
// "host.job.step"; host is what comes before.
void split_step_id(const std::string& id, std::string& host, int& job, int& step) {
    job = step = 0;
    const auto last = id.rfind('.');
    const auto prev = last == std::string::npos || last == 0 ? std::string::npos : id.rfind('.', last - 1);
    if (prev == std::string::npos) {
        host = id;
        return;
    }
    host.assign(id, 0, prev);
    // Each number as atoi reads it: the dot after the job number ends it.
    job = leading_number(id.c_str() + prev + 1);
    step = leading_number(id.c_str() + last + 1);
}

// A text of the listing's record taken from the summary's.  Between
// records and summaries that are made again and again the buffers change
// hands, so neither allocates once both have room.
void put(std::string& to, std::string& from) {
    if (to.empty() && from.empty()) return;
    to = std::move(from);
}

// The listing's step from what the answer said of it; every field of the
// record is set (a record made again holds nothing of its step before).
void fill_step(QwqStep& r, StepSummary& s, QwqJob* j) {
    r.job = j;
    split_step_id(s.id, r.host, r.job_no, r.step_no);
    put(r.step_name, s.name);
    r.state = s.state;
    const int f = s.flags;
    r.flags = 0;
    if (f & 0x10) r.flags |= 0x4;
    if (f & (0x8 | 0x2)) r.flags |= 0x8;
    if (f & 0x2) r.flags |= 0x8000000;
    if (f & 0x4) r.flags |= 0x10000000;
    if (s.ckptInProgress) r.flags |= 0x800000;
    r.step_type = s.mode;
    r.user_priority = s.hasVars ? s.userPriority : s.prio;
    r.sys_priority = s.sysprio;
    r.q_sysprio = s.q_sysprio;
    r.previous_q_sysprio = s.prev_q_sysprio;
    r.class_sysprio = s.classSysprio;
    r.group_sysprio = s.groupSysprio;
    r.user_sysprio = s.userSysprio;
    r.dispatch_time = s.dispatchTime;
    r.completion_date = s.completionDate;
    r.completion_code = s.completionCode;
    r.user_hold_time = s.userHoldTime;
    if ((f & 0x10) && s.userHoldStart > 0) r.user_hold_time += std::time(nullptr) - s.userHoldStart;
    put(r.class_name, s.jobClass);
    put(r.group, s.group);
    put(r.account, s.account);
    put(r.reservation_id, s.reservationId);
    put(r.vx_partition, s.vxPartition);
    r.vx_partition_state = s.vxPartitionState;
    r.vx_job_state = s.vxJobState;
    r.vx_size = s.vxSize;
    r.hold_until = s.startDate;
    r.image_size = s.imageSize;
    r.mpich = (s.varsFlags & StepVars::mpichJob) ? 1 : 0;
    r.user_space_windows = 0;
    put(r.preempt_text, s.preemptingStepId);
    r.hosts = std::move(s.machines);
    r.usage.reset();
    r.lib_step = nullptr;
}

QwqStep* make_step(StepSummary&& s, QwqJob* j) {
    QwqStep* r = new QwqStep;
    fill_step(*r, s, j);
    return r;
}

// The job's own fields (not its steps) from its summary.
void fill_job(QwqJob& j, JobSummary& job) {
    put(j.job_name, job.jobName.empty() ? job.name : job.jobName);
    put(j.unix_group, job.unixGroup);
    put(j.owner, job.owner);
    j.queue_date = job.queueDate;
    put(j.submit_host, job.submitHost);
    put(j.schedd_host, job.scheddHost);
    put(j.scheduling_cluster, job.schedulingCluster);
    put(j.submitting_cluster, job.submittingCluster);
    put(j.sending_cluster, job.sendingCluster);
    put(j.requested_cluster, job.requestedCluster);
    put(j.schedd_history, job.scheddHistory);
    put(j.outbound_schedds, job.outboundSchedds);
    put(j.submitting_user, job.submittingUser);
    j.lib_job = nullptr;
}

// The user-space windows a parallel step asks for: the instances of its
// adapter requirements in user-space mode.
int user_space_windows(Step* s) {
    if (!s) return 0;
    long long n = 0;
    for (const AdapterReq& r : s->extrasView().adapter_reqs)
        if (r.subsystem == AdapterReq::US) n += r.instances > 0 ? r.instances : 0;
    return static_cast<int>(std::min<long long>(n, INT32_MAX));
}


}  // namespace

// The listing's job from its summary (whose texts are taken).
QwqJob* Create_QWQ_JOB(JobSummary&& job) {
    QwqJob* j = new QwqJob;
    fill_job(*j, job);
    j->steps.reserve(job.steps.size());
    for (StepSummary& s : job.steps) j->steps.push_back(make_step(std::move(s), j));
    return j;
}

ReusedJob::~ReusedJob() {
    for (QwqStep* s : steps_) delete s;
}

QwqJob* ReusedJob::fill(JobSummary& job) {
    fill_job(job_, job);
    while (steps_.size() < job.steps.size()) steps_.push_back(new QwqStep);
    job_.steps.assign(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(job.steps.size()));
    for (std::size_t i = 0; i < job.steps.size(); ++i) fill_step(*steps_[i], job.steps[i], &job_);
    return &job_;
}

// The usage of a step: null when it has no machine or its first machine
// is not one of the configuration's.  The figures come with each
// machine's status (only a scheduling daemon's answer carries them).
std::unique_ptr<QwqUsage> Create_QWQ_USAGE(Step* s) {
    static const char* const label = "Create_QWQ_USAGE";
    ContextList<Status>::cursor_t mc = nullptr;
    Status* first = s ? s->machineStatus.list().next(mc) : nullptr;
    if (!first) return nullptr;
    QwConfig* stanza = QwConfig::find_stanza(first->machineName, QW_MACHINE_STANZA);
    if (!stanza) return nullptr;
    std::unique_ptr<QwqUsage> u(new QwqUsage);
    u->running_host = first->machineName.chars();
    if (MachineStanza* m = dynamic_cast<MachineStanza*>(stanza)) u->machine_speed = m->speed;
    stanza->rel_ref(label);
    for (Status* m = first; m; m = s->machineStatus.list().next(mc)) {
        const DispatchUsage* du = m->dispatchUsage();
        if (!du) continue;
        // Figures that fail the check are left out of the sums.
        update_rusage(u->starter_usage, du->starterUsage.total);
        update_rusage(u->step_usage, du->jobUsage.total);
    }
    return u;
}

namespace {

// What the standard listing's summary of a step would say of it.
StepSummary summary_of(Step* s) {
    StepSummary v;
    v.id = s->id().chars();
    v.name = s->name.chars();
    v.state = s->state;
    v.flags = s->_flags;
    v.ckptInProgress = s->extrasView().ckptInProgress;
    v.mode = s->mode;
    v.prio = s->prio;
    v.hasVars = s->stepVars() != nullptr;
    v.userPriority = v.hasVars ? s->stepVars()->userPriority : 0;
    v.jobClass = v.hasVars ? s->stepVars()->jobClass.chars() : "";
    v.sysprio = s->sysprio;
    v.q_sysprio = s->q_sysprio;
    v.prev_q_sysprio = s->prev_q_sysprio;
    v.classSysprio = s->classSysprio;
    v.groupSysprio = s->groupSysprio;
    v.userSysprio = s->userSysprio;
    v.dispatchTime = s->dispatchTime;
    v.completionDate = s->extrasView().completionDate;
    v.completionCode = s->extrasView().completionCode;
    v.userHoldTime = s->userHoldTime;
    v.userHoldStart = s->userHoldStart;
    v.preemptingStepId = s->extrasView().preemptingStepId.chars();
    v.reservationId = s->extrasView().reservation_id.chars();
    v.vxPartition = s->startTextsView().vxPartitionName.chars();
    v.vxPartitionState = s->startTextsView().vxPartitionState;
    v.vxJobState = s->startTextsView().vxJobState;
    v.vxSize = s->startTextsView().vxSize;
    if (StepVars* sv = s->stepVars()) {
        v.group = sv->group.chars();
        v.account = sv->account.chars();
        v.imageSize = sv->imageSize;
        v.startDate = sv->startdate;
        v.varsFlags = sv->flags;
    }
    ContextList<Status>::cursor_t mc = nullptr;
    for (Status* m = s->machineStatus.list().next(mc); m; m = s->machineStatus.list().next(mc))
        v.machines.push_back(m->machineName.chars());
    return v;
}

}  // namespace

// A library job record (the long listing reads it whole).
QwqJob* Create_QWQ_JOB(Job* job) {
    JobSummary summary;
    summary.name = job->name().chars();
    summary.jobName = job->jobName.chars();
    summary.unixGroup = job->unixGroup.chars();
    summary.owner = job->owner.chars();
    summary.queueDate = job->queueDate;
    summary.submitHost = job->submitHost.chars();
    summary.scheddHost = job->scheddHost.chars();
    if (const Job::MClusterRecord* mc = job->mclusterView()) {
        const auto joined = [](const Vector<string>& v) {
            std::string out;
            for (int i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::string(v[i].chars());
            if (out.size() > 2048) out.resize(2048);
            return out;
        };
        summary.schedulingCluster = mc->schedulingCluster.chars();
        summary.submittingCluster = mc->submittingCluster.chars();
        summary.sendingCluster = mc->sendingCluster.chars();
        summary.requestedCluster = mc->requestedCluster.chars();
        summary.submittingUser = mc->submittingUser.chars();
        summary.scheddHistory = joined(mc->scheddHistory);
        summary.outboundSchedds = joined(mc->outboundSchedds);
    }
    QwqJob* j = Create_QWQ_JOB(std::move(summary));
    j->lib_job = job;
    job->get_ref("Create_QWQ_JOB");
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* js = job->steps().list().next(cur); js; js = job->steps().list().next(cur)) {
        Step* s = dynamic_cast<Step*>(js);
        if (!s) continue;
        QwqStep* r = make_step(summary_of(s), j);
        r->user_space_windows = user_space_windows(s);
        r->usage = Create_QWQ_USAGE(s);
        r->lib_step = s;
        s->get_ref("Create_QWQ_JOB");
        j->steps.push_back(r);
    }
    return j;
}

void Free_QWQ_JOB(QwqJob* j) {
    for (QwqStep* s : j->steps) {
        if (!s) continue;
        if (s->lib_step) s->lib_step->rel_ref("Create_QWQ_JOB");
        delete s;
    }
    if (j->lib_job) j->lib_job->rel_ref("Create_QWQ_JOB");
    delete j;
}

}  // namespace qwq
