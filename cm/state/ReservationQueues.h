// The four timed queues of an advance reservation's time line:
//
//   setup queue   due at the setup time: WAITING -> SETUP, onto the start queue
//   start queue   due at the start time: SETUP -> ACTIVE, onto the end queue
//                 and into the active reservations; asks for a cycle
//   end queue     due at start plus duration: ACTIVE -> COMPLETE, off the
//                 active reservations, onto the remove queue
//   remove queue  due the remove-completed interval after the actual end:
//                 the remove order goes to the scheduling daemon
//
// A reservation that is CANCEL or COMPLETE when the setup, start or end
// queue falls due only leaves that queue.  Putting a reservation on the
// remove queue records its actual end and frees its steps and machines.
// Each process runs under "Update Queues" and holds a reference on the
// reservation meanwhile; the queues hold none.
#pragma once

#include "state/StateOwned.h"
#include "thread/Timer.h"

class Context;

class ReservationSetupQueue : public TimeDelayQueue, public StateOwned {
public:
    explicit ReservationSetupQueue(Compare compare);
    ~ReservationSetupQueue() override;
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* reservation) override;
    int process(Context* reservation) override;
};

class ReservationStartQueue : public TimeDelayQueue, public StateOwned {
public:
    explicit ReservationStartQueue(Compare compare);
    ~ReservationStartQueue() override;
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* reservation) override;
    int process(Context* reservation) override;
};

class ReservationEndQueue : public TimeDelayQueue, public StateOwned {
public:
    explicit ReservationEndQueue(Compare compare);
    ~ReservationEndQueue() override;
    // A run of the queue holds the configuration shared: an ended
    // reservation goes to the remove queue, whose time stamp is configured.
    void IntervalAction() override;
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* reservation) override;
    int process(Context* reservation) override;
};

class ReservationRemoveQueue : public TimeDelayQueue, public StateOwned {
public:
    explicit ReservationRemoveQueue(Compare compare);
    ~ReservationRemoveQueue() override;
    // Runs inside the enqueuer's "Update Queues".
    void set_timestamp(Context* reservation) override;
    int get_timestamp(Context* reservation) override;
    int process(Context* reservation) override;
};
