// A node's machine update as it meets the processor accounting: the update
// brings the node's modules and cores as new records, and the CPU sets of
// the steps running on the machine count on them again (and on the CPU
// manager, whatever it missed); each module is given the switch adapters
// that the node found attached to it.

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "AffinityChecks.h"
#include "cmCpuManager.h"
#include "cmMachine.h"
#include "cmMcmManager.h"
#include "cmStep.h"
#include "config/Keywords.h"
#include "model/AdapterUsage.h"
#include "model/CpuManager.h"
#include "model/Node.h"
#include "own_process_fixture.h"
#include "../unit/model/machine_test_util.h"

namespace {

constexpr const char* kNode = "proc-node";
constexpr int32_t kConfigTime = 5;

BitArray bits(const char* text) {
    BitArray b;
    EXPECT_EQ(bit_set_from_text(string(text), b), 1);
    return b;
}

// The node's record: four CPUs, modules 0 (CPUs 0-1) and 1 (CPUs 2-3), one
// core per module.
std::vector<uint8_t> node_record() {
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

class MachineUpdateProcessors : public OwnProcessTest {
protected:
    void SetUp() override {
        open_process();
        machine_ = new cmMachine;
        machine_->init(string(kNode));
        machine_->get_ref("test");
        machine_->last_startd_configtime = kConfigTime;
    }
    void TearDown() override {
        machine_->rel_ref("test");
        close_process();
    }

    void update() {
        const std::vector<uint8_t> bytes = node_record();
        machine_test::MemStream in(bytes);
        ASSERT_EQ(machine_->startdInfo(in.stream), 1);
    }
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

    cmMachine* machine_ = nullptr;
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

}  // namespace
