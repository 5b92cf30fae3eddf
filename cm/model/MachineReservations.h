// The reservations of one machine: its reservation path, the values derived
// from it and the questions the scheduler and the reservation code ask of
// the machine (members of cmMachine, declared in cmMachine.h and defined in
// MachineReservations.cpp).
#pragma once

#include <cstdint>

// Whether a step in this state holds machines the way a running step does
// (it has been dispatched and not yet given them back).
bool step_running_like(int32_t state);

// The time at which the current virtual space of the scheduling pass
// begins; the time of day while no pass has filled the space times.
int32_t current_virtual_space_time();

// A count of the changes to what the machines' reservation books say: a
// reservation entering or leaving a machine, moving in time, or changing
// state.  A placement outcome that read the books (the overlap test) stays
// valid while the count is unchanged.
uint64_t reservation_book_changes();
void note_reservation_book_change();
