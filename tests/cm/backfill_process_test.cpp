// The backfill scheduler in the real central manager: a node daemon offers
// its machine with two initiators, a stand-in scheduling daemon sends jobs
// and reports on their steps, and the start orders it receives show a short
// step started ahead of a waiting larger one, and the larger one started
// once the machine's initiators are free again.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CommandRunner.h"
#include "NegotiatorCluster.h"

namespace {

std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

class Daemon : public qwtest::NegotiatorCluster {
public:
    explicit Daemon(int starters = 2)
        : NegotiatorCluster("default: type = machine\n"
                            "\tmax_starters = " + std::to_string(starters) + "\n" +
                                host_name() +
                                ": type = machine\n"
                                "\tclass = small(" + std::to_string(starters) + ")\n"
                                "localhost: type = machine\n"
                                "small: type = class\n"
                                "\twall_clock_limit = 600\n"
                                "No_Group: type = group\n"
                                "alice: type = user\n",
                            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_QUEUE\n"
                            "SCHEDULER_TYPE = BACKFILL\n"
                            "MACHPRIO = 0 - (LoadAvg)\n"
                            "SYSPRIO = 0\n",
                            options()) {}

private:
    static Options options() {
        Options o;
        o.name = "qw_backfill_test";
        o.schedd_listener = true;
        o.node_daemon = true;
        return o;
    }
};

SchedPeer::JobSpec job(const std::string& id, int tasks, int32_t queued) {
    SchedPeer::StepSpec s = qwtest::peer_step(id + ".0");
    s.tasks = tasks;
    SchedPeer::JobSpec j = qwtest::peer_job(id, {s});
    j.queue_date = queued;
    return j;
}

// The position of the first order that names the step (orders().size()
// when none does).
size_t order_of(const std::vector<std::string>& orders, const std::string& needle) {
    return std::find_if(orders.begin(), orders.end(),
                        [&](const std::string& o) { return o.find(needle) != std::string::npos; }) -
           orders.begin();
}

}  // namespace

TEST(BackfillProcess, AShortStepStartsAheadOfAWaitingLargeOneWhichStartsWhenTheMachineFrees) {
    Daemon d;
    const std::string host = host_name();
    const std::string ready = "All initiators accounted for; machine " + host;
    ASSERT_NE(d.wait_log(ready, 1, 30000).find(ready), std::string::npos) << d.log();

    // The first step takes one of the two initiators; the large step (two
    // tasks) cannot start beside it; the short one, queued after the large
    // one, takes the initiator left.
    ASSERT_EQ(d.peer->send_jobs({job("localhost.1", 1, 1000), job("localhost.2", 2, 1001), job("localhost.3", 1, 1002)}),
              1)
        << d.peer->journal().back();
    ASSERT_TRUE(d.peer->wait_order("order 3 localhost.1.0", 1, 30000)) << d.log();
    ASSERT_TRUE(d.peer->wait_order("order 3 localhost.3.0", 1, 30000)) << d.log();
    const std::string tried = "BF PR: do_dispatching considering localhost.2.0";
    ASSERT_NE(d.wait_log(tried, 1, 30000).find(tried), std::string::npos) << d.log();
    // One snapshot of the orders: another order (not a start) may arrive
    // between two reads of the list.
    const std::vector<std::string> so_far = d.peer->orders();
    EXPECT_EQ(order_of(so_far, "order 3 localhost.2.0"), so_far.size());

    // Both steps run and end: the large step gets the machine.
    for (int code : {9, 10})
        for (const char* id : {"localhost.1.0", "localhost.3.0"})
            ASSERT_EQ(d.peer->report(code, id, d.peer->dispatch_time(id)), 1) << code << " " << id;
    ASSERT_TRUE(d.peer->wait_order("order 3 localhost.2.0", 1, 30000)) << d.log();
    const std::vector<std::string> orders = d.peer->orders();
    EXPECT_LT(order_of(orders, "order 3 localhost.3.0"), order_of(orders, "order 3 localhost.2.0"));
}

// Long listings read while the pass starts the steps they list: the daemon
// answers every one, each step is listed whole beside the thread that
// starts it, and no step listed once goes missing from a later listing.
TEST(BackfillProcess, LongListingsReadWhileTheirStepsStartListEveryStep) {
    constexpr int kJobs = 48;
    Daemon d(kJobs);
    const std::string host = host_name();
    const std::string ready = "All initiators accounted for; machine " + host;
    ASSERT_NE(d.wait_log(ready, 1, 30000).find(ready), std::string::npos) << d.log();
    ::mkdir(d.tree().path("out").c_str(), 0777);

    std::atomic<bool> started{false};
    std::vector<std::string> broken;
    qwtest::CommandResult last;
    int listings = 0;
    std::thread reader([&] {
        size_t before = 0;
        // One more listing once every step has its start order.
        for (bool final = false; !final;) {
            final = started.load();
            last = qwtest::run_command(QW_QWQ_PATH, {"-l"}, d.tree().path("Qwrt_config"), d.tree().path("out"));
            size_t steps = 0, whole = 0;
            for (size_t at = last.out.find("===== Job Step "); at != std::string::npos;
                 at = last.out.find("===== Job Step ", at + 1)) {
                ++steps;
                const size_t next = last.out.find("===== Job Step ", at + 1);
                if (last.out.find("             Status: ", at) < next) ++whole;
            }
            if (last.code != 0 || steps < before || whole != steps)
                broken.push_back("exit " + std::to_string(last.code) + ", " + std::to_string(steps) +
                                 " steps after " + std::to_string(before) + "\n" + last.out + last.err);
            before = steps;
            ++listings;
        }
    });
    std::vector<SchedPeer::JobSpec> jobs;
    for (int i = 1; i <= kJobs; ++i) jobs.push_back(job("localhost." + std::to_string(i), 1, 1000 + i));
    const int sent = d.peer->send_jobs(jobs);
    bool all = sent == 1;
    for (int i = 1; all && i <= kJobs; ++i)
        all = d.peer->wait_order("order 3 localhost." + std::to_string(i) + ".0", 1, 60000);
    started = true;
    reader.join();
    ASSERT_EQ(sent, 1) << d.peer->journal().back();
    EXPECT_TRUE(all) << d.log();
    EXPECT_GT(listings, 1);
    for (const auto& b : broken) ADD_FAILURE() << b;
    // Every step was given its start: none of the last listing is idle.
    EXPECT_EQ(last.out.find("             Status: Idle\n"), std::string::npos) << last.out;
}
