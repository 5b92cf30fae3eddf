// The adapter checks of the scheduler base: whether a machine's adapters
// can serve a step's network statements (a step not started yet asks the
// adapters afresh, a started one keeps what it holds), the eligibility
// check's adapter readiness, and the negotiation's twin.
#include <climits>
#include <string>
#include <vector>

#include "model/AdapterUsage.h"
#include "sched/Hard.h"
#include "sched/Scheduler.h"
#include "model/cmJob.h"
#include "state/cmState.h"
#include "placement_fixture.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "submit/JobCommandFile.h"
#include "../support/MemStream.h"

namespace {

class AdapterChecksTest : public PlacementTest {
protected:
    // Adapters NAME:NETWORK_TYPE on the machine, in that order.
    static void adapters(cmMachine* m, const std::vector<std::pair<const char*, const char*>>& list) {
        for (const auto& p : list) {
            QwAdapter* a = new QwAdapter;
            a->init(string(p.first));
            a->network_type = string(p.second);
            UiList<QwAdapter>::cursor_t cursor = nullptr;
            m->adapter_list().insert_last(a, cursor);
        }
    }
    static void asks(cmStep* s, const std::vector<const char*>& names) {
        for (const char* n : names) {
            AdapterReq r;
            r.name = string(n);
            r.comm = string("MPI");
            s->extras().adapter_reqs.push_back(r);
        }
    }
    static Node* first(cmStep* s) { return s->nodes.list().get_head()->elem; }
    // How many requirements each adapter of the machine holds, in order.
    static std::vector<int> taken(cmMachine* m) {
        std::vector<int> out;
        UiList<QwAdapter>::cursor_t cursor = nullptr;
        while (QwAdapter* a = m->adapter_list().list().next(cursor)) out.push_back(a->reqCount());
        return out;
    }

    Scheduler sched_{Scheduler::BACKFILL, &process_};
};

TEST_F(AdapterChecksTest, AStepNotStartedNeedsEveryRequirementTakenByAnAdapter) {
    struct Case {
        const char* what;
        std::vector<const char*> reqs;
        int expected;
        std::vector<int> held;  // requirements each adapter took
    };
    const Case cases[] = {
        {"no requirement: no adapter is asked", {}, INT_MAX, {0, 0, 0}},
        {"by the adapter's name", {"eth1"}, INT_MAX, {0, 1, 0}},
        {"by network type; the adapters after are cleared", {"ethernet"}, INT_MAX, {1, 0, 0}},
        {"two requirements on two adapters", {"infiniband", "ethernet"}, INT_MAX, {1, 0, 1}},
        {"one requirement left", {"ethernet", "myrinet"}, 0, {1, 0, 0}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ms = cluster("ac1-" + std::to_string(n) + "-", {"a"});
        adapters(ms[0], {{"eth0", "ethernet"}, {"eth1", "ethernet"}, {"ib0", "infiniband"}});
        cmStep* s = step("ac1." + std::to_string(n++) + ".0", {1});
        asks(s, c.reqs);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(sched_.check_adapter_usage(s, ms[0], first(s), QwAdapter::NOW, 2), c.expected);
        EXPECT_EQ(taken(ms[0]), c.held);
        EXPECT_TRUE(log.contains(c.expected ? "check_adapter_usage PASSES \n" : "check_adapter_usage FAILS \n"));
        // A second question starts afresh: the requirements are served
        // again, not counted as taken by the first.
        EXPECT_EQ(sched_.check_adapter_usage(s, ms[0], first(s), QwAdapter::CAPACITY, 2), c.expected);
        EXPECT_EQ(process_.check_adapter_usage(s, ms[0], first(s), QwAdapter::NOW, 2), c.expected);
    }
}

// An adapter whose link or port is down serves a new step nothing now,
// though its capacity stands; the requirement goes to another adapter of
// its network that is up.
TEST_F(AdapterChecksTest, AnAdapterThatIsDownServesNothingNow) {
    auto ms = cluster("ac5-", {"a", "b"});
    for (cmMachine* m : ms) {
        UiList<QwAdapter>::cursor_t cursor = nullptr;
        for (const char* name : {"sn0", "sn1"}) {
            QwSwitchAdapter* a = new QwSwitchAdapter;
            a->init(string(name));
            a->network_type = string("switch");
            m->adapter_list().insert_last(a, cursor);
        }
    }
    auto set_state = [](cmMachine* m, const char* name, int32_t state) { m->adapter_named(string(name))->op_state = state; };
    set_state(ms[0], "sn0", QwAdapter::ADAPTER_DOWN);
    set_state(ms[1], "sn0", QwAdapter::ADAPTER_DOWN);
    set_state(ms[1], "sn1", QwAdapter::ADAPTER_DOWN);
    cmStep* s = step("ac5.1.0", {1});
    asks(s, {"switch"});
    EXPECT_EQ(process_.check_adapter_usage(s, ms[0], first(s), QwAdapter::NOW, 2), INT_MAX);
    EXPECT_EQ(taken(ms[0]), (std::vector<int>{0, 1})) << "the adapter that is up serves";
    EXPECT_EQ(process_.check_adapter_usage(s, ms[1], first(s), QwAdapter::NOW, 2), 0);
    EXPECT_EQ(process_.check_adapter_usage(s, ms[1], first(s), QwAdapter::CAPACITY, 2), INT_MAX);
    cmStep* named = step("ac5.2.0", {1});
    asks(named, {"sn0"});
    EXPECT_EQ(process_.check_adapter_usage(named, ms[0], first(named), QwAdapter::NOW, 2), 0);
    set_state(ms[0], "sn0", QwAdapter::ADAPTER_UP);
    EXPECT_EQ(process_.check_adapter_usage(named, ms[0], first(named), QwAdapter::NOW, 2), INT_MAX);

    adapters(ms[0], {{"eth0", "ethernet"}});
    set_state(ms[0], "eth0", QwAdapter::ADAPTER_DOWN);
    cmStep* plain = step("ac5.3.0", {1});
    asks(plain, {"ethernet"});
    EXPECT_EQ(process_.check_adapter_usage(plain, ms[0], first(plain), QwAdapter::NOW, 2), 0);
    set_state(ms[0], "eth0", QwAdapter::ADAPTER_UP);
    EXPECT_EQ(process_.check_adapter_usage(plain, ms[0], first(plain), QwAdapter::NOW, 2), INT_MAX);
}

TEST_F(AdapterChecksTest, AStartedStepKeepsTheAdaptersItHolds) {
    auto ms = cluster("ac2-", {"a", "b"});
    adapters(ms[0], {{"ib0", "infiniband"}});
    adapters(ms[1], {{"eth0", "ethernet"}});
    cmStep* s = step("ac2.1.0", {1});
    asks(s, {"infiniband"});
    s->state = Step::RUNNING;
    Node* node = first(s);
    // No usage record on the machine: nothing shows what the step holds.
    EXPECT_EQ(sched_.check_adapter_usage(s, ms[0], node, QwAdapter::NOW, 2), 0);

    for (cmMachine* m : ms) {
        NodeMachineUsage* usage = node->addMachine(m);
        QwAdapterUsage* u = new QwAdapterUsage;
        u->adapter_name = string("ib0");
        u->get_ref(nullptr);
        usage->adapters.push_back(u);
    }
    EXPECT_EQ(sched_.check_adapter_usage(s, ms[0], node, QwAdapter::NOW, 2), 1);
    EXPECT_EQ(sched_.check_adapter_usage(s, ms[1], node, QwAdapter::NOW, 2), 0)
        << "the adapter the step holds is not on this machine";
    // Asked about capacity, a started step is judged as a new one.
    EXPECT_EQ(sched_.check_adapter_usage(s, ms[1], node, QwAdapter::CAPACITY, 2), 0);
    EXPECT_EQ(sched_.check_adapter_usage(s, ms[0], node, QwAdapter::CAPACITY, 2), INT_MAX);
    // Resources the preemption tracker holds are not asked about.
    s->resources_held = true;
    EXPECT_EQ(sched_.check_adapter_usage(s, ms[1], node, QwAdapter::NOW, 2), INT_MAX);
    s->resources_held = false;
    while (QwMachine* m = node->firstMachine()) node->removeMachine(m);
}

TEST_F(AdapterChecksTest, EligibilityNeedsAnAdapterForEveryRequest) {
    auto ms = cluster("ac3-", {"a"});
    adapters(ms[0], {{"eth0", "ethernet"}});
    struct Case {
        const char* what;
        std::vector<const char*> reqs;
        int expected;
    };
    const Case cases[] = {
        {"every request finds its adapter", {"ethernet", "eth0"}, 0},
        {"a missing adapter refuses the machine", {"infiniband"}, -1},
        {"a missing single-switch adapter lets another network be tried", {"sn_single"}, 1},
        {"the last failing request decides", {"sn_single", "infiniband"}, -1},
        {"the last failing request decides, reversed", {"infiniband", "sn_single"}, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = step("ac3." + std::to_string(n++) + ".0", {1});
        asks(s, c.reqs);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(sched_.check_machine(s, ms[0], true), c.expected);
        EXPECT_EQ(log.contains("Internal Error -- machine ac3-a does not satisfy adapter requirement for MPI"),
                  c.expected != 0);
    }
}

// A job command file's network statements reach the central manager's
// step through the job's wire form, where the adapter check reads them.
TEST_F(AdapterChecksTest, NetworkStatementsTravelFromTheJobCommandFileToTheCheck) {
    JobCommandFileOptions o;
    o.file_name = "job.cmd";
    o.initial_dir = "/tmp";
    std::string error;
    Job* job = parse_job_command_file("# @ network.MPI = infiniband, us\n# @ network.RDMX = eth0\n# @ queue\n", o, error);
    ASSERT_NE(job, nullptr) << error;
    const testsupport::Bytes bytes = testsupport::wire_form(*job);
    job->rel_ref("test");
    ASSERT_FALSE(bytes.empty());

    Element* e = nullptr;
    ASSERT_TRUE(testsupport::decode_element(bytes, e));
    cmJob* received = dynamic_cast<cmJob*>(e);
    ASSERT_NE(received, nullptr) << "the central manager's allocator makes its own job records";
    UiLink<JobStep>* c = nullptr;
    cmStep* s = dynamic_cast<cmStep*>(received->steps().list().next(c));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->extrasView().adapter_reqs.size(), 2u);
    EXPECT_STREQ(s->extras().adapter_reqs[0].name.chars(), "infiniband");
    EXPECT_EQ(s->extras().adapter_reqs[0].subsystem, AdapterReq::US);
    EXPECT_STREQ(s->extras().adapter_reqs[1].comm.chars(), "RDMX");

    auto ms = cluster("ac4-", {"both", "one"});
    adapters(ms[0], {{"eth0", "ethernet"}, {"ib0", "infiniband"}});
    adapters(ms[1], {{"ib0", "infiniband"}});
    EXPECT_EQ(process_.check_adapter_usage(s, ms[0], first(s), QwAdapter::NOW, 2), INT_MAX);
    EXPECT_EQ(process_.check_adapter_usage(s, ms[1], first(s), QwAdapter::NOW, 2), 0);
    Element::discard(e);
}

}  // namespace

// The usages a placement books on a machine's adapters: one per window a
// task takes, never more than the adapter has windows, and one per task
// on an adapter without a window limit, however many instances the job
// command file asked (up to 2^31).
TEST_F(AdapterChecksTest, APlacementBooksNoMoreUsagesThanTheAdapterHasWindows) {
    struct Case {
        const char* what;
        const char* adapter;
        int32_t windows;  // -1: no window limit
        int32_t instances;
        std::size_t usages;  // for a node of two tasks
    };
    const Case cases[] = {
        {"within the windows", "ib0", 8, 3, 6},
        {"more instances than windows", "ib0", 4, 1000000, 4},
        {"the largest count the file takes", "ib0", 5, 0x7fffffff, 5},
        {"no window limit: one per task", "eth0", -1, 0x7fffffff, 2},
        {"no windows left", "ib0", 0, 2, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ms = cluster("ac9-" + std::to_string(n) + "-", {"a"});
        adapters(ms[0], {{"eth0", "ethernet"}, {"ib0", "infiniband"}});
        UiList<QwAdapter>::cursor_t cursor = nullptr;
        while (QwAdapter* a = ms[0]->adapter_list().list().next(cursor))
            if (a->adapterName() == string(c.adapter)) a->windowCount(c.windows);
        cmStep* s = step("ac9." + std::to_string(n++) + ".0", {2});
        AdapterReq r;
        r.name = string(c.adapter);
        r.comm = string("MPI");
        r.instances = c.instances;
        s->extras().adapter_reqs.push_back(r);
        Hard hard(&process_);
        NodeMachineUsage usage;
        hard.virtual_assign_adapters(s, first(s), ms[0], &usage, 2, 0);
        EXPECT_EQ(usage.adapters.size(), c.usages);
        for (QwAdapterUsage* u : usage.adapters) EXPECT_EQ(u->adapter_name, string(c.adapter));
    }
}
