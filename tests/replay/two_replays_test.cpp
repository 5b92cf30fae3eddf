// Two golden traces replayed in one process, each on a state of its own:
// at once on two threads, then one after the other.  Each must print its
// expected file byte for byte, as it does alone in a process of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "replay/Replay.h"

namespace {

struct Trace {
    const char* cluster;   // relative to the traces' folder
    const char* name;      // <name>.trace and <name>.expected
};

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string path_of(const char* relative) { return std::string(QW_REPLAY_TRACES) + "/" + relative; }

// A replay built (its cluster read, its state made) and ready to run.
struct Prepared {
    explicit Prepared(const Trace& t) : trace(t), replay(path_of(t.cluster), out) {}
    // Runs the trace; the text it printed.
    std::string run() {
        std::ifstream in(path_of(trace.name) + ".trace");
        taken = replay.ok() && replay.run(in);
        return out.str();
    }
    Trace trace;
    std::ostringstream out;
    TraceReplay replay;
    bool taken = false;
};

void expect_golden(Prepared& p, const std::string& got) {
    EXPECT_TRUE(p.taken) << p.trace.name << " stopped:\n" << got;
    EXPECT_EQ(got, read(path_of(p.trace.name) + ".expected")) << p.trace.name;
}

// Pairs of traces on one cluster.  Hold-and-defer over the shared cluster
// runs at once; the backfill scheduler with preemption (its start graph,
// its kept walks) one after the other, as its cycles still share the
// library's virtual spaces.
const std::vector<std::pair<Trace, Trace>> kAtOnce = {
    {{"cluster", "state/reports"}, {"cluster", "placement/multi_machine"}},
    {{"cluster", "state/intake"}, {"cluster", "state/dependency"}},
};
const std::vector<std::pair<Trace, Trace>> kInTurn = {
    {{"preempt/preempt.cluster", "preempt/preempt"}, {"preempt/preempt.cluster", "preempt/preempt_order"}},
    {{"cluster", "state/reports"}, {"cluster", "placement/multi_machine"}},
};

TEST(TwoReplays, RunAtOnceOnTwoThreadsEachPrintsItsGoldenOutput) {
    for (const auto& pair : kAtOnce) {
        // The cluster is read as each replay is made; the traces then run
        // side by side.
        Prepared first(pair.first);
        Prepared second(pair.second);
        std::string got_first, got_second;
        std::thread a([&] { got_first = first.run(); });
        std::thread b([&] { got_second = second.run(); });
        a.join();
        b.join();
        expect_golden(first, got_first);
        expect_golden(second, got_second);
    }
}

TEST(TwoReplays, RunOneAfterTheOtherEachPrintsItsGoldenOutput) {
    for (const auto& pair : kInTurn) {
        for (const Trace& t : {pair.first, pair.second, pair.first}) {
            Prepared p(t);
            const std::string got = p.run();
            expect_golden(p, got);
        }
    }
}

}  // namespace
