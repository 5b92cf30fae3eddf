// Process tests of qwstatus's torus listings: the real central manager with
// torus support on, over the stand-in control system, asked by the real
// qwstatus -b, -b -l, -B and -P; and the refusals a user sees.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "NegotiatorCluster.h"
#include "SchedPeer.h"
#include "vx/VxManager.h"

namespace {

using qwtest::CommandResult;
using qwtest::count_of;

const char* const kAdmin = "localhost: type = machine\nalice: type = user\n";

class TorusCluster : public qwtest::NegotiatorCluster {
public:
    explicit TorusCluster(const std::string& extra)
        : NegotiatorCluster(kAdmin, "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDULER_TYPE = 0\nQWRT_ADMIN = root\n" + extra,
                            options()) {}
    CommandResult status(const std::vector<std::string>& args) {
        return qwtest::run_command(QW_STATUS_PATH, args, tree().path("Qwrt_config"), tree().path("execute"), -1);
    }
    bool log_shows(const std::string& needle) {
        return qwtest::log_shows(tree().path("log/NegotiatorLog"), needle, 1, 60000, &daemon());
    }

private:
    static Options options() {
        Options o;
        o.name = "qw_torus_status_test";
        return o;
    }
};

// The stand-in's machine in a scratch directory, named to the central
// manager (which inherits the environment) and to this process.
class StandIn {
public:
    explicit StandIn(const char* bridge) {
        char tmpl[] = "/tmp/qw-torus-status-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string path = dir_ + "/machine";
        std::ofstream(path) << "machine 2 2 4\nbp_size 8 8 8\nnode_cards 4\nio_nodes 1\nmemory 512\n";
        setenv("QW_VX_BRIDGE_LIBRARY", bridge, 1);
        setenv("VXCTL_MACHINE", path.c_str(), 1);
    }
    ~StandIn() {
        unsetenv("VXCTL_MACHINE");
        unsetenv("QW_VX_BRIDGE_LIBRARY");
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }

private:
    std::string dir_;
};

// A partition of one BP written to the control system and booted.
void boot_partition(const char* id, const char* bp_id) {
    ASSERT_EQ(VxManager::initializeVx(nullptr), 0);
    rm_partition* p = nullptr;
    ASSERT_EQ(VxManager::rm_new_partition_p(&p), 0);
    ASSERT_EQ(VxManager::rm_set_data_p(p, RM_PartitionID, &id), 0);
    rm_BP* bp = nullptr;
    ASSERT_EQ(VxManager::rm_new_BP_p(&bp), 0);
    ASSERT_EQ(VxManager::rm_set_data_p(bp, RM_BPID, &bp_id), 0);
    ASSERT_EQ(VxManager::rm_set_data_p(p, RM_PartitionFirstBP, &bp), 0);
    VxManager::rm_free_BP_p(bp);
    ASSERT_EQ(VxManager::rm_add_partition_p(p), 0);
    VxManager::rm_free_partition_p(p);
    ASSERT_EQ(VxManager::pm_create_partition_p(id), 0);
}

}  // namespace

// The whole machine, its geometry, a chosen set of BPs (and all of them
// again after), and the partitions before and after one is booted.
TEST(TorusStatusProcess, ListingsShowTheStandInMachineAndItsPartition) {
    StandIn machine(QW_VXBRIDGE_PATH);
    TorusCluster c("VEXMESH_SUPPORT = true\n");

    CommandResult r = c.status({"-b"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Name         Base Partitions c-nodes    InQ Run\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Vexmesh      2x2x4           16x16x32     0   0\n"), std::string::npos) << r.out;

    r = c.status({"-P", "all"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("qwstatus: There is currently no partition status to report.\n"), std::string::npos)
        << r.out;

    // A torus step in the queue is counted in InQ.
    SchedPeer::StepSpec step = qwtest::peer_step("localhost.1.0", 3600);
    step.mode = 4;
    auto j = qwtest::peer_job("localhost.1", {step});
    ASSERT_EQ(c.peer->send_jobs({j}), 1);
    ASSERT_TRUE(c.log_shows("Step localhost.1.0 added to global_steppath."));
    r = c.status({"-b"});
    EXPECT_NE(r.out.find("Vexmesh      2x2x4           16x16x32     1   0\n"), std::string::npos) << r.out;

    boot_partition("P1", "R000");
    r = c.status({"-b", "-l"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\tTotal Vexmesh Base Partitions  16\n\tTotal Vexmesh Compute Nodes    8192\n"),
              std::string::npos)
        << r.out;
    EXPECT_LT(r.out.find("Z = 3\n"), r.out.find("Z = 0\n")) << r.out;
    EXPECT_NE(r.out.find("|          P1|"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t-- list of switches --\nSwitch ID: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t-- list of wires --\nWire Id: "), std::string::npos) << r.out;

    r = c.status({"-B", "R000", "R001"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "Base Partition Id: "), 2) << r.out;
    EXPECT_NE(r.out.find("Base Partition Id: R000\n  Base Partition State: UP\n  Location: (0,0,0)\n"
                         "  C-node Memory: 512 mb\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Partition=P1\n"), std::string::npos) << r.out;
    r = c.status({"-B", "ALL"});
    EXPECT_EQ(count_of(r.out, "Base Partition Id: "), 16) << r.out;

    r = c.status({"-P", "all"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Partition Id: P1\n  Partition State: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Base Partition List: R000 \n"), std::string::npos) << r.out;
    r = c.status({"-P", "P1"});
    EXPECT_NE(r.out.find("Partition Id: P1\n"), std::string::npos) << r.out;
}

// Torus support on but the control system's bridge missing: the central
// manager has no machine to give; a central manager that is gone cannot
// be asked.
TEST(TorusStatusProcess, InactiveTorusAndUnreachableCentralManager) {
    StandIn machine("/nonexistent/libvxbridge.so");
    TorusCluster c("VEXMESH_SUPPORT = true\n");
    ASSERT_TRUE(c.log_shows("the torus support is not active"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-b"}, {"-b", "-l"}, {"-B", "all"}, {"-P", "all"}}) {
        const CommandResult r = c.status(args);
        EXPECT_EQ(r.code, 0) << args[0] << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "qwstatus: There is currently no machine status to report.\n") << args[0];
    }
    EXPECT_TRUE(c.log_shows("virtual void QueryVexmesh::do_command(): Vexmesh is not enabled or is not active"));

    c.daemon().stop();
    const CommandResult r = c.status({"-b"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("qwstatus: 2512-301 An error occurred while receiving data from the Qwrt_negotiator daemon "
                         "on host "),
              std::string::npos)
        << r.out;
}
