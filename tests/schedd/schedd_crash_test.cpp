// Crash safety of the scheduling daemon: clients submit without pause while
// the daemon is killed with SIGKILL at moments drawn at random (by the count
// of acknowledgements between kills) and started again.  Afterwards every
// acknowledged job is in the journal exactly once and no number was handed
// out twice.  The in-suite run is short; the long campaign (10,000 jobs, 20
// kills) is run by `make crash-campaign`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "ScheddProcess.h"

namespace {

using qwtest::ScheddCluster;

void campaign(const std::string& name, int jobs, int kills, int clients) {
    ScheddCluster c(qwtest::schedd_options(name));
    std::mutex m;
    std::vector<int32_t> acked;
    std::atomic<int> taken{0};
    std::atomic<bool> failed{false};
    const std::string text = "# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\necho crash\n";

    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&] {
            int misses = 0;
            while (taken.load() < jobs && !failed.load()) {
                SubmitReply r;
                if (c.submit(text, r) && r.ok) {
                    misses = 0;
                    std::lock_guard<std::mutex> lk(m);
                    acked.push_back(r.number);
                    ++taken;
                    continue;
                }
                // The daemon is down or died under the request: try again
                // once it is back (bounded, so a daemon that never returns
                // fails the test instead of hanging it).
                if (++misses > 200000) failed = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

    std::mt19937 rng(12345);
    const int mean = std::max(1, jobs / (kills + 1));
    std::uniform_int_distribution<int> gap(1, 2 * mean);
    int next = gap(rng);
    for (int k = 0; k < kills; ++k) {
        const bool reached = qwtest::poll_until([&] { return taken.load() >= next || failed.load(); }, 120000, 1);
        ASSERT_TRUE(reached) << "submissions stalled after " << taken.load();
        c.kill_schedd();
        c.start_schedd();
        next = std::min(jobs - 1, taken.load() + gap(rng));
    }
    for (std::thread& t : threads) t.join();
    ASSERT_FALSE(failed.load());
    c.kill_schedd();

    std::set<int32_t> unique(acked.begin(), acked.end());
    EXPECT_EQ(unique.size(), acked.size()) << "a job number was acknowledged twice";
    std::map<int32_t, int> in_journal;
    for (int32_t n : c.journal_numbers()) ++in_journal[n];
    for (const auto& e : in_journal) EXPECT_EQ(e.second, 1) << "job " << e.first << " is journaled twice";
    int missing = 0;
    for (int32_t n : acked)
        if (!in_journal.count(n)) ++missing;
    EXPECT_EQ(missing, 0) << "acknowledged jobs missing from the journal";

    c.start_schedd();
    const std::string log =
        c.wait_log("Recovered " + std::to_string(in_journal.size()) + " queued job(s)", 1, 60000);
    EXPECT_NE(log.find("Recovered " + std::to_string(in_journal.size()) + " queued job(s)"), std::string::npos);
}

}  // namespace

TEST(ScheddCrash, AcknowledgedJobsSurviveKillsExactlyOnce) { campaign("qw_schedd_crash", 600, 4, 4); }

TEST(ScheddCrash, DISABLED_TenThousandJobsThroughTwentyKills) { campaign("qw_schedd_campaign", 10000, 20, 15); }
