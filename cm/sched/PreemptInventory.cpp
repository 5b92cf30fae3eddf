// The preemption bookkeeping's inventory: every amount the tracker moves,
// at its real level and at each virtual space, written to the log.
#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/ClassRec.h"
#include "sched/JobStartPreempt.h"
#include "model/Consumables.h"
#include "sched/PreemptResourcesTracker.h"
#include "model/RecordEnv.h"
#include "sched/TopDog.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "log/Debug.h"
#include "state/ports/TorusScheduling.h"
#include "model/Adapter.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "util/VirtualSpaces.h"

namespace {

// The real level, then the level of every space 0 .. count - 1.
template <class T, class Format>
string amount_text(ResourceAmount<T>& amount, const char* real_format, const char* space_format, Format value) {
    // The text starts with the real level, and each space adds its own piece. Levels 3 real, 2 in
    // space 0 and 0 in space 1 give "3,2,0" with the compact formats and " 3,  2,  0" with the
    // aligned ones.
    string text;
    string piece;
    dprintfToBuf(piece, D_NOHEADER, real_format, value(amount.getReal()));
    text += piece;
    // The number of levels comes from the spaces' current count, so a line labelled (r,v0,v1)
    // holds more or fewer values when the count is not two.
    VirtualSpaces* vs = virtual_spaces();
    for (int v = 0; v < vs->count; ++v) {
        // Emptying the piece keeps an earlier level out of the text even if the formatter appends
        // to its buffer.
        piece = string();
        dprintfToBuf(piece, D_NOHEADER, space_format, value(amount.getVirtual(v)));
        text += piece;
    }
    return text;
}

// A top dog's end: its start plus its step's remaining time, held at the
// largest time when the sum overflows.
int end_of(const TopDog* td) {
    const long start = td->startTime;
    // A top dog without a step has no remaining time, so its end equals its start.
    const long remaining = td->step ? td->step->expectedWallClockRemaining() : 0;
    const long end = start + remaining;
    // The sum is checked before it is narrowed to int. With a 64-bit long, start 2147483000 plus
    // 1000 remaining is 2147484000, above INT_MAX, so INT_MAX is returned. A negative remaining
    // time also gives INT_MAX, because the end then lies before the start.
    return end < start || end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

// A top dog without a step yields an empty text, so the %s in the callers' formats still gets a
// string.
const char* id_of(const TopDog* td) { return td->step ? td->step->id().chars() : ""; }

// The format must hold exactly one %s: all levels arrive as a single text, already joined and
// aligned.
void print_pair(const char* format, ResourceAmount<int>& a) {
    dprintfx(D_ALWAYS, format, resourceAmountToString(a, 1).chars());
}

// The adapters of the machine.  The adapter record keeps the windows in
// use as a count (real and per space), with no window identities, no
// exclusive use and no memory amount: the use count is that count, and a
// switch adapter's used-window lines give the number of windows in use at
// the level.  An adapter without a window limit has -1 windows available.
void print_adapters(cmMachine* m) {
    ContextList<QwAdapter>::cursor_t ac = nullptr;
    while (QwAdapter* a = m->adapter_list().list().next(ac)) {
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n",
                 a->adapterName().chars(), a->network_type.chars(), a->isCurrent());
        // Read only: the formatter takes the amount as the level operations do.
        ResourceAmount<int>& used = const_cast<ResourceAmount<int>&>(a->windowsInUse());
        print_pair("BF PR: inventory,          ::       ->use_count r,v0,v1= %s\n", used);
        // The use count above is printed for adapters of every type; the window lines below are
        // for switch adapters only.
        if (!a->isType(QW_SWITCH_ADAPTER)) continue;
        const int windows = a->windowCount();
        // Holding the result at 0 keeps -1 free to mean "no limit". A limit of 16 with 18 in use
        // prints 0, not -2.
        const int real_free = windows < 0 ? -1 : std::max(0, windows - used.getReal());
        // The virtual figure is asked of the adapter itself, while the real one is worked out here
        // from the limit and the real use count.
        const int virtual_free = windows < 0 ? -1 : a->freeWindows(QwAdapter::NOW);
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->avail.windows r,v= %2d, %2d\n", real_free,
                 virtual_free);
        string text("usedWindowsReal = ");
        text += " ";
        text += used.getReal();
        dprintfx(D_ALWAYS, "BF PR: inventory, (R)  %s\n", text.chars());
        VirtualSpaces* vs = virtual_spaces();
        for (int v = 0; v < vs->count; ++v) {
            string space("usedWindowsVirt = ");
            space += " ";
            space += used.getVirtual(v);
            dprintfx(D_ALWAYS, "BF PR: inventory, (V%d) %s\n", v, space.chars());
        }
    }
}

}  // namespace

// Only the value 1 selects the padded form, which keeps the inventory's columns in line; any other
// value gives the compact form that the top dog lines use.
string resourceAmountToString(ResourceAmount<int>& amount, int aligned) {
    auto same = [](int v) { return v; };
    if (aligned == 1) return amount_text(amount, "%2d", ", %2d", same);
    return amount_text(amount, "%d", ",%d", same);
}

// The cast matches the argument to %lld: a variadic call does not convert it, so type and format
// have to agree.
string resourceAmountToString(ResourceAmount<uint64_t>& amount) {
    return amount_text(amount, "%2lld", ", %2lld", [](uint64_t v) { return static_cast<long long>(v); });
}

// Walks the records in a fixed order: classes, groups, users, machines with their run classes,
// consumables, adapters and top dogs, then the cluster's floating resources, the torus part, the
// virtual spaces and the state's own top dogs. It only prints; comparing the levels with what the
// steps hold is left to printAnalysis.
void PreemptResourcesTracker::printInventory(cmState* cm) {
    dprintfx(D_ALWAYS, "BF PR: inventory, START\n");
    // The START line is already written here, so a null state leaves that line alone in the log.
    if (!cm) return;
    RecordEnv& env = cm->env();
    BTreeManager<ClassRec, char>::path_buffer path(0, 5);
    env.classpath.do_scan(
        path,
        [](ClassRec* c, void*, void*) {
            dprintfx(D_ALWAYS, "BF PR: inventory, ClassRec ::name                      = [%s]\n", c->className());
            print_pair("BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n", c->steps_running);
            print_pair("BF PR: inventory,          ::num_node_avail  (r,v0,v1) = %s\n", c->num_node_avail);
            print_pair("BF PR: inventory,          ::num_init_avail  (r,v0,v1) = %s\n", c->num_init_avail);
            print_pair("BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n", c->cur_total_tasks);
        },
        nullptr, nullptr);
    env.for_each_group([](GroupRec& g) {
        dprintfx(D_ALWAYS, "BF PR: inventory, GroupRec ::name                      = [%s]\n", g.recName());
        print_pair("BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n", g.steps_running);
        print_pair("BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n", g.cur_total_tasks);
    });
    env.for_each_user([](UserRec& u) {
        dprintfx(D_ALWAYS, "BF PR: inventory, UserRec  ::name                      = [%s]\n", u.recName());
        print_pair("BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n", u.steps_running);
        print_pair("BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n", u.cur_total_tasks);
    });
    // The machines are gathered first and printed after the scan has ended. The scan's callback
    // captures nothing, so the vector reaches it through the void pointer.
    std::vector<cmMachine*> machines;
    if (cm)
        cm->serverpath.do_scan(
            [](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); }, &machines,
            nullptr);
    for (cmMachine* m : machines) {
        dprintfx(D_ALWAYS, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name().chars());
        print_pair("BF PR: inventory,          ::steps_scheduled (r,v0,v1) = %s\n", m->steps_scheduled);
        print_pair("BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n", m->steps_running);
        print_pair("BF PR: inventory,          ::tasks_running   (r,v0,v1) = %s\n", m->tasks_running);
        print_pair("BF PR: inventory,          ::exclusive_use   (r,v0,v1) = %s\n", m->exclusive_use);
        // A run class may lack its class record, or the record its name; either case prints an
        // empty name instead of handing null to %s.
        m->each_runclass([](RunClassRec* rc) {
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(rc->count, 1).chars(),
                     rc->class_rec && rc->class_rec->className() ? rc->class_rec->className() : "");
        });
        for (int i = 0; i < m->resourceCount(); ++i) {
            const QwResource* r = m->resource_at(i);
            if (!r) continue;
            // The resource's name joins the machine's resource list to its table of used amounts.
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::QWR->used (r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(m->consumable_used[r->name().chars()]).chars(), r->name().chars());
        }
        print_adapters(m);
        // These are the top dogs listed on this machine; the state's own list follows near the end
        // and also shows each one's usage levels.
        for (TopDog* td : m->top_dogs)
            if (td)
                dprintfx(D_ALWAYS, "BF PR: inventory, TopDog=%s VS=%d start=%d end=%d\n", id_of(td), td->virtualSpace,
                         static_cast<int>(td->startTime), end_of(td));
    }
    // The cluster's floating resources.
    for (FloatingResource& f : floating_resources(env.floating))
        dprintfx(D_ALWAYS, "BF PR: inventory, QwCluster::QWR->used (r,v0,v1), name = %s [%s]\n",
                 resourceAmountToString(f.levels).chars(), f.name.c_str());
    // The torus machine's part, when it is scheduled.
    if (cm && cm->vx_scheduling) {
        // The torus lines need the scheduling object, a cluster and both of the cluster's flags;
        // if one is missing, they are left out without a message.
        QwCluster* cl = cm->cluster();
        if (cl && cl->vx_enabled && cl->vx_active) cm->vx_scheduling->printVexmeshInventory();
    }
    VirtualSpaces* vs = virtual_spaces();
    for (int v = 0; v < vs->count; ++v)
        dprintfx(D_ALWAYS, "BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", v, vs->time_at(v), v, vs->slot(v));
    // The printed number is the place in the list, and null places are skipped. Entries at 0 and 2
    // with a null between them appear as TopDog[0] and TopDog[2].
    if (cm)
        for (int i = 0; i < cm->top_dogs.size(); ++i)
            if (TopDog* td = cm->top_dogs[i])
                dprintfx(D_ALWAYS, "BF PR: inventory, TopDog[%d]=%s (%s) VS=%d start=%d end=%d\n", i, id_of(td),
                         resourceAmountToString(td->usage, 0).chars(), td->virtualSpace,
                         static_cast<int>(td->startTime), end_of(td));
    // These two bounds delimit the spaces that the tracker's virtual moves change. When the first
    // is greater than the second, as with 3 and 2, the range is empty and such a move changes
    // nothing.
    dprintfx(D_ALWAYS, "BF PR: inventory, currentVirtualSpace = %d, lastInterferingVirtualSpace = %d\n",
             vs->currentVirtualSpace, vs->lastInterferingVirtualSpace);
}

// ---- the analysis and the step path ----

namespace {

// A null state gives an empty list, so callers need no check of their own. The vector holds only
// pointers; the machines still belong to the state.
std::vector<cmMachine*> machines_of(cmState* cm) {
    std::vector<cmMachine*> machines;
    if (cm)
        cm->serverpath.do_scan(
            [](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); }, &machines,
            nullptr);
    return machines;
}

// Returns the steps in the order of the scan, as pointers to the state's own objects, and an empty
// list for a null state.
std::vector<cmStep*> steps_of(cmState* cm) {
    std::vector<cmStep*> steps;
    if (!cm) return steps;
    BTreeManager<cmStep, string>::path_buffer path(0, 5);
    cm->global_steppath.do_scan(
        path, [](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); }, &steps, nullptr);
    return steps;
}

// The states in which a step holds its machines' counters: the starting,
// running and pending ones and the preempt and resume transitions.
bool holds_counters(int32_t state) {
    // The cases are raw state numbers and must follow the step's state values. A state left out
    // falls to the default and adds nothing to the computed counts, so a step that does hold
    // counters in it would show up as a mismatch.
    switch (state) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 21: case 22: return true;
        default: return false;
    }
}

// The adapter names whose use the analysis checks, with their lines.
struct CheckedAdapter {
    const char* name;
    // Takes two %d, the computed count first and the real one second.
    const char* line;
    // Passed to the log as the format itself with no arguments, so it must not contain a
    // conversion such as %d.
    const char* mismatch;
};
// A row's position is also its index in Computed::adapters.
constexpr CheckedAdapter kCheckedAdapters[] = {
    {"nsws", "BF PR:   nsws use_count (computed, real) = (%d, %d)\n", "BF PR: ERROR!!! nsws_use_count mismatch!\n"},
    {"nsw0", "BF PR:   nsw0 use_count (computed, real) = (%d, %d)\n", "BF PR: ERROR!!! nsw0_use_count mismatch!\n"},
    {"en0", "BF PR:   en0  use_count (computed, real) = (%d, %d)\n", "BF PR: ERROR!!! en0_use_count mismatch!\n"},
};
// Derived from the table, so a new row enlarges both the search and the counter array without
// another change.
constexpr int kCheckedCount = sizeof(kCheckedAdapters) / sizeof(kCheckedAdapters[0]);

// The whole name has to match: "en0" finds its row, while "en01" gives -1 and is not checked.
int checked_index(const string& name) {
    for (int i = 0; i < kCheckedCount; ++i)
        if (std::strcmp(name.chars(), kCheckedAdapters[i].name) == 0) return i;
    return -1;
}

// The sums are 64 bits wide, so adding many steps does not overflow before clamp_int narrows them
// for printing and comparing.
struct Computed {
    int64_t steps = 0;
    int64_t tasks = 0;
    int64_t adapters[kCheckedCount] = {};
};

// Holds a value to the int range instead of letting it wrap: 3000000000 becomes 2147483647.
int clamp_int(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }

}  // namespace

// Recomputes from the steps what each machine should have in use and compares it with the real
// levels; virtual levels are not compared. A mismatch does not stop the run, so all differences
// are logged. The result is true when at least one was found, and false also when there are no
// machines to compare.
bool PreemptResourcesTracker::printAnalysis(cmState* cm) {
    const std::vector<cmMachine*> machines = machines_of(cm);
    if (machines.empty()) return false;
    // One walk of the steps fills the counters of every machine they list.
    std::unordered_map<const QwMachine*, Computed> computed;
    for (cmStep* s : steps_of(cm)) {
        // Either mark means the step has given up its running-step and task counts, whatever its
        // state number still says.
        const bool released = s->preempt_marked || s->resources_preempted;
        const bool counted = holds_counters(s->state) && !released;
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* node = s->nodes.list().next(nc)) {
            const int64_t initiators = node->initiatorCount(0);
            for (auto* link = node->machines.list().get_head(); link; link = link->next) {
                if (!link->elem || !link->elem->object) continue;
                const QwMachine* m = link->elem->object;
                NodeMachineUsage* usage = link->elem->attribute;
                // The first access creates an entry of zeros. Machines that steps list but the
                // state's scan does not find get an entry too, which is never printed.
                Computed& c = computed[m];
                if (counted) {
                    c.steps += 1;
                    // A usage count of 2 on a node with 4 initiators adds 8 tasks; a link without
                    // a usage adds none.
                    c.tasks += (usage ? usage->count : 0) * initiators;
                }
                // This test comes after the step and task counts, so a machine listed without a
                // usage still counts the step.
                if (!usage) continue;
                for (QwAdapterUsage* u : usage->adapters) {
                    if (!u) continue;
                    const int k = checked_index(u->adapter_name);
                    if (k < 0) continue;
                    if (counted) {
                        ++c.adapters[k];
                        continue;
                    }
                    // A preempted step still occupies an adapter whose use preemption does not
                    // free, the same rule by which the tracker leaves such adapters alone when it
                    // suspends a step. A step that is neither counted nor released gets null here
                    // and adds nothing.
                    QwAdapter* a = released ? const_cast<QwMachine*>(m)->adapter_named(u->adapter_name) : nullptr;
                    if (a && !a->isAdptPmpt()) ++c.adapters[k];
                }
            }
        }
    }
    bool mismatch = false;
    for (cmMachine* m : machines) {
        // A machine that no step lists gets zeros here, so a real count left on it is reported as
        // a mismatch.
        const Computed& c = computed[m];
        dprintfx(D_ALWAYS, "BF PR: Analysis for machine %s:\n", m->name().chars());
        const int steps = clamp_int(c.steps), tasks = clamp_int(c.tasks);
        dprintfx(D_ALWAYS, "BF PR:   steps_running  (computed, real) = (%d, %d)\n", steps, m->steps_running.getReal());
        if (steps != m->steps_running.getReal()) {
            dprintfx(D_ALWAYS, "BF PR: ERROR!!! steps_running mismatch!\n");
            mismatch = true;
        }
        dprintfx(D_ALWAYS, "BF PR:   tasks_running  (computed, real) = (%d, %d)\n", tasks, m->tasks_running.getReal());
        if (tasks != m->tasks_running.getReal()) {
            dprintfx(D_ALWAYS, "BF PR: ERROR!!! tasks_running mismatch!\n");
            mismatch = true;
        }
        ContextList<QwAdapter>::cursor_t ac = nullptr;
        while (QwAdapter* a = m->adapter_list().list().next(ac)) {
            const int k = checked_index(a->adapterName());
            if (k < 0) continue;
            const int count = clamp_int(c.adapters[k]);
            const int real = a->windowsInUse().getReal();
            dprintfx(D_ALWAYS, kCheckedAdapters[k].line, count, real);
            if (count != real) {
                dprintfx(D_ALWAYS, kCheckedAdapters[k].mismatch);
                mismatch = true;
            }
        }
        // Shown for information only: nothing is computed to compare it with, and it does not
        // affect the result.
        dprintfx(D_ALWAYS, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", m->virtual_preempt_count);
    }
    return mismatch;
}

void PreemptResourcesTracker::printGlobalStepPath(cmState* state) {
    // Only a backfill scheduler keeps a graph.
    JobStartPreemptCollection* coll = state ? JobStartPreemptCollection::of(*state) : nullptr;
    if (!coll) return;
    // The set is built once, so each step below is tested by a lookup instead of a walk through
    // the starting containers.
    std::unordered_set<const cmStep*> starting;
    for (StartingCMStepContainer* c : coll->starting)
        if (c) starting.insert(c->step);
    dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
    for (cmStep* s : steps_of(state)) {
        // The order decides the letter: a step that is both starting and pending preemption shows
        // "s". "r" stands for all the rest, whatever their state, which is why the state name is
        // printed beside it.
        const char* role = starting.count(s)                                        ? "s"
                           : coll->findPreemptPendingStep(s) != coll->preemptPending.end() ? "p"
                                                                                          : "r";
        dprintfx(D_ALWAYS, "BF PR:   - %s(%s) %s\n", s->id().chars(), role, s->stateName());
        printMachineList(s);
    }
    dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
}

void PreemptResourcesTracker::printMachineList(cmStep* step) {
    // Testing the flag first spares the walk over nodes and usages when the lines would not be
    // logged.
    if (!step || !dprintf_flag_is_set(D_NEGOTIATE)) return;
    dprintfx(D_NEGOTIATE, "BF PR: VR Machine List for %s\n", step->id().chars());
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        const int64_t initiators = node->initiatorCount(0);
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            if (!link->elem || !link->elem->object) continue;
            NodeMachineUsage* usage = link->elem->attribute;
            string windows;
            if (usage)
                for (QwAdapterUsage* u : usage->adapters) {
                    // A window of -1 is no window and is left out: usages with windows 3, -1 and 7
                    // list 3 and 7, separated by one space.
                    if (!u || u->window == -1) continue;
                    if (windows.length() > 0) windows += " ";
                    windows += static_cast<int>(u->window);
                }
            // The product is formed in 64 bits and clamped to fit %d. A link without a usage shows
            // 0 tasks and empty braces.
            dprintfx(D_NEGOTIATE, "BF PR: VR    %s has %d tasks wind={%s}\n", link->elem->object->name().chars(),
                     clamp_int((usage ? usage->count : 0) * initiators), windows.chars());
        }
    }
}

// The count rises by one on each machine when a move that frees a step's resources begins at space
// 0, and falls by one when a move that books them begins there. Paired moves therefore bring it
// back to its earlier value; moves by extra leave it alone.
void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts(cmState* state) {
    for (cmMachine* m : machines_of(state))
        dprintfx(D_ALWAYS, "BF PR: %s->virtuallyPreemptedStepCount = %d\n", m->name().chars(),
                 m->virtual_preempt_count);
}
