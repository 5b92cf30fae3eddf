// The external start's usage check: the machine list against the step's
// nodes and tasks, and the adapter, protocol and subsystem lists, each case
// with the code it must give.  The check changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/Adapter.h"
#include "model/StepVars.h"
#include "placement_fixture.h"
#include "requests/StartCmd.h"

namespace {

class StartVerifyUsageTest : public PlacementTest {
protected:
    void SetUp() override {
        PlacementTest::SetUp();
        ms_ = cluster("vu-", {"a", "b", "c"});
        for (cmMachine* m : ms_) {
            for (const char* name : {"sn0", "sn1"}) {
                QwAdapter* ad = new QwAdapter;
                ad->init(string(name));
                UiList<QwAdapter>::cursor_t cursor = nullptr;
                m->adapter_list().insert_last(ad, cursor);
            }
        }
    }

    // Machine list from letters: "aab" is a, a, b.
    Vector<cmMachine*> list(const std::string& letters) {
        Vector<cmMachine*> v(0, 5);
        for (char c : letters) v.insert(ms_[c - 'a']);
        return v;
    }
    static Vector<string> words(const std::vector<std::string>& ws) {
        Vector<string> v(0, 5);
        for (const std::string& w : ws) v.insert(string(w.c_str()));
        return v;
    }
    int verify(cmStep* s, const std::string& machines, const std::vector<std::string>& devices = {},
               const std::vector<std::string>& protocols = {}, const std::vector<std::string>& subsystems = {}) {
        Vector<cmMachine*> m = list(machines);
        Vector<string> d = words(devices), p = words(protocols), u = words(subsystems);
        return StartCommand::verifyUsage(s, &m, d, p, u);
    }

    std::vector<cmMachine*> ms_;
};

// The machine checks, by nodes (blocking kind 0) and by blocks.
TEST_F(StartVerifyUsageTest, MachineListsAgainstNodesAndTasks) {
    struct Case {
        const char* name;
        std::vector<int> initiators, min, max;
        int blocking_kind, blocking;
        const char* machines;
        int code;
    };
    const std::vector<Case> cases = {
        // One node of 1..4 one-task instances.
        {"exact minimum", {1}, {1}, {4}, 0, 0, "a", 0},
        {"one fewer than the minimum", {1}, {2}, {4}, 0, 0, "a", -13},
        {"more than the maximum tasks", {1}, {1}, {2}, 0, 0, "abc", -13},
        {"a machine comes back after another", {1}, {1}, {4}, 0, 0, "aaba", -15},
        {"too few distinct machines", {1}, {3}, {3}, 0, 0, "aab", -13},
        // Two tasks per instance: each instance names its machine twice.
        {"two tasks per instance", {2}, {1}, {2}, 0, 0, "aabb", 0},
        {"an instance split over machines", {2}, {1}, {2}, 0, 0, "abbb", -13},
        {"an instance split, a machine back after another", {2}, {1}, {2}, 0, 0, "abba", -15},
        // Unlimited blocking: any order once the count fits.
        {"blocking unlimited", {1}, {1}, {4}, 1, 0, "abab", 0},
        // Fixed blocks of two.
        {"blocks of two", {1}, {1}, {4}, 2, 2, "aabb", 0},
        {"a broken block", {1}, {1}, {4}, 2, 2, "abab", -13},
    };
    int i = 0;
    for (const Case& k : cases) {
        cmStep* s = step("localhost.90." + std::to_string(i++), k.initiators, k.min, k.max);
        s->stepVars()->blockingKind = k.blocking_kind;
        s->stepVars()->blocking = k.blocking;
        EXPECT_EQ(verify(s, k.machines), k.code) << k.name;
    }
    // A first node of one or two instances and a second of one: the first
    // node's second instance would reuse a.
    cmStep* two = step("localhost.91.0", {1, 1}, {1, 1}, {2, 1});
    EXPECT_EQ(verify(two, "aab"), -13);
    LogCapture log;
    EXPECT_EQ(verify(two, "ab"), 0);
    EXPECT_NE(log.text().find("Node check OK.  No adapter resources being assigned.  Returning API_OK"),
              std::string::npos);
}

// The adapter and protocol lists: looked up on each task's own machine,
// one protocol pattern for every task, one subsystem per protocol, the
// exclusive protocols and the known names.
TEST_F(StartVerifyUsageTest, AdapterAndProtocolLists) {
    struct Case {
        const char* name;
        const char* machines;
        std::vector<std::string> devices, protocols, subsystems;
        int code;
    };
    const std::vector<Case> cases = {
        {"sn0 on a, sn1 on b", "ab", {"sn0", "sn1"}, {"MPI", "MPI"}, {"US", "US"}, 0},
        {"an adapter the machine lacks", "ab", {"sn0", "sn9"}, {"MPI", "MPI"}, {"US", "US"}, -21},
        {"one protocol with two subsystems", "ab", {"sn0", "sn0"}, {"MPI", "MPI"}, {"US", "IP"}, -23},
        {"MPI_RDMX with another", "a", {"sn0", "sn1"}, {"MPI_RDMX", "MPI"}, {"US", "US"}, -25},
        {"PVM with another", "a", {"sn0", "sn1"}, {"PVM", "RDMX"}, {"IP", "IP"}, -25},
        {"an unknown subsystem", "a", {"sn0"}, {"MPI"}, {"XX"}, -26},
        {"an unknown protocol", "a", {"sn0"}, {"TCP"}, {"US"}, -24},
        {"protocols not in whole tasks", "ab", {"sn0", "sn1", "sn0", "sn1"}, {"MPI", "MPI", "MPI"}, {"US", "US", "US"},
         -22},
        {"another protocol on a later task", "ab", {"sn0", "sn0"}, {"MPI", "RDMX"}, {"US", "US"}, -1},
        {"protocol names are case-blind", "a", {"sn0"}, {"mpi"}, {"us"}, 0},
    };
    int i = 0;
    for (const Case& k : cases) {
        cmStep* s = step("localhost.92." + std::to_string(i++), {1}, {1}, {2});
        EXPECT_EQ(verify(s, k.machines, k.devices, k.protocols, k.subsystems), k.code) << k.name;
    }
}

}  // namespace
