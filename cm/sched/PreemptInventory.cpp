// The preemption bookkeeping's inventory: every amount the tracker moves,
// at its real level and at each virtual space, written to the log.
#include <climits>
#include <vector>

#include "ClassRec.h"
#include "Consumables.h"
#include "PreemptResourcesTracker.h"
#include "RecordEnv.h"
#include "TopDog.h"
#include "UserRec.h"
#include "cmMachine.h"
#include "cmState.h"
#include "cmStep.h"
#include "log/Debug.h"
#include "util/VirtualSpaces.h"

namespace {

// The real level, then the level of every space 0 .. count - 1.
template <class T, class Format>
string amount_text(ResourceAmount<T>& amount, const char* real_format, const char* space_format, Format value) {
    string text;
    string piece;
    dprintfToBuf(piece, D_NOHEADER, real_format, value(amount.getReal()));
    text += piece;
    VirtualSpaces* vs = virtual_spaces();
    for (int v = 0; v < vs->count; ++v) {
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
    const long remaining = td->step ? td->step->expectedWallClockRemaining() : 0;
    const long end = start + remaining;
    return end < start || end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

const char* id_of(const TopDog* td) { return td->step ? td->step->id().chars() : ""; }

void print_pair(const char* format, ResourceAmount<int>& a) {
    dprintfx(D_ALWAYS, format, resourceAmountToString(a, 1).chars());
}

}  // namespace

string resourceAmountToString(ResourceAmount<int>& amount, int aligned) {
    auto same = [](int v) { return v; };
    if (aligned == 1) return amount_text(amount, "%2d", ", %2d", same);
    return amount_text(amount, "%d", ",%d", same);
}

string resourceAmountToString(ResourceAmount<uint64_t>& amount) {
    return amount_text(amount, "%2lld", ", %2lld", [](uint64_t v) { return static_cast<long long>(v); });
}

void PreemptResourcesTracker::printInventory() {
    dprintfx(D_ALWAYS, "BF PR: inventory, START\n");
    RecordEnv& env = record_env();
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
    cmState* cm = cmState::thecm;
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
        m->each_runclass([](RunClassRec* rc) {
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(rc->count, 1).chars(),
                     rc->class_rec && rc->class_rec->className() ? rc->class_rec->className() : "");
        });
        for (int i = 0; i < m->resourceCount(); ++i) {
            const QwResource* r = m->resource_at(i);
            if (!r) continue;
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::QWR->used (r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(m->consumable_used[r->name().chars()]).chars(), r->name().chars());
        }
        for (TopDog* td : m->top_dogs)
            if (td)
                dprintfx(D_ALWAYS, "BF PR: inventory, TopDog=%s VS=%d start=%d end=%d\n", id_of(td), td->virtualSpace,
                         static_cast<int>(td->startTime), end_of(td));
    }
    // The cluster's floating resources.
    for (FloatingResource& f : floating_resources())
        dprintfx(D_ALWAYS, "BF PR: inventory, QwCluster::QWR->used (r,v0,v1), name = %s [%s]\n",
                 resourceAmountToString(f.levels).chars(), f.name.c_str());
    VirtualSpaces* vs = virtual_spaces();
    for (int v = 0; v < vs->count; ++v)
        dprintfx(D_ALWAYS, "BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", v, vs->time_at(v), v, vs->slot(v));
    if (cm)
        for (int i = 0; i < cm->top_dogs.size(); ++i)
            if (TopDog* td = cm->top_dogs[i])
                dprintfx(D_ALWAYS, "BF PR: inventory, TopDog[%d]=%s (%s) VS=%d start=%d end=%d\n", i, id_of(td),
                         resourceAmountToString(td->usage, 0).chars(), td->virtualSpace,
                         static_cast<int>(td->startTime), end_of(td));
    dprintfx(D_ALWAYS, "BF PR: inventory, currentVirtualSpace = %d, lastInterferingVirtualSpace = %d\n",
             vs->currentVirtualSpace, vs->lastInterferingVirtualSpace);
}
