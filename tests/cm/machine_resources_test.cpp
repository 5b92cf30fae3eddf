// A machine's amounts by a step's requirements: taking and giving back the
// requirements, applying them to the real and virtual views, the scheduler's
// idle-machine count that follows the machine between idle and busy, and
// the machine's adapter operations.
#include <gtest/gtest.h>

#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "model/MachineResources.h"
#include "model/RecordEnv.h"
#include "sched/Hard.h"
#include "model/cmMachine.h"
#include "model/AdapterUsage.h"
#include "records_fixture.h"
#include "util/VirtualSpaces.h"
#include "../support/TestRecordEnv.h"

namespace {

using Kind = cmMachine::_cm_machine_type;
constexpr Kind kRun = cmMachine::EXECUTE_MACHINE;
constexpr Kind kSchedd = cmMachine::SCHEDD_MACHINE;
// Six virtual spaces, numbered 0 to 5. Calls that take a last space get kSpaces - 1, and a list of
// views has 1 + kSpaces = 7 entries because the real value comes first.
constexpr int kSpaces = 6;

// A switch adapter that remembers the spaces it was asked to cache.
class RecordingSwitch : public QwSwitchAdapter {
public:
    // Stores the space as an int in call order, so a virtual request followed by a real one reads
    // back as {1, 0}.
    void cacheUsableWindows(ResourceSpace_t space) override { cached.push_back(space); }
    std::vector<int> cached;
};

class MachineResourcesTest : public RecordsTest {
protected:
    // The spaces are shared by the whole process, so their count, window and map are saved before
    // they are changed. They are laid out before the process and the machine are built, whose
    // amounts are kept per space.
    void SetUp() override {
        RecordsTest::SetUp();
        VirtualSpaces* vs = virtual_spaces();
        saved_count_ = vs->count;
        saved_current_ = vs->currentVirtualSpace;
        saved_last_ = vs->lastInterferingVirtualSpace;
        for (int i = 0; i < vs->vsMap.size(); ++i) saved_map_.push_back(vs->vsMap[i]);
        vs->count = kSpaces;
        for (int i = 0; i < kSpaces; ++i) vs->vsMap[i] = i;
        window(0, kSpaces - 1);

        // thecm is read before the new cmState exists, so that TearDown can put this pointer back
        // once the test's own process is gone.
        saved_cm_ = cmState::thecm;
        process_ = new cmState(record_env());
        if (!process_->scheduler) process_->scheduler = new Hard(process_);
        idle_ = idle_machine_count(process_->env());
        ASSERT_NE(idle_, nullptr);
        // Ten idle machines in the real view and in all six spaces. The tests compare differences
        // from a starting reading, so 10 only has to leave room to count down.
        idle_->setReal(10, kSpaces - 1);

        m_ = new cmMachine(record_env());
        m_->init(string("res-machine"));
        m_->max_starters = 4;
        // Both class records are looked up while the class path's lock is held, p() taking it and
        // v() giving it back. An early exit between the two would leave it held.
        record_env().classpath.lock().p();
        small_ = ClassRec::get(record_env().classpath, "small");
        other_ = ClassRec::get(record_env().classpath, "res-other");
        record_env().classpath.lock().v();
        step_ = make_step(nullptr, "res.1.0", "small");
        step_->class_rec = small_;
    }

    // The machine goes before the process, and thecm is restored only after the process is
    // deleted. The map is brought back to its saved length before the entries are copied, so that
    // each index written exists.
    void TearDown() override {
        delete m_;
        delete process_;
        cmState::thecm = saved_cm_;
        VirtualSpaces* vs = virtual_spaces();
        vs->count = saved_count_;
        vs->currentVirtualSpace = saved_current_;
        vs->lastInterferingVirtualSpace = saved_last_;
        vs->vsMap.resize(static_cast<int>(saved_map_.size()));
        for (size_t i = 0; i < saved_map_.size(); ++i) vs->vsMap[static_cast<int>(i)] = saved_map_[i];
        RecordsTest::TearDown();
    }

    // Both ends are inclusive: window(2, 3) makes a virtual move touch spaces 2 and 3 and leave 4
    // alone. The setting is shared state and stays until the next call, so the tests that run
    // several rows widen it again after each move.
    static void window(int first, int last) {
        virtual_spaces()->currentVirtualSpace = first;
        virtual_spaces()->lastInterferingVirtualSpace = last;
    }

    // The idle count now (index 0) and in every space (1 + space).
    std::vector<int> idle_views() const {
        std::vector<int> v{idle_->getReal()};
        for (int i = 0; i < kSpaces; ++i) v.push_back(idle_->getVirtual(i));
        return v;
    }
    // Same layout as idle_views, so entry 3 in both lists is space 2.
    std::vector<int> tasks_views() const {
        std::vector<int> v{m_->tasks_running.getReal()};
        for (int i = 0; i < kSpaces; ++i) v.push_back(m_->tasks_running.getVirtual(i));
        return v;
    }
    // a is taken by value and becomes the result. b needs at least as many entries as a, since the
    // loop runs over a's length.
    static std::vector<int> minus(std::vector<int> a, const std::vector<int>& b) {
        for (size_t i = 0; i < a.size(); ++i) a[i] -= b[i];
        return a;
    }

    // Sets the requirements of a step of tasks tasks and applies them to
    // the real view, as the tracker does when a step starts.
    void charge_real(int tasks) {
        // Clearing first keeps the requirement of an earlier call out of this one: two calls with
        // 2 tasks charge 2 + 2 = 4, not 2 + 4 = 6.
        m_->initializeRequirementsOnResources(kRun, step_);
        m_->increaseRequirementsOnResources(kRun, step_, tasks, 0);
        m_->decreaseRealResourcesByRequirements(kRun);
    }

    cmState* saved_cm_ = nullptr;
    cmState* process_ = nullptr;
    // Looked up once in SetUp and not refreshed, so idle_views must not be used after a test has
    // deleted the scheduler.
    ResourceAmount<int>* idle_ = nullptr;
    cmMachine* m_ = nullptr;
    ClassRec* small_ = nullptr;
    ClassRec* other_ = nullptr;
    cmStep* step_ = nullptr;
    int saved_count_ = 1, saved_current_ = 0, saved_last_ = 0;
    std::vector<int> saved_map_;
};

TEST_F(MachineResourcesTest, RealChargeCountsTheMachineOutOfIdleOnce) {
    // Space 2 already has a task planned: the machine is not idle there.
    m_->tasks_running.increaseVirtual(1, 2, 2);
    const std::vector<int> start = idle_views();

    charge_real(2);
    // Entry 3 is space 2. The charge takes nothing more off the idle count there, while its tasks
    // go from 1 to 3. The real view and the other five spaces go from 0 tasks to 2 and lose one
    // idle machine each.
    EXPECT_EQ(minus(idle_views(), start), (std::vector<int>{-1, -1, -1, 0, -1, -1, -1}));
    EXPECT_EQ(tasks_views(), (std::vector<int>{2, 2, 2, 3, 2, 2, 2}));
    EXPECT_EQ(m_->steps_running.getReal(), 1);
    EXPECT_EQ(m_->get_runclass(small_)->count.getReal(), 2);

    // A second step of 2 tasks fills the machine; it was busy already.
    const std::vector<int> busy = idle_views();
    // 2 + 2 = 4 matches max_starters. The idle count follows the step from no tasks to some, so
    // adding to 2 running tasks leaves its views as they were.
    charge_real(2);
    EXPECT_EQ(idle_views(), busy);
    EXPECT_EQ(m_->tasks_running.getReal(), 4);
    EXPECT_EQ(m_->steps_running.getReal(), 2);
    EXPECT_EQ(m_->get_runclass(small_)->count.getReal(), 4);
}

TEST_F(MachineResourcesTest, VirtualMovesChangeIdleOnlyInTheWindow) {
    struct Case {
        const char* what;
        int tasks_before;  // in use now and in every space
        int first, last;
        bool give_back;
        std::vector<int> idle_delta;   // real, then spaces 0..5
        std::vector<int> tasks_after;  // real, then spaces 0..5
    };
    // The rows cover both directions, with and without a change between idle and busy. In the
    // first, 2 - 2 = 0 tasks makes the machine idle in spaces 3 to 5; in the third, 3 - 2 = 1
    // keeps it busy. The real entry does not move, because these moves are virtual.
    const Case cases[] = {
        {"give back 2 tasks in spaces 3-5", 2, 3, 5, true, {0, 0, 0, 0, 1, 1, 1}, {2, 2, 2, 2, 0, 0, 0}},
        {"take 2 tasks in spaces 1-2", 0, 1, 2, false, {0, 0, -1, -1, 0, 0, 0}, {0, 0, 2, 2, 0, 0, 0}},
        {"give back 2 of 3 tasks: still busy", 3, 0, 5, true, {0, 0, 0, 0, 0, 0, 0}, {3, 1, 1, 1, 1, 1, 1}},
        {"take 2 on a busy machine", 1, 0, 5, false, {0, 0, 0, 0, 0, 0, 0}, {1, 3, 3, 3, 3, 3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // setReal writes the amount to the real value and to the spaces up to the given last one,
        // which wipes out the previous row's virtual moves. The second row starts from 0
        // everywhere although the first left 2 tasks in spaces 0 to 2.
        m_->tasks_running.setReal(c.tasks_before, kSpaces - 1);
        m_->steps_running.setReal(c.tasks_before ? 1 : 0, kSpaces - 1);
        m_->get_runclass(small_)->count.setReal(c.tasks_before, kSpaces - 1);
        m_->initializeRequirementsOnResources(kRun, step_);
        m_->increaseRequirementsOnResources(kRun, step_, 2, 0);
        window(c.first, c.last);
        const std::vector<int> start = idle_views();
        // The requirement says how much moves and the window says where, so both must be in place
        // before this call.
        if (c.give_back) m_->increaseVirtualResourcesByRequirements(kRun);
        else m_->decreaseVirtualResourcesByRequirements(kRun);
        window(0, kSpaces - 1);
        EXPECT_EQ(minus(idle_views(), start), c.idle_delta);
        EXPECT_EQ(tasks_views(), c.tasks_after);
        // The run-class record moved with the machine, the real value not.
        RunClassRec* rc = m_->get_runclass(small_);
        EXPECT_EQ(rc->count.getReal(), c.tasks_before);
        // The class count starts equal to the machine's tasks and moves by the same 2, so the
        // expected tasks serve for it too. 1 + first skips the real entry: in the first row that
        // is index 4, which is space 3, with 0 left.
        EXPECT_EQ(rc->count.getVirtual(c.first), c.tasks_after[1 + c.first]);
    }
}

TEST_F(MachineResourcesTest, RequirementsTakenAndGivenBack) {
    // A not-shared step on two node requests of the machine is one
    // exclusive use; taking it back lowers the requirement to 0 once.
    m_->initializeRequirementsOnResources(kRun, step_);
    m_->increaseRequirementsOnResources(kRun, step_, 2, 1);
    m_->increaseRequirementsOnResources(kRun, step_, 3, 1);
    EXPECT_EQ(m_->exclusive_use.getAmountRequirement(), 1);
    // Steps are counted per call, so one step on two node requests counts 2, with 2 + 3 = 5 tasks.
    // Exclusive use does not add up in this way and stays at 1.
    EXPECT_EQ(m_->steps_running.getAmountRequirement(), 2);
    EXPECT_EQ(m_->tasks_running.getAmountRequirement(), 5);
    EXPECT_EQ(m_->get_runclass(small_)->count.getAmountRequirement(), 5);

    m_->decreaseRequirementsOnResources(kRun, step_, 3, 1, step_);
    EXPECT_EQ(m_->exclusive_use.getAmountRequirement(), 0);
    m_->decreaseRequirementsOnResources(kRun, step_, 2, 1, step_);
    EXPECT_EQ(m_->exclusive_use.getAmountRequirement(), 0);
    EXPECT_EQ(m_->steps_running.getAmountRequirement(), 0);
    EXPECT_EQ(m_->tasks_running.getAmountRequirement(), 0);
    EXPECT_EQ(m_->get_runclass(small_)->count.getAmountRequirement(), 0);

    // The run-class record is lowered only for a step of the same class.
    cmStep* stranger = make_step(nullptr, "res.2.0", "res-other");
    stranger->class_rec = other_;
    m_->increaseRequirementsOnResources(kRun, step_, 2, 0);
    m_->decreaseRequirementsOnResources(kRun, step_, 2, 0, stranger);
    EXPECT_EQ(m_->get_runclass(small_)->count.getAmountRequirement(), 2);
    // A null step matches no class, so the class record keeps its 2. The task requirement has no
    // floor at 0: 0 + 2 - 2 - 2 gives the -2 checked below.
    m_->decreaseRequirementsOnResources(kRun, step_, 2, 0, nullptr);
    EXPECT_EQ(m_->get_runclass(small_)->count.getAmountRequirement(), 2);
    EXPECT_EQ(m_->tasks_running.getAmountRequirement(), -2);

    // Initialising clears every requirement of the kind, run classes too.
    m_->initializeRequirementsOnResources(kRun, step_);
    EXPECT_EQ(m_->tasks_running.getAmountRequirement(), 0);
    EXPECT_EQ(m_->get_runclass(small_)->count.getAmountRequirement(), 0);
}

TEST_F(MachineResourcesTest, SchedulingDaemonKindMovesScheduledStepsOnly) {
    m_->initializeRequirementsOnResources(kSchedd, step_);
    // The 5 tasks and the exclusive mark have no effect for this kind: one call is one scheduled
    // step.
    m_->increaseRequirementsOnResources(kSchedd, step_, 5, 1);
    EXPECT_EQ(m_->steps_scheduled.getAmountRequirement(), 1);
    EXPECT_EQ(m_->tasks_running.getAmountRequirement(), 0);
    EXPECT_EQ(m_->runclass_count(), 0);
    const std::vector<int> start = idle_views();

    m_->decreaseRealResourcesByRequirements(kSchedd);
    EXPECT_EQ(m_->steps_scheduled.getReal(), 1);
    EXPECT_EQ(m_->steps_scheduled.getVirtual(kSpaces - 1), 1);
    window(2, 3);
    // Applying a requirement does not use it up: the same 1 is charged for real, then taken and
    // given back in spaces 2 and 3. Space 2 goes from 1 to 2 and back while space 4 stays at 1,
    // and the requirement remains until it is lowered below.
    m_->decreaseVirtualResourcesByRequirements(kSchedd);
    EXPECT_EQ(m_->steps_scheduled.getVirtual(2), 2);
    EXPECT_EQ(m_->steps_scheduled.getVirtual(4), 1);
    m_->increaseVirtualResourcesByRequirements(kSchedd);
    EXPECT_EQ(m_->steps_scheduled.getVirtual(3), 1);
    m_->decreaseRequirementsOnResources(kSchedd, step_, 5, 1, step_);
    EXPECT_EQ(m_->steps_scheduled.getAmountRequirement(), 0);
    EXPECT_EQ(m_->tasks_running.getReal(), 0);
    EXPECT_EQ(idle_views(), start);
}

TEST_F(MachineResourcesTest, OtherKindsChangeNothing) {
    // Both handled kinds get requirements first, so that an operation that took another kind for
    // one of them would have something to clear or apply.
    m_->increaseRequirementsOnResources(kRun, step_, 2, 1);
    m_->increaseRequirementsOnResources(kSchedd, step_, 2, 1);
    // The amounts are compared by their text form, copied into std::string so that the lists
    // compare by content and do not depend on the temporaries the text came from.
    auto snapshot = [&]() {
        return std::vector<std::string>{
            std::string(string(m_->steps_running).chars()), std::string(string(m_->tasks_running).chars()),
            std::string(string(m_->exclusive_use).chars()), std::string(string(m_->steps_scheduled).chars()),
            std::string(string(m_->get_runclass(small_)->count).chars())};
    };
    const std::vector<std::string> before = snapshot();
    const std::vector<int> idle_before = idle_views();
    for (int k : {2, -1, 7}) {
        SCOPED_TRACE(k);
        const Kind kind = static_cast<Kind>(k);
        m_->initializeRequirementsOnResources(kind, step_);
        m_->increaseRequirementsOnResources(kind, step_, 3, 1);
        m_->decreaseRequirementsOnResources(kind, step_, 3, 1, step_);
        m_->increaseVirtualResourcesByRequirements(kind);
        m_->decreaseVirtualResourcesByRequirements(kind);
        m_->decreaseRealResourcesByRequirements(kind);
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(idle_views(), idle_before);
    }
}

TEST_F(MachineResourcesTest, WithoutASchedulerTheAmountsStillMove) {
    // The pointer is cleared after the delete so that later lookups find no scheduler instead of a
    // freed one. The moves below then have no idle count to adjust and must still carry the tasks.
    delete process_->scheduler;
    process_->scheduler = nullptr;
    EXPECT_EQ(idle_machine_count(process_->env()), nullptr);
    charge_real(2);
    EXPECT_EQ(m_->tasks_running.getReal(), 2);
    window(1, 1);
    m_->increaseVirtualResourcesByRequirements(kRun);
    // The charge put 2 tasks in space 1 as well; giving the same requirement back there leaves 2 -
    // 2 = 0.
    EXPECT_EQ(m_->tasks_running.getVirtual(1), 0);
}

TEST_F(MachineResourcesTest, AdapterOperations) {
    EXPECT_EQ(m_->hasAdapter(nullptr), 0);
    // probe is not put on the machine. It shares its name, en0, with sw2, so the later match shows
    // that hasAdapter does not need the same object. The test holds its own reference and lets it
    // go at the end.
    QwAdapter* probe = new QwAdapter;
    probe->init(string("en0"));
    probe->get_ref(nullptr);
    EXPECT_EQ(m_->hasAdapter(probe), 0);  // no adapters at all
    m_->cacheUsableWindows(VIRTUAL_SPACE);

    QwAdapter* plain = new QwAdapter;
    plain->init(string("eth1"));
    RecordingSwitch* sw1 = new RecordingSwitch;
    sw1->init(string("sn0"));
    RecordingSwitch* sw2 = new RecordingSwitch;
    sw2->init(string("en0"));
    ContextList<QwAdapter>::cursor_t cursor = nullptr;
    for (QwAdapter* a : {static_cast<QwAdapter*>(plain), static_cast<QwAdapter*>(sw1), static_cast<QwAdapter*>(sw2)}) {
        // One generation behind the global count makes the adapters not current, which gives
        // initAdapters something to change.
        a->set_config_generation(QwConfig::global_config_count.load() - 1);
        m_->adapter_list().insert_last(a, cursor);
    }

    EXPECT_EQ(m_->hasAdapter(probe), 1);
    QwAdapter* absent = new QwAdapter;
    absent->init(string("ib9"));
    absent->get_ref(nullptr);
    EXPECT_EQ(m_->hasAdapter(absent), 0);

    m_->cacheUsableWindows(VIRTUAL_SPACE);
    m_->cacheUsableWindows(REAL_SPACE);
    // The values follow the calls, virtual then real. The plain adapter stands first in the list,
    // and the walk still reaches both switches behind it.
    EXPECT_EQ(sw1->cached, (std::vector<int>{1, 0}));
    EXPECT_EQ(sw2->cached, (std::vector<int>{1, 0}));

    EXPECT_EQ(plain->isCurrent(), 0);
    m_->initAdapters();
    EXPECT_EQ(plain->isCurrent(), 1);
    EXPECT_EQ(sw1->isCurrent(), 1);
    EXPECT_EQ(sw2->isCurrent(), 1);

    probe->rel_ref(nullptr);
    absent->rel_ref(nullptr);
}

}  // namespace

// The class's machines and initiators follow the usable initiators of the
// class on the machine: the smaller of the machine's and the class's free
// ones, in each view the move touches.
class RunClassAvailabilityTest : public MachineResourcesTest {
protected:
    // The base SetUp must run first, as it makes the machine and the class. 10 machines and 20
    // initiators exceed the largest moves of these tests, 1 and 2, so no view runs down to 0.
    void SetUp() override {
        MachineResourcesTest::SetUp();
        rc_ = m_->get_runclass(small_);
        small_->num_node_avail.setReal(10, kSpaces - 1);
        small_->num_init_avail.setReal(20, kSpaces - 1);
    }
    // Real value (index 0), then every space.
    static std::vector<int> views(const ResourceAmount<int>& a) {
        std::vector<int> v{a.getReal()};
        for (int i = 0; i < kSpaces; ++i) v.push_back(a.getVirtual(i));
        return v;
    }
    // Sets the requirement without applying it, so that a test can choose the window and the
    // direction first.
    void require(int tasks) {
        m_->initializeRequirementsOnResources(kRun, step_);
        m_->increaseRequirementsOnResources(kRun, step_, tasks, 0);
    }
    RunClassRec* rc_ = nullptr;
};

TEST_F(RunClassAvailabilityTest, VirtualMovesFollowTheUsableInitiators) {
    struct Case {
        const char* what;
        // Free initiators are the maximum less those in use, and below 0 counts as none. The
        // class's machine count moves by 1 only when the usable number goes between 0 and more;
        // its initiator count moves by the difference.
        int machine_max, machine_tasks;  // the machine's starters and tasks in use
        int class_max, class_tasks;      // the class's initiators on it and in use
        int tasks;                       // the step's tasks on the machine
        int first, last;
        bool give_back;
        std::vector<int> nodes_delta;  // real, then spaces 0..5
        std::vector<int> inits_delta;
    };
    // In the second row the machine goes from 4 - 4 = 0 free to 2 and the class from 1 - 2 = -1 to
    // 1, so usable goes from 0 to 1 and not to 2. In the fourth both have 2 free and 2 are taken,
    // so one machine and two initiators go, in space 2 only.
    const Case cases[] = {
        // Over-committed after a reconfiguration: the machine still has no
        // free initiator, so the class's give-back adds nothing.
        {"machine full limits the class", 4, 6, 6, 2, 2, 0, 5, true, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
        {"machine frees more than the class may use", 4, 4, 1, 2, 2, 0, 5, true, {0, 1, 1, 1, 1, 1, 1},
         {0, 1, 1, 1, 1, 1, 1}},
        {"both freed: usable from 0 to 2", 4, 4, 4, 4, 2, 1, 3, true, {0, 0, 1, 1, 1, 0, 0}, {0, 0, 2, 2, 2, 0, 0}},
        {"take the last usable ones", 4, 2, 4, 2, 2, 2, 2, false, {0, 0, 0, -1, 0, 0, 0}, {0, 0, 0, -2, 0, 0, 0}},
        {"take some: still usable", 4, 0, 4, 0, 1, 0, 5, false, {0, 0, 0, 0, 0, 0, 0}, {0, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_->max_starters = c.machine_max;
        m_->tasks_running.setReal(c.machine_tasks, kSpaces - 1);
        rc_->max = c.class_max;
        rc_->count.setReal(c.class_tasks, kSpaces - 1);
        small_->num_node_avail.setReal(10, kSpaces - 1);
        small_->num_init_avail.setReal(20, kSpaces - 1);
        const std::vector<int> nodes = views(small_->num_node_avail), inits = views(small_->num_init_avail);
        require(c.tasks);
        window(c.first, c.last);
        if (c.give_back) m_->increaseVirtualResourcesByRequirements(kRun);
        else m_->decreaseVirtualResourcesByRequirements(kRun);
        window(0, kSpaces - 1);
        EXPECT_EQ(minus(views(small_->num_node_avail), nodes), c.nodes_delta);
        EXPECT_EQ(minus(views(small_->num_init_avail), inits), c.inits_delta);
    }
}

TEST_F(RunClassAvailabilityTest, RealChargeMovesEveryViewOnce) {
    struct Case {
        const char* what;
        int class_max;
        std::vector<int> nodes_delta;  // real, then spaces 0..5
        std::vector<int> inits_delta;
    };
    // Three free initiators (space 4: two, one more task is planned there);
    // the step takes 2.
    const Case cases[] = {
        {"the class's last two go: out of every view", 2, {-1, -1, -1, -1, -1, -1, -1},
         {-2, -2, -2, -2, -2, -2, -2}},
        {"one stays usable except in space 4", 3, {0, 0, 0, 0, 0, -1, 0}, {-2, -2, -2, -2, -2, -2, -2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_->max_starters = 4;
        m_->tasks_running.setReal(1, kSpaces - 1);
        // The planned task leaves the machine 4 - 2 = 2 free in space 4 and 4 - 1 = 3 elsewhere.
        // With a class maximum of 3, taking 2 leaves 1 usable in the other views but 0 in space 4,
        // so the machine drops out only there.
        m_->tasks_running.increaseVirtual(1, 4, 4);
        rc_->max = c.class_max;
        rc_->count.setReal(0, kSpaces - 1);
        small_->num_node_avail.setReal(10, kSpaces - 1);
        small_->num_init_avail.setReal(20, kSpaces - 1);
        const std::vector<int> nodes = views(small_->num_node_avail), inits = views(small_->num_init_avail);
        require(2);
        m_->decreaseRealResourcesByRequirements(kRun);
        EXPECT_EQ(minus(views(small_->num_node_avail), nodes), c.nodes_delta);
        EXPECT_EQ(minus(views(small_->num_init_avail), inits), c.inits_delta);
        EXPECT_EQ(rc_->count.getReal(), 2);
    }
}

TEST_F(RunClassAvailabilityTest, ARecordWithoutAClassMovesOnlyItsCount) {
    RunClassRec orphan(nullptr);
    orphan.max = 2;
    orphan.count.setReal(0, kSpaces - 1);
    orphan.count.increaseRequirement(1);
    // One entry per view: kSpaces + 1 for the real move, and kSpaces for the virtual one below,
    // which has no real entry. With no class to adjust, just the record's count moves: 0 + 1 = 1,
    // then 1 - 1 = 0 in the window.
    std::vector<int> before(kSpaces + 1, 4), after(kSpaces + 1, 3);
    orphan.decreaseRealResourcesByRequirements(before, after);
    EXPECT_EQ(orphan.count.getReal(), 1);
    std::vector<int> vb(kSpaces, 3), va(kSpaces, 4);
    orphan.increaseVirtualResourcesByRequirements(vb, va);
    EXPECT_EQ(orphan.count.getVirtual(0), 0);
}
