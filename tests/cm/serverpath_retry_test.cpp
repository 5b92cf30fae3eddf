// The server-path change of a machine when no thread can be started for
// it, and the release of what assigned steps hold on a machine that left.
#include <gtest/gtest.h>

#include <vector>

#include "state/cmState.h"
#include "state_seams.h"
#include "machines/ServerPath.h"
#include "model/cmMachine.h"
#include "config/QwConfig.h"
#include "expr/Expr.h"
#include "log/LogCapture.h"
#include "../support/TestRecordEnv.h"

namespace {

// Runs the server-path change on the test's own thread. The state's thread start is replaced by
// record_start, which only counts the call and returns a chosen result, so a test first calls
// update to request a change and then do_update_serverpath itself to apply it. The count and the
// result are shared by all the tests, so SetUp resets them.
class ServerPathRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cluster_ = QwConfig::this_cluster;
        QwConfig::this_cluster = nullptr;
        process_ = new SeamState<cmState>(record_env());
        process_->on_serverpath_thread_start = &ServerPathRetryTest::record_start;
        process_->loadavg_increment = 0.5;
        process_->machprio_expr = scan("MACHPRIO = 0 - (LoadAvg)");
        starts() = 0;
        start_result() = 0;
    }
    void TearDown() override {
        // A machine still on the path is dequeued before the test's reference is dropped, and the
        // state goes last because the dequeue needs its path.
        for (cmMachine* m : machines_) {
            if (m->flag(cmMachine::ON_SERVERPATH)) process_->serverpath.dequeue(m);
            m->rel_ref("test");
        }
        delete process_;
        QwConfig::this_cluster = saved_cluster_;
    }
    static int record_start(cmMachine* m) {
        ++starts();
        // An accepted start uses up the reference meant for the thread, so it is dropped here as a
        // finished thread would. On a negative result it is left for update_serverpath to give
        // back.
        if (start_result() >= 0) m->rel_ref("test thread");
        return start_result();
    }
    static int& starts() {
        static int n = 0;
        return n;
    }
    static int& start_result() {
        static int rc = 0;
        return rc;
    }
    // Returns a machine fit for the path, holding the "test" reference that TearDown releases.
    cmMachine* available(const char* name) {
        cmMachine* m = new cmMachine(record_env());
        m->init(string(name));
        m->get_ref("test");
        m->load_average = 1.0;
        m->adjusted_loadavg = 1.0f;
        m->set_flag(cmMachine::STARTD_AVAIL);
        m->clear_flag(cmMachine::NOT_VERIFIED);
        m->startd_state = "Idle";
        m->max_starters = 2;
        machines_.push_back(m);
        return m;
    }
    // update_serverpath is called with the machine's lock held; do_update_serverpath is called
    // without it.
    void update(cmMachine* m) {
        m->machine_lock.p();
        m->update_serverpath(*process_);
        m->machine_lock.v();
    }
    // Puts the machine on the server path the way the thread does.
    void enter(cmMachine* m) {
        // Needs a start result of zero or more, otherwise no change stays pending for the next
        // call to apply.
        update(m);
        m->do_update_serverpath(*process_);
        ASSERT_TRUE(m->flag(cmMachine::ON_SERVERPATH));
    }
    bool on_path(cmMachine* m) {
        cmMachine* found = process_->serverpath.find(m);
        // find hands back a referenced machine; without this release the reference counts compared
        // in the tests would drift.
        if (found) found->rel_ref(nullptr);
        return found == m;
    }

    SeamState<cmState>* process_ = nullptr;
    QwCluster* saved_cluster_ = nullptr;
    std::vector<cmMachine*> machines_;
};

TEST_F(ServerPathRetryTest, ARefusedThreadLeavesNothingPendingAndTheNextUpdateTriesAgain) {
    enum Change { ENTER, MOVE, LEAVE };
    struct Case {
        const char* what;
        Change change;
    } cases[] = {
        {"a machine to enter", ENTER},
        {"a machine to move", MOVE},
        {"a machine to leave", LEAVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = available(c.what);
        if (c.change != ENTER) enter(m);
        const bool was_on = m->flag(cmMachine::ON_SERVERPATH);
        const float prio = m->machprio;
        // The priority is 0 minus this load, so 4.0 must give -4.0 once the move is applied;
        // load_average stays at 1.0.
        if (c.change == MOVE) m->adjusted_loadavg = 4.0f;
        if (c.change == LEAVE) m->startd_state = "Down";

        // Taken before the refused update, so a reference kept for the thread that never ran would
        // show as one too many.
        const int refs = m->display_ref();
        // For a move or a leave, enter has already counted a start.
        starts() = 0;
        start_result() = -99;
        LogCapture log(D_ALWAYS);
        update(m);
        EXPECT_EQ(starts(), 1);
        EXPECT_FALSE(m->flag(cmMachine::SERVERPATH_PENDING));
        EXPECT_EQ(m->flag(cmMachine::ON_SERVERPATH), was_on);
        EXPECT_EQ(on_path(m), was_on);
        EXPECT_EQ(m->display_ref(), refs) << "the thread's reference was given back";
        EXPECT_EQ(log.count("Unable to allocate thread"), 0) << "-99 is not reported";
        if (was_on) {
            EXPECT_FLOAT_EQ(m->machprio, prio) << "it sits where it was";
            EXPECT_FLOAT_EQ(m->new_machprio, m->machprio);
        }

        // The next update starts the change again, and the thread applies it.
        start_result() = 0;
        update(m);
        EXPECT_EQ(starts(), 2);
        // No real thread runs, so the test applies the accepted change itself.
        m->do_update_serverpath(*process_);
        EXPECT_FALSE(m->flag(cmMachine::SERVERPATH_PENDING));
        EXPECT_EQ(m->flag(cmMachine::ON_SERVERPATH), c.change != LEAVE);
        EXPECT_EQ(on_path(m), c.change != LEAVE);
        if (c.change == MOVE) {
            EXPECT_FLOAT_EQ(m->machprio, -4.0f);
        }
    }
}

TEST_F(ServerPathRetryTest, OnlyAMachineThatIsOffThePathReleasesAssignedSteps) {
    const char* release_line = " LOCK: Update Queues lock requested for cm::release_assigned\n";
    cmMachine* m = available("release-node");
    {
        // This capture ends with the block, so lines logged on entering cannot count towards the
        // leave below.
        LogCapture log(D_LOCKING);
        enter(m);
        EXPECT_EQ(log.count(release_line), 0) << "entering releases nothing";
    }
    m->startd_state = "Down";
    update(m);
    // The start was accepted, so the change stays pending until do_update_serverpath applies it.
    ASSERT_TRUE(m->flag(cmMachine::SERVERPATH_PENDING));
    LogCapture log(D_LOCKING);
    m->do_update_serverpath(*process_);
    EXPECT_FALSE(m->flag(cmMachine::ON_SERVERPATH));
    // With no assigned step the queue lock is still taken and given back,
    // after the machine's lock and before "serverpath" is released.
    EXPECT_EQ(log.count(release_line), 1);
    EXPECT_EQ(log.count(" LOCK: Queues lock was released for cm::release_assigned\n"), 1);
    const std::string text = log.text();
    EXPECT_LT(text.find("do_update_serverpath(): Released lock for machine release-node."), text.find(release_line));
    EXPECT_LT(text.find(release_line), text.find(" LOCK: Released lock for serverpath in cmMachine::do_update_serverpath"));
}

}  // namespace
