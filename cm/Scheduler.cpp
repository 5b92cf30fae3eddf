/*
 * Gives a scheduler its type and starting values; the initialisation and dispatching bodies are
 * empty, so calling them changes nothing.
 */
#include "Scheduler.h"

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
