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
    void SetUp() override { Timer::set_clock(&clock_); }
    void TearDown() override { Timer::set_clock(nullptr); }
    ManualClock clock_;
};
