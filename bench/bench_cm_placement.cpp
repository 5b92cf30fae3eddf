// The backfill scheduler's placement methods at scale: one placement
// attempt of one step on 500 and 5,000 idle machines of four initiators
// each, by node count (a step that is placed at once, and one that is
// checked against every machine and fails), task geometry, blocking,
// packing and host list, and the virtual booking of a 64-machine placement
// with its unbooking.  Each iteration is one attempt with a fresh
// Accumulator, as the placement driver makes one per fabric.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/PlacementSupport.h"
#include "model/RecordEnv.h"
#include "sched/Scheduler.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "config/ConfigFile.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "../tests/support/TestRecordEnv.h"

namespace {

// The five-digit padding fixes each name by its number: 12 gives "pnode00012.bench.example.org".
// path_of registers machines under these names and BM_Hostlist builds its host list from them, so
// both must keep using this function.
std::string node_name(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "pnode%05d.bench.example.org", n);
    return buf;
}

// One World is shared by the benchmarks of this file. Machines are only ever added to it, never
// deleted, so a run must call path_of first to set how many are on the server path, and only then
// build its step, because step() reads that count.
struct World {
    cm* process = nullptr;
    ClassRec* cls = nullptr;
    UserRec* user = nullptr;
    GroupRec* group = nullptr;
    std::vector<cmMachine*> machines;
    // The first on_path entries of machines are on the server path and the rest exist but are off
    // it. path_of moves this boundary one machine at a time to keep the two in agreement.
    int on_path = 0;
    Hard* hard = nullptr;

    World() {
        Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", 0), D_ALWAYS));
        // mkdtemp writes the generated name into its argument, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qwbench.XXXXXX";
        const std::string dir = mkdtemp(pattern);
        // The stream is a temporary that is destroyed at the end of the statement, which flushes
        // and closes the file. Both files are therefore complete on disk before ConfigFile::read
        // opens the configuration.
        std::ofstream(dir + "/Qwrt_admin") << "small: type = class\ndefault: type = user\ndefault: type = group\n";
        std::ofstream(dir + "/Qwrt_config") << "ADMIN_FILE = " << dir << "/Qwrt_admin\n";
        ConfigFile::read((dir + "/Qwrt_config").c_str());
        process = new cm;
        cmState::thecm = process;
        hard = new Hard(process);
        record_env().sysprio = scan("SYSPRIO = 0");
        record_env().classpath.lock().p();
        cls = ClassRec::get(record_env().classpath, "small");
        record_env().classpath.lock().v();
        user = record_env().do_get_user("bench");
        group = record_env().do_get_group("bench");
    }

    // The first n machines on the server path (made when missing).
    void path_of(int n) {
        // Going from 500 to 5000 makes and enqueues machines 500 to 4999; going back to 500
        // dequeues 4999 down to 500 but keeps the objects, so a later larger run reuses them.
        while (static_cast<int>(machines.size()) < n) {
            cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(node_name(machines.size()).c_str()));
            // The size is read before the push_back, so it equals the new machine's index: machine
            // 3 gets priority -3. No two machines share a priority.
            m->machprio = -static_cast<float>(machines.size());
            m->machine_lock.p();
            // The limit of four is set both for the class, under the machine's lock, and for the
            // machine as a whole below. BM_NodesCheckedEverywhere relies on it being less than
            // eight.
            m->get_runclass(cls)->max = 4;
            m->machine_lock.v();
            m->max_starters = 4;
            m->swap_space = 1 << 20;
            machines.push_back(m);
        }
        while (on_path < n) process->serverpath.do_enqueue(machines[on_path++], nullptr);
        while (on_path > n) process->serverpath.do_dequeue(machines[--on_path]);
    }

    // A step of the class with one node per entry: {initiators, min, max}.
    cmStep* step(const std::vector<std::vector<int>>& nodes) {
        // The step is returned with one reference held for the caller, who must release it with
        // rel_ref, either directly or through attempts().
        cmStep* s = new cmStep;
        s->get_ref(nullptr);
        s->setId(string("bench.1.0"));
        s->stepVars()->jobClass = string("small");
        s->class_rec = cls;
        s->user_rec = user;
        s->group_rec = group;
        s->uclass_rec = user->get_uclass(cls);
        s->gclass_rec = group->get_gclass(cls);
        int i = 0;
        for (const std::vector<int>& n : nodes) {
            Node* node = new Node;
            node->min_instances = n[1];
            node->max_instances = n[2];
            Task* t = new Task;
            t->instances = n[0];
            ContextList<Task>::cursor_t tc = nullptr;
            node->tasks.insert_last(t, tc);
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes.insert_last(node, nc);
            // The vector is sized by the next machine number rather than by on_path, because bits
            // are indexed by machine_number and machines taken off the path still hold theirs.
            // Only machines now on the path get a bit.
            BitVector* v = new BitVector(record_env().next_machine_number, 0);
            for (int m = 0; m < on_path; ++m) v->set(machines[m]->machine_number);
            s->sched().vector_map[i++] = v;
        }
        return s;
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

// Runs one placement per iteration and then releases the caller's reference, so the step must not
// be used after this returns. The lambdas may capture by reference because they are called only
// while this runs.
template <class F>
void attempts(benchmark::State& state, cmStep* s, F place) {
    for (auto _ : state) {
        SchedulingReasons::reasons.clear();
        // A step of one node entry can still ask for 64 machines, as {1, 64, 64} does, so the node
        // count alone would give a size of 1. The floor of 64 covers that case.
        Accumulator acc(s->nodes.count() > 64 ? s->nodes.count() : 64);
        s->stepLock().pr_promote();
        benchmark::DoNotOptimize(place(&acc));
        s->stepLock().v();
    }
    s->rel_ref(nullptr);
}

void BM_NodesPlaced(benchmark::State& state) {
    World& w = world();
    w.path_of(static_cast<int>(state.range(0)));
    const int k = static_cast<int>(state.range(1));
    // Minimum and maximum are both k, so the attempt needs exactly k machines, each with one
    // initiator.
    cmStep* s = w.step({{1, k, k}});
    attempts(state, s, [&](Accumulator* acc) { return w.hard->schedule_by_nodes(s, acc, 0, 0); });
}

// Every machine is checked and none has the node's eight initiators.
void BM_NodesCheckedEverywhere(benchmark::State& state) {
    World& w = world();
    w.path_of(static_cast<int>(state.range(0)));
    cmStep* s = w.step({{8, 1, 1}});
    attempts(state, s, [&](Accumulator* acc) { return w.hard->schedule_by_nodes(s, acc, 0, 0); });
}

void BM_Geometry(benchmark::State& state) {
    World& w = world();
    w.path_of(static_cast<int>(state.range(0)));
    std::vector<std::vector<int>> nodes;
    // The sizes repeat as 1, 2, 3, 4 over the 16 nodes, 40 initiators in total.
    for (int i = 0; i < 16; ++i) nodes.push_back({1 + i % 4, 1, 1});
    cmStep* s = w.step(nodes);
    std::vector<bool> taken(nodes.size(), false);
    for (size_t r = 0; r < nodes.size(); ++r) {
        int best = -1;
        // Picks the largest node not yet taken. The strict comparison leaves ties to the lowest
        // index, so the order is 3, 7, 11, 15, then 2, 6, 10, 14, and so on down to the nodes of
        // size 1.
        for (size_t i = 0; i < nodes.size(); ++i)
            if (!taken[i] && (best < 0 || nodes[i][0] > nodes[best][0])) best = static_cast<int>(i);
        taken[best] = true;
        s->sched().geometry_order.insert(best);
    }
    attempts(state, s, [&](Accumulator* acc) { return w.hard->schedule_by_task_geometry(s, acc, 0, 0); });
}

void BM_Blocking(benchmark::State& state) {
    World& w = world();
    w.path_of(static_cast<int>(state.range(0)));
    cmStep* s = w.step({{1, 64, 64}});
    s->stepVars()->blocking = 4;
    attempts(state, s, [&](Accumulator* acc) { return w.hard->schedule_by_blocking(s, acc, 0, 0); });
}

void BM_Packing(benchmark::State& state) {
    World& w = world();
    w.path_of(static_cast<int>(state.range(0)));
    cmStep* s = w.step({{1, 64, 64}});
    attempts(state, s, [&](Accumulator* acc) { return w.hard->schedule_by_packing(s, acc, 0, 0); });
}

void BM_Hostlist(benchmark::State& state) {
    World& w = world();
    w.path_of(static_cast<int>(state.range(0)));
    std::vector<std::vector<int>> nodes(16, {1, 1, 1});
    cmStep* s = w.step(nodes);
    // Takes every seventh machine from the end of the path: 499, 492, down to 394 for 500
    // machines. The last offset is 106, so the argument must be at least 106 for the numbers to
    // stay non-negative.
    for (int i = 0; i < 16; ++i) s->sched().host_list.insert(string(node_name(state.range(0) - 1 - i * 7).c_str()));
    attempts(state, s, [&](Accumulator* acc) { return w.hard->schedule_by_hostlist(s, acc, 0, 0); });
}

// Booking a placement of 64 machines onto the step and taking it off.
void BM_AssignUnassign(benchmark::State& state) {
    World& w = world();
    w.path_of(5000);
    cmStep* s = w.step({{1, 64, 64}});
    // This Accumulator is filled once, before timing starts, and every iteration books the same
    // placement from it.
    Accumulator acc(64);
    s->stepLock().pr_promote();
    w.hard->schedule_by_nodes(s, &acc, 0, 0);
    s->stepLock().v();
    for (auto _ : state) {
        s->stepLock().pr_promote();
        w.hard->virtual_assign_step(s, &acc, false);
        s->stepLock().v();
        s->stepLock().p();
        // Unbooking in the same iteration returns the step to its unplaced state, so the next
        // booking does not pile onto this one.
        w.hard->virtual_unassign_step(s);
        s->stepLock().v();
    }
    s->rel_ref(nullptr);
}

}  // namespace

// ---- the vector map of a step and the resource check of one machine ----
// A build from scratch judges every machine; a refresh after one machine
// changed judges that machine only.
void BM_VectorMapFull(benchmark::State& state) {
    World& w = world();
    w.path_of(static_cast<int>(state.range(0)));
    cmStep* s = w.step({{1, 1, 1}});
    Scheduler sched(Scheduler::BACKFILL, w.process);
    for (auto _ : state) {
        // Set again in every iteration, since otherwise later rounds would measure a refresh
        // instead of a full build.
        s->recreate_step_vector = 1;
        sched.do_create_vector_map(s);
    }
    s->rel_ref(nullptr);
}

void BM_VectorMapOneChanged(benchmark::State& state) {
    World& w = world();
    w.path_of(static_cast<int>(state.range(0)));
    cmStep* s = w.step({{1, 1, 1}});
    Scheduler sched(Scheduler::BACKFILL, w.process);
    // The first full build happens outside the timed loop, which leaves only the one-machine
    // refresh to be measured.
    sched.do_create_vector_map(s);
    for (auto _ : state) {
        sched.inform_changes(w.machines[0]);
        sched.do_create_vector_map(s);
    }
    s->rel_ref(nullptr);
}

// The same build for a step with a network statement that every other
// machine's adapters serve: each machine's adapters are asked once.
void BM_VectorMapNetwork(benchmark::State& state) {
    World& w = world();
    const int n = static_cast<int>(state.range(0));
    w.path_of(n);
    // Static, so that adapters are added once per machine although this function is entered
    // several times: after a run with 500, the run with 5000 continues at machine 500.
    static int with_adapters = 0;
    for (; with_adapters < n; ++with_adapters) {
        cmMachine* m = w.machines[with_adapters];
        if (m->adapter_named(string("eth0"))) continue;
        for (const char* name : {"eth0", "ib0"}) {
            // Odd-numbered machines skip ib0, so of 500 machines 250 have an infiniband adapter,
            // while all have eth0.
            if (name[0] == 'i' && with_adapters % 2) continue;
            QwAdapter* a = new QwAdapter;
            a->init(string(name));
            a->network_type = string(name[0] == 'e' ? "ethernet" : "infiniband");
            UiList<QwAdapter>::cursor_t c = nullptr;
            m->adapter_list().insert_last(a, c);
        }
    }
    cmStep* s = w.step({{1, 1, 1}});
    AdapterReq net;
    net.name = string("infiniband");
    s->extras().adapter_reqs.push_back(net);
    Scheduler sched(Scheduler::BACKFILL, w.process);
    for (auto _ : state) {
        s->recreate_step_vector = 1;
        // Clears the text kept on the step, so each build starts with no reasons left from the one
        // before.
        s->sched().static_reasons = string();
        sched.do_create_vector_map(s);
    }
    s->rel_ref(nullptr);
}

void BM_CheckResources(benchmark::State& state) {
    World& w = world();
    w.path_of(1);
    cmStep* s = w.step({{1, 1, 1}});
    Scheduler sched(Scheduler::BACKFILL, w.process);
    Machine_Allocation a;
    a.machine = w.machines[0];
    // Stays in scope for the whole loop, as check_resources is passed the node and the machine but
    // not the step.
    placement::PlacingStep placing(s);
    Node* node = s->nodes.list().get_head()->elem;
    for (auto _ : state) {
        SchedulingReasons::reasons.clear();
        benchmark::DoNotOptimize(sched.check_resources(node, &a, false));
    }
    s->rel_ref(nullptr);
}

// The argument arrives as state.range(0), the number of machines on the path. path_of adjusts the
// path in either direction, so the benchmarks can run in any order.
BENCHMARK(BM_VectorMapFull)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VectorMapOneChanged)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VectorMapNetwork)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckResources)->Unit(benchmark::kNanosecond);
// ---- end of the vector map and the resource check ----

BENCHMARK(BM_NodesPlaced)->Args({500, 1})->Args({500, 64})->Args({5000, 1})->Args({5000, 64})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodesCheckedEverywhere)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Geometry)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Blocking)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packing)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hostlist)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
// Takes no argument because the function itself fixes the path at 5000 machines.
BENCHMARK(BM_AssignUnassign)->Unit(benchmark::kMicrosecond);
