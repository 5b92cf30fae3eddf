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

#include "thread/Timer.h"

class ManualClock : public TimerClock {
public:
    // Starts at the given time of day (whole seconds).
    explicit ManualClock(std::int64_t seconds = 1700000000) : base_us_(seconds * 1000000) {}

    void time_of_day(timeval* tv) const override {
        const std::int64_t t = base_us_ + elapsed_us_.load();
        tv->tv_sec = static_cast<time_t>(t / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(t % 1000000);
    }
    std::int64_t monotonic_us() const override { return 1000000 + elapsed_us_.load(); }
    void read(timeval* tv, std::int64_t* monotonic) const override {
        const std::int64_t elapsed = elapsed_us_.load();
        const std::int64_t t = base_us_ + elapsed;
        tv->tv_sec = static_cast<time_t>(t / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(t % 1000000);
        *monotonic = 1000000 + elapsed;
    }
    bool manual() const override { return true; }

    // Moves the clock on; returns once every timer that ran out is posted.
    void advance_ms(std::int64_t ms) {
        elapsed_us_ += ms * 1000;
        Timer::clock_changed();
    }
    std::int64_t seconds() const { return (base_us_ + elapsed_us_.load()) / 1000000; }

private:
    const std::int64_t base_us_;
    std::atomic<std::int64_t> elapsed_us_{0};
};

class ManualClockTest : public ::testing::Test {
protected:
    void SetUp() override { Timer::set_clock(&clock_); }
    void TearDown() override { Timer::set_clock(nullptr); }
    ManualClock clock_;
};

// Polls pred until it holds or `ms` of real time have passed.
template <class Pred>
bool eventually(Pred pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
