// A timer clock that moves only when the test moves it, and a bounded wait
// for a condition that another thread makes true.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "thread/Timer.h"

namespace qwtest {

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

    // Moves the clock on by ms, or to the time of day `seconds`; returns
    // once every timer that ran out is posted.
    void advance_ms(std::int64_t ms) {
        elapsed_us_ += ms * 1000;
        Timer::clock_changed();
    }
    void advance_to(std::int64_t seconds) {
        elapsed_us_ = seconds * 1000000 - base_us_;
        Timer::clock_changed();
    }
    std::int64_t seconds() const { return (base_us_ + elapsed_us_.load()) / 1000000; }

private:
    const std::int64_t base_us_;
    std::atomic<std::int64_t> elapsed_us_{0};
};

// Polls pred until it holds or `ms` of real time have passed (generous by
// default: the suite runs loaded and in parallel); the last look is taken
// at the deadline.
template <class Pred>
bool eventually(Pred pred, int ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace qwtest
