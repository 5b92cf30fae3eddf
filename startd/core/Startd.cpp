/*
 * Runs the node daemon from its configuration to its exit. config() reads the cluster record,
 * startThreads() recovers the steps left by an earlier process and then starts timers and
 * listeners, and the context timer's updateContext() evaluates the node and sends updates to the
 * central manager. do_reconfig() puts a re-read configuration through the same init_params() as
 * the start. Timer actions and the drain calls reach the object through theStartd. shutdown() sets
 * shuttingDown_ under shutdown_lock_, ends the starters and then stops timers and queues; the
 * timer actions test that flag before they work.
 */
#include "core/Startd.h"
#include "steps/StartdCkptTimers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "orders/StartdCommandTable.h"
#include "host/StartdLinuxCpuAffinity.h"
#include "steps/StartdMachine.h"
#include "orders/StartdMachineLink.h"
#include "steps/StartdJob.h"
#include "steps/StartdOutbound.h"
#include "steps/StartdStep.h"
#include "orders/StartdTreeDelivery.h"
#include "trans/MachineQueue.h"
#include <dirent.h>
#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "vipaddr.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

Startd* Startd::theStartd = nullptr;

namespace {

const char* const kDefaultConfig = "/etc/Qwrt_config";
const char* const kBuildId = "qw1.0";
const char* const kBuildDate = __DATE__;
const char* const kBuildOsLevel = "Linux";
const int kBuildNumber = 170;

// How long the shutdown waits for its notice to the central manager to be
// sent or given up.  The notice queues behind whatever the collector queue
// still holds; an unreachable central manager must not keep the node
// daemon from ending.
const int kShutdownNoticeWaitMs = 20000;

// One value per thread, so an error noted on one thread does not show on another; it is -1 until
// cfgErrno(value) is called there.
thread_local int t_saved_errno = -1;

// A configuration error found at start-up or at a reconfiguration.
struct StartdError {
    // Ends in its own newline, since explain() and config() print it as it stands. Both config()
    // and reconfig() exit with status 1 on this error.
    string text;
    void explain() const { dprintfx(D_ALWAYS, "%s", text.chars()); }
};

const char* DefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

// Handed to setup_node_admin() as a plain function, hence the way through theStartd. The copy is
// needed because delete_status_files() takes a non-const reference.
void remove_status_files(const string& step_id) {
    if (!Startd::theStartd) return;
    string id = step_id;
    Startd::theStartd->delete_status_files(id);
}

// A timer interval in milliseconds from a value in seconds, kept within
// the range of an int.
int interval_ms(int64_t seconds) {
    // Multiplied in 64 bits before the test: 3000000 seconds give 3000000000 ms, which is above
    // INT_MAX and becomes 2147483647 instead of wrapping to a negative interval.
    const int64_t ms = seconds * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// ---- timers ----

ContextTimer::~ContextTimer() {
    // Stopped and waited for while this derived object is still whole, so an action under way does
    // not run on into its destruction. The other timers' destructors follow the same rule.
    update_interval(0);
    wait_till_inactive();
}
void ContextTimer::IntervalAction() {
    Startd* s = Startd::theStartd;
    if (!s || s->shuttingDown()) return;
    // The orphan check may start the shutdown on another thread, so updateContext() tests
    // shuttingDown() again for itself.
    s->check_orphan();
    s->updateContext();
}
AcctTimer::~AcctTimer() {
    update_interval(0);
    wait_till_inactive();
}
void AcctTimer::IntervalAction() {
    Startd* s = Startd::theStartd;
    if (s && !s->shuttingDown()) s->starters().acct_totals();
}
StatusTimer::~StatusTimer() {
    update_interval(0);
    wait_till_inactive();
}
void StatusTimer::IntervalAction() {
    Startd* s = Startd::theStartd;
    if (s && !s->shuttingDown()) s->starters().checkStatusUpdates();
}
LimitTimer::~LimitTimer() {
    update_interval(0);
    wait_till_inactive();
}
void LimitTimer::IntervalAction() {
    Startd* s = Startd::theStartd;
    if (s && !s->shuttingDown()) s->starters().check_job_limits();
}
TerminatedJobTimer::~TerminatedJobTimer() {
    update_interval(0);
    wait_till_inactive();
}
void TerminatedJobTimer::IntervalAction() {
    Startd* s = Startd::theStartd;
    if (s && !s->shuttingDown()) s->check_terminated_dir();
}

// ---- construction ----

Startd::Startd(int kind)
    : StartdNode(kind),
      adapter_event_lock_(1, 0),
      count_lock_(1, 0),
      pollsPerUpdate_(24),
      pollCount_(0),
      reconfigAdaptersFlag_(0),
      dynamicAdaptersFlag_(0),
      timers_closed_(false),
      contextTimer_(new ContextTimer()),
      acctTimer_(new AcctTimer()),
      statusTimer_(new StatusTimer()),
      limitTimer_(new LimitTimer()),
      terminatedJobTimer_(new TerminatedJobTimer()),
      machineFactor_(1.0f),
      shutdown_lock_(1, 0),
      shuttingDown_(0),
      jobCounts_{0, 0, 0, 0, 0, 0},
      cpuAffinity_(nullptr),
      processTrackingLoaded_(0),
      f_flag_(0),
      drain_at_start_(0),
      debug_flags_(D_ALWAYS),
      max_log_size_(0),
      trunc_on_open_(0) {
    // Set in the body, once the members are built. The timers created above get their intervals
    // later, in init_wakeup_timers().
    theStartd = this;
    theNode = this;
}

Startd::~Startd() {
    // The timers go first, because their actions work through theStartd, which is cleared below.
    cancelAllTimers();
    release_node_machine_parts(cpuAffinity_);
    cpuAffinity_ = nullptr;
    if (theStartd == this) theStartd = nullptr;
    if (theNode == this) theNode = nullptr;
}

StartdMachine* Startd::machine() const { return node_machine(ownMachine()); }
QwCluster* Startd::cluster() const { return QwConfig::this_cluster; }

// ---- options and command table ----

int Startd::initialize(int argc, char** argv) {
    QwNetProcess::initialize(argc, argv);
    config_file_ = configFile();
    if (foreground()) f_flag_ = 1;
    initCommandTable();
    register_startd_commands(*this);
    return 0;
}

std::vector<OptionRow> Startd::optionRows() {
    std::vector<OptionRow> rows = commonOptionRows();
    for (char letter : {'c', 'i'}) rows.push_back({letter, OptionArg::value});
    for (char letter : {'d', 'v'}) rows.push_back({letter});
    rows.push_back({'@', OptionArg::list});
    return rows;
}

void Startd::takeOption(OptionHit& hit) {
    switch (hit.letter) {
        case 'c':
            if (hit.value()) comm_directory_ = hit.value();
            break;
        case 'd':
            drain_at_start_ = 1;
            // Works during option handling because the constructor has already set theStartd.
            drainStartd();
            break;
        case 'v': {
            PrinterToFile out(stdout, "stdout", 0);
            string* line = new string(string::format("%-16s %s  %s  %s  %s  %d\n", programName().chars(),
                                                     StartdMachine::releaseText(), kBuildId, kBuildDate, kBuildOsLevel,
                                                     kBuildNumber));
            out.dprintfx(line);
            std::fflush(stdout);
            exit(0);
            break;
        }
        // usage() exits, so the first listed word that begins with '-' ends the program with
        // status 1.
        case '@':
            // A lone "-" is no word to pass over.
            for (int i = 0; i < hit.count; ++i)
                if (hit.list[i][0] == '-') usage();
            break;
        default:  // -i: its word is passed over
            break;
    }
}

void Startd::usage() {
    dprintfx(D_ALWAYS | D_NLS, 28, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n", programName().chars(),
             programName().chars());
    exit(1);
}

// ---- configuration ----

void Startd::read_configuration(const char* who) {
    const string path = config_file_.empty() ? string(kDefaultConfig) : config_file_;
    readConfigurationOrExit(path.chars(), who);
}

// Fills the framework's settings from the cluster record.
void Startd::apply_settings() {
    QwCluster* c = cluster();
    // Without a cluster record the settings stay as they are; init_params() makes the same test
    // and raises the error.
    if (!c) return;
    updateSettings([&](NetProcessSettings& s) {
        s.key_file = c->cluster_key_file;
        s.cm_host = c->central_manager();
        s.cm_stream_port = c->negotiator_stream_port;
        s.cm_collector_port = c->negotiator_collector_port;
        // An empty field keeps the framework's own value for the address, the host name or the
        // directory.
        if (!c->listen_address.empty()) s.listen_address = c->listen_address;
        if (!c->startd_machine_name.empty()) s.my_host = c->startd_machine_name;
        if (!c->comm_dir.empty()) s.comm_directory = c->comm_dir;
        s.kept_log_files = c->kept_log_files;
    });
    log_file_ = c->startd_log_file();
    // D_ALWAYS is put in whatever the configuration says, so messages of that class cannot be
    // switched off there.
    debug_flags_ = c->startd_debug | D_ALWAYS;
    max_log_size_ = c->max_startd_log;
    trunc_on_open_ = c->trunc_startd_log_on_open ? 1 : 0;
}

void Startd::config() {
    static const char* const who = "virtual void Startd::config()";
    install_node_factories();
    install_processor_factories();
    read_configuration(who);
    // Has to come before init_printer(): it fills the log file name, debug flags and size limit
    // that form_logfilename() and its neighbours hand out.
    apply_settings();
    if (!ownMachine()) setOwnMachine(create_node_machine(myHostName()));
    init_printer(4);
    cpuAffinity_ = create_node_cpu_affinity();

    try {
        init_params();
    } catch (const StartdError& e) {
        e.explain();
        // The log may not be where an operator looks first.
        std::fprintf(stderr, "%s: %s", myName(), e.text.chars());
        exit(1);
    }

    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          QWRT_STARTD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");

    // Needs the execute directory that init_params() has just taken over, as the terminated
    // directory lies below it.
    cleanup_execute_dir();
    init_environ();
    process_tracking_start();
    process_tracking_get_starter_list();
}

// Runs at the start and again at a reconfiguration. Fatal settings leave by StartdError, which
// both callers turn into an exit.
void Startd::init_params() {
    static const char* const who = "virtual void Startd::init_params()";
    QwNetProcess::init_params();
    QwCluster* c = cluster();
    if (!c) throw StartdError{string("No configuration has been read, aborting\n")};

    actionOnSwitchTableError_ = "";
    // Joined with single blanks: the entries A and B become "A B", and an empty list gives an
    // empty string.
    for (int i = 0; i < c->action_on_switch_table_error.size(); ++i) {
        if (i) actionOnSwitchTableError_ += " ";
        actionOnSwitchTableError_ += c->action_on_switch_table_error[i];
    }
    dprintfx(D_STARTD, "ACTION_ON_SWITCH_TABLE_ERROR = %s\n", actionOnSwitchTableError_.chars());

    reset_node_machine(machine());
    // Kept for limitsUnFactor(), which scales limits and CPU times by it.
    machineFactor_ = static_cast<float>(node_machine_speed_factor(machine()));

    starterPath_ = c->starter_path;
    if (starterPath_.empty()) throw StartdError{string("No Starter executable specified in config file, aborting\n")};
    // Tested now, so that a starter that cannot be run is noticed here and not at the first step.
    // errno is saved before the formatting calls can change it.
    if (::access(starterPath_.chars(), X_OK) != 0) {
        const int err = errno;
        throw StartdError{string::format("The Starter executable %s cannot be run (%s), aborting\n",
                                         starterPath_.chars(), std::strerror(err))};
    }

    // Steps read the directory on other threads (their status files): a
    // reconfiguration that keeps it writes nothing.
    if (executeDir_ != c->execute_dir) executeDir_ = c->execute_dir;
    // queueSchedd() falls back on this port when its caller gives none.
    scheddPort_ = c->schedd_stream_port;
    killGrace_ = c->starter_kill_grace;
    configure_node_machine(machine(), executeDir_, &starterTable, c->start_expr);
    init_node_smt_state(machine(), who);

    if (c->release_dir.empty()) throw StartdError{string("RELEASEDIR not specified in config file, aborting\n")};

    // With a count of 0 or 1 an unusable prolog or epilog ends the daemon; from 2 on the daemon
    // keeps running, drains the node and sends mail.
    const bool at_start = QwConfig::global_config_count.load() < 2;
    struct Program {
        // Refers to the string in the cluster record, so the table must not outlive this pass over
        // it.
        const string& path;
        const char* kind;
        const char* abort_fmt;
        const char* drain_fmt;
    } programs[] = {
        {c->job_prolog, "job_prolog", "Access error for prolog program, %s. errno = %d: %s, aborting.\n",
         "Access error for prolog program, %s. errno = %d: %s, draining node.\n"},
        {c->job_epilog, "job_epilog", "Access error for epilog program, %s. errno = %d: %s, aborting\n",
         "Access error for epilog program, %s. errno = %d: %s, draining node.\n"},
    };
    for (const Program& p : programs) {
        // An empty path means that no program is configured, and passes.
        if (p.path.empty() || ::access(p.path.chars(), X_OK) == 0) continue;
        const int err = errno;
        if (at_start) throw StartdError{string::format(p.abort_fmt, p.path.chars(), err, std::strerror(err))};
        dprintfx(D_ALWAYS, p.drain_fmt, p.path.chars(), err, std::strerror(err));
        // Draining happens on a thread of its own, so this pass goes on to the next program and to
        // the settings below. If that thread cannot be started, the daemon exits.
        const int rc = Thread::start(Thread::default_attrs, &Startd::drain_thread, nullptr, 0, "Startd::drainStartd");
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
            exit(1);
        }
        PrologErrorMail(p.kind, p.path.chars());
    }

    setup_node_admin(machine(), &starterTable, c->central_manager_list, c->administrators, &remove_status_files);
    init_execute();
    check_node_prestarted_starters(machine());
}

void Startd::drain_thread(void*) { drainStartd(); }

void Startd::init_printer(int kind) {
    QwNetProcess::init_printer(kind);
}

void Startd::form_logfilename(string& name) { name = log_file_; }
uint64_t* Startd::get_debugflags() { return &debug_flags_; }
int64_t Startd::get_max_log_size() { return max_log_size_; }
int64_t Startd::get_max_logbuffer_size() { return 0; }
int Startd::get_trunc_on_open() { return trunc_on_open_; }

// Builds a new environment list and swaps it in. An entry beginning with PATH gets :/etc:/usr/etc
// appended, so PATH=/bin becomes PATH=/bin:/etc:/usr/etc. Other entries are shared with the old
// list by pointer, which is why nothing here frees them.
void Startd::init_environ() {
    extern char** environ;
    std::vector<char*> entries;
    bool had_path = false;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "PATH", 4) == 0) {
            had_path = true;
            const string extended = string::format("%s:/etc:/usr/etc", *e);
            entries.push_back(::strdup(extended.chars()));
        } else {
            entries.push_back(*e);
        }
    }
    if (!had_path) entries.push_back(const_cast<char*>(DefaultPath));
    // calloc zeroes the slots past the entries, and the first of them is the null pointer that
    // ends the list. If it fails, the old environment stays in use.
    char** fresh = static_cast<char**>(std::calloc(entries.size() + 26, sizeof(char*)));
    if (!fresh) return;
    for (std::size_t i = 0; i < entries.size(); ++i) fresh[i] = entries[i];
    environ = fresh;  // the environment lives for the rest of the process
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (char** e = environ; *e; ++e) dprintfx(D_FULLDEBUG, "%s\n", *e);
}

void Startd::cleanup_execute_dir() {
    terminatedDir_ = executeDir_ + "/terminated";
    // The directory is usually there after a restart, so EEXIST passes here and the next test
    // decides whether the entry really is a directory.
    if (::mkdir(terminatedDir_.chars(), 0755) != 0 && errno != EEXIST) {
        dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", terminatedDir_.chars(), errno);
        exit(1);
    }
    struct stat st;
    // lstat() does not follow links, so a symbolic link of that name is refused even when it
    // points to a directory.
    if (::lstat(terminatedDir_.chars(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", terminatedDir_.chars(), ENOTDIR);
        exit(1);
    }
    remove_stale_entries();
}

void Startd::check_terminated_dir(bool at_start) {
    DIR* dir = ::opendir(terminatedDir_.chars());
    if (!dir) {
        dprintfx(D_ALWAYS, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", terminatedDir_.chars(), errno);
        ::exit(1);
    }
    // The names are gathered before a file is touched, because the loop below removes entries from
    // the directory that would otherwise still be being read.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    const time_t now = std::time(nullptr);
    for (const std::string& name : names) {
        const std::string path = std::string(terminatedDir_.chars()) + "/" + name;
        struct stat st;
        // An entry can be gone by now: handling a job_status file earlier in the loop may have
        // removed its job_usage partner.
        if (::lstat(path.c_str(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        // For job_usage.h.5.0, substr(9) gives .h.5.0, so that regular file is kept while
        // job_status.h.5.0 exists. What fits neither case is erased, apart from an entry named
        // core.
        if (name.compare(0, 10, "job_status") == 0) {
            // A step's end that was not yet taken: reported again after an
            // hour, or at once when the daemon starts (the earlier process
            // may have died before its report was through; a scheduling
            // daemon that has the end already answers that it does not know
            // the run, and the files go).
            if (at_start || now - st.st_mtime > 3600) reconstruct_terminated_step(string(path.c_str()));
        } else if (name.compare(0, 9, "job_usage") != 0 || !S_ISREG(st.st_mode) ||
                   ::access((std::string(terminatedDir_.chars()) + "/job_status" + name.substr(9)).c_str(), F_OK) != 0) {
            if (name == "core") continue;
            dprintfx(D_ALWAYS, "Cleanup: erasing %s\n", path.c_str());
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                dprintfx(D_ALWAYS, "Cannot remove %s, errno = %d.\n", path.c_str(), errno);
        }
    }
}

// Takes up the status file of an ended step, has its end processed or its children's status
// collected again, and returns 1. A file that cannot be read, or that holds no ended step of this
// machine, gives 0. The HIC lock is held for reading throughout.
int Startd::reconstruct_terminated_step(const string& statusFile, int fromHic, const string& newScheddHost) {
    static const char* const who = "int Startd::reconstruct_terminated_step(char*, int, char*)";
    RecoveredStep saved;
    read_lock(starterTable.hicLock(), who, "HIC");
    int done = 0;
    if (!read_status_file(statusFile, saved)) {
        dprintfx(D_ALWAYS, "Startd could not read the status file %s; it is removed.\n", statusFile.chars());
        const char* slash = std::strrchr(statusFile.chars(), '/');
        // The id is what follows the first dot after the last slash:
        // /x/terminated/job_status.h.5.0 gives h.5.0. Starting at the slash keeps dots in
        // directory names out of it.
        const char* dot = std::strchr(slash ? slash : statusFile.chars(), '.');
        if (dot && dot[1]) {
            string id(dot + 1);
            delete_status_files(id);
        }
    } else {
        StartdStep* step = saved.step;
        step->Flags |= StartdStep::F_RECONSTRUCTED;
        step->build_flags |= StartdStep::F_RECONSTRUCTED;
        if (!newScheddHost.empty() && step->job()) {
            step->job()->scheddHost = newScheddHost;
            step->Flags |= StartdStep::F_SCHEDD_MOVED;
            dprintfx(D_STARTD, "%s: Schedd host of job %s is changed to %s.\n", who, step->job()->name().chars(),
                     newScheddHost.chars());
        }
        if (step->initialize() == 0 && step->isTerminated()) {
            // An ended step has no starter process, so no old pid may stay in it.
            step->starter_pid.store(0);
            step->readUsageFile(terminatedDir_ + "/job_usage." + step->id());
            bool recollecting = false;
            {
                HierarchicalCollection& h = step->hier;
                // Covers the collection state, and is let go at the end of the block, before
                // processStatus() runs under the step's own status lock.
                std::lock_guard<std::mutex> lk(h.lock);
                if (fromHic) {
                    // A tree order found the ended step: it reports up the
                    // tree again, and its children's reports find it.
                    h.collectedState = HierarchicalCollection::NO_STATE;
                    starterTable.addHicEntry(step);
                    step->Flags |= StartdStep::F_HIC_LIST;
                } else {
                    dprintfx(D_STARTD, "%s: Recontruct request is not from HIC .\n", who);
                    recollecting = reCollectHierStatus(*step) != 0;
                }
            }
            // With a recollection under way the end is not processed here; after a tree order, or
            // with nothing to collect again, it is.
            if (fromHic || !recollecting) {
                dprintfx(D_STARTD, "%s: Recontruct request is from HIC or recollection is not required .\n", who);
                step->statusLock().p();
                step->processStatus();
                step->statusLock().v();
            }
            done = 1;
        } else {
            dprintfx(D_ALWAYS, "The status file %s does not hold an ended step of this machine; it is removed.\n",
                     statusFile.chars());
            string id = step->id();
            delete_status_files(id);
        }
        saved.release();
    }
    release_lock(starterTable.hicLock(), who, "HIC");
    return done;
}


// ---- timers ----

void Startd::init_wakeup_timers() {
    if (shuttingDown()) return;
    QwCluster* c = cluster();
    if (!c) return;

    // Periods of zero or less get a substitute here and below, because an interval of 0 would stop
    // the timer.
    int polling = c->polling_frequency;
    if (polling <= 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY", polling);
        polling = 5;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", polling);

    // A bad value leaves pollsPerUpdate_ alone, which is 24 from the constructor if nothing has
    // set it since.
    if (c->polls_per_update <= 0)
        dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
    else
        pollsPerUpdate_.store(c->polls_per_update);
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", pollsPerUpdate_.load());
    // Kept apart for the poll's contact check, which runs beside a re-read.
    machineUpdateInterval_.store(c->machine_update_interval);

    int acct = c->job_acct_q_policy;
    if (acct <= 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_ACCT_Q_POLICY", acct);
        acct = 300;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_ACCT_Q_POLICY", acct);

    int64_t limit = c->job_limit_policy;
    if (limit <= 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_LIMIT_POLICY", static_cast<int>(limit));
        // Falls back on the time between two regular updates: polling 5 with 24 polls gives 120
        // seconds. With polling 20 it would be 480, which the cap below cuts to the accounting
        // period, for example 300.
        limit = static_cast<int64_t>(polling) * pollsPerUpdate_.load();
    }
    if (limit > acct) limit = acct;
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_LIMIT_POLICY", static_cast<int>(limit));

    // With accounting switched off this is 0, which stops the timer.
    const int acct_ms = (c->acct_flags & ACCT_ON) ? interval_ms(acct) : 0;
    write_lock(shutdown_lock_, "void Startd::init_wakeup_timers()", "shutdown_lock");
    // Tested again under the lock, because shutdown() sets the flag while holding it; without
    // this, timers could be started after the shutdown had begun.
    if (!shuttingDown()) {
        std::lock_guard<std::mutex> lk(timers_mutex_);
        // Once cancelAllTimers() has run, the timer pointers are null, so they may be used only
        // with this flag clear and the mutex held.
        if (!timers_closed_) {
            contextTimer_->update_interval(interval_ms(polling));
            acctTimer_->update_interval(acct_ms);
            limitTimer_->update_interval(interval_ms(limit));
            terminatedJobTimer_->update_interval(3600000);
            statusTimer_->update_interval(2000);
        }
    }
    release_lock(shutdown_lock_, "void Startd::init_wakeup_timers()", "shutdown_lock");
}

// Closes the timers, stops them, waits for their actions and destroys
// them (joining their threads).  Never called from a timer's own action.
void Startd::cancelAllTimers() {
    {
        std::lock_guard<std::mutex> lk(timers_mutex_);
        if (timers_closed_) return;
        // Set under the mutex, which is then let go before the waits: a link callback that reaches
        // wakeContextTimer() takes the same mutex and could otherwise block against this thread.
        timers_closed_ = true;
    }
    linkMonitor_.stop();
    IntervalTimer* timers[] = {contextTimer_.get(), acctTimer_.get(), limitTimer_.get(), terminatedJobTimer_.get(),
                               statusTimer_.get()};
    // All five are stopped first and waited for afterwards, so a later one is not still firing
    // while an earlier one finishes.
    for (IntervalTimer* t : timers) t->update_interval(0);
    for (IntervalTimer* t : timers) t->wait_till_inactive();
    contextTimer_.reset();
    acctTimer_.reset();
    limitTimer_.reset();
    terminatedJobTimer_.reset();
    statusTimer_.reset();
}

void Startd::wakeContextTimer() {
    std::lock_guard<std::mutex> lk(timers_mutex_);
    // The mutex keeps cancelAllTimers() from destroying the timer between the test and the call.
    if (!timers_closed_ && !shuttingDown()) contextTimer_->wakeup();
}

// ---- threads ----

OutboundTransAction* Startd::adapter_report() {
    QwCluster* c = cluster();
    return make_adapter_report(machine(), c ? c->Sched_Type : 0, c ? c->PmptSupType : 0);
}

void Startd::startThreads() {
    if (OutboundTransAction* report = adapter_report()) queueCollector(report);
    // The recovered steps are in the table before the poll timer and the listeners start, so
    // neither works on a table that still lacks them.
    recover_steps();
    // Ended steps whose end was not taken are reported again, and what else
    // lies in the terminated directory goes.
    check_terminated_dir(true);
    init_wakeup_timers();
    requestUpdate();
    startStreamConnectionThread();
    const char* upath = netprocessUnixPath();
    if (upath && *upath) startUnixConnectionThread();
    const char* dpath = netprocessUnixDgramPath();
    if (dpath && *dpath) startUnixDgramConnectionThread();
    if (netprocessDgramPort() > 0) startDgramConnectionThread();
    if (starterTable.startPrestartersThread() < 0) exit(1);
    startAdapterEvents();
}

void Startd::startLinkMonitor() {
    // Listening whether or not the machine has adapters now: a re-read of
    // the configuration may give it some.
    const int rc = linkMonitor_.start([this](const std::string& device, bool up) {
        // Looked up at the event and not when listening starts. No update is asked for when there
        // is no node machine, when linkChanged() returns false, or once the shutdown has begun.
        StartdMachine* nm = node_machine(machine());
        if (nm && nm->linkChanged(device, up) && !shuttingDown()) requestUpdate();
    });
    if (rc != 0)
        dprintfx(D_ALWAYS, "%s: Cannot listen for link changes (%s); adapter states follow the configuration only.\n",
                 myName(), strerror(rc));
}

void Startd::requestUpdate() {
    pollCount_.store(0);
    // The zeroed count alone would not do: a poll under way stores its own count over it, while
    // the flag stays set until a poll takes it.
    updateRequested_.store(true);
    wakeContextTimer();
}

// ---- the poll ----

void Startd::updateContext() {
    if (shuttingDown()) return;
    setup_hmn_subscription();
    checkReconfigAdapters();
    restoreWindows();
    const bool asked = updateRequested_.exchange(false);
    evaluate_situation();
    // Sent after evaluate_situation(), so that the update follows the evaluation of this same
    // poll.
    if (asked || pollCount_.load() == 0) update_central_manager();
    check_cm_contact();
    // A request taken here counts as the update of this poll; one that
    // arrives from here on is sent by the next poll.
    int n = (asked ? 0 : pollCount_.load()) + 1;
    // With 24 polls per update, a poll that was asked stores 1, the following ones count up to 23,
    // and 23 + 1 wraps to 0, so the next poll updates again: 24 polls from update to update. A
    // limit of 1 gives an update at each poll.
    if (n >= pollsPerUpdate_.load()) n = 0;
    pollCount_.store(n);
}

// Starts afresh the interval that check_cm_contact() measures.
void Startd::noteCmContact() { lastCmContact_.store(static_cast<int64_t>(::time(nullptr))); }

namespace {

// Tries a connection to host:port for at most timeout_ms: 1 when it is
// taken, 0 when the host refuses it (nothing listens there), -1 when the
// host cannot be reached or named in that time.
int probe_connection(const char* host, int port, int timeout_ms) {
    struct addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // A missing host or port counts as unreachable, like a name that cannot be resolved.
    if (!host || !*host || port <= 0 || ::getaddrinfo(host, service.c_str(), &hints, &found) != 0 || !found)
        return -1;
    int result = -1;
    // Goes through the addresses until one gives an answer. A refusal is an answer too, since it
    // shows a live host. timeout_ms is spent anew on each address that stays silent.
    for (struct addrinfo* a = found; a && result < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        // The socket does not block, so connect() commonly returns EINPROGRESS. poll() waits until
        // the socket is writable, and SO_ERROR then tells whether the connection was made or why
        // not.
        if (rc != 0 && err == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (::poll(&p, 1, timeout_ms) == 1) {
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            } else {
                // A poll() that fails or is interrupted lands here too and counts as no answer
                // from this address.
                err = ETIMEDOUT;
            }
        }
        if (err == 0) result = 1;
        else if (err == ECONNREFUSED) result = 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return result;
}

}  // namespace

void Startd::check_cm_contact() {
    const int interval = machineUpdateInterval_.load();
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    int64_t last = lastCmContact_.load();
    // The exchange below stores the time only if the value is still 0, so a contact noted
    // meanwhile by noteCmContact() is not overwritten.
    if (last == 0) {
        // Counted from the start of the daemon.
        lastCmContact_.compare_exchange_strong(last, now);
        return;
    }
    // An interval of 0 or less turns the check off. With 300 seconds and the last contact at 1000,
    // a poll at 1300 still passes and one at 1301 goes on.
    if (interval <= 0 || now - last <= interval) {
        if (cmContactLost_) {
            cmContactLost_ = false;
            dprintfx(D_ALWAYS, "CM_CONTACT: The central manager is reached again.\n");
        }
        return;
    }
    // Without steps there is nothing to end, so the probe and its wait are spared.
    if (starterTable.size() == 0) return;
    const NetProcessSettings settings = settingsSnapshot();
    const int port = settings.cm_collector_port > 0 ? settings.cm_collector_port : 9612;
    const int probe = probe_connection(settings.cm_host.chars(), port, 1000);
    // A refusal, 0, returns here as well: the host is alive even if nothing listens on the port,
    // and the steps go on.
    if (probe >= 0) return;
    if (!cmContactLost_) {
        cmContactLost_ = true;
        dprintfx(D_ALWAYS,
                 "CM_CONTACT: No machine update has reached the central manager on %s for %lld seconds, more than "
                 "the machine update interval of %d seconds, and its host cannot be reached: it takes this machine "
                 "as down and starts its steps elsewhere.  The steps running here are ended.\n",
                 settings.cm_host.chars(), static_cast<long long>(now - last), interval);
    }
    // Reached again at later polls while the host stays out of reach, though the message above is
    // written once per loss.
    const int ended = starterTable.endStepsGivenUp();
    if (ended > 0) dprintfx(D_ALWAYS, "CM_CONTACT: %d step(s) ended.\n", ended);
}

void Startd::evaluate_situation() {
    evaluate_node_machine(machine());
    try {
        starterTable.evaluate_situation();
    } catch (const MachineExpressionError& e) {
        dprintfx(D_ALWAYS, "%s", e.text.chars());
        exit(1);
    }
    dprintfx(D_FULLDEBUG, "Exiting evaluate_situation\n");
}

void Startd::update_central_manager() {
    StartdMachine* m = machine();
    // The machine record is prepared before make_machine_update() builds from it. Without a host
    // name cm is null, and a null update queues nothing.
    prepare_node_machine_update(m);
    const string cm_host = settingsSnapshot().cm_host;
    Machine* cm = cm_host.empty() ? nullptr : peerMachine(cm_host.chars());
    if (OutboundTransAction* update = make_machine_update(m, cm)) queueCollector(update);
}

// ---- job counters and scaling ----

namespace {
// Maps a state to its place in jobCounts_, 0 to 5. Other states give -1, which incrJobCount()
// ignores and jobCount() answers with 0.
int job_count_slot(int32_t state) {
    switch (state) {
    case 1: return 0;
    case 11: return 1;
    case 13: return 2;
    case 15: return 3;
    case 12: return 4;
    case 5: return 5;
    default: return -1;
    }
}
}  // namespace

void Startd::incrJobCount(int32_t state) {
    static const char* const who = "void Startd::incrJobCount(Status::state_code)";
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", who, count_lock_.internal()->value());
    count_lock_.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", who, count_lock_.internal()->value());
    const int slot = job_count_slot(state);
    if (slot >= 0) ++jobCounts_[slot];
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", who, count_lock_.internal()->value());
    count_lock_.v();
}

int Startd::jobCount(int32_t state) {
    const int slot = job_count_slot(state);
    if (slot < 0) return 0;
    // A shared hold is enough for reading; v() ends it just as it ends the exclusive hold of p().
    count_lock_.pr();
    const int n = jobCounts_[slot];
    count_lock_.v();
    return n;
}

void Startd::jobCounts(int32_t out[6]) {
    static const char* const who = "Startd::performanceDataRequest";
    dprintfx(D_LOCKING, "%s: Attempting to get share of count_lock, value = %d\n", who, count_lock_.internal()->value());
    count_lock_.pr();
    dprintfx(D_LOCKING, "%s: Got share of count_lock, value = %d\n", who, count_lock_.internal()->value());
    // Copied under one hold, so the six numbers belong to the same moment. The caller's array must
    // have room for six.
    for (int i = 0; i < 6; ++i) out[i] = jobCounts_[i];
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", who, count_lock_.internal()->value());
    count_lock_.v();
}

void Startd::delete_status_files(string& stepId) {
    // The id becomes part of paths given to unlink(), so one that safeStepId() refuses removes
    // nothing.
    if (!safeStepId(stepId)) {
        dprintfx(D_ALWAYS, "REMOVE_FILES: \"%s\" is not a step id; no file removed.\n", stepId.chars());
        return;
    }
    const string status = terminatedDir_ + "/job_status." + stepId;
    const string usage = terminatedDir_ + "/job_usage." + stepId;
    dprintfx(D_ALWAYS, "Removing status files:\n%s\n%s\n", status.chars(), usage.chars());
    // A status file that cannot be removed is logged, and the usage file is still tried.
    if (::unlink(status.chars()) != 0) {
        const int err = errno;
        dprintfx(D_ALWAYS, "%1$s: 2539-605 Cannot remove status file, %2$s, errno = %3$d [%4$s].\n", myName(),
                 status.chars(), err, std::strerror(err));
    }
    if (::unlink(usage.chars()) != 0) {
        const int err = errno;
        dprintfx(D_ALWAYS, "%1$s: 2539-608 Cannot remove usage file, %2$s, errno = %3$d [%4$s].\n", myName(),
                 usage.chars(), err, std::strerror(err));
    }
}

int Startd::limitsUnFactor(int value) {
    // Negative values and INT_MAX pass unscaled. With a factor of 1.5, 100 becomes 150, 3 becomes
    // 4 as the fraction is cut, and 2000000000 becomes INT_MAX, since 3000000000 does not fit.
    if (value < 0 || value == INT_MAX) return value;
    const double scaled = static_cast<double>(value) * static_cast<double>(machineFactor_);
    // Written as a negated less-than so that a NaN also ends here, before the cast to int, which
    // has no defined result for it.
    if (!(scaled < static_cast<double>(INT_MAX))) return INT_MAX;
    if (scaled <= 0) return 0;
    return static_cast<int>(scaled);
}

void Startd::cpuscaleTimeval(struct timeval* tv) {
    if (!tv) return;
    const int sec = limitsUnFactor(static_cast<int>(tv->tv_sec));
    int usec = limitsUnFactor(static_cast<int>(tv->tv_usec));
    int64_t s = sec;
    if (usec > 1000000) {
        usec -= 1000000;
        ++s;
    }
    tv->tv_sec = static_cast<time_t>(s);
    tv->tv_usec = usec;
}

void Startd::cpuscaleRusage(rusage64* ru) {
    if (!ru) return;
    // User and system time are scaled in place by way of a timeval copy, since the record holds
    // them as 32-bit pairs.
    for (time32* t : {&ru->ru_utime, &ru->ru_stime}) {
        struct timeval tv{t->tv_sec, t->tv_usec};
        cpuscaleTimeval(&tv);
        t->tv_sec = static_cast<int32_t>(tv.tv_sec);
        t->tv_usec = static_cast<int32_t>(tv.tv_usec);
    }
}

int Startd::cfgErrno() { return t_saved_errno; }
void Startd::cfgErrno(int value) {
    dprintfx(D_FULLDEBUG, "setting cfgErrno() to %d\n", value);
    t_saved_errno = value;
}

void Startd::drainStartd() {
    // Reaches the daemon through theStartd, so it can serve as a thread's work and during option
    // handling; without a daemon object it does nothing.
    if (theStartd) theStartd->starterTable.drain(0);
}
void Startd::drainStartdOnSWTBLerror() {
    if (theStartd) theStartd->starterTable.drain(1);
}

// Takes over the string behind stepId and deletes it even when no daemon is there to act on it. It
// must therefore come from new, and the caller must not use it afterwards.
void Startd::removeJob(void* stepId) {
    string* id = static_cast<string*>(stepId);
    if (theStartd && id) theStartd->starterTable.terminate_job(0, *id);
    delete id;
}

void Startd::xEvent() {
    stamp_node_machine_event(machine());
    // A suspended machine gets its time stamp but no early poll.
    if (!node_machine_suspended(machine())) wakeContextTimer();
}

void Startd::check_orphan() {
    // A parent of 1 means that the process that started the daemon has ended and init has taken it
    // over.
    if (shuttingDown() || ::getppid() != 1) return;
    dprintfx(D_ALWAYS, "%s has been orphaned! startd will shutdown.\n", myName());
    starterTable.vacateAll();
    sigShutdown();
}

void Startd::cmRecovery(string name, int seconds) {
    QwCluster* c = cluster();
    // Without a configuration 300 seconds count. The time must exceed the threshold, so exactly
    // 300 is not yet a timeout.
    const int threshold = c ? c->cm_timeout : 300;
    if (seconds <= threshold) return;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", name.chars(), seconds);
    if (!queue_to_master(machine(), new CMtimeoutOutboundTransaction(name)))
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", name.chars());
}

// ---- framework answers ----

const char* Startd::netprocessService() { return "Qwrt_startd"; }
int Startd::netprocessStreamPort() {
    QwCluster* c = cluster();
    // A port that is not positive gives way to 9611; the datagram port does the same with 9615.
    return c && c->startd_stream_port > 0 ? c->startd_stream_port : 9611;
}
int Startd::netprocessDgramPort() {
    QwCluster* c = cluster();
    return c && c->startd_dgram_port > 0 ? c->startd_dgram_port : 9615;
}
const char* Startd::netprocessUnixPath() {
    // Built at first use and kept in a member, so the returned pointer stays good while the object
    // lives. A communication directory set after that does not change it.
    if (unixStreamPath_.empty()) unixStreamPath_ = commDirectory() + "/startd_stream";
    return unixStreamPath_.chars();
}
const char* Startd::netprocessUnixDgramPath() {
    if (unixDgramPath_.empty()) unixDgramPath_ = commDirectory() + "/startd_dgram";
    return unixDgramPath_.chars();
}
const char* Startd::myName() { return "Qwrt_startd"; }
const char* Startd::myDebugName() { return "startd_debug"; }
const char* Startd::myDCEName() { return "Qwrt_startd"; }
QwConfig* Startd::allocateConfig() { return QwNetProcess::allocateConfig(); }
void Startd::set_reconfig_adapters() { reconfigAdaptersFlag_ = 1; }
int Startd::get_reconfig_adapters() { return reconfigAdaptersFlag_; }
void Startd::clear_reconfig_adapters() { reconfigAdaptersFlag_ = 0; }
void Startd::set_dynamic_adapters() { dynamicAdaptersFlag_ = 1; }
int Startd::get_dynamic_adapters() { return dynamicAdaptersFlag_; }
void Startd::clear_dynamic_adapters() { dynamicAdaptersFlag_ = 0; }

// ---- signals ----

void Startd::set_sigs() {
    QwNetProcess::registerSignal(SIGINT);
    QwNetProcess::registerSignal(SIGHUP);
    QwNetProcess::registerSignal(SIGTERM);
    QwNetProcess::registerSignal(SIGQUIT);
    // The framework's handlers of these do nothing: the signals no longer
    // end the daemon without a word.
    QwNetProcess::registerSignal(SIGUSR1);
    QwNetProcess::registerSignal(SIGUSR2);
    // With SIGPIPE ignored below, a write to a closed connection returns EPIPE instead of ending
    // the process.
    registerEndingSignals();
    ::signal(SIGPIPE, SIG_IGN);
}

void Startd::handleSigint() {
    dprintfx(D_STARTD, "Received SIGINT.\n");
    // Leaves at once without going through shutdown(), so no SIGTERM goes to the starters from
    // here and no notice to the central manager. SIGQUIT does the same, while SIGTERM takes the
    // orderly way.
    exit(1);
}

void Startd::handleSigquit() {
    dprintfx(D_STARTD, "SIGQUIT occurred, shutting down startd.\n");
    exit(1);
}

void Startd::handleSigterm() {
    dprintfx(D_STARTD, "Received SIGTERM, killing child processes.\n");
    sigShutdown();
}

void Startd::handleSighup() {
    dprintfx(D_STARTD, "SIGHUP occurred.\n");
    // Exits on a StartdError, so the update below is asked for only when the configuration was
    // accepted.
    reconfig();
    if (!shuttingDown()) requestUpdate();
}

void Startd::sigShutdown() {
    // shutdown() waits for the timers' actions, and check_orphan() gets here from such an action,
    // which would then wait for itself; hence a new thread. A second call ends at the flag in
    // shutdown().
    const int rc = Thread::start(Thread::default_attrs, &Startd::startShutdown, this, 0, "Startd::startShutdown");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        exit(1);
    }
}

void Startd::startShutdown(void* self) { static_cast<Startd*>(self)->shutdown(); }

void Startd::shutdown() {
    static const char* const who = "Startd::shutdown";
    dprintfx(D_LOCKING, "%s: Attempting to get shutdown lock, value = %d\n", who, shutdown_lock_.internal()->value());
    // Held until the active starters are gone. A second shutdown waits here for that, finds the
    // flag set and returns.
    shutdown_lock_.p();
    dprintfx(D_LOCKING, "%s: Got shutdown lock, value = %d\n", who, shutdown_lock_.internal()->value());
    if (shuttingDown()) {
        dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", who, shutdown_lock_.internal()->value());
        shutdown_lock_.v();
        return;
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    // Set before the starters are told to end, so timer actions and reconfigurations that begin
    // from now on do nothing.
    shuttingDown_.store(1);

    starterTable.kill_starters(SIGTERM);

    ShutdownSync* sync = new ShutdownSync();
    // Asked before the notice is queued; without a collector queue the wait for the notice further
    // down is left out.
    const bool queued = hasCollectorQueue();
    // Queued before the wait for the starters, so it can travel while they end.
    queueCollector(new StartdShutdownOutboundTransaction(sync));

    starterTable.active_starters_wait();
    stop_ckpt_queues();
    dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", who, shutdown_lock_.internal()->value());
    // Let go before the timers are cancelled: a reconfiguration waiting for it in
    // init_wakeup_timers() now sees the flag and starts no timer.
    shutdown_lock_.v();

    starterTable.cleanPrestarters();
    cancelAllTimers();
    shutdown_tree_delivery();
    // Comes after the timers have been waited for, so their actions can no longer queue anything.
    // The 5000 ms are handed to each queue's drain in turn.
    shutdownScheddQueues(5000);

    if (queued && !sync->wait(kShutdownNoticeWaitMs))
        dprintfx(D_ALWAYS, "%s: the shutdown notice to the central manager was not sent.\n", who);

    // Taken and not released again here: it is meant to be held while the framework closes down
    // and the process exits.
    configWriteLock(who);
    QwNetProcess::shutdown();
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    // A shutdown that a failed start began ends with that failure.
    exit(shutdownStatus());
    // The sync is left to the process's end: a notice still queued may
    // release it after the wait gave up.
}

// ---- reconfiguration ----

void Startd::reconfig() {
    // This runs outside config(), so the StartdError from init_params() needs its own catch. A
    // configuration that fails the checks ends the daemon even after a good start.
    try {
        do_reconfig();
    } catch (const StartdError& e) {
        e.explain();
        exit(1);
    }
}

void Startd::do_reconfig() {
    if (shuttingDown()) return;
    dprintfx(D_STARTD, "Rereading configuration files.\n");
    if (!ConfigFile::reread(configLock())) dprintfx(D_ALWAYS, "The configuration files could not be read again; the previous configuration stays.\n");
    // The run policy the re-read configuration gives; merge_runpolicy
    // carries the previous one's state over.
    reload_node_run_policy(machine());
    // Same order as in config(): the settings first, then the printer that uses them, then the
    // checks of init_params().
    apply_settings();
    init_printer(4);
    init_params();
    reviewWindows();
    if (!adapterOnlyReconfig_.load()) process_tracking_start();
    // Gives the timers their periods from the new values; a change of the accounting flag starts
    // or stops that timer here.
    init_wakeup_timers();
    merge_runpolicy();
    mark_node_machine_changed(machine());
    if (!adapterOnlyReconfig_.load()) {
        Event& ev = starterTable.prestarterEvent();
        // An event that is already posted is left as it is and not posted a second time.
        if (!ev.posted()) ev.do_post(StarterTable::POST_RECONFIG);
    }
    if (OutboundTransAction* report = adapter_report()) queueCollector(report);
}

void Startd::merge_runpolicy() { merge_node_run_policy(machine()); }

// ---- the job path's helpers ----

string Startd::starterOptions() {
    // An execute directory /exec, a grace of 60 and the host n1 give
    // execute=/exec;grace=60;machine=n1.
    return string("execute=") + executeDir_ + ";grace=" + string(std::to_string(killGrace_.load()).c_str()) +
           ";machine=" + myHostName();
}

int Startd::queueSchedd(const string& host, OutboundTransAction* t, int port) {
    MachineQueue* q = nullptr;
    const int32_t default_port = scheddPort_.load();
    // Zero or less from the caller means the configured port. If that is not positive either, no
    // queue is used and the transaction is cancelled.
    if (port <= 0) port = default_port;
    {
        std::lock_guard<std::mutex> lk(schedd_mutex_);
        if (!schedd_queues_closed_ && !host.empty() && port > 0) {
            std::string key = host.chars();
            // The default port stays out of the key: with a default of 5000, host a has the key a,
            // and port 6000 on the same host has a:6000, so the two get separate queues.
            if (port != default_port) key += ":" + std::to_string(port);
            auto it = schedd_queues_.find(key);
            if (it == schedd_queues_.end()) {
                MachineQueueSettings qs;
                qs.key = &clusterKey();
                qs.my_host = myHostName();
                qs.retry_delay_ms = 500;
                qs.retry_delay_max_ms = 10000;
                qs.retry_limit = 1000000;
                it = schedd_queues_.emplace(key, new MachineQueue(host.chars(), port, SOCKET_STREAM, qs)).first;
            }
            q = it->second;
            // The reference is taken under the mutex, so shutdownScheddQueues() cannot drop the
            // last one before enQueue() below has used the queue.
            q->get_ref("Startd::queueSchedd");
        }
    }
    // No queue means an empty host, no port, or a shutdown that has closed the queues. The
    // reference holds the transaction through cancel() and is then given back.
    if (!q) {
        t->get_ref(nullptr);
        t->cancel();
        t->rel_ref(nullptr);
        return 0;
    }
    // Done outside the mutex, so callers for other hosts are not held up. The 1 returned means
    // queued, not delivered.
    q->enQueue(t, nullptr);
    q->rel_ref("Startd::queueSchedd");
    return 1;
}

void Startd::shutdownScheddQueues(int timeout_ms) {
    std::map<std::string, MachineQueue*> queues;
    {
        std::lock_guard<std::mutex> lk(schedd_mutex_);
        // Closing and swapping in one hold leaves no queue behind: a later queueSchedd() cancels
        // its transaction instead of creating a queue.
        schedd_queues_closed_ = true;
        queues.swap(schedd_queues_);
    }
    for (auto& e : queues) {
        // Drained without the mutex, so queueSchedd() can answer meanwhile. The release that
        // follows drops the reference the map held.
        e.second->drain(timeout_ms);
        e.second->rel_ref("Startd::shutdownScheddQueues");
    }
}

// Rebuilds the step table from the job_status files in the execute directory. A step whose starter
// still runs is taken on and asked for its status; one whose starter is gone goes to
// failedRecovery(). Files that cannot be used stay in place.
void Startd::recover_steps() {
    DIR* dir = ::opendir(executeDir_.chars());
    if (!dir) return;
    std::vector<std::string> files;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Eleven characters are the prefix with its dot, so job_status.h.5.0 has its id at offset
        // 11 and a bare prefix is passed over. The length test also keeps size() - 4 from
        // wrapping. Names ending in .tmp are skipped.
        if (name.compare(0, 11, "job_status.") == 0 && name.size() > 11 &&
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            files.push_back(name);
    }
    ::closedir(dir);
    std::set<std::string> kept_vips;
    for (const std::string& name : files) {
        const string path = executeDir_ + "/" + string(name.c_str());
        RecoveredStep saved;
        if (!read_status_file(path, saved)) {
            dprintfx(D_ALWAYS, "Startd could not read the status file %s; it is left alone.\n", path.chars());
            continue;
        }
        StartdStep* step = saved.step;
        // The id in the file must match the one in its name, so a renamed or copied file is not
        // taken for another step.
        if (step->initialize() != 0 || !(step->id() == string(name.c_str() + 11))) {
            dprintfx(D_ALWAYS, "The status file %s does not hold a step of this machine; it is left alone.\n",
                     path.chars());
            saved.release();
            continue;
        }
        step->starter_pid.store(saved.starterPid);
        step->Flags = saved.flags;
        step->readUsageFile(step->usageFilePath());
        step->start_time = step->machine_status->startTime;
        // Restored before setupWallClock() is called below, so the pauses under the earlier
        // process are already in the step by then.
        step->wall_paused_at = saved.wallPausedAt;
        step->wall_paused_total = saved.wallPausedTotal;
        // Only a hold stops the wall clock: a resume lets the step go.
        step->stopped = saved.wallPausedAt > 0;
        // For starter 4321 the name is .4321_startd_sun in the communication directory.
        const std::string sock = std::string(commDirectory().chars()) + "/." + std::to_string(saved.starterPid) +
                                 "_startd_sun";
        struct stat st;
        // Signal 0 tests for the process without disturbing it. A pid can be in use again by
        // another program, so the starter's socket has to exist too. The pid must be above 0
        // because kill() takes 0 and negative values as groups of processes.
        const bool alive = saved.starterPid > 0 && ::kill(saved.starterPid, 0) == 0 && ::stat(sock.c_str(), &st) == 0;
        dprintfx(D_ALWAYS, "Recovering step %s: starter %d is %s.\n", step->id().chars(), saved.starterPid,
                 alive ? "running" : "gone");
        step->adopted = true;
        // A running step keeps its master virtual address; the address of
        // a step whose starter is gone goes with the sweep below.
        if (alive && step->wantsVirtualMaster()) {
            in_addr a{};
            if (::inet_pton(AF_INET, step->ckptView().ckptVip.chars(), &a) == 1 &&
                Machine::add_aux_in_addr(step->launcherHost().chars(), a.s_addr)) {
                step->master_vip_set = true;
                // Tells the sweep at the end to leave this address on the host.
                kept_vips.insert(step->ckptView().ckptVip.chars());
            }
        }
        if (starterTable.insertStep(step)) {
            step->change_state(StartdStep::STEP_RECOVERING);
            starterTable.incrShutdownActiveCount();
            if (!alive) {
                step->failedRecovery();
            } else {
                step->setupWallClock();
                // Not waited for: the daemon must listen meanwhile, since a
                // starter whose step ended while no daemon listened is
                // retrying its report of the end, which wins over the ask.
                step->queueDeferredStatus();
            }
        }
        saved.release();
    }
    // Runs after the last file, when the set of addresses in use is complete; earlier it would
    // take addresses away from steps not yet read.
    sweep_virtual_masters(kept_vips);
}

// Removes the listed addresses that are not in kept. A failed removal is logged and the rest are
// still tried; if the list itself cannot be had, none is touched.
void Startd::sweep_virtual_masters(const std::set<std::string>& kept) {
    std::vector<std::string> held;
    std::string why;
    if (qwvip::list(held, why) != 0) {
        dprintfx(D_ALWAYS, "Startd cannot list the master virtual addresses of this host: %s.\n", why.c_str());
        return;
    }
    for (const std::string& vip : held) {
        if (kept.count(vip)) continue;
        if (qwvip::remove(vip, why) != 0)
            dprintfx(D_ALWAYS, "Startd cannot remove the master virtual address %s that no running step holds: %s.\n",
                     vip.c_str(), why.c_str());
        else
            dprintfx(D_ALWAYS, "Startd removed the master virtual address %s that no running step holds.\n",
                     vip.c_str());
    }
}
