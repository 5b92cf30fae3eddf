// An outbound side for tests: installed for its lifetime (the one it
// replaced comes back after), each output calls the function the test set
// for it and is dropped while none is set.
#pragma once

#include <functional>

#include "Outbound.h"

class OutboundRecorder : public cmOutbound {
public:
    OutboundRecorder() : saved_(set_outbound(this)) {}
    ~OutboundRecorder() override { set_outbound(saved_); }
    OutboundRecorder(const OutboundRecorder&) = delete;
    OutboundRecorder& operator=(const OutboundRecorder&) = delete;

    std::function<int(cmStep*, Machine*)> on_not_run;
    std::function<int(cmMachine*, cmStep*)> on_preempt;
    std::function<void(cmReservation*)> on_reservation_data;
    std::function<void(Reservation*)> on_reservation_remove;

    int not_run(cmStep* step, Machine* schedd) override { return on_not_run ? on_not_run(step, schedd) : 0; }
    int preempt(cmMachine* schedd, cmStep* step) override { return on_preempt ? on_preempt(schedd, step) : 0; }
    void reservation_data(cmReservation* r) override {
        if (on_reservation_data) on_reservation_data(r);
    }
    void reservation_remove(Reservation* r) override {
        if (on_reservation_remove) on_reservation_remove(r);
    }

private:
    cmOutbound* saved_;
};
