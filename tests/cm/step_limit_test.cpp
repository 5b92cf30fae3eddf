// A node daemon's report that a step reached a wall-clock limit: answered
// by whether the central manager holds the step, and passed on to the
// node daemon of the step's first machine as the hard limit, or as the
// soft one for any other type, which marks the step signalled.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nodes/StepLimit.h"
#include "model/cmMachine.h"
#include "log/LogCapture.h"
#include "memory_request.h"
#include "outbound_recorder.h"
#include "queued_steps_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// The step id and the limit type as the node daemon sends them, or only a
// part of them.
std::vector<uint8_t> limit_report(const std::string* id, const int32_t* type) {
    std::vector<uint8_t> b;
    if (id) MemoryRequest::put(b, *id);
    if (type) MemoryRequest::put(b, *type);
    return b;
}

class StepLimitTest : public DaemonQueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("sl-schedd");
        take_class();
        user_ = record_env().do_get_user("alice");
        group_ = record_env().do_get_group("g1");
        first_ = held_machine("sl-first");
    }
    void TearDown() override {
        release_mine("StepLimitTest");
        RecordsTest::TearDown();
        first_->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
    }
    cmMachine* first_ = nullptr;
};

TEST_F(StepLimitTest, ReportsArePassedToTheFirstMachineByType) {
    struct Case {
        const char* what;
        int32_t type;
        int32_t sent;
        int signalled;
    } cases[] = {
        {"hard", 2, 2, 0},
        {"soft", 3, 3, 1},
        {"any other type is the soft limit", 7, 3, 1},
    };
    cmStep* s = with_records("sl.1.0");
    file_step(s, "StepLimitTest");
    // The first assigned machine is the one told.
    s->first_machine = first_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s->sched().soft_limit_signalled = 0;
        std::vector<std::pair<cmStep*, int32_t>> sent;
        OutboundRecorder rec;
        rec.on_step_limit = [&](cmStep* step, int32_t type) {
            sent.emplace_back(step, type);
            EXPECT_EQ(step->first_machine, first_);
            return 1;
        };
        const std::string id = s->id().chars();
        MemoryRequest req(limit_report(&id, &c.type));
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        StepLimitInboundTransaction t(req.stream, nullptr);
        t.do_command();
        EXPECT_EQ(std::string(t.step_id().chars()), id);
        EXPECT_EQ(req.written(), std::vector<int32_t>{1});
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, s);
        EXPECT_EQ(sent[0].second, c.sent);
        EXPECT_EQ(s->schedView().soft_limit_signalled, c.signalled);
        EXPECT_TRUE(log.contains("Step " + id + " exceeded the " +
                                 (c.type == 2 ? "Hard Wall Clock" : "Soft Wall Clock") + " limit\n"))
            << log.text();
        EXPECT_TRUE(log.contains("to Startd on machine sl-first\n")) << log.text();
    }
}

// An unknown step is answered 0 and passed on to nobody; a request cut
// short is dropped without an answer.
TEST_F(StepLimitTest, UnknownStepsAndShortRequests) {
    int sent = 0;
    OutboundRecorder rec;
    rec.on_step_limit = [&](cmStep*, int32_t) { return ++sent; };
    const std::string id = "sl.none.0";
    const int32_t hard = 2;
    {
        MemoryRequest req(limit_report(&id, &hard));
        LogCapture log(D_ALWAYS);
        StepLimitInboundTransaction t(req.stream, nullptr);
        t.do_command();
        EXPECT_EQ(req.written(), std::vector<int32_t>{0});
        EXPECT_TRUE(log.contains("Step sl.none.0 not found by StepLimit command.\n")) << log.text();
    }
    for (const bool with_id : {false, true}) {
        SCOPED_TRACE(with_id ? "no limit type" : "nothing");
        MemoryRequest req(limit_report(with_id ? &id : nullptr, nullptr));
        LogCapture log(D_ALWAYS);
        StepLimitInboundTransaction t(req.stream, nullptr);
        t.do_command();
        EXPECT_TRUE(req.written().empty());
        EXPECT_TRUE(log.contains(with_id ? "StepLimit: Cannot read limit_type." : "StepLimit: Cannot read Step id."))
            << log.text();
    }
    EXPECT_EQ(sent, 0);
}

}  // namespace
