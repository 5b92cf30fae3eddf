// The node's processor records are the library's: once the factories are
// installed the library makes the node's kinds, and what a node module or
// core holds is what its record carries on the wire.

#include <gtest/gtest.h>

#include "host/StartdLinuxCpuAffinity.h"
#include "model/CpuManager.h"
#include "record/Element.h"
#include "stream/NetStream.h"

namespace {

class ProcessorFactories : public ::testing::Test {
protected:
    void TearDown() override {
        CpuManager::registerAlloc(nullptr);
        McmManager::registerAlloc(nullptr);
        PCoreManager::registerAlloc(nullptr);
        QwMcm::registerAlloc(nullptr);
        QwPCore::registerAlloc(nullptr);
    }
};

template <class Node, class Record>
bool made_as_node_kind(Record* (*allocate)()) {
    Record* r = allocate();
    const bool node_kind = dynamic_cast<Node*>(r) != nullptr;
    delete r;
    return node_kind;
}

TEST_F(ProcessorFactories, LibraryMakesTheNodeKindsOnceInstalled) {
    EXPECT_FALSE((made_as_node_kind<StartdLinuxCpuManager, CpuManager>(&CpuManager::allocate)));
    install_processor_factories();
    EXPECT_TRUE((made_as_node_kind<StartdLinuxCpuManager, CpuManager>(&CpuManager::allocate)));
    EXPECT_TRUE((made_as_node_kind<StartdLinuxMcmManager, McmManager>(&McmManager::allocate)));
    EXPECT_TRUE((made_as_node_kind<StartdLinuxPCoreManager, PCoreManager>(&PCoreManager::allocate)));
    EXPECT_TRUE((made_as_node_kind<StartdLinuxMcm, QwMcm>(&QwMcm::allocate)));
    EXPECT_TRUE((made_as_node_kind<StartdLinuxPCore, QwPCore>(&QwPCore::allocate)));

    // A decoder making a module from its type code makes the node's kind.
    Context* decoded = Context::allocate_context(QW_MCM);
    EXPECT_NE(dynamic_cast<StartdLinuxMcm*>(decoded), nullptr);
    delete decoded;
}

// A node module routed as a record arrives with its id and processors.
TEST_F(ProcessorFactories, NodeModuleTravelsAsItsRecord) {
    StartdLinuxMcm* mcm = new StartdLinuxMcm(3, nullptr);
    mcm->get_ref(nullptr);
    BitArray cpus;
    cpus.set(1);
    cpus.set(5);
    QwMcm& record = *mcm;
    record.cpus = cpus;
    EXPECT_EQ(mcm->mcmId(), 3);
    EXPECT_EQ(mcm->physicalId(), -1);
    EXPECT_TRUE(mcm->cpus() == cpus);

    QwStream* ends[2];
    ASSERT_EQ(QwStream::stream_pair(ends), 0);
    ends[0]->encode();
    ASSERT_TRUE(mcm->route(*ends[0]));
    ASSERT_TRUE(ends[0]->endofrecord(1));
    ends[1]->decode();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(*ends[1], e));
    QwMcm* got = dynamic_cast<QwMcm*>(e);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->mcm_id, 3);
    EXPECT_TRUE(got->cpus == cpus);
    Element::discard(e);
    mcm->rel_ref(nullptr);
    delete ends[0];
    delete ends[1];
}

}  // namespace
