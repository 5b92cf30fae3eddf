// Fair share at scale: the merge of the fair-share tables of 10 scheduling
// daemons of N users each into the central manager's table (the first
// tables, which make every record, and a second round, which replaces every
// daemon's contribution), and a SYSPRIO rebalance of 50,000 waiting steps of
// 5,000 users whose priority is SYSPRIO = 0 - UserUsedShares -
// GroupUsedShares (every step reads its user's and group's used shares from
// the table).  The daemon's log goes to /dev/null.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "fairshare/cmFairShare.h"
#include "model/ClassRec.h"
#include "model/CmClock.h"
#include "model/FairShare.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "state/Queues.h"
#include "state/UserQueues.h"
#include "config/ConfigFile.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "../tests/support/TestRecordEnv.h"

namespace {

constexpr int kSchedds = 10;
constexpr int kSteps = 50000;
constexpr int kUsers = 5000;

// The tables of the 10 daemons, each naming the same N users (and 100
// groups), stamped t.
std::vector<FairShareHashtable*> daemon_tables(int users, int32_t t, double scale) {
    std::vector<FairShareHashtable*> out;
    for (int d = 0; d < kSchedds; ++d) {
        FairShareHashtable* tab = new FairShareHashtable(("CM::schedd" + std::to_string(d)).c_str());
        for (int u = 0; u < users; ++u) {
            FairShareData* r =
                new FairShareData(string(("user" + std::to_string(u)).c_str()), scale * (u % 97 + d), t, 0, -1, 0.0);
            tab->do_insert(r->key, r, "bench");
        }
        for (int g = 0; g < 100; ++g) {
            FairShareData* r = new FairShareData(string(("group" + std::to_string(g)).c_str()), scale * g, t, 1, -1, 0.0);
            tab->do_insert(r->key, r, "bench");
        }
        out.push_back(tab);
    }
    return out;
}

void free_tables(std::vector<FairShareHashtable*>& v) {
    for (FairShareHashtable* t : v) delete t;
    v.clear();
}

void quiet() {
    static bool done = false;
    if (done) return;
    done = true;
    Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", 0), D_ALWAYS));
    record_env().cpu_per_share = 10.0;
    record_env().fair_share_on = true;
    FairShare::fair_share_interval = 168;
}

// Arg: users per daemon.  Each iteration merges the 10 daemons' first
// tables into an empty table, then a second, newer round into it.
void BM_MergeTables(benchmark::State& state) {
    quiet();
    const int users = static_cast<int>(state.range(0));
    const int32_t now = cmclock::now();
    std::vector<FairShareHashtable*> first = daemon_tables(users, now - 10, 1.0);
    std::vector<FairShareHashtable*> second = daemon_tables(users, now - 5, 2.0);
    double first_ms = 0, second_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        cmFairShareHashtable* g = new cmFairShareHashtable("globalCMFairShareHashtable", record_env());
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        for (int d = 0; d < kSchedds; ++d)
            g->receiveNewData(string(("schedd" + std::to_string(d)).c_str()), first[d], "bench");
        auto t1 = std::chrono::steady_clock::now();
        for (int d = 0; d < kSchedds; ++d)
            g->receiveNewData(string(("schedd" + std::to_string(d)).c_str()), second[d], "bench");
        auto t2 = std::chrono::steady_clock::now();
        first_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        second_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        state.PauseTiming();
        delete g;
        state.ResumeTiming();
    }
    state.counters["first_round_ms"] = first_ms / state.iterations();
    state.counters["second_round_ms"] = second_ms / state.iterations();
    state.SetItemsProcessed(state.iterations() * 2 * kSchedds * (users + 100));
    free_tables(first);
    free_tables(second);
}
BENCHMARK(BM_MergeTables)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

struct World {
    std::string dir;
    cm* process = nullptr;
    std::vector<cmStep*> steps;
    EXPR* sysprio = nullptr;

    World() {
        quiet();
        char pattern[] = "/tmp/qwbench.XXXXXX";
        dir = mkdtemp(pattern);
        std::ofstream(dir + "/Qwrt_admin") << "small: type = class\ndefault: type = user\ndefault: type = group\n"
                                              "bench-schedd: type = machine\n";
        std::ofstream(dir + "/Qwrt_config") << "ADMIN_FILE = " << dir << "/Qwrt_admin\n";
        ConfigFile::read((dir + "/Qwrt_config").c_str());
        process = new cm;
        record_env().fair_share_on = true;
        record_env().cpu_per_share = 10.0;
        sysprio = scan("SYSPRIO = 0 - UserUsedShares - GroupUsedShares");
        record_env().sysprio = sysprio;
        usage(1.0);
        file_steps();
    }

    // Every user and group's usage, from one daemon.
    void usage(double scale) {
        FairShareHashtable t("CM::bench");
        const int32_t now = cmclock::now();
        for (int u = 0; u < kUsers; ++u) {
            FairShareData* r =
                new FairShareData(string(("user" + std::to_string(u)).c_str()), scale * 10 * (u % 50), now, 0, -1, 0.0);
            t.do_insert(r->key, r, "bench");
        }
        for (int g = 0; g < 100; ++g) {
            FairShareData* r = new FairShareData(string(("group" + std::to_string(g)).c_str()), scale * 10 * g, now, 1, -1, 0.0);
            t.do_insert(r->key, r, "bench");
        }
        process->fair_share_table->receiveNewData(string("bench-schedd"), &t, "bench");
    }

    void file_steps() {
        cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("bench-schedd"));
        record_env().classpath.lock().p();
        ClassRec* cls = ClassRec::get(record_env().classpath, "small");
        record_env().classpath.lock().v();
        lock_queues(*process, "bench");
        for (int i = 0; i < kSteps; ++i) {
            UserRec* user = record_env().do_get_user(("user" + std::to_string(i % kUsers)).c_str());
            GroupRec* group = record_env().do_get_group(("group" + std::to_string(i % 100)).c_str());
            cmStep* s = new cmStep;
            s->setId(string(("bench.example.org." + std::to_string(i) + ".0").c_str()));
            s->get_ref(nullptr);
            s->schedd_machine = schedd;
            schedd->get_ref(nullptr);
            s->class_rec = cls;
            s->user_rec = user;
            s->group_rec = group;
            ++user->total;
            ++group->total;
            s->uclass_rec = user->get_uclass(cls);
            s->gclass_rec = group->get_gclass(cls);
            s->run_mach = new cmMachine*[1];
            s->run_mach_slots = 1;
            s->run_mach[0] = nullptr;
            s->sequence_number = static_cast<unsigned int>(i + 1);
            string key = s->id();
            process->global_steppath.enqueue(s, &key);
            add_step_queue(*process, s);
            steps.push_back(s);
        }
        unlock_queues(*process, "bench");
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

// Arg 0: the used shares did not change (the pass reads every step's
// shares and files none again); arg 1: every user's usage changed before
// the pass, so the steps whose SYSPRIO moved are filed again.
void BM_RebalanceFairShare(benchmark::State& state) {
    World& w = world();
    const bool change = state.range(0) != 0;
    double scale = 1.0;
    for (auto _ : state) {
        if (change) {
            state.PauseTiming();
            scale = scale == 1.0 ? 2.0 : 1.0;
            w.usage(scale);
            state.ResumeTiming();
        }
        w.process->rebalance_timer.IntervalAction();
    }
    state.counters["waiting"] = w.process->globalwaitpath.count();
    state.SetItemsProcessed(state.iterations() * kSteps);
}
BENCHMARK(BM_RebalanceFairShare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace


