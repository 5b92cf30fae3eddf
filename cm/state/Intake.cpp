#include "state/Intake.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <typeinfo>
#include <vector>

#include "state/cmState.h"
#include "state/InOrderHelper.h"
#include "state/Outbound.h"
#include "model/RecordEnv.h"
#include "state/ports/SchedulerPort.h"
#include "state/UserQueues.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "log/LogBatch.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/StepVarsShare.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "thread/LockTrace.h"


namespace {

const char* const kReceive = "int receive_steps(cm&, QwStream&, Vector<cmJob*>&, const char*, string&)";
const char* const kProcess = "void process_received_steps(cm&, Vector<cmJob*>&)";

// The steps of a job, in list order.
std::vector<cmStep*> steps_of(Job* job) {
    std::vector<cmStep*> out;
    UiLink<JobStep>* cur = nullptr;
    while (JobStep* js = job->steps().list().next(cur)) {
        // The central manager makes its own steps: the exact type is the
        // common case and needs no search of the class tree.
        cmStep* s = typeid(*js) == typeid(cmStep) ? static_cast<cmStep*>(js) : dynamic_cast<cmStep*>(js);
        if (s) out.push_back(s);
    }
    return out;
}

// Why the configuration cannot take the job's steps; empty when it can.
// A name without a stanza of its own takes the "default" stanza of its
// type; an empty name names nothing.
// The stanzas come from a cache of the whole received list, whose jobs name
// the same few users, groups and classes again and again.
string unknown_names(cmJob* job, StepStanzaCache& stanzas) {
    // The owner's words ("Job x", "Step y") are formatted only for a name
    // that fails.
    auto check = [&stanzas](const char* what, const char* name, QW_Type type, const char* kind,
                            const char* id) -> string {
        if (!name || !*name) return string::format("%s %s names no %s", kind, id, what);
        QwConfig* known = stanzas.find(name, type);
        if (!known) return string::format("%s %s: %s %s is not known", kind, id, what, name);
        known->rel_ref(kReceive);
        return string();
    };
    string why = check("user", job->owner.chars(), QW_USER_STANZA, "Job", job->name().chars());
    if (!why.empty()) return why;
    for (cmStep* s : steps_of(job)) {
        StepVars* v = s->stepVars();
        why = check("group", v ? v->group.chars() : "", QW_GROUP_STANZA, "Step", s->id().chars());
        if (why.empty()) why = check("class", v ? v->jobClass.chars() : "", QW_CLASS_STANZA, "Step", s->id().chars());
        if (!why.empty()) return why;
    }
    return string();
}

// A step whose counts would put more tasks on one machine than any machine
// runs (or a count below 0) is refused before anything is sized from them:
// a task's instances, a node request's tasks on each of its machines, and
// the step's total tasks shared out over its least machines.
string bad_counts(cmJob* job) {
    for (cmStep* s : steps_of(job)) {
        int64_t least_machines = 0;
        if (const std::optional<StepNodeList::Plain> p = s->nodes.plain()) {
            // One node of one ordinary task, kept folded.
            if (p->min_instances < 0 || p->max_instances < 0)
                return string::format("Step %s asks for a count of machines below 0", s->id().chars());
            if (p->task_instances < 0)
                return string::format("Step %s asks for a count of tasks below 0", s->id().chars());
            if (p->task_instances > QW_MOST_TASKS_ON_A_MACHINE)
                return string::format("Step %s asks for more than %d tasks on one machine", s->id().chars(),
                                      QW_MOST_TASKS_ON_A_MACHINE);
            least_machines = p->min_instances;
        }
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* n = s->nodes.folded() ? nullptr : s->nodes.list().next(nc)) {
            if (n->minInstances() < 0 || n->maxInstances() < 0)
                return string::format("Step %s asks for a count of machines below 0", s->id().chars());
            least_machines += n->minInstances();
            int64_t on_one = 0;
            ContextList<Task>::cursor_t tc = nullptr;
            while (Task* t = n->tasks.list().next(tc)) {
                if (t->instances < 0)
                    return string::format("Step %s asks for a count of tasks below 0", s->id().chars());
                on_one += t->instances;
                if (on_one > QW_MOST_TASKS_ON_A_MACHINE)
                    return string::format("Step %s asks for more than %d tasks on one machine", s->id().chars(),
                                          QW_MOST_TASKS_ON_A_MACHINE);
            }
        }
        const StepVars* v = s->stepVars();
        const int64_t total = v ? v->taskCount : 0;
        if (total < 0) return string::format("Step %s asks for a count of tasks below 0", s->id().chars());
        const int64_t machines = least_machines > 0 ? least_machines : 1;
        if ((total + machines - 1) / machines > QW_MOST_TASKS_ON_A_MACHINE)
            return string::format("Step %s asks for %lld tasks over %lld machine(s), more than %d on one machine",
                                  s->id().chars(), static_cast<long long>(total), static_cast<long long>(machines),
                                  QW_MOST_TASKS_ON_A_MACHINE);
    }
    return string();
}

// Whether a task of the step's first node request, other than the master
// task, asks for more than one instance on each machine.
bool first_node_runs_tasks_twice(cmStep* s) {
    if (const std::optional<StepNodeList::Plain> p = s->nodes.plain()) return p->task_instances > 1;
    UiLink<Node>* first = s->nodes.list().get_head();
    if (!first || !first->elem) return false;
    UiLink<Task>* cur = nullptr;
    while (Task* t = first->elem->tasks.list().next(cur)) {
        if (t->taskType != Task::TASK_MASTER && t->instances > 1) return true;
    }
    return false;
}

void release_all(std::vector<cmJob*>& jobs, const char* label) {
    for (cmJob* j : jobs) j->rel_ref(label);
    jobs.clear();
}

}  // namespace

// The variables of the steps taken in, for the life of the process (steps
// may outlive any one process object).
StepVarsPool& shared_step_vars() {
    static StepVarsPool* pool = new StepVarsPool;
    return *pool;
}

int step_compare_qsort(const void* a, const void* b) {
    cmStep* x = *static_cast<cmStep* const*>(a);
    cmStep* y = *static_cast<cmStep* const*>(b);
    return step_compare(x, y);
}

// Steps of fast-path classes are marked as such, and the dispatch loop is
// told one arrived.  Every class a step names has a stanza (or the default
// one) by now: a job naming anything else was refused whole above.
void mark_fast_path(cmState& self, cmJob* job) {
    for (cmStep* s : steps_of(job)) {
        StepVars* v = s->stepVars();
        if (!v) continue;
        QwConfig* cls = self.config().stanza_or_default(v->jobClass, QW_CLASS_STANZA);
        if (!cls) continue;
        if (ClassStanza* c = dynamic_cast<ClassStanza*>(cls); c && c->fast_path) {
            dprintfx(D_ALWAYS, "Step %s belongs to fastpath class %s.\n", s->id().chars(), v->jobClass.chars());
            s->fast_path = true;
            self.fastpath_arrived = true;
        }
        cls->rel_ref(kReceive);
    }
}

namespace {

// Jobs of a list whose steps' variables are compared on the reading thread
// itself; those after them, on a helper beside it.
constexpr std::size_t kSharedOnTheReader = 64;

// Reads the jobs of one list up to its end marker into received (each with
// a reference, owned by sender).  0 when the list could not be read, with
// the reason; what was read stays in received for the caller to release.
// Steps of the same settings hold one record of their variables: the
// records are compared beside the reading, in the list's order, and every
// comparison is done when it answers.
int read_job_list(QwStream& stream, std::vector<cmJob*>& received, const char* sender, string& reason) {
    InOrderHelper sharing(kSharedOnTheReader);
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e) || !e) {
            dprintfx(D_ALWAYS, "Cannot receive Job from schedd\n");
            reason = "the job list could not be read";
            return 0;
        }
        if (e->type() != QW_CONTEXT || e->sub_type() != QW_JOB) {
            if (e->type() == QW_INTEGER) {
                Element::discard(e);
                return 1;
            }
            dprintfx(D_ALWAYS, "Encountered unrecognized element type attempting to receive Job from schedd\n");
            Element::discard(e);
            reason = "the job list holds an element that is not a job";
            return 0;
        }
        cmJob* job = dynamic_cast<cmJob*>(e);
        if (!job) {
            Element::discard(e);
            reason = "the job list holds an element that is not a job";
            return 0;
        }
        job->get_ref(kReceive);
        // The job belongs to the daemon that sent it.
        job->scheddHost = string(sender);
        received.push_back(job);
        // A step of one plain node keeps it folded until it is needed (no
        // other thread reaches the job yet).
        for (cmStep* s : steps_of(job)) s->nodes.fold();
        sharing.run([job] {
            for (cmStep* s : steps_of(job)) shared_step_vars().share(s);
        });
    }
}

}  // namespace

int receive_steps(cmState& self, QwStream& stream, Vector<cmJob*>& jobs, const char* sender, string& reason) {
    stream.decode();
    // Read the whole list first, holding no index lock while the peer's
    // data is read.
    std::vector<cmJob*> received;
    if (!read_job_list(stream, received, sender, reason)) {
        release_all(received, kReceive);
        return 0;
    }

    // The lines of a whole list (a restarted central manager's intake logs
    // two or more a job) are written a bufferful at a time, and flushed when
    // the list is filed.
    std::optional<LogBatch> batch(std::in_place);
    // Check the whole list before any of it is taken.
    StepStanzaCache stanzas;
    for (cmJob* job : received) {
        dprintfx(D_FULLDEBUG, "Received Job %s from schedd\n", job->name().chars());
        dprintfx(D_PERF, "@@@ JobNew jobid %s\n", job->name().chars());
        string why = unknown_names(job, stanzas);
        if (why.empty()) why = bad_counts(job);
        if (!why.empty()) {
            dprintfx(D_ALWAYS, "Job %s refused: %s.\n", job->name().chars(), why.chars());
            reason = why;
            release_all(received, kReceive);
            return 0;
        }
    }
    Machine* machine = self.env().machines->get(sender);
    if (!machine) {
        for (cmJob* job : received)
            dprintfx(D_ALWAYS, "Job %s discarded because get_machine returned NULL.\n", job->name().chars());
        release_all(received, kReceive);
        reason = "the sender is not a known machine";
        return 0;
    }

    BTreeManager<cmJob, string>& jobpath = self.env().jobpath;
    string mail_text;  // for the administrator, once the index is free again
    write_lock(jobpath.lock(), kReceive, "jobpath");
    // Room for the whole list at once: growing by the vector's small
    // increment would copy the list again every few jobs.
    const int held = jobs.size();
    if (jobs.resize(held + static_cast<int>(received.size())) >= 0) jobs.resize(held);
    for (cmJob* job : received) {
        self.request_cycle(CycleRequest::mark);
        jobs.insert(job);  // the reference taken above goes with it
        if (dprintf_flag_is_set(D_FULLDEBUG | D_JOB)) {
            dprintfx(D_FULLDEBUG | D_JOB, "Received Job %s from schedd, step count is %d \n", job->name().chars(),
                     job->steps().count());
            for (cmStep* s : steps_of(job))
                if (s->_flags != 0)
                    dprintfx(D_FULLDEBUG | D_JOB, "Step %s has _flags of %x \n", s->id().chars(), s->_flags);
        }
        string key = job->name();
        if (cmJob* known = jobpath.do_find(&key)) {
            const Job::MClusterRecord* mc = job->mclusterView();
            if (mc && mc->remote && job->queueDate != known->queueDate) {
                // Another cluster's job under the id of one queued here: the
                // scheduling daemon that sent it is told to cancel it, and
                // its entry into jobpath fails, which discards it.
                dprintfx(D_ALWAYS,
                         "Duplicate job %s is a remote job that is not the same as the job currently on the queue. "
                         "It will be discarded\n",
                         job->name().chars());
                self.outbound().remove_duplicate_remote_job(machine, job->name());
                dprintfx(D_MUSTER, "Sending RemoveDuplicateRemoteJobOutboundTransaction for job %s to schedd on machine %s\n",
                         job->name().chars(), machine->name().chars());
                job->new_job = 1;
            } else {
                dprintfx(D_ALWAYS, "Job %s already in jobpath Btree, duplicate job ignored\n", job->name().chars());
                job->new_job = 0;
            }
            known->rel_ref(kReceive);
            continue;
        }
        dprintfx(D_ALWAYS, "Job %s is to be put in jobpath Btree\n", job->name().chars());
        job->new_job = 1;
        if (self.scheduler_type() == SchedulerPort::BACKFILL) mark_fast_path(self, job);
        int version = machine->getLastKnownVersion();
        QwCluster* cl = self.cluster();
        const int32_t preemption_support = cl ? cl->PmptSupType : 0;
        if (version > 0 && version <= 89 && self.scheduler_type() == SchedulerPort::BACKFILL && preemption_support != 1) {
            string text;
            dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 30, 30,
                         "%1$s: 2544-880 Jobs have been received from machine %2$s which is using a backlevel "
                         "protocol (%3$d). All job steps received from the machine will be marked "
                         "non-preemptable.\n",
                         dprintf_command(), sender, version);
            dprintfx(D_ALWAYS, "%s\n", text.chars());
            for (cmStep* s : steps_of(job)) s->preemptable = false;
            if (mail_text.empty()) mail_text = text;
        }
    }
    release_lock(jobpath.lock(), kReceive, "jobpath");
    batch.reset();
    // The administrator hears of a back-level sender once per machine, until
    // the next reconfiguration clears the mark.
    bool mail = false;
    if (cmMachine* cmm = dynamic_cast<cmMachine*>(machine); cmm && !mail_text.empty()) {
        cmm->machine_lock.p();
        mail = !(cmm->machine_flags2 & cmMachine::BACKLEVEL_MAILED);
        cmm->machine_flags2 |= cmMachine::BACKLEVEL_MAILED;
        cmm->machine_lock.v();
    }
    machine->rel_ref(kReceive);
    if (mail) {
        self.outbound().mail_admin(string::format("%s: back-level protocol on %s", dprintf_command(), sender), mail_text);
    }
    return 1;
}

void process_received_steps(cmState& self, Vector<cmJob*>& jobs) {
    // The lines of the filing, flushed when it ends.
    LogBatch batch;
    UserKeyPass key_pass(self);
    StepStanzaCache stanzas;
    BTreeManager<cmJob, string>& jobpath = self.env().jobpath;
    for (int i = 0; i < jobs.size(); ++i) {
        cmJob* job = jobs[i];
        Machine* m = self.env().machines->get(job->scheddHost.chars());
        cmMachine* cmm = dynamic_cast<cmMachine*>(m);
        if (cmm) {
            dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", kProcess, cmm->name().chars());
            cmm->machine_lock.p();
            dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", kProcess, cmm->name().chars());
            const bool up = cmm->flag(cmMachine::SCHEDD_UP);
            dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", kProcess, cmm->name().chars());
            cmm->machine_lock.v();
            if (!up) {
                dprintfx(D_ALWAYS, "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n", kProcess,
                         cmm->name().chars(), job->name().chars());
                m->rel_ref(kProcess);
                continue;
            }
        }
        if (m) m->rel_ref(kProcess);
        if (!cmm) {
            dprintfx(D_ALWAYS, "Job %s discarded: the machine of its schedd %s is not known.\n", job->name().chars(),
                     job->scheddHost.chars());
            continue;
        }

        std::vector<cmStep*> steps = steps_of(job);
        std::qsort(steps.data(), steps.size(), sizeof(cmStep*), step_compare_qsort);
        Vector<string> ids;
        for (cmStep* s : steps) {
            s->get_ref(kProcess);
            ids.insert(s->id());
        }
        BTreeManager<cmStep, string>& steppath = self.global_steppath;

        if (job->new_job == 0) {
            for (cmStep* s : steps) {
                dprintfx(D_LOCKING, " LOCK: Requested lock for global_steppath in cm::process_received_steps (duplicate) \n");
                steppath.lock().p();
                dprintfx(D_LOCKING, " LOCK: Acquired lock for global_steppath in cm::process_received_steps (duplicate)\n");
                string key = s->id();
                cmStep* known = steppath.do_find(&key);
                steppath.lock().v();
                dprintfx(D_LOCKING, " LOCK: Released lock for global_steppath in cm::process_received_steps (duplicate) \n\n");
                if (known) {
                    update_step_queue(self, known, s);
                    known->rel_ref(kProcess);
                }
            }
            dprintfx(D_ALWAYS, " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     job->name().chars());
            for (cmStep* s : steps) s->rel_ref(kProcess);
            continue;
        }

        // A step id that is indexed already, or that the job names twice,
        // cannot be taken: the job is refused whole, so that no step of it
        // stands in for another job's step of the same id.
        string clash;
        bool twice = false;
        write_lock(steppath.lock(), kProcess, "global_steppath");
        for (size_t k = 0; k < steps.size() && clash.empty(); ++k) {
            string sid = steps[k]->id();
            if (k > 0 && steps[k - 1]->id() == sid) {
                clash = sid;
                twice = true;
            } else if (cmStep* dup = steppath.do_find(&sid)) {
                dup->rel_ref(kProcess);
                clash = sid;
            }
        }
        release_lock(steppath.lock(), kProcess, "global_steppath");
        if (!clash.empty()) {
            if (twice)
                dprintfx(D_ALWAYS, "Job %s names step %s more than once.\n", job->name().chars(), clash.chars());
            else
                dprintfx(D_ALWAYS, "Step %s already in step queue, but its job object is not found.\n", clash.chars());
            dprintfx(D_ALWAYS, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     job->name().chars());
            for (cmStep* s : steps) s->rel_ref(kProcess);
            continue;
        }

        string key = job->name();
        if (!jobpath.enqueue(job, &key)) {
            dprintfx(D_ALWAYS, "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job ignored.\n",
                     job->name().chars());
            dprintfx(D_ALWAYS, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     job->name().chars());
            for (cmStep* s : steps) s->rel_ref(kProcess);
            continue;
        }
        dprintfx(D_JOB, "Job %s added to jobpath.\n", job->name().chars());
        job->intake_hold();
        Vector<string> entered;
        for (cmStep* s : steps) {
            write_lock(steppath.lock(), kProcess, "global_steppath");
            string sid = s->id();
            if (cmStep* dup = steppath.do_find(&sid)) {
                // A step id that is indexed already (under another job)
                // cannot be taken; the step is left out.
                dup->rel_ref(kProcess);
                release_lock(steppath.lock(), kProcess, "global_steppath");
                dprintfx(D_ALWAYS, "Step %s already in step queue, but its job object is not found.\n", sid.chars());
                continue;
            }
            if (!s->initialize(&stanzas)) {
                release_lock(steppath.lock(), kProcess, "global_steppath");
                dprintfx(D_ALWAYS, "Step %s could not be initialized and is not entered.\n", sid.chars());
                continue;
            }
            // A carried dispatch is the step's own from now on: the reports
            // of a step under way name it, and a report may find the step
            // as soon as it is indexed.
            if (s->dispatch_time == 0 && s->dispatchTime != 0) s->dispatch_time = s->dispatchTime;
            steppath.do_enqueue(s, &sid);
            release_lock(steppath.lock(), kProcess, "global_steppath");
            dprintfx(D_JOB, "Step %s added to global_steppath.\n", sid.chars());
            self.recordJobKey(s);
            // A carried key in the range is held for the step from now on.
            s->job_key_held = s->jobKey >= JobKeys::FIRST_KEY && s->jobKey <= JobKeys::LAST_KEY;
            add_step_queue(self, s);
            self.request_cycle(CycleRequest::mark);
            entered.insert(sid);
        }
        job->intake_release();
        check_new_steps(self, entered);
        for (cmStep* s : steps) s->rel_ref(kProcess);
    }
}

void check_new_steps(cmState& self, Vector<string>& ids) {
    const int type = self.scheduler_type();
    if (type == SchedulerPort::API) return;
    BTreeManager<cmStep, string>& steppath = self.global_steppath;
    const char* const label = "void check_new_steps(cm&, Vector<string>&)";
    dprintfx(D_LOCKING, " LOCK: Requested lock for global_steppath in cm::check_new_steps \n");
    steppath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for global_steppath in cm::check_new_steps \n");
    for (int i = 0; i < ids.size(); ++i) {
        string key = ids[i];
        cmStep* s = steppath.do_find(&key);
        if (!s) continue;
        if (s->state != Step::IDLE && s->state != Step::HOLD) {
            s->rel_ref(label);
            continue;
        }
        dprintfx(D_FULLDEBUG, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n",
                 s->id().chars());
        s->clearMessages();
        string reasons, catalogue;
        int count = 0;
        auto fail = [&](const char* reason, int number, const char* text) {
            reasons += string(reason);
            ++count;
            string msg;
            dprintfToBuf(msg, D_NOHEADER | D_NLS, 30, number, text, dprintf_command());
            catalogue += msg;
        };
        StepVars* v = s->stepVars();
        if (!s->run_mach)
            fail("Cannot allocate storage for array of machines.\n", 1,
                 "%s: 2544-850 Cannot allocate storage for array of machines.\n");
        if (type == SchedulerPort::BACKFILL) {
            if (!v || static_cast<int32_t>(v->wallClockLimit.hard) == -1)
                fail("Wall_clock_limit not specified, but is required when using Backfill scheduler.\n", 2,
                     "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n");
        } else {
            if (s->nodes.count() > 1)
                fail("The default scheduler does not support multiple tasks per node.\n", 3,
                     "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n");
            if (first_node_runs_tasks_twice(s))
                fail("The default scheduler does not support multiple tasks per node.\n", 3,
                     "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n");
            if (s->extrasView().adapter_reqs.size() > 1)
                fail("The default scheduler does not support multiple adapter requirements.\n", 4,
                     "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n");
            if (!s->extrasView().taskGeometry.empty())
                fail("The default scheduler does not support task geometry function.\n", 21,
                     "%s: 2544-871 The default scheduler does not support task geometry function.\n");
            if (s->job() && s->job()->jobType == 1)
                fail("The default scheduler does not support interactive jobsteps.\n", 5,
                     "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n");
            if (v && v->blockingKind != 0)
                fail("The default scheduler does not support the blocking function.\n", 22,
                     "%s: 2544-872 The default scheduler does not support the blocking function.\n");
            if (s->extrasView().adapter_reqs.size() == 1 &&
                s->extrasView().adapter_reqs.front().subsystem == AdapterReq::US &&
                s->extrasView().adapter_reqs.front().instances > 1)
                fail("The default scheduler does not support adapter requests for more than one instance.\n", 28,
                     "%s: 2544-878 The default scheduler does not support adapter requests for more than one "
                     "instance.\n");
            if (v && (v->flags & StepVars::restart_on_same_nodes))
                fail("The default scheduler does not support the restart on same node option.\n", 26,
                     "%s: 2544-876 The default scheduler does not support the restart on same node option.\n");
        }
        if (count > 0) {
            dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n",
                     s->id().chars(), reasons.chars());
            s->messages(catalogue);
            Machine* schedd = s->schedd_machine;
            const int sent = self.outbound().not_run(s, schedd);
            const string host_name = schedd ? schedd->name() : string();
            const char* host = host_name.chars();
            if (sent)
                dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
                         host, s->id().chars());
            else
                dprintfx(D_ALWAYS, "No order queue to the schedd on %s: JobNotRunCommand for step %s not sent.\n",
                         host, s->id().chars());
            s->contextLock();
            self.dequeue_step(s);
            s->change_state(Step::NOTRUN);
            self.enqueue_step(s);
            s->contextUnLock();
        } else if (s->_flags & 0x10000) {
            bool listed = false;
            for (int k = 0; k < self.immediate_steps_list.size(); ++k)
                if (self.immediate_steps_list[k] == s) listed = true;
            if (!listed) {
                self.immediate_steps_list.insert(s);
                dprintfx(D_FULLDEBUG, "Added Step %s to immediate_steps_list\n", s->id().chars());
            }
        }
        s->rel_ref(label);
    }
    steppath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for global_steppath in cm::check_new_steps \n\n");
}

void cmState::enter_new_jobs() {
    const char* const fn = "void enter_new_jobs(cm&)";
    // The active scheduler takes the new jobs in.
    if (scheduler) {
        scheduler->processNewJobs(nullptr);
        return;
    }
    write_lock(new_jobs_list_lock, fn, "new_jobs_list");
    process_received_steps(*this, new_jobs_list);
    for (int i = 0; i < new_jobs_list.size(); ++i) new_jobs_list[i]->rel_ref(fn);
    new_jobs_list.clear();
    release_lock(new_jobs_list_lock, fn, "new_jobs_list");
}
