// The virtual booking of a placement: what an assignment writes onto the
// step, and that the unassignment takes every bit of it back.
#include <gtest/gtest.h>

#include "model/cmJob.h"
#include "model/AdapterUsage.h"
#include "model/CpuManager.h"
#include "model/StepVars.h"
#include "model/VxPartition.h"
#include "placement_fixture.h"
#include "util/VirtualSpaces.h"

namespace {

class AssignTest : public PlacementTest {
protected:
    void TearDown() override {
        for (CpuUsage* u : cpus_) u->rel_ref(nullptr);
        PlacementTest::TearDown();
    }
    // Each node's machines with their instance counts.
    static std::vector<std::vector<std::string>> booked(cmStep* s) {
        std::vector<std::vector<std::string>> out;
        for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next) {
            std::vector<std::string> v;
            for (auto* a = l->elem->machines.list().get_head(); a; a = a->next)
                v.push_back(std::string(a->elem->object->name().chars()) + "x" +
                            std::to_string(a->elem->attribute->count));
            out.push_back(v);
        }
        return out;
    }
    Machine_Allocation* allocate(Accumulator* acc, int node, cmMachine* m, int tasks) {
        Machine_Allocation* a = new Machine_Allocation;
        a->machine = m;
        a->tasks = tasks;
        acc->run_list[node].insert_last(a);
        return a;
    }
    std::vector<int> cpu_refs() const {
        std::vector<int> v;
        for (CpuUsage* u : cpus_) v.push_back(u->display_ref());
        return v;
    }
    void assign(cmStep* s, Accumulator* acc, bool reinit = false) {
        with_step_lock(s, [&] {
            hard_.virtual_assign_step(s, acc, reinit);
            return 0;
        });
    }
    void unassign(cmStep* s) {
        s->stepLock().p();
        hard_.virtual_unassign_step(s);
        s->stepLock().v();
    }
    std::vector<CpuUsage*> cpus_;
};

TEST_F(AssignTest, BooksThePlacementAndTakesItBack) {
    auto ms = cluster("va1-", {"a", "b", "c"});
    QwAdapter* ip = new QwAdapter;
    ip->interface_name = ms[0]->name();
    ContextList<QwAdapter>::cursor_t c = nullptr;
    ms[0]->adapter_list().insert_last(ip, c);
    cmStep* s = step("va1.1.0", {2, 1}, {2, 1}, {2, 1});
    s->mode = 1;  // parallel: its IP adapters are booked
    Accumulator acc(3);
    acc.last_interfering_space = 3;
    allocate(&acc, 0, ms[0], 1);
    Machine_Allocation* b = allocate(&acc, 0, ms[1], 2);
    allocate(&acc, 1, ms[2], 1);
    for (int i = 0; i < 3; ++i) {
        cpus_.push_back(new CpuUsage);
        cpus_.back()->get_ref(nullptr);
    }
    auto c0 = cpus_.cbegin();
    auto c1 = cpus_.cend();
    std::vector<QwAdapterUsage*> none;
    auto a0 = none.cbegin();
    auto a1 = none.cend();
    int affinity = 3;
    int level = 0;
    b->addUsages(c0, c1, a0, a1, affinity, level);
    acc.incrementTaskCount(2 + 4 + 1);
    virtual_spaces()->lastInterferingVirtualSpace = 0;

    assign(s, &acc);
    using B = std::vector<std::vector<std::string>>;
    EXPECT_EQ(booked(s), (B{{"va1-ax1", "va1-bx2"}, {"va1-cx1"}}));
    ASSERT_EQ(s->run_mach_count, 3);
    EXPECT_EQ(s->run_mach[0], ms[0]);
    EXPECT_EQ(s->run_mach[1], ms[1]);
    EXPECT_EQ(s->run_mach[2], ms[2]);
    EXPECT_EQ(s->first_machine, ms[0]);
    EXPECT_EQ(virtual_spaces()->lastInterferingVirtualSpace, 3);
    // b's two instances took the usages of tasks 0-1 and 2 (the allocation
    // holds one, the test one, the node's usage one more).
    EXPECT_EQ(cpu_refs(), (std::vector<int>{3, 3, 3}));
    // a has no affinity usages: its instance books an IP usage per task.
    NodeMachineUsage* on_a = s->nodes.list().get_head()->elem->machines.list().get_head()->elem->attribute;
    EXPECT_EQ(on_a->adapters.size(), 2u);

    unassign(s);
    EXPECT_EQ(booked(s), (B{{}, {}}));
    EXPECT_EQ(s->run_mach_count, 0);
    EXPECT_EQ(s->run_mach[0], nullptr);
    EXPECT_EQ(s->first_machine, ms[0]);  // kept
    EXPECT_EQ(cpu_refs(), (std::vector<int>{2, 2, 2}));

    // An allocation of no tasks enters run_mach but adds no machine.
    Accumulator empty(2);
    allocate(&empty, 0, ms[2], 0);
    assign(s, &empty);
    EXPECT_EQ(booked(s), (B{{}, {}}));
    EXPECT_EQ(s->run_mach_count, 1);
    unassign(s);
}

// A torus step takes its partition with the assignment and gives it back
// with the unassignment; without one the rest still stands.
TEST_F(AssignTest, TorusPartitionComesAndGoes) {
    auto ms = cluster("va2-", {"a"});
    cmStep* s = step("va2.1.0", {1});
    s->mode = 4;
    VxPartition* p = new VxPartition(string("P-va2"));
    p->get_ref(nullptr);
    Accumulator acc(1);
    allocate(&acc, 0, ms[0], 1);
    p->get_ref(nullptr);
    acc.partition = p;
    assign(s, &acc);
    EXPECT_EQ(std::string(s->startTextsView().vxPartitionName.chars()), "P-va2");
    EXPECT_EQ(p->display_ref(), 3);
    unassign(s);
    EXPECT_EQ(std::string(s->startTextsView().vxPartitionName.chars()), "");
    EXPECT_EQ(p->display_ref(), 2);

    Accumulator bare(1);
    allocate(&bare, 0, ms[0], 1);
    LogCapture log(D_ALWAYS);
    assign(s, &bare);
    EXPECT_TRUE(log.contains("does not contain a pointer to partition. Data integrity error."));
    EXPECT_EQ(s->run_mach_count, 1);
    unassign(s);
    p->rel_ref(nullptr);
}

// The steps of a coscheduled job take the accumulators of the chain in the
// job's order, and leave together.
TEST_F(AssignTest, CoscheduledStepsTakeTheChainInOrder) {
    auto ms = cluster("va3-", {"a", "b"});
    cmJob* job = make_job("va3.job");
    std::vector<cmStep*> set;
    for (int i = 0; i < 2; ++i) {
        cmStep* s = make_step(job, "va3." + std::to_string(i) + ".0");
        s->stepVars()->flags |= StepVars::coschedule;
        set.push_back(s);
    }
    Accumulator* head = new Accumulator(1);
    allocate(head, 0, ms[1], 1);
    head->next = new Accumulator(1);
    allocate(head->next, 0, ms[0], 1);
    assign(set[0], head);
    using B = std::vector<std::vector<std::string>>;
    EXPECT_EQ(booked(set[0]), (B{{"va3-bx1"}}));
    EXPECT_EQ(booked(set[1]), (B{{"va3-ax1"}}));
    unassign(set[0]);
    EXPECT_EQ(booked(set[0]), (B{{}}));
    EXPECT_EQ(booked(set[1]), (B{{}}));
    delete head;
}

}  // namespace
