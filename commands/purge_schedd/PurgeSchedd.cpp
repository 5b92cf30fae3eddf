/*
 * Clears out of the cluster the job steps that one scheduling daemon, named with -h, had placed on
 * node daemons. A purge thread asks the central manager for machines and jobs, indexes the steps,
 * orders each other machine to purge its share, then waits and prints a report. A machine is
 * settled by its status report or by a forced removal, and both lead through handleRemovePending
 * to removeStep, which mails the user, removes files and informs the central manager. Each step's
 * own lock guards its machine list, a shared lock guards the job and step indexes, and a timer
 * thread forces whatever is left.
 */
#include "PurgeSchedd.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "PurgeCommands.h"
#include "cmd/CmdLine.h"
#include "cmd/Control.h"
#include "cmd/OptionTable.h"
#include "config/Security.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "model/Runpolicy.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Node.h"
#include "daemon/LocalMailer.h"
#include "record/Element.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"
#include "trans/MachineQueue.h"

namespace {

// The program name is the one argument, taken by position as %1$s, so usage() must pass it.
const char* const kUsage =
    "%1$s: Usage: [-?] [-H] [-v] [-h <hostname>]\n\t        \n\t-H means \"display usage\"\n\t        \t-v means "
    "\"display command version\"\n\t        \t-h means \"purge jobs scheduled by <hostname>\"\n";

// Used when QWRT_CONFIG is unset or set to an empty string.
const char* const kConfigDefault = "/etc/Qwrt_config";

// What a forcing thread works on.
struct ForceArg {
    // Shared ownership keeps the step alive for the thread even if its job leaves the indexes
    // meanwhile.
    std::shared_ptr<PurgeStep> step;
    std::string machine;  // empty: every machine not yet done with
};

// Takes over the ForceArg and holds the step's lock throughout, except while removeStep lets go of
// it. handleRemovePending needs that lock held on entry, which is why lk is passed along.
void force_thread(void* p) {
    std::unique_ptr<ForceArg> arg(static_cast<ForceArg*>(p));
    PurgeSchedd* tool = PurgeSchedd::thePurgeSchedd;
    std::unique_lock<std::mutex> lk(arg->step->lock);
    if (!arg->machine.empty()) {
        tool->handleRemovePending(arg->step, arg->machine, lk);
        return;
    }
    // A step that is already removed needs no second pass over its machines.
    if (arg->step->state == Step::REMOVED) return;
    // The names are copied first because handleRemovePending changes the entries and may release
    // the lock on the way, so the live list is not walked during the calls.
    std::vector<std::string> left;
    for (const PurgeMachineState& m : arg->step->machines)
        if (m.code != PurgeMachineState::REMOVED) left.push_back(m.machine);
    // Each call settles one machine. With A and B left, the call for A finds the step not yet
    // removable and returns, and the call for B completes the removal.
    for (const std::string& m : left) tool->handleRemovePending(arg->step, m, lk);
}

// A thread that removes step from machine (every machine when empty), for
// who (the trace's first word; its thread is who + "Thread").
void start_force_thread(const std::shared_ptr<PurgeStep>& step, const std::string& machine, const std::string& who) {
    // Ownership passes to force_thread once the thread has started; until then it is held here.
    ForceArg* arg = new ForceArg{step, machine};
    const int rc = Thread::start(Thread::default_attrs, &force_thread, arg, 0, (who + "Thread").c_str());
    if (rc < 0) {
        dprintfx(D_SCHEDD | D_NOHEADER, "%s: Cannot start thread to remove step %s.  rc = %d\n", who.c_str(),
                 step->id.c_str(), rc);
        // No thread took the argument, so it is freed here; on success force_thread frees it.
        delete arg;
        return;
    }
    dprintfx(D_SCHEDD | D_NOHEADER, "%s: Thread TI-%d successfully started to remove step.\n", who.c_str(), rc);
}

// A hold of the indexes' lock, traced as every hold of it is: value is 1
// while the lock is free, 0 while it is held alone, and one less for each
// share held.
class TreeHold {
public:
    // Takes the lock as a share or alone. The value serves the traces only: two shares take it
    // from 1 to 0 and then to -1, while a lone hold sets it to 0. It is changed after the lock is
    // won, so a waiting thread does not disturb it.
    TreeHold(std::shared_mutex& m, std::atomic<int>& value, const char* who, bool shared)
        : m_(m), value_(value), who_(who), shared_(shared) {
        if (shared_) {
            dprintfx(D_LOCKING | D_NOHEADER, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", who_,
                     value_.load());
            m_.lock_shared();
            value_.fetch_sub(1);
            dprintfx(D_LOCKING | D_NOHEADER, "%s: Got share of globalScheddTreeLock lock, value = %d\n", who_,
                     value_.load());
        } else {
            dprintfx(D_LOCKING | D_NOHEADER, "%s: Attempting to get globalScheddTreeLock, value = %d\n", who_,
                     value_.load());
            m_.lock();
            value_.store(0);
            dprintfx(D_LOCKING | D_NOHEADER, "%s: Got globalScheddTreeLock lock, value = %d\n", who_, value_.load());
        }
    }
    // The value is put back before the lock is let go. The other way round, store(1) could
    // overwrite the 0 of a holder that got in between.
    ~TreeHold() {
        dprintfx(D_LOCKING | D_NOHEADER, "%s: Releasing globalScheddTreeLock, value = %d\n", who_, value_.load());
        if (shared_) {
            value_.fetch_add(1);
            m_.unlock_shared();
        } else {
            value_.store(1);
            m_.unlock();
        }
    }
    // A copy would release the same hold twice.
    TreeHold(const TreeHold&) = delete;
    TreeHold& operator=(const TreeHold&) = delete;

private:
    std::shared_mutex& m_;
    std::atomic<int>& value_;
    const char* who_;
    bool shared_;
};

}  // namespace

// ---- records ----

PurgeMachineState* PurgeStep::on(const std::string& machine) {
    // Compares by host name rules, not plain text. The pointer returned points into the vector, so
    // it holds only until the list grows, and the caller keeps the step's lock while using it.
    for (PurgeMachineState& m : machines)
        if (PurgeSchedd::sameHost(m.machine, machine)) return &m;
    return nullptr;
}

// True when no machine is outstanding. An empty list also gives true, so a step that ran nowhere
// can be removed at once.
bool PurgeStep::removable() const {
    for (const PurgeMachineState& m : machines)
        if (m.code != PurgeMachineState::REMOVED) return false;
    return true;
}

// Copies out of the record everything needed later, mail facts included, so the caller can discard
// the record afterwards. The steps vector must come in empty, since its final size becomes the
// job's step count.
std::shared_ptr<PurgeJob> make_purge_job(Job& job, std::vector<std::shared_ptr<PurgeStep>>& steps) {
    auto j = std::make_shared<PurgeJob>();
    j->id = job.name().chars();
    UiLink<JobStep>* at = nullptr;
    while (JobStep* js = job.steps().list().next(at)) {
        Step* s = dynamic_cast<Step*>(js);
        // Entries of the job's list that are not of type Step are passed over and do not count as
        // steps.
        if (!s) continue;
        auto p = std::make_shared<PurgeStep>();
        p->id = s->id().chars();
        p->job_id = j->id;
        p->state = s->state;
        // The step refers back to its job without owning it; stepRemoved has to lock the reference
        // and cope with a job that is gone.
        p->job = j;
        PurgeMailFacts& f = p->mail;
        f.dispatch_count = s->extrasView().dispatchCount;
        f.completion_code = s->extrasView().completionCode;
        // Without step variables the notification fields keep their defaults.
        if (StepVars* v = s->stepVars()) {
            f.notification = v->notification;
            f.notify_user = v->notifyUser.chars();
        }
        f.owner = job.owner.chars();
        f.submit_host = job.submitHost.chars();
        f.job_name = job.name().chars();
        f.submit_time = job.queueDate;
        f.api_job = job.apiFlag == 1;
        // A batch step's program: its master task's, else the first task
        // of its first node.  An interactive step has none.
        if (job.jobType != 1) {
            // Both candidates are gathered in one walk over all nodes, as a master task may sit
            // behind the first node; the first one found of each kind is kept.
            Task* first = nullptr;
            Task* master = nullptr;
            UiLink<Node>* nc = nullptr;
            while (Node* n = s->nodes.list().next(nc)) {
                UiLink<Task>* tc = nullptr;
                while (Task* t = n->tasks.list().next(tc)) {
                    if (!first) first = t;
                    if (!master && t->taskType == Task::TASK_MASTER) master = t;
                }
            }
            if (Task* t = master ? master : first) {
                f.master_task = true;
                f.executable = t->executable.chars();
                f.arguments = t->execArgs.chars();
            }
        }
        UiLink<Status>* sat = nullptr;
        while (Status* st = s->machineStatus.list().next(sat)) {
            // A machine without a name cannot be reached, and one listed twice would get two
            // orders and two entries to settle, so both are skipped.
            if (st->machineName.empty() || p->on(st->machineName.chars())) continue;
            PurgeMachineState m;
            m.machine = st->machineName.chars();
            m.start_time = st->startTime;
            // Keeps the earliest known start, with 0 meaning unknown. For machine starts 500, 0
            // and 300 the step's start goes 500, 500, 300.
            if (p->start_time == 0 || (m.start_time > 0 && m.start_time < p->start_time)) p->start_time = m.start_time;
            p->machines.push_back(m);
        }
        j->step_ids.push_back(p->id);
        steps.push_back(p);
    }
    // stepRemoved compares its tally with this number to decide when the job is finished.
    j->step_count = static_cast<int>(steps.size());
    return j;
}

// Builds jobs from the step ids that machines say they are running. A step seen on several
// machines becomes one step with several machine entries, and ids of other hosts or of another
// form are ignored. The result carries no mail facts, which is why the steps are marked rebuilt.
std::vector<RebuiltJob> reconstructJobs(const std::string& host,
                                        const std::vector<std::pair<std::string, std::vector<std::string>>>& running) {
    std::vector<RebuiltJob> jobs;
    // Maps a job number to an index in jobs rather than a pointer, because push_back may move the
    // elements.
    std::map<int, std::size_t> by_number;
    for (const auto& m : running) {
        for (const std::string& id : m.second) {
            // host, then one separator, then jobnumber.stepnumber.
            if (id.size() <= host.size() + 1 || id.compare(0, host.size(), host) != 0 || id[host.size()] != '.')
                continue;
            // For host "nodea" and id "nodea.12.3" this leaves "12.3": the dot is at 2, the job
            // number is 12 and the step number 3.
            const std::string item = id.substr(host.size() + 1);
            const std::size_t dot = item.find('.');
            // Both sides of the dot must be non-empty.
            if (dot == std::string::npos || dot == 0 || dot + 1 >= item.size()) continue;
            char* end = nullptr;
            const long job_no = std::strtol(item.c_str(), &end, 10);
            // The number must end exactly at the dot and fit an int, so "12x.3" is dropped here.
            if (end != item.c_str() + dot || job_no < 0 || job_no > 0x7fffffff) continue;
            const long step_no = std::strtol(item.c_str() + dot + 1, &end, 10);
            // Anything after the step number, such as a further dot, rules the id out.
            if (*end != '\0' || step_no < 0 || step_no > 0x7fffffff) continue;
            auto at = by_number.find(static_cast<int>(job_no));
            if (at == by_number.end()) {
                RebuiltJob r;
                r.job = std::make_shared<PurgeJob>();
                // The id is put together again from the parsed number, so "012" and "12" name the
                // same job.
                r.job->id = host + "." + std::to_string(job_no);
                at = by_number.emplace(static_cast<int>(job_no), jobs.size()).first;
                jobs.push_back(std::move(r));
            }
            RebuiltJob& r = jobs[at->second];
            const std::string step_id = r.job->id + "." + std::to_string(step_no);
            std::shared_ptr<PurgeStep> step;
            // A step already met on an earlier machine is reused; only its machine list grows.
            for (const auto& s : r.steps)
                if (s->id == step_id) step = s;
            if (!step) {
                step = std::make_shared<PurgeStep>();
                step->id = step_id;
                step->job_id = r.job->id;
                step->rebuilt = true;
                step->job = r.job;
                r.steps.push_back(step);
                r.job->step_ids.push_back(step_id);
                // Kept in step with the list at each addition, as a job may gain steps from later
                // machines.
                r.job->step_count = static_cast<int>(r.steps.size());
            }
            // One machine can list the same step several times, once for each entry in its run
            // classes, and still gets one entry here.
            if (!step->on(m.first)) {
                PurgeMachineState ms;
                ms.machine = m.first;
                ms.code = PurgeMachineState::ORDERED;
                step->machines.push_back(ms);
            }
        }
    }
    return jobs;
}

// Renders a duration as days and hh:mm:ss. For 90061 seconds the day count is 1 and the rest reads
// 01:01:01. A negative span, as from clocks that disagree, is shown as zero.
std::string mailFormatTime(const char* label, int32_t seconds) {
    if (seconds < 0) seconds = 0;
    char line[96];
    std::snprintf(line, sizeof line, "%25s %3d %02d:%02d:%02d\n", label, seconds / 86400, (seconds % 86400) / 3600,
                  (seconds % 86400 % 3600) / 60, seconds % 60);
    return line;
}

namespace {

// The text of ctime_r ends with a newline, so the mail formats that use it add none. On failure a
// bare newline is returned to keep the lines apart.
std::string ctime_text(int32_t t) {
    const time_t when = t;
    char buf[64];
    return ::ctime_r(&when, buf) ? std::string(buf) : std::string("\n");
}

}  // namespace

// Builds the body of the completion mail from the copied facts and the step's times. It reads the
// step without locking, so the caller holds the step's lock. A start time of 0 is unknown and
// leaves its line out.
std::string mailJobCompletion(const PurgeStep& step) {
    const PurgeMailFacts& f = step.mail;
    const uint64_t flags = D_NLS | D_NOHEADER;
    string out, line;
    auto add = [&] { out += line; };
    if (f.master_task) {
        dprintfToBuf(line, flags, 20, 1, "\nQueuewright Job Step: %s\n", step.id.c_str()), add();
        dprintfToBuf(line, flags, 20, 10, "\tExecutable: %s\n", f.executable.c_str()), add();
        dprintfToBuf(line, flags, 20, 11, "\tExecutable arguments: %s\n", f.arguments.c_str()), add();
    } else {
        dprintfToBuf(line, flags, 20, 44, "\nInteractive Queuewright Job Step: %s\n", step.id.c_str()), add();
    }
    dprintfToBuf(line, flags, 20, 30, "This job step was dispatched to run %d time(s).\n", f.dispatch_count), add();
    dprintfToBuf(line, flags, 20, 13, "Submitted at: %s", ctime_text(f.submit_time).c_str()), add();
    if (step.start_time != 0)
        dprintfToBuf(line, flags, 20, 14, "Started at: %s", ctime_text(step.start_time).c_str()), add();
    dprintfToBuf(line, flags, 20, 47, "The job step was canceled by %s at: %s\n", "the Queuewright administrator",
                 ctime_text(step.completion_time).c_str()),
        add();
    if (step.completion_time != 0) {
        // The state looked at is the one before removal: removeStep mails first and sets REMOVED
        // afterwards, so a step that had completed still reads as completed.
        if (step.state == Step::COMPLETED)
            dprintfToBuf(line, flags, 20, 15, "Completed at: %s", ctime_text(step.completion_time).c_str()), add();
        else
            dprintfToBuf(line, flags, 20, 16, "Exited at: %s", ctime_text(step.completion_time).c_str()), add();
        // The label heads the duration's line.
        dprintfToBuf(line, flags, 20, 17, "Real Time:");
        // The span counts from submission, not from the start, so time spent waiting in the queue
        // is included.
        out += string(mailFormatTime(line.chars(), step.completion_time - f.submit_time).c_str());
    }
    return out.chars();
}

// ---- the process ----

PurgeSchedd* PurgeSchedd::thePurgeSchedd = nullptr;

// Threads started with a plain function pointer, such as force_thread, reach the object through
// this static pointer, so one instance is expected at a time.
PurgeSchedd::PurgeSchedd() : QwNetProcess(3) { thePurgeSchedd = this; }

PurgeSchedd::~PurgeSchedd() {
    // Gives back the reference taken when queueStartd put the queue in the map.
    for (auto& q : startd_queues_) q.second->rel_ref("PurgeSchedd");
    thePurgeSchedd = nullptr;
}

// A result of 0 means equal. Machine names here are compared through this function wherever they
// may come from different sources.
bool PurgeSchedd::sameHost(const std::string& a, const std::string& b) {
    return Machine::nameCompare(string(a.c_str()), string(b.c_str())) == 0;
}

void PurgeSchedd::usage() { dprintfx(0x83, 8, 17, kUsage, myName()); }

// Reads the options and registers the handler for status reports. Help, version and bad usage end
// the process inside the walk, so a return means a target host was given. If -h is repeated, the
// last one counts.
int PurgeSchedd::initialize(int argc, char** argv) {
    QwNetProcess::initialize(argc, argv);
    // Words after the options are let be.
    OptionTable table({{'h', OptionArg::value}, {'v'}, {'?'}, {'H'}, {'@', OptionArg::list}}, nullptr,
                      OptionStyle::getopt);
    table.getopt_complaints(false);
    table.walk(argc, argv, [&](OptionHit& hit) {
        switch (hit.letter) {
        // Accepted and ignored.
        case '@': break;
        case 'h': target_ = hit.value(); break;
        case 'v':
            Printer::setDefPrinter(out_printer);
            print_version_line(myName());
            std::fflush(stdout);
            std::exit(0);
        case '?':
        case 'H':
            Printer::setDefPrinter(out_printer);
            usage();
            std::fflush(stdout);
            // A letter the tool does not know, and -h without its host,
            // are answered as -? is: the usage, exit 0.
            std::exit(0);
        default:
            Printer::setDefPrinter(out_printer);
            usage();
            std::fflush(stdout);
            std::exit(1);
        }
    });
    if (target_.empty()) {
        dprintfx(0x83, 8, 15, "%1$s: 2512-189 No schedd host was specified.\n", myName());
        std::fflush(stderr);
        // The complaint is printed before the printer is switched; only the usage text goes to the
        // output printer.
        Printer::setDefPrinter(out_printer);
        usage();
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(1);
    }
    initCommandTable();
    // Must be in place before orders go out, since node daemons answer them with this command.
    registerCommand(63, "JobStatus", &CommandDriver<PurgeStatusInbound>::run);
    return 0;
}

// Loads the configuration, checks that the caller is an administrator and copies the network
// settings. It runs after initialize, because it completes the host name given there. Each failure
// ends the process.
void PurgeSchedd::config() {
    const char* env = std::getenv("QWRT_CONFIG");
    const char* path = env && *env ? env : kConfigDefault;
    readConfigurationOrExit(path, "qwpurgeschedd");
    QwCluster* c = QwConfig::this_cluster;
    if (!c) exit(1);
    if (c->administrators.size() == 0) {
        dprintfx(0x83, 1, 8,
                 "%1$s: 2512-007 QWRT_ADMIN not specified in configuration file!\nNo administrator commands are "
                 "permitted.\n",
                 myName());
        std::exit(16);
    }
    // The effective user decides, not the login name or the environment.
    const struct passwd* pw = ::getpwuid(::geteuid());
    const std::string user = pw && pw->pw_name ? pw->pw_name : "";
    bool admin = false;
    for (int i = 0; i < c->administrators.size(); ++i)
        if (user == c->administrators[i].chars()) admin = true;
    if (!admin) {
        dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
                 myName());
        std::exit(16);
    }
    // The name is made full before it is compared with machine names, used as a prefix of step ids
    // or sent in queries.
    string full(target_.c_str());
    formFullHostname(full);
    target_ = full.chars();
    // Kept for queueStartd, which opens its connections to the node daemons on this port.
    startd_port_ = c->startd_stream_port;
    updateSettings([&](NetProcessSettings& s) {
        s.key_file = c->cluster_key_file;
        s.cm_host = c->central_manager();
        s.cm_stream_port = c->negotiator_stream_port;
        // The optional settings replace the existing ones only when the configuration gives a
        // value.
        if (!c->listen_address.empty()) s.listen_address = c->listen_address;
        if (!c->comm_dir.empty()) s.comm_directory = c->comm_dir;
    });
}

int PurgeSchedd::do_sec_setup() {
    // Under DCE or CSVKSEC the mechanism's administrators' group must hold
    // the user too.
    const struct passwd* pw = ::getpwuid(::geteuid());
    if (!pw || !qw_user_is_administrator(string(pw->pw_name))) {
        dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
                 dprintf_command());
        std::exit(1);
    }
    // A result of zero means no key is held, and the tool stops here, before any thread or
    // connection is started.
    const int held = QwNetProcess::do_sec_setup();
    if (!held) {
        dprintfx(D_ALWAYS, "%s: the cluster key could not be read; the daemons of the cluster cannot be reached.\n",
                 myName());
        std::exit(1);
    }
    return held;
}

// The port is known only once the listener is bound, so startThreads opens the listener before the
// purge thread can build an order carrying it.
int PurgeSchedd::replyPort() { return streamListener().bound_port; }

// Starts the listener, then the purge thread, then the timer. The first failure finishes the
// process with status 1. This order matters: a node daemon may report as soon as the first order
// is out.
void PurgeSchedd::startThreads() {
    if (startStreamConnectionThread() != 0) {
        dprintfx(D_ALWAYS, "%s: cannot listen for the node daemons' reports: %s\n", myName(),
                 firstListenFailure().chars());
        finish(1);
        return;
    }
    int rc = Thread::start(Thread::default_attrs, &PurgeSchedd::purgeJobsThread, this, 0, "purgeJobsThread");
    if (rc < 0) {
        dprintfx(D_SCHEDD | D_NOHEADER, "purgeJobs: Cannot start thread to purge jobs from schedd(%s), rc = %d\n",
                 target_.c_str(), rc);
        finish(1);
        return;
    }
    dprintfx(D_SCHEDD | D_NOHEADER, "purgeJobs: Thread TI-%d successfully started to purge jobs from schedd(%s).\n",
             rc, target_.c_str());
    rc = Thread::start(Thread::default_attrs, &PurgeSchedd::timeoutThread, this, 0, "purgeJobsTimeoutThread");
    if (rc < 0) {
        dprintfx(D_SCHEDD | D_NOHEADER, "purgeJobs: Cannot start timeout thread, rc = %d\n", rc);
        finish(1);
        return;
    }
    dprintfx(D_SCHEDD | D_NOHEADER, "purgeJobs: Thread TI-%d successfully started to time command.\n", rc);
}

void PurgeSchedd::purgeJobsThread(void* self) { static_cast<PurgeSchedd*>(self)->purgeJobs(); }

void PurgeSchedd::timeoutThread(void* self) {
    PurgeSchedd* p = static_cast<PurgeSchedd*>(self);
    std::unique_lock<std::mutex> lk(p->timeout_mutex_);
    // Waits up to ten minutes for finish. The predicate also covers a finish that came before the
    // wait began, and wakeups without cause.
    if (p->timeout_cv_.wait_for(lk, std::chrono::milliseconds(600000), [p] { return p->finished_; })) return;
    // The mutex is released first because finish needs it, and finish may run while the steps are
    // being forced.
    lk.unlock();
    p->forceAllSteps();
}

// ---- the indexes ----

std::shared_ptr<PurgeStep> PurgeSchedd::findStep(const std::string& id) {
    // The share is enough for a lookup, and the returned pointer keeps the step alive after it
    // leaves the index. An unknown id gives null.
    TreeHold lk(tree_lock_, tree_value_, "findStep", true);
    auto it = steps_.find(id);
    return it == steps_.end() ? nullptr : it->second;
}

// Returns a snapshot, so callers can lock steps one by one without holding the indexes' lock,
// which stepRemoved needs alone.
std::vector<std::shared_ptr<PurgeStep>> PurgeSchedd::allSteps() {
    TreeHold lk(tree_lock_, tree_value_, "findFirstStep", true);
    std::vector<std::shared_ptr<PurgeStep>> out;
    out.reserve(steps_.size());
    for (auto& e : steps_) out.push_back(e.second);
    return out;
}

size_t PurgeSchedd::jobCount() {
    TreeHold lk(tree_lock_, tree_value_, "jobCount", true);
    return jobs_.size();
}

// Adds a job and its steps under one hold, so no reader sees a job with half its steps. A job
// whose id is already known is refused whole; a duplicate step is skipped by itself.
void PurgeSchedd::insertJob(const std::shared_ptr<PurgeJob>& job, const std::vector<std::shared_ptr<PurgeStep>>& steps) {
    std::vector<std::shared_ptr<PurgeStep>> removed;
    {
        TreeHold lk(tree_lock_, tree_value_, "insertJob", false);
        if (jobs_.count(job->id)) {
            dprintfx(D_SCHEDD | D_NOHEADER, "insertJob: ATTENTION Job %s is a duplicate.\n", job->id.c_str());
            return;
        }
        jobs_[job->id] = job;
        for (const auto& s : steps) {
            if (steps_.count(s->id)) {
                dprintfx(D_SCHEDD | D_NOHEADER, "insertStep: ATTENTION Step %s is a duplicate.\n", s->id.c_str());
                continue;
            }
            steps_[s->id] = s;
            dprintfx(D_LOCKING | D_NOHEADER, "insertStep: Step %s reference count incremented to %d.\n", s->id.c_str(),
                     static_cast<int>(s.use_count()));
            // Only noted here: stepRemoved takes the same lock, which cannot be taken twice by one
            // thread, so the calls wait until the hold has ended.
            if (s->state == Step::REMOVED) removed.push_back(s);
        }
    }
    // A step that arrives removed counts toward its job's end at once.
    for (const auto& s : removed) stepRemoved(s);
}

// Counts a removed step toward its job and drops the job with all its steps when the last one is
// in. For a job of three steps, the first two calls return at the tally and the third erases.
// Callers must not hold the indexes' lock.
void PurgeSchedd::stepRemoved(const std::shared_ptr<PurgeStep>& step) {
    // Null when the job has already been dropped, and then nothing is left to count.
    std::shared_ptr<PurgeJob> job = step->job.lock();
    if (!job) return;
    TreeHold lk(tree_lock_, tree_value_, "deleteJob", false);
    // Makes a repeated call for the same step harmless to the tally; without it a job could end
    // while another of its steps was still running.
    if (step->counted) return;
    step->counted = true;
    if (++job->removed_steps < job->step_count) return;
    auto it = jobs_.find(job->id);
    // The entry must be this very job and not another one indexed under the same id.
    if (it == jobs_.end() || it->second != job) return;
    for (const std::string& id : job->step_ids) steps_.erase(id);
    // The local pointer keeps the job alive for the trace below.
    jobs_.erase(it);
    dprintfx(D_LOCKING | D_NOHEADER, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", "deleteJob",
             job->id.c_str(), 0);
}

// ---- the purge sequence ----

bool PurgeSchedd::fenced() {
    // The central manager takes a scheduling daemon as fenced from the
    // administration file's schedd_fenced; the tool reads the same stanza.
    QwConfig* stanza = QwConfig::find_stanza(string(target_.c_str()), QW_MACHINE_STANZA);
    // A host without a stanza, or with one of another type, counts as not fenced.
    MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza);
    const bool yes = ms && ms->schedd_fenced;
    // The lookup hands over a reference, which is given back after the flag has been read.
    if (stanza) stanza->rel_ref("PurgeSchedd::fenced");
    return yes;
}

// Body of the purge thread: query, check the fence, index the steps, order the purge, wait,
// report. Every path ends in finish, which also stops the timer.
void PurgeSchedd::purgeJobs() {
    std::vector<Element*> machines, jobs;
    bool machines_answered = false, jobs_answered = false;
    {
        // One count for each query. The queries write through pointers to this function's locals,
        // so the wait must be over before those are read or go out of scope.
        auto done = std::make_shared<Completion>(2);
        queueNegotiator(new PurgeQueryOutbound(32, target_, &machines, done, &machines_answered));
        queueNegotiator(new PurgeQueryOutbound(31, target_, &jobs, done, &jobs_answered));
        done->wait();
    }
    // Each record holds a reference that this thread must give back, on the early exits as well.
    auto drop = [](std::vector<Element*>& v) {
        for (Element* e : v) Element::discard(e);
        v.clear();
    };
    if (!machines_answered || !jobs_answered) {
        // Nothing is known of the daemon's steps: purging nothing is not a
        // success.
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: the central manager could not be reached; nothing was purged.\n",
                 myName());
        drop(machines);
        drop(jobs);
        finish(1);
        return;
    }
    for (Element* e : machines) {
        QwMachine* m = dynamic_cast<QwMachine*>(e);
        // The fence is checked only when the central manager lists the target among its machines;
        // other machines are passed over.
        if (!m || !sameHost(m->name().chars(), target_)) continue;
        if (!fenced()) {
            dprintfx(0x83, 8, 18, "Central Manager has not fenced off the target schedd (%1$s).\n", target_.c_str());
            dprintfx(0x83, 8, 19, "Specify schedd_fenced = true in the admin file for the target schedd (%1$s).\n",
                     target_.c_str());
            dprintfx(0x83, 8, 20, "Reconfig the central manager and then retry this command.\n");
            // Nothing was purged, and nothing went wrong: the daemon is
            // alive and the administrator is told what to do first.
            drop(machines);
            drop(jobs);
            finish(0);
            return;
        }
        break;
    }
    // What each machine runs, for rebuilding the jobs when the central
    // manager has none of the target host's.
    std::vector<std::pair<std::string, std::vector<std::string>>> running;
    // Collected before the records are dropped, and as copied strings, because the names belong to
    // the records. Machines without a run policy or without running steps are left out.
    for (Element* e : machines) {
        QwMachine* m = dynamic_cast<QwMachine*>(e);
        QwRunpolicy* policy = m ? m->getCurrentRunpolicy() : nullptr;
        if (!policy) continue;
        std::vector<std::string> ids;
        UiList<QwRunclass>::cursor_t rc = nullptr;
        while (QwRunclass* c = policy->runclass_list().list().next(rc))
            for (int i = 0; i < c->starter_users.size(); ++i) ids.push_back(c->starter_users[i].chars());
        if (!ids.empty()) running.emplace_back(m->name().chars(), std::move(ids));
    }
    drop(machines);
    int njobs = 0;
    for (Element* e : jobs) {
        Job* j = dynamic_cast<Job*>(e);
        if (!j) continue;
        ++njobs;
        std::vector<std::shared_ptr<PurgeStep>> steps;
        std::shared_ptr<PurgeJob> pj = make_purge_job(*j, steps);
        insertJob(pj, steps);
    }
    drop(jobs);
    // Rebuilding is a fallback, used only when the answer held no job at all. Mixing the two
    // sources is avoided.
    if (njobs == 0) {
        for (RebuiltJob& r : reconstructJobs(target_, running)) {
            ++njobs;
            insertJob(r.job, r.steps);
        }
    }
    if (njobs == 0) {
        dprintfx(0x83, 8, 21, "No jobs were found that were scheduled from %1$s.\n", target_.c_str());
        finish(0);
        return;
    }
    // Taken after all insertions. Jobs whose steps all arrived removed are already gone from the
    // index, so the list can be empty even though jobs were found.
    std::vector<std::shared_ptr<PurgeStep>> steps = allSteps();
    if (!steps.empty()) {
        {
            std::lock_guard<std::mutex> lk(reported_mutex_);
            // One count for each step, set up before the first order, since stepReported does
            // nothing while this pointer is null.
            reported_ = std::make_shared<Completion>(static_cast<int>(steps.size()));
        }
        for (const auto& s : steps) {
            // queueStepPurge expects the step's lock held and may release it for a while through
            // removeStep.
            std::unique_lock<std::mutex> lk(s->lock);
            queueStepPurge(s, lk);
        }
        std::shared_ptr<Completion> r;
        {
            // The pointer is copied under the mutex and waited on outside it; stepReported needs
            // the same mutex to signal.
            std::lock_guard<std::mutex> lk(reported_mutex_);
            r = reported_;
        }
        r->wait();
        report(steps);
    }
    finish(0);
}

// Prints the purged steps with their machines. Each step is locked while it is printed, as a late
// status report may still clear a not_confirmed mark.
void PurgeSchedd::report(const std::vector<std::shared_ptr<PurgeStep>>& steps) {
    Printer::setDefPrinter(out_printer);
    const int n = static_cast<int>(steps.size());
    if (n == 1)
        dprintfx(0x83, 8, 22, "\nThe following job step, which was scheduled from %1$s, was purged:\n", target_.c_str());
    else
        dprintfx(0x83, 8, 23, "\nThe following %1$d job steps, which were scheduled from %2$s, were purged:\n", n,
                 target_.c_str());
    for (const auto& s : steps) {
        std::lock_guard<std::mutex> lk(s->lock);
        if (s->machines.empty()) {
            dprintfx(D_ALWAYS | D_NOHEADER, "\t%1$s\n", s->id.c_str());
            continue;
        }
        dprintfx(0x83, 8, 24, "\t%1$s was running on the following nodes:\n", s->id.c_str());
        for (const PurgeMachineState& m : s->machines) {
            if (m.not_confirmed)
                dprintfx(0x83, 8, 25, "\t\t%s - PURGE NOT CONFIRMED\n", m.machine.c_str());
            else
                dprintfx(D_ALWAYS | D_NOHEADER, "\t\t%s\n", m.machine.c_str());
        }
    }
    std::fflush(stdout);
}

// ---- removal ----

void PurgeSchedd::queueStartd(const std::string& machine, OutboundTransAction* t) {
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> lk(queues_mutex_);
        auto it = startd_queues_.find(machine);
        // No new queue is made once the process is stopping; an existing one may still be used.
        if (it == startd_queues_.end() && !stopping()) {
            MachineQueueSettings qs;
            qs.key = &clusterKey();
            qs.my_host = myHostName();
            qs.retry_delay_ms = 500;
            qs.retry_delay_max_ms = 2000;
            qs.connect_timeout_ms = 5000;
            // The transactions decide when to give up (reInit).
            qs.retry_limit = 1000;
            it = startd_queues_.emplace(machine, new MachineQueue(machine.c_str(), startd_port_, SOCKET_STREAM, qs))
                     .first;
            // This reference belongs to the map and is released in the destructor.
            it->second->get_ref("PurgeSchedd");
        }
        if (it != startd_queues_.end()) {
            q = it->second;
            // A second reference covers this call, so enQueue can run after queues_mutex_ is
            // released.
            q->get_ref("PurgeSchedd::queueStartd");
        }
    }
    if (!q) {
        // Without a queue the transaction is cancelled at once. Holding a reference around cancel
        // keeps it alive during the call, and releasing it lets it go.
        t->get_ref(nullptr);
        t->cancel();
        t->rel_ref(nullptr);
        return;
    }
    q->enQueue(t, nullptr);
    q->rel_ref("PurgeSchedd::queueStartd");
}

// Sends the purge order to every machine of the step. The lock stays held through the loop, so an
// early report cannot change the entries before all of them are marked.
void PurgeSchedd::queueStepPurge(const std::shared_ptr<PurgeStep>& step, std::unique_lock<std::mutex>& held) {
    for (PurgeMachineState& m : step->machines) {
        // The target host is the one being cleared out, so no order goes there and its entry
        // counts as removed at once.
        if (sameHost(m.machine, target_)) {
            dprintfx(0x83, 8, 27, "Job step %1$s is declared to be removed from %2$s.\n", step->id.c_str(),
                     m.machine.c_str());
            m.code = PurgeMachineState::REMOVED;
            continue;
        }
        m.code = PurgeMachineState::ORDERED;
        // Stays set until the machine itself reports; a forced removal leaves it, and the final
        // report then shows the machine as not confirmed.
        m.not_confirmed = true;
        dprintfx(D_LOCKING | D_NOHEADER, "%s: Step %s reference count incremented to %d\n", "PurgeMachine::enqueueStep",
                 step->id.c_str(), static_cast<int>(step.use_count()));
        queueStartd(m.machine, new PurgeOrderOutbound(step->id, m.machine, replyPort()));
    }
    // Takes effect here only when nothing was ordered, that is, for a step with no machines or
    // with the target alone.
    removeStep(step, held);
}

// Finishes a step once its last machine is settled, and otherwise returns at once. The lock must
// be held on entry and is held again on return, but is released in between, so callers must not
// rely on the step being unchanged across the call.
void PurgeSchedd::removeStep(const std::shared_ptr<PurgeStep>& step, std::unique_lock<std::mutex>& held) {
    if (step->removed || !step->removable()) return;
    // Set under the lock, so of several threads arriving together only one goes on to mail and
    // report.
    step->removed = true;
    // Capped at the largest 32-bit value so that a later time does not wrap to a negative one.
    step->completion_time = static_cast<int32_t>(std::min<time_t>(::time(nullptr), 0x7fffffff));
    notifyUser(*step, MAIL_JOB_COMPLETION, Step::REMOVED);
    // One count for each machine. With machines A, B and the target, the target's count is
    // signalled here and the other two by their transactions, so the wait below comes out even.
    auto files = std::make_shared<Completion>(static_cast<int>(step->machines.size()));
    for (const PurgeMachineState& m : step->machines) {
        if (sameHost(m.machine, target_))
            files->signal();
        else
            queueStartd(m.machine, new PurgeFilesOutbound(step->id, m.machine, files));
    }
    if (step->state != Step::REMOVED) {
        dprintfx(D_ALWAYS, "QW: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id.c_str(),
                 Step::stateName(step->state), Step::stateName(step->state), Step::stateName(Step::REMOVED));
        // Done after the mail, whose text depends on the earlier state.
        step->state = Step::REMOVED;
    }
    const bool wait = !step->machines.empty();
    // The step's lock is released before the indexes' lock is taken and before the wait for the
    // files; holding it would block status reports and forcing threads for that long.
    held.unlock();
    stepRemoved(step);
    if (wait) files->wait();
    // The central manager is told last, when every machine's file removal has been sent or given
    // up.
    queueNegotiator(new PurgeRemovedOutbound(step->id));
    held.lock();
}

void PurgeSchedd::notifyUser(const PurgeStep& step, MailId id, int32_t state) {
    // A rebuilt step has no owner or address to write to, and jobs with the api flag get no mail.
    if (step.mail.api_job || step.rebuilt) return;
    sendMail(step, id, state);
}

void PurgeSchedd::sendMail(const PurgeStep& step, MailId id, int32_t state) {
    dprintfx(D_SCHEDD | D_NOHEADER, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
             step.id.c_str(), static_cast<int>(id), state, static_cast<unsigned>(step.mail.completion_code));
    // Mail is sent for NOTIFY_ALWAYS alone; any other setting ends here, after the trace.
    if (step.mail.notification != StepVars::NOTIFY_ALWAYS) return;
    LocalMailer mail;
    // Without an address to notify, the mail goes to the job's owner at the host it was submitted
    // from.
    if (step.mail.notify_user.empty())
        mail.initialize(string(step.mail.owner.c_str()), string(step.mail.submit_host.c_str()),
                        string(step.mail.job_name.c_str()));
    else
        mail.initialize(string(step.mail.notify_user.c_str()), string(), string(step.mail.job_name.c_str()));
    if (id == MAIL_JOB_COMPLETION) {
        const std::string body = mailJobCompletion(step);
        // The body is passed as an argument, not as the format, because executable names and
        // arguments may contain percent signs.
        mail.append_line("%s", body.c_str());
    }
    mail.send();
}

// Marks one machine as settled and lets removeStep see whether it was the last. It does not touch
// not_confirmed, which is how a forced removal differs from a reported one. Needs the step's lock
// held.
void PurgeSchedd::handleRemovePending(const std::shared_ptr<PurgeStep>& step, const std::string& machine,
                                      std::unique_lock<std::mutex>& held) {
    if (PurgeMachineState* m = step->on(machine)) {
        if (m->code == PurgeMachineState::ORDERED)
            dprintfx(D_LOCKING | D_NOHEADER, "%s: Step %s reference count decremented to %d\n",
                     "PurgeMachine::dequeueStep", step->id.c_str(), static_cast<int>(step.use_count()) - 1);
        m->code = PurgeMachineState::REMOVED;
    }
    removeStep(step, held);
}

// Handles a node daemon's report on a step. A report from a machine not on the step's list is
// ignored. One that comes after a forced removal still clears the mark, while removeStep returns
// at once.
void PurgeSchedd::jobStatusCommand(const std::string& machine, int32_t start_time,
                                   const std::shared_ptr<PurgeStep>& step, std::unique_lock<std::mutex>& held) {
    PurgeMachineState* m = step->on(machine);
    if (!m) return;
    // Fills in a start that is not known, as with rebuilt steps, so that the mail can show it; a
    // known start is kept.
    if (step->start_time == 0 && start_time > 0) step->start_time = start_time;
    // Cleared before the removal, which may release the lock or let the final report run.
    m->not_confirmed = false;
    handleRemovePending(step, machine, held);
}

// Settles a machine without its report. The work goes to a new thread because removeStep may block
// until files are removed, and that must not hold up the caller.
void PurgeSchedd::forceRemove(const std::shared_ptr<PurgeStep>& step, const std::string& machine) {
    {
        // The lock ends with this block; the new thread takes it again and does its own check.
        std::lock_guard<std::mutex> lk(step->lock);
        PurgeMachineState* m = step->on(machine);
        if (!m || m->code == PurgeMachineState::REMOVED) return;
    }
    start_force_thread(step, machine, "forceRemove");
}

void PurgeSchedd::forceAllSteps() {
    // One thread for each step, so a step waiting on a slow machine does not delay the others. An
    // empty name means all machines still open.
    for (const auto& s : allSteps()) start_force_thread(s, std::string(), "forceAllSteps");
}

// Takes one count off the wait in purgeJobs, so it must be called once for each step.
void PurgeSchedd::stepReported() {
    std::shared_ptr<Completion> r;
    {
        std::lock_guard<std::mutex> lk(reported_mutex_);
        r = reported_;
    }
    if (r) r->signal();
}

// ---- the end ----

void PurgeSchedd::finish(int status) {
    {
        // Setting the flag under the mutex keeps the timer from missing it between its test and
        // its wait.
        std::lock_guard<std::mutex> lk(timeout_mutex_);
        finished_ = true;
    }
    timeout_cv_.notify_all();
    // Stored before shutdown, which passes it to exit.
    exit_status_ = status;
    shutdown();
}

// Stops the base process first, then drains the node daemons' queues, and clears the indexes last.
void PurgeSchedd::shutdown() {
    dprintfx(D_SCHEDD | D_NOHEADER, "%s shutting down now.\n", myName());
    QwNetProcess::shutdown();
    {
        std::lock_guard<std::mutex> lk(queues_mutex_);
        for (auto& q : startd_queues_) q.second->drain(10000);
    }
    // jobCount releases its share before returning, so the lone hold below does not wait on this
    // thread itself.
    const size_t left = jobCount();
    if (left > 0) {
        dprintfx(D_SCHEDD | D_NOHEADER, "%s: exiting down with %d jobs still on the queue.\n", "shutdown",
                 static_cast<int>(left));
        TreeHold lk(tree_lock_, tree_value_, "shutdown", false);
        steps_.clear();
        jobs_.clear();
    }
    dprintfx(D_SCHEDD | D_NOHEADER, "Shutdown completed. Exiting now.\n");
    std::fflush(stdout);
    std::fflush(stderr);
    exit(exit_status_);
}
