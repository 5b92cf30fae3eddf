// A machine's reservations: the path and the values derived from it, the
// overlap tests, the availability test for a new or changed reservation,
// the end of the running steps and the readiness for a reservation's use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/RecordMakers.h"
#include "state/cmState.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/LogCapture.h"
#include "util/VirtualSpaces.h"
#include "../support/TestRecordEnv.h"

namespace {

struct ResSpec {
    const char* id;
    int32_t state;
    int32_t setup;
    int32_t start;
    int32_t duration;
};

class MachineReservationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = new cmMachine(record_env());
        machine_->init(string(("mr-" + std::to_string(serial_++)).c_str()));
        machine_->reservation_permitted = 1;
        saved_cluster_ = QwConfig::this_cluster;
        QwConfig::this_cluster = &cluster_;
    }
    void TearDown() override {
        for (cmReservation* r : reservations_) machine_->removeReservation(r);
        machine_->machine_steppath.for_each([&](cmStep* s) { steps_left_.push_back(s); });
        for (cmStep* s : steps_left_) machine_->machine_steppath.remove(s);
        for (cmStep* s : steps_) s->rel_ref(nullptr);
        for (cmReservation* r : reservations_) {
            string key = r->reservation_id;
            process_.global_reservation_path.dequeue(&key);
            r->rel_ref(nullptr);
        }
        delete machine_;
        virtual_spaces()->times.clear();
        QwConfig::this_cluster = saved_cluster_;
    }

    // A reservation known to the reservation index, held by the test.
    cmReservation* reservation(const ResSpec& spec) {
        auto* r = new cmReservation(record_env());
        r->reservation_id = string(spec.id);
        r->state = spec.state;
        r->setupTime = spec.setup;
        r->startTime = spec.start;
        r->duration = spec.duration;
        r->get_ref(nullptr);
        string key = r->reservation_id;
        process_.global_reservation_path.enqueue(r, &key);
        reservations_.push_back(r);
        return r;
    }
    cmReservation* on_machine(const ResSpec& spec) {
        cmReservation* r = reservation(spec);
        r->addMachine(machine_);
        return r;
    }
    // A step placed on the machine.
    cmStep* step(const char* id, int32_t end_time, bool preemptable = true, const char* bound_to = "",
                 int32_t state = Step::RUNNING) {
        auto* s = new cmStep;
        s->setId(string(id));
        s->get_ref(nullptr);
        s->end_time = end_time;
        s->preemptable = preemptable;
        s->extras().reservation_id = string(bound_to);
        s->state = state;
        machine_->machine_steppath.insert(s);
        steps_.push_back(s);
        return s;
    }

    static int serial_;
    cmState process_{record_env()};
    RecordMakers::Use makers_{process_.record_makers()};  // the test's thread makes its records
    QwCluster cluster_;
    QwCluster* saved_cluster_ = nullptr;
    cmMachine* machine_ = nullptr;
    std::vector<cmReservation*> reservations_;
    std::vector<cmStep*> steps_;
    std::vector<cmStep*> steps_left_;
};

int MachineReservationsTest::serial_ = 0;

TEST_F(MachineReservationsTest, DerivedValuesFollowThePath) {
    LogCapture log(D_RESERVATION);
    EXPECT_EQ(machine_->_next_reservation_setup_begin_time, 2147483647);
    machine_->resetReservationValues();
    EXPECT_TRUE(log.contains("There is no reservation on machine"));
    EXPECT_TRUE(log.contains("_active_reservation=, _next_reservation_setup_begin_time=INT_MAX\n"));

    // Each step adds one reservation; the path is in start-time order.
    struct Case {
        ResSpec add;
        const char* active;
        int32_t next_setup;
        const char* line;
    } cases[] = {
        {{"later", Reservation::WAITING, 5000, 5100, 100}, "", 5000, "reservation later is not active"},
        {{"first", Reservation::SETUP, 1000, 1100, 100}, "first", 5000,
         "reservation later is the second reservation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.add.id);
        log.clear();
        on_machine(c.add);
        EXPECT_STREQ(machine_->_active_reservation.chars(), c.active);
        EXPECT_EQ(machine_->_next_reservation_setup_begin_time, c.next_setup);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_FALSE(log.contains("INT_MAX"));
    }
    // The active one alone: no next setup.
    log.clear();
    machine_->removeReservation(reservations_[0]);
    EXPECT_STREQ(machine_->_active_reservation.chars(), "first");
    EXPECT_EQ(machine_->_next_reservation_setup_begin_time, 2147483647);
    EXPECT_TRUE(log.contains("Only 1 reservation is found on machine"));
    EXPECT_TRUE(log.contains("_active_reservation=first, _next_reservation_setup_begin_time=INT_MAX\n"));
}

TEST_F(MachineReservationsTest, PathOperationsKeepOneReferenceAndReportWhatTheyDid) {
    LogCapture log(D_RESERVATION | D_QUEUE);
    cmReservation* b = on_machine({"b", Reservation::WAITING, 2000, 2100, 10});
    cmReservation* a = on_machine({"a", Reservation::WAITING, 1000, 1100, 10});
    EXPECT_EQ(a->display_ref(), 3);  // the test, the index and the path
    EXPECT_TRUE(log.contains("reservation a has been enqueued to reservation_path of machine " +
                             std::string(machine_->name().chars()) + "(OK).\n"));

    // The list is in path order; the caller owns it.
    Vector<string>* list = machine_->build_reservation_list();
    ASSERT_EQ(list->size(), 2);
    EXPECT_STREQ((*list)[0].chars(), "a");
    EXPECT_STREQ((*list)[1].chars(), "b");
    delete list;

    // A second add changes nothing; its line carries every argument.
    log.clear();
    machine_->addReservation(a);
    EXPECT_EQ(a->display_ref(), 3);
    EXPECT_TRUE(log.contains("RES: ATTENTION: cmMachine::addReservation: reservation a was already enqueued to "
                             "reservation_path of machine " +
                             std::string(machine_->name().chars()) + "(FAILED).\n"))
        << log.text();
    EXPECT_FALSE(log.contains("resetReservationValues"));

    // Putting it back where its time gives it keeps the one reference.
    log.clear();
    machine_->requeueReservation(a);
    EXPECT_EQ(a->display_ref(), 3);
    EXPECT_EQ(machine_->reservation_path.count(), 2);
    EXPECT_TRUE(log.contains("reservation a has been dequeued from reservation_path"));
    EXPECT_TRUE(log.contains("reservation a has been enqueued to reservation_path"));

    log.clear();
    machine_->removeReservation(b);
    EXPECT_EQ(b->display_ref(), 2);
    machine_->removeReservation(b);
    EXPECT_TRUE(log.contains("RES: ATTENTION: cmMachine::removeReservation: reservation b is not enqueued"));
    machine_->addReservation(nullptr);
    machine_->removeReservation(nullptr);
    machine_->requeueReservation(nullptr);
    EXPECT_EQ(log.count("cm_res==NULL"), 3);
    EXPECT_EQ(machine_->reservation_path.count(), 1);

    machine_->removeReservation(a);
    list = machine_->build_reservation_list();
    EXPECT_EQ(list->size(), 0);
    delete list;
}

TEST_F(MachineReservationsTest, IntervalOverlapWalksInStartOrder) {
    // Windows [100,200) and [300,400).
    cmReservation* a = on_machine({"a", Reservation::WAITING, 100, 150, 50});
    cmReservation* b = on_machine({"b", Reservation::WAITING, 300, 320, 80});
    struct Case {
        int start, end;
        cmReservation* skip;
        cmReservation* answer;
        const char* line;
    } cases[] = {
        {50, 100, nullptr, nullptr, "end_time 100 is before begin time 100 of reservation a"},
        {200, 250, nullptr, nullptr, "start_time 200 is beyond end time 200 of reservation a"},
        {150, 160, nullptr, a, "interval (150,160) overlaps with reservation a (100,200)"},
        {250, 350, nullptr, b, "interval (250,350) overlaps with reservation b (300,400)"},
        {150, 350, a, b, "interval (150,350) overlaps with reservation b"},
        {400, 500, nullptr, nullptr, "start_time 400 is beyond end time 400 of reservation b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.end));
        LogCapture log(D_RESERVATION);
        EXPECT_EQ(machine_->overlapWithReservation(c.start, c.end, c.skip), c.answer);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    // An interval that ends at the first setup time stops the walk there.
    LogCapture log(D_RESERVATION);
    machine_->overlapWithReservation(50, 100, nullptr);
    EXPECT_FALSE(log.contains("reservation b"));
}

TEST_F(MachineReservationsTest, StepOverlapPassesOverItsOwnAndSharedReservations) {
    virtual_spaces()->times.clear();
    virtual_spaces()->times.insert(1000);
    // A step with nothing on the machine is not even looked at.
    {
        LogCapture log(D_NEGOTIATE | D_RESERVATION);
        EXPECT_FALSE(machine_->overlapWithReservation(static_cast<cmStep*>(nullptr), 0));
        cmStep* s = step("so.0.0", 1500);
        EXPECT_FALSE(machine_->overlapWithReservation(s, 0));
        EXPECT_EQ(log.text(), "");
    }
    // The step runs until 1500: [1000,1500).
    cmStep* s = steps_.back();
    struct Case {
        const char* name;
        std::vector<ResSpec> res;  // all on the machine
        const char* bound_to;
        bool overlaps;
        const char* line;
    } cases[] = {
        {"own before shared",
         {{"own", Reservation::ACTIVE, 900, 950, 400}, {"shared", Reservation::ACTIVE_SHARED, 1100, 1200, 100}},
         "own", false, "overlaps with reservation shared, but the reservation is SHARED"},
        {"shared before own",
         {{"shared2", Reservation::ACTIVE_SHARED, 900, 950, 100}, {"own2", Reservation::ACTIVE, 1200, 1300, 100}},
         "own2", false, "overlaps with reservation shared2, but the reservation is SHARED"},
        {"another one", {{"other", Reservation::SETUP, 1400, 1450, 100}}, "", true,
         "Step so.0.0 would overlap with Reservation other"},
        {"ends at the setup", {{"after", Reservation::WAITING, 1500, 1600, 100}}, "", false,
         "end_time 1500 is before begin time 1500 of reservation after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cmReservation*> made;
        for (const ResSpec& r : c.res) made.push_back(on_machine(r));
        s->extras().reservation_id = string(c.bound_to);
        LogCapture log(D_NEGOTIATE | D_RESERVATION);
        EXPECT_EQ(machine_->overlapWithReservation(s, 0), c.overlaps);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        for (cmReservation* r : made) machine_->removeReservation(r);
        // The lookup's reference on the step's own reservation is given back.
        for (cmReservation* r : made) EXPECT_EQ(r->display_ref(), 2);
    }
}

TEST_F(MachineReservationsTest, StepOverlapEndIsCappedAtTheLargestTime) {
    virtual_spaces()->times.clear();
    virtual_spaces()->times.insert(2000000000);
    on_machine({"far", Reservation::WAITING, 2147480000, 2147481000, 100});
    struct Case {
        const char* name;
        int32_t state;
        int32_t end_time;
        int64_t wall_clock;
        int added;
        bool overlaps;
        const char* line;
    } cases[] = {
        // Idle: t0 plus its wall-clock limit, which passes 2^31 - 1.
        {"idle, long limit", Step::IDLE, 0, 200000000, 0, true, "interval (2000000000,2147483647)"},
        {"running, added passes it", Step::RUNNING, 2147000000, 0, 1000000, true,
         "interval (2000000000,2147483647)"},
        {"running, its end", Step::RUNNING, 2100000000, 0, 0, false, "end_time 2100000000 is before begin time"},
        {"preempted: time left", Step::PREEMPTED, 600, 0, 0, false, "end_time 2000000500 is before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* s = step(("cap." + std::to_string(&c - cases)).c_str(), c.end_time, true, "", c.state);
        s->stepVars()->wallClockLimit.hard = c.wall_clock;
        s->extras().preemptTime = 100;
        LogCapture log(D_NEGOTIATE | D_RESERVATION);
        EXPECT_EQ(machine_->overlapWithReservation(s, c.added), c.overlaps);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        machine_->machine_steppath.remove(s);
    }
}

TEST_F(MachineReservationsTest, AvailabilityForANewOrChangedReservation) {
    struct Case {
        const char* name;
        bool permitted;
        std::vector<ResSpec> others;  // reservations already on the machine
        struct StepSpec {
            int32_t end;
            bool preemptable;
            const char* bound;
        };
        std::vector<StepSpec> steps;
        bool in_changed;  // the machine belongs to the reservation changed
        RESPrio who;
        const char* setting;
        RESPrio answer;
        int running_end;
    } cases[] = {
        {"not permitted", false, {}, {}, true, RES_AVAILABLE, "", RES_NOT_PERMITTED, 0},
        {"other reservation", true, {{"o1", 0, 1500, 1600, 100}}, {{900, false, ""}}, false, RES_AVAILABLE, "",
         RES_RESERVATION_OVERLAP, 0},
        {"no steps", true, {}, {}, false, RES_AVAILABLE, "", RES_AVAILABLE, 0},
        {"steps end at begin", true, {}, {{1000, false, ""}, {700, true, ""}}, true, RES_AVAILABLE, "",
         RES_AVAILABLE, 1000},
        {"bound to the changed one", true, {}, {{5000, false, "changed"}}, true, RES_AVAILABLE, "", RES_AVAILABLE,
         0},
        {"preemptable, admin, high", true, {}, {{5000, true, ""}, {800, false, ""}}, false, RES_ADMIN_ONLY, "high",
         RES_ADMIN_ONLY, 800},
        {"preemptable, admin, HIGH", true, {}, {{5000, true, ""}}, false, RES_ADMIN_ONLY, "HIGH", RES_ADMIN_ONLY, 0},
        {"preemptable, admin, low", true, {}, {{5000, true, ""}}, false, RES_ADMIN_ONLY, "low", RES_STEP_OVERLAP,
         5000},
        {"preemptable, user", true, {}, {{5000, true, ""}}, false, RES_AVAILABLE, "high", RES_STEP_OVERLAP, 5000},
        {"not preemptable", true, {}, {{5000, false, ""}}, false, RES_ADMIN_ONLY, "high", RES_STEP_OVERLAP, 5000},
    };
    cmReservation* changed = reservation({"changed", Reservation::WAITING, 1000, 1100, 1000});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine_->reservation_permitted = c.permitted;
        cluster_.reservation_priority = string(c.setting);
        std::vector<cmReservation*> made;
        for (const ResSpec& r : c.others) made.push_back(on_machine(r));
        std::vector<cmStep*> placed;
        for (const auto& st : c.steps) {
            placed.push_back(step(("av." + std::to_string(n++)).c_str(), st.end, st.preemptable, st.bound));
        }
        changed->machine_bits.reset(0);
        if (c.in_changed) {
            changed->machine_bits.resize(machine_->machine_number + 1);
            changed->machine_bits.set(machine_->machine_number);
        }
        // A mark left by an earlier test for another reservation.
        machine_->already_reserved = 1;
        EXPECT_EQ(machine_->availableForReservation(1000, 2000, changed, c.who), c.answer);
        EXPECT_EQ(machine_->res_availability, c.answer);
        EXPECT_EQ(machine_->already_reserved, c.permitted && c.in_changed ? 1 : 0);
        if (c.answer >= RES_STEP_OVERLAP) {
            EXPECT_EQ(machine_->running_steps_endtime, c.running_end);
        }
        for (cmReservation* r : made) machine_->removeReservation(r);
        for (cmStep* s : placed) machine_->machine_steppath.remove(s);
    }
    // A new reservation (none being changed) is tested alike.
    machine_->reservation_permitted = 1;
    EXPECT_EQ(machine_->availableForReservation(1000, 2000, nullptr, RES_AVAILABLE), RES_AVAILABLE);
    EXPECT_EQ(machine_->already_reserved, 0);
}

TEST_F(MachineReservationsTest, RunningAndBoundSteps) {
    LogCapture log(D_RESERVATION);
    EXPECT_FALSE(machine_->runningBoundSteps(string("r1")));
    EXPECT_EQ(machine_->runningStepsEndtime(ALL_STEPS, nullptr), 0);
    EXPECT_EQ(log.count("There are no running steps on this machine"), 2);

    cmReservation* r1 = reservation({"r1", Reservation::ACTIVE, 0, 0, 10});
    step("rb.1.0", 3000, false, "r1");
    step("rb.2.0", 2500, true);
    step("rb.3.0", 2000, false);
    EXPECT_TRUE(machine_->runningBoundSteps(string("r1")));
    EXPECT_TRUE(log.contains("Step rb.1.0 bound to r1 is running on machine"));
    EXPECT_FALSE(machine_->runningBoundSteps(string("r2")));
    EXPECT_TRUE(log.contains("No steps bound to r2 is running on machine"));

    struct Case {
        StepSubset subset;
        cmReservation* res;
        int latest;
    } cases[] = {{ALL_STEPS, nullptr, 3000},
                 {ALL_STEPS, r1, 2500},
                 {NONPREEMPTABLE_STEPS, nullptr, 3000},
                 {NONPREEMPTABLE_STEPS, r1, 2000}};
    for (const Case& c : cases) {
        EXPECT_EQ(machine_->runningStepsEndtime(c.subset, c.res), c.latest);
        EXPECT_EQ(machine_->running_steps_endtime, c.latest);
    }
}

TEST_F(MachineReservationsTest, ReadinessForAReservationsUse) {
    reservation({"bound", Reservation::ACTIVE, 0, 0, 10});
    struct Case {
        int runs_here;
        const char* state;
        RESAvailability answer;
        const char* line;
    } cases[] = {
        {0, "Idle", RES_STARTD_NOT_RUNNING, "Startd is not configured to run on machine"},
        {1, "Down", RES_STARTD_NOT_RUNNING, "Startd is down on machine"},
        {1, "Suspend", RES_STARTD_SUSPENDED, "Startd is in suspend state on machine"},
        {1, "Flush", RES_STARTD_FLUSHED, "Startd is flushed on machine"},
        {1, "Drain", RES_STARTD_DRAINING, "Startd is draining or drained on machine"},
        {1, "Busy", RES_USABLE, "is available for use by a reservation"},
    };
    // Only a bound step and a preemptable one: usable.
    step("pr.1.0", 100, false, "bound");
    step("pr.2.0", 100, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        machine_->startd_runs_here = c.runs_here;
        machine_->startd_state = string(c.state);
        LogCapture log(D_RESERVATION);
        EXPECT_EQ(machine_->prepareForReservationUse(), c.answer);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    // Two unbound steps that may not be preempted: both are named.
    step("pr.3.0", 100, false);
    step("pr.4.0", 100, false, "gone");  // its reservation is not known
    LogCapture log(D_RESERVATION);
    EXPECT_EQ(machine_->prepareForReservationUse(), RES_NONPREEMPTABLE_STEPS);
    EXPECT_TRUE(log.contains("is running nonpreemptable step pr.3.0"));
    EXPECT_TRUE(log.contains("is running nonpreemptable step pr.4.0"));
    EXPECT_FALSE(log.contains("pr.1.0"));
    EXPECT_FALSE(log.contains("available for use"));

    EXPECT_STREQ(cmMachine::RESAvailabilityString(RES_NONPREEMPTABLE_STEPS),
                 "2544-804 One or more nonpreemptable steps are running.");
    EXPECT_STREQ(cmMachine::RESAvailabilityString(static_cast<RESAvailability>(7)), "UNKNOWN");
}

}  // namespace
