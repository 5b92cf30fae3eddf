// The consumable resources of a machine as the node daemon's update holds
// them to what the node reports: ConsumableCpus(ALL) follows the processor
// count; under enforcement ConsumableCpus is set to the smaller of its
// configured amount and the processors, and ConsumableMemory is lowered
// (never raised) to the node's memory.  The checks run when the update does
// not decode as well.  The machine takes its resources from its stanza, and
// its processors are consumable where the cluster schedules by
// ConsumableCpus.  The update's modules and cores are new records, on which
// the running steps' CPU sets count again.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "model/AffinityChecks.h"
#include "model/ScheduledResources.h"
#include "model/cmCpuManager.h"
#include "model/cmMachine.h"
#include "model/cmMcmManager.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/Stanzas.h"
#include "log/LogCapture.h"
#include "model/AdapterUsage.h"
#include "model/CpuManager.h"
#include "model/Node.h"
#include "own_process_fixture.h"
#include "../unit/model/machine_test_util.h"
#include "../support/TestRecordEnv.h"

namespace {

constexpr const char* kNode = "res-node";
constexpr int32_t kConfigTime = 77;
constexpr uint32_t kNone = 0xFFFFFFFFu;  // a case's resource is missing

// What the node reports.
struct Report {
    int32_t cpus;
    int64_t real_memory;
    int64_t total_real_memory;
    int32_t cpus_all;
    int32_t enforces;
};

std::vector<uint8_t> node_record(const Report& r) {
    QwMachine node;
    node.init(string(kNode));
    node.cpus = r.cpus;
    node.real_memory = r.real_memory;
    node.total_real_memory = r.total_real_memory;
    node.consumable_cpus_all = r.cpus_all;
    node.enforce_resource_usage = r.enforces;
    // The configuration time the machine already knows: the update
    // rebuilds no initiators and so informs the scheduler of nothing else.
    node.startd_configtime = kConfigTime;
    return machine_test::wire_of(node);
}

class MachineUpdateResources : public OwnProcessTest {
protected:
    void SetUp() override {
        open_process();
        machine_ = new cmMachine(record_env());
        machine_->init(string(kNode));
        machine_->get_ref("test");
        machine_->last_startd_configtime = kConfigTime;
    }
    void TearDown() override {
        machine_->rel_ref("test");
        close_process();
    }

    int update(const Report& r) { return update_with(node_record(r)); }
    int update_with(const std::vector<uint8_t>& bytes) {
        machine_test::MemStream in(bytes);
        machine_->last_change_time = 0;
        return machine_->startdInfo(*process_, in.stream);
    }
    bool informed() const { return machine_->last_change_time != 0; }

    cmMachine* machine_ = nullptr;
};

struct Case {
    const char* what;
    // The cluster: RGX_ENABLEMENT, ENFORCE_RESOURCES, ENFORCE_TOTAL_REAL_MEMORY.
    bool rgx;
    int32_t checks;
    bool total_memory;
    // The machine: its ConsumableCpus (initial amount, flags; kNone: no such
    // resource), its configured processor amount, its ConsumableMemory.
    int64_t cpus_initial;
    uint32_t cpus_flags;
    int32_t configured;
    int64_t memory_initial;
    uint32_t memory_flags;
    Report report;
    // Afterwards.
    int64_t want_cpus;
    uint64_t want_cpus_total;
    bool want_cpus_changed;
    int32_t want_configured;
    int64_t want_memory;
    bool want_memory_changed;
    bool want_informed;
};

constexpr int32_t kBoth = RESOURCE_CHECK_CPUS | RESOURCE_CHECK_MEMORY;
constexpr uint32_t kAll = QwResource::ALL;

const Case kCases[] = {
    // ConsumableCpus(ALL) follows the processors, with or without enforcement.
    {"ALL takes the reported processors", false, 0, false, 2, kAll, 2, 4096, 0, {8, 2048, 4096, 1, 0},
     8, 8, true, 8, 4096, false, true},
    {"ALL already at the processors informs no one", false, 0, false, 8, kAll, 8, 4096, 0, {8, 2048, 4096, 1, 0},
     8, 8, true, 8, 4096, false, false},
    {"ALL indicator without the ALL resource", false, 0, false, 4, 0, 4, 4096, 0, {8, 2048, 4096, 1, 0},
     4, 4, false, 4, 4096, false, false},
    {"ALL resource without the node's indicator", false, 0, false, 2, kAll, 2, 4096, 0, {8, 2048, 4096, 0, 0},
     2, 2, false, 2, 4096, false, false},
    // Enforcement on both sides, processors checked.
    {"more processors configured than reported", true, kBoth, false, 16, 0, 16, 1024, 0, {8, 2048, 4096, 0, 1},
     8, 8, true, 16, 1024, false, true},
    {"fewer processors configured than reported", true, kBoth, false, 4, 0, 4, 1024, 0, {8, 2048, 4096, 0, 1},
     4, 4, false, 4, 1024, false, false},
    {"an amount lowered earlier comes back to the configured one", true, kBoth, false, 2, 0, 8, 1024, 0,
     {8, 2048, 4096, 0, 1}, 8, 8, true, 8, 1024, false, true},
    {"ALL then the check: no second reset", true, kBoth, false, 2, kAll, 2, 1024, 0, {8, 2048, 4096, 1, 1},
     8, 8, true, 8, 1024, false, true},
    // Memory: lowered to the report, never raised.
    {"memory above the real memory is lowered", true, RESOURCE_CHECK_MEMORY, false, 16, 0, 16, 4096, 0,
     {8, 2048, 8192, 0, 1}, 16, 16, false, 16, 2048, true, false},
    {"memory below the real memory stays", true, RESOURCE_CHECK_MEMORY, false, 16, 0, 16, 1024, 0,
     {8, 2048, 8192, 0, 1}, 16, 16, false, 16, 1024, false, false},
    {"memory equal to the real memory stays", true, kBoth, false, 8, 0, 8, 2048, 0, {8, 2048, 8192, 0, 1},
     8, 8, false, 8, 2048, false, false},
    {"with the total switch the total real memory bounds it", true, RESOURCE_CHECK_MEMORY, true, 16, 0, 16, 4096,
     0, {8, 2048, 8192, 0, 1}, 16, 16, false, 16, 4096, false, false},
    {"with the total switch above the total is lowered to it", true, RESOURCE_CHECK_MEMORY, true, 16, 0, 16,
     10000, 0, {8, 2048, 8192, 0, 1}, 16, 16, false, 16, 8192, true, false},
    // Either switch off, or the check not named: nothing.
    {"the cluster does not enforce", false, kBoth, false, 16, 0, 16, 4096, 0, {8, 2048, 4096, 0, 1},
     16, 16, false, 16, 4096, false, false},
    {"the machine does not enforce", true, kBoth, false, 16, 0, 16, 4096, 0, {8, 2048, 4096, 0, 0},
     16, 16, false, 16, 4096, false, false},
    {"no check named", true, 0, false, 16, 0, 16, 4096, 0, {8, 2048, 4096, 0, 1},
     16, 16, false, 16, 4096, false, false},
    // A missing resource skips its own check only.
    {"no ConsumableCpus", true, kBoth, false, 0, kNone, 0, 4096, 0, {8, 2048, 4096, 1, 1},
     0, 0, false, 0, 2048, true, false},
    {"no ConsumableMemory", true, kBoth, false, 16, 0, 16, 0, kNone, {8, 2048, 4096, 0, 1},
     8, 8, true, 16, 0, false, true},
};

TEST_F(MachineUpdateResources, TheUpdateHoldsTheResourcesToTheReport) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        cluster_.rgx_enabled = c.rgx;
        cluster_.enforce_resources = c.checks;
        cluster_.enforce_total_real_memory = c.total_memory;
        machine_->clearResources();
        if (c.cpus_flags != kNone)
            machine_->addResource(string("ConsumableCpus"), c.cpus_initial, static_cast<uint64_t>(c.cpus_initial),
                                  c.cpus_flags);
        if (c.memory_flags != kNone)
            machine_->addResource(string("ConsumableMemory"), c.memory_initial,
                                  static_cast<uint64_t>(c.memory_initial), c.memory_flags);
        machine_->consumable_cpus_configured = c.configured;

        ASSERT_EQ(update(c.report), 1);
        EXPECT_EQ(informed(), c.want_informed);
        EXPECT_EQ(machine_->consumable_cpus_configured, c.want_configured);
        if (QwResource* r = machine_->getResource(string("ConsumableCpus"))) {
            EXPECT_EQ(r->initial(), c.want_cpus);
            EXPECT_EQ(r->total(), c.want_cpus_total);
            EXPECT_EQ(r->flag(QwResource::CHANGED), c.want_cpus_changed);
        }
        if (QwResource* r = machine_->getResource(string("ConsumableMemory"))) {
            EXPECT_EQ(r->initial(), c.want_memory);
            EXPECT_EQ(r->total(), static_cast<uint64_t>(c.memory_initial)) << "the memory check sets the initial "
                                                                              "amount alone";
            EXPECT_EQ(r->flag(QwResource::CHANGED), c.want_memory_changed);
        }
    }
}

TEST_F(MachineUpdateResources, TheChecksLogWhatTheyChange) {
    cluster_.rgx_enabled = true;
    cluster_.enforce_resources = RESOURCE_CHECK_CPUS | RESOURCE_CHECK_MEMORY;
    machine_->addResource(string("ConsumableCpus"), 3, 3, QwResource::ALL);
    machine_->addResource(string("ConsumableMemory"), 4096, 4096);
    LogCapture log(D_FULLDEBUG);
    ASSERT_EQ(update({6, 2048, 4096, 1, 1}), 1);
    EXPECT_TRUE(log.contains("RGX(startdInfo): The ALL reserved word was specified. Setting initial resource value "
                             "for ConsumableCpus to 6.\n"))
        << log.text();
    EXPECT_TRUE(log.contains("RGX(startdInfo): ConsumableCpus(ALL) initial value= 3 , Startd Reported value =6 \n"))
        << log.text();
    EXPECT_TRUE(log.contains("RGX(startdInfo): ConsumableMemory initial value 4096 is greater than Startd reported "
                             "value. Resetting to 2048.\n"))
        << log.text();

    // The configured amount bounds the processors: more of them reported
    // later are not offered.
    machine_->clearResources();
    machine_->addResource(string("ConsumableCpus"), 12, 12);
    machine_->consumable_cpus_configured = 12;
    ASSERT_EQ(update({6, 2048, 4096, 0, 1}), 1);
    EXPECT_TRUE(log.contains("RGX(startdInfo): ConsumableCpus current value 12 is different with the actual "
                             "available value Startd reported. Resetting to 6.\n"))
        << log.text();
    ASSERT_EQ(update({16, 2048, 4096, 0, 1}), 1);
    EXPECT_EQ(machine_->getResource(string("ConsumableCpus"))->initial(), 12);
}

TEST_F(MachineUpdateResources, AFailedDecodeStillRunsTheChecks) {
    cluster_.rgx_enabled = true;
    cluster_.enforce_resources = RESOURCE_CHECK_MEMORY;
    // What earlier updates left on the machine.
    ASSERT_EQ(update({4, 1024, 2048, 1, 1}), 1);
    machine_->addResource(string("ConsumableCpus"), 1, 1, QwResource::ALL);
    machine_->addResource(string("ConsumableMemory"), 3000, 3000);

    const machine_test::Bytes nothing;
    machine_test::MemStream in(nothing);
    machine_->last_change_time = 0;
    EXPECT_EQ(machine_->startdInfo(*process_, in.stream), 0);
    EXPECT_EQ(machine_->getResource(string("ConsumableCpus"))->initial(), 4);
    EXPECT_EQ(machine_->getResource(string("ConsumableMemory"))->initial(), 1024);
    EXPECT_TRUE(informed());
}

TEST_F(MachineUpdateResources, TheIndicatorAndTheSwitchTravelInTheUpdate) {
    ASSERT_EQ(update({4, 1024, 2048, 1, 1}), 1);
    EXPECT_EQ(machine_->consumable_cpus_all, 1);
    EXPECT_EQ(machine_->enforce_resource_usage, 1);
    ASSERT_EQ(update({4, 1024, 2048, 0, 0}), 1);
    EXPECT_EQ(machine_->consumable_cpus_all, 0);
    EXPECT_EQ(machine_->enforce_resource_usage, 0);
}

BitArray bits(const char* text) {
    BitArray b;
    EXPECT_EQ(bit_set_from_text(string(text), b), 1);
    return b;
}

// The node's record: four CPUs, modules 0 (CPUs 0-1) and 1 (CPUs 2-3), one
// core per module.
std::vector<uint8_t> processor_record() {
    QwMachine node;
    node.init(string(kNode));
    node.cpus = 4;
    node.startd_configtime = kConfigTime;
    node.getCpuManager()->setAvailCpusBArray(bits("1111"));
    const char* halves[] = {"1100", "0011"};
    UiList<QwMcm>::cursor_t mc = nullptr;
    UiList<QwPCore>::cursor_t pc = nullptr;
    for (int i = 0; i < 2; ++i) {
        auto* mcm = new QwMcm;
        mcm->mcm_id = i;
        mcm->cpus = bits(halves[i]);
        node.getMcmManager()->mcm_list().insert_last(mcm, mc);
        auto* core = new QwPCore;
        core->core_id = i;
        core->cpus = bits(halves[i]);
        node.getPCoreManager()->pcore_list().insert_last(core, pc);
    }
    return machine_test::wire_of(node);
}

// The update as it meets the processor accounting: it brings the node's
// modules and cores as new records, and the CPU sets of the steps running on
// the machine count on them again (and on the CPU manager, whatever it
// missed); each module is given the switch adapters that the node found
// attached to it.
class MachineUpdateProcessors : public MachineUpdateResources {
protected:
    void update() { ASSERT_EQ(update_with(processor_record()), 1); }
    cmMcmManager* mcms() { return dynamic_cast<cmMcmManager*>(machine_->peekMcmManager()); }
    cmPCoreManager* cores() { return dynamic_cast<cmPCoreManager*>(machine_->peekPCoreManager()); }
    cmCpuManager* cpus() { return dynamic_cast<cmCpuManager*>(machine_->peekCpuManager()); }
    // Tasks at the real level of each module, and of each core.
    std::vector<int> module_tasks() {
        std::vector<int> out;
        for (cmMcm* m : mcms()->mcms()) out.push_back(m->_tasks_running.getReal());
        return out;
    }
    std::vector<int> core_tasks() {
        std::vector<int> out;
        for (QwPCore* c : cores()->cores()) out.push_back(dynamic_cast<cmPCore*>(c)->tasks_running.getReal());
        return out;
    }
    // A step with one task on the machine, bound to the CPUs given.
    cmStep* running_step(const char* cpu_bits) {
        auto* s = new cmStep;
        auto* n = new Node;
        ContextList<Node>::cursor_t c = nullptr;
        s->nodes.insert_last(n, c);
        auto* u = new CpuUsage(bits(cpu_bits));
        u->get_ref(nullptr);
        n->addMachine(machine_)->cpu_usages.push_back(u);
        return s;
    }
    void charge(cmStep* s, bool take) {
        machine_->machine_lock.p();
        charge_step_cpus(s, machine_, take, !take);
        machine_->machine_lock.v();
    }

};

TEST_F(MachineUpdateProcessors, RunningStepsCountAgainOnTheModulesAndCoresAnUpdateBrings) {
    update();
    cmStep* high = running_step("0011");
    cmStep* both = running_step("0110");
    charge(high, true);
    charge(both, true);
    EXPECT_EQ(module_tasks(), (std::vector<int>{1, 2}));
    EXPECT_EQ(core_tasks(), (std::vector<int>{1, 2}));

    const cmMcm* before = mcms()->getMCM(1);
    update();
    EXPECT_NE(mcms()->getMCM(1), before) << "the update's modules are new records";
    EXPECT_EQ(module_tasks(), (std::vector<int>{1, 2}));
    EXPECT_EQ(core_tasks(), (std::vector<int>{1, 2}));
    EXPECT_EQ(string(cpus()->usedCpusBArray().real), string(bits("0111")));

    // A step that ends counts nowhere, neither now nor after the next update.
    charge(high, false);
    EXPECT_EQ(module_tasks(), (std::vector<int>{1, 1}));
    update();
    EXPECT_EQ(module_tasks(), (std::vector<int>{1, 1}));
    EXPECT_EQ(core_tasks(), (std::vector<int>{1, 1}));
    charge(both, false);
    update();
    EXPECT_EQ(module_tasks(), (std::vector<int>{0, 0}));
    EXPECT_TRUE(machine_->cpu_charged_steps.empty());
    delete high;
    delete both;
}

// CPUs that two steps share (processors not consumable): the first to end
// frees them in the CPU manager, and the next update marks them used again
// for the step still running there.
TEST_F(MachineUpdateProcessors, AnUpdateMarksTheCpusOfTheStepsStillRunning) {
    update();
    cmStep* first = running_step("0011");
    cmStep* second = running_step("0011");
    charge(first, true);
    charge(second, true);
    charge(first, false);
    EXPECT_EQ(string(cpus()->usedCpusBArray().real), string(bits("0000")));
    update();
    EXPECT_EQ(string(cpus()->usedCpusBArray().real), string(bits("0011")));
    EXPECT_EQ(module_tasks(), (std::vector<int>{0, 1}));
    charge(second, false);
    delete first;
    delete second;
}

class ModuleSwitch : public QwSwitchAdapter {};

TEST_F(MachineUpdateProcessors, EachModuleHoldsTheSwitchAdaptersAttachedToIt) {
    update();
    struct Made {
        QwAdapter* adapter;
        int32_t mcm;
    };
    ModuleSwitch* on_one = new ModuleSwitch;
    ModuleSwitch* also_one = new ModuleSwitch;
    ModuleSwitch* unknown = new ModuleSwitch;
    ModuleSwitch* elsewhere = new ModuleSwitch;
    QwAdapter* plain = new QwAdapter;
    const Made made[] = {{on_one, 1}, {plain, 1}, {unknown, -1}, {elsewhere, 7}, {also_one, 1}};
    machine_->machine_lock.p();
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    for (const Made& m : made) {
        m.adapter->mcm_id = m.mcm;
        machine_->adapter_list().insert_last(m.adapter, cursor);
    }
    machine_->attach_module_adapters();
    machine_->machine_lock.v();
    EXPECT_TRUE(mcms()->getMCM(0)->adapters.empty());
    EXPECT_EQ(mcms()->getMCM(1)->adapters, (std::list<QwSwitchAdapter*>{on_one, also_one}))
        << "switch adapters only, in the machine's order";

    // The modules of the next update start over from the adapters the
    // update brings (the node's record has none).
    update();
    EXPECT_TRUE(mcms()->getMCM(1)->adapters.empty());
}

// The machine's stanza gives its resources; each configuration gives them
// again, and the configured ConsumableCpus amount with them.
class MachineStanzaResources : public OwnProcessTest {
protected:
    void SetUp() override { open_process(); }
    void TearDown() override {
        StanzaSet::clear();
        close_process();
    }
    static void install(const char* name, const char* resources) {
        ParsedStanza p;
        p.type = QW_MACHINE_STANZA;
        p.name = name;
        const KwRow* row = kw_find(*StanzaSet::fields_of(QW_MACHINE_STANZA), "resources");
        ASSERT_NE(row, nullptr);
        KwValue v;
        ASSERT_EQ(kw_convert(*row, resources, v), nullptr) << resources;
        p.values.emplace_back(row, v);
        StanzaSet::install({p}, 1);
    }
};

// A machine's processors are consumable when the cluster schedules by
// ConsumableCpus and the machine's stanza gives it that resource; each
// configuration decides again.
TEST_F(MachineStanzaResources, ProcessorsAreConsumableWhereTheClusterSchedulesByConsumableCpus) {
    auto* m = new cmMachine(record_env());
    m->init(string("switch-node"));
    m->get_ref("test");
    struct Case {
        std::vector<std::string> scheduled;
        const char* resources;
        int32_t want;
    };
    const Case cases[] = {
        {{"ConsumableMemory", "ConsumableCpus"}, "ConsumableCpus(4) ConsumableMemory(512)", 1},
        {{"ConsumableCpus"}, "ConsumableCpus(ALL)", 1},
        {{"ConsumableCpus"}, "ConsumableMemory(512)", 0},
        {{"ConsumableMemory"}, "ConsumableCpus(4)", 0},
        {{}, "ConsumableCpus(4)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resources);
        set_cm_scheduled_resources(c.scheduled);
        install("switch-node", c.resources);
        m->machine_lock.p();
        m->cmInit(*process_, m->name());
        m->machine_lock.v();
        EXPECT_EQ(m->isConsumableCpusEnabled(), c.want);
    }
    // A machine first heard of after the configuration was read is set up
    // by the same rule.
    set_cm_scheduled_resources({"ConsumableCpus"});
    install("late-node", "ConsumableCpus(2)");
    auto* late = new cmMachine(record_env());
    late->init(string("late-node"));
    late->get_ref("test");
    EXPECT_EQ(late->isConsumableCpusEnabled(), 1);
    set_cm_scheduled_resources({});
    late->rel_ref("test");
    m->rel_ref("test");
}

TEST_F(MachineStanzaResources, InitialisationTakesTheStanzasResources) {
    install("stanza-node", "ConsumableCpus(6) ConsumableMemory(1024) Licenses(2)");
    auto* m = new cmMachine(record_env());
    m->init(string("stanza-node"));
    m->get_ref("test");
    ASSERT_EQ(m->resourceCount(), 3) << "a machine first heard of takes them when it is named";
    EXPECT_EQ(m->consumable_cpus_configured, 6);
    EXPECT_EQ(m->getResource(string("ConsumableMemory"))->initial(), 1024);
    EXPECT_EQ(m->getResource(string("Licenses"))->total(), 2u);
    EXPECT_EQ(m->getResource(string("ConsumableMemory"), 1), nullptr) << "one set of amounts";

    struct Step {
        const char* resources;
        int32_t cpus;
        int want_count;
        int64_t want_cpus;  // -1: no ConsumableCpus
        bool want_all;
        int32_t want_configured;
    };
    const Step steps[] = {
        {"ConsumableCpus(ALL) ConsumableMemory(512)", 12, 2, 12, true, 12},
        {"ConsumableMemory(512)", 12, 1, -1, false, 0},
        {"ConsumableCpus(3)", 12, 1, 3, false, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.resources);
        install("stanza-node", s.resources);
        m->cpus = s.cpus;
        m->consumable_cpus_configured = 99;
        m->machine_lock.p();
        m->cmInit(*process_, m->name());
        m->machine_lock.v();
        EXPECT_EQ(m->resourceCount(), s.want_count);
        EXPECT_EQ(m->consumable_cpus_configured, s.want_configured);
        QwResource* c = m->getResource(string("ConsumableCpus"));
        if (s.want_cpus < 0) {
            EXPECT_EQ(c, nullptr);
            continue;
        }
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->initial(), s.want_cpus);
        EXPECT_EQ(c->flag(QwResource::ALL), s.want_all);
        EXPECT_FALSE(c->flag(QwResource::CHANGED));
    }
    m->rel_ref("test");
}

}  // namespace
