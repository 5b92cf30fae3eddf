// qwq: lists the job queue of the central manager in the standard layout
// (one line per step under a header), the long layout (-l, a block of
// labelled lines per step) or the torus layout (-b), with a footer that
// counts the listed steps by state.
#include <pwd.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/Security.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Usage.h"
#include "vx/VxRecords.h"

namespace {

// ---- globals of the run ----

CommandFrame* frame = nullptr;
char* activeCM = nullptr;
int Cmd_Debug = 0;
int W_option = 0;
int X_option = 0;
int query_all_jobs = 1;
int schedd_query = 0;
int first_trip = 1;
// Whether DCE security is in use: set once the configuration is read.
int DCE_is_inuse = 0;
int TotalJobSteps_qwqx = 0, WaitingJobSteps_qwqx = 0, PendingJobSteps_qwqx = 0, RunningJobSteps_qwqx = 0,
    HeldJobSteps_qwqx = 0, PreemptedJobSteps_qwqx = 0;

DISPLAY_RECORD dispRecs[55];

// A finished row of the standard or torus layout, kept until every row is
// known.  Its text (with its newline) lies in status_line_texts, so
// gathering and sorting the rows allocates nothing per row.
struct QWQ_STATUS_LINE {
    int sort_key;
    int q_sysprio;
    long queue_date;
    const char* text;    // in status_line_texts
    std::size_t length;  // the newline included
};
std::vector<QWQ_STATUS_LINE> query_status_lines;

// The rows' texts one after another, in blocks filled in turn: a text stays
// where it was put until clear().
class StatusLineTexts {
public:
    // A copy of text; it stays valid until clear().
    const char* add(const std::string& text) {
        if (blocks_.empty() || blocks_.back().size - blocks_.back().used < text.size()) {
            Block b;
            b.size = std::max(kBlockSize, text.size());
            b.bytes.reset(new char[b.size]);
            blocks_.push_back(std::move(b));
        }
        Block& b = blocks_.back();
        char* at = b.bytes.get() + b.used;
        std::memcpy(at, text.data(), text.size());
        b.used += text.size();
        return at;
    }
    void clear() { blocks_.clear(); }

private:
    static constexpr std::size_t kBlockSize = 1 << 20;
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0, used = 0;
    };
    std::vector<Block> blocks_;
};
StatusLineTexts status_line_texts;
// The standard listing's rows were made while the answer came in (fixed
// column widths): the listing prints them without making them again.
bool status_lines_ready = false;

// ---- the command's own records of a job and its steps ----

struct QwqJob;

// What a step used where it runs: its first machine's name and speed, and
// the starter's and the step's figures summed over the step's machines.
struct QwqUsage {
    std::string running_host;
    double machine_speed = 0.0;
    rusage64 starter_usage{};
    rusage64 step_usage{};
};

struct QwqStep {
    int job_no = 0;
    int step_no = 0;
    std::string host;
    std::string step_name;
    int state = 0;
    int flags = 0;
    int user_priority = 0;
    int sys_priority = 0;
    int q_sysprio = 0;
    int previous_q_sysprio = 0;
    int class_sysprio = 0, group_sysprio = 0, user_sysprio = 0;
    int step_type = 0;
    long dispatch_time = 0, completion_date = 0;
    int completion_code = 0;
    long user_hold_time = 0;
    std::string class_name;
    std::string group, account, reservation_id;
    // A torus step's partition, its state and size, and the state of its
    // job in the control system (-1 while none).
    std::string vx_partition;
    int vx_partition_state = -1, vx_job_state = -1, vx_size = 0;
    long hold_until = 0;
    int64_t image_size = 0;  // kilobytes
    int mpich = 0;
    int user_space_windows = 0;
    std::vector<std::string> hosts;
    std::string preempt_text;
    std::unique_ptr<QwqUsage> usage;  // null: the step runs nowhere known
    QwqJob* job = nullptr;
    Step* lib_step = nullptr;
};

struct QwqJob {
    std::string job_name;  // the job command file's job_name, else the identifier
    std::string owner;
    std::string unix_group;
    long queue_date = 0;
    std::string submit_host;
    std::string schedd_host;
    // The job's multicluster record (empty for a job of this cluster).
    std::string scheduling_cluster, submitting_cluster, sending_cluster, requested_cluster, schedd_history,
        outbound_schedds, submitting_user;
    std::vector<QwqStep*> steps;
    Job* lib_job = nullptr;
};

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

// The listing's step from what the answer said of it (its texts are taken).
QwqStep* make_step(StepSummary&& s, QwqJob* j) {
    QwqStep* r = new QwqStep;
    r->job = j;
    split_step_id(s.id, r->host, r->job_no, r->step_no);
    r->step_name = std::move(s.name);
    r->state = s.state;
    const int f = s.flags;
    if (f & 0x10) r->flags |= 0x4;
    if (f & (0x8 | 0x2)) r->flags |= 0x8;
    if (f & 0x2) r->flags |= 0x8000000;
    if (f & 0x4) r->flags |= 0x10000000;
    if (s.ckptInProgress) r->flags |= 0x800000;
    r->step_type = s.mode;
    r->user_priority = s.hasVars ? s.userPriority : s.prio;
    r->sys_priority = s.sysprio;
    r->q_sysprio = s.q_sysprio;
    r->previous_q_sysprio = s.prev_q_sysprio;
    r->class_sysprio = s.classSysprio;
    r->group_sysprio = s.groupSysprio;
    r->user_sysprio = s.userSysprio;
    r->dispatch_time = s.dispatchTime;
    r->completion_date = s.completionDate;
    r->completion_code = s.completionCode;
    r->user_hold_time = s.userHoldTime;
    if ((f & 0x10) && s.userHoldStart > 0) r->user_hold_time += std::time(nullptr) - s.userHoldStart;
    r->class_name = std::move(s.jobClass);
    r->group = std::move(s.group);
    r->account = std::move(s.account);
    r->reservation_id = std::move(s.reservationId);
    r->vx_partition = std::move(s.vxPartition);
    r->vx_partition_state = s.vxPartitionState;
    r->vx_job_state = s.vxJobState;
    r->vx_size = s.vxSize;
    r->hold_until = s.startDate;
    r->image_size = s.imageSize;
    r->mpich = (s.varsFlags & StepVars::mpichJob) ? 1 : 0;
    r->preempt_text = std::move(s.preemptingStepId);
    r->hosts = std::move(s.machines);
    return r;
}

// The listing's job from its summary (whose texts are taken).
QwqJob* Create_QWQ_JOB(JobSummary&& job) {
    QwqJob* j = new QwqJob;
    j->job_name = std::move(job.jobName.empty() ? job.name : job.jobName);
    j->unix_group = std::move(job.unixGroup);
    j->owner = std::move(job.owner);
    j->queue_date = job.queueDate;
    j->submit_host = std::move(job.submitHost);
    j->schedd_host = std::move(job.scheddHost);
    j->scheduling_cluster = std::move(job.schedulingCluster);
    j->submitting_cluster = std::move(job.submittingCluster);
    j->sending_cluster = std::move(job.sendingCluster);
    j->requested_cluster = std::move(job.requestedCluster);
    j->schedd_history = std::move(job.scheddHistory);
    j->outbound_schedds = std::move(job.outboundSchedds);
    j->submitting_user = std::move(job.submittingUser);
    j->steps.reserve(job.steps.size());
    for (StepSummary& s : job.steps) j->steps.push_back(make_step(std::move(s), j));
    return j;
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

// The processor set a step asks for: the name of a user-defined set, else
// the kind's name.
std::string rset_text(Step* s) {
    if (!s) return enum_to_string(RSET_NONE);
    const Step::Extras& x = s->extrasView();
    if (x.rsetType == RSET_USER_DEFINED) return x.rsetName.chars();
    return enum_to_string(static_cast<RSetSupportType>(x.rsetType));
}

// The step's multi-chip-module options that it gives, joined with a blank.
std::string mcm_affinity_text(Step* s) {
    if (!s) return std::string();
    static const char* const names[] = {"MCM_MEM_REQ",  "MCM_MEM_PREF",   "MCM_MEM_NONE",  "MCM_SNI_REQ",
                                        "MCM_SNI_PREF", "MCM_SNI_NONE",   "MCM_DISTRIBUTE", "MCM_ACCUMULATE"};
    const Step::Extras& x = s->extrasView();
    std::string out;
    for (int code : {x.mcmMem, x.mcmSni, x.mcmAlloc})
        if (code >= 0 && code < 8) out += (out.empty() ? "" : " ") + std::string(names[code]);
    return out;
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

// The tasks of a step: the total a blocked step gave, else each node's
// tasks (its master task aside) on the least number of machines it asks for.
int64_t step_task_count(Step* s) {
    if (const StepVars* v = s->stepVars())
        if (v->blockingKind != 0 && v->taskCount > 0) return v->taskCount;
    int64_t n = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = s->nodes.list().next(nc))
        n += static_cast<int64_t>(node->initiatorCount(0)) * std::max(node->min_instances, 1);
    return n;
}

// The rCxt blocks a step's adapter requirements ask for, over all its
// tasks: each requirement's blocks for each of its instances, for every
// task.  -1 when no requirement asks for any (the step's adapters then
// count memory, not rCxt blocks).
long long step_rcxt_blocks(Step* s) {
    if (!s) return -1;
    long long per_task = 0;
    bool asked = false;
    for (const AdapterReq& r : s->extrasView().adapter_reqs) {
        if (r.rcxt_blocks <= 0) continue;
        asked = true;
        per_task += static_cast<long long>(r.rcxt_blocks) * std::max(r.instances, 1);
    }
    if (!asked) return -1;
    const int64_t tasks = std::max<int64_t>(step_task_count(s), 1);
    // Within 64 bits: at most 64 requirements of 2^31 blocks for 2^31
    // instances, times the tasks, could wrap; the count is capped.
    if (per_task > 0 && tasks > INT64_MAX / per_task) return INT64_MAX;
    return per_task * tasks;
}

// The step's checkpoint-grid job id text as a number: 0 for none, -1 for a
// text that is not a whole number within 32 bits.
int ckptgrid_job_id(Step* s) {
    if (!s || s->ckptView().ckptJobId.empty()) return 0;
    const char* text = s->ckptView().ckptJobId.chars();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return -1;
    return static_cast<int>(v);
}

// The adapter requirements as the listings print them, joined by ",";
// a joined text of 1019 characters or more is cut there and ends "...)".
const char* FormatAdapterReqList(Step* s) {
    static char buf[1024];
    std::string text;
    if (s)
        for (const AdapterReq& r : s->extrasView().adapter_reqs) {
            if (!text.empty()) text += ",";
            text += r.format().chars();
        }
    if (text.size() >= 1019) text = text.substr(0, 1019) + "...)";
    std::snprintf(buf, sizeof buf, "%s", text.c_str());
    return buf;
}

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
        QwqStep* r = make_step(std::move(v), j);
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

// ---- texts ----

const char* GetStepStatus(int state, int flags, int form, int* active, int* idle, const std::string& preempt_text) {
    static char buf[64];
    *active = state == 1 || state == 2 || state == 3;
    *idle = state == 0 || state == 15;
    const bool longf = form == 1;
    auto set = [&](const char* s, const char* l) {
        const char* text = longf ? l : s;
        const std::size_t n = std::min(std::strlen(text), sizeof buf - 1);
        std::memcpy(buf, text, n);
        buf[n] = '\0';
        return buf;
    };
    auto hold_rule = [&](const char* s, const char* l) {
        const bool user = flags & 0x4, system = flags & 0x8, move = flags & 0x8000000;
        if (user && (system || move)) return set("HS", move ? "User & System Hold (Move Job)" : "User & System Hold");
        if (user) return set("H", "User Hold");
        if (system || move) return set("S", move ? "System Hold (MoveJob)" : "System Hold");
        return set(s, l);
    };
    switch (state) {
        case 0:
        case 15: return hold_rule("I", "Idle");
        case 1: return set("P", "Pending");
        case 2: return set("ST", "Starting");
        case 3: return (flags & 0x800000) ? set("CK", "Checkpointing") : set("R", "Running");
        case 4: return set("CP", "Complete Pending");
        case 5: return set("XP", "Reject Pending");
        case 6: return set("RP", "Remove Pending");
        case 7: return set("VP", "Vacate Pending");
        case 8: return set("C", "Completed");
        case 9: return set("X", "Rejected");
        case 10: return set("RM", "Removed");
        case 11: return set("V", "Vacated");
        case 12: return set("CA", "Canceled");
        case 13: return set("NR", "Not Run");
        case 14: return set("TX", "Terminated");
        case 16: return set("SX", "Submission Error");
        case 17: return hold_rule("H", "User Hold");
        case 18: return set("D", "Deferred");
        case 19: return set("NQ", "Not Queued");
        case 20:
            if (preempt_text.empty()) return set("E", "Preempted (user-initiated)");
            std::snprintf(buf, sizeof buf, "%s", longf ? ("Preempted (system-initiated-" + preempt_text + ")").c_str() : "E");
            return buf;
        case 21: return set("EP", preempt_text.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)");
        case 22: return set("MP", "Resume Pending");
        default: return set("?", "Unknown");
    }
}

std::string trim_domain(const std::string& host) {
    const auto dot = host.find('.');
    return dot == std::string::npos ? host : host.substr(0, dot);
}

const char* CreateIdString(QwqStep* step, int width, int host_width, int number_width) {
    static char buf[1024];
    // The common row: "host.job.step" fits its column as it stands.
    {
        const std::size_t dot = step->host.find('.');
        const std::size_t hl = dot == std::string::npos ? step->host.size() : dot;
        char number[32];
        const std::to_chars_result job = std::to_chars(number, number + 12, step->job_no);
        std::to_chars_result no{number, std::errc::value_too_large};
        if (job.ec == std::errc()) {
            *job.ptr = '.';
            no = std::to_chars(job.ptr + 1, number + sizeof number, step->step_no);
        }
        const std::size_t nl = static_cast<std::size_t>(no.ptr - number);
        if (no.ec == std::errc() && (W_option || static_cast<long>(hl + nl + 1) <= width) &&
            hl + nl + 2 <= sizeof buf) {
            std::memcpy(buf, step->host.data(), hl);
            buf[hl] = '.';
            std::memcpy(buf + hl + 1, number, nl);
            buf[hl + 1 + nl] = '\0';
            return buf;
        }
    }
    std::string host = trim_domain(step->host);
    std::string number = std::to_string(step->job_no) + "." + std::to_string(step->step_no);
    const int hl = static_cast<int>(host.size()), nl = static_cast<int>(number.size());
    if (!W_option && hl + nl + 1 > width) {
        if (hl > host_width && nl > number_width) {
            host = host.substr(0, host_width - 1) + "-";
            number = number.substr(0, number_width - 1) + "-";
        } else if (nl > number_width) {
            number = number.substr(0, std::max(0, width - hl - 2)) + "-";
        } else {
            host = host.substr(0, std::max(0, width - nl - 2)) + "-";
        }
    }
    // "host.number", cut to the buffer.
    const std::size_t hn = std::min(host.size(), sizeof buf - 1);
    std::memcpy(buf, host.data(), hn);
    std::size_t at = hn;
    if (at < sizeof buf - 1) buf[at++] = '.';
    const std::size_t nn = std::min(number.size(), sizeof buf - 1 - at);
    std::memcpy(buf + at, number.data(), nn);
    buf[at + nn] = '\0';
    return buf;
}

const std::string& submitted_text(long when) {
    // The steps of a job share its queue date, and the text names only the
    // minute: every time in the minute of the last one reads the same, once
    // that minute's first and last seconds were seen to fall in the same
    // local minute (no change of the zone's offset within it).
    static long last_when = -1, minute_first = 1, minute_end = 0;
    static std::string last_text;
    if (when == last_when || (when >= minute_first && when < minute_end)) return last_text;
    const time_t t = when;
    tm lt{};
    localtime_r(&t, &lt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
    last_when = when;
    last_text = buf;
    minute_first = 1;
    minute_end = 0;
    if (lt.tm_sec >= 0 && lt.tm_sec <= 59) {
        const time_t first = t - lt.tm_sec, last = first + 59;
        tm a{}, b{};
        if (localtime_r(&first, &a) && localtime_r(&last, &b) && a.tm_sec == 0 && b.tm_sec == 59 &&
            a.tm_min == lt.tm_min && b.tm_min == lt.tm_min && a.tm_hour == lt.tm_hour && b.tm_hour == lt.tm_hour &&
            a.tm_mday == lt.tm_mday && b.tm_mday == lt.tm_mday && a.tm_mon == lt.tm_mon && b.tm_mon == lt.tm_mon) {
            minute_first = static_cast<long>(first);
            minute_end = static_cast<long>(first) + 60;
        }
    }
    return last_text;
}

std::string locale_time(long when) { return locale_time_text(when).chars(); }

const char* header_text(DISPLAY_RECORD& r) { return r.header; }

// ---- the standard layouts ----

void init_default_disp_recs() {
    std::memset(dispRecs, 0, sizeof dispRecs);
    struct Row {
        int index;
        const char* header;
        int number;
        int width;
    };
    static const Row rows[] = {
        {0, "Id", 752, 24},         {1, "Owner", 753, 10},       {2, "Submitted", 754, 11}, {3, "ST", 755, 2},
        {4, "PRI", 756, 3},         {5, "Class", 757, 12},       {6, "Running On", 758, -11},
        {7, "Id", 752, 17},         {8, "Owner", 753, 9},        {9, "Submitted", 754, 11}, {10, "ST", 755, 2},
        {11, "PRI", 756, 3},        {12, "Class", 757, 8},       {13, "Running On", 758, 10},
        {14, "Job CPU", 759, 13},   {15, "Id", 752, 24},         {16, "Owner", 753, 10},
        {17, "Submitted", 754, 11}, {18, "QW", 760, 2},          {19, "VX", 761, 2},        {20, "PT", 762, 2},
        {21, "Partition", 763, -16}, {22, "Size", 764, -6},      {23, "Job Name", 146, 20}, {24, "Step Name", 147, 20},
        {25, "Step Id", 148, 24},   {26, "Owner", 149, 11},      {27, "ST", 150, 2},        {28, "Queue Date", 151, 11},
        {29, "Disp. Date", 152, 11}, {31, "Comp. Date", 153, 11}, {32, "Hold Until", 154, 11}, {33, "CC", 155, 3},
        {34, "PRI", 156, 3},        {35, "Im.Size", 157, 11},    {36, "Type", 158, 4},      {37, "NM", 159, 4},
        {38, "NW", 160, 4},         {39, "Class", 161, 10},      {40, "QW Group", 162, 10}, {41, "Unix Group", 163, 10},
        {42, "Account", 164, 8},    {43, "Running On", 165, 24}, {44, "Reservation ID", 617, 24},
        {45, "Scheduling Cluster", 652, 18}, {46, "Submitting Cluster", 653, 18},
        {47, "User Requested Cluster", 654, 24}, {48, "Submitting User", 657, 18}, {49, "Sending Cluster", 676, 18},
        {50, "Favored Job", 765, 11}, {51, "VX", 761, 2},        {52, "PT", 762, 2},        {53, "Partition", 763, 16},
        {54, "Size", 764, -6},
    };
    for (const Row& r : rows) set_disp_rec(&dispRecs[r.index], r.header, 14, r.number, r.width);
}

void print_line(const std::string& line) { dprintfx(0x83, 15, 6, "%1$s\n", line.c_str()); }

int layout_first(int query_mode) { return query_mode == 2 ? 7 : (query_mode == 128 ? 15 : 0); }
int layout_last(int query_mode) { return query_mode == 2 ? 14 : (query_mode == 128 ? 22 : 6); }

int sort_key(int state) {
    switch (state) {
        case 3: return 15;
        case 2: return 14;
        case 1: return 13;
        case 0: return 12;
        case 15: return 11;
        case 17: return 10;
        case 19: return 9;
        case 6: return 3;
        case 10: return 2;
        case 8: return 1;
        default: return 6;
    }
}

std::string job_cpu_text(const QwqStep* step);

void DisplayStepStandard(int mode, QwqStep* step, int query_mode) {
    const int first = layout_first(query_mode), last = layout_last(query_mode);
    if (mode == 1 || mode == 2) {
        std::string line;
        const char* sep = query_mode == 128 ? "_" : "-";
        for (int i = first; i <= last; ++i) {
            string cell;
            if (mode == 1) {
                const char* h = header_text(dispRecs[i]);
                resize_disp_rec(&dispRecs[i], h);
                print_with_width(cell, &dispRecs[i], h, 0);
            } else {
                print_separator(cell, &dispRecs[i], sep);
            }
            if (i > first) line += " ";
            line += cell.chars();
        }
        print_line(line);
        return;
    }
    if (!step || !step->job) return;
    if (query_mode == 128 && step->step_type != 4) return;
    int active = 0, idle = 0;
    // The status and the identifier lie in buffers of their own until the
    // next step's row.
    const char* status = GetStepStatus(step->state, step->flags, 2, &active, &idle, step->preempt_text);
    const std::string& submitted = submitted_text(step->job->queue_date);
    std::string running;
    if (!step->hosts.empty() && !step->hosts[0].empty()) running = active ? trim_domain(step->hosts[0]) : (idle ? "(alloc)" : "");
    const char* id = query_mode == 2 ? CreateIdString(step, 17, 12, 4) : CreateIdString(step, 24, 18, 5);
    char prio[16];
    *std::to_chars(prio, prio + sizeof prio - 1, step->user_priority).ptr = '\0';
    // The row's texts in column order (the last only in the -x layout).
    const std::string cpu = query_mode == 2 ? job_cpu_text(step) : std::string();
    const char* cells[8] = {id,   step->job->owner.c_str(), submitted.c_str(), status,
                            prio, step->class_name.c_str(), running.c_str(),   cpu.c_str()};
    if (query_mode == 128) cells[4] = cells[5] = cells[6] = cells[7] = "";
    if (mode == 8) {
        if (query_mode == 2) {
            for (int i : {7, 8, 12, 13}) resize_disp_rec(&dispRecs[i], cells[i - 7]);
        } else if (query_mode == 128) {
            for (int i : {15, 16, 21}) resize_disp_rec(&dispRecs[i], cells[i - 15]);
        } else {
            for (int i : {0, 1, 5}) resize_disp_rec(&dispRecs[i], cells[i]);
        }
        return;
    }
    if (query_mode == 2) {
        std::string line;
        line.reserve(128);
        for (int i = first; i <= last; ++i) {
            if (i > first) line += ' ';
            append_with_width(line, &dispRecs[i], cells[i - first], 0);
        }
        print_line(line);
        return;
    }
    // The row is made in one buffer kept from row to row.
    static std::string row;
    row.clear();
    for (int i = first; i <= last; ++i) {
        if (i > first) row += ' ';
        append_with_width(row, &dispRecs[i], cells[i - first], 0);
    }
    row += '\n';
    query_status_lines.push_back(QWQ_STATUS_LINE{sort_key(step->state), step->q_sysprio, step->job->queue_date,
                                                 status_line_texts.add(row), row.size()});
}

void DisplayQueryStatusLines() {
    const auto before = [](const QWQ_STATUS_LINE& a, const QWQ_STATUS_LINE& b) {
        if (a.sort_key != b.sort_key) return a.sort_key > b.sort_key;
        if (a.q_sysprio != b.q_sysprio) return a.q_sysprio > b.q_sysprio;
        return a.queue_date < b.queue_date;
    };
    // The rows go out in pieces of 64 KiB gathered in one buffer, so the
    // table is never copied whole.  Rows that came in the listing's order
    // already (a queue of waiting steps, as a rule) are not sorted; the
    // rows are sorted where they lie (nothing reads them after).
    if (!std::is_sorted(query_status_lines.begin(), query_status_lines.end(), before))
        std::stable_sort(query_status_lines.begin(), query_status_lines.end(), before);
    constexpr std::size_t kPiece = 64 * 1024;
    std::string piece;
    piece.reserve(kPiece);
    for (const QWQ_STATUS_LINE& l : query_status_lines) {
        if (!piece.empty() && piece.size() + l.length > kPiece) {
            Printer::emit(0x83, piece.data(), static_cast<int>(piece.size()));
            piece.clear();
        }
        piece.append(l.text, l.length);
    }
    if (!piece.empty()) Printer::emit(0x83, piece.data(), static_cast<int>(piece.size()));
}

void free_status_lines() {
    query_status_lines.clear();
    status_line_texts.clear();
}

// ---- the long listing ----

// Seconds as hours, minutes and seconds: "hh:mm:ss", the hours as wide as
// they need.
std::string format_time(long long seconds) {
    if (seconds < 0) seconds = 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return buf;
}

// The lines of one usage: user, system and total time, then the counters.
struct UsageTexts {
    int time_numbers[3];
    const char* time_formats[3];
    int first_counter_number;
    const char* counter_formats[14];
};

void display_rusage(const rusage64& ru, const UsageTexts& t) {
    long long total_sec = static_cast<long long>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec;
    int total_usec = ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    if (total_usec >= 1000000) {
        total_sec += 1;
        total_usec -= 1000000;
    }
    const long long secs[3] = {ru.ru_utime.tv_sec, ru.ru_stime.tv_sec, total_sec};
    const int usecs[3] = {ru.ru_utime.tv_usec, ru.ru_stime.tv_usec, total_usec};
    for (int i = 0; i < 3; ++i)
        dprintfx(0x83, 14, t.time_numbers[i], t.time_formats[i], format_time(secs[i]).c_str(), usecs[i]);
    for (int i = 0; i < 14; ++i)
        dprintfx(0x83, 14, t.first_counter_number + i, t.counter_formats[i], static_cast<long long>(ru.counters[i]));
}

void display_rusage_starter(const rusage64& ru) {
    static const UsageTexts texts = {
        {499, 500, 501},
        {"  Starter User Time: %1$s.%2$6.6d\n", "Starter System Time: %1$s.%2$6.6d\n",
         " Starter Total Time: %1$s.%2$6.6d\n"},
        450,
        {"     Starter maxrss: %1$lld\n", "      Starter ixrss: %1$lld\n", "      Starter idrss: %1$lld\n",
         "      Starter isrss: %1$lld\n", "     Starter minflt: %1$lld\n", "     Starter majflt: %1$lld\n",
         "      Starter nswap: %1$lld\n", "    Starter inblock: %1$lld\n", "    Starter oublock: %1$lld\n",
         "     Starter msgsnd: %1$lld\n", "     Starter msgrcv: %1$lld\n", "   Starter nsignals: %1$lld\n",
         "      Starter nvcsw: %1$lld\n", "     Starter nivcsw: %1$lld\n"}};
    display_rusage(ru, texts);
}

void display_rusage_step(const rusage64& ru) {
    static const UsageTexts texts = {
        {502, 503, 504},
        {"     Step User Time: %1$s.%2$6.6d\n", "   Step System Time: %1$s.%2$6.6d\n",
         "    Step Total Time: %1$s.%2$6.6d\n"},
        464,
        {"        Step maxrss: %1$lld\n", "         Step ixrss: %1$lld\n", "         Step idrss: %1$lld\n",
         "         Step isrss: %1$lld\n", "        Step minflt: %1$lld\n", "        Step majflt: %1$lld\n",
         "         Step nswap: %1$lld\n", "       Step inblock: %1$lld\n", "       Step oublock: %1$lld\n",
         "        Step msgsnd: %1$lld\n", "        Step msgrcv: %1$lld\n", "      Step nsignals: %1$lld\n",
         "         Step nvcsw: %1$lld\n", "        Step nivcsw: %1$lld\n"}};
    display_rusage(ru, texts);
}

// The job CPU column: the step's user and system time.
std::string job_cpu_text(const QwqStep* step) {
    if (!step->usage) return "none recorded";
    const rusage64& ru = step->usage->step_usage;
    const double seconds = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_stime.tv_sec) +
                           ru.ru_utime.tv_usec * 0.000001 + ru.ru_stime.tv_usec * 0.000001;
    char cell[16];
    std::snprintf(cell, sizeof cell, "%-13.13s", format_time(static_cast<long long>(seconds)).c_str());
    return cell;
}

std::string limit_text(int64_t v, char kind) {
    if (v < 0) return "undefined";
    char buf[64];
    if (kind == 't') {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld (%lld seconds)", static_cast<long long>(v / 3600),
                      static_cast<long long>(v / 60 % 60), static_cast<long long>(v % 60), static_cast<long long>(v));
    } else if (kind == 'b') {
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(v));
    } else {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    }
    return buf;
}

// A byte amount in the largest unit that holds it whole ("512 mb").
std::string abbreviated_bytes(uint64_t v) {
    static const char* const units[] = {"tb", "gb", "mb", "kb"};
    static const int shifts[] = {40, 30, 20, 10};
    for (int i = 0; i < 4; ++i)
        if (v && v % (uint64_t{1} << shifts[i]) == 0) return std::to_string(v >> shifts[i]) + " " + units[i];
    return std::to_string(v) + " b";
}

// A requirement list as "Name(amount)" items, memory amounts abbreviated.
std::string requirements_text(ContextList<QwResourceReq>& reqs) {
    std::vector<std::string> items;
    for (UiLink<QwResourceReq>* q = reqs.list().get_head(); q; q = q->next) {
        QwResourceReq* r = q->elem;
        if (!r) continue;
        const bool memory = strcasecmp(r->name.chars(), "ConsumableMemory") == 0 ||
                            strcasecmp(r->name.chars(), "ConsumableVirtualMemory") == 0;
        const std::string item = std::string(r->name.chars()) + "(" +
                                 (memory ? abbreviated_bytes(static_cast<uint64_t>(r->value))
                                         : std::to_string(static_cast<uint64_t>(r->value))) +
                                 ")";
        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
    }
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : " ") + i;
    return out;
}

// The requirements of the step's task as "Name(amount)" items: any task but
// the master task of a parallel step, else the master task (the first).
std::string task_resources_text(Step* s) {
    if (!s) return std::string();
    Task* task = nullptr;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l && !task; l = l->next) {
        if (!l->elem) continue;
        for (UiLink<Task>* t = l->elem->tasks.list().get_head(); t && !task; t = t->next)
            if (t->elem && (s->mode != 1 || t->elem->taskType != Task::TASK_MASTER)) task = t->elem;
    }
    if (!task) return std::string();
    return requirements_text(task->resourceReqs);
}

// The requirements of the step's first node as "Name(amount)" items.
std::string node_resources_text(Step* s) {
    UiLink<Node>* first = s ? s->nodes.list().get_head() : nullptr;
    if (!first || !first->elem) return std::string();
    return requirements_text(first->elem->resourceReqs);
}

// The step's first node; null when it has none.
Node* first_node(Step* s) {
    UiLink<Node>* first = s ? s->nodes.list().get_head() : nullptr;
    return first ? first->elem : nullptr;
}

// The machines of a step in its machine order, where its tasks fall on
// each (as the starters place them), and the machines of each node: the
// nodes take them in turn, each at most as many as it may have, and the
// last node the rest (a step has one node, or one node of one machine per
// group of its task geometry).
struct StepMachines {
    std::vector<Status*> all;
    std::vector<TaskPlacement> placed;       // of all, in the same order
    std::vector<std::vector<int>> by_node;   // indexes into all
};

StepMachines step_machines(Step* s) {
    StepMachines out;
    if (!s) return out;
    ContextList<Status>::cursor_t mc = nullptr;
    for (Status* m = s->machineStatus.list().next(mc); m; m = s->machineStatus.list().next(mc)) out.all.push_back(m);
    out.placed = task_placements(s);
    std::vector<Node*> nodes;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next)
        if (l->elem) nodes.push_back(l->elem);
    out.by_node.resize(nodes.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < out.all.size() && !nodes.empty(); ++i) {
        while (k + 1 < nodes.size() && static_cast<int64_t>(out.by_node[k].size()) >= std::max(nodes[k]->max_instances, 1))
            ++k;
        out.by_node[k].push_back(static_cast<int>(i));
    }
    return out;
}

// The amount of a consumable resource the step holds on all its machines:
// each machine's share of its node's own requirement, and each task
// instance's requirement (not the master task's of a parallel step).
// Nothing while the step runs nowhere.
int64_t step_consumable_used(Step* s, const StepMachines& machines, const char* resource) {
    if (!s) return 0;
    const string name(resource);
    int64_t total = 0;
    const auto add = [&total](int64_t amount, int64_t times) {
        if (amount <= 0 || times <= 0) return;
        total = amount > (INT64_MAX - total) / times ? INT64_MAX : total + amount * times;
    };
    std::size_t k = 0;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next) {
        Node* node = l->elem;
        if (!node) continue;
        const std::vector<int>& on = machines.by_node[k++];
        if (QwResourceReq* r = node->getResourceReq(name)) add(r->value, static_cast<int64_t>(on.size()));
        int64_t instances = 0;
        for (int i : on)
            if (static_cast<std::size_t>(i) < machines.placed.size()) instances += machines.placed[i].here;
        for (UiLink<Task>* t = node->tasks.list().get_head(); t; t = t->next) {
            Task* task = t->elem;
            if (!task || (s->mode == 1 && task->taskType == Task::TASK_MASTER)) continue;
            if (QwResourceReq* r = task->getResourceReq(name)) add(r->value, instances);
        }
    }
    return total;
}

std::string negotiator_message(QwqStep* st) {
    Step* s = st->lib_step;
    if (!s) return "\n";
    const unsigned f = static_cast<unsigned>(s->_flags);
    const std::string user = st->job ? st->job->owner : "";
    const std::string group = s->stepVars() ? s->stepVars()->group.chars() : "";
    const std::string cls = st->class_name;
    struct Reason {
        int bit;
        int number;
        const char* text;
        int args;  // 0 none, 1 user, 2 group, 3 user+class, 4 user+group, 5 class
    };
    static const Reason notqueued[] = {
        {25, 181, "The Qwrt_schedd daemon of the machine that schedules this job step is down.\n", 0},
        {30, 183, "This job step has a dependency which is not yet resolved.\n", 0},
        {5, 717, "User = %1$s has reached the maximum number of job steps allowed in the queue.\n", 1},
        {6, 718, "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n", 2},
        {7, 719, "User = %1$s has reached the maximum number of job steps allowed in the queue for class %2$s.\n", 3},
        {29, 185, "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n", 4},
    };
    static const Reason idle[] = {
        {31, 188, "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n", 0},
        {26, 187, "Class = %1$s has reached the maximum number jobs allowed running.\n", 5},
        {27, 189, "User = %1$s has reached the maximum number jobs allowed running.\n", 1},
        {28, 190, "Group = %1$s has reached the maximum number jobs allowed running.\n", 2},
        {13, 720, "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n", 3},
        {10, 721, "Class = %1$s has reached the maximum number of total tasks allowed running.\n", 5},
        {8, 722, "User = %1$s has reached the maximum number of total tasks allowed running.\n", 1},
        {9, 723, "Group = %1$s has reached the maximum number of total tasks allowed running.\n", 2},
        {11, 724, "User = %1$s has reached the maximum number of total tasks allowed running in class %2$s.\n", 3},
    };
    const Reason* table = nullptr;
    int n = 0;
    if (s->state == 19) {
        table = notqueued;
        n = sizeof notqueued / sizeof notqueued[0];
    } else if (s->state == 0) {
        table = idle;
        n = sizeof idle / sizeof idle[0];
    }
    for (int i = 0; i < n; ++i) {
        if (!(f & (1u << table[i].bit))) continue;
        const char* a = "";
        const char* b = "";
        switch (table[i].args) {
            case 1: a = user.c_str(); break;
            case 2: a = group.c_str(); break;
            case 3: a = user.c_str(); b = cls.c_str(); break;
            case 4: a = user.c_str(); b = group.c_str(); break;
            case 5: a = cls.c_str(); break;
            default: break;
        }
        string out;
        dprintfToBuf(out, 0x82, 14, table[i].number, table[i].text, a, b);
        return out.chars();
    }
    return "\n";
}

// A labelled line of the long listing, "<label>%1$s\n" and the like: the
// value put in place of its one argument without going through printf, as
// the catalogue's default text would print it.  Any other format goes the
// ordinary way.
bool emit_one_argument(const char* format, const char* spec, const char* value, std::size_t value_length) {
    const char* at = std::strstr(format, spec);
    if (!at || std::memchr(format, '%', static_cast<std::size_t>(at - format)) || std::strchr(at + 4, '%'))
        return false;
    std::string line(format, static_cast<std::size_t>(at - format));
    line.append(value, value_length);
    line += at + 4;
    Printer::emit(0x83, line.data(), static_cast<int>(line.size()));
    return true;
}

void L(int number, const char* format, const std::string& value) {
    if (!emit_one_argument(format, "%1$s", value.data(), std::strlen(value.c_str())))
        dprintfx(0x83, 14, number, format, value.c_str());
}
void Ld(int number, const char* format, long long value) {
    const std::string text = std::to_string(static_cast<int>(value));
    if (!emit_one_argument(format, "%1$d", text.data(), text.size()))
        dprintfx(0x83, 14, number, format, static_cast<int>(value));
}

// The torus lines of a torus step: what it asked for (its variables) and
// what it was given (the partition and the control system's job that the
// central manager recorded on the step).
void DisplayTorusLines(Step* s, StepVars* v) {
    const auto count = [](int n) { return n >= 1 ? std::to_string(n) : std::string(); };
    const auto shape = [](int x, int y, int z) {
        if (x < 1) return std::string();
        char buf[48];
        std::snprintf(buf, sizeof buf, "%dx%dx%d", x, y, z);
        return std::string(buf);
    };
    const auto wiring = [](int code, const char* other) {
        return std::string(code == 0 ? "MESH" : code == 1 ? "TORUS" : code == 3 ? "PREFER TORUS" : other);
    };
    const auto joined = [](const Vector<string>& list) {
        std::string text;
        for (int i = 0; i < list.size(); ++i) {
            if (i) text += ",";
            text += list[i].chars();
        }
        return text;
    };
    const bool given = s && s->startTextsView().vxPartitionState >= 0;
    L(692, "     Size Requested: %1$s\n", v ? count(v->vxSize) : "");
    L(693, "     Size Allocated: %1$s\n", given ? count(s->startTextsView().vxSize) : "");
    L(694, "    Shape Requested: %1$s\n", v ? shape(v->vxShape.x, v->vxShape.y, v->vxShape.z) : "");
    L(695, "    Shape Allocated: %1$s\n",
      given ? shape(s->startTextsView().vxShapeX, s->startTextsView().vxShapeY, s->startTextsView().vxShapeZ) : "");
    L(696, "   Wiring Requested: %1$s\n", wiring(v ? v->vxConnection : -1, "Unknown"));
    L(697, "   Wiring Allocated: %1$s\n", wiring(given ? s->startTextsView().vxConnection : -1, ""));
    L(699, "             Rotate: %1$s\n", v && (v->flags & StepVars::vx_rotate) ? "True" : "False");
    L(704, "     Vexmesh Status: %1$s\n",
      s && s->startTextsView().vxJobState >= 0 ? enum_to_string(vx_job_state_t(s->startTextsView().vxJobState)) : "");
    L(700, "     Vexmesh Job Id: %1$s\n", s ? count(s->startTextsView().vxJobId) : "");
    L(703, "Partition Requested: %1$s\n", v ? v->vxPartition.chars() : "");
    L(701, "Partition Allocated: %1$s\n", s ? s->startTextsView().vxPartitionName.chars() : "");
    L(790, " VX Partition State: %1$s\n",
      given ? enum_to_string(vx_partition_state_t(s->startTextsView().vxPartitionState)) : "");
    L(794, "Base Partition List: %1$s\n", s ? joined(s->startTextsView().vxBPList) : "");
    L(793, "     IONodes Per BP: %1$s\n", s ? joined(s->startTextsView().vxIONodesPerBP) : "");
    L(746, "    VX Requirements: %1$s\n", v ? v->vxRequirements.chars() : "");
    L(702, "         Error Text: %1$s\n", s ? s->startTextsView().vxErrorText.chars() : "");
}

// A machine's status in a step as the node section shows it: with a
// scheduling daemon's answer only, a step running on some of its
// machines shown as running there.
std::string machine_state_text(Status* m) {
    if (!schedd_query || !m) return std::string();
    const std::string state = m->stateName();
    return state == "SOME_RUNNING" ? "RUNNING" : state;
}

// A task instance: its machine's name without the domain (a long one cut
// to 47 characters and "-") and its task number.  A machine named by its
// address keeps it whole: the first number alone names no machine.
std::string FormatTaskInstance(const std::string& machine, int task_id) {
    const bool address = !machine.empty() && machine.find_first_not_of("0123456789.") == std::string::npos;
    std::string name = address ? machine : machine.substr(0, machine.find('.'));
    if (name.empty()) name = "null";
    if (name.size() > 48) name = name.substr(0, 47) + "-";
    return name + ":" + std::to_string(task_id);
}

// The node section of a parallel step: each node's statements and counts,
// the machines it was given and, for each task, its instances there.
// The principal the job's owner holds DCE credentials for, as the security
// service says now; empty when it has none.  Asked once per owner.
std::string owner_dce_principal(const std::string& owner) {
    static std::map<std::string, std::string> known;
    auto it = known.find(owner);
    if (it == known.end())
        it = known.emplace(owner, CredDCE::of_user(string(owner.c_str())).usersDceName().chars()).first;
    return it->second;
}

void DisplayNodeSection(QwqStep* st) {
    Step* s = st->lib_step;
    const StepVars* v = s ? s->stepVars() : nullptr;
    dprintfx(0x83, 14, 361, "--------------------------------------------------------------------------------\n");
    if (!s) return;
    const bool blocking = v && v->blockingKind != 0;
    const std::string blocking_text = !v ? "" : v->blockingKind == 1 ? "UNLIMITED" : std::to_string(v->blocking);
    const StepMachines machines = step_machines(s);
    std::size_t k = 0;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next) {
        Node* node = l->elem;
        if (!node) continue;
        std::vector<Status*> on;
        for (int i : machines.by_node[k]) on.push_back(machines.all[static_cast<std::size_t>(i)]);
        const std::vector<int>& at = machines.by_node[k++];
        dprintfx(0x83, 14, 128, "Node\n");
        dprintfx(0x83, 14, 129, "----\n");
        dprintfx(0x83, 15, 6, "%1$s\n", "");
        L(130, "   Name            : %1$s\n", node->name.chars());
        L(131, "   Requirements    : %1$s\n", node->requirements.chars());
        L(132, "   Preferences     : %1$s\n", node->preferences.chars());
        if (blocking) {
            L(358, "   Blocking        : %1$s\n", blocking_text);
            // The step's total tasks, which a blocked node spreads.
            Ld(359, "   Total Tasks     : %1$d\n", v->taskCount);
        } else {
            Ld(133, "   Node minimum    : %1$d\n", node->min_instances);
            Ld(134, "   Node maximum    : %1$d\n", node->max_instances);
        }
        Ld(135, "   Node actual     : %1$d\n", static_cast<long long>(on.size()));
        if (on.empty()) dprintfx(0x83, 14, 138, "   Allocated Hosts :\n");
        for (std::size_t i = 0; i < on.size(); ++i) {
            // A machine's adapters travel with none of its statuses: "-1".
            const std::string name = on[i]->machineName.chars();
            const std::string state = machine_state_text(on[i]);
            if (i == 0)
                dprintfx(0x83, 14, 136, "   Allocated Hosts : %1$s:%2$s:%3$s\n", name.c_str(), state.c_str(), "-1");
            else
                dprintfx(0x83, 14, 137, "                   + %1$s:%2$s:%3$s\n", name.c_str(), state.c_str(), "-1");
        }
        if (st->step_type != 1) continue;
        for (UiLink<Task>* t = node->tasks.list().get_head(); t; t = t->next) {
            Task* task = t->elem;
            if (!task) continue;
            NewLine();
            if (task->taskType == Task::TASK_MASTER) {
                dprintfx(0x83, 14, 307, "   Master Task\n");
                dprintfx(0x83, 14, 308, "   -----------\n");
                dprintfx(0x83, 15, 6, "%1$s\n", "");
                L(142, "      Executable   : %1$s\n", task->executable.chars());
                L(143, "      Exec Args    : %1$s\n", task->execArgs.chars());
            } else {
                dprintfx(0x83, 14, 139, "   Task\n");
                dprintfx(0x83, 14, 140, "   ----\n");
                dprintfx(0x83, 15, 6, "%1$s\n", "");
            }
            // The instances where the starters put them, machine by
            // machine.
            std::vector<std::string> instances;
            for (int m : at) {
                if (static_cast<std::size_t>(m) >= machines.placed.size()) continue;
                const TaskPlacement& p = machines.placed[static_cast<std::size_t>(m)];
                const std::string machine = machines.all[static_cast<std::size_t>(m)]->machineName.chars();
                for (int i = 0; i < p.here; ++i) {
                    const int id = static_cast<std::size_t>(i) < p.ids.size() ? p.ids[i] : p.first + i;
                    instances.push_back(FormatTaskInstance(machine, id));
                }
            }
            L(144, "      Num Task Inst: %1$s\n", std::to_string(instances.size()));
            if (instances.empty()) L(145, "      Task Instance: %1$s\n", "");
            for (const std::string& i : instances) L(145, "      Task Instance: %1$s\n", i);
        }
    }
}

void DisplayStepLong(int, QwqStep* st, int query_mode, Job*) {
    if (!st || !st->job) return;
    Step* s = st->lib_step;
    StepVars* v = s ? s->stepVars() : nullptr;
    QwqJob* j = st->job;
    int active = 0, idle = 0;
    dprintfx(0x83, 14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", st->host.c_str(), st->job_no, st->step_no);
    dprintfx(0x83, 14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n", st->host.c_str(), st->job_no, st->step_no);
    L(11, "           Job Name: %1$s\n", j->job_name);
    L(12, "          Step Name: %1$s\n", st->step_name);
    Ld(13, "  Structure Version: %1$d\n", 10);
    L(14, "              Owner: %1$s\n", j->owner);
    L(15, "         Queue Date: %1$s\n", locale_time(j->queue_date));
    L(16, "             Status: %1$s\n", GetStepStatus(st->state, st->flags, 1, &active, &idle, st->preempt_text));
    L(620, "     Reservation ID: %1$s\n", s ? s->extrasView().reservation_id.chars() : "");
    L(621, "  Requested Res. ID: %1$s\n", s ? s->extrasView().requested_reservation_id.chars() : "");
    L(659, " Scheduling Cluster: %1$s\n", j->scheduling_cluster);
    L(660, " Submitting Cluster: %1$s\n", j->submitting_cluster);
    L(675, "    Sending Cluster: %1$s\n", j->sending_cluster);
    L(661, "  Requested Cluster: %1$s\n", j->requested_cluster);
    L(662, "     Schedd History: %1$s\n", j->schedd_history);
    L(663, "   Outbound Schedds: %1$s\n", j->outbound_schedds);
    L(664, "    Submitting User: %1$s\n", j->submitting_user);
    L(17, "      Dispatch Time: %1$s\n", locale_time(st->dispatch_time));
    const int state = st->state;
    const bool done = state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
    L(19, "    Completion Date: %1$s\n", done ? locale_time(st->completion_date) : "");
    const bool coded = state == 8 || state == 10 || state == 12 || state == 14;
    L(20, "    Completion Code: %1$s\n", coded ? std::to_string(st->completion_code) : "");
    L(691, "        Favored Job: %1$s\n", (st->flags & 0x10000000) ? "Yes" : "No");
    Ld(21, "      User Priority: %1$d\n", st->user_priority);
    Ld(22, "       user_sysprio: %1$d\n", st->user_sysprio);
    Ld(23, "      class_sysprio: %1$d\n", st->class_sysprio);
    Ld(24, "      group_sysprio: %1$d\n", st->group_sysprio);
    if (!schedd_query) {
        Ld(25, "    System Priority: %1$d\n", st->sys_priority);
        Ld(306, "          q_sysprio: %1$d\n", st->q_sysprio);
        Ld(635, " Previous q_sysprio: %1$d\n", st->previous_q_sysprio);
    } else {
        dprintfx(0x83, 14, 591, "    System Priority:\n");
        dprintfx(0x83, 14, 592, "          q_sysprio: \n");
        dprintfx(0x83, 14, 634, " Previous q_sysprio: \n");
    }
    static const char* const notes[] = {"Always", "Error", "Start", "Never", "Complete"};
    const int note = v ? v->notification : -1;
    L(26, "      Notifications: %1$s\n", note >= 0 && note <= 4 ? notes[note] : "");
    L(28, " Virtual Image Size: %1$s\n", v ? limit_text(v->imageSize * 1024, 'b') : "");
    const int lp = v ? v->largePage : 0;
    L(597, "         Large Page: %1$s\n", lp == 1 ? "Y" : (lp == 2 ? "M" : "N"));
    const int vflags = v ? v->flags : 0;
    L(745, "         Coschedule: %1$s\n", (vflags & StepVars::coschedule) ? "yes" : "no");
    const int smt = v ? v->smt : 2;
    L(748, "       SMT required: %1$s\n", smt == 0 ? "no" : (smt == 1 ? "yes" : "as_is"));
    const bool ckptgrid = v && (v->flags & StepVars::ckptgridJob);
    L(750, "       Ckptgrid Job: %1$s\n", ckptgrid ? "yes" : "no");
    if (ckptgrid) Ld(751, "     Ckptgrid JobID: %1$d\n", ckptgrid_job_id(s));
    const int ck = v ? v->checkpoint : 0;
    L(427, "     Checkpointable: %1$s\n", ck == 3 ? "yes" : (ck == 5 ? "interval" : "no"));
    L(416, "    Ckpt Start Time: %1$s\n", locale_time(s ? s->extrasView().ckptStartTime : 0));
    L(417, "Good Ckpt Time/Date: %1$s\n", "");
    Ld(418, "   Ckpt Elapse Time: %1$d seconds\n", 0);
    L(419, "Fail Ckpt Time/Date: %1$s\n", "");
    Ld(420, "    Ckpt Accum Time: %1$d seconds\n", 0);
    std::string prefix;
    const std::string dir = v ? v->ckptDir.chars() : "";
    const std::string file = v ? v->ckptFile.chars() : "";
    if (!dir.empty() && (file.empty() || file[0] != '/')) prefix = dir.back() == '/' ? dir : dir + "/";
    if (ckptgrid)
        dprintfx(0x83, 14, 749, "  Checkpoint SubDir: %1$s%2$s\n", prefix.c_str(), file.c_str());
    else
        dprintfx(0x83, 14, 421, "    Checkpoint File: %1$s%2$s\n", prefix.c_str(), file.c_str());
    L(677, "   Ckpt Execute Dir: %1$s\n", v ? v->ckptExecuteDir.chars() : "");
    L(512, "  Restart From Ckpt: %1$s\n", (vflags & StepVars::restart_from_ckpt) ? "yes" : "no");
    L(422, " Restart Same Nodes: %1$s\n", (vflags & StepVars::restart_on_same_nodes) ? "yes" : "no");
    L(30, "            Restart: %1$s\n", (vflags & StepVars::restart) ? "yes" : "no");
    L(622, "        Preemptable: %1$s\n", !s || s->isPreemptable() ? "yes" : "no");
    Ld(623, " Preempt Wait Count: %1$d\n", s ? s->startTextsView().preempt_wait_list.size() : 0);
    L(31, "     Hold Job Until: %1$s\n", locale_time(v ? v->startdate : 0));
    L(795, "     User Hold Time: %1$s\n", limit_text(st->user_hold_time, 't'));
    L(706, "               RSet: %1$s\n", rset_text(s));
    L(707, "Mcm Affinity Option: %1$s\n", mcm_affinity_text(s));
    L(784, "      Task Affinity: %1$s\n", "");
    Ld(785, "      Cpus Per Core:  %1$d\n", 0);
    Ld(792, "   Parallel Threads:  %1$d\n", 0);
    if (st->step_type == 0 || st->step_type == 4) {
        // The first task of the first node.
        Task* task = nullptr;
        if (s) {
            UiLink<Node>* nc = nullptr;
            if (Node* n = s->nodes.list().next(nc)) {
                UiLink<Task>* tc = nullptr;
                task = n->tasks.list().next(tc);
            }
        }
        L(32, "                Cmd: %1$s\n", task ? task->executable.chars() : "");
        L(33, "               Args: %1$s\n", task ? task->execArgs.chars() : "");
    }
    // Only a scheduling daemon's answer carries the environment.
    std::string env;
    if (query_mode == 2 && v && v->envRef.envStrings)
        for (int i = 0; i < v->envRef.envStrings->size(); ++i) env += std::string((*v->envRef.envStrings)[i].chars()) + ";";
    L(34, "                Env: %1$s\n", env);
    L(35, "                 In: %1$s\n", v ? v->inputFile.chars() : "");
    L(36, "                Out: %1$s\n", v ? v->outputFile.chars() : "");
    L(37, "                Err: %1$s\n", v ? v->errorFile.chars() : "");
    L(38, "Initial Working Dir: %1$s\n", v ? v->initialDir.chars() : "");
    L(39, "         Dependency: %1$s\n", s ? s->dependency.chars() : "");
    if (s && !s->extrasView().taskGeometry.empty())
        L(356, "      Task_geometry: %1$s\n", s->extrasView().taskGeometry.chars());
    L(357, "          Resources: %1$s\n", task_resources_text(s));
    L(772, "     Node Resources: %1$s\n", node_resources_text(s));
    if (st->step_type == 0 || st->step_type == 4) {
        Node* first = first_node(s);
        L(40, "       Requirements: %1$s\n", first ? first->requirements.chars() : "");
        L(41, "        Preferences: %1$s\n", first ? first->preferences.chars() : "");
    }
    static const char* const types[] = {"Serial", "General Parallel", "PVM3", "", "Vexmesh"};
    std::string type = st->step_type == 1 && st->mpich ? "MPICH Parallel"
                       : st->step_type >= 0 && st->step_type <= 4 ? types[st->step_type]
                                                                   : "";
    if (st->job->lib_job && st->job->lib_job->jobType == 1) type += " (Interactive)";
    L(42, "          Step Type: %1$s\n", type);
    if (st->step_type == 0) {
        L(43, "     Min Processors: %1$s\n", "");
        L(44, "     Max Processors: %1$s\n", "");
    }
    if (st->step_type == 4) DisplayTorusLines(s, v);
    if (st->step_type == 0) L(45, "     Allocated Host: %1$s\n", st->hosts.empty() ? "" : st->hosts[0]);
    const int usage = s ? s->nodeUsage : 0;
    L(337, "         Node Usage: %1$s\n", usage == 4 ? "slice_not_shared" : (usage == 3 ? "not_shared" : "shared"));
    L(46, "    Submitting Host: %1$s\n", j->submit_host);
    L(651, "        Schedd Host: %1$s\n", j->schedd_host);
    // The job's key in its scheduling daemon's queue is its number there.
    char key[16] = "";
    if (schedd_query && j->lib_job) std::snprintf(key, sizeof key, "%06d", static_cast<int>(j->lib_job->number));
    L(665, "      Job Queue Key: %1$s\n", key);
    L(47, "        Notify User: %1$s\n", v ? v->notifyUser.chars() : "");
    L(48, "              Shell: %1$s\n", v ? v->shell.chars() : "");
    L(49, "  Queuewright Group: %1$s\n", v ? v->group.chars() : "");
    L(50, "              Class: %1$s\n", st->class_name);
    struct LimitLine {
        int number;
        const char* format;
        QwLimit* limit;
        bool hard;
        char kind;
    };
    const LimitLine limits[] = {
        {424, "    Ckpt Hard Limit: %1$s\n", v ? &v->ckptTimeLimit : nullptr, true, 't'},
        {426, "    Ckpt Soft Limit: %1$s\n", v ? &v->ckptTimeLimit : nullptr, false, 't'},
        {52, "     Cpu Hard Limit: %1$s\n", v ? &v->cpuLimit : nullptr, true, 't'},
        {54, "     Cpu Soft Limit: %1$s\n", v ? &v->cpuLimit : nullptr, false, 't'},
        {56, "    Data Hard Limit: %1$s\n", v ? &v->dataLimit : nullptr, true, 'b'},
        {58, "    Data Soft Limit: %1$s\n", v ? &v->dataLimit : nullptr, false, 'b'},
        {774, "      As Hard Limit: %1$s\n", v ? &v->asLimit : nullptr, true, 'b'},
        {775, "      As Soft Limit: %1$s\n", v ? &v->asLimit : nullptr, false, 'b'},
        {776, "   Nproc Hard Limit: %1$s\n", v ? &v->nprocLimit : nullptr, true, 'u'},
        {777, "   Nproc Soft Limit: %1$s\n", v ? &v->nprocLimit : nullptr, false, 'u'},
        {778, " Memlock Hard Limit: %1$s\n", v ? &v->memlockLimit : nullptr, true, 'b'},
        {779, " Memlock Soft Limit: %1$s\n", v ? &v->memlockLimit : nullptr, false, 'b'},
        {780, "   Locks Hard Limit: %1$s\n", v ? &v->locksLimit : nullptr, true, 'u'},
        {781, "   Locks Soft Limit: %1$s\n", v ? &v->locksLimit : nullptr, false, 'u'},
        {782, "  Nofile Hard Limit: %1$s\n", v ? &v->nofileLimit : nullptr, true, 'u'},
        {783, "  Nofile Soft Limit: %1$s\n", v ? &v->nofileLimit : nullptr, false, 'u'},
        {60, "    Core Hard Limit: %1$s\n", v ? &v->coreLimit : nullptr, true, 'b'},
        {62, "    Core Soft Limit: %1$s\n", v ? &v->coreLimit : nullptr, false, 'b'},
        {64, "    File Hard Limit: %1$s\n", v ? &v->fileLimit : nullptr, true, 'b'},
        {66, "    File Soft Limit: %1$s\n", v ? &v->fileLimit : nullptr, false, 'b'},
        {68, "   Stack Hard Limit: %1$s\n", v ? &v->stackLimit : nullptr, true, 'b'},
        {70, "   Stack Soft Limit: %1$s\n", v ? &v->stackLimit : nullptr, false, 'b'},
        {72, "     Rss Hard Limit: %1$s\n", v ? &v->rssLimit : nullptr, true, 'b'},
        {74, "     Rss Soft Limit: %1$s\n", v ? &v->rssLimit : nullptr, false, 'b'},
        {76, "Step Cpu Hard Limit: %1$s\n", v ? &v->stepCpuLimit : nullptr, true, 't'},
        {78, "Step Cpu Soft Limit: %1$s\n", v ? &v->stepCpuLimit : nullptr, false, 't'},
        {80, "Wall Clk Hard Limit: %1$s\n", v ? &v->wallClockLimit : nullptr, true, 't'},
        {82, "Wall Clk Soft Limit: %1$s\n", v ? &v->wallClockLimit : nullptr, false, 't'},
    };
    for (const LimitLine& l : limits)
        L(l.number, l.format, l.limit ? limit_text(l.hard ? l.limit->hard : l.limit->soft, l.kind) : "");
    L(83, "            Comment: %1$s\n", v ? v->comment.chars() : "");
    L(84, "            Account: %1$s\n", v ? v->account.chars() : "");
    L(85, "         Unix Group: %1$s\n", j->unix_group);
    if (DCE_is_inuse) L(411, "      DCE Principal: %1$s\n", owner_dce_principal(j->owner).c_str());
    if (st->step_type == 1 && schedd_query) Ld(86, " User Space Windows: %1$d\n", st->user_space_windows);
    dprintfx(0x83, 14, 89, "Negotiator Messages: %1$s", negotiator_message(st).c_str());
    L(616, "      Bulk Transfer: %1$s\n", s && (s->_flags & 0x1000) ? "Yes" : "No");
    const long long rcxt = step_rcxt_blocks(s);
    if (rcxt >= 0)
        dprintfx(0x83, 14, 498, "   Step rCxt Blocks: %1$lld\n", rcxt);
    else
        L(497, "Step Adapter Memory: %1$s\n", limit_text(0, 'b'));
    L(208, "Adapter Requirement: %1$s\n", FormatAdapterReqList(s));
    const StepMachines machines = step_machines(s);
    Ld(412, "          Step Cpus: %1$d\n",
       std::min<int64_t>(step_consumable_used(s, machines, "ConsumableCpus"), INT32_MAX));
    L(495, "Step Virtual Memory: %1$s\n",
      limit_text(step_consumable_used(s, machines, "ConsumableVirtualMemory"), 'b'));
    L(496, "   Step Real Memory: %1$s\n", limit_text(step_consumable_used(s, machines, "ConsumableMemory"), 'b'));
    // The job's cluster files ("local remote" each).
    if (const Job::ClusterRequest* c = st->job->lib_job ? st->job->lib_job->clusterView() : nullptr) {
        for (int i = 0; i < c->inputFiles.size(); ++i)
            L(0, " Cluster Input File: %1$s\n", c->inputFiles[i].chars());
        for (int i = 0; i < c->outputFiles.size(); ++i)
            L(0, "Cluster Output File: %1$s\n", c->outputFiles[i].chars());
    }
    if (query_mode == 2 && st->usage) {
        const QwqUsage& u = *st->usage;
        dprintfx(0x83, 14, 90, "--------------- Detail for %s.%d.%d ---------------\n", st->host.c_str(), st->job_no,
                 st->step_no);
        L(91, "       Running Host: %1$s\n", u.running_host);
        dprintfx(0x83, 14, 92, "      Machine Speed: %1$f\n", u.machine_speed);
        display_rusage_starter(u.starter_usage);
        display_rusage_step(u.step_usage);
    }
    if (st->step_type == 1 || st->step_type == 2) DisplayNodeSection(st);
    NewLine();
}

// ---- the custom listings -f and -r ----

// The category codes of -f and -r, by bit number (bit 7 has none).
const char* const kFormatCodes[32] = {"jn", "sn", "id", "o",  "st", "dq", "dd", nullptr, "dc", "dh", "cc",
                                      "p",  "is", "jt", "nh", "nw", "c",  "gl", "gu",   "a",  "h",  "R",
                                      "X",  "Xs", "Xk", "Xu", "Xf", "fj", "VX", "PT",   "BB", "BS"};
// Whether -W widens the column of a bit number to its values.
const bool kFormatWidened[32] = {true,  true,  true,  true,  false, false, false, false, false, false, false,
                                 false, false, false, false, false, true,  true,  true,  true,  true,  true,
                                 true,  true,  true,  true,  true,  false, false, false, true,  false};

int bit_number(int bit) {
    for (int n = 0; n < 32; ++n)
        if (static_cast<uint32_t>(bit) == (1u << n)) return n;
    return -1;
}

int CheckUserFormat(const char* code, int* selected, int count, int* bit) {
    for (int n = 0; n < 32; ++n) {
        if (!kFormatCodes[n] || std::strcmp(kFormatCodes[n], code) != 0) continue;
        const int b = static_cast<int>(1u << n);
        *bit = b;
        for (int i = 0; i < count; ++i)
            if (selected[i] == b) return -2;
        return 0;
    }
    *bit = -1;
    return -1;
}

// The category words from the cursor on: 0 with every word good, -1 for
// an empty list or a bad word (each bad word gets its message).  At most
// 32 words are taken; a further word is refused as a duplicate, since 32
// words name every category.
int GetUserFormatList(char*** cursor, int* selected, int* count) {
    return read_format_categories(cursor, selected, count, CheckUserFormat);
}

// A date of the custom listings: month, day, hour and minute, with the
// year in the raw form; empty for 0 or below.
std::string CreateTimeString(long when, int form) {
    if (when <= 0) return std::string();
    const time_t t = when;
    tm lt{};
    localtime_r(&t, &lt);
    char buf[64];
    if (form == 1)
        std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_year + 1900,
                      lt.tm_hour, lt.tm_min);
    else
        std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
    return buf;
}

bool finished_state(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
bool coded_state(int state) { return state == 8 || state == 10 || state == 12 || state == 14; }

// The value of one category of a step; raw: the -r form.
std::string format_value(int n, QwqStep* st, bool raw) {
    QwqJob* j = st->job;
    int active = 0, idle = 0;
    switch (n) {
        case 0: return j->job_name;
        case 1: return st->step_name;
        case 2:
            if (raw) return st->host + "." + std::to_string(st->job_no) + "." + std::to_string(st->step_no);
            return CreateIdString(st, 24, 18, 5);
        case 3: return j->owner;
        case 4: return GetStepStatus(st->state, st->flags, raw ? 8 : 4, &active, &idle, st->preempt_text);
        case 5: return CreateTimeString(j->queue_date, raw);
        case 6: return CreateTimeString(st->dispatch_time, raw);
        case 8: return finished_state(st->state) ? CreateTimeString(st->completion_date, raw) : std::string();
        case 9: return CreateTimeString(st->hold_until, raw);
        case 10:
            if (!coded_state(st->state)) return std::string();
            return std::to_string(raw ? st->completion_code : z_imax(st->completion_code, 999));
        case 11: return std::to_string(raw ? st->user_priority : z_imax(st->user_priority, 999));
        case 12: {
            char buf[64];
            if (raw || st->image_size < 100000000000LL)
                std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(st->image_size));
            else
                std::snprintf(buf, sizeof buf, "%.3e", static_cast<double>(st->image_size));
            return buf;
        }
        case 13:
            switch (st->step_type) {
                case 0: return raw ? "Serial" : "SER";
                case 1: return raw ? (st->mpich ? "MPICH Parallel" : "General Parallel") : "PAR";
                case 2: return "PVM3";
                default: return std::string();
            }
        case 14: {
            const int count = static_cast<int>(st->hosts.size());
            if (raw) return count < 1 ? "0" : std::to_string(count);
            return std::to_string(z_imax(count, 9999));
        }
        case 15: return std::to_string(raw ? st->user_space_windows : z_imax(st->user_space_windows, 9999));
        case 16: return st->class_name;
        case 17: return st->group;
        case 18: return j->unix_group;
        case 19: return st->account;
        case 20: {
            GetStepStatus(st->state, st->flags, 4, &active, &idle, st->preempt_text);
            if (st->hosts.empty() || st->hosts[0].empty()) return std::string();
            if (active) return raw ? st->hosts[0] : trim_domain(st->hosts[0]);
            if (idle) return "(alloc)";
            return std::string();
        }
        case 21:
            if (raw || W_option || st->reservation_id.size() <= 24) return st->reservation_id;
            return st->reservation_id.substr(0, 23) + "-";
        case 27: return (st->flags & 0x10000000) ? "Yes" : "No";
        // The torus step's control-system job state and partition state
        // (the first two letters of their names), partition and size.
        case 28:
        case 29:
        case 30:
        case 31: {
            if (st->step_type != 4) return std::string();
            if (n == 30) return st->vx_partition;
            if (n == 31) return st->vx_size != 0 ? std::to_string(st->vx_size) : std::string();
            if (st->vx_partition.empty()) return std::string();
            const int state = n == 28 ? st->vx_job_state : st->vx_partition_state;
            if (state < 0) return std::string();
            const char* name = n == 28 ? enum_to_string(vx_job_state_t(state))
                                       : enum_to_string(vx_partition_state_t(state));
            return std::string(name).substr(0, 2);
        }
        // The job's multicluster record.
        case 22: return j->scheduling_cluster;
        case 23: return j->submitting_cluster;
        case 24: return j->requested_cluster;
        case 25: return j->submitting_user;
        case 26: return j->sending_cluster;
        default: return std::string();
    }
}

// The fields a custom listing of the selected categories reads: the
// job's steps, each step's identifier, state and flags (its state code,
// favoured mark and hold codes), and what each category shows.
void custom_fields(const int* selected, int count, Vector<int>& fields) {
    std::vector<int> want = {31008, 40001, 40005, 40009, 40022, 40028};
    auto vars = [&](int f) {
        want.push_back(40045);
        want.push_back(f);
    };
    for (int i = 0; i < count; ++i) {
        switch (bit_number(selected[i])) {
            case 0:
                want.push_back(31001);
                want.push_back(31009);
                break;
            case 1: want.push_back(40002); break;
            case 3: want.push_back(31006); break;
            case 5: want.push_back(31005); break;
            case 6: want.push_back(40003); break;
            case 8: want.push_back(40034); break;
            case 9: vars(45023); break;
            case 10: want.push_back(40033); break;
            case 11:
                want.push_back(40011);
                vars(45024);
                break;
            case 12: vars(45011); break;
            case 13:
                want.push_back(40010);
                vars(45032);
                break;
            case 14:
            case 20:
                want.push_back(40116);
                want.push_back(40201);
                break;
            case 16: vars(45007); break;
            case 17: vars(45017); break;
            case 18: want.push_back(31016); break;
            case 22: want.push_back(31018); break;
            case 23: want.push_back(31019); break;
            case 24: want.push_back(31021); break;
            case 25: want.push_back(31024); break;
            case 26: want.push_back(31020); break;
            case 19: vars(45001); break;
            case 21: want.push_back(40031); break;
            case 28:
            case 29:
            case 30:
            case 31:
                for (int f : {40010, 40042, 40046, 40048, 40049}) want.push_back(f);
                break;
            default: break;
        }
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    for (int f : want) fields.insert(f);
}

void Display_F_Format(int mode, QwqStep* step, int* selected, int count) {
    if (mode == 1 || mode == 2) {
        std::string line;
        for (int i = 0; i < count; ++i) {
            const int n = bit_number(selected[i]);
            if (i) line += ' ';
            if (n < 0) continue;
            DISPLAY_RECORD* r = &dispRecs[23 + n];
            if (mode == 1) {
                resize_disp_rec(r, r->header);
                append_with_width(line, r, r->header, 0);
            } else {
                string run;
                print_separator(run, r, "-");
                line += run.chars();
            }
        }
        print_line(line);
        return;
    }
    if (!step) return;
    std::string line;
    for (int i = 0; i < count; ++i) {
        const int n = bit_number(selected[i]);
        if (mode == 4 && i) line += ' ';
        if (n < 0) continue;
        DISPLAY_RECORD* r = &dispRecs[23 + n];
        const std::string value = format_value(n, step, false);
        if (W_option && kFormatWidened[n]) resize_disp_rec(r, value.c_str());
        if (mode == 4) append_with_width(line, r, value.c_str(), 0);
    }
    if (mode == 4) print_line(line);
}

// One step's raw line, without its newline.
std::string Make_R_Line(QwqStep* step, int* selected, int count) {
    std::string line;
    for (int i = 0; i < count; ++i) {
        const int n = bit_number(selected[i]);
        if (n >= 0) line += format_value(n, step, true);
        line += '!';
    }
    if (!line.empty()) line.pop_back();
    return line;
}

void Display_R_Format(QwqStep* step, int* selected, int count) {
    if (!step) return;
    print_line(Make_R_Line(step, selected, count));
}

// ---- the driver of one query ----

void count_step(QwqStep* s, int& total, int& waiting, int& pending, int& running, int& held, int& preempted) {
    switch (s->state) {
        case 0:
        case 15:
            ++total;
            if (s->flags & (0x4 | 0x8))
                ++held;
            else
                ++waiting;
            break;
        case 1:
        case 2:
        case 21:
        case 22:
            ++total;
            ++pending;
            break;
        case 3:
            ++total;
            ++running;
            break;
        case 17:
        case 18:
        case 19:
            ++total;
            ++held;
            break;
        case 20:
            ++total;
            ++preempted;
            break;
        default:
            break;
    }
}

void footer(int total, int waiting, int pending, int running, int held, int preempted) {
    if (query_all_jobs)
        dprintfx(0x83, 14, 506,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 total, waiting, pending, running, held, preempted);
    else
        dprintfx(0x83, 14, 590,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 total, waiting, pending, running, held, preempted);
}

// ---- the scheduling analysis of -s ----

void Print_QWQDS_SimpleBanner(QwqStep* st) {
    NewLine();
    dprintfx(0x83, 14, 574, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n", st->host.c_str(), st->job_no,
             st->step_no);
}

void print_state_line(QwqStep* st) {
    int active = 0, idle = 0;
    dprintfx(3, "Step state                       : %s\n",
             GetStepStatus(st->state, st->flags, 1, &active, &idle, st->preempt_text));
}

void ShowNonWaitingDiag(QwqStep* st) {
    if (!st) return;
    print_state_line(st);
    dprintfx(0x83, 14, 177,
             "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
             "this job step has not been started.\n");
}

void ShowDeferredDiag(QwqStep* st) {
    if (!st) return;
    print_state_line(st);
    const Step* s = st->lib_step;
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
    if (!st || !st->lib_step) return -1;
    print_state_line(st);
    Step* s = st->lib_step;
    const unsigned f = static_cast<unsigned>(s->_flags);
    const bool flagged = f & ((1u << 25) | (1u << 30) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 29));
    const Vector<string>& waits = s->startTextsView().preempt_wait_list;
    const int waits_on = waits.size();
    if (!flagged && waits_on == 0) return 0;
    const std::string reason = negotiator_message(st);
    if (reason != "\n") {
        dprintfx(3, "%s", reason.c_str());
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

void waiting_analysis(QwqStep* st, bool external_scheduler) {
    Step* s = st->lib_step;
    if (external_scheduler) {
        NewLine();
        dprintfx(0x83, 14, 683,
                 "The configuration keyword SCHEDULER_TYPE is set to API. qwq -s analysis may not be able to provide "
                 "valid diagnostic information when an External Scheduler is used.\n");
        NewLine();
    }
    const std::string messages = s ? s->getMessages().chars() : "";
    NegotiatorFlagCheck(st);
    if (messages.empty()) {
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
    if (s->topDog)
        dprintfx(3, "Top dog estimated start time     : %s\n", locale_time(s->estimatedStartTime()).c_str());
    dprintfx(3, "\n%s\n", messages.c_str());
}

// The named jobs and steps, each with why it has not started; with -l each
// step's long listing first.  With remote_cluster (another cluster of
// the multicluster, that QW_CLUSTER_LIST names) the steps are those its
// central manager holds.  Answers the exit code.
int Process_QWQDS_Query(QwQueryJobs* query, bool long_form, const std::string& remote_cluster = std::string()) {
    const QwCluster* cluster = ApiProcess::theApiProcess->config();
    const bool external_scheduler = cluster && cluster->Sched_Type == 2;
    int count = 0, error = 0;
    Job* job = query->getObjs(QW_CM, activeCM, &count, &error);
    if (!job && error < 0 && error != -6) {
        if (remote_cluster.empty()) {
            dprintfx(0x83, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Qwrt_negotiator", activeCM ? activeCM : "");
        } else {
            if (!query->remoteReason().empty()) dprintfx(3, "%s: %s\n", MyName, query->remoteReason().c_str());
            dprintfx(0x83, 15, 154,
                     "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                     MyName, "Qwrt_negotiator", remote_cluster.c_str());
        }
        return 1;
    }
    if (!job || count == 0) {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        return 0;
    }
    for (int n = 0; n < count && job; ++n, job = query->nextObj()) {
        QwqJob* j = Create_QWQ_JOB(job);
        for (QwqStep* st : j->steps) {
            if (!st) break;
            const bool waiting = st->state == 0 || st->state == 18 || st->state == 19;
            if (long_form) DisplayStepLong(4, st, 4, job);
            Print_QWQDS_SimpleBanner(st);
            if (!waiting)
                ShowNonWaitingDiag(st);
            else if (st->state == 18)
                ShowDeferredDiag(st);
            else
                waiting_analysis(st, external_scheduler);
        }
        Free_QWQ_JOB(j);
    }
    return 0;
}

// ---- workload statistics of running steps ----

// One machine's statistics under its name; -1 for no statistics.
int DisplayRgxStatInfo(const char* host, const RgxStat* st) {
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

void no_job_status() { dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

void startd_exchange_failed(const char* host) {
    dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Qwrt_startd", host ? host : "");
    set_rc(1);
}

void not_enforced(const char* host) {
    dprintfx(0x83, 14, 403, "%1$s", host ? host : "");
    dprintfx(3, ":\n");
    dprintfx(0x83, 14, 437, "\tConsumable Resources are not being enforced.\n");
}

// -w with -h and one step id: that step's statistics on that host.
int ProcessRgxStat(char** hosts, char** steps) {
    std::unique_ptr<QwQueryRgxStat> q(new QwQueryRgxStat);
    const char* host = hosts && hosts[0] ? hosts[0] : "";
    const char* step = steps && steps[0] ? steps[0] : "";
    q->setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
    int count = 0, code = 0;
    const RgxStat* st = q->getObjs(QW_STARTD, host, &count, &code);
    if (!st) {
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
    if (error != QW_API_OK && error != RGX_STAT_NOTHING) {
        dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 MyName, "Qwrt_negotiator", activeCM ? activeCM : "");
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
                q->freeObjs();
            }
            q->resetRequest();
        }
    }
    if (!found) no_job_status();
    return 0;
}

// jobs: the listing's records, in the order of the answer; each job's
// library record is there too for the long listing.
// What the standard listing keeps of the steps of an answer once their
// rows are made (its records are freed as each job is done): the footer's
// counts, and what DisplayJobInfo would print of them before the header.
struct CountedSteps {
    std::size_t jobs = 0;
    bool any_listed = false;  // a step of a known state: the header goes out
    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
    struct Unknown {
        std::string host;
        int job_no, step_no, state;
    };
    std::vector<Unknown> unknown;  // with -D only

    void count(const QwqJob* j) {
        ++jobs;
        for (QwqStep* s : j->steps) {
            if (s->state > 22) {
                if (Cmd_Debug) unknown.push_back(Unknown{s->host, s->job_no, s->step_no, s->state});
                continue;
            }
            any_listed = true;
            count_step(s, total, waiting, pending, running, held, preempted);
        }
    }
};

// The standard listing of counted steps whose rows are made already, as
// DisplayJobInfo prints it.
void DisplayCountedSteps(const CountedSteps& c, int query_mode) {
    for (const CountedSteps::Unknown& u : c.unknown)
        dprintfx(3, "Status of job step %s.%d.%d can not be determined. Status = %d\n", u.host.c_str(), u.job_no,
                 u.step_no, u.state);
    if (c.any_listed) {
        DisplayStepStandard(1, nullptr, query_mode);
        DisplayStepStandard(2, nullptr, query_mode);
    }
    if (!query_status_lines.empty()) DisplayQueryStatusLines();
    TotalJobSteps_qwqx += c.total;
    WaitingJobSteps_qwqx += c.waiting;
    PendingJobSteps_qwqx += c.pending;
    RunningJobSteps_qwqx += c.running;
    HeldJobSteps_qwqx += c.held;
    PreemptedJobSteps_qwqx += c.preempted;
    NewLine();
    footer(c.total, c.waiting, c.pending, c.running, c.held, c.preempted);
}

void DisplayJobInfo(const std::vector<QwqJob*>& jobs, int display_mode, int query_mode, int* fields = nullptr,
                    int field_count = 0) {
    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
    for (QwqJob* j : jobs) {
        Job* job = j->lib_job;
        for (QwqStep*& s : j->steps) {
            if (!s) continue;
            if (first_trip) {
                first_trip = 0;
                if (display_mode == 1 && !::getpwuid(::getuid())) {
                    dprintfx(0x83, 2, 77, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                             static_cast<int>(::getuid()));
                    std::exit(1);
                }
            }
            if (s->state > 22) {
                if (Cmd_Debug)
                    dprintfx(3, "Status of job step %s.%d.%d can not be determined. Status = %d\n", s->host.c_str(),
                             s->job_no, s->step_no, s->state);
                if (s->lib_step) s->lib_step->rel_ref("Create_QWQ_JOB");
                delete s;
                s = nullptr;
                continue;
            }
            count_step(s, total, waiting, pending, running, held, preempted);
            if (display_mode == 1)
                DisplayStepLong(4, s, query_mode, job);
            else if (display_mode == 8)
                Display_R_Format(s, fields, field_count);
            else if (display_mode == 4 && W_option)
                Display_F_Format(8, s, fields, field_count);
            else if (display_mode == 2 && W_option)
                DisplayStepStandard(8, s, query_mode);
        }
    }
    if (display_mode == 4) {
        first_trip = 1;
        for (QwqJob* j : jobs)
            for (QwqStep* s : j->steps) {
                if (!s) continue;
                if (first_trip) {
                    first_trip = 0;
                    Display_F_Format(1, nullptr, fields, field_count);
                    Display_F_Format(2, nullptr, fields, field_count);
                }
                Display_F_Format(4, s, fields, field_count);
            }
    }
    if (display_mode == 2) {
        first_trip = 1;
        for (QwqJob* j : jobs)
            for (QwqStep* s : j->steps) {
                if (!s) continue;
                if (first_trip) {
                    first_trip = 0;
                    DisplayStepStandard(1, nullptr, query_mode);
                    DisplayStepStandard(2, nullptr, query_mode);
                }
                if (!status_lines_ready) DisplayStepStandard(4, s, query_mode);
            }
    }
    if (!query_status_lines.empty()) DisplayQueryStatusLines();
    TotalJobSteps_qwqx += total;
    WaitingJobSteps_qwqx += waiting;
    PendingJobSteps_qwqx += pending;
    RunningJobSteps_qwqx += running;
    HeldJobSteps_qwqx += held;
    PreemptedJobSteps_qwqx += preempted;
    if (display_mode != 8 && query_mode != 2) {
        NewLine();
        footer(total, waiting, pending, running, held, preempted);
    }
}

// ---- the scheduling daemons of -x ----

// One scheduling daemon to ask, with the named jobs and steps it holds
// (both empty: ask for everything the selectors take).
struct SCHEDD_RECORD {
    std::string host;
    std::vector<std::string> job_list, step_list;
};

void add_unique(std::vector<std::string>& list, const std::string& text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

std::vector<std::string> words_of(char** list) {
    std::vector<std::string> out;
    for (int i = 0; list && list[i]; ++i) out.push_back(list[i]);
    return out;
}

SCHEDD_RECORD& record_of(std::vector<SCHEDD_RECORD>& records, const std::string& host) {
    for (SCHEDD_RECORD& r : records)
        if (r.host == host) return r;
    records.push_back(SCHEDD_RECORD{host, {}, {}});
    return records.back();
}

// The daemons to ask: for named jobs and steps, the daemons the central
// manager says hold them (a name it does not know is left out); else one
// record per host (this machine when none is named).
std::vector<SCHEDD_RECORD> CreateScheddRecords(char** jobs, char** steps, const std::vector<std::string>& hosts) {
    std::vector<SCHEDD_RECORD> records;
    if (jobs || steps) {
        QwQueryJobs q;
        if (jobs) q.setRequest(0x2, jobs, 0, 0);
        if (steps) q.setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
        q.setTransactionCode(147);
        int count = 0, error = 0;
        Job* job = q.getObjs(QW_CM, nullptr, &count, &error);
        if (!job && error < 0 && error != -6) {
            dprintfx(0x83, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
                     "Qwrt_negotiator", ApiProcess::theApiProcess->centralManager().chars());
            std::exit(1);
        }
        std::map<std::string, std::string> holder;
        for (; job; job = q.nextObj()) holder.emplace(job->name().chars(), job->scheddHost.chars());
        for (const std::string& name : words_of(jobs)) {
            auto it = holder.find(name);
            if (it != holder.end()) add_unique(record_of(records, it->second).job_list, name);
        }
        for (const std::string& name : words_of(steps)) {
            const std::size_t dot = name.rfind('.');
            auto it = holder.find(dot == std::string::npos ? name : name.substr(0, dot));
            if (it != holder.end()) add_unique(record_of(records, it->second).step_list, name);
        }
        return records;
    }
    if (hosts.empty()) {
        records.push_back(SCHEDD_RECORD{ApiProcess::theApiProcess->hostName().chars(), {}, {}});
        return records;
    }
    for (const std::string& h : hosts) records.push_back(SCHEDD_RECORD{h, {}, {}});
    return records;
}

// The machines whose scheduling daemon is not down; answers their number,
// 0 when the central manager knows no machine, -1 when it answered -6.
int getActiveScheddList(std::vector<std::string>& names) {
    QwQueryMachines q;
    const int rc = q.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
    if (rc < 0) {
        if (Cmd_Debug) dprintfx(3, "QwQueryMachines::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, error = 0;
    QwMachine* m = q.getObjs(QW_CM, activeCM, &count, &error);
    if (!m) {
        if (error < 0 && error != -6) {
            dprintfx(0x83, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
                     "Qwrt_negotiator", ApiProcess::theApiProcess->centralManager().chars());
            std::exit(1);
        }
        return error == -6 ? -1 : 0;
    }
    for (int n = 0; m && n < count; ++n, m = q.nextObj())
        if (m->schedd_state_code != 7) add_unique(names, m->name().chars());
    q.freeObjs();
    return static_cast<int>(names.size());
}

// -d: the job command file the job carries, under a banner.
void DisplayUsersJCF(Job* job) {
    if (job && !job->commandFile.empty()) {
        dprintfx(0x83, 14, 684, "===== Job %1$s =====\n", job->name().chars());
        dprintfx(0x83, 14, 403, "%1$s", job->commandFile.chars());
    } else {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    }
}

struct Selection {
    char** users;
    char** classes;
    char** reservations;
};

// Asks each daemon in turn; one that cannot be asked is passed over.
void query_schedds(const std::vector<SCHEDD_RECORD>& records, const Selection& sel, int display_mode,
                   CommandFrame& f) {
    for (const SCHEDD_RECORD& r : records) {
        QwQueryJobs q;
        std::vector<char*> jl, sl;
        for (const std::string& w : r.job_list) jl.push_back(const_cast<char*>(w.c_str()));
        for (const std::string& w : r.step_list) sl.push_back(const_cast<char*>(w.c_str()));
        jl.push_back(nullptr);
        sl.push_back(nullptr);
        if (!r.job_list.empty()) {
            q.setRequest(0x2, jl.data(), 0, 0);
            if (!r.step_list.empty()) q.setRequest(QueryParms::QUERY_STEPID, sl.data(), 0, 0);
        } else if (!r.step_list.empty()) {
            q.setRequest(QueryParms::QUERY_STEPID, sl.data(), 0, 0);
        } else if (sel.users || sel.classes || sel.reservations) {
            if (sel.users) q.setRequest(QueryParms::QUERY_USER, sel.users, 0, 0);
            if (sel.classes) q.setRequest(QueryParms::QUERY_CLASS, sel.classes, 0, 0);
            if (sel.reservations) q.setRequest(QueryParms::QUERY_RESERVATION_ID, sel.reservations, 0, 0);
        } else {
            q.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
        }
        int count = 0, error = 0;
        f.use(f.null_printer);
        Job* job = q.getObjs(QW_SCHEDD, r.host.c_str(), &count, &error);
        f.use(f.out_printer);
        if (!job || count == 0) continue;
        if (display_mode == 64) {
            for (; job; job = q.nextObj()) {
                TotalJobSteps_qwqx += 1;
                DisplayUsersJCF(job);
            }
            continue;
        }
        std::vector<QwqJob*> listed;
        for (; job; job = q.nextObj()) listed.push_back(Create_QWQ_JOB(job));
        DisplayJobInfo(listed, display_mode, 2);
        for (QwqJob* j : listed) Free_QWQ_JOB(j);
    }
}

// ---- usage ----

void usage(int code) {
    dprintfx(0x83, 1, 41, "Usage: %1$s", "qwq");
    struct E {
        int set, number;
        const char* text;
    };
    static const E elements[] = {
        {1, 42, " ["}, {1, 48, " -?"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 46, " -H"}, {1, 43, " ]"},
        {1, 42, " ["}, {1, 49, " -v"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 66, " -W"}, {1, 43, " ]"},
        {1, 42, " ["}, {1, 50, " -x"}, {1, 42, " ["}, {1, 80, " -d"}, {1, 43, " ]"}, {1, 43, " ]"},
        {1, 42, " ["}, {1, 51, " -s"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 53, " -l"}, {1, 43, " ]"},
        {1, 42, " ["}, {1, 52, " -w"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 187, " -X {cluster_list | all}"},
        {1, 43, " ]"}, {1, 42, " ["}, {1, 54, " -j joblist | joblist"}, {1, 43, " ]"}, {1, 42, " ["},
        {1, 55, " -u userlist"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 56, " -h hostlist"}, {1, 43, " ]"},
        {1, 42, " ["}, {1, 57, " -c classlist"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 94, " -R"},
        {42, 5, " reservationlist"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 58, " -f category_list"}, {1, 43, " ]"},
        {1, 42, " ["}, {1, 59, " -r category_list"}, {1, 43, " ]"}, {1, 43, " ["}, {1, 79, " -b"}, {1, 43, " ]"},
    };
    for (const E& e : elements) dprintfx(0x83, e.set, e.number, "%1$s", e.text);
    dprintfx(3, "\n");
    if (code > 0) std::exit(code);
}

void extended_usage() {
    usage(0);
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 60, "Options:");
    struct E {
        int set, number;
        const char* text;
    };
    static const E rows[] = {
        {1, 62, " -?  Provides a short usage message."},
        {1, 61, " -H  Provides extended help information."},
        {1, 114,
         " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating "
         "system used to build the command."},
        {1, 67, " -W  Displays columns in the full width of the widest entry."},
        {14, 428, " -x  Queries every scheduling daemon that holds a selected job."},
        {14, 655, " -d  Displays the job command file statements (with -x)."},
        {14, 429, " -s  Explains why the named job steps are not running."},
        {14, 430, " -l  Specifies that the long form of the listing is displayed."},
        {14, 445, " -w  Displays workload statistics of running steps."},
        {1, 187, " -X {cluster_list | all}"},
        {14, 666, "     Queries the named clusters."},
        {1, 54, " -j joblist | joblist"},
        {14, 431, "     Lists the named jobs and job steps: host.jobid.stepid."},
        {1, 55, " -u userlist"},
        {14, 432, "     Lists the jobs of the named users."},
        {1, 56, " -h hostlist"},
        {14, 433, "     Lists the jobs held by the scheduling daemons of the named machines."},
        {1, 57, " -c classlist"},
        {14, 434, "     Lists the jobs of the named classes."},
        {1, 94, " -R"},
        {42, 5, " reservationlist"},
        {14, 618, "     Lists the jobs bound to the named reservations."},
        {1, 58, " -f category_list"},
        {14, 435, "     Lists the named fields in columns."},
        {1, 59, " -r category_list"},
        {14, 436, "     Lists the named fields in raw form."},
        {1, 79, " -b"},
        {14, 705, "     Lists the torus-machine jobs."},
    };
    for (const E& e : rows) {
        // The operand of -R is a text of its own and stays on the option's line.
        if (e.set != 42) dprintfx(3, "\n\n");
        dprintfx(0x83, e.set, e.number, "%1$s", e.text);
    }
    dprintfx(3, "\n");
    std::exit(0);
}

void incompatible(const char* now, const char* earlier) {
    dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, now,
             earlier);
    usage(1);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame f("qwq", 0x80000000ull);
    frame = &f;
    f.check_characters(argc, argv);
    f.first_pass(argc, argv, {&usage, &extended_usage});

    QwQueryJobs* query = nullptr;
    {
        const bool configured = f.read_configuration(f.severe_printer);
        query = new QwQueryJobs();
        if (!configured) f.no_configuration();
    }
    if (dce_security_check(MyName) < 0) {
        delete query;
        return 1;
    }
    DCE_is_inuse = security_settings().dce ? 1 : 0;
    QwCluster* cluster = ApiProcess::theApiProcess->config();
    if (cluster) {
        char* cm = ReadCmRec(cluster->log_dir.chars());
        activeCM = cm ? cm : strdup(cluster->central_manager().chars());
    }

    int display_mode = 0, query_mode = 0;
    int format_fields[32] = {};
    int format_count = 0;
    bool given[128] = {};
    bool job_list = false;
    char** jobs = nullptr;
    char** steps = nullptr;
    int job_count = 0, step_count = 0;
    char** hosts = nullptr;
    char** hosts_typed = nullptr;
    int host_count = 0;
    char** users = nullptr;
    int user_count = 0;
    char** classes = nullptr;
    int class_count = 0;
    char** reservations = nullptr;
    int reservation_count = 0;

    SimpleVector<string> words(0, 5);
    SimpleVector<string> cluster_list(0, 5);
    QwGetOpt opt(argc, argv, "DX^j^h^u^c^xdsblr!%f!%wR^W", ' ', words);
    opt.check_valid_optlist();
    char c = 0;
    auto any_given = [&](const char* letters) -> char {
        for (const char* p = letters; *p; ++p)
            if (given[static_cast<unsigned char>(*p)]) return *p;
        return 0;
    };
    auto refuse_with = [&](const char* now, const char* letters) {
        const char e = any_given(letters);
        if (e) {
            const std::string earlier = std::string("-") + e;
            incompatible(now, earlier.c_str());
        }
    };
    // A job list: after -j, as words after no option, or after the
    // categories of -f and -r.
    auto take_job_list = [&](char** cursor) {
        if (job_list) {
            dprintfx(0x83, 14, 332, "%1$s: 2512-273 A job list can be specified only once.\n", MyName);
            usage(1);
        }
        if (given['u']) {
            dprintfx(0x83, 14, 333, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n",
                     MyName);
            std::exit(1);
        }
        for (const char* o : {"c", "R"})
            if (given[static_cast<unsigned char>(o[0])]) {
                const std::string name = std::string("-") + o;
                dprintfx(0x83, 14, 627, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n",
                         MyName, name.c_str());
                usage(1);
            }
        PROC_ID* ids = nullptr;
        int count = 0;
        if (!GetProcs2(&cursor, &ids, &count) || count < 1 ||
            !CreateSteplistJoblist2(&steps, &jobs, ids, &step_count, &job_count) ||
            (step_count == 0 && job_count == 0)) {
            dprintfx(0x83, 14, 334, "%1$s: 2512-275 An error was detected while processing the list of job names.\n",
                     MyName);
            std::exit(1);
        }
        free_procs(ids);
        job_list = true;
    };
    while (opt.next(&c) != -1) {
        if (opt.unknown()) usage(1);
        char** list = opt.list();
        char** cursor = list;
        switch (c) {
            case 'D':
                Cmd_Debug = 1;
                break;
            case 'W':
                W_option = 1;
                break;
            case 'X':
                X_option = 1;
                if (list) GetClusters(&cursor, cluster, cluster_list);
                if (!cluster || !cluster->multicluster()) {
                    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                    std::exit(0);
                }
                break;
            case 'b':
                refuse_with("-b", "rfwdl");
                query_mode |= 128;
                break;
            case 'c':
                if (given['s']) {
                    dprintfx(0x83, 14, 323, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n", MyName);
                    usage(1);
                }
                refuse_with("-c", "wd");
                if (job_list) {
                    dprintfx(0x83, 14, 627, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n",
                             MyName, "-c");
                    usage(1);
                }
                if (!list) {
                    dprintfx(0x83, 14, 324,
                             "%1$s: 2512-265 No class list was specified. A class list is required with the -c option.\n",
                             MyName);
                    usage(1);
                }
                free_words(classes);
                classes = GetStrings2(&cursor, &class_count);
                if (class_count < 1) {
                    dprintfx(0x83, 14, 325, "%1$s: 2512-266 Encountered one or more errors while processing the list of class names.\n",
                             MyName);
                    std::exit(1);
                }
                break;
            case 'd':
                refuse_with("-d", "b");
                if (any_given("wlfsrucR")) {
                    dprintfx(0x83, 1, 31,
                             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                             MyName, "-d", "-l, -s, -f, -c, -u, -w, -r, -R or -b");
                    usage(1);
                }
                display_mode |= 64;
                break;
            case 'f':
            case 'r':
                refuse_with(c == 'f' ? "-f" : "-r", c == 'f' ? "lsxrwd" : "lsxfwdb");
                if (GetUserFormatList(&cursor, format_fields, &format_count) == -1 || format_count < 1) {
                    dprintfx(0x83, 14, 330,
                             "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
                             MyName);
                    std::exit(1);
                }
                display_mode |= c == 'f' ? 4 : 8;
                // The words after the categories are a job list.
                if (cursor && *cursor) take_job_list(cursor);
                break;
            case 'h': {
                if (!list) {
                    dprintfx(0x83, 14, 316, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                             MyName);
                    usage(1);
                }
                char** again = list;
                free_words(hosts);
                free_words(hosts_typed);
                hosts = GetHosts2(&cursor, &host_count);
                hosts_typed = GetHosts(&again, 0);
                if (host_count < 1) {
                    dprintfx(0x83, 14, 321, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                             MyName);
                    std::exit(1);
                }
                break;
            }
            case 'j':
            case '@':
                take_job_list(cursor);
                break;
            case 'l':
                refuse_with("-l", "rfwdb");
                display_mode |= 1;
                break;
            case 's':
                refuse_with("-s", "buxrfcwdR");
                query_mode |= 4;
                break;
            case 'u':
                if (given['s']) {
                    dprintfx(0x83, 14, 318, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n", MyName);
                    usage(1);
                }
                refuse_with("-u", "w");
                if (job_list) {
                    dprintfx(0x83, 14, 320, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n",
                             MyName);
                    usage(1);
                }
                if (!list) {
                    dprintfx(0x83, 14, 317, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                             MyName);
                    usage(1);
                }
                free_words(users);
                users = GetStrings2(&cursor, &user_count);
                if (user_count < 1) {
                    dprintfx(0x83, 14, 322, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                             MyName);
                    std::exit(1);
                }
                break;
            case 'w':
                refuse_with("-w", "lfsxrcRdb");
                query_mode = 64;
                break;
            case 'x':
                if (any_given("srf")) {
                    dprintfx(0x83, 14, 326, "%1$s: 2512-267 The -x option is not compatible with the -s, -r, or -f options.\n",
                             MyName);
                    usage(1);
                }
                refuse_with("-x", "w");
                query_mode |= 2;
                break;
            case 'R':
                refuse_with("-R", "bswd");
                if (job_list) {
                    dprintfx(0x83, 14, 627, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n",
                             MyName, "-R");
                    usage(1);
                }
                if (!list) {
                    dprintfx(0x83, 14, 625,
                             "%1$s: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n",
                             MyName);
                    usage(1);
                }
                free_words(reservations);
                reservations = GetStrings2(&cursor, &reservation_count);
                // Each identifier in its full form, host.rid.r.
                if (formFullRids(reservations) < 0) reservation_count = 0;
                if (reservation_count < 1) {
                    name_list_errors(NameList::reservations);
                    std::exit(1);
                }
                break;
            default:
                usage(1);
        }
        if (c != '@') given[static_cast<unsigned char>(c)] = true;
        QwGetOpt::freelist(&list);
    }

    if (users || hosts || job_list || reservations || classes) query_all_jobs = 0;
    if (X_option && (given['x'] || query_mode == 64)) incompatible("-X", "-x or -w");
    if ((display_mode & 64) && !given['x']) {
        dprintfx(0x83, 14, 685, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n", MyName, "-d",
                 "-x");
        std::exit(1);
    }
    if (query_mode == 0) query_mode = 1;
    if (display_mode == 0) display_mode = query_mode == 4 ? 1 : 2;
    const bool display_ok = display_mode == 1 || display_mode == 2 || display_mode == 4 || display_mode == 8 ||
                            display_mode == 64;
    const bool query_ok = query_mode == 1 || query_mode == 2 || query_mode == 4 || query_mode == 8 ||
                          query_mode == 64 || query_mode == 128;
    if (!display_ok || !query_ok) InternalErrors();
    f.use(f.out_printer);
    if ((query_mode & 4) && !job_list) {
        dprintfx(0x83, 14, 319, "%1$s: 2512-255 A job list must be specified if the -s option is used.\n", MyName);
        usage(1);
    }
    if (job_list && hosts && !(query_mode & 4) && query_mode != 64) {
        dprintfx(0x83, 14, 336,
                 "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n",
                 MyName);
        usage(1);
    }
    auto release = [&] {
        query->freeObjs();
        delete query;
        free_status_lines();
        free_words(jobs);
        free_words(steps);
        free_words(hosts);
        free_words(hosts_typed);
        free_words(users);
        free_words(classes);
        free_words(reservations);
        std::free(activeCM);
    };
    if (query_mode == 4 && !X_option) {
        if (job_count > 0) query->setRequest(0x2, jobs, 0, 0);
        if (step_count > 0) query->setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
        init_default_disp_recs();
        set_rc(Process_QWQDS_Query(query, given['l']));
        release();
        return get_rc();
    }
    if (query_mode == 64) {
        if (hosts) {
            const char* refusal = nullptr;
            int number = 0;
            if (!job_list || job_count > 0) {
                number = 446;
                refusal = "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n";
            } else if (host_count > 1) {
                number = 447;
                refusal = "%1$s: 2512-279 The -w option only supports a single hostname.\n";
            } else if (step_count > 1) {
                number = 448;
                refusal = "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n";
            }
            if (refusal) {
                dprintfx(0x83, 14, number, refusal, MyName);
                usage(1);
            }
        }
        if (!cluster || !cluster->rgx_enabled) {
            dprintfx(3, "%1$s: Consumable resources are not being enforced for this cluster.\n", MyName);
        } else if (hosts) {
            if (step_count > 0) ProcessRgxStat(hosts, steps);
        } else {
            if (job_list) {
                if (step_count > 0) query->setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
                if (job_count > 0) query->setRequest(0x2, jobs, 0, 0);
            } else {
                query->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
            }
            ProcessJobsForRgxStat(query);
        }
        release();
        return get_rc();
    }
    if (given['x']) schedd_query = 1;
    if (query_mode == 2) {
        init_default_disp_recs();
        first_trip = 1;
        std::vector<SCHEDD_RECORD> records;
        if (job_list) {
            records = CreateScheddRecords(job_count > 0 ? jobs : nullptr, step_count > 0 ? steps : nullptr, {});
        } else if (hosts) {
            records = CreateScheddRecords(nullptr, nullptr, words_of(hosts));
        } else {
            std::vector<std::string> names;
            if (getActiveScheddList(names) <= 0) {
                dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
                release();
                return 0;
            }
            records = CreateScheddRecords(nullptr, nullptr, names);
        }
        query_schedds(records, Selection{users, classes, reservations}, display_mode, f);
        if (TotalJobSteps_qwqx < 1) {
            dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        } else if (display_mode != 64) {
            NewLine();
            footer(TotalJobSteps_qwqx, WaitingJobSteps_qwqx, PendingJobSteps_qwqx, RunningJobSteps_qwqx,
                   HeldJobSteps_qwqx, PreemptedJobSteps_qwqx);
        }
        release();
        return get_rc();
    }

    // With -X the host list goes as typed, and the whole query is made
    // once for each cluster named.
    if (X_option) {
        free_words(hosts);
        hosts = hosts_typed;
        hosts_typed = nullptr;
    }
    std::string cluster_name, local_cluster_name;
    if (cluster && cluster->multicluster()) local_cluster_name = cluster_name = cluster->cluster_name.chars();
    auto one_pass = [&]() {
        init_default_disp_recs();
        first_trip = 1;
        if (query_mode == 4) {
            // The analysis of each cluster's steps, from the records its
            // own central manager holds.
            if (job_count > 0) query->setRequest(0x2, jobs, 0, 0);
            if (step_count > 0) query->setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
            const std::string remote = cluster_name == local_cluster_name ? std::string() : cluster_name;
            if (Process_QWQDS_Query(query, given['l'], remote) != 0) set_rc(1);
            return;
        }
        if (job_list) {
            if (job_count > 0) query->setRequest(0x2, jobs, 0, 0);
            if (step_count > 0) query->setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
        } else if (!hosts && !users && !classes && !reservations) {
            query->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
        } else {
            if (hosts) query->setRequest(QueryParms::QUERY_HOST, hosts, 0, 0);
            if (users) query->setRequest(QueryParms::QUERY_USER, users, 0, 0);
            if (classes) query->setRequest(QueryParms::QUERY_CLASS, classes, 0, 0);
            if (reservations) query->setRequest(QueryParms::QUERY_RESERVATION_ID, reservations, 0, 0);
        }
        const bool custom = display_mode == 4 || display_mode == 8;
        if (custom) custom_fields(format_fields, format_count, query->parms().fieldList);
        if (display_mode == 2) {
            // Only the fields the standard listing reads travel: the job's
            // name, hosts, queue date, owner and steps; each step's identifier,
            // name, state, flags, type, queue priority, checkpoint mark,
            // preempting step and variables, of which the class and the user
            // priority; and the step's status on each of its machines, of which
            // the machine's name.
            static const int fields[] = {31001, 31003, 31004, 31005, 31006, 31008, 40001, 40002, 40005, 40009, 40010,
                                         40013, 40022, 40028, 40045, 45007, 45024, 40116, 40201};
            for (int fld : fields) query->parms().fieldList.insert(fld);
        }
        int count = 0, error = 0;
        std::vector<QwqJob*> listed;
        if (display_mode == 2) {
            // The standard listing reads the answer straight into its own
            // records, each job as it arrives, while the central manager is
            // still sending the rest.  Without -W the columns keep their widths
            // (the headers' at least), so each step's row is made then too.
            status_lines_ready = !W_option;
            if (status_lines_ready)
                for (int i = layout_first(query_mode); i <= layout_last(query_mode); ++i)
                    resize_disp_rec(&dispRecs[i], header_text(dispRecs[i]));
            // With the rows made as the answer comes in (and nothing of a step
            // but its row shown later: not -x), each job's records go once its
            // rows are made and its steps counted.
            const bool counted = status_lines_ready && query_mode != 2;
            CountedSteps steps_counted;
            error = query->getSummaries(activeCM, [&](JobSummary& j) {
                QwqJob* job = Create_QWQ_JOB(std::move(j));
                if (status_lines_ready)
                    for (QwqStep* s : job->steps)
                        if (s->state <= 22) DisplayStepStandard(4, s, query_mode);
                if (counted) {
                    steps_counted.count(job);
                    Free_QWQ_JOB(job);
                } else {
                    listed.push_back(job);
                }
            });
            if (error != QW_API_OK) {
                // Nothing of an answer that broke off is listed.
                for (QwqJob* j : listed) Free_QWQ_JOB(j);
                listed.clear();
                free_status_lines();
            } else if (counted) {
                if (steps_counted.jobs > 0)
                    DisplayCountedSteps(steps_counted, query_mode);
                else
                    dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
                return;
            }
        } else if (display_mode == 8) {
            // The raw lines are made as each job arrives (no column depends on
            // another step) and printed once the whole answer is in: nothing of
            // an answer that broke off is listed.
            std::string lines;
            int steps = 0;
            error = query->getSummaries(activeCM, [&](JobSummary& j) {
                QwqJob* job = Create_QWQ_JOB(std::move(j));
                for (QwqStep* s : job->steps) {
                    if (s->state > 22) continue;
                    ++steps;
                    lines += Make_R_Line(s, format_fields, format_count);
                    lines += '\n';
                }
                Free_QWQ_JOB(job);
            });
            if (error == QW_API_OK) {
                if (steps > 0)
                    Printer::emit(0x83, lines.data(), static_cast<int>(lines.size()));
                else
                    dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
                return;
            }
        } else if (custom) {
            // The custom table reads the answer into its own records too.
            error = query->getSummaries(activeCM, [&](JobSummary& j) { listed.push_back(Create_QWQ_JOB(std::move(j))); });
            if (error != QW_API_OK) {
                for (QwqJob* j : listed) Free_QWQ_JOB(j);
                listed.clear();
            }
        } else {
            for (Job* job = query->getObjs(QW_CM, activeCM, &count, &error); job; job = query->nextObj())
                listed.push_back(Create_QWQ_JOB(job));
        }
        if (error >= 0 || error == -6) {
            if (!listed.empty())
                DisplayJobInfo(listed, display_mode, query_mode, format_fields, format_count);
            else
                dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        } else {
            if (X_option && !query->remoteReason().empty())
                dprintfx(3, "%s: %s\n", MyName, query->remoteReason().c_str());
            if (!X_option || cluster_name == local_cluster_name)
                dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                         MyName, "Qwrt_negotiator", activeCM ? activeCM : "");
            else
                dprintfx(0x83, 15, 154, "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                         MyName, "Qwrt_negotiator", cluster_name.c_str());
            set_rc(1);
        }
        for (QwqJob* j : listed) Free_QWQ_JOB(j);
    };
    static std::string env_string;
    int cluster_index = 0;
    bool keep_looping = true;
    while (keep_looping) {
        static char no_cluster[] = "QW_CLUSTER_LIST=";
        ::putenv(no_cluster);
        if (cluster_list.size() > 0) {
            cluster_name = cluster_list[cluster_index++].chars();
            env_string = "QW_CLUSTER_LIST=" + cluster_name;
            ::putenv(&env_string[0]);
            if (cluster_index >= cluster_list.size()) keep_looping = false;
        } else {
            keep_looping = false;
        }
        if (X_option) dprintfx(0x83, 1, 130, "===== Cluster %1$s =====\n\n", cluster_name.c_str());
        one_pass();
        if (keep_looping) {
            dprintfx(3, "\n\n");
            query->freeObjs();
            delete query;
            query = new QwQueryJobs();
            free_status_lines();
            first_trip = 1;
        }
    }
    release();
    return get_rc();
}
