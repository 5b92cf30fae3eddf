// Collecting steps from the queues of the central manager for a filter, and
// processing what was collected.  Every collected entry carries one
// reference, which the caller gives back (process_step_list does).  A step
// met in several trees is collected once per tree.
#include "state/StepScans.h"

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/ScanSteps.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "thread/LockTrace.h"
#include "index/BTree.h"
#include "util/SimpleVector.h"

bool machine_in_current_config(cmMachine* machine, const char* who) {
    if (!machine) return false;
    // The lookup gives a referenced stanza, so the answer is read before the release. A machine
    // with no stanza is not current.
    QwConfig* stanza = machine->config().stanza(machine->name(), QW_MACHINE_STANZA);
    const bool current = stanza && stanza->isCurrent();
    if (stanza) stanza->rel_ref(who);
    return current;
}

// The queue lock is held across the whole collection, so the trees are read as one picture. Within
// it each machine is locked in turn.
void cmState::scan_steps(Vector<cmStep*>* list, ScanSteps* filter) {
    static const char* const who = "void cm::scan_steps(Vector<cmStep*>*, ScanSteps*)";
    static const char* const label = "scan_steps - all";
    lock_queues(*this, label);

    // The machines' running and pending steps, one machine at a time.
    env().machines->for_each_by_name(who, [&](Machine* e) {
        // A Machine that is not a cmMachine becomes null here, and the test on the next line turns
        // null away.
        cmMachine* m = dynamic_cast<cmMachine*>(e);
        if (!machine_in_current_config(m, who)) return;
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", who, m->name().chars());
        // One hold of the machine's lock covers both of its trees.
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", who, m->name().chars());
        m->running_steppath.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, list, filter); });
        m->pending_steppath.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, list, filter); });
        m->machine_lock.v();
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, m->name().chars());
    });

    env().classpath.scan(&ClassRec::scan, list, filter);
    dprintfx(D_LOCKING, " LOCK: classpath released for scan_steps - all\n");

    // The queue's scan takes a plain function, so the lambda cannot capture; the list and the
    // filter reach it through this struct, which outlives the call.
    struct Args {
        Vector<cmStep*>* list;
        ScanSteps* filter;
    } args{list, filter};
    deferredqueue.scan(
        [](Context* record, void* a, void*) {
            auto* p = static_cast<Args*>(a);
            if (cmStep* s = dynamic_cast<cmStep*>(record)) ScanSteps::update_step_list(s, p->list, p->filter);
        },
        &args, nullptr);
    dprintfx(D_LOCKING, " LOCK: deferred released for scan_steps - all\n");

    holdpath.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, list, filter); });
    completedpath.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, list, filter); });
    unlock_queues(*this, label);
}

void cmState::scan_steps(Vector<cmStep*>* list, cmMachine* schedd, ScanSteps* filter) {
    // With any argument null nothing is collected and the list stays as it was.
    if (!list || !schedd || !filter) return;
    struct Args {
        Vector<cmStep*>* list;
        ScanSteps* filter;
    } args{list, filter};
    // The index's own scan holds its lock exclusively.
    schedd->schedd_steppath.scan(
        [](cmStep* s, void* a, void*) {
            auto* p = static_cast<Args*>(a);
            ScanSteps::update_step_list(s, p->list, p->filter);
        },
        &args, nullptr);
}

void ScanSteps::process_step_list(Vector<cmStep*>* list) {
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        // The state is looked at now, not when the step was collected, so a step terminated in the
        // meantime is passed over.
        if (check_step(s) && s->state != Step::TERMINATED) process_step(s);
        // Released whether or not the step was processed. The label is that of update_step_list,
        // which took the reference, so the trace pairs the two.
        s->rel_ref("static int ScanSteps::update_step_list(cmStep*, Vector<cmStep*>*, ScanSteps*)");
    }
    // The pointers no longer hold references; emptying the list keeps them from being used or
    // released a second time.
    list->clear();
}
