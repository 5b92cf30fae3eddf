// Checkpoint updates at the central manager: while a step takes a
// checkpoint it is on neither wall-clock queue; its end moves the step's
// hard and soft end times by the checkpoint's length and files it again;
// an update for an unknown step is read and dropped without a word.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "log/LogCapture.h"
#include "memory_request.h"
#include "model/CkptRecords.h"
#include "nodes/CkptUpdate.h"
#include "nodes/StepLimit.h"
#include "queued_steps_fixture.h"
#include "sched/Scheduler.h"
#include "../support/TestRecordEnv.h"

namespace {

// The update as the scheduling daemon relays it.
std::vector<uint8_t> update_bytes(const std::string& step, int32_t kind, int32_t start, int32_t end) {
    CkptUpdateData* u = new CkptUpdateData;
    u->get_ref(nullptr);
    u->stepId = step.c_str();
    u->kind = kind;
    u->value = start;
    u->endTime = end;
    MemoryRequest out(std::vector<uint8_t>{});
    out.stream.encode();
    Element* e = u;
    EXPECT_TRUE(e->route(out.stream));
    u->rel_ref(nullptr);
    return out.memory.bytes();
}

class CkptUpdateTest : public DaemonQueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("cu-schedd");
        take_class();
        user_ = record_env().do_get_user("alice");
        group_ = record_env().do_get_group("g1");
        install_step_limits();
        saved_scheduler_ = process_.scheduler;
        process_.scheduler = &scheduler_;
    }
    void TearDown() override {
        process_.scheduler = saved_scheduler_;
        release_mine("CkptUpdateTest");
        RecordsTest::TearDown();
        schedd_->rel_ref(nullptr);
    }
    void apply(const std::string& step, int32_t kind, int32_t start, int32_t end) {
        MemoryRequest req(update_bytes(step, kind, start, end));
        CmCkptUpdateInboundTransaction t(req.stream, nullptr);
        t.do_command();
        EXPECT_TRUE(req.written().empty());
    }
    // Whether the step is on each queue (the probe puts it back).
    std::pair<bool, bool> filed(cmStep* s) {
        const bool hard = process_.wallclockhardqueue.dequeue(s) != 0;
        const bool soft = process_.wallclocksoftqueue.dequeue(s) != 0;
        if (hard) process_.wallclockhardqueue.enqueue(s);
        if (soft) process_.wallclocksoftqueue.enqueue(s);
        return {hard, soft};
    }
    Scheduler scheduler_{Scheduler::HOLD_AND_DEFER, &process_};
    SchedulerPort* saved_scheduler_ = nullptr;
};

TEST_F(CkptUpdateTest, ACheckpointStopsTheWallClockAndMovesTheEndTimes) {
    cmStep* s = with_records("cu.1.0");
    file_step(s, "CkptUpdateTest");
    const int filed_state = s->state;
    // Dispatched: a pending step is on the wall-clock queues as a running
    // one is.
    s->state = Step::PENDING;
    s->stepVars()->wallClockLimit.hard = 6000;
    s->stepVars()->wallClockLimit.soft = 3000;
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    s->end_time = now + 6000;
    s->soft_end_time = now + 3000;
    scheduler_.manage_wallclockqueue(s);
    ASSERT_EQ(filed(s), std::make_pair(true, true));

    apply("cu.1.0", CkptUpdateData::START, now, 0);
    EXPECT_EQ(filed(s), std::make_pair(false, false));
    EXPECT_EQ(s->extrasView().ckptInProgress, 1);

    struct Case {
        int32_t length;  // end less start
        int32_t moved;
    } const cases[] = {{120, 120}, {0, 0}, {-5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const int32_t end = s->end_time, soft = s->soft_end_time;
        apply("cu.1.0", CkptUpdateData::END, now, now + c.length);
        EXPECT_EQ(s->end_time, end + c.moved);
        EXPECT_EQ(s->soft_end_time, soft + c.moved);
        // Whatever the length, the step is filed again.
        EXPECT_EQ(filed(s), std::make_pair(true, true));
        EXPECT_EQ(s->extrasView().ckptInProgress, 0);
    }
    process_.wallclockhardqueue.dequeue(s);
    process_.wallclocksoftqueue.dequeue(s);
    s->state = filed_state;
}

TEST_F(CkptUpdateTest, AnUpdateForAnUnknownStepIsDroppedSilently) {
    LogCapture log(D_ALWAYS);
    apply("cu.none.0", CkptUpdateData::END, 100, 220);
    EXPECT_EQ(log.text(), "");
    // A record cut short is not applied.
    std::vector<uint8_t> bytes = update_bytes("cu.none.0", CkptUpdateData::START, 1, 0);
    bytes.resize(bytes.size() / 2);
    MemoryRequest req(bytes);
    CmCkptUpdateInboundTransaction t(req.stream, nullptr);
    t.do_command();
    EXPECT_EQ(t.status(), 0);
}

}  // namespace
