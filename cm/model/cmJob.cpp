/*
 * Tracks a job's life through two counters that change under the job's lock. Taking in a step
 * raises both; completion lowers active_steps, and termination lowers steps_not_terminated. When
 * active_steps reaches 0 the job goes into the inactive queue, and when steps_not_terminated
 * reaches 0 it leaves that queue and the job index. The compare functions at the end order jobs by
 * name.
 */
#include "model/cmJob.h"

#include <csignal>
#include <type_traits>

#include "model/RecordEnv.h"
#include "log/Debug.h"
#include "log/QwExcept.h"

// plain_field holds while the fields fetched by number are the table's.
static_assert(std::is_same<decltype(field_table_detail::fetch_owner(&cmJob::fetch)), FieldRecord<Job>*>::value,
              "a job of the central manager that fetches its fields itself cannot encode them plainly");

cmJob::cmJob(RecordEnv* env) : Job(), env_(env) {}

// The attributes are made on first use, so the pointer may still be null here, which delete
// accepts.
cmJob::~cmJob() { delete attributes_.load(std::memory_order_acquire); }

namespace {

// Vacated steps count as finished too. A step that is not a Step answers false, so the
// coscheduling walk still returns it.
bool finished(JobStep* js) {
    Step* s = dynamic_cast<Step*>(js);
    if (!s) return false;
    return s->state == Step::COMPLETED || s->state == Step::REMOVED || s->state == Step::CANCELED ||
           s->state == Step::VACATED;
}

}  // namespace

// Skips finished steps by moving the caller's cursor on, so getNextCoscheduleStep continues behind
// the step returned here. Null means that no unfinished step is left.
JobStep* cmJob::getFirstCoscheduleStep(UiLink<JobStep>*& cursor) {
    JobStep* s = Job::getFirstCoscheduleStep(cursor);
    while (s && finished(s)) s = Job::getNextCoscheduleStep(cursor);
    return s;
}

JobStep* cmJob::getNextCoscheduleStep(UiLink<JobStep>*& cursor) {
    JobStep* s = Job::getNextCoscheduleStep(cursor);
    while (s && finished(s)) s = Job::getNextCoscheduleStep(cursor);
    return s;
}

RecordEnv& cmJob::env() const { return *env_; }

// A job that gains a step is no longer inactive, so it leaves the inactive queue before the
// counters rise.
void cmJob::job_new() {
    if (TimeDelayQueue* q = env().inactive_queue) q->dequeue(this);
    dprintfx(D_LOCKING, " LOCK: Requested lock for cmJob for job %s in cmJob::job_new\n", _name.chars());
    jobLock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cmJob for job %s in cmJob::job_new\n", _name.chars());
    ++steps_not_terminated;
    ++active_steps;
    int min_instance = 0;
    int tasks = 0;
    UiLink<JobStep>* first = steps().list().get_head();
    // The first step's node is read only for the log line below; neither counter depends on it,
    // and both numbers stay 0 when there is no step or node.
    if (Step* s = first ? dynamic_cast<Step*>(first->elem) : nullptr) {
        // A folded node (one ordinary task) answers without being made.
        const std::optional<StepNodeList::Plain> p = s->nodes.plain();
        UiLink<Node>* n = p ? nullptr : s->nodes.list().get_head();
        if (p) {
            min_instance = p->min_instances;
            tasks = p->task_instances;
        } else if (n && n->elem) {
            min_instance = n->elem->minInstances();
            tasks = n->elem->initiatorCount(0);
        }
    }
    dprintfx(D_FULLDEBUG, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", _name.chars(),
             active_steps, min_instance, tasks);
    jobLock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for cmJob for job %s in cmJob::job_new\n\n", _name.chars());
}

// Raises steps_not_terminated alone, so the hold does not count as an active step. For example,
// the hold gives 1, a filed step 2, its early termination 1, and only the release reaches 0 and
// unindexes the job.
void cmJob::intake_hold() {
    jobLock().p();
    ++steps_not_terminated;
    jobLock().v();
}

int cmJob::job_completed() {
    dprintfx(D_LOCKING, " LOCK: Requested lock for cmJob for job %s in cmJob::job_completed\n", _name.chars());
    jobLock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cmJob for job %s in cmJob::job_completed\n", _name.chars());
    --active_steps;
    dprintfx(D_FULLDEBUG, "Job %s has %d active steps\n", _name.chars(), active_steps);
    if (active_steps < 0) {
        _qwexcept_File = "cmJob";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid active job count of %d for Job %s.", active_steps, _name.chars());
    } else if (active_steps == 0) {
        TimeDelayQueue* q = env().inactive_queue;
        if (q) {
            if (!q->enqueue(this)) {
                _qwexcept_File = "cmJob";
                _qwexcept_Line = __LINE__;
                _qwexcept_Exit = 1;
                qwexcept("Job %s already in inactive queue.", _name.chars());
            } else {
                dprintfx(D_FULLDEBUG, "Job %s enqueued inactive\n", _name.chars());
            }
        }
    }
    // The count is copied while the lock is held, because another thread may change active_steps
    // once it is released.
    const int left = active_steps;
    jobLock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for cmJob for job %s in cmJob::job_completed\n\n", _name.chars());
    return left;
}

void cmJob::job_terminated() {
    // Holds the job while it leaves the index, so that the index's release
    // cannot delete it under its own lock.
    get_ref("void cmJob::job_terminated()");
    dprintfx(D_LOCKING, " LOCK: Requested lock for cmJob for job %s in cmJob::job_terminated\n", _name.chars());
    jobLock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cmJob for job %s in cmJob::job_terminated\n", _name.chars());
    --steps_not_terminated;
    // Only the drop to exactly 0 takes the job out, so each raise by job_new or intake_hold needs
    // its own termination.
    if (steps_not_terminated == 0) {
        if (TimeDelayQueue* q = env().inactive_queue) q->dequeue(this);
        string key = _name;
        if (!env().jobpath.dequeue(&key)) {
            dprintfx(D_ALWAYS, "Job %s, at location %p, not in jobpath queue.", _name.chars(),
                     static_cast<void*>(this));
            // A job that is missing from the index means that the counters and the index disagree;
            // by default SIGBUS ends the process at this point.
            std::raise(SIGBUS);
        }
        dprintfx(D_FULLDEBUG, "Job %s terminated\n", _name.chars());
    }
    jobLock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for cmJob for job %s in cmJob::job_terminated\n\n", _name.chars());
    // Must stay the last statement: it may drop the final reference and delete the job, lock
    // included.
    rel_ref("void cmJob::job_terminated()");
}

namespace {
int three_way(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }
}  // namespace

// Compares a job with a bare name, while job_compare compares two jobs. Both use the same name
// order, so a tree built with one can be searched with the other.
int job_id_compare(void* job, void* key) {
    return three_way(strcmpx(static_cast<cmJob*>(job)->name().chars(), static_cast<string*>(key)->chars()));
}

int job_compare(void* a, void* b) {
    return three_way(strcmpx(static_cast<cmJob*>(a)->name().chars(), static_cast<cmJob*>(b)->name().chars()));
}
