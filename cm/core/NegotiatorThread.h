// The negotiator thread's dispatch loop and the application of pending work
// are members of cm (CentralManager.h).  Timing of the loop:
//
// - with nothing requested, a cycle starts Max_CM_cycle_delay seconds after
//   the start of the previous one ("Dispatching event wait timed out.");
// - a post of the dispatch event during that wait applies the pending work
//   at once, but the next cycle starts no sooner than Min_CM_cycle_delay
//   seconds after the end of the previous one, unless interactive steps
//   wait or a fast-path step arrived;
// - with Max_CM_cycle_delay 0 (or below) a cycle runs only when the event
//   is posted.
//
// Time is read from the timers' clock (Timer::clock()), so a test can drive
// the loop with a manual clock.
#pragma once

#include <cstdint>

// Whole seconds of the timers' clock.
int64_t negotiator_now();
