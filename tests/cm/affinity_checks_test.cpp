// The machine's processor-set checks: which request kinds fit which machine
// kinds, the processor count of the module path, the refusals and what they
// record, machines that lack a processor manager, the module options, and
// the adapter count of one module.
#include <gtest/gtest.h>

#include <climits>
#include <list>
#include <string>
#include <vector>

#include "model/AffinityChecks.h"
#include "model/RecordEnv.h"
#include "model/cmCpuManager.h"
#include "model/cmMachine.h"
#include "model/cmMcmManager.h"
#include "log/LogCapture.h"
#include "model/AdapterUsage.h"
#include "model/Step.h"
#include "util/VirtualSpaces.h"
#include "virtual_spaces_guard.h"
#include "../support/TestRecordEnv.h"

namespace {

// Drives cmMachine::checkRSetUsage, adjust_mcm_options and checkAffinityAdapterUsage on a machine
// built by hand and compares what they return, record and log. Tests set the machine's kind and
// managers and fill the shared request req_; check() then hands both to the machine and keeps the
// count in rc_ and the task sets in usages_. Recorded codes and texts are read from result_, which
// SetUp must install as the current result before a check runs. usages_ and result_ accumulate
// across checks, so a loop that compares their whole content has to clear them for each case.
constexpr const char* kName = "aff-machine";
// SetUp opens the whole range, so a test starts with the window 0 to 3 and may narrow it.
constexpr int kSpaces = 4;
// Only the start of the closing line: the SMT test expects the count and the reason code to follow
// this text.
const std::string kFinish = "AFNT:#Machine# finished checking RSET resources on aff-machine";

// Starts with all bits clear and sets the listed ones, so cpus_of({2, 3, 4}) is a set of 3 CPUs
// out of 8. The size should match the machine's 8 CPUs, since these sets are combined with its
// own.
BitArray cpus_of(std::initializer_list<int> bits, int size = 8) {
    BitArray b(size, 0);
    for (int i : bits) b.set(i);
    return b;
}

class AffinityChecksTest : public ::testing::Test {
protected:
    // Declared first, so it is constructed before the other members and destroyed after them.
    VirtualSpacesGuard spaces_{kSpaces};

    void SetUp() override {
        window(0, kSpaces - 1);

        m_ = new cmMachine(record_env());
        m_->init(string(kName));
        // The current result is a plain pointer to a fixture member, so TearDown has to take it
        // back before the fixture is destroyed.
        StepScheduleResult::setCurrent(&result_);
        result_.setupMachineScheduleResult(string(kName));
        // This ties the request to step_; check() passes no step of its own, and the SMT test
        // reads the messages from step_.
        req_.owner = &step_;
    }
    // The task sets go first, while the machine they were cut from still exists. The machine
    // deleted here is whichever one m_ holds last, as one test replaces it for each case.
    void TearDown() override {
        clear_usages();
        StepScheduleResult::setCurrent(nullptr);
        delete m_;
    }

    static void window(int first, int last) { VirtualSpacesGuard::window(first, last); }

    // All n CPUs start available. The manager is returned so that a test can also mark CPUs as
    // used in single spaces.
    cmCpuManager* give_cpus(int n) {
        cmCpuManager* cpu = new cmCpuManager;
        cpu->setAvailCpusBArray(BitArray(n, 1));
        m_->setCpuManager(cpu);
        return cpu;
    }
    // The MCM manager gets no modules and SMT is not switched on, and several expected refusals
    // depend on exactly that.
    void give_all_managers() {
        give_cpus(8);
        m_->setMcmManager(new cmMcmManager);
        m_->setPCoreManager(new cmPCoreManager);
    }

    int check(int min_tasks, int max_tasks, QwAdapter::_can_service_when when = QwAdapter::NOW) {
        // An impossible count goes in first, so an expected rc_ of 0 proves that the call wrote
        // it. pref_ and usages_ are deliberately not reset here: new task sets are added to those
        // of earlier checks.
        rc_ = -12345;
        return m_->checkRSetUsage(req_, min_tasks, max_tasks, usages_, when, rc_, pref_);
    }

    // What was recorded for the machine: the codes and the texts.
    std::vector<int64_t> codes() const {
        std::vector<int64_t> out;
        // A machine with no entry and one with an empty entry both give an empty list.
        if (const auto* e = result_.machineResults(string(kName)))
            for (const auto& r : *e) out.push_back(r.code);
        return out;
    }
    std::string recorded_text() const {
        const auto* e = result_.machineResults(string(kName));
        // Gives the newest text only; after two refusals in one test the first can be seen only
        // through codes().
        return e && !e->empty() ? std::string(e->back().text.chars()) : std::string();
    }

    void clear_usages() {
        // The fixture owns the sets that check() collected, so they are deleted before the
        // pointers are dropped.
        for (RSetUsage* u : usages_) delete u;
        usages_.clear();
    }

    cmMachine* m_ = nullptr;
    Step step_;
    RSetReq req_;
    StepScheduleResult result_;
    std::vector<RSetUsage*> usages_;
    int rc_ = 0;
    // An arbitrary start value that lets a test see whether the check wrote to it.
    int pref_ = -7;
};

TEST_F(AffinityChecksTest, RequestKindsAgainstMachineKinds) {
    struct Case {
        const char* what;
        // As the row names show, kinds 0 to 3 are MCM, consumable CPUs, named set and no set, for
        // machine and request alike. A core_kind other than 0 asks for core affinity.
        int machine_kind, request_kind, core_kind, consumable, cpus_per_task;
        // A reason of 0 means accepted, and rc is then the number of tasks that fit, INT_MAX where
        // no count limits them. A code of 0 means that nothing may be recorded.
        int reason, rc, code, usages;
    };
    const Case cases[] = {
        {"named set, named-set machine", 2, 2, 0, 0, 2, 0, INT_MAX, 0, 0},
        {"no set, MCM machine without consumable cpus", 0, 3, 0, 0, 2, 0, INT_MAX, 0, 0},
        {"no set, MCM machine, no cpus asked", 0, 3, 0, 1, 0, 0, INT_MAX, 0, 0},
        {"no set, MCM machine with consumable cpus", 0, 3, 0, 1, 2, 0, 3, 0, 3},
        {"no set, consumable-cpu machine", 1, 3, 0, 0, 2, 0, 3, 0, 3},
        {"no set, named-set machine", 2, 3, 0, 0, 2, 0, INT_MAX, 0, 0},
        {"no set, machine without sets", 3, 3, 0, 0, 2, 0, 3, 0, 3},
        {"consumable cpus, consumable-cpu machine", 1, 1, 0, 0, 2, 0, 3, 0, 3},
        // Without consumable CPUs tasks share CPUs: the count stands, but no
        // task set of 9 CPUs can be cut out of 8.
        {"consumable cpus, more per task than the machine has", 1, 1, 0, 0, 9, 0, 3, 0, 0},
        {"consumable cpus, MCM machine", 0, 1, 0, 0, 2, -2, 0, 715, 0},
        {"consumable cpus and core affinity, MCM machine", 0, 1, 1, 0, 2, 0, 3, 0, 3},
        {"MCM affinity, named-set machine", 2, 0, 0, 0, 2, -2, 0, 715, 0},
        {"core affinity, consumable-cpu machine, consumable cpus", 1, 1, 1, 0, 2, -2, 0, 714, 0},
        {"core affinity, consumable-cpu machine, no set", 1, 3, 1, 0, 2, -2, 0, 714, 0},
        {"core affinity, consumable-cpu machine, MCM affinity", 1, 0, 2, 0, 2, -2, 0, 714, 0},
        // The core placement itself refuses: the machine has SMT off.
        {"core affinity, no set, MCM machine: core placement", 0, 3, 1, 0, 2, -1, 0, 791, 0},
        {"request kind outside the kinds, core affinity", 0, 7, 1, 0, 2, -2, 0, 0, 0},
        {"request kind outside the kinds, same machine kind", 7, 7, 0, 0, 2, -2, 0, 0, 0},
    };
    give_all_managers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a new result, codes() would also return those of earlier cases. Assigning keeps
        // the object's address, so the current pointer stays valid, but the machine's entry has to
        // be set up again.
        result_ = StepScheduleResult();
        result_.setupMachineScheduleResult(string(kName));
        clear_usages();
        m_->rset_support = c.machine_kind;
        m_->consumable_cpus_enabled = c.consumable;
        req_.rset_type = c.request_kind;
        req_.pcore_req.affinity_kind = c.core_kind;
        req_.cpu_req = c.cpus_per_task;
        LogCapture log(D_NEGOTIATE);
        // One task is required and three are wanted. With 2 CPUs per task, three tasks need 6 of
        // the 8 CPUs, hence the count of 3 with three sets.
        EXPECT_EQ(check(1, 3), c.reason);
        EXPECT_EQ(rc_, c.rc);
        EXPECT_EQ(codes(), c.code ? std::vector<int64_t>{c.code} : std::vector<int64_t>{});
        ASSERT_EQ(static_cast<int>(usages_.size()), c.usages);
        // A refusal of kinds ends without the closing line.
        EXPECT_EQ(log.contains(kFinish), c.code == 0 || c.reason != -2);
        EXPECT_EQ(pref_, -7);
        // Each task's processors are its own and as many as it asked for.
        BitArray seen(8, 0);
        for (RSetUsage* u : usages_) {
            ASSERT_NE(u->cpu_usage, nullptr);
            EXPECT_EQ(u->adapter_usage, nullptr);
            // One reference means that nothing but this task's set holds the CPU usage.
            EXPECT_EQ(u->cpu_usage->display_ref(), 1);
            EXPECT_EQ(u->cpu_usage->cpuBArray().count(), c.cpus_per_task);
            // The intersection is taken on a copy because &= changes its left side, and seen must
            // keep the CPUs of all earlier tasks for the next round.
            BitArray overlap(seen);
            overlap &= u->cpu_usage->cpuBArray();
            EXPECT_TRUE(overlap.isEmpty());
            seen |= u->cpu_usage->cpuBArray();
        }
    }
}

TEST_F(AffinityChecksTest, RefusalTextsName) {
    give_all_managers();
    m_->rset_support = RSET_MCM_AFFINITY;
    req_.rset_type = RSET_CONSUMABLE_CPUS;
    LogCapture log(D_NEGOTIATE);
    // The kinds are compared before any CPU is counted: the 8 free CPUs would have been enough.
    EXPECT_EQ(check(2, 2), -2);
    EXPECT_EQ(recorded_text(),
              "This step cannot run on this machine since the step's rset request type RSET_CONSUMABLE_CPUS does not "
              "match with this machine's rset support type RSET_MCM_AFFINITY\n");
    EXPECT_TRUE(log.contains("AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not "
                             "match with this machine's rset support type\n"));

    m_->rset_support = RSET_CONSUMABLE_CPUS;
    req_.pcore_req.affinity_kind = 1;
    // The request still asks for consumable CPUs, so the kinds now match and the core affinity
    // alone causes this refusal.
    EXPECT_EQ(check(2, 2), -2);
    EXPECT_EQ(recorded_text(),
              "This machine cannot not meet the Task Affinity request of this step. The number of tasks meeting the "
              "requirement = 0, needed = 2 .\n");
    EXPECT_EQ(codes(), (std::vector<int64_t>{715, 714}));

    // Without a schedule result being collected nothing is recorded, and
    // the answer is the same.
    StepScheduleResult::setCurrent(nullptr);
    EXPECT_EQ(check(2, 2), -2);
    EXPECT_EQ(rc_, 0);
    // Still the two codes from before: the third refusal added none.
    EXPECT_EQ(codes().size(), 2u);
}

TEST_F(AffinityChecksTest, ModulePathCountsTheProcessors) {
    struct Case {
        const char* what;
        // first and last bound the window of spaces whose used CPUs count against the machine.
        int cpus_per_task, min_tasks, first, last;
        QwAdapter::_can_service_when when;
        int reason;
        const char* line;
        int rc;
        int64_t code;
    };
    // Spaces 1 and 2 use CPUs 0-3 and 2-4; space 3 has no set.
    const Case cases[] = {
        {"10 cpus needed of 8, one task fits", 2, 5, 0, 0, QwAdapter::NOW, -1,
         "Machine aff-machine has only 8 cpus, needed 10, reason -1.\n", 0, 0},
        {"not even one task fits", 9, 5, 0, 0, QwAdapter::NOW, -2,
         "Machine aff-machine has only 8 cpus, needed 45, reason -2.\n", 0, 0},
        // Enough CPUs: the module manager answers; it has no module here.
        {"enough: the module manager answers", 2, 4, 0, 0, QwAdapter::NOW, -2,
         "Machine aff-machine req_cpus 8 machine_total_cpus 8.\n", 0, 714},
        {"the window's used cpus are taken off", 2, 2, 1, 2, QwAdapter::NOW, -1,
         "Machine aff-machine has only 3 cpus, needed 4, reason -1.\n", 0, 0},
        {"a space without a set adds nothing", 1, 3, 2, 3, QwAdapter::NOW, -2,
         "Machine aff-machine req_cpus 3 machine_total_cpus 5.\n", 0, 714},
        {"capacity ignores what is used", 2, 2, 1, 2, QwAdapter::CAPACITY, 0,
         "Machine aff-machine req_cpus 4 machine_total_cpus 8.\n", 2, 0},
    };
    cmCpuManager* cpu = give_cpus(8);
    // The index is the space number, and there is no entry for space 3. Window 1 to 2 uses CPUs 0
    // to 4 together, the shared 2 and 3 counted once, which leaves 8 - 5 = 3. Window 2 to 3 uses
    // only CPUs 2 to 4 and leaves 5.
    cpu->_used_cpus_ba.spaces = {BitArray(8, 0), cpus_of({0, 1, 2, 3}), cpus_of({2, 3, 4})};
    m_->setMcmManager(new cmMcmManager);
    m_->rset_support = RSET_MCM_AFFINITY;
    req_.rset_type = RSET_MCM_AFFINITY;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        req_.cpu_req = c.cpus_per_task;
        window(c.first, c.last);
        LogCapture log(D_NEGOTIATE);
        result_ = StepScheduleResult();
        result_.setupMachineScheduleResult(string(kName));
        clear_usages();
        // Minimum and maximum are equal, so the CPUs needed are that number times the CPUs per
        // task. Two tasks of 2 CPUs need 4; with 3 free one task still fits, which gives -1, while
        // 9 CPUs per task on 8 gives -2.
        EXPECT_EQ(check(c.min_tasks, c.min_tasks, c.when), c.reason);
        EXPECT_EQ(rc_, c.rc);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_TRUE(log.contains(kFinish));
        EXPECT_EQ(codes(), c.code ? std::vector<int64_t>{c.code} : std::vector<int64_t>{});
    }
}

TEST_F(AffinityChecksTest, CoreAffinityWithoutSmtIsRefused) {
    give_all_managers();
    m_->rset_support = RSET_MCM_AFFINITY;
    req_.rset_type = RSET_MCM_AFFINITY;
    req_.pcore_req.affinity_kind = 1;
    req_.cpu_req = 1;
    const std::string text =
        "The \" processor core affinity \"  requirement of this job step cannot be satisfied on this machine because "
        "of  the following reason : \" SMT is not enabled on machine aff-machine \".  The resource requirement can be "
        "satisfied for only 0 of the 3 tasks requested.\n";
    for (int hosts : {0, 2}) {
        SCOPED_TRACE(hosts);
        // Messages pile up on the step, so the second pass would otherwise not start from an empty
        // text.
        step_.clearMessages();
        step_.hostListCount = hosts;
        // D_LOCKING is needed as well, because the messages lock line checked below is how the
        // test sees that the step was written to.
        LogCapture log(D_NEGOTIATE | D_LOCKING);
        EXPECT_EQ(check(3, 3), -2);
        EXPECT_EQ(rc_, 0);
        EXPECT_EQ(recorded_text(), text);
        // The text already ends in a newline; the log adds a period and another newline after it,
        // which the recorded text does not have.
        EXPECT_TRUE(log.contains(text + ".\n"));
        EXPECT_TRUE(log.contains(kFinish + ", rc_usage=0, reason code=-2."));
        // Only a step that names its hosts hears why.
        EXPECT_EQ(std::string(step_.getMessages().chars()), hosts ? text : std::string());
        EXPECT_EQ(log.contains("Got messages lock"), hosts != 0);
    }
    // One code for each pass: the refusal is recorded whether or not the step names its hosts.
    EXPECT_EQ(codes(), (std::vector<int64_t>{791, 791}));

    // With SMT on the request goes on to the processor count (and to a
    // module manager without modules).
    m_->smt_state = 1;
    LogCapture log(D_NEGOTIATE);
    // The reason is again -2 but comes from a later stage, so the log line tells the two apart: 3
    // tasks of 1 CPU need 3 of 8.
    EXPECT_EQ(check(3, 3), -2);
    EXPECT_TRUE(log.contains("Machine aff-machine req_cpus 3 machine_total_cpus 8.\n"));
}

TEST_F(AffinityChecksTest, MachineWithoutTheNeededManagerCannotMeetTheRequest) {
    struct Case {
        const char* what;
        int machine_kind, request_kind, core_kind;
        // Which managers the machine gets. cpu gives a cmCpuManager, library_cpu a plain
        // CpuManager, which the check treats as no CPU manager although it has 8 CPUs available.
        bool cpu, library_cpu, mcm, core;
        int reason;
        const char* line;
    };
    const Case cases[] = {
        {"processor check, no CPU manager", 1, 1, 0, false, false, true, true, -2, "has no CPU manager"},
        {"processor check, the library's own CPU manager", 1, 1, 0, false, true, true, true, -2,
         "has no CPU manager"},
        {"no set on a machine without sets, no CPU manager", 3, 3, 0, false, false, true, true, -2,
         "has no CPU manager"},
        {"core check, no core manager", 0, 3, 1, true, false, true, false, -2, "has no processor core manager"},
        {"module path, no manager at all", 0, 0, 0, false, false, false, true, -2, "has no MCM manager"},
        {"module path, CPUs counted, no module manager", 0, 0, 0, true, false, false, true, -2,
         "has no MCM manager"},
        {"module path without CPU manager asks the module manager", 0, 0, 0, false, false, true, true, -2,
         "NO free CPU resource"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new machine, since managers given to the last one would remain. The
        // name stays the same, so it matches the entry that SetUp made in result_.
        delete m_;
        m_ = new cmMachine(record_env());
        m_->init(string(kName));
        if (c.cpu) give_cpus(8);
        if (c.library_cpu) {
            CpuManager* plain = new CpuManager;
            plain->setAvailCpusBArray(BitArray(8, 1));
            m_->setCpuManager(plain);
        }
        if (c.mcm) m_->setMcmManager(new cmMcmManager);
        if (c.core) m_->setPCoreManager(new cmPCoreManager);
        m_->rset_support = c.machine_kind;
        // With SMT on, a core affinity request cannot be refused for SMT being off, so the missing
        // manager has to be the cause.
        m_->smt_state = 1;
        req_.rset_type = c.request_kind;
        req_.pcore_req.affinity_kind = c.core_kind;
        req_.cpu_req = 2;
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(check(1, 2), c.reason);
        EXPECT_EQ(rc_, 0);
        // No case may leave a task set behind, which is also why this loop does not clear usages_.
        EXPECT_TRUE(usages_.empty());
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_TRUE(log.contains(kFinish));
    }
}

TEST_F(AffinityChecksTest, ModuleOptionsAdjustedOnACopy) {
    struct Case {
        const char* what;
        int instances;  // 0: no adapter requirement
        int mem, sni, placement;
        int mem_after, sni_after;
    };
    const Case cases[] = {
        {"no affinity, distribute: prefer memory", 0, 2, 5, 6, 1, 5},
        {"no affinity, accumulate: prefer memory", 0, 2, 5, 7, 1, 5},
        {"no affinity, no placement: unchanged", 0, 2, 5, 8, 2, 5},
        {"memory required: unchanged", 0, 0, 5, 6, 0, 5},
        {"adapters required with one instance: unchanged", 1, 2, 3, 6, 2, 3},
        {"adapters required with two instances: none, then prefer memory", 2, 2, 3, 6, 1, 5},
        {"two instances, memory not given", 2, 8, 4, 6, 8, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdapterReq adapter;
        adapter.instances = c.instances;
        McmReq mcm;
        // The null pointer, not an instance count of 0, is what stands for no adapter requirement.
        mcm.adapter_req = c.instances ? &adapter : nullptr;
        mcm.mem_affinity = c.mem;
        mcm.adapter_affinity = c.sni;
        mcm.task_placement = c.placement;
        // The adapter option is settled first, and its result decides on memory. With two
        // instances, 3 becomes 5 and memory then goes from 2 to 1; a memory option of 8 stays 8
        // even though the adapter option changes from 4 to 5.
        adjust_mcm_options(mcm);
        EXPECT_EQ(mcm.mem_affinity, c.mem_after);
        EXPECT_EQ(mcm.adapter_affinity, c.sni_after);
        EXPECT_EQ(mcm.task_placement, c.placement);
    }

    // The check adjusts its own copy: the step's request stays as given.
    give_all_managers();
    m_->rset_support = RSET_MCM_AFFINITY;
    AdapterReq adapter;
    adapter.instances = 2;
    req_.rset_type = RSET_MCM_AFFINITY;
    req_.cpu_req = 1;
    // Points at a local of this test, so the request must not be used for another check after the
    // test body ends.
    req_.mcm_req.adapter_req = &adapter;
    req_.mcm_req.mem_affinity = McmReq::MCM_MEM_NONE;
    req_.mcm_req.adapter_affinity = McmReq::MCM_SNI_REQ;
    req_.mcm_req.task_placement = McmReq::MCM_DISTRIBUTE;
    EXPECT_EQ(check(1, 1), 0);
    // These are values that adjust_mcm_options changes for two instances, so a check that worked
    // on the request itself would show here.
    EXPECT_EQ(req_.mcmReq().mem_affinity, McmReq::MCM_MEM_NONE);
    EXPECT_EQ(req_.mcmReq().adapter_affinity, McmReq::MCM_SNI_REQ);
}

// A switch adapter that answers a fixed count and remembers its questions.
class CountingSwitch : public QwSwitchAdapter {
public:
    explicit CountingSwitch(int answer) : answer_(answer) {}
    // Hands out answer_ usages however many are needed, so the caller's own stopping rule is what
    // gets tested. A reference is taken on each usage, which whoever holds the list must release.
    int check_affinity_usage(AdapterReq*, int needed, std::vector<QwAdapterUsage*>& usages, int when,
                             int space) override {
        asked.push_back(needed);
        spaces.push_back(space);
        whens.push_back(when);
        for (int i = 0; i < answer_; ++i) {
            QwAdapterUsage* u = new QwAdapterUsage;
            u->get_ref(nullptr);
            usages.push_back(u);
        }
        return answer_;
    }
    // Entry i of each list belongs to the i-th call, so an empty list means that the adapter was
    // not asked.
    std::vector<int> asked, spaces, whens;

private:
    int answer_;
};

TEST_F(AffinityChecksTest, AdapterInstancesCountedUntilEnough) {
    CountingSwitch a(3), b(2), c(7);
    AdapterReq req;
    std::vector<QwAdapterUsage*> usages;
    const std::list<QwSwitchAdapter*> adapters{&a, &b, &c};
    // The first adapter gives 3, which is short of 4; the second adds 2, and the sum of 5 ends the
    // search before the third. The surplus is kept, not cut back to 4.
    EXPECT_EQ(m_->checkAffinityAdapterUsage(&req, 4, usages, adapters, 0), 5);
    EXPECT_EQ(a.asked, (std::vector<int>{4}));
    EXPECT_EQ(b.asked, (std::vector<int>{4}));  // the full number, not what is missing
    EXPECT_TRUE(c.asked.empty());
    EXPECT_EQ(a.spaces, (std::vector<int>{1}));
    EXPECT_EQ(usages.size(), 5u);

    // Here the first adapter's 3 are enough, so the second is not asked again. The usages are
    // added to the 5 already in the list, making 8.
    EXPECT_EQ(m_->checkAffinityAdapterUsage(&req, 3, usages, adapters, 1), 3);
    EXPECT_EQ(a.whens, (std::vector<int>{0, 1}));
    EXPECT_EQ(b.asked.size(), 1u);

    EXPECT_EQ(m_->checkAffinityAdapterUsage(&req, 4, usages, {}, 0), 0);
    EXPECT_EQ(m_->checkAffinityAdapterUsage(nullptr, 4, usages, adapters, 0), 0);
    // Neither an empty adapter list nor a null requirement led to a question; both simply count 0.
    EXPECT_EQ(a.asked.size(), 2u);
    // Gives back the one reference that CountingSwitch took on each of the 8 usages.
    for (QwAdapterUsage* u : usages) u->rel_ref(nullptr);
}

}  // namespace
