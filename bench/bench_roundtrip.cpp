// Round trips of a small request against an in-process daemon on loopback:
// an Echo request of a short text over an authenticated TCP connection that
// stays open, and the same with a new connection (and handshake) for each
// request, and that again right after a crowd of silent connections
// without the key has arrived.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/daemon/TestClient.h"
#include "../tests/support/ProcessTestUtil.h"
#include "daemon/NetProcess.h"
#include "stream/NetStream.h"
#include "trans/CommandDriver.h"
#include "trans/TransAction.h"

namespace {

class EchoCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        QwStream& s = *stream();
        string text;
        s.decode();
        status_ = s.route(text);
        if (!status_) return;
        s.encode();
        status_ = s.route(text) && s.endofrecord(1);
    }
};

class BenchDaemon : public QwNetProcess {
public:
    BenchDaemon() : QwNetProcess(1) {
        char tmpl[] = "/tmp/qw-bench-XXXXXX";
        dir_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        key_file_ = dir_ + "/key";
        ClusterKey::generate(key_file_.c_str());
        clusterKey().load(key_file_.c_str());
        // The key is held in memory from here; the file is not needed.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        settings().max_connections = 256;
        registerCommand(TEST_CMD_ECHO, "Echo", &CommandDriver<EchoCommand>::run);
        startStreamConnectionThread();
    }
    ~BenchDaemon() override { shutdown(); }
    int knownPeerHost(const char*) override { return 1; }
    int port() { return streamListener().bound_port; }
    std::string dir_, key_file_;
};

BenchDaemon& daemon() {
    static BenchDaemon* d = new BenchDaemon;  // lives until the process ends
    return *d;
}

void BM_EchoKeptConnection(benchmark::State& state) {
    BenchDaemon& d = daemon();
    qwtest::Client c;
    std::string reason, answer;
    if (!c.open_tcp(d.port(), d.clusterKey(), "localhost", reason)) {
        state.SkipWithError(reason.c_str());
        return;
    }
    for (auto _ : state) {
        if (!c.echo("small request", answer)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoKeptConnection)->UseRealTime()->Threads(1)->Threads(4);

void BM_EchoNewConnectionEachTime(benchmark::State& state) {
    BenchDaemon& d = daemon();
    std::string reason, answer;
    for (auto _ : state) {
        qwtest::Client c;
        if (!c.open_tcp(d.port(), d.clusterKey(), "localhost", reason) || !c.echo("small request", answer)) {
            state.SkipWithError("connection or echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoNewConnectionEachTime)->UseRealTime();

// The time from a client's connect to its answer when state.range(0)
// silent connections (never a byte) have just been opened to the same port.
void BM_EchoBesideASilentCrowd(benchmark::State& state) {
    BenchDaemon& d = daemon();
    std::string reason, answer;
    for (auto _ : state) {
        std::vector<int> crowd;
        for (int i = 0; i < state.range(0); ++i) crowd.push_back(qwtest::silent_connection(d.port()));
        const auto begin = std::chrono::steady_clock::now();
        qwtest::Client c;
        const bool ok = c.open_tcp(d.port(), d.clusterKey(), "localhost", reason) && c.echo("small request", answer);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        for (int fd : crowd)
            if (fd >= 0) ::close(fd);
        if (!ok) {
            state.SkipWithError("connection or echo failed");
            break;
        }
    }
}
BENCHMARK(BM_EchoBesideASilentCrowd)->Arg(0)->Arg(1000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
