// A step's binding to the advance reservation it names.  The step queues
// call enqueue_step_reservation and dequeue_step_reservation for every step
// they file and take off (cmState::enqueue_step, cmState::dequeue_step),
// with "Update Queues" held and the step locked.
//
// A step asks for a reservation with requested_reservation_id; once bound
// the identifier moves to its reservation_id and the reservation lists it.
// A step whose reservation is missing, whose owner may not use it, or whose
// kind (torus or not) differs from it waits on the state's orphanpath
// (an idle queued one is made NotQueued) until the reservation is entered
// (enqueue_reservation adopts it).
#pragma once

#include "state/ports/ReservationBook.h"

class cmReservation;
class cmState;
class cmStep;

void enqueue_step_reservation(cmState& state, cmStep* step);
void dequeue_step_reservation(cmState& state, cmStep* step);
// Drops the step's request and binding (the caller has taken the step off
// the queues and re-queues it afterwards).
void unbind_step(cmState& state, cmStep* step);
// Unbinds every step of the reservation: the waiting ones go back to the
// cluster's queues, each step's scheduling daemon is told.
void unbind_all_steps(cmState& state, cmReservation* reservation);
// The step's binding to its scheduling daemon.
void sendJobBindInfo(cmState& state, cmStep* step);

// The state's reservation book over these (cmState::reservation_book).
ReservationBook& step_binding_book(cmState& state);
