// Helpers shared by the thread tests: a clock that moves only when told to,
// a fixture that installs it, a bounded wait for a condition that another
// thread makes true, and threads that take a lock.
#pragma once

#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "../../support/ManualClock.h"
#include "thread/Semaphore.h"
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

// Starts a thread that takes a lock with `take` and reports when it holds it.
struct Taker {
    std::atomic<bool> holds{false};
    std::thread thread;
    template <class F>
    explicit Taker(F take) : thread([this, take] { take(); holds = true; }) {}
    ~Taker() {
        if (thread.joinable()) thread.join();
    }
};

// Waits until n threads wait for the read/write lock: they are parked on its
// stripe, which a test's few locks have to themselves unless the test makes
// them share one.
inline bool threads_waiting_for(const Semaphore& lock, int n) {
    return eventually([&] { return lock_stripe_parked(lock_stripe(lock)) == n; });
}
