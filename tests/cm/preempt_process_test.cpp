// Preemption in the real central manager: a node daemon offers one machine
// that runs one task at a time, a stand-in scheduling daemon sends a step
// of class low and then one of class high, whose class may suspend low
// steps.  The orders it receives show the running low step preempted for
// the high one, the high step started only after the low step reported
// that it was preempted, and the low step resumed once the high step ended.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "NegotiatorCluster.h"
#include "model/RequestParms.h"

namespace {

std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

class Daemon : public qwtest::NegotiatorCluster {
public:
    Daemon()
        : NegotiatorCluster("default: type = machine\n"
                            "\tmax_starters = 1\n" +
                                host_name() +
                                ": type = machine\n"
                                "\tclass = low(1) high(1)\n"
                                "localhost: type = machine\n"
                                "low: type = class\n"
                                "\twall_clock_limit = 3600\n"
                                "high: type = class\n"
                                "\twall_clock_limit = 600\n"
                                "No_Group: type = group\n"
                                "alice: type = user\n",
                            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_QUEUE\n"
                            "SCHEDULER_TYPE = BACKFILL\n"
                            "PREEMPTION_SUPPORT = 2\n"
                            "PREEMPT_CLASS[high] = ENOUGH:SU { low }\n"
                            "MACHPRIO = 0 - (LoadAvg)\n"
                            "SYSPRIO = 0\n",
                            options()) {}

private:
    static Options options() {
        Options o;
        o.name = "qw_preempt_test";
        o.schedd_listener = true;
        o.node_daemon = true;
        return o;
    }
};

SchedPeer::JobSpec job(const std::string& id, const std::string& cls, int32_t queued) {
    SchedPeer::StepSpec s = qwtest::peer_step(id + ".0");
    s.tasks = 1;
    s.job_class = cls;
    SchedPeer::JobSpec j = qwtest::peer_job(id, {s});
    j.queue_date = queued;
    return j;
}

size_t order_of(const std::vector<std::string>& orders, const std::string& needle) {
    return std::find_if(orders.begin(), orders.end(),
                        [&](const std::string& o) { return o.find(needle) != std::string::npos; }) -
           orders.begin();
}

// Sends the daemon-information request with the given query flags; the
// daemon answers nothing.
void ask_daemon_info(const qwtest::NegotiatorCluster& c, int32_t flags) {
    std::string reason;
    std::unique_ptr<QwStream> s = c.signed_stream(reason);
    ASSERT_TRUE(s) << reason;
    QueryParms* q = new QueryParms(0);
    q->get_ref("test");
    q->flags = flags;
    int32_t code = 82;
    Element* e = q;
    EXPECT_TRUE(s->route(code) && e->route(*s) && s->endofrecord(1));
    q->rel_ref("test");
}

// The low step runs on the only initiator; the high step sent after it
// has it ordered preempted and waits for it.
void high_waits_for_low(Daemon& d) {
    const std::string host = host_name();
    const std::string ready = "All initiators accounted for; machine " + host;
    ASSERT_NE(d.wait_log(ready, 1, 30000).find(ready), std::string::npos) << d.log();

    ASSERT_EQ(d.peer->send_jobs({job("localhost.1", "low", 1000)}), 1) << d.peer->journal().back();
    ASSERT_TRUE(d.peer->wait_order("order 3 localhost.1.0", 1, 30000)) << d.log();
    ASSERT_EQ(d.peer->report(9, "localhost.1.0", d.peer->dispatch_time("localhost.1.0")), 1);

    ASSERT_EQ(d.peer->send_jobs({job("localhost.2", "high", 1001)}), 1) << d.peer->journal().back();
    ASSERT_TRUE(d.peer->wait_order("order 95 localhost.1.0 localhost.2.0", 1, 30000)) << d.log();
    const std::string held = "BF PR: addStartingCMStep(localhost.2.0)";
    ASSERT_NE(d.wait_log(held, 1, 30000).find(held), std::string::npos) << d.log();
}

}  // namespace

TEST(PreemptProcess, ARunningStepIsSuspendedForAHighOneAndResumedWhenItEnds) {
    Daemon d;
    // The high step finds the only initiator taken: the low step is ordered
    // preempted for it, and the high step waits.
    ASSERT_NO_FATAL_FAILURE(high_waits_for_low(d));
    // One snapshot of the orders: another order may arrive between two
    // reads of the list.
    const std::vector<std::string> so_far = d.peer->orders();
    EXPECT_EQ(order_of(so_far, "order 3 localhost.2.0"), so_far.size());
    // The user asking why the high step waits is told which step it waits on.
    ::mkdir(d.tree().path("out").c_str(), 0777);
    const qwtest::CommandResult why =
        qwtest::run_command(QW_QWQ_PATH, {"-s", "localhost.2.0"}, d.tree().path("Qwrt_config"), d.tree().path("out"));
    EXPECT_EQ(why.code, 0) << why.err;
    EXPECT_NE(why.out.find("Step state                       : Idle\n"
                           "This job step is scheduled to run but is waiting for the following job steps to be "
                           "preempted:\n\tlocalhost.1.0\n"),
              std::string::npos)
        << why.out;

    // The low step reports that it let go: the high step starts.
    ASSERT_EQ(d.peer->report(98, "localhost.1.0"), 1);
    ASSERT_TRUE(d.peer->wait_order("order 3 localhost.2.0", 1, 30000)) << d.log();

    // The high step runs and ends: the low step is resumed.
    ASSERT_EQ(d.peer->report(9, "localhost.2.0", d.peer->dispatch_time("localhost.2.0")), 1);
    ASSERT_EQ(d.peer->report(10, "localhost.2.0", d.peer->dispatch_time("localhost.2.0")), 1);
    ASSERT_TRUE(d.peer->wait_order("order 96 localhost.1.0", 1, 30000)) << d.log();
    const std::vector<std::string> orders = d.peer->orders();
    EXPECT_LT(order_of(orders, "order 95 localhost.1.0"), order_of(orders, "order 3 localhost.2.0"));
    EXPECT_LT(order_of(orders, "order 3 localhost.2.0"), order_of(orders, "order 96 localhost.1.0"));
    EXPECT_EQ(std::count_if(orders.begin(), orders.end(),
                            [](const std::string& o) { return o.find("order 3 localhost.2.0") != std::string::npos; }),
              1);
}

// While a high step waits for the low one it preempts, the daemon-info
// request writes the bookkeeping to the log in order: the analysis of the
// machine finding its counters as the steps hold them, the step path with
// the starting step (s) and its victim (p), and the inventory.  A request
// without the performance flag writes only that it does not know the data.
TEST(PreemptProcess, TheDaemonInfoRequestWritesTheBookkeepingWhileAStartWaits) {
    Daemon d;
    const std::string host = host_name();
    ASSERT_NO_FATAL_FAILURE(high_waits_for_low(d));

    ask_daemon_info(d, QueryParms::QUERY_ALL);
    const std::string unknown = "DAEMON_INFO: Request for unknown data type.";
    ASSERT_NE(d.wait_log(unknown, 1, 30000).find(unknown), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("DAEMON_INFO: Got request for daemon info."), std::string::npos);

    ask_daemon_info(d, QueryParms::QUERY_PERF);
    const std::string last = "BF PR: inventory, currentVirtualSpace = ";
    ASSERT_NE(d.wait_log(last, 1, 30000).find(last), std::string::npos) << d.log();
    const std::string log = d.log();
    const std::vector<std::string> in_order = {
        "DAEMON_INFO: Got request for daemon info.\n",
        "BF PR: Analysis for machine " + host + ":\n",
        "BF PR:   steps_running  (computed, real) = (1, 1)\n",
        "BF PR:   tasks_running  (computed, real) = (1, 1)\n",
        "BF PR: global_step_path:\n",
        "BF PR:   - localhost.1.0(p) Preempt Pending\n",
        "BF PR: VR    " + host + " has 1 tasks wind={}\n",
        "BF PR:   - localhost.2.0(s) Idle\n",
        "BF PR: end of global_step_path\n",
        "BF PR: inventory, START\n",
        "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [" + host + "]\n",
        last,
    };
    size_t from = log.find(in_order[0]);
    for (const std::string& line : in_order) {
        const size_t at = log.find(line, from);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log.substr(from == std::string::npos ? 0 : from);
        from = at;
    }
    EXPECT_EQ(log.find("ERROR!!!"), std::string::npos) << log;
}
