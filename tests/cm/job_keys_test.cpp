// The job-key allocator: issue order, carried keys, duplicates, exhaustion
// and keys from the wire outside the range.
#include <gtest/gtest.h>

#include <vector>

#include "model/JobKeys.h"
#include "log/LogCapture.h"

namespace {

// Shared by all tests and not reset between them, so a test whose result depends on the clock sets
// it before its first create().
long g_now = 0;
long fake_clock() { return g_now; }

class JobKeysTest : public ::testing::Test {
protected:
    // The clock hook is static and outlives each JobKeys object, so TearDown has to clear it.
    void SetUp() override { JobKeys::set_clock(fake_clock); }
    void TearDown() override { JobKeys::set_clock(nullptr); }

    // Distinct step identities; the allocator never dereferences them.
    cmStep* step(int n) { return reinterpret_cast<cmStep*>(static_cast<uintptr_t>(0x1000 + 16 * n)); }
};

TEST_F(JobKeysTest, FirstKeyComesFromTheClockAndLaterKeysAscend) {
    struct Case {
        long clock;
        int32_t first;
    } cases[] = {
        {0, 1},                // masked value 0 is outside the range: key 1
        {0x10, 1},             // bit 4 is masked off: 0 again
        {0x12345, 0x2345},     // 0x12345 & 0xffef
        {0xffef, 65519},       // the top of the range
        {0x7fffffff, 65519},
    };
    for (const Case& c : cases) {
        // A new allocator for each case, because the clock only supplies the first key; later keys
        // follow the last one.
        JobKeys keys;
        g_now = c.clock;
        EXPECT_EQ(keys.create(), c.first) << "clock " << c.clock;
        // 0x2345 is followed by 0x2346, while 65519 is the last key and wraps to 1.
        EXPECT_EQ(keys.create(), c.first == 65519 ? 1 : c.first + 1) << "clock " << c.clock;
    }
}

TEST_F(JobKeysTest, WrapsFrom65519ToOneSkippingHeldKeys) {
    JobKeys keys;
    for (int k = 1; k <= 3; ++k) {
        cmStep* s = step(k);
        ASSERT_EQ(keys.record(s, k, "s"), 1);
    }
    // Recorded after keys 1 to 3 because record() moves the last key. Recorded first, it would
    // leave the last key at 3, and create() would return 4 without wrapping.
    ASSERT_EQ(keys.record(step(9), 65519, "last"), 1);  // last key is now 65519
    EXPECT_EQ(keys.last_key(), 65519);
    EXPECT_EQ(keys.create(), 4);
    EXPECT_EQ(keys.create(), 5);
}

TEST_F(JobKeysTest, CarriedKeyIsHeldAndTheNextIssuedKeyFollowsIt) {
    JobKeys keys;
    // A clock of 100 would give key 100, so the 18 below shows that the carried key 17 replaced
    // the clock as the starting point.
    g_now = 100;
    EXPECT_EQ(keys.record(step(1), 17, "host.1.0"), 1);
    EXPECT_TRUE(keys.held(17));
    EXPECT_EQ(keys.create(), 18);
    // A step without a key is ignored.
    EXPECT_EQ(keys.record(step(2), JobKeys::NO_KEY, "host.2.0"), 0);
    keys.release(step(2), JobKeys::NO_KEY, "host.2.0");
    EXPECT_TRUE(keys.held(17));
}

TEST_F(JobKeysTest, DuplicateKeyIsFreedByItsLastHolderInEitherOrder) {
    for (bool first_gives_back_first : {false, true}) {
        SCOPED_TRACE(first_gives_back_first ? "A first" : "B first");
        JobKeys keys;
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        cmStep* a = step(1);
        cmStep* b = step(2);
        keys.record(a, 17, "A");
        keys.record(b, 17, "B");
        EXPECT_TRUE(log.contains("Job key 17 is assigned to more than one step."));
        EXPECT_TRUE(log.contains("Duplicate count for job key 17 is 2."));
        // The first holder has no duplicate record, but the count includes it: two holders give 1
        // record and a count of 2.
        EXPECT_EQ(keys.duplicate_records(17), 1);
        EXPECT_EQ(keys.duplicate_count(17), 2);

        keys.release(first_gives_back_first ? a : b, 17, "first");
        EXPECT_TRUE(keys.held(17));
        EXPECT_TRUE(log.contains("Duplicate count for job key 17 is reduced to 1."));
        // A has no record to remove, so B's stays when A leaves first; when B leaves first, its
        // record goes with it.
        EXPECT_EQ(keys.duplicate_records(17), first_gives_back_first ? 1 : 0);

        keys.release(first_gives_back_first ? b : a, 17, "second");
        EXPECT_FALSE(keys.held(17));
        EXPECT_EQ(keys.duplicate_records(17), 0);
        EXPECT_TRUE(log.contains("Job key 17 is now available to be reassigned ."));
    }
}

TEST_F(JobKeysTest, ThreeHoldersShareOneCount) {
    JobKeys keys;
    keys.record(step(1), 40, "A");
    keys.record(step(2), 40, "B");
    keys.record(step(3), 40, "C");
    EXPECT_EQ(keys.duplicate_records(40), 2);
    EXPECT_EQ(keys.duplicate_count(40), 3);
    keys.release(step(2), 40, "B");
    EXPECT_EQ(keys.duplicate_records(40), 1);
    EXPECT_EQ(keys.duplicate_count(40), 2);
    // The first holder leaves while C still has a record, so the key must stay held until C
    // releases it.
    keys.release(step(1), 40, "A");
    EXPECT_TRUE(keys.held(40));
    keys.release(step(3), 40, "C");
    EXPECT_FALSE(keys.held(40));
}

TEST_F(JobKeysTest, ExhaustionIsReportedAndAFreedKeyIsIssuedAgain) {
    JobKeys keys;
    // Clock 0 makes the first key 1, so each key equals the loop counter.
    g_now = 0;
    for (int k = 1; k <= JobKeys::LAST_KEY; ++k) ASSERT_EQ(keys.create(), k);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(keys.create(), JobKeys::KEYS_EXHAUSTED);
    EXPECT_TRUE(log.contains("job keys are in use"));
    keys.release(step(1), 30000, "s");
    // The search wraps past 65519 to the single free key, and issuing it holds it again, so the
    // next call is exhausted.
    EXPECT_EQ(keys.create(), 30000);
    EXPECT_EQ(keys.create(), JobKeys::KEYS_EXHAUSTED);
}

TEST_F(JobKeysTest, CarriedKeysOutsideTheRangeAreRefused) {
    JobKeys keys;
    LogCapture log(D_ALWAYS);
    for (int32_t bad : {0, -2, 65520, 70000, 2147483647}) {
        EXPECT_EQ(keys.record(step(1), bad, "wire"), 0) << bad;
        keys.release(step(1), bad, "wire");  // ignored, no crash
    }
    // Ten calls give five messages, one for each bad value.
    EXPECT_EQ(log.count("is outside 1 to 65519"), 5);
    // Refused keys leave the last key at -1, as no key was accepted or issued.
    EXPECT_EQ(keys.last_key(), -1);
}

}  // namespace
