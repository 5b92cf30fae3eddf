// The central manager's readings of the time: every one goes to the
// library's clock (Timer::clock()), so a test or a trace replay that installs
// a clock of its own sees the same times in every record.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "thread/Timer.h"

namespace cmclock {

// The time of day, as gettimeofday gives it.
inline timeval time_of_day() {
    timeval tv;
    Timer::clock()->time_of_day(&tv);
    return tv;
}

// Whole seconds of the time of day, as the records keep them.
inline int32_t now() { return static_cast<int32_t>(time_of_day().tv_sec); }

}  // namespace cmclock
