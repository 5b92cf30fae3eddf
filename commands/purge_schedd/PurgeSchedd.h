// qwpurgeschedd's process: removes from the cluster every job step that a
// failed (and fenced) scheduling daemon had scheduled.
//
// It asks the central manager for the machines and for the target host's
// jobs, orders each node daemon that runs one of the steps to purge it
// (code 16, with this process's own listening port, on which the node
// daemon reports the step's end with code 63), forces the removal where a
// node daemon cannot be reached or does not know the step, tells the node
// daemons to remove the step's files (17), reports each removed step to the
// central manager (8), prints what it purged and ends.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "PurgeStep.h"
#include "daemon/NetProcess.h"

class MachineQueue;
class Printer;
class OutboundTransAction;

class PurgeSchedd : public QwNetProcess {
public:
    PurgeSchedd();
    ~PurgeSchedd() override;

    static PurgeSchedd* thePurgeSchedd;

    // Printers: the report, usage and version go to standard output,
    // diagnostics to standard error (the default printer).
    Printer* out_printer = nullptr;
    Printer* err_printer = nullptr;

    int initialize(int argc, char** argv) override;
    void config() override;
    int do_sec_setup() override;
    void usage() override;
    void startThreads() override;
    void shutdown() override;
    // The log stays on the printers main made.
    void init_printer(int) override {}
    const char* myName() override { return "qwpurgeschedd"; }
    const char* netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return 0; }

    const std::string& targetHost() const { return target_; }
    // The port the node daemons report to (the listener's bound port).
    int replyPort();

    // ---- the indexes ----
    std::shared_ptr<PurgeStep> findStep(const std::string& id);
    void insertJob(const std::shared_ptr<PurgeJob>& job, const std::vector<std::shared_ptr<PurgeStep>>& steps);
    std::vector<std::shared_ptr<PurgeStep>> allSteps();
    size_t jobCount();

    // ---- the removal (the caller holds the step's lock where noted) ----
    void queueStepPurge(const std::shared_ptr<PurgeStep>& step, std::unique_lock<std::mutex>& held);
    void removeStep(const std::shared_ptr<PurgeStep>& step, std::unique_lock<std::mutex>& held);
    void handleRemovePending(const std::shared_ptr<PurgeStep>& step, const std::string& machine,
                             std::unique_lock<std::mutex>& held);
    // A node daemon reported the step ended on machine.
    void jobStatusCommand(const std::string& machine, int32_t start_time, const std::shared_ptr<PurgeStep>& step,
                          std::unique_lock<std::mutex>& held);
    // Declares the step removed on machine on a thread of its own.
    void forceRemove(const std::shared_ptr<PurgeStep>& step, const std::string& machine);
    // After the time-out: every step still held is declared removed.
    void forceAllSteps();

    // ---- the owner's mail ----
    enum MailId { MAIL_JOB_COMPLETION = 1 };
    // Mails the owner of a step removed, unless the step's job came
    // through the library's interface or the step was rebuilt from the
    // machines; sendMail mails only when the step asks to be told always.
    void notifyUser(const PurgeStep& step, MailId id, int32_t state);
    void sendMail(const PurgeStep& step, MailId id, int32_t state);

    // The removal report to the central manager went out.
    void stepReported();
    // Queues t for the node daemon of machine.
    void queueStartd(const std::string& machine, OutboundTransAction* t);

    // The same host name, without regard to case.
    static bool sameHost(const std::string& a, const std::string& b);

private:
    void purgeJobs();
    static void purgeJobsThread(void* self);
    static void timeoutThread(void* self);
    bool fenced();
    void report(const std::vector<std::shared_ptr<PurgeStep>>& steps);
    // The job-completion rule, once the step's state is removed.
    void stepRemoved(const std::shared_ptr<PurgeStep>& step);
    void finish(int status);

    std::string target_;
    int exit_status_ = 0;
    int startd_port_ = 0;

    std::shared_mutex tree_lock_;  // guards both indexes ("globalScheddTreeLock")
    std::atomic<int> tree_value_{1};
    std::map<std::string, std::shared_ptr<PurgeStep>> steps_;
    std::map<std::string, std::shared_ptr<PurgeJob>> jobs_;

    std::mutex queues_mutex_;
    std::map<std::string, MachineQueue*> startd_queues_;

    std::mutex reported_mutex_;
    std::shared_ptr<Completion> reported_;

    std::mutex timeout_mutex_;
    std::condition_variable timeout_cv_;
    bool finished_ = false;
};
