#include "Scheduler.h"

#include "cmState.h"
#include "cmStep.h"
#include "log/Debug.h"
#include "model/StepVars.h"

JobStartPreemptCollection* JobStartPreemptCollection::me = nullptr;

Scheduler::Scheduler(int32_t type)
    : type_(type),
      bitmap_length_(32),
      bitmap_refresh_(1),
      field4_(0),
      field5_(0),
      available_(ResourceAmount<int>::AMOUNT_AVAILABLE) {
    (void)field4_;
    (void)field5_;
}

Scheduler::~Scheduler() = default;

void Scheduler::scheduler_init() {}

void Scheduler::do_dispatching() {}

void HoldandDefer::do_dispatching() {
    if (cmState::thecm) cmState::thecm->do_negotiations();
}

void Scheduler::manage_wallclockqueue(cmStep* s) {
    cmState* c = cmState::thecm;
    StepVars* v = s ? s->stepVars() : nullptr;
    if (!c || !v) return;
    const bool file = s->state == Step::PENDING || s->state == Step::RUNNING;
    const bool unfile = s->state == Step::IDLE || s->state == Step::COMPLETED || s->state == Step::REMOVED;
    if (!file && !unfile) return;
    // A step whose end time is not known (0) is not filed: its limit would
    // seem to have run out at once, and the node would end it.
    if (v->wallClockLimit.hard != QW_LIMIT_NOT_SPECIFIED) {
        if (file) {
            if (s->end_time > 0 && c->wallclockhardqueue.enqueue(s))
                dprintfx(D_NEGOTIATE,
                         "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
                         s->id().chars(), s->end_time);
        } else if (c->wallclockhardqueue.dequeue(s)) {
            dprintfx(D_NEGOTIATE, "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n",
                     s->id().chars());
        }
    }
    if (v->wallClockLimit.soft != QW_LIMIT_NOT_SPECIFIED) {
        if (file) {
            if (s->soft_end_time > 0 && c->wallclocksoftqueue.enqueue(s))
                dprintfx(D_NEGOTIATE, "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
                         s->id().chars(), s->soft_end_time);
        } else if (c->wallclocksoftqueue.dequeue(s)) {
            dprintfx(D_NEGOTIATE, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n",
                     s->id().chars());
        }
    }
}
