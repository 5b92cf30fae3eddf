/*
 * Builds the command line and environment of a starter, spawns it and waits for its end on a
 * separate thread. The three exec methods share one spawn and differ in the step id, the recovery
 * mode and the checkpoint mark. A starter spawned for a step counts at once among the active
 * starters that a shutdown waits for; a prestarted one counts when it is assigned a step. Once the
 * reaper thread runs it owns the object: it reports to the starter table and then deletes it.
 */
#include "steps/StarterProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "steps/StartdNode.h"
#include "steps/StarterTable.h"
#include "log/Debug.h"
#include "thread/Thread.h"

std::vector<std::string> StarterProcess::command_line(const string& stepId, bool recovery, const string& comm,
                                                      const string& options) {
    std::vector<std::string> a{"Qwrt_starter"};
    if (recovery) a.push_back("-r");
    a.push_back("-p");
    a.push_back("171");
    if (!stepId.empty()) {
        a.push_back("-s");
        a.push_back(stepId.chars());
    }
    a.push_back("-c");
    a.push_back(comm.chars());
    if (!options.empty()) {
        a.push_back("-C");
        a.push_back(options.chars());
    }
    return a;
}

// Answers the pid, or -1. A negative answer from the process manager is a negated error number, so
// -2 becomes errno 2 for the caller's message.
int StarterProcess::spawn(const string& id, bool recovery) {
    StartdNode* d = StartdNode::theNode;
    if (!d) return -1;
    path_ = d->starterPath().chars();
    args_ = command_line(id, recovery, d->commDirectory(), d->starterOptions());
    // The child's environment is made here: until it runs the starter the
    // child shares this daemon's memory and makes system calls only.
    env_.clear();
    // An inherited CHECKPOINT setting is dropped, so the child has one just when checkpointEnv
    // asks for it.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "CHECKPOINT=", 11) != 0) env_.push_back(*e);
    if (checkpointEnv) env_.push_back("CHECKPOINT=yes");
    envp_.clear();
    // The pointers lead into the strings of env_ and args_, so neither vector may grow after this.
    // Both are members and outlive the spawn.
    for (std::string& e : env_) envp_.push_back(&e[0]);
    envp_.push_back(nullptr);
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(&a[0]);
    argv_.push_back(nullptr);
    plan_ = ExecPlan();
    plan_.path = path_.c_str();
    plan_.argv = argv_.data();
    plan_.envp = envp_.data();
    // A daemon run by root may be under another effective user for a moment
    // (a file written as a step's owner): the starter starts as root.
    if (::getuid() == 0) plan_.effective_uid = 0;
    const int pid = ProcessMgr::instance().spawn(this);
    if (plan_.effective_uid_error != 0) dprintfx(D_ALWAYS, "Unable to SET_EFFECTIVE_ID(%d)\n", 0);
    if (pid <= 0) {
        errno = pid < 0 ? -pid : errno;
        return -1;
    }
    return pid;
}

int StarterProcess::exec_starter(const string& id) {
    stepId = id;
    const int pid = spawn(id, false);
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process, Step %s errno %d.\n", id.chars(), errno);
        return -1;
    }
    // Counted before the reaper starts, so that a starter that ends at once cannot be taken off
    // the count before it is on it.
    if (StartdNode* d = StartdNode::theNode) d->starters().incrShutdownActiveCount();
    starterWait();
    return pid;
}

int StarterProcess::exec_starter() {
    checkpointEnv = 1;
    const int pid = spawn(string(), false);
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", errno);
        return -1;
    }
    starterWait();
    return pid;
}

int StarterProcess::exec_recover_starter(const string& id) {
    stepId = id;
    const int pid = spawn(id, true);
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n", id.chars(),
                 errno);
        return -1;
    }
    if (StartdNode* d = StartdNode::theNode) d->starters().incrShutdownActiveCount();
    starterWait();
    return pid;
}

int StarterProcess::assignJobStep(const string& id) {
    stepId = id;
    if (StartdNode* d = StartdNode::theNode) d->starters().incrShutdownActiveCount();
    return pid();
}

// Without this thread nothing would reap the starter or free the object, so a failed start ends
// the daemon; -99 alone among the negative answers is let pass.
void StarterProcess::starterWait() {
    const int rc = Thread::start(Thread::default_attrs, &StarterProcess::reaper, this, 1, nullptr);
    if (rc < 0 && rc != -99) {
        dprintfx(D_ALWAYS, "Cannot start new thread to wait for starter. rc = %d\n", rc);
        if (StartdNode* d = StartdNode::theNode) d->exit(1);
        std::exit(1);
    }
}

void StarterProcess::reaper(void* self) {
    StarterProcess* p = static_cast<StarterProcess*>(self);
    const int status = p->wait();
    // The table is told first, because its work on a prestarted starter still uses the object
    // deleted below.
    if (StartdNode* d = StartdNode::theNode) d->starters().reaper(p->pid(), status, p->stepId);
    delete p;
}

void StarterProcess::deleteStarterUnixPath() {
    StartdNode* d = StartdNode::theNode;
    if (!d) return;
    const std::string path = std::string(d->commDirectory().chars()) + "/." + std::to_string(pid()) + "_startd_sun";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) ::unlink(path.c_str());
}
