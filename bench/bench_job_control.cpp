// The job-control requests against the real central manager holding 50,000
// steps (jobs of ten steps): 1,000 modify requests (each a new account
// number for another step) and 1,000 preempt/resume pairs, each request
// sent by the commands' library call (qw_modify, qw_preempt_jobs) from this
// process over the daemon's Unix socket, as the commands send them.  The
// figure is the wall time of the 1,000 requests (or pairs); the counters
// give requests a second and the mean milliseconds of one request end to
// end.  The steps wait (no machine): a preempt or resume request is taken,
// its step selected and found not preemptable in that state, which is the
// whole of the request's work at the central manager bar the order.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/cm/CommandRunner.h"
#include "../tests/cm/SchedPeer.h"
#include "../tests/support/ProcessTestUtil.h"
#include "cmd/JobControl.h"
#include "config/ConfigFile.h"
#include "model/RequestParms.h"
#include "submit/Submit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSteps = 50000;
constexpr int kRequests = 1000;

class Bench {
public:
    Bench() : tree_("qw_bench_job_control", {"log", "comm", "out"}) {
        int port = 0, collector = 0;
        qwtest::two_free_ports(port, collector);
        tree_.write("Qwrt_admin", "localhost: type = machine\nsmall: type = class\nNo_Group: type = group\n");
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\nADMIN_FILE = " << tree_.path("Qwrt_admin")
          << "\nCLUSTER_KEY_FILE = " << tree_.key_path() << "\nLISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_STREAM_PORT = " << port << "\nNEGOTIATOR_COLLECTOR_PORT = " << collector
          << "\nLOG = " << tree_.path("log") << "\nCOMM = " << tree_.path("comm")
          << "\nSCHEDULER_TYPE = 0\nMAX_JOB_REJECT = -1\nQWRT_ADMIN = root\n";
        config_ = tree_.write("Qwrt_config", c.str());
        daemon_.reset(new qwtest::DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config_}, tree_.path("stderr")));
        daemon_->wait_listening(port, 30000);
        SchedPeer peer("localhost", port, tree_.key_path());
        peer.reset();
        const int per_job = 10;
        std::vector<SchedPeer::JobSpec> batch;
        for (int j = 0; j < kSteps / per_job; ++j) {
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
        const std::string footer = std::to_string(kSteps) + " job step(s) in queue";
        qwtest::poll_until(
            [&] { return qwtest::run_command(QW_QWQ_PATH, {}, config_, tree_.path("out")).out.find(footer) !=
                         std::string::npos; },
            600000, 200);
        ::setenv("QWRT_CONFIG", config_.c_str(), 1);
        ConfigFile::reset();
    }
    ~Bench() {
        ::unsetenv("QWRT_CONFIG");
        ConfigFile::reset();
    }
    // The id of the i-th step of the queue.
    static std::string step(int i) {
        return "localhost." + std::to_string(i / 10 + 1) + "." + std::to_string(i % 10);
    }

private:
    qwtest::ScratchTree tree_;
    std::string config_;
    std::unique_ptr<qwtest::DaemonProcess> daemon_;
};

Bench& bench() {
    static std::unique_ptr<Bench> b(new Bench);
    return *b;
}

void report(benchmark::State& state, double seconds, int requests) {
    state.counters["requests_per_s"] = seconds > 0 ? requests / seconds : 0;
    state.counters["ms_per_request"] = requests > 0 ? seconds * 1000.0 / requests : 0;
}

void BM_modify(benchmark::State& state) {
    bench();
    int round = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kRequests; ++i) {
            const std::string id = Bench::step((round * kRequests + i * 37) % kSteps);
            const std::string account = "acct" + std::to_string(i);
            QW_MODIFY_ENTRY e{QW_MODIFY_ACCOUNT_NO, const_cast<char*>(account.c_str())};
            QW_MODIFY_ENTRY* entries[2] = {&e, nullptr};
            char* steps[2] = {const_cast<char*>(id.c_str()), nullptr};
            QwError* err = nullptr;
            if (qw_modify(QW_API_VERSION, &err, entries, steps) != 0) {
                state.SkipWithError(err ? err->text().c_str() : "qw_modify failed");
                delete err;
                return;
            }
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        report(state, s, kRequests);
        ++round;
    }
}
BENCHMARK(BM_modify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_preempt_resume(benchmark::State& state) {
    bench();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kRequests; ++i) {
            std::string id = Bench::step((i * 53) % kSteps);
            char* jobs[2] = {&id[0], nullptr};
            for (int resume = 0; resume < 2; ++resume) {
                QW_PREEMPT_REQUEST r{resume, -1, nullptr, nullptr, jobs};
                QW_PREEMPT_REQUEST* requests[2] = {&r, nullptr};
                QwError* err = nullptr;
                if (qw_preempt_jobs(QW_API_VERSION, &err, requests) != 0) {
                    state.SkipWithError(err ? err->text().c_str() : "qw_preempt_jobs failed");
                    delete err;
                    return;
                }
            }
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        report(state, s, 2 * kRequests);
    }
}
BENCHMARK(BM_preempt_resume)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
