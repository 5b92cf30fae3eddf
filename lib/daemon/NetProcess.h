// The daemon framework: the process object of every daemon.
//
// A daemon is a subclass of QwNetProcess that overrides the start-up hooks.
// Its main builds the one process object and calls NetProcess::main, which
//   1. creates the command table (initCommandTable),
//   2. calls initialize(argc, argv): the daemon parses its options and
//      fills the command table,
//   3. opens the daemon's log (init_printer),
//   4. calls config() while holding the configuration lock shared,
//   5. sets up security (do_sec_setup: loads the cluster key) and the
//      queues to the central manager (init_queues),
//   6. calls set_sigs(): the daemon names the signals it takes over,
//   7. calls startThreads(): the daemon starts its listeners and threads.
// So the command table is complete before any listener accepts.  When a
// listener asked for in startThreads could not be set up, main logs it,
// stops what was started and ends the process with status 1.  Otherwise
// main waits until the process ends through exit().
//
// Listeners (startStreamConnectionThread and its companions) each run on a
// thread of their own and start one thread per accepted connection
// (NetConnection).  Every listener keeps places of its own, so one listener
// (a Unix-domain socket, say) can never starve another (the collector port
// the nodes report to):
//   - max_connections places in all; when validated connections take them
//     all, the listener waits for one to end before it accepts again;
//   - of them, at most max_handshakes for peers still in validation (the
//     TCP handshake, at most auth_timeout_ms).  A new connection that finds
//     no place pushes out the peer in validation that has waited longest,
//     so silent peers without the key can never keep a peer with it from
//     being served.
// A peer that fails validation is closed at once; refusals are logged
// summarised per peer address and interval (RefusalLog).  The process's
// configuration lock ("Configuration") is held shared while a request is
// served; a reconfiguration takes it exclusively, and so waits for the
// requests under way.
//
// Signals: registerSignal makes the framework deliver a signal to the
// process's handler (handleSigint, handleSigterm, handleSighup ...) on a
// thread of the framework, never in the signal's context.
//
// Shutdown: shutdown() stops the listeners (in the reverse order of their
// start: each listener's state word goes from 0 to 2 and its thread is
// woken and joined), lets the requests under way finish and closes the
// idle connections, waits for the connection threads (at most
// shutdown_wait_s: a request that cannot finish, for instance because its
// thread waits for a lock the caller of shutdown holds, is left to the
// process's exit), and then, in QwNetProcess, stops the outbound queues.
// It returns; the daemon then ends the process with exit().
//
// Virtual operations are declared in the framework's slot order (slots 0
// and 1 are the destructors); the operations added after the last slot
// (reset_cm_queues) belong to this implementation.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <vector>

#include "daemon/ListenInfo.h"
#include "daemon/NetCommandTable.h"
#include "daemon/RefusalLog.h"
#include "log/OptionRules.h"
#include "security/ClusterKey.h"
#include "thread/Semaphore.h"
#include "util/QwString.h"

class InboundProtocol;
class Machine;
class MachineQueue;
class NetConnection;
class NetRecordStream;
class OutboundTransAction;
class QwConfig;
class QwMachine;
class QwStream;
class QwSwitchAdapter;
class Printer;
class Step;

// Settings of the framework that a daemon fills in (usually in config).
struct NetProcessSettings {
    // The address the internet listeners bind; empty: 127.0.0.1.
    string listen_address;
    // Connections served at the same time, per listener; the listener
    // waits beyond it while none of them is still in validation.
    int max_connections = 64;
    // Connections of one listener that may be in validation at one time;
    // one more pushes out the one that has waited longest.
    int max_handshakes = 64;
    // Time-out in seconds of every read and write within a request, and the
    // time a request record may take to arrive once it has begun.
    int read_timeout_s = 60;
    // Time-out in seconds while a validated connection waits for its next
    // request (never more than MAX_IDLE_TIMEOUT_S; 0 or less takes that).
    int idle_timeout_s = 300;
    // Largest request record a connection reads, in bytes.
    int max_request_bytes = 16 * 1024 * 1024;
    // Time the peer handshake of a TCP connection may take, milliseconds.
    int auth_timeout_ms = 5000;
    // How long shutdown waits for the connection threads, seconds.
    int shutdown_wait_s = 10;
    // Listen backlog.
    int backlog = 1024;
    // Rotated log files the daemon keeps (see PrinterToFile).
    int kept_log_files = 5;
    // The cluster key file (do_sec_setup loads it).
    string key_file;
    // The host name this process authenticates as to other daemons, and the
    // name of its own host for Unix-domain peers; empty: the system's name.
    string my_host;
    // The central manager, for the negotiator and collector queues
    // (init_queues makes them when the host is set).
    string cm_host;
    int cm_stream_port = 0;
    int cm_collector_port = 0;
    // How long drainNegotiator waits, milliseconds (negative: no limit).
    int drain_timeout_ms = 60000;
    // The communication directory used while the process has no machine
    // record that names one.
    string comm_directory;
};

class NetProcess {
public:
    explicit NetProcess(int kind);
    virtual ~NetProcess();  // slots 0 and 1
    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;

    // 2: the framework's main (see the top of this file).  Returns only when
    // the process could not start and exit() returned.
    virtual int main(int argc, char** argv);
    // 3, 4: the accept loops of a stream listener, run on its thread.
    virtual int acceptStreamConnection(InetListenInfo* info);
    virtual int acceptUnixConnection(UnixListenInfo* info);
    // 5: starts the daemon's threads.  The default starts the stream
    // listener, the Unix-domain listener when netprocessUnixPath names a
    // path, and the datagram listeners when a datagram port or path is set.
    virtual void startThreads();
    // 6: does nothing.
    virtual void listen();
    // 7: ends the process with the status: flushes the log and leaves at
    // once, from whatever thread (nothing of the process is destroyed).
    virtual void exit(int status);
    // 8: records the program's path and name.  The daemon fills the command
    // table in its override.
    virtual int initialize(int argc, char** argv);
    // 9: the daemon's configuration; the default calls init_params.
    virtual void config();
    // 10: registers SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2, and the
    // signals that end the process with a log line (registerEndingSignals).
    virtual void set_sigs();
    // 11: the usage line of the options every daemon takes, "Usage:
    // <program> [-f] [-C <configuration file>]", on standard error.
    virtual void usage();
    // 12: validates the peer of a new connection (see NetConnection.h);
    // socket is the connection.  1 when the peer passed.
    virtual int validate(QwStream& stream, Socket* socket);
    // 13: answers 0.
    virtual int protocol_recovery(NetRecordStream& stream, InboundProtocol& protocol);
    // 14 .. 18: names, ports and paths of the daemon's listeners.
    virtual const char* netprocessService();
    virtual int netprocessStreamPort();
    // 0: no datagram port.
    virtual int netprocessDgramPort();
    // Null: no Unix-domain stream socket.
    virtual const char* netprocessUnixPath();
    // Null: no Unix datagram socket.
    virtual const char* netprocessUnixDgramPath();
    // 19, 20.
    virtual const char* myName();
    virtual const char* myDebugName();
    // 21: does nothing.
    virtual void handleOpenReturn(int rc);
    // 22: creates the command table (once).
    virtual void initCommandTable();
    // 23: opens the daemon's log (init_log).
    virtual void init_printer(int kind);
    // 24 .. 28: the log's settings.  form_logfilename leaves the name empty
    // by default, which keeps the log where it is.
    virtual void form_logfilename(string& name);
    virtual uint64_t* get_debugflags();
    virtual int64_t get_max_log_size();
    virtual int64_t get_max_logbuffer_size();
    virtual int get_trunc_on_open();
    // 29: makes the log file named by form_logfilename the default printer,
    // with the debug flags and sizes of the hooks above.  A log that cannot
    // be opened is reported on standard error; at start-up (no log open
    // yet) the process then ends with status 1, later the log in use stays.
    virtual void init_log();
    // 30 .. 37: start-up steps of the library; they do nothing here and
    // answer 0.
    virtual int init_spool();
    virtual int init_execute();
    virtual int check_path_permissions(const string& path, unsigned int mode, unsigned int mask);
    virtual int init_userid();
    virtual int reinit_userid();
    virtual int init_accounting();
    virtual void init_cm();
    virtual void init_cm_recovery();
    // 38, 39: the framework's parameter set-up (daemons call it first from
    // their override); does nothing more here.
    virtual void init_params();
    virtual void do_init_params();
    // 40: loads the cluster key from the key file.  1 when a key is held.
    virtual int do_sec_setup();
    // 41: makes the negotiator and collector queues when the central
    // manager's host is set.
    virtual void init_queues();
    // 42, 43.
    virtual void set_daemon_port_numbers();
    virtual int minCSVKinstalled();
    // 44, 45: queue a transaction for the central manager (its stream port,
    // its collector port).  Without a queue the transaction is cancelled
    // and let go.
    virtual void queueNegotiator(OutboundTransAction* t);
    virtual void queueCollector(OutboundTransAction* t);
    // Whether transactions for the collector have a queue to go to.
    bool hasCollectorQueue() const;
    // 46: answers 0 here; QwNetProcess drains the negotiator queue.
    virtual int drainNegotiator();
    // 47: answers 0.
    virtual int transactionOrigin();
    // 48 .. 75: hooks whose defaults are QwNetProcess's.
    virtual void cmRecovery(string name, int seconds);
    virtual void check_orphan();
    virtual int statusUpdateAck(int rc, Step* step);
    virtual const string& getProcessUidName();
    virtual const char* myDCEName();
    virtual const string& commDirectory();
    virtual void adapterFailure(QwSwitchAdapter* adapter);
    virtual void adapterRecovery(QwSwitchAdapter* adapter);
    virtual QwConfig* allocateConfig();
    virtual void set_reconfig_adapters();
    virtual int get_reconfig_adapters();
    virtual void clear_reconfig_adapters();
    virtual void set_dynamic_adapters();
    virtual int get_dynamic_adapters();
    virtual void clear_dynamic_adapters();
    virtual int switchTableIndex();
    virtual void sendRemoteMail(string& to, string& from, string& subject, string& body, string* cc);
    virtual void sendLocalMailAdmin(string& to, string& from, string& subject, string& body,
                                    string& extra);
    virtual void handleSigquit();
    // 67, 68: shut the process down and end it with status 0.
    virtual void handleSigint();
    virtual void handleSigterm();
    // 69: does nothing.
    virtual void handleSighup();
    virtual void handleSigtstp();
    virtual void handleSigusr1();
    virtual void handleSigusr2();
    virtual void handleSigcont();
    virtual void handleSigpipe();
    virtual void reset_cm_queues(QwMachine* machine);

    // ---- added by this implementation ----

    // Writes one line to standard error and to the log: what keeps the
    // daemon from starting.
    void reportStartupError(const string& line);
    // Reads the daemon's configuration file, or ends the process with 1 and
    // a line saying why: a file that sets nothing, or one that cannot be
    // read.
    void readConfigurationOrExit(const char* path, const char* who);
    // Makes SIGALRM end the process with a log line ("... ended by signal
    // SIGALRM") and the signal's own status, instead of without a word.
    static void registerEndingSignals();
    // Logs the signal, flushes the log and ends the process by the signal.
    virtual void endBySignal(int signo);

    // Stops the framework (see the top of this file) and returns.  A
    // second call waits for the first to finish.
    virtual void shutdown();
    // Whether a TCP peer that authenticated as host may be served: as a
    // rule, whether the host is named in the configuration.  The default
    // knows no host, so a daemon that takes TCP connections must say which
    // peers it serves.
    virtual int knownPeerHost(const char* host);

    // Listeners.  Each answers 0 when the listener runs, -1 (logged, and
    // counted as a failed listener) when it could not be set up.  The
    // forms without an argument use the process's own listener records
    // with the port and path of the hooks above.
    int startStreamConnectionThread();
    int startStreamConnectionThread(InetListenInfo* info);
    int startUnixConnectionThread();
    int startUnixConnectionThread(UnixListenInfo* info);
    int startDgramConnectionThread();
    int startDgramConnectionThread(InetListenInfo* info);
    int startUnixDgramConnectionThread();
    int startUnixDgramConnectionThread(UnixListenInfo* info);
    // Stops one listener: when its state word goes from 0 to 2, wakes its
    // thread; joins the thread, closes the socket (and removes a Unix
    // socket's file).  Other state words are left alone.
    void stopListener(ListenInfo* info);
    // Stops the listener and forgets it (its record is going away).
    void forgetListener(ListenInfo* info);
    // Listeners that could not be set up so far.
    int failedListeners() const { return failed_listeners_.load(); }
    // What kept the first listener that failed from listening ("cannot
    // listen on port 9616: ..."); empty while none has failed.
    string firstListenFailure();

    InetListenInfo& streamListener() { return stream_listener_; }
    UnixListenInfo& unixListener() { return unix_listener_; }
    InetListenInfo& dgramListener() { return dgram_listener_; }
    UnixListenInfo& unixDgramListener() { return unix_dgram_listener_; }

    // The command table (null before initCommandTable) and registration.
    NetCommandTable* commandTable() const { return command_table_; }
    int registerCommand(int32_t code, const char* name, CommandRunFn run);
    int registerCommand(int32_t code, CommandTable table, CommandRunFn run);

    // The configuration lock and its traced operations; who is the calling
    // function's name for the trace lines.
    Semaphore& configLock() { return config_lock_; }
    void configReadLock(const char* who);
    void configWriteLock(const char* who);
    void configUnlock(const char* who);

    // The settings, to be filled while no framework thread runs (before
    // startThreads).  Once threads run, change them through updateSettings;
    // the framework's threads read them through settingsSnapshot.
    NetProcessSettings& settings() { return settings_; }
    NetProcessSettings settingsSnapshot() const;
    void updateSettings(const std::function<void(NetProcessSettings&)>& change);
    const ClusterKey& clusterKey() const { return cluster_key_; }
    ClusterKey& clusterKey() { return cluster_key_; }

    // The process's own machine record (the caller keeps it alive).
    Machine* ownMachine() const { return own_machine_; }
    void setOwnMachine(Machine* machine) { own_machine_ = machine; }
    // The machine record of a peer host, found by name (case-blind) or made
    // by the calling thread's record makers (model/RecordMakers.h) and kept
    // for the life of the process object, which holds one reference on
    // each; null for an empty name.
    Machine* peerMachine(const char* host);
    // Makes the record that peerMachine keeps for a host it has not met
    // yet, with one reference for it.  By default a record of the peers'
    // own; a daemon that keeps an index of machines may hand out its record.
    virtual Machine* makePeerMachine(const char* host);
    // Number of peer machine records made so far.
    int peerMachineCount() const;
    // The peer machine records made so far (they live as long as the
    // process object).
    std::vector<Machine*> peerMachines() const;
    // The name of this host (settings().my_host, else the system's).
    string myHostName();

    int processKind() const { return kind_; }
    const string& programPath() const { return program_path_; }
    const string& programName() const { return program_name_; }

    // Connections being served now.
    int activeConnections() const;
    // Whether a local peer of this uid speaks for the daemons of this host:
    // root or the user the process runs as.
    bool localPeerIsDaemon(uid_t uid) const;
    // The log of refused connections.
    RefusalLog& refusals() { return refusals_; }
    // The status the process ends with once its shutdown is over: 0, or
    // the failure that started the shutdown (a daemon that could not start).
    int shutdownStatus() const { return shutdown_status_.load(); }
    void setShutdownStatus(int status) { shutdown_status_.store(status); }
    // 1 once shutdown has begun.
    int stopping() const { return stopping_.load() ? 1 : 0; }

    // Framework internals used by the listener and connection threads.
    void connectionStarted(NetConnection* c);
    // Waits until the connection has a place of its listener (at most the
    // handshake time-out); false when it got none (or shutdown began).
    bool connectionAdmitted(NetConnection* c);
    // The connection is through validation (passed or not): it leaves its
    // listener's handshake places.
    void connectionValidated(NetConnection* c);
    // Answers false when the connection must not run a further request
    // (shutdown has begun); otherwise marks it busy.
    bool connectionBusy(NetConnection* c);
    void connectionIdle(NetConnection* c);
    // The connection's descriptor is about to be closed.
    void connectionClosing(NetConnection* c);
    void connectionEnded(NetConnection* c);
    int receiveDatagrams(ListenInfo* info);

    static NetProcess* theNetProcess;

protected:
    // The central manager's queues; replaced by QwNetProcess::cmChange, so
    // they are read and replaced under queues_mutex_.
    MachineQueue* negotiator_queue_;
    MachineQueue* collector_queue_;
    // How long the negotiator queue keeps its connection open after it
    // empties (MachineQueueSettings::keep_idle_ms); a daemon that sends the
    // central manager a steady stream of reports sets it before start-up.
    int negotiator_keep_idle_ms_ = 0;
    mutable std::mutex queues_mutex_;
    // Queues of a previous central manager still to be stopped; under
    // queues_mutex_.
    std::vector<MachineQueue*> retired_queues_;
    string comm_directory_;

private:
    int start_listener(ListenInfo* info, Socket* socket, const char* who);
    void fail_listener(ListenInfo* info, const char* who, const string& reason);
    bool wait_for_place(ListenInfo* info);
    // Called with conn_mutex_ held: pushes out the oldest peers of the
    // listener still in validation until there is room for one more
    // connection; false when validated connections take every place.
    bool make_handshake_room(ListenInfo* info, int max_connections, int max_handshakes);
    void start_connection(int fd, Socket::Kind kind, ListenInfo* info);
    void stop_connections();

    int kind_;
    mutable std::mutex settings_mutex_;
    NetProcessSettings settings_;
    NetCommandTable* command_table_;
    Semaphore config_lock_;
    ClusterKey cluster_key_;
    Machine* own_machine_;
    string user_name_;
    string program_path_;
    string program_name_;
    string host_name_;
    uint64_t debug_flags_;
    Printer* log_printer_;

    InetListenInfo stream_listener_;
    UnixListenInfo unix_listener_;
    InetListenInfo dgram_listener_;
    UnixListenInfo unix_dgram_listener_;

    std::mutex listeners_mutex_;
    std::vector<ListenInfo*> started_listeners_;
    std::atomic<int> failed_listeners_;
    string first_listen_failure_;  // under listeners_mutex_

    mutable std::mutex conn_mutex_;
    std::condition_variable conn_cv_;
    std::vector<NetConnection*> connections_;
    std::uint64_t next_serial_ = 0;
    RefusalLog refusals_;
    std::atomic<int> shutdown_status_{0};

    std::atomic<bool> stopping_;
    std::mutex shutdown_mutex_;
    std::condition_variable shutdown_cv_;
    bool shutdown_started_;
    bool shutdown_done_;

    mutable std::mutex machines_mutex_;
    std::vector<Machine*> peer_machines_;

    std::mutex exit_mutex_;
    std::condition_variable exit_cv_;  // main's wait; never signalled
};

class QwNetProcess : public NetProcess {
public:
    explicit QwNetProcess(int kind);
    ~QwNetProcess() override;

    // Records the program's path and name; then, for a daemon with an option
    // table (optionRows), reads its command line, each option a word of its
    // own: -C file, the configuration file (configFile); -f, the daemon stays
    // in the foreground (foreground); the daemon's own rows go to takeOption
    // as they are met.  An option the table does not name prints the usage
    // and ends the process with 1; so does -C without its file, after
    // "2512-872 The argument for the -C option is missing or missing a
    // blank.".  The daemon fills the command table in its override.
    int initialize(int argc, char** argv) override;

    // The hosts a daemon of the cluster serves over TCP: the central
    // managers of the configuration, this host, and the machines of the
    // administration file (case-blind).
    int knownPeerHost(const char* host) override;

    // Calls the drain operation of the negotiator queue; 0 without one.
    int drainNegotiator() override;
    // Does nothing.
    void cmRecovery(string name, int seconds) override;
    // Answers rc.
    int statusUpdateAck(int rc, Step* step) override;
    // The name of the user the process runs as.
    const string& getProcessUidName() override;
    // The communication directory; while it is empty it is first taken
    // from the settings.
    const string& commDirectory() override;
    // Do nothing.
    void adapterFailure(QwSwitchAdapter* adapter) override;
    void adapterRecovery(QwSwitchAdapter* adapter) override;
    // A new, empty configuration record; the caller owns it.
    QwConfig* allocateConfig() override;
    void set_reconfig_adapters() override;
    int get_reconfig_adapters() override;
    void clear_reconfig_adapters() override;
    void set_dynamic_adapters() override;
    int get_dynamic_adapters() override;
    void clear_dynamic_adapters() override;
    int switchTableIndex() override;
    // Sends no mail.
    void sendRemoteMail(string& to, string& from, string& subject, string& body, string* cc) override;
    // Mails through LocalMailer: to the users of to (blank-separated;
    // empty: the cluster's administrators), each as user@from when from is
    // not empty, with the subject, the body and, when not empty, the extra
    // text after a blank line.
    void sendLocalMailAdmin(string& to, string& from, string& subject, string& body,
                            string& extra) override;
    void handleSigquit() override;
    void handleSigtstp() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void handleSigcont() override;
    void handleSigpipe() override;

    // The framework's shutdown, then the outbound queues are stopped.
    void shutdown() override;

    // Switches to the central manager on host name: the settings name it,
    // and new negotiator and collector queues (the same ports) take over;
    // the old queues are stopped (what they still held is cancelled).  An
    // empty name or the current host changes nothing.  The caller holds the
    // configuration lock for writing.
    virtual void cmChange(const string& name);
    // The two halves of cmChange, for a caller that must not hold the
    // configuration lock while an old queue's exchange under way ends: the
    // switch (under the lock) keeps the old queues aside, and
    // stopRetiredQueues (after the lock is given up) stops and releases them.
    void switchCentralManager(const string& name);
    void stopRetiredQueues();

    // Makes the framework deliver signal to the matching handler of the
    // process object (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1,
    // SIGUSR2, SIGCONT, SIGPIPE).  Answers 0, or -1 for another signal or
    // when the signal cannot be taken over.
    static int registerSignal(int signal);

    static QwNetProcess* theQwNetProcess;

protected:
    // The rows of the options every daemon takes (-C and -f), which a
    // daemon's table begins with.
    static std::vector<OptionRow> commonOptionRows();
    // The daemon's option table; none by default: the program reads its own
    // command line.
    virtual std::vector<OptionRow> optionRows();
    // An option of the daemon's own rows, met on the command line; by
    // default refused with the usage (a row nobody takes).
    virtual void takeOption(OptionHit& hit);
    const string& configFile() const { return config_file_; }
    bool foreground() const { return foreground_; }

private:
    string config_file_;
    bool foreground_ = false;
};
