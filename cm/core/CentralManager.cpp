#include "core/CentralManager.h"
#include "reservation/ReservationSync.h"
#include "model/CmClock.h"
#include "core/DaemonOutbound.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "model/ClassRec.h"
#include "core/MachineQueues.h"
#include "model/RecordEnv.h"
#include "config/Configuration.h"
#include "sched/Hard.h"
#include "reservation/StepBinding.h"
#include "machines/ServerPath.h"
#include "fairshare/cmFairShare.h"
#include "model/FairShare.h"
#include "core/TorusBridgeLog.h"
#include "torus/TorusSetup.h"
#include "model/UserRec.h"
#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "daemon/LocalMailer.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "log/QwExcept.h"
#include "model/Machine.h"
#include "model/RecordMakers.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "index/BTree.h"

cm* cm::thecm = nullptr;

namespace {

const char* const kDefaultConfig = "/etc/Qwrt_config";
const int kDefaultStreamPort = 9614;
const int kDefaultCollectorPort = 9612;
const char* const kServiceName = "Qwrt_negotiator";
const char* const kCollectorService = "Qwrt_negotiator_collector";
const char* const kUnixStreamFile = "Qwrt_negotiator_stream";
const char* const kDebugName = "cm_debug";

// The machines of the current configuration in the index, in name order,
// under MachineSync held shared; fn runs with the machine's lock held.
template <class F>
void walk_current_machines(MachineIndex& machines, const char* who, const char* where, bool current_only, F fn) {
    machines.for_each_by_name(who, [&](Machine* e) {
        cmMachine* m = dynamic_cast<cmMachine*>(e);
        if (!m) return;
        QwConfig* stanza = QwConfig::find_stanza(m->name(), QW_MACHINE_STANZA);
        const bool current = stanza && stanza->isCurrent();
        if (current_only && !current) {
            if (stanza) stanza->rel_ref(who);
            return;
        }
        const char* name = m->name().chars();
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in %s\n", name, where);
        m->machine_lock.p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", name, where);
        fn(m, dynamic_cast<MachineStanza*>(stanza), current);
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in %s\n", name, where);
        m->machine_lock.v();
        if (stanza) stanza->rel_ref(who);
    });
}

}  // namespace

namespace {

// Parses a default expression; answers null (logged by the reader) when the
// text does not parse.
EXPR* parse_default(const char* text) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s", text);
    return scan(buffer);
}

}  // namespace

// ---- construction ----

namespace {

// A new environment for a daemon's records.  The machines made in it stay
// in the process's machine index after the process object is gone (threads
// may still look them up while the process exits), so the environment is
// kept as long as the process.
RecordEnv& new_daemon_env() {
    static std::mutex lock;
    static auto* kept = new std::vector<std::unique_ptr<RecordEnv>>;
    std::lock_guard<std::mutex> hold(lock);
    kept->emplace_back(new RecordEnv);
    // Its machines are the process's index's.
    kept->back()->machines = &MachineIndex::process();
    return *kept->back();
}

}  // namespace

cm::cm() : cm(new_daemon_env()) {}

// The jobs and machines the library makes while the daemon runs (decoded
// off the wire, found in the process's machine index) are made in env by
// the state's record makers.  The daemon's time is the process's clock.
cm::cm(RecordEnv& env)
    : QwNetProcess(1),
      cmState(env, nullptr),  // on the process's clock
      fair_share_table(new cmFairShareHashtable("globalCMFairShareHashtable", env)),
      debug_flags_(D_ALWAYS),
      max_log_size_(0),
      trunc_on_open_(0) {
    thecm = this;
    // The daemon's state is the process's one: every thread's records are
    // made by its makers.
    RecordMakers::install(&record_makers());
    // The daemon works under the process's configuration, as the reader
    // installs it and every reconfiguration re-reads it in place.
    env.configuration = &Configuration::process();
    // The daemon's threads all schedule in the process's virtual spaces.
    use_process_spaces();
    // Orders go out through the machines' queues, unless a test has put its
    // own outbound side in place.
    if (!installed_outbound()) set_outbound(&daemon_outbound());
    // The policies the state calls through its ports.
    scheduler_maker = &default_scheduler_maker();
    reservation_book = &step_binding_book(*this);
    machine_events = &server_path_events();
    install_fair_share(fair_share_table);
}

cm::~cm() {
    // Nothing of the state may run on a timer's thread while the object
    // comes apart.
    stop_timers();
    if (thecm == this) thecm = nullptr;
    if (installed_outbound() == &daemon_outbound()) set_outbound(nullptr);
    install_fair_share(nullptr);
    delete fair_share_table;
    fair_share_table = nullptr;
    for (int i = 0; i < retired_sysprio.size(); ++i) free_expr(retired_sysprio[i]);
}

void cm::install_sysprio(const string& configured) {
    if (sysprio_expr && configured == sysprio_text) return;
    EXPR* e = nullptr;
    if (!configured.empty()) {
        const string text = string("SYSPRIO = ") + configured;
        e = scan(text.chars());
        if (!e) dprintfx(D_ALWAYS, "The \"SYSPRIO\" expression \"%s\" cannot be read.\n", configured.chars());
    }
    const string installed = e ? configured : string();
    if (!e) {
        if (sysprio_expr && sysprio_text.empty()) return;  // the default is in force already
        if (configured.empty()) dprintfx(D_ALWAYS, "\"SYSPRIO\" expression not specified in config file\n");
        e = parse_default("SYSPRIO = 0");
    }
    if (sysprio_expr) retired_sysprio.insert(sysprio_expr);
    sysprio_expr = e;
    sysprio_text = installed;
    env().sysprio = sysprio_expr;
}

// ---- process settings ----

const char* cm::netprocessService() { return kServiceName; }

int cm::netprocessStreamPort() {
    QwCluster* c = cluster();
    return c ? c->negotiator_stream_port : kDefaultStreamPort;
}

const char* cm::netprocessUnixPath() {
    if (unix_socket_path.empty()) {
        unix_socket_path = commDirectory();
        unix_socket_path += "/";
        unix_socket_path += kUnixStreamFile;
    }
    return unix_socket_path.chars();
}

const char* cm::myName() { return kServiceName; }
const char* cm::myDCEName() { return kServiceName; }

void cm::sendLocalMailAdmin(string& to, string& from, string& subject, string& body, string& extra) {
    send_admin_mail(to, from, subject, body, extra);
}
const char* cm::myDebugName() { return kDebugName; }
void cm::form_logfilename(string& name) { name = log_file_; }
uint64_t* cm::get_debugflags() { return &debug_flags_; }
int64_t cm::get_max_log_size() { return max_log_size_; }
int64_t cm::get_max_logbuffer_size() { return 0; }
int cm::get_trunc_on_open() { return trunc_on_open_; }
void cm::init_cm() {}
void cm::init_cm_recovery() {}
int cm::transactionOrigin() { return 3; }
int cm::default_timer_interval() { return 60; }

// ---- start-up ----

int cm::initialize(int argc, char** argv) {
    QwNetProcess::initialize(argc, argv);
    // The configuration file is the one thing a central manager is told on
    // its command line.
    config_file_ = QwNetProcess::configFile();
    if (command_registration_) command_registration_(*this);
    return 0;
}

std::vector<OptionRow> cm::optionRows() { return commonOptionRows(); }

void cm::read_configuration(const char* who) {
    const string path = config_file_.empty() ? string(kDefaultConfig) : config_file_;
    readConfigurationOrExit(path.chars(), who);
}

void cm::apply_settings() {
    QwCluster* c = cluster();
    if (!c) return;
    updateSettings([&](NetProcessSettings& s) {
        s.key_file = c->cluster_key_file;
        if (!c->listen_address.empty()) s.listen_address = c->listen_address;
        if (!c->comm_dir.empty()) s.comm_directory = c->comm_dir;
        s.kept_log_files = c->kept_log_files;
    });
    log_file_ = c->negotiator_log_file();
    debug_flags_ = c->negotiator_debug | D_ALWAYS;
    max_log_size_ = c->max_negotiator_log;
    trunc_on_open_ = c->trunc_negotiator_log_on_open ? 1 : 0;
}

void cm::configure_machines(const char* who) {
    walk_current_machines(*cmState::env().machines, who, "cm::config", true, [](cmMachine* m, MachineStanza* s, bool) {
        if (!s) return;
        m->max_jobs_scheduled = s->max_jobs_scheduled;
        if (s->master_node_exclusive)
            m->set_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
        else
            m->clear_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
    });
}

void cm::config() {
    static const char* const who = "virtual void cm::config()";
    read_configuration(who);
    apply_settings();
    init_printer(4);

    // The configuration lock goes from shared to exclusive by a release and
    // a new acquisition.
    const bool registered = QwNetProcess::theQwNetProcess != nullptr;
    if (registered) {
        configUnlock(who);
        configWriteLock(who);
    }

    lock_serverpath(*this, "cm::config");
    lock_queues(*this, "cm::config");
    init_params();
    QwCluster* c = cluster();
    if (c && c->fair_share_on()) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", "cm::config",
                 env().number_of_processors.load(), env().cpu_per_share.load());
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_VX_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n",
                 "cm::config", 0, env().cnode_seconds_per_share.load());
    }
    unlock_queues(*this, "cm::config");
    unlock_serverpath(*this, "cm::config");

    configure_machines(who);

    dprintfx(D_ALWAYS, "*************************************************\n");
    dprintfx(D_ALWAYS, "***       QWRT_NEGOTIATOR STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "*************************************************\n");
    dprintfx(D_ALWAYS, "\n");

    if (registered) {
        configUnlock(who);
        configReadLock(who);
    }
}

void cm::init_params() {
    QwNetProcess::init_params();
    QwCluster* c = cluster();
    if (!c) return;

    // Diagnostic dumps go to the log directory, never to a fixed name in a
    // directory that every user can write.
    const string dir = c->log_dir;
    print_cmReservation((dir + "/CM.QwReservation").chars());
    print_cmStep((dir + "/CM.QwStep").chars());

    apply_scheduling_settings(*c);

    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", c->machine_update_interval);
    monitor_timer.update_interval(c->machine_update_interval * 1000);
    dprintfx(D_FULLDEBUG, "CM Recalculate sysprio Interval = %d\n", c->sysprio_recalc_interval);
    rebalance_timer.update_interval(c->sysprio_recalc_interval * 1000);
    if (c->sysprio_recalc_interval > 0) rebalance_timer.wakeup();

    // An expression that does not parse is reported once, here; at start-up
    // the central manager cannot order machines or steps without it.
    const bool starting = QwConfig::global_config_count.load() < 2;
    for (const auto& e : {std::make_pair("MACHPRIO", &c->machprio), std::make_pair("SYSPRIO", &c->sysprio)}) {
        if (e.second->empty()) continue;
        string text = *e.second;
        if (!strstr(text.chars(), "=")) text = string(e.first) + " = " + *e.second;
        EXPR* parsed = scan(text.chars());
        if (parsed) {
            free_expr(parsed);
            continue;
        }
        reportStartupError(string::format("the %s expression \"%s\" cannot be parsed%s", e.first,
                                          e.second->chars(), starting ? "; exiting." : "."));
        if (starting) exit(1);
    }
    if (c->machprio.empty() && !machprio_expr) {
        dprintfx(D_ALWAYS, "\"MACHPRIO\" expression not specified in config file\n");
        if (machprio_expr) free_expr(machprio_expr);
        machprio_expr = parse_default("MACHPRIO = 0 - (LoadAvg)");
    }
    install_sysprio(c->sysprio);

    env().fair_share_on = c->fair_share_on();
    FairShare::fair_share_interval = c->fair_share_on() ? c->fair_share_interval : 0;
    // The central manager's own save file of the fair-share table: read at
    // start-up (a damaged one is logged and ignored), written every SYSPRIO
    // recalculation interval (else every machine update interval) and at
    // shutdown.
    if (c->fair_share_on() && !c->spool_dir.empty()) {
        const bool first = fair_share_save_path.empty();
        ::mkdir(c->spool_dir.chars(), 0700);
        // The timer's thread reads the path: it is written only when it
        // changes (a reconfiguration gives the same one).
        const string path = c->spool_dir + "/fair_share_data";
        if (!(path == fair_share_save_path)) {
            fair_share_save_timer.update_interval(0);
            fair_share_save_timer.wait_till_inactive();
            fair_share_save_path = path;
        }
        if (first && fair_share_table) fair_share_table->restore_from_path(fair_share_save_path.chars(), "cm::init_params");
        // With the used shares, as each SYSPRIO recalculation takes them.
        const int every = c->sysprio_recalc_interval > 0   ? c->sysprio_recalc_interval
                          : c->machine_update_interval > 0 ? c->machine_update_interval
                                                           : 300;
        fair_share_save_timer.update_interval(every * 1000);
    } else {
        fair_share_save_timer.update_interval(0);
    }

    // The reservation numbers given so far, kept in the spool over a
    // restart (read once, at start-up).
    if (!reservation_numbers_read && !c->spool_dir.empty()) {
        reservation_numbers_read = true;
        ::mkdir(c->spool_dir.chars(), 0700);
        keep_reservation_numbers_in(c->spool_dir + "/reservation_numbers");
    }

    if (c->rgx_enabled) {
        max_steps_running_per_machine = 64;
        dprintfx(D_FULLDEBUG, "RGX(init_params): max_steps_running_per_machine is being set to %d.\n", 64);
    }

    // Every machine known so far gets its set-up for this configuration.
    walk_current_machines(*cmState::env().machines, "virtual void cm::init_params()", "cm::init_params", false,
                          [this](cmMachine* m, MachineStanza*, bool) { m->cmInit(*this, m->name()); });

    // The users favoured before a restart.
    if (!favoured_users_read && !c->spool_dir.empty()) {
        favoured_users_read = true;
        read_favoured_users_in(std::string(c->spool_dir.chars()) + "/favoured_users");
    }

    // Torus support: the partition clean-up runs every ten minutes (set
    // once), and the bridge's messages reach the log while D_FULLDEBUG is
    // on (the thread is started at most once per process).
    if (c->vx_enabled) {
        if (!torus_setup_done) {
            torus_setup_done = true;
            c->vx_active = setup_torus_support(*this) ? 1 : 0;
            partition_cleanup_timer.update_interval(600000);
        }
        set_torus_settings(*this, c->vx_partition_boot, c->vx_min_partition_size);
        if (bridge_log_descriptor < 0 && dprintf_flag_is_set(D_FULLDEBUG)) start_bridge_log(*this);
    }
}

Machine* cm::makePeerMachine(const char* host) {
    static const char* const label = "virtual Machine* cm::makePeerMachine(const char*)";
    MachineIndex& machines = *cmState::env().machines;
    if (Machine* m = machines.find(host)) return m;
    if (QwConfig* stanza = QwConfig::find_stanza(string(host), QW_MACHINE_STANZA)) {
        stanza->rel_ref(label);
        if (Machine* m = machines.get(host)) return m;
    }
    return QwNetProcess::makePeerMachine(host);
}

void cm::set_sigs() {
    QwNetProcess::registerSignal(SIGINT);
    QwNetProcess::registerSignal(SIGTERM);
    QwNetProcess::registerSignal(SIGHUP);
    // SIGQUIT ends the daemon as SIGTERM does, with a log line, never by
    // the signal's default action without a word.
    QwNetProcess::registerSignal(SIGQUIT);
    // The framework's handlers of these do nothing: the signals no longer
    // end the daemon without a word.
    QwNetProcess::registerSignal(SIGUSR1);
    QwNetProcess::registerSignal(SIGUSR2);
    registerEndingSignals();
    // A peer that goes away mid-write must not end the daemon.
    QwNetProcess::registerSignal(SIGPIPE);
}

void cm::startCollectorConnectionThread() {
    QwCluster* c = cluster();
    collector_listener.port = c ? c->negotiator_collector_port : kDefaultCollectorPort;
    collector_listener.set_service(kCollectorService);
    collector_listener.address = settingsSnapshot().listen_address;
    startStreamConnectionThread(&collector_listener);
}

void cm::startThreads() {
    // A signal that stops the daemon while it starts ends the process with
    // the signal's status; a listener refused because the stop has begun is
    // no start-up failure.
    auto stop_begun = [this] {
        if (!stopping()) return;
        for (;;) ::pause();
    };
    // The reservations journaled before a restart, entered once the
    // machines are known and the cluster key is loaded (entering them may
    // send orders to the scheduling daemons), before any request is taken.
    QwCluster* c = cluster();
    if (c && !reservation_journal_read && !c->spool_dir.empty()) {
        reservation_journal_read = true;
        read_reservation_journal(*this, std::string(c->spool_dir.chars()) + "/reservation_journal");
    }
    startStreamConnectionThread();
    stop_begun();
    startCollectorConnectionThread();
    stop_begun();
    startUnixConnectionThread();
    stop_begun();
    // A daemon that cannot take requests does not start scheduling: the
    // framework logs the failed listeners and ends the process with 1.
    if (failedListeners() > 0) return;
    notify_master();
    request_machine_updates();
    if (dprintf_flag_is_set(D_ACCOUNT)) thread_count_timer.update_interval(300000);
    const int rc = Thread::start(Thread::default_attrs, &cm::negotiateThread, this, 0, "negotiateThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
        shutdown(1);
    }
}

void cm::notify_master() {
    Machine* local = cmState::env().machines->get(myHostName().chars());
    if (cmMachine* m = dynamic_cast<cmMachine*>(local)) queue_master_notice(m);
    if (local) local->rel_ref("void cm::notify_master()");
}

void cm::negotiateThread(void* self) { static_cast<cm*>(self)->startNegotiations(); }

// ---- signals and shutdown ----

void cm::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown(0);
}

void cm::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown(0);
}

void cm::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    shutdown(0);
}

void cm::handleSighup() { reconfig(); }

void cm::shutdown(int status) {
    QwNetProcess::shutdown();
    if (fair_share_table && !fair_share_save_path.empty() && env().fair_share_on)
        fair_share_table->save_to_path(fair_share_save_path.chars(), "cm::shutdown");
    // The framework stops the listeners it started; a collector listener
    // still running (state 0) is stopped here, exactly once.
    stopListener(&collector_listener);
    Printer::flushDefault(true);
    exit(status);
}

// ---- diagnostic dumps ----

namespace {

// PRINT_BTREE_INFO or PRINT_BTREE_INFO_CM is "true" (in any case).
bool dumps_asked_for() {
    QwCluster* c = QwConfig::this_cluster;
    return c && (stricmp(c->print_btree_info.chars(), "true") == 0 || stricmp(c->print_btree_info_cm.chars(), "true") == 0);
}

// The dump file, truncated; never through a link, readable by its owner
// alone.  -1 when it cannot be opened.
int open_dump(const char* path) { return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600); }

void write_text(int fd, const string& text) {
    const char* p = text.chars();
    std::size_t left = text.length();
    while (fd >= 0 && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void collect_reservation(cmReservation* r, void* out, void*) {
    static_cast<std::vector<cmReservation*>*>(out)->push_back(r);
}
void collect_dump_step(cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); }

}  // namespace

void print_cmReservation(const char* path) {
    static const char* const fn = "void print_cmReservation(char*)";
    if (!dumps_asked_for()) return;
    cm* c = cm::thecm;
    const int fd = open_dump(path);
    if (c) {
        read_lock(c->global_reservation_path.lock(), fn, "global_reservation_path.lock");
        std::vector<cmReservation*> all;
        c->global_reservation_path.do_scan(&collect_reservation, &all, nullptr);
        for (cmReservation* r : all) {
            string text;
            r->to_string(text);
            write_text(fd, text + "\n");
        }
        release_lock(c->global_reservation_path.lock(), fn, "global_reservation_path.lock");
    }
    if (fd >= 0) ::close(fd);
}

void print_cmStep(const char* path) {
    static const char* const fn = "void print_cmStep(char*)";
    if (!dumps_asked_for()) return;
    cm* c = cm::thecm;
    const int fd = open_dump(path);
    if (c) {
        write_lock(c->orphanpath.lock(), fn, "orphanpath");
        std::vector<cmStep*> orphans;
        c->orphanpath.do_scan(&collect_dump_step, &orphans, nullptr);
        for (cmStep* s : orphans) write_text(fd, string("orphanpath: ") + s->id() + "\n");
        write_text(fd, string("\n\n"));
        release_lock(c->orphanpath.lock(), fn, "orphanpath");
        write_lock(c->global_steppath.lock(), fn, "global_steppath");
        std::vector<cmStep*> all;
        c->global_steppath.do_scan(&collect_dump_step, &all, nullptr);
        for (cmStep* s : all) {
            string text;
            s->to_string(text);
            write_text(fd, text + "\n");
        }
        if (fd >= 0) ::close(fd);
        release_lock(c->global_steppath.lock(), fn, "global_steppath");
        return;
    }
    if (fd >= 0) ::close(fd);
}
