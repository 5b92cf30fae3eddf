// The resource check of one node of a step on one machine: the initiator
// limits of the machine and of the step's class, the START_CLASS rules of
// the top dogs planned on the machine, the processor-set and adapter
// questions (through a scheduler whose answers the test sets) and the
// consumable resources, on a small cluster of the class "small".
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "sched/PlacementSupport.h"
#include "sched/TopDog.h"
#include "model/cmCpuManager.h"
#include "placement_fixture.h"
#include "util/VirtualSpaces.h"

namespace {

// A scheduler whose processor-set and adapter answers the test chooses;
// it counts the questions.
class ProbeScheduler : public Scheduler {
public:
    explicit ProbeScheduler(cmState* state) : Scheduler(BACKFILL, state) {}
    int check_rset_usage(Node*, Machine_Allocation*, QwAdapter::_can_service_when, int& fits) override {
        ++rset_calls;
        fits = rset_fits;
        return rset_rc;
    }
    int check_adapter_usage(cmStep*, cmMachine*, Node*, QwAdapter::_can_service_when, int) override {
        ++adapter_calls;
        return adapter_answer;
    }
    int rset_rc = 0;
    int rset_fits = INT_MAX;
    int adapter_answer = INT_MAX;
    int rset_calls = 0;
    int adapter_calls = 0;
};

// The step asks for network ib0, which the machine has: the eligibility
// check's adapter test passes, the adapter question is the probe's.
void ask_for_ib0(cmStep* s, cmMachine* m) {
    AdapterReq net;
    net.name = string("ib0");
    s->extras().adapter_reqs.push_back(net);
    if (m->adapter_named(string("ib0"))) return;
    QwAdapter* a = new QwAdapter;
    a->init(string("ib0"));
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    m->adapter_list().insert_last(a, cursor);
}

class ResourceCheckTest : public PlacementTest {
protected:
    void SetUp() override {
        PlacementTest::SetUp();
        VirtualSpaces* vs = virtual_spaces();
        saved_count_ = vs->count;
        saved_current_ = vs->currentVirtualSpace;
        saved_last_ = vs->lastInterferingVirtualSpace;
        // Three spaces; the range under test is 1 .. 2.
        vs->set_count(3);
        vs->currentVirtualSpace = 1;
        vs->lastInterferingVirtualSpace = 2;
        m_ = cluster("rc-", {"a"}, 4)[0];
        rc_ = m_->find_runclass(cls_);
    }
    void TearDown() override {
        for (TopDog* td : m_->top_dogs) delete td;
        m_->top_dogs.clear();
        cls_->start_rule = nullptr;
        VirtualSpaces* vs = virtual_spaces();
        vs->count = saved_count_;
        vs->currentVirtualSpace = saved_current_;
        vs->lastInterferingVirtualSpace = saved_last_;
        PlacementTest::TearDown();
    }

    // The check of the step's first node on the machine.
    int check(cmStep* s, bool reused = false, Machine_Allocation* alloc = nullptr) {
        Machine_Allocation own;
        own.machine = m_;
        placement::PlacingStep placing(s);
        return probe_.check_resources(s->nodes.list().get_head()->elem, alloc ? alloc : &own, reused);
    }

    // In use on the machine in every space: tasks overall and of the class.
    void in_use(int tasks, int class_tasks) {
        m_->tasks_running.setReal(tasks, 2);
        rc_->count.setReal(class_tasks, 2);
    }

    // A top dog of the class planned from space `start`, holding resources
    // in the spaces given, under a START_CLASS rule of the class.
    void top_dog(int start, int from, int to, const std::vector<std::pair<const char*, int>>& rule) {
        rule_.reset(new StartClassRec);
        for (const auto& e : rule) {
            rule_->names.insert_last(new string(e.first));
            rule_->counts.insert(e.second);
        }
        cls_->start_rule = rule_.get();
        TopDog* td = new TopDog(step("rc-dog", {1}));
        td->virtualSpace = start;
        if (to >= from) td->usage.increaseVirtual(1, from, to);
        m_->top_dogs.push_back(td);
    }

    static std::vector<std::string> reasons() {
        std::vector<std::string> out;
        for (const string& r : SchedulingReasons::reasons) out.push_back(r.chars());
        return out;
    }

    ProbeScheduler probe_{&process_};
    cmMachine* m_ = nullptr;
    RunClassRec* rc_ = nullptr;
    std::unique_ptr<StartClassRec> rule_;
    int saved_count_ = 1;
    int saved_current_ = 0;
    int saved_last_ = 0;
};

TEST_F(ResourceCheckTest, InitiatorLimitsOfTheMachineAndItsClass) {
    struct Case {
        const char* name;
        int needed, tasks, class_max, class_tasks;
        int want;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"starters exactly used up", 2, 2, 4, 0, 0, {}},
        {"one starter too many", 3, 2, 4, 0, -1,
         {"Machine rc-a cannot be used: MAX_STARTERS = 4, 2 is in use, 2 is reserved, 3 is needed\n"}},
        {"class initiators exactly used up", 1, 0, 3, 2, 0, {}},
        {"one class initiator too many", 2, 0, 3, 2, -1,
         {"Machine rc-a cannot be used: class initiators = 3 for class small, 2 is in use, 2 is reserved, 2 is "
          "needed\n",
          "Machine rc-a cannot be used: class initiators = 3 for class small, 2 is in use, 2 is reserved.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchedulingReasons::reasons.clear();
        rc_->max = c.class_max;
        in_use(c.tasks, c.class_tasks);
        cmStep* s = step(std::string("rc-s-") + c.name, {c.needed});
        EXPECT_EQ(check(s), c.want);
        EXPECT_EQ(reasons(), c.reasons);
    }
}

TEST_F(ResourceCheckTest, MachineWithoutTheClassIsRefusedBeforeAnyClassLimit) {
    cmStep* s = step("rc-noclass", {1});
    ClassRec* own = s->class_rec;
    char other[] = "other";
    ClassRec stranger(other);
    s->class_rec = &stranger;
    EXPECT_EQ(check(s), -1);
    EXPECT_EQ(reasons(), std::vector<std::string>{"Machine rc-a does not support job class small.\n"});
    // A step without a class record is held to the machine's starters.
    SchedulingReasons::reasons.clear();
    s->class_rec = nullptr;
    EXPECT_EQ(check(s), 0);
    in_use(4, 0);
    EXPECT_EQ(check(s), -1);
    s->class_rec = own;
}

TEST_F(ResourceCheckTest, StartClassRulesOfTopDogsPlannedOnTheMachine) {
    struct Case {
        const char* name;
        int start, from, to;  // the top dog's start space and its held spaces
        std::vector<std::pair<const char*, int>> rule;
        int needed, tasks;
        int want;
        std::vector<std::string> reasons;
    };
    const std::string all_refusal = "Machine rc-a cannot be used due to START_CLASS allclasses constraints.\n";
    const std::vector<Case> cases = {
        {"allclasses limit reached", 1, 1, 2, {{"allclasses", 3}}, 2, 1, -1, {all_refusal}},
        {"allclasses limit not reached", 1, 1, 2, {{"allclasses", 3}}, 1, 1, 0, {}},
        {"top dog planned before the range", 0, 0, 2, {{"allclasses", 1}}, 1, 1, 0, {}},
        {"top dog holding nothing in the range", 1, 0, -1, {{"allclasses", 1}}, 1, 1, 0, {}},
        {"class limit reached", 1, 1, 2, {{"small", 2}}, 1, 1, -1,
         {"Machine rc-a cannot be used due to START_CLASS constraints.\n",
          "Machine rc-a cannot be used: class initiators = 1 for class small, 1 is in use, 1 is reserved.\n"}},
        {"class limit not reached", 1, 1, 2, {{"small", 3}}, 1, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchedulingReasons::reasons.clear();
        for (TopDog* td : m_->top_dogs) delete td;
        m_->top_dogs.clear();
        top_dog(c.start, c.from, c.to, c.rule);
        in_use(c.tasks, c.tasks);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(check(step(std::string("rc-sc-") + c.name, {c.needed})), c.want);
        EXPECT_EQ(reasons(), c.reasons);
        if (c.want != 0 && c.rule[0].first == std::string("allclasses")) {
            EXPECT_TRUE(log.contains("START_CLASS allclasses: 1 (current_tasks) + 2 (step inits) >= 3 (constraint)"));
        }
    }
}

TEST_F(ResourceCheckTest, ReusedMachineSkipsLimitsButNotAdapters) {
    // Full on every count, and the class is gone: only the eligibility,
    // processor-set and adapter tests run again.
    in_use(4, 4);
    m_->addResource(string("ConsumableMemory"), 10, 10);
    cmStep* s = step("rc-reused", {2});
    s->nodes.list().get_head()->elem->tasks.list().get_head()->elem->addResourceReq(string("ConsumableMemory"), 50LL << 20);
    ask_for_ib0(s, m_);
    EXPECT_EQ(check(s, true), 0);
    EXPECT_EQ(probe_.adapter_calls, 1);
    EXPECT_TRUE(reasons().empty());

    probe_.adapter_answer = 0;
    EXPECT_EQ(check(s, true), 1);
    EXPECT_EQ(reasons(), std::vector<std::string>{"Machine rc-a cannot be used: adapter requirement cannot be met.\n"});
    // Offered afresh the same machine is refused for its starters.
    EXPECT_EQ(check(s, false), -1);
}

TEST_F(ResourceCheckTest, AdapterRefusalLeavesTheOtherChecksAndAnswersOne) {
    cmStep* plain = step("rc-plain", {1});
    EXPECT_EQ(check(plain), 0);
    EXPECT_EQ(probe_.adapter_calls, 0) << "a step without adapter requirements asks no adapter";

    cmStep* s = step("rc-adapters", {1});
    ask_for_ib0(s, m_);
    probe_.adapter_answer = 0;
    EXPECT_EQ(check(s), 1);
    // The same refusal recorded twice is held once.
    EXPECT_EQ(check(s), 1);
    EXPECT_EQ(reasons(), std::vector<std::string>{"Machine rc-a cannot be used: adapter requirement cannot be met.\n"});

    // An allocation that already holds adapter usages asks no adapter.
    probe_.adapter_calls = 0;
    Machine_Allocation held;
    held.machine = m_;
    QwAdapterUsage* usage = new QwAdapterUsage;
    usage->get_ref(nullptr);
    held.adapter_usages.push_back(usage);
    EXPECT_EQ(check(s, false, &held), 0);
    EXPECT_EQ(probe_.adapter_calls, 0);

    // A consumable shortage is still a refusal after an adapter refusal.
    m_->addResource(string("ConsumableMemory"), 100, 100);
    s->nodes.list().get_head()->elem->tasks.list().get_head()->elem->addResourceReq(string("ConsumableMemory"), 200LL << 20);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(check(s), -1);
    EXPECT_EQ(reasons(), (std::vector<std::string>{"Machine rc-a cannot be used: adapter requirement cannot be met.\n",
                                                   "Machine rc-a does not have enough consumable resources.\n"}));
}

TEST_F(ResourceCheckTest, ProcessorSetRequirementsAndPreferences) {
    const std::string refusal = "Machine rc-a cannot be used: affinity requirement cannot be met.\n";
    struct Case {
        const char* name;
        int machine_kind, step_kind, cores, mem, adapter;
        int rc, fits;
        int want, calls;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"neither side has a set", RSET_NONE, RSET_NONE, 0, McmReq::MCM_MEM_REQ, McmReq::MCM_SNI_REQ, -3, 0, 0, 0,
         false},
        {"the sets fit", RSET_MCM_AFFINITY, RSET_MCM_AFFINITY, 0, McmReq::MCM_MEM_REQ, McmReq::MCM_SNI_NONE, 0, 2, 0,
         1, false},
        {"preference only", RSET_MCM_AFFINITY, RSET_MCM_AFFINITY, 0, McmReq::MCM_MEM_PREF, McmReq::MCM_SNI_NONE, -1,
         0, 0, 1, false},
        {"a requirement wins over a preference", RSET_MCM_AFFINITY, RSET_MCM_AFFINITY, 0, McmReq::MCM_MEM_PREF,
         McmReq::MCM_SNI_REQ, -3, 0, -3, 1, true},
        {"refusal without a code", RSET_MCM_AFFINITY, RSET_MCM_AFFINITY, 0, McmReq::MCM_MEM_REQ,
         McmReq::MCM_SNI_NONE, 0, 0, -1, 1, true},
        {"processor cores asked as preference", RSET_NONE, RSET_NONE, 1, McmReq::MCM_MEM_PREF, McmReq::MCM_SNI_NONE,
         -2, 0, -2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchedulingReasons::reasons.clear();
        probe_.rset_calls = 0;
        probe_.rset_rc = c.rc;
        probe_.rset_fits = c.fits;
        m_->rset_support = c.machine_kind;
        cmStep* s = step(std::string("rc-rs-") + c.name, {1});
        s->sched().rset_req.rset_type = c.step_kind;
        s->sched().rset_req.pcore_req.affinity_kind = c.cores;
        s->sched().rset_req.mcm_req.mem_affinity = c.mem;
        s->sched().rset_req.mcm_req.adapter_affinity = c.adapter;
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(check(s), c.want);
        EXPECT_EQ(probe_.rset_calls, c.calls);
        EXPECT_EQ(reasons(), c.refused ? std::vector<std::string>{refusal} : std::vector<std::string>{});
        if (c.calls && !c.refused && c.fits == 0) {
            EXPECT_TRUE(log.contains("still returining success since affinity is requested as preference"));
        }
    }
}

// The scheduler's own processor-set question: a step asking for a kind of
// set the machine does not have is refused with that check's code.
TEST_F(ResourceCheckTest, OwnProcessorSetQuestionRefusesAMismatch) {
    Scheduler plain(Scheduler::BACKFILL, &process_);
    m_->rset_support = RSET_NONE;
    cmStep* s = step("rc-own", {1});
    s->sched().rset_req.rset_type = RSET_CONSUMABLE_CPUS;
    s->sched().rset_req.mcm_req.mem_affinity = McmReq::MCM_MEM_REQ;
    Machine_Allocation a;
    a.machine = m_;
    placement::PlacingStep placing(s);
    EXPECT_EQ(plain.check_resources(s->nodes.list().get_head()->elem, &a, false), -2);
    EXPECT_EQ(reasons(), std::vector<std::string>{"Machine rc-a cannot be used: affinity requirement cannot be met.\n"});
    EXPECT_TRUE(a.cpu_usages.empty());
}

TEST_F(ResourceCheckTest, IneligibleMachineAnswersMinusTwoWithoutItsOwnReason) {
    m_->set_flag(cmMachine::SERVERPATH_PENDING);
    EXPECT_EQ(check(step("rc-gone", {1})), -2);
    m_->clear_flag(cmMachine::SERVERPATH_PENDING);
    EXPECT_EQ(reasons(), std::vector<std::string>{"Machine rc-a is no longer available.\n"});
    EXPECT_EQ(probe_.rset_calls + probe_.adapter_calls, 0);
}

}  // namespace

namespace {

// The scheduler's own processor-set question on a machine of consumable
// processors: asked for now, the processors found go onto the allocation;
// asked for the machine's capacity, the allocation stays as it was.
TEST_F(ResourceCheckTest, OwnProcessorSetQuestionAttachesTheProcessorsFound) {
    Scheduler plain(Scheduler::BACKFILL, &process_);
    cmCpuManager* cpu = new cmCpuManager;
    cpu->setAvailCpusBArray(BitArray(8, 1));
    m_->setCpuManager(cpu);
    m_->rset_support = RSET_CONSUMABLE_CPUS;
    cmStep* s = step("rc-cpus", {3});
    s->sched().rset_req.rset_type = RSET_CONSUMABLE_CPUS;
    s->sched().rset_req.cpu_req = 2;
    s->sched().rset_req.owner = s;
    Node* node = s->nodes.list().get_head()->elem;
    placement::PlacingStep placing(s);

    Machine_Allocation now;
    now.machine = m_;
    EXPECT_EQ(plain.check_resources(node, &now, false), 0);
    EXPECT_EQ(now.cpu_usages.size(), 3u);
    EXPECT_TRUE(now.adapter_usages.empty());
    EXPECT_EQ(now.affinity_tasks, 3);

    Machine_Allocation capacity;
    capacity.machine = m_;
    int fits = 0;
    EXPECT_EQ(plain.check_rset_usage(node, &capacity, QwAdapter::CAPACITY, fits), 0);
    EXPECT_EQ(fits, 3);
    EXPECT_TRUE(capacity.cpu_usages.empty());

    // Nine processors a task do not fit where processors are consumable
    // (elsewhere tasks share them): refused for the affinity.
    m_->consumable_cpus_enabled = 1;
    s->sched().rset_req.cpu_req = 9;
    Machine_Allocation big;
    big.machine = m_;
    EXPECT_EQ(plain.check_resources(node, &big, false), -1);
    EXPECT_EQ(reasons(), std::vector<std::string>{"Machine rc-a cannot be used: affinity requirement cannot be met.\n"});
}

}  // namespace
