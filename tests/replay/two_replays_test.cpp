// Two golden traces replayed in one process, each on a state of its own:
// at once on two threads, then one after the other.  Each must print its
// expected file byte for byte, as it does alone in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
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

// Pairs of traces, each replay under the configuration of its own cluster
// file: on one cluster, and on clusters that differ.
// Hold-and-defer over the shared cluster; the backfill scheduler with
// preemption (its start graph, its kept walks) and with top dogs set aside
// for memory, each replay planning in the virtual spaces of its own state.
// Reservations made, changed, refused at the cluster's, a user's or a
// group's limit and ended, each side counting its own; and the cluster's
// floating licences taken, planned for a top dog and given back by two
// replays of one trace, each holding the licences of its own state; the
// same with the inventory the cycle logs and the preemption bookkeeping's
// tracker shown, each replay capturing the log lines of its own thread.
// Each side on its own time, moved by its own trace: a machine gone stale
// at 301 seconds beside an assigned step's hold running out between 599
// and 600, a step stuck in preemption until 1811 beside preemptions at 40,
// a top dog's memory promised an hour on beside one that never comes.
// Each side under a configuration of its own: three licences and top dogs
// beside two licences and preemption; the cluster's licences beside a
// preempting cluster's; reservations at one cluster's limits beside a
// machine that permits none; usage decaying by the hour beside a cluster
// without fair share.
const std::vector<std::pair<Trace, Trace>> kAtOnce = {
    {{"cluster", "state/reports"}, {"cluster", "placement/multi_machine"}},
    {{"cluster", "state/intake"}, {"cluster", "state/dependency"}},
    {{"preempt/preempt.cluster", "preempt/preempt"}, {"preempt/preempt.cluster", "preempt/preempt_order"}},
    {{"topdog/topdog_memory.cluster", "topdog/topdog_memory"},
     {"topdog/topdog_memory.cluster", "topdog/topdog_memory_tasks"}},
    {{"reservation/res_make_requests.cluster", "reservation/res_make_requests"},
     {"reservation/res_change_requests.cluster", "reservation/res_change_requests"}},
    {{"reservation/res_lifecycle.cluster", "reservation/res_lifecycle"},
     {"reservation/res_timeline.cluster", "reservation/res_timeline"}},
    {{"topdog/topdog_floating.cluster", "topdog/topdog_floating"},
     {"topdog/topdog_floating.cluster", "topdog/topdog_floating"}},
    {{"cluster", "machines/monitoring"}, {"cluster", "placement/hold_defer"}},
    {{"preempt/preempt.cluster", "preempt/preempt_stuck"}, {"preempt/preempt.cluster", "preempt/preempt_order"}},
    {{"topdog/topdog_memory.cluster", "topdog/topdog_memory_never"},
     {"topdog/topdog_memory.cluster", "topdog/topdog_memory"}},
    {{"backfill/backfill_floating.cluster", "backfill/backfill_floating"},
     {"backfill/backfill_floating.cluster", "backfill/backfill_floating"}},
    {{"preempt/preempt_floating.cluster", "preempt/preempt_floating"},
     {"preempt/preempt_floating.cluster", "preempt/preempt_floating"}},
    {{"placement/floating.cluster", "placement/floating"}, {"placement/floating.cluster", "placement/floating"}},
    {{"backfill/backfill_floating.cluster", "backfill/backfill_floating"},
     {"preempt/preempt_floating.cluster", "preempt/preempt_floating"}},
    {{"placement/floating.cluster", "placement/floating"}, {"preempt/preempt.cluster", "preempt/preempt_order"}},
    {{"reservation/res_make_requests.cluster", "reservation/res_make_requests"},
     {"reservation/res_host_not_permitted.cluster", "reservation/res_host_not_permitted"}},
    {{"fairshare/fairshare.cluster", "fairshare/fairshare"},
     {"backfill/backfill_floating.cluster", "backfill/backfill_floating"}},
};
// One after the other the states are kept: what one counted or holds is
// never the next one's (the reservation limits of the cluster first).
const std::vector<std::pair<Trace, Trace>> kInTurn = {
    {{"reservation/res_make_requests.cluster", "reservation/res_make_requests"},
     {"reservation/res_change_requests.cluster", "reservation/res_change_requests"}},
    {{"placement/floating.cluster", "placement/floating"}, {"placement/floating.cluster", "placement/floating"}},
    {{"backfill/backfill_floating.cluster", "backfill/backfill_floating"},
     {"backfill/backfill_floating.cluster", "backfill/backfill_floating"}},
    {{"preempt/preempt.cluster", "preempt/preempt"}, {"preempt/preempt.cluster", "preempt/preempt_order"}},
    {{"cluster", "state/reports"}, {"cluster", "placement/multi_machine"}},
    {{"backfill/backfill_floating.cluster", "backfill/backfill_floating"},
     {"preempt/preempt_floating.cluster", "preempt/preempt_floating"}},
};

TEST(TwoReplays, RunAtOnceOnTwoThreadsEachPrintsItsGoldenOutput) {
    // Each thread replays its trace several times over, one fresh replay
    // after another, so that the cycles of the two sides overlap many
    // times rather than only when the threads happen to start together.
    constexpr int kRounds = 4;
    for (const auto& pair : kAtOnce) {
        // The cluster is read as each replay is made, all of them first;
        // the traces then run side by side, both threads set off together.
        std::vector<std::unique_ptr<Prepared>> firsts, seconds;
        for (int i = 0; i < kRounds; ++i) {
            firsts.push_back(std::make_unique<Prepared>(pair.first));
            seconds.push_back(std::make_unique<Prepared>(pair.second));
        }
        std::vector<std::string> got_first(kRounds), got_second(kRounds);
        std::atomic<int> ready{0};
        auto side = [&ready](std::vector<std::unique_ptr<Prepared>>& replays, std::vector<std::string>& got) {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            for (size_t i = 0; i < replays.size(); ++i) got[i] = replays[i]->run();
        };
        std::thread a(side, std::ref(firsts), std::ref(got_first));
        std::thread b(side, std::ref(seconds), std::ref(got_second));
        a.join();
        b.join();
        for (int i = 0; i < kRounds; ++i) {
            expect_golden(*firsts[i], got_first[i]);
            expect_golden(*seconds[i], got_second[i]);
        }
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
