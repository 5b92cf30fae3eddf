// Giving machines to a step in the hold-and-defer cycle: how the step moves
// through the assigned and minimum queues as it collects machines, and that
// what an assignment charges is given back on every road out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "model/Consumables.h"
#include "state/Outbound.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "model/RejectedStepMach.h"
#include "schedd/ScheddOrders.h"
#include "sched/Hard.h"
#include "log/LogCapture.h"
#include "model/StepVars.h"
#include "state/StepReports.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/Node.h"
#include "queued_steps_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

class HoldDeferAssignTest : public DaemonQueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("hd-schedd");
        take_class();
        // The hold on the assigned queue outlasts the test: its expiry is
        // one of the roads the test takes itself.
        process_.assignedqueue.set_delay(3600);
        // Starts send nothing: no order queue, no thread of its own.
        saved_outbound_ = set_outbound(&quiet_);
        for (const char* n : {"hd-n1", "hd-n2", "hd-n3", "hd-n4"}) {
            cmMachine* m = held_machine(n);
            m->machine_lock.p();
            m->get_runclass(cls_)->max = 4;
            m->machine_lock.v();
            m->max_starters = 4;
            m->addResource(string("ConsumableCpus"), 8, 8);
            nodes_.push_back(m);
        }
    }
    void TearDown() override {
        set_floating_resources(process_.env().floating, {}, {});
        set_outbound(saved_outbound_);
        release_mine("HoldDeferAssignTest");
        RecordsTest::TearDown();
        for (cmMachine* m : nodes_) m->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
    }
    // An idle step on the queues whose first node asks for min..max machines.
    cmStep* idle_step(const std::string& id, int min, int max) {
        cmStep* s = held_step(id, "small", "g1");
        mine_.push_back(s);
        give_records(s, record_env().do_get_user("alice"), record_env().do_get_group("g1"));
        ++s->user_rec->total;
        ++s->group_rec->total;
        Node* n = s->nodes.list().get_head()->elem;
        n->min_instances = min;
        n->max_instances = max;
        s->step_flags |= cmStep::QUEUED_STEP;
        s->state = Step::IDLE;
        s->sequence_number = static_cast<unsigned>(mine_.size());  // distinct places on the queues
        s->step_flags |= cmStep::SF_COUNTED_IN_JOB;  // as the intake counts it in its job
        file_step(s, "HoldDeferAssignTest");
        return s;
    }
    // assign_step under the cycle's locks; the result and the machines
    // appended to changed.
    int assign(cmMachine* m, cmStep* s, std::vector<std::string>* changed = nullptr) {
        Vector<cmMachine*> c(0, 5);
        lock_queues(process_, "assign");
        m->machine_lock.p();
        s->contextLock();
        const int r = process_.assign_step(m, s, &c);
        s->contextUnLock();
        m->machine_lock.v();
        unlock_queues(process_, "assign");
        for (int i = 0; changed && i < c.size(); ++i) changed->push_back(c[i]->name().chars());
        return r;
    }
    // Every counter an assignment touches.
    std::vector<int> counters() {
        std::vector<int> v;
        for (cmMachine* m : nodes_) {
            v.push_back(m->steps_running.getReal());
            v.push_back(m->tasks_running.getReal());
            v.push_back(m->find_runclass(cls_)->count.getReal());
            v.push_back(m->machine_steppath.count());
            v.push_back(static_cast<int>(consumable_free(m, "ConsumableCpus")));
        }
        v.push_back(static_cast<int>(floating_free(process_.env().floating, "Licenses")));
        v.push_back(cls_->cur_total_tasks.getReal());
        v.push_back(cls_->steps_running.getReal());
        v.push_back(record_env().do_get_user("alice")->cur_total_tasks.getReal());
        v.push_back(record_env().do_get_group("g1")->cur_total_tasks.getReal());
        v.push_back(schedd_->steps_scheduled.getReal());
        return v;
    }
    // The one reason recorded holds the text; null: none was recorded.
    static void expect_reason(const char* text) {
        if (!text) {
            EXPECT_TRUE(SchedulingReasons::reasons.empty());
            return;
        }
        ASSERT_EQ(SchedulingReasons::reasons.size(), 1u);
        const std::string got = SchedulingReasons::reasons[0].chars();
        EXPECT_NE(got.find(text), std::string::npos) << got;
    }
    std::vector<cmMachine*> nodes_;
    cmOutbound quiet_;
    cmOutbound* saved_outbound_ = nullptr;
};

// Per machine collected: the queues the step is on, whether it is to start
// now, and which machines enter the cycle's load adjustment.
TEST_F(HoldDeferAssignTest, MachinesMoveTheStepThroughTheQueues) {
    struct Visit {
        bool start;
        bool on_assigned;
        bool on_minimum;
        std::vector<std::string> changed;
    };
    struct Case {
        const char* what;
        int min, max;
        std::vector<Visit> visits;
    } cases[] = {
        {"one machine", 1, 1, {{true, false, false, {"hd-n1"}}}},
        {"one to three",
         1,
         3,
         {{false, false, true, {"hd-n1"}}, {false, false, true, {"hd-n2"}}, {true, false, false, {"hd-n3"}}}},
        {"four exactly",
         4,
         4,
         {{false, true, false, {}},
          {false, true, false, {}},
          {false, true, false, {}},
          {true, false, false, {"hd-n1", "hd-n2", "hd-n3", "hd-n4"}}}},
        {"two to four",
         2,
         4,
         {{false, true, false, {}},
          {false, false, true, {"hd-n1", "hd-n2"}},
          {false, false, true, {"hd-n3"}},
          {true, false, false, {"hd-n4"}}}},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cmStep* s = idle_step("hd.1." + std::to_string(n++), k.min, k.max);
        for (size_t i = 0; i < k.visits.size(); ++i) {
            SCOPED_TRACE(i);
            std::vector<std::string> changed;
            EXPECT_EQ(assign(nodes_[i], s, &changed), k.visits[i].start ? 1 : 0);
            EXPECT_EQ(s->run_mach_count, static_cast<int>(i + 1));
            EXPECT_EQ(process_.assignedqueue.dequeue(s) != 0, k.visits[i].on_assigned);
            if (k.visits[i].on_assigned) process_.assignedqueue.enqueue(s);
            EXPECT_EQ(process_.minimumpath.contains(s), k.visits[i].on_minimum);
            EXPECT_EQ(changed, k.visits[i].changed);
            EXPECT_TRUE(nodes_[i]->flag(cmMachine::ASSIGNED));
        }
        // Give the machines back for the next case.
        lock_queues(process_, "case end");
        s->contextLock();
        process_.dequeue_step(s);
        process_.enqueue_step(s);
        s->contextUnLock();
        unlock_queues(process_, "case end");
        EXPECT_EQ(s->run_mach_count, 0);
    }
}

// Charge two of three machines, or all and start, then leave by one road:
// every counter is back where it was, and the step holds no machine.
TEST_F(HoldDeferAssignTest, EveryRoadOutGivesTheChargeBack) {
    enum Road { RELEASE, EXPIRY, REMOVAL, START_FAILS, COMPLETION };
    struct Case {
        const char* what;
        bool started;
        Road road;
    } cases[] = {
        {"a held machine leaves the server path", false, RELEASE},
        {"the hold on the assigned queue expires", false, EXPIRY},
        {"the step is removed while it holds machines", false, REMOVAL},
        {"its start order cannot reach a daemon that is down", true, START_FAILS},
        {"it completes", true, COMPLETION},
    };
    // The scheduling daemon's report, applied as the next cycle applies it.
    install_report_handlers(process_);
    auto report = [this](cmStep* s, AllCommands code) {
        process_.pendingStatusUpdate(s, code);
        EXPECT_EQ(process_.processPendingStatusUpdates(), 1);
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cmStep* s = idle_step("hd.2." + std::to_string(n++), 3, 3);
        Task* task = s->nodes.list().get_head()->elem->tasks.list().get_head()->elem;
        task->addResourceReq(string("ConsumableCpus"), 2);
        // and a licence of the cluster's on each machine
        task->addResourceReq(string("Licenses"), 1);
        set_floating_resources(process_.env().floating, {"Licenses"}, {5});
        const std::vector<int> before = counters();
        assign(nodes_[0], s);
        assign(nodes_[1], s);
        if (k.started) {
            ASSERT_EQ(assign(nodes_[2], s), 1);
            lock_queues(process_, "start");
            s->contextLock();
            process_.start_step(s);
            s->contextUnLock();
            unlock_queues(process_, "start");
            EXPECT_EQ(s->state, Step::PENDING);
        }
        EXPECT_NE(counters(), before);
        EXPECT_EQ(consumable_free(nodes_[1], "ConsumableCpus"), 6u);
        EXPECT_EQ(floating_free(process_.env().floating, "Licenses"), k.started ? 2u : 3u);
        switch (k.road) {
            case RELEASE:
                process_.release_assigned(nodes_[0]);
                break;
            case EXPIRY:
                process_.assignedqueue.process(s);
                break;
            case REMOVAL:
                report(s, 8);
                EXPECT_EQ(s->state, Step::REMOVED);
                break;
            case START_FAILS: {
                auto* order = new JobStartCommand(s);
                order->get_ref(nullptr);
                EXPECT_EQ(order->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
                EXPECT_EQ(s->state, Step::IDLE);
                order->rel_ref(nullptr);
                break;
            }
            case COMPLETION:
                report(s, 10);
                EXPECT_EQ(s->state, Step::COMPLETED);
                break;
        }
        EXPECT_EQ(counters(), before);
        EXPECT_EQ(s->run_mach_count, 0);
        if (s->state == Step::COMPLETED || s->state == Step::REMOVED) {
            // Done with: off the completed queues and terminated, which takes
            // it out of every other index.
            // The report's filing let go of the test's hold with the
            // indexes it left; the step is held here until it is gone.
            s->get_ref(nullptr);
            lock_queues(process_, "done");
            s->contextLock();
            process_.dequeue_completed(s);
            s->state = Step::TERMINATED;
            process_.enqueue_step(s);
            s->contextUnLock();
            unlock_queues(process_, "done");
            mine_.erase(std::find(mine_.begin(), mine_.end(), s));
            s->rel_ref(nullptr);
        }
    }
}

// Whether a machine may take part in placing a step: each test that
// refuses, with the reason it records (a rejection records none), and the
// edges that pass.
TEST_F(HoldDeferAssignTest, MachineEligibility) {
    enum Setup { PLAIN, LEAVING, NOT_SHARED_BUSY, EXCLUSIVE, STEPS_PER_MACHINE, SWAP_SHORT, SWAP_EQUAL,
                 LARGE_PAGE_M, DISK_SHORT, REJECTED, ADAPTERS_ONLY };
    struct Case {
        const char* what;
        Setup setup;
        int result;
        const char* reason;  // null: none recorded
    } cases[] = {
        {"a usable machine", PLAIN, 0, nullptr},
        {"leaving the server path", LEAVING, -1, "Machine hd-e1 is no longer available."},
        {"running steps, step wants it alone", NOT_SHARED_BUSY, -1, "2544-862 Machine hd-e2 is running steps"},
        {"used exclusively", EXCLUSIVE, -1, "2544-863 Machine hd-e3 is busy running steps"},
        {"steps per machine enforced", STEPS_PER_MACHINE, -1, "2544-877 Machine hd-e4 has 1 steps running"},
        {"swap below the image", SWAP_SHORT, -1, "Swap space (50 KB) of hd-e5 does not meet image_size requirement (100 KB)"},
        {"swap equal to the image", SWAP_EQUAL, 0, nullptr},
        {"large pages required", LARGE_PAGE_M, -1, "can not be used for this step unless vm_image_algorithm"},
        {"disk below the need", DISK_SHORT, -1, "disk space 10 does not meet required value 20"},
        {"rejected the step before", REJECTED, -1, nullptr},
        {"only the adapters asked about", ADAPTERS_ONLY, 0, nullptr},
    };
    Scheduler& sched = *new HoldandDefer(&process_);
    const int32_t per_machine = process_.max_steps_running_per_machine;
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cmMachine* m = held_machine(("hd-e" + std::to_string(n)).c_str());
        cmStep* s = idle_step("hd.3." + std::to_string(n++), 1, 1);
        m->swap_space = 1000;
        m->disk = 1000;
        bool adapters_only = false;
        RejectedStepMach* rejection = nullptr;
        switch (k.setup) {
            case PLAIN: break;
            case LEAVING: m->set_flag(cmMachine::SERVERPATH_PENDING); break;
            case NOT_SHARED_BUSY: s->nodeUsage = 3; m->steps_running.increaseReal(1); break;
            case EXCLUSIVE: m->exclusive_use.setReal(1); break;
            case STEPS_PER_MACHINE:
                m->enforce_resource_usage = 1;
                m->steps_running.increaseReal(1);
                process_.max_steps_running_per_machine = 1;
                break;
            case SWAP_SHORT: m->swap_space = 50; s->stepVars()->imageSize = 100; break;
            case SWAP_EQUAL: m->swap_space = 100; s->stepVars()->imageSize = 100; break;
            case LARGE_PAGE_M: s->stepVars()->largePage = 2; break;
            case DISK_SHORT: m->disk = 10; s->disk_needed = 20; break;
            case REJECTED: {
                rejection = new RejectedStepMach(s, m);
                UiList<RejectedStepMach>::cursor_t cur = nullptr;
                s->sched().rejected_step_machs.insert_last(rejection, cur);
                break;
            }
            case ADAPTERS_ONLY: m->set_flag(cmMachine::SERVERPATH_PENDING); adapters_only = true; break;
        }
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(sched.check_machine(s, m, adapters_only), k.result);
        expect_reason(k.reason);
        process_.max_steps_running_per_machine = per_machine;
        if (rejection) {
            UiList<RejectedStepMach>::cursor_t cur = nullptr;
            s->sched().rejected_step_machs.delete_elem(rejection, cur);
            delete rejection;
        }
        m->rel_ref(nullptr);
    }
    // A reason already recorded is not recorded twice.
    SchedulingReasons::reasons.clear();
    SchedulingReasons::add(string("x\n"));
    SchedulingReasons::add(string("x\n"));
    EXPECT_EQ(SchedulingReasons::reasons.size(), 1u);
    SchedulingReasons::reasons.clear();
    delete &sched;
}

// The free slots of a machine for a step: the smallest of its free
// starters and the class's free initiators there, or the refusal.
TEST_F(HoldDeferAssignTest, FreeMachineSlots) {
    struct Case {
        const char* what;
        int max_starters, tasks, class_max, class_count;
        bool own_class, leaving;
        int result, slots;
        const char* reason;
        int free_cpus = -1;  // the machine's ConsumableCpus left (-1: it has none)
        int cpus_per_task = 0;
    } cases[] = {
        {"starters bound the slots", 4, 3, 2, 0, true, false, 0, 1, nullptr},
        {"class initiators bound them", 8, 0, 3, 1, true, false, 0, 2, nullptr},
        {"class initiators used up", 4, 0, 2, 2, true, false, -1, 0,
         "class initiators = 2 for class small, 2 is in use"},
        {"starters used up", 4, 4, 8, 0, true, false, -1, 0, "MAX_STARTERS = 4, 4 is in use"},
        {"no run class of the step's class", 4, 0, 2, 0, false, false, -1, 0, "does not support job class small"},
        {"not eligible", 4, 0, 2, 0, true, true, -2, 0, "is no longer available"},
        {"consumable CPUs bound them", 8, 0, 8, 0, true, false, 0, 2, nullptr, 5, 2},
        {"consumable CPUs short", 8, 0, 8, 0, true, false, -1, 0, "consumable resource requirement cannot be met", 1,
         2},
        {"a machine without the resource does not count it", 8, 0, 8, 0, true, false, 0, 8, nullptr, -1, 2},
    };
    HoldandDefer sched(&process_);
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cmMachine* m = held_machine(("hd-f" + std::to_string(n)).c_str());
        cmStep* s = idle_step("hd.4." + std::to_string(n++), 1, 1);
        m->max_starters = k.max_starters;
        m->tasks_running.increaseReal(k.tasks);
        m->swap_space = 1000;
        if (k.own_class) {
            RunClassRec* rc = m->get_runclass(cls_);
            rc->max = k.class_max;
            rc->count.increaseReal(k.class_count);
        }
        if (k.leaving) m->set_flag(cmMachine::SERVERPATH_PENDING);
        if (k.free_cpus >= 0) m->addResource(string("ConsumableCpus"), k.free_cpus, static_cast<uint64_t>(k.free_cpus));
        Node* node = s->nodes.list().get_head()->elem;
        if (k.cpus_per_task > 0) node->tasks.list().get_head()->elem->addResourceReq(string("ConsumableCpus"), k.cpus_per_task);
        SchedulingReasons::reasons.clear();
        int slots = -99;
        EXPECT_EQ(sched.get_free_machine_slots(s, node, m, slots, false), k.result);
        if (k.result == 0) {
            EXPECT_EQ(slots, k.slots);
        }
        expect_reason(k.reason);
        m->rel_ref(nullptr);
    }
    SchedulingReasons::reasons.clear();
}

// Machine domains: classes numbered in index order, a machine joining the
// known domain of its first class that has one and renumbering all its
// classes to it, a machine without classes making a domain of its own.
TEST_F(HoldDeferAssignTest, SchedulerInitNumbersDomains) {
    std::vector<ClassRec*> cls;
    record_env().classpath.lock().p();
    for (const char* n : {"dom-a", "dom-b", "dom-c", "dom-d"}) cls.push_back(ClassRec::get(record_env().classpath, n));
    record_env().classpath.lock().v();
    const std::vector<std::vector<int>> runs = {{0, 1}, {2}, {1, 3}, {}};
    std::vector<cmMachine*> ms;
    for (size_t i = 0; i < runs.size(); ++i) {
        cmMachine* m = held_machine(("hd-d" + std::to_string(i)).c_str());
        m->machprio = 100.0f - static_cast<float>(i);  // the path's order is i
        m->machine_lock.p();
        for (int c : runs[i]) m->get_runclass(cls[c])->max = 1;
        m->machine_lock.v();
        ASSERT_TRUE(process_.serverpath.do_enqueue(m, nullptr));
        ms.push_back(m);
    }
    Scheduler* sched = new Hard(&process_);
    cmState* before = cmState::thecm;
    cmState::thecm = &process_;
    LogCapture log(D_NEGOTIATE);
    sched->scheduler_init();
    cmState::thecm = before;
    // Numbered in index order: a < b < c < d.
    const int32_t a = cls[0]->class_number;
    EXPECT_EQ(cls[1]->class_number, a);  // renumbered with a on hd-d0, and hd-d2 joined it
    EXPECT_EQ(cls[3]->class_number, a);  // hd-d2's other class follows its domain
    EXPECT_GT(cls[2]->class_number, a);  // hd-d1 shares nothing: a domain of its own
    EXPECT_EQ(sched->domain_count(), 3);
    EXPECT_TRUE(log.contains("For machine hd-d2, existing domain is 1, its domain is " + std::to_string(a)));
    EXPECT_TRUE(log.contains("For machine hd-d3, existing domain is 0, its domain is 99999999"));
    EXPECT_TRUE(log.contains("Number of domains is 3"));
    delete sched;
    for (cmMachine* m : ms) {
        process_.serverpath.do_dequeue(m);
        m->rel_ref(nullptr);
    }
}

// The start of a placed step: its end times are its dispatch time plus its
// limits, summed in 64 bits and held at the largest 32-bit time; a step
// without a limit keeps the end time it had.
TEST_F(HoldDeferAssignTest, StartSetsEndTimesSaturated) {
    struct Case {
        const char* what;
        int64_t hard, soft;
        bool end_is_max, soft_is_max;
    } cases[] = {
        {"ordinary limits", 600, 300, false, false},
        {"the largest 32-bit limit", INT32_MAX, INT32_MAX, true, true},
        {"a limit beyond 32 bits", int64_t{1} << 40, int64_t{1} << 33, true, true},
        {"no limits", -1, -1, false, false},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cmStep* s = idle_step("hd.5." + std::to_string(n++), 1, 1);
        s->stepVars()->wallClockLimit.hard = k.hard;
        s->stepVars()->wallClockLimit.soft = k.soft;
        s->end_time = 7;
        s->soft_end_time = 8;
        ASSERT_EQ(assign(nodes_[0], s), 1);
        lock_queues(process_, "start");
        s->contextLock();
        process_.start_step(s);
        s->contextUnLock();
        unlock_queues(process_, "start");
        ASSERT_EQ(s->state, Step::PENDING);
        const int64_t t = s->dispatch_time;
        ASSERT_GT(t, 0);
        if (k.hard < 0) {
            EXPECT_EQ(s->end_time, 7);
        } else {
            EXPECT_EQ(s->end_time, k.end_is_max ? INT32_MAX : t + k.hard);
            EXPECT_EQ(s->schedView().dispatch_end_time, s->end_time);
        }
        if (k.soft < 0) {
            EXPECT_EQ(s->soft_end_time, 8);
        } else {
            EXPECT_EQ(s->soft_end_time, k.soft_is_max ? INT32_MAX : t + k.soft);
        }
        // Back to idle, its machine given back.
        lock_queues(process_, "unstart");
        s->contextLock();
        process_.dequeue_step(s);
        change_step_state(s, Step::IDLE);
        process_.enqueue_step(s);
        s->contextUnLock();
        unlock_queues(process_, "unstart");
        EXPECT_EQ(nodes_[0]->steps_running.getReal(), 0);
    }
}

}  // namespace
