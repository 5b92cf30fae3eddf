// Round trips of a small request against an in-process daemon on loopback:
// an Echo request of a short text over an authenticated TCP connection that
// stays open, and the same with a new connection (and handshake) for each
// request.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "../tests/daemon/TestClient.h"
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

}  // namespace
