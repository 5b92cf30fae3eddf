// Giving machines to a step in the hold-and-defer cycle: how the step moves
// through the assigned and minimum queues as it collects machines, and that
// what an assignment charges is given back on every road out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CentralManager.h"
#include "ClassRec.h"
#include "Queues.h"
#include "RecordEnv.h"
#include "ScheddOrders.h"
#include "StepReports.h"
#include "UserRec.h"
#include "cmMachine.h"
#include "model/Node.h"
#include "queued_steps_fixture.h"

namespace {

class HoldDeferAssignTest : public QueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("hd-schedd");
        take_class();
        for (const char* n : {"hd-n1", "hd-n2", "hd-n3", "hd-n4"}) {
            cmMachine* m = held_machine(n);
            m->machine_lock.p();
            m->get_runclass(cls_)->max = 4;
            m->machine_lock.v();
            m->max_starters = 4;
            nodes_.push_back(m);
        }
    }
    void TearDown() override {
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
        }
        v.push_back(cls_->cur_total_tasks.getReal());
        v.push_back(cls_->steps_running.getReal());
        v.push_back(record_env().do_get_user("alice")->cur_total_tasks.getReal());
        v.push_back(record_env().do_get_group("g1")->cur_total_tasks.getReal());
        v.push_back(schedd_->steps_scheduled.getReal());
        return v;
    }
    std::vector<cmMachine*> nodes_;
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
            EXPECT_EQ(cmState::minimumpath.contains(s), k.visits[i].on_minimum);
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
    install_report_handlers();
    auto report = [this](cmStep* s, AllCommands code) {
        lock_queues(process_, "report");
        process_.processPendingStatusUpdate(s, code);
        unlock_queues(process_, "report");
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cmStep* s = idle_step("hd.2." + std::to_string(n++), 3, 3);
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
            // Off the completed queue and the step index: it is done with.
            lock_queues(process_, "done");
            s->contextLock();
            process_.dequeue_step(s);
            s->contextUnLock();
            unlock_queues(process_, "done");
            string key = s->id();
            process_.global_steppath.dequeue(&key);
        }
    }
}

}  // namespace
