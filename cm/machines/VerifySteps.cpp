// Steps that a returning scheduling daemon no longer reports: the marks
// made when the full job list was asked for are collected once the list has
// been entered, and every step still marked is terminated.
#include <ctime>

#include "state/cmState.h"
#include "model/RecordEnv.h"
#include "state/ports/SchedulerPort.h"
#include "state/ports/StartCoordinator.h"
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

void cmMachine::verify_steps(cmState& state) {
    static const char* const fn = "void cmMachine::verify_steps()";
    // Collected first, each with a reference: terminating a step takes it
    // out of schedd_steppath, whose lock is not held past the scan.
    SimpleVector<cmStep*> marked(0, 5);
    schedd_steppath.scan(&cmMachine::add_verify_steps, &marked, nullptr);

    StartCoordinator* coordinator =
        state.scheduler_type() == SchedulerPort::BACKFILL ? state.start_coordinator : nullptr;
    if (coordinator) coordinator->lock(fn);
    cmState* c = &state;
    for (int i = 0; i < marked.size(); ++i) {
        cmStep* s = marked[i];
        s->contextLock();
        if (s->step_flags & cmStep::SF_VERIFY) {
            c->dequeue_step(s);
            s->change_state(Step::TERMINATED);
            if (coordinator)
                coordinator->step_ended(s, [c, s] { c->enqueue_step(s); });
            else
                c->enqueue_step(s);
        }
        s->contextUnLock();
        s->rel_ref("static void cmMachine::add_verify_steps(cmStep*, void*, void*)");
    }
    if (coordinator) coordinator->unlock(fn);

    MachineLockGuard hold(this, fn);
    clear_flag(SEND_ALL_ACTIVE);
}
