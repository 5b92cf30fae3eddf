/*
 * Answers the users' requests about steps: it sends their records back, removes them, or puts them
 * on hold and releases them. A do_command decodes its parameters, takes the requester's identity
 * and copies the lists into members that the selections read. scan_userlist and scan_cmdsteplist
 * ask the command's own check_step about each candidate, and for remove and hold that call also
 * sets the flags from which the answer is chosen. Those two change steps only between lock_queues
 * and unlock_queues, queue an order for each step with one shared OrderAcks, and wait for the
 * orders before they answer taken. Queries turn the stream to encoding, route records and close
 * with one integer.
 */
#include "model/CmClock.h"
#include "requests/UserCmd.h"
#include "requests/ClusterResources.h"
#include "requests/WholeQueueAnswer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/CentralManager.h"
#include "state/Queues.h"
#include "schedd/ScheddOrders.h"
#include "state/UserQueues.h"
#include "sched/JobStartPreempt.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "model/ClassRec.h"
#include "model/UserRec.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Security.h"
#include "daemon/NetConnection.h"
#include "daemon/NetProcess.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "record/Element.h"
#include "security/PeerCred.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "thread/Thread.h"

namespace {

const char* const kRelease = "void UserCommand::release_refs(Vector<cmStep*>*)";

// Dereferences without a test, so a request may run only while cm::thecm is set.
cm& the_cm() { return *cm::thecm; }

// An empty list matches nothing, so a query that sets a criterion's flag but sends no names for it
// selects no step.
bool in_list(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

// The steps of the step index, each with a reference, in key order.
// Every filed step with a reference; the request holds each step's job to
// its end, since encoding happens after the index lock is given up.
void snapshot_steps(std::vector<cmStep*>& out, const char* who, ScanSteps& holder) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
    SimpleVector<BT_Path::PList> path(0, 5);
    the_cm().global_steppath.scan(
        path,
        [](cmStep* s, void* a, void* h) {
            // The reference is taken inside the scan, before the pointer is stored, so the step
            // stays valid after the scan has ended. The vector and the holder come in through the
            // two untyped arguments, in the order in which they are passed below.
            s->get_ref("snapshot_steps");
            static_cast<ScanSteps*>(h)->hold_job_of(s);
            static_cast<std::vector<cmStep*>*>(a)->push_back(s);
        },
        &out, &holder);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
}

// The jobs of the step index's steps in key order, each with a reference,
// one entry for each run of steps of the same job (the steps of a job lie
// together in key order).  The job's own references keep its steps.
//
// The index is walked first for the steps' addresses alone; their records
// and their jobs' lie scattered over the heap, so each step's record and
// each job's are asked for some steps ahead of their use, all under the
// index's shared lock as one walk.
void snapshot_jobs(std::vector<Job*>& out, const char* who) {
    // Two distances are used. While step 0 is handled, the record of step 32 is asked for, and the
    // job of step 16 is read from that step's record, which in the steady run was asked for 16
    // turns earlier. A single distance would make the read of job() wait for the step's record.
    constexpr std::size_t kAhead = 16;
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
    auto& index = the_cm().global_steppath;
    SimpleVector<BT_Path::PList> path(0, 5);
    std::vector<cmStep*> steps;
    {
        // The pointers gathered in steps carry no reference, so this hold must last through the
        // second loop too, until each job has its own. Given up after the walk, it would let a
        // step go while its address is still in use.
        const BTreeManager<cmStep, string>::Hold hold(index.lock(), true);
        // The count is read under the lock: the intake changes it.
        steps.reserve(static_cast<std::size_t>(std::max(0, index.count())));
        index.do_walk(path, [&](cmStep* s) {
            steps.push_back(s);
            return true;
        });
        const std::size_t n = steps.size();
        out.reserve(out.size() + n);
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 2 * kAhead < n) __builtin_prefetch(steps[i + 2 * kAhead]);
            if (i + kAhead < n)
                if (Job* ahead = steps[i + kAhead]->job()) {
                    // The second argument asks for the line for writing, since get_ref is about to
                    // change the job.
                    __builtin_prefetch(ahead, 1);
                    __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64, 1);
                }
            Job* job = steps[i]->job();
            if (!job || (!out.empty() && out.back() == job)) continue;
            // Taken while the index is still locked; the entries in out are therefore usable after
            // the hold ends.
            job->get_ref("snapshot_jobs");
            out.push_back(job);
        }
    }
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
}

// Gives back the references that snapshot_steps took, under the same label. A step that was
// selected needs a reference of its own before this runs.
void drop_snapshot(std::vector<cmStep*>& steps) {
    for (cmStep* s : steps) s->rel_ref("snapshot_steps");
    steps.clear();
}

// A finished step: nothing more to remove or hold.
bool finished(int state) {
    // REMOVE_PENDING counts as finished, so a second cancel of a step does not queue a second
    // terminate order for it.
    return state == Step::COMPLETED || state == Step::NOTRUN || state == Step::REMOVED ||
           state == Step::REMOVE_PENDING || state == Step::CANCELED || state == Step::VACATED;
}

// Bits of a step's _flags. A step is held while any of the first three is set, together 0x1a; user
// and system hold are separate bits, so clearing one leaves the other in force.
constexpr int32_t kUserHold = 0x10;
constexpr int32_t kSystemHold = 0x8;
constexpr int32_t kReceivedSystemHold = 0x2;
// Together 0xe0; cleared as one when a released step goes back to its user's and group's queues.
constexpr int32_t kNotQueuedReasons = 0x20 | 0x40 | 0x80;

// Overwrites status with the outcome of closing the record. Call it only after the values before
// it went out, or an earlier failure would be lost.
void end_reply(QwStream& s, int32_t& status) {
    status = s.endofrecord(1);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", s.get_fd());
}

// send() sends a job's record on the reply: the record is made in memory first,
// with the reply's list settings and route flag, and its bytes then go on
// as they are (the same bytes the record would have put on the reply).  The
// locks of the job's steps are thus held while the record is made, never
// while the reply waits for a reader: a user whose listing has stopped
// reading (a pager) keeps no step locked, and no hold, cancel or dispatch
// waiting, until the write times out.
class JobRecords {
public:
    // The stream is set to encoding once, as it only ever writes into memory_.
    JobRecords() {
        record_.xdrs()->x_io = &memory_;
        record_.encode();
    }
    // memory_ is declared after record_ and is therefore destroyed first; the pointer is cleared
    // here so that record_ is not left with a dead buffer while it is destroyed.
    ~JobRecords() { record_.xdrs()->x_io = nullptr; }
    // A copied stream would still point at the memory_ of the object it was copied from.
    JobRecords(const JobRecords&) = delete;
    JobRecords& operator=(const JobRecords&) = delete;

    // Returns 0 when the record cannot be made or its bytes cannot be put on the reply. In the
    // first case nothing of the job has reached the reply. A job that routes to no bytes counts as
    // sent.
    int send(QwStream& reply, Job* job) {
        memory_.clear();
        // The settings are copied for each job, so a route flag set on the reply just before the
        // call applies to this record.
        record_.set_list_update_mode(reply.list_update_mode());
        record_.set_ownership_setting(reply.ownership_setting());
        record_.set_auxiliary_setting(reply.auxiliary_setting());
        record_.set_route_flag(reply.route_flag());
        if (!job->route(record_)) return 0;
        const std::vector<uint8_t>& bytes = memory_.bytes();
        return bytes.empty() || reply.xdrs()->x_io->put(bytes.data(), bytes.size());
    }

private:
    // One record stream and buffer serve the jobs of an answer in turn.
    QwStream record_;
    XdrMemory memory_;
};

}  // namespace

// ---- identity ----

string authenticated_requester(InboundTransAction& t) {
    // Returns the user's name, or an empty one when no identity is proved; check_permission and
    // user_is_administrator give an empty name no rights. A peer credential of the connection is
    // used without reading the stream. Otherwise, over TCP, the credential is read as the next
    // string of the request, so the parameters must be decoded before this call and the stream
    // must not yet have been turned to encoding.
    const NetConnection* c = static_cast<const NetConnection*>(t.context());
    if (!c || !c->validated) return string();
    if (c->has_peer_cred) return c->peer_cred.user;
    if (c->kind() != Socket::STREAM_INET || !t.stream()) return string();
    // Over TCP only a signed credential names a user.
    QwStream& s = *t.stream();
    s.decode();
    string text;
    if (!s.route(text)) return string();
    UserCredential cred;
    string reason;
    NetProcess* p = c->process();
    // The tests run in order: the text is parsed into cred first, and only a parsed credential is
    // verified with the cluster key, the present time and the process's list of known peer hosts.
    // The name in cred is returned only when both succeed.
    if (!p || !credential_from_text(text, cred, reason) ||
        !verify_credential(p->clusterKey(), cred, static_cast<int64_t>(cmclock::now()),
                           [p](const char* host) { return p->knownPeerHost(host) != 0; }, reason)) {
        dprintfx(D_ALWAYS, "The credential of a request from %s was refused: %s\n", c->peer_text.chars(),
                 reason.chars());
        return string();
    }
    return cred.user;
}

// Without a configured cluster nobody is an administrator, and an empty name is turned down before
// the cluster is asked.
int user_is_administrator(const string& user) {
    QwCluster* c = QwConfig::this_cluster;
    if (!c || user.empty()) return 0;
    return qw_user_is_administrator(user, nullptr, c);
}

string requester_name(const string& user, bool csvk_identity) {
    if (user.empty()) return string("(unknown)");
    return requester_text(user, csvk_identity);
}

// Allows an administrator or the owner of the step's job. The empty name is refused first, so it
// cannot match a job whose owner is empty.
int check_permission(const string& user, cmStep* step) {
    if (user.empty() || !step) return 0;
    if (user_is_administrator(user)) return 1;
    Job* job = step->job();
    return job && job->owner == user ? 1 : 0;
}

// ---- shared services ----

const std::shared_ptr<OrderAcks>& UserCommandBase::order_acks() {
    // Made at the first order and then shared by all orders of this request. orders_kept looks at
    // the pointer itself, so asking whether orders are kept does not create one.
    if (!order_acks_) order_acks_ = std::make_shared<OrderAcks>();
    return order_acks_;
}

// Returns at once when the request queued no order. Otherwise the control lock is given up and not
// taken again here, so the callers afterwards only write their answer.
bool UserCommandBase::orders_kept() {
    if (!order_acks_ || !order_acks_->any()) return true;
    // The queues' threads send the orders under the control lock.
    Thread::loseControl();
    // Well inside the commands' wait for the answer.
    constexpr int kOrdersWaitMs = 60000;
    // With the control lock still held, the sending threads could not run and this would wait out
    // the whole 60000 ms. A timeout undoes nothing: the steps keep their new state and only the
    // answer differs.
    if (order_acks_->wait_all(kOrdersWaitMs)) return true;
    dprintfx(D_ALWAYS, "The orders of the request of %s were not acknowledged by the scheduling daemon in time.\n",
             user_name.empty() ? "(unknown)" : user_name.chars());
    return false;
}

// Compares with the host of the job's scheduling daemon, not with the machines the step runs on.
// The list ends at its first empty name: with "a", "" and "b", a step from b does not pass. With a
// filter set, a step without a job does not pass either.
int UserCommandBase::passes_host_filter(cmStep* step) {
    if (!host_filter) return 1;
    Job* job = step->job();
    for (int i = 0; i < hostlist.size(); ++i) {
        if (hostlist[i].empty()) return 0;
        if (job && hostlist[i] == job->scheddHost) return 1;
    }
    return 0;
}

// step_found is cleared for each name, since the message is about that one name. any_found, which
// the answers use, is not cleared and covers the whole request.
void UserCommandBase::scan_cmdjoblist(Vector<cmStep*>* steps) {
    if (joblist.size() == 0) {
        dprintfx(D_ALWAYS, "No jobs in the joblist\n");
        return;
    }
    for (int i = 0; i < joblist.size(); ++i) {
        step_found = 0;
        string id = joblist[i];
        the_cm().scan_steps(steps, &id, this);
        if (!step_found) dprintfx(D_ALWAYS, "Job %s does not exist\n", id.chars());
    }
}

// The reference that comes with a found step passes to the list when check_step accepts the step,
// and is given back here when it does not.
void UserCommandBase::scan_cmdsteplist(Vector<cmStep*>* steps) {
    static const char* const who = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
    if (steplist.size() == 0) {
        dprintfx(D_ALWAYS, "No steps in the steplist\n");
        return;
    }
    for (int i = 0; i < steplist.size(); ++i) {
        string id = steplist[i];
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
        Semaphore& index_lock = the_cm().global_steppath.lock();
        index_lock.pr();
        cmStep* s = the_cm().global_steppath.do_find(&id);
        // Done under the index lock, so the job cannot go between the lookup and the hold on it.
        if (s) hold_job_of(s);
        index_lock.v();
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
        if (!s) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", id.chars());
            continue;
        }
        // Called after the index lock is given up, because check_step may take the step's own
        // lock.
        if (check_step(s))
            steps->insert(s);
        else
            s->rel_ref(who);
    }
}

// A step is entered once for each list entry equal to its job's owner, each time with another
// reference, so giving back one reference per entry stays balanced even when a user is named
// twice.
void UserCommandBase::scan_userlist(Vector<cmStep*>* steps) {
    static const char* const who = "void UserCommand::scan_userlist(Vector<cmStep*>*)";
    if (userlist.size() == 0) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return;
    }
    std::vector<cmStep*> all;
    snapshot_steps(all, who, *this);
    for (cmStep* s : all) {
        Job* job = s->job();
        for (int i = 0; job && i < userlist.size(); ++i) {
            if (!(userlist[i] == job->owner)) continue;
            if (check_step(s)) {
                // The list needs its own reference, as drop_snapshot below gives back the one from
                // the snapshot.
                s->get_ref(who);
                steps->insert(s);
            }
        }
    }
    drop_snapshot(all);
}

// Selects by machine rather than by owner. The list ends at its first empty name, unknown names
// are passed over, and the reference that comes with a found machine is given back even when the
// machine is not a cmMachine.
void UserCommandBase::scan_hostlist(Vector<cmStep*>* steps) {
    if (hostlist.size() == 0 || hostlist[0].empty()) {
        dprintfx(D_ALWAYS, "No hosts in the hostlist\n");
        return;
    }
    for (int i = 0; i < hostlist.size() && !hostlist[i].empty(); ++i) {
        Machine* m = the_cm().env().machines->find(hostlist[i].chars());
        if (!m) continue;
        if (cmMachine* cmm = dynamic_cast<cmMachine*>(m)) the_cm().scan_steps(steps, cmm, this);
        m->rel_ref("void UserCommand::scan_hostlist(Vector<cmStep*>*)");
    }
}

namespace {

// The steps of the snapshot whose name (the group or the class of their
// variables) is one of list's names up to the first empty one, once per
// name they match, each with a reference.
void scan_names(Vector<cmStep*>* steps, const Vector<string>& list, const char* empty, const char* who,
                ScanSteps& holder, const string& (*name_of)(StepVars*)) {
    // Unlike scan_userlist, this does not ask check_step, so step_found and the other flags stay
    // as they were. A step without variables has no name to compare and is left out.
    if (list.size() == 0 || list[0].empty()) {
        dprintfx(D_ALWAYS, "%s", empty);
        return;
    }
    std::vector<cmStep*> all;
    snapshot_steps(all, who, holder);
    for (cmStep* s : all) {
        StepVars* v = s->stepVars();
        if (!v) continue;
        for (int i = 0; i < list.size() && !list[i].empty(); ++i) {
            if (!(list[i] == name_of(v))) continue;
            s->get_ref(who);
            steps->insert(s);
        }
    }
    drop_snapshot(all);
}

// Both functions return a reference into the step's variables, valid here because the snapshot
// holds the step during the comparison.
const string& group_of(StepVars* v) { return v->group; }
const string& class_of(StepVars* v) { return v->jobClass; }

}  // namespace

void UserCommandBase::scan_grouplist(Vector<cmStep*>* steps) {
    scan_names(steps, grouplist, "No groups in the grouplist\n", "void UserCommand::scan_grouplist(Vector<cmStep*>*)",
               *this, &group_of);
}

void UserCommandBase::scan_classlist(Vector<cmStep*>* steps) {
    scan_names(steps, classlist, "No classes in the classlist\n", "void UserCommand::scan_classlist(Vector<cmStep*>*)",
               *this, &class_of);
}

// Takes the step index's lock first and the job index's second, and releases them in reverse. Code
// that needs both must keep this order, or two threads could each wait for the other. Unlike
// scan_userlist, it takes no reference for the steps it enters, so its list must not go through
// release_refs.
void UserCommandBase::scan_joblist(Vector<cmStep*>* steps) {
    cm& c = the_cm();
    dprintfx(D_LOCKING, " LOCK: Requested lock for global_steppath in UserCommand::scan_joblist\n");
    c.global_steppath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for global_steppath in UserCommand::scan_joblist\n");
    dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in UserCommand::scan_joblist\n");
    c.jobpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in UserCommand::scan_joblist\n");
    SimpleVector<BT_Path::PList> path(0, 5);
    c.jobpath.do_scan(
        path,
        [](cmJob* job, void* a, void*) {
            UiList<JobStep>::cursor_t cur = nullptr;
            for (JobStep* js = job->steps().list().next(cur); js; js = job->steps().list().next(cur))
                if (cmStep* s = dynamic_cast<cmStep*>(js)) static_cast<Vector<cmStep*>*>(a)->insert(s);
        },
        steps, nullptr);
    c.jobpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in UserCommand::scan_joblist\n");
    c.global_steppath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for global_steppath in UserCommand::scan_joblist\n\n");
}

// Sends one job record for each entry of the list, so a job with two listed steps is sent twice,
// unlike in route_joblist. status_ is cleared on failure and left alone on success.
int UserCommandBase::route_steplist(Vector<cmStep*>* steps) {
    QwStream& s = *stream_;
    JobRecords records;
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* step = (*steps)[i];
        step->contextReadLock();
        Job* job = step->job();
        s.set_route_flag(0);
        const int ok = job && records.send(s, job);
        step->contextUnLock();
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot send step %s\n", step->id().chars());
            status_ = 0;
            return 0;
        }
    }
    return 1;
}

// Sends each job once, in the order of its first step in the list. For the steps A1, B1 and A2 it
// sends job A and then job B. The ids of all chosen steps are gathered before the first record is
// made, since enableRoute tests a step against them: filled job by job, the set would still lack
// A2 when A is sent.
int UserCommandBase::route_joblist(Vector<cmStep*>* steps) {
    std::vector<Job*> jobs;
    std::unordered_set<Job*> seen;
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* s = (*steps)[i];
        routed_step_ids.insert(s->id().chars());
        Job* job = s->job();
        if (!job) continue;
        if (seen.insert(job).second) jobs.push_back(job);
    }
    QwStream& s = *stream_;
    JobRecords records;
    int ok = 1;
    for (Job* job : jobs) {
        // Must be set before send, which copies the flag from the reply into the record stream.
        s.set_route_flag(0x3100001f);
        if (!records.send(s, job)) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", job->name().chars());
            ok = 0;
            break;
        }
    }
    s.set_route_flag(0);
    status_ = ok;
    // Cleared only after the last job, as each record needs the ids while it is made.
    routed_step_ids.clear();
    return ok;
}

// Users come first, then jobs and steps, then hosts: a request that names users has its step list
// ignored. With users, jobs or steps, the host list only narrows the choice through host_filter.
// Alone it makes the choice itself, and host_filter stays 0 so that check_step does not filter a
// second time. The result is 0 only when nothing was named; a name that matches nothing still
// gives 1.
int UserCommandBase::select_named_steps(Vector<cmStep*>* steps) {
    host_filter = 0;
    if (userlist.size() > 0) {
        host_filter = hostlist.size() > 0;
        scan_userlist(steps);
    } else if (steplist.size() > 0 || joblist.size() > 0) {
        host_filter = hostlist.size() > 0;
        if (joblist.size() > 0) scan_cmdjoblist(steps);
        if (steplist.size() > 0) scan_cmdsteplist(steps);
    } else if (hostlist.size() > 0) {
        scan_hostlist(steps);
    } else {
        return 0;
    }
    return 1;
}

// Gives back one reference per entry and leaves the pointers in the list, so the list must not be
// used afterwards.
void UserCommandBase::release_refs(Vector<cmStep*>* steps) {
    for (int i = 0; i < steps->size(); ++i) (*steps)[i]->rel_ref(kRelease);
}

// The integer is 1 when the requester is an administrator and 0 otherwise, so user_name must be
// set before the call. The outcome goes into a local variable, and status_ keeps the result of the
// records sent before.
void UserCommandBase::send_ending_integer() {
    QwStream& s = *stream_;
    s.encode();
    IntegerElement admin(user_is_administrator(user_name));
    if (!admin.route(s)) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    int32_t st = 0;
    end_reply(s, st);
    if (!st) dprintfx(D_ALWAYS, "Cannot send end of record\n");
}

// ---- job query ----

int QueryJobs::enableRoute(Element* e) {
    // Elements other than steps pass. A step passes when everything was asked for or when its id
    // is among those gathered by route_joblist; the test of sub_type is what makes the cast below
    // valid.
    if (all_ || !e || e->sub_type() != QW_STEP) return 1;
    Step* s = static_cast<Step*>(e);
    return routed_step_ids.count(s->id().chars()) ? 1 : 0;
}

// Accepts every step; its work is to bring the step's wait list up to date before the step is
// sent.
int QueryJobs::check_step(cmStep* step) {
    step_found = 1;
    // A step that waits on preemptions shows the steps it waits on; the list
    // is rebuilt when the graph changed since it was last made.
    JobStartPreemptCollection* preempts = cmState::thecm ? JobStartPreemptCollection::of(*cmState::thecm) : nullptr;
    if (step && preempts && !step->not_waiting_for_preempt) {
        // The collection is locked first, for reading, and the step second, for writing, since the
        // list being rebuilt belongs to the step. Other code that takes both locks must keep this
        // order.
        preempts->lock.pr();
        step->contextLock();
        preempts->buildPreemptWaitList(step);
        step->contextUnLock();
        preempts->lock.v();
    }
    return 1;
}

// Visits the job's steps for the effect of check_step on each, and would stop at the first one
// refused.
int QueryJobs::check_job(Job* job) {
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* js = job->steps().list().next(cur); js; js = job->steps().list().next(cur)) {
        cmStep* s = dynamic_cast<cmStep*>(js);
        if (s && !check_step(s)) return 0;
    }
    return 1;
}

int QueryJobs::validateFailure() {
    dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
    send_ending_integer();
    return status_;
}

void QueryJobs::send_all_steps(int32_t code) {
    static const char* const who = "virtual void QueryJobs::do_command()";
    // Must be set before any record is made: routed_step_ids stays empty on this path, and
    // enableRoute would otherwise leave out every step.
    all_ = true;
    std::vector<Job*> jobs;
    snapshot_jobs(jobs, who);
    stream_->encode();
    // Request 147 gets its own flag: the low 24 bits of 0x31000093 are 0x93, which is 147 again,
    // the same part of the flag that do_command reads the code from.
    stream_->set_route_flag(code == 147 ? 0x31000093 : 0x3100001f);
    // Every step of every job is asked for: nothing to check.
    if (!jobs.empty()) step_found = 1;
    status_ = send_whole_queue(*stream_, jobs, whole_queue_threads());
    stream_->set_route_flag(0);
    dprintfx(D_ALWAYS, "qwq: All steps sent\n");
    send_ending_integer();
}

// Every criterion whose flag is set must hold. With the host and user flags both set, a step needs
// a listed host and a listed owner; with no flag set, any step that has a job passes.
bool QueryJobs::meets_criteria(cmStep* s) {
    Job* job = s->job();
    if (!job) return false;
    if ((request_flags & QueryParms::QUERY_HOST) && !in_list(hostlist, job->scheddHost)) return false;
    if ((request_flags & QueryParms::QUERY_USER) && !in_list(userlist, job->owner)) return false;
    if ((request_flags & QueryParms::QUERY_CLASS) && !(s->stepVars() && in_list(classlist, s->stepVars()->jobClass)))
        return false;
    if ((request_flags & QueryParms::QUERY_RESERVATION_ID) &&
        !in_list(reservation_list, s->extrasView().reservation_id))
        return false;
    // With bit 0x2000 set, only steps whose mode is 4 pass.
    return !((request_flags & 0x2000) && s->mode != 4);
}

// A top-dog query ignores the lists and the other criteria. Otherwise named jobs and steps are
// taken as they are, without meets_criteria, and only a request that names neither is matched
// against the whole index.
void QueryJobs::select_steps(Vector<cmStep*>& selected) {
    static const char* const who = "virtual void QueryJobs::do_command()";
    const bool top_dogs = (request_flags & QueryParms::QUERY_TOP_DOG) != 0;
    if (!top_dogs && (steplist.size() > 0 || joblist.size() > 0)) {
        if (joblist.size() > 0) scan_cmdjoblist(&selected);
        if (steplist.size() > 0) scan_cmdsteplist(&selected);
        return;
    }
    std::vector<cmStep*> steps;
    snapshot_steps(steps, who, *this);
    for (cmStep* s : steps) {
        if (top_dogs ? !s->topDog : !meets_criteria(s)) continue;
        if (check_step(s)) {
            s->get_ref(who);
            selected.insert(s);
        }
    }
    drop_snapshot(steps);
}

void QueryJobs::do_command() {
    dprintfx(D_PERF, "@@@ QueryJobs\n");
    // Read at the start, because the same flag is set anew for the reply.
    const int32_t code = static_cast<int32_t>(stream_->route_flag() & 0xFFFFFF);
    dprintfx(D_FULLDEBUG, code == 147 ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    Request<QueryParms> q;
    q.decode(*stream_);
    // Comes after decode, since a credential sent over TCP follows the parameters on the stream.
    user_name = authenticated_requester(*this);
    request_flags = q->flags;
    userlist = q->userList;
    hostlist = q->hostList;
    classlist = q->classList;
    steplist = q->stepList;
    joblist = q->jobList;
    reservation_list = q->reservationList;
    fields_ = q->fieldList;
    const char* peer = is_machine(machine_) ? machine_->name().chars() : "unknown";
    dprintfx(D_ALWAYS, "qwq: by %s from %s: start\n", user_name.chars(), peer);

    if (request_flags & QueryParms::QUERY_ALL) {
        send_all_steps(code);
    } else {
        Vector<cmStep*> selected(0, 64);
        select_steps(selected);
        // The stream is turned around only now, when the parameters and the identity have been
        // read and the selection is complete.
        stream_->encode();
        route_joblist(&selected);
        send_ending_integer();
        // Released last, as the records sent above are made from these steps.
        release_refs(&selected);
    }
    dprintfx(D_ALWAYS, "qwq: by %s from %s: end\n", user_name.chars(), peer);
}

// ---- machine and cluster queries ----

int QueryMachines::send_status_all(cmMachine* machine, void* query) {
    // A machine outside the host list returns 1 like one that was sent, so being filtered out is
    // not taken for a failure. Only a failed send clears status_ and returns 0.
    QueryMachines* q = static_cast<QueryMachines*>(query);
    if ((q->request_flags & QueryParms::QUERY_HOST) && !in_list(q->hostlist, machine->name())) return 1;
    if (!machine->route(*q->stream_)) {
        dprintfx(D_ALWAYS, "Cannot send machine %s\n", machine->name().chars());
        q->status_ = 0;
        return 0;
    }
    return 1;
}

void QueryMachines::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query machines command\n");
    dprintfx(D_PERF, "@@@ QueryMachines\n");
    Request<QueryParms> q;
    q.decode(*stream_);
    user_name = authenticated_requester(*this);
    hostlist = q->hostList;
    request_flags = q->flags;
    stream_->set_route_flag(0x38000020);
    stream_->encode();
    // Both kinds use the same walk. The callback looks at QUERY_HOST alone, so a request with both
    // flags set is still narrowed to the listed hosts.
    if (request_flags & (QueryParms::QUERY_ALL | QueryParms::QUERY_HOST))
        the_cm().send_status(&QueryMachines::send_status_all, this);
    else
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    // Sent for an unknown query type as well, so the requester still receives a complete reply.
    send_ending_integer();
    stream_->set_route_flag(0);
}

int QueryClusters::send_status_all(cmMachine*, void* query) {
    QueryClusters* q = static_cast<QueryClusters*>(query);
    QwCluster* c = QwConfig::this_cluster;
    // The cluster record itself does not travel; its name does.
    Element* name = Element::allocate_string(c ? c->name() : string("cluster"));
    int ok = name->route(*q->stream_);
    name->deallocate();
    // The floating resources follow the name only when the request asked for them; a requester
    // that did not ask gets the name alone.
    if (ok && q->floating) ok = send_floating_resources(*q->stream_, the_cm().env().floating);
    if (!ok) dprintfx(D_ALWAYS, "Cannot send cluster\n");
    return ok;
}

void QueryClusters::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
    dprintfx(D_PERF, "@@@ QueryClusters\n");
    Request<QueryParms> q;
    q.decode(*stream_);
    user_name = authenticated_requester(*this);
    request_flags = q->flags;
    // Must run before the status is sent, because the callback reads floating while it answers.
    for (int i = 0; i < q->fieldList.size(); ++i)
        if (q->fieldList[i] == kClusterFloatingResources) floating = true;
    stream_->set_route_flag(0x38000012);
    stream_->encode();
    if (request_flags & QueryParms::QUERY_ALL)
        cm::send_cluster_status(&QueryClusters::send_status_all, this);
    else
        dprintfx(D_ALWAYS, "Query clusters command without QUERY_ALL: nothing sent\n");
    send_ending_integer();
    stream_->set_route_flag(0);
}

// ---- remove ----

int RemoveCommand::check_step(cmStep* step) {
    // A step that the host filter turns away sets no flag, so a request whose steps are all
    // filtered out is answered as none found.
    if (!passes_host_filter(step)) return 0;
    step_found = 1;
    any_found = 1;
    permission_ok = 1;
    if (!check_permission(user_name, step)) {
        permission_ok = 0;
        dprintfx(D_ALWAYS, "User %s cannot remove step %s\n", requester_name(user_name, false).chars(),
                 step->id().chars());
        return 0;
    }
    any_permitted = 1;
    // Tested after the permission: the owner of a finished step is answered as if the removal was
    // taken, though nothing is left to do for it.
    if (finished(step->state)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().chars());
        return 0;
    }
    return 1;
}

// Called with the queues locked by do_command. The step is taken out of its queue before its state
// changes and filed again afterwards, so that it leaves under the old state and enters under the
// new one.
void RemoveCommand::process_step(cmStep* step) {
    cm& c = the_cm();
    step->contextLock();
    c.dequeue_step(step);
    change_step_state(step, Step::REMOVE_PENDING);
    c.enqueue_step(step);
    c.request_cycle(CycleRequest::mark);
    // Purged before the terminate order is queued, so the purge cannot touch that order.
    step->purgeTransActions();
    queue_step_order(new JobTerminateCommand(step, user_name, 0), step, order_acks());
    step->contextUnLock();
    dprintfx(D_FULLDEBUG, "Removed step %s, by user %s from machine %s\n", step->id().chars(), user_name.chars(),
             is_machine(machine_) ? machine_->name().chars() : "unknown");
}

void RemoveCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Remove command.\n");
    dprintfx(D_PERF, "@@@ Remove\n");
    Request<QwCancelParms> r;
    r.decode(*stream_);
    user_name = authenticated_requester(*this);
    userlist = r->userList;
    hostlist = r->hostList;
    steplist = r->stepList;
    joblist = r->jobList;
    Vector<cmStep*> selected(0, 5);
    if (!select_named_steps(&selected)) {
        dprintfx(D_ALWAYS, "Unknown remove command type.\n");
        return;
    }
    // A request that names nothing known here is not a refusal of the
    // requester: an administrator's cancel of a job that is not (or no
    // longer) here is told so, not that it may not cancel.
    int32_t answer = !any_found ? kUserCmdNoneFound : permission_ok ? kUserCmdTaken : kUserCmdRefused;
    if (!any_found)
        dprintfx(D_ALWAYS, "Remove request of %s: no step of it is known.\n",
                 user_name.empty() ? "(unknown)" : user_name.chars());
    if (selected.size() > 0) {
        cm& c = the_cm();
        lock_queues(c, "RemoveCommand::do_command");
        // A coscheduled step takes its job's other coscheduled steps along.
        check_for_coschedule_steps(&selected);
        process_step_list(&selected);
        // Unlocked before orders_kept, whose wait can last a minute and must not block the queues.
        unlock_queues(c, "RemoveCommand::do_command");
    }
    // Taken only once the scheduling daemons have the removals on disk: a
    // restart of the central manager between the two loses none.
    if (answer == kUserCmdTaken && !orders_kept()) answer = kUserCmdNotKept;
    stream_->encode();
    status_ = xdr_int(stream_->xdrs(), &answer);
    // The record is closed only when the integer went out; otherwise status_ keeps the failure.
    if (status_) end_reply(*stream_, status_);
}

// ---- hold ----

HoldCommand::~HoldCommand() {
    // Standing in the destructor, this runs for every hold request, whichever way do_command
    // returned.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

int HoldCommand::check_step(cmStep* step) {
    if (!passes_host_filter(step)) return 0;
    step_found = 1;
    any_found = 1;
    if (cmd_type != 2 && !check_permission(user_name, step)) {
        dprintfx(D_ALWAYS, "User %s cannot hold or release step %s\n", requester_name(user_name, true).chars(),
                 step->id().chars());
        return 0;
    }
    // Set before the state is looked at, so a requester whose own steps are all finished or
    // already held is not told that the request was refused.
    any_permitted = 1;
    int r = 1;
    // Held to the end of the checks. The branches therefore set r and do not return, so that the
    // one unlock below is always reached.
    step->contextReadLock();
    const int32_t flags = step->_flags;
    const int state = step->state;
    if (finished(state)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().chars());
        r = 0;
    } else if (request_flags == QW_HOLD_RELEASE || request_flags == QW_HOLD_RELEASE_RECEIVED) {
        // A release needs some hold to lift, and a step under system hold alone needs an
        // administrator. With flags 0x18, user and system hold, an ordinary owner passes, but
        // process_step then lifts only 0x10 and the step stays held by 0x8.
        if (!(flags & (kUserHold | kSystemHold | kReceivedSystemHold))) {
            dprintfx(D_ALWAYS, "Step %s not on hold\n", step->id().chars());
            r = 0;
        } else if ((flags & (kSystemHold | kReceivedSystemHold)) && !(flags & kUserHold) &&
                   !user_is_administrator(user_name)) {
            dprintfx(D_ALWAYS, "User %s cannot release step %s from system hold\n", user_name.chars(),
                     step->id().chars());
            r = 0;
        }
    } else {
        // Only a message: such a step still goes on to the tests below and can receive its hold
        // flag now.
        if (state == Step::PENDING || state == Step::RUNNING || state == Step::STARTING || state == Step::VACATE_PENDING)
            dprintfx(D_ALWAYS, "Step %s will be held when next idle\n", step->id().chars());
        // A repeated hold is turned away, which keeps the start time of the first one and with it
        // the whole span that a release adds to userHoldTime.
        if (request_flags == QW_HOLD_USER && (flags & kUserHold)) {
            dprintfx(D_ALWAYS, "Step %s already on user hold\n", step->id().chars());
            r = 0;
        } else if (request_flags == QW_HOLD_SYSTEM && (flags & kSystemHold)) {
            dprintfx(D_ALWAYS, "Step %s already on system hold\n", step->id().chars());
            r = 0;
        }
    }
    step->contextUnLock();
    return r;
}

void HoldCommand::process_step(cmStep* step) {
    cm& c = the_cm();
    step->contextLock();
    const int32_t now = cmclock::now();
    // Out of its queue before flags and priority change, and filed again by enqueue_step below
    // once they are settled.
    c.dequeue_step(step);
    bool user_released = false;
    switch (request_flags) {
        case QW_HOLD_USER:
            step->_flags |= kUserHold;
            step->userHoldStart = now;
            break;
        case QW_HOLD_SYSTEM:
            step->_flags |= kSystemHold;
            step->systemHoldStart = now;
            break;
        case QW_HOLD_RELEASE_RECEIVED:
            if (cmd_type == 2) step->_flags &= ~kReceivedSystemHold;
            break;
        default:
            // One release lifts one kind. For an administrator and a step with flags 0x18, the
            // first release clears the system holds and leaves 0x10; a second one clears the user
            // hold. Any other requester reaches only the user hold.
            if (user_is_administrator(user_name) && (step->_flags & (kSystemHold | kReceivedSystemHold))) {
                step->_flags &= ~(kSystemHold | kReceivedSystemHold);
                step->systemHoldStart = 0;
            } else if (step->_flags & kUserHold) {
                step->_flags &= ~kUserHold;
                // Adds the span just ended to the earlier ones: a hold set at 1000 and released at
                // 1600 adds 600. The start is then cleared.
                step->userHoldTime += now - step->userHoldStart;
                step->userHoldStart = 0;
                user_released = true;
            }
            break;
    }
    // Computed from the flags as they now stand, so a step released from one hold but still under
    // another does not go back to the queued trees.
    const bool held = (step->_flags & (kUserHold | kSystemHold | kReceivedSystemHold)) != 0;
    AuxClassRec* uc = step->uclass_rec;
    AuxClassRec* gc = step->gclass_rec;
    if (!held && step->state == Step::IDLE && request_flags >= QW_HOLD_RELEASE) {
        // Back from the not-queued trees onto the user's and group's queues.
        if (uc) uc->notqueued.remove(step);
        if (gc) gc->notqueued.remove(step);
        step->_flags &= ~kNotQueuedReasons;
        // Only the branch that changes userHoldTime sets this, so only then is the priority worked
        // out again.
        if (user_released) {
            const int prio = step->calculate_sysprio();
            if (prio != step->sysprio) {
                // prev_q_sysprio moves only when q_sysprio really changes. With q_sysprio 50 and a
                // new priority of 60, it becomes 50 and q_sysprio 60; were q_sysprio already 60,
                // the earlier value would be kept.
                if (step->q_sysprio != prio) {
                    step->prev_q_sysprio = step->q_sysprio;
                    step->q_sysprio = prio;
                }
                step->sysprio = prio;
                dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", step->id().chars(), prio);
            }
        }
        add_to_user(c, step);
    }
    c.enqueue_step(step);
    // The state is read after enqueue_step has filed the step. The test for membership limits the
    // move to a step that still lies in a queued tree, so one already among the not-queued is not
    // added again.
    if (step->state == Step::HOLD && ((uc && uc->queue.contains(step)) || (gc && gc->queue.contains(step)))) {
        // A step that goes on hold leaves the queued trees of its user and
        // group for their not-queued ones.
        if (uc) uc->queue.remove(step);
        if (gc) gc->queue.remove(step);
        add_to_user(c, step);
    }
    c.request_cycle(CycleRequest::mark);
    // Queued last, with the step still locked, so the order is made from the final flags.
    queue_step_order(new JobFlagsCommand(step), step, order_acks());
    step->contextUnLock();
}

void HoldCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Hold command\n");
    dprintfx(D_PERF, "@@@ Hold\n");
    Request<QwHoldParms> r;
    r.decode(*stream_);
    user_name = authenticated_requester(*this);
    // The cast lets one comparison reject both ends: a holdType of -1 becomes 4294967295 and fails
    // the test like 4 does.
    const uint32_t type = static_cast<uint32_t>(r->holdType);
    if (type > 3) {
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        return;
    }
    cmd_type = r->cmdType;
    // Decided for the request as a whole, before any step is looked up, because the right to a
    // system hold does not depend on who owns the steps.
    if (type == QW_HOLD_SYSTEM && !user_is_administrator(user_name)) {
        dprintfx(D_ALWAYS, "User %s cannot place steps in system hold\n", requester_name(user_name, true).chars());
        // The requester learns of the refusal.
        stream_->encode();
        int32_t refused = -1;
        status_ = xdr_int(stream_->xdrs(), &refused);
        if (status_) end_reply(*stream_, status_);
        return;
    }
    userlist = r->userList;
    hostlist = r->hostList;
    steplist = r->stepList;
    joblist = r->jobList;
    request_flags = static_cast<int>(type);
    Vector<cmStep*> selected(0, 5);
    const int named = select_named_steps(&selected);
    // The answer follows the selection, before any step changes: a request
    // whose steps all belong to others is refused, one that names nothing
    // known here says so; neither changes anything.
    int32_t answer = kUserCmdTaken;
    if (named && !any_found) {
        answer = kUserCmdNoneFound;
        dprintfx(D_ALWAYS, "Hold request of %s: no step of it is known.\n",
                 user_name.empty() ? "(unknown)" : user_name.chars());
    } else if (named && !any_permitted) {
        answer = kUserCmdRefused;
    }
    if (!named) dprintfx(D_ALWAYS, "Unknown hold command type\n");
    // These steps do not reach process_step_list, so the references taken by the selection are
    // given back here.
    if (named && answer != kUserCmdTaken) release_refs(&selected);
    if (named && answer == kUserCmdTaken) {
        cm& c = the_cm();
        lock_queues(c, "HoldCommand::do_command");
        // A coscheduled step takes its job's other coscheduled steps along.
        check_for_coschedule_steps(&selected);
        process_step_list(&selected);
        unlock_queues(c, "HoldCommand::do_command");
        // Taken only once the scheduling daemons have the holds and
        // releases on disk.
        if (!orders_kept()) answer = kUserCmdNotKept;
    }
    stream_->encode();
    status_ = xdr_int(stream_->xdrs(), &answer);
    if (status_) end_reply(*stream_, status_);
}
