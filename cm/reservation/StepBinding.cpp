#include "reservation/StepBinding.h"

void enqueue_step_reservation(cmStep* /*step*/) {}

void dequeue_step_reservation(cmStep* /*step*/) {}

namespace {

class StepBindingBook : public ReservationBook {
public:
    void bind_step(cmStep* step) override { enqueue_step_reservation(step); }
    void unbind_step(cmStep* step) override { dequeue_step_reservation(step); }
};

}  // namespace

ReservationBook& step_binding_book() {
    static StepBindingBook book;
    return book;
}
