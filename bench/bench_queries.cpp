// The query listings against the real central manager, as a user times
// them from the shell: qwq -s of one step and qwq -r of every step at
// 10,000 and 100,000 queued steps (jobs of ten steps), qwstatus -R over
// 5,000 machines with consumable resources, and qwclass of 50 classes that
// a real node daemon reports.  Each figure is the wall time of the whole
// command (start, configuration, the query on the daemon's Unix socket,
// decoding, listing to a file).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/cm/CommandRunner.h"
#include "../tests/cm/NegotiatorCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

// A central manager holding `steps` steps and `machines` machines (each
// with two consumable resources); with `classes`, a node daemon on this
// host whose machine runs that many classes.
class Bench {
public:
    Bench(int steps, int machines, int classes) {
        std::ostringstream admin;
        admin << "localhost: type = machine\n";
        for (int i = 0; i < machines; ++i)
            admin << "node" << i << ": type = machine\n\tresources = ConsumableMemory(4096) licence(2)\n";
        admin << "small: type = class\nalice: type = user\nNo_Group: type = group\n";
        if (classes > 0) {
            admin << host_name() << ": type = machine\n\tmax_starters = 20\n\tclass =";
            for (int i = 0; i < classes; ++i) admin << " c" << i << "(" << (i % 4 + 1) << ")";
            admin << "\n";
            for (int i = 0; i < classes; ++i) admin << "c" << i << ": type = class\n";
        }
        qwtest::NegotiatorCluster::Options o;
        o.name = "qw_bench_queries";
        o.schedd_listener = classes > 0;
        o.node_daemon = classes > 0;
        cluster_.reset(new qwtest::NegotiatorCluster(admin.str(), "SCHEDULER_TYPE = 0\nMAX_JOB_REJECT = -1\n", o));
        const int per_job = 10;
        std::vector<SchedPeer::JobSpec> batch;
        for (int j = 0; j < steps / per_job; ++j) {
            SchedPeer::JobSpec js;
            js.id = "localhost." + std::to_string(j + 1);
            js.queue_date = 1000 + j;
            for (int s = 0; s < per_job; ++s) {
                SchedPeer::StepSpec ss;
                ss.id = js.id + "." + std::to_string(s);
                js.steps.push_back(ss);
            }
            batch.push_back(js);
            if (batch.size() == 100) {
                cluster_->peer->send_jobs(batch);
                batch.clear();
            }
        }
        if (!batch.empty()) cluster_->peer->send_jobs(batch);
        for (int i = 0; i < machines; ++i) {
            SchedPeer m("node" + std::to_string(i), cluster_->port(), cluster_->tree().key_path());
            m.update(23, 0, 140);
        }
        const std::string footer = std::to_string(steps) + " job step(s) in queue";
        qwtest::poll_until([&] { return steps == 0 || run(QW_QWQ_PATH, {}).out.find(footer) != std::string::npos; },
                           600000, 200);
        qwtest::poll_until(
            [&] { return machines == 0 || qwtest::count_of(run(QW_STATUS_PATH, {"-R"}).out, "\nnode") >= machines; },
            600000, 200);
        const std::string last_class = "\nc" + std::to_string(classes - 1) + " ";
        qwtest::poll_until(
            [&] { return classes == 0 || run(QW_CLASS_PATH, {}).out.find(last_class) != std::string::npos; }, 600000,
            200);
    }

    qwtest::CommandResult run(const char* program, const std::vector<std::string>& args) {
        return qwtest::run_command(program, args, cluster_->tree().path("Qwrt_config"), cluster_->tree().path("execute"));
    }

private:
    std::unique_ptr<qwtest::NegotiatorCluster> cluster_;
};

Bench& bench_for(int steps, int machines, int classes) {
    // One cluster at a time: the one asked for, made when it is not the
    // one running.
    static std::vector<int> key;
    static std::unique_ptr<Bench> bench;
    const std::vector<int> wanted{steps, machines, classes};
    if (!bench || key != wanted) {
        bench.reset();
        bench.reset(new Bench(steps, machines, classes));
        key = wanted;
    }
    return *bench;
}

void time_command(benchmark::State& state, Bench& b, const char* program, const std::vector<std::string>& args) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto r = b.run(program, args);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (r.code != 0) state.SkipWithError("the command failed");
        bytes = r.out.size();
    }
    state.counters["out_bytes"] = static_cast<double>(bytes);
}

// qwq -s of the middle step of the queue.
void BM_qwq_s_one_step(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    Bench& b = bench_for(steps, 0, 0);
    time_command(state, b, QW_QWQ_PATH, {"-s", "localhost." + std::to_string(steps / 20) + ".5"});
}
BENCHMARK(BM_qwq_s_one_step)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// qwq -r of every step with the identifier, owner, state and class.
void BM_qwq_r_all(benchmark::State& state) {
    Bench& b = bench_for(static_cast<int>(state.range(0)), 0, 0);
    time_command(state, b, QW_QWQ_PATH, {"-r", "%id", "%o", "%st", "%c"});
}
BENCHMARK(BM_qwq_r_all)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_qwstatus_R(benchmark::State& state) {
    Bench& b = bench_for(0, static_cast<int>(state.range(0)), 0);
    time_command(state, b, QW_STATUS_PATH, {"-R"});
}
BENCHMARK(BM_qwstatus_R)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_qwclass(benchmark::State& state) {
    Bench& b = bench_for(0, 0, static_cast<int>(state.range(0)));
    time_command(state, b, QW_CLASS_PATH, {});
}
BENCHMARK(BM_qwclass)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
