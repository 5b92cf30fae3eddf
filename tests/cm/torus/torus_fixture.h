// A torus machine of the stand-in control system in a scratch directory,
// loaded through the bridge as the central manager loads it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "torus/cmVxManager.h"

class TorusMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qw-torus-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("QW_VX_BRIDGE_LIBRARY", QW_VXBRIDGE_PATH, 1);
        describe("machine 4 4 8\n");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
        unsetenv("VXCTL_MACHINE");
    }
    // Writes the machine description and points the bridge at it.
    void describe(const std::string& text) {
        path_ = dir_ + "/machine";
        std::ofstream(path_) << text;
        setenv("VXCTL_MACHINE", path_.c_str(), 1);
    }
    // Runs vxctl on the machine; its exit code.
    int vxctl(const std::string& args) {
        std::string cmd = std::string(QW_VXCTL_PATH) + " -m '" + path_ + "' " + args + " >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    // Adds a partition of the BPs to the control system (not booted).
    void add_partition(const char* id, std::initializer_list<const char*> bps) {
        ASSERT_EQ(VxManager::initializeVx(nullptr), 0);
        rm_partition* p = nullptr;
        ASSERT_EQ(VxManager::rm_new_partition_p(&p), 0);
        ASSERT_EQ(VxManager::rm_set_data_p(p, RM_PartitionID, &id), 0);
        bool first = true;
        for (const char* b : bps) {
            rm_BP* bp = nullptr;
            ASSERT_EQ(VxManager::rm_new_BP_p(&bp), 0);
            ASSERT_EQ(VxManager::rm_set_data_p(bp, RM_BPID, &b), 0);
            ASSERT_EQ(VxManager::rm_set_data_p(p, first ? RM_PartitionFirstBP : RM_PartitionNextBP, &bp), 0);
            VxManager::rm_free_BP_p(bp);
            first = false;
        }
        ASSERT_EQ(VxManager::rm_add_partition_p(p), 0);
        VxManager::rm_free_partition_p(p);
    }
    // A new scheduling machine loaded with the mode; the load's result in rc.
    std::unique_ptr<cmVxMachine> load(int mode, int& rc) {
        auto m = std::make_unique<cmVxMachine>();
        rc = manager_.loadResources(m.get(), mode);
        return m;
    }

    std::string dir_;
    std::string path_;
    cmVxManager manager_;
};
