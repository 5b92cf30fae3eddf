// Machine priority and the server path: MACHPRIO over the central
// manager's adjusted load, the machine orderings, and when a change of
// availability or priority starts the server-path thread.
#include <gtest/gtest.h>

#include <vector>

#include "state/cmState.h"
#include "state_seams.h"
#include "machines/ServerPath.h"
#include "model/cmMachine.h"
#include "config/QwConfig.h"
#include "expr/Expr.h"
#include "../support/TestRecordEnv.h"

namespace {

// Each test gets its own central manager state, whose thread-start hook is replaced by a recorder,
// so no server-path work runs unless the test asks for it. A test makes machines, calls update()
// to let the manager decide whether a thread is needed, and reads starts() for the decision. It
// then calls do_update_serverpath itself to do the thread's part. The recorder's list and its
// answer are static and outlive a test, so SetUp resets them.
class ServerPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cluster_ = QwConfig::this_cluster;
        QwConfig::this_cluster = nullptr;  // the default MACHPRIO expression
        process_ = new SeamState<cmState>(record_env());
        process_->on_serverpath_thread_start = &ServerPathTest::record_start;
        process_->loadavg_increment = 0.5;
        // Makes the expected values easy to work out: the priority is the negated adjusted load,
        // so a load of 1.0 gives -1.0 and a busier machine sorts later.
        process_->machprio_expr = scan("MACHPRIO = 0 - (LoadAvg)");
        starts().clear();
        start_result() = 0;
    }
    void TearDown() override {
        for (cmMachine* m : machines_) {
            // A machine must leave the path while both it and the state still exist, so this comes
            // before the reference is released and before process_ is deleted.
            if (m->flag(cmMachine::ON_SERVERPATH)) process_->serverpath.dequeue(m);
            m->rel_ref("test");
        }
        delete process_;
        QwConfig::this_cluster = saved_cluster_;
    }

    // The thread start: records the machine, answers start_result(); a
    // started "thread" releases the reference it was given at once.
    static int record_start(cmMachine* m) {
        starts().push_back(m);
        // On a negative answer the reference is left alone, because the caller then gives it back;
        // releasing it here too would drop it twice.
        if (start_result() >= 0) m->rel_ref("test thread");
        return start_result();
    }
    static std::vector<cmMachine*>& starts() {
        static std::vector<cmMachine*> v;
        return v;
    }
    static int& start_result() {
        static int rc = 0;
        return rc;
    }

    // Takes one "test" reference, which TearDown releases. Reported and adjusted load start out
    // equal, so a later difference comes from the code under test.
    cmMachine* machine(const char* name, double load = 1.0) {
        cmMachine* m = new cmMachine(record_env());
        m->init(string(name));
        m->get_ref("test");
        m->load_average = load;
        m->adjusted_loadavg = static_cast<float>(load);
        machines_.push_back(m);
        return m;
    }
    // A machine whose node daemon reported and whose initiators add up.
    cmMachine* available(const char* name, double load = 1.0) {
        cmMachine* m = machine(name, load);
        m->set_flag(cmMachine::STARTD_AVAIL);
        m->clear_flag(cmMachine::NOT_VERIFIED);
        m->startd_state = "Idle";
        m->max_starters = 2;
        return m;
    }
    // update_serverpath is entered with the machine lock held, while the tests call
    // do_update_serverpath without it.
    void update(cmMachine* m) {
        m->machine_lock.p();
        m->update_serverpath(*process_);
        m->machine_lock.v();
    }

    SeamState<cmState>* process_ = nullptr;
    QwCluster* saved_cluster_ = nullptr;
    std::vector<cmMachine*> machines_;
};

TEST_F(ServerPathTest, StartedStepsRaiseTheAdjustedLoadAndLowerMachprio) {
    cmMachine* m = machine("adj1", 1.0);
    // Two steps at an increment of 0.5 add 1.0 to the load of 1.0, giving 2.0; the single step
    // below adds another 0.5.
    m->adjust_loadavg(*process_, 2);
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.0f);
    EXPECT_FLOAT_EQ(m->machprio, -2.0f);
    EXPECT_FLOAT_EQ(m->new_machprio, -2.0f);
    m->adjust_loadavg(*process_, 1);
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.5f);
    EXPECT_FLOAT_EQ(m->machprio, -2.5f);
    // Counts the calls, not the steps: three steps were added in two calls.
    EXPECT_EQ(m->loadavg_adjust_count, 2);
    // The reported load is left as the node daemon sent it.
    EXPECT_DOUBLE_EQ(m->load_average, 1.0);
}

TEST_F(ServerPathTest, UnevaluableMachprioPutsTheMachineLast) {
    // The fixture's expression is freed first, since the assignment below overwrites the pointer
    // to it.
    free_expr(process_->machprio_expr);
    process_->machprio_expr = scan("MACHPRIO = 0 - NoSuchVariable");
    cmMachine* m = machine("adj2");
    m->adjust_loadavg(*process_, 1);
    EXPECT_FLOAT_EQ(m->machprio, MACHPRIO_UNEVALUABLE);
}

TEST_F(ServerPathTest, OrderingsOfMachines) {
    cmMachine* a = machine("ord-a");
    cmMachine* b = machine("ord-b");
    struct Case {
        float prio_a, prio_b;
        int reserved_a, reserved_b;
        // Expected results for (a, b): -1 puts a first, 1 puts b first. With priorities -1 and 2
        // the plain order is 1, but a reservation on a alone turns res_order to -1.
        int prio_order, res_order;
    } cases[] = {
        {1.0f, 1.0f, 0, 0, -1, -1},   // equal priorities: by name
        {-1.0f, 2.0f, 0, 0, 1, 1},    // higher priority first
        {-1.0f, 2.0f, 1, 0, 1, -1},   // already in the reservation beats priority
        {5.0f, 2.0f, 0, 1, -1, 1},
    };
    for (const Case& c : cases) {
        a->machprio = c.prio_a;
        b->machprio = c.prio_b;
        a->already_reserved = c.reserved_a;
        b->already_reserved = c.reserved_b;
        EXPECT_EQ(machine_prio_compare(a, b), c.prio_order);
        // Swapping the arguments must flip the sign, or a sort using this comparison would be
        // inconsistent.
        EXPECT_EQ(machine_prio_compare(b, a), -c.prio_order);
        EXPECT_EQ(RESmachine_prio_compare(a, b), c.res_order);
    }
    EXPECT_EQ(machine_prio_compare(a, a), 0);
    // The higher machine_number sorts first, the reverse of the usual ascending order.
    EXPECT_EQ(machine_index_compare(a, b), a->machine_number > b->machine_number ? -1 : 1);
}

TEST_F(ServerPathTest, OnlyAnAvailableMachineGetsAThreadToEnter) {
    struct Case {
        const char* what;
        const char* state;
        int max_starters;
        bool not_verified;
        bool thread;
    } cases[] = {
        {"idle", "Idle", 2, false, true},
        {"busy", "Busy", 2, false, true},
        {"down", "Down", 2, false, false},
        {"no starters", "Idle", 0, false, false},
        {"not verified", "Idle", 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        starts().clear();
        // A new machine for each row, as a pending flag left by an earlier row would otherwise
        // carry over.
        cmMachine* m = available(c.what);
        m->startd_state = c.state;
        m->max_starters = c.max_starters;
        if (c.not_verified) m->set_flag(cmMachine::NOT_VERIFIED);
        update(m);
        EXPECT_EQ(starts().size(), c.thread ? 1u : 0u);
        // The flag stays set after a successful start because the recorder does no work;
        // do_update_serverpath is what clears it.
        EXPECT_EQ(m->flag(cmMachine::SERVERPATH_PENDING), c.thread);
    }
}

TEST_F(ServerPathTest, TheThreadEntersMovesAndRemovesTheMachine) {
    cmMachine* m = available("path1", 1.0);
    update(m);
    ASSERT_EQ(starts().size(), 1u);
    m->do_update_serverpath(*process_);
    EXPECT_TRUE(m->flag(cmMachine::ON_SERVERPATH));
    EXPECT_FALSE(m->flag(cmMachine::SERVERPATH_PENDING));
    EXPECT_FLOAT_EQ(m->machprio, -1.0f);
    cmMachine* found = process_->serverpath.find(m);
    EXPECT_EQ(found, m);
    // find returned the machine with a reference of its own, which has to be given back.
    if (found) found->rel_ref(nullptr);

    // The same priority again: nothing to do.
    update(m);
    EXPECT_EQ(starts().size(), 1u);

    // A new load moves it; it stays on the path under the new priority.
    m->adjusted_loadavg = 3.0f;
    update(m);
    ASSERT_EQ(starts().size(), 2u);
    // A change of priority alone starts a thread without marking the machine pending; entering and
    // leaving the path do mark it.
    EXPECT_FALSE(m->flag(cmMachine::SERVERPATH_PENDING));
    m->do_update_serverpath(*process_);
    EXPECT_TRUE(m->flag(cmMachine::ON_SERVERPATH));
    EXPECT_FLOAT_EQ(m->machprio, -3.0f);

    // The node daemon goes down: the machine leaves.
    m->startd_state = "Down";
    update(m);
    ASSERT_EQ(starts().size(), 3u);
    EXPECT_TRUE(m->flag(cmMachine::SERVERPATH_PENDING));
    m->do_update_serverpath(*process_);
    EXPECT_FALSE(m->flag(cmMachine::ON_SERVERPATH));
    EXPECT_FALSE(m->flag(cmMachine::SERVERPATH_PENDING));
    EXPECT_EQ(process_->serverpath.find(m), nullptr);
}

TEST_F(ServerPathTest, AThreadThatCouldNotStartLeavesNothingPending) {
    cmMachine* m = available("refused", 1.0);
    // Any negative value counts as a failed start for the recorder.
    start_result() = -99;
    update(m);
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_FALSE(m->flag(cmMachine::SERVERPATH_PENDING));
    EXPECT_FALSE(m->flag(cmMachine::ON_SERVERPATH));
    // The one left is the fixture's own "test" reference.
    EXPECT_EQ(m->display_ref(), 1);  // the thread's reference was given back

    // The next update tries again.
    start_result() = 0;
    update(m);
    // The list was not cleared, so this is the refused start plus the new one. The retry needs no
    // change to the machine, because the failure left no pending flag behind.
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_TRUE(m->flag(cmMachine::SERVERPATH_PENDING));
}

}  // namespace
