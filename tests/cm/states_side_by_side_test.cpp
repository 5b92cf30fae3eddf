// Two states in one process, each wired by its builder: a report filed in
// one is applied by that state's operations, with that state's scheduler
// type and start coordinator; the other state's wiring takes no part.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/LogCapture.h"
#include "model/CmClock.h"
#include "model/Machine.h"
#include "model/MachineStatusList.h"
#include "model/RecordMakers.h"
#include "model/Status.h"
#include "model/Step.h"
#include "state/StepReports.h"
#include "state/cmState.h"
#include "state/ports/SchedulerPort.h"
#include "state/ports/StartCoordinator.h"
#include "../support/ManualClock.h"
#include "../support/MemStream.h"
#include "../support/TestRecordEnv.h"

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

// What a thread decoded for the state it works for.
struct Decoded {
    std::vector<Element*> jobs, machines;
};

Decoded decode_for(cmState* state, const testsupport::Bytes& job, const testsupport::Bytes& machine, int times) {
    std::optional<RecordMakers::Use> makers;
    if (state) makers.emplace(state->record_makers());
    Decoded out;
    for (int i = 0; i < times; ++i) {
        Element* j = nullptr;
        Element* m = nullptr;
        if (testsupport::decode_element(job, j)) out.jobs.push_back(j);
        if (testsupport::decode_element(machine, m)) out.machines.push_back(m);
    }
    return out;
}

// Checks that every record decoded is the central manager's, numbered and
// kept in env; answers how many machines there were.
int expect_all_in(RecordEnv& env, const Decoded& d) {
    for (Element* e : d.jobs) {
        auto* job = dynamic_cast<cmJob*>(e);
        if (!job) {
            ADD_FAILURE() << "a decoded job is not the central manager's";
            continue;
        }
        EXPECT_EQ(&job->env(), &env);
        UiList<JobStep>::cursor_t cursor = nullptr;
        int steps = 0;
        while (JobStep* js = job->steps().list().next(cursor)) {
            ++steps;
            auto* step = dynamic_cast<cmStep*>(js);
            EXPECT_NE(step, nullptr) << "a decoded step is not the central manager's";
            if (step) {
                EXPECT_EQ(&step->env(), &env);
            }
        }
        EXPECT_EQ(steps, 2);
    }
    for (Element* e : d.machines) {
        auto* m = dynamic_cast<cmMachine*>(e);
        if (!m) {
            ADD_FAILURE() << "a decoded machine is not the central manager's";
            continue;
        }
        EXPECT_EQ(&m->env(), &env);
        EXPECT_EQ(env.machine_table[m->machine_number], m);
    }
    return static_cast<int>(d.machines.size());
}

void discard_all(const Decoded& d) {
    for (Element* e : d.jobs) Element::discard(e);
    for (Element* e : d.machines) Element::discard(e);
}

// Two states decode on two threads at once: each thread's jobs, steps and
// machines are made by the state it works for and numbered in that state's
// environment only, whichever state was made last.  Neither state installs
// its makers for the process: a thread bound to none makes records of
// neither.
TEST(StatesSideBySide, RecordsDecodedForAStateAreNumberedInItsEnvironment) {
    Job job;
    job._name = "side.example.1";
    for (int i = 0; i < 2; ++i) {
        Step* s = new Step;
        s->setId(string::format("side.example.1.%d", i));
        job.addStep(s);
    }
    QwMachine machine;
    machine.init(string("side-node"));
    const testsupport::Bytes job_bytes = testsupport::wire_form(job);
    const testsupport::Bytes machine_bytes = testsupport::wire_form(machine);
    ASSERT_FALSE(job_bytes.empty());
    ASSERT_FALSE(machine_bytes.empty());

    RecordEnv env_a, env_b;
    auto* a = new cmState(env_a);
    auto* b = new cmState(env_b);
    constexpr int kTimes = 40;
    Decoded for_a, for_b;
    std::thread ta([&] { for_a = decode_for(a, job_bytes, machine_bytes, kTimes); });
    std::thread tb([&] { for_b = decode_for(b, job_bytes, machine_bytes, kTimes); });
    ta.join();
    tb.join();
    const Decoded unbound = decode_for(nullptr, job_bytes, machine_bytes, 1);

    ASSERT_EQ(for_a.jobs.size(), static_cast<size_t>(kTimes));
    ASSERT_EQ(for_b.jobs.size(), static_cast<size_t>(kTimes));
    EXPECT_EQ(expect_all_in(env_a, for_a), kTimes);
    EXPECT_EQ(expect_all_in(env_b, for_b), kTimes);
    EXPECT_EQ(env_a.next_machine_number, kTimes);
    EXPECT_EQ(env_b.next_machine_number, kTimes);
    ASSERT_EQ(unbound.jobs.size(), 1u);
    ASSERT_EQ(unbound.machines.size(), 1u);
    EXPECT_EQ(dynamic_cast<cmJob*>(unbound.jobs[0]), nullptr);
    EXPECT_EQ(dynamic_cast<cmMachine*>(unbound.machines[0]), nullptr);

    // The records go before their states and environments.
    discard_all(for_a);
    discard_all(for_b);
    discard_all(unbound);
    delete b;
    delete a;
}

// The state whose makers are installed for the process (as the daemon
// installs its own) keeps them while a second state is made and goes: a
// thread bound to none still makes the first state's records, a thread
// bound to the second the second's; once the first goes, nobody's.
TEST(StatesSideBySide, MakingASecondStateChangesNothingForTheFirst) {
    Job job;
    job._name = "first.example.1";
    for (int i = 0; i < 2; ++i) {
        Step* s = new Step;
        s->setId(string::format("first.example.1.%d", i));
        job.addStep(s);
    }
    QwMachine machine;
    machine.init(string("first-node"));
    const testsupport::Bytes job_bytes = testsupport::wire_form(job);
    const testsupport::Bytes machine_bytes = testsupport::wire_form(machine);

    RecordEnv env_a, env_b;
    auto* a = new cmState(env_a);
    RecordMakers::install(&a->record_makers());
    auto* b = new cmState(env_b);
    EXPECT_EQ(RecordMakers::current(), &a->record_makers());

    Decoded unbound, for_b;
    std::thread tu([&] { unbound = decode_for(nullptr, job_bytes, machine_bytes, 3); });
    std::thread tb([&] { for_b = decode_for(b, job_bytes, machine_bytes, 2); });
    tu.join();
    tb.join();
    EXPECT_EQ(expect_all_in(env_a, unbound), 3);
    EXPECT_EQ(expect_all_in(env_b, for_b), 2);
    EXPECT_EQ(env_a.next_machine_number, 3);
    EXPECT_EQ(env_b.next_machine_number, 2);
    discard_all(for_b);

    delete b;
    EXPECT_EQ(RecordMakers::current(), &a->record_makers());
    const Decoded after = decode_for(nullptr, job_bytes, machine_bytes, 1);
    EXPECT_EQ(expect_all_in(env_a, after), 1);
    discard_all(after);
    discard_all(unbound);
    delete a;
    EXPECT_EQ(RecordMakers::current(), nullptr);
}

// A machine list decoded on a thread that works for a state finds and
// enters its machines in that state's index only: made there as the
// state's machine when the list may make them, refused when the state does
// not know the machine, whatever the other state's index and the process's
// hold.
TEST(StatesSideBySide, AMachineListDecodedForAStateUsesThatStatesIndex) {
    const char* const kName = "listed-node.example";
    testsupport::Bytes wire;
    {
        QwMachine* sender = new QwMachine;
        sender->get_ref("test");
        sender->init(string(kName));
        MachineStatusList sent;
        sent.set_locate(0);
        MachineStatusList::cursor_t c = nullptr;
        sent.insert_last(sender, new Status(string(kName)), c);
        testsupport::MemStream out;
        ASSERT_EQ(sent.route(out.stream), 1);
        wire = out.bytes();
        sender->rel_ref("test");
    }
    auto decode_on = [&wire](cmState& state, int32_t locate) {
        int result = -1;
        std::thread t([&] {
            RecordMakers::Use makers(state.record_makers());
            MachineStatusList got;
            got.set_locate(locate);
            testsupport::MemStream in(wire);
            result = got.route(in.stream);
        });
        t.join();
        return result;
    };

    // An index keeps its machines as long as the process, as the daemon's
    // does; so are the environments its machines were made in kept.
    static RecordEnv& env_a = *new RecordEnv;
    static RecordEnv& env_b = *new RecordEnv;
    static MachineIndex& index_a = *new MachineIndex;
    static MachineIndex& index_b = *new MachineIndex;
    env_a.machines = &index_a;
    env_b.machines = &index_b;
    cmState a(env_a), b(env_b);

    EXPECT_EQ(decode_on(b, 1), 0) << "b does not know the machine";
    ASSERT_EQ(decode_on(a, 0), 1);
    Machine* made = index_a.find(kName);
    ASSERT_NE(made, nullptr);
    auto* cmm = dynamic_cast<cmMachine*>(made);
    ASSERT_NE(cmm, nullptr) << "made by a's makers";
    EXPECT_EQ(&cmm->env(), &env_a);
    made->rel_ref("test");
    EXPECT_EQ(index_b.find(kName), nullptr);
    EXPECT_EQ(Machine::find_machine(kName), nullptr);
    EXPECT_EQ(decode_on(a, 1), 1) << "a knows it now";
    EXPECT_EQ(decode_on(b, 1), 0) << "b still does not";
}

// Two states on two times, beside one on the process's: each state starts
// at its own clock's time; two threads at once, each bound to one state's
// clock and moving it, read the engine's time by that clock only; a thread
// bound to none reads the process's.
TEST(StatesSideBySide, EachStatesTimeIsItsOwnClocksOnTheThreadsThatBindIt) {
    qwtest::ManualClock process(1700000000), early(1600000000), late(1800000000);
    Timer::set_clock(&process);
    RecordEnv env_a, env_b, env_c;
    auto* a = new cmState(env_a, &early);
    auto* b = new cmState(env_b, &late);
    auto* c = new cmState(env_c, nullptr);
    EXPECT_EQ(a->clock(), &early);
    EXPECT_EQ(c->clock(), nullptr);
    EXPECT_EQ(a->start_time, 1600000000);
    EXPECT_EQ(env_a.start_time, 1600000000);
    EXPECT_EQ(b->start_time, 1800000000);
    EXPECT_EQ(c->start_time, 1700000000);

    constexpr int kTicks = 50;
    std::atomic<int> ready{0};
    auto side = [&ready](cmState* s, qwtest::ManualClock& clock, std::vector<int32_t>& seen) {
        TimerClock::Use on_clock(s->clock());
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (int i = 0; i < kTicks; ++i) {
            seen.push_back(cmclock::now());
            clock.advance_ms(1000);
        }
    };
    std::vector<int32_t> seen_a, seen_b;
    std::thread ta(side, a, std::ref(early), std::ref(seen_a));
    std::thread tb(side, b, std::ref(late), std::ref(seen_b));
    ta.join();
    tb.join();
    ASSERT_EQ(seen_a.size(), static_cast<size_t>(kTicks));
    ASSERT_EQ(seen_b.size(), static_cast<size_t>(kTicks));
    for (int i = 0; i < kTicks; ++i) {
        EXPECT_EQ(seen_a[i], 1600000000 + i);
        EXPECT_EQ(seen_b[i], 1800000000 + i);
    }
    EXPECT_EQ(cmclock::now(), 1700000000) << "unbound: the process's clock";

    delete c;
    delete b;
    delete a;
    Timer::set_clock(nullptr);
}

}  // namespace
