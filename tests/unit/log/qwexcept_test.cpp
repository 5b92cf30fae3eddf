/*
 * Checks internal-error reports. The caller stores file, line and exit flag in the _qwexcept_
 * variables, then qwexcept puts that place before its message. With flag 0 it returns and
 * LogCapture holds the text; with 1 the process aborts, so death tests match its stderr.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "log/Debug.h"
#include "log/LogCapture.h"
#include "log/QwExcept.h"

TEST(QwExcept, ReportsAndReturnsWhenNoExitIsAsked) {
    LogCapture log;
    _qwexcept_File = "cm/Queues";
    _qwexcept_Line = 320;
    _qwexcept_Exit = 0;
    qwexcept("Step %s not in group class queue.", "c1.4.0");
    EXPECT_EQ(log.text(), "Internal error at cm/Queues, line 320: Step c1.4.0 not in group class queue.\n");

    // The place set above still serves the second report.
    log.clear();
    qwexcept("Already ended.\n");  // a message's own newline is not doubled
    EXPECT_EQ(log.text(), "Internal error at cm/Queues, line 320: Already ended.\n");
}

TEST(QwExcept, ThePlaceBelongsToTheReportingThread) {
    LogCapture log;
    _qwexcept_File = "mine.cpp";
    _qwexcept_Line = 1;
    _qwexcept_Exit = 0;
    std::thread other([] {
        _qwexcept_File = "theirs.cpp";
        _qwexcept_Line = 2;
        _qwexcept_Exit = 1;
    });
    other.join();
    qwexcept("x");
    EXPECT_EQ(log.text(), "Internal error at mine.cpp, line 1: x\n");
}

TEST(QwExceptDeathTest, ExitRequestedAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            _qwexcept_File = "cm/NegotiatorCmd";
            _qwexcept_Line = 281;
            _qwexcept_Exit = 1;
            qwexcept("InboundScheddTransAction created with qwmachine NULL.");
        },
        "Internal error at cm/NegotiatorCmd, line 281: InboundScheddTransAction created with "
        "qwmachine NULL\\.");
    // The macro fills in the place itself; the pattern stops before the pointers because %p output
    // varies by platform.
    EXPECT_DEATH(QWEXCEPT("Invalid entry to insert_context (%p %p %p).", nullptr, nullptr, nullptr),
                 "qwexcept_test\\.cpp, line [0-9]+: Invalid entry to insert_context");
}

TEST(QwExceptDeathTest, ReferenceCountBelowZeroNamesTheKindAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(refcount_underflow("MACHINE", "node7", -1),
                 "Reference count of MACHINE node7 fell below zero \\(-1\\)");
    // A null name is printed as NULL.
    EXPECT_DEATH(refcount_underflow("STEP", nullptr, -2), "STEP NULL fell below zero \\(-2\\)");
}
