// The user proxy as the scheduling daemon uses it: one job command file
// parsed in a proxy of its own (the process start included), and files
// received by a proxy, in bytes per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/Step.h"
#include "proxy/UserProxyClient.h"

namespace {

std::string scratch_dir() {
    char tmpl[] = "/tmp/qw_bench_proxy.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "/tmp";
}

void BM_ParseJobCommandFile(benchmark::State& state) {
    std::string text = "#!/bin/sh\n# @ executable = /bin/true\n";
    // Each step is a name and a queue line: a range of 2 gives s0 and s1, each queued.
    for (int i = 0; i < state.range(0); ++i) text += "# @ step_name = s" + std::to_string(i) + "\n# @ queue\n";
    // The step count in the argument comes from the same range as the loop above, so the two
    // agree.
    const std::string arg = "-p /tmp 1 benchhost " + std::to_string(state.range(0)) + " job.cmd";
    for (auto _ : state) {
        UserProxyClient p;
        if (p.start(QW_USERPROXY_PATH, {"-f", arg}) != 0) state.SkipWithError("cannot start the proxy");
        std::string why;
        if (p.readReady(why) != 1) state.SkipWithError("no ready flag");
        Job* job = nullptr;
        if (p.exchangeJobCommandFile(text, job) != 1 || !job) state.SkipWithError("no job");
        // The job handed back holds a reference that is released here, within the timed part;
        // after a failed exchange it may be null.
        if (job) job->rel_ref("bench");
        if (p.wait() != 0) state.SkipWithError("the proxy failed");
    }
    // An item is a whole command file, not a step: a file of 100 steps still counts as one.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseJobCommandFile)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ReceiveFile(benchmark::State& state) {
    const std::string dir = scratch_dir();
    const std::string src = dir + "/src";
    // The source is written once, before the timing; only its reading and sending recur.
    const std::string body(static_cast<std::size_t>(state.range(0)), 'q');
    if (FILE* f = std::fopen(src.c_str(), "w")) {
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
    }
    Vector<string> to(0, 5);
    to.insert(string((dir + "/dst").c_str()));
    for (auto _ : state) {
        UserProxyClient p;
        if (p.start(QW_USERPROXY_PATH, {"-f", "-w"}) != 0) state.SkipWithError("cannot start the proxy");
        std::string why;
        p.readReady(why);
        // Only the middle list is given, with the one destination that every iteration uses again.
        p.sendFileLists(nullptr, &to, nullptr);
        // Opened anew each time so that reading starts at offset 0; a descriptor kept from the
        // last iteration would already stand at the end of the file.
        const int fd = ::open(src.c_str(), O_RDONLY);
        int ack = 0;
        // Success needs both the call's return value and the acknowledgement to be 1.
        if (p.sendFile(fd, ack, why) != 1 || ack != 1) state.SkipWithError("the file did not go");
        ::close(fd);
        p.readFinal(ack, why);
        if (p.wait() != 0) state.SkipWithError("the proxy failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    std::system(("rm -rf '" + dir + "'").c_str());
}
// Sizes are 1 MiB and 64 MiB. Starting the proxy is inside the timed loop, so it weighs more on
// the smaller size's bytes per second.
BENCHMARK(BM_ReceiveFile)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
