// Qwrt_schedd, the scheduling daemon: it takes users' jobs, keeps them in
// its journal until they end, hands them to the central manager and answers
// the central manager's orders for them.
//
// - Submissions (SUBMIT_JOB_COMMAND, submit/Submit.h) come over the Unix
//   socket "schedd_stream" in the communication directory, where the kernel
//   names the submitting user, or over the stream port from a peer holding
//   the cluster key, with a signed user credential.  The daemon parses the
//   job command file itself (run as root, it also has the file of any other
//   user of this machine parsed under that user's identity by qwuserproxy,
//   and takes the job only when that parse agrees), numbers the job
//   "<host>.<n>", appends it to the journal and answers only once the
//   journal is on disk.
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
// - Orders from the central manager: start (3), not run (65: the step ends
//   Not Run, and a job whose steps have all ended leaves), priority (5),
//   flags (4), machines down (2), terminate (133), the resynchronisation
//   (25, 118, 131), preempt (95), resume (96) and the move of a job that
//   has not started to another cluster (143, JobMove.cpp: the job leaves
//   this queue only once the other cluster's scheduling daemon has it in
//   its journal, handed over with 144).
// - The reservations the central manager hands this daemon (124) and their
//   removal (125), and the reservation each of its steps is bound to (126),
//   are journaled ('R', 'X' and 'B' records) before they are acknowledged;
//   a restarted daemon knows them again, and the reservation exchange (131)
//   gives them back to a central manager that restarted.  A job built from
//   the journal carries its steps' bindings.
// - Control requests (MASTER_CONTROL_COMMAND, cmd/Control.h) from qwctl or
//   the master: drain (no new jobs are taken) and resume.
// - A start order is written to the journal ('D' record) before it is
//   acknowledged and then forwarded to the node daemon of each of the
//   step's machines (StepRoad.h); the nodes' status reports become the step
//   reports to the central manager, and a step's end is journaled before
//   the node's report is acknowledged.  A step whose node refuses it or
//   cannot be reached is given back to the central manager (rejected), its
//   other machines told to kill it first.  After a restart the steps that
//   were running are known again and their start orders repeated (a node
//   answers a repeat of an order it holds with 2), so no step is started
//   twice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CkptRequests.h"
#include "FairShareUsage.h"
#include "Journal.h"
#include "StepMails.h"
#include "acct/History.h"
#include "daemon/NetProcess.h"
#include "model/Usage.h"
#include "submit/Submit.h"

class Job;
class MachineQueue;
class QwStream;
class CkptUpdateData;
class DispatchUsage;
class Status;
class Step;
struct JobRecord;

// What the node daemons reported of a job's use of their machines, summed
// over the runs of its steps that ended: the job's CPU in microseconds and
// the accounting events, each "name@time", in the order they came.
struct JobUsage {
    int64_t utime = 0, stime = 0;
    std::vector<std::string> events;
};

// A change the central manager made to a queued step (a modify request,
// 'C' record): the step's index, the kind with its flag bits, and the
// value (a number, or the text of a text kind).
struct StepChange {
    int32_t step = 0;
    int32_t kind = 0;
    int64_t number = 0;
    std::string text;
};
// The kinds of the central manager's step orders kept as changes: the
// user's priority (order 5) and the hold and favour flags (order 4, the
// bits kStepFlagsSent).  They lie outside the modify kinds.
constexpr int32_t kStepPriorityChange = 0x801;
constexpr int32_t kStepFlagsChange = 0x802;
constexpr int32_t kStepFlagsSent = 0x1ffd01f;
std::string encode_change_record(int32_t number, const StepChange& c);
int decode_change_record(const std::string& payload, int32_t& number, StepChange& c);
// Applies a change to a step built from the job command file.
void apply_step_change(Step* step, const StepChange& c);

// What a queued job gathers only once it is under way, changed, bound or
// taken over: most queued jobs never have any of it, so it is made when
// first written.
struct QueuedJobDetails {
    JobUsage usage;
    // The reservation of each step the central manager bound or unbound
    // (step index -> reservation id, empty after an unbind).
    std::map<int32_t, std::string> bindings;
    // The changes made to its steps since it was submitted, in order.
    std::vector<StepChange> changes;
    // Per step, its part of the history record so far (how it ended, its
    // runs' machines and use); journaled ('A') as each run ends.  Empty
    // until a step's history is first written, then one per step.
    std::vector<qwacct::StepHistory> steps;
    // A job taken over from another daemon's spool: the identifier it had
    // there, which it keeps.
    std::string spool_id;
};

// One job of the queue, as little as the daemon keeps in memory; the rest
// stays in the journal at offset.
struct QueuedJob {
    int32_t number = 0;
    uint32_t uid = 0;
    int32_t queue_date = 0;
    uint8_t cm_state = 0;     // 0 not yet taken by the central manager, 1 taken, 2 refused
    // Whether its job command file names a notification: only then may a
    // step of it be mailed (a job without one is never read for it).
    bool may_mail = false;
    uint64_t offset = 0;
    std::string step_states;  // one Step::state_code per step

    QueuedJob() = default;
    QueuedJob(const QueuedJob& o);
    QueuedJob& operator=(const QueuedJob& o);
    QueuedJob(QueuedJob&&) noexcept = default;
    QueuedJob& operator=(QueuedJob&&) noexcept = default;

    // The job as its record gives it: every step idle, nothing gathered.
    static QueuedJob from_record(const JobRecord& r, uint64_t offset);

    // The owner's name: one text for every job of the same owner, shared
    // by the whole process and never changed.
    const std::string& owner() const { return *owner_; }
    void set_owner(const std::string& owner);

    // The job's identifier: "<host>.<number>", with host this daemon's, or
    // for a job taken over from another daemon's spool, the identifier it
    // had there.
    std::string id_on(const std::string& host) const;
    const std::string& spool_id() const;
    void set_spool_id(const std::string& id);

    // What the job gathered; null while it gathered nothing.
    const QueuedJobDetails* details() const { return details_.get(); }
    // The same, made empty when the job has none yet, for a change.
    QueuedJobDetails& details_for_change();
    // The history of step i so far (null when the step's history was never
    // written: as it was queued), and for a change, with one history made
    // per step when the job had none (null only when i is no step).
    const qwacct::StepHistory* step_history(std::size_t i) const;
    qwacct::StepHistory* step_history_for_change(std::size_t i);

private:
    const std::string* owner_ = &empty_;
    std::unique_ptr<QueuedJobDetails> details_;
    static const std::string empty_;
};

// One switch table of a run as the central manager's start order gave it:
// the windows a machine's adapter holds for the step's tasks under a
// protocol (-1: a window the node's adapter picks when it loads it).
struct RunSwitchTable {
    std::string machine, adapter, protocol;
    std::vector<int32_t> windows;
};
// What the central manager's start order gives a run besides its machines,
// kept for the start order the nodes get: the switch tables and the
// launcher host of a checkpoint-grid step (its host, adapter, network and
// physical network; empty when the order names none).
struct RunOrderTexts {
    std::vector<RunSwitchTable> switch_tables;
    std::vector<std::string> launcher;
    bool empty() const { return switch_tables.empty() && launcher.empty(); }
};

// A step started on its machines, from the start order until its end.
struct StepRun {
    int32_t dispatch = 0;
    int32_t job_key = -1;
    std::vector<std::string> machines;
    // Each machine's own task count where the placement gave one (blocking,
    // packing); empty otherwise.
    std::vector<int32_t> tasks;
    RunOrderTexts order;
    // Per machine: 0 while its start order is unanswered, else the node's
    // latest Status code (a refusal or an unreachable node counts as
    // rejected).
    std::vector<int32_t> node_state;
    std::vector<int32_t> exit_status;
    bool starting_reported = false, started_reported = false;
    bool kill_sent = false;
    // The run's end has been taken (settle): another terminal report of a
    // machine, however close behind, ends nothing again.
    bool end_taken = false;
    int terminate_mode = -1;  // -1 none; 0 remove, else vacate
    std::string rejecting;     // the first machine that refused
    std::string removed_by;    // who the terminate order names
    // Why it refused (the node's message), and whether the step's program
    // cannot be run there (1) rather than the node refusing the step (0).
    std::string reject_reason;
    int32_t reject_cause = 0;
    // The limit a node ended it at, as the node's message names it.
    std::string limit_reason;
    // The central manager's last preemption order: 0 none, 1 preempt (95),
    // 2 resume (96); and whether the step was reported preempted (98) and
    // not yet resumed (99).
    int preempt_order = 0;
    bool preempted_reported = false;
    // Per machine: the latest usage its node reported (sized on the first
    // report): the job's and the starter's CPU in microseconds and the
    // accounting events there.
    struct NodeUsage {
        bool reported = false;
        int64_t job_utime = 0, job_stime = 0, starter_utime = 0, starter_stime = 0;
        std::vector<std::string> events;
        // The whole figures, as a job query shows them.
        rusage64 job_figures{}, starter_figures{};
    };
    std::vector<NodeUsage> usage;
    // The step's checkpoints as its primary node reported them: one under
    // way (and when it began), the last one that ended (its start and end
    // time) and the last one that could not start.
    bool ckpt_in_progress = false;
    int32_t ckpt_start = 0, ckpt_good_start = 0, ckpt_good_end = 0, ckpt_failed = 0;
    // The step's group, whom its fair-share use counts for besides its
    // job's owner (empty for a run recovered from the journal until it is
    // looked up).
    std::string group;
};

// An 'M' record: what the central manager decided for a running step, or
// what was reported of it, kept so that a restart carries it on.
struct RunMark {
    enum Kind : int32_t {
        TERMINATE = 1,
        PREEMPT_ORDER = 2,
        PREEMPTED = 3,
        CKPT_START = 4,     // value: the time the checkpoint began
        CKPT_END = 5,       // value: the time it ended (after its CKPT_START)
        CKPT_FAILED = 6     // value: the time the failure was reported
    };
    int32_t number = 0, step = 0, dispatch = 0, kind = 0, value = 0;
};
std::string encode_run_mark(const RunMark& m);
int decode_run_mark(const std::string& payload, RunMark& m);
// Applies a mark to the run it belongs to (same dispatch); 0 when it does
// not belong to it.
int apply_run_mark(const RunMark& m, StepRun& run);

// A 'D' record: a step's dispatch (machines) or its new state (no
// machines).
struct DispatchRecord {
    int32_t number = 0, step = 0, dispatch = 0, state = 0, job_key = -1;
    std::vector<std::string> machines;
    // Each machine's task count, where the placement gave one; empty
    // otherwise (and in the records written before there were counts).
    std::vector<int32_t> tasks;
    // The switch tables and launcher of the order; empty in the records
    // written before they were kept.
    RunOrderTexts order;
};
// The machines of a step's machine-status list, each once, in order,
// their task counts where the list gives them, and the step's switch
// tables and launcher host.
class Step;
void dispatch_machines(Step& step, DispatchRecord& d);
// Puts a run's switch tables and launcher host into its step.
void put_order_texts(Step& step, const RunOrderTexts& order);
std::string encode_dispatch_record(const DispatchRecord& r);
// Whether a step in this state has ended for good.
bool step_has_ended(int state);
// An 'E' record: the job's number, the state it ended in and its history
// line (so that a line a crash cut off can be written at start-up; empty
// for a job that left for another daemon's spool, which writes no line).
std::string encode_end_record(int32_t number, int32_t state, const std::string& line);
int decode_dispatch_record(const std::string& payload, DispatchRecord& r);

// The payload of a job record.
struct JobRecord {
    int32_t number = 0;
    uint32_t uid = 0;
    int32_t queue_date = 0;
    int32_t steps = 0;
    std::string owner, file_name, initial_dir, text;
    // A job moved here from another cluster: "<cluster>/<job id>" there
    // (empty for a job submitted here).
    std::string origin;
    // A job taken over from another scheduling daemon's spool: the
    // identifier it keeps (empty for a job submitted here).
    std::string spool_id;
    // A job submitted on another cluster of the multicluster: that
    // cluster, the user who submitted it there, what the user asked for
    // (the words of qwsubmit -X) and the scheduling daemon that sent it
    // (all empty for a job of this cluster).
    std::string mc_submitting_cluster, mc_submitting_user, mc_requested, mc_sending_schedd;
};
std::string encode_job_record(const JobRecord& r);
// 1 when payload is a whole job record (also the job record inside a
// taken-over job's record, 'S').
int decode_job_record(const std::string& payload, JobRecord& r);

// A job taken over from another daemon's spool, as one record ('S'), so
// that it is in the journal whole or not at all: its job record (with its
// spool_id) and the records of its steps' states, changes, bindings and
// history, all under this daemon's number for the job.
std::string encode_taken_job(const std::string& job_record, const std::vector<std::string>& step_records);
// 1 with the parts of a whole 'S' record.
int decode_taken_job(const std::string& payload, std::string& job_record, std::vector<std::string>& step_records);

// The host's name a journal was last written under ('H' record, written at
// start-up when it changes).
std::string encode_host_record(const std::string& host);

// What a journal holds, read back record by record: the daemon's own at
// start-up, and another daemon's spool that this one takes over.
struct JournalImage {
    std::string host;  // the last 'H' record; empty when none
    int32_t highest = 0;
    long records = 0;
    std::map<int32_t, QueuedJob> jobs;
    // Steps under way by (job number, step index).
    std::map<std::pair<int32_t, int>, StepRun> runs;
    std::deque<std::string> ended_lines;
    std::map<std::string, std::string> reservations;
    // Moves to other clusters journaled and not finished.
    std::map<int32_t, std::string> moves;
    std::map<std::string, int32_t> origins;
    // Every identifier of a job taken over from another spool, with this
    // journal's number for it (the jobs that ended too).
    std::map<std::string, int32_t> spool_ids;
    void visit(uint64_t offset, const std::string& payload);
};

// The reservation records of the journal: a reservation as the central
// manager sent it ('R': its id and the record's wire bytes), its removal
// ('X': the id and the actual end time) and a step's binding ('B': the job
// number, the step index and the reservation id, empty after an unbind).
struct BindingRecord {
    int32_t number = 0, step = 0;
    std::string reservation;
};
std::string encode_reservation_record(const std::string& id, const std::string& bytes);
int decode_reservation_record(const std::string& payload, std::string& id, std::string& bytes);
std::string encode_reservation_removal(const std::string& id, int32_t actual_end);
int decode_reservation_removal(const std::string& payload, std::string& id, int32_t& actual_end);
std::string encode_binding_record(const BindingRecord& b);
int decode_binding_record(const std::string& payload, BindingRecord& b);

class Reservation;

class Schedd : public QwNetProcess {
public:
    Schedd();
    ~Schedd() override;

    int initialize(int argc, char** argv) override;
    // The options every daemon takes; none of its own.
    std::vector<OptionRow> optionRows() override;
    void config() override;
    void startThreads() override;
    void set_sigs() override;
    void handleSigterm() override;
    void handleSigint() override;
    void handleSighup() override;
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

    // The central manager's order 148: the job of that id, which another
    // cluster sent, duplicates one the central manager holds; its steps
    // end here as removed, without a word to the central manager (whose
    // job of that id is the other one).  1 when it was ended; 0, with why,
    // for a job that is not queued or did not come from another cluster.
    int cancel_duplicate_remote_job(const std::string& job_id, std::string& why);
    // Takes a job for owner; fills reply (ok, or the reason).
    void submit(const std::string& file_name, const std::string& initial_dir, const std::string& text,
                uint32_t uid, const std::string& owner, SubmitReply& reply);
    // The same for a job that another cluster of the multicluster sends:
    // its record (the mc_ fields of a JobRecord) goes with the job.
    void submit(const std::string& file_name, const std::string& initial_dir, const std::string& text,
                uint32_t uid, const std::string& owner, SubmitReply& reply, const JobRecord& from_cluster);
    // The same, leaving the sender of new jobs to the central manager
    // asleep: the caller answers the submitter first, then calls
    // wake_sender.  The job is on disk and queued either way.
    void submit_then_answer(const std::string& file_name, const std::string& initial_dir, const std::string& text,
                            uint32_t uid, const std::string& owner, SubmitReply& reply,
                            const JobRecord& from_cluster = JobRecord());
    // Wakes the sender of new jobs to the central manager.
    void wake_sender() { work_.notify_one(); }
    // The job built from the journal, with its identifiers, owner and step
    // states, and for a step under way its dispatch time, job key and
    // machines (one Status each); null when the job is not queued.  One
    // reference is the caller's.  With usage, each machine's Status also
    // carries the figures its node last reported (a job query shows them).
    Job* build_job(int32_t number, bool with_usage = false);
    // Every queued job's number, in order.
    std::vector<int32_t> queued_numbers() const;
    // These jobs were handed over in a resynchronisation (a job submitted
    // meanwhile still goes by itself).
    void mark_taken(const std::vector<int32_t>& numbers);
    // A step's terminate order: the step ends; a job whose steps have all
    // ended leaves the queue.  0 when the step is not known.
    int end_step(const std::string& step_id, int32_t state);
    // The start order (3) of the central manager for the decoded step:
    // journaled, then forwarded to the step's machines.  The answer for the
    // central manager: 1 taken (also for a repeat of an order under way),
    // -1 refused (why says why).
    int start_order(const std::string& step_id, Step* decoded, std::string& why);
    // How a node answered the start order (-100: not reached).
    void node_answer(const std::string& step_id, int32_t dispatch, const std::string& machine, int answer);
    // A node's status report; the answer for the node (1, or -1 when the
    // step, its dispatch or the machine is not known here).
    int node_status(const std::string& step_id, int32_t dispatch, const Status& status,
                    const DispatchUsage* usage = nullptr);
    // A node's accounting record (60) of a running step: its usage is kept
    // as a status report's is.  1, or -1 when the step does not run here
    // on that machine.
    int node_accounting(const std::string& step_id, const Status& status);
    // A checkpoint update (93) from a step's node: journaled against the
    // step's run, then passed on to the central manager.  1 taken, -1 the
    // step does not run here, 0 the journal could not take it.
    int checkpoint_update(CkptUpdateData* update);
    // A user's checkpoint request for a step (CkptRequests.h): the step
    // runs here, requester owns it or administers the cluster, and action
    // is one of 0 (go on), 1 (remove) and 2 (user hold) after a good
    // checkpoint; the order then goes to the step's first machine.  0 sent, -1 refused (why says why).
    int ckpt_order(const std::string& step_id, const std::string& requester, int action, std::string& why);
    // After a good checkpoint asked with -u: the central manager puts the
    // step on user hold in requester's name (uid), then the step is
    // vacated.  0, or -1 with why set (the step then runs on).
    int ckpt_hold(const std::string& step_id, const std::string& requester, uint32_t uid, std::string& why);
    // The requesters that wait for the outcome of a step's checkpoint.
    CkptWaiters& ckpt_waiters() { return ckpt_waiters_; }
    // The job of a start order for the node daemons: the step is the one
    // that travels; null when the step is no longer running.  One
    // reference is the caller's.
    Job* node_job(const std::string& step_id, int32_t dispatch, Step*& step);
    // The central manager's word that machines of a running step went
    // down: the step is vacated on them.  0 when the step does not run.
    int machines_down(const std::string& step_id, const std::vector<std::string>& machines);
    // The central manager's word that the step cannot run (65): it ends Not
    // Run, and a job whose steps have all ended leaves the queue with its
    // history line.  A step that runs here is left to its run.  0 when the
    // step is not known or runs.
    int not_run(const std::string& step_id);
    // The central manager's terminate order: mode 0 removes the step, any
    // other vacates it.  0 when the step is not known.
    // requester is who asked for it, as the order names them.
    int terminate_step(const std::string& step_id, int mode, const std::string& requester = std::string());
    // The central manager's preempt (stop true, 95) or resume order (96)
    // of a running step: journaled, then forwarded to the step's machines.
    // 0 when the step does not run here or the order cannot be kept.
    int preempt_step(const std::string& step_id, bool stop);
    // The central manager's modify order (35): the change is journaled,
    // kept for the job, and, for a wall-clock extension of a running
    // step, passed on to the step's nodes.  1, or 0 when the step is not
    // queued here or the journal could not take the change.
    int modify_step(const std::string& step_id, int32_t kind, int64_t number, const std::string& text);
    // The central manager's priority (5) and flags (4) orders of a queued
    // step: journaled and kept with the job (replacing the last of the same
    // kind), so that the job sent again after a restart of the central
    // manager carries them.  1 kept, 0 the step is not queued here, -1
    // the journal could not take the order.
    int keep_step_order(const std::string& step_id, int32_t kind, int64_t value);
    // ---- moves to and from other clusters (JobMove.cpp) ----
    // The central manager's move order (143): the job goes to the
    // scheduling daemon of cluster, and leaves this queue only once that
    // daemon has it in its journal.  1 moved (or already on its way), 0
    // not moved (why says why).
    int move_job(const std::string& job_id, const std::string& cluster, std::string& why);
    // A job another cluster's scheduling daemon moves here: journaled
    // before the answer; a second hand-over of the same origin answers the
    // job it made the first time.  1 with the new job's id, else 0 (why).
    int take_moved_job(const std::string& origin, const JobRecord& in, std::string& new_id, std::string& why);
    // Whether the job is being moved away (it takes no start order).
    bool moving(int32_t number) const;

    // ---- spool take-over (SpoolMove.cpp) ----
    // What became of one job of a spool that this daemon was asked to
    // take over: 0 taken, else not (why says why).
    struct SpoolJobOutcome {
        std::string job_id;
        int flag = 0;
        std::string why;
    };
    // Takes over the jobs of the spool directory dir (another, stopped
    // scheduling daemon's), each under its own identifier: journaled here
    // first, then marked in that spool as gone, the central manager told
    // (156) that this daemon holds it now.  requester must be an
    // administrator.  0 when the spool was read and every job of it was
    // taken; -1 when the request was refused as a whole (why says why,
    // nothing changed); 1 when some jobs were not taken (their outcomes
    // say why).
    int take_spool(const std::string& dir, const std::string& requester, std::vector<SpoolJobOutcome>& outcomes,
                   std::string& why);
    // The identifier of a queued job; empty when it is not queued.
    std::string job_id(int32_t number) const;

    // Drained, the daemon takes no new jobs; the queued ones go on.
    void set_drained(bool drained);
    bool drained() const { return drained_.load(); }
    const std::string& host() const { return host_; }
    bool stopping() const { return stopping_.load(); }
    uint64_t journal_flushes() const { return journal_.flushes(); }

    // ---- reservations (Reservations.cpp) ----
    // The central manager's whole reservation (124): journaled, then kept
    // in place of the copy held before.  0 when it has no id or the
    // journal could not take it.
    int keep_reservation(Reservation& r);
    // The central manager's remove order (125): the reservation is
    // journaled as removed and dropped.  0 when it is gone here (also when
    // it was never known), -1 when the journal could not take the removal.
    int remove_reservation(const std::string& id, int32_t actual_end);
    // The central manager's bind order (126): the step's reservation
    // (empty: none) is journaled and goes with the step whenever its job is
    // built.  1, 0 when the step is not queued here, -1 when the journal
    // could not take it.
    int bind_step(const std::string& step_id, const std::string& reservation_id);
    // Every reservation held, in id order, each with one reference for the
    // caller; the bound steps that are this daemon's are the steps it holds
    // bound to the reservation now.
    std::vector<Reservation*> reservations();
    std::size_t reservation_count() const;

    // ---- fair share ----
    bool fair_share_on() const { return fair_share_on_; }
    ScheddFairShare& fair_share() { return fair_share_; }
    // The table as the central manager gets it (153): every user's and
    // group's use, the runs still going included.  The caller owns it.
    FairShareHashtable* fair_share_snapshot();

    // ---- the history transfer (HistoryTransfer.cpp) ----
    // The history file of jobs, or of reservations (which nothing writes
    // yet).
    std::string history_path(bool reservations) const;
    // The first sent bytes of the file were taken: they leave it (the
    // records appended since stay).  false with error set when not.
    bool history_taken(bool reservations, uint64_t sent, std::string& error);

    // ---- the job query (JobQuery.cpp) ----
    // Every queued job's number and owner, in number order.
    std::vector<std::pair<int32_t, std::string>> queued_owners() const;
    // The queued job's command file as the journal holds it; false when
    // the job is not queued or cannot be read back.
    bool command_file(int32_t number, std::string& text);

private:
    // The change of a queued step on disk, then kept with its job
    // (replacing the step's earlier one of its kind when replace): 1, 0
    // when the step is not queued here, -1 when the journal could not take
    // it.  run (when given) gets the step's run, if it runs.
    int journal_step_change(const std::string& step_id, StepChange& c, bool replace, StepRun* run = nullptr,
                            bool* running = nullptr);
    // The journal as the queue of the steps (StepQueue.h).
    friend class ScheddJobQueue;
    void recover();
    void cm_sender_loop();
    void send_update(bool reset);
    // "<job id>.<step>" of a queued or taken-over job: this daemon's number
    // for the job and the step's index.
    bool parse_step_id(const std::string& id, int32_t& number, int& step) const;
    // Registers a taken-over job's identifier under number.
    void note_spool_id(const std::string& id, int32_t number);
    std::string history_line(const QueuedJob& job, int32_t state);
    // A step's history part to the journal ('A'); 0 when it cannot be written.
    int journal_step_history(int32_t number, int step, const qwacct::StepHistory& h);
    void append_history(const std::string& line);
    void repair_history(const std::deque<std::string>& lines);
    // What a change of a step run asks for, done once the queue's lock is
    // let go.
    struct RunActions;
    void settle(const std::string& step_id, StepRun& run, RunActions& out);
    // Keeps the usage a node reported for machine i of the run.
    static void keep_usage(StepRun& run, std::size_t i, const DispatchUsage& usage);
    void carry_out(const std::string& step_id, RunActions& a);
    void queue_node(const std::string& machine, OutboundTransAction* t);
    void restart_recovered_runs();
    // The forward of a move whose intent the journal holds ('V'); 1 moved,
    // 0 refused (the refusal journaled, 'W'), -1 the other daemon could
    // not be reached (the move stays pending).
    int forward_move(int32_t number, const std::string& cluster, std::string& why);
    void resume_recovered_moves();
    // Whether the job command file lets the step run again after it was
    // vacated ("restart", yes unless it says no).
    bool may_restart(int32_t number, int index);
    void close_node_queues();
    // Queues the mail of the event when the step's notification asks for
    // it (h: the ended step's history).
    void mail_step(const std::string& step_id, StepMails::Event event, const qwacct::StepHistory* h);
    int journal_step_state(int32_t number, int step, int32_t state);
    // The job command file parsed under the owner's identity by the user
    // proxy; it must give steps steps.  0 with why set when not; 1 also
    // for an owner who is no user of this machine.
    int parse_as_owner(const std::string& file_name, const std::string& initial_dir, const std::string& text,
                       const std::string& owner, int32_t steps, std::string& why);
    int journal_run_mark(const std::string& step_id, int32_t dispatch, int32_t kind, int32_t value);
    // The preempt or resume order to the machines of a run that still run
    // the step.
    void send_preempt_order(const std::string& step_id, const StepRun& run, bool stop);

    std::string config_file_;
    std::string spool_dir_;
    string log_file_;
    uint64_t debug_flags_;
    string unix_path_;
    std::string host_;
    std::string userproxy_path_;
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
    std::atomic<bool> drained_{false};
    std::thread sender_;
    std::mutex history_mutex_;

    // Running steps by step id (under queue_mutex_).
    std::map<std::string, StepRun> runs_;
    int startd_port_ = 9611;
    std::mutex node_mutex_;
    std::map<std::string, MachineQueue*> node_queues_;
    bool node_queues_closed_ = false;

    CkptWaiters ckpt_waiters_;
    StepMails mails_;
    // Jobs being moved away (under queue_mutex_), and the moves a restart
    // found journaled and not finished.
    std::map<int32_t, std::string> moving_;
    std::map<int32_t, std::string> recovered_moves_;
    std::set<int32_t> moved_away_;
    // Every origin of a job moved here, with the job's number.
    std::map<std::string, int32_t> origins_;
    // The identifiers of the jobs taken over from other spools, with this
    // daemon's numbers for them, and those numbers (no identifier of this
    // daemon's own names them).  Under spool_ids_mutex_, taken last.
    mutable std::mutex spool_ids_mutex_;
    std::map<std::string, int32_t> spool_ids_;
    std::set<int32_t> spool_numbers_;
    // One spool take-over at a time.
    std::mutex take_mutex_;
    std::mutex move_mutex_;
    std::thread move_thread_;
    // The reservations held: id -> the record's wire bytes (under
    // reservation_mutex_, which also orders the reservation and binding
    // records of the journal; taken before queue_mutex_).
    mutable std::mutex reservation_mutex_;
    std::map<std::string, std::string> reservations_;

    bool fair_share_on_ = false;
    ScheddFairShare fair_share_;
    // The group of a step, read from its job command file.
    std::string step_group(int32_t number, int index);
};
