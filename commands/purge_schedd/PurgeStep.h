// The purge tool's records: the steps and jobs of the failed scheduling
// daemon as the central manager returned them, with how far the purge of
// each step has come on each of its machines.
//
// Records are shared (std::shared_ptr): the indexes, the purge sequence's
// list, the forcing threads and the transactions each hold one, so a record
// lives while any of them still works on it.  A step's own mutex is its
// write lock: it serialises the purge thread, the node daemons' reports and
// the forcing threads on that step.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Job;
class Step;

// Counts completions: wait() returns once signal() has been called as many
// times as the counter was made for.
class Completion {
public:
    explicit Completion(int count) : left_(count) {}
    void signal() {
        std::lock_guard<std::mutex> lk(mutex_);
        if (left_ > 0 && --left_ == 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lk(mutex_);
        cv_.wait(lk, [this] { return left_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int left_;
};

// The purge's progress on one machine of a step.
struct PurgeMachineState {
    enum Code : int32_t { NOT_QUEUED = 0, ORDERED = 1, REMOVED = 13 };
    std::string machine;
    int32_t code = NOT_QUEUED;
    // Set when the purge order is queued; cleared when the node daemon
    // answered for the step (a report of its end, or "not held here").
    bool not_confirmed = false;
    int32_t start_time = 0;  // the step's start on that machine, when reported
};

struct PurgeJob;

// What the owner's mail tells of a step and its job.
struct PurgeMailFacts {
    bool master_task = false;  // false: an interactive step
    std::string executable, arguments;
    int32_t dispatch_count = 0;
    int32_t completion_code = 0;
    int32_t notification = 0;  // StepVars' notification kind
    std::string notify_user;
    std::string owner, submit_host, job_name;
    int32_t submit_time = 0;
    bool api_job = false;      // submitted by a program through the library's interface
};

struct PurgeStep {
    std::string id;
    std::string job_id;
    int32_t state = 0;        // Step::state_code
    int32_t start_time = 0;   // 0: not started
    int32_t completion_time = 0;
    // Made from the machines' records of running steps, not from the
    // central manager's answer: no mail goes out for it.
    bool rebuilt = false;
    PurgeMailFacts mail;
    bool removed = false;     // the removal's work has been done
    bool counted = false;     // counted toward its job's end (under the index lock)
    std::vector<PurgeMachineState> machines;
    std::weak_ptr<PurgeJob> job;
    std::mutex lock;          // the step's write lock

    // The progress on machine (host names compared without regard to case), or null.
    PurgeMachineState* on(const std::string& machine);
    // Every machine of the step is done with (a step with no machine is).
    bool removable() const;
};

struct PurgeJob {
    std::string id;
    int step_count = 0;
    int removed_steps = 0;
    std::vector<std::string> step_ids;
};

// Makes the purge records of a job as the central manager sent it: the
// job's id is its name, each step's machines are those it has a status for.
std::shared_ptr<PurgeJob> make_purge_job(Job& job, std::vector<std::shared_ptr<PurgeStep>>& steps);

// The jobs of host rebuilt from the machines' running steps, when the
// central manager has none of host's jobs: running is, per machine, the
// ids of the steps it runs (host.job.step).  A step found on several
// machines is made once, with each machine; ids of other hosts are passed
// over.  Rebuilt steps carry the rebuilt mark.
struct RebuiltJob {
    std::shared_ptr<PurgeJob> job;
    std::vector<std::shared_ptr<PurgeStep>> steps;
};
std::vector<RebuiltJob> reconstructJobs(const std::string& host,
                                        const std::vector<std::pair<std::string, std::vector<std::string>>>& running);

// The body of the owner's mail for a step the tool removed.
std::string mailJobCompletion(const PurgeStep& step);
// "label  days hh:mm:ss" as the mail writes a duration.
std::string mailFormatTime(const char* label, int32_t seconds);
