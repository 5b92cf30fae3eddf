// Reports over the machines and queues: the machine walk and its early end,
// waiting-queue positions renumbered only for the queues marked dirty, the
// rescan mark, and the text of the queue dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/QueueReports.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/Machine.h"
#include "queued_steps_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// Checks the reports through captured log text and the fields they leave on steps. step() files
// each new step in mine_ with the records SetUp fetched, and machine() puts each looked-up machine
// in machines_; TearDown relies on both lists to undo the test. The tests then put steps on the
// trees and paths by hand, call one report on process_ or one static callback of cmState, and
// compare the result. A LogCapture has to exist before the call whose lines it is to hold, and its
// mask decides which lines arrive.
class QueueReportTest : public QueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        reconfigure_with_machines({"rep-m1", "rep-m2", "rep-m3"}, "reports");
        record_env().classpath.lock().p();
        cls_ = ClassRec::get(record_env().classpath, "rep-class");
        record_env().classpath.lock().v();
        user_ = record_env().do_get_user("rep-user");
        group_ = record_env().do_get_group("rep-group");
        uclass_ = user_->get_uclass(cls_);
        gclass_ = group_->get_gclass(cls_);
    }

    void TearDown() override {
        // Takes the step out of every tree and path a test here may have used, whether or not this
        // one did, so tests need not keep track. The hold goes last, because a queue must not be
        // left pointing at a step that may be gone.
        for (cmStep* s : mine_) {
            for (StepTree* t : {&uclass_->queue, &uclass_->notqueued, &gclass_->queue, &gclass_->notqueued,
                                &cls_->class_queue, &cls_->class_notqueued})
                t->remove(s);
            process_.systempreemptedpath.dequeue(s);
            process_.globalwaitpath.dequeue(s);
            process_.fastpath.dequeue(s);
            s->rel_ref(nullptr);
        }
        mine_.clear();
        for (cmMachine* m : machines_) m->rel_ref(nullptr);
        machines_.clear();
        // Wipes the mark set_rescan_on may have left on the class record.
        cls_->flags = 0;
        RecordsTest::TearDown();
    }

    // A step on the test's records; later steps rank lower in every
    // priority-ordered tree.
    cmStep* step(const std::string& id) {
        cmStep* s = held_step(id, "rep-class", "rep-group");
        // The size is read before the push, so the first step gets priority 1000 and sequence
        // number 1, the second 999 and 2. No two steps of a test tie, which makes queue order
        // predictable.
        s->q_sysprio = 1000 - static_cast<int>(mine_.size());
        s->sequence_number = static_cast<unsigned>(mine_.size() + 1);
        s->class_rec = cls_;
        s->user_rec = user_;
        s->group_rec = group_;
        s->uclass_rec = uclass_;
        s->gclass_rec = gclass_;
        mine_.push_back(s);
        return s;
    }

    AuxClassRec* uclass_ = nullptr;
    AuxClassRec* gclass_ = nullptr;
};

// What the walk function saw, and what it answers call by call.
struct Walk {
    // Must hold at least one entry, since walk_fn indexes it on every call.
    std::vector<int> answers;  // the last one repeats
    std::vector<std::string> called;
    // Starts true and is cleared by the first call that finds no release line in the log yet, so
    // it proves nothing if the walk function was never called.
    bool machine_sync_released_first = true;
    // Must be set before the walk starts; walk_fn reads it without a null check.
    const LogCapture* log = nullptr;
};

int walk_fn(cmMachine* m, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    if (!w->log->contains("Releasing lock on MachineSync")) w->machine_sync_released_first = false;
    w->called.push_back(m ? m->name().chars() : "(null)");
    // Clamps the call number to the last answer. With {1, 0} the first call gets index 0 and
    // answers 1, the second gets index 1 and answers 0; with {1} every call gets index 0.
    const size_t i = std::min(w->called.size() - 1, w->answers.size() - 1);
    return w->answers[i];
}

TEST_F(QueueReportTest, MachineWalkCallsHeardFromCurrentMachinesUntilAZeroAnswer) {
    cmMachine* m1 = machine("rep-m1");
    cmMachine* m2 = machine("rep-m2");
    cmMachine* m3 = machine("rep-m3");
    cmMachine* off = machine("rep-m0");  // heard from, but not in the configuration
    off->set_flag(cmMachine::HEARD_FROM);
    // Taken after all four lookups, which may themselves add references. Each case compares
    // against these counts, so a reference the walk keeps on a machine shows up, also when it ends
    // early.
    std::vector<int> refs;
    for (cmMachine* m : machines_) refs.push_back(m->display_ref());

    struct Case {
        const char* name;
        std::vector<cmMachine*> heard;
        std::vector<int> answers;
        std::vector<std::string> called;
        int result;
    };
    // A nonzero answer continues the walk and the latest one becomes the result: 7 from rep-m1
    // goes on to rep-m3, whose 9 is returned. With no machine to call, the result is 1 and the
    // answer 5 is never used.
    const Case cases[] = {
        {"all answer 1", {m1, m2, m3}, {1}, {"rep-m1", "rep-m2", "rep-m3"}, 1},
        {"first answers 0", {m1, m2, m3}, {0}, {"rep-m1"}, 0},
        {"second answers 0", {m1, m2, m3}, {1, 0}, {"rep-m1", "rep-m2"}, 0},
        {"last answer is the result", {m1, m3}, {7, 9}, {"rep-m1", "rep-m3"}, 9},
        {"none heard from", {}, {5}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags live on the machine records and would carry over from the case before.
        for (cmMachine* m : {m1, m2, m3}) m->clear_flag(cmMachine::HEARD_FROM);
        for (cmMachine* m : c.heard) m->set_flag(cmMachine::HEARD_FROM);
        LogCapture log(D_LOCKING);
        Walk w;
        w.answers = c.answers;
        w.log = &log;
        EXPECT_EQ(process_.send_status(&walk_fn, &w), c.result);
        EXPECT_EQ(w.called, c.called);
        EXPECT_TRUE(w.machine_sync_released_first);
        // The unconfigured machine must not even be locked, though its heard-from flag stays set
        // throughout.
        EXPECT_FALSE(log.contains("machine rep-m0"));
        if (!c.called.empty()) {
            EXPECT_TRUE(log.contains(" LOCK: Acquired shared lock for cm_machine for machine rep-m1 in cm::send_status\n"));
        }
        for (size_t i = 0; i < machines_.size(); ++i) EXPECT_EQ(machines_[i]->display_ref(), refs[i]);
    }

    // The cluster variant calls the function once, with a null machine, and hands back its answer.
    // The release flag is not checked here.
    Walk w;
    w.answers = {4};
    LogCapture log(D_ALWAYS);
    w.log = &log;
    EXPECT_EQ(cmState::send_cluster_status(&walk_fn, &w), 4);
    EXPECT_EQ(w.called, std::vector<std::string>{"(null)"});
}

TEST_F(QueueReportTest, OnlyDirtyWaitingQueuesAreRenumberedFromOneInQueueOrder) {
    // Filed lowest priority first, so queue order is not filing order.
    std::vector<cmStep*> sys = {step("w.s1"), step("w.s2")};
    std::vector<cmStep*> wait = {step("w.g1"), step("w.g2")};
    std::vector<cmStep*> fast = {step("w.f1"), step("w.f2"), step("w.f3")};
    for (auto it = sys.rbegin(); it != sys.rend(); ++it) ASSERT_EQ(process_.systempreemptedpath.enqueue(*it, *it), 1);
    for (auto it = wait.rbegin(); it != wait.rend(); ++it) ASSERT_EQ(process_.globalwaitpath.enqueue(*it, *it), 1);
    for (auto it = fast.rbegin(); it != fast.rend(); ++it) ASSERT_EQ(process_.fastpath.enqueue(*it, *it), 1);
    // 99 is a value no renumbering here produces, so a pair still reading 99 shows that its queue
    // was left alone.
    for (cmStep* s : mine_) {
        s->waitingQueue = 99;
        s->waitingQueuePosition = 99;
    }
    // Gives (queue number, position) pairs in the order the steps were made, which is highest
    // priority first and so the expected queue order.
    auto positions = [&](const std::vector<cmStep*>& q) {
        std::vector<std::pair<int, int>> out;
        for (cmStep* s : q) out.emplace_back(s->waitingQueue, s->waitingQueuePosition);
        return out;
    };
    using P = std::vector<std::pair<int, int>>;

    struct Case {
        const char* name;
        // One bit for each queue: 1 system-preempted, 2 global wait, 4 fast path. The same number
        // is written to waitingQueue, so the third fast-path step ends as {4, 3}.
        int32_t dirty;
        bool renumbers;
        P sys, wait, fast;
    };
    // Applied in order: each case starts from the positions the one before
    // left.
    const Case cases[] = {
        {"system-preempted and fast-path", 1 | 4, true, {{1, 1}, {1, 2}}, {{99, 99}, {99, 99}}, {{4, 1}, {4, 2}, {4, 3}}},
        {"nothing dirty", 0, false, {{1, 1}, {1, 2}}, {{99, 99}, {99, 99}}, {{4, 1}, {4, 2}, {4, 3}}},
        {"global wait", 2, true, {{1, 1}, {1, 2}}, {{2, 1}, {2, 2}}, {{4, 1}, {4, 2}, {4, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        process_.queue_dirty_flags = c.dirty;
        LogCapture log(D_LOCKING);
        process_.update_queue_info();
        EXPECT_EQ(process_.queue_dirty_flags, 0);
        EXPECT_EQ(positions(sys), c.sys);
        EXPECT_EQ(positions(wait), c.wait);
        EXPECT_EQ(positions(fast), c.fast);
        // The flags are read under the lock on each call, but the write lock is taken only when
        // some bit is set.
        EXPECT_EQ(log.count("Attempting to lock queue_dirty_flags for read"), 1);
        EXPECT_EQ(log.count("Attempting to lock queue_dirty_flags for write"), c.renumbers ? 1 : 0);
        // One write lock for each renumbered step: 2 + 3 = 5 in the first case, none in the
        // second, 2 in the third.
        EXPECT_EQ(log.count("Got waitingqueue write lock"),
                  c.renumbers ? static_cast<int>(c.dirty == 2 ? wait.size() : sys.size() + fast.size()) : 0);
    }
}

TEST_F(QueueReportTest, RescanMarksOnlyIdleStepsAndLeavesThePassedOverStepAlone) {
    struct Case {
        const char* name;
        int32_t state;
        bool passed_over;
        bool marked;
        bool locked;
    };
    // The running step is locked and then left unmarked, as its state is looked at under the lock.
    // The passed-over step is recognised before any locking, so neither lock line appears for it.
    const Case cases[] = {
        {"idle", Step::IDLE, false, true, true},
        {"running", Step::RUNNING, false, false, true},
        {"idle but passed over", Step::IDLE, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new step for each case, because a stamp set by an earlier case would stay above zero.
        cmStep* s = step(std::string("r.") + c.name);
        s->state = c.state;
        cls_->flags = 0;
        LogCapture log(D_LOCKING | D_NEGOTIATE);
        cmState::set_rescan_on(s, c.passed_over ? s : nullptr, nullptr);
        EXPECT_EQ(s->step_stamp > 0.0, c.marked);
        EXPECT_EQ(cls_->rescan_marked(), c.marked);
        EXPECT_EQ(log.contains(std::string("Rescan needed for step ") + s->id().chars() + "\n"), c.marked);
        EXPECT_EQ(log.contains("Attempting to lock Step " + std::string(s->id().chars()) + " for write"), c.locked);
        EXPECT_EQ(log.contains("Releasing lock on Step " + std::string(s->id().chars())), c.locked);
    }
}

TEST(QueueReportDeathTest, CallbacksRefuseInvalidEntries) {
    // In this style each death check runs the test program again up to the checked statement
    // instead of continuing in a plain fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int32_t number = 1, counter = 1;
    cmStep* s = new cmStep;
    EXPECT_DEATH(cmState::set_queue_info(nullptr, &number, &counter), "Invalid entry to set_queue_info");
    EXPECT_DEATH(cmState::set_queue_info(s, nullptr, &counter), "Invalid entry to set_queue_info");
    EXPECT_DEATH(cmState::set_queue_info(s, &number, nullptr), "Invalid entry to set_queue_info");
    EXPECT_DEATH(cmState::set_rescan_on(nullptr, nullptr, nullptr), "Invalid entry to set_rescan_on");
    // The third argument works the other way round here: set_queue_info needs its counter, while
    // set_rescan_on refuses anything but null.
    EXPECT_DEATH(cmState::set_rescan_on(s, nullptr, &number), "Invalid entry to set_rescan_on");
    delete s;
}

TEST_F(QueueReportTest, StepDumpListsItsSixQueuesInOrder) {
    cmStep* s = step("dump.1");
    cmStep* s2 = step("dump.2");
    cmStep* s3 = step("dump.3");
    // Both steps go to the user and class queues, but only the first to the group queue below, so
    // a dump that mixed up the trees would list the wrong steps.
    for (cmStep* q : {s, s2}) {
        uclass_->queue.insert(q);
        cls_->class_queue.insert(q);
    }
    uclass_->notqueued.insert(s3);
    gclass_->queue.insert(s);
    cls_->class_notqueued.insert(s3);

    {
        // Without D_QUEUE in the mask neither dump may write anything.
        LogCapture quiet(D_ALWAYS);
        cmState::show_queues(s);
        process_.show_queues_usergroup();
        EXPECT_EQ(quiet.text(), "");
    }
    LogCapture log(D_QUEUE);
    cmState::show_queues(s);
    const std::string user_block =
        "\t\tUser rep-user class rep-class queued queue\n"
        "\t\t\tFound step dump.1\n"
        "\t\t\tFound step dump.2\n"
        "\t\tUser rep-user class rep-class not queued queue\n"
        "\t\t\tFound step dump.3\n";
    // The group's not-queued tree is empty, and its heading is still printed with no step lines
    // under it.
    const std::string group_block =
        "\t\tGroup rep-group class rep-class queued queue\n"
        "\t\t\tFound step dump.1\n"
        "\t\tGroup rep-group class rep-class not queued queue\n";
    EXPECT_EQ(log.text(), user_block + group_block +
                              "\t\tClass rep-class waiting queue\n"
                              "\t\t\tFound step dump.1\n"
                              "\t\t\tFound step dump.2\n"
                              "\t\tClass rep-class not queued queue\n"
                              "\t\t\tFound step dump.3\n");

    log.clear();
    process_.show_queues_usergroup();
    const std::string all = log.text();
    // This dump covers more than the test's own records may account for, so the blocks are
    // searched for, not compared with the whole text.
    const size_t user_at = all.find(user_block);
    const size_t group_at = all.find(group_block);
    ASSERT_NE(user_at, std::string::npos) << all;
    ASSERT_NE(group_at, std::string::npos) << all;
    EXPECT_LT(user_at, group_at);
    // The search is case-sensitive: the user and group headings contain "class rep-class" in lower
    // case and do not match.
    EXPECT_EQ(all.find("Class rep-class"), std::string::npos);
}

}  // namespace
