// Two states in one process, each wired by its builder: a report filed in
// one is applied by that state's operations, with that state's scheduler
// type and start coordinator; the other state's wiring takes no part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/LogCapture.h"
#include "state/StepReports.h"
#include "state/cmState.h"
#include "state/ports/SchedulerPort.h"
#include "state/ports/StartCoordinator.h"

namespace {

// A scheduler of the type given that schedules nothing.
class TypedScheduler : public SchedulerPort {
public:
    explicit TypedScheduler(int32_t type) : type_(type) {}
    int32_t type() const override { return type_; }
    int32_t bitmap_length() const override { return 0; }
    void scheduler_init() override {}
    void do_dispatching() override {}
    void inform_changes(cmMachine*) override {}
    void manage_wallclockqueue(cmStep*) override {}
    void processNewJobs(std::vector<cmJob*>*) override {}
    ResourceAmount<int>& idle_machines() override { return idle_; }

private:
    int32_t type_;
    ResourceAmount<int> idle_;
};

// Writes down what reaches it.
class NotingCoordinator : public StartCoordinator {
public:
    std::vector<std::string> seen;
    void lock(const char*) override { seen.push_back("lock"); }
    void unlock(const char*) override { seen.push_back("unlock"); }
    void step_started(cmStep* s) override { seen.push_back(std::string("started ") + s->id().chars()); }
    void step_preempted(cmStep* s) override { seen.push_back(std::string("preempted ") + s->id().chars()); }
    void step_ended(cmStep* s, const std::function<void()>&) override {
        seen.push_back(std::string("ended ") + s->id().chars());
    }
    string preempt_invading_steps(cmState&, cmReservation*) override { return string(); }
};

// A state with a scheduler of the type and a coordinator of its own; with
// handlers, the step reports' operations installed.
struct WiredState {
    WiredState(int32_t type, bool handlers) {
        state.scheduler = new TypedScheduler(type);  // the state deletes it
        state.start_coordinator = &coordinator;
        if (handlers) install_report_handlers(state);
    }
    // A step waiting for its preemption, with its report filed.
    cmStep* report_preempted(const char* id) {
        cmStep* s = new cmStep;
        s->setId(string(id));
        s->state = Step::PREEMPT_PENDING;
        s->get_ref(nullptr);  // the fixture's
        s->get_ref(nullptr);  // the pending update's
        state.pendingStatusUpdate(s, 98);
        steps.push_back(s);
        return s;
    }
    ~WiredState() {
        for (cmStep* s : steps) s->rel_ref(nullptr);
    }
    NotingCoordinator coordinator;
    cmState state{record_env()};
    std::vector<cmStep*> steps;
};

TEST(StatesSideBySide, EachStateAppliesItsReportsWithItsOwnSchedulerCoordinatorAndHandlers) {
    LogCapture log(D_ALWAYS);
    // The later state is the one the process-wide pointer names; the
    // earlier one must still answer for itself.
    WiredState backfill(SchedulerPort::BACKFILL, true);
    WiredState hold_defer(SchedulerPort::HOLD_AND_DEFER, true);
    WiredState bare(SchedulerPort::BACKFILL, false);
    ASSERT_EQ(cmState::thecm, &bare.state);

    cmStep* b = backfill.report_preempted("bf.1.0");
    cmStep* h = hold_defer.report_preempted("hd.1.0");
    cmStep* n = bare.report_preempted("bare.1.0");
    for (WiredState* w : {&bare, &hold_defer, &backfill}) w->state.processPendingWork();

    // The backfill state coordinates its own step under its coordinator's
    // lock and stamps its preemption.
    EXPECT_EQ(backfill.coordinator.seen, (std::vector<std::string>{"lock", "preempted bf.1.0", "unlock"}));
    EXPECT_EQ(b->state, Step::PREEMPTED);
    EXPECT_NE(b->extrasView().preemptTime, 0);
    // The hold-and-defer state applies the report without coordinating.
    EXPECT_TRUE(hold_defer.coordinator.seen.empty());
    EXPECT_EQ(h->state, Step::PREEMPTED);
    EXPECT_EQ(h->extrasView().preemptTime, 0);
    // A state without the operations applies nothing, and says so.
    EXPECT_EQ(bare.coordinator.seen, (std::vector<std::string>{"lock", "unlock"}));
    EXPECT_EQ(n->state, Step::PREEMPT_PENDING);
    EXPECT_TRUE(log.contains("ERROR: This function does not process command 98 for step bare.1.0\n"));
    EXPECT_FALSE(log.contains("for step bf.1.0\n"));
    for (WiredState* w : {&bare, &hold_defer, &backfill}) EXPECT_EQ(w->state.pendingStatusUpdates(), 0);
}

}  // namespace
