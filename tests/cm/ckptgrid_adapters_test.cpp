// The network identity a parallel step of the checkpoint/restart
// technology carries in its start order: its launcher machine (an
// interactive job's submitting host, else its first machine) with that
// machine's primary adapter, network and physical network, and each
// assigned machine's primary adapter and network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/Keywords.h"
#include "model/RecordEnv.h"
#include "model/Adapter.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "../support/TestRecordEnv.h"

namespace {

// A parallel checkpoint-grid step of nodes of machines; machine names
// are made unique to the test (the machine index is process-wide), each
// machine given the adapters NAME:NETWORK.
class CkptgridStep : public ::testing::Test {
protected:
    // The step starts out meeting the three conditions that the first test takes away one by one:
    // mode 1, checkpointing on and the ckptgridJob flag. this_cluster is process-wide, so the old
    // pointer is kept for TearDown.
    void SetUp() override {
        saved_ = QwConfig::this_cluster;
        cluster_.ckptgrid_physnet = "fallback_net";
        QwConfig::this_cluster = &cluster_;
        step_.setId(string("cg.1.0"));
        step_.setJob(&job_);
        step_.mode = 1;
        step_.stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
        step_.stepVars()->flags |= StepVars::ckptgridJob;
    }
    void TearDown() override {
        // This must go back before the fixture dies: this_cluster points into the fixture, and
        // later tests in the process would read a destroyed cluster.
        QwConfig::this_cluster = saved_;
        step_.setJob(nullptr);
        for (Machine* m : machines_) m->rel_ref(nullptr);
    }
    // The test's name goes in front, so "a" in one test and "a" in another are two machines in the
    // index; tests therefore compare with a->name(), not with "a". Each call also adds an entry to
    // machines_, which TearDown releases once.
    QwMachine* machine(const std::string& name, const std::vector<std::pair<const char*, const char*>>& adapters) {
        const std::string full = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." + name;
        Machine* m = Machine::get_machine(full.c_str());
        machines_.push_back(m);
        auto* q = dynamic_cast<QwMachine*>(m);
        for (const auto& a : adapters) {
            QwAdapter* ad = new QwAdapter;
            ad->init(string(a.first));
            ad->network_type = string(a.second);
            UiList<QwAdapter>::cursor_t c = nullptr;
            q->adapter_list().insert_last(ad, c);
        }
        return q;
    }
    // A node holding the machines, in order.
    std::vector<NodeMachineUsage*> node(const std::vector<QwMachine*>& ms) {
        // Each call appends one more node to the step, so two calls make a two-node step. The
        // usage records come back in the order of ms: u[i] is where the result for ms[i] is read.
        Node* n = new Node;
        ContextList<Node>::cursor_t c = nullptr;
        step_.nodes.insert_last(n, c);
        std::vector<NodeMachineUsage*> out;
        for (QwMachine* m : ms) out.push_back(n->addMachine(m));
        return out;
    }

    QwCluster cluster_;
    QwCluster* saved_ = nullptr;
    cmJob job_{&record_env()};
    cmStep step_;
    std::vector<Machine*> machines_;
};

TEST_F(CkptgridStep, AStepThatDoesNotQualifyIsLeftAlone) {
    struct Case {
        const char* what;
        int checkpoint;
        int mode;
        bool flag;
    } const cases[] = {
        {"checkpointing no", StepVars::CHECKPOINT_NO, 1, true},
        {"a serial step", StepVars::CHECKPOINT_YES, 0, true},
        {"no checkpoint-grid flag", StepVars::CHECKPOINT_YES, 1, false},
    };
    // The machine has an adapter with a network, so an empty result can come only from the
    // condition the row breaks.
    std::vector<NodeMachineUsage*> u = node({machine("a", {{"en0", "ethernet"}})});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        step_.stepVars()->checkpoint = c.checkpoint;
        step_.mode = c.mode;
        // All rows share step_, so the flag is set or cleared each time; the mask leaves the other
        // bits of flags alone.
        if (c.flag) step_.stepVars()->flags |= StepVars::ckptgridJob;
        else step_.stepVars()->flags &= ~StepVars::ckptgridJob;
        // Not qualifying counts as success and gives 0, where a failed lookup gives -1.
        EXPECT_EQ(step_.ckptgridAddPrxPmdAdapterInfo(), 0);
        EXPECT_TRUE(step_.ckptView().prxHost.empty());
        EXPECT_TRUE(u[0]->adapterName.empty());
    }
}

TEST_F(CkptgridStep, ABatchStepsLauncherIsItsFirstMachineAndEveryMachineIsRecorded) {
    QwMachine* a = machine("a", {{"en0", "ethernet"}, {"ib0", "infiniband"}});
    QwMachine* b = machine("b", {{"en1", "ethernet"}});
    QwMachine* c = machine("c", {{"ib3", "infiniband"}});
    QwMachine* d = machine("d", {{"en4", "ethernet"}});
    // Two nodes make the walk cross from one node to the next, while the launcher must still be
    // the first machine of the first node.
    std::vector<NodeMachineUsage*> u = node({a, b});
    std::vector<NodeMachineUsage*> v = node({c, d});
    EXPECT_EQ(step_.ckptgridAddPrxPmdAdapterInfo(), 0);
    EXPECT_EQ(step_.ckpt().prxHost, a->name());
    EXPECT_EQ(step_.ckpt().prxAdapter, string("en0"));
    EXPECT_EQ(step_.ckpt().prxNetwork, string("ethernet"));
    EXPECT_EQ(step_.ckpt().prxPhysnet, string("ethernet"));
    // Machine a has two adapters and en0 is expected; c has only ib3, so an infiniband adapter
    // serves as primary when the machine has no other.
    const std::vector<std::pair<NodeMachineUsage*, std::pair<const char*, const char*>>> expected = {
        {u[0], {"en0", "ethernet"}}, {u[1], {"en1", "ethernet"}}, {v[0], {"ib3", "infiniband"}},
        {v[1], {"en4", "ethernet"}}};
    for (const auto& e : expected) {
        EXPECT_EQ(e.first->adapterName, string(e.second.first));
        EXPECT_EQ(e.first->adapterNetwork, string(e.second.second));
    }
}

TEST_F(CkptgridStep, AnAdapterWithoutANetworkGivesTheClustersPhysnet) {
    node({machine("a", {{"en0", ""}})});
    EXPECT_EQ(step_.ckptgridAddPrxPmdAdapterInfo(), 0);
    EXPECT_EQ(step_.ckpt().prxAdapter, string("en0"));
    EXPECT_EQ(step_.ckpt().prxPhysnet, string("fallback_net"));
}

TEST_F(CkptgridStep, AnInteractiveJobsLauncherIsItsSubmittingHost) {
    // The submitting host is in no node of the step, so en9 can come only from the job's
    // submitHost; en0 would mean that the first machine was taken.
    QwMachine* submit = machine("submit", {{"en9", "ethernet"}});
    node({machine("a", {{"en0", "ethernet"}})});
    job_.jobType = 1;
    job_.submitHost = submit->name();
    EXPECT_EQ(step_.ckptgridAddPrxPmdAdapterInfo(), 0);
    EXPECT_EQ(step_.ckpt().prxHost, submit->name());
    EXPECT_EQ(step_.ckpt().prxAdapter, string("en9"));
}

TEST_F(CkptgridStep, AnUnknownSubmittingHostStoresNothing) {
    std::vector<NodeMachineUsage*> u = node({machine("a", {{"en0", "ethernet"}})});
    job_.jobType = 1;
    job_.submitHost = "no.such.host.of.this.test";
    EXPECT_EQ(step_.ckptgridAddPrxPmdAdapterInfo(), -1);
    EXPECT_TRUE(step_.ckptView().prxHost.empty());
    // Machine a has an adapter that could be recorded, but without a launcher the call fails and
    // leaves the assigned machines untouched.
    EXPECT_TRUE(u[0]->adapterName.empty());
}

TEST_F(CkptgridStep, AFailureStopsTheWalkAndKeepsWhatWasRecorded) {
    QwMachine* a = machine("a", {{"en0", "ethernet"}});
    QwMachine* b = machine("b", {{"en1", "ethernet"}});
    // A known machine without adapters: the launcher a is found, and the walk fails at the third
    // of four machines.
    QwMachine* bare = machine("bare", {});
    QwMachine* d = machine("d", {{"en4", "ethernet"}});
    std::vector<NodeMachineUsage*> u = node({a, b, bare, d});
    // The mark tells an untouched record from a cleared one; had the walk gone on to d, it would
    // read "en4".
    u[3]->adapterName = "old";
    EXPECT_EQ(step_.ckptgridAddPrxPmdAdapterInfo(), -1);
    EXPECT_EQ(u[0]->adapterName, string("en0"));
    EXPECT_EQ(u[1]->adapterName, string("en1"));
    EXPECT_TRUE(u[2]->adapterName.empty());
    EXPECT_EQ(u[3]->adapterName, string("old"));
}

}  // namespace
