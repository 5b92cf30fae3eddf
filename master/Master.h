// Qwrt_master, the master daemon of a machine: it starts the daemons the
// configuration gives the machine, restarts one that dies, answers the
// control requests of qwctl, and stops its daemons when it ends.
//
// - Daemons: the central manager when the machine is the first host of
//   CENTRAL_MANAGER_LIST, the scheduling and node daemons as the machine
//   stanza's schedd_runs_here and startd_runs_here say; started in that
//   order with "-C <configuration file>" (the node daemon with "-d" when the
//   master was started drained), stopped in the reverse order: SIGTERM,
//   then SIGKILL after MASTER_STOP_GRACE seconds.
// - A daemon that dies is restarted after MASTER_RESTART_DELAY seconds,
//   twice as long for each restart within the last hour (at most 300
//   seconds); one that dies more than RESTARTS_PER_HOUR times within an
//   hour stays down.  Each step is logged.
// - Requests: the control request (MASTER_CONTROL_COMMAND, cmd/Control.h)
//   from an administrator on the Unix socket "master_stream" or from a
//   holder of the cluster key over MASTER_STREAM_PORT; the central
//   manager's start-up notice (67), passed on to the node daemon.  capture
//   goes to the node daemon as an accounting event for its steps (61);
//   dumplogs finds every daemon's log already whole (no daemon holds lines
//   back) and says so in the master's log.
// - Without -f the program forks; the first process ends (status 0) once
//   the master listens and has started its daemons, or with status 1 when
//   it could not start.  SIGTERM and SIGINT stop the daemons and end it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/NetProcess.h"
#include "thread/ProcessMgr.h"

class Element;
class Master;

// One daemon the master looks after.
struct SupervisedDaemon {
    using Clock = std::chrono::steady_clock;
    std::string name;  // "Qwrt_startd"
    std::string path;
    std::vector<std::string> args;  // after the program
    std::string unix_socket;        // its socket in the communication directory
    bool takes_sighup = true;       // it reads its configuration again on SIGHUP
    std::unique_ptr<Process> process;
    pid_t pid = -1;
    bool running = false;
    bool given_up = false;
    bool restart_pending = false;
    bool drained_once = false;      // its next start is drained ("-d"), once
    Clock::time_point restart_at;
    std::deque<Clock::time_point> restarts;  // within the last hour
};

class Master : public QwNetProcess {
public:
    Master();
    ~Master() override;

    int initialize(int argc, char** argv) override;
    // -d (the node daemon starts drained), -q, -V, beside the options every
    // daemon takes.
    std::vector<OptionRow> optionRows() override;
    void takeOption(OptionHit& hit) override;
    void config() override;
    void startThreads() override;
    void set_sigs() override;
    void handleSigterm() override;
    void handleSigint() override;
    void handleSighup() override;
    void usage() override;

    const char* myName() override { return "Qwrt_master"; }
    const char* myDebugName() override { return "master_debug"; }
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    void form_logfilename(string& name) override { name = log_file_; }
    uint64_t* get_debugflags() override { return &debug_flags_; }
    int get_trunc_on_open() override { return 0; }

    static Master* theMaster;

    // The descriptor the first process waits on (see the top of the file);
    // -1 in the foreground.
    void set_ready_fd(int fd) { ready_fd_ = fd; }

    // ---- what the handlers call ----

    // Stops every daemon and ends the master (on the supervisor's thread).
    void requestStop();
    // Stops every daemon and starts them again.
    void requestRecycle();
    // Sends SIGHUP to every running daemon; 1 when one was running.
    int reconfigDaemons();
    // The dumplogs request: the daemons here write every log line as it
    // comes, so there is no buffer to write out; each running daemon is
    // logged as complete.  1 when one runs.
    int dumpLogs();
    // Forwards a request to the node daemon of this machine: the command
    // code and, when parms is not null, the record.  1 when sent.
    // A text, when given, follows the record.  A node daemon that does
    // not listen yet is tried again for wait_ms while it runs.
    int toStartd(int32_t code, Element* parms, const string* text = nullptr, int wait_ms = 0);
    // Whether a node daemon runs here.
    bool startdRuns();
    // Whether a scheduling daemon runs here.
    bool scheddRuns();
    // A control request of that type (drain or resume of the scheduling
    // daemon) to the scheduling daemon of this machine: its answer.
    int32_t toSchedd(int32_t type);
    // Starts at once every daemon that is down (also one given up on), the
    // node daemon drained when drained is set; 1.
    int requestStart(bool drained);
    // A child ended (from the process manager).
    void childEnded(Process* p);

private:
    void supervise();
    void spawn(SupervisedDaemon& d, std::unique_lock<std::mutex>& lk);
    void stop_all(std::unique_lock<std::mutex>& lk);
    void schedule_restart(SupervisedDaemon& d);
    void add_daemon(const char* name, const string& configured, const char* socket_name, bool drained);

    std::string config_file_;
    string log_file_;
    uint64_t debug_flags_;
    string unix_path_;
    bool drained_ = false;
    int ready_fd_ = -1;
    int restarts_per_hour_ = 12;
    int restart_delay_s_ = 10;
    int stop_grace_s_ = 60;

    std::unique_ptr<ProcessMgr> manager_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SupervisedDaemon> daemons_;
    bool stop_requested_ = false;
    bool recycle_requested_ = false;
    std::thread supervisor_;
};
