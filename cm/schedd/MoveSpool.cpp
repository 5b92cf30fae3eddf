/*
 * Handles a scheduling daemon's report that it took over a job from another daemon's spool.
 * do_command reads three strings from the stream, hands them to move_job and sends back the
 * integer it returns. move_job checks the fence state of both machines first, then locks the
 * queues and looks up the job. Each step it finds is taken off its queues, given the new machine
 * and queued again. The queue lock is taken before a step's context lock, and a refusal leaves the
 * job as it was.
 */
#include "schedd/MoveSpool.h"

#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "state/UserQueues.h"
#include "log/Debug.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

const char* const kWho = "MoveSpoolJobsInboundTransaction::do_command";

// The machine record of host with a reference, or null: a machine of the
// configuration counts as known even before its daemons were heard from, so
// that a fenced machine is seen as fenced after a restart too.
cmMachine* machine_of(RecordEnv& env, const string& host) {
    // An empty host name gives null without a lookup. A record that is returned has to be given
    // back with rel_ref.
    return host.empty() ? nullptr : cmMachine::known_or_configured(env, host);
}

// Takes the step off the user's and group's class trees; answers whether
// it was on them (a step that has finished is on none, and is not filed
// again).
bool leave_class_trees(cmStep* s) {
    AuxClassRec* uc = s->uclass_rec;
    AuxClassRec* gc = s->gclass_rec;
    // A null class record counts as not being on that side. The test stops at the first queue that
    // held the step, so notqueued is tried only when queue did not have it.
    const bool in_user = uc && (uc->queue.remove(s) || uc->notqueued.remove(s));
    const bool in_group = gc && (gc->queue.remove(s) || gc->notqueued.remove(s));
    if (in_user != in_group)
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Step %s was in only one of its user and group class queues.\n",
                 s->id().chars());
    // Being on one side only is logged but still answers true, so move_job files the step again.
    return in_user || in_group;
}

}  // namespace

int32_t MoveSpoolJobsInboundTransaction::move_job(const string& job_id, const string& orig_schedd_host,
                                                 const string& schedd_host) {
    cm& c = *cm::thecm;
    // Only an old machine that is known and not fenced stops the move here. An empty or unknown
    // old host passes, and the checks go on with the new one.
    if (cmMachine* orig = machine_of(c.env(), orig_schedd_host)) {
        // The flag is copied first because the record may not be used after rel_ref.
        const bool fenced = orig->schedd_fenced != 0;
        if (!fenced) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", kWho,
                     orig_schedd_host.chars());
            dprintfx(D_JOB, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", kWho, 4);
        }
        orig->rel_ref(kWho);
        if (!fenced) return 4;
    }
    // This reference is held through the whole move, so every return after the null check has to
    // release it.
    cmMachine* target = machine_of(c.env(), schedd_host);
    if (!target) {
        dprintfx(D_JOB, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 schedd_host.chars());
        return 3;
    }
    if (target->schedd_fenced) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", kWho, schedd_host.chars());
        dprintfx(D_JOB, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", kWho, 5);
        target->rel_ref(kWho);
        return 5;
    }
    int32_t ack = 1;
    lock_queues(c, "MoveSpoolJobsInboundCommand::do_command");
    string key = job_id;
    cmJob* job = c.jobpath.find(&key);
    if (!job) {
        dprintfx(D_JOB, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", job_id.chars());
        ack = 2;
    } else {
        job->scheddHost = schedd_host;
        UiList<JobStep>::cursor_t cur = nullptr;
        for (JobStep* js = job->steps().list().next(cur); js; js = job->steps().list().next(cur)) {
            string id = js->id();
            cmStep* s = c.global_steppath.find(&id);
            // A step missing from global_steppath is skipped, and the answer stays 1.
            if (!s) continue;
            s->contextLock();
            c.dequeue_step(s);
            // This must come before schedd_machine changes, because the old machine's step path is
            // reached through that pointer.
            if (cmMachine* old = dynamic_cast<cmMachine*>(s->schedd_machine)) old->schedd_steppath.dequeue(s);
            const bool filed = leave_class_trees(s);
            // add_to_user counts a queued step in again.
            if (s->step_flags & cmStep::QUEUED_STEP) c.unqueue_step(s);
            // The step holds its own reference on its machine, so the old one is released and a
            // new one taken. If both are the same machine, the reference from machine_of keeps it
            // alive in between.
            if (s->schedd_machine) s->schedd_machine->rel_ref(kWho);
            target->get_ref(kWho);
            s->schedd_machine = target;
            s->_flags &= ~cmStep::SCHEDD_DOWN_MARK;
            target->schedd_steppath.enqueue(s, s);
            if (filed) add_to_user(c, s);
            c.enqueue_step(s);
            s->contextUnLock();
            // Gives back the reference that came with global_steppath.find; the job's is released
            // after the loop.
            s->rel_ref(kWho);
        }
        job->rel_ref(kWho);
    }
    target->rel_ref(kWho);
    unlock_queues(c, "MoveSpoolJobsInboundTransaction::do_command");
    return ack;
}

void MoveSpoolJobsInboundTransaction::do_command() {
    static const char* const op = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    const char* peer = is_machine(machine_) ? machine_->name().chars() : "unknown";
    dprintfx(D_JOB, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", peer);
    dprintfx(D_PERF, "@@@ MoveSpoolJobsCmd machine %s\n", peer);
    stream_->decode();
    string job_id, orig_schedd_host, schedd_host;
    // The strings are read in a fixed order: job, old host, new host. A failed read ends the
    // command with no answer sent.
    if (!(status_ = stream_->route(job_id))) {
        dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", op);
        return;
    }
    if (!(status_ = stream_->route(orig_schedd_host))) {
        dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", op);
        return;
    }
    if (!(status_ = stream_->route(schedd_host))) {
        dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", op);
        return;
    }
    // Without a central manager object the answer is 3, the same as for an unknown new host.
    int32_t ack = cm::thecm ? move_job(job_id, orig_schedd_host, schedd_host) : 3;
    stream_->encode();
    // From here status_ tells whether the answer went out, not what it was: a refusal with 4 that
    // is sent properly still counts as success.
    status_ = xdr_int(stream_->xdrs(), &ack);
    if (status_) {
        status_ = stream_->endofrecord(1);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", stream_->get_fd());
    }
}
