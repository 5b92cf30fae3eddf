/*
 * Runs a machine's daemons as child processes, driven by one supervisor thread that starts,
 * restarts and stops them. The configuration fills a list of daemons in start order, and the
 * thread begins once the listeners are up. Control requests and signals mostly do no process work
 * themselves: they set flags or fields under one mutex and wake the supervisor through a condition
 * variable, and an ended child is reported the same way. Orders for a daemon travel over its own
 * Unix socket, whose path is copied under the mutex and used after it is released, so a slow
 * daemon does not hold up supervision.
 */
#include "Master.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "cmd/CmdLine.h"
#include "cmd/Control.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/RequestParms.h"
#include "record/Element.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"
#include "trans/TransAction.h"

namespace {

using Clock = SupervisedDaemon::Clock;

// Used by config() when the options named no configuration file.
const char* const kDefaultConfig = "/etc/Qwrt_config";
// Upper bound for the doubling delay in schedule_restart().
constexpr int kMaxRestartDelayS = 300;
// How long an order to the node daemon may take to be written.
constexpr int kStartdWriteTimeoutS = 10;
// How long the central manager's notice waits for a node daemon that has
// just been started to listen.
constexpr int kStartdComeUpMs = 60000;

// Puts the descriptors first .. 2 on /dev/null (async-signal-safe).
void onto_dev_null(int first) {
    // open() returns the lowest free descriptor, so it may itself land in 0 .. 2. If 0 was closed,
    // null_fd is 0: the loop copies it to 1 and 2, and it stays open because only a descriptor
    // above 2 is closed at the end.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    for (int fd = first; fd <= 2; ++fd)
        if (fd != null_fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
}

// One daemon's process: the words are ready before the fork, so the child
// makes only async-signal-safe calls before it executes the program.
class DaemonChild : public Process {
public:
    // argv_ points into the strings of words_, so words_ must not change after this; a null
    // pointer ends the list, as execv requires.
    explicit DaemonChild(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& w : words_) argv_.push_back(&w[0]);
        argv_.push_back(nullptr);
    }
    void initialize() override {
        // The daemon's log is its output: nothing of the caller's terminal
        // or pipe stays open in it.
        onto_dev_null(0);
        // The master's listening sockets and its open connections would otherwise live on in the
        // daemon and keep the port in use after the master is gone.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    }
    int execIt() override {
        ::execv(argv_[0], argv_.data());
        // execv returns only when it fails, so this value means the program could not be executed.
        return 127;
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// Hands every ended child to the master besides waking its waiters.
class MasterProcessMgr : public ProcessMgr {
public:
    explicit MasterProcessMgr(Master* m) : master_(m) {}
    // The child is matched to its daemon in childEnded(), which takes the master's mutex_. This
    // can run while the process manager holds its own lock, so code holding mutex_ must not call
    // into the manager; spawn() gives mutex_ up for that reason.
    void post(Process* p) override {
        ProcessMgr::post(p);
        master_->childEnded(p);
    }

private:
    Master* master_;
};

// Turns a wait status into words for the log. On Linux a status of 256 gives "exited with status
// 1", and 9 gives "was ended by signal 9".
std::string status_text(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended (wait status " + std::to_string(status) + ")";
}

// The cast is unchecked and a null context stays null, so callers test the result before they use
// it.
const NetConnection* connection_of(const InboundTransAction& t) {
    return static_cast<const NetConnection*>(t.context());
}

// The control request of qwctl (cmd/Control.h).
class MasterControlInbound : public InboundTransAction {
public:
    MasterControlInbound(QwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

private:
    // Turns the stream round to writing and sends the one number the requester waits for. status_
    // is nonzero only if both the value and the end of the record were written.
    void answer(int32_t value) {
        stream_->encode();
        status_ = stream_->route(value) && stream_->endofrecord(1);
    }
};

// Reads one CtlParms record, checks the requester, then acts and answers once. A request that
// cannot be read gets no answer, only a log line. The reference taken on parms must be given back
// on each path that returns after it.
void MasterControlInbound::do_command() {
    const NetConnection* c = connection_of(*this);
    const char* who = c ? c->peer_text.chars() : "an unknown peer";
    stream_->decode();
    Element* e = nullptr;
    // The sub type is tested here because the cast to CtlParms below has no check of its own.
    if (!Element::route_decode(*stream_, e) || !e || e->sub_type() != QW_CTL_PARMS) {
        if (e) Element::discard(e);
        dprintfx(D_ALWAYS, "Control request from %s could not be read; ignored.\n", who);
        status_ = 0;
        return;
    }
    CtlParms* parms = static_cast<CtlParms*>(e);
    parms->get_ref("MasterControlInbound");
    stream_->skiprecord();
    const int32_t type = parms->cmdType;
    Master* m = Master::theMaster;
    // The check comes after the record is read, so that the log can name the refused request, and
    // before the switch, so that nothing has been acted on yet.
    if (!control_requester_permitted(*this)) {
        dprintfx(D_ALWAYS, "Control request %s from %s refused: the requester may not control this machine.\n",
                 CtlParms::keyword_of(type), who);
        answer(CONTROL_NOT_PERMITTED);
        parms->rel_ref("MasterControlInbound");
        return;
    }
    dprintfx(D_ALWAYS, "Control request %s (type %d) from %s.\n", CtlParms::keyword_of(type), type, who);
    int32_t result = CONTROL_FAILED;
    switch (type) {
        case CTL_STOP:
            // The answer goes out first because the supervisor ends the whole process once the
            // daemons are down. Here and for a recycle, CONTROL_DONE means accepted, not finished.
            answer(CONTROL_DONE);
            m->requestStop();
            parms->rel_ref("MasterControlInbound");
            return;
        case CTL_RECYCLE:
            answer(CONTROL_DONE);
            m->requestRecycle();
            parms->rel_ref("MasterControlInbound");
            return;
        case CTL_START:
        case CTL_START_DRAINED: result = m->requestStart(type == CTL_START_DRAINED); break;
        case CTL_RECONFIG: result = m->reconfigDaemons(); break;
        case CTL_FLUSH: result = m->toStartd(47, nullptr); break;
        case CTL_SUSPEND: result = m->toStartd(48, nullptr); break;
        case CTL_DRAIN:
        case CTL_RESUME: {
            // Both daemons of the machine, as many as run here.
            const bool drain = type == CTL_DRAIN;
            const bool startd = m->startdRuns(), schedd = m->scheddRuns();
            // Starts as true if at least one of the two daemons runs. Each call below stands left
            // of its &&, so the scheduling daemon is still asked after the node daemon's order
            // failed; one failure is enough to make the whole answer CONTROL_FAILED.
            result = startd || schedd;
            if (startd) result = m->toStartd(drain ? 45 : 46, nullptr) && result;
            if (schedd) result = m->toSchedd(drain ? CTL_DRAIN_SCHEDD : CTL_RESUME_SCHEDD) == CONTROL_DONE && result;
            if (!result) dprintfx(D_ALWAYS, "The %s request was not carried out.\n", CtlParms::keyword_of(type));
            break;
        }
        case CTL_DRAIN_STARTD: result = m->toStartd(45, nullptr); break;
        case CTL_RESUME_STARTD: result = m->toStartd(46, nullptr); break;
        case CTL_DRAIN_SCHEDD:
        case CTL_RESUME_SCHEDD: result = m->toSchedd(type) == CONTROL_DONE; break;
        // The record itself goes along with the class requests, while plain drain and resume send
        // the bare code.
        case CTL_DRAIN_STARTD_CLASSES: result = m->toStartd(85, parms); break;
        case CTL_RESUME_STARTD_CLASSES: result = m->toStartd(86, parms); break;
        case CTL_DUMPLOGS: result = m->dumpLogs(); break;
        case CTL_CAPTURE:
            // An accounting event for every step the node daemon runs; a
            // machine without one has no steps to take it.
            if (!m->startdRuns() || parms->strList.size() == 0) {
                dprintfx(D_ALWAYS, "The capture request is not available on this machine: %s.\n",
                         parms->strList.size() == 0 ? "it names no event" : "no node daemon runs here");
                answer(CONTROL_NOT_AVAILABLE);
                parms->rel_ref("MasterControlInbound");
                return;
            }
            dprintfx(D_ALWAYS, "Capture of accounting event %s passed on to the node daemon.\n",
                     parms->strList[0].chars());
            result = m->toStartd(61, parms);
            break;
        default:
            // purge belongs to the accounting tools, not to the master.
            dprintfx(D_ALWAYS, "The %s request is not available on this machine.\n", CtlParms::keyword_of(type));
            answer(CONTROL_NOT_AVAILABLE);
            parms->rel_ref("MasterControlInbound");
            return;
    }
    // result is a truth value here, not a CONTROL_ code. toSchedd() returns such a code, which is
    // why its cases compare it with CONTROL_DONE first.
    answer(result ? CONTROL_DONE : CONTROL_FAILED);
    parms->rel_ref("MasterControlInbound");
}

// The central manager's start-up notice (67): the node daemon of this
// machine hears of it.
class CMnotifyInbound : public InboundTransAction {
public:
    CMnotifyInbound(QwStream& s, Machine* m) : InboundTransAction(s, m) {}
    // Nothing in the record is used, so it is skipped. The host name comes from the connection if
    // that is an internet one, otherwise from the configured central manager, and is sent on as
    // text after the code. With the node daemon still coming up, this handler can be busy for up
    // to 60 seconds.
    void do_command() override {
        const NetConnection* c = connection_of(*this);
        stream_->decode();
        stream_->skiprecord();
        string name = c && c->kind() == Socket::STREAM_INET ? c->peer_host : string();
        if (name.empty() && QwConfig::this_cluster) name = QwConfig::this_cluster->central_manager();
        dprintfx(D_ALWAYS, "The central manager on %s has started.\n", name.chars());
        Master* m = Master::theMaster;
        if (m && m->startdRuns()) m->toStartd(67, nullptr, &name, kStartdComeUpMs);
    }
};

template <class T>
void reg(Master& p, int32_t code, const char* name) {
    p.registerCommand(code, name, &CommandDriver<T>::run);
}

}  // namespace

// The way from a command handler, which is created per request, to the one master object.
Master* Master::theMaster = nullptr;

// Until config() has read the configured flags, only D_ALWAYS is set.
Master::Master() : QwNetProcess(5), debug_flags_(D_ALWAYS) { theMaster = this; }

Master::~Master() {
    if (theMaster == this) theMaster = nullptr;
}

// ---- options and configuration ----

int Master::initialize(int argc, char** argv) {
    QwNetProcess::initialize(argc, argv);
    config_file_ = configFile().chars();
    initCommandTable();
    // Command codes are bound to handlers here. The control command is also opened to local users,
    // so do_command() has to decide for itself who may give orders.
    reg<MasterControlInbound>(*this, MASTER_CONTROL_COMMAND, "MasterControl");
    commandTable()->open_to_local_users(MASTER_CONTROL_COMMAND);
    reg<CMnotifyInbound>(*this, 67, "CMnotify");
    return 0;
}

std::vector<OptionRow> Master::optionRows() {
    std::vector<OptionRow> rows = commonOptionRows();
    for (char letter : {'d', 'q', 'V'}) rows.push_back({letter});
    return rows;
}

// V prints and ends the process at once, before any configuration is read. A q is accepted but
// changes nothing here.
void Master::takeOption(OptionHit& hit) {
    if (hit.letter == 'd') {
        drained_ = true;
    } else if (hit.letter == 'V') {
        // The line goes to whoever ran the master (qwctl version).
        Printer* out = new Printer(new PrinterToStdout(), D_ALWAYS);
        Printer::setDefPrinter(out);
        print_version_line("Qwrt_master");
        std::fflush(stdout);
        exit(0);
    }
}

void Master::usage() {
    std::fprintf(stderr, "Usage: %s [-f] [-q] [-d] [-V] [-C <configuration file>]\n", programName().chars());
    exit(1);
}

// Appends one daemon to daemons_. The order of the calls is the start order, and stop_all() walks
// it backwards. The cluster configuration must be loaded, since it is used without a test.
void Master::add_daemon(const char* name, const string& configured, const char* socket_name, bool drained) {
    QwCluster* c = QwConfig::this_cluster;
    SupervisedDaemon d;
    d.name = name;
    d.path = c->program_path(configured, name, running_program_directory()).chars();
    d.args = {"-C", config_file_};
    if (drained) d.args.push_back("-d");
    d.unix_socket = std::string(c->comm_dir.chars()) + "/" + socket_name;
    // Started by the supervisor's first pass.
    d.restart_pending = true;
    // Because a start is already pending, the supervisor does not call schedule_restart() for it,
    // and the first start does not count against restarts_per_hour_.
    d.restart_at = Clock::now();
    daemons_.push_back(std::move(d));
}

// Loads the configuration, or ends the process, and decides which daemons run here. The log file
// name and debug flags are set before init_log(), since form_logfilename() and get_debugflags()
// hand them out.
void Master::config() {
    if (config_file_.empty()) config_file_ = kDefaultConfig;
    readConfigurationOrExit(config_file_.c_str(), "Master::config");
    QwCluster* c = QwConfig::this_cluster;
    if (!c) exit(1);
    updateSettings([&](NetProcessSettings& s) {
        s.key_file = c->cluster_key_file;
        // An empty value leaves the existing setting in place; the key file is taken over in
        // either case.
        if (!c->listen_address.empty()) s.listen_address = c->listen_address;
        if (!c->comm_dir.empty()) s.comm_directory = c->comm_dir;
    });
    log_file_ = c->master_log_file();
    debug_flags_ = D_ALWAYS | c->master_debug;
    restarts_per_hour_ = c->restarts_per_hour;
    restart_delay_s_ = c->restart_delay;
    stop_grace_s_ = c->master_stop_grace;
    init_log();
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          QWRT_MASTER STARTING UP           **\n");
    dprintfx(D_ALWAYS, "************************************************\n");

    const string host = myHostName();
    // The list is tested for entries before central_manager() is asked for a host.
    if (c->central_manager_list.size() > 0 && host_is_local(c->central_manager().chars(), host))
        add_daemon("Qwrt_negotiator", c->negotiator_path, "Qwrt_negotiator_stream", false);
    // A host without a machine stanza gets both daemons. With a stanza, submit_only switches both
    // off, whatever the two runs_here settings say.
    bool schedd = true, startd = true;
    if (QwConfig* s = QwConfig::get_stanza(host, QW_MACHINE_STANZA)) {
        if (MachineStanza* m = dynamic_cast<MachineStanza*>(s)) {
            schedd = m->schedd_runs_here && !m->submit_only;
            startd = m->startd_runs_here && !m->submit_only;
        }
        // Gives back the stanza found by get_stanza(), also when it turned out not to be a
        // MachineStanza.
        s->rel_ref("Master::config");
    }
    if (schedd) {
        add_daemon("Qwrt_schedd", c->schedd_path, kScheddSocketName, false);
        // The scheduling daemon reads its configuration at start-up only:
        // a SIGHUP would change nothing there.
        daemons_.back().takes_sighup = false;
    }
    // drained_ puts "-d" into the permanent arguments, so later restarts and recycles of the node
    // daemon are drained too, unlike drained_once, which holds for one start.
    if (startd) add_daemon("Qwrt_startd", c->startd_path, "startd_stream", drained_);
    std::string names;
    for (const SupervisedDaemon& d : daemons_) names += " " + d.name;
    dprintfx(D_ALWAYS, "Qwrt_master (pid %d) on %s; daemons:%s\n", static_cast<int>(::getpid()), host.chars(),
             names.empty() ? " none" : names.c_str());
}

// A port that is unset, zero or negative falls back to 9616.
int Master::netprocessStreamPort() {
    QwCluster* c = QwConfig::this_cluster;
    return c && c->master_stream_port > 0 ? c->master_stream_port : 9616;
}

const char* Master::netprocessUnixPath() {
    // Built on the first call and kept, so the communication directory must be settled by then.
    // The returned pointer refers to the member and lasts as long as the master.
    if (unix_path_.empty()) unix_path_ = commDirectory() + "/" + kMasterSocketName;
    return unix_path_.chars();
}

// ---- threads and signals ----

void Master::startThreads() {
    // A master that answers on this machine's socket runs already: a second
    // one would take its socket away.  What keeps the master from starting
    // goes to whoever started it (qwctl start) as well as to the log.
    const int running = connect_unix_socket(string(netprocessUnixPath()));
    if (running >= 0) {
        ::close(running);
        reportStartupError(string::format("a master daemon already runs on this machine (it answers on %s); exiting.",
                                          netprocessUnixPath()));
        exit(1);
    }
    // The port is taken before the socket file is unlinked, so a failure here leaves that file
    // alone. Returning early also means that the supervisor never starts and no daemon is
    // launched.
    if (startStreamConnectionThread() != 0) {
        reportStartupError(string::format("%s; exiting.", firstListenFailure().chars()));
        return;
    }
    ::unlink(netprocessUnixPath());
    // A socket file left by an earlier run would make the bind fail, hence the unlink just before.
    if (startUnixConnectionThread() != 0) {
        reportStartupError(string::format("%s; exiting.", firstListenFailure().chars()));
        return;
    }
    // Administrators connect here; the request names them through the
    // kernel and is checked.
    ::chmod(netprocessUnixPath(), 0666);
    // Must exist before the supervisor thread does, because that thread's first pass already
    // spawns through it.
    manager_.reset(new MasterProcessMgr(this));
    SignalShield shield;
    supervisor_ = std::thread([this] { supervise(); });
}

// With SIGPIPE ignored, writing to a peer that has gone away fails with an error instead of ending
// the master.
void Master::set_sigs() {
    QwNetProcess::registerSignal(SIGINT);
    QwNetProcess::registerSignal(SIGTERM);
    QwNetProcess::registerSignal(SIGHUP);
    ::signal(SIGPIPE, SIG_IGN);
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, stopping the daemons.\n");
    requestStop();
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT, stopping the daemons.\n");
    requestStop();
}

// The master reads nothing again for itself; its own settings stay as they were at start-up.
void Master::handleSighup() {
    dprintfx(D_ALWAYS, "Received SIGHUP, passing it on to the daemons.\n");
    reconfigDaemons();
}

// Only sets the flag and wakes the supervisor, which does the stopping. The flag is not cleared
// again, and it is tested before the recycle flag, so a stop wins over a recycle.
void Master::requestStop() {
    std::lock_guard<std::mutex> lk(mutex_);
    stop_requested_ = true;
    cv_.notify_all();
}

// Requests that arrive before the supervisor looks merge into one recycle.
void Master::requestRecycle() {
    std::lock_guard<std::mutex> lk(mutex_);
    recycle_requested_ = true;
    cv_.notify_all();
}

int Master::reconfigDaemons() {
    std::lock_guard<std::mutex> lk(mutex_);
    int any = 0;
    for (SupervisedDaemon& d : daemons_) {
        // spawn() sets running before the pid is known. Without the pid test, kill() could be
        // given -1, which signals every process the master may signal.
        if (!d.running || d.pid <= 0) continue;
        if (!d.takes_sighup) {
            dprintfx(D_ALWAYS, "%s reads its configuration only when it starts; it is left alone.\n",
                     d.name.c_str());
            continue;
        }
        dprintfx(D_ALWAYS, "Sending SIGHUP to %s (pid %d).\n", d.name.c_str(), static_cast<int>(d.pid));
        // The result is 1 as soon as one daemon was signalled, and 0 if none was.
        if (::kill(d.pid, SIGHUP) == 0) any = 1;
    }
    return any;
}

int Master::dumpLogs() {
    std::lock_guard<std::mutex> lk(mutex_);
    int any = 0;
    for (const SupervisedDaemon& d : daemons_) {
        if (!d.running || d.pid <= 0) continue;
        // No daemon of this system holds log lines back (no log buffer is
        // configured, and every line is flushed as it is written): its log
        // file is already whole.
        dprintfx(D_ALWAYS, "dumplogs: %s (pid %d) holds no log buffer; its log file is complete.\n", d.name.c_str(),
                 static_cast<int>(d.pid));
        any = 1;
    }
    if (!any) dprintfx(D_ALWAYS, "dumplogs: no daemon runs on this machine.\n");
    // A null argument flushes all of the master's own open output streams.
    std::fflush(nullptr);
    return any;
}

// True from the moment spawn() begins, so the daemon may not listen yet. It locks mutex_, which is
// not recursive, so it must not be called with that mutex held.
bool Master::startdRuns() {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const SupervisedDaemon& d : daemons_)
        if (d.name == "Qwrt_startd") return d.running;
    return false;
}

bool Master::scheddRuns() {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const SupervisedDaemon& d : daemons_)
        if (d.name == "Qwrt_schedd") return d.running;
    return false;
}

// Unlike toStartd(), this waits for a reply and returns the scheduling daemon's own answer, or
// CONTROL_FAILED if none runs here.
int32_t Master::toSchedd(int32_t type) {
    std::string path;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (const SupervisedDaemon& d : daemons_)
            if (d.name == "Qwrt_schedd" && d.running) path = d.unix_socket;
    }
    if (path.empty()) {
        dprintfx(D_ALWAYS, "No scheduling daemon runs on this machine; the %s request is not passed on.\n",
                 CtlParms::keyword_of(type));
        return CONTROL_FAILED;
    }
    CtlParms* parms = new CtlParms(type);
    parms->get_ref("Master::toSchedd");
    const int32_t answer = control_local_daemon(path.c_str(), parms, kStartdWriteTimeoutS);
    parms->rel_ref("Master::toSchedd");
    dprintfx(answer == CONTROL_DONE ? D_FULLDEBUG : D_ALWAYS, "The scheduling daemon answered %d to the %s request.\n",
             answer, CtlParms::keyword_of(type));
    return answer;
}

// Starts nothing itself: it marks the daemons that are down as due now and wakes the supervisor.
// Daemons already running are left as they are, so a drained start does not drain a running node
// daemon.
int Master::requestStart(bool drained) {
    std::lock_guard<std::mutex> lk(mutex_);
    int down = 0;
    for (SupervisedDaemon& d : daemons_) {
        if (d.running) continue;
        // A daemon given up on, or waiting for its next restart, is started
        // now and its restarts counted afresh.
        ++down;
        dprintfx(D_ALWAYS, "Starting %s on request.\n", d.name.c_str());
        d.given_up = false;
        d.restarts.clear();
        d.restart_pending = true;
        d.restart_at = Clock::now();
        // Written for each daemon that is down, so a plain start request cancels an earlier
        // drained one that has not been used yet.
        d.drained_once = drained && d.name == "Qwrt_startd";
    }
    if (down == 0) dprintfx(D_ALWAYS, "Every daemon of this machine runs already.\n");
    cv_.notify_all();
    return 1;
}

int Master::toStartd(int32_t code, Element* parms, const string* text, int wait_ms) {
    std::string path;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (const SupervisedDaemon& d : daemons_)
            if (d.name == "Qwrt_startd" && d.running) path = d.unix_socket;
    }
    if (path.empty()) {
        dprintfx(D_ALWAYS, "No node daemon runs on this machine; request %d not passed on.\n", code);
        return 0;
    }
    // A node daemon that was just started may not listen yet: it is given
    // wait_ms to come up while it runs.
    int fd = connect_unix_socket(string(path.c_str()));
    // With wait_ms at 0 the limit has passed at once and the first attempt is the only one. With
    // 60000 and a pause of 100 ms there are up to about 600 more, cut short if the daemon ends.
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (fd < 0 && Clock::now() < until && startdRuns()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fd = connect_unix_socket(string(path.c_str()));
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot reach the node daemon at %s: %s\n", path.c_str(), std::strerror(errno));
        return 0;
    }
    QwStream s(new FileDesc(fd));
    s.set_timeout(kStartdWriteTimeoutS);
    s.encode();
    string copy = text ? *text : string();
    // The order on the wire is code, record, text, end of record, and the first failure skips the
    // rest. No reply is read, so 1 means the order was written, not that it was carried out.
    const int ok = s.route(code) && (!parms || parms->route(s)) && (!text || s.route(copy)) && s.endofrecord(1);
    dprintfx(ok ? D_FULLDEBUG : D_ALWAYS, "Request %d %s the node daemon.\n", code,
             ok ? "passed on to" : "could not be passed on to");
    return ok;
}

// Finds the daemon by its Process object rather than by pid, because a child can end before
// spawn() has stored its pid. The notification wakes both the supervisor's main wait and the waits
// in stop_all().
void Master::childEnded(Process* p) {
    std::lock_guard<std::mutex> lk(mutex_);
    for (SupervisedDaemon& d : daemons_) {
        if (d.process.get() != p) continue;
        d.running = false;
        dprintfx(D_ALWAYS, "%s (pid %d) %s.\n", d.name.c_str(), static_cast<int>(p->pid()),
                 status_text(p->status()).c_str());
        d.pid = -1;
        cv_.notify_all();
        return;
    }
}

// Called with mutex_ held; the lock is given up while the child is made
// (the process manager hands ended children to childEnded under its own
// lock, which is taken after this one there).
void Master::spawn(SupervisedDaemon& d, std::unique_lock<std::mutex>& lk) {
    std::vector<std::string> words{d.path};
    words.insert(words.end(), d.args.begin(), d.args.end());
    // The search avoids a second "-d" when the master itself was started drained.
    if (d.drained_once && std::find(d.args.begin(), d.args.end(), "-d") == d.args.end()) words.push_back("-d");
    // Cleared before the attempt, so a start that fails uses it up as well.
    d.drained_once = false;
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    dprintfx(D_ALWAYS, "Starting %s: %s\n", d.name.c_str(), line.c_str());
    std::unique_ptr<Process> old = std::move(d.process);
    DaemonChild* child = new DaemonChild(std::move(words));
    // The process and running are set before the lock is given up, so that childEnded() finds this
    // entry even if the child ends at once. The reference d relies on daemons_ not growing while
    // the supervisor runs.
    d.process.reset(child);
    d.running = true;
    d.restart_pending = false;
    lk.unlock();
    old.reset();
    const int pid = manager_->spawn(child);
    lk.lock();
    // A negative result is an error number with its sign turned: -11 is logged as the text for
    // error 11.
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Cannot start %s: %s\n", d.name.c_str(), std::strerror(-pid));
        if (d.process.get() == child) d.running = false;
        return;
    }
    // A child that has already ended had running cleared by childEnded(); storing its pid now
    // would leave a number that no longer belongs to it.
    if (d.process.get() == child && d.running) d.pid = pid;
    dprintfx(D_ALWAYS, "%s started, pid %d.\n", d.name.c_str(), pid);
}

// Called for a daemon that is down with no start pending: either sets the time of its next start
// or gives it up. Entries older than an hour are dropped first, so only recent restarts count.
void Master::schedule_restart(SupervisedDaemon& d) {
    const auto now = Clock::now();
    while (!d.restarts.empty() && now - d.restarts.front() > std::chrono::hours(1)) d.restarts.pop_front();
    const int done = static_cast<int>(d.restarts.size());
    // With a limit of 12, twelve restarts are allowed within an hour and the thirteenth death
    // gives the daemon up. A limit of 0 gives it up at its first death.
    if (done >= restarts_per_hour_) {
        dprintfx(D_ALWAYS, "%s died %d times within an hour; it is not started again.\n", d.name.c_str(), done + 1);
        d.given_up = true;
        return;
    }
    long delay = restart_delay_s_;
    // With a base of 10 seconds the delays run 10, 20, 40, 80, 160, then 320 cut to 300. The loop
    // stops once the maximum is reached, so the value cannot overflow.
    for (int i = 0; i < done && delay < kMaxRestartDelayS; ++i) delay *= 2;
    delay = std::min<long>(delay, kMaxRestartDelayS);
    dprintfx(D_ALWAYS, "Restarting %s in %ld seconds (restart %d of at most %d within an hour).\n", d.name.c_str(),
             delay, done + 1, restarts_per_hour_);
    d.restarts.push_back(now);
    d.restart_pending = true;
    d.restart_at = now + std::chrono::seconds(delay);
}

// Stops one daemon at a time, and each gets the full grace period: with 60 seconds, three daemons
// that do not react take about three minutes. mutex_ is held on entry and released only while
// waiting.
void Master::stop_all(std::unique_lock<std::mutex>& lk) {
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
        SupervisedDaemon& d = *it;
        // Cancels a start that was waiting for its delay, also for a daemon that is already down.
        d.restart_pending = false;
        if (!d.running || d.pid <= 0) continue;
        // Copied because childEnded() sets d.pid to -1 during the wait, while the number is still
        // needed afterwards.
        const pid_t pid = d.pid;
        dprintfx(D_ALWAYS, "Stopping %s (pid %d).\n", d.name.c_str(), static_cast<int>(pid));
        ::kill(pid, SIGTERM);
        const auto until = Clock::now() + std::chrono::seconds(stop_grace_s_);
        if (!cv_.wait_until(lk, until, [&] { return !d.running; })) {
            dprintfx(D_ALWAYS, "%s (pid %d) did not end within %d seconds; killing it.\n", d.name.c_str(),
                     static_cast<int>(pid), stop_grace_s_);
            ::kill(pid, SIGKILL);
            // No time limit here, since SIGKILL cannot be caught or ignored.
            cv_.wait(lk, [&] { return !d.running; });
        }
    }
}

// The supervisor's loop: honour a stop or recycle, start what is due, then sleep until the next
// restart time or a wake-up. mutex_ is held throughout, except while waiting and inside spawn().
void Master::supervise() {
    std::unique_lock<std::mutex> lk(mutex_);
    bool first = true;
    for (;;) {
        if (stop_requested_) {
            stop_all(lk);
            break;
        }
        if (recycle_requested_) {
            // Cleared before stop_all(), which releases the mutex while it waits; a recycle
            // requested in that time is kept and done afterwards.
            recycle_requested_ = false;
            dprintfx(D_ALWAYS, "Recycling the daemons.\n");
            stop_all(lk);
            for (SupervisedDaemon& d : daemons_) {
                d.given_up = false;
                d.restarts.clear();
                d.restart_pending = true;
                d.restart_at = Clock::now();
            }
        }
        // Collects the earliest future restart; max() stands for none.
        auto next = Clock::time_point::max();
        for (SupervisedDaemon& d : daemons_) {
            // spawn() releases the mutex, so a stop or recycle may have arrived since the last
            // daemon was handled; no further one is started then.
            if (stop_requested_ || recycle_requested_) break;
            if (d.running || d.given_up) continue;
            // Neither running, given up nor pending means the daemon has ended since its last
            // start.
            if (!d.restart_pending) schedule_restart(d);
            if (d.given_up) continue;
            if (d.restart_at <= Clock::now()) spawn(d, lk);
            else next = std::min(next, d.restart_at);
        }
        // Reached after the first pass over the daemons, so the waiting first process hears of
        // success once the starts have been attempted, even if one of them failed.
        if (first) {
            first = false;
            if (ready_fd_ >= 0) {
                const char c = 1;
                if (::write(ready_fd_, &c, 1) != 1) dprintfx(D_ALWAYS, "Cannot tell qwctl the master is up.\n");
                ::close(ready_fd_);
                ready_fd_ = -1;
                // From here on the log says what the master has to say:
                // the caller's output (a pipe reading qwctl) is let go.
                onto_dev_null(1);
            }
        }
        // A request made while spawn() had released the mutex has already sent its notification.
        // Without this test the wait below would sleep through it.
        if (stop_requested_ || recycle_requested_) continue;
        if (next == Clock::time_point::max()) cv_.wait(lk);
        else cv_.wait_until(lk, next);
    }
    // Released before shutdown() so that handlers still at work can take the mutex. The process
    // then ends from this thread.
    lk.unlock();
    dprintfx(D_ALWAYS, "All daemons have stopped; Qwrt_master ends.\n");
    shutdown();
    exit(0);
}
