// Helpers shared by the thread tests: a clock that moves only when told to,
// a fixture that installs it, and a bounded wait for a condition that
// another thread makes true.
#pragma once

#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "../../support/ManualClock.h"
#include "thread/Timer.h"

using qwtest::ManualClock;
using qwtest::eventually;

class ManualClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        Timer::set_clock(&clock_);
        armed_at_start_ = Timer::armed_count();
    }
    void TearDown() override { Timer::set_clock(nullptr); }
    // Waits until `n` more timers are armed than when the test started: a
    // timer another thread arms counts its time from the clock as it was
    // then, so the test moves the clock only once it is in place.
    bool timers_armed(int n = 1) {
        return eventually([&] { return Timer::armed_count() >= armed_at_start_ + n; });
    }
    ManualClock clock_;

private:
    int armed_at_start_ = 0;
};
