// Filing steps by state: where each state puts a step and which counts it
// moves, and that taking it off again returns every count to where it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "sched/Hard.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "queued_steps_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// Everything a filing can move, read at one moment.
struct Counts {
    // diff() and minus() walk these fields as one array of 21 ints starting at globalwait, so each
    // must stay an int and globalwait must stay first. A field added here also needs its name at
    // the same position in names and a higher bound in both loops.
    int globalwait, fastpath, hold, completed, class_queue, class_notq, deferred;
    int pending, running_idx, steps_idle, scheduled, user_run, group_run, class_run;
    int user_running, group_running, user_pre, group_pre, user_sys, group_sys, preempted_init;
    bool operator==(const Counts& o) const { return diff(o).empty(); }
    // Returns one entry for each field that differs, and operator== is built on it. A globalwait
    // of 1 here against 0 in o gives "globalwait 1!=0; ", which the test prints as its failure
    // message.
    std::string diff(const Counts& o) const {
        std::string out;
        const int* a = &globalwait;
        const int* b = &o.globalwait;
        static const char* names[] = {"globalwait", "fastpath", "hold", "completed", "class_queue", "class_notq",
                                      "deferred", "pending", "running_idx", "steps_idle", "scheduled", "user_run",
                                      "group_run", "class_run", "user_running", "group_running", "user_pre",
                                      "group_pre", "user_sys", "group_sys", "preempted_init"};
        for (int i = 0; i < 21; ++i)
            if (a[i] != b[i]) out += std::string(names[i]) + " " + std::to_string(a[i]) + "!=" + std::to_string(b[i]) + "; ";
        return out;
    }
    // Subtracts field by field in a copy, leaving both operands as they were. A class_queue of 3
    // with 2 in base gives 1, the form in which Row::delta is written.
    Counts minus(const Counts& base) const {
        Counts d = *this;
        int* p = &d.globalwait;
        const int* q = &base.globalwait;
        for (int i = 0; i < 21; ++i) p[i] -= q[i];
        return d;
    }
};

class QueueStateTest : public QueuedStepsTest {
protected:
    // The user and group records are looked up here because filed_step() gives them to each step
    // it makes, and counts() reads them together with cls_, schedd_ and exec_.
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("qs-schedd");
        exec_ = new cmMachine(record_env());
        exec_->init(string("qs-exec"));
        take_class();
        user_ = record_env().do_get_user("alice");
        group_ = record_env().do_get_group("g1");
    }
    // The steps go first, because their run_mach may still point to exec_, which is deleted
    // further down. exec_ was made with plain new and is deleted, while schedd_ is given back
    // through its reference count.
    void TearDown() override {
        for (cmStep* s : mine_) s->rel_ref(nullptr);
        RecordsTest::TearDown();
        delete exec_;
        schedd_->rel_ref(nullptr);
        // Frees the scheduler of the last row that ran. The pointer is cleared so that process_ is
        // not left holding a deleted object.
        delete process_.scheduler;
        process_.scheduler = nullptr;
    }

    // Builds a step ready for filing but does not file it; the test does that through process_.
    // The step is recorded in mine_, so TearDown() releases it even when an expectation fails.
    cmStep* filed_step(const std::string& id, bool with_machine) {
        // The test holds the step; indexes that count references add theirs.
        cmStep* s = held_step(id, "small", "g1", {1}, {4});
        mine_.push_back(s);
        give_records(s, user_, group_);
        // The array has one slot whether or not a machine is wanted. Without one the slot is null
        // and run_mach_count is 0, so the count tells whether the slot is in use.
        s->run_mach = new cmMachine*[1];
        s->run_mach_slots = 1;
        s->run_mach[0] = with_machine ? exec_ : nullptr;
        s->run_mach_count = with_machine ? 1 : 0;
        return s;
    }

    // The step is needed only for steps_idle, which is kept in its own user-class record. The
    // other values come from the process, the two machines and the shared user, group and class
    // records.
    Counts counts(cmStep* s) {
        Counts c{};
        c.globalwait = process_.globalwaitpath.count();
        c.fastpath = process_.fastpath.count();
        c.hold = process_.holdpath.count();
        c.completed = process_.completedpath.count();
        c.class_queue = cls_->class_queue.count();
        c.class_notq = cls_->class_notqueued.count();
        int deferred = 0;
        // The deferred steps are counted by a scan: the lambda captures nothing, receives
        // &deferred as its untyped argument and adds one for each entry visited.
        process_.deferredqueue.scan([](Context*, void* n, void*) { ++*static_cast<int*>(n); }, &deferred, nullptr);
        c.deferred = deferred;
        c.pending = exec_->pending_steppath.count();
        c.running_idx = exec_->running_steppath.count();
        c.steps_idle = s->uclass_rec->steps_idle;
        // For this and the next three amounts only the real part is read, so a change in the
        // virtual part alone would not show in the comparison.
        c.scheduled = schedd_->steps_scheduled.getReal();
        c.user_run = user_->steps_running.getReal();
        c.group_run = group_->steps_running.getReal();
        c.class_run = cls_->steps_running.getReal();
        c.user_running = user_->running;
        c.group_running = group_->running;
        c.user_pre = user_->user_preempted_steps_queued;
        c.group_pre = group_->user_preempted_steps_queued;
        c.user_sys = user_->sys_preempted_steps_queued;
        c.group_sys = group_->sys_preempted_steps_queued;
        c.preempted_init = exec_->preempted_initiators;
        return c;
    }

    cmMachine* exec_ = nullptr;
};

// One case: the fields up to backfill arrange the step and the scheduler, and the last two say
// what the filing must give.
struct Row {
    const char* name;
    int32_t state;
    int32_t flags;        // the library flags word (hold bits, schedd down)
    bool queued;          // admitted to the user and group queues
    bool fast;
    bool reservation;
    bool start_ahead;     // a start date in the future
    bool machine;
    // Copied to the step's preemptingStepId. The rows that give x.1.0 expect the system-preempted
    // counts to move, not the user-preempted ones.
    const char* preempting;
    bool backfill;
    // Differs from state when the filing itself decides the state: an IDLE step becomes NOTQUEUED,
    // HOLD or DEFERRED in three of the rows.
    int32_t filed_state;  // the state after the filing
    // Counts not named in a row are zero here, so the row also demands that they do not move.
    Counts delta;         // what the filing moves
};

// Builds a Counts from pairs of field and amount, starting from zeros. d({{&C::hold, 1}})
// therefore means that hold moves by 1 and the other twenty fields by 0.
Counts d(std::vector<std::pair<int Counts::*, int>> moved) {
    Counts c{};
    for (auto& m : moved) c.*(m.first) = m.second;
    return c;
}

TEST_F(QueueStateTest, EachStateFilesOnItsQueuesAndUnfilingRestoresEveryCount) {
    using C = Counts;
    // Neighbouring rows differ in few inputs to show which one decides. The fast path replaces
    // globalwait, and a reservation leaves both at zero. A hold wins over a future start date. For
    // PREEMPT_PENDING, the row with a Hard scheduler also moves the scheduled and running-step
    // counts, while the row without one moves only the preempted counts.
    const std::vector<Row> rows = {
        {"idle queued", Step::IDLE, 0, true, false, false, false, false, "", false, Step::IDLE,
         d({{&C::globalwait, 1}, {&C::class_queue, 1}, {&C::steps_idle, 1}})},
        {"idle fast path", Step::IDLE, 0, true, true, false, false, false, "", false, Step::IDLE,
         d({{&C::fastpath, 1}, {&C::class_queue, 1}, {&C::steps_idle, 1}})},
        {"idle bound to a reservation", Step::IDLE, 0, true, false, true, false, false, "", false, Step::IDLE,
         d({{&C::class_queue, 1}, {&C::steps_idle, 1}})},
        {"idle not admitted", Step::IDLE, 0, false, false, false, false, false, "", false, Step::NOTQUEUED,
         d({{&C::class_notq, 1}})},
        {"held (start date ahead too)", Step::IDLE, 0x2, false, false, false, true, false, "", false, Step::HOLD,
         d({{&C::hold, 1}})},
        {"start date ahead", Step::IDLE, 0, false, false, false, true, false, "", false, Step::DEFERRED,
         d({{&C::deferred, 1}})},
        {"pending", Step::PENDING, 0, true, false, false, false, true, "", false, Step::PENDING,
         d({{&C::pending, 1}, {&C::steps_idle, 1}, {&C::scheduled, 1}, {&C::user_run, 1}, {&C::group_run, 1},
            {&C::class_run, 1}})},
        {"resume pending", Step::RESUME_PENDING, 0, true, false, false, false, true, "", false, Step::RESUME_PENDING,
         d({{&C::pending, 1}, {&C::scheduled, 1}, {&C::user_run, 1}, {&C::group_run, 1}, {&C::class_run, 1}})},
        {"running", Step::RUNNING, 0, true, false, false, false, true, "", false, Step::RUNNING,
         d({{&C::running_idx, 1}, {&C::scheduled, 1}, {&C::user_run, 1}, {&C::group_run, 1}, {&C::class_run, 1},
            {&C::user_running, 1}, {&C::group_running, 1}})},
        {"vacate pending", Step::VACATE_PENDING, 0, true, false, false, false, true, "", false, Step::VACATE_PENDING,
         d({{&C::running_idx, 1}, {&C::scheduled, 1}, {&C::user_run, 1}, {&C::group_run, 1}, {&C::class_run, 1},
            {&C::user_running, 1}, {&C::group_running, 1}})},
        {"remove pending", Step::REMOVE_PENDING, 0, false, false, false, false, false, "", false,
         Step::REMOVE_PENDING, d({{&C::completed, 1}})},
        {"user preempted", Step::PREEMPTED, 0, false, false, false, false, true, "", false, Step::PREEMPTED,
         d({{&C::user_pre, 1}, {&C::group_pre, 1}, {&C::preempted_init, 4}})},
        {"system preempted", Step::PREEMPTED, 0, false, false, false, false, true, "x.1.0", false, Step::PREEMPTED,
         d({{&C::user_sys, 1}, {&C::group_sys, 1}, {&C::preempted_init, 4}})},
        {"preempt pending, backfill", Step::PREEMPT_PENDING, 0, false, false, false, false, true, "x.1.0", true,
         Step::PREEMPT_PENDING,
         d({{&C::user_sys, 1}, {&C::group_sys, 1}, {&C::preempted_init, 4}, {&C::scheduled, 1}, {&C::user_run, 1},
            {&C::group_run, 1}, {&C::class_run, 1}})},
        {"preempt pending, hold and defer", Step::PREEMPT_PENDING, 0, false, false, false, false, true, "", false,
         Step::PREEMPT_PENDING, d({{&C::user_pre, 1}, {&C::group_pre, 1}, {&C::preempted_init, 4}})},
    };
    // Gives each row its own step id, qs.1.0, qs.2.0 and so on, since the steps of earlier rows
    // live until TearDown().
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        delete process_.scheduler;
        // Set before the filing, because the PREEMPT_PENDING rows depend on which scheduler the
        // process has.
        process_.scheduler = r.backfill ? static_cast<Scheduler*>(new Hard(&process_)) : nullptr;
        cmStep* s = filed_step("qs." + std::to_string(++n) + ".0", r.machine);
        s->state = r.state;
        s->_flags = r.flags;
        s->fast_path = r.fast;
        if (r.reservation) s->extras().requested_reservation_id = string("resv.1");
        // An hour ahead, so the date cannot arrive while the row is running.
        if (r.start_ahead) s->stepVars()->startdate = static_cast<int32_t>(time(nullptr)) + 3600;
        s->extras().preemptingStepId = string(r.preempting);
        // Admission is done by hand: the flag on the step and an entry in both the user's and the
        // group's queue for the class.
        if (r.queued) {
            s->step_flags |= cmStep::QUEUED_STEP;
            s->uclass_rec->queue.insert(s);
            s->gclass_rec->queue.insert(s);
        }
        // Read after the step is fully arranged, so the admission above is not counted as
        // something the filing moved.
        const Counts base = counts(s);
        // The state is not set again between rounds, so the second one files the step from
        // whatever the first dequeue left. A step that became NOTQUEUED in round 0 must end as
        // NOTQUEUED again in round 1.
        for (int round = 0; round < 2; ++round) {
            process_.enqueue_step(s);
            EXPECT_EQ(s->state, r.filed_state);
            const Counts moved = counts(s).minus(base);
            EXPECT_TRUE(moved == r.delta) << "round " << round << ": " << moved.diff(r.delta);
            process_.dequeue_step(s);
            // Compares with the base itself, so a count that was moved but not moved back is named
            // in the message.
            EXPECT_TRUE(counts(s) == base) << "round " << round << ": " << counts(s).diff(base);
        }
        // Undoes the admission made above, which dequeue_step() is not relied on to do; later rows
        // use the same user and group.
        if (r.queued) {
            s->uclass_rec->queue.remove(s);
            s->gclass_rec->queue.remove(s);
        }
    }
}

}  // namespace
