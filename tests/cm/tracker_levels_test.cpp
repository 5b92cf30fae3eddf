// What the preemption tracker moves of a step beside its counters: the
// adapter windows its usages hold and the consumable resources its tasks
// need, how the preempt method and the cluster's preemption support decide
// which of them a suspended step gives up, the keep test of both, and the
// processors of a step started on a machine whose node daemon has not
// reported yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/AffinityChecks.h"
#include "model/ClassRec.h"
#include "sched/JobStartPreempt.h"
#include "model/Consumables.h"
#include "sched/TopDog.h"
#include "model/UserRec.h"
#include "model/cmCpuManager.h"
#include "config/Keywords.h"
#include "log/LogCapture.h"
#include "model/AdapterUsage.h"
#include "top_dog_fixture.h"

namespace {

using Tracker = PreemptResourcesTracker;

class TrackerLevels : public TopDogTimelineTest {
protected:
    void SetUp() override {
        TopDogTimelineTest::SetUp();
        saved_cluster_ = QwConfig::this_cluster;
        QwConfig::this_cluster = &cluster_;
        cluster_.PmptSupType = 2;
        m1_ = machine("m1", 4);
        m1_->set_flag(cmMachine::ON_SERVERPATH);
        m1_->set_flag(cmMachine::FIRST_UPDATE_DONE);
        QwAdapter* a = new QwAdapter;
        a->init(string("sw0"));
        a->network_type = string("switch");
        ContextList<QwAdapter>::cursor_t cur = nullptr;
        m1_->adapter_list().insert_last(a, cur);
        sw0_ = m1_->adapter_named(string("sw0"));
        sw0_->windowCount(1);
        m1_->addResource(string("ConsumableCpus"), 4, 4);
        m1_->addResource(string("ConsumableMemory"), 1000, 1000);
        char name[] = "low";
        cls_.reset(new ClassRec(name));
        m1_->get_runclass(cls_.get())->max = 4;
    }
    void TearDown() override {
        QwConfig::this_cluster = saved_cluster_;
        TopDogTimelineTest::TearDown();
    }

    // A step of the class, in the given state, on m1.
    cmStep* on_m1(const char* id, int32_t state) {
        cmStep* s = step(id, 1, 3600, state);
        s->class_rec = cls_.get();
        run_on(s, {m1_}, kNow + 3600);
        if (state != Step::RUNNING) {
            m1_->tasks_running.decreaseReal(1);  // its start charges them
            m1_->steps_running.decreaseReal(1);
        }
        return s;
    }

    // The step holds `windows` usages of sw0 on m1 (it asks for the
    // switch network).
    void give_windows(cmStep* s, int windows) {
        AdapterReq r;
        r.name = string("switch");
        s->extras().adapter_reqs.push_back(r);
        NodeMachineUsage* u = usage_of(s);
        for (int i = 0; i < windows; ++i) {
            QwAdapterUsage* au = new QwAdapterUsage;
            au->get_ref(nullptr);
            au->adapter_name = string("sw0");
            u->adapters.push_back(au);
        }
    }
    static NodeMachineUsage* usage_of(cmStep* s) {
        return s->nodes.list().get_head()->elem->machines.list().get_head()->elem->attribute;
    }
    static void need(cmStep* s, const char* resource, int64_t amount) {
        ContextList<Task>::cursor_t tc = nullptr;
        s->nodes.list().get_head()->elem->tasks.list().next(tc)->addResourceReq(string(resource), amount);
    }
    uint64_t used(const char* resource) { return m1_->consumable_used[resource].getReal(); }
    uint64_t planned(const char* resource) { return m1_->consumable_used[resource].getVirtual(0); }

    std::unique_ptr<ClassRec> cls_;
    QwCluster cluster_;
    QwCluster* saved_cluster_ = nullptr;
    cmMachine* m1_ = nullptr;
    QwAdapter* sw0_ = nullptr;
};

// A victim's windows are given back in the plan when it is ended, and when
// it is suspended unless the cluster keeps a preempted step's windows;
// two usages of one adapter move it once, by both.
TEST_F(TrackerLevels, AVictimsWindowsMoveByItsMethodAndTheClustersPreemptionSupport) {
    sw0_->windowCount(2);
    cmStep* victim = on_m1("victim", Step::RUNNING);
    give_windows(victim, 2);
    Tracker::decreaseRealResourcesBy(victim, Tracker::TERMINATE);
    ASSERT_EQ(sw0_->windowsInUse().getReal(), 2);
    EXPECT_TRUE(victim->resources_held);

    const struct {
        int support;
        Tracker::_backfill_preempt_method method;
        int left;
    } cases[] = {{2, Tracker::SUSPEND, 0}, {3, Tracker::SUSPEND, 2}, {3, Tracker::TERMINATE, 0},
                 {2, Tracker::TERMINATE, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Tracker::toString(c.method)) + " with PREEMPTION_SUPPORT " +
                     std::to_string(c.support));
        cluster_.PmptSupType = c.support;
        Tracker::increaseVirtualResourcesBy(victim, c.method, false);
        EXPECT_EQ(sw0_->windowsInUse().getVirtual(0), c.left);
        Tracker::decreaseVirtualResourcesBy(victim, c.method, false);
        EXPECT_EQ(sw0_->windowsInUse().getVirtual(0), 2);
    }
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 2);
}

// The keep test of a step whose usage needs the window a staying step
// holds, and of its consumable resources: under SUSPEND only the
// preemptable ones (the processors) are compared.
TEST_F(TrackerLevels, TheKeepTestWeighsWindowsAndConsumables) {
    cmStep* s = on_m1("placed", Step::IDLE);
    s->class_rec = nullptr;  // the class's counters are not in question
    give_windows(s, 1);
    cmMachine::ConsumableUse& memory = m1_->consumable_used["ConsumableMemory"];
    cmMachine::ConsumableUse& cpus = m1_->consumable_used["ConsumableCpus"];

    struct Case {
        const char* name;
        Tracker::_backfill_preempt_method method;
        std::function<void()> set, undo;
        const char* refusal;  // null: the step fits
    } cases[] = {
        {"nothing in the way", Tracker::TERMINATE, [] {}, [] {}, nullptr},
        {"a staying step's window", Tracker::TERMINATE, [&] { sw0_->increaseRequirementsOnResources(usage_of(s)->adapters[0]); },
         [&] { sw0_->initializeRequirementsOnResources(); }, "mach->adapters overbooked"},
        {"the step holds its window already", Tracker::TERMINATE,
         [&] {
             sw0_->increaseRequirementsOnResources(usage_of(s)->adapters[0]);
             s->resources_held = true;
         },
         [&] {
             sw0_->initializeRequirementsOnResources();
             s->resources_held = false;
         },
         nullptr},
        {"memory the staying steps need", Tracker::TERMINATE,
         [&] {
             need(s, "ConsumableMemory", 500LL << 20);
             memory.increaseRequirement(600);
         },
         [] {}, "mach->qwres overbooked"},
        {"the same memory under SUSPEND", Tracker::SUSPEND, [] {}, [&] { memory.resetRequirement(); }, nullptr},
        {"memory used beyond the total counts as none free", Tracker::TERMINATE,
         [&] { memory.increaseReal(1200); }, [&] { memory.decreaseReal(1200); }, "mach->qwres overbooked"},
        {"processors under SUSPEND", Tracker::SUSPEND,
         [&] {
             need(s, "ConsumableCpus", 3);
             cpus.increaseRequirement(2);
         },
         [&] { cpus.resetRequirement(); }, "mach->qwres overbooked"},
        {"processors that are left", Tracker::SUSPEND, [&] { cpus.increaseRequirement(1); },
         [&] { cpus.resetRequirement(); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        LogCapture log(D_NEGOTIATE);
        const bool fits = hard_->do_test_schedule_with_requirements(s, c.method);
        EXPECT_EQ(fits, c.refusal == nullptr) << log.text();
        if (c.refusal) {
            EXPECT_TRUE(log.contains(std::string("BF PR: test_schedule_with_requirements() - ") + c.refusal))
                << log.text();
        }
        c.undo();
    }
}

// A suspended step keeps the memory its tasks use and gives up its
// processors; its resumption takes back the processors only, and its end
// gives everything back, windows included.  In the plan a suspended
// victim frees only what its suspension frees.
TEST_F(TrackerLevels, ASuspendedStepKeepsItsMemoryAndGivesUpItsProcessors) {
    cmStep* s = on_m1("victim", Step::PENDING);
    need(s, "ConsumableCpus", 2);
    need(s, "ConsumableMemory", 600LL << 20);
    give_windows(s, 1);
    Tracker::decreaseRealResourcesBy(s, Tracker::TERMINATE);
    s->increment_count(*state_);
    EXPECT_EQ(used("ConsumableCpus"), 2u);
    EXPECT_EQ(used("ConsumableMemory"), 600u);
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 1);

    Tracker::increaseVirtualResourcesBy(s, Tracker::SUSPEND, false);
    EXPECT_EQ(planned("ConsumableCpus"), 0u);
    EXPECT_EQ(planned("ConsumableMemory"), 600u);
    Tracker::decreaseVirtualResourcesBy(s, Tracker::SUSPEND, false);
    Tracker::increaseVirtualResourcesBy(s, Tracker::TERMINATE, false);
    EXPECT_EQ(planned("ConsumableMemory"), 0u);
    Tracker::decreaseVirtualResourcesBy(s, Tracker::TERMINATE, false);
    EXPECT_EQ(planned("ConsumableMemory"), 600u);

    s->state = Step::PREEMPTED;
    s->preempt_used_resources(state_);
    EXPECT_EQ(used("ConsumableCpus"), 0u);
    EXPECT_EQ(used("ConsumableMemory"), 600u);
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 0);
    EXPECT_EQ(usage_of(s)->adapters[0]->preempted, 1);
    EXPECT_FALSE(s->resources_held);

    Tracker::decreaseRealResourcesBy(s, Tracker::ASSIGN_SUSPENDED_STEP);
    EXPECT_EQ(used("ConsumableCpus"), 2u);
    EXPECT_EQ(used("ConsumableMemory"), 600u);
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 1);
    EXPECT_EQ(usage_of(s)->adapters[0]->preempted, 0);

    s->state = Step::RUNNING;
    s->previousState = Step::RUNNING;
    s->preempt_marked = false;
    s->step_flags |= cmStep::SF_REAL_CHARGED;
    s->decrement_count(*state_);
    EXPECT_EQ(used("ConsumableCpus"), 0u);
    EXPECT_EQ(used("ConsumableMemory"), 0u);
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 0);
}

// The cluster's floating licences a step's tasks take on a machine that
// has no resource of that name: taken at its start, given back in the plan
// by an end or a start but never by a suspension (they have no
// preemptable kind), a space made anew from the real use, and weighed by
// the keep test with the needs of the steps that stay, except for a step
// tested as one resumed (it holds its licences already).
TEST_F(TrackerLevels, FloatingLicencesMoveWithTheStepAndTheKeepTestWeighsThem) {
    FloatingTable& floating = state_->env().floating;
    set_floating_resources(floating, {"Licenses", "Seats"}, {3, 5});
    auto licences = [&floating] { return floating_resources(floating)[0]; };
    cmStep* holder = on_m1("holder", Step::PENDING);
    need(holder, "Licenses", 2);
    Tracker::decreaseRealResourcesBy(holder, Tracker::TERMINATE);
    ASSERT_EQ(licences().used, 2u);
    EXPECT_EQ(licences().levels.getVirtual(0), 2u);
    EXPECT_EQ(floating_resources(floating)[1].used, 0u) << "the seats are no one's";

    const struct {
        Tracker::_backfill_preempt_method method;
        uint64_t left;
    } moves[] = {{Tracker::TERMINATE, 0},
                 {Tracker::ASSIGN_STEP, 0},
                 {Tracker::SUSPEND, 2},
                 {Tracker::ASSIGN_SUSPENDED_STEP, 2}};
    for (const auto& c : moves) {
        SCOPED_TRACE(Tracker::toString(c.method));
        Tracker::increaseVirtualResourcesBy(holder, c.method, false);
        EXPECT_EQ(licences().levels.getVirtual(0), c.left);
        EXPECT_EQ(floating_free(floating, "Licenses"), 3 - c.left) << "the plan's free licences";
        Tracker::decreaseVirtualResourcesBy(holder, c.method, false);
        EXPECT_EQ(licences().levels.getVirtual(0), 2u);
    }
    EXPECT_EQ(licences().used, 2u) << "the moves leave the real use alone";
    Tracker::increaseVirtualResourcesBy(holder, Tracker::TERMINATE, false);
    Tracker::initializeVirtualResourcesFromVirtualSpace(state_, 0);
    EXPECT_EQ(licences().levels.getVirtual(0), 2u) << "space 0 made anew from the real use";

    cmStep* s = on_m1("placed", Step::IDLE);
    s->class_rec = nullptr;  // the class's counters are not in question
    need(s, "Licenses", 1);
    struct Case {
        const char* name;
        Tracker::_backfill_preempt_method method;
        bool holder_stays;  // its licences are among the collected needs
        bool holder_gone;   // given back in the plan
        bool fits;
    } cases[] = {
        {"one licence left beside the holder", Tracker::TERMINATE, false, false, true},
        {"the holder stays and counts twice over", Tracker::TERMINATE, true, false, false},
        {"the holder given back but staying", Tracker::TERMINATE, true, true, true},
        {"a resumed step holds its licence", Tracker::SUSPEND, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A move leaves its requirement behind: the test's own is built after it.
        if (c.holder_gone) Tracker::increaseVirtualResourcesBy(holder, Tracker::TERMINATE, false);
        Tracker::initializeRequirementsOnResources(s, Tracker::TERMINATE);
        if (c.holder_stays) Tracker::increaseRequirementsOnResourcesBy(holder, Tracker::TERMINATE);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(hard_->do_test_schedule_with_requirements(s, c.method), c.fits) << log.text();
        EXPECT_EQ(log.contains("BF PR: test_schedule_with_requirements() - qwres overbooked"), !c.fits) << log.text();
        if (c.holder_gone) Tracker::decreaseVirtualResourcesBy(holder, Tracker::TERMINATE, false);
    }
    release_consumables(holder, nullptr);
    EXPECT_EQ(licences().used, 0u);
    set_floating_resources(floating, {}, {});
}

// The inventory writes each amount at its real level, then at each space:
// padded or plain, and the unsigned amounts padded; without virtual spaces
// the real level alone.  A top dog whose end passes the largest time ends
// there; the cluster's floating resources have their lines after the
// machines, and the range of spaces is the last line.
TEST_F(TrackerLevels, TheInventoryWritesEveryLevelOfTheAmounts) {
    VirtualSpaces* vs = virtual_spaces();
    vs->set_count(2);
    ResourceAmount<int> a;
    cmMachine::ConsumableUse u;
    a.increaseReal(5, -1);
    u.increaseReal(5, -1);
    for (int space = 0; space < 2; ++space) {
        a.increaseVirtual(space ? 12 : 7, space, space);
        u.increaseVirtual(space ? 12 : 7, space, space);
    }
    EXPECT_STREQ(resourceAmountToString(a, 1).chars(), " 5,  7, 12");
    EXPECT_STREQ(resourceAmountToString(a, 0).chars(), "5,7,12");
    EXPECT_STREQ(resourceAmountToString(u).chars(), " 5,  7, 12");
    vs->count = 0;
    EXPECT_STREQ(resourceAmountToString(a, 1).chars(), " 5");
    vs->count = 1;

    set_floating_resources(state_->env().floating, {"Licenses"}, {3});
    cmStep* s = on_m1("dog", Step::IDLE);
    TopDog* td = new TopDog(s);
    td->startTime = INT_MAX - 10;
    td->recordUsage(state_);
    LogCapture log(D_ALWAYS);
    Tracker::printInventory(state_);
    EXPECT_TRUE(log.contains("BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [m1]")) << log.text();
    EXPECT_TRUE(log.contains("BF PR: inventory,          ::QWR->used (r,v0,v1), name =  0,  0 [ConsumableMemory]"))
        << log.text();
    EXPECT_TRUE(log.contains("BF PR: inventory, TopDog=dog VS=0 start=2147483637 end=2147483647")) << log.text();
    EXPECT_TRUE(log.contains("BF PR: inventory, TopDog[0]=dog (0,0) VS=0 start=2147483637 end=2147483647"))
        << log.text();
    EXPECT_TRUE(log.contains("BF PR: inventory, QwCluster::QWR->used (r,v0,v1), name =  0,  0 [Licenses]"))
        << log.text();
    const std::string text = log.text();
    const std::string last = "BF PR: inventory, currentVirtualSpace = 0, lastInterferingVirtualSpace = 0\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    td->removeUsage(state_);
    s->sched().top_dog = nullptr;
    delete td;
    set_floating_resources(state_->env().floating, {}, {});
}

// With PREEMPTION_SUPPORT 3 a preempted step keeps its window until it
// ends, and its resumption takes no second one.
TEST_F(TrackerLevels, AClusterThatKeepsWindowsKeepsThemThroughASuspension) {
    cluster_.PmptSupType = 3;
    cmStep* s = on_m1("victim", Step::RUNNING);
    give_windows(s, 1);
    Tracker::decreaseRealResourcesBy(s, Tracker::TERMINATE);
    s->preempt_used_resources(state_);
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 1);
    Tracker::decreaseRealResourcesBy(s, Tracker::ASSIGN_SUSPENDED_STEP);
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 1);
    release_step_windows(s, m1_, false, false);
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 0);
}

// A start charged by the step's own count (the other schedulers, a step
// the queues find running) takes its windows too, once, and its end gives
// them back.
TEST_F(TrackerLevels, AStartChargedWithoutTheTrackerTakesItsWindowsOnce) {
    sw0_->windowCount(2);
    cmStep* s = on_m1("counted", Step::PENDING);
    give_windows(s, 1);
    s->increment_count(*state_);
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 1);
    s->increment_count(*state_);
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 1);
    s->step_flags |= cmStep::SF_REAL_CHARGED;
    s->decrement_count(*state_);
    EXPECT_EQ(sw0_->windowsInUse().getReal(), 0);
}

// A step started on a machine whose node daemon has not reported its
// processors waits on the machine's list (with a reference) instead of
// being charged; the first update charges it, and a step given back before
// that only leaves the list.  Charged on a machine that has reported, the
// machine counts the step among those whose CPU sets an update recounts.
TEST_F(TrackerLevels, ProcessorsOfAStepStartedBeforeTheFirstUpdateWaitForIt) {
    cmCpuManager* cpu = new cmCpuManager;
    cpu->setAvailCpusBArray(BitArray(4, 1));
    m1_->setCpuManager(cpu);
    auto started = [&](const char* id) {
        cmStep* s = on_m1(id, Step::PENDING);
        s->sched().rset_req.cpu_req = 1;
        CpuUsage* u = new CpuUsage(BitArray(4, 0));
        u->cpuBArray().set(s == steps_.front() ? 0 : 1);
        u->get_ref(nullptr);
        usage_of(s)->cpu_usages.push_back(u);
        return s;
    };

    cmStep* early = started("early");
    m1_->clear_flag(cmMachine::FIRST_UPDATE_DONE);
    const int refs = early->display_ref();
    LogCapture log(D_FULLDEBUG);
    Tracker::decreaseRealResourcesBy(early, Tracker::ASSIGN_STEP);
    EXPECT_TRUE(log.contains("Adding step early to unaccounted_recovery_steps_list."));
    EXPECT_EQ(early->display_ref(), refs + 1);
    ASSERT_EQ(m1_->unaccounted_recovery_steps_list.size(), 1u);
    EXPECT_EQ(cpu->_used_cpus_ba.real.count(), 0);

    // The first update charges it and empties the list.
    m1_->set_flag(cmMachine::FIRST_UPDATE_DONE);
    m1_->charge_unaccounted();
    EXPECT_TRUE(m1_->unaccounted_recovery_steps_list.empty());
    EXPECT_EQ(early->display_ref(), refs);
    EXPECT_EQ(cpu->_used_cpus_ba.real.count(), 1);
    EXPECT_NE(std::find(m1_->cpu_charged_steps.begin(), m1_->cpu_charged_steps.end(), early),
              m1_->cpu_charged_steps.end());

    // A step given back before the update only leaves the list.
    cmStep* late = started("late");
    m1_->clear_flag(cmMachine::FIRST_UPDATE_DONE);
    Tracker::decreaseRealResourcesBy(late, Tracker::ASSIGN_STEP);
    late->increment_count(*state_);
    log.clear();
    late->decrement_count(*state_);
    EXPECT_TRUE(log.contains("Removing step late from unaccounted_recovery_steps_list."));
    EXPECT_TRUE(m1_->unaccounted_recovery_steps_list.empty());
    EXPECT_EQ(cpu->_used_cpus_ba.real.count(), 1);  // early's CPU alone

    // On a machine that has reported, the start's charge is recounted by
    // a later update.
    m1_->set_flag(cmMachine::FIRST_UPDATE_DONE);
    cmStep* now = started("now");
    Tracker::decreaseRealResourcesBy(now, Tracker::ASSIGN_STEP);
    EXPECT_NE(std::find(m1_->cpu_charged_steps.begin(), m1_->cpu_charged_steps.end(), now),
              m1_->cpu_charged_steps.end());
    charge_step_cpus(early, m1_, false);
    charge_step_cpus(now, m1_, false);
}

}  // namespace

// ---- the bookkeeping dumps ----

class TrackerDumps : public TrackerLevels {
protected:
    template <class A = QwAdapter>
    A* add_adapter(const char* name, int windows) {
        A* a = new A;
        a->init(string(name));
        a->network_type = string("switch");
        a->windowCount(windows);
        ContextList<QwAdapter>::cursor_t cur = nullptr;
        m1_->adapter_list().insert_last(a, cur);
        return a;
    }
    // A usage of the named adapter by the step on m1, holding the window.
    QwAdapterUsage* use(cmStep* s, const char* adapter, int32_t window = -1) {
        QwAdapterUsage* u = new QwAdapterUsage;
        u->get_ref(nullptr);
        u->adapter_name = string(adapter);
        u->window = window;
        usage_of(s)->adapters.push_back(u);
        return u;
    }
};

// Each case changes one thing against a machine whose counters match the
// one running step on it and its en0 window; the analysis answers whether
// a count differs and writes the lines of what it computed.
TEST_F(TrackerDumps, TheAnalysisFindsTheCountsThatDifferFromWhatTheStepsHold) {
    QwAdapter* en0 = add_adapter("en0", 4);
    add_adapter("nsws", 4);
    cmStep* s = on_m1("run", Step::RUNNING);
    en0->decreaseRealResources(use(s, "en0"));
    QwAdapterUsage extra;
    struct Case {
        const char* what;
        std::function<void(bool)> change;
        bool mismatch;
        std::vector<std::string> lines;
    } cases[] = {
        {"as the steps hold them", [](bool) {}, false,
         {"BF PR: Analysis for machine m1:\n"
          "BF PR:   steps_running  (computed, real) = (1, 1)\n"
          "BF PR:   tasks_running  (computed, real) = (1, 1)\n"
          "BF PR:   en0  use_count (computed, real) = (1, 1)\n"
          "BF PR:   nsws use_count (computed, real) = (0, 0)\n"
          "BF PR:   virtuallyPreemptedStepCount     = (0)\n"}},
        {"a running step too many", [&](bool on) { m1_->steps_running.increaseReal(on ? 1 : -1); }, true,
         {"BF PR:   steps_running  (computed, real) = (1, 2)\nBF PR: ERROR!!! steps_running mismatch!\n"}},
        {"a task too few", [&](bool on) { m1_->tasks_running.decreaseReal(on ? 1 : -1); }, true,
         {"BF PR:   tasks_running  (computed, real) = (1, 0)\nBF PR: ERROR!!! tasks_running mismatch!\n"}},
        {"a window no step holds",
         [&](bool on) { on ? en0->decreaseRealResources(&extra) : en0->increaseRealResources(&extra); }, true,
         {"BF PR:   en0  use_count (computed, real) = (1, 2)\nBF PR: ERROR!!! en0_use_count mismatch!\n"}},
        {"an idle step holds nothing", [&](bool on) { s->state = on ? Step::IDLE : Step::RUNNING; }, true,
         {"BF PR:   steps_running  (computed, real) = (0, 1)\n", "BF PR:   tasks_running  (computed, real) = (0, 1)\n",
          "BF PR:   en0  use_count (computed, real) = (0, 1)\n"}},
        // Released by a preemption: no step or task; its window counts
        // while the cluster keeps a preempted step's windows.
        {"released, windows kept",
         [&](bool on) {
             s->preempt_marked = on;
             cluster_.PmptSupType = on ? 3 : 2;
         },
         true,
         {"BF PR:   steps_running  (computed, real) = (0, 1)\n",
          "BF PR:   en0  use_count (computed, real) = (1, 1)\nBF PR:   nsws"}},
        {"released, windows given up", [&](bool on) { s->preempt_marked = on; }, true,
         {"BF PR:   en0  use_count (computed, real) = (0, 1)\nBF PR: ERROR!!! en0_use_count mismatch!\n"}},
    };
    for (Case& c : cases) {
        c.change(true);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(Tracker::printAnalysis(state_), c.mismatch) << c.what << "\n" << log.text();
        for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << c.what << "\n" << log.text();
        if (!c.mismatch) {
            EXPECT_FALSE(log.contains("ERROR")) << c.what << "\n" << log.text();
        }
        EXPECT_FALSE(log.contains("sw0")) << c.what;
        c.change(false);
    }
}

// The role of each step of the path: s for a step starting (also when it
// is a victim too), p for a victim, r for the rest; with D_NEGOTIATE each
// step's machines follow with its tasks and the windows its usages hold.
TEST_F(TrackerDumps, TheStepPathNamesEachStepsRoleAndItsMachines) {
    cmStep* start = on_m1("start", Step::IDLE);
    cmStep* victim = on_m1("victim", Step::PREEMPT_PENDING);
    on_m1("plain", Step::RUNNING);
    step("bare", 1, 600, Step::IDLE);
    use(start, "sw0", 3);
    use(start, "sw0");
    use(start, "sw0", 7);
    use(victim, "sw0");
    JobStartPreemptCollection* coll = &hard_->start_graph();
    state_->start_coordinator = &coll->coordinator();
    StartingCMStepContainer c;
    c.step = start;
    coll->starting = {&c};
    PreemptPendingCMStepContainer as_victim(victim, *coll), as_start(start, *coll);
    coll->preemptPending.insert(&as_victim);
    coll->preemptPending.insert(&as_start);
    {
        LogCapture log(D_ALWAYS | D_NEGOTIATE);
        Tracker::printGlobalStepPath(state_);
        const std::string expected = std::string("BF PR: global_step_path:\n") +
                                     "BF PR:   - bare(r) Idle\n"
                                     "BF PR: VR Machine List for bare\n"
                                     "BF PR:   - plain(r) Running\n"
                                     "BF PR: VR Machine List for plain\n"
                                     "BF PR: VR    m1 has 1 tasks wind={}\n"
                                     "BF PR:   - start(s) Idle\n"
                                     "BF PR: VR Machine List for start\n"
                                     "BF PR: VR    m1 has 1 tasks wind={3 7}\n"
                                     "BF PR:   - victim(p) " +
                                     Step::stateName(Step::PREEMPT_PENDING) +
                                     "\n"
                                     "BF PR: VR Machine List for victim\n"
                                     "BF PR: VR    m1 has 1 tasks wind={}\n"
                                     "BF PR: end of global_step_path\n";
        EXPECT_EQ(log.text(), expected);
    }
    {
        LogCapture log(D_ALWAYS);
        Tracker::printGlobalStepPath(state_);
        EXPECT_TRUE(log.contains("BF PR:   - start(s) Idle\nBF PR:   - victim(p) ")) << log.text();
        EXPECT_FALSE(log.contains("VR")) << log.text();
    }
    coll->preemptPending.clear();
    coll->starting.clear();
}

// A plain adapter writes its name, type, current flag and the windows in
// use at each level; a switch adapter also its free windows and a
// used-window line per level.
TEST_F(TrackerDumps, TheInventoryWritesEachAdaptersWindows) {
    virtual_spaces()->set_count(2);
    QwSwitchAdapter* nsws = add_adapter<QwSwitchAdapter>("nsws", 4);
    add_adapter<QwSwitchAdapter>("open", -1);
    cmStep* s = on_m1("run", Step::RUNNING);
    nsws->decreaseRealResources(use(s, "nsws"));
    LogCapture log(D_ALWAYS);
    Tracker::printInventory(state_);
    EXPECT_TRUE(log.contains("BF PR: inventory,          ::adapter->name,type,isCur? = [sw0,switch,1]\n"
                             "BF PR: inventory,          ::       ->use_count r,v0,v1=  0,  0,  0\n"
                             "BF PR: inventory,          ::adapter->name,type,isCur? = [nsws,switch,1]\n"
                             "BF PR: inventory,          ::       ->use_count r,v0,v1=  1,  1,  0\n"
                             "BF PR: inventory,          ::       ->avail.windows r,v=  3,  3\n"
                             "BF PR: inventory, (R)  usedWindowsReal =  1\n"
                             "BF PR: inventory, (V0) usedWindowsVirt =  1\n"
                             "BF PR: inventory, (V1) usedWindowsVirt =  0\n"
                             "BF PR: inventory,          ::adapter->name,type,isCur? = [open,switch,1]\n"
                             "BF PR: inventory,          ::       ->use_count r,v0,v1=  0,  0,  0\n"
                             "BF PR: inventory,          ::       ->avail.windows r,v= -1, -1\n"))
        << log.text();
    virtual_spaces()->count = 1;
}
