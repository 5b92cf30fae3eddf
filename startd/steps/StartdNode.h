// StartdNode: the node daemon's process object as the node's records and
// orders call it.  The process object (core/Startd) is the one StartdNode
// of the program and implements every call; the records and orders below
// it reach it through StartdNode::theNode, which it sets once it is whole
// and clears before its members go (null in a test without one).
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "daemon/LocalMailer.h"
#include "daemon/NetProcess.h"
#include "host/ProcessTable.h"
#include "host/ProcessTracking.h"
#include "host/StartdAdapters.h"
#include "host/StartdHmn.h"
#include "steps/StarterTable.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/QwString.h"

class StartdMachine;
class StartdLinuxCpuAffinity;
class QwCluster;
class OutboundTransAction;

class StartdNode : public QwNetProcess {
public:
    explicit StartdNode(int kind);
    ~StartdNode() override;

    // The node's process object while it lives, else null.
    static StartdNode* theNode;

    // 1 when id may stand in a file name of the execute directory.
    static int safeStepId(const string& id);

    // ---- what the node holds ----
    virtual StartdMachine* machine() const = 0;
    virtual QwCluster* cluster() const = 0;
    virtual StarterTable& starters() = 0;
    // The CPU affinity table (null before the configuration was read).
    virtual StartdLinuxCpuAffinity* cpuAffinity() const = 0;
    virtual const string& starterPath() const = 0;
    virtual const string& terminatedDir() const = 0;
    virtual const string& executeDir() const = 0;
    virtual float machineFactor() const = 0;
    // The text after the starter's "-C" (see Startd).
    virtual string starterOptions() = 0;
    void* getStepFromPID(int pid) { (void)pid; return nullptr; }

    // ---- shutdown ----
    virtual int shuttingDown() const = 0;
    virtual Semaphore& shutdownLock() = 0;
    virtual void sigShutdown() = 0;

    // ---- the central manager ----
    virtual void requestUpdate() = 0;
    virtual void noteCmContact() = 0;
    virtual void setPollCount(int n) = 0;
    virtual void xEvent() = 0;

    // ---- steps and their files ----
    virtual void incrJobCount(int32_t state) = 0;
    virtual void jobCounts(int32_t out[6]) = 0;
    virtual void delete_status_files(string& stepId) = 0;
    virtual void clean_starter_log(const string& stepId) = 0;
    virtual int reconstruct_terminated_step(const string& statusFile, int fromHic = 0,
                                            const string& newScheddHost = string()) = 0;
    // Queues t to the scheduling daemon on host (0: dropped; see Startd).
    virtual int queueSchedd(const string& host, OutboundTransAction* t, int port = 0) = 0;
    virtual void cpuscaleRusage(rusage64* ru) = 0;

    // ---- faults the node answers ----
    virtual void handleIOerror() = 0;
    virtual int get_bad_adapters_size() = 0;
    virtual void tailLogIntoMail(LocalMailer& mail, int lines = 20) = 0;

    // ---- process tracking (0 and nothing done while it is off) ----
    virtual int process_tracking_register_job(int starterPid) = 0;
    virtual int process_tracking_suspend_job(int starterPid, int ignoreState) = 0;
    virtual int process_tracking_resume_job(int starterPid, int ignoreState) = 0;
    virtual int process_tracking_set_state(int starterPid, int state) = 0;

    // Set by the first status file that cannot be written, cleared by a
    // resume; steps write their files on threads of their own, so the
    // first of them alone mails.
    std::atomic<int> ioErrorMailSent{0};
    // Set by the first switch-table error handled, cleared by a resume;
    // errors come on transaction threads of their own.
    std::atomic<int> switchTableErrorMailSent{0};
};
