#include "cmd/SubmitPrint.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "log/Printer.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"

namespace {

// Banner texts, opening and closing alike.
const char* const kJob = "---------- print_job        ----------";
const char* const kCredential = "---------- print_credential ----------";
const char* const kEnvironment = "---------- print_environment ---------";
const char* const kStepList = "---------- print_steplist   ----------";
const char* const kStep = "---------- print_step       ----------";
const char* const kStepVars = "---------- print_stepvars   ----------";
const char* const kEnvRef = "---------- print_envref     ----------";
const char* const kNode = "---------- print_node       ----------";
const char* const kTask = "---------- print_task       ----------";
const char* const kTaskVars = "---------- print_taskvars   ----------";
const char* const kAdapter = "---------- print_adapter    ----------";

// The label padded to 26 characters and the colon; a longer label stands
// as it is.
std::ostream& label(std::ostream& out, const char* text) {
    return out << std::left << std::setw(26) << text << std::right << ':';
}

void line(std::ostream& out, const char* l, const char* value) { label(out, l) << value << '\n'; }
void line(std::ostream& out, const char* l, const string& value) { line(out, l, value.chars()); }
void line(std::ostream& out, const char* l, long long value) { label(out, l) << value << '\n'; }
void line(std::ostream& out, const char* l, const void* value) { label(out, l) << value << '\n'; }
void truth(std::ostream& out, const char* l, bool value) { line(out, l, value ? "TRUE " : "FALSE"); }
// ctime's own newline ends the line.
void time_line(std::ostream& out, const char* l, long when) {
    const time_t t = when;
    char buf[64];
    label(out, l) << (ctime_r(&t, buf) ? buf : "\n");
}

const char* name_of(int value, const char* const* names, int count, const char* other = "") {
    return value >= 0 && value < count ? names[value] : other;
}

const char* const kModes[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "VEXMESH"};
const char* const kSharing[] = {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"};
const char* const kCheckpoint[] = {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO", "CHECKPOINT_YES",
                                   "CHECKPOINT_REF", "CHECKPOINT_INTERVAL"};
const char* const kHold[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"};
const char* const kNotify[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR",    "NOTIFY_START",
                               "NOTIFY_NEVER",  "NOTIFY_COMPLETE", "NOTIFY_REF"};
const char* const kParallel[] = {"UNSPECIFIED", "MASTER", "PARALLEL"};
const char* const kAdapterSharing[] = {"SHARED", "STEP_SHARED", "NOT_SHARED"};
const char* const kSubsystem[] = {"IP", "US"};
const char* const kCommLevel[] = {"LOW", "AVERAGE", "HIGH"};

template <class T, std::size_t N>
constexpr int count_of(T (&)[N]) {
    return static_cast<int>(N);
}

void limit(std::ostream& out, const char* l, const QwLimit& v) {
    label(out, l) << " S = " << v.soft << "  H = " << v.hard << '\n';
}

}  // namespace

SubmitterCredential submitter_credential() {
    SubmitterCredential c;
    c.uid = ::getuid();
    c.gid = ::getgid();
    char buf[4096];
    passwd pw{};
    passwd* pp = nullptr;
    if (::getpwuid_r(c.uid, &pw, buf, sizeof buf, &pp) == 0 && pp) c.uname = string(pp->pw_name);
    group gr{};
    group* gp = nullptr;
    if (::getgrgid_r(c.gid, &gr, buf, sizeof buf, &gp) == 0 && gp) c.gname = string(gp->gr_name);
    return c;
}

// Made in memory and written to standard output at once: the commands then
// need not set up the C++ standard streams at every start for a listing
// that only qwsubmit -P makes.
int print_job(Job* job) {
    std::ostringstream out;
    const int rc = print_job(job, out);
    const std::string text = out.str();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return rc;
}

int print_job(Job* job, std::ostream& out) {
    if (Printer* p = Printer::getDefPrinter()) p->catalog("qwrt.cat", "qwparse", 0);
    out << kJob << '\n';
    line(out, "Job::", static_cast<const void*>(job));
    line(out, "Job::number", job->number);
    line(out, "Job::name()", job->name());
    line(out, "Job::scheddHost", job->scheddHost);
    line(out, "Job::submitHost", job->submitHost);
    time_line(out, "Job::queued", job->queueDate);
    // The job has not completed while it is being submitted.
    time_line(out, "Job::completed", 0);
    truth(out, "Job::isBatch", job->jobType == 0);
    truth(out, "Job::isInteractive", job->jobType == 1);
    SubmitterCredential cred = submitter_credential();
    if (!job->owner.empty()) cred.uname = job->owner;
    print_credential(&cred, out);
    print_environment(job, out);
    print_steplist(&job->steps(), out);
    line(out, "Job::stepCount", job->steps().count());
    ContextList<JobStep>::cursor_t c = nullptr;
    for (JobStep* s = job->steps().list().next(c); s; s = job->steps().list().next(c))
        if (Step* step = dynamic_cast<Step*>(s)) print_step(step, out);
    out << kJob << '\n';
    return 0;
}

int print_credential(SubmitterCredential* cred, std::ostream& out) {
    out << kCredential << '\n';
    line(out, "Credential::", static_cast<const void*>(cred));
    line(out, "Credential::uname", cred->uname);
    line(out, "Credential::uid", static_cast<long long>(cred->uid));
    line(out, "Credential::gname", cred->gname);
    line(out, "Credential::gid", static_cast<long long>(cred->gid));
    line(out, "Credential::afsToken", cred->afsToken);
    line(out, "Credential::dce_env", cred->dce_env);
    out << kCredential << '\n';
    return 0;
}

// Each step keeps its own environment in its variables: the per-step list
// is read from the steps in order, a null address where a step has none.
int print_environment(Job* job, std::ostream& out) {
    out << kEnvironment << '\n';
    ContextList<JobStep>::cursor_t c = nullptr;
    const int count = job->steps().count();
    for (int i = 0; i < count; ++i) {
        JobStep* s = job->steps().list().next(c);
        const void* env = s && s->stepVars() ? static_cast<const void*>(&s->stepVars()->envRef) : nullptr;
        line(out, "Job::Environment", env);
    }
    out << kEnvironment << '\n';
    return 0;
}

// The steps of a job run in file order, each after the one before when it
// depends on it: the list's order flag is 0 (sequential).
int print_steplist(ContextList<JobStep>* steps, std::ostream& out) {
    out << kStepList << '\n';
    line(out, "StepList::", static_cast<const void*>(steps));
    line(out, "StepList::stepCount", steps->count());
    const int order = 0;
    truth(out, "StepList::isIndependent(T)", order == 1);
    truth(out, "StepList::isSequential(F) ", order == 0);
    ContextList<JobStep>::cursor_t c = nullptr;
    for (JobStep* s = steps->list().next(c); s; s = steps->list().next(c))
        line(out, "StepList::jobstep", static_cast<const void*>(s));
    out << kStepList << '\n';
    return 0;
}

int print_step(Step* step, std::ostream& out) {
    out << kStep << '\n';
    line(out, "Step::", static_cast<const void*>(step));
    line(out, "Step::name", step->name);
    line(out, "Step::number", step->number);
    line(out, "Step::mode", name_of(step->mode, kModes, count_of(kModes)));
    truth(out, "Step::isSerial", step->mode == 0);
    truth(out, "Step::isParallel", step->mode == 1);
    truth(out, "Step::isVexmesh", step->mode == 4);
    truth(out, "Step::isPVM", step->mode == 2);
    truth(out, "Step::isNQS", step->mode == 3);
    line(out, "Step::dependency", step->dependency);
    line(out, "Step::prio - JCL", step->prio);
    line(out, "Step::userSysprio", step->userSysprio);
    line(out, "Step::groupSysprio", step->groupSysprio);
    line(out, "Step::classSysprio", step->classSysprio);
    line(out, "Step::sysprio", step->sysprio);
    // The step records hold no tracker program and no umask.
    line(out, "Step::tracker", "");
    line(out, "Step::trackerArgs", "");
    line(out, "Step::umask", "");
    const int sharing = step->nodeUsage;
    line(out, "Step::sharing", name_of(sharing, kSharing, count_of(kSharing)));
    truth(out, "Step::isShared", sharing == 0);
    truth(out, "Step::isSharedStep", sharing == 1);
    truth(out, "Step::isNotSharedStep", sharing == 2);
    truth(out, "Step::isNotShared", sharing == 3);
    truth(out, "Step::isSliceNotShared", sharing == 4);
    out << '\n';
    static const struct {
        int32_t bit;
        const char* name;
    } flags[] = {{0x8, "SYSTEM_HOLD"}, {0x10, "USER_HOLD"}, {0x1000, "BULKXFER"},
                 {0x10000, "IMMEDIATE"}, {0x20000, "NO_ALLOCATE"}};
    for (const auto& f : flags)
        if (step->_flags & f.bit) line(out, "Step::flags()", f.name);
    out << '\n';
    for (const AdapterReq& r : step->extrasView().adapter_reqs) print_adapter_requirements(&r, out);
    print_stepvars(step->stepVars(), out);
    line(out, "Step::nodeCount", step->nodes.count());
    ContextList<Node>::cursor_t c = nullptr;
    for (Node* n = step->nodes.list().next(c); n; n = step->nodes.list().next(c)) print_node(n, out);
    out << kStep << '\n';
    return 0;
}

int print_stepvars(StepVars* v, std::ostream& out) {
    out << kStepVars << '\n';
    line(out, "StepVars::", static_cast<const void*>(v));
    if (v) {
        line(out, "StepVars::disk", static_cast<long long>(v->disk));
        line(out, "StepVars::imageSize", static_cast<long long>(v->imageSize));
        line(out, "StepVars::userPriority", v->userPriority);
        line(out, "StepVars::account", v->account);
        line(out, "StepVars::comment", v->comment);
        line(out, "StepVars::group", v->group);
        line(out, "StepVars::jobClass", v->jobClass);
        line(out, "StepVars::shell", v->shell);
        line(out, "StepVars::initialDir", v->initialDir);
        line(out, "StepVars::inputFile", v->inputFile);
        line(out, "StepVars::outputFile", v->outputFile);
        line(out, "StepVars::errorFile", v->errorFile);
        time_line(out, "Stepvars::startdate", v->startdate);
        line(out, "StepVars::checkpoint", name_of(v->checkpoint, kCheckpoint, count_of(kCheckpoint)));
        line(out, "StepVars::ckptDir", v->ckptDir);
        line(out, "StepVars::ckptExecuteDir", v->ckptExecuteDir);
        line(out, "StepVars::ckptExecDirSrc",
             v->ckptExecDirSrc == StepVars::FROM_CONFIG ? "FROM_CONFIG"
             : v->ckptExecDirSrc == StepVars::FROM_JOB  ? "FROM_JOB"
                                                        : "NOT_SET");
        line(out, "StepVars::ckptFile", v->ckptFile);
        truth(out, "StepVars::restart_from_ckpt", v->flags & StepVars::restart_from_ckpt);
        truth(out, "StepVars::restart_on_same_nodes", v->flags & StepVars::restart_on_same_nodes);
        line(out, "StepVars::hold", name_of(v->hold, kHold, count_of(kHold)));
        line(out, "StepVars::notification", name_of(v->notification, kNotify, count_of(kNotify)));
        line(out, "StepVars::notifyUser", v->notifyUser);
        truth(out, "StepVars::restart", v->flags & StepVars::restart);
        limit(out, "StepVars::ckptTimeLimit", v->ckptTimeLimit);
        limit(out, "StepVars::coreLimit", v->coreLimit);
        limit(out, "StepVars::cpuLimit", v->cpuLimit);
        limit(out, "StepVars::dataLimit", v->dataLimit);
        limit(out, "StepVars::asLimit", v->asLimit);
        limit(out, "StepVars::nprocLimit", v->nprocLimit);
        limit(out, "StepVars::memlockLimit", v->memlockLimit);
        limit(out, "StepVars::locksLimit", v->locksLimit);
        limit(out, "StepVars::nofileLimit", v->nofileLimit);
        limit(out, "StepVars::fileLimit", v->fileLimit);
        limit(out, "StepVars::rssLimit", v->rssLimit);
        limit(out, "StepVars::stackLimit", v->stackLimit);
        limit(out, "StepVars::stepCpuLimit", v->stepCpuLimit);
        limit(out, "StepVars::wallClockLimit", v->wallClockLimit);
        line(out, "StepVars::machine_order", v->machine_order ? "CPUS " : "MACHPRIO");
        if (v->blockingKind == 0)
            line(out, "StepVars::blocking", "UNSPECIFIED");
        else if (v->blockingKind == 1)
            line(out, "StepVars::blocking", "UNLIMITED");
        else
            line(out, "StepVars::blocking", v->blocking);
        line(out, "StepVars::vxRequirements", v->vxRequirements);
        out << kEnvRef << '\n';
        line(out, "StepVars::EnvRef", static_cast<const void*>(&v->envRef));
        line(out, "EnvRef::Vector<string>", static_cast<const void*>(v->envRef.envStrings));
        if (Vector<string>* env = v->envRef.envStrings)
            for (int i = 0; i < env->size(); ++i) out << "EnvRef::" << (*env)[i].chars() << '\n';
        out << kEnvRef << '\n';
    }
    out << kStepVars << '\n';
    return 0;
}

int print_node(Node* node, std::ostream& out) {
    out << kNode << '\n';
    line(out, "Node::", static_cast<const void*>(node));
    line(out, "Node::name", node->name);
    line(out, "Node::minInstances", node->minInstances());
    line(out, "Node::maxInstances", node->maxInstances());
    line(out, "Node::preferences", node->preferences);
    line(out, "Node::requirements", node->requirements);
    line(out, "Node::taskCount", node->tasks.count());
    ContextList<Task>::cursor_t c = nullptr;
    for (Task* t = node->tasks.list().next(c); t; t = node->tasks.list().next(c)) print_task(t, out);
    out << kNode << '\n';
    return 0;
}

int print_task(Task* task, std::ostream& out) {
    out << kTask << '\n';
    line(out, "Task::", static_cast<const void*>(task));
    truth(out, "Task::isMaster", task->taskType == Task::TASK_MASTER);
    line(out, "Task::parallelType", name_of(task->taskType, kParallel, count_of(kParallel)));
    line(out, "Task::numTasks", task->instances);
    print_taskvars(task, out);
    out << kTask << '\n';
    return 0;
}

// The task holds its program and arguments; the other variables (the
// task-executable pair, the base and path, the size) have no record here and
// print empty.
int print_taskvars(Task* task, std::ostream& out) {
    out << kTaskVars << '\n';
    line(out, "TaskVars::", static_cast<const void*>(task));
    line(out, "TaskVars::executable", task->executable);
    line(out, "TaskVars::execArgs", task->execArgs);
    line(out, "TaskVars::execBase", "");
    line(out, "TaskVars::execPath", "");
    line(out, "TaskVars::taskExec..", "");
    line(out, "TaskVars::taskExecArgs", "");
    line(out, "TaskVars::taskExecBase", "");
    line(out, "TaskVars::taskExecPath", "");
    line(out, "TaskVars::execSize", 0LL);
    out << kTaskVars << '\n';
    return 0;
}

int print_adapter_requirements(const AdapterReq* req, std::ostream& out) {
    out << kAdapter << '\n';
    line(out, "AdapterReq::", static_cast<const void*>(req));
    line(out, "AdapterReq::name", req->name);
    line(out, "AdapterReq::comm", req->comm);
    const int sharing = req->sharing, subsystem = req->subsystem, level = req->comm_level;
    line(out, "AdapterReq::sharing", name_of(sharing, kAdapterSharing, count_of(kAdapterSharing)));
    truth(out, "AdapterReq::isSHARED", sharing == 0);
    truth(out, "AdapterReq::isSTEP_SHARED", sharing == 1);
    truth(out, "AdapterReq::isNOT_SHARED", sharing == 2);
    line(out, "AdapterReq::subsystem", name_of(subsystem, kSubsystem, count_of(kSubsystem)));
    truth(out, "AdapterReq::isIP", subsystem == 0);
    line(out, "AdapterReq::isUS", subsystem == 1 ? "TRUE" : "FALSE");
    line(out, "AdapterReq::comm_level", name_of(level, kCommLevel, count_of(kCommLevel)));
    line(out, "AdapterReq::instances", req->instances);
    out << kAdapter << '\n';
    return 0;
}
