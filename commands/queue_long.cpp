// qwq's long listing (-l): a block of labelled lines for each step, with
// its torus lines, its usage on its machines and the node section of a
// parallel step.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/Security.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Step.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "queue.h"
#include "vx/VxRecords.h"

namespace qwq {

namespace {

// The processor set a step asks for: the name of a user-defined set, else
// the kind's name.
std::string rset_text(Step* s) {
    // A step without its library record is shown like one that asks for no processor set.
    if (!s) return enum_to_string(RSET_NONE);
    const Step::Extras& x = s->extrasView();
    if (x.rsetType == RSET_USER_DEFINED) return x.rsetName.chars();
    return enum_to_string(static_cast<RSetSupportType>(x.rsetType));
}

// The step's multi-chip-module options that it gives, joined with a blank.
std::string mcm_affinity_text(Step* s) {
    if (!s) return std::string();
    // The three options share one numbering, so a code indexes this table directly and the order
    // of the names must match it. For example mcmMem 1, mcmSni 3 and mcmAlloc 6 give "MCM_MEM_PREF
    // MCM_SNI_REQ MCM_DISTRIBUTE". A code outside 0 to 7 adds nothing.
    static const char* const names[] = {"MCM_MEM_REQ",  "MCM_MEM_PREF",   "MCM_MEM_NONE",  "MCM_SNI_REQ",
                                        "MCM_SNI_PREF", "MCM_SNI_NONE",   "MCM_DISTRIBUTE", "MCM_ACCUMULATE"};
    const Step::Extras& x = s->extrasView();
    std::string out;
    for (int code : {x.mcmMem, x.mcmSni, x.mcmAlloc})
        if (code >= 0 && code < 8) out += (out.empty() ? "" : " ") + std::string(names[code]);
    return out;
}

// The tasks of a step: the total a blocked step gave, else each node's
// tasks (its master task aside) on the least number of machines it asks for.
int64_t step_task_count(Step* s) {
    // A total given with blocking wins over the per-node sum. Without blocking, or with a total of
    // 0, the nodes are counted below.
    if (const StepVars* v = s->stepVars())
        if (v->blockingKind != 0 && v->taskCount > 0) return v->taskCount;
    int64_t n = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    // A node with 4 tasks and a minimum of 2 machines adds 8. A minimum of 0 or less counts as one
    // machine, and the product is taken in 64 bits so that large counts do not overflow an int.
    while (Node* node = s->nodes.list().next(nc))
        n += static_cast<int64_t>(node->initiatorCount(0)) * std::max(node->min_instances, 1);
    return n;
}

// The rCxt blocks a step's adapter requirements ask for, over all its
// tasks: each requirement's blocks for each of its instances, for every
// task.  -1 when no requirement asks for any (the step's adapters then
// count memory, not rCxt blocks).
long long step_rcxt_blocks(Step* s) {
    // A requirement for 2 blocks on 3 instances gives 6 blocks per task, and 4 tasks then make 24.
    // An instance count or task count below 1 is taken as 1, so a request for blocks is never
    // reported as zero.
    if (!s) return -1;
    long long per_task = 0;
    bool asked = false;
    for (const AdapterReq& r : s->extrasView().adapter_reqs) {
        // Requirements that ask for no blocks are passed over without setting asked. That keeps
        // -1, for "none asked", distinct from a real amount, and long_accounting picks its output
        // line by that difference.
        if (r.rcxt_blocks <= 0) continue;
        asked = true;
        per_task += static_cast<long long>(r.rcxt_blocks) * std::max(r.instances, 1);
    }
    if (!asked) return -1;
    const int64_t tasks = std::max<int64_t>(step_task_count(s), 1);
    // Within 64 bits: at most 64 requirements of 2^31 blocks for 2^31
    // instances, times the tasks, could wrap; the count is capped.
    if (per_task > 0 && tasks > INT64_MAX / per_task) return INT64_MAX;
    return per_task * tasks;
}

// The step's checkpoint-grid job id text as a number: 0 for none, -1 for a
// text that is not a whole number within 32 bits.
int ckptgrid_job_id(Step* s) {
    if (!s || s->ckptView().ckptJobId.empty()) return 0;
    const char* text = s->ckptView().ckptJobId.chars();
    char* end = nullptr;
    // strtoll reports an out-of-range number through errno but does not clear it on success, so a
    // value left by an earlier call has to be removed first.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // end == text means no digits were read, and a character left at end means trailing text. So
    // "12" gives 12, while "12a" and "3000000000" both give -1.
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return -1;
    return static_cast<int>(v);
}

// The adapter requirements as the listings print them, joined by ",";
// a joined text of 1019 characters or more is cut there and ends "...)".
const char* FormatAdapterReqList(Step* s) {
    // The answer points into one static buffer that the next call overwrites, so a caller must use
    // or copy the text before calling again. Without a step the text is empty.
    static char buf[1024];
    std::string text;
    if (s)
        for (const AdapterReq& r : s->extrasView().adapter_reqs) {
            if (!text.empty()) text += ",";
            text += r.format().chars();
        }
    // 1019 characters plus the four of "...)" make 1023, which with the terminating null exactly
    // fills the 1024 bytes of buf.
    if (text.size() >= 1019) text = text.substr(0, 1019) + "...)";
    std::snprintf(buf, sizeof buf, "%s", text.c_str());
    return buf;
}

// The lines of one usage: user, system and total time, then the counters.
struct UsageTexts {
    // The three time lines have their own message numbers. The fourteen counters use consecutive
    // ones counted up from first_counter_number, 450 to 463 for the starter and 464 to 477 for the
    // step, so the order of counter_formats must follow the order of the counters in rusage64.
    int time_numbers[3];
    const char* time_formats[3];
    int first_counter_number;
    const char* counter_formats[14];
};

void display_rusage(const rusage64& ru, const UsageTexts& t) {
    long long total_sec = static_cast<long long>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec;
    // The total is formed from seconds and microseconds apart, with a carry. For example 1.700000
    // and 2.600000 first give 3 seconds and 1300000 microseconds, then 4 seconds and 300000. One
    // carry is enough as long as each part is below a million microseconds.
    int total_usec = ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    if (total_usec >= 1000000) {
        total_sec += 1;
        total_usec -= 1000000;
    }
    const long long secs[3] = {ru.ru_utime.tv_sec, ru.ru_stime.tv_sec, total_sec};
    const int usecs[3] = {ru.ru_utime.tv_usec, ru.ru_stime.tv_usec, total_usec};
    // The user, system and total figures are printed in the order of the format tables. The
    // microseconds are zero-filled to six digits there, so 5000 appears as ".005000" after the
    // seconds.
    for (int i = 0; i < 3; ++i)
        dprintfx(0x83, 14, t.time_numbers[i], t.time_formats[i], format_time(secs[i]).c_str(), usecs[i]);
    for (int i = 0; i < 14; ++i)
        dprintfx(0x83, 14, t.first_counter_number + i, t.counter_formats[i], static_cast<long long>(ru.counters[i]));
}

// The starter's lines, then the step's.
const UsageTexts kUsageTexts[2] = {
    {{499, 500, 501},
     {"  Starter User Time: %1$s.%2$6.6d\n", "Starter System Time: %1$s.%2$6.6d\n",
      " Starter Total Time: %1$s.%2$6.6d\n"},
     450,
     {"     Starter maxrss: %1$lld\n", "      Starter ixrss: %1$lld\n", "      Starter idrss: %1$lld\n",
      "      Starter isrss: %1$lld\n", "     Starter minflt: %1$lld\n", "     Starter majflt: %1$lld\n",
      "      Starter nswap: %1$lld\n", "    Starter inblock: %1$lld\n", "    Starter oublock: %1$lld\n",
      "     Starter msgsnd: %1$lld\n", "     Starter msgrcv: %1$lld\n", "   Starter nsignals: %1$lld\n",
      "      Starter nvcsw: %1$lld\n", "     Starter nivcsw: %1$lld\n"}},
    {{502, 503, 504},
     {"     Step User Time: %1$s.%2$6.6d\n", "   Step System Time: %1$s.%2$6.6d\n",
      "    Step Total Time: %1$s.%2$6.6d\n"},
     464,
     {"        Step maxrss: %1$lld\n", "         Step ixrss: %1$lld\n", "         Step idrss: %1$lld\n",
      "         Step isrss: %1$lld\n", "        Step minflt: %1$lld\n", "        Step majflt: %1$lld\n",
      "         Step nswap: %1$lld\n", "       Step inblock: %1$lld\n", "       Step oublock: %1$lld\n",
      "        Step msgsnd: %1$lld\n", "        Step msgrcv: %1$lld\n", "      Step nsignals: %1$lld\n",
      "         Step nvcsw: %1$lld\n", "        Step nivcsw: %1$lld\n"}},
};


// Prints an amount by its kind: 't' as a time, 'b' as bytes and anything else as a plain number. A
// negative value stands for no limit set and prints as "undefined", while 0 is an ordinary value.
std::string limit_text(int64_t v, char kind) {
    if (v < 0) return "undefined";
    char buf[64];
    if (kind == 't') {
        // The hours are not wrapped into days: 3661 gives "01:01:01 (3661 seconds)" and 90000
        // gives "25:00:00 (90000 seconds)".
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld (%lld seconds)", static_cast<long long>(v / 3600),
                      static_cast<long long>(v / 60 % 60), static_cast<long long>(v % 60), static_cast<long long>(v));
    } else if (kind == 'b') {
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(v));
    } else {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    }
    return buf;
}

// A byte amount in the largest unit that holds it whole ("512 mb").
std::string abbreviated_bytes(uint64_t v) {
    static const char* const units[] = {"tb", "gb", "mb", "kb"};
    static const int shifts[] = {40, 30, 20, 10};
    // The units are tried from the largest down, and the first that divides the amount without a
    // remainder is used, so nothing is rounded. 1610612736 is not a whole number of gb and prints
    // as "1536 mb"; 1536 prints as "1536 b". Zero would divide by every unit, so it is kept out
    // and prints as "0 b".
    for (int i = 0; i < 4; ++i)
        if (v && v % (uint64_t{1} << shifts[i]) == 0) return std::to_string(v >> shifts[i]) + " " + units[i];
    return std::to_string(v) + " b";
}

// A requirement list as "Name(amount)" items, memory amounts abbreviated.
std::string requirements_text(ContextList<QwResourceReq>& reqs) {
    std::vector<std::string> items;
    for (UiLink<QwResourceReq>* q = reqs.list().get_head(); q; q = q->next) {
        QwResourceReq* r = q->elem;
        if (!r) continue;
        // The two memory resources are recognised by name without regard to case. Their amounts
        // are shortened by abbreviated_bytes, while other resources print their bare number.
        const bool memory = strcasecmp(r->name.chars(), "ConsumableMemory") == 0 ||
                            strcasecmp(r->name.chars(), "ConsumableVirtualMemory") == 0;
        const std::string item = std::string(r->name.chars()) + "(" +
                                 (memory ? abbreviated_bytes(static_cast<uint64_t>(r->value))
                                         : std::to_string(static_cast<uint64_t>(r->value))) +
                                 ")";
        // The comparison is made on the finished text, so a requirement repeated with the same
        // amount appears once, while the same name with two amounts appears twice. The first
        // occurrence keeps its place in the order.
        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
    }
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : " ") + i;
    return out;
}

// The requirements of the step's task as "Name(amount)" items: any task but
// the master task of a parallel step, else the master task (the first).
std::string task_resources_text(Step* s) {
    if (!s) return std::string();
    Task* task = nullptr;
    // Both loops stop as soon as a task is chosen, so the first fitting task in node order decides
    // the line and later nodes are not looked at.
    for (UiLink<Node>* l = s->nodes.list().get_head(); l && !task; l = l->next) {
        if (!l->elem) continue;
        for (UiLink<Task>* t = l->elem->tasks.list().get_head(); t && !task; t = t->next)
            if (t->elem && (s->mode != 1 || t->elem->taskType != Task::TASK_MASTER)) task = t->elem;
    }
    if (!task) return std::string();
    return requirements_text(task->resourceReqs.view());
}

// The requirements of the step's first node as "Name(amount)" items.
std::string node_resources_text(Step* s) {
    // Both an empty node list and a list entry without a node give an empty text.
    UiLink<Node>* first = s ? s->nodes.list().get_head() : nullptr;
    if (!first || !first->elem) return std::string();
    return requirements_text(first->elem->resourceReqs());
}

// The step's first node; null when it has none.
Node* first_node(Step* s) {
    UiLink<Node>* first = s ? s->nodes.list().get_head() : nullptr;
    return first ? first->elem : nullptr;
}

// The machines of a step in its machine order, where its tasks fall on
// each (as the starters place them), and the machines of each node: the
// nodes take them in turn, each at most as many as it may have, and the
// last node the rest (a step has one node, or one node of one machine per
// group of its task geometry).
struct StepMachines {
    // These pointers refer to the step's own machine statuses and are not owned here, so the
    // record must not outlive the step.
    std::vector<Status*> all;
    // Read with a bounds check, since this list may be shorter than all; a machine past its end
    // counts as having no task instance.
    std::vector<TaskPlacement> placed;       // of all, in the same order
    // Holds an entry for each non-null node in list order. Code that walks the step's node list
    // beside it must skip null entries too, and advance its index just for real nodes, or the
    // machines are credited to the wrong node.
    std::vector<std::vector<int>> by_node;   // indexes into all
};

StepMachines step_machines(Step* s) {
    StepMachines out;
    if (!s) return out;
    ContextList<Status>::cursor_t mc = nullptr;
    for (Status* m = s->machineStatus.list().next(mc); m; m = s->machineStatus.list().next(mc)) out.all.push_back(m);
    out.placed = task_placements(s);
    std::vector<Node*> nodes;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next)
        if (l->elem) nodes.push_back(l->elem);
    out.by_node.resize(nodes.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < out.all.size() && !nodes.empty(); ++i) {
        // With maxima of 2 and 1 and five machines, the first node gets machines 0 and 1 and the
        // last gets 2, 3 and 4, since k never moves past the last node. A maximum below 1 is
        // raised to 1, so that each node before the last takes at least one machine before being
        // passed.
        while (k + 1 < nodes.size() && static_cast<int64_t>(out.by_node[k].size()) >= std::max(nodes[k]->max_instances, 1))
            ++k;
        out.by_node[k].push_back(static_cast<int>(i));
    }
    return out;
}

// The amount of a consumable resource the step holds on all its machines:
// each machine's share of its node's own requirement, and each task
// instance's requirement (not the master task's of a parallel step).
// Nothing while the step runs nowhere.
int64_t step_consumable_used(Step* s, const StepMachines& machines, const char* resource) {
    if (!s) return 0;
    const string name(resource);
    int64_t total = 0;
    // Adds amount times times, and stops at INT64_MAX instead of overflowing. The room left is
    // divided by times before anything is multiplied, and once the total has reached the cap the
    // quotient is 0, so further additions leave it there.
    const auto add = [&total](int64_t amount, int64_t times) {
        if (amount <= 0 || times <= 0) return;
        total = amount > (INT64_MAX - total) / times ? INT64_MAX : total + amount * times;
    };
    // The index k counts real nodes, in step with the by_node list that step_machines built; it
    // must move on for each node even when that node has no such requirement.
    std::size_t k = 0;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next) {
        Node* node = l->elem;
        if (!node) continue;
        const std::vector<int>& on = machines.by_node[k++];
        // The node's own requirement is charged once per machine. A node on 2 machines that needs
        // 100 adds 200; if those machines hold 3 and 2 task instances and a task needs 4, that
        // task adds 5 times 4, and the total is 220.
        if (QwResourceReq* r = node->getResourceReq(name)) add(r->value, static_cast<int64_t>(on.size()));
        int64_t instances = 0;
        for (int i : on)
            if (static_cast<std::size_t>(i) < machines.placed.size()) instances += machines.placed[i].here;
        for (UiLink<Task>* t = node->tasks.list().get_head(); t; t = t->next) {
            Task* task = t->elem;
            // Mode 1 marks a parallel step, whose master task is left out of the sum. In other
            // modes the master task may be the one that carries the requirement, so it is counted.
            if (!task || (s->mode == 1 && task->taskType == Task::TASK_MASTER)) continue;
            if (QwResourceReq* r = task->getResourceReq(name)) add(r->value, instances);
        }
    }
    return total;
}

}  // namespace

// Looks up the first reason whose state equals the library step's state and whose flag bit is set,
// and answers its text with the user, group or class filled in. NegotiatorFlagCheck compares the
// answer with "\n", so that value for "no reason" must stay as it is.
std::string negotiator_message(QwqStep* st) {
    Step* s = st->lib_step;
    if (!s) return "\n";
    const unsigned f = static_cast<unsigned>(s->_flags);
    const std::string user = st->job ? st->job->owner : "";
    const std::string group = s->stepVars() ? s->stepVars()->group.chars() : "";
    const std::string cls = st->class_name;
    struct Reason {
        int state;  // the state the reason is given for
        int bit;
        int number;
        const char* text;
        int args;  // 0 none, 1 user, 2 group, 3 user+class, 4 user+group, 5 class
    };
    // The order of the rows is the order of precedence when several bits are set. An idle step
    // with bits 26 and 27 both set is explained by the class limit, not the user limit.
    static const Reason reasons[] = {
        {Step::NOTQUEUED, 25, 181, "The Qwrt_schedd daemon of the machine that schedules this job step is down.\n", 0},
        {Step::NOTQUEUED, 30, 183, "This job step has a dependency which is not yet resolved.\n", 0},
        {Step::NOTQUEUED, 5, 717, "User = %1$s has reached the maximum number of job steps allowed in the queue.\n", 1},
        {Step::NOTQUEUED, 6, 718, "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n", 2},
        {Step::NOTQUEUED, 7, 719,
         "User = %1$s has reached the maximum number of job steps allowed in the queue for class %2$s.\n", 3},
        {Step::NOTQUEUED, 29, 185,
         "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n", 4},
        {Step::IDLE, 31, 188, "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n",
         0},
        {Step::IDLE, 26, 187, "Class = %1$s has reached the maximum number jobs allowed running.\n", 5},
        {Step::IDLE, 27, 189, "User = %1$s has reached the maximum number jobs allowed running.\n", 1},
        {Step::IDLE, 28, 190, "Group = %1$s has reached the maximum number jobs allowed running.\n", 2},
        {Step::IDLE, 13, 720, "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n",
         3},
        {Step::IDLE, 10, 721, "Class = %1$s has reached the maximum number of total tasks allowed running.\n", 5},
        {Step::IDLE, 8, 722, "User = %1$s has reached the maximum number of total tasks allowed running.\n", 1},
        {Step::IDLE, 9, 723, "Group = %1$s has reached the maximum number of total tasks allowed running.\n", 2},
        {Step::IDLE, 11, 724,
         "User = %1$s has reached the maximum number of total tasks allowed running in class %2$s.\n", 3},
    };
    for (const Reason& r : reasons) {
        if (r.state != s->state || !(f & (1u << r.bit))) continue;
        const char* a = "";
        const char* b = "";
        switch (r.args) {
            case 1: a = user.c_str(); break;
            case 2: a = group.c_str(); break;
            case 3: a = user.c_str(); b = cls.c_str(); break;
            case 4: a = user.c_str(); b = group.c_str(); break;
            case 5: a = cls.c_str(); break;
            default: break;
        }
        string out;
        // Both arguments are passed for each row. They start out as empty strings, so a text that
        // uses one or none of them still gets valid pointers.
        dprintfToBuf(out, 0x82, 14, r.number, r.text, a, b);
        return out.chars();
    }
    return "\n";
}

namespace {

// A labelled line of the long listing, "<label>%1$s\n" and the like: the
// value put in place of its one argument without going through printf, as
// the catalogue's default text would print it.  Any other format goes the
// ordinary way.
bool emit_one_argument(const char* format, const char* spec, const char* value, std::size_t value_length) {
    // Finds the argument and requires that no other percent sign stands before or after it,
    // because the rest of the format is copied literally. Both specs in use, "%1$s" and "%1$d",
    // are four characters long, which is where the 4 comes from; a spec of another length would
    // need that changed.
    const char* at = std::strstr(format, spec);
    if (!at || std::memchr(format, '%', static_cast<std::size_t>(at - format)) || std::strchr(at + 4, '%'))
        return false;
    std::string line(format, static_cast<std::size_t>(at - format));
    line.append(value, value_length);
    line += at + 4;
    // The line is handed over under the same 0x83 that the dprintfx calls use, so lines written by
    // either route go out alike.
    Printer::emit(0x83, line.data(), static_cast<int>(line.size()));
    return true;
}

// The length is taken up to the first null character rather than from size(), so the direct route
// prints just what %s would print for the same value.
void L(int number, const char* format, const std::string& value) {
    if (!emit_one_argument(format, "%1$s", value.data(), std::strlen(value.c_str())))
        dprintfx(0x83, 14, number, format, value.c_str());
}
void Ld(int number, const char* format, long long value) {
    // The value is narrowed to int on both routes, since the format is %d. A caller with a
    // possibly larger figure must cap it first, as long_accounting does for the step's cpus.
    const std::string text = std::to_string(static_cast<int>(value));
    if (!emit_one_argument(format, "%1$d", text.data(), text.size()))
        dprintfx(0x83, 14, number, format, static_cast<int>(value));
}

// The torus lines of a torus step: what it asked for (its variables) and
// what it was given (the partition and the control system's job that the
// central manager recorded on the step).
void DisplayTorusLines(Step* s, StepVars* v) {
    // These helpers turn an absent value into an empty text, so the label still appears. A count
    // below 1 counts as absent, and so does a shape whose first dimension is below 1; otherwise a
    // shape of 8, 4 and 4 prints as "8x4x4".
    const auto count = [](int n) { return n >= 1 ? std::to_string(n) : std::string(); };
    const auto shape = [](int x, int y, int z) {
        if (x < 1) return std::string();
        char buf[48];
        std::snprintf(buf, sizeof buf, "%dx%dx%d", x, y, z);
        return std::string(buf);
    };
    // Codes 0, 1 and 3 have names and any other gives the caller's own text. Missing data is
    // passed as -1 for that reason: the requested line then says "Unknown" and the allocated line
    // stays empty.
    const auto wiring = [](int code, const char* other) {
        return std::string(code == 0 ? "MESH" : code == 1 ? "TORUS" : code == 3 ? "PREFER TORUS" : other);
    };
    const auto joined = [](const Vector<string>& list) {
        std::string text;
        for (int i = 0; i < list.size(); ++i) {
            if (i) text += ",";
            text += list[i].chars();
        }
        return text;
    };
    // A partition state below 0 means no partition was given. The allocated values are read only
    // when this holds, as a wiring code of 0 would otherwise print as "MESH" for a step that has
    // none. It also implies that s is not null.
    const bool given = s && s->startTextsView().vxPartitionState >= 0;
    L(692, "     Size Requested: %1$s\n", v ? count(v->vxSize) : "");
    L(693, "     Size Allocated: %1$s\n", given ? count(s->startTextsView().vxSize) : "");
    L(694, "    Shape Requested: %1$s\n", v ? shape(v->vxShape.x, v->vxShape.y, v->vxShape.z) : "");
    L(695, "    Shape Allocated: %1$s\n",
      given ? shape(s->startTextsView().vxShapeX, s->startTextsView().vxShapeY, s->startTextsView().vxShapeZ) : "");
    L(696, "   Wiring Requested: %1$s\n", wiring(v ? v->vxConnection : -1, "Unknown"));
    L(697, "   Wiring Allocated: %1$s\n", wiring(given ? s->startTextsView().vxConnection : -1, ""));
    L(699, "             Rotate: %1$s\n", v && (v->flags & StepVars::vx_rotate) ? "True" : "False");
    // A job state below 0 stands for no job in the control system, so it is tested before the
    // number is turned into the enumeration.
    L(704, "     Vexmesh Status: %1$s\n",
      s && s->startTextsView().vxJobState >= 0 ? enum_to_string(vx_job_state_t(s->startTextsView().vxJobState)) : "");
    L(700, "     Vexmesh Job Id: %1$s\n", s ? count(s->startTextsView().vxJobId) : "");
    L(703, "Partition Requested: %1$s\n", v ? v->vxPartition.chars() : "");
    L(701, "Partition Allocated: %1$s\n", s ? s->startTextsView().vxPartitionName.chars() : "");
    L(790, " VX Partition State: %1$s\n",
      given ? enum_to_string(vx_partition_state_t(s->startTextsView().vxPartitionState)) : "");
    L(794, "Base Partition List: %1$s\n", s ? joined(s->startTextsView().vxBPList) : "");
    L(793, "     IONodes Per BP: %1$s\n", s ? joined(s->startTextsView().vxIONodesPerBP) : "");
    L(746, "    VX Requirements: %1$s\n", v ? v->vxRequirements.chars() : "");
    L(702, "         Error Text: %1$s\n", s ? s->startTextsView().vxErrorText.chars() : "");
}

// A machine's status in a step as the node section shows it: with a
// scheduling daemon's answer only, a step running on some of its
// machines shown as running there.
std::string machine_state_text(Status* m) {
    // With the central manager's answer the text is empty, so the host line shows nothing between
    // its two colons, as in "node01::-1".
    if (!schedd_query || !m) return std::string();
    const std::string state = m->stateName();
    return state == "SOME_RUNNING" ? "RUNNING" : state;
}

// A task instance: its machine's name without the domain (a long one cut
// to 47 characters and "-") and its task number.  A machine named by its
// address keeps it whole: the first number alone names no machine.
std::string FormatTaskInstance(const std::string& machine, int task_id) {
    // A name made up of digits and dots alone is taken as an address and kept whole; any other
    // name is cut at its first dot.
    const bool address = !machine.empty() && machine.find_first_not_of("0123456789.") == std::string::npos;
    std::string name = address ? machine : machine.substr(0, machine.find('.'));
    // An empty machine name, or one that begins with a dot, leaves nothing before the cut and is
    // shown as "null". So "node01.site" with task 3 gives "node01:3", and an empty name gives
    // "null:3".
    if (name.empty()) name = "null";
    // The shortened name has 47 characters and a dash, 48 in all, which is also the longest name
    // left uncut.
    if (name.size() > 48) name = name.substr(0, 47) + "-";
    return name + ":" + std::to_string(task_id);
}

// The node section of a parallel step: each node's statements and counts,
// the machines it was given and, for each task, its instances there.
// The principal the job's owner holds DCE credentials for, as the security
// service says now; empty when it has none.  Asked once per owner.
std::string owner_dce_principal(const std::string& owner) {
    // The map lives as long as the program and also keeps empty answers, so an owner without
    // credentials is not looked up again for each of their steps.
    static std::map<std::string, std::string> known;
    auto it = known.find(owner);
    if (it == known.end())
        it = known.emplace(owner, CredDCE::of_user(string(owner.c_str())).usersDceName().chars()).first;
    return it->second;
}

// Walks the nodes with the machines that step_machines gave them, and prints the node's
// statements, its counts, its hosts and then its tasks. The rule under the heading goes out even
// for a step without a library record, which then has nothing more to show.
void DisplayNodeSection(QwqStep* st) {
    Step* s = st->lib_step;
    const StepVars* v = s ? s->stepVars() : nullptr;
    dprintfx(0x83, 14, 361, "--------------------------------------------------------------------------------\n");
    if (!s) return;
    const bool blocking = v && v->blockingKind != 0;
    // Blocking kind 1 is shown as "UNLIMITED", other kinds by their number. The text is used only
    // when blocking is in force, so the value made for kind 0 is not printed.
    const std::string blocking_text = !v ? "" : v->blockingKind == 1 ? "UNLIMITED" : std::to_string(v->blocking);
    const StepMachines machines = step_machines(s);
    std::size_t k = 0;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next) {
        Node* node = l->elem;
        if (!node) continue;
        std::vector<Status*> on;
        // The machines are collected first and k moves on with the line that sets at, so both
        // describe the same node. Null nodes were skipped above without touching k, which matches
        // how step_machines built by_node.
        for (int i : machines.by_node[k]) on.push_back(machines.all[static_cast<std::size_t>(i)]);
        const std::vector<int>& at = machines.by_node[k++];
        dprintfx(0x83, 14, 128, "Node\n");
        dprintfx(0x83, 14, 129, "----\n");
        dprintfx(0x83, 15, 6, "%1$s\n", "");
        L(130, "   Name            : %1$s\n", node->name.chars());
        L(131, "   Requirements    : %1$s\n", node->requirements.chars());
        L(132, "   Preferences     : %1$s\n", node->preferences.chars());
        // A blocked step shows its blocking and its total tasks in place of the node minimum and
        // maximum, because the tasks are then spread by blocks and not by a node count.
        if (blocking) {
            L(358, "   Blocking        : %1$s\n", blocking_text);
            // The step's total tasks, which a blocked node spreads.
            Ld(359, "   Total Tasks     : %1$d\n", v->taskCount);
        } else {
            Ld(133, "   Node minimum    : %1$d\n", node->min_instances);
            Ld(134, "   Node maximum    : %1$d\n", node->max_instances);
        }
        Ld(135, "   Node actual     : %1$d\n", static_cast<long long>(on.size()));
        if (on.empty()) dprintfx(0x83, 14, 138, "   Allocated Hosts :\n");
        for (std::size_t i = 0; i < on.size(); ++i) {
            // A machine's adapters travel with none of its statuses: "-1".
            const std::string name = on[i]->machineName.chars();
            const std::string state = machine_state_text(on[i]);
            // The label stands on the first host alone and further hosts follow on "+" lines. A
            // node without hosts gets the bare label from the line above.
            if (i == 0)
                dprintfx(0x83, 14, 136, "   Allocated Hosts : %1$s:%2$s:%3$s\n", name.c_str(), state.c_str(), "-1");
            else
                dprintfx(0x83, 14, 137, "                   + %1$s:%2$s:%3$s\n", name.c_str(), state.c_str(), "-1");
        }
        // Task blocks are printed for step type 1 only; for the other types the node ends with its
        // hosts.
        if (st->step_type != 1) continue;
        for (UiLink<Task>* t = node->tasks.list().get_head(); t; t = t->next) {
            Task* task = t->elem;
            if (!task) continue;
            NewLine();
            // The executable and its arguments are shown for the master task; other tasks get a
            // heading and their instances.
            if (task->taskType == Task::TASK_MASTER) {
                dprintfx(0x83, 14, 307, "   Master Task\n");
                dprintfx(0x83, 14, 308, "   -----------\n");
                dprintfx(0x83, 15, 6, "%1$s\n", "");
                L(142, "      Executable   : %1$s\n", task->executable.chars());
                L(143, "      Exec Args    : %1$s\n", task->execArgs.chars());
            } else {
                dprintfx(0x83, 14, 139, "   Task\n");
                dprintfx(0x83, 14, 140, "   ----\n");
                dprintfx(0x83, 15, 6, "%1$s\n", "");
            }
            // The instances where the starters put them, machine by
            // machine.
            std::vector<std::string> instances;
            for (int m : at) {
                // The placements may cover fewer machines than the step has. A machine without one
                // adds no instance.
                if (static_cast<std::size_t>(m) >= machines.placed.size()) continue;
                const TaskPlacement& p = machines.placed[static_cast<std::size_t>(m)];
                const std::string machine = machines.all[static_cast<std::size_t>(m)]->machineName.chars();
                for (int i = 0; i < p.here; ++i) {
                    // A task number comes from the placement's own list where that has one, else
                    // it is counted up from first. With first 4, three instances and ids of 7 and
                    // 9, the numbers are 7, 9 and 6.
                    const int id = static_cast<std::size_t>(i) < p.ids.size() ? p.ids[i] : p.first + i;
                    instances.push_back(FormatTaskInstance(machine, id));
                }
            }
            L(144, "      Num Task Inst: %1$s\n", std::to_string(instances.size()));
            // Without instances the label is still printed once with no value, so a task block
            // keeps its last line.
            if (instances.empty()) L(145, "      Task Instance: %1$s\n", "");
            for (const std::string& i : instances) L(145, "      Task Instance: %1$s\n", i);
        }
    }
}

// The step's identity, its job's clusters, its dates and priorities.
void long_identity(QwqStep* st, Step* s) {
    QwqJob* j = st->job;
    // Two counters that GetStepStatus asks for and that the long listing does not use.
    int active = 0, idle = 0;
    dprintfx(0x83, 14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", st->host.c_str(), st->job_no, st->step_no);
    dprintfx(0x83, 14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n", st->host.c_str(), st->job_no, st->step_no);
    L(11, "           Job Name: %1$s\n", j->job_name);
    L(12, "          Step Name: %1$s\n", st->step_name);
    Ld(13, "  Structure Version: %1$d\n", 10);
    L(14, "              Owner: %1$s\n", j->owner);
    L(15, "         Queue Date: %1$s\n", locale_time(j->queue_date));
    L(16, "             Status: %1$s\n", GetStepStatus(st->state, st->flags, true, &active, &idle, st->preempt_text));
    L(620, "     Reservation ID: %1$s\n", s ? s->extrasView().reservation_id.chars() : "");
    L(621, "  Requested Res. ID: %1$s\n", s ? s->extrasView().requested_reservation_id.chars() : "");
    L(659, " Scheduling Cluster: %1$s\n", j->scheduling_cluster);
    L(660, " Submitting Cluster: %1$s\n", j->submitting_cluster);
    L(675, "    Sending Cluster: %1$s\n", j->sending_cluster);
    L(661, "  Requested Cluster: %1$s\n", j->requested_cluster);
    L(662, "     Schedd History: %1$s\n", j->schedd_history);
    L(663, "   Outbound Schedds: %1$s\n", j->outbound_schedds);
    L(664, "    Submitting User: %1$s\n", j->submitting_user);
    L(17, "      Dispatch Time: %1$s\n", locale_time(st->dispatch_time));
    const int state = st->state;
    // Six states count as finished and show a completion date. Of those, 9 and 13 are left out of
    // the next list, so they show a date but an empty completion code; for an unfinished step both
    // lines are empty.
    const bool done = state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
    L(19, "    Completion Date: %1$s\n", done ? locale_time(st->completion_date) : "");
    const bool coded = state == 8 || state == 10 || state == 12 || state == 14;
    L(20, "    Completion Code: %1$s\n", coded ? std::to_string(st->completion_code) : "");
    L(691, "        Favored Job: %1$s\n", (st->flags & 0x10000000) ? "Yes" : "No");
    Ld(21, "      User Priority: %1$d\n", st->user_priority);
    Ld(22, "       user_sysprio: %1$d\n", st->user_sysprio);
    Ld(23, "      class_sysprio: %1$d\n", st->class_sysprio);
    Ld(24, "      group_sysprio: %1$d\n", st->group_sysprio);
    // The system priorities are filled in from the central manager's answer. When the scheduling
    // daemons were asked, the three labels are printed without a value instead of showing a number
    // that did not come with the answer.
    if (!schedd_query) {
        Ld(25, "    System Priority: %1$d\n", st->sys_priority);
        Ld(306, "          q_sysprio: %1$d\n", st->q_sysprio);
        Ld(635, " Previous q_sysprio: %1$d\n", st->previous_q_sysprio);
    } else {
        dprintfx(0x83, 14, 591, "    System Priority:\n");
        dprintfx(0x83, 14, 592, "          q_sysprio: \n");
        dprintfx(0x83, 14, 634, " Previous q_sysprio: \n");
    }
}

// The step's notifications, memory, checkpoints, restarts, preemption
// and holds.
void long_checkpoint(QwqStep* st, Step* s, StepVars* v) {
    static const char* const notes[] = {"Always", "Error", "Start", "Never", "Complete"};
    const int note = v ? v->notification : -1;
    // A missing step gives -1 here, and the range test turns that and any code above 4 into an
    // empty text instead of reading outside the table.
    L(26, "      Notifications: %1$s\n", note >= 0 && note <= 4 ? notes[note] : "");
    // The image size is held in kilobytes and limit_text expects bytes, so 512 prints as "524288
    // bytes".
    L(28, " Virtual Image Size: %1$s\n", v ? limit_text(v->imageSize * 1024, 'b') : "");
    const int lp = v ? v->largePage : 0;
    L(597, "         Large Page: %1$s\n", lp == 1 ? "Y" : (lp == 2 ? "M" : "N"));
    const int vflags = v ? v->flags : 0;
    L(745, "         Coschedule: %1$s\n", (vflags & StepVars::coschedule) ? "yes" : "no");
    const int smt = v ? v->smt : 2;
    L(748, "       SMT required: %1$s\n", smt == 0 ? "no" : (smt == 1 ? "yes" : "as_is"));
    const bool ckptgrid = v && (v->flags & StepVars::ckptgridJob);
    L(750, "       Ckptgrid Job: %1$s\n", ckptgrid ? "yes" : "no");
    if (ckptgrid) Ld(751, "     Ckptgrid JobID: %1$d\n", ckptgrid_job_id(s));
    const int ck = v ? v->checkpoint : 0;
    L(427, "     Checkpointable: %1$s\n", ck == 3 ? "yes" : (ck == 5 ? "interval" : "no"));
    L(416, "    Ckpt Start Time: %1$s\n", locale_time(s ? s->extrasView().ckptStartTime : 0));
    // This line and the three after it carry fixed values, whatever the step; so do the task
    // affinity, cpus per core and parallel threads lines at the end.
    L(417, "Good Ckpt Time/Date: %1$s\n", "");
    Ld(418, "   Ckpt Elapse Time: %1$d seconds\n", 0);
    L(419, "Fail Ckpt Time/Date: %1$s\n", "");
    Ld(420, "    Ckpt Accum Time: %1$d seconds\n", 0);
    std::string prefix;
    const std::string dir = v ? v->ckptDir.chars() : "";
    const std::string file = v ? v->ckptFile.chars() : "";
    // The directory is put in front only of a file name that is not absolute, with one slash
    // between them: "/ckpt" and "a.1" give "/ckpt/a.1". A file that starts with "/" stands alone,
    // and with no file name the directory is printed by itself with its slash.
    if (!dir.empty() && (file.empty() || file[0] != '/')) prefix = dir.back() == '/' ? dir : dir + "/";
    if (ckptgrid)
        dprintfx(0x83, 14, 749, "  Checkpoint SubDir: %1$s%2$s\n", prefix.c_str(), file.c_str());
    else
        dprintfx(0x83, 14, 421, "    Checkpoint File: %1$s%2$s\n", prefix.c_str(), file.c_str());
    L(677, "   Ckpt Execute Dir: %1$s\n", v ? v->ckptExecuteDir.chars() : "");
    L(512, "  Restart From Ckpt: %1$s\n", (vflags & StepVars::restart_from_ckpt) ? "yes" : "no");
    L(422, " Restart Same Nodes: %1$s\n", (vflags & StepVars::restart_on_same_nodes) ? "yes" : "no");
    L(30, "            Restart: %1$s\n", (vflags & StepVars::restart) ? "yes" : "no");
    // The test covers a missing library step as well, so such a step is shown as preemptable.
    L(622, "        Preemptable: %1$s\n", !s || s->isPreemptable() ? "yes" : "no");
    Ld(623, " Preempt Wait Count: %1$d\n", s ? s->startTextsView().preempt_wait_list.size() : 0);
    L(31, "     Hold Job Until: %1$s\n", locale_time(v ? v->startdate : 0));
    // Goes through limit_text, so a hold time of 0 prints as "00:00:00 (0 seconds)" and a negative
    // one as "undefined".
    L(795, "     User Hold Time: %1$s\n", limit_text(st->user_hold_time, 't'));
    L(706, "               RSet: %1$s\n", rset_text(s));
    L(707, "Mcm Affinity Option: %1$s\n", mcm_affinity_text(s));
    L(784, "      Task Affinity: %1$s\n", "");
    Ld(785, "      Cpus Per Core:  %1$d\n", 0);
    Ld(792, "   Parallel Threads:  %1$d\n", 0);
}

// The step's program and files, its requirements, where it runs and who is
// told.
void long_program(QwqStep* st, Step* s, StepVars* v, QueryMode q) {
    QwqJob* j = st->job;
    // Serial and Vexmesh steps show their program, requirements and preferences here, taken from
    // the first node. For parallel steps these belong to nodes and tasks and are printed by
    // DisplayNodeSection.
    if (st->step_type == 0 || st->step_type == 4) {
        // The first task of the first node.
        Task* task = nullptr;
        if (s) {
            UiLink<Node>* nc = nullptr;
            if (Node* n = s->nodes.list().next(nc)) {
                UiLink<Task>* tc = nullptr;
                task = n->tasks.list().next(tc);
            }
        }
        L(32, "                Cmd: %1$s\n", task ? task->executable.chars() : "");
        L(33, "               Args: %1$s\n", task ? task->execArgs.chars() : "");
    }
    // Only a scheduling daemon's answer carries the environment.
    std::string env;
    // Each variable is followed by a semicolon, the last one too, so two variables print as
    // "A=1;B=2;".
    if (q == QueryMode::schedds && v && v->envRef.envStrings)
        for (int i = 0; i < v->envRef.envStrings->size(); ++i) env += std::string((*v->envRef.envStrings)[i].chars()) + ";";
    L(34, "                Env: %1$s\n", env);
    L(35, "                 In: %1$s\n", v ? v->inputFile.chars() : "");
    L(36, "                Out: %1$s\n", v ? v->outputFile.chars() : "");
    L(37, "                Err: %1$s\n", v ? v->errorFile.chars() : "");
    L(38, "Initial Working Dir: %1$s\n", v ? v->initialDir.chars() : "");
    L(39, "         Dependency: %1$s\n", s ? s->dependency.chars() : "");
    if (s && !s->extrasView().taskGeometry.empty())
        L(356, "      Task_geometry: %1$s\n", s->extrasView().taskGeometry.chars());
    L(357, "          Resources: %1$s\n", task_resources_text(s));
    L(772, "     Node Resources: %1$s\n", node_resources_text(s));
    if (st->step_type == 0 || st->step_type == 4) {
        Node* first = first_node(s);
        L(40, "       Requirements: %1$s\n", first ? first->requirements.chars() : "");
        L(41, "        Preferences: %1$s\n", first ? first->preferences.chars() : "");
    }
    // The step type indexes this table, so its order is part of the meaning; type 3 has no name,
    // and a type outside 0 to 4 prints empty. MPICH is told apart from type 1 by a field of its
    // own.
    static const char* const types[] = {"Serial", "General Parallel", "PVM3", "", "Vexmesh"};
    std::string type = st->step_type == 1 && st->mpich ? "MPICH Parallel"
                       : st->step_type >= 0 && st->step_type <= 4 ? types[st->step_type]
                                                                   : "";
    // A job made from a summary may have no library record, so that is tested first. The suffix is
    // added to whatever type was found, as in "Serial (Interactive)".
    if (st->job->lib_job && st->job->lib_job->jobType == 1) type += " (Interactive)";
    L(42, "          Step Type: %1$s\n", type);
    if (st->step_type == 0) {
        L(43, "     Min Processors: %1$s\n", "");
        L(44, "     Max Processors: %1$s\n", "");
    }
    if (st->step_type == 4) DisplayTorusLines(s, v);
    // A serial step runs on one machine, so the first host is enough; before it is dispatched the
    // line is empty.
    if (st->step_type == 0) L(45, "     Allocated Host: %1$s\n", st->hosts.empty() ? "" : st->hosts[0]);
    const int usage = s ? s->nodeUsage : 0;
    L(337, "         Node Usage: %1$s\n", usage == 4 ? "slice_not_shared" : (usage == 3 ? "not_shared" : "shared"));
    L(46, "    Submitting Host: %1$s\n", j->submit_host);
    L(651, "        Schedd Host: %1$s\n", j->schedd_host);
    // The job's key in its scheduling daemon's queue is its number there.
    char key[16] = "";
    // The number is padded to six digits, so job 42 gives "000042". Longer numbers are not cut,
    // and 16 characters hold any int. The key stays empty unless the scheduling daemons answered.
    if (schedd_query && j->lib_job) std::snprintf(key, sizeof key, "%06d", static_cast<int>(j->lib_job->number));
    L(665, "      Job Queue Key: %1$s\n", key);
    L(47, "        Notify User: %1$s\n", v ? v->notifyUser.chars() : "");
    L(48, "              Shell: %1$s\n", v ? v->shell.chars() : "");
    L(49, "  Queuewright Group: %1$s\n", v ? v->group.chars() : "");
    L(50, "              Class: %1$s\n", st->class_name);
}

// Prints the hard and soft value of each limit from one table. Without step variables the limit
// pointers are null and the lines come out empty, which differs from "undefined", the text for a
// limit that exists but is negative.
void long_limits(StepVars* v) {
    struct LimitLine {
        int number;
        const char* format;
        // Points into the step's variables. The two rows of a limit share the pointer, and the
        // hard field selects which of its values is printed.
        QwLimit* limit;
        bool hard;
        // Handed to limit_text: 't' for a time, 'b' for bytes, and 'u' for a plain count, which
        // that function prints through its default branch.
        char kind;
    };
    const LimitLine limits[] = {
        {424, "    Ckpt Hard Limit: %1$s\n", v ? &v->ckptTimeLimit : nullptr, true, 't'},
        {426, "    Ckpt Soft Limit: %1$s\n", v ? &v->ckptTimeLimit : nullptr, false, 't'},
        {52, "     Cpu Hard Limit: %1$s\n", v ? &v->cpuLimit : nullptr, true, 't'},
        {54, "     Cpu Soft Limit: %1$s\n", v ? &v->cpuLimit : nullptr, false, 't'},
        {56, "    Data Hard Limit: %1$s\n", v ? &v->dataLimit : nullptr, true, 'b'},
        {58, "    Data Soft Limit: %1$s\n", v ? &v->dataLimit : nullptr, false, 'b'},
        {774, "      As Hard Limit: %1$s\n", v ? &v->asLimit : nullptr, true, 'b'},
        {775, "      As Soft Limit: %1$s\n", v ? &v->asLimit : nullptr, false, 'b'},
        {776, "   Nproc Hard Limit: %1$s\n", v ? &v->nprocLimit : nullptr, true, 'u'},
        {777, "   Nproc Soft Limit: %1$s\n", v ? &v->nprocLimit : nullptr, false, 'u'},
        {778, " Memlock Hard Limit: %1$s\n", v ? &v->memlockLimit : nullptr, true, 'b'},
        {779, " Memlock Soft Limit: %1$s\n", v ? &v->memlockLimit : nullptr, false, 'b'},
        {780, "   Locks Hard Limit: %1$s\n", v ? &v->locksLimit : nullptr, true, 'u'},
        {781, "   Locks Soft Limit: %1$s\n", v ? &v->locksLimit : nullptr, false, 'u'},
        {782, "  Nofile Hard Limit: %1$s\n", v ? &v->nofileLimit : nullptr, true, 'u'},
        {783, "  Nofile Soft Limit: %1$s\n", v ? &v->nofileLimit : nullptr, false, 'u'},
        {60, "    Core Hard Limit: %1$s\n", v ? &v->coreLimit : nullptr, true, 'b'},
        {62, "    Core Soft Limit: %1$s\n", v ? &v->coreLimit : nullptr, false, 'b'},
        {64, "    File Hard Limit: %1$s\n", v ? &v->fileLimit : nullptr, true, 'b'},
        {66, "    File Soft Limit: %1$s\n", v ? &v->fileLimit : nullptr, false, 'b'},
        {68, "   Stack Hard Limit: %1$s\n", v ? &v->stackLimit : nullptr, true, 'b'},
        {70, "   Stack Soft Limit: %1$s\n", v ? &v->stackLimit : nullptr, false, 'b'},
        {72, "     Rss Hard Limit: %1$s\n", v ? &v->rssLimit : nullptr, true, 'b'},
        {74, "     Rss Soft Limit: %1$s\n", v ? &v->rssLimit : nullptr, false, 'b'},
        {76, "Step Cpu Hard Limit: %1$s\n", v ? &v->stepCpuLimit : nullptr, true, 't'},
        {78, "Step Cpu Soft Limit: %1$s\n", v ? &v->stepCpuLimit : nullptr, false, 't'},
        {80, "Wall Clk Hard Limit: %1$s\n", v ? &v->wallClockLimit : nullptr, true, 't'},
        {82, "Wall Clk Soft Limit: %1$s\n", v ? &v->wallClockLimit : nullptr, false, 't'},
    };
    for (const LimitLine& l : limits)
        L(l.number, l.format, l.limit ? limit_text(l.hard ? l.limit->hard : l.limit->soft, l.kind) : "");
}

// The step's accounting, messages, adapters and consumables, and what it
// used where it runs.
void long_accounting(QwqStep* st, Step* s, StepVars* v, QueryMode q) {
    QwqJob* j = st->job;
    L(83, "            Comment: %1$s\n", v ? v->comment.chars() : "");
    L(84, "            Account: %1$s\n", v ? v->account.chars() : "");
    L(85, "         Unix Group: %1$s\n", j->unix_group);
    // The line exists only while DCE is in use, and so the lookup of the owner's principal is not
    // made on other installations.
    if (DCE_is_inuse) L(411, "      DCE Principal: %1$s\n", owner_dce_principal(j->owner).c_str());
    if (st->step_type == 1 && schedd_query) Ld(86, " User Space Windows: %1$d\n", st->user_space_windows);
    // The format has no newline of its own because the message brings one. With no reason the
    // message is just "\n", which ends the line right after the label.
    dprintfx(0x83, 14, 89, "Negotiator Messages: %1$s", negotiator_message(st).c_str());
    L(616, "      Bulk Transfer: %1$s\n", s && (s->_flags & 0x1000) ? "Yes" : "No");
    const long long rcxt = step_rcxt_blocks(s);
    // A count of -1 means that no adapter requirement asks for rCxt blocks, and the line for
    // adapter memory takes the place of the block count. Just one of the two lines appears.
    if (rcxt >= 0)
        dprintfx(0x83, 14, 498, "   Step rCxt Blocks: %1$lld\n", rcxt);
    else
        L(497, "Step Adapter Memory: %1$s\n", limit_text(0, 'b'));
    // The static buffer behind this text is copied when it becomes the string parameter of L, so a
    // later call cannot change what is printed here.
    L(208, "Adapter Requirement: %1$s\n", FormatAdapterReqList(s));
    // The machines are worked out once and shared by the three consumable figures below. Without a
    // library step the record is empty and step_consumable_used answers 0 before it looks at it.
    const StepMachines machines = step_machines(s);
    Ld(412, "          Step Cpus: %1$d\n",
       std::min<int64_t>(step_consumable_used(s, machines, "ConsumableCpus"), INT32_MAX));
    L(495, "Step Virtual Memory: %1$s\n",
      limit_text(step_consumable_used(s, machines, "ConsumableVirtualMemory"), 'b'));
    L(496, "   Step Real Memory: %1$s\n", limit_text(step_consumable_used(s, machines, "ConsumableMemory"), 'b'));
    // The job's cluster files ("local remote" each).
    if (const Job::ClusterRequest* c = st->job->lib_job ? st->job->lib_job->clusterView() : nullptr) {
        for (int i = 0; i < c->inputFiles.size(); ++i)
            L(0, " Cluster Input File: %1$s\n", c->inputFiles[i].chars());
        for (int i = 0; i < c->outputFiles.size(); ++i)
            L(0, "Cluster Output File: %1$s\n", c->outputFiles[i].chars());
    }
    // The usage block needs both an answer from the scheduling daemons and a usage record; that
    // record is null for a step that runs on no known machine.
    if (q == QueryMode::schedds && st->usage) {
        const QwqUsage& u = *st->usage;
        dprintfx(0x83, 14, 90, "--------------- Detail for %s.%d.%d ---------------\n", st->host.c_str(), st->job_no,
                 st->step_no);
        L(91, "       Running Host: %1$s\n", u.running_host);
        dprintfx(0x83, 14, 92, "      Machine Speed: %1$f\n", u.machine_speed);
        // The table entry has to match the figures passed with it: index 0 holds the starter's
        // labels and index 1 the step's.
        display_rusage(u.starter_usage, kUsageTexts[0]);
        display_rusage(u.step_usage, kUsageTexts[1]);
    }
    if (st->step_type == 1 || st->step_type == 2) DisplayNodeSection(st);
}

}  // namespace

// Checks the step and its job once for the helpers, which use the job without testing it. The
// library step and its variables may be null, and the helpers then print empty texts or defaults.
// The calls are in the order of the printed sections, so moving one reorders the listing.
void DisplayStepLong(QwqStep* st, QueryMode q) {
    if (!st || !st->job) return;
    Step* s = st->lib_step;
    StepVars* v = s ? s->stepVars() : nullptr;
    long_identity(st, s);
    long_checkpoint(st, s, v);
    long_program(st, s, v, q);
    long_limits(v);
    long_accounting(st, s, v, q);
    if (st->step_type == 1 || st->step_type == 2) DisplayNodeSection(st);
    NewLine();
}

}  // namespace qwq
