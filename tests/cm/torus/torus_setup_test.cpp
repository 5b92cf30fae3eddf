// The central manager's torus set-up: made once per state, bound together,
// and loading the bridge (or not) without stopping the daemon.
#include "state/cmState.h"
#include "torus/TorusSetup.h"
#include "torus/cmVxPartitionManager.h"
#include "torus_fixture.h"
#include "../../support/TestRecordEnv.h"

namespace {

using TorusSetupTest = TorusMachineTest;

TEST_F(TorusSetupTest, MakesTheTorusRecordsOnceAndLoadsTheBridge) {
    VxManager::unloadBridge();
    cmState st{record_env()};
    ASSERT_TRUE(setup_torus_support(st));
    ASSERT_NE(st.vx_manager, nullptr);
    ASSERT_NE(st.vx_machine, nullptr);
    ASSERT_NE(st.vx_query_machine, nullptr);
    ASSERT_NE(st.vx_part_manager, nullptr);
    auto* scheduling = static_cast<cmVxMachine*>(st.vx_machine);
    auto* registry = static_cast<cmVxPartitionManager*>(st.vx_part_manager);
    EXPECT_EQ(registry->machine, scheduling);
    EXPECT_EQ(scheduling->registryPartitions->size(), 0u);
    EXPECT_GT(scheduling->machineId.length(), 0);
    EXPECT_EQ(static_cast<cmVxMachine*>(st.vx_query_machine)->machineId, scheduling->machineId);
    EXPECT_EQ(st.vx_part_manager->partitionState(string("NONE")), -1);

    void* first = st.vx_manager;
    EXPECT_TRUE(setup_torus_support(st));
    EXPECT_EQ(st.vx_manager, first);
}

TEST_F(TorusSetupTest, ABridgeThatDoesNotLoadLeavesTheSupportInactive) {
    VxManager::unloadBridge();
    setenv("QW_VX_BRIDGE_LIBRARY", (dir_ + "/no-such-bridge.so").c_str(), 1);
    cmState st{record_env()};
    EXPECT_FALSE(setup_torus_support(st));
    EXPECT_NE(st.vx_part_manager, nullptr);
    // The clean-up of a registry without a bridge reads nothing and fails softly.
    st.vx_part_manager->garbageCollector();
    EXPECT_EQ(static_cast<cmVxPartitionManager*>(st.vx_part_manager)->loadPartitions(), VxManager::VX_FAIL);
    setenv("QW_VX_BRIDGE_LIBRARY", QW_VXBRIDGE_PATH, 1);
}

}  // namespace
