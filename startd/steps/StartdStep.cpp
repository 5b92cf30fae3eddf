/*
 * Carries one job step through its life on this node: the admission of its start order, the spawn
 * of its starter, the starter's reports, the orders that stop, continue or end it, and the files
 * from which a restarted daemon takes it up again. An end runs from receive_status or reaper
 * through step_dies to processStatus, which sends the state up the node tree or to the scheduling
 * daemon. The threads share machine_status, the step's entry for this node, and work under a step
 * lock and a status lock. processStatus and step_dies take the step lock themselves, so it must be
 * free when they are called.
 */
#include "steps/StartdStep.h"

#include "host/StartdLinuxCpuAffinity.h"
#include "trans/Commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <vector>

#include "host/EffectiveId.h"
#include "steps/StartdNode.h"
#include "steps/StartdJob.h"
#include "steps/StartdMachine.h"
#include "steps/StarterProcess.h"
#include "steps/StepFiles.h"
#include "steps/StarterTable.h"
#include "StarterLink.h"
#include "steps/StartdOutbound.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/Usage.h"
#include "stream/NetStream.h"
#include "trans/MachineQueue.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "vipaddr.h"

namespace {

const char* const kRelease = "1.0";

int32_t now_seconds() { return static_cast<int32_t>(std::time(nullptr)); }

StartdNode* node() { return StartdNode::theNode; }

// Posts 1 on a waiter's event (the step goes away) unless a deletion is
// posted already.
void post_deletion(Event* event) {
    if (!event) return;
    event->semaphore().p();
    // An expiry still waiting with code 0 is overwritten by 1, so the waiter learns of the
    // deletion. Test and post are one action under the event's semaphore.
    if (!event->posted() || event->code() <= 0) event->do_post(1);
    event->semaphore().v();
}

// A waiter handed a null pointer cannot go on: the daemon stops.
void wall_clock_assert(bool ok, const char* what) {
    if (ok) return;
    dprintfx(D_ALWAYS, "Assertion failed: %s\n", what);
    std::abort();
}

}  // namespace

// ---- life ----

StartdStep::StartdStep(int flags)
    : build_flags(flags), Flags(flags), dispatch_usage_(new DispatchUsage), status_lock_(1, 0) {
    dprintfx(D_ALWAYS, "inside StartdStep constructor for %d \n", static_cast<int>(reinterpret_cast<intptr_t>(this)));
    // The step's own reference on its usage record, given back in the destructor.
    const int count = dispatch_usage_->get_ref("StartdStep::StartdStep(int)");
    dprintfx(D_LOCKING | D_REFCOUNT, "%s: DispatchUsage(%p) reference count incremented to %d\n",
             "StartdStep::StartdStep(int)", static_cast<void*>(dispatch_usage_), count);
}

StartdStep::~StartdStep() {
    dprintfx(D_FULLDEBUG, "inside destructor for StartdStep %d \n", static_cast<int>(reinterpret_cast<intptr_t>(this)));
    // The waiters free the timers and events; neither is touched after.
    if (_soft_wall_clock_timer) post_deletion(soft_wall_clock_event_);
    // A timer member stands for a running waiter: setupWallClock sets timer and event back to null
    // when the thread could not be started.
    if (_hard_wall_clock_timer) post_deletion(hard_wall_clock_event_);
    if (starter_queue_) {
        // The count is logged as it will be, before the release, because the queue may be gone
        // afterwards.
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n", "StartdStep::~StartdStep()",
                 starter_queue_->name().chars(), starter_queue_->display_ref() - 1);
        starter_queue_->rel_ref("StartdStep::~StartdStep()");
    }
    dprintfx(D_LOCKING | D_REFCOUNT, "%s: DispatchUsage(%p) reference count decremented to %d\n",
             "StartdStep::~StartdStep()", static_cast<void*>(dispatch_usage_), dispatch_usage_->display_ref() - 1);
    dispatch_usage_->rel_ref("StartdStep::~StartdStep()");
    if (saved_usage_) saved_usage_->rel_ref("StartdStep::~StartdStep()");
}

void StartdStep::lockStep() {
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", "void StartdStep::lockStep()", 0,
             _id.chars(), stepLock().internal()->value());
    // The attempt is logged before this can block and the success after it, so a stuck thread
    // leaves the first line without the second.
    stepLock().p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", "void StartdStep::lockStep()",
             stepLock().internal()->value());
}

void StartdStep::unlockStep() {
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", "void StartdStep::unlockStep()", 0,
             _id.chars(), stepLock().internal()->value());
    stepLock().v();
}

void StartdStep::change_state(int32_t state) {
    // force_overdue_kill measures from state_timer, so setting the same state again starts its
    // time afresh.
    node_state = state;
    state_timer = now_seconds();
    if (StartdNode* d = node())
        if (StartdMachine* m = d->machine()) m->timeStamp(state_timer);
}

// ---- admission ----

int StartdStep::initialize() {
    // Returns 0 when this machine has an entry in the job's status list and 1 when it has none;
    // without the entry there is no state to report.
    static const char* const who = "int StartdStep::initialize()";
    Job* j = job();
    if (stepVars()) step_class = stepVars()->jobClass;
    if (j) {
        owner_name = j->owner;
        // Start orders are admitted beside each other: the reentrant form.
        struct passwd pwd;
        struct passwd* pw = nullptr;
        // getpwnam_r keeps the strings of the entry in this buffer. When the user is not found,
        // owner_uid keeps the value it had.
        std::vector<char> buf(16384);
        if (::getpwnam_r(owner_name.chars(), &pwd, buf.data(), buf.size(), &pw) == 0 && pw)
            owner_uid = static_cast<int32_t>(pw->pw_uid);
    }
    // Summed wide and kept in range: a count past any machine's starters
    // is refused by the admission, never wrapped round below it.
    int64_t wanted = 0;
    ContextList<Node>::cursor_t cursor = nullptr;
    while (Node* n = nodes.list().next(cursor)) {
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.list().next(tc)) wanted += t->instances > 0 ? t->instances : 0;
    }
    // Tasks with 3, 0 and 2 instances give 5; a sum of 3000000000 gives 2147483647.
    initiators = static_cast<int32_t>(std::min<int64_t>(wanted, INT32_MAX));
    job_key = jobKey;

    StartdNode* d = node();
    const string machine_name = d && d->machine() ? d->machine()->name() : string();
    // A task geometry's nodes are one machine each: this machine runs its
    // own group's tasks only.
    std::vector<std::vector<int>> groups;
    if (task_geometry_groups(extrasView().taskGeometry.chars(), groups)) {
        // For entries A, B, C on node B, here becomes 1 and machines 3. The first entry of this
        // name counts, and -1 stays when there is none.
        int index = 0, machines = 0, here = -1;
        ContextList<Status>::cursor_t mc = nullptr;
        while (Status* s = machineStatus.list().next(mc)) {
            if (here < 0 && s->machineName == machine_name) here = index;
            ++index;
            ++machines;
        }
        initiators = static_cast<int32_t>(task_geometry_tasks(groups, here, machines).size());
    }
    // A placement that gave each machine a count of its own: this
    // machine's.
    if (Status* own = getMachineStatus(machine_name))
        if (own->tasks > 0) initiators = own->tasks;
    // The counts override each other in turn: the sum of instances, the geometry's group, then the
    // machine's own count. Whatever comes out, the step takes at least one starter.
    if (initiators < 1) initiators = 1;
    machine_status = getMachineStatus(machine_name);
    if (machine_status) return 0;
    ContextList<Status>::cursor_t sc = nullptr;
    if (Status* first = machineStatus.list().next(sc))
        dprintfx(D_ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. Wrong machine \"%s\" was "
                 "found in the job.\n",
                 who, id().chars(), machine_name.chars(), first->machineName.chars());
    else
        dprintfx(D_ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. No machine found in the "
                 "job.\n",
                 who, id().chars(), machine_name.chars());
    return 1;
}

string StartdStep::statusFilePath() const {
    StartdNode* d = node();
    // The id stands in the name as it is, so it must be one that StartdNode::safeStepId accepts.
    return (d ? d->executeDir() : string()) + "/job_status." + _id;
}

string StartdStep::terminatedStatusFilePath() const {
    StartdNode* d = node();
    return (d ? d->terminatedDir() : string()) + "/job_status." + _id;
}

int StartdStep::saveToFile() {
    // The record is built in memory and handed to replace_file whole, so a failure while routing
    // leaves the file on disk as it was.
    QwStream out(new MemoryFileDesc());
    out.encode();
    out.set_route_flag(JOB_START_ROUTE_FLAG);
    int32_t pid = starter_pid.load();
    int32_t dispatch = dispatchTime;
    int32_t flags = Flags;
    Element* j = job();
    // The wall clock's pause follows the job, so that a restart keeps it.
    int64_t paused_at = wall_paused_at;
    int64_t paused_total = wall_paused_total;
    // This order is the file's format; read_status_file has to follow each change made here, and
    // files already on disk keep the old one.
    if (!j || !out.route(dispatch) || !out.route(pid) || !out.route(flags) || !j->route(out) ||
        !out.route(paused_at) || !out.route(paused_total) || !route_tree_place(out, hier) || !out.endofrecord(1))
        return 0;
    const MemoryFileDesc* mem = static_cast<const MemoryFileDesc*>(out.file_desc());
    return replace_file(statusFilePath().chars(), mem->written());
}

int StartdStep::accept_start_job_request(StarterTable& table) {
    // Returns 1 when the step may start, 2 when the order repeats a run already active or ended
    // here, -1 when it is rejected, and 0 when the status file cannot be written.
    const string when = dispatch_time_text(dispatchTime);
    struct stat st;
    // A status file in the execute directory marks an active step. It is looked for before
    // saveToFile below, which would overwrite the record of that run.
    if (::stat(statusFilePath().chars(), &st) == 0) {
        dprintfx(D_ALWAYS, "Step %s (dispatched at %s) is already active on this node.\n", id().chars(), when.chars());
        int32_t active_dispatch = 0;
        bool known = false;
        if (StartdStep* active = table.findLocked(id())) {
            active_dispatch = active->dispatchTime;
            known = true;
        } else {
            dprintfx(D_ALWAYS,
                     "Unable to find already active step %s in starter table, attempting to reconstruct from status "
                     "file.\n",
                     id().chars());
            RecoveredStep saved;
            if (read_status_file(statusFilePath(), saved)) {
                active_dispatch = saved.dispatchTime;
                known = true;
                // Only the dispatch time is wanted from the saved step; it is copied out before
                // the rest is given back.
                saved.release();
            }
        }
        // Without the active run's dispatch time the order cannot be shown to be a repeat, so it
        // is rejected.
        if (!known) return -1;
        dprintfx(D_ALWAYS, "Already active step %s was dispatched at %s.\n", id().chars(),
                 dispatch_time_text(active_dispatch).chars());
        // An order dispatched at 1000 is a repeat of a run dispatched at 1000 and gets 2; against
        // a run dispatched at 900 it gets -1.
        if (active_dispatch == dispatchTime) {
            dprintfx(D_ALWAYS, "Dispatch times for new request and already active step match, start order is ignored.\n");
            return 2;
        }
        dprintfx(D_ALWAYS,
                 "Dispatch times for new request and already active step DO NOT match, start order is rejected.\n");
        return -1;
    }
    machine_status->state = Status::NEW;
    // Written before the terminated directory is looked at, so the branch that ignores the order
    // has to delete it again.
    if (!saveToFile()) {
        dprintfx(D_ALWAYS, "JOB_START: %s can't write status file %s, errno = %d\n", id().chars(),
                 statusFilePath().chars(), errno);
        // What is left of the file goes, or the next order for this step would find it already
        // active.
        delete_files();
        if (StartdNode* d = node()) d->handleIOerror();
        return 0;
    }
    if (::stat(terminatedStatusFilePath().chars(), &st) == 0) {
        // The ended run is this order's own only when it was dispatched at
        // the same time: a later dispatch of the step (it was given back,
        // say when its starter died) is a new run, which the files of the
        // old one must not turn away.
        RecoveredStep ended;
        int32_t ended_dispatch = 0;
        const bool read = read_status_file(terminatedStatusFilePath(), ended);
        if (read) {
            ended_dispatch = ended.dispatchTime;
            ended.release();
        }
        // An ended file that cannot be read counts as the same run, so the order is ignored;
        // ended_here then stays 0, as there is nothing to send again.
        if (!read || ended_dispatch == dispatchTime) {
            dprintfx(D_ALWAYS,
                     "Step %s (dispatched at %s) has already terminated on this node, start order is ignored.\n",
                     id().chars(), when.chars());
            // The file just written belongs to no run and would make a later order see an active
            // step.
            delete_files();
            // Whoever repeats the order has not taken the end (it was lost
            // with a restart, or the step was dispatched again within the
            // same second): it is sent again from the file.
            ended_here = read;
            return 2;
        }
        dprintfx(D_ALWAYS, "Step %s ended on this node after its dispatch at %s; the dispatch at %s is a new run.\n",
                 id().chars(), dispatch_time_text(ended_dispatch).chars(), when.chars());
    }
    // Copies of an earlier run in the terminated directory go.
    if (StartdNode* d = node()) {
        string sid = id();
        if (::stat(terminatedStatusFilePath().chars(), &st) == 0) d->delete_status_files(sid);
    }
    return 1;
}

// ---- the start ----

int StartdStep::start_job() {
    // Returns the starter's pid, -1 when no starter could be had, and 0 when the step was refused
    // after its starter ran; that starter has then been killed here.
    StartdNode* d = node();
    if (!d) return -1;
    StarterTable& table = d->starters();
    StarterProcess* sp = table.getAvailableStarterProcess();
    // A starter that was already waiting is sent the step over its queue at the end, while a fresh
    // one has the id from exec_starter.
    const bool prestarted = sp != nullptr;
    int pid;
    if (prestarted) {
        pid = sp->assignJobStep(id());
    } else {
        sp = new StarterProcess;
        sp->checkpointEnv = stepVars() && stepVars()->checkpoint != StepVars::CHECKPOINT_NO;
        pid = sp->exec_starter(id());
        if (pid <= 0) delete sp;  // the reaper thread owns it only once spawned
    }
    dprintfx(D_STARTD, "Step %s: Got the Qwrt_starter\n", id().chars());
    displaySwitchTable();
    if (pid <= 0) return -1;
    // From here on the step counts as having a starter: the orders below test this pid, and a
    // rejection no longer gives the processors back itself.
    starter_pid.store(pid);
    dprintfx(D_ALWAYS, "JOB_START: Step %s: Starting. Starter process id = %d\n", id().chars(), pid);
    if (StartdLinuxCpuAffinity* affinity = d->cpuAffinity())
        if (affinity->enabled()) affinity->setAffinity(id().chars(), pid);
    d->process_tracking_register_job(pid);
    Flags = F_STARTED;
    if (wantsVirtualMaster()) {
        const std::string error = setupVirtualMaster();
        if (!error.empty()) {
            // The step is refused; the node is not drained for it, as it
            // would be for an I/O error: the address comes from the job,
            // and any user could drain the nodes with one.
            dprintfx(D_ALWAYS, "%s", error.c_str());
            ::kill(pid, SIGKILL);
            return 0;
        }
    }
    change_state(STEP_PENDING);
    // Set before setupWallClock, which arms nothing while start_time is 0.
    start_time = now_seconds();
    if (machine_status) machine_status->startTime = start_time;
    setupWallClock();
    // The save at admission was made before there was a starter; this one puts its pid and the new
    // flags on disk for a restart.
    if (!saveToFile()) {
        dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id().chars(), errno);
        // The rejected step does not end through step_dies: its address
        // goes now.
        if (master_vip_set) removeVirtualMaster();
        ::kill(pid, SIGKILL);
        d->handleIOerror();
        return 0;
    }
    // Queued after the save, so a step refused for its status file is not handed to the waiting
    // starter.
    if (prestarted) {
        if (MachineQueue* q = unixStreamQueue()) q->enQueue(new JobStepOutboundTransaction(this), nullptr);
    }
    return pid;
}

const char* StartdStep::rejectReason(int code) {
    // The texts are format strings: 16, 17 and 20 take the release as their one %s, and a new text
    // may hold no other conversion. A code not listed gives an empty text, which doRejectJob logs
    // without a message.
    switch (code) {
    case 1: return "Startd can't read Status File or reach the Starter.";
    case 2: return "Startd machine suspended, drained or flushed.";
    case 3: return "Startd unable to start Starter process.";
    case 4: return "Startd Class specified is not available.";
    case 5: return "Startd can't eval START expression or is false.";
    case 6: return "Startd has reached maximum Starters for this machine.";
    case 7: return "Job step killed prior to starting.";
    case 10: return "Startd could not load the adapter windows.";
    case 11: return "Startd could not unload the adapter windows.";
    case 12: return "Startd could not enable the adapter windows.";
    case 13: return "Startd could not disable the adapter windows.";
    case 14: return "Duplicate job key encountered.";
    case 15: return "Adapter usage specifed in job step specifies incorrect adapter characteristics.";
    case 16: return "The job step is a PVM job. Version %s of Queuewright does not support PVM.";
    case 17: return "The job step is an NQS job. Version %s of Queuewright for Linux does not support NQS.";
    case 20:
        return "The job step is a checkpoint job. Version %s of Queuewright for Linux does not support checkpointing "
               "on the current platform.";
    case 25:
        return "All available CPUs on this machine are currently busy. Startd is unable to allocate exclusive CPU "
               "for this job step.";
    default: return "";
    }
}

void StartdStep::report_with_step_unlocked() {
    // Entered and left with the step locked. The lock is dropped because processStatus takes it,
    // so the caller must expect the step to have changed on return.
    unlockStep();
    status_lock_.p();
    processStatus();
    status_lock_.v();
    if (StartdNode* d = node()) d->setPollCount(0);
    lockStep();
}

void StartdStep::rejectJob(int code) {
    // doRejectJob needs the step locked, since its report unlocks and locks it again.
    lockStep();
    doRejectJob(code);
    unlockStep();
}

void StartdStep::doRejectJob(int code) {
    // The processors reserved at the admission go back (a refusal for want
    // of processors reserved none).
    // Only a reservation not yet bound to a starter is given back here: a
    // bound one goes back when the step leaves the table.
    if (code != 25 && cpu_reserved && starter_pid.load() <= 0 && node()) {
        // Cleared first, so a second rejection does not give the same processors back twice.
        cpu_reserved = false;
        if (StartdLinuxCpuAffinity* affinity = node()->cpuAffinity()) affinity->releaseCpu(id().chars());
    }
    if (!isTerminated() && machine_status) {
        machine_status->state = Status::REJECTED;
        // A step of a kind this node never runs (PVM, NQS, checkpointing
        // where it is not enabled) cannot run here at any later try: the
        // rejection says so as one of a program that cannot be run here
        // (the exit status of a command not found), so that a second one
        // ends the step instead of its coming back for ever.
        if (code == 16 || code == 17 || code == 20) machine_status->exitStatus = 127 << 8;
        char text[512];
        // The release is passed for each code; a text without %s leaves the argument unused.
        std::snprintf(text, sizeof text, rejectReason(code), kRelease);
        if (text[0]) {
            StartdNode* d = node();
            const string full = (d && d->machine() ? d->machine()->name() : string()) + ": " + text;
            dprintfx(D_ALWAYS, "Job step %s is being rejected for the following reason:\n%s\n", id().chars(),
                     full.chars());
            machine_status->setMessage(full, 2);
        } else {
            dprintfx(D_ALWAYS, "Job step %s is being rejected.\n", id().chars());
        }
    }
    // Sent also for a step that had already ended, whose state and message were left alone above.
    report_with_step_unlocked();
}

// ---- status ----

int32_t StartdStep::statusCode() { return machine_status ? machine_status->state : Status::NEW; }

// A step without an entry for this machine counts as NEW here.
bool StartdStep::isTerminated() { return Status::isTerminated(statusCode()); }

void StartdStep::processStatus() {
    StartdNode* d = node();
    if (!d || !machine_status) return;
    Job* j = job();
    // A purge command that took over the step gets its reports.
    lockStep();
    // Host, port and usage are taken under one hold of the step lock, so the report is made from a
    // single state of the step.
    const string host = !purge_host.empty() ? purge_host : j ? j->scheddHost : string();
    const int32_t port = purge_port;
    // The report carries the usage and the accounting events as they stand.
    DispatchUsage* usage = dispatch_usage_->dup();
    unlockStep();
    status_code = machine_status->state;
    // Counted before the report goes out, so a ping follow-up comparing ends_reported does not
    // send the same end again while this one is on its way.
    if (machine_status->isTerminated()) ends_reported.fetch_add(1);
    // A step started down the node tree reports up the tree.
    if (sendStatusUpTheTree(*this)) {
        if (machine_status->isTerminated() && !(Flags & F_RECONSTRUCTED)) d->starters().decrShutdownActiveCount(this);
        return;
    }
    dprintfx(D_ALWAYS, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", id().chars(), host.chars());
    SendStatusOutboundTransaction* t = new SendStatusOutboundTransaction(this, usage);
    // Kept in a local, so that the removal from the table and the shutdown count go by the same
    // answer.
    const bool terminal = machine_status->isTerminated();
    // An ended step leaves the table when its report is made, not when it is delivered. A rebuilt
    // one is not removed here.
    if (!(Flags & F_RECONSTRUCTED) && terminal) d->starters().removeEntry(this);
    if (Flags & F_HIC_LIST) d->starters().removeHicEntry(this);
    if (!d->queueSchedd(host, t, port)) {
        dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id().chars(), host.chars());
    }
    // Lowered after the report was handed to the queue, so that the count does not fall while the
    // end is still unsent.
    if (terminal && !(Flags & F_RECONSTRUCTED)) d->starters().decrShutdownActiveCount(this);
}

void StartdStep::receive_status() {
    // For an ended step this branch corrects the figures and leaves the rest to step_dies; the
    // code after it is for a step still going.
    if (isTerminated()) {
        lockStep();
        // redline_cpu left this text when a hard limit was passed. The starter reports the end in
        // its own terms, which are replaced here so that the reason is not lost.
        if (!limit_message.empty() && machine_status) {
            machine_status->state = Status::LIMIT_EXCEEDED;
            machine_status->setMessage(limit_message, 2);
        }
        if (machine_status) {
            // Scaled before the comparison: the other way round, a figure that best_usage takes
            // from the daemon's own record would be scaled as well.
            scale_reported_usage(*machine_status);
            best_usage(*machine_status);
        }
        unlockStep();
        step_dies();
        return;
    }
    dprintfx(D_STARTD, "receive_status: process status\n");
    // Both states are read once, before the report, and decide all that follows even if the status
    // moves on meanwhile.
    const int32_t code = statusCode();
    const int32_t old = machine_status ? machine_status->previousState : 0;
    // The file keeps the status as it stands, before the report goes out:
    // a node daemon killed after its report and started again sends the
    // step's status on from it, never an older one.
    lockStep();
    if (!isTerminated()) saveToFile();
    unlockStep();
    // A READY after RUNNING is old news: it is not passed on.
    if (!(code == Status::READY && old == Status::RUNNING)) processStatus();
    if (StartdNode* d = node()) {
        // The change alone counts: PREEMPTED after PREEMPTED does not reach preemptEntry again,
        // and RUNNING undoes it only straight after PREEMPTED.
        if (code == Status::PREEMPTED && old != Status::PREEMPTED) d->starters().preemptEntry(this);
        else if (code == Status::RUNNING && old == Status::PREEMPTED) d->starters().unpreemptEntry(this);
    }
    lockStep();
    handle_state_change(code);
    // A preempt order that came before the step ran is carried out now.
    if (pending_preempt && code == Status::RUNNING) {
        // Cleared before the call, because preempt sets it again when it finds the step still not
        // ready.
        pending_preempt = 0;
        preempt();
    }
    unlockStep();
}

void StartdStep::scale_reported_usage(Status& st) {
    StartdNode* d = node();
    if (!d) return;
    // The status keeps microseconds while cpuscaleRusage changes a rusage64 in place, so the times
    // go through a Rusage and back.
    Rusage job, starter;
    job.set_times_us(st.jobUtime, st.jobStime);
    starter.set_times_us(st.starterUtime, st.starterStime);
    d->cpuscaleRusage(&job.total);
    d->cpuscaleRusage(&starter.total);
    st.jobUtime = job.utime_us();
    st.jobStime = job.stime_us();
    st.starterUtime = starter.utime_us();
    st.starterStime = starter.stime_us();
    const rusage64& j = job.total;
    const rusage64& t = starter.total;
    dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL,
             "STARTD: cpu usage after scaling received from starter for %s\n starter stime = %d.%06d, utime = "
             "%d.%06d\n job stime = %d.%06d, utime = %d.%06d\n",
             id().chars(), t.ru_stime.tv_sec, t.ru_stime.tv_usec, t.ru_utime.tv_sec, t.ru_utime.tv_usec,
             j.ru_stime.tv_sec, j.ru_stime.tv_usec, j.ru_utime.tv_sec, j.ru_utime.tv_usec);
}

void StartdStep::handle_state_change(int32_t code) {
    // A deferred stop is carried out at the first RUNNING report for job type 0, and already at
    // READY for the others. A step without a job counts as type 0.
    const int32_t jobType = job() ? job()->jobType : 0;
    switch (code) {
    case Status::READY:
        // A stop that found the step being ended stops it now.
        if (jobType != 0 && deferred_stop) {
            stopStepProcesses();
            ignoreWallClock();
        }
        break;
    case Status::STARTED:
    case Status::RUNNING:
        if (code == Status::RUNNING) ++running_reports;
        // A late report must not undo an order to end the step: with STEP_KILLING overwritten,
        // force_overdue_kill would no longer see it as overdue.
        if (node_state != STEP_KILLING && node_state != STEP_VACATING) change_state(STEP_RUNNING);
        if (code == Status::RUNNING && running_reports == 1 && jobType == 0 && deferred_stop) stopStepProcesses();
        // The step runs: its checkpoint interval starts (once).
        if (ckpt_limits.interval == 0) startCkptInterval();
        break;
    default: break;
    }
}

void StartdStep::validateStatus() {
    if (!machine_status) return;
    const int32_t code = machine_status->state;
    // The starter left without a final word, so one is derived: 2 becomes REJECTED, 18 becomes
    // VACATED, and a code not listed stays as it is, without a message.
    int32_t next = code;
    if (code == 1 || code == 2) next = Status::REJECTED;
    else if (code == 3 || code == 4 || code == 18) next = Status::VACATED;
    if (next == code) return;
    machine_status->previousState = code;
    machine_status->state = next;
    machine_status->setMessage(string("Starter terminated abnormally without reporting status."), 2);
}

void StartdStep::step_dies() {
    // Call this with the final state already set and the step unlocked: the accounts are closed
    // under the step lock, and the report goes out after it is released.
    lockStep();
    const int32_t code = statusCode();
    if (code == Status::COMPLETED) change_state(STEP_ENDED);
    else if (code == Status::REJECTED || code == Status::LIMIT_EXCEEDED) change_state(STEP_KILLING);
    else if (code == Status::VACATED) change_state(STEP_VACATING);
    // An end time that is already there is kept; only 0 is filled in.
    if (machine_status && machine_status->endTime == 0) machine_status->endTime = now_seconds();
    // The limits of an ended step run out no more.
    if (_soft_wall_clock_timer) _soft_wall_clock_timer->cancel();
    // This stops the timers alone. Their waiter threads stay on the events until the destructor
    // posts the deletion.
    if (_hard_wall_clock_timer) _hard_wall_clock_timer->cancel();
    stopCkptInterval();
    stopCkptTimers();
    // The order counts: the best figures are settled, then the last event is recorded, and then
    // the file is written with both.
    set_best_usage();
    last_acct_event();
    writeUsageFile();
    if (master_vip_set) removeVirtualMaster();
    unlockStep();
    processStatus();
}

// ---- the master virtual address ----

bool StartdStep::wantsVirtualMaster() {
    const StepVars* v = stepVars();
    return mode == 1 && v && (v->flags & StepVars::ckptgridJob) && !(v->flags & StepVars::mpichJob) &&
           !ckptView().ckptVip.empty();
}

namespace {

std::string internal_error(const char* reason, int line) {
    // A longer text is cut to 1023 characters. The newline belongs to it, because start_job logs
    // the result as it is.
    char text[1024];
    std::snprintf(text, sizeof text, "%s: 2512-020 Internal error: %s (file: %s line: %d).\n", "Qwrt_startd", reason,
                  "StartdStep", line);
    return text;
}

// Whether the launcher host is this node's machine.
bool launcher_here(StartdNode* d, const string& launcher) {
    return d && d->machine() && !launcher.empty() && Machine::nameCompare(d->machine()->name(), launcher) == 0;
}

}  // namespace

string StartdStep::launcherHost() {
    // The first answer found wins: the host named for the checkpoint, the submitting host for job
    // type 1, then the first named machine. Setup and removal both ask, so these fields must not
    // change while the address is set.
    if (!ckptView().prxHost.empty()) return ckptView().prxHost;
    if (Job* j = job())
        if (j->jobType == 1) return j->submitHost;
    ContextList<Status>::cursor_t c = nullptr;
    while (Status* s = machineStatus.list().next(c))
        if (!s->machineName.empty()) return s->machineName;
    return string();
}

std::string StartdStep::setupVirtualMaster() {
    static const char* const who = "void StartdStep::setupVirtualMaster()";
    const string vip = ckptView().ckptVip;
    const string launcher = launcherHost();
    dprintfx(D_JOB | D_CKPT, "%s: Master VIP is %s.\n", who, vip.chars());
    dprintfx(D_JOB | D_CKPT, "%s: PRX Hostname is %s.\n", who, launcher.chars());
    in_addr a{};
    // Anything but 1 means the text is no IPv4 address. s_addr is in network byte order, the same
    // form the removal uses.
    if (::inet_pton(AF_INET, vip.chars(), &a) != 1) return internal_error("inet_pton call failed", __LINE__);
    if (!Machine::add_aux_in_addr(launcher.chars(), a.s_addr))
        return internal_error("Cannot add address to Machine BTrees", __LINE__);
    StartdNode* d = node();
    // A node that gets here knows the address in its machine table, but the launcher's node alone
    // puts it on the host.
    if (launcher_here(d, launcher)) {
        std::string why;
        if (qwvip::add(vip.chars(), why) != 0) {
            // Takes the table entry back, since master_vip_set is still false and no later removal
            // would do it.
            Machine::remove_aux_in_addr(a.s_addr);
            dprintfx(D_ALWAYS, "%s: Cannot add the master virtual address %s of step %s to this host: %s.\n", who,
                     vip.chars(), id().chars(), why.c_str());
            return internal_error(("Cannot add the address to this host: " + why).c_str(), __LINE__);
        }
        dprintfx(D_ALWAYS, "%s: The master virtual address %s of step %s is an address of %s.\n", who, vip.chars(),
                 id().chars(), launcher.chars());
    }
    // Set once everything above worked; the refusal in start_job and step_dies go by it.
    master_vip_set = true;
    return std::string();
}

void StartdStep::removeVirtualMaster() {
    static const char* const who = "void StartdStep::removeVirtualMaster()";
    // Cleared first, so the removal is tried once, whatever fails below.
    master_vip_set = false;
    const string vip = ckptView().ckptVip;
    in_addr a{};
    if (::inet_aton(vip.chars(), &a) == 0) {
        dprintfx(D_ALWAYS, "%s: Unable to convert master virtual address \"%s\" to an in_addr.\n", who, vip.chars());
        return;
    }
    // A missing table entry is logged, and the address is still taken off the host.
    if (!Machine::remove_aux_in_addr(a.s_addr))
        dprintfx(D_ALWAYS, "%s: Unable to remove master virtual address \"%s\" from Machine BTrees.\n", who,
                 vip.chars());
    const string launcher = launcherHost();
    if (!launcher_here(node(), launcher)) return;
    std::string why;
    if (qwvip::remove(vip.chars(), why) != 0)
        dprintfx(D_ALWAYS, "%s: Unable to remove master virtual address \"%s\" from this host: %s.\n", who,
                 vip.chars(), why.c_str());
    else
        dprintfx(D_ALWAYS, "%s: The master virtual address %s of step %s is removed from %s.\n", who, vip.chars(),
                 id().chars(), launcher.chars());
}

void StartdStep::reaper(int status) {
    const int pid = starter_pid.load();
    // The low seven bits hold the signal, 0x80 the core flag and the next byte the exit code; a
    // low byte of 0x7f is a stopped process. Status 139 is signal 11 with a core file, and 256 is
    // exit code 1.
    if ((status & 0xff) != 0x7f && (status & 0x7f) != 0) {
        dprintfx(D_ALWAYS, "Starter %d died on signal %d\n", pid, status & 0x7f);
        dprintfx(D_ALWAYS, "Starter %d core file generated, coredump status = %d\n", pid, status & 0x80);
    } else {
        dprintfx(D_ALWAYS, "Starter %d exited with status %d\n", pid, (status >> 8) & 0xff);
    }
    status_lock_.p();
    // The final report was handled before the starter's exit was seen, so there is nothing left to
    // do.
    if (isTerminated()) {
        status_lock_.v();
        return;
    }
    // What the starter left of the step's program goes with it.
    if (machine_status && machine_status->taskPgid > 1) ::kill(-machine_status->taskPgid, SIGKILL);
    // The starter that died was itself the recovery starter: no further one is tried, and the step
    // ends with what validateStatus derives.
    if (Flags & F_RECOVERY) {
        lockStep();
        validateStatus();
        unlockStep();
        step_dies();
        status_lock_.v();
        return;
    }
    // Let go before the recovery, because recover_starter takes this lock itself when the spawn
    // fails.
    status_lock_.v();
    StartdNode* d = node();
    if (!d) return;
    d->starters().decrShutdownActiveCount(this);
    // Held for reading across the test and the spawn, so that no starter is made once a shutdown
    // has this lock for writing.
    read_lock(d->shutdownLock(), "void StartdStep::reaper(int)", "shutdown_lock");
    if (!d->shuttingDown()) {
        lockStep();
        recover_starter();
        unlockStep();
    }
    release_lock(d->shutdownLock(), "void StartdStep::reaper(int)", "shutdown_lock");
}

void StartdStep::recover_starter() {
    // Enter with the step locked and the status lock free. When the spawn fails, the step is
    // unlocked for step_dies and locked again before the return.
    StarterProcess* sp = new StarterProcess;
    // The step's queue and path belong to the dead starter.
    if (starter_queue_) {
        starter_queue_->rel_ref("void StartdStep::recover_starter()");
        starter_queue_ = nullptr;
    }
    // The path holds the old starter's pid; emptied, it is built anew from the new pid at the next
    // use.
    starter_path_ = string();
    const int pid = sp->exec_recover_starter(id());
    if (pid <= 0) {
        delete sp;
        status_lock_.p();
        // With no process left to report an end, the step is ended here.
        validateStatus();
        unlockStep();
        step_dies();
        lockStep();
        status_lock_.v();
        return;
    }
    starter_pid.store(pid);
    // The mark makes the next call of reaper end the step instead of spawning once more; the save
    // lets a restarted daemon know it too.
    Flags |= F_RECOVERY;
    saveToFile();
}

void StartdStep::queueDeferredStatus() {
    lockStep();
    // The lock covers this call, which makes the queue at its first use and would otherwise race
    // with another first user.
    MachineQueue* q = unixStreamQueue();
    if (q) q->enQueue(new PingOutboundTransaction(this), nullptr);
    unlockStep();
}

void StartdStep::failedRecovery() {
    // The status lock is held through step_dies, so the new state and its report stay together;
    // the step lock is dropped before, as step_dies takes it.
    status_lock_.p();
    lockStep();
    if (machine_status && !isTerminated()) {
        machine_status->previousState = machine_status->state;
        machine_status->state = Status::VACATED;
        machine_status->setMessage(string("Startd could not read Job Status File or reach the Starter."), 2);
    }
    unlockStep();
    step_dies();
    status_lock_.v();
}

// ---- orders ----

void StartdStep::kill_starter(int sig) {
    const int pid = starter_pid.load();
    // To kill, a pid of 0 or below means a process group or many processes, so it must not get
    // there.
    if (pid <= 0) return;
    dprintfx(D_ALWAYS, "kill_starter: Sending signal %d to starter %d.\n", sig, pid);
    // A root daemon signals as root: the thread may be working under a
    // user's id.
    EffectiveId root(0);
    ::kill(pid, sig);
}

void StartdStep::vacate_order(int sig) {
    dprintfx(D_ALWAYS, "Called vacate_order() for step %s.\n", id().chars());
    lockStep();
    last_vacate_signal = sig;
    // With a starter the order is no more than a signal, and the end comes later by receive_status
    // or reaper. Without one the step is made VACATED and reported here.
    if (starter_pid.load() > 0) {
        // The figures are saved before the signal so that set_best_usage can fall back on them,
        // and the state is set first because the starter may die at once.
        save_usage();
        Flags |= F_TERMINATION_SENT;
        change_state(STEP_VACATING);
        kill_starter(sig);
        unlockStep();
        return;
    }
    dprintfx(D_ALWAYS, "VACATE_JOB: no starter process active for step %s.\n", id().chars());
    if (!isTerminated() && machine_status) {
        machine_status->previousState = machine_status->state;
        machine_status->state = Status::VACATED;
    }
    unlockStep();
    status_lock_.p();
    processStatus();
    status_lock_.v();
    if (StartdNode* d = node()) d->setPollCount(0);
}

void StartdStep::ckpt_and_vacate_order() {
    dprintfx(D_ALWAYS, "Called ckpt_and_vacate_order() for step %s.\n", id().chars());
    // The signal alone asks for the checkpoint; the rest is an ordinary vacate.
    vacate_order(SIGUSR2);
}

void StartdStep::kill_job(int how) {
    lockStep();
    dprintfx(D_ALWAYS, how == 1 ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
    last_kill = how;
    if (starter_pid.load() <= 0) {
        dprintfx(D_ALWAYS, "Deleting pending job %s.\n", id().chars());
        // Nothing runs yet, so the step is rejected with reason 7 instead of being signalled. The
        // report inside gives up this lock for a while.
        doRejectJob(7);
        unlockStep();
        return;
    }
    dprintfx(D_ALWAYS, "Deleting active job %s.\n", id().chars());
    save_usage();
    Flags |= F_TERMINATION_SENT;
    change_state(STEP_KILLING);
    // The signal tells the starter which kill is meant: how 1 sends SIGINT, any other value
    // SIGQUIT.
    kill_starter(how == 1 ? SIGINT : SIGQUIT);
    unlockStep();
}

void StartdStep::hold_order(const char* called, const char* idle, int sig, int32_t state) {
    dprintfx(D_ALWAYS, "%s\n", called);
    // Without a starter the state stays as it was, so it does not claim a change that reached
    // nobody.
    if (starter_pid.load() <= 0) {
        dprintfx(D_ALWAYS, "%s\n", idle);
        return;
    }
    kill_starter(sig);
    change_state(state);
}

void StartdStep::suspend_order() {
    hold_order("Called suspend_order()", "Called suspend_order, but no starter process active", SIGUSR1,
               STEP_SUSPENDED);
    // hold_order does not tell whether it signalled, so the pid is tested again; without a starter
    // the wall clock runs on.
    if (starter_pid.load() > 0) ignoreWallClock();
    suspendCkptInterval();
}

void StartdStep::resume_order() {
    hold_order("Called resume_order()", "Called resume_order, but no starter process active", SIGCONT, STEP_RUNNING);
    // Does nothing unless the clock is stopped, so a resume without a suspend adds no pause.
    monitorWallClock();
    resumeCkptInterval();
}

int StartdStep::force_overdue_kill(int32_t now) {
    // The time must be passed, not just reached: a step in STEP_KILLING for exactly
    // kForceKillSeconds is left alone for now.
    if (node_state != STEP_KILLING || now - state_timer <= kForceKillSeconds) return 0;
    dprintfx(D_ALWAYS, "Forcing job %s\n", id().chars());
    if (starter_pid.load() <= 0) {
        dprintfx(D_ALWAYS, "Called force_job, but no starter process active\n");
        return 0;
    }
    // state_timer is not touched, so later calls send the signal again while the step is still
    // here.
    kill_starter(SIGKILL);
    return 1;
}

namespace {

// Whether an order may stop or continue the step: not once it ends.
bool in_termination(StartdStep& s) {
    // The node state is asked as well, since an order to end the step sets it well before a final
    // status comes in.
    const int32_t n = s.nodeState();
    return s.isTerminated() || n == StartdStep::STEP_KILLING || n == StartdStep::STEP_VACATING ||
           n == StartdStep::STEP_ENDED || n == StartdStep::STEP_TASKS_ENDED;
}

// Queues a header-only order to the step's starter.
void queue_to_starter(StartdStep& s, OutboundTransAction* t) {
    if (MachineQueue* q = s.unixStreamQueue()) q->enQueue(t, nullptr);
    else {
        // No queue takes the transaction over, so it is cancelled here, with a reference held
        // round the call that is then released.
        t->get_ref(nullptr);
        t->cancel();
        t->rel_ref(nullptr);
    }
}

}  // namespace

int StartdStep::preempt() {
    if (in_termination(*this)) {
        dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
                 id().chars());
        return 1;
    }
    // Too early to stop anything: the order is kept, and receive_status carries it out at a
    // RUNNING report. The caller gets 0, as for an order taken.
    if (statusCode() == Status::NEW || starter_pid.load() <= 0) {
        dprintfx(D_STARTD, "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
                 id().chars());
        pending_preempt = 1;
        return 0;
    }
    // The step's processes are stopped first and the starter is told afterwards, whatever the stop
    // gave; only the return value shows a failure.
    const rc_stop_resume rc = stop(0);
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, "Sending preempt trans to starter\n");
    queue_to_starter(*this, new PreemptOutboundTransaction());
    return rc == RC_OK ? 0 : 1;
}

int StartdStep::unpreempt() {
    if (in_termination(*this)) {
        dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
                 id().chars());
        return 1;
    }
    // The preempt was not carried out yet, so withdrawing it is enough: nothing was stopped and
    // the starter was not told.
    if (pending_preempt) {
        pending_preempt = 0;
        return 0;
    }
    const rc_stop_resume rc = resume();
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, "Sending unpreempt trans to starter\n");
    queue_to_starter(*this, new UnpreemptOutboundTransaction());
    // A step that ended meanwhile counts as no failure here, unlike in preempt.
    return rc == RC_OK || rc == RC_TERMINATED ? 0 : 1;
}

int64_t StartdStep::wallClockRun(int64_t now) const {
    if (start_time <= 0) return 0;
    // Started at 1000 with 50 seconds of earlier pauses and held since 1200, the step has run 150
    // seconds at 1300, and still 150 at 1400.
    int64_t held = wall_paused_total;
    if (wall_paused_at > 0 && now > wall_paused_at) held += now - wall_paused_at;
    const int64_t ran = now - start_time - held;
    // A system clock set back gives 0 instead of a negative time.
    return ran > 0 ? ran : 0;
}

bool StartdStep::isPrimaryNode() const {
    // The node whose entry stands first is the primary one. The wall clock is watched there alone,
    // so a limit is not reported once for each node.
    if (!machine_status) return false;
    ContextList<Status>::cursor_t c = nullptr;
    Status* first = machineStatus.list().next(c);
    return first == machine_status;
}

namespace {

// These two values go out in the code 90 request, so they cannot be renumbered on this side alone.
constexpr int kHardWallClock = 2;
constexpr int kSoftWallClock = 3;

const char* wall_clock_kind_name(int kind) {
    return kind == kSoftWallClock ? "WALL_CLOCK_LIMIT_SOFT" : kind == kHardWallClock ? "WALL_CLOCK_LIMIT_HARD" : "Unknown";
}

// -1, 0 and anything from QW_WALL_CLOCK_UNLIMITED up mean that there is no limit to watch.
bool wall_clock_set(int64_t limit) { return limit != -1 && limit > 0 && limit < QW_WALL_CLOCK_UNLIMITED; }

// The waiter's start: its argument block is {step, kind, timer, event}.
void wall_clock_waiter(void* argc, void* argv) {
    StartdStep::waitForWallClock(static_cast<int>(reinterpret_cast<intptr_t>(argc)), static_cast<char**>(argv));
}

}  // namespace

void StartdStep::setupWallClock() {
    if (!isPrimaryNode()) return;
    StepVars* v = stepVars();
    if (!v || start_time <= 0) return;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t ran = wallClockRun(now);
    if (wall_paused_at > 0)
        dprintfx(D_ALWAYS, "Step %s: its wall clock stays stopped after %lld seconds.\n", id().chars(),
                 static_cast<long long>(ran));
    auto arm = [&](int kind, int64_t limit, Timer*& timer, Event*& event, const char* text) {
        // A limit that is already armed is passed over, so a repeated call starts no second waiter
        // for it.
        if (!wall_clock_set(limit) || timer) return;
        timer = new Timer;
        event = new Event;
        // A step rebuilt after a restart has run part of its time already;
        // a limit passed meanwhile runs out at once.
        int64_t ms = (limit - ran) * 1000;
        // A limit of 3600 after 3000 seconds gives 600000 ms; after 4000 seconds it is negative
        // and becomes 1 ms.
        if (ms < 1) ms = 1;
        timer->enable(ms, *event);
        // A step held when it was rebuilt keeps its clock stopped.
        if (wall_paused_at > 0) {
            timeval tv{};
            timer->suspend(tv);
        }
        void** block = new void*[4];
        block[0] = this;
        block[1] = reinterpret_cast<void*>(static_cast<intptr_t>(kind));
        block[2] = timer;
        block[3] = event;
        dprintfx(D_STARTD, "%s", text);
        // Taken before the thread starts, since the waiter gives it back and may run at once.
        step_job_get_ref(this, "void StartdStep::setupWallClock()", __LINE__);
        const int rc = Thread::start(Thread::default_attrs, &wall_clock_waiter, reinterpret_cast<void*>(intptr_t{4}),
                                     block, 0, "StartdStep::waitForWallClock");
        // After a failed start all that was meant for the thread is taken back; the members set to
        // null keep the destructor from posting to a deleted event. A result of -99 is not handled
        // as a failure.
        if (rc < 0 && rc != -99) {
            // The limit is not watched on this node.
            step_job_rel_ref(this, "void StartdStep::setupWallClock()", __LINE__);
            delete[] block;
            timer->cancel();
            delete timer;
            delete event;
            timer = nullptr;
            event = nullptr;
        }
    };
    arm(kSoftWallClock, v->wallClockLimit.soft, _soft_wall_clock_timer, soft_wall_clock_event_,
        "getting  ref count on step for waitForWallClock \n");
    arm(kHardWallClock, v->wallClockLimit.hard, _hard_wall_clock_timer, hard_wall_clock_event_,
        "getting  ref count on step for wait for wallclock limit\n");
}

void StartdStep::waitForWallClock(int argc, char** argv) {
    void** block = reinterpret_cast<void**>(argv);
    if (argc != 4 || !block) return;
    StartdStep* step = static_cast<StartdStep*>(block[0]);
    const int kind = static_cast<int>(reinterpret_cast<intptr_t>(block[1]));
    Timer* timer = static_cast<Timer*>(block[2]);
    Event* event = static_cast<Event*>(block[3]);
    // The waiter owns the block from its start and needs it no longer once the four values are
    // copied.
    delete[] block;
    wall_clock_assert(step != nullptr, "step!=__null");
    wall_clock_assert(timer != nullptr, "timer!=__null");
    wall_clock_assert(event != nullptr, "event!=__null");
    const string id = step->id();
    dprintfx(D_STARTD, "releasing  ref count on step for waitForWallClock \n");
    // From here on only the copy of the id, the kind, the timer and the
    // event are used: the step may go at any time, posting 1 as it does.
    step_job_rel_ref(step, "static void StartdStep::waitForWallClock(int, char**)", __LINE__);
    static const char* const who = "static void StartdStep::waitForWallClock(int, char**)";
    dprintfx(D_FULLDEBUG, "%s: Waiting on %s limit\n", who, kind == kSoftWallClock ? "soft" : "hard");
    for (;;) {
        // 0 means that the time ran out, above 0 that the step goes away, and below 0 only leads
        // to another wait.
        int code = event->wait();
        // Re-armed under the event's lock, so that the next wait blocks; a
        // deletion posted meanwhile is not lost.
        event->semaphore().p();
        // When the timer gave 0 and the destructor posted 1 before this lock was had, the code
        // becomes 1 and the waiter ends.
        if (event->posted() && event->code() > 0) code = event->code();
        if (code <= 0) event->clear();
        event->semaphore().v();
        if (code > 0) {
            dprintfx(D_FULLDEBUG, "%s: %s timer for step %s is being deleted\n", who, wall_clock_kind_name(kind),
                     id.chars());
            // Cancelled before the deletes, so that no expiry is posted to an event that is gone.
            timer->cancel();
            delete timer;
            delete event;
            return;
        }
        if (code < 0) continue;
        StartdNode* d = node();
        // Running out ends nothing here: it is reported to the central manager, and the waiter
        // goes back to wait for the deletion.
        if (d) d->queueNegotiator(new StartdStepLimitOutboundTransaction(kind, id));
        dprintfx(D_DAEMON, "%s: %s exceeded for step %s\n", who, wall_clock_kind_name(kind), id.chars());
    }
}

namespace {

// Seconds left of a limit after ran seconds, narrowed to 32 bits.
int wall_clock_left(int64_t limit, int64_t ran) {
    // A limit of 3600 after 3000 seconds leaves 600; one already passed gives a negative number.
    return static_cast<int>(static_cast<int32_t>(limit) - static_cast<int32_t>(ran < INT32_MAX ? ran : INT32_MAX));
}

}  // namespace

int StartdStep::ignoreWallClock() {
    if (!isPrimaryNode() || start_time <= 0 || wall_paused_at > 0) return 0;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // This is also the mark of a stopped clock, so a second call returns 0 above and keeps the
    // first time. wallClockRun adds no pause yet, as now is the same moment.
    wall_paused_at = now;
    const StepVars* v = stepVars();
    const int64_t ran = wallClockRun(now);
    int left = 0;
    timeval tv{};
    if (_soft_wall_clock_timer && _soft_wall_clock_timer->suspend(tv) == 3 && v)
        left = wall_clock_left(v->wallClockLimit.soft, ran);
    // Written after the soft limit's value, so the hard limit's remainder is what returns when
    // both timers were stopped.
    if (_hard_wall_clock_timer && _hard_wall_clock_timer->suspend(tv) == 3 && v)
        left = wall_clock_left(v->wallClockLimit.hard, ran);
    dprintfx(D_FULLDEBUG, "Step %s: the wall clock stops after %lld seconds.\n", id().chars(),
             static_cast<long long>(ran));
    // A restarted daemon keeps the clock stopped.
    if (!isTerminated()) saveToFile();
    return left;
}

int StartdStep::monitorWallClock() {
    if (!isPrimaryNode() || wall_paused_at <= 0) return 0;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A hold from 1200 to 1300 adds 100 to the total. The mark is cleared before wallClockRun is
    // asked, or it would count this pause twice.
    if (now > wall_paused_at) wall_paused_total += now - wall_paused_at;
    wall_paused_at = 0;
    const StepVars* v = stepVars();
    const int64_t ran = wallClockRun(now);
    int left = 0;
    timeval tv{};
    if (_soft_wall_clock_timer && _soft_wall_clock_timer->resume(tv) == 1 && v)
        left = wall_clock_left(v->wallClockLimit.soft, ran);
    if (_hard_wall_clock_timer && _hard_wall_clock_timer->resume(tv) == 1 && v)
        left = wall_clock_left(v->wallClockLimit.hard, ran);
    dprintfx(D_FULLDEBUG, "Step %s: the wall clock goes on after %lld seconds.\n", id().chars(),
             static_cast<long long>(ran));
    if (!isTerminated()) saveToFile();
    return left;
}

void StartdStep::adjustWallClock(int64_t inc_sec, int inc_hard, int inc_soft) {
    dprintfx(D_FULLDEBUG, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n",
             static_cast<long long>(inc_sec), inc_hard, inc_soft);
    if (!isPrimaryNode()) return;
    StepVars* v = stepVars();
    if (!v || (!inc_hard && !inc_soft)) return;
    // A limit that is not set stays unset (an extension of -1 would make it
    // one); the sum is narrowed to 32 bits, and a limit shortened below its
    // start is passed at once.
    auto moved = [inc_sec](int64_t old) {
        if (!wall_clock_set(old)) return old;
        // 3600 and 600 give 4200, 3600 and -5000 give 1, and 2147483000 and 1000 give 2147483647.
        int64_t sum = old + inc_sec;
        if (sum > 0x7fffffff) sum = 0x7fffffff;
        if (sum < 1) sum = 1;
        return sum;
    };
    // The timer takes an int, so a change outside 32 bits is cut to the nearest end: 3000000000
    // becomes 2147483647.
    const int step_by = static_cast<int>(inc_sec > INT32_MAX ? INT32_MAX : inc_sec < INT32_MIN ? INT32_MIN : inc_sec);
    auto prolong = [&](Timer* timer, const char* name) {
        if (!timer) return;
        // A timer that ran out is not started again, although the limit itself was moved. While
        // the clock is stopped the remaining time is not held against it.
        if (timer->get_remaining_time() < 1 && wall_paused_at <= 0) {
            dprintfx(D_FULLDEBUG, "%s is already expired.\n", name);
            return;
        }
        timer->adjust(step_by);
        dprintfx(D_FULLDEBUG, "%s prolonged by %lld sec.\n", name, static_cast<long long>(inc_sec));
    };
    // Limits, timers and the saved file change under one hold of the lock, so the file matches the
    // limits in force.
    lockStep();
    if (inc_hard) {
        const int64_t old = v->wallClockLimit.hard;
        v->wallClockLimit.hard = moved(old);
        dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
                 static_cast<long long>(old), static_cast<long long>(v->wallClockLimit.hard));
        prolong(_hard_wall_clock_timer, "_hard_wall_clock_timer");
    }
    if (inc_soft) {
        const int64_t old = v->wallClockLimit.soft;
        v->wallClockLimit.soft = moved(old);
        dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
                 static_cast<long long>(old), static_cast<long long>(v->wallClockLimit.soft));
        prolong(_soft_wall_clock_timer, "_soft_wall_clock_timer");
    }
    // A restarted daemon keeps the new limits.
    saveToFile();
    unlockStep();
}

void StartdStep::redline_cpu(int type, const string& name, int64_t value, const QwLimit& limit) {
    dprintfx(D_ALWAYS, "startd: Children of starter %d exceeded the %s limit of %lld\n", starter_pid.load(), name.chars(),
             static_cast<long long>(value));
    // A hard limit ends the step: its end is reported as over the limit.
    if ((type == 0 || type == 2) && limit_message.empty()) {
        // receive_status turns the end into LIMIT_EXCEEDED when it finds this text. The first hard
        // limit passed keeps its message; a later one does not replace it.
        char text[256];
        if (type == 0)
            std::snprintf(text, sizeof text, "Step %s: %s of %lld seconds exceeded.", id().chars(),
                          limit.label1(), static_cast<long long>(value));
        else
            std::snprintf(text, sizeof text, "Step %s: %s limit: %s of %lld seconds exceeded.", id().chars(),
                          name.chars(), limit.label1(), static_cast<long long>(value));
        limit_message = text;
    }
    if (starter_pid.load() > 0) {
        save_usage();
        // A soft limit is passed on to the starter as well, but does not mark the step as being
        // ended.
        if (type == 0 || type == 2) Flags |= F_TERMINATION_SENT;
        queue_to_starter(*this, new JobLimitOutboundTransaction(this, type, limit));
        return;
    }
    dprintfx(D_ALWAYS, "redline_cpu: no starter process active for step %s.\n", id().chars());
    if (!isTerminated() && machine_status) {
        machine_status->previousState = machine_status->state;
        machine_status->state = Status::LIMIT_EXCEEDED;
        if (!limit_message.empty()) machine_status->setMessage(limit_message, 2);
    }
    // This unlocks the step and locks it again, so redline_cpu must be called with the step
    // locked.
    report_with_step_unlocked();
}

void StartdStep::best_usage(Status& st) const {
    const Rusage& job = dispatch_usage_->jobUsage;
    // User time alone decides and the system time goes with it, so both come from one measurement:
    // 5 and 1 seconds here replace 4 and 2 in the status. The starter's times are left alone.
    if (job.utime_us() > st.jobUtime) {
        st.jobUtime = job.utime_us();
        st.jobStime = job.stime_us();
    }
}

void StartdStep::update_usage(int kind, const string& name, const Rusage* starter, const Rusage* job) {
    dispatch_usage_->update_usage(kind, name, starter, job);
    // Kind 0 changes the figures in memory only; the other kinds are events and go to disk.
    if (kind == 0) return;
    // The event outlives a restart of the daemon: it is on disk before it
    // is said to be recorded.
    writeUsageFile();
    dprintfx(D_ALWAYS, "STARTD: accounting event %s of step %s recorded%s.\n", name.chars(), id().chars(),
             starter || job ? "" : " without figures");
}

int StartdStep::save_usage() {
    if (!saved_usage_) {
        saved_usage_ = new DispatchUsage;
        saved_usage_->get_ref("int StartdStep::save_usage()");
    }
    // Keeps the figures as they stand when an order or a limit reaches the step; a later call
    // overwrites them.
    saved_usage_->copyFigures(*dispatch_usage_);
    return 0;
}

void StartdStep::set_best_usage() {
    // Three records are compared: the current one, the one kept by save_usage and the starter's in
    // machine_status. With user times of 40, 50 and 45 seconds the saved one wins and is written
    // back, so status and usage agree.
    DispatchUsage& current = *dispatch_usage_;
    // Job user times are compared; the larger record is taken whole.
    if (saved_usage_ && saved_usage_->jobUsage.utime_us() > current.jobUsage.utime_us())
        current.copyFigures(*saved_usage_);
    if (machine_status && machine_status->jobUtime > current.jobUsage.utime_us()) {
        current.jobUsage.set_times_us(machine_status->jobUtime, machine_status->jobStime);
        current.starterUsage.set_times_us(machine_status->starterUtime, machine_status->starterStime);
    }
    if (!machine_status) return;
    machine_status->jobUtime = current.jobUsage.utime_us();
    machine_status->jobStime = current.jobUsage.stime_us();
    machine_status->starterUtime = current.starterUsage.utime_us();
    machine_status->starterStime = current.starterUsage.stime_us();
}

std::string StartdStep::last_event_name(int32_t state) {
    switch (state) {
    case Status::COMPLETED: return "completed";
    case Status::REJECTED: return "rejected";
    case Status::LIMIT_EXCEEDED: return "removed";
    case Status::VACATED: return "vacated";
    // A state without a word of its own is recorded by its number, so the event still has a name.
    default: return std::to_string(state);
    }
}

void StartdStep::last_acct_event() {
    const int32_t state = statusCode();
    dprintfx(D_STARTD, "LAST_EVENT: Job %s Process %d Status = %s\n", id().chars(), starter_pid.load(),
             Status::stateName(state));
    dispatch_usage_->update_event(1, string(last_event_name(state).c_str()), now_seconds());
}

int64_t StartdStep::job_cpu_seconds() const {
    const rusage64& t = dispatch_usage_->jobUsage.total;
    int64_t used = static_cast<int64_t>(t.ru_utime.tv_sec) + t.ru_stime.tv_sec;
    // 10.6 seconds of user and 5.7 of system time give 15 and one carried, so 16; the rest is
    // dropped. One carry is enough, as each part is below a second.
    if (static_cast<int64_t>(t.ru_utime.tv_usec) + t.ru_stime.tv_usec >= 1000000) ++used;
    return used + dispatch_usage_->jobUsage.ckpt_seconds;
}

Status* StartdStep::status_with_usage() const {
    if (!machine_status) return nullptr;
    // Works on a copy, so the live status keeps its own figures. The caller owns the one reference
    // and must release it; null means this machine has no entry.
    Status* copy = new Status;
    copy->get_ref("Status* StartdStep::status_with_usage() const");
    copy->copyFrom(*machine_status);
    best_usage(*copy);
    copy->attachDispatchUsage(dispatch_usage_->dup());
    return copy;
}

string StartdStep::usageFilePath() const {
    StartdNode* d = node();
    return (d ? d->executeDir() : string()) + "/job_usage." + _id;
}

int StartdStep::writeUsageFile() {
    Status* copy = status_with_usage();
    if (!copy) return 0;
    QwStream out(new MemoryFileDesc());
    out.encode();
    Element* e = copy;
    const int ok = e->route(out) && out.endofrecord(1);
    // Released before the result is tested, so that the failed way out frees the copy too.
    copy->rel_ref("int StartdStep::writeUsageFile()");
    if (!ok) return 0;
    const MemoryFileDesc* mem = static_cast<const MemoryFileDesc*>(out.file_desc());
    return replace_file(usageFilePath().chars(), mem->written());
}

int StartdStep::readUsageFile(const string& path) {
    std::vector<uint8_t> bytes;
    if (!read_file_bytes(path, bytes)) return 0;
    QwStream in(new MemoryFileDesc(bytes.data(), bytes.size()));
    in.decode();
    Element* e = nullptr;
    Status* saved = Element::route_decode(in, e) ? dynamic_cast<Status*>(e) : nullptr;
    if (!saved) {
        // The file held an element of another kind, which has no owner yet and is disposed of
        // here.
        if (e) Element::discard(e);
        dprintfx(D_ALWAYS, "STARTD: The usage file %s of step %s cannot be read; its usage starts afresh.\n",
                 path.chars(), id().chars());
        return 0;
    }
    // Gives the decoded status an owner, so that the release below frees it after its usage was
    // copied.
    saved->get_ref("int StartdStep::readUsageFile(const string&)");
    const int read = saved->dispatchUsage() ? 1 : 0;
    if (read) dispatch_usage_->copyFrom(*saved->dispatchUsage());
    saved->rel_ref("int StartdStep::readUsageFile(const string&)");
    return read;
}

void StartdStep::job_limit_check() {
    const StepVars* v = stepVars();
    if (!v) return;
    const QwLimit& cpu = v->stepCpuLimit;
    const int64_t used = job_cpu_seconds();
    // 0, negative values, INT64_MAX and QW_LIMIT_NOT_SPECIFIED all mean that there is no limit.
    auto set = [](int64_t limit) { return limit > 0 && limit != INT64_MAX && limit != QW_LIMIT_NOT_SPECIFIED; };
    if (!(Flags & F_HARD_CPU_EXCEEDED) && set(cpu.hard) && used >= cpu.hard) {
        // Set before the call, so a limit is acted on once however often the check runs. 3600
        // seconds used against a limit of 3600 already counts as exceeded.
        Flags |= F_HARD_CPU_EXCEEDED;
        redline_cpu(0, string("task cpu hard"), cpu.hard, cpu);
    }
    if (!(Flags & F_SOFT_CPU_EXCEEDED) && set(cpu.soft) && used >= cpu.soft) {
        Flags |= F_SOFT_CPU_EXCEEDED;
        redline_cpu(1, string("task cpu soft"), cpu.soft, cpu);
    }
}

// ---- files and the starter link ----

void StartdStep::delete_files() {
    // A file that is not there does no harm, as the results of the removals are not looked at.
    for (const string& path : {statusFilePath(), usageFilePath()}) {
        ::unlink(path.chars());
        ::unlink(scratch_path(path.chars()).c_str());
    }
}

void StartdStep::move_files() {
    const string from = statusFilePath();
    const string to = terminatedStatusFilePath();
    // A file that is not there is not moved, and no error; a missing
    // terminated directory is one.
    auto move = [](const string& a, const string& b) {
        if (::rename(a.chars(), b.chars()) == 0) return;
        // Kept at once, because the access call below may change errno before it is logged.
        const int err = errno;
        if (err == ENOENT && ::access(a.chars(), F_OK) != 0) return;
        dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", a.chars(), b.chars(), err);
    };
    StartdNode* d = node();
    // The usage file goes first, so that a status file seen in the terminated directory already
    // has its usage beside it.
    move(usageFilePath(), (d ? d->terminatedDir() : string()) + "/job_usage." + _id);
    move(from, to);
    // The scratch copies hold only earlier versions: removed, not moved.
    ::unlink(scratch_path(usageFilePath().chars()).c_str());
    ::unlink(scratch_path(from.chars()).c_str());
}

void StartdStep::finish() {
    // The terminated file keeps the final status, so that the end can be
    // reported again from it.
    saveToFile();
    // Moved after the save, which writes to the execute directory.
    move_files();
}

void StartdStep::reconstructed_delivered() {
    // The files of a rebuilt step stay until its report was delivered, so that a restart before
    // then can send the end again.
    if (!(Flags & F_RECONSTRUCTED)) return;
    if (StartdNode* d = node()) {
        string stepId = _id;
        d->delete_status_files(stepId);
    }
}

const string& StartdStep::starterUnixPath() {
    // Built once and kept, so it must not be asked for before starter_pid is set; recover_starter
    // empties it when the pid changes.
    if (starter_path_.empty()) {
        StartdNode* d = node();
        starter_path_ = (d ? d->commDirectory() : string()) + "/." + string(std::to_string(starter_pid.load()).c_str()) +
                        "_startd_sun";
    }
    return starter_path_;
}

int StartdStep::contact_starter() {
    StartdNode* d = node();
    const std::string path = std::string((d ? d->commDirectory() : string()).chars()) + "/." +
                             std::to_string(starter_pid.load()) + "_pos_sun";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array. A path that does not fit with its closing zero is refused,
    // since a cut one would name another socket.
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
        dprintfx(D_ALWAYS, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", id().chars(),
                 fd < 0 ? errno : ENAMETOOLONG);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        dprintfx(D_ALWAYS, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", id().chars(), errno);
        ::close(fd);
        return -1;
    }
    // The connected descriptor now belongs to the caller, who has to close it.
    return fd;
}

void StartdStep::pass_open_socket(QwStream& stream, int command) {
    const int conn = stream.get_fd();
    if (conn < 0) return;
    // The starter gets its own copy of the connection; the daemon's number
    // is then put over an ended socket, so that the daemon's connection
    // reads its end and closes quietly while the starter serves the peer.
    const int fd = ::fcntl(conn, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", id().chars(), errno);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int ended[2];
    // Once both ends are closed, the number conn refers to a socket without a peer, where a read
    // gives the end at once; the stream still owns that number.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ended) == 0) {
        ::dup3(ended[0], conn, O_CLOEXEC);
        ::close(ended[0]);
        ::close(ended[1]);
    }
    // The ways out below each close fd, the daemon's own copy of the peer's connection.
    const int sock = contact_starter();
    if (sock < 0) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", id().chars(), errno);
        ::close(fd);
        return;
    }
    // The command goes ahead of the descriptor, in the host's byte order, as both ends are on this
    // machine.
    const int32_t word = command;
    if (::write(sock, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n", id().chars(),
                 errno);
        ::close(sock);
        ::close(fd);
        return;
    }
    // Passing a descriptor gives the receiver a copy, so closing fd afterwards does not end the
    // starter's connection.
    if (!send_descriptor(sock, fd))
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n", id().chars(), errno);
    ::close(sock);
    ::close(fd);
}

MachineQueue* StartdStep::unixStreamQueue() {
    // Made at the first use with a path that holds the starter's pid. The step keeps its reference
    // until recover_starter, takeStarterQueue or the destructor ends it.
    if (!starter_queue_) {
        MachineQueueSettings qs;
        qs.retry_delay_ms = 100;
        qs.retry_delay_max_ms = 1000;
        qs.retry_limit = 20;
        qs.io_timeout_s = 30;
        starter_queue_ = new MachineQueue(starterUnixPath().chars(), SOCKET_STREAM, qs);
    }
    return starter_queue_;
}

MachineQueue* StartdStep::takeStarterQueue() {
    // The step's reference passes to the caller, and the member is cleared so that the destructor
    // does not release it again. A later unixStreamQueue makes a new queue.
    MachineQueue* q = starter_queue_;
    starter_queue_ = nullptr;
    return q;
}

void step_job_get_ref(StartdStep* step, const char* who, int line) {
    Job* job = step ? step->job() : nullptr;
    // A missing step or job is logged and not counted, here and in the release alike, so a pair of
    // calls still balances.
    if (!job) {
        dprintfx(D_LOCKING, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
                 who, line);
        return;
    }
    const int count = job->get_ref(who);
    dprintfx(D_LOCKING, "%s: Step %s reference count incremented to %d\n", who, step->id().chars(), count);
}

void step_job_rel_ref(StartdStep* step, const char* who, int line) {
    Job* job = step ? step->job() : nullptr;
    if (!job) {
        dprintfx(D_LOCKING,
                 "%s: Attempt to release a reference on a NULL step or a step with a NULL job at line %d\n", who,
                 line);
        return;
    }
    // The id is copied first: the release may delete the job and its steps.
    const string id = step->id();
    const int count = job->rel_ref(who);
    dprintfx(D_LOCKING, "%s: Step %s reference count decremented to %d\n", who, id.chars(), count);
}
