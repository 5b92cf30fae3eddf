// The scheduling daemon's side of a running step: start orders journaled
// and forwarded to the nodes, the nodes' status reports turned into step
// reports for the central manager, and a step's end.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>

#include "Schedd.h"
#include "RecordBytes.h"
#include "StepRoad.h"
#include "StepQueue.h"
#include "cmd/JobControl.h"
#include "log/Debug.h"
#include "model/CkptRecords.h"
#include "model/Status.h"
#include "model/Usage.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "trans/MachineQueue.h"

namespace {

// This value changes only the wording in node_answer: an unreached node is filed as REJECTED like
// one that refused, since every answer other than 1 and 2 takes that branch.
constexpr int kNodeAnswerUnreached = -100;
// The decoder compares the stored machine count with this before it reads a name, so a damaged
// count is turned down instead of driving a long loop.
constexpr std::size_t kMostMachines = 100000;
// No run keeps more switch tables than this, nor more windows in one (as
// many as a step may carry).
constexpr uint32_t kMostSwitchTables = 100000;
constexpr uint32_t kMostTableWindows = 1024;
// Opens the part of a dispatch record that keeps the order's switch tables
// and launcher ("SWTL").
constexpr uint32_t kOrderTextsMark = 0x5357544c;

// State 0 stands for a machine that has not answered yet. A state in which the machine has ended
// the step still passes unless it is REJECTED, which is why callers who want machines still
// holding the step add the isTerminated test.
bool accepted(int32_t node_state) { return node_state != 0 && node_state != Status::REJECTED; }

// One task with an executable is enough for true, whichever node it is under. node_job attaches
// the job command file only when this finds none at all.
bool names_program(Step* step) {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* n = step->nodes.list().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.list().next(tc))
            if (!t->executable.empty()) return true;
    }
    return false;
}

}  // namespace

// Fills the machines, task counts and order texts of d from the step and leaves its other fields
// alone. Machines keep the order of the step's statuses; a status with an empty or already listed
// name is skipped, count included, so tasks[i] belongs to machines[i]. Statuses a with 2 tasks, b
// with 0 and a again with 1 give machines a, b and tasks 2, 0.
void dispatch_machines(Step& step, DispatchRecord& d) {
    d.machines.clear();
    d.tasks.clear();
    std::vector<int32_t> tasks;
    bool counted = false;
    ContextList<Status>::cursor_t c = nullptr;
    while (Status* s = step.machineStatus.list().next(c)) {
        if (s->machineName.empty() ||
            std::find(d.machines.begin(), d.machines.end(), s->machineName.chars()) != d.machines.end())
            continue;
        d.machines.push_back(s->machineName.chars());
        tasks.push_back(s->tasks);
        if (s->tasks > 0) counted = true;
    }
    // When every count is 0 the list stays empty, which the encoder takes as a record without
    // counts. One positive count keeps them all, zeros too, so that the positions still match the
    // machines.
    if (counted) d.tasks = std::move(tasks);
    d.order = RunOrderTexts();
    for (const Step::SwitchTableEntry& t : step.switchTables()) {
        RunSwitchTable r;
        // A std::string must not be built from a null pointer, so a text without characters
        // becomes an empty one.
        r.machine = t.machine.chars() ? t.machine.chars() : "";
        r.adapter = t.adapter.chars() ? t.adapter.chars() : "";
        r.protocol = t.protocol.chars() ? t.protocol.chars() : "";
        r.windows = t.windows;
        d.order.switch_tables.push_back(std::move(r));
    }
    const Step::CkptTexts& ck = step.ckptView();
    // The launcher is all or nothing: one filled text brings in all four, empty ones included,
    // because put_order_texts tells them apart by position and takes a list of exactly four.
    if (!ck.prxHost.empty() || !ck.prxAdapter.empty() || !ck.prxNetwork.empty() || !ck.prxPhysnet.empty())
        for (const string* t : {&ck.prxHost, &ck.prxAdapter, &ck.prxNetwork, &ck.prxPhysnet})
            d.order.launcher.push_back(t->chars() ? t->chars() : "");
}

// The way back from dispatch_machines: puts the kept switch tables and launcher texts into a step.
// A part that the order lacks is left as the step has it, not cleared.
void put_order_texts(Step& step, const RunOrderTexts& order) {
    if (!order.switch_tables.empty()) {
        std::vector<Step::SwitchTableEntry> tables;
        tables.reserve(order.switch_tables.size());
        for (const RunSwitchTable& t : order.switch_tables)
            tables.push_back(Step::SwitchTableEntry{string(t.machine.c_str()), string(t.adapter.c_str()),
                                                    string(t.protocol.c_str()), t.windows});
        step.extras().switch_tables = std::move(tables);
    }
    // The positions are those in which dispatch_machines pushed the texts: host, adapter, network,
    // physnet. The two functions must change together.
    if (order.launcher.size() == 4) {
        Step::CkptTexts& c = step.ckpt();
        c.prxHost = string(order.launcher[0].c_str());
        c.prxAdapter = string(order.launcher[1].c_str());
        c.prxNetwork = string(order.launcher[2].c_str());
        c.prxPhysnet = string(order.launcher[3].c_str());
    }
}

// Writes the letter D, six numbers ending with the machine count, the machine names, and then the
// optional parts. Nothing in the record names its fields, so this order is the format and
// decode_dispatch_record must read it the same way. Signed values travel as their unsigned 32-bit
// pattern and are cast back on reading.
std::string encode_dispatch_record(const DispatchRecord& r) {
    std::string out = "D";
    put32(out, static_cast<uint32_t>(r.number));
    put32(out, static_cast<uint32_t>(r.step));
    put32(out, static_cast<uint32_t>(r.dispatch));
    put32(out, static_cast<uint32_t>(r.state));
    put32(out, static_cast<uint32_t>(r.job_key));
    put32(out, static_cast<uint32_t>(r.machines.size()));
    for (const std::string& m : r.machines) put_text(out, m);
    // The counts follow only where there are some: a record without them
    // keeps the bytes it always had.  The order's switch tables and
    // launcher follow them (counts of 0 standing in for none), marked, and
    // only where there are some.
    const bool counts = !r.tasks.empty() && r.tasks.size() == r.machines.size();
    // Order texts need at least one machine, because the decoder refuses a marked part in a record
    // whose machine count is 0.
    const bool order = !r.order.empty() && !r.machines.empty();
    // The decoder reads one count per machine before it looks for the mark, so the counts cannot
    // be left out when order texts follow. Three machines without counts but with a switch table
    // give three zeros and then the mark.
    if (counts)
        for (int32_t t : r.tasks) put32(out, static_cast<uint32_t>(t));
    else if (order)
        for (std::size_t i = 0; i < r.machines.size(); ++i) put32(out, 0);
    if (!order) return out;
    put32(out, kOrderTextsMark);
    put32(out, static_cast<uint32_t>(r.order.switch_tables.size()));
    for (const RunSwitchTable& t : r.order.switch_tables) {
        put_text(out, t.machine);
        put_text(out, t.adapter);
        put_text(out, t.protocol);
        put32(out, static_cast<uint32_t>(t.windows.size()));
        for (int32_t w : t.windows) put32(out, static_cast<uint32_t>(w));
    }
    put32(out, static_cast<uint32_t>(r.order.launcher.size()));
    for (const std::string& l : r.order.launcher) put_text(out, l);
    return out;
}

namespace {

// The marked part of a dispatch record: its switch tables and launcher.
bool decode_order_texts(RecordReader& rd, RunOrderTexts& order) {
    // The mark tells the order texts from stray bytes after the counts; anything else there makes
    // the whole record unreadable.
    if (rd.u32() != kOrderTextsMark || !rd.ok) return false;
    const uint32_t tables = rd.u32();
    if (!rd.ok || tables > kMostSwitchTables) return false;
    for (uint32_t i = 0; i < tables; ++i) {
        RunSwitchTable t;
        t.machine = rd.text();
        t.adapter = rd.text();
        t.protocol = rd.text();
        const uint32_t windows = rd.u32();
        // Both the read and the limit are checked before the loop, so a truncated record or an
        // oversized count stops here with no window stored.
        if (!rd.ok || windows > kMostTableWindows) return false;
        for (uint32_t w = 0; w < windows; ++w) {
            const int32_t window = static_cast<int32_t>(rd.u32());
            // A window is -1 or fits 16 bits, 0 to 65535. The reader is tested after each value,
            // so a record that breaks off is refused at the first missing window.
            if (!rd.ok || window < -1 || window > 65535) return false;
            t.windows.push_back(window);
        }
        order.switch_tables.push_back(std::move(t));
    }
    const uint32_t launcher = rd.u32();
    // These are the two sizes that dispatch_machines produces. Another count would leave texts
    // that put_order_texts cannot assign by position.
    if (!rd.ok || (launcher != 0 && launcher != 4)) return false;
    for (uint32_t i = 0; i < launcher && rd.ok; ++i) order.launcher.push_back(rd.text());
    return rd.ok;
}

}  // namespace

// Returns 1 when the payload is a complete dispatch record and 0 otherwise. On 0 the fields of r
// may already be partly overwritten, so the caller must not use them. The lists and order texts of
// r are reset before they are filled, which lets one object serve for several records.
int decode_dispatch_record(const std::string& payload, DispatchRecord& r) {
    if (payload.empty() || payload[0] != 'D') return 0;
    // Reading starts at offset 1, just past the type letter.
    RecordReader rd{payload, 1};
    r.number = static_cast<int32_t>(rd.u32());
    r.step = static_cast<int32_t>(rd.u32());
    r.dispatch = static_cast<int32_t>(rd.u32());
    r.state = static_cast<int32_t>(rd.u32());
    r.job_key = static_cast<int32_t>(rd.u32());
    const uint32_t n = rd.u32();
    r.machines.clear();
    if (!rd.ok || n > kMostMachines) return 0;
    for (uint32_t i = 0; i < n && rd.ok; ++i) r.machines.push_back(rd.text());
    r.tasks.clear();
    r.order = RunOrderTexts();
    // A record that ends after the machine names is complete and has no counts. Bytes left over
    // mean that one count per machine follows.
    if (rd.ok && rd.at < payload.size()) {
        bool counted = false;
        for (uint32_t i = 0; i < n && rd.ok; ++i) {
            const int32_t t = static_cast<int32_t>(rd.u32());
            // The encoder's cast brings a negative number back as negative, and a machine cannot
            // have fewer than 0 tasks, so such a record is refused.
            if (t < 0) return 0;
            counted = counted || t > 0;
            r.tasks.push_back(t);
        }
        if (rd.ok && rd.at < payload.size()) {
            // Whatever remains after the counts has to be the marked part. Without machines there
            // are no counts to precede it, so leftover bytes in such a record are an error.
            if (n == 0 || !decode_order_texts(rd, r.order)) return 0;
            // Counts of 0 stood in for none.
            if (!counted) r.tasks.clear();
        }
    }
    // All bytes must be used up: a longer payload is as wrong as a short one. Job numbers start
    // above 0, while step is an index from 0, so 0 is valid there.
    return rd.ok && rd.at == payload.size() && r.number > 0 && r.step >= 0 ? 1 : 0;
}

// A mark is the letter M and five numbers, in the order in which decode_run_mark reads them. The
// letter keeps it apart from the D records.
std::string encode_run_mark(const RunMark& m) {
    std::string out = "M";
    for (int32_t v : {m.number, m.step, m.dispatch, m.kind, m.value}) put32(out, static_cast<uint32_t>(v));
    return out;
}

// Checks the form, the job number and the step index, but not the kind: a mark of an unknown kind
// decodes with 1 and is turned down later by apply_run_mark.
int decode_run_mark(const std::string& payload, RunMark& m) {
    if (payload.empty() || payload[0] != 'M') return 0;
    RecordReader rd{payload, 1};
    m.number = static_cast<int32_t>(rd.u32());
    m.step = static_cast<int32_t>(rd.u32());
    m.dispatch = static_cast<int32_t>(rd.u32());
    m.kind = static_cast<int32_t>(rd.u32());
    m.value = static_cast<int32_t>(rd.u32());
    return rd.ok && rd.at == payload.size() && m.number > 0 && m.step >= 0 ? 1 : 0;
}

// The dispatch time ties a mark to one run. A mark made for an earlier dispatch of the same step
// returns 0 and changes nothing, so an old terminate order cannot end a later run. An unknown kind
// returns 0 as well.
int apply_run_mark(const RunMark& m, StepRun& run) {
    if (m.dispatch != run.dispatch) return 0;
    switch (m.kind) {
        case RunMark::TERMINATE: run.terminate_mode = m.value; break;
        case RunMark::PREEMPT_ORDER: run.preempt_order = m.value; break;
        case RunMark::PREEMPTED: run.preempted_reported = m.value != 0; break;
        case RunMark::CKPT_START:
            run.ckpt_in_progress = true;
            run.ckpt_start = m.value;
            break;
        case RunMark::CKPT_END:
            // The good pair is taken over only at the end, from the start kept by CKPT_START. A
            // start at 100 and an end at 160 give the pair 100 and 160; a start at 200 that fails
            // at 205 then sets ckpt_failed to 205 and leaves that pair in place.
            run.ckpt_in_progress = false;
            run.ckpt_good_start = run.ckpt_start;
            run.ckpt_good_end = m.value;
            break;
        case RunMark::CKPT_FAILED:
            run.ckpt_in_progress = false;
            run.ckpt_failed = m.value;
            break;
        default: return 0;
    }
    return 1;
}

// What settle asks for; carried out without the queue's lock.
struct Schedd::RunActions {
    // Made in settle and queued by carry_out in the order of this list, after the journal writes
    // of the same call.
    std::vector<OutboundTransAction*> reports;
    int32_t dispatch = 0;
    int preempted_mark = -1;  // the preempted report to journal first: 1, 0, or -1 none
    std::vector<std::string> kill_on;
    bool ended = false;       // the run is over
    int32_t end_state = 0;    // the step's state after it
    bool leaves = false;      // the step is done for good (end_step)
    bool vacated = false;     // the run ended vacated: a step that may not be restarted ends with it
    JobUsage usage;           // what the ended run used, for the job's history
    qwacct::StepHistory run;  // how the run ended and its machines' use, for the step's history
    std::string group;        // the step's group, for its fair-share use
    bool started = false;     // the run was reported started (its start mail)
};

// A dispatch record without machines serves as a plain change of state: it names the job, the step
// and the new state. Returns 0 when the journal cannot take it. The state in memory is the
// caller's matter.
int Schedd::journal_step_state(int32_t number, int step, int32_t state) {
    DispatchRecord d;
    d.number = number;
    d.step = step;
    d.state = state;
    return journal_.append(encode_dispatch_record(d)) >= 0 ? 1 : 0;
}

// Only writes the mark; the run in memory is changed by the caller. A step id that does not parse
// gives 0 just as a failed write does, so callers treat both as not recorded.
int Schedd::journal_run_mark(const std::string& step_id, int32_t dispatch, int32_t kind, int32_t value) {
    RunMark m;
    if (!parse_step_id(step_id, m.number, m.step)) return 0;
    m.dispatch = dispatch;
    m.kind = kind;
    m.value = value;
    return journal_.append(encode_run_mark(m)) >= 0 ? 1 : 0;
}

// Checks the order under the queue's lock, writes it to the journal without the lock, then takes
// the lock again to enter the run, and last queues one start order per machine. Returns 1 when the
// step is under way, also for a repeated order, or -1 with the reason in why.
int Schedd::start_order(const std::string& step_id, Step* decoded, std::string& why) {
    int32_t number = 0;
    int index = 0;
    if (!decoded || !parse_step_id(step_id, number, index)) {
        why = "the step is not one of this daemon's";
        return -1;
    }
    DispatchRecord d;
    d.number = number;
    d.step = index;
    d.dispatch = decoded->dispatchTime;
    d.job_key = decoded->jobKey;
    d.state = Step::RUNNING;
    dispatch_machines(*decoded, d);
    if (d.machines.empty()) {
        why = "the order names no machine";
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto job = jobs_.find(number);
        // The index comes from the step id, so it is compared with the number of steps before it
        // is used to reach into step_states.
        if (job == jobs_.end() || static_cast<std::size_t>(index) >= job->second.step_states.size()) {
            why = "the step is not queued here";
            return -1;
        }
        if (moving_.count(number)) {
            why = "the job is being moved to another cluster";
            return -1;
        }
        if (step_has_ended(job->second.step_states[static_cast<std::size_t>(index)])) {
            why = "the step has ended";
            return -1;
        }
        auto run = runs_.find(step_id);
        if (run != runs_.end()) {
            // The dispatch time tells a repeat from a conflict. With a run under dispatch 500,
            // another order with 500 returns 1 without a second journal entry or start order,
            // while one with 600 is refused.
            if (run->second.dispatch == d.dispatch) return 1;  // a repeat of the order under way
            why = "the step is already running under another dispatch";
            return -1;
        }
    }
    // On disk before anyone hears of it: after a crash the step is known to
    // be running and is not started again.
    // The step's record names it as the order does.
    if (decoded->id() != string(step_id.c_str())) decoded->setId(string(step_id.c_str()));
    ScheddJobQueue queue(*this);
    if (!decoded->addToQueue(queue)) {
        why = "the journal cannot be written";
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto job = jobs_.find(number);
        // The lock was free during the journal write, so the iterator found earlier may no longer
        // be valid and the job may be gone. It is looked up afresh.
        if (job == jobs_.end()) {
            why = "the job left the queue";
            return -1;
        }
        StepRun& r = runs_[step_id];
        r.dispatch = d.dispatch;
        r.job_key = d.job_key;
        r.machines = d.machines;
        r.tasks = d.tasks;
        r.order = d.order;
        // node_state and exit_status run parallel to machines: entry i of each belongs to
        // machines[i]. The 0 means that no answer has come, and settle counts a machine as
        // answered once it differs.
        r.node_state.assign(d.machines.size(), 0);
        r.exit_status.assign(d.machines.size(), 0);
        if (const StepVars* v = decoded->stepVars()) r.group = v->group.chars() ? v->group.chars() : "";
        job->second.step_states[static_cast<std::size_t>(index)] = static_cast<char>(Step::PENDING);
        if (qwacct::StepHistory* h = job->second.step_history_for_change(static_cast<std::size_t>(index)))
            ++h->dispatches;
    }
    dprintfx(D_ALWAYS, "JOB_START: Step %s (dispatch %d) goes to %zu machine(s), first %s.\n", step_id.c_str(),
             d.dispatch, d.machines.size(), d.machines.front().c_str());
    // The orders go out after the run is in runs_ and the lock is released. node_answer drops an
    // answer for a run it does not find, so queueing them earlier could lose a quick one.
    for (const std::string& m : d.machines) queue_node(m, new NodeStartOutbound(step_id, d.dispatch, m));
    return 1;
}

// Rebuilds the job from the queue and reads the restart flag of the step at this index. When the
// job, the step or its variables cannot be found the answer is true, so the step stays in the
// queue rather than leaving for good. Must be called without the queue's lock, as carry_out does.
bool Schedd::may_restart(int32_t number, int index) {
    Job* job = build_job(number);
    if (!job) return true;
    bool may = true;
    UiLink<JobStep>* cur = nullptr;
    int i = 0;
    while (JobStep* js = job->steps().list().next(cur)) {
        // Steps are counted from 0 in list order, the same count as the index in the step id.
        if (i++ != index) continue;
        if (const StepVars* v = js->stepVars()) may = (v->flags & StepVars::restart) != 0;
        break;
    }
    job->rel_ref("Schedd::may_restart");
    return may;
}

// Builds the job whose step is to travel with a start order. On success the caller holds a
// reference to the returned job and must release it; step points into that job and is good no
// longer than it. Returns null, with step null, when the run is gone or has another dispatch.
Job* Schedd::node_job(const std::string& step_id, int32_t dispatch, Step*& step) {
    step = nullptr;
    int32_t number = 0;
    int index = 0;
    if (!parse_step_id(step_id, number, index)) return nullptr;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = runs_.find(step_id);
        // Tested before the job is built, to spare that work for an order that is out of date. The
        // lock is not kept during the build, which is why the dispatch is compared again on the
        // finished step.
        if (it == runs_.end() || it->second.dispatch != dispatch) return nullptr;
    }
    Job* job = build_job(number);
    if (!job) return nullptr;
    UiLink<JobStep>* cur = nullptr;
    int i = 0;
    while (JobStep* js = job->steps().list().next(cur)) {
        if (i++ != index) continue;
        step = dynamic_cast<Step*>(js);
        break;
    }
    // The run may have ended (or been dispatched anew) meanwhile.
    if (!step || step->dispatchTime != dispatch || step->machineStatus.count() == 0) {
        step = nullptr;
        // The reference that came with the built job is given back here, since the caller gets
        // null and could not release it.
        job->rel_ref("Schedd::node_job");
        return nullptr;
    }
    // A step that names no program runs the job command file: it goes to
    // the nodes with the order.
    if (!names_program(step)) {
        std::string text;
        if (command_file(number, text)) job->commandFile = string(text.c_str());
    }
    // The job carries the run's dispatch, job key and machines already.
    step->state = Step::PENDING;
    return job;
}

// Takes the outcome of one start order: 1 and 2 mean that the node holds the step, anything else
// counts as a rejection by that machine. An answer for a run that has ended or was dispatched anew
// is ignored.
void Schedd::node_answer(const std::string& step_id, int32_t dispatch, const std::string& machine, int answer) {
    RunActions a;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = runs_.find(step_id);
        if (it == runs_.end() || it->second.dispatch != dispatch) return;
        StepRun& r = it->second;
        for (std::size_t i = 0; i < r.machines.size(); ++i) {
            // Only a machine still at 0 is changed. A node's status report can be taken in before
            // its answer to the start order, and the answer must not put a machine already RUNNING
            // back to NEW.
            if (r.machines[i] != machine || r.node_state[i] != 0) continue;
            if (answer == 1 || answer == 2) {
                r.node_state[i] = Status::NEW;
            } else {
                r.node_state[i] = Status::REJECTED;
                // The first machine to reject is the one named to the central manager; later
                // rejections change their own state but not the reason.
                if (r.rejecting.empty()) {
                    r.rejecting = machine;
                    r.reject_reason = machine + ": " +
                                      (answer == kNodeAnswerUnreached
                                           ? std::string("the node daemon could not be reached.")
                                           : "the node daemon refused the start order (answer " +
                                                 std::to_string(answer) + ").");
                }
            }
        }
        settle(step_id, r, a);
    }
    if (answer != 1 && answer != 2)
        dprintfx(D_ALWAYS, "JOB_START: Step %s %s by the node daemon on %s (answer %d).\n", step_id.c_str(),
                 answer == kNodeAnswerUnreached ? "could not be delivered" : "was refused", machine.c_str(), answer);
    // carry_out locks queue_mutex_ itself, and a std::mutex cannot be taken twice by one thread,
    // so the guard's block has to end before this call. node_status and machines_down follow the
    // same pattern.
    carry_out(step_id, a);
}

namespace {

// An event name as the history line keeps it: one word.
std::string event_word(const string& name, int32_t time) {
    // Characters other than letters, digits, underscore, hyphen and dot become underscores and the
    // name is cut at 64, so no blank can split the word. The name "step start!" at time 120 gives
    // step_start_@120.
    std::string w;
    for (const char* c = name.chars(); *c && w.size() < 64; ++c)
        w += std::isalnum(static_cast<unsigned char>(*c)) || *c == '_' || *c == '-' || *c == '.' ? *c : '_';
    if (w.empty()) w = "_";
    return w + "@" + std::to_string(time);
}

// The index of machine among the run's machines; -1 when it is not one.
long machine_index(const StepRun& r, const string& machine) {
    // The comparison is exact, so a short host name does not match a full one.
    const auto m = std::find(r.machines.begin(), r.machines.end(), machine.chars());
    return m == r.machines.end() ? -1 : static_cast<long>(m - r.machines.begin());
}

// The node's reason for a rejection: its messages on one line each, the
// machine's name in front unless the node put it there already, at most a
// few kilobytes.
std::string rejection_text(const Status& status) {
    constexpr std::size_t kMostReason = 4096;
    const std::string machine = status.machineName.chars() ? status.machineName.chars() : "";
    std::string text;
    for (int k = 0; k < status.messages.size(); ++k) {
        const char* m = status.messages[k].chars();
        if (!m || !*m) continue;
        std::string line(m);
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        // The name is matched together with its colon, so a line about n10 is not taken as already
        // marked for n1. On n1, "no space" becomes "n1: no space", and "n1: no space" stays as it
        // is.
        if (line.compare(0, machine.size() + 1, machine + ":") != 0) line = machine + ": " + line;
        if (!text.empty()) text += "\n";
        text += line;
    }
    // Reached when the status carried no message with text, so that the reason is not empty.
    if (text.empty()) text = machine + ": the node daemon rejected the step.";
    if (text.size() > kMostReason) text.resize(kMostReason);
    return text;
}

std::string cpu_text(int64_t us) {
    // Microseconds are written as seconds with six places. The fraction is padded with zeros,
    // without which 2000042 would read 2.42 instead of 2.000042.
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
}

}  // namespace

// Stores what machine i used. The figures replace those of an earlier report and are not added to
// them, so a report that is sent twice counts once. The caller holds the queue's lock and has
// checked that i is one of the run's machines.
void Schedd::keep_usage(StepRun& r, std::size_t i, const DispatchUsage& du) {
    // The usage list gets its size with the first report. Until then it is empty, so code that
    // reads it by machine index must check its size, as settle does.
    if (r.usage.size() < r.machines.size()) r.usage.resize(r.machines.size());
    StepRun::NodeUsage& u = r.usage[i];
    u.reported = true;
    u.job_utime = du.jobUsage.utime_us();
    u.job_stime = du.jobUsage.stime_us();
    u.starter_utime = du.starterUsage.utime_us();
    u.starter_stime = du.starterUsage.stime_us();
    u.job_figures = du.jobUsage.total;
    u.starter_figures = du.starterUsage.total;
    // Events are replaced along with the figures; without this a second report would list the
    // earlier ones twice.
    u.events.clear();
    ContextList<EventUsage>::cursor_t c = nullptr;
    while (EventUsage* e = const_cast<DispatchUsage&>(du).events.list().next(c))
        u.events.push_back(event_word(e->name, e->time));
}

// Usage alone does not move the run forward, so nothing is settled or reported here. The step must
// be running and the machine must be one of its own; otherwise the node gets -1.
int Schedd::node_accounting(const std::string& step_id, const Status& status) {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    auto it = runs_.find(step_id);
    if (it == runs_.end()) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Accounting from %s for step %s, which is not running here.\n",
                 status.machineName.chars(), step_id.c_str());
        return -1;
    }
    StepRun& r = it->second;
    const long i = machine_index(r, status.machineName);
    if (i < 0) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Accounting for step %s from %s, which is not one of its machines.\n",
                 step_id.c_str(), status.machineName.chars());
        return -1;
    }
    if (const DispatchUsage* du = status.dispatchUsage()) keep_usage(r, static_cast<std::size_t>(i), *du);
    return 1;
}

// Takes one machine's status into the run, lets settle judge the run as a whole under the lock,
// and carries out the result after it. The -1 for an unknown step, dispatch or machine changes
// nothing in any run.
int Schedd::node_status(const std::string& step_id, int32_t dispatch, const Status& status,
                        const DispatchUsage* usage) {
    RunActions a;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = runs_.find(step_id);
        if (it == runs_.end() || it->second.dispatch != dispatch) {
            dprintfx(D_ALWAYS, "JOB_STATUS: Status %s from %s for step %s (dispatch %d), which is not running here.\n",
                     status.stateName(), status.machineName.chars(), step_id.c_str(), dispatch);
            return -1;
        }
        StepRun& r = it->second;
        const long at = machine_index(r, status.machineName);
        if (at < 0) {
            dprintfx(D_ALWAYS, "JOB_STATUS: Status for step %s from %s, which is not one of its machines.\n",
                     step_id.c_str(), status.machineName.chars());
            return -1;
        }
        const std::size_t i = static_cast<std::size_t>(at);
        // The usage rides on the report; a report without it keeps what
        // came before.
        if (usage) keep_usage(r, i, *usage);
        // A machine that has ended the step stays ended.
        bool newly_ended = false;
        // A machine that machines_down marked VACATED keeps that state even if its node later
        // reports RUNNING, so an end already counted is not undone. The usage in such a report has
        // been kept all the same.
        if (r.node_state[i] == 0 || !Status::isTerminated(r.node_state[i])) {
            newly_ended = Status::isTerminated(status.state);
            r.node_state[i] = status.state;
            r.exit_status[i] = status.exitStatus;
            if (status.state == Status::REJECTED && r.rejecting.empty()) {
                r.rejecting = r.machines[i];
                r.reject_reason = rejection_text(status);
                // A starter that cannot run the step's program ends it with
                // the wait status of a program that could not be run; a
                // node that refuses the step leaves it 0.
                r.reject_cause = status.exitStatus != 0 ? 1 : 0;
            }
        }
        dprintfx(D_FULLDEBUG, "JOB_STATUS: Step %s is %s on %s.\n", step_id.c_str(), status.stateName(),
                 status.machineName.chars());
        if (newly_ended && r.machines.size() > 1) {
            const auto open = std::count_if(r.node_state.begin(), r.node_state.end(),
                                            [](int32_t s) { return s == 0 || !Status::isTerminated(s); });
            if (open > 0)
                dprintfx(D_ALWAYS, "Step %s has ended on %s (%s); %d of its %d machines have not.\n", step_id.c_str(),
                         status.machineName.chars(), status.stateName(), static_cast<int>(open),
                         static_cast<int>(r.machines.size()));
        }
        if (status.state == Status::LIMIT_EXCEEDED) {
            for (int k = 0; k < status.messages.size(); ++k)
                dprintfx(D_ALWAYS, "JOB_STATUS: Step %s ended over its limit on %s: %s\n", step_id.c_str(),
                         status.machineName.chars(), status.messages[k].chars());
            // The first limit text is kept. settle uses it as the reason in the step's history
            // when the limit, and not an order, ended the run.
            if (r.limit_reason.empty()) r.limit_reason = rejection_text(status);
        }
        settle(step_id, r, a);
    }
    carry_out(step_id, a);
    // The end is on disk before the node hears it was taken.
    return 1;
}

// Judges the whole run after a change to one machine. The caller holds the queue's lock; this
// function changes the run's flags and fills a, but neither sends nor writes to the journal. The
// flags in the run make sure that a later call with the same states does not repeat a report or a
// kill order.
void Schedd::settle(const std::string& step_id, StepRun& r, RunActions& a) {
    // Each machine may count in several of these. Machines at COMPLETED and RUNNING give answered
    // 2, running 1, ended 1 and failed 0, so the second is left to finish and no kill goes out.
    std::size_t answered = 0, running = 0, ended = 0, preempted = 0, failed = 0;
    for (int32_t s : r.node_state) {
        if (s != 0) ++answered;
        if (s == Status::STARTED || s == Status::RUNNING) ++running;
        if (s == Status::PREEMPTED) ++preempted;
        if (s != 0 && Status::isTerminated(s)) ++ended;
        if (s != 0 && Status::isTerminated(s) && s != Status::COMPLETED) ++failed;
    }
    a.dispatch = r.dispatch;
    const std::size_t n = r.machines.size();
    // One machine failed the step (or never took it): the others stop too.
    // The tasks of a machine whose program ended by itself leave the
    // others' tasks running to their own end.
    if (failed > 0 && ended < n && !r.kill_sent) {
        // Set before the list is made, so that the final reports of the remaining machines, each
        // of which comes through here again, do not order the same kill a second time.
        r.kill_sent = true;
        for (std::size_t i = 0; i < n; ++i)
            if (accepted(r.node_state[i]) && !Status::isTerminated(r.node_state[i])) a.kill_on.push_back(r.machines[i]);
    }
    if (ended < n) {
        if (!r.starting_reported && answered == n && ended == 0) {
            // If a single machine's first word is RUNNING, this condition and the next hold in the
            // same call. Starting is pushed first, so the central manager is sent 114 before 9.
            r.starting_reported = true;
            a.reports.push_back(new StepReportOutbound(REPORT_STARTING, step_id, r.dispatch));
        }
        if (!r.started_reported && running == n) {
            r.started_reported = true;
            a.started = true;
            a.reports.push_back(new StepReportOutbound(REPORT_STARTED, step_id, r.dispatch));
        }
        // Preempted once every machine holds the step stopped; resumed once
        // every machine runs it again.
        if (!r.preempted_reported && ended == 0 && preempted == n) {
            // The flag is turned on and off in pairs with the resumed report. While only some of
            // the machines have stopped or restarted, neither condition holds and nothing is
            // reported. Clearing it on resume lets a second preemption be reported.
            r.preempted_reported = true;
            a.preempted_mark = 1;
            a.reports.push_back(new StepReportOutbound(REPORT_PREEMPTED, step_id, r.dispatch));
        } else if (r.preempted_reported && running == n) {
            r.preempted_reported = false;
            a.preempted_mark = 0;
            a.reports.push_back(new StepReportOutbound(REPORT_RESUMED, step_id, r.dispatch));
        }
        return;
    }
    // Every machine is done with the step: how it ended decides the report,
    // once, whatever reports follow before the run is gone.
    if (r.end_taken) return;
    r.end_taken = true;
    a.ended = true;
    a.group = r.group;
    for (std::size_t i = 0; i < r.usage.size() && i < n; ++i) {
        const StepRun::NodeUsage& u = r.usage[i];
        // A machine that sent no usage adds nothing to the sums and gets no usage line in the log.
        if (!u.reported) continue;
        a.usage.utime += u.job_utime;
        a.usage.stime += u.job_stime;
        a.usage.events.insert(a.usage.events.end(), u.events.begin(), u.events.end());
        std::string events;
        for (const std::string& e : u.events) events += " " + e;
        dprintfx(D_ALWAYS, "JOB_USAGE: Step %s on %s: job user %s s, system %s s; starter user %s s, system %s s; "
                           "events:%s\n",
                 step_id.c_str(), r.machines[i].c_str(), cpu_text(u.job_utime).c_str(), cpu_text(u.job_stime).c_str(),
                 cpu_text(u.starter_utime).c_str(), cpu_text(u.starter_stime).c_str(),
                 events.empty() ? " none" : events.c_str());
    }
    // These feed the choice of outcome further down, where the first match wins: an order to
    // remove, a hard limit when no order was given, an order to vacate or a vacated machine
    // without a rejection, a rejection, and last completion.
    bool rejected = false, vacated = false, limited = false, ran = false;
    int32_t code = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (r.node_state[i] == Status::REJECTED) rejected = true;
        if (r.node_state[i] == Status::VACATED) vacated = true;
        if (r.node_state[i] == Status::LIMIT_EXCEEDED) limited = true;
        // A program ended there (a machine that refused the step or that
        // went down reports no status of a program).
        if (r.node_state[i] == Status::COMPLETED || r.node_state[i] == Status::LIMIT_EXCEEDED ||
            (r.node_state[i] != Status::REJECTED && r.node_state[i] != Status::VACATED &&
             Status::isTerminated(r.node_state[i])))
            ran = true;
        // The first exit status that is not 0, in machine order, stands for the whole step.
        // Statuses 0, 256 and 9 give 256.
        if (code == 0) code = r.exit_status[i];
    }
    a.run.start = r.dispatch;
    // The time is kept in 32 bits, so a later clock value is held at the largest one instead of
    // wrapping to a negative number.
    a.run.end = static_cast<int32_t>(std::min<long>(::time(nullptr), 0x7fffffff));
    // -1 says that no program ended anywhere. With one machine REJECTED and the other VACATED, ran
    // stays false and a 0 in code is not mistaken for a good exit.
    a.run.wait_status = ran ? code : -1;
    for (std::size_t i = 0; i < n; ++i) {
        qwacct::StepMachine m;
        m.name = r.machines[i];
        // A machine without usage is still listed by name in the history; only its times are not
        // filled in.
        if (i < r.usage.size() && r.usage[i].reported) {
            m.utime = r.usage[i].job_utime;
            m.stime = r.usage[i].job_stime;
        }
        a.run.machines.push_back(std::move(m));
    }
    // A step a node ended at its hard limit was removed by the system, not
    // completed by its program, and is not run again.
    if (r.terminate_mode == 0 || (limited && r.terminate_mode < 0)) {
        // Mode 0 is an order to remove the step, and a negative mode means that no order was
        // given. The order is tested first, so a step that hits its limit while being removed is
        // recorded as removed by the requester.
        if (r.terminate_mode == 0) {
            a.run.how = qwacct::EndHow::REMOVED;
            a.run.removed_by = r.removed_by;
        } else {
            a.run.how = qwacct::EndHow::LIMIT;
            a.run.reason = r.limit_reason;
        }
        a.end_state = Step::REMOVED;
        a.leaves = true;
        a.reports.push_back(new StepReportOutbound(REPORT_REMOVED, step_id, r.dispatch));
    } else if (r.terminate_mode > 0 || (vacated && !rejected)) {
        // The step goes back to waiting, since leaves is not set. carry_out may still turn this
        // into a final end when the step must not be restarted.
        a.end_state = Step::IDLE;
        a.vacated = true;
        a.run.how = qwacct::EndHow::VACATED;
        a.reports.push_back(new StepReportOutbound(REPORT_VACATED, step_id, r.dispatch));
    } else if (rejected) {
        // A rejection outweighs a vacated machine. When n1 rejects the step and n2 is then killed
        // and reports VACATED, the central manager hears the rejection by n1 with its reason, not
        // a plain vacate. The step stays queued as IDLE.
        a.run.how = qwacct::EndHow::REJECTED;
        a.run.reason = r.reject_reason;
        a.end_state = Step::IDLE;
        a.reports.push_back(new StepReportOutbound(step_id, r.dispatch, r.rejecting, r.reject_cause, r.reject_reason));
        dprintfx(D_ALWAYS, "Step %s was rejected by %s: %s\n", step_id.c_str(), r.rejecting.c_str(),
                 r.reject_reason.c_str());
    } else {
        a.run.how = qwacct::EndHow::COMPLETED;
        // A program that failed also ends up here. COMPLETED says that the step ran to its end,
        // and the code in the report tells how.
        a.end_state = Step::COMPLETED;
        a.leaves = true;
        a.reports.push_back(new StepReportOutbound(REPORT_COMPLETED, step_id, r.dispatch, std::string(), code));
    }
}

void Schedd::carry_out(const std::string& step_id, RunActions& a) {
    // Does what settle asked for, without the queue's lock held by the caller: kill orders first,
    // then the journal and the in-memory end of the run, and the reports to the central manager
    // last. By the time the manager can act on a report, the state behind it has been written or
    // the failure logged.
    for (const std::string& m : a.kill_on) queue_node(m, new NodeKillOutbound(step_id));
    // After a restart the step is known to be preempted, so that its resume
    // is reported.
    if (a.preempted_mark >= 0 && !a.ended &&
        !journal_run_mark(step_id, a.dispatch, RunMark::PREEMPTED, a.preempted_mark))
        dprintfx(D_ALWAYS, "The preemption of step %s could not be written to the journal.\n", step_id.c_str());
    if (a.ended) {
        int32_t number = 0;
        int index = 0;
        parse_step_id(step_id, number, index);
        // The central manager reads the same option from the step: it files
        // the step as vacated for good instead of idle.
        if (a.vacated && !may_restart(number, index)) {
            // Settled here and not in settle, because may_restart rebuilds the job and needs the
            // lock free. Setting leaves sends the step to end_step below instead of journaling it
            // as IDLE.
            a.end_state = Step::VACATED;
            a.leaves = true;
        }
        qwacct::StepHistory step_history;
        std::string owner;
        {
            std::lock_guard<std::mutex> lk(queue_mutex_);
            // From here a new start order for the step is no longer refused as already running.
            // Everything needed of the old run has to be in a by now, since the StepRun is
            // destroyed.
            runs_.erase(step_id);
            auto job = jobs_.find(number);
            if (job != jobs_.end()) owner = job->second.owner();
            if (job != jobs_.end()) {
                // The job's usage grows with each run of its steps. If the job has left the queue
                // meanwhile, this is skipped and the rest goes on without an owner.
                JobUsage& u = job->second.details_for_change().usage;
                u.utime += a.usage.utime;
                u.stime += a.usage.stime;
                u.events.insert(u.events.end(), a.usage.events.begin(), a.usage.events.end());
            }
            qwacct::StepHistory* kept =
                job != jobs_.end() ? job->second.step_history_for_change(static_cast<std::size_t>(index)) : nullptr;
            if (kept) {
                // The step's history: how its last run ended, each machine's
                // use summed over its runs.
                qwacct::StepHistory& h = *kept;
                // Start is that of the first run and end that of the last; 0 means not set yet.
                // Runs from 100 to 200 and from 300 to 400 give 100 and 400.
                if (h.start == 0 || a.run.start < h.start) h.start = a.run.start;
                h.end = a.run.end;
                h.how = a.run.how;
                h.removed_by = a.run.removed_by;
                h.reason = a.run.reason;
                // A vacated run in which no program ended keeps the wait status of an earlier run:
                // 256 stays 256. Any other outcome overwrites it, even with -1.
                if (a.run.wait_status >= 0 || h.how != qwacct::EndHow::VACATED) h.wait_status = a.run.wait_status;
                for (const qwacct::StepMachine& m : a.run.machines) {
                    auto same = std::find_if(h.machines.begin(), h.machines.end(),
                                             [&](const qwacct::StepMachine& x) { return x.name == m.name; });
                    if (same == h.machines.end()) {
                        h.machines.push_back(m);
                    } else {
                        // Times add up per machine over the runs. If n1 used 5 seconds in the
                        // first run and 3 in the second, its entry shows 8.
                        same->utime += m.utime;
                        same->stime += m.stime;
                    }
                }
                // Copied under the lock, so that the journal can be written from it after the lock
                // is released.
                step_history = h;
            }
            // Applies to a step that stays queued, which start_order can then accept again. A step
            // that leaves gets its state through end_step.
            if (job != jobs_.end() && static_cast<std::size_t>(index) < job->second.step_states.size() && !a.leaves)
                job->second.step_states[static_cast<std::size_t>(index)] = static_cast<char>(a.end_state);
        }
        // The run's use counts against its owner and group from its end;
        // on disk before the node hears its report was taken.
        if (fair_share_on_) {
            // A run that carries no group is looked up in the queued job. This comes before
            // end_step, after which the step may no longer be found there.
            if (a.group.empty()) a.group = step_group(number, index);
            // Use is summed in microseconds and charged in seconds, hence the division: 2500000
            // becomes 2.5.
            const double cpu = static_cast<double>(a.usage.utime + a.usage.stime) / 1e6;
            if (!fair_share_.charge(owner, a.group, cpu, a.run.end))
                dprintfx(D_ALWAYS, "The fair share use of step %s could not be written.\n", step_id.c_str());
        }
        // With the run over, no checkpoint update can reach it any more, as checkpoint_update
        // returns -1 for it. A requester still waiting is therefore answered here.
        ckpt_waiters_.settle(step_id, CKPT_OUTCOME_FAILED,
                             "Job step " + step_id + " ended before its checkpoint was over.");
        // For a step that stays queued the history is written on its own; one that leaves goes
        // through end_step instead.
        if (!a.leaves && !journal_step_history(number, index, step_history))
            dprintfx(D_ALWAYS, "The history of step %s could not be written to the journal.\n", step_id.c_str());
        if (a.leaves) {
            end_step(step_id, a.end_state);
        } else if (!journal_step_state(number, index, a.end_state)) {
            dprintfx(D_ALWAYS, "The state of step %s could not be written to the journal.\n", step_id.c_str());
        }
        dprintfx(D_ALWAYS, "Step %s has ended on its machines: %s.\n", step_id.c_str(), Step::stateName(a.end_state));
    }
    for (OutboundTransAction* t : a.reports) queueNegotiator(t);
    if (a.started) mail_step(step_id, StepMails::STARTED, nullptr);
}

// Marks the step VACATED on those of its machines that are in the given list and settles the run.
// Returns 0 when the step does not run, and 1 otherwise, even if none of its machines was named.
int Schedd::machines_down(const std::string& step_id, const std::vector<std::string>& machines) {
    RunActions a;
    std::vector<std::string> lost;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = runs_.find(step_id);
        if (it == runs_.end()) return 0;
        StepRun& r = it->second;
        for (std::size_t i = 0; i < r.machines.size(); ++i) {
            if (std::find(machines.begin(), machines.end(), r.machines[i]) == machines.end()) continue;
            // A machine that has already ended the step keeps its real outcome; going down
            // afterwards does not turn a completed part into a vacated one.
            if (r.node_state[i] != 0 && Status::isTerminated(r.node_state[i])) continue;
            // The step is taken as vacated there; should the node daemon
            // still run it, the kill order ends it when it is reached.
            r.node_state[i] = Status::VACATED;
            lost.push_back(r.machines[i]);
        }
        settle(step_id, r, a);
    }
    for (const std::string& m : lost) {
        dprintfx(D_ALWAYS, "Step %s: machine %s is down; the step is vacated there.\n", step_id.c_str(), m.c_str());
        // settle draws its kill list from machines that have not ended, so the lost ones do not
        // appear there and get their order here.
        queue_node(m, new NodeKillOutbound(step_id));
    }
    carry_out(step_id, a);
    return 1;
}

// Ends a waiting step as NOTRUN. A step with a run is left alone and 0 returned, because its end
// has to come from its nodes' reports.
int Schedd::not_run(const std::string& step_id) {
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        if (runs_.count(step_id)) {
            dprintfx(D_ALWAYS, "Step %s runs; the order that it cannot run is ignored.\n", step_id.c_str());
            return 0;
        }
    }
    return end_step(step_id, Step::NOTRUN);
}

// Mode 0 removes the step and a positive mode vacates it. A running step is not ended here: the
// mode is recorded, the nodes get kill orders, and settle picks the outcome by the mode once the
// last machine has reported. A step that does not run is removed at once, or left queued for a
// vacate. Returns 1 when the order was taken.
int Schedd::terminate_step(const std::string& step_id, int mode, const std::string& requester) {
    std::vector<std::string> kill_on;
    bool running = false;
    int32_t dispatch = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = runs_.find(step_id);
        if (it != runs_.end()) {
            found = true;
            dispatch = it->second.dispatch;
        }
    }
    // The decision is on disk before the central manager hears it was
    // taken: after a crash the step is still removed (or vacated), and its
    // nodes are told again.
    if (found && !journal_run_mark(step_id, dispatch, RunMark::TERMINATE, mode)) {
        dprintfx(D_ALWAYS, "The terminate order of step %s could not be written to the journal.\n", step_id.c_str());
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        // The lock was free while the journal was written, so the run may have ended in between.
        // In that case running stays false and the order is handled as for a step that does not
        // run.
        auto it = runs_.find(step_id);
        if (it != runs_.end()) {
            running = true;
            StepRun& r = it->second;
            // Recorded even if the kill has already gone out, for instance after one machine
            // failed. The run's end is then reported as removed or vacated by this order and not
            // by what the machines say.
            r.terminate_mode = mode;
            r.removed_by = requester;
            if (!r.kill_sent) {
                r.kill_sent = true;
                for (std::size_t i = 0; i < r.machines.size(); ++i)
                    if (accepted(r.node_state[i]) && !Status::isTerminated(r.node_state[i]))
                        kill_on.push_back(r.machines[i]);
            }
        }
    }
    if (running) {
        // The nodes' final reports end the step.
        for (const std::string& m : kill_on) queue_node(m, new NodeKillOutbound(step_id));
        return 1;
    }
    if (mode != 0) {
        // Nothing runs: a vacate leaves the step as it is.
        int32_t number = 0;
        int index = 0;
        if (!parse_step_id(step_id, number, index)) return 0;
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto job = jobs_.find(number);
        // A vacate of a step that does not run succeeds if the step is in the queue, and changes
        // nothing in it.
        return job != jobs_.end() && static_cast<std::size_t>(index) < job->second.step_states.size() ? 1 : 0;
    }
    {
        // Removed before it ran: who removed it goes into its history.
        int32_t number = 0;
        int index = 0;
        if (parse_step_id(step_id, number, index)) {
            std::lock_guard<std::mutex> lk(queue_mutex_);
            auto job = jobs_.find(number);
            qwacct::StepHistory* h =
                job != jobs_.end() ? job->second.step_history_for_change(static_cast<std::size_t>(index)) : nullptr;
            if (h) {
                h->how = qwacct::EndHow::REMOVED;
                h->removed_by = requester;
            }
        }
    }
    // The report goes out only when the step could be ended here; on failure the caller gets 0 and
    // the central manager is sent nothing. Dispatch 0 in the report stands for no run.
    if (!end_step(step_id, Step::REMOVED)) return 0;
    queueNegotiator(new StepReportOutbound(REPORT_REMOVED, step_id, 0));
    return 1;
}

// Passes a preempt or resume order on to the step's nodes. It is refused with 0 when the step does
// not run or has already been told to terminate, since a mode of 0 or more is such an order. The
// preempted or resumed report follows later, from settle, once all machines have changed.
int Schedd::preempt_step(const std::string& step_id, bool stop) {
    int32_t dispatch = 0;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = runs_.find(step_id);
        if (it == runs_.end() || it->second.terminate_mode >= 0) return 0;
        dispatch = it->second.dispatch;
    }
    // 1 is preempt and 2 is resume, leaving 0 for no order given. restart_recovered_runs reads the
    // same values.
    const int order = stop ? 1 : 2;
    if (!journal_run_mark(step_id, dispatch, RunMark::PREEMPT_ORDER, order)) {
        dprintfx(D_ALWAYS, "The %s order of step %s could not be written to the journal.\n",
                 stop ? "preempt" : "resume", step_id.c_str());
        return 0;
    }
    StepRun run;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = runs_.find(step_id);
        // A run that ended or was dispatched anew during the journal write must not get this
        // order. The mark just written does no harm to a new run, as it carries the old dispatch.
        if (it == runs_.end() || it->second.dispatch != dispatch) return 0;
        it->second.preempt_order = order;
        // A copy of the run lets the orders be queued below without holding the queue's lock.
        run = it->second;
    }
    dprintfx(D_ALWAYS, "Step %s: %s order of the central manager.\n", step_id.c_str(), stop ? "preempt" : "resume");
    send_preempt_order(step_id, run, stop);
    return 1;
}

// Records a checkpoint's start, end or failure for the running step, answers a waiting requester,
// and passes the update on to the central manager. Returns 1 when it was taken, 0 when the journal
// could not be written, and -1 when the step does not run. Kind 0 stands for an update that has
// nothing to record but is still passed on.
int Schedd::checkpoint_update(CkptUpdateData* update) {
    const std::string step_id = update->stepId.chars();
    int32_t kind = 0, value = 0;
    switch (update->kind) {
        case CkptUpdateData::START:
            kind = RunMark::CKPT_START;
            value = update->value;
            break;
        case CkptUpdateData::END:
            kind = RunMark::CKPT_END;
            // A node that gives no end time ended it when it reported.
            value = update->endTime > 0 ? update->endTime : static_cast<int32_t>(time(nullptr));
            break;
        case CkptUpdateData::START_ERROR:
            kind = RunMark::CKPT_FAILED;
            value = static_cast<int32_t>(time(nullptr));
            break;
        default: break;  // a request changes nothing here
    }
    int32_t dispatch = 0;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = runs_.find(step_id);
        if (it == runs_.end()) return -1;
        dispatch = it->second.dispatch;
    }
    if (kind != 0) {
        if (!journal_run_mark(step_id, dispatch, kind, value)) {
            dprintfx(D_ALWAYS, "The checkpoint update of step %s could not be written to the journal.\n",
                     step_id.c_str());
            return 0;
        }
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = runs_.find(step_id);
        // The mark belongs to the dispatch read before the journal write; if the step has been
        // dispatched anew since, the new run is left untouched. apply_run_mark looks at dispatch,
        // kind and value alone, so number and step need not be set.
        if (it != runs_.end() && it->second.dispatch == dispatch) {
            RunMark m;
            m.dispatch = dispatch;
            m.kind = kind;
            m.value = value;
            apply_run_mark(m, it->second);
        }
    }
    dprintfx(D_ALWAYS, "Step %s: checkpoint update %d (%s).\n", step_id.c_str(), update->kind,
             update->message.chars());
    // A requester that waits hears how it went: an end without a word
    // against it took the checkpoint.
    if (kind == RunMark::CKPT_END || kind == RunMark::CKPT_FAILED) {
        const bool taken = kind == RunMark::CKPT_END && update->message.empty();
        std::string text = update->message.chars();
        // An empty text here can only come from a failed start, because an end without a message
        // counts as taken.
        if (text.empty() && !taken) text = "The checkpoint of job step " + step_id + " could not be started.";
        ckpt_waiters_.settle(step_id, taken ? CKPT_OUTCOME_TAKEN : CKPT_OUTCOME_FAILED, text);
    }
    queueNegotiator(new CkptUpdateRelayOutbound(update));
    return 1;
}

// Queues 95 or 96 for each machine that may hold the step and skips those that rejected or ended
// it. It works on the caller's copy of the run and needs no lock.
void Schedd::send_preempt_order(const std::string& step_id, const StepRun& run, bool stop) {
    for (std::size_t i = 0; i < run.machines.size(); ++i) {
        const int32_t st = run.node_state[i];
        // A machine that has not answered is included: its start order was queued earlier on the
        // same machine's queue, so this order comes behind it.
        if (st == 0 || (accepted(st) && !Status::isTerminated(st)))
            queue_node(run.machines[i], new NodePreemptOutbound(stop ? 95 : 96, step_id));
    }
}

// Keeps one queue per machine, created with the first order for it. All orders to a node go
// through here, which is what puts a kill or preempt behind the start order it refers to.
void Schedd::queue_node(const std::string& machine, OutboundTransAction* t) {
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> lk(node_mutex_);
        if (!node_queues_closed_) {
            auto it = node_queues_.find(machine);
            if (it == node_queues_.end()) {
                MachineQueueSettings qs;
                qs.key = &clusterKey();
                qs.my_host = myHostName();
                qs.retry_delay_ms = 500;
                qs.retry_delay_max_ms = 5000;
                // A busy node gets one order after another: the connection
                // (and its handshake) serves them all.
                qs.keep_idle_ms = MachineQueue::DAEMON_KEEP_IDLE_MS;
                it = node_queues_.emplace(machine, new MachineQueue(machine.c_str(), startd_port_, SOCKET_STREAM, qs))
                         .first;
            }
            q = it->second;
            // Taken while node_mutex_ is held, so that close_node_queues in another thread cannot
            // drop the last reference before enQueue has been called.
            q->get_ref("Schedd::queue_node");
        }
    }
    if (!q) {
        // After the close there is no queue to take the transaction, so it is cancelled. The
        // reference held around cancel keeps the object in being until that call has returned.
        t->get_ref(nullptr);
        t->cancel();
        t->rel_ref(nullptr);
        return;
    }
    q->enQueue(t, nullptr);
    q->rel_ref("Schedd::queue_node");
}

// The map is emptied under the lock and the queues are shut down after it. A queue_node call made
// meanwhile is not held up: it sees the flag and cancels its transaction instead of creating a new
// queue.
void Schedd::close_node_queues() {
    std::map<std::string, MachineQueue*> queues;
    {
        std::lock_guard<std::mutex> lk(node_mutex_);
        node_queues_closed_ = true;
        queues.swap(node_queues_);
    }
    for (auto& e : queues) {
        e.second->shutdown();
        e.second->rel_ref("Schedd::close_node_queues");
    }
}

// Repeats the start orders of the runs known after a restart. It works on a copy of runs_, so the
// lock is not held while orders are queued and answers may already change the runs.
void Schedd::restart_recovered_runs() {
    std::vector<std::pair<std::string, StepRun>> runs;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        for (const auto& r : runs_) runs.push_back(r);
    }
    // A node that holds the step answers the repeat with 2; one that never
    // got it starts it now.
    for (const auto& r : runs) {
        for (const std::string& m : r.second.machines)
            queue_node(m, new NodeStartOutbound(r.first, r.second.dispatch, m));
        // The central manager's decisions taken before the restart follow
        // the repeated order on the same queue: a terminated step is killed
        // again, a preempted one stopped again (or resumed).
        if (r.second.terminate_mode >= 0) {
            // A terminated step's kill goes to all its machines, whatever state is kept for them,
            // and a preempt order is not repeated as well, since the step is to end anyway.
            for (const std::string& m : r.second.machines) queue_node(m, new NodeKillOutbound(r.first));
            std::lock_guard<std::mutex> lk(queue_mutex_);
            auto it = runs_.find(r.first);
            // Without this flag settle would send the kill once more as soon as one machine
            // reports that it has ended the step.
            if (it != runs_.end()) it->second.kill_sent = true;
        } else if (r.second.preempt_order != 0) {
            send_preempt_order(r.first, r.second, r.second.preempt_order == 1);
        }
    }
    if (!runs.empty())
        dprintfx(D_ALWAYS, "%zu running step(s) recovered; their start orders are repeated.\n", runs.size());
}

// Gives the group named in the queued job's step, or an empty text when the job, the step or its
// variables are missing. Like may_restart it builds the job, and releases it before returning.
std::string Schedd::step_group(int32_t number, int index) {
    Job* job = build_job(number);
    if (!job) return std::string();
    std::string group;
    UiLink<JobStep>* cur = nullptr;
    int i = 0;
    while (JobStep* js = job->steps().list().next(cur)) {
        if (i++ != index) continue;
        if (const StepVars* v = js->stepVars()) group = v->group.chars() ? v->group.chars() : "";
        break;
    }
    job->rel_ref("Schedd::step_group");
    return group;
}

// Combines the use already charged with that of the runs still going on. carry_out charges a run
// after it has taken it out of runs_, so within runs_ there is only use that has not been charged.
FairShareHashtable* Schedd::fair_share_snapshot() {
    std::vector<ScheddFairShare::Running> running;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        for (const auto& kv : runs_) {
            const StepRun& r = kv.second;
            ScheddFairShare::Running u;
            u.group = r.group;
            int32_t number = 0;
            int index = 0;
            if (parse_step_id(kv.first, number, index)) {
                auto job = jobs_.find(number);
                if (job != jobs_.end()) u.owner = job->second.owner();
            }
            int64_t us = 0;
            // Only use that nodes have reported counts. Two nodes with 1500000 and 500000
            // microseconds of job time give 2.0 seconds; a run with no report yet comes to 0 and
            // is left out.
            for (const StepRun::NodeUsage& n : r.usage)
                if (n.reported) us += n.job_utime + n.job_stime;
            u.cpu = static_cast<double>(us) / 1e6;
            if (u.cpu > 0.0) running.push_back(u);
        }
    }
    const int32_t now = static_cast<int32_t>(std::min<long>(::time(nullptr), 0x7fffffff));
    return fair_share_.snapshot(host_.c_str(), running, now);
}
