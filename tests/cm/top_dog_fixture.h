// A small cluster on a timeline for the backfill scheduler's top-dog code:
// a central manager state of the test's own with a backfill scheduler,
// machines of one initiator each, and running steps that free their
// machines at known instants.  The descriptor starts each test as a pass
// starts: position 0 alone, at "now".
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/RecordMakers.h"
#include "sched/AvailabilitySpace.h"
#include "top_dog_cluster.h"
#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/PreemptResourcesTracker.h"
#include "sched/ResourceContainers.h"
#include "sched/TopDog.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "util/VirtualSpaces.h"
#include "../support/TestRecordEnv.h"

class TopDogTimelineTest : public ::testing::Test {
protected:
    static constexpr int32_t kNow = 100000;

    void SetUp() override {
        ClusterAvailabilitySpace::placement = &first_fit;
        state_ = new cmState(record_env());
        makers_.emplace(state_->record_makers());  // the test's thread makes its records
        hard_ = new Hard(state_);
        state_->scheduler = hard_;
        start_pass();
    }

    void TearDown() override {
        for (TopDog* td : dogs()) {
            td->step->sched().top_dog = nullptr;
            delete td;
        }
        state_->top_dogs.resize(0);
        for (cmStep* s : steps_) {
            string key = s->id();
            state_->global_steppath.dequeue(&key);
            for (int i = 0; s->run_mach && i < s->run_mach_count; ++i) s->run_mach[i] = nullptr;
            s->removeMachines();
            s->rel_ref(nullptr);
        }
        for (cmReservation* r : reservations_) {
            string key = r->reservation_id;
            state_->global_reservation_path.dequeue(&key);
            r->rel_ref(nullptr);
        }
        for (cmMachine* m : machines_) {
            state_->serverpath.do_dequeue(m);
            m->rel_ref(nullptr);
        }
        steps_.clear();
        reservations_.clear();
        machines_.clear();
        makers_.reset();
        delete state_;  // and the scheduler
        start_pass();
        ClusterAvailabilitySpace::placement = nullptr;
    }

    static void start_pass() { ::start_pass(kNow); }

    cmMachine* machine(const char* name, int initiators = 1) {
        cmMachine* m = new cmMachine(record_env());
        m->init(string(name));
        m->get_ref(nullptr);
        m->max_starters = initiators;
        state_->machine_table.insert(m);
        // The placement walks the server path.
        state_->serverpath.do_enqueue(m, nullptr);
        machines_.push_back(m);
        return m;
    }

    // A step of `machines` nodes' instances (one task each) with a hard
    // wall-clock limit, in the given state.
    cmStep* step(const std::string& id, int machines, int32_t limit, int32_t state = Step::IDLE) {
        cmStep* s = new_step(*state_, id, machines, limit, state);
        steps_.push_back(s);
        return s;
    }

    // A step running on the machines until `end`.
    cmStep* running(const std::string& id, std::vector<cmMachine*> on, int32_t end) {
        cmStep* s = step(id, static_cast<int>(on.size()), end - kNow, Step::RUNNING);
        run_on(s, on, end);
        return s;
    }

    cmReservation* reservation(const std::string& id, int32_t setup, int32_t start, int32_t duration) {
        cmReservation* r = new cmReservation(record_env());
        r->reservation_id = string(id.c_str());
        r->setupTime = setup;
        r->startTime = start;
        r->duration = duration;
        r->get_ref(nullptr);
        string key = r->reservation_id;
        state_->global_reservation_path.enqueue(r, &key);
        reservations_.push_back(r);
        return r;
    }

    // The search under the locks its caller holds.
    TopDog* search(cmStep* s) {
        hard_->start_graph().lock.pr();
        s->stepLock().pr_promote();
        TopDog* td = hard_->compute_top_dog_start_time(s);
        s->stepLock().v();
        hard_->start_graph().lock.v();
        return td;
    }

    // Whether the step would be placed at the current position.
    bool fits(cmStep* s) {
        Accumulator* a = first_fit(hard_, s);
        delete a;
        return a != nullptr;
    }

    // Takes the job's steps off it (dropping its references) and releases it.
    static void release_job(cmJob* job) {
        while (true) {
            UiLink<JobStep>* c = job->steps().list().get_head();
            if (!c || !c->elem) break;
            JobStep* s = c->elem;
            job->steps().list().delete_elem(s, c);
            s->rel_ref(nullptr);
        }
        job->rel_ref(nullptr);
    }

    std::vector<TopDog*> dogs() {
        std::vector<TopDog*> v;
        for (int i = 0; i < state_->top_dogs.size(); ++i) v.push_back(state_->top_dogs[i]);
        return v;
    }

    static std::vector<std::string> machine_names(cmStep* s) {
        std::vector<std::string> v;
        for (int i = 0; i < s->run_mach_count; ++i) v.push_back(s->run_mach[i]->name().chars());
        return v;
    }

    cmState* state_ = nullptr;
    std::optional<RecordMakers::Use> makers_;
    Hard* hard_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
    std::vector<cmReservation*> reservations_;
};
