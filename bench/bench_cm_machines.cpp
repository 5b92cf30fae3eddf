// The central manager's machine side at scale: 5,000 machines whose node
// daemons' updates bring them onto the server path, a machine-monitoring
// pass over them (all reporting, or all gone stale), a SYSPRIO rebalance of
// 10,000 waiting steps, and the job counts of a machine query.
//
// The server-path changes that a real daemon hands to short threads are
// applied here on the benchmark's own thread, after each round of updates
// (the same work, without the thread starts).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "config/ConfigFile.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "model/Runpolicy.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../tests/support/TestRecordEnv.h"

namespace {

constexpr int kMachines = 5000;
constexpr int kSteps = 10000;

std::string node_name(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "node%04d.bench.example.org", n);
    return buf;
}

// Server-path changes waiting for their "thread".
std::vector<cmMachine*>& pending_serverpath() {
    static std::vector<cmMachine*> v;
    return v;
}

int queue_serverpath_change(cmMachine* m) {
    pending_serverpath().push_back(m);
    return 0;
}

// The process object, whose server-path changes wait for apply_serverpath_changes.
class BenchCm : public cm {
public:
    int serverpath_thread_start(cmMachine* m) override { return queue_serverpath_change(m); }
};

void apply_serverpath_changes(cmState& state) {
    for (cmMachine* m : pending_serverpath()) cmMachine::start_update_serverpath(&state, m);
    pending_serverpath().clear();
}

// The node daemon's update of one machine: its record as the node daemon
// routes it.
std::vector<uint8_t> encode_update(int n) {
    QwMachine m;
    m.init(string(node_name(n).c_str()));
    m.cpus = 64;
    m.load_average = 0.25 * (n % 16);
    m.real_memory = 256000;
    m.total_real_memory = 262144;
    m.disk = 500000000;
    m.swap_space = 16000000;
    m.startd_configtime = 1700000000;
    m.startd_microsec_time = 1;
    m.startd_state = "Idle";
    m.startd_running = 1;
    m.startd_runs_here = 1;
    QwRunpolicy* policy = m.getCurrentRunpolicy();
    policy->max_starters = 4;
    policy->starters_inuse = 0;
    UiList<QwRunclass>::cursor_t rc = nullptr;
    policy->runclass_list().insert_last(new QwRunclass("small", 4), rc);
    QwStream stream;
    XdrMemory memory;
    stream.xdrs()->x_io = &memory;
    stream.encode();
    if (!m.route(stream)) return {};
    return memory.bytes();
}

struct World {
    std::string dir;
    cm* process = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<std::vector<uint8_t>> updates;
    std::vector<cmStep*> steps;
    EXPR* sysprio_zero = nullptr;
    EXPR* sysprio_qdate = nullptr;
    EXPR* sysprio_minus_qdate = nullptr;

    World() {
        // The daemon writes its log; here the log goes nowhere.
        Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", 0), D_ALWAYS));
        char pattern[] = "/tmp/qwbench.XXXXXX";
        dir = mkdtemp(pattern);
        std::string admin = "small: type = class\ndefault: type = user\ndefault: type = group\n";
        for (int n = 0; n < kMachines; ++n) admin += node_name(n) + ": type = machine\n";
        std::ofstream(dir + "/Qwrt_admin") << admin;
        std::ofstream(dir + "/Qwrt_config") << "ADMIN_FILE = " << dir << "/Qwrt_admin\n";
        ConfigFile::read((dir + "/Qwrt_config").c_str());
        process = new BenchCm;
        process->loadavg_increment = 0.5;
        process->machprio_expr = scan("MACHPRIO = 0 - (LoadAvg)");
        for (int n = 0; n < kMachines; ++n) {
            machines.push_back(dynamic_cast<cmMachine*>(Machine::get_machine(node_name(n).c_str())));
            updates.push_back(encode_update(n));
        }
        sysprio_zero = scan("SYSPRIO = 0");
        sysprio_qdate = scan("SYSPRIO = QDate");
        sysprio_minus_qdate = scan("SYSPRIO = 0 - QDate");
        record_env().sysprio = sysprio_zero;
        file_steps();
    }

    // The waiting steps of one user, entered as the intake enters them.
    void file_steps() {
        cmMachine* schedd = machines[0];
        record_env().classpath.lock().p();
        ClassRec* cls = ClassRec::get(record_env().classpath, "small");
        record_env().classpath.lock().v();
        UserRec* user = record_env().do_get_user("bench");
        GroupRec* group = record_env().do_get_group("bench");
        lock_queues(*process, "bench");
        for (int i = 0; i < kSteps; ++i) {
            cmStep* s = new cmStep;
            s->setId(string(("bench.example.org." + std::to_string(i) + ".0").c_str()));
            s->get_ref(nullptr);
            s->schedd_machine = schedd;
            schedd->get_ref(nullptr);
            s->class_rec = cls;
            s->user_rec = user;
            s->group_rec = group;
            // Counted in the user's and group's step totals, as the
            // daemon's step initialisation counts every step it enters.
            ++user->total;
            ++group->total;
            s->uclass_rec = user->get_uclass(cls);
            s->gclass_rec = group->get_gclass(cls);
            s->run_mach = new cmMachine*[1];
            s->run_mach_slots = 1;
            s->run_mach[0] = nullptr;
            s->sequence_number = static_cast<unsigned int>(i + 1);
            s->QDate = i % 997;
            string key = s->id();
            process->global_steppath.enqueue(s, &key);
            add_step_queue(*process, s);
            steps.push_back(s);
        }
        unlock_queues(*process, "bench");
    }

    // Every machine as before its node daemon's first update since it went
    // down: off the server path, its node daemon not available.
    void machines_down() {
        lock_serverpath(*process, "bench");
        for (cmMachine* m : machines) {
            if (m->flag(cmMachine::ON_SERVERPATH)) process->serverpath.do_dequeue(m);
            m->clear_flag(cmMachine::ON_SERVERPATH | cmMachine::STARTD_AVAIL | cmMachine::CONNECTED);
        }
        unlock_serverpath(*process, "bench");
    }

    void apply_updates() {
        for (int n = 0; n < kMachines; ++n) {
            QwStream stream;
            XdrMemory memory(updates[n].data(), updates[n].size());
            stream.xdrs()->x_io = &memory;
            stream.decode();
            machines[n]->startdInfo(*process, stream);
        }
        apply_serverpath_changes(*process);
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

void BM_UpdatesEnterServerPath(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        w.machines_down();
        state.ResumeTiming();
        w.apply_updates();
    }
    state.counters["on_serverpath"] = w.process->serverpath.count();
    state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_UpdatesEnterServerPath)->Unit(benchmark::kMillisecond);

// Arg 0: every machine reported a moment ago (the scan pass alone);
// arg 1: every machine's last report is ten minutes old, so the pass takes
// them all down.
void BM_MonitorPass(benchmark::State& state) {
    World& w = world();
    const bool stale = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.machines_down();
        w.apply_updates();
        const int32_t now = static_cast<int32_t>(::time(nullptr));
        for (cmMachine* m : w.machines) {
            m->set_flag(cmMachine::CONNECTED);
            m->time_stamp = stale ? now - 600 : now;
        }
        state.ResumeTiming();
        w.process->monitor_machines(300);
        apply_serverpath_changes(*w.process);
    }
    state.counters["on_serverpath"] = w.process->serverpath.count();
    state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_MonitorPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg 0: nothing changed (collection only); arg 1: every step's SYSPRIO
// changed, so every step is filed again.
void BM_Rebalance(benchmark::State& state) {
    World& w = world();
    const bool change = state.range(0) != 0;
    bool flip = false;
    for (auto _ : state) {
        if (change) {
            flip = !flip;
            record_env().sysprio = flip ? w.sysprio_qdate : w.sysprio_minus_qdate;
        }
        w.process->rebalance_timer.IntervalAction();
    }
    state.counters["waiting"] = w.process->globalwaitpath.count();
    state.SetItemsProcessed(state.iterations() * kSteps);
}
BENCHMARK(BM_Rebalance)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The job counts a machine query sends with every machine record: the
// 5,000 machines, the first of them the scheduling daemon of the 10,000
// waiting steps.
void BM_MachineQueryJobCounts(benchmark::State& state) {
    World& w = world();
    int64_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (cmMachine* m : w.machines) total += m->scheddJobCounts().total;
        benchmark::DoNotOptimize(total);
    }
    state.counters["steps"] = static_cast<double>(total);
    state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_MachineQueryJobCounts)->Unit(benchmark::kMicrosecond);

}  // namespace
