// A stand-in for a scheduling daemon in the central manager's process
// tests: it connects to the daemon's stream port with the cluster key
// handshake, sends requests as a scheduling daemon would (new jobs, step
// reports, bring-up requests) and keeps a journal of every answer it got.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

    // Every answer and failure, one line each, in order.
    const std::vector<std::string>& journal() const { return journal_; }

private:
    int read_answer(const char* what, bool reason_follows);

    std::string host_;
    int port_;
    std::string key_path_;
    std::unique_ptr<QwStream> stream_;
    std::vector<std::string> journal_;
};
