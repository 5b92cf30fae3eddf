// A step's binding to the advance reservation it names.  The step queues
// call these for every step they file and take off (cmState::enqueue_step,
// cmState::dequeue_step), with "Update Queues" held and the step locked.
#pragma once

#include "state/ports/ReservationBook.h"

class cmStep;

// Binds a step that names a reservation to it, or files it on the orphan
// queue when the reservation cannot take it.  The binding itself is not
// built yet: every step is filed as if it named none.
void enqueue_step_reservation(cmStep* step);
// Undoes what enqueue_step_reservation did for the step.
void dequeue_step_reservation(cmStep* step);

// The state's reservation book over these (cmState::reservation_book).
ReservationBook& step_binding_book();
