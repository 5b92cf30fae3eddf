// The node's CPU affinity table on four processors of this machine, whose
// packages a stand-in reports: rows, reservations, binding real processes
// to the first free row, clearing, the rendering of masks, and the package
// number taken from a processor's identification.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "host/StartdLinuxCpuAffinity.h"

namespace {

class FourCpus : public StartdLinuxCpuAffinity {
public:
    // packages[i] is the package of processor i (in the order built).
    FourCpus(const char* mode, std::vector<int> packages)
        : StartdLinuxCpuAffinity([mode] { return string(mode); }), packages_(std::move(packages)) {}
    int discoverPhysicalCpu() override { return packages_[next_++ % packages_.size()]; }

protected:
    int onlineCount() override { return 4; }

private:
    std::vector<int> packages_;
    std::size_t next_ = 0;
};

// A child that waits to be killed.
struct Child {
    Child() {
        pid = ::fork();
        if (pid == 0) {
            for (;;) ::pause();
        }
    }
    ~Child() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::vector<int> cpus() const {
        cpu_set_t m;
        CPU_ZERO(&m);
        std::vector<int> out;
        if (::sched_getaffinity(pid, sizeof m, &m) != 0) return out;
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &m)) out.push_back(i);
        return out;
    }
    pid_t pid;
};

bool have_four_cpus() {
    cpu_set_t m;
    CPU_ZERO(&m);
    if (::sched_getaffinity(0, sizeof m, &m) != 0) return false;
    for (int i = 0; i < 4; ++i)
        if (!CPU_ISSET(i, &m)) return false;
    return true;
}

cpu_set_t mask_of(std::initializer_list<int> cpus) {
    cpu_set_t m;
    CPU_ZERO(&m);
    for (int c : cpus) CPU_SET(c, &m);
    return m;
}

}  // namespace

TEST(CpuAffinityTable, LogicalRowsAreBoundInOrderAndFreedForTheNext) {
    if (!have_four_cpus()) GTEST_SKIP() << "processors 0 to 3 are not ours to use";
    FourCpus t("LOGICAL", {0, 1, 0, 1});
    EXPECT_EQ(t.reserveCpu("s.1"), 3);
    EXPECT_EQ(t.totalCount(), 4);
    EXPECT_EQ(t.reserveCpu("s.2"), 2);
    EXPECT_EQ(t.reserveCpu("s.3"), 1);
    const std::vector<StartdLinuxCpuAffinity::Row> rows = t.rows();
    ASSERT_EQ(rows.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i].lcpu, i);
        EXPECT_EQ(rows[i].pcpu, i % 2);
    }
    Child a, b, c;
    EXPECT_EQ(t.setAffinity("s.1", a.pid), 0);
    EXPECT_EQ(t.setAffinity("s.2", b.pid), 0);
    EXPECT_EQ(t.setAffinity("s.3", c.pid), 0);
    EXPECT_EQ(a.cpus(), std::vector<int>{0});
    EXPECT_EQ(b.cpus(), std::vector<int>{1});
    EXPECT_EQ(c.cpus(), std::vector<int>{2});
    EXPECT_EQ(t.clearAffinity("s.2", b.pid), 2);
    EXPECT_EQ(t.reserveCpu("s.4"), 1);
    Child d;
    EXPECT_EQ(t.setAffinity("s.4", d.pid), 0);
    EXPECT_EQ(d.cpus(), std::vector<int>{1});
    // A pid no row holds clears nothing.
    EXPECT_EQ(t.clearAffinity("s.9", 999999), -1);
    EXPECT_EQ(t.availableCount(), 1);
    // The last unit, then none.
    EXPECT_EQ(t.reserveCpu("s.5"), 0);
    EXPECT_EQ(t.reserveCpu("s.6"), -1);
    EXPECT_EQ(t.availableCount(), 0);
    // A restarted daemon finds a starter's row by its mask.
    EXPECT_EQ(t.clearAffinity("s.4", d.pid), 1);
    EXPECT_EQ(t.recoverCpu("s.4", d.pid), 1);
    EXPECT_EQ(t.rows()[1].pid, d.pid);
}

TEST(CpuAffinityTable, PhysicalRowsGroupAPackagesProcessors) {
    if (!have_four_cpus()) GTEST_SKIP() << "processors 0 to 3 are not ours to use";
    FourCpus t("PHYSICAL", {0, 1, 0, 1});
    EXPECT_EQ(t.reserveCpu("s.1"), 1);
    EXPECT_EQ(t.totalCount(), 2);
    const std::vector<StartdLinuxCpuAffinity::Row> rows = t.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].pcpu, 0);
    EXPECT_EQ(rows[1].pcpu, 1);
    const cpu_set_t first = mask_of({0, 2}), second = mask_of({1, 3});
    EXPECT_TRUE(CPU_EQUAL(&rows[0].mask, &first));
    EXPECT_TRUE(CPU_EQUAL(&rows[1].mask, &second));
    EXPECT_EQ(std::string(t.printCpuMask(rows[0].mask).chars()), "101");
    Child a;
    EXPECT_EQ(t.setAffinity("s.1", a.pid), 0);
    EXPECT_EQ(a.cpus(), (std::vector<int>{0, 2}));

    // A package that cannot be identified fails the build: nothing can be
    // reserved.
    FourCpus unknown("PHYSICAL", {0, -1, 0, 1});
    EXPECT_EQ(unknown.reserveCpu("s.1"), -1);
    EXPECT_EQ(unknown.totalCount(), -1);
}

TEST(CpuAffinityTable, MasksRenderFromTheTotalDownAndOffBindsNothing) {
    if (!have_four_cpus()) GTEST_SKIP() << "processors 0 to 3 are not ours to use";
    FourCpus t("LOGICAL", {0, 0, 0, 0});
    EXPECT_EQ(std::string(t.printCpuMask(mask_of({2})).chars()), "");  // unbuilt
    t.reserveCpu("s.1");
    EXPECT_EQ(std::string(t.printCpuMask(mask_of({2})).chars()), "00100");

    FourCpus off("NONE", {0});
    EXPECT_FALSE(off.enabled());
    EXPECT_EQ(off.reserveCpu("s.1"), -1);
    Child a;
    // Unbuilt: the binding is refused and the count raised to 0.
    EXPECT_EQ(off.setAffinity("s.1", a.pid), -2);
}

TEST(CpuAffinityTable, ThePackageComesFromTheApicId) {
    struct {
        int nlogical, apic, physical, logical;
    } cases[] = {
        {6, 0x0d, 1, 5},  // shift 3
        {1, 0x05, 5, 0},  // shift 0
        {2, 0x05, 2, 1},  // shift 1
        {0, 0x07, 7, 0},
        {6, -1, -1, -1},  // unsupported processor
    };
    for (auto& c : cases) {
        int logical = 0;
        EXPECT_EQ(StartdLinuxCpuAffinity::physicalFromApic(c.nlogical, c.apic, &logical), c.physical)
            << c.nlogical << " " << c.apic;
        EXPECT_EQ(logical, c.logical) << c.nlogical << " " << c.apic;
    }
}
