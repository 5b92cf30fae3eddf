// The query commands against the real central manager: qwq and qwq -l over
// 10,000 and 100,000 steps (jobs of ten steps), and qwstatus over 5,000
// machines.  Each figure is the wall time of the whole command (start,
// configuration, the query on the daemon's Unix socket, decoding, listing to
// a file); the daemon's own time to build the reply is read from its log
// (the "start" and "end" lines of the query) and reported as cm_ms.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/cm/CommandRunner.h"
#include "../tests/cm/SchedPeer.h"
#include "../tests/support/ProcessTestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

// One daemon holding `steps` steps and `machines` machines.
class Bench {
public:
    Bench(int steps, int machines) : tree_("qw_bench_commands", {"log", "comm", "out"}) {
        int port = 0, collector = 0;
        qwtest::two_free_ports(port, collector);
        std::ostringstream admin;
        admin << "localhost: type = machine\n";
        for (int i = 0; i < machines; ++i) admin << "node" << i << ": type = machine\n";
        admin << "small: type = class\nalice: type = user\nNo_Group: type = group\n";
        tree_.write("Qwrt_admin", admin.str());
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\nADMIN_FILE = " << tree_.path("Qwrt_admin")
          << "\nCLUSTER_KEY_FILE = " << tree_.key_path() << "\nLISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_STREAM_PORT = " << port << "\nNEGOTIATOR_COLLECTOR_PORT = " << collector
          << "\nLOG = " << tree_.path("log") << "\nCOMM = " << tree_.path("comm")
          << "\nSCHEDULER_TYPE = 0\nMAX_JOB_REJECT = -1\n";
        config_ = tree_.write("Qwrt_config", c.str());
        daemon_.reset(new qwtest::DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config_}, tree_.path("stderr")));
        daemon_->wait_listening(port, 30000);
        SchedPeer peer("localhost", port, tree_.key_path());
        peer.reset();
        // Jobs of ten steps (QW_BENCH_STEPS_PER_JOB: another number), sent
        // a hundred jobs at a time.
        const char* per_job_text = std::getenv("QW_BENCH_STEPS_PER_JOB");
        const int per_job = per_job_text && std::atoi(per_job_text) > 0 ? std::atoi(per_job_text) : 10;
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
                peer.send_jobs(batch);
                batch.clear();
            }
        }
        if (!batch.empty()) peer.send_jobs(batch);
        for (int i = 0; i < machines; ++i) {
            SchedPeer m("node" + std::to_string(i), port, tree_.key_path());
            m.update(23, 0, 140);
        }
        // Every step and machine is in place once the listings count them.
        const std::string footer = std::to_string(steps) + " job step(s) in queue";
        qwtest::poll_until([&] { return steps == 0 || run({}).out.find(footer) != std::string::npos; }, 600000, 200);
        qwtest::poll_until(
            [&] {
                return machines == 0 ||
                       qwtest::count_of(run_status().out, "\nnode") >= machines;
            },
            600000, 200);
        // QW_BENCH_HOLD names a file: the daemon's configuration path is
        // written to it, and the bench waits while it is there (to profile
        // the daemon or run the commands by hand against the same queue).
        if (const char* hold = std::getenv("QW_BENCH_HOLD")) {
            std::ofstream(hold) << config_ << "\n";
            struct stat st;
            while (::stat(hold, &st) == 0) ::usleep(200000);
        }
    }

    qwtest::CommandResult run(const std::vector<std::string>& args) {
        return qwtest::run_command(QW_QWQ_PATH, args, config_, tree_.path("out"));
    }
    qwtest::CommandResult run_status() {
        return qwtest::run_command(QW_STATUS_PATH, {}, config_, tree_.path("out"));
    }
    // The daemon's time between the start and end lines of its last query.
    double last_query_ms(const char* start, const char* end) {
        const std::string log = tree_.read("log/NegotiatorLog");
        const size_t e = log.rfind(end);
        const size_t s = log.rfind(start, e);
        if (e == std::string::npos || s == std::string::npos) return -1;
        return stamp(log, e) - stamp(log, s);
    }

private:
    // The time stamp (ms within the day) of the log line holding pos.
    static double stamp(const std::string& log, size_t pos) {
        const size_t line = log.rfind('\n', pos);
        const size_t b = line == std::string::npos ? 0 : line + 1;
        // "MM/DD HH:MM:SS.uuuuuu ..."
        int mo = 0, d = 0, h = 0, mi = 0;
        double sec = 0;
        if (std::sscanf(log.c_str() + b, "%d/%d %d:%d:%lf", &mo, &d, &h, &mi, &sec) != 5) return 0;
        return ((h * 60 + mi) * 60 + sec) * 1000.0;
    }

    qwtest::ScratchTree tree_;
    std::string config_;
    std::unique_ptr<qwtest::DaemonProcess> daemon_;
};

Bench& bench_for(int steps, int machines) {
    static std::map<std::pair<int, int>, std::unique_ptr<Bench>> benches;
    auto& b = benches[{steps, machines}];
    if (!b) b.reset(new Bench(steps, machines));
    return *b;
}

void BM_qwq(benchmark::State& state) {
    Bench& b = bench_for(static_cast<int>(state.range(0)), 0);
    const bool long_form = state.range(1) != 0;
    double cm_ms = 0;
    std::string out;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto r = b.run(long_form ? std::vector<std::string>{"-l"} : std::vector<std::string>{});
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (r.code != 0) state.SkipWithError("qwq failed");
        cm_ms = b.last_query_ms("qwq: by", "qwq: All steps sent");
        out = r.out;
    }
    state.counters["cm_ms"] = cm_ms;
    // QW_BENCH_QWQ_OUT names a directory that keeps the listing of each
    // case, to compare the output of two builds.
    if (const char* dir = std::getenv("QW_BENCH_QWQ_OUT")) {
        std::ofstream(std::string(dir) + "/qwq-" + std::to_string(state.range(0)) + (long_form ? "-l" : "") +
                      ".txt")
            << out;
    }
}
BENCHMARK(BM_qwq)->Args({10000, 0})->Args({10000, 1})->Args({100000, 0})->Args({100000, 1})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_qwstatus(benchmark::State& state) {
    Bench& b = bench_for(0, static_cast<int>(state.range(0)));
    double cm_ms = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto r = b.run_status();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (r.code != 0) state.SkipWithError("qwstatus failed");
        cm_ms = b.last_query_ms("Got Query machines command", "Got Query machines command");
    }
    state.counters["cm_ms"] = cm_ms;
}
BENCHMARK(BM_qwstatus)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
