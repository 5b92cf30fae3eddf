// The reservation book as the state's queues call it: a step that enters
// or leaves the queues is bound to or unbound from its reservation.  The
// reservation layer implements it; the state holds it
// (cmState::reservation_book; null: no step is bound).
#pragma once

class cmStep;

class ReservationBook {
public:
    virtual ~ReservationBook() = default;
    virtual void bind_step(cmStep* step) = 0;
    virtual void unbind_step(cmStep* step) = 0;
};
