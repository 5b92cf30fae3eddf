// A small cluster for the backfill scheduler's placement methods: machines
// on the server path in a fixed order with given free initiators, steps of
// the class "small" with their nodes' usable-machine vectors, and the
// placement an Accumulator holds, by machine name per node.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/ClassRec.h"
#include "sched/Hard.h"
#include "sched/Placement.h"
#include "model/cmMachine.h"
#include "log/LogCapture.h"
#include "model/Node.h"
#include "model/RSet.h"
#include "queued_steps_fixture.h"
#include "../support/TestRecordEnv.h"

class PlacementTest : public QueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("pl-schedd");
        take_class();
        user_ = record_env().do_get_user("alice");
        group_ = record_env().do_get_group("g1");
        before_ = cmState::thecm;
        cmState::thecm = &process_;
        StepScheduleResult::setCurrent(&result_);
        SchedulingReasons::reasons.clear();
    }
    void TearDown() override {
        StepScheduleResult::setCurrent(nullptr);
        SchedulingReasons::reasons.clear();
        for (cmMachine* m : cluster_) {
            process_.serverpath.do_dequeue(m);
            process_.RESserverpath.do_dequeue(m);
            m->rel_ref(nullptr);
        }
        cls_->flags &= ~ClassRec::REQUIRES_MASTER;
        cmState::thecm = before_;
        for (cmStep* s : mine_) s->rel_ref(nullptr);
        RecordsTest::TearDown();
        schedd_->rel_ref(nullptr);
    }

    // Machines named prefix + each name, in that order on the server path
    // (and the reservation path), each with `slots` free initiators of the
    // class and as many starters.  indexed: the machines are in the
    // process's machine index too, where they can be found by name.
    std::vector<cmMachine*> cluster(const std::string& prefix, const std::vector<std::string>& names, int slots = 4,
                                    bool indexed = false) {
        std::vector<cmMachine*> made;
        for (const std::string& n : names) {
            const std::string name = prefix + n;
            cmMachine* m = indexed ? dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()))
                                   : held_machine(name.c_str());
            if (!m) {
                ADD_FAILURE() << "no machine " << name;
                continue;
            }
            m->machprio = 1000.0f - static_cast<float>(cluster_.size());
            m->machine_lock.p();
            m->get_runclass(cls_)->max = slots;
            m->machine_lock.v();
            m->max_starters = slots;
            EXPECT_TRUE(process_.serverpath.do_enqueue(m, nullptr));
            EXPECT_TRUE(process_.RESserverpath.do_enqueue(m, nullptr));
            cluster_.push_back(m);
            made.push_back(m);
        }
        return made;
    }

    // A step of the class whose nodes have the given initiators, between
    // min and max machines each (max 0: the same as min); every node may use
    // every machine of the cluster unless usable() says otherwise.
    cmStep* step(const std::string& id, const std::vector<int>& initiators, const std::vector<int>& min = {},
                 const std::vector<int>& max = {}) {
        std::vector<int> maxes;
        for (size_t i = 0; i < initiators.size(); ++i) maxes.push_back(i < max.size() ? max[i] : (i < min.size() ? min[i] : 1));
        cmStep* s = held_step(id, "small", "g1", maxes, initiators);
        mine_.push_back(s);
        give_records(s, user_, group_);
        int i = 0;
        for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next, ++i) {
            l->elem->min_instances = i < static_cast<int>(min.size()) ? min[i] : 1;
            BitVector* v = new BitVector(record_env().next_machine_number, 0);
            for (cmMachine* m : cluster_) v->set(m->machine_number);
            s->sched().vector_map[i] = v;
        }
        return s;
    }

    // Node i of the step may use only these machines.
    static void usable(cmStep* s, int i, const std::vector<cmMachine*>& ms) {
        s->sched().vector_map[i]->reset(0);
        for (cmMachine* m : ms) s->sched().vector_map[i]->set(m->machine_number);
    }

    // The machines of each node's run_list (or non_pref_list), in order,
    // each as its name and, with tasks set, ":" and its task count.
    static std::vector<std::vector<std::string>> placed(Accumulator* acc, int nodes, bool tasks = false,
                                                        bool held = false) {
        std::vector<std::vector<std::string>> out;
        for (int i = 0; i < nodes; ++i) {
            std::vector<std::string> names;
            UiList<Machine_Allocation>& l = held ? acc->non_pref_list[i] : acc->run_list[i];
            for (UiLink<Machine_Allocation>* c = l.get_head(); c; c = c->next) {
                std::string n = c->elem->machine->name().chars();
                if (tasks) n += ":" + std::to_string(c->elem->tasks);
                names.push_back(n);
            }
            out.push_back(names);
        }
        return out;
    }

    // Hands the bit maps of an attempt to the next one and frees the old
    // attempt, as the placement driver does between fabrics.
    static void inherit(Accumulator& next, Accumulator* previous, int nodes) {
        for (int i = 0; i < nodes; ++i) {
            std::swap(next.checkHistory[i], previous->checkHistory[i]);
            std::swap(next.reusable[i], previous->reusable[i]);
        }
        std::swap(next.unusable, previous->unusable);
        delete previous;
    }

    static bool has_reason(const std::string& text) {
        for (const string& r : SchedulingReasons::reasons)
            if (std::string(r.chars()) == text) return true;
        return false;
    }

    // Runs a placement method with the step's lock held in promotable-read
    // mode, as the driver holds it.
    template <class F>
    int with_step_lock(cmStep* s, F f) {
        s->stepLock().pr_promote();
        const int rc = f();
        s->stepLock().v();
        return rc;
    }

    Hard hard_{&process_};
    StepScheduleResult result_;
    std::vector<cmMachine*> cluster_;
    cmState* before_ = nullptr;
};
