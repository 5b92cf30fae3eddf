// The central manager's readings of the time: every one goes to the clock
// of the state the calling thread works for, bound to the thread
// (TimerClock::Use with cmState::clock()), else to the process's
// (Timer::clock()); so a test or a trace replay that gives a state a clock of
// its own sees that state's times in every record, beside another state on
// another time.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "thread/Timer.h"

namespace cmclock {

// The time of day, as gettimeofday gives it.
inline timeval time_of_day() {
    timeval tv;
    Timer::thread_clock()->time_of_day(&tv);
    return tv;
}

// Whole seconds of the time of day, as the records keep them.
inline int32_t now() { return static_cast<int32_t>(time_of_day().tv_sec); }

}  // namespace cmclock
