/*
 * Runs a daemon's life as a network server: start-up in a fixed order, listener threads,
 * connection threads, work queues to the central manager, and an ordered shutdown. Each stream
 * listener thread loops through waiting for a place, accepting and starting a connection thread;
 * that thread is validated, serves, and removes itself from the shared connection list. Separate
 * mutexes guard listeners, connections, settings, queues and machine records, while the
 * configuration lock covers stanzas. The stopping flag ties these together: once it is set, no
 * listener starts and no connection begins a new request. The many hooks that do nothing are
 * defaults for derived daemons.
 */
#include "daemon/NetProcess.h"
#include "config/Keywords.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "config/ConfigFile.h"
#include "config/QwConfig.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/AdapterUsage.h"
#include "model/Machine.h"
#include "model/RecordMakers.h"
#include "security/PeerAuth.h"
#include "security/PeerCred.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "util/QwString.h"

// The first object constructed claims this pointer, main claims it again for the object that runs,
// and the destructor clears it only when it still names that object. Code reached from signals or
// adapter hooks tests it for null, because it can be called before a process object exists or
// after it is gone.
NetProcess* NetProcess::theNetProcess = nullptr;
QwNetProcess* QwNetProcess::theQwNetProcess = nullptr;

namespace {

// How often a listener that waits (for a place, or for input) looks at its
// state word.
constexpr int LISTENER_POLL_MS = 250;

// The argument of a new listener thread. start_listener allocates it on the heap because the
// thread may first read it after start_listener has returned. The thread deletes it, except when
// pthread_create fails, in which case start_listener does.
struct ListenerStart {
    NetProcess* process;
    ListenInfo* info;
};

// The body of a listener thread, which start_listener creates and stopListener joins. It picks the
// loop from the listener's kind, and the casts rely on that kind matching the ListenInfo subclass.
// Datagram listeners are tested first because one loop serves both the UDP and the Unix-domain
// ones.
extern "C" void* listener_main(void* raw) {
    // The thread can be cancelled only where it waits for a connection or a
    // datagram (see ListenInfo.h).
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    ListenerStart* start = static_cast<ListenerStart*>(raw);
    NetProcess* process = start->process;
    ListenInfo* info = start->info;
    delete start;
    if (info->datagram) {
        process->receiveDatagrams(info);
    } else if (info->socket_obj && info->socket_obj->kind() == Socket::STREAM_UNIX) {
        process->acceptUnixConnection(static_cast<UnixListenInfo*>(info));
    } else {
        process->acceptStreamConnection(static_cast<InetListenInfo*>(info));
    }
    // Only a listener whose loop ended by itself is marked ended. When stopListener has already
    // set LISTEN_STOPPING the swap fails, and the state that stopListener wrote stays.
    int expected = LISTEN_ACTIVE;
    compare_and_swap(&info->state, &expected, LISTEN_ENDED);
    return nullptr;
}

// Waits, cancellably, until fd is readable or LISTENER_POLL_MS pass.
// Answers poll's result.
int cancellable_poll(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Cancellation is open only around the wait, so a cancelled thread does not die while it holds
    // a lock or owns an object. The time limit brings the caller back to look at its state word
    // about four times a second even when no input comes.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    const int r = ::poll(&p, 1, LISTENER_POLL_MS);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    return r;
}

// The body of a connection thread. The process pointer is fetched before serving, and
// connectionEnded is the last step because it deletes the connection; nothing may touch c after
// it.
void connection_main(void* raw) {
    NetConnection* c = static_cast<NetConnection*>(raw);
    NetProcess* process = c->process();
    c->serve();
    process->connectionEnded(c);
}

// Accepts the loop's next connection on a stream listener.  Answers the
// new descriptor, -1 to try again, -2 when the listener is finished.
int accept_next(ListenInfo* info) {
    Socket* s = info->socket_obj;
    const int lfd = s ? s->fd() : -1;
    // No socket, or one already closed, means the listener has nothing left to accept on, so the
    // loop ends instead of polling a negative descriptor.
    if (lfd < 0) return -2;
    const int ready = cancellable_poll(lfd);
    // The state is looked at before poll's result: a stop wakes the socket, which can make it look
    // readable or failed, and that must end the loop without an accept or an error line.
    if (info->current_state() != LISTEN_ACTIVE) return -2;
    if (ready == 0) return -1;
    if (ready < 0) return errno == EINTR ? -1 : -2;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    // errno is copied at once, since the call that turns cancellation off again may change it
    // before the switch below reads it.
    const int err = errno;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (fd >= 0) {
        // Answers go out at once rather than waiting to be merged with more.
        if (s->kind() == Socket::STREAM_INET) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        return fd;
    }
    // The first group concerns a single connection, or a wait that gave nothing, so the loop
    // simply tries again. The second group is a shortage of descriptors or memory: the pending
    // connection stays in the backlog and poll would report it again at once, so the pause of 100
    // ms keeps the loop from spinning and flooding the log.
    switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
        return -1;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        dprintfx(D_ALWAYS, "%s: cannot accept a connection on %s: %s\n", dprintf_command(),
                 info->identity().chars(), std::strerror(err));
        ::usleep(100000);
        return -1;
    default:
        // An error caused by a stop that began during the accept is not logged; only a listener
        // that should still be running reports a failure.
        if (info->current_state() == LISTEN_ACTIVE)
            dprintfx(D_ALWAYS, "%s: listener on %s failed: %s\n", dprintf_command(),
                     info->identity().chars(), std::strerror(err));
        return -2;
    }
}

// Signals delivered to the process object.
void deliver_signal(int signo) {
    // The object is looked up at delivery, not at registration, so a signal that comes after the
    // destructor has cleared the pointer is dropped.
    QwNetProcess* p = QwNetProcess::theQwNetProcess;
    if (!p) return;
    switch (signo) {
    case SIGHUP: p->handleSighup(); break;
    case SIGINT: p->handleSigint(); break;
    case SIGQUIT: p->handleSigquit(); break;
    case SIGTERM: p->handleSigterm(); break;
    case SIGTSTP: p->handleSigtstp(); break;
    case SIGUSR1: p->handleSigusr1(); break;
    case SIGUSR2: p->handleSigusr2(); break;
    case SIGCONT: p->handleSigcont(); break;
    case SIGPIPE: p->handleSigpipe(); break;
    // SIGALRM has no overridable handler here; it goes straight to endBySignal, which does not
    // return.
    case SIGALRM: p->endBySignal(SIGALRM); break;
    default: break;
    }
}

// Handlers are registered as functions without arguments, so the signal number has to be part of
// the function itself. One instantiation for each signal carries it, for example
// signal_trampoline<SIGHUP> calls deliver_signal(SIGHUP).
template <int S>
void signal_trampoline() {
    deliver_signal(S);
}

// Maps a signal number known at run time to its instantiation. A signal missing from this list
// gives null, and registerSignal then answers -1. A new signal therefore needs an entry both here
// and in deliver_signal.
void (*trampoline_for(int signo))() {
    switch (signo) {
    case SIGHUP: return signal_trampoline<SIGHUP>;
    case SIGINT: return signal_trampoline<SIGINT>;
    case SIGQUIT: return signal_trampoline<SIGQUIT>;
    case SIGTERM: return signal_trampoline<SIGTERM>;
    case SIGTSTP: return signal_trampoline<SIGTSTP>;
    case SIGUSR1: return signal_trampoline<SIGUSR1>;
    case SIGUSR2: return signal_trampoline<SIGUSR2>;
    case SIGCONT: return signal_trampoline<SIGCONT>;
    case SIGPIPE: return signal_trampoline<SIGPIPE>;
    case SIGALRM: return signal_trampoline<SIGALRM>;
    default: return nullptr;
    }
}

// Takes what follows the last slash: "/opt/bin/qwd" gives "qwd", and "qwd" stays as it is. A path
// ending in a slash gives an empty name, for which myName then answers "daemon".
string base_name(const char* path) {
    if (!path) return string();
    const char* slash = std::strrchr(path, '/');
    return string(slash ? slash + 1 : path);
}

}  // namespace

// ---- construction ----

NetProcess::NetProcess(int kind)
    : negotiator_queue_(nullptr),
      collector_queue_(nullptr),
      kind_(kind),
      command_table_(nullptr),
      config_lock_(1, 0),
      own_machine_(nullptr),
      debug_flags_(D_ALWAYS),
      log_printer_(nullptr),
      failed_listeners_(0),
      stopping_(false),
      shutdown_started_(false),
      shutdown_done_(false) {
    // The user name is looked up from the effective uid with the reentrant call, whose strings lie
    // in buf; user_name_ must therefore take its copy before the constructor returns. When the
    // user has no password entry the name is left as it was.
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) user_name_ = found->pw_name;
    if (!theNetProcess) theNetProcess = this;
}

NetProcess::~NetProcess() {
    // A virtual call made from a destructor reaches this class's own version, so this stops
    // listeners and connections but does not run a derived shutdown. When a derived destructor has
    // already shut down, the call finds the work done and returns.
    shutdown();
    {
        // The listener records that outlive the process must not call back.
        std::lock_guard<std::mutex> lk(listeners_mutex_);
        for (ListenInfo* info : started_listeners_) info->owner = nullptr;
    }
    // Gives back the process's own reference on the two current queues. It comes after the
    // shutdown above, so no request that the shutdown waited for is still adding work to them.
    for (MachineQueue* q : {collector_queue_, negotiator_queue_}) {
        if (!q) continue;
        q->shutdown();
        q->rel_ref(nullptr);
    }
    if (theNetProcess == this) theNetProcess = nullptr;
    delete command_table_;
    // Releases the reference that makePeerMachine took for the list. Connections and datagrams use
    // these records without a reference of their own, so the release has to come after the
    // shutdown.
    for (Machine* m : peer_machines_) m->rel_ref("virtual NetProcess::~NetProcess()");
    if (log_printer_) {
        // The default printer is cleared before its object is deleted, so a later log line does
        // not go through a freed printer. A default printer that someone else installed is left in
        // place.
        if (Printer::defPrinter() == log_printer_) Printer::setDefPrinter(nullptr);
        delete log_printer_;
    }
}

QwNetProcess::QwNetProcess(int kind) : NetProcess(kind) {
    if (!theQwNetProcess) theQwNetProcess = this;
}

// Decides whether a host may be a peer. It matches, ignoring case, this host's own name, then the
// cluster's central managers, then any host that has a machine stanza. Both the TCP handshake and
// the UDP datagram path ask it. An empty or null name is never known.
int QwNetProcess::knownPeerHost(const char* host) {
    if (!host || !*host) return 0;
    if (stricmp(myHostName().chars(), host) == 0) return 1;
    // Peers are checked on connection threads while a reconfiguration may
    // install new cluster values and stanzas: read them under the
    // configuration lock, shared.
    Semaphore& lock = configLock();
    lock.pr();
    int known = 0;
    if (QwCluster* c = QwConfig::this_cluster) {
        for (int i = 0; i < c->central_manager_list.size() && !known; ++i)
            if (stricmp(c->central_manager_list[i].chars(), host) == 0) known = 1;
    }
    if (!known) {
        if (QwConfig* m = QwConfig::find_stanza(string(host), QW_MACHINE)) {
            // find_stanza hands back a counted reference. Only the existence of the stanza matters
            // here, so the reference is given back at once; without that, each check would leave
            // one behind.
            m->rel_ref("virtual int QwNetProcess::knownPeerHost(const char*)");
            known = 1;
        }
    }
    lock.v();
    return known;
}

QwNetProcess::~QwNetProcess() {
    // The class is named explicitly so that the queues are stopped while the members of this class
    // still exist. The base destructor then calls its own shutdown, which finds shutdown_done_ set
    // and returns without repeating the work.
    QwNetProcess::shutdown();
    if (theQwNetProcess == this) theQwNetProcess = nullptr;
}

// ---- main ----

int NetProcess::main(int argc, char** argv) {
    static const char* const who = "virtual int NetProcess::main(int, char**)";
    theNetProcess = this;
    // The steps depend on each other. The options can name the configuration file, so they come
    // before config. The settings name the key file, so the key is loaded after config. The TCP
    // and UDP listeners refuse to start without a key, so they come after do_sec_setup. The queues
    // are made before the listeners, so the first request served already finds them.
    initCommandTable();
    initialize(argc, argv);
    init_printer(0);

    configReadLock(who);
    config();
    configUnlock(who);

    do_sec_setup();
    init_queues();
    set_sigs();
    // The listeners and threads are started from the configuration: a
    // re-read that a signal starts meanwhile waits until they stand.
    configReadLock(who);
    startThreads();
    configUnlock(who);

    const int failed = failed_listeners_.load();
    // One failed listener is enough to end the daemon, even when the others came up: a daemon that
    // can be reached by only some of its ways does not stay running. The listeners that did start
    // are closed by the shutdown before the process exits.
    if (failed > 0) {
        dprintfx(D_ALWAYS, "%s: %d listener(s) could not be started; %s is exiting.\n",
                 dprintf_command(), failed, myName());
        // A daemon whose shutdown ends the process itself ends it with this
        // status too.
        setShutdownStatus(1);
        shutdown();
        exit(1);
        return 1;
    }

    // From here the daemon runs on its threads until one of them ends the
    // process through exit(); this thread only waits.  (It never returns to
    // the daemon's main, which would destroy the process object under the
    // thread that is ending the process.)
    std::unique_lock<std::mutex> lk(exit_mutex_);
    // The predicate is constantly false, so neither a notification nor a spurious wake-up lets
    // this thread go on.
    exit_cv_.wait(lk, [] { return false; });
    return 0;
}

void NetProcess::exit(int status) {
    // Both the log and the stdio buffers are flushed by hand because _exit, unlike the C library's
    // exit, flushes nothing and runs no destructors or atexit functions.
    Printer::flushDefault();
    std::fflush(nullptr);
    // The process ends here: threads that still run (timers, queues, a
    // request the shutdown could not wait for) must not see the process's
    // objects torn down under them.
    ::_exit(status);
}

int NetProcess::initialize(int argc, char** argv) {
    if (argc > 0 && argv && argv[0]) {
        program_path_ = argv[0];
        program_name_ = base_name(argv[0]);
        set_dprintf_command(program_name_.chars());
    }
    return 0;
}

void NetProcess::config() { init_params(); }

// ---- the options ----

int QwNetProcess::initialize(int argc, char** argv) {
    NetProcess::initialize(argc, argv);
    std::vector<OptionRow> rows = optionRows();
    // A daemon that supplies no option rows gets no option parsing at all, not even of -C and -f.
    // One that wants those two must include commonOptionRows in its own optionRows.
    if (rows.empty()) return 0;
    OptionRules options(
        std::move(rows),
        [this](int code) {
            usage();
            this->exit(code);
        },
        programName().chars());
    // The two common options are taken here and every other accepted letter goes to takeOption. A
    // daemon that adds a row must also override takeOption, since the default prints the usage and
    // exits with 1.
    options.walk_words(argc, argv, [this](OptionHit& hit) {
        if (hit.letter == 'C')
            config_file_ = hit.value();
        else if (hit.letter == 'f')
            foreground_ = true;
        else
            takeOption(hit);
    });
    return 0;
}

// The rows for -C, which needs a value and has its own message when that is missing, and for -f,
// which is a plain switch.
std::vector<OptionRow> QwNetProcess::commonOptionRows() {
    static const Refusal no_file{43, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n",
                                 RefusalArgs::option};
    return {{'C', OptionArg::value, {}, no_file}, {'f'}};
}

std::vector<OptionRow> QwNetProcess::optionRows() { return {}; }

// A row of the daemon's table that the daemon does not take is refused as
// an option the daemon does not know: the usage, and the program ends.
void QwNetProcess::takeOption(OptionHit&) {
    usage();
    this->exit(1);
}

void NetProcess::set_sigs() {
    QwNetProcess::registerSignal(SIGINT);
    QwNetProcess::registerSignal(SIGTERM);
    QwNetProcess::registerSignal(SIGHUP);
    QwNetProcess::registerSignal(SIGUSR1);
    QwNetProcess::registerSignal(SIGUSR2);
    registerEndingSignals();
}

// Kept apart from set_sigs so that the signals that end the process outright are registered in one
// place.
void NetProcess::registerEndingSignals() { QwNetProcess::registerSignal(SIGALRM); }

// Ends the process by the signal itself, so that a parent waiting for it sees death by signal and
// not an ordinary exit status. No shutdown runs: listeners and connections are cut off as they
// stand, and only the log and stdio buffers are written out first.
void NetProcess::endBySignal(int signo) {
    const char* name = signo == SIGALRM ? "SIGALRM" : "a signal";
    dprintfx(D_ALWAYS, "%s: ended by signal %s (%d).\n", dprintf_command(), name, signo);
    Printer::flushDefault();
    std::fflush(nullptr);
    // The signal's default action ends the process, with the signal as its
    // status.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(signo, &sa, nullptr);
    // raise sends the signal to the calling thread, where it may be blocked; it would then stay
    // pending, so it is unblocked first. If the process still lives after that, the exit status
    // follows the shell's custom of 128 plus the number, for example 128 + 14 = 142 for SIGALRM on
    // Linux.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo);
    ::_exit(128 + signo);
}

void NetProcess::reportStartupError(const string& line) {
    // Without a log file the log's lines go to standard error already.
    Printer* printer = Printer::defPrinter();
    // Finds out whether the log already ends up on standard error. If it does, only the log line
    // is written; otherwise the message goes to both places, so whoever started the daemon sees it
    // and the log keeps it, without the same text appearing twice on the terminal.
    const bool to_stderr = !printer || !printer->output() || printer->output()->get_fp() == stderr;
    if (!to_stderr) {
        std::fprintf(stderr, "%s: %s\n", dprintf_command(), line.chars());
        std::fflush(stderr);
    }
    dprintfx(D_ALWAYS, "%s: %s\n", dprintf_command(), line.chars());
}

// Start-up either gets a usable configuration or ends with status 1. A file that sets nothing is
// reported separately from one that cannot be read, because the daemon would otherwise run on
// defaults alone without saying so.
void NetProcess::readConfigurationOrExit(const char* path, const char* who) {
    if (!ConfigFile::sets_anything(path)) {
        reportStartupError(string::format("the configuration file %s sets nothing; exiting.", path));
        exit(1);
    }
    if (!ConfigFile::read(path)) {
        reportStartupError(string::format("%s: cannot read the configuration file %s, exiting.", who, path));
        exit(1);
    }
}

// The TCP listener is started unconditionally, and for it port 0 means any free port. For the
// others an unset value means no listener: port 0 for UDP, a null or empty path for the
// Unix-domain sockets. The results are not looked at here because failures are counted in
// failed_listeners_, which main checks afterwards.
void NetProcess::startThreads() {
    startStreamConnectionThread();
    const char* upath = netprocessUnixPath();
    if (upath && *upath) startUnixConnectionThread();
    if (netprocessDgramPort() > 0) startDgramConnectionThread();
    const char* dpath = netprocessUnixDgramPath();
    if (dpath && *dpath) startUnixDgramConnectionThread();
}

// ---- defaults ----

void NetProcess::listen() {}
void NetProcess::usage() {
    std::fprintf(stderr, "Usage: %s [-f] [-C <configuration file>]\n", myName());
    std::fflush(stderr);
}
int NetProcess::protocol_recovery(NetRecordStream&, InboundProtocol&) { return 0; }
const char* NetProcess::netprocessService() { return ""; }
int NetProcess::netprocessStreamPort() { return 0; }
int NetProcess::netprocessDgramPort() { return 0; }
const char* NetProcess::netprocessUnixPath() { return nullptr; }
const char* NetProcess::netprocessUnixDgramPath() { return nullptr; }
const char* NetProcess::myName() { return program_name_.empty() ? "daemon" : program_name_.chars(); }
const char* NetProcess::myDebugName() { return "daemon_debug"; }
void NetProcess::handleOpenReturn(int) {}

void NetProcess::initCommandTable() {
    // Creates the table only once, so commands registered before main runs are kept when main
    // calls this again.
    if (!command_table_) command_table_ = new NetCommandTable(COMMAND_TABLE_SIZE);
}

void NetProcess::init_printer(int) { init_log(); }
void NetProcess::form_logfilename(string&) {}
uint64_t* NetProcess::get_debugflags() { return &debug_flags_; }
int64_t NetProcess::get_max_log_size() { return 0; }
int64_t NetProcess::get_max_logbuffer_size() { return 0; }
int NetProcess::get_trunc_on_open() { return 0; }

// Opens the log file and makes it the default printer. It can be called again to change the log:
// the new printer is complete and installed before the old one is deleted, so there is no moment
// in which the default names a deleted printer.
void NetProcess::init_log() {
    string name;
    form_logfilename(name);
    // With no file name, whatever printer is in use stays.
    if (name.empty()) return;
    if (get_trunc_on_open()) {
        // The file is emptied in a separate step before the printer opens it. O_NOFOLLOW makes the
        // open fail when the last part of the name is a symbolic link, so a link's target is not
        // emptied. A failure is passed over here, for example when no file exists yet; the open
        // below decides.
        const int fd = ::open(name.chars(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    const uint64_t* flags = get_debugflags();
    PrinterToFile* file = new PrinterToFile(name.chars(), get_max_log_size());
    if (!file->get_fp()) {
        const int err = file->last_error();
        delete file;
        reportStartupError(string::format("cannot open the log file %s: %s", name.chars(), std::strerror(err)));
        // Without any earlier log the daemon cannot start and ends. When a log is already in use,
        // the failed change is only reported and the old log goes on.
        if (!log_printer_) exit(1);
        return;
    }
    file->set_kept_files(settingsSnapshot().kept_log_files);
    // D_ALWAYS is added whatever the flags say, so error lines cannot be switched off by
    // configuration.
    Printer* printer = new Printer(file, (flags ? *flags : 0) | D_ALWAYS);
    Printer* old = log_printer_;
    Printer::setDefPrinter(printer);
    log_printer_ = printer;
    delete old;
}

int NetProcess::init_spool() { return 0; }
int NetProcess::init_execute() { return 0; }
int NetProcess::check_path_permissions(const string&, unsigned int, unsigned int) { return 0; }
int NetProcess::init_userid() { return 0; }
int NetProcess::reinit_userid() { return 0; }
int NetProcess::init_accounting() { return 0; }
void NetProcess::init_cm() {}
void NetProcess::init_cm_recovery() {}
void NetProcess::init_params() {}
void NetProcess::do_init_params() {}

// Loads the cluster key and answers 1 when one is available. With no key file configured, a key
// loaded earlier stays in use and counts as success; a missing key is only logged here, and it is
// the TCP and UDP listeners that then refuse to start.
int NetProcess::do_sec_setup() {
    const NetProcessSettings cfg = settingsSnapshot();
    if (cfg.key_file.empty()) {
        if (!cluster_key_.loaded())
            dprintfx(D_ALWAYS, "%s: no cluster key file is configured; TCP peers cannot be served.\n",
                     dprintf_command());
        return cluster_key_.loaded() ? 1 : 0;
    }
    return cluster_key_.load(cfg.key_file.chars());
}

// Makes the queues that do not exist yet, so it can be called again after a change of central
// manager. A queue whose port is not above 0 is left out, and with no central manager host neither
// is made. Transactions for a missing queue are dropped by refuse_transaction.
void NetProcess::init_queues() {
    const NetProcessSettings cfg = settingsSnapshot();
    if (cfg.cm_host.empty()) return;
    std::lock_guard<std::mutex> lk(queues_mutex_);
    MachineQueueSettings qs;
    // The queues keep a pointer to the process's key instead of a copy, so they depend on
    // cluster_key_ outliving them.
    qs.key = &cluster_key_;
    qs.my_host = myHostName();
    qs.io_timeout_s = cfg.read_timeout_s;
    MachineQueueSettings negotiator_qs = qs;
    // Only the negotiator queue gets an idle-keeping time; the collector queue is built from the
    // common settings.
    negotiator_qs.keep_idle_ms = negotiator_keep_idle_ms_;
    if (!negotiator_queue_ && cfg.cm_stream_port > 0)
        negotiator_queue_ = new MachineQueue(cfg.cm_host.chars(), cfg.cm_stream_port,
                                             SOCKET_STREAM, negotiator_qs);
    if (!collector_queue_ && cfg.cm_collector_port > 0)
        collector_queue_ = new MachineQueue(cfg.cm_host.chars(), cfg.cm_collector_port,
                                            SOCKET_STREAM, qs);
}

void NetProcess::set_daemon_port_numbers() {}
int NetProcess::minCSVKinstalled() { return 0; }

namespace {
// A transaction that no queue takes: it is cancelled and let go (deleted
// when nobody else holds it).
void refuse_transaction(OutboundTransAction* t, const char* queue) {
    if (!t) return;
    dprintfx(D_ALWAYS, "%s: no %s queue; transaction with command %d dropped.\n", dprintf_command(),
             queue, t->command());
    // The reference is taken before cancel so that the object exists throughout the call, and
    // dropping it may delete the transaction. For one that nobody holds, the count goes 0, 1, 0.
    // The caller must not use t afterwards unless it has a reference of its own.
    t->get_ref(nullptr);
    t->cancel();
    t->rel_ref(nullptr);
}
}  // namespace

void NetProcess::queueNegotiator(OutboundTransAction* t) {
    // The queue is used under the mutex, so switchCentralManager cannot retire it between the test
    // and enQueue. The lock is let go before the refusal, because cancelling runs the
    // transaction's own code, which may want to queue something itself.
    std::unique_lock<std::mutex> lk(queues_mutex_);
    if (negotiator_queue_) {
        negotiator_queue_->enQueue(t, nullptr);
        return;
    }
    lk.unlock();
    refuse_transaction(t, "negotiator");
}

void NetProcess::queueCollector(OutboundTransAction* t) {
    std::unique_lock<std::mutex> lk(queues_mutex_);
    if (collector_queue_) {
        collector_queue_->enQueue(t, nullptr);
        return;
    }
    lk.unlock();
    refuse_transaction(t, "collector");
}

bool NetProcess::hasCollectorQueue() const {
    std::lock_guard<std::mutex> lk(queues_mutex_);
    return collector_queue_ != nullptr;
}

int NetProcess::drainNegotiator() { return 0; }
int NetProcess::transactionOrigin() { return 0; }
void NetProcess::cmRecovery(string, int) {}
void NetProcess::check_orphan() {}
int NetProcess::statusUpdateAck(int rc, Step*) { return rc; }
const string& NetProcess::getProcessUidName() { return user_name_; }
const char* NetProcess::myDCEName() { return myName(); }
const string& NetProcess::commDirectory() { return comm_directory_; }
void NetProcess::adapterFailure(QwSwitchAdapter*) {}

namespace {

// A switch adapter's failure and recovery reach the process object's hooks.
struct AdapterHooks {
    // Installed once by the file's static object. The hooks look the process object up each time
    // they run, so an adapter event that comes when there is none is ignored.
    AdapterHooks() {
        QwSwitchAdapter::failureHook = [](QwSwitchAdapter* a) {
            if (NetProcess::theNetProcess) NetProcess::theNetProcess->adapterFailure(a);
        };
        QwSwitchAdapter::recoveryHook = [](QwSwitchAdapter* a) {
            if (NetProcess::theNetProcess) NetProcess::theNetProcess->adapterRecovery(a);
        };
    }
} adapter_hooks;

}  // namespace
void NetProcess::adapterRecovery(QwSwitchAdapter*) {}
QwConfig* NetProcess::allocateConfig() { return nullptr; }
void NetProcess::set_reconfig_adapters() {}
int NetProcess::get_reconfig_adapters() { return 0; }
void NetProcess::clear_reconfig_adapters() {}
void NetProcess::set_dynamic_adapters() {}
int NetProcess::get_dynamic_adapters() { return 0; }
void NetProcess::clear_dynamic_adapters() {}
int NetProcess::switchTableIndex() { return 0; }
void NetProcess::sendRemoteMail(string&, string&, string&, string&, string*) {}
void NetProcess::sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
void NetProcess::handleSigquit() {}

void NetProcess::handleSigint() {
    // The orderly end: listeners and connections are stopped first, then exit ends the process
    // with status 0. SIGTERM takes the same path.
    shutdown();
    exit(0);
}

void NetProcess::handleSigterm() {
    shutdown();
    exit(0);
}

void NetProcess::handleSighup() {}
void NetProcess::handleSigtstp() {}
void NetProcess::handleSigusr1() {}
void NetProcess::handleSigusr2() {}
void NetProcess::handleSigcont() {}
void NetProcess::handleSigpipe() {}
void NetProcess::reset_cm_queues(QwMachine*) {}

int NetProcess::knownPeerHost(const char*) { return 0; }

// Validates a new connection and fills in who the peer is; answers 1 when it may be served and 0
// when it must be closed. It sets neither validated nor handshaking, which are left to the caller.
// Any other kind of socket, a missing descriptor, or an object that is not a NetConnection is
// refused.
int NetProcess::validate(QwStream& stream, Socket* socket) {
    NetConnection* c = dynamic_cast<NetConnection*>(socket);
    const int fd = stream.get_fd();
    if (!c || fd < 0) return 0;
    string reason;
    if (c->kind() == Socket::STREAM_UNIX) {
        // The kernel vouches for the process at the other end.
        PeerCred cred;
        if (!peer_cred(fd, cred, reason)) {
            dprintfx(D_ALWAYS, "%s: connection on %s refused: %s\n", dprintf_command(), c->listener().chars(),
                     reason.chars());
            return 0;
        }
        c->peer_cred = cred;
        c->has_peer_cred = true;
        c->peer_host = myHostName();
        c->peer_text = string::format("%s (uid %d, pid %d)", cred.user.chars(), static_cast<int>(cred.uid),
                                      static_cast<int>(cred.pid));
        return 1;
    }
    if (c->kind() == Socket::STREAM_INET) {
        string host;
        // The key is tested first, so without one no handshake is attempted. The handshake itself
        // calls knownPeerHost to check the host that the peer names, and gives up after the
        // authentication time-out.
        const int ok = cluster_key_.loaded() &&
                       peer_auth_accept(fd, cluster_key_, [this](const char* h) { return knownPeerHost(h) != 0; },
                                        settingsSnapshot().auth_timeout_ms, host, reason);
        if (!ok) {
            if (!cluster_key_.loaded()) reason = "no cluster key is loaded";
            bool evicted;
            {
                // make_handshake_room sets the mark under this mutex and then wakes the socket,
                // which makes the handshake fail with some socket error. Reading the mark here
                // replaces that misleading error with the real cause.
                std::lock_guard<std::mutex> lk(conn_mutex_);
                evicted = c->evicted;
            }
            if (evicted) reason = "pushed out by newer connections while still in the handshake";
            // TCP refusals go through the collecting log instead of being written one by one, so a
            // peer that keeps trying does not fill the log. acceptStreamConnection and shutdown
            // flush what was collected.
            refusals_.refused(RefusalLog::now(), c->peer_address.chars(), c->listener().chars(), reason.chars());
            return 0;
        }
        c->peer_host = host;
        // The text already there is kept in parentheses behind the authenticated host name, so log
        // lines show both.
        c->peer_text = string::format("%s (%s)", host.chars(), c->peer_text.chars());
        return 1;
    }
    return 0;
}

// ---- QwNetProcess defaults ----

int QwNetProcess::drainNegotiator() {
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> lk(queues_mutex_);
        q = negotiator_queue_;
        // Draining can last as long as the drain time-out, so it runs without the mutex. The extra
        // reference keeps the queue alive if the central manager is switched and the queue retired
        // meanwhile. With no queue the answer is 0.
        if (q) q->get_ref(nullptr);
    }
    if (!q) return 0;
    const int drained = q->drain(settingsSnapshot().drain_timeout_ms);
    q->rel_ref(nullptr);
    return drained;
}
void QwNetProcess::cmRecovery(string, int) {}
int QwNetProcess::statusUpdateAck(int rc, Step*) { return rc; }
const string& QwNetProcess::getProcessUidName() { return NetProcess::getProcessUidName(); }

const string& QwNetProcess::commDirectory() {
    // The directory is copied from the settings at first use. Once it is not empty, a later change
    // of the setting has no effect on it.
    if (comm_directory_.empty()) comm_directory_ = settingsSnapshot().comm_directory;
    return comm_directory_;
}

void QwNetProcess::adapterFailure(QwSwitchAdapter*) {}
void QwNetProcess::adapterRecovery(QwSwitchAdapter*) {}
QwConfig* QwNetProcess::allocateConfig() { return new QwConfig(); }
void QwNetProcess::set_reconfig_adapters() {}
int QwNetProcess::get_reconfig_adapters() { return 0; }
void QwNetProcess::clear_reconfig_adapters() {}
void QwNetProcess::set_dynamic_adapters() {}
int QwNetProcess::get_dynamic_adapters() { return 0; }
void QwNetProcess::clear_dynamic_adapters() {}
int QwNetProcess::switchTableIndex() { return 0; }
void QwNetProcess::sendRemoteMail(string&, string&, string&, string&, string*) {}
void QwNetProcess::sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
void QwNetProcess::handleSigquit() {}
void QwNetProcess::handleSigtstp() {}
void QwNetProcess::handleSigusr1() {}
void QwNetProcess::handleSigusr2() {}
void QwNetProcess::handleSigcont() {}
void QwNetProcess::handleSigpipe() {}

void QwNetProcess::shutdown() {
    // The base part runs first and waits for the connections, so work queued by their last
    // requests is in the queues before those are stopped.
    NetProcess::shutdown();
    // Queues last: the requests that ran until now may have queued work.
    MachineQueue* collector = nullptr;
    MachineQueue* negotiator = nullptr;
    {
        // The pointers are copied under the mutex and the queues stopped outside it: stopping may
        // wait for an exchange with the central manager, and other threads that use the queues
        // would be held up for as long. The pointers stay set, because the destructor still has to
        // release them.
        std::lock_guard<std::mutex> lk(queues_mutex_);
        collector = collector_queue_;
        negotiator = negotiator_queue_;
    }
    if (collector) collector->shutdown();
    if (negotiator) negotiator->shutdown();
    stopRetiredQueues();
}

// Does the switch and then waits for the old queues to end. switchCentralManager alone does not
// wait, so a caller that must not block, for instance while it holds a lock, can call that and
// stop the retired queues later.
void QwNetProcess::cmChange(const string& name) {
    switchCentralManager(name);
    stopRetiredQueues();
}

void QwNetProcess::switchCentralManager(const string& name) {
    if (name.empty()) return;
    const NetProcessSettings before = settingsSnapshot();
    // A name that differs only in case is the same host; the queues and the work in them are left
    // alone.
    if (stricmp(before.cm_host.chars(), name.chars()) == 0) return;
    updateSettings([&name](NetProcessSettings& s) { s.cm_host = name; });
    {
        // The old queues are moved to the retired list and still own their waiting transactions.
        // Between this block and init_queues there is no queue at all, so a transaction queued in
        // that moment is refused. The host has to be changed in the settings before init_queues,
        // which reads it from there.
        std::lock_guard<std::mutex> lk(queues_mutex_);
        for (MachineQueue* q : {collector_queue_, negotiator_queue_})
            if (q) retired_queues_.push_back(q);
        negotiator_queue_ = nullptr;
        collector_queue_ = nullptr;
    }
    init_queues();
}

void QwNetProcess::stopRetiredQueues() {
    std::vector<MachineQueue*> old;
    {
        std::lock_guard<std::mutex> lk(queues_mutex_);
        // Swapping the list out under the lock gives each retired queue to exactly one caller, so
        // none is released twice when two threads come here together.
        old.swap(retired_queues_);
    }
    // Stopping waits for the exchange under way.
    for (MachineQueue* q : old) {
        q->shutdown();
        q->rel_ref(nullptr);
    }
}

int QwNetProcess::registerSignal(int signal) {
    void (*handler)() = trampoline_for(signal);
    if (!handler) return -1;
    return Thread::register_signal_handler(signal, handler);
}

// ---- command table ----

int NetProcess::registerCommand(int32_t code, const char* name, CommandRunFn run) {
    // Makes the table when needed, so a daemon may register its commands before main runs. The
    // answer is that of the table's set.
    initCommandTable();
    return command_table_->set(code, name, run);
}

int NetProcess::registerCommand(int32_t code, CommandTable table, CommandRunFn run) {
    initCommandTable();
    return command_table_->set(code, table, run);
}

// ---- the configuration lock ----

void NetProcess::configReadLock(const char* who) {
    SemInternal* s = config_lock_.internal();
    // The trace flag is read once, so the pair of lines appears together or not at all even if the
    // debug flags change during the wait. pr takes the lock shared, p takes it exclusively, and v
    // releases either.
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n",
                 who, s->state());
    config_lock_.pr();
    if (trace)
        dprintfx(D_LOCKING, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n",
                 who, s->state(), s->reader_count());
}

void NetProcess::configWriteLock(const char* who) {
    SemInternal* s = config_lock_.internal();
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
                 who, s->state());
    config_lock_.p();
    if (trace)
        dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", who, s->state());
}

void NetProcess::configUnlock(const char* who) {
    config_lock_.v();
    if (dprintf_flag_is_set(D_LOCKING)) {
        // The state is read after the release, so by then it may already show another thread's
        // lock.
        SemInternal* s = config_lock_.internal();
        dprintfx(D_LOCKING,
                 "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
                 who, s->state(), s->reader_count());
    }
}

// ---- machines and names ----

NetProcessSettings NetProcess::settingsSnapshot() const {
    // Callers get a copy and work with consistent values, without holding the mutex, while a
    // reconfiguration changes the settings. A change made later is seen only by taking a new
    // snapshot.
    std::lock_guard<std::mutex> lk(settings_mutex_);
    return settings_;
}

void NetProcess::updateSettings(const std::function<void(NetProcessSettings&)>& change) {
    // The change runs while the settings mutex is held, and that mutex is not recursive. The
    // function passed in must therefore not call settingsSnapshot, myHostName or updateSettings,
    // or it would wait for itself.
    std::lock_guard<std::mutex> lk(settings_mutex_);
    change(settings_);
}

string NetProcess::myHostName() {
    std::lock_guard<std::mutex> lk(settings_mutex_);
    // A configured name wins and is looked at each time, so setting it later takes effect at once.
    // The system's name is asked for only once and kept; if that fails, "localhost" is kept
    // instead.
    if (!settings_.my_host.empty()) return settings_.my_host;
    if (host_name_.empty()) {
        char buf[256];
        if (gethostname(buf, sizeof buf) == 0) {
            // gethostname need not terminate a name that it had to cut short, so the last byte is
            // set by hand.
            buf[sizeof buf - 1] = '\0';
            host_name_ = buf;
        } else {
            host_name_ = "localhost";
        }
    }
    return host_name_;
}

// A new record is made from the host's machine stanza: callers that do not
// hold the configuration lock take it shared around the call, so that a
// re-read does not rewrite the stanza under it.
Machine* NetProcess::peerMachine(const char* host) {
    if (!host || !*host) return nullptr;
    // Search and insertion happen under one lock, so two connections from the same host cannot
    // make two records. The record belongs to the list, which keeps it until the process object is
    // destroyed; the caller gets no reference of its own and must not release it.
    std::lock_guard<std::mutex> lk(machines_mutex_);
    for (Machine* m : peer_machines_)
        if (stricmp(m->getMyName().chars(), host) == 0) return m;
    Machine* m = makePeerMachine(host);
    if (!m) return nullptr;
    peer_machines_.push_back(m);
    return m;
}

Machine* NetProcess::makePeerMachine(const char* host) {
    // When the program has registered its own way of making machine records, that is used, so the
    // list holds the daemon's type and not the plain Machine. The reference taken below belongs to
    // peer_machines_ and is released in the destructor.
    const bool made_by_program = RecordMakers::current() || Machine::_allocFcn;
    Machine* m = made_by_program ? RecordMakers::new_machine() : new Machine();
    if (!m) return nullptr;
    m->init(string(host));
    m->get_ref("Machine* NetProcess::peerMachine(const char*)");
    return m;
}

std::vector<Machine*> NetProcess::peerMachines() const {
    std::lock_guard<std::mutex> lk(machines_mutex_);
    // The vector is a copy but the records are shared, and no references are added.
    return peer_machines_;
}

int NetProcess::peerMachineCount() const {
    std::lock_guard<std::mutex> lk(machines_mutex_);
    return static_cast<int>(peer_machines_.size());
}

// ---- listeners ----

int NetProcess::startStreamConnectionThread() {
    stream_listener_.port = netprocessStreamPort();
    const char* service = netprocessService();
    // The service name is set only when the listener has none yet, while the port is taken afresh
    // from the hook on each call.
    if (!stream_listener_.service && service && *service) stream_listener_.set_service(service);
    return startStreamConnectionThread(&stream_listener_);
}

int NetProcess::startUnixConnectionThread() {
    const char* path = netprocessUnixPath();
    if (path) unix_listener_.path = path;
    return startUnixConnectionThread(&unix_listener_);
}

int NetProcess::startDgramConnectionThread() {
    dgram_listener_.port = netprocessDgramPort();
    const char* service = netprocessService();
    if (!dgram_listener_.service && service && *service) dgram_listener_.set_service(service);
    return startDgramConnectionThread(&dgram_listener_);
}

int NetProcess::startUnixDgramConnectionThread() {
    const char* path = netprocessUnixDgramPath();
    if (path) unix_dgram_listener_.path = path;
    return startUnixDgramConnectionThread(&unix_dgram_listener_);
}

// Called with listeners_mutex_ held, which also guards the text of the first failure. That text is
// kept when later listeners fail too, since the first cause is usually the one to report. The
// counter is what makes main give up.
void NetProcess::fail_listener(ListenInfo* info, const char* who, const string& reason) {
    info->state = LISTEN_FAILED;
    failed_listeners_.fetch_add(1);
    if (first_listen_failure_.empty())
        first_listen_failure_ = string::format("cannot listen on %s: %s", info->identity().chars(), reason.chars());
    dprintfx(D_ALWAYS, "%s: %s: cannot listen on %s: %s\n", dprintf_command(), who,
             info->identity().chars(), reason.chars());
}

string NetProcess::firstListenFailure() {
    std::lock_guard<std::mutex> lk(listeners_mutex_);
    return first_listen_failure_;
}

int NetProcess::startStreamConnectionThread(InetListenInfo* info) {
    static const char* const who = "int NetProcess::startStreamConnectionThread(InetListenInfo*)";
    std::lock_guard<std::mutex> lk(listeners_mutex_);
    // A listener can be started once. A further call for one that is active answers 0 and does
    // nothing; for one that failed, ended or was stopped it answers -1 without trying again.
    if (info->current_state() != LISTEN_BUILT) return info->current_state() == LISTEN_ACTIVE ? 0 : -1;
    if (!cluster_key_.loaded()) {
        fail_listener(info, who, "no cluster key is loaded, so no peer could be authenticated");
        return -1;
    }
    string reason;
    const NetProcessSettings cfg = settingsSnapshot();
    const char* addr = info->address.empty() ? cfg.listen_address.chars() : info->address.chars();
    Socket* s = Socket::open_inet(Socket::STREAM_INET, addr, info->port, cfg.backlog, reason);
    if (!s) {
        fail_listener(info, who, reason);
        return -1;
    }
    // With port 0 the kernel chooses, for example 40123; bound_port and port then both become
    // 40123. This has to happen before start_listener, which settles the identity text.
    info->bound_port = s->local_port();
    // A listener that asked for any free port is known by the one it got.
    if (info->port == 0) info->port = info->bound_port;
    return start_listener(info, s, who);
}

int NetProcess::startDgramConnectionThread(InetListenInfo* info) {
    static const char* const who = "int NetProcess::startDgramConnectionThread(InetListenInfo*)";
    std::lock_guard<std::mutex> lk(listeners_mutex_);
    if (info->current_state() != LISTEN_BUILT) return info->current_state() == LISTEN_ACTIVE ? 0 : -1;
    if (!cluster_key_.loaded()) {
        fail_listener(info, who, "no cluster key is loaded, so no datagram could be checked");
        return -1;
    }
    string reason;
    const NetProcessSettings cfg = settingsSnapshot();
    const char* addr = info->address.empty() ? cfg.listen_address.chars() : info->address.chars();
    Socket* s = Socket::open_inet(Socket::DGRAM_INET, addr, info->port, 0, reason);
    if (!s) {
        fail_listener(info, who, reason);
        return -1;
    }
    info->bound_port = s->local_port();
    if (info->port == 0) info->port = info->bound_port;
    // Set before the thread is created, because listener_main chooses its loop by this flag.
    info->datagram = true;
    return start_listener(info, s, who);
}

int NetProcess::startUnixConnectionThread(UnixListenInfo* info) {
    static const char* const who = "int NetProcess::startUnixConnectionThread(UnixListenInfo*)";
    std::lock_guard<std::mutex> lk(listeners_mutex_);
    if (info->current_state() != LISTEN_BUILT) return info->current_state() == LISTEN_ACTIVE ? 0 : -1;
    // A listener without a name of its own is known in the log by its path.
    if (info->ident.empty()) info->ident = info->path;
    string reason;
    Socket* s = Socket::open_unix(Socket::STREAM_UNIX, info->path.chars(), settingsSnapshot().backlog, reason,
                                  info->mode ? info->mode : UNIX_STREAM_SOCKET_MODE);
    if (!s) {
        fail_listener(info, who, reason);
        return -1;
    }
    return start_listener(info, s, who);
}

int NetProcess::startUnixDgramConnectionThread(UnixListenInfo* info) {
    static const char* const who = "int NetProcess::startUnixDgramConnectionThread(UnixListenInfo*)";
    std::lock_guard<std::mutex> lk(listeners_mutex_);
    if (info->current_state() != LISTEN_BUILT) return info->current_state() == LISTEN_ACTIVE ? 0 : -1;
    if (info->ident.empty()) info->ident = info->path;
    string reason;
    Socket* s = Socket::open_unix(Socket::DGRAM_UNIX, info->path.chars(), 0, reason,
                                  info->mode ? info->mode : UNIX_DGRAM_SOCKET_MODE);
    if (!s) {
        fail_listener(info, who, reason);
        return -1;
    }
    info->datagram = true;
    return start_listener(info, s, who);
}

// Called with listeners_mutex_ held.
int NetProcess::start_listener(ListenInfo* info, Socket* socket, const char* who) {
    // shutdown sets the flag before it copies the listener list under the same mutex. So a
    // listener being started either sees the flag here or is already in the list that shutdown
    // stops; none can slip between the two.
    if (stopping_.load()) {
        delete socket;
        fail_listener(info, who, "the process is shutting down");
        return -1;
    }
    info->socket_obj = socket;
    // The state must be active before the thread exists, because its loop ends at once in any
    // other state.
    info->state = LISTEN_ACTIVE;
    // The identity text is settled before the thread starts, which from
    // then on only reads it.
    info->identity();
    ListenerStart* start = new ListenerStart{this, info};
    int err;
    {
        SignalShield shield;
        err = pthread_create(&info->thread_id, nullptr, listener_main, start);
    }
    if (err != 0) {
        delete start;
        info->close();
        fail_listener(info, who, string::format("cannot start the listener thread: %s", std::strerror(err)));
        return -1;
    }
    // The bookkeeping that stopListener and the destructor rely on is written only for a thread
    // that really runs, so no join is tried on one that was never created.
    info->thread_started = true;
    info->owner = this;
    started_listeners_.push_back(info);
    dprintfx(D_FULLDEBUG, "%s: listening on %s.\n", dprintf_command(), info->identity().chars());
    return 0;
}

// Stops one listener and waits for its thread; calling it again does no harm. The mutex is held
// during the join, so other listener starts and stops wait until the thread has ended.
void NetProcess::stopListener(ListenInfo* info) {
    std::lock_guard<std::mutex> lk(listeners_mutex_);
    int expected = LISTEN_ACTIVE;
    // Only an active listener is moved to stopping and woken. Without the wake the thread would
    // still notice the new state, but only after its current wait of up to 250 ms.
    if (compare_and_swap(&info->state, &expected, LISTEN_STOPPING) && info->socket_obj)
        info->socket_obj->wake();
    // A thread may be joined only once, hence the second flag. The join comes before the close, so
    // the descriptor number cannot be reused while the loop still polls it.
    if (info->thread_started && !info->thread_joined) {
        pthread_join(info->thread_id, nullptr);
        info->thread_joined = true;
    }
    // Noted before the close, which loses the information. It limits the unlink to the call that
    // really closed the socket: a second stop does not remove a path that a newer listener may
    // have created in the meantime.
    const bool had_socket = info->socket_obj && info->socket_obj->fd() >= 0;
    info->close();
    if (had_socket && info->socket_obj &&
        (info->socket_obj->kind() == Socket::STREAM_UNIX || info->socket_obj->kind() == Socket::DGRAM_UNIX)) {
        const string& path = static_cast<UnixListenInfo*>(info)->path;
        if (!path.empty()) ::unlink(path.chars());
    }
}

void NetProcess::forgetListener(ListenInfo* info) {
    // stopListener takes the same mutex, so it has to finish before the lock below. Once this
    // returns, neither the list nor the record refers to the other, and the record may be
    // destroyed.
    stopListener(info);
    std::lock_guard<std::mutex> lk(listeners_mutex_);
    for (std::size_t i = 0; i < started_listeners_.size(); ++i) {
        if (started_listeners_[i] == info) {
            started_listeners_.erase(started_listeners_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    info->owner = nullptr;
}

namespace {
// The places a listener's connections take: all of them, and those still in
// validation.  Pushed-out connections take none.  Called with the process's
// connection lock held.
void count_places(const std::vector<NetConnection*>& connections, const ListenInfo* info, int& taken,
                  int& handshaking, NetConnection** oldest_handshake) {
    taken = handshaking = 0;
    if (oldest_handshake) *oldest_handshake = nullptr;
    for (NetConnection* c : connections) {
        if (c->listen_info != info || c->evicted || c->queued) continue;
        ++taken;
        if (!c->handshaking) continue;
        ++handshaking;
        // The smallest serial is the earliest accepted, so the peer that has spent longest in
        // validation is the one to be pushed out.
        if (oldest_handshake && (!*oldest_handshake || c->serial < (*oldest_handshake)->serial))
            *oldest_handshake = c;
    }
}
}  // namespace

// Holds the accept loop back while no place can be had, which leaves further connections in the
// kernel's backlog. Answers false when the listener is no longer active. A configured limit below
// 1 counts as 1, since otherwise nothing could ever be served.
bool NetProcess::wait_for_place(ListenInfo* info) {
    const int configured = settingsSnapshot().max_connections;
    const int max = configured > 0 ? configured : 1;
    std::unique_lock<std::mutex> lk(conn_mutex_);
    for (;;) {
        if (info->current_state() != LISTEN_ACTIVE) return false;
        int taken = 0, handshaking = 0;
        count_places(connections_, info, taken, handshaking, nullptr);
        // A full listener still takes a connection when a peer in
        // validation can make room for it.
        if (taken < max || handshaking > 0) return true;
        // connectionEnded and connectionValidated wake this early; the time limit is there for a
        // change of the listener's state, which does not signal the condition.
        conn_cv_.wait_for(lk, std::chrono::milliseconds(LISTENER_POLL_MS));
    }
}

// Makes room for one more connection by pushing out the oldest peers still in validation; called
// with conn_mutex_ held. With limits of 10 places and 4 handshakes, and 10 taken of which 3 are in
// handshake, one is evicted and 9 and 2 remain, so the answer is true. With 10 taken and all
// validated, nobody is pushed out and the answer is false.
bool NetProcess::make_handshake_room(ListenInfo* info, int max_connections, int max_handshakes) {
    const int max = max_connections > 0 ? max_connections : 1;
    const int max_hs = max_handshakes > 0 ? max_handshakes : 1;
    // Each round marks one more connection as evicted, and count_places skips those, so the counts
    // fall and the loop ends.
    for (;;) {
        int taken = 0, handshaking = 0;
        NetConnection* oldest = nullptr;
        count_places(connections_, info, taken, handshaking, &oldest);
        if (taken < max && handshaking < max_hs) return true;
        if (!oldest) return false;
        // Its thread wakes from the handshake, which then fails.
        oldest->evicted = true;
        oldest->wake();
    }
}

// Called on the connection's own thread to wait for its place. Answers false when the process is
// stopping or no place came within the authentication time-out. The deadline is fixed once at the
// start, so repeated wake-ups do not lengthen the wait.
bool NetProcess::connectionAdmitted(NetConnection* c) {
    const NetProcessSettings cfg = settingsSnapshot();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.auth_timeout_ms);
    std::unique_lock<std::mutex> lk(conn_mutex_);
    while (c->queued) {
        if (stopping_.load()) return false;
        if (!c->listen_info || make_handshake_room(c->listen_info, cfg.max_connections, cfg.max_handshakes)) {
            // Cleared under the same lock that found the room, so the place is counted as taken
            // before another waiting connection can look.
            c->queued = false;
            break;
        }
        if (conn_cv_.wait_until(lk, deadline) == std::cv_status::timeout) return false;
    }
    return true;
}

int NetProcess::acceptStreamConnection(InetListenInfo* info) {
    while (info->current_state() == LISTEN_ACTIVE) {
        if (!wait_for_place(info)) break;
        const int fd = accept_next(info);
        // Run after each attempt, including those where the poll merely timed out, so summaries of
        // refused peers come out even when no further connection arrives. The Unix-domain loop has
        // no such call because only TCP refusals are collected.
        refusals_.flush_due(RefusalLog::now());
        if (fd == -2) break;
        if (fd < 0) continue;
        start_connection(fd, Socket::STREAM_INET, info);
    }
    return 0;
}

int NetProcess::acceptUnixConnection(UnixListenInfo* info) {
    while (info->current_state() == LISTEN_ACTIVE) {
        if (!wait_for_place(info)) break;
        const int fd = accept_next(info);
        if (fd == -2) break;
        if (fd < 0) continue;
        start_connection(fd, Socket::STREAM_UNIX, info);
    }
    return 0;
}

void NetProcess::start_connection(int fd, Socket::Kind kind, ListenInfo* info) {
    NetConnection* c = nullptr;
    try {
        c = new NetConnection(this, fd, kind, info->identity(), info);
    } catch (const std::bad_alloc&) {
        // Out of memory: this connection is dropped, the listener goes on.
        ::close(fd);
        return;
    }
    // The connection enters the list before its thread starts. A thread that finished quickly
    // would otherwise reach connectionEnded, and delete the object, before it was ever listed.
    connectionStarted(c);
    const int rc = Thread::start(Thread::default_attrs, connection_main, c, 0, "NetConnection");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: cannot start a thread for a connection on %s; connection closed.\n",
                 dprintf_command(), info->identity().chars());
        connectionEnded(c);
    }
}

// ---- connections ----

void NetProcess::connectionStarted(NetConnection* c) {
    const NetProcessSettings cfg = settingsSnapshot();
    std::lock_guard<std::mutex> lk(conn_mutex_);
    c->serial = ++next_serial_;
    // A connection that finds no place waits on its own thread for one
    // (connectionAdmitted) before its validation begins.
    c->queued = c->listen_info && !make_handshake_room(c->listen_info, cfg.max_connections, cfg.max_handshakes);
    connections_.push_back(c);
}

void NetProcess::connectionValidated(NetConnection* c) {
    {
        std::lock_guard<std::mutex> lk(conn_mutex_);
        // From here on the connection can no longer be pushed out, and it frees a handshake place
        // while keeping its ordinary one. Threads waiting in connectionAdmitted or wait_for_place
        // are told, since the counts have changed.
        c->handshaking = false;
    }
    conn_cv_.notify_all();
}

// Root and the daemon's own effective user count as the daemon itself; other local users are held
// to the commands opened to them.
bool NetProcess::localPeerIsDaemon(uid_t uid) const { return uid == 0 || uid == ::geteuid(); }

bool NetProcess::connectionBusy(NetConnection* c) {
    std::lock_guard<std::mutex> lk(conn_mutex_);
    // Testing the flag and marking the connection busy under one lock settles the race with
    // stop_connections: either the request is refused here, or the shutdown sees a busy connection
    // and lets it finish.
    if (stopping_.load()) return false;
    c->busy = true;
    return true;
}

void NetProcess::connectionIdle(NetConnection* c) {
    std::lock_guard<std::mutex> lk(conn_mutex_);
    c->busy = false;
    // A connection that finished its request after the shutdown began is
    // not left waiting for another one.
    if (stopping_.load()) c->wake();
}

void NetProcess::connectionClosing(NetConnection* c) {
    std::lock_guard<std::mutex> lk(conn_mutex_);
    // Done under the lock that covers the wakes, so that no thread wakes a number the system may
    // already have given to another descriptor.
    c->release_fd();
}

void NetProcess::connectionEnded(NetConnection* c) {
    {
        std::lock_guard<std::mutex> lk(conn_mutex_);
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (connections_[i] == c) {
                // The last entry fills the gap, so the order of the list is not the order of
                // arrival; serial is what records that.
                connections_[i] = connections_.back();
                connections_.pop_back();
                break;
            }
        }
        // The stream still holds the descriptor; from here on nobody may
        // wake the number, which the close below frees for reuse.
        c->release_fd();
        // Told under the lock: a shutdown that sees the last connection gone
        // may destroy the process object, and with it the condition.
        conn_cv_.notify_all();
    }
    delete c;
}

int NetProcess::activeConnections() const {
    std::lock_guard<std::mutex> lk(conn_mutex_);
    return static_cast<int>(connections_.size());
}

// Wakes the connections that wait for a request and gives the busy ones up to shutdown_wait_s
// seconds to finish. Those are woken later by connectionIdle.
void NetProcess::stop_connections() {
    NetConnection* self = NetConnection::current();
    const int wait_s = settingsSnapshot().shutdown_wait_s;
    std::unique_lock<std::mutex> lk(conn_mutex_);
    for (NetConnection* c : connections_)
        if (!c->busy && c != self) c->wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    // When a request handler itself started the shutdown, its own connection cannot end before
    // this returns. One remaining connection is then the goal; waiting for zero would always use
    // up the whole time.
    const std::size_t left = self ? 1 : 0;
    while (connections_.size() > left) {
        if (conn_cv_.wait_until(lk, deadline) == std::cv_status::timeout) break;
    }
    if (connections_.size() > left)
        dprintfx(D_ALWAYS, "%s: %d connection(s) still busy at shutdown.\n", dprintf_command(),
                 static_cast<int>(connections_.size() - left));
}

// ---- datagrams ----

namespace {

// The sender's machine record, looked up (or made from its machine stanza)
// while no re-read of the configuration rewrites the stanzas.
Machine* datagram_peer(NetProcess* process, const char* host) {
    static const char* const who = "Machine* datagram_peer(NetProcess*, const char*)";
    // makePeerMachine may read the host's stanza, so the shared configuration lock is held around
    // the lookup, as peerMachine asks of its callers.
    process->configReadLock(who);
    Machine* m = process->peerMachine(host);
    process->configUnlock(who);
    return m;
}

}  // namespace

int NetProcess::receiveDatagrams(ListenInfo* info) {
    // One byte more than the limit lets a datagram that is too long show itself: 65508 bytes
    // arrive whole and fail the length test, and anything longer is marked MSG_TRUNC. Without the
    // extra byte only the flag would tell.
    std::vector<uint8_t> buf(DGRAM_MAX_BYTES + 1);
    while (info->current_state() == LISTEN_ACTIVE) {
        Socket* s = info->socket_obj;
        const int fd = s ? s->fd() : -1;
        if (fd < 0) break;
        const int ready = cancellable_poll(fd);
        if (info->current_state() != LISTEN_ACTIVE) break;
        if (ready <= 0) continue;

        struct sockaddr_storage from;
        struct iovec iov{buf.data(), buf.size()};
        // The union gives the character array the alignment of a cmsghdr, which the CMSG macros
        // need to read the header in place.
        union {
            char space[CMSG_SPACE(sizeof(struct ucred))];
            struct cmsghdr align;
        } control;
        struct msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof control.space;
        // MSG_DONTWAIT keeps the thread from blocking here when the datagram that poll reported is
        // gone by now, for example discarded for a bad checksum. The loop then goes back to the
        // wait, which watches the listener's state.
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            dprintfx(D_ALWAYS, "%s: datagram listener on %s failed: %s\n", dprintf_command(),
                     info->identity().chars(), std::strerror(errno));
            break;
        }
        if (msg.msg_flags & MSG_TRUNC || static_cast<std::size_t>(n) > static_cast<std::size_t>(DGRAM_MAX_BYTES)) {
            dprintfx(D_ALWAYS, "%s: datagram on %s longer than %d bytes dropped.\n", dprintf_command(),
                     info->identity().chars(), DGRAM_MAX_BYTES);
            continue;
        }
        if (s->kind() == Socket::DGRAM_UNIX) {
            const struct ucred* cred = nullptr;
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                    cred = reinterpret_cast<const struct ucred*>(CMSG_DATA(c));
            if (!cred) {
                dprintfx(D_ALWAYS, "%s: datagram on %s without the sender's credentials dropped.\n",
                         dprintf_command(), info->identity().chars());
                continue;
            }
            const string sender = string::format("pid %d uid %d", static_cast<int>(cred->pid),
                                                 static_cast<int>(cred->uid));
            // The sender is a process on this host, so its machine record is this host's. Its uid
            // goes along so that serve_datagram can apply the rule for local users.
            Machine* m = datagram_peer(this, myHostName().chars());
            serve_datagram(this, info->identity(), buf.data(), static_cast<std::size_t>(n),
                           m ? m : VALIDATION_FAILED, sender, static_cast<long>(cred->uid));
        } else {
            // Used only in log lines; it stays "?" when the sender's address is not IPv4 or cannot
            // be written as text.
            char addr[64] = "?";
            if (from.ss_family == AF_INET) {
                const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&from);
                char ip[INET_ADDRSTRLEN];
                if (::inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip))
                    std::snprintf(addr, sizeof addr, "%s:%d", ip, ntohs(sin->sin_port));
            }
            const uint8_t* request = nullptr;
            std::size_t len = 0;
            string host, reason;
            const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
            // The order matters: the host name is taken from the datagram itself and means nothing
            // until its tag has been checked, so knownPeerHost is asked only afterwards. On
            // success request points into buf, so the request has to be served before the next
            // receive overwrites it.
            if (!check_dgram(cluster_key_, now, buf.data(), static_cast<std::size_t>(n), host, &request,
                             &len, reason)) {
                dprintfx(D_ALWAYS, "%s: datagram from %s on %s dropped: %s\n", dprintf_command(), addr,
                         info->identity().chars(), reason.chars());
                continue;
            }
            if (!knownPeerHost(host.chars())) {
                dprintfx(D_ALWAYS, "%s: datagram from %s on %s dropped: host %s is not known\n",
                         dprintf_command(), addr, info->identity().chars(), host.chars());
                continue;
            }
            Machine* m = datagram_peer(this, host.chars());
            // A missing machine record is turned into the validation-failure marker, for which
            // serve_datagram drops the datagram. No uid is given, which marks the sender as
            // remote.
            serve_datagram(this, info->identity(), request, len, m ? m : VALIDATION_FAILED,
                           string::format("%s (%s)", host.chars(), addr));
        }
    }
    return 0;
}

// ---- shutdown ----

void NetProcess::shutdown() {
    const int wait_s = settingsSnapshot().shutdown_wait_s;
    {
        std::unique_lock<std::mutex> lk(shutdown_mutex_);
        if (shutdown_started_) {
            // A second shutdown waits until the first has finished, so that
            // what its caller does next happens after the listeners are down.
            // The first one's own thread (a handler calling shutdown twice)
            // must not wait for itself.
            shutdown_cv_.wait_for(lk, std::chrono::seconds(wait_s + 5),
                                  [this] { return shutdown_done_; });
            return;
        }
        shutdown_started_ = true;
    }
    // Set before anything is stopped: from now on start_listener refuses new listeners,
    // connectionBusy refuses new requests, and connectionIdle wakes connections that finish one.
    stopping_.store(true);
    std::vector<ListenInfo*> listeners;
    {
        std::lock_guard<std::mutex> lk(listeners_mutex_);
        // The list is copied because stopListener takes the same mutex, which is not recursive.
        listeners = started_listeners_;
    }
    // Listeners go first, last started first, so no new connection can arrive while
    // stop_connections waits for the existing ones. The refusal summaries are written after that,
    // when the last handshakes have had their chance to fail.
    for (auto it = listeners.rbegin(); it != listeners.rend(); ++it) stopListener(*it);
    stop_connections();
    refusals_.flush_all();
    {
        std::lock_guard<std::mutex> lk(shutdown_mutex_);
        shutdown_done_ = true;
    }
    shutdown_cv_.notify_all();
}
