// A scheduling daemon's state as the central manager follows it: going down
// marks every step it owns and files the queued idle ones again, the
// machine declared down, contact regained, and the machine's initialisation
// after the configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "log/LogCapture.h"
#include "model/Adapter.h"
#include "queued_steps_fixture.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../support/MemStream.h"
#include "../support/TestRecordEnv.h"

namespace {

constexpr int32_t kScheddDownMark = 0x2000000;

class ScheddStateTest : public QueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("ss-schedd");
        schedd_->set_flag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
        schedd_->schedd_state_code = 0;
        take_class();
        user_ = record_env().do_get_user("ss-user");
        group_ = record_env().do_get_group("g1");
    }
    void TearDown() override {
        release_mine("ScheddStateTest::TearDown");
        RecordsTest::TearDown();
        schedd_->rel_ref(nullptr);
    }

    // A queued idle step of the scheduling daemon, entered as the intake
    // enters it.
    cmStep* entered(const std::string& id) {
        cmStep* s = with_records(id);
        s->sequence_number = static_cast<unsigned int>(mine_.size());
        file_step(s, "ScheddStateTest::entered");
        return s;
    }

    // The callers' frame: "Update Queues", then the machine's lock.
    template <class F>
    void as_handler(F fn) {
        lock_queues(process_, "ScheddStateTest");
        schedd_->machine_lock.p();
        fn();
        schedd_->machine_lock.v();
        unlock_queues(process_, "ScheddStateTest");
    }

    bool in_schedd_index(cmStep* s) {
        cmStep* found = schedd_->schedd_steppath.find(s);
        if (found) found->rel_ref(nullptr);
        return found == s;
    }
};

TEST_F(ScheddStateTest, GoingDownMarksEveryStepAndFilesOnlyQueuedIdleStepsAgain) {
    struct Row {
        const char* id;
        int32_t state;
        bool moved;
    };
    // Several idle steps in a row: the walk goes on after each requeue (as
    // many steps as the user may have queued).
    const Row rows[] = {
        {"ss1.1.0", Step::IDLE, true},       {"ss1.2.0", Step::IDLE, true},
        {"ss1.3.0", Step::PENDING, false},   {"ss1.4.0", Step::STARTING, false},
        {"ss1.5.0", Step::IDLE, true},       {"ss1.6.0", Step::RUNNING, false},
        {"ss1.7.0", Step::VACATE_PENDING, false},
    };
    std::vector<cmStep*> steps;
    for (const Row& r : rows) {
        cmStep* s = entered(r.id);
        ASSERT_EQ(s->state, Step::IDLE);
        ASSERT_TRUE(s->step_flags & cmStep::QUEUED_STEP);
        // Only the state is looked at: a step in a running state stays
        // where it is.
        s->state = r.state;
        steps.push_back(s);
    }
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_LOCKING | D_QUEUE);
    as_handler([&] { schedd_->schedd_down(process_); });
    // The user and group queues are shown around the walk.
    const std::string text = log.text();
    const size_t before = text.find("User and group queues before remove from system queues\n");
    const size_t first_move = text.find("Moving step ");
    const size_t after = text.find("User and group queues after remove from system queues\n");
    ASSERT_NE(before, std::string::npos);
    ASSERT_NE(after, std::string::npos);
    EXPECT_LT(before, first_move);
    EXPECT_LT(first_move, after);

    EXPECT_FALSE(schedd_->flag(cmMachine::SCHEDD_UP));
    EXPECT_EQ(schedd_->schedd_state_code, 7);
    EXPECT_EQ(log.count("Schedd on machine ss-schedd is down\n"), 1);
    for (size_t i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        SCOPED_TRACE(rows[i].id);
        EXPECT_TRUE(s->_flags & kScheddDownMark);
        // Filed again with the mark, a queued step is held back.
        EXPECT_EQ(s->state, rows[i].moved ? Step::NOTQUEUED : rows[i].state);
        EXPECT_TRUE(in_schedd_index(s));
        const std::string moved = std::string("Moving step ") + rows[i].id + " because schedd is down.\n";
        const std::string kept = std::string("Schedd is down for step ") + rows[i].id + ", but no need to requeue step.\n";
        EXPECT_EQ(log.count(moved), rows[i].moved ? 1 : 0) << log.text();
        EXPECT_EQ(log.count(kept), rows[i].moved ? 0 : 1);
        EXPECT_EQ(cls_->class_queue.contains(s), !rows[i].moved);
        if (!rows[i].moved) s->state = Step::IDLE;  // back to the state it is filed in
    }
    // The machine's lock is held again on return, and the index's lock is
    // given back as often as it was taken.
    EXPECT_EQ(log.count(" LOCK: Acquired lock for schedd_steppath in cmMachine::schedd_down\n"),
              log.count(" LOCK: Released lock for schedd_steppath in cmMachine::schedd_down\n"));
    EXPECT_TRUE(log.contains("void cmMachine::schedd_down(): Acquired lock for machine ss-schedd.\n"));
}

TEST_F(ScheddStateTest, MachineDownWithAndWithoutASchedulingDaemon) {
    struct Case {
        const char* what;
        bool schedd_up;
        bool startd_avail;
    } cases[] = {
        {"no scheduling daemon, node down", false, false},
        {"no scheduling daemon, node up", false, true},
        {"scheduling daemon up", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        schedd_->machine_flags = cmMachine::CONNECTED | (c.schedd_up ? cmMachine::SCHEDD_UP : 0u) |
                                 (c.startd_avail ? cmMachine::STARTD_AVAIL : 0u);
        schedd_->schedd_state_code = 0;
        schedd_->time_stamp = 0;
        schedd_->startd_state = "Idle";
        LogCapture log(D_ALWAYS);
        as_handler([&] { schedd_->machine_down(process_); });
        EXPECT_EQ(log.count("Schedd on ss-schedd no longer available.\n"), 1);
        EXPECT_FALSE(schedd_->flag(cmMachine::CONNECTED));
        EXPECT_FALSE(schedd_->flag(cmMachine::SCHEDD_UP));
        EXPECT_FALSE(schedd_->flag(cmMachine::STARTD_AVAIL));
        EXPECT_EQ(schedd_->schedd_state_code, 7);
        EXPECT_GT(schedd_->time_stamp, 0);
        EXPECT_EQ(log.count("Schedd on machine ss-schedd is down\n"), c.schedd_up ? 1 : 0);
        EXPECT_EQ(log.count("Startd on machine ss-schedd is down\n"), c.startd_avail ? 1 : 0);
        EXPECT_STREQ(schedd_->startd_state.chars(), c.startd_avail ? "Down" : "Idle");
    }
}

TEST_F(ScheddStateTest, ContactRegainedWithTheDaemonDownRestoresOnlyTheConnection) {
    schedd_->machine_flags = 0;
    schedd_->schedd_state_code = 7;
    LogCapture log(D_ALWAYS);
    schedd_->schedd_up(process_);
    EXPECT_TRUE(schedd_->flag(cmMachine::CONNECTED));
    EXPECT_TRUE(schedd_->flag(cmMachine::HEARD_FROM));
    EXPECT_FALSE(schedd_->flag(cmMachine::SCHEDD_UP));
    EXPECT_FALSE(schedd_->flag(cmMachine::SEND_ALL_ACTIVE)) << "no reset, no job list asked for";
    EXPECT_EQ(log.count("is up"), 0);
}

TEST_F(ScheddStateTest, InitialisationListsTheAdaptersAndConfiguresNoConsumableCpus) {
    auto* eth = new QwAdapter;
    eth->init(string("eth0"));
    eth->network_type = "ethernet";
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    schedd_->adapter_list().insert_last(eth, cursor);
    schedd_->consumable_cpus_configured = 5;
    LogCapture log(D_FULLDEBUG);
    schedd_->cmInit(process_, schedd_->name());
    EXPECT_TRUE(log.contains("Machine Number index is " + std::to_string(schedd_->machine_number) +
                             ", adapter list size is 1\n"))
        << log.text();
    EXPECT_TRUE(log.contains("The adapter \"eth0\" is in machine ss-schedd with type ethernet and isCurrent = "))
        << log.text();
    EXPECT_EQ(schedd_->consumable_cpus_configured, 0);
}

TEST_F(ScheddStateTest, UpdatesOfTheSchedulingDaemon) {
    // The daemon's machine record as the library encodes it.
    QwMachine sent;
    sent.init(string("ss-schedd"));
    sent.cpus = 6;
    const std::vector<uint8_t> record = testsupport::wire_form(sent);
    ASSERT_FALSE(record.empty());
    const std::vector<uint8_t> cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(record.size() / 2));

    struct Case {
        const char* what;
        bool fenced;
        const std::vector<uint8_t>* bytes;
        int result;
        int cpus;
        bool connected;
        const char* line;
    } cases[] = {
        {"an update", false, &record, 1, 6, true, nullptr},
        {"an update of a fenced daemon", true, &record, 1, 0, false,
         "SCHEDD update for \"ss-schedd\" discarded. Schedd has been fenced.\n"},
        {"a record cut short", false, &cut, 0, -1, false, "Cannot receive machine from schedd\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        schedd_->machine_flags = cmMachine::SCHEDD_UP;  // up, and the record agrees (state 0)
        schedd_->schedd_state_code = 0;
        schedd_->schedd_fenced = c.fenced ? 1 : 0;
        schedd_->cpus = 0;
        schedd_->time_stamp = 0;
        testsupport::MemStream in(*c.bytes);
        LogCapture log(D_ALWAYS | D_LOCKING);
        EXPECT_EQ(schedd_->scheddInfo(process_, in.stream), c.result);
        if (c.cpus >= 0) {
            EXPECT_EQ(schedd_->cpus, c.cpus);
        }
        EXPECT_EQ(schedd_->flag(cmMachine::CONNECTED), c.connected);
        EXPECT_EQ(schedd_->time_stamp > 0, c.connected);
        EXPECT_TRUE(schedd_->flag(cmMachine::SCHEDD_UP)) << "an agreeing update changes nothing else";
        EXPECT_EQ(in.remaining(), 0u) << "the update is read completely";
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1) << log.text();
        }
        // The machine's lock is given back on every path.
        EXPECT_EQ(schedd_->machine_lock.internal()->value(), 1);
    }
    schedd_->schedd_fenced = 0;
}

}  // namespace
