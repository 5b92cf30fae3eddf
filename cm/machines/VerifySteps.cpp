// Steps that a returning scheduling daemon no longer reports: the marks
// made when the full job list was asked for are collected once the list has
// been entered, and every step still marked is terminated.
#include <ctime>

#include "state/cmState.h"
#include "state/RecordEnv.h"
#include "sched/Scheduler.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "thread/LockTrace.h"
#include "util/SimpleVector.h"

void cmMachine::add_verify_steps(cmStep* step, void* list, void* b) {
    if (!step || !list || b) {
        _qwexcept_File = "cmMachine";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid entry to add_verify_steps (%p %p %p).", static_cast<void*>(step), list, b);
        return;
    }
    step->contextLock();
    if (step->step_flags & cmStep::SF_VERIFY) {
        step->get_ref("static void cmMachine::add_verify_steps(cmStep*, void*, void*)");
        static_cast<SimpleVector<cmStep*>*>(list)->insert(step);
    }
    step->contextUnLock();
}

void cmMachine::verify_steps() {
    static const char* const fn = "void cmMachine::verify_steps()";
    // Collected first, each with a reference: terminating a step takes it
    // out of schedd_steppath, whose lock is not held past the scan.
    SimpleVector<cmStep*> marked(0, 5);
    schedd_steppath.scan(&cmMachine::add_verify_steps, &marked, nullptr);

    JobStartPreemptCollection* coordinator = nullptr;
    if (active_scheduler_type() == Scheduler::BACKFILL) {
        if (!JobStartPreemptCollection::me) JobStartPreemptCollection::me = new JobStartPreemptCollection();
        coordinator = JobStartPreemptCollection::me;
        write_lock(coordinator->lock, fn, "JobStartPreemptCollection");
    }
    cmState* c = cmState::thecm;
    for (int i = 0; i < marked.size(); ++i) {
        cmStep* s = marked[i];
        s->contextLock();
        if (s->step_flags & cmStep::SF_VERIFY) {
            if (c) c->dequeue_step(s);
            s->change_state(Step::TERMINATED);
            StartingPosition position;
            if (coordinator) position = coordinator->terminateSuccessEventHandler(s);
            if (c) c->enqueue_step(s);
            if (coordinator) coordinator->postTerminateSuccessEventHandler(s, position);
        }
        s->contextUnLock();
        s->rel_ref("static void cmMachine::add_verify_steps(cmStep*, void*, void*)");
    }
    if (coordinator) release_lock(coordinator->lock, fn, "JobStartPreemptCollection");

    MachineLockGuard hold(this, fn);
    clear_flag(SEND_ALL_ACTIVE);
}
