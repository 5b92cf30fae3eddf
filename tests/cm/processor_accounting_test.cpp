// Processor accounting of the central manager: the CPU manager's levels and
// CPU-set placement (consumable and shared CPUs, masks, capacity), the
// per-core counters and the core/SMT placement search, and the module
// counters with the memory/adapter affinity search and its usage tables.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "model/RecordEnv.h"
#include "model/ScheduledResources.h"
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

// The machine is created under this name and every schedule result is set up and looked up by it,
// so a test that used another name would find no recorded codes.
constexpr const char* kName = "acct-machine";
// Spaces are numbered 0 to 3. Tests use space 3 as the one past a narrower window, so a smaller
// count would break their indexing.
constexpr int kSpaces = 4;

// Turns CPU numbers into a bit array of the given size; cpus_of({1, 5}, 6) prints as 010001, with
// CPU 0 leftmost.
BitArray cpus_of(std::initializer_list<int> bits, int size) {
    BitArray b(size, 0);
    for (int i : bits) b.set(i);
    return b;
}

// Goes through the library's own string form, so expected values in the tests read as one
// character per CPU, starting at CPU 0.
std::string bits(const BitArray& b) { return std::string(string(b).chars()); }

// An adapter that serves a fixed number of tasks, with a usage for each.
// With usages false it answers the count but hands out no usage.
class CountingAdapter : public QwSwitchAdapter {
public:
    // With usages false the count and the list disagree on purpose, which lets a test see what the
    // module search does when an adapter promises tasks but delivers nothing.
    explicit CountingAdapter(int n, bool usages = true) : n_(n), usages_(usages) {}
    // Answers the smaller of its fixed number and the tasks needed: with n_ = 2 and needed = 3 it
    // returns 2 and appends two usages. The usages are allocated here and left in the caller's
    // list.
    int check_affinity_usage(AdapterReq*, int needed, std::vector<QwAdapterUsage*>& usages, int, int) override {
        const int n = std::min(n_, needed);
        for (int i = 0; usages_ && i < n; ++i) usages.push_back(new QwAdapterUsage);
        return n;
    }

private:
    int n_;
    bool usages_;
};

// Holds one machine, the result object that receives refusal codes, and the lists the searches
// fill. A test first installs the CPU manager with give_cpus, then cores or modules over the same
// CPUs, and then asks for usages.
class AccountingTest : public ::testing::Test {
protected:
    // Declared first, so it is constructed before the other members and destroyed after them; the
    // number of spaces is in force for the whole life of the fixture's records.
    VirtualSpacesGuard spaces_{kSpaces};

    void SetUp() override {
        // Starts each test with space 0 alone in the window, which matches the single space that
        // give_cpus fills in.
        window(0, 0);
        m_ = new cmMachine(record_env());
        m_->init(string(kName));
        // The searches take no result argument; they record codes in whichever result is current.
        // The tables of cases swap in one of their own for each case.
        StepScheduleResult::setCurrent(&result_);
        result_.setupMachineScheduleResult(string(kName));
        rset_.owner = &step_;
    }
    void TearDown() override {
        // The CPU usages are counted references, so they are released, while the RSet usages and
        // adapters below are plain allocations and are deleted.
        release(cpu_usages_);
        for (RSetUsage* u : usages_) delete u;
        for (QwSwitchAdapter* a : adapters_) delete a;
        // The current result points at a member of this fixture, so it is cleared before that
        // member goes away.
        StepScheduleResult::setCurrent(nullptr);
        delete m_;
        // The list of scheduled resources lives outside the fixture, and some tests set it to
        // change how cores and modules print. Emptying it keeps that from reaching the next test.
        set_cm_scheduled_resources({});
    }

    static void window(int first, int last) { VirtualSpacesGuard::window(first, last); }
    // Drops the one reference the list holds for each usage and empties the list, so calling it
    // again, as TearDown does after a test's own call, releases nothing twice.
    static void release(std::vector<CpuUsage*>& list) {
        for (CpuUsage* u : list) u->rel_ref(nullptr);
        list.clear();
    }

    // n CPUs, all available; the window's space 0 uses `busy`.
    cmCpuManager* give_cpus(int n, std::initializer_list<int> busy = {}) {
        cmCpuManager* cpu = new cmCpuManager;
        cpu->setAvailCpusBArray(BitArray(n, 1));
        // The real level and space 0 start out equal. Tests that want them to differ set the bits
        // of one level afterwards.
        cpu->_used_cpus_ba.real = cpus_of(busy, n);
        // Only one space is created here. A test that works with further spaces replaces the whole
        // level object, as the test of the CPU levels does.
        cpu->_used_cpus_ba.spaces = {cpus_of(busy, n)};
        // The manager is handed to the machine and the fixture does not delete it. The case loops
        // call this again for each case, which gives the machine a new manager with its own size.
        m_->setCpuManager(cpu);
        return cpu;
    }
    // n records of `per` consecutive CPUs each (record k: CPUs k*per ..),
    // ids 0 .. n-1, appended to the list.
    template <class Rec, class List>
    void fill(List& list, int n, int per) {
        // With n = 3 and per = 2, record 1 gets CPUs 2 and 3, printed as 001100. Each array spans
        // all n * per CPUs, so it lines up with the arrays of the CPU manager; give_cpus should be
        // given the same total.
        for (int k = 0; k < n; ++k) {
            Rec* r = new Rec;
            r->cpus = BitArray(n * per, 0);
            for (int i = 0; i < per; ++i) r->cpus.set(k * per + i);
            r->set_machine(m_);
            // Overload resolution on the record type picks the id fields to set, which lets one
            // template serve both cores and modules.
            set_id(r, k);
            typename List::cursor_t cur = nullptr;
            list.insert_last(r, cur);
        }
    }
    static void set_id(cmPCore* core, int k) { core->core_id = k; }
    // Both ids get the same number, so a module's id, its position in the list and the argument
    // given to getMCM agree throughout the tests.
    static void set_id(cmMcm* mcm, int k) {
        mcm->mcm_id = k;
        mcm->physical_id = k;
    }
    // The manager is attached to the machine before its records are added, and each record is
    // given the same machine.
    cmPCoreManager* give_cores(int n, int per) {
        cmPCoreManager* mgr = new cmPCoreManager;
        m_->setPCoreManager(mgr);
        fill<cmPCore>(mgr->pcore_list(), n, per);
        return mgr;
    }
    cmMcmManager* give_mcms(int n, int per) {
        cmMcmManager* mgr = new cmMcmManager;
        m_->setMcmManager(mgr);
        fill<cmMcm>(mgr->mcm_list(), n, per);
        return mgr;
    }
    // The adapter is owned by adapters_ until TearDown, and the module gets a plain pointer to it.
    // Adapters from earlier cases of a loop therefore stay alive until the whole test ends.
    void attach(cmMcmManager* mgr, int id, int serves, bool usages = true) {
        adapters_.push_back(new CountingAdapter(serves, usages));
        mgr->getMCM(id)->adapters.push_back(adapters_.back());
    }

    // Reads the fixture's own result, so it sees nothing recorded while a case has its own result
    // current. A machine with no entry gives an empty list.
    std::vector<int64_t> codes() const {
        std::vector<int64_t> out;
        if (const auto* e = result_.machineResults(string(kName)))
            for (const auto& r : *e) out.push_back(r.code);
        return out;
    }
    std::vector<std::string> usage_bits(const std::vector<CpuUsage*>& list) const {
        std::vector<std::string> out;
        for (CpuUsage* u : list) out.push_back(bits(u->cpuBArray()));
        return out;
    }
    std::vector<std::string> rset_bits() const {
        std::vector<std::string> out;
        // A usage without a CPU part shows as a dash, so it still takes its place in the list and
        // a comparison fails on it.
        for (RSetUsage* u : usages_) out.push_back(u->cpu_usage ? bits(u->cpu_usage->cpuBArray()) : "-");
        return out;
    }

    cmMachine* m_ = nullptr;
    Step step_;
    RSetReq rset_;
    StepScheduleResult result_;
    // Each entry carries a reference that release() gives back; a test that adds its own usage
    // must take that reference first.
    std::vector<CpuUsage*> cpu_usages_;
    std::vector<RSetUsage*> usages_;
    std::vector<QwSwitchAdapter*> adapters_;
};

// ------------------------------------------------------------ CPU sets

TEST_F(AccountingTest, CpuSetPlacement) {
    // Each case is one question to the CPU manager: cpt is the CPUs per task, needed the least
    // number of tasks that is of use, wanted the most that is asked for, and when is 0 for the
    // present window or 1 for capacity.
    struct Case {
        const char* what;
        int ncpus;
        std::vector<int> busy;
        bool consumable;
        int cpt, needed, wanted, when;
        std::vector<int> mask;  // empty: no mask; {-1}: an all-clear mask
        int last_released;
        int rc;
        std::vector<std::string> usages;
        int64_t code;  // 0: nothing recorded
    };
    // Two cases traced: with CPUs 1 and 2 busy, the free ones are 0, 3, 4, 5, 6 and 7, and two per
    // task cuts them into 0+3, 4+5 and 6+7. In the capacity case use is ignored, and 8 CPUs at
    // three per task give 2 tasks, with CPUs 6 and 7 left over.
    const Case cases[] = {
        {"every CPU masked out", 4, {}, true, 1, 1, 2, 0, {-1}, -1, 0, {}, 0},
        {"consumable, too few free CPUs", 8, {0, 1, 2, 3}, true, 2, 3, 3, 0, {}, -1, 0, {}, 714},
        {"consumable, too few under a mask", 8, {0, 1, 2, 3}, true, 2, 3, 3, 0, {4, 5, 6, 7}, -1, 0, {}, 0},
        {"consumable, free CPUs cut into tasks", 8, {1, 2}, true, 2, 1, 3, 0, {}, -1, 3,
         {"10010000", "00001100", "00000011"}, 0},
        {"consumable, no CPUs per task: every usage holds the masked set", 4, {0}, true, 0, 1, 2, 0, {0, 1}, -1, 2,
         {"1100", "1100"}, 0},
        {"shared: two CPUs for four tasks", 2, {}, false, 1, 1, 4, 0, {}, -1, 4, {"10", "01", "10", "01"}, 0},
        {"shared: the walk starts after the CPU released last and skips it", 8, {0, 1, 2, 3, 4, 5, 6, 7}, false, 1,
         7, 8, 0, {}, 3, 8,
         {"10000000", "01000000", "00100000", "00001000", "00000100", "00000010", "00000001", "10000000"}, 0},
        {"capacity: use ignored, bounded by the CPUs", 8, {0, 1, 2, 3, 4, 5}, true, 3, 1, 5, 1, {}, -1, 2,
         {"11100000", "00011100"}, 0},
        {"capacity without consumable CPUs: every task", 2, {}, false, 4, 3, 3, 1, {}, -1, 3, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new result for each case, so a code recorded by one case cannot satisfy or spoil the
        // check of the next.
        StepScheduleResult fresh;
        StepScheduleResult::setCurrent(&fresh);
        fresh.setupMachineScheduleResult(string(kName));
        m_->consumable_cpus_enabled = c.consumable ? 1 : 0;
        cmCpuManager* cpu = give_cpus(c.ncpus);
        for (int b : c.busy) {
            // The busy CPUs come from a vector, which give_cpus does not accept, so they are
            // marked here in both the real level and space 0.
            cpu->_used_cpus_ba.real.set(b);
            cpu->_used_cpus_ba.spaces[0].set(b);
        }
        cpu->_last_released_cpu = c.last_released;
        BitArray mask(c.ncpus, 0);
        // The entry -1 sets no bit but makes the list non-empty, so the call below gets a mask
        // with every CPU clear. An empty list gives a null mask, which means no restriction.
        for (int b : c.mask)
            if (b >= 0) mask.set(b);
        const int rc = cpu->check_usage(c.cpt, c.needed, c.wanted, cpu_usages_, c.mask.empty() ? nullptr : &mask,
                                        c.when);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(usage_bits(cpu_usages_), c.usages);
        const auto* e = fresh.machineResults(string(kName));
        if (c.code == 0) {
            EXPECT_TRUE(!e || e->empty());
        } else {
            ASSERT_TRUE(e && !e->empty());
            EXPECT_EQ(e->back().code, c.code);
            // The full text is fixed because a single case expects a code: four free CPUs at two
            // per task make 2 tasks where 3 are needed. A further case with a code and other
            // numbers would need its own text.
            EXPECT_EQ(std::string(e->back().text.chars()),
                      "This machine cannot not meet the RSet/CPU request of this step. The number of tasks meeting "
                      "the requirement = 2, needed = 3.");
        }
        release(cpu_usages_);
        // The case's result dies at the end of this pass, so the fixture's is made current again
        // first.
        StepScheduleResult::setCurrent(&result_);
    }
}

TEST_F(AccountingTest, CpuLevelsAcrossSpacesAndRequirements) {
    cmCpuManager* cpu = give_cpus(4);
    // Drops the arrays made by give_cpus, so that the growth checked below starts from empty
    // levels and not from four CPUs.
    cpu->_used_cpus_ba = UsedCpus();
    window(0, 2);
    // A usage longer than the arrays grows every level before it is marked.
    CpuUsage* wide = new CpuUsage(cpus_of({1, 5}, 6));
    // The test keeps its own reference, since the same usage is marked, tested and released
    // several times before the end.
    wide->get_ref(nullptr);
    // Decrease speaks of what is left: the usage's CPUs become used, in the real level and in
    // spaces 0 to 2 of the window.
    cpu->decreaseRealResources(wide);
    EXPECT_EQ(bits(cpu->_used_cpus_ba.real), "010001");
    // Space 3 lies outside the window and gets no marks, yet it must grow too; arrays of different
    // lengths could not be compared or copied bit by bit later.
    for (int s = 0; s < kSpaces; ++s) EXPECT_EQ(cpu->_used_cpus_ba.spaces[s].size(), 6) << s;
    EXPECT_EQ(bits(cpu->_used_cpus_ba.spaces[2]), "010001");
    EXPECT_EQ(bits(cpu->_used_cpus_ba.spaces[3]), "000000");  // beyond the window's last
    EXPECT_EQ(cpu->_used_cpus_ba.requirement.size(), 6);

    // Space 3 starts from space 2; space 0 from the real level.
    cpu->initializeVirtualResources(3);
    EXPECT_EQ(bits(cpu->_used_cpus_ba.spaces[3]), "010001");

    // The requirement of a step under test collides with the window.
    CpuUsage* other = new CpuUsage(cpus_of({0, 2}, 6));
    other->get_ref(nullptr);
    cpu->initializeRequirementsOnResources();
    // CPUs 0 and 2 are free in the window, where 1 and 5 are used, and the requirement is still
    // clear, so the usage fits.
    EXPECT_TRUE(cpu->test_schedule_with_requirements(other));
    cpu->increaseRequirementsOnResources(other);
    EXPECT_FALSE(cpu->test_schedule_with_requirements(other));  // collides with its own requirement
    cpu->decreaseRequirementsOnResources(other);
    EXPECT_TRUE(cpu->test_schedule_with_requirements(other));
    // This usage fails for the other reason: its CPUs 1 and 5 are already marked in the window's
    // spaces, whatever the requirement holds.
    EXPECT_FALSE(cpu->test_schedule_with_requirements(wide));

    // Moving the requirement into the window and out again.
    cpu->increaseRequirementsOnResources(other);
    window(1, 2);
    cpu->decreaseVirtualResourcesByRequirements();
    // The requirement 101000 is joined with the used CPUs 010001, giving 111001 in the window's
    // spaces 1 and 2. Space 0 is outside the window now and stays as it was.
    EXPECT_EQ(bits(cpu->_used_cpus_ba.spaces[1]), "111001");
    EXPECT_EQ(bits(cpu->_used_cpus_ba.spaces[0]), "010001");
    cpu->increaseVirtualResourcesByRequirements();
    EXPECT_EQ(bits(cpu->_used_cpus_ba.spaces[1]), "010001");

    // Releasing moves the start of sharing even when nothing was used.
    window(0, 3);
    // This usage was never marked in the real level, so the real bits do not change, but its
    // highest CPU, 2, still becomes the last released one.
    cpu->increaseRealResources(other);
    EXPECT_EQ(cpu->_last_released_cpu, 2);
    EXPECT_EQ(bits(cpu->_used_cpus_ba.real), "010001");
    cpu->increaseRealResources(wide);
    EXPECT_EQ(cpu->_last_released_cpu, 5);
    // The window was widened to 0..3 before the release, so space 3, which got its marks by
    // copying, is cleared along with the others.
    for (int s = 0; s < kSpaces; ++s) EXPECT_EQ(bits(cpu->_used_cpus_ba.spaces[s]), "000000") << s;
    wide->rel_ref(nullptr);
    other->rel_ref(nullptr);
}

// ------------------------------------------------------------ cores

TEST_F(AccountingTest, CoreCountersFollowTouchedCores) {
    give_cpus(6);
    // Core 0 has CPUs 0 and 1, core 1 has 2 and 3, core 2 has 4 and 5. The usage below touches one
    // CPU each of cores 0 and 2 and leaves core 1 as the control.
    cmPCoreManager* mgr = give_cores(3, 2);
    std::vector<cmPCore*> cores;
    for (QwPCore* c : mgr->cores()) cores.push_back(dynamic_cast<cmPCore*>(c));
    PCoreReq pure;
    pure.affinity_kind = 1;
    PCoreReq plain = pure;
    // A request that accepts plain CPUs counts as a running task on the cores it touches, but not
    // as a task with core affinity.
    plain.plain_cpu = 1;

    window(0, 1);
    CpuUsage* u = new CpuUsage(cpus_of({0, 5}, 6));  // cores 0 and 2
    u->get_ref(nullptr);
    mgr->decreaseRealResources(u, pure);
    mgr->decreaseRealResources(u, plain);
    // Both calls count as tasks, so the total is 2, while only the first raises the affinity
    // count, so that is 1.
    EXPECT_EQ(cores[0]->tasks_running.getReal(), 2);
    EXPECT_EQ(cores[0]->core_affinity.getReal(), 1);
    EXPECT_EQ(cores[1]->tasks_running.getReal(), 0);
    EXPECT_EQ(cores[2]->tasks_running.getVirtual(1), 2);
    mgr->increaseRealResources(u, plain);
    EXPECT_EQ(cores[2]->tasks_running.getReal(), 1);
    // Freeing the plain request lowers the task count alone. The same request must be given when
    // taking and when freeing, or the two counters drift apart.
    EXPECT_EQ(cores[2]->core_affinity.getReal(), 1);
    mgr->decreaseRealResources(nullptr, pure);  // ignored

    // Space 0 starts from the real value, space 3 from space 2.
    cores[0]->tasks_running.setReal(5, -1);
    mgr->initializeVirtualResources(0);
    EXPECT_EQ(cores[0]->tasks_running.getVirtual(0), 5);
    cores[0]->tasks_running.increaseVirtual(2, 2, 2);
    mgr->initializeVirtualResources(3);
    // Compared with space 2 itself, because the rule under test is that a later space copies the
    // one before it and not the real value.
    EXPECT_EQ(cores[0]->tasks_running.getVirtual(3), cores[0]->tasks_running.getVirtual(2));

    // A requirement lowers the task count of the window when it is freed.
    mgr->initializeRequirementsOnResources();
    mgr->increaseRequirementsOnResources(u, pure);
    window(1, 1);
    // Earlier steps have already changed this space, so the check is on the difference and not on
    // a fixed count.
    const int before = cores[2]->tasks_running.getVirtual(1);
    mgr->increaseVirtualResourcesByRequirements();
    EXPECT_EQ(cores[2]->tasks_running.getVirtual(1), before - 1);
    EXPECT_EQ(cores[1]->tasks_running.getVirtual(1), 0);

    // The printable form: task count when CPUs are scheduled by, else CPUs.
    m_->getCpuManager();
    // Marks CPUs 1 and 2 as used in the real level, so that core 0, which owns CPUs 0 and 1,
    // prints CPU 1 alone.
    dynamic_cast<cmCpuManager*>(m_->peekCpuManager())->_used_cpus_ba.real = cpus_of({1, 2}, 6);
    EXPECT_EQ(std::string(string(*cores[0]).chars()), "010000");
    // Naming ConsumableCpus among the scheduled resources switches the printed form to the task
    // count, which stands at 1 for core 2 after the plain request was freed.
    set_cm_scheduled_resources({"ConsumableMemory", "ConsumableCpus"});
    EXPECT_EQ(std::string(string(*cores[2]).chars()), "Tasks Running = 1");

    // With no cores named, the array keeps the bits it came with and grows to the machine's six
    // CPUs; it is added to and not cleared.
    BitArray out(2, 1);
    mgr->getPCoreCpuArray({}, out);
    EXPECT_EQ(bits(out), "110000");
    u->rel_ref(nullptr);
}

TEST_F(AccountingTest, NextCombinationVisitsEverySubsetOnce) {
    std::vector<int> cand = {1, 2, 3, 4};
    std::vector<int> comb = {1, 2};
    // next_combination steps from the combination it is given, so the first one must be noted
    // before the loop.
    std::vector<std::string> seen = {"12"};
    while (next_combination(cand.begin(), cand.end(), comb.begin(), comb.end(), 2))
        seen.push_back(std::to_string(comb[0]) + std::to_string(comb[1]));
    // Six is the number of pairs from four candidates, and they come in rising order because both
    // ranges start sorted.
    EXPECT_EQ(seen, (std::vector<std::string>{"12", "13", "14", "23", "24", "34"}));
    EXPECT_EQ(comb, (std::vector<int>{3, 4}));  // the last stays as it was
}

TEST_F(AccountingTest, CoreMaskTakesTheFirstUsableCpusOfEachCore) {
    give_cpus(4, {0});
    cmPCoreManager* mgr = give_cores(2, 2);
    // One CPU per core with CPU 0 busy: core 0 offers CPU 1 and core 1 offers CPU 2.
    EXPECT_EQ(bits(mgr->getCpusPerPCoreMask(1, 0)), "0110");
    // Core 0 has a single free CPU and cannot give two, so it gives none at all; a partly filled
    // core never appears in the mask.
    EXPECT_EQ(bits(mgr->getCpusPerPCoreMask(2, 0)), "0011");
    // The second argument asks about capacity, where CPUs in use count as usable, so both cores
    // are taken whole.
    EXPECT_EQ(bits(mgr->getCpusPerPCoreMask(2, 1)), "1111");
    EXPECT_EQ(bits(mgr->getCpusPerPCoreMask(0, 0)), "0000");
}

TEST_F(AccountingTest, CorePlacement) {
    // Kind 1 gives a task core_count whole cores; kind 2 gives it core_count CPUs, packed on as
    // few cores as will do. A request that finds fewer tasks than needed returns 0 and leaves no
    // usages.
    struct Case {
        const char* what;
        int cores, per;  // cores of `per` CPUs
        std::vector<int> busy;
        int smt;
        int kind, core_count, cpus_per_core, plain, threads, cpu_req;
        int needed, wanted, when;
        int rc;
        std::vector<std::string> usages;
        int64_t code;
        std::string reason;  // part of the recorded text
        int placed;          // -1: left as it was
    };
    // For the widening case, CPUs 0, 2, 4 and 6 are free. Three CPUs should fit on two cores of
    // two, but any pair offers just two free ones, so three cores are tried and give 10101000. For
    // the thread case, 5 threads exceed twice the 2 cores, which is 4, and code 786 is recorded.
    const Case cases[] = {
        {"SMT off", 4, 2, {}, 0, 1, 1, 0, 0, 0, 0, 1, 2, 0, 0, {}, 791, "SMT is not enabled on this machine", -1},
        {"SMT off, plain CPUs allowed: the search runs", 4, 2, {}, 0, 1, 1, 0, 1, 0, 0, 1, 2, 0, 2,
         {"11000000", "00110000"}, 0, "", -1},
        {"capacity without consumable CPUs", 4, 2, {}, 1, 1, 1, 0, 0, 0, 0, 1, 9, 1, 9, {}, 0, "", -1},
        {"three CPUs per core", 4, 2, {}, 1, 2, 2, 3, 0, 0, 0, 1, 2, 0, 0, {}, 791,
         "The number of cpus per core requested cannot be met", -1},
        {"parallel threads beyond twice the cores", 4, 2, {}, 1, 1, 2, 0, 0, 5, 0, 1, 2, 0, 0, {}, 786,
         "Parallel Threads", -1},
        {"whole cores: two cores per task", 4, 2, {}, 1, 1, 2, 0, 0, 0, 0, 1, 2, 0, 2, {"11110000", "00001111"}, 0,
         "", -1},
        {"whole cores: a busy CPU keeps its core out", 4, 2, {2}, 1, 1, 1, 2, 0, 0, 0, 1, 3, 0, 3,
         {"11000000", "00001100", "00000011"}, 0, "", -1},
        {"packed CPUs: three of the four of two cores", 4, 2, {}, 1, 2, 3, 2, 0, 0, 0, 1, 2, 0, 2,
         {"11100000", "00001110"}, 0, "", -1},
        {"packed CPUs widen to three cores when pairs fall short", 4, 2, {1, 3, 5, 7}, 1, 2, 3, 0, 0, 0, 0, 1, 1, 0,
         1, {"10101000"}, 0, "", -1},
        {"fewer candidates than cores per task", 2, 2, {}, 1, 1, 3, 0, 0, 0, 0, 1, 1, 0, 0, {}, 791,
         "not enough processor cores available on this machine", 0},
        {"too few cores, plain CPUs as the fallback", 2, 2, {}, 1, 1, 3, 0, 1, 0, 2, 1, 2, 0, 2,
         {"1100", "0011"}, 0, "", -1},
        {"one task found of two needed", 2, 2, {}, 1, 1, 2, 0, 0, 0, 0, 2, 2, 0, 0, {}, 791,
         "can be satisfied for only 1 of the 2", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepScheduleResult fresh;
        StepScheduleResult::setCurrent(&fresh);
        fresh.setupMachineScheduleResult(string(kName));
        m_->smt_state = c.smt;
        m_->consumable_cpus_enabled = 1;
        // The capacity case runs with consumable CPUs off, and then every wanted task counts: 9
        // are granted on four cores, without a usage for any of them.
        if (c.when == 1) m_->consumable_cpus_enabled = 0;
        cmCpuManager* cpu = give_cpus(c.cores * c.per);
        // Only space 0 is marked and the real level stays clear, so a case with busy CPUs also
        // shows that the search goes by the window.
        for (int b : c.busy) cpu->_used_cpus_ba.spaces[0].set(b);
        cmPCoreManager* mgr = give_cores(c.cores, c.per);
        PCoreReq r;
        r.affinity_kind = c.kind;
        r.core_count = c.core_count;
        r.cpus_per_core = c.cpus_per_core;
        r.plain_cpu = c.plain;
        r.parallel_threads = c.threads;
        r.cpu_req = c.cpu_req;
        // The search does not always write this value, so -1 tells an untouched result from a
        // count of 0 tasks placed.
        int placed = -1;
        const int rc = mgr->check_usage(r, c.needed, c.wanted, cpu_usages_, nullptr, c.when, placed);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(usage_bits(cpu_usages_), c.usages);
        EXPECT_EQ(placed, c.placed);
        const auto* e = fresh.machineResults(string(kName));
        if (c.code == 0) {
            EXPECT_TRUE(!e || e->empty());
        } else {
            ASSERT_TRUE(e && !e->empty());
            EXPECT_EQ(e->back().code, c.code);
            EXPECT_NE(std::string(e->back().text.chars()).find(c.reason), std::string::npos)
                << e->back().text.chars();
        }
        // Where whole cores were placed without the plain fallback, each core with no busy CPU
        // must have counted one task. This holds because such cases ask for enough tasks to fill
        // all free cores; a new case that leaves a free core over would fail here.
        if (c.rc > 0 && c.kind == 1 && !c.plain && c.when == 0) {
            for (QwPCore* core : mgr->cores()) {
                if (!(core->cpuBArray() & cpu->_used_cpus_ba.spaces[0]).count()) {
                    EXPECT_EQ(core->tasksRunningAcc(), 1) << core->core_id;
                }
            }
        }
        release(cpu_usages_);
        StepScheduleResult::setCurrent(&result_);
    }
}

TEST_F(AccountingTest, CoreSearchStopsAtItsTrialLimit) {
    // Thirty SMT cores with one free CPU each: no pair, triple, ... of cores
    // offers three free CPUs on their own usable sets, so every trial fails
    // until the limit.
    constexpr int kCores = 30;
    std::initializer_list<int> none = {};
    cmCpuManager* cpu = give_cpus(kCores * 2, none);
    // Marks the odd CPU of each core as busy, so every core has its even CPU left.
    for (int c = 0; c < kCores; ++c) cpu->_used_cpus_ba.spaces[0].set(2 * c + 1);
    cmPCoreManager* mgr = give_cores(kCores, 2);
    m_->smt_state = 1;
    m_->consumable_cpus_enabled = 1;
    PCoreReq r;
    r.affinity_kind = 2;
    r.core_count = 3;
    r.cpus_per_core = 2;  // a core needs two usable CPUs: none is a candidate
    int placed = -1;
    // With no candidate the search ends before any combination is tried, and it reports 0 tasks
    // placed.
    EXPECT_EQ(mgr->check_usage(r, 1, 1, cpu_usages_, nullptr, 0, placed), 0);
    EXPECT_EQ(placed, 0);

    // Opened after the first search, so the count below belongs to the second one alone.
    LogCapture log(D_FULLDEBUG);
    // Lifting the demand for two usable CPUs per core makes all thirty cores candidates.
    r.cpus_per_core = 0;
    // Thirty cores form 4060 triples, each two CPUs short, and 27405 sets of four, each one short.
    // The search therefore gives up at its limit, logs that once, and returns no usage.
    r.core_count = 5;  // k = 3: three cores give three free CPUs, five are needed
    placed = -1;
    EXPECT_EQ(mgr->check_usage(r, 1, 1, cpu_usages_, nullptr, 0, placed), 0);
    EXPECT_EQ(log.count("The maximium iterations over processor core combinations reached."), 1);
    EXPECT_TRUE(cpu_usages_.empty());
    EXPECT_EQ(placed, 0);
}

// ------------------------------------------------------------ modules

TEST_F(AccountingTest, ModuleCountersFollowTouchedModules) {
    // Module 0 has CPUs 0 and 1, module 1 has 2 and 3. The first usage below touches both modules,
    // the second only module 0.
    give_cpus(4);
    cmMcmManager* mgr = give_mcms(2, 2);
    cmMcm* a = mgr->getMCM(0);
    cmMcm* b = mgr->getMCM(1);
    CpuUsage* both = new CpuUsage(cpus_of({1, 2}, 4));
    both->get_ref(nullptr);
    CpuUsage* first = new CpuUsage(cpus_of({0}, 4));
    first->get_ref(nullptr);

    LogCapture log(D_FULLDEBUG);
    window(0, 1);
    mgr->decreaseRealResources(both);
    EXPECT_EQ(a->_tasks_running.getReal(), 1);
    EXPECT_EQ(b->_tasks_running.getReal(), 1);
    EXPECT_EQ(b->_tasks_running.getVirtual(1), 1);
    mgr->decreaseRealResources(nullptr);
    // Two modules times two calls make four lines: the call with a null usage is logged as well,
    // although it changes no counter.
    EXPECT_EQ(log.count("AFNT #cmMcm# void cmMcm::decreaseRealResources(CpuUsage*): ptr "), 4);
    mgr->increaseRealResources(first);
    // The usage freed here is not the one that was taken. The counters go by the modules touched,
    // so module 0 falls back to 0 and module 1 keeps its task.
    EXPECT_EQ(a->_tasks_running.getReal(), 0);
    EXPECT_EQ(a->_tasks_running.getVirtual(1), 0);
    EXPECT_EQ(b->_tasks_running.getReal(), 1);

    // A requirement decreased below 0 changes no window.
    window(1, 1);
    mgr->initializeRequirementsOnResources();
    // Module 0's requirement drops to -1. Freeing a negative requirement would raise the window's
    // count if it were applied as it stands, so the expected value of 0 shows it is ignored.
    mgr->decreaseRequirementsOnResources(first);
    mgr->increaseVirtualResourcesByRequirements();
    EXPECT_EQ(a->_tasks_running.getVirtual(1), 0);
    mgr->initializeRequirementsOnResources();
    mgr->increaseRequirementsOnResources(both);
    mgr->decreaseVirtualResourcesByRequirements();
    // Space 1 held 0 and 1 tasks for the two modules; a requirement of one task in each takes them
    // to 1 and 2.
    EXPECT_EQ(a->_tasks_running.getVirtual(1), 1);
    EXPECT_EQ(b->_tasks_running.getVirtual(1), 2);

    b->_tasks_running.increaseVirtual(4, 2, 2);
    mgr->initializeVirtualResources(3);
    EXPECT_EQ(b->_tasks_running.getVirtual(3), b->_tasks_running.getVirtual(2));
    mgr->initializeVirtualResources(0);
    // Space 0 is refilled from the real counter, which is still 1 for module 1, whatever the other
    // spaces hold.
    EXPECT_EQ(b->_tasks_running.getVirtual(0), 1);

    // The task counters do not mark CPUs in the CPU manager, so without scheduled CPUs in the
    // resource list the module prints no CPU as used.
    EXPECT_EQ(std::string(string(*a).chars()), "0000");
    set_cm_scheduled_resources({"ConsumableCpus"});
    EXPECT_EQ(std::string(string(*b).chars()), "Tasks Running = 1");
    both->rel_ref(nullptr);
    first->rel_ref(nullptr);
}

TEST_F(AccountingTest, ModuleSearch) {
    // The three results go together: rc is the verdict, met the number of tasks placed, and pref
    // tells how far a preference was given up. In the cases below a verdict of 0 accepts, and the
    // others are refusals, with 1 asking for the next fabric.
    struct Case {
        const char* what;
        int mcms, per, cpt;
        std::vector<int> busy;
        int mem, adp, placement;
        int core_kind;
        std::vector<int> adapters;  // tasks each module's adapter serves; empty: none attached
        const char* network;        // adapter request name; null: none
        int needed, wanted, when;
        int rc, met, pref;
        std::vector<std::string> usages;
        int adapter_usages;
        int64_t code;
        std::string text;  // part of the recorded text or the log
    };
    using M = McmReq;
    // Five one-CPU tasks on three modules of two CPUs show the placements: filling in order gives
    // 2, 2 and 1 tasks, while distributing visits modules 0, 1, 2 and then 0 and 1 again. With an
    // adapter serving 2 of 3 tasks, a required adapter stops at 2 tasks, and a preferred one
    // places the third without an adapter.
    const Case cases[] = {
        {"memory required: modules in order, as many as each holds", 3, 2, 1, {}, M::MCM_MEM_REQ, M::MCM_SNI_NONE,
         M::MCM_NOT_GIVEN, 0, {}, nullptr, 1, 5, 0, 0, 5, 0, {"100000", "010000", "001000", "000100", "000010"}, 0,
         0, "total_insts_met 5"},
        {"distribute: one task per module and pass", 3, 2, 1, {}, M::MCM_MEM_REQ, M::MCM_SNI_NONE, M::MCM_DISTRIBUTE, 0,
         {}, nullptr, 1, 5, 0, 0, 5, 0, {"100000", "001000", "000010", "010000", "000100"}, 0, 0, ""},
        {"memory preferred: pairs place what no module holds alone", 2, 2, 2, {1, 3}, M::MCM_MEM_PREF,
         M::MCM_SNI_NONE, M::MCM_NOT_GIVEN, 0, {}, nullptr, 1, 1, 0, 0, 1, -1, {"1010"}, 0, 0, ""},
        {"memory required, no free CPU anywhere", 2, 2, 1, {0, 1, 2, 3}, M::MCM_MEM_REQ, M::MCM_SNI_NONE,
         M::MCM_NOT_GIVEN, 0, {}, nullptr, 1, 2, 0, -2, 0, 0, {}, 0, 714, "memory/adapter affinity(cpu)"},
        {"both preferred, nothing fits: a preference only", 2, 2, 1, {0, 1, 2, 3}, M::MCM_MEM_PREF, M::MCM_SNI_PREF,
         M::MCM_NOT_GIVEN, 0, {}, nullptr, 1, 2, 0, 0, 0, 2, {}, 0, 713, "preference of this job step"},
        {"both preferred with a core request: a requirement", 2, 2, 1, {0, 1, 2, 3}, M::MCM_MEM_PREF,
         M::MCM_SNI_PREF, M::MCM_NOT_GIVEN, 1, {}, nullptr, 1, 2, 0, -2, 0, 0, {}, 0, 714, "requirement"},
        {"capacity without consumable use of modules", 2, 2, 1, {0, 1, 2, 3}, M::MCM_MEM_PREF, M::MCM_SNI_NONE,
         M::MCM_NOT_GIVEN, 0, {}, nullptr, 1, 7, 1, 0, 7, -9, {}, 0, 0, ""},
        {"adapter required, none attached, single switch network", 3, 2, 1, {}, M::MCM_MEM_REQ, M::MCM_SNI_REQ,
         M::MCM_NOT_GIVEN, 0, {}, "sn_single", 1, 2, 0, 1, 0, 0, {}, 0, 714, "try next fabric"},
        {"adapter required, none attached, another network", 3, 2, 1, {}, M::MCM_MEM_REQ, M::MCM_SNI_REQ,
         M::MCM_NOT_GIVEN, 0, {}, "sn_all", 1, 2, 0, -1, 0, 0, {}, 0, 714, "CPU resource is sufficient. (sn_all)"},
        {"adapter required: tasks bounded by the adapter usages", 1, 3, 1, {}, M::MCM_MEM_REQ, M::MCM_SNI_REQ,
         M::MCM_NOT_GIVEN, 0, {2}, "sn_all", 1, 3, 0, 0, 2, 0, {"100", "010"}, 2, 0, ""},
        {"adapter preferred: tasks beyond the adapters placed without one", 1, 3, 1, {}, M::MCM_MEM_REQ,
         M::MCM_SNI_PREF, M::MCM_NOT_GIVEN, 0, {2}, "sn_all", 1, 3, 0, 0, 3, -1, {"100", "010", "001"}, 2, 0, ""},
        {"adapter preferred, no adapter anywhere: relaxed to none", 2, 1, 1, {}, M::MCM_MEM_REQ, M::MCM_SNI_PREF,
         M::MCM_NOT_GIVEN, 0, {}, "sn_all", 1, 2, 0, 0, 2, -2, {"10", "01"}, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepScheduleResult fresh;
        StepScheduleResult::setCurrent(&fresh);
        fresh.setupMachineScheduleResult(string(kName));
        // Some of the expected texts are logged and others are recorded with the code, so both
        // places are kept for the search further down.
        LogCapture log(D_NEGOTIATE);
        m_->consumable_cpus_enabled = c.when == 1 ? 0 : 1;
        m_->smt_state = 1;
        cmCpuManager* cpu = give_cpus(c.mcms * c.per);
        for (int b : c.busy) cpu->_used_cpus_ba.spaces[0].set(b);
        cmMcmManager* mgr = give_mcms(c.mcms, c.per);
        // A core request needs core records to search, so each CPU becomes a core of its own.
        // Cases without one run with no cores given.
        if (c.core_kind) give_cores(c.mcms * c.per, 1);
        for (size_t i = 0; i < c.adapters.size(); ++i) attach(mgr, static_cast<int>(i), c.adapters[i]);
        AdapterReq network;
        if (c.network) network.name = string(c.network);
        // This request belongs to the fixture and is reused by every case, so the fields a case
        // depends on are all set again here.
        rset_.cpu_req = c.cpt;
        rset_.pcore_req = PCoreReq();
        rset_.pcore_req.affinity_kind = c.core_kind;
        McmReq req;
        req.mem_affinity = c.mem;
        req.adapter_affinity = c.adp;
        req.task_placement = c.placement;
        // The request object exists in every case, but it is passed only when a network is named;
        // null stands for a step without an adapter request.
        req.adapter_req = c.network ? &network : nullptr;
        req.rset = &rset_;
        // The value -9 is no expected answer, so it shows when an output was left alone: the
        // capacity case reports all 7 tasks as met and does not touch the preference.
        int met = -9, pref = -9;
        const int rc = mgr->check_usage(req, c.needed, c.wanted, usages_, nullptr, c.when, met, pref);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(met, c.met);
        // The preference has no part in a refusal with code 714, so the pref column of those cases
        // is not checked.
        if (c.code != 714) {
            EXPECT_EQ(pref, c.pref);
        }
        EXPECT_EQ(rset_bits(), c.usages);
        int with_adapter = 0;
        for (RSetUsage* u : usages_) with_adapter += u->adapter_usage ? 1 : 0;
        EXPECT_EQ(with_adapter, c.adapter_usages);
        const auto* e = fresh.machineResults(string(kName));
        if (c.code == 0) {
            EXPECT_TRUE(!e || e->empty());
        } else {
            ASSERT_TRUE(e && !e->empty());
            EXPECT_EQ(e->back().code, c.code);
        }
        if (!c.text.empty()) {
            const std::string all = log.text() + (e && !e->empty() ? std::string(e->back().text.chars()) : "");
            EXPECT_NE(all.find(c.text), std::string::npos) << all;
        }
        // Deleted and cleared between cases, because the search appends to the list and TearDown
        // deletes whatever is still in it.
        for (RSetUsage* u : usages_) delete u;
        usages_.clear();
        StepScheduleResult::setCurrent(&result_);
    }
}

// Adapters that count tasks but hand out no usage place nothing: the
// passes over the modules end as the CPU counts run out, and the step is
// refused.
TEST_F(AccountingTest, DistributeEndsWhenTrialsTakeNothing) {
    m_->consumable_cpus_enabled = 1;
    give_cpus(4);
    cmMcmManager* mgr = give_mcms(2, 2);
    // Each adapter claims two tasks, as many as its module has CPUs, so the counts alone would
    // make the request look possible.
    attach(mgr, 0, 2, false);
    attach(mgr, 1, 2, false);
    AdapterReq network;
    network.name = string("sn_all");
    rset_.cpu_req = 1;
    McmReq req;
    req.mem_affinity = McmReq::MCM_MEM_REQ;
    req.adapter_affinity = McmReq::MCM_SNI_REQ;
    req.task_placement = McmReq::MCM_DISTRIBUTE;
    req.adapter_req = &network;
    req.rset = &rset_;
    int met = -9, pref = -9;
    // The free CPUs would be enough for both tasks; the refusal comes from the required adapter,
    // as with a network on which no adapter is attached.
    EXPECT_EQ(mgr->check_usage(req, 1, 2, usages_, nullptr, 0, met, pref), -1);
    EXPECT_EQ(met, 0);
    EXPECT_TRUE(usages_.empty());
    EXPECT_EQ(codes(), std::vector<int64_t>{714});
}

// A core search that fails gives up only the usages it made itself.
TEST_F(AccountingTest, FailedCoreSearchKeepsTheCallersUsages) {
    give_cpus(4);
    cmPCoreManager* mgr = give_cores(2, 2);
    m_->smt_state = 1;
    m_->consumable_cpus_enabled = 1;
    // This usage stands for one that an earlier search left in the list. CPU 3 is not marked as
    // used, so it does not keep core 1 out of the search.
    CpuUsage* mine = new CpuUsage(cpus_of({3}, 4));
    mine->get_ref(nullptr);
    cpu_usages_.push_back(mine);
    PCoreReq r;
    r.affinity_kind = 1;
    r.core_count = 1;
    int placed = -1;
    // Two cores, three tasks needed: both are found, then given up.
    EXPECT_EQ(mgr->check_usage(r, 3, 3, cpu_usages_, nullptr, 0, placed), 0);
    // The number of tasks found is still reported after a failure, so a caller can tell how far
    // the search came.
    EXPECT_EQ(placed, 2);
    // The two usages the search made are gone again. The remaining one keeps its reference, which
    // TearDown gives back.
    ASSERT_EQ(cpu_usages_.size(), 1u);
    EXPECT_EQ(cpu_usages_[0], mine);
}

TEST_F(AccountingTest, UsageCollectionFromTables) {
    m_->consumable_cpus_enabled = 1;
    give_cpus(6);
    cmMcmManager* mgr = give_mcms(2, 3);
    rset_.cpu_req = 1;
    McmReq req;
    req.mem_affinity = McmReq::MCM_MEM_REQ;
    req.adapter_affinity = McmReq::MCM_SNI_NONE;
    req.rset = &rset_;
    // The tables hold, for each module, the number of tasks its CPUs can take and the usages built
    // for them. Both must be kept in step, since collecting takes from both.
    McmTables t;
    // Module 0 holds 2 tasks, module 1 holds 3: four are taken 2 + 2, and
    // each usage names its module.
    mgr->createSingleMcmUsages(t, req, 3, 0);
    // Module 0 could hold three tasks. One usage is released and taken off the list and the count
    // is lowered to match, so that the two modules differ.
    t.cpuUsages[0].back()->rel_ref(nullptr);
    t.cpuUsages[0].pop_back();
    t.cpuTasks[0] = 2;
    // Without an adapter request no adapter counts are made, so code that reads the tables must
    // not expect an entry for each module there.
    EXPECT_TRUE(t.adpTasks.empty());
    BitArray used(6, 0);
    std::vector<CpuUsage*> multi;
    const std::vector<int> both = {0, 1};
    EXPECT_EQ(mgr->checkSingleMcmUsages(t, both, req), 5);
    // The count goes in as the number of tasks still wanted and comes out as the number collected.
    int n = 4;
    mgr->collectMcmUsages(usages_, t, multi, used, both, req, n, 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(rset_bits(), (std::vector<std::string>{"100000", "010000", "000100", "000010"}));
    // The integer list of a usage names the modules its CPUs belong to: 0 for the first task and 1
    // for the last.
    EXPECT_EQ(usages_[0]->cpu_usage->int_list(), std::vector<int>{0});
    EXPECT_EQ(usages_[3]->cpu_usage->int_list(), std::vector<int>{1});
    EXPECT_EQ(bits(used), "110110");
    // Module 0 is used up and module 1 has one usage left, on CPU 5, which the next collection
    // starts with.
    EXPECT_EQ(t.cpuTasks, (std::vector<int>{0, 1}));

    // A multi-module usage that shares a CPU taken earlier is dropped.
    req.mem_affinity = McmReq::MCM_MEM_PREF;
    BitArray taken = cpus_of({0, 1, 3, 4}, 6);
    // CPUs 2 and 5 are the only ones not taken, so two one-CPU tasks can be built whichever module
    // they lie in.
    EXPECT_EQ(mgr->check_createMultiMcmsUsages(multi, taken, both, req, 2, 0), 2);
    EXPECT_EQ(usage_bits(multi), (std::vector<std::string>{"001000", "000001"}));
    EXPECT_EQ(multi[0]->int_list(), std::vector<int>{0});
    // Added by hand with a CPU that an earlier task already has, and with its own reference,
    // because collecting releases the usages it drops.
    multi.push_back(new CpuUsage(cpus_of({4}, 6)));
    multi.back()->get_ref(nullptr);
    n = 5;
    mgr->collectMcmUsages(usages_, t, multi, used, both, req, n, 0);
    // The list is emptied whether a usage was placed or dropped, so nothing is left in it for the
    // caller to release.
    EXPECT_TRUE(multi.empty());
    // One left in module 1's table (000001), then the two multi usages: the
    // one on CPU 5 clashes with module 1's, the one on CPU 4 with an earlier
    // task; only CPU 2 is new.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(rset_bits().back(), "001000");

    // Counting (a capacity question) lowers counts and builds nothing.
    mgr->deleteSingleMcmUsages(t);
    // Built anew for a capacity question, where each module counts all three of its CPUs although
    // they have been handed out above.
    mgr->createSingleMcmUsages(t, req, 3, 1);
    const size_t before = usages_.size();
    n = 4;
    mgr->collectMcmUsages(usages_, t, multi, used, both, req, n, 1);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(usages_.size(), before);
    // Four tasks are counted in module order: three from module 0 and one from module 1, which
    // leaves 0 and 2.
    EXPECT_EQ(t.cpuTasks, (std::vector<int>{0, 2}));
    mgr->deleteSingleMcmUsages(t);
    EXPECT_TRUE(t.cpuUsages.empty());

    // The first list holds the CPU task counts per module and the second the adapter counts. With
    // memory only preferred and no adapter wanted, no single resource is named as missing.
    EXPECT_EQ(mgr->determineLackingResource(req, {0, 0}, {}), string("memory/adapter affinity"));
    req.mem_affinity = McmReq::MCM_MEM_REQ;
    req.adapter_affinity = McmReq::MCM_SNI_REQ;
    EXPECT_EQ(mgr->determineLackingResource(req, {0, 0}, {0}), string("memory/adapter affinity(cpu & adapter)"));
    // One module with room for a task is enough to clear the CPUs of blame, so only the adapters
    // are named.
    EXPECT_EQ(mgr->determineLackingResource(req, {1, 0}, {0}), string("memory/adapter affinity(adp)"));
}

TEST_F(AccountingTest, ModuleCombinationSteps) {
    give_cpus(8);
    cmMcmManager* mgr = give_mcms(4, 2);
    // Deliberately out of id order, to tell a step along the list from a step by module id.
    std::vector<int> avail = {2, 0, 3, 1};
    std::vector<int> comb = {0};
    ASSERT_TRUE(mgr->getNextSingleMcmCombination(avail, comb));
    EXPECT_EQ(comb, std::vector<int>{3});
    // Module 1 is the last in the list although its id is not the highest, so there is no next
    // single module.
    comb = {1};
    EXPECT_FALSE(mgr->getNextSingleMcmCombination(avail, comb));
    // Sorting by id: modules above the last one are tried alone again,
    // then the pairs in id order, then the first three.
    std::vector<std::string> seen;
    // The first call sorts the list, and module 1 is no longer its last entry. That is why modules
    // 2 and 3 come up alone once more before the pairs begin.
    while (mgr->getNextMultiMcmCombination(avail, comb)) {
        std::string s;
        for (int id : comb) s += std::to_string(id);
        seen.push_back(s);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "3", "01", "02", "03", "12", "13", "23", "012", "013", "023",
                                              "123", "0123"}));
    // The list is changed in place and stays sorted, so a caller that needs its original order of
    // modules must keep a copy.
    EXPECT_EQ(avail, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
