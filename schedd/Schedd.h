// Qwrt_schedd, the scheduling daemon: it takes users' jobs, keeps them in
// its journal until they end, hands them to the central manager and answers
// the central manager's orders for them.
//
// - Submissions (SUBMIT_JOB_COMMAND, submit/Submit.h) come over the Unix
//   socket "schedd_stream" in the communication directory, where the kernel
//   names the submitting user, or over the stream port from a peer holding
//   the cluster key, with a signed user credential.  The daemon parses the
//   job command file itself, numbers the job "<host>.<n>", appends it to the
//   journal and answers only once the journal is on disk.
// - The journal ("job_queue.journal" in the spool directory, see Journal.h)
//   holds each job ('J' records) and its end ('E' records); at start-up the
//   queue is what it holds, and numbering goes on after the highest number
//   it ever held.  A finished job gets one line in "history" in the spool
//   directory.
// - New jobs go to the central manager (7) from one sender thread, in
//   batches, with a back-off while it cannot be reached; the daemon
//   announces itself at start-up (22, then its machine record, 23) and every
//   update interval, so a central manager that comes back asks for the whole
//   queue (25).
// - Orders from the central manager: start (3), not run (65), priority (5),
//   flags (4), machines down (2), terminate (133), the resynchronisation
//   (25, 118, 131).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Journal.h"
#include "daemon/NetProcess.h"
#include "submit/Submit.h"

class Job;
class QwStream;

// One job of the queue, as little as the daemon keeps in memory; the rest
// stays in the journal at offset.
struct QueuedJob {
    int32_t number = 0;
    uint32_t uid = 0;
    int32_t queue_date = 0;
    uint64_t offset = 0;
    std::string owner;
    std::string step_states;  // one Step::state_code per step
    uint8_t cm_state = 0;     // 0 not yet taken by the central manager, 1 taken, 2 refused
};

// The payload of a job record.
struct JobRecord {
    int32_t number = 0;
    uint32_t uid = 0;
    int32_t queue_date = 0;
    int32_t steps = 0;
    std::string owner, file_name, initial_dir, text;
};
std::string encode_job_record(const JobRecord& r);
// 1 when payload is a whole job record.
int decode_job_record(const std::string& payload, JobRecord& r);

class Schedd : public QwNetProcess {
public:
    Schedd();
    ~Schedd() override;

    int initialize(int argc, char** argv) override;
    void config() override;
    void startThreads() override;
    void set_sigs() override;
    void handleSigterm() override;
    void handleSigint() override;
    void shutdown() override;
    void usage() override;

    const char* myName() override { return "Qwrt_schedd"; }
    const char* myDebugName() override { return "schedd_debug"; }
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    void form_logfilename(string& name) override { name = log_file_; }
    uint64_t* get_debugflags() override { return &debug_flags_; }
    int get_trunc_on_open() override { return 0; }

    static Schedd* theSchedd;

    // ---- what the handlers call ----

    // Takes a job for owner; fills reply (ok, or the reason).
    void submit(const std::string& file_name, const std::string& initial_dir, const std::string& text,
                uint32_t uid, const std::string& owner, SubmitReply& reply);
    // The job built from the journal, with its identifiers, owner and step
    // states; null when the job is not queued.  One reference is the
    // caller's.
    Job* build_job(int32_t number);
    // Every queued job's number, in order.
    std::vector<int32_t> queued_numbers() const;
    // These jobs were handed over in a resynchronisation (a job submitted
    // meanwhile still goes by itself).
    void mark_taken(const std::vector<int32_t>& numbers);
    // A step's terminate order: the step ends; a job whose steps have all
    // ended leaves the queue.  0 when the step is not known.
    int end_step(const std::string& step_id, int32_t state);
    const std::string& host() const { return host_; }
    uint64_t journal_flushes() const { return journal_.flushes(); }

private:
    void recover();
    void cm_sender_loop();
    void send_update(bool reset);
    bool parse_step_id(const std::string& id, int32_t& number, int& step) const;
    void write_history(const QueuedJob& job, int32_t state);

    std::string config_file_;
    std::string spool_dir_;
    string log_file_;
    uint64_t debug_flags_;
    string unix_path_;
    std::string host_;
    int update_interval_s_ = 10;

    Journal journal_;
    mutable std::mutex queue_mutex_;
    std::map<int32_t, QueuedJob> jobs_;
    std::deque<int32_t> unsent_;
    int32_t next_number_ = 1;
    // After a refused batch its jobs go one at a time, so that one bad job
    // does not hold the others back.
    std::size_t singly_ = 0;
    std::condition_variable work_;
    std::atomic<bool> stopping_{false};
    std::thread sender_;
    std::mutex history_mutex_;
};
