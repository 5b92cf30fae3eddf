/*
 * Runs CommandDriver on probe handlers and checks what a request leaves behind: the result, the
 * peer's transaction counters, the control lock, the reference-count traces and the end of the
 * handler. The driver builds the handler itself, so a test sets the g_ inputs first, calls run,
 * and afterwards reads g_trace, which the probe filled in. Those globals are shared by the tests,
 * so SetUp puts the inputs and the trace back before each one, and the table test clears the trace
 * again for each row.
 */
#include <gtest/gtest.h>

#include <string>

#include "log/LogCapture.h"
#include "model/Machine.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"

// What the handlers of these tests did, filled in as they run.  Handlers
// are built by the driver, so they report through this record.
struct DriverTrace {
    bool filter_asked = false;
    bool validate_failure_called = false;
    int runs = 0;
    // Overwritten by each run, so after repeated runs it tells about the last one only.
    bool control_held_in_run = false;
    void* context_seen = nullptr;
    bool destroyed = false;
};

static DriverTrace g_trace;
// Answer of commandFilter: 0 lets the handler execute, and the 1 used by the refusal row stops it
// before do_command.
static int g_filter_answer = 0;
// Copied into status_ by each run; with 0 the driver returns 0 and counts a failed inbound
// transaction besides the inbound one.
static int g_status_after_run = 1;
static int g_extra_runs = 0;
// Not reset by SetUp, and valid only while the reference taken in KeptProbe::do_command is held.
static InboundTransAction* g_kept = nullptr;  // a handler someone else references

class DriverProbe : public InboundTransAction {
public:
    DriverProbe(QwStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~DriverProbe() override { g_trace.destroyed = true; }
    int commandFilter() override {
        g_trace.filter_asked = true;
        return g_filter_answer;
    }
    int validateFailure() override {
        g_trace.validate_failure_called = true;
        return InboundTransAction::validateFailure();
    }
    void do_command() override {
        ++g_trace.runs;
        g_trace.control_held_in_run = Thread::current()->holds_control();
        g_trace.context_seen = context();
        status_ = g_status_after_run;
        // runs is already raised here: with g_extra_runs at 6, runs 1 to 6 ask for another and run
        // 7 does not, while at 0 the first run is also the last.
        if (g_trace.runs <= g_extra_runs) execute_again();
    }
};

// A handler that hands itself to another holder while it runs.
class KeptProbe : public InboundTransAction {
public:
    KeptProbe(QwStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~KeptProbe() override { g_trace.destroyed = true; }
    void do_command() override {
        // Taken while the driver still holds its own reference, so the driver's release brings the
        // count to 1 instead of 0 and does not destroy the handler.
        get_ref(nullptr);
        g_kept = this;
    }
};

namespace {

// Matched as exact text, so it has to agree with the prefix the driver writes, down to the probe's
// class name.
const char kLabel[] =
    "static int CommandDriver<CMD>::run(QwStream&, Machine*, void*) [with CMD = DriverProbe]";

class CommandDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_trace = DriverTrace();
        g_filter_answer = 0;
        g_status_after_run = 1;
        g_extra_runs = 0;
        ASSERT_EQ(QwStream::stream_pair(ends_), 0);
        machine_.init("peer1");
    }
    void TearDown() override {
        delete ends_[0];
        delete ends_[1];
        // Gives up a lock that a test ended early may still hold, so that the next test starts
        // without it.
        Thread::loseControl();
    }
    int count(TransActionCounter::countType kind) { return machine_.transaction_counter().getCount(kind); }

    QwStream* ends_[2] = {nullptr, nullptr};
    Machine machine_;
};

TEST_F(CommandDriverTest, EveryCourseCountsTracesAndAnswersAsItShould) {
    enum Course { VALIDATION_FAILURE, REFUSED, FAILED, LOST, GOOD };
    struct Case {
        const char* what;
        Course course;
        bool connected;
        int expected_result;
        int inbound;  // kind 2
        int failed;   // kind 3
        bool executed;
        bool refusal_logged;
    } cases[] = {
        {"validation failure, connected", VALIDATION_FAILURE, true, 1, 0, 0, false, false},
        {"validation failure, connection gone", VALIDATION_FAILURE, false, 0, 0, 0, false, false},
        {"filter refuses", REFUSED, true, 1, 1, 0, false, true},
        {"execution leaves status 0", FAILED, true, 0, 1, 1, true, false},
        {"good status on a lost connection", LOST, false, 0, 1, 0, true, false},
        {"good", GOOD, true, 1, 1, 0, true, false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_trace = DriverTrace();
        g_filter_answer = c.course == REFUSED ? 1 : 0;
        g_status_after_run = c.course == FAILED ? 0 : 1;
        Machine peer;
        peer.init("peer");
        // The marker takes the place of the machine, so peer never reaches the driver and its
        // counters must stay at 0 in these rows.
        Machine* machine = c.course == VALIDATION_FAILURE ? VALIDATION_FAILED : &peer;
        QwStream unconnected;
        QwStream& stream = c.connected ? *ends_[0] : unconnected;
        int context = 0;

        // A refusal must leave the control lock as it found it.
        if (c.course == REFUSED) Thread::gainControl();
        int result;
        {
            // D_LOCKING has to be in the mask, or the two reference-count lines expected below
            // would not be written.
            LogCapture log(D_ALWAYS | D_LOCKING | D_DAEMON);
            result = CommandDriver<DriverProbe>::run(stream, machine, &context);
            EXPECT_EQ(log.count(std::string(kLabel) + ": Transaction reference count incremented to 1\n"), 1);
            EXPECT_EQ(log.count(std::string(kLabel) + ": Transaction reference count decremented to 0\n"), 1);
            EXPECT_EQ(log.contains(": Filter prevented transaction from executing.\n"), c.refusal_logged);
        }
        EXPECT_EQ(result, c.expected_result);
        EXPECT_TRUE(g_trace.destroyed);
        EXPECT_EQ(peer.transaction_counter().getCount(TransActionCounter::INBOUND_TRANSACTIONS), c.inbound);
        EXPECT_EQ(peer.transaction_counter().getCount(TransActionCounter::FAILED_INBOUND_TRANSACTIONS),
                  c.failed);
        for (auto other : {TransActionCounter::CONNECTIONS, TransActionCounter::FAILED_CONNECTIONS,
                           TransActionCounter::OUTBOUND_TRANSACTIONS,
                           TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS})
            EXPECT_EQ(peer.transaction_counter().getCount(other), 0);

        EXPECT_EQ(g_trace.validate_failure_called, c.course == VALIDATION_FAILURE);
        EXPECT_EQ(g_trace.filter_asked, c.course != VALIDATION_FAILURE);
        EXPECT_EQ(g_trace.runs, c.executed ? 1 : 0);
        if (c.executed) {
            EXPECT_TRUE(g_trace.control_held_in_run);
            EXPECT_EQ(g_trace.context_seen, &context);
        }
        // After an execution the thread is left without the control lock;
        // a refusal leaves the hold it had.
        EXPECT_EQ(Thread::current()->holds_control(), c.course == REFUSED);
        // Drops the hold that a refusal row took, so that the next row begins without the lock.
        Thread::loseControl();
    }
}

TEST_F(CommandDriverTest, IncompleteExecutionsAreRunAgainThenControlIsGivenUpOnce) {
    g_extra_runs = 6;
    EXPECT_EQ(CommandDriver<DriverProbe>::run(*ends_[0], &machine_, nullptr), 1);
    EXPECT_EQ(g_trace.runs, 7);
    EXPECT_TRUE(g_trace.control_held_in_run);
    EXPECT_FALSE(Thread::current()->holds_control());
    // One request counts once, however many runs it took.
    EXPECT_EQ(count(TransActionCounter::INBOUND_TRANSACTIONS), 1);
}

TEST_F(CommandDriverTest, AnotherHolderKeepsTheHandlerAliveAfterTheDriver) {
    g_kept = nullptr;
    LogCapture log(D_LOCKING);
    EXPECT_EQ(CommandDriver<KeptProbe>::run(*ends_[0], &machine_, nullptr), 1);
    EXPECT_TRUE(log.contains(
        "static int CommandDriver<CMD>::run(QwStream&, Machine*, void*) [with CMD = KeptProbe]: "
        "Transaction reference count decremented to 1\n"));
    ASSERT_NE(g_kept, nullptr);
    EXPECT_FALSE(g_trace.destroyed);
    EXPECT_EQ(g_kept->display_ref(), 1);
    // This is the last reference: releasing it destroys the handler, so g_kept must not be used
    // afterwards.
    EXPECT_EQ(g_kept->rel_ref(nullptr), 0);
    EXPECT_TRUE(g_trace.destroyed);
}

TEST_F(CommandDriverTest, TracesAreWrittenOnlyUnderLocking) {
    LogCapture log(D_ALWAYS);
    CommandDriver<DriverProbe>::run(*ends_[0], &machine_, nullptr);
    EXPECT_FALSE(log.contains("Transaction reference count"));
}

}  // namespace
