// Shared set-up of the tests that file steps of one scheduling daemon on
// the central manager's queues: the central manager's state (QueuedStepsTest;
// DaemonQueuedStepsTest for the tests that need the whole process object),
// the class "small" with a user and group, and helpers that give a step its
// records the way the daemon's step initialisation does, enter it, and take
// every step of the test off the queues again.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/Machine.h"
#include "records_fixture.h"
#include "state_seams.h"
#include "../support/TestRecordEnv.h"

template <class State>
class QueuedStepsTestOf : public RecordsTest {
protected:
    // The class "small" from the index.
    void take_class() {
        record_env().classpath.lock().p();
        cls_ = ClassRec::get(record_env().classpath, "small");
        record_env().classpath.lock().v();
    }

    // A machine record of the test, held by it.
    static cmMachine* held_machine(const char* name) {
        cmMachine* m = new cmMachine(record_env());
        m->init(string(name));
        m->get_ref(nullptr);
        return m;
    }

    // A machine of the configuration from the machine index; the test
    // drops the index's reference on it.
    cmMachine* machine(const std::string& name) {
        cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
        EXPECT_NE(m, nullptr);
        machines_.push_back(m);
        return m;
    }

    // The step's scheduling daemon (which it holds) and its class records
    // for the class of the test, the user and the group.
    void give_records(cmStep* s, UserRec* user, GroupRec* group) {
        s->schedd_machine = schedd_;
        schedd_->get_ref(nullptr);
        s->class_rec = cls_;
        s->user_rec = user;
        s->group_rec = group;
        s->uclass_rec = user->get_uclass(cls_);
        s->gclass_rec = group->get_gclass(cls_);
    }

    // A step of the scheduling daemon with its class, user and group
    // records, held by the test; counted in its user's and group's step
    // totals, as the daemon's step initialisation counts every step it
    // enters, and with one free slot for its machines.
    cmStep* with_records(const std::string& id, const std::string& group = "g1") {
        cmStep* s = held_step(id, "small", group);
        mine_.push_back(s);
        give_records(s, user_, group_);
        ++user_->total;
        ++group_->total;
        s->run_mach = new cmMachine*[1];
        s->run_mach_slots = 1;
        s->run_mach[0] = nullptr;
        return s;
    }

    // Enters the step as the intake enters it: in the step index and on the
    // queues of its state.  `who` names the caller in the lock's log.
    void file_step(cmStep* s, const char* who) {
        string key = s->id();
        EXPECT_EQ(process_.global_steppath.enqueue(s, &key), 1);
        lock_queues(process_, who);
        add_step_queue(process_, s);
        unlock_queues(process_, who);
    }

    // Whatever of the test's steps is still in the step index leaves every
    // index the way a terminated step does, so that no test leaves steps on
    // the shared queues; then the test's holds are dropped.
    void release_mine(const char* who) {
        lock_queues(process_, who);
        for (cmStep* s : mine_) {
            string key = s->id();
            cmStep* found = process_.global_steppath.find(&key);
            if (!found) continue;
            found->rel_ref(nullptr);
            s->contextLock();
            process_.dequeue_step(s);
            s->state = Step::TERMINATED;
            process_.enqueue_step(s);
            s->contextUnLock();
        }
        unlock_queues(process_, who);
        for (cmStep* s : mine_) s->rel_ref(nullptr);
    }

    // The state, with its seams open to the test.
    State process_;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> mine_;
    cmMachine* schedd_ = nullptr;
    ClassRec* cls_ = nullptr;
    UserRec* user_ = nullptr;
    GroupRec* group_ = nullptr;
};

// On the state alone, with the outbound side that sends nothing unless the
// test installs a recorder.
using QueuedStepsTest = QueuedStepsTestOf<SeamState<cmState>>;
// On the daemon's process object: its outbound side queues the orders on
// the machines' queues, its configuration lock is real.
using DaemonQueuedStepsTest = QueuedStepsTestOf<SeamState<cm>>;
