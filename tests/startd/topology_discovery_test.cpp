// Processor topology read from fixture trees: one socket with SMT, two
// sockets without SMT, and a memory node that has no memory.  Each test
// works on a private copy of a tree so that it may change online files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/StartdLinuxCpuAffinity.h"
#include "log/LogCapture.h"

namespace fs = std::filesystem;

namespace {

// The fixture trees, named by the build (a source path that the compiler
// was given relative would make __FILE__ depend on the working directory).
std::string fixture_dir() { return QW_STARTD_FIXTURES; }

class TopologyTree : public ::testing::Test {
protected:
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // A private copy of a fixture tree; the managers read it.
    void use(const char* fixture, bool allow_writes = false) {
        char tmpl[] = "/tmp/qw_topology_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::copy(fs::path(fixture_dir()) / fixture, dir_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        TopologyRoot root;
        root.root = dir_.c_str();
        root.allow_online_writes = allow_writes;
        cpus_.setRoot(root);
    }

    void write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(dir_ + rel).parent_path());
        std::ofstream(dir_ + rel) << text;
    }
    std::string read(const std::string& rel) {
        std::ifstream in(dir_ + rel);
        std::string s;
        std::getline(in, s);
        return s;
    }
    void set_online(int cpu, const char* value) {
        write("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online", value);
    }

    static std::vector<int> bits(const BitArray& set) {
        std::vector<int> out;
        for (int b = set.findFirstSet(0); b >= 0; b = set.findFirstSet(b + 1)) out.push_back(b);
        return out;
    }

    std::string dir_;
    StartdLinuxCpuManager cpus_;
};

using V = std::vector<int>;

TEST_F(TopologyTree, OneSocketWithSmtFindsCoresThreadsAndSmtState) {
    use("one_socket_smt");
    EXPECT_TRUE(cpus_.evaluate());
    EXPECT_EQ(bits(cpus_.availCpusBArray()), (V{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(cpus_.evaluate()) << "an unchanged tree reports no change";

    StartdLinuxPCoreManager cores(&cpus_);
    EXPECT_EQ(cores.findNumCores(), 4);
    EXPECT_EQ(cores.findNumCpus(), 8);
    EXPECT_TRUE(cores.evaluate());
    ASSERT_EQ(cores.pcores().size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(cores.pcores()[k]->coreId(), k);
        EXPECT_EQ(cores.pcores()[k]->threadsPerCore(), 2);
        EXPECT_EQ(bits(cores.pcores()[k]->cpus()), (V{2 * k, 2 * k + 1}));
    }
    EXPECT_FALSE(cores.evaluate());
    EXPECT_EQ(cores.findSmtState(), SMT_ENABLED);

    // One secondary thread offline turns SMT off; a primary thread does not
    // count for the SMT state.
    set_online(5, "0");
    EXPECT_EQ(cores.findSmtState(), SMT_DISABLED);
    set_online(5, "1");
    set_online(4, "0");
    EXPECT_EQ(cores.findSmtState(), SMT_ENABLED);
    // A secondary thread whose online file is gone cannot be read: off.
    fs::remove(dir_ + "/sys/devices/system/cpu/cpu3/online");
    EXPECT_EQ(cores.findSmtState(), SMT_DISABLED);
}

TEST_F(TopologyTree, SmtSwitchingWritesOnlySecondaryThreadsAndOnlyWhenAllowed) {
    use("one_socket_smt", /*allow_writes=*/true);
    StartdLinuxPCoreManager cores(&cpus_);
    EXPECT_TRUE(cores.disableSMT());
    for (int n = 0; n < 8; ++n) EXPECT_EQ(read("/sys/devices/system/cpu/cpu" + std::to_string(n) + "/online"), n % 2 ? "0" : "1") << "cpu" << n;
    EXPECT_EQ(cores.findSmtState(), SMT_DISABLED);
    EXPECT_TRUE(cores.enableSMT());
    EXPECT_EQ(cores.findSmtState(), SMT_ENABLED);

    // Without permission nothing is written and the switch reports failure.
    TopologyRoot locked = cpus_.root();
    locked.allow_online_writes = false;
    cpus_.setRoot(locked);
    EXPECT_FALSE(cores.disableSMT());
    for (int n = 1; n < 8; n += 2) EXPECT_EQ(read("/sys/devices/system/cpu/cpu" + std::to_string(n) + "/online"), "1");
}

// One machine update reads the host once for all its evaluations; the
// next update reads it afresh, and a switch of the SMT state within an
// update is seen by what follows it.
TEST_F(TopologyTree, AnUpdateSharesOneReadingAndTheNextReadsAfresh) {
    use("one_socket_smt", /*allow_writes=*/true);
    StartdLinuxPCoreManager cores(&cpus_);
    {
        TopologySnapshot update;
        EXPECT_TRUE(cpus_.evaluate());
        set_online(6, "0");
        EXPECT_FALSE(cpus_.evaluate()) << "the same update's reading";
        EXPECT_EQ(bits(cpus_.availCpusBArray()), (V{0, 1, 2, 3, 4, 5, 6, 7}));
    }
    {
        TopologySnapshot update;
        EXPECT_TRUE(cpus_.evaluate()) << "the next update sees the processor gone";
        EXPECT_EQ(bits(cpus_.availCpusBArray()), (V{0, 1, 2, 3, 4, 5, 7}));
        EXPECT_EQ(cores.findSmtState(), SMT_ENABLED);
        EXPECT_TRUE(cores.disableSMT());
        EXPECT_EQ(cores.findSmtState(), SMT_DISABLED) << "a switch within the update is read again";
    }
    EXPECT_EQ(bits([&] { cpus_.evaluate(); return cpus_.availCpusBArray(); }()), (V{0, 2, 4}));
}

TEST_F(TopologyTree, TwoSocketsGiveTwoModulesAndNoSmt) {
    use("two_sockets", true);
    cpus_.evaluate();
    StartdLinuxMcmManager mcms(&cpus_);
    EXPECT_TRUE(mcms.evaluate());
    ASSERT_EQ(mcms.mcms().size(), 2u);
    EXPECT_EQ(mcms.mcms()[0]->mcmId(), 0);
    EXPECT_EQ(mcms.mcms()[1]->mcmId(), 1);
    for (StartdLinuxMcm* m : mcms.mcms()) {
        const int k = m->physicalId();
        ASSERT_TRUE(k == 0 || k == 1);
        EXPECT_EQ(bits(m->cpus()), k == 0 ? (V{0, 1, 2, 3}) : (V{4, 5, 6, 7}));
        EXPECT_EQ(m->memTotal(), 8192000);
    }
    EXPECT_FALSE(mcms.evaluate());

    // As many cores as processors: SMT does not apply and switching writes
    // nothing yet succeeds.
    StartdLinuxPCoreManager cores(&cpus_);
    EXPECT_EQ(cores.findSmtState(), SMT_NOT_SUPPORT);
    fs::remove(dir_ + "/sys/devices/system/cpu/cpu1/online");
    EXPECT_TRUE(cores.disableSMT());
    EXPECT_FALSE(fs::exists(dir_ + "/sys/devices/system/cpu/cpu1/online"));

    // A processor taken offline leaves its module.
    set_online(6, "0");
    EXPECT_TRUE(cpus_.evaluate());
    EXPECT_TRUE(mcms.evaluate());
    for (StartdLinuxMcm* m : mcms.mcms()) {
        if (m->physicalId() == 1) {
            EXPECT_EQ(bits(m->cpus()), (V{4, 5, 7}));
        }
    }

    // A node that disappears is dropped.
    fs::remove_all(dir_ + "/sys/devices/system/node/node1");
    EXPECT_TRUE(mcms.evaluate());
    ASSERT_EQ(mcms.mcms().size(), 1u);
    EXPECT_EQ(mcms.mcms()[0]->physicalId(), 0);
}

// Two sockets of four SMT cores each: the layout that the central manager's
// processor placement trace (tests/replay/processor_sets.trace) advertises.
TEST_F(TopologyTree, TwoSmtSocketsGiveTwoModulesOfFourCores) {
    use("two_sockets_smt");
    EXPECT_TRUE(cpus_.evaluate());
    EXPECT_EQ(bits(cpus_.availCpusBArray()).size(), 16u);
    StartdLinuxMcmManager mcms(&cpus_);
    EXPECT_TRUE(mcms.evaluate());
    ASSERT_EQ(mcms.mcms().size(), 2u);
    for (StartdLinuxMcm* m : mcms.mcms())
        EXPECT_EQ(bits(m->cpus()), m->physicalId() == 0 ? (V{0, 1, 2, 3, 4, 5, 6, 7})
                                                         : (V{8, 9, 10, 11, 12, 13, 14, 15}));
    StartdLinuxPCoreManager cores(&cpus_);
    EXPECT_EQ(cores.findNumCores(), 8);
    EXPECT_TRUE(cores.evaluate());
    ASSERT_EQ(cores.pcores().size(), 8u);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(bits(cores.pcores()[k]->cpus()), (V{2 * k, 2 * k + 1}));
    EXPECT_EQ(cores.findSmtState(), SMT_ENABLED);
}

TEST_F(TopologyTree, MemoryNodeWithoutMemoryWithdrawsItsProcessors) {
    use("node_without_memory");
    cpus_.evaluate();
    EXPECT_EQ(bits(cpus_.availCpusBArray()), (V{0, 1, 2, 3}));
    StartdLinuxMcmManager mcms(&cpus_);
    mcms.evaluate();
    EXPECT_EQ(bits(cpus_.availCpusBArray()), (V{0, 1}));
    for (StartdLinuxMcm* m : mcms.mcms()) {
        if (m->physicalId() == 1) {
            EXPECT_EQ(m->memTotal(), 0);
            EXPECT_TRUE(m->cpus().isEmpty()) << "the memoryless module keeps its earlier (empty) set";
        } else {
            EXPECT_EQ(bits(m->cpus()), (V{0, 1}));
        }
    }
    // The cores evaluated afterwards see only the remaining processors.
    StartdLinuxPCoreManager cores(&cpus_);
    cores.evaluate();
    ASSERT_EQ(cores.pcores().size(), 4u);
    EXPECT_EQ(bits(cores.pcores()[2]->cpus()), V{});
    EXPECT_EQ(bits(cores.pcores()[1]->cpus()), V{1});
}

TEST_F(TopologyTree, ModulesStaySortedByModuleId) {
    use("two_sockets");
    StartdLinuxMcmManager mcms(&cpus_);
    // As when the listing shows node1 before node0.
    EXPECT_EQ(mcms.addMCM(1, 0), 1);
    EXPECT_EQ(mcms.addMCM(0, 1), 1);
    EXPECT_EQ(mcms.addMCM(5, 0), 0) << "an existing module id is reused";
    ASSERT_EQ(mcms.mcms().size(), 2u);
    EXPECT_EQ(mcms.mcms()[0]->mcmId(), 0);
    EXPECT_EQ(mcms.mcms()[0]->physicalId(), 5);
    EXPECT_EQ(mcms.mcms()[1]->mcmId(), 1);
    EXPECT_EQ(mcms.mcms()[1]->physicalId(), 0);
}

TEST_F(TopologyTree, ProcessorLimitKeepsLowestOnlineOrTheKeptSet) {
    use("node_without_memory");
    cpus_.setCpuLimit(2, BitArray());
    cpus_.evaluate();
    EXPECT_EQ(bits(cpus_.availCpusBArray()), (V{0, 1}));

    BitArray kept;
    kept.set(1);
    kept.set(3);
    cpus_.setCpuLimit(2, kept);
    EXPECT_TRUE(cpus_.evaluate());
    EXPECT_EQ(bits(cpus_.availCpusBArray()), (V{1, 3}));

    set_online(2, "0");
    cpus_.setCpuLimit(-1, BitArray());
    cpus_.evaluate();
    EXPECT_EQ(bits(cpus_.availCpusBArray()), (V{0, 1, 3}));
}

TEST_F(TopologyTree, CoreThatDisappearsIsDeletedAndReported) {
    use("one_socket_smt");
    cpus_.evaluate();
    StartdLinuxPCoreManager cores(&cpus_);
    cores.evaluate();
    ASSERT_EQ(cores.pcores().size(), 4u);
    // Two device-tree processor nodes: 8 processors become 2 cores of 4
    // threads; cores 2 and 3 are gone, 0 and 1 keep the threads per core
    // they were created with.
    fs::remove_all(dir_ + "/proc/device-tree/cpus/cpu,Torvane@2");
    fs::remove_all(dir_ + "/proc/device-tree/cpus/cpu,Torvane@3");
    EXPECT_TRUE(cores.evaluate());
    ASSERT_EQ(cores.pcores().size(), 2u);
    EXPECT_EQ(cores.pcores()[1]->threadsPerCore(), 2);

    // No device tree at all: no cores, SMT not applicable.
    fs::remove_all(dir_ + "/proc/device-tree");
    EXPECT_EQ(cores.findNumCores(), 0);
    EXPECT_TRUE(cores.evaluate());
    EXPECT_TRUE(cores.pcores().empty());
    EXPECT_EQ(cores.findSmtState(), SMT_NOT_SUPPORT);
}

// Without a device tree the cores come from the kernel's CPU topology, as
// on an ordinary x86 node whose sibling threads are numbered apart (cpu0
// and cpu4 share core 0); the missing tree is logged once, not at every
// evaluation.
TEST_F(TopologyTree, CoresFromCpuTopologyWhereNoDeviceTree) {
    use("one_socket_smt");
    fs::remove_all(dir_ + "/proc/device-tree");
    for (int n = 0; n < 8; ++n) {
        const std::string t = "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/";
        write(t + "physical_package_id", "0\n");
        write(t + "core_id", std::to_string(n % 4) + "\n");
    }
    LogCapture log(D_ALWAYS);
    cpus_.evaluate();
    StartdLinuxPCoreManager cores(&cpus_);
    EXPECT_EQ(cores.findNumCores(), 4);
    EXPECT_TRUE(cores.evaluate());
    ASSERT_EQ(cores.pcores().size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(cores.pcores()[k]->threadsPerCore(), 2);
        EXPECT_EQ(bits(cores.pcores()[k]->cpus()), (V{k, k + 4}));
    }
    EXPECT_FALSE(cores.evaluate());
    EXPECT_EQ(cores.findSmtState(), SMT_ENABLED);
    // The secondary threads are 4 to 7 here, not the odd processors.
    set_online(1, "0");
    EXPECT_EQ(cores.findSmtState(), SMT_ENABLED);
    set_online(5, "0");
    EXPECT_EQ(cores.findSmtState(), SMT_DISABLED);
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("the cores are counted from the CPU topology"); at != std::string::npos;
         at = text.find("the cores are counted from the CPU topology", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;

    // A second package with its own core 0 is a core of its own.
    write("/sys/devices/system/cpu/cpu4/topology/physical_package_id", "1\n");
    EXPECT_EQ(cores.findNumCores(), 5);
}

TEST_F(TopologyTree, DeviceMemoryNodeFromAssociativity) {
    use("one_socket_smt");
    StartdLinuxMcmManager mcms(&cpus_);
    write("/sys/class/net/ib0/device/devspec", "/vdevice/ib0\n");
    write("/sys/class/net/ib1/device/devspec", "/vdevice/ib1\n");
    write("/sys/class/net/ib2/device/devspec", "/../../etc\n");
    auto put_cells = [&](const char* node, std::vector<int32_t> cells) {
        fs::create_directories(dir_ + "/proc/device-tree/vdevice/" + node);
        std::ofstream out(dir_ + "/proc/device-tree/vdevice/" + node + "/kvx,associativity", std::ios::binary);
        out.write(reinterpret_cast<const char*>(cells.data()), static_cast<std::streamsize>(cells.size() * 4));
    };
    put_cells("ib0", {4, 0, 1, 7, 9});
    put_cells("ib1", {2, 0, 1});
    EXPECT_EQ(mcms.getDeviceMcmId("ib0"), 7);
    EXPECT_EQ(mcms.getDeviceMcmId("ib1"), -1);
    EXPECT_EQ(mcms.getDeviceMcmId("eth9"), -1) << "no devspec";
    EXPECT_EQ(mcms.getDeviceMcmId("ib2"), -1) << "a devspec that climbs out of the device tree";
    EXPECT_EQ(mcms.getDeviceMcmId("../ib0"), -1) << "a device name is one entry";
}

TEST(TopologyRealNode, AvailableProcessorsMatchTheOnlineCount) {
    StartdLinuxCpuManager cpus;
    cpus.evaluate();
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(cpus.availCpusBArray().count(), online);
    StartdLinuxPCoreManager cores(&cpus);
    const SmtStateType state = cores.findSmtState();
    EXPECT_TRUE(state == SMT_DISABLED || state == SMT_ENABLED || state == SMT_NOT_SUPPORT);
}

}  // namespace
