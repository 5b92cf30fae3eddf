// The reservation book as the state calls it: a step that enters or leaves
// the queues is bound to or unbound from its reservation, and a reservation
// that goes to the remove queue gives back all its steps.  The reservation
// layer implements it; the state holds it (cmState::reservation_book;
// null: no step is bound).
#pragma once

class cmReservation;
class cmStep;

class ReservationBook {
public:
    virtual ~ReservationBook() = default;
    virtual void bind_step(cmStep* step) = 0;
    virtual void unbind_step(cmStep* step) = 0;
    // Unbinds every waiting and running step of the reservation; the
    // waiting ones go back to the cluster's queues.
    virtual void unbind_all_steps(cmReservation* reservation) = 0;
};
