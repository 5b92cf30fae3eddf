/*
 * Applies a checkpoint update to the step it names. do_command decodes the record, copies it into
 * a CmCkptUpdateData, finds the step by its id and runs processData on it with the queues locked
 * first and the step's write lock inside them. The overrides change the wall-clock queues and the
 * step's end times, which is what both locks protect.
 */
#include "nodes/CkptUpdate.h"

#include "core/CentralManager.h"
#include "log/Debug.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "state/cmState.h"
#include "stream/NetStream.h"

namespace {

const char* const kDoCommand = "virtual void CmCkptUpdateInboundTransaction::do_command()";

void lock_step_write(cmStep* step) {
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", kDoCommand, 1,
             step->id().chars(), step->stepLock().internal()->value());
    step->stepLock().p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", kDoCommand, step->stepLock().internal()->value());
}

void unlock_step(cmStep* step) {
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", kDoCommand, 1, step->id().chars(),
             step->stepLock().internal()->value());
    step->stepLock().v();
}

}  // namespace

int CmCkptUpdateData::processCkptStart(Step* s) {
    const int rc = CkptUpdateData::processCkptStart(s);
    cmState* c = cmState::thecm;
    // The base has already run and its result is returned either way; a null step or state just
    // leaves the queues as they are.
    if (c && s) {
        auto* step = static_cast<cmStep*>(s);
        // Neither limit may run out while the checkpoint is taken.
        c->wallclockhardqueue.dequeue(step);
        c->wallclocksoftqueue.dequeue(step);
    }
    return rc;
}

int CmCkptUpdateData::processCkptEnd(Step* s) {
    const int rc = CkptUpdateData::processCkptEnd(s);
    cmState* c = cmState::thecm;
    if (!s) return rc;
    auto* step = static_cast<cmStep*>(s);
    // Subtracting in 64 bits keeps the difference from wrapping. With value 1000 and endTime 1060,
    // d is 60 and both end times move on by 60 seconds; a d of 3000000000 is cut to 2147483647,
    // the largest int.
    const int64_t d = static_cast<int64_t>(endTime) - static_cast<int64_t>(value);
    if (d > 0) {
        const int seconds = d > 0x7fffffff ? 0x7fffffff : static_cast<int>(d);
        step->adj_expected_end_time(seconds);
        step->adj_soft_limit_end_time(seconds);
    }
    // Needed even when d is 0 or below: processCkptStart took the step off both queues, and
    // without this call its limits would stay unwatched.
    if (c) c->manage_wallclock(step);
    return rc;
}

void CmCkptUpdateInboundTransaction::log_trans_start() {
    InboundTransAction::log_trans_start();
    cmState* c = cmState::thecm;
    Machine* m = c && is_machine(machine()) ? c->env().machines->get(machine()->name().chars()) : nullptr;
    if (cmMachine* cmm = dynamic_cast<cmMachine*>(m)) {
        if (!cmm->schedd_fenced) cmm->schedd_up(*c);
    }
    // Gives back the reference that came with the lookup, whether or not the cast to cmMachine
    // succeeded.
    if (m) m->rel_ref("virtual void CmCkptUpdateInboundTransaction::log_trans_start()");
}

void CmCkptUpdateInboundTransaction::do_command() {
    auto* update = new CmCkptUpdateData;
    update->get_ref(kDoCommand);
    QwStream& s = *stream();
    s.decode();
    Element* e = nullptr;
    CkptUpdateData* received = nullptr;
    if (Element::route_decode(s, e)) received = dynamic_cast<CkptUpdateData*>(e);
    if (!received) {
        Element::discard(e);
        set_status(0);
        update->rel_ref(kDoCommand);
        return;
    }
    s.skiprecord();
    // The decoded object is known just as a CkptUpdateData; copying it into update lets
    // processData reach the overrides above.
    update->assign(*received);
    Element::discard(e);
    cm* c = cm::thecm;
    cmStep* step = nullptr;
    if (c) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", kDoCommand);
        string id = update->stepId;
        step = c->global_steppath.find(&id);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", kDoCommand);
    }
    dprintfx(D_PERF, "@@@ CkptUpdate machine %s\n", update->stepId.chars());
    if (step) {
        lock_queues(*c, "CmCkptUpdate::do_command");
        lock_step_write(step);
        update->processData(step);
        unlock_step(step);
        unlock_queues(*c, "CmCkptUpdate::do_command");
        step->rel_ref(kDoCommand);
    }
    update->rel_ref(kDoCommand);
}
