// A dispatched step's bookkeeping: its wall-clock end times moved and held
// at the 32-bit end, and the oldest protocol version among its machines.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "../support/TestRecordEnv.h"

namespace {

TEST(StepDispatch, EndTimesMoveAndHoldAtTheEnd) {
    struct Case {
        const char* what;
        int32_t end;
        int seconds;
        int32_t want;
    } cases[] = {
        {"later", 1000, 100, 1100},
        {"earlier", 1000, -100, 900},
        {"past the end is held there", INT32_MAX - 50, 100, INT32_MAX},
        {"at the end stays", INT32_MAX, 1, INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep s;
        s.end_time = c.end;
        // The other end time carries the marker 7, so a change to both fields would show; further
        // down the two swap roles.
        s.soft_end_time = 7;
        // For the third row INT32_MAX - 50 + 100 does not fit in 32 bits: the time is held at
        // INT32_MAX instead of wrapping to a negative one.
        s.adj_expected_end_time(c.seconds);
        EXPECT_EQ(s.end_time, c.want);
        EXPECT_EQ(s.soft_end_time, 7) << "only the named end time moves";
        s.soft_end_time = c.end;
        s.end_time = 7;
        s.adj_soft_limit_end_time(c.seconds);
        EXPECT_EQ(s.soft_end_time, c.want);
        EXPECT_EQ(s.end_time, 7);
    }
}

TEST(StepDispatch, OldestVersionIsTheSmallestOfItsMachines) {
    cmMachine* machines[3];
    const int versions[3] = {140, 131, 135};
    for (int i = 0; i < 3; ++i) {
        machines[i] = new cmMachine(record_env());
        machines[i]->init(string(("sd-m" + std::to_string(i)).c_str()));
        machines[i]->get_ref(nullptr);
        machines[i]->setLastKnownVersion(versions[i]);
    }
    cmStep s;
    s.run_mach = new cmMachine*[3];
    s.run_mach_slots = 3;
    for (int i = 0; i < 3; ++i) s.run_mach[i] = machines[i];
    s.run_mach_count = 3;
    // 150 lies above all three versions, so the first update has to lower it to 131, which sits in
    // the middle slot.
    s.oldestProtocolVersion = 150;
    s.updateOldestQWVersion();
    EXPECT_EQ(s.oldestProtocolVersion, 131);
    // Never raised again by newer machines.
    machines[1]->setLastKnownVersion(160);
    // With that machine now at 160 the smallest version is 135, yet the stored 131 stays.
    s.updateOldestQWVersion();
    EXPECT_EQ(s.oldestProtocolVersion, 131);
    // The step outlives the releases below, so its slots are emptied first and it is not destroyed
    // holding pointers to released machines.
    for (int i = 0; i < 3; ++i) s.run_mach[i] = nullptr;
    for (cmMachine* m : machines) m->rel_ref(nullptr);
}

}  // namespace
