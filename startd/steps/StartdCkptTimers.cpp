#include "steps/StartdCkptTimers.h"

#include <cstring>
#include <ctime>

#include "steps/StartdNode.h"
#include "steps/StartdCheckpoint.h"
#include "steps/StartdJob.h"
#include "steps/StartdStep.h"
#include "config/Keywords.h"
#include "log/Debug.h"
#include "model/CkptRecords.h"
#include "trans/MachineQueue.h"

namespace {

int32_t now32() { return static_cast<int32_t>(std::time(nullptr)); }

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v & 0xffffffffu)); }

StartdStep* step_of(Context* job) { return first_step(dynamic_cast<Job*>(job)); }

bool is_interval_step(StartdStep& step) {
    StepVars* v = step.stepVars();
    return v && v->checkpoint == StepVars::CHECKPOINT_INTERVAL;
}

void interval_bounds(int32_t& minimum, int32_t& maximum) {
    minimum = 900;
    maximum = 7200;
    if (StartdNode* d = StartdNode::theNode)
        if (QwCluster* c = d->cluster()) {
            minimum = c->min_ckpt_interval;
            maximum = c->max_ckpt_interval;
        }
}

// The steps' checkpoint time limits from their settings.
void limits_from_settings(StartdStep& step) {
    if (StepVars* v = step.stepVars()) {
        step.ckpt_limits.hard = v->ckptTimeLimit.hard;
        step.ckpt_limits.soft = v->ckptTimeLimit.soft;
    }
}

int compare_due(StartdStep* a, StartdStep* b, int32_t da, int32_t db) {
    if (da < db) return -1;
    if (da > db) return 1;
    const int c = std::strcmp(a ? a->id().chars() : "", b ? b->id().chars() : "");
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

template <int32_t CheckpointLimits::*Due>
int compare_on(void* a, void* b) {
    StartdStep* sa = step_of(static_cast<Context*>(a));
    StartdStep* sb = step_of(static_cast<Context*>(b));
    return compare_due(sa, sb, sa ? sa->ckpt_limits.*Due : 0, sb ? sb->ckpt_limits.*Due : 0);
}

// A checkpoint time limit fell due: the step's limit enforcement, kind 4
// (hard) or 5 (soft).
// A queued job carries a reference of the queue's, given back when it
// leaves; a job's due time is changed only while it is off its queue (the
// queue's order reads it).
void ckpt_queue_add(TimeDelayQueue& queue, Job* job) {
    if (!job) return;
    job->get_ref("ckpt queue");
    if (!queue.enqueue(job)) job->rel_ref("ckpt queue");
}

void ckpt_queue_remove(TimeDelayQueue& queue, Job* job) {
    if (job && queue.dequeue(job)) job->rel_ref("ckpt queue");
}

void limit_reached(TimeDelayQueue& queue, Context* job, int kind, const char* who) {
    StartdStep* step = step_of(job);
    step_job_get_ref(step, who, __LINE__);
    ckpt_queue_remove(queue, dynamic_cast<Job*>(job));
    if (step) {
        QwLimit limit(QW_LIMIT_CKPT_TIME);
        step->lockStep();
        limit.hard = step->ckpt_limits.hard;
        limit.soft = step->ckpt_limits.soft;
        const int64_t value = static_cast<int64_t>(low32(kind == 4 ? limit.hard : limit.soft));
        step->redline_cpu(kind, string("CHECKPOINT TIME"), value, limit);
        step->unlockStep();
    }
    step_job_rel_ref(step, who, __LINE__);
}

}  // namespace

int32_t ckpt_due_time(int32_t now, int32_t seconds) {
    const int64_t due = static_cast<int64_t>(now) + seconds;
    if (due < now || due > 0x7fffffff) return 0x7fffffff;
    return static_cast<int32_t>(due);
}

int32_t next_ckpt_interval(int32_t current, int32_t minimum, int32_t maximum) {
    int64_t next = current == 0 ? minimum : static_cast<int64_t>(current) * 2;
    // A doubling past the 32-bit range lands on the maximum, as does a
    // minimum above the maximum.
    if (next > 0x7fffffff) next = static_cast<int32_t>(static_cast<uint32_t>(next));
    if (next > maximum || next < minimum) next = maximum;
    return static_cast<int32_t>(next);
}

int ckptHardDateCompare(void* a, void* b) { return compare_on<&CheckpointLimits::hardDue>(a, b); }
int ckptSoftDateCompare(void* a, void* b) { return compare_on<&CheckpointLimits::softDue>(a, b); }
int ckptIntervalCompare(void* a, void* b) { return compare_on<&CheckpointLimits::intervalDue>(a, b); }

CkptHardLimitQueue::CkptHardLimitQueue() : TimeDelayQueue(&ckptHardDateCompare) {}
CkptSoftLimitQueue::CkptSoftLimitQueue() : TimeDelayQueue(&ckptSoftDateCompare) {}
CkptIntervalQueue::CkptIntervalQueue() : TimeDelayQueue(&ckptIntervalCompare) {}

int CkptHardLimitQueue::get_timestamp(Context* job) {
    StartdStep* s = step_of(job);
    return s ? s->ckpt_limits.hardDue : 0;
}

int CkptSoftLimitQueue::get_timestamp(Context* job) {
    StartdStep* s = step_of(job);
    return s ? s->ckpt_limits.softDue : 0;
}

int CkptIntervalQueue::get_timestamp(Context* job) {
    StartdStep* s = step_of(job);
    return s ? s->ckpt_limits.intervalDue : 0;
}

int CkptHardLimitQueue::process(Context* job) {
    limit_reached(*this, job, 4, "virtual int CkptHardLimitQueue::process(Context*)");
    return 0;
}

int CkptSoftLimitQueue::process(Context* job) {
    limit_reached(*this, job, 5, "virtual int CkptSoftLimitQueue::process(Context*)");
    return 0;
}

int CkptIntervalQueue::process(Context* job) {
    static const char* const who = "virtual int CkptIntervalQueue::process(Context*)";
    StartdStep* step = step_of(job);
    step_job_get_ref(step, who, __LINE__);
    if (!step) {
        ckpt_queue_remove(*this, dynamic_cast<Job*>(job));
        return 0;
    }
    step->lockStep();
    ckpt_queue_remove(*this, step->job());
    dprintfx(D_CKPT, "Checkpoint interval occured for step %s.\n", step->id().chars());
    if (step->extrasView().ckptInProgress == 1) {
        dprintfx(D_CKPT, "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n",
                 step->id().chars());
        step->unlockStep();
        step_job_rel_ref(step, who, __LINE__);
        return 0;
    }
    step->extras().ckptInProgress = 1;
    limits_from_settings(*step);
    auto* order = new CkptOrderParms;
    order->get_ref(who);
    order->stepId = step->id();
    order->kind = CkptOrderParms::KIND_CKPT;
    if (StartdNode* d = StartdNode::theNode) order->reportHost = step->job() ? step->job()->scheddHost : d->myHostName();
    auto* t = new CkptOrderOutboundTransaction(step, order);
    order->rel_ref(who);
    step->unlockStep();
    // Queued without the step lock: an order that cannot be queued is
    // reported failed at once, which takes the lock.
    if (MachineQueue* q = step->unixStreamQueue()) {
        q->enQueue(t, nullptr);
    } else {
        t->get_ref(nullptr);
        t->cancel();
        t->rel_ref(nullptr);
    }
    step_job_rel_ref(step, who, __LINE__);
    return 0;
}

CkptHardLimitQueue& ckpt_hard_limit_queue() {
    static CkptHardLimitQueue* q = new CkptHardLimitQueue;
    return *q;
}

CkptSoftLimitQueue& ckpt_soft_limit_queue() {
    static CkptSoftLimitQueue* q = new CkptSoftLimitQueue;
    return *q;
}

CkptIntervalQueue& ckpt_interval_queue() {
    static CkptIntervalQueue* q = new CkptIntervalQueue;
    return *q;
}

void stop_ckpt_queues() {
    ckpt_hard_limit_queue().update_interval(0);
    ckpt_soft_limit_queue().update_interval(0);
    ckpt_interval_queue().update_interval(0);
}

// ---- the step's operations ----

void StartdStep::startCkptInterval() {
    if (!isPrimaryNode() || !is_interval_step(*this)) return;
    int32_t minimum = 0, maximum = 0;
    interval_bounds(minimum, maximum);
    CheckpointLimits& c = ckpt_limits;
    ckpt_queue_remove(ckpt_interval_queue(), job());
    c.interval = next_ckpt_interval(c.interval, minimum, maximum);
    c.intervalDue = ckpt_due_time(now32(), c.interval);
    c.intervalLeft = c.interval;
    ckpt_queue_add(ckpt_interval_queue(), job());
    dprintfx(D_CKPT, "Step %s added to ckpt interval queue, interval = %d.\n", id().chars(), c.interval);
}

void StartdStep::stopCkptInterval() {
    if (!isPrimaryNode() || !is_interval_step(*this)) return;
    ckpt_queue_remove(ckpt_interval_queue(), job());
    dprintfx(D_CKPT, "Step %s removed from ckpt interval queue.\n", id().chars());
}

void StartdStep::suspendCkptInterval() {
    if (!isPrimaryNode() || !is_interval_step(*this) || ckpt_limits.intervalDue <= 0) return;
    ckpt_queue_remove(ckpt_interval_queue(), job());
    ckpt_limits.intervalLeft = ckpt_limits.intervalDue - now32();
    dprintfx(D_CKPT, "Ckpt interval timer suspended for step %s, interval left = %d.\n", id().chars(),
             ckpt_limits.intervalLeft);
}

void StartdStep::resumeCkptInterval() {
    if (!isPrimaryNode() || !is_interval_step(*this) || ckpt_limits.intervalDue <= 0) return;
    ckpt_queue_remove(ckpt_interval_queue(), job());
    ckpt_limits.intervalDue = ckpt_due_time(now32(), ckpt_limits.intervalLeft);
    ckpt_queue_add(ckpt_interval_queue(), job());
    dprintfx(D_CKPT, "Ckpt interval timer resumed for step %s, interval left = %d.\n", id().chars(),
             ckpt_limits.intervalLeft);
}

void StartdStep::startCkptTimers() {
    if (!isPrimaryNode()) return;
    CheckpointLimits& c = ckpt_limits;
    const int32_t hard = low32(c.hard);
    const int32_t soft = low32(c.soft);
    const int32_t now = now32();
    Job* j = job();
    ckpt_queue_remove(ckpt_hard_limit_queue(), j);
    ckpt_queue_remove(ckpt_soft_limit_queue(), j);
    c.hardDue = ckpt_due_time(now, hard);
    ckpt_queue_add(ckpt_hard_limit_queue(), j);
    dprintfx(D_CKPT, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", id().chars(), hard);
    c.softDue = 0;
    if (soft < hard) {
        c.softDue = ckpt_due_time(now, soft);
        ckpt_queue_add(ckpt_soft_limit_queue(), j);
        dprintfx(D_CKPT, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n", id().chars(), soft);
    }
}

void StartdStep::suspendCkptTimers() {
    if (!isPrimaryNode()) return;
    CheckpointLimits& c = ckpt_limits;
    Job* j = job();
    const int32_t now = now32();
    if (c.hardDue > 0) {
        ckpt_queue_remove(ckpt_hard_limit_queue(), j);
        c.hardLeft = c.hardDue - now;
        dprintfx(D_CKPT, "Ckpt hard limit timer suspended for step %s, hard limit left = %d.\n", id().chars(),
                 c.hardLeft);
    }
    if (c.softDue >= 1) {
        ckpt_queue_remove(ckpt_soft_limit_queue(), j);
        c.softLeft = c.softDue - now;
        dprintfx(D_CKPT, "Ckpt soft limit timer suspended for step %s, soft limit left = %d.\n", id().chars(),
                 c.softLeft);
    }
}

void StartdStep::resumeCkptTimers() {
    if (!isPrimaryNode()) return;
    CheckpointLimits& c = ckpt_limits;
    if (c.hardDue == 0) {
        startCkptTimers();
        return;
    }
    Job* j = job();
    const int32_t now = now32();
    ckpt_queue_remove(ckpt_hard_limit_queue(), j);
    c.hardDue = ckpt_due_time(now, c.hardLeft);
    ckpt_queue_add(ckpt_hard_limit_queue(), j);
    dprintfx(D_CKPT, "Ckpt hard limit timer resumed for step %s, hard limit left = %d.\n", id().chars(), c.hardLeft);
    if (c.softDue >= 1) {
        ckpt_queue_remove(ckpt_soft_limit_queue(), j);
        c.softDue = ckpt_due_time(now, c.softLeft);
        ckpt_queue_add(ckpt_soft_limit_queue(), j);
        dprintfx(D_CKPT, "Ckpt soft limit timer resumed for step %s, soft limit left = %d.\n", id().chars(),
                 c.softLeft);
    }
}

void StartdStep::stopCkptTimers() {
    if (!isPrimaryNode()) return;
    CheckpointLimits& c = ckpt_limits;
    Job* j = job();
    ckpt_queue_remove(ckpt_hard_limit_queue(), j);
    dprintfx(D_CKPT, "Step %s removed from ckpt hard limit queue.\n", id().chars());
    if (c.softDue > 0) {
        ckpt_queue_remove(ckpt_soft_limit_queue(), j);
        dprintfx(D_CKPT, "Step %s removed from ckpt soft limit queue.\n", id().chars());
    }
    c.hardDue = 0;
    c.softLeft = 0;
    limits_from_settings(*this);
}
