/*
 * Chooses who makes a new job, step or machine: the new_ methods ask current() and fall back to a
 * static hook, answering null when that is unset too. Use objects nest by saving the thread's
 * previous pointer, so they must end in reverse order. Neither pointer owns its makers.
 */
#include "model/RecordMakers.h"

#include <atomic>

#include "model/Machine.h"
#include "model/Step.h"

namespace {

thread_local RecordMakers* bound_makers = nullptr;
std::atomic<RecordMakers*> installed_makers{nullptr};

}  // namespace

RecordMakers::Use::Use(RecordMakers& makers) : previous_(bound_makers) { bound_makers = &makers; }

RecordMakers::Use::~Use() { bound_makers = previous_; }

void RecordMakers::install(RecordMakers* makers) { installed_makers.store(makers, std::memory_order_release); }

void RecordMakers::uninstall(RecordMakers* makers) {
    RecordMakers* expected = makers;
    // Clears the pointer only while it still holds makers, so a later owner's installation
    // survives.
    installed_makers.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

RecordMakers* RecordMakers::current() {
    if (bound_makers) return bound_makers;
    return installed_makers.load(std::memory_order_acquire);
}

Step* RecordMakers::new_step() {
    if (RecordMakers* m = current()) return m->make_step();
    Step* (*hook)() = Step::_allocFcn;
    return hook ? hook() : nullptr;
}

Job* RecordMakers::new_job() {
    if (RecordMakers* m = current()) return m->make_job();
    Job* (*hook)() = Job::_allocFcn;
    return hook ? hook() : nullptr;
}

Machine* RecordMakers::new_machine() {
    if (RecordMakers* m = current()) return m->make_machine();
    Machine* (*hook)() = Machine::_allocFcn;
    return hook ? hook() : nullptr;
}
