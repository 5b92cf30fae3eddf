// The central manager's process object: one `cm` per daemon, reached by
// every part of the daemon through cm::thecm.  It is the central manager's
// state (cmState.h) inside the daemon framework.
//
// main builds the object and hands control to the daemon framework, which
// calls the hooks below: initialize (the command table), config and
// init_params (configuration values, the scheduler, the banner), set_sigs
// and startThreads (listeners and the negotiator thread).  SIGINT and
// SIGTERM end the daemon, SIGHUP re-reads its configuration (reconfig),
// keeping the scheduler it has.
#pragma once

#include "state/cmState.h"
#include "daemon/NetProcess.h"
#include "util/QwString.h"

class FileDesc;
class cmFairShareHashtable;
class NetProcess;
class Machine;
class UserCommand;
class UserRec;

class cm : public QwNetProcess, public cmState {
public:
    // The daemon's process object in an environment of its own, which it
    // builds; the records it makes outlive it (the process's machine index
    // holds them), and so does their environment.
    cm();
    // The process object in env, which outlives it (a test's own).
    explicit cm(RecordEnv& env);
    ~cm() override;

    static cm* thecm;

    // The state's configuration lock is the framework's "Configuration".
    void share_configuration(const char* who) override { configReadLock(who); }
    void leave_configuration(const char* who) override { configUnlock(who); }

    // ---- framework hooks ----
    void startThreads() override;
    int initialize(int argc, char** argv) override;
    // The options every daemon takes; none of its own.
    std::vector<OptionRow> optionRows() override;
    void config() override;
    void set_sigs() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    const char* myName() override;
    const char* myDebugName() override;
    void form_logfilename(string& name) override;
    uint64_t* get_debugflags() override;
    int64_t get_max_log_size() override;
    int64_t get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_cm() override;
    void init_cm_recovery() override;
    void init_params() override;
    // Puts the configured SYSPRIO text (empty: none) in force, or the
    // default "SYSPRIO = 0" when there is none or it cannot be read.
    void install_sysprio(const string& configured);
    // The machines' part of a reconfiguration: their limits and
    // exclusivity from the re-read stanzas, machines that left the file and
    // fenced scheduling daemons taken down.  The caller holds "Update
    // Queues".
    void reconfig_machines();
    // Under the external scheduler: the assigned steps filed again and
    // stamped for a new look.  The caller holds "Update Queues".
    void requeue_assigned_steps();
    int transactionOrigin() override;
    // A configured machine's requests speak for its one record in the
    // machine index; any other peer gets a record of its own.
    Machine* makePeerMachine(const char* host) override;
    const char* myDCEName() override;
    // The central manager's administrator mail goes through the configured
    // mail program (the base process sends none).
    void sendLocalMailAdmin(string& to, string& from, string& subject, string& body, string& extra) override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSigquit() override;
    void handleSighup() override;
    virtual int default_timer_interval();

    // Stops the daemon and ends the process with the status; does not
    // return.  It writes no data: the fair-share table and the queues are
    // not written out.
    // (The framework's own shutdown() keeps its meaning: it stops the
    // framework and returns.)
    void shutdown(int status);
    // Re-reads the configuration and brings the records in line with it.
    void reconfig();

    // The bridge log thread: copies the lines the torus bridge writes into
    // the pipe's read end to the log; returns when a read fails
    // (TorusBridgeLog.cpp).
    static void vxBridgeLogThread(void* self, void* read_end);
    void startVxBridgeLog(FileDesc* read_end);

    // The collectors of a user's request append, each with a reference, the
    // steps the command accepts: every step of the user's class queues and
    // class not-queued queues (no lock taken: the caller holds what it
    // needs); the steps of the job named by job_id that are still in
    // global_steppath (a job not known adds nothing) (RequestScans.cpp).
    using cmState::scan_steps;
    void scan_steps(Vector<cmStep*>* list, UserRec* user, UserCommand* command);
    void scan_steps(Vector<cmStep*>* list, string* job_id, UserCommand* command);

    // ---- the negotiator thread ----
    static void negotiateThread(void* self);
    void startCollectorConnectionThread();
    // The dispatch loop of the negotiator thread (NegotiatorThread.cpp).
    // Returns only once stopNegotiations() was called or the daemon stops.
    void startNegotiations();
    // Ends the dispatch loop at its next wake-up.
    void stopNegotiations();
    // What fills the command table at initialize: the daemon's top, the
    // command table of the requests (register_negotiator_commands), which
    // the program's main hands over; with none the table stays empty.
    using CommandRegistration = int (*)(NetProcess& process);
    void set_command_registration(CommandRegistration registration) { command_registration_ = registration; }
    // The configuration file the daemon reads (-C file; default
    // /etc/Qwrt_config).
    const string& configFile() const { return config_file_; }

    // The fair-share table ("globalCMFairShareHashtable"), owned by the
    // process object and installed in its state.
    cmFairShareHashtable* fair_share_table;

    string unix_socket_path;
    InetListenInfo collector_listener;
    // The configured text the SYSPRIO in force was read from (empty for the
    // default).  An expression it replaces may still be read by a step on
    // another thread and is kept until the daemon ends.
    string sysprio_text;
    SimpleVector<EXPR*> retired_sysprio{0, 2};

private:
    void read_configuration(const char* who);
    void apply_settings();
    void configure_machines(const char* who);
    // Queues the start-up notice to the master daemon of this machine.
    void notify_master();

    CommandRegistration command_registration_ = nullptr;
    string config_file_;
    string log_file_;
    uint64_t debug_flags_;
    int64_t max_log_size_;
    int trunc_on_open_;
};

// Limits re-read from the configuration at a reconfiguration.
//
// The rescan rule: with the old limit L0, the new limit L1 (negative: no
// limit) and the real count R of running steps (or jobs), every step of the
// record is marked for a new look when L0 >= 0, L1 != L0 and (L1 < 0 or
// R < L1).
bool limit_rescan_needed(int32_t old_limit, int32_t new_limit, int32_t running);
// Copies a user's (group's) limits from its stanza, else the "default"
// stanza, logs them and applies the rescan rule.  Answers whether the
// record's steps were marked for a rescan.
bool reconfig_user_limits(const RecordEnv& env, UserRec& user);
bool reconfig_group_limits(const RecordEnv& env, GroupRec& group);

// Diagnostic dumps of the reservations and steps, written when the
// configuration asks for them; path is a file in the log directory, opened
// without following a link.
void print_cmReservation(const char* path);
void print_cmStep(const char* path);
