// A stand-in for a scheduling daemon in the central manager's process
// tests: it connects to the daemon's stream port with the cluster key
// handshake, sends requests as a scheduling daemon would (new jobs, step
// reports, bring-up requests) and keeps a journal of every answer it got.
//
// It can also be the scheduling daemon's listening side: listen() opens an
// ephemeral loopback port (the central manager's SCHEDD_STREAM_PORT), and a
// thread of its own accepts the central manager's connections with the
// cluster key handshake, reads each order up to the end-of-transmission
// command, notes it in the order journal and answers it as a scheduling
// daemon does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QwStream;

class SchedPeer {
public:
    // One step of a job to send.
    struct StepSpec {
        std::string id;               // host.job.step
        int state = 0;                // Idle
        std::string job_class = "small";
        std::string group = "No_Group";
        int64_t wall_clock = -1;      // -1: not given
        std::string dependency;       // empty: none
        int mode = 0;                 // 4: a torus step, with what it asks for
        int vx_size = 0;
        std::string vx_partition;
        bool vx_rotate = false;
        int vx_connection = 0;
        int tasks = 0;                // >0: one node of one machine with that many tasks
        int total_tasks = 0;          // the step's total_tasks; 0 not given
        // Consumable resources each task asks for (name, amount); given
        // alone, one node of one machine with one task.
        std::vector<std::pair<std::string, int64_t>> resources;
    };
    struct JobSpec {
        std::string id;               // host.job
        std::string owner = "alice";
        std::string schedd_host;      // the host the record claims
        int32_t queue_date = 1000;
        std::vector<StepSpec> steps;
    };

    // host: the name the peer proves in the handshake.
    SchedPeer(std::string host, int port, std::string key_path);
    ~SchedPeer();

    // Connects and authenticates; 1 or 0 (journal says why).  The other
    // calls connect first when no connection is open.
    int connect();
    void close();

    // Code 7 with the jobs, then the answer: 1 taken, 0 refused (with the
    // reason in the journal), -1 no answer.
    int send_jobs(const std::vector<JobSpec>& jobs);
    // A step report (8, 9, 10, 11, 12, 98, 99, 114).  dispatch_time < 0
    // sends none.  Answers the integer answer, -1 when none came.
    int report(int code, const std::string& step_id, int dispatch_time = 0, int completion = 0,
               const std::string& rejecting = std::string());
    // Announces the daemon as freshly started (code 22, which carries
    // nothing and is not answered).  1 when sent.
    int reset();
    // The daemon's machine update: a machine record with the daemon's host
    // name, its protocol version and its state code (0 available, 7 down,
    // ...).  Code 23 carries the record itself and is not answered; code 19
    // carries it as one counted buffer and is answered with the fair-share
    // interval while the central manager knows the daemon as version 0 or
    // above 129 (answered says whether to read that answer, which the
    // journal notes as "ScheddInfo: <interval>").  1 when sent (and
    // answered as expected), 0 when not.
    int update(int code, int state, int version, bool answered = false);

    // Every answer and failure, one line each, in order.
    const std::vector<std::string>& journal() const { return journal_; }

    // Opens the reservation exchange itself (code 132), as a daemon of
    // protocol version 132 and below does; 1 when it completed.
    int reservation_sync();

    // ---- the listening side ----

    // Listens on an ephemeral loopback port and starts answering; answers
    // the port, 0 when it cannot listen.
    int listen();
    // Stops answering (the connection under way is ended).  Idempotent.
    void stop_listening();
    // What the next resend requests (25) are answered with.
    void set_job_list(std::vector<JobSpec> jobs);
    // The protocol version played in the reservation order (131): from 133
    // the exchange runs inside it, below it only an integer answers it.  An
    // update that announces a version sets it too.
    void set_version(int version);
    // The acknowledgement of the orders of a code (1 unless set).
    void set_ack(int code, int ack);
    // The next `times` orders of the code are read and then the connection
    // is closed without an answer, as a daemon dying mid-exchange would.
    void drop_next(int code, int times = 1);
    // The orders received so far, one line each: "order <code> ..." with
    // the order's fields ("order 65 <step id> <messages>", "order 3 <step
    // id>", "order 95 <step id> <preempting step id>", "order 96 <step id>",
    // "order 25", "order 25 dropped" ...), "eot" for the end of a
    // connection, "accept: ..." for a refused handshake.
    std::vector<std::string> orders() const;
    // Waits until the order journal holds a line containing needle (count
    // times); true when it does.
    bool wait_order(const std::string& needle, int count = 1, int timeout_ms = 20000) const;

    // The dispatch time the latest start order of the step carried (the
    // time its reports must quote); -1 when no order of it came.
    int dispatch_time(const std::string& step_id) const;

private:
    int read_answer(const char* what, bool reason_follows);
    void serve_loop();
    void serve(int fd);
    void serve_orders(QwStream& s);
    void note(const std::string& line);

    int listen_fd_ = -1;
    int conn_fd_ = -1;  // the connection being served, under mutex_
    std::atomic<bool> stopping_{false};
    std::thread server_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> orders_;
    std::vector<JobSpec> job_list_;
    int version_ = 0;
    std::map<int, int> acks_;
    std::map<int, int> drops_;
    std::map<std::string, int> dispatch_times_;

    std::string host_;
    int port_;
    std::string key_path_;
    std::unique_ptr<QwStream> stream_;
    std::vector<std::string> journal_;
};
