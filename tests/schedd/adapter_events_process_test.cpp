// A switch adapter of a node going down, as its stand-in says, reaches the
// central manager through the node's subscription to the cluster services'
// adapter events, and a step that needs the adapter is not placed on the
// node until the adapter is up again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::Road;
using qwtest::this_host;

std::string left(const std::string& job, const char* how) { return "Job " + job + " has left the queue (" + how + ")."; }

// One node whose switch adapter sw0 (on lo) is served by the stand-ins.
Road::Options switch_node(std::string& state_file) {
    Road::Options o;
    o.machine_extra = "\tadapter_stanzas = sw0\n";
    o.admin_extra = "sw0: type = adapter\n\tadapter_name = lo\n\tnetwork_type = switch\n\tswx_type = standin\n";
    o.config_extra = "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_ADAPTER\nSTARTD_DEBUG = D_ADAPTER D_FULLDEBUG\n";
    o.before_daemons = [&state_file](const qwtest::ScratchTree& t) {
        ::mkdir(t.path("switch").c_str(), 0755);
        t.write("switch/lo.windows", "0 free\n1 free\n");
        state_file = t.path("switch/lo.state");
        // What the node daemons find: the two stand-ins and the switch's
        // windows.
        ::setenv("QW_CSVK_LIBDIR", QW_CSVK_LIBDIR, 1);
        ::setenv("QW_SWITCH_LIBDIR", QW_SWITCH_LIBDIR, 1);
        ::setenv("QW_SWITCH_WINDOWS_DIR", t.path("switch").c_str(), 1);
    };
    o.after_daemons = [](const qwtest::ScratchTree&) {
        for (const char* v : {"QW_CSVK_LIBDIR", "QW_SWITCH_LIBDIR", "QW_SWITCH_WINDOWS_DIR"}) ::unsetenv(v);
    };
    return o;
}

}  // namespace

TEST(AdapterEvents, ASwitchAdapterGoingDownKeepsStepsThatNeedItOffItsNode) {
    std::string state_file;
    const Road::Options o = switch_node(state_file);
    Road road(o);
    const std::string host = this_host();
    road.wait_startd("Thread to subscribe to hmn for dynamic adapter characteristics is active.");
    // The node reports its switch adapter under a manager, which the
    // central manager links to the adapter of its list.
    road.wait_cm("Adapter manager switch_manager on " + host + " manages 1 switch adapters.");
    auto switch_job = [&](const std::string& name) {
        return road.submit(name, "# @ executable = /bin/true\n# @ initialdir = " + road.tree().path("work") +
                                     "\n# @ network.MPI = switch, shared, ip\n# @ class = small\n# @ queue\n");
    };

    // Up, the adapter serves the step.
    const std::string first = switch_job("first.cmd");
    ASSERT_FALSE(first.empty());
    road.wait_schedd(left(first, "Completed"));

    // A change of the adapter's windows is an adapter change: the node
    // re-reads its adapters for it.
    road.tree().write("switch/lo.windows", "0 free\n1 free\n2 free\n");
    road.wait_startd("Processing persistent HMN adapter changes on this OSI.");
    road.wait_startd("Preparing to dynamic reconfig for adapter changes for");
    road.wait_startd("Switch adapter lo has 3 windows");

    // So is a change of the share of its windows that reach the network;
    // the central manager notices it.
    road.tree().write("switch/lo.windows", "connectivity 0.25\n0 free\n1 free\n2 free\n");
    road.wait_startd("Switch adapter lo has 3 windows, 3 of them free, connectivity 0.250000");
    road.wait_cm("Adapter window connectivity of lo on " + host + " has changed from 1.000000 to 0.250000");

    std::ofstream(state_file) << "down\n";
    road.wait_startd("HMN detected an OpState change on this OSI");
    road.wait_startd("Adapter lo on " + host + " is down.");
    road.wait_cm("Adapter lo on " + host + " is now down");
    const std::string second = switch_job("second.cmd");
    ASSERT_FALSE(second.empty());
    // Cycles go by without the step.
    const std::string cm =
        road.wait_cm(second + ".0: adapters on machine " + host + " cannot service adapter requirements", 3);
    EXPECT_EQ(cm.find("QW: Step " + second + ".0: Running from Schedd"), std::string::npos) << "placed while down";

    std::ofstream(state_file) << "up\n";
    road.wait_startd("Adapter lo on " + host + " is up.");
    road.wait_schedd(left(second, "Completed"));
}

// The adapter manager is listed as an aggregate adapter: qwstatus -a shows
// the switch adapters under it after its own line, and -l takes the fabric
// connectivity from the switch adapters it lists.
TEST(AdapterEvents, StatusListsTheSwitchAdaptersUnderTheirManager) {
    std::string state_file;
    Road road(switch_node(state_file));
    const std::string host = this_host();
    road.wait_cm("Adapter manager switch_manager on " + host + " manages 1 switch adapters.");
    const std::string config = road.tree().path("Qwrt_config");
    const std::string dir = road.tree().path("work");
    const std::string sw0 = "lo(switch,,127.0.0.1,255.0.0.0)";
    const std::string expected = "===============================================================================\n" +
                                 host + "\n" + sw0 + "\nswitch_manager(switch,,,)\n" + sw0 + "\n\n";
    qwtest::CommandResult r;
    const bool listed = qwtest::poll_until(
        [&] {
            r = qwtest::run_command(QW_STATUS_PATH, {"-a"}, config, dir);
            return r.out == expected;
        },
        60000, 250);
    EXPECT_TRUE(listed) << r.out << r.err;
    EXPECT_EQ(r.code, 0);

    r = qwtest::run_command(QW_STATUS_PATH, {"-l", host}, config, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    for (const std::string& line : {"Adapter             = " + sw0 + " switch_manager(switch,,,)\n",
                                   std::string("FabricConnectivity  = 0:1\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}
