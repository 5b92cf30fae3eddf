// The changes the central manager makes to queued steps (the modify order,
// 35): journaled as 'C' records, kept with the job and applied to its
// steps whenever the job is built from its command file.
#include <strings.h>

#include <cstdio>
#include <mutex>
#include <vector>
#include <string>

#include "RecordBytes.h"
#include "Schedd.h"
#include "StepRoad.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/RequestParms.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/StepVarsShare.h"

namespace {

// Serves moved() both as the marker of an unlimited value, which is left alone, and as the cap for
// a sum.
constexpr int64_t kUnlimited = 2147483647LL;
constexpr int32_t kSysprioFixed = 0x200000;

// Shifts a limit by seconds without leaving the range up to kUnlimited. A negative or already
// unlimited value comes back unchanged. 3600 moved by 600 gives 4200; 2147483000 moved by 3600
// would pass the cap and gives 2147483647, as does a sum that overflows 64 bits.
int64_t moved(int64_t old, int64_t seconds) {
    if (old < 0 || old >= kUnlimited) return old;
    int64_t sum;
    if (__builtin_add_overflow(old, seconds, &sum) || sum < old) return kUnlimited;
    return sum > kUnlimited ? kUnlimited : sum;
}

// Sets one named requirement on the tasks of all the step's nodes. Names match without regard to
// case, and the first match in a task is overwritten in place.
void set_consumable(Step* step, const char* name, int64_t value) {
    const bool parallel = step->mode == 1;
    for (UiLink<Node>* l = step->nodes.list().get_head(); l; l = l->next) {
        if (!l->elem) continue;
        for (UiLink<Task>* t = l->elem->tasks.list().get_head(); t; t = t->next) {
            Task* task = t->elem;
            if (!task) continue;
            QwResourceReq* found = nullptr;
            for (UiLink<QwResourceReq>* q = task->resourceReqs.list().get_head(); q && !found; q = q->next)
                if (q->elem && strcasecmp(q->elem->name.chars(), name) == 0) found = q->elem;
            // The master task of a parallel step is only barred from gaining a new requirement;
            // one it already has is still updated.
            if (found)
                found->value = value;
            else if (!(parallel && task->taskType == Task::TASK_MASTER))
                task->addResourceReq(string(name), value);
        }
    }
}

// A size or shape given: the settings that go with a named partition are
// dropped (the partition itself is kept).
void clear_partition_settings(StepVars* v) {
    // Does nothing when no partition is named, so a connection or requirements given without one
    // survive a change of size or shape.
    if (v->vxPartition.length() == 0) return;
    v->vxConnection = 0;
    v->flags |= StepVars::vx_rotate;
    v->vxRequirements = string("");
}

// The requirements the central manager accepted: per node, or per task
// (but the master task of a parallel step); only the first of a name.
void set_resources(Step* step, bool per_node, const std::string& text) {
    // An empty text leaves wanted empty and so replaces the requirements with none, while a text
    // that does not parse returns early and leaves the step's requirements untouched.
    std::vector<ConsumableResourceEntry> parsed, wanted;
    if (!text.empty() && ParseConsumableResourceNameCount(string(text.c_str()), parsed) != 0) return;
    for (const ConsumableResourceEntry& e : parsed)
        if (e.name_flags == 0 && e.value_flags != 1) wanted.push_back(e);
    step->replaceResourceReqs(per_node, wanted);
}

}  // namespace

// The field order here must stay in step with decode_change_record, since records already in a
// journal are read back by it.
std::string encode_change_record(int32_t number, const StepChange& c) {
    std::string out = "C";
    put32(out, static_cast<uint32_t>(number));
    put32(out, static_cast<uint32_t>(c.step));
    put32(out, static_cast<uint32_t>(c.kind));
    // The 64-bit number goes out as two 32-bit halves, high first: 4294967298 becomes 1 and 2. The
    // cast to unsigned lets negative values keep their bit pattern.
    put32(out, static_cast<uint32_t>(static_cast<uint64_t>(c.number) >> 32));
    put32(out, static_cast<uint32_t>(static_cast<uint64_t>(c.number)));
    put_text(out, c.text);
    return out;
}

// The output arguments are filled while reading, even when the record turns out bad, so a caller
// must check the result before using them.
int decode_change_record(const std::string& payload, int32_t& number, StepChange& c) {
    if (payload.empty() || payload[0] != 'C') return 0;
    RecordReader rd{payload, 1};
    number = static_cast<int32_t>(rd.u32());
    c.step = static_cast<int32_t>(rd.u32());
    c.kind = static_cast<int32_t>(rd.u32());
    // The two declarators are evaluated in order, so the high half is read first; two reads inside
    // one expression would have no fixed order.
    const uint64_t hi = rd.u32(), lo = rd.u32();
    c.number = static_cast<int64_t>((hi << 32) | lo);
    c.text = rd.text();
    // A record that is cut short or has bytes left over is refused.
    return rd.ok && rd.at == payload.size() ? 1 : 0;
}

// Changes must be applied in the order they were kept, and once per freshly built step: most cases
// overwrite, but the wall clock case adds, so a second pass would extend the limit twice.
void apply_step_change(Step* step, const StepChange& c) {
    StepVars* v = step->stepVars();
    // The mask removes the hard and soft bits, which travel in the same integer as the kind.
    switch (c.kind & QW_MODIFY_KIND_MASK) {
        case QW_MODIFY_CONSUMABLE_CPUS:
            set_consumable(step, "ConsumableCpus", static_cast<int64_t>(static_cast<int32_t>(c.number)));
            break;
        // 512 becomes 536870912 bytes. Zero or less becomes 0, and a number too large to shift by
        // 20 bits becomes INT64_MAX instead of overflowing.
        case QW_MODIFY_CONSUMABLE_MEMORY:
            // Megabytes in the order; bytes in the step.
            set_consumable(step, "ConsumableMemory",
                           c.number <= 0 ? 0 : c.number > (INT64_MAX >> 20) ? INT64_MAX : c.number << 20);
            break;
        case QW_MODIFY_WCLIMIT_ADD_MIN:
            if (!v) break;
            // The order counts minutes, the limits seconds: 30 adds 1800. The original limit moves
            // along with the current one, and with neither bit set nothing changes.
            if (c.kind & QW_MODIFY_HARD_EXTENDED) {
                v->wallClockLimit.hard = moved(v->wallClockLimit.hard, c.number * 60);
                v->originalWallClockLimit.hard = moved(v->originalWallClockLimit.hard, c.number * 60);
            }
            if (c.kind & QW_MODIFY_SOFT_EXTENDED) {
                v->wallClockLimit.soft = moved(v->wallClockLimit.soft, c.number * 60);
                v->originalWallClockLimit.soft = moved(v->originalWallClockLimit.soft, c.number * 60);
            }
            break;
        case QW_MODIFY_JOB_CLASS:
            if (v) v->jobClass = string(c.text.c_str());
            break;
        case QW_MODIFY_ACCOUNT_NO:
            if (v) v->account = string(c.text.c_str());
            break;
        case QW_MODIFY_SYSPRIO:
            step->_flags |= kSysprioFixed;
            step->q_sysprio = step->sysprio = static_cast<int32_t>(c.number);
            break;
        case QW_MODIFY_VX_SIZE:
            if (!v) break;
            v->vxSize = static_cast<int32_t>(c.number);
            // Size and shape exclude each other: setting either one zeroes the other.
            v->vxShape.x = v->vxShape.y = v->vxShape.z = 0;
            clear_partition_settings(v);
            break;
        case QW_MODIFY_VX_SHAPE: {
            int x = 0, y = 0, z = 0;
            // All three numbers are needed: "4x4x2" is taken, while "4x4" yields only two and
            // leaves the step as it was.
            if (!v || std::sscanf(c.text.c_str(), "%dx%dx%d", &x, &y, &z) != 3) break;
            v->vxShape.x = x;
            v->vxShape.y = y;
            v->vxShape.z = z;
            v->vxSize = 0;
            clear_partition_settings(v);
            break;
        }
        case QW_MODIFY_VX_CONNECTION:
            if (v) v->vxConnection = static_cast<int32_t>(c.number);
            break;
        case QW_MODIFY_VX_PARTITION:
            if (!v) break;
            // The resets are written out here because clear_partition_settings returns early on an
            // empty name and does not touch size or shape.
            v->vxPartition = string(c.text.c_str());
            v->vxSize = 0;
            v->vxShape.x = v->vxShape.y = v->vxShape.z = 0;
            v->vxConnection = 0;
            v->flags |= StepVars::vx_rotate;
            v->vxRequirements = string("");
            break;
        case QW_MODIFY_VX_ROTATE:
            if (!v) break;
            if (c.number) v->flags |= StepVars::vx_rotate;
            else v->flags &= ~StepVars::vx_rotate;
            break;
        case QW_MODIFY_VX_REQUIREMENTS:
            if (v) v->vxRequirements = string(c.text.c_str());
            break;
        case QW_MODIFY_RESOURCES:
        case QW_MODIFY_NODE_RESOURCES:
            set_resources(step, (c.kind & QW_MODIFY_KIND_MASK) == QW_MODIFY_NODE_RESOURCES, c.text);
            break;
        case kStepPriorityChange:
            step->prio = static_cast<int32_t>(c.number);
            // The job query shows the step's user priority from its
            // variables, as the central manager set them.
            if (StepVars* own = own_step_vars(step)) own->userPriority = step->prio;
            break;
        case kStepFlagsChange:
            // Only the bits in kStepFlagsSent are replaced. Were that mask 0x6, flags 0xB with an
            // order of 0x4 would give 0xD.
            step->_flags = (step->_flags & ~kStepFlagsSent) | (static_cast<int32_t>(c.number) & kStepFlagsSent);
            break;
        default:
            // Preemptability is the central manager's alone.
            break;
    }
}

// Answers 1 when the change is kept, 0 when the id does not parse or the step is not queued, -1
// when the journal write fails. It also fills in c.step.
int Schedd::journal_step_change(const std::string& step_id, StepChange& c, bool replace, StepRun* run,
                                bool* running) {
    int32_t job = 0;
    int index = 0;
    if (!parse_step_id(step_id, job, index)) return 0;
    c.step = index;
    {
        // This scope releases the lock before the journal write and before the function locks the
        // same non-recursive mutex again. A negative index turns into a huge unsigned value and is
        // refused as well.
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = jobs_.find(job);
        if (it == jobs_.end() || static_cast<std::size_t>(index) >= it->second.step_states.size()) return 0;
    }
    // On disk before it counts: a restart keeps the change.
    if (journal_.append(encode_change_record(job, c)) < 0) return -1;
    std::lock_guard<std::mutex> lk(queue_mutex_);
    // The job may have left the queue while the lock was free, so it is looked up afresh; the
    // earlier iterator may no longer be valid.
    auto it = jobs_.find(job);
    if (it == jobs_.end()) return 0;
    std::vector<StepChange>& changes = it->second.details_for_change().changes;
    if (replace)
        for (auto at = changes.begin(); at != changes.end(); ++at)
            if (at->step == index && at->kind == c.kind) {
                changes.erase(at);
                break;
            }
    // Without replace, changes of one kind pile up, which additive ones rely on: two orders of 10
    // minutes must extend the limit by 20.
    changes.push_back(c);
    // The run is copied under the same lock that adds the change, so the caller can use it after
    // the lock is gone.
    if (run && running) {
        auto r = runs_.find(step_id);
        *running = r != runs_.end();
        if (*running) *run = r->second;
    }
    return 1;
}

int Schedd::keep_step_order(const std::string& step_id, int32_t kind, int64_t value) {
    StepChange c;
    c.kind = kind;
    c.number = value;
    const char* what = kind == kStepPriorityChange ? "priority" : "flags";
    // Only the last of a kind counts: it replaces the one before.
    const int kept = journal_step_change(step_id, c, true);
    if (kept < 0)
        dprintfx(D_ALWAYS, "The %s order of step %s could not be written to the journal.\n", what, step_id.c_str());
    else if (kept > 0)
        dprintfx(D_ALWAYS, "The %s order of step %s is journaled.\n", what, step_id.c_str());
    return kept;
}

int Schedd::modify_step(const std::string& step_id, int32_t kind, int64_t number, const std::string& text) {
    StepChange c;
    c.kind = kind;
    c.number = number;
    c.text = text;
    StepRun run;
    bool running = false;
    const int kept = journal_step_change(step_id, c, false, &run, &running);
    if (kept < 0)
        dprintfx(D_ALWAYS, "The change %s of step %s could not be written to the journal.\n",
                 modify_kind_keyword(kind), step_id.c_str());
    // A failed write and an unknown step both end as 0 here; only the log tells them apart.
    if (kept <= 0) return 0;
    dprintfx(D_ALWAYS, "ModifyJob: the change %s of step %s is journaled.\n", modify_kind_keyword(kind),
             step_id.c_str());
    const int hard = (kind & QW_MODIFY_HARD_EXTENDED) ? 1 : 0, soft = (kind & QW_MODIFY_SOFT_EXTENDED) ? 1 : 0;
    // A step that is already running has its limit extended on each machine of its run too, in
    // seconds: 15 minutes are sent as 900.
    if ((kind & QW_MODIFY_KIND_MASK) == QW_MODIFY_WCLIMIT_ADD_MIN && running && (hard || soft))
        for (const std::string& m : run.machines) queue_node(m, new NodeExtendWallClockOutbound(step_id, number * 60, hard, soft));
    return 1;
}
