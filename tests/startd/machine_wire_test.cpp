// The node's record attributes on the wire: the adapters, the run policy and
// the processor managers leave the node as the library's records and decode
// into the library's machine record the way the central manager decodes
// them (QwMachine::decode_peer_record).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "steps/StartdMachine.h"
#include "model/Adapter.h"
#include "model/CpuManager.h"
#include "model/ModelRecord.h"
#include "model/Runpolicy.h"
#include "record/ContextList.h"
#include "stream/NetStream.h"

namespace fs = std::filesystem;

namespace {

// Sends a node's record through a stream pair and checks what the library's machine record holds
// at the other end. A test fills a StartdMachine; Receiver then has it written, either as a
// machine update or routed under a flag, and decodes it under the matching flag. Receiver keeps
// its machine between calls, so a second send shows whether decoding replaces or adds to what is
// already there. Writing is finished before reading starts, all in one thread.
struct StreamPair {
    QwStream* ends[2] = {nullptr, nullptr};
    StreamPair() { EXPECT_EQ(QwStream::stream_pair(ends), 0); }
    ~StreamPair() {
        delete ends[0];
        delete ends[1];
    }
};

// The central manager's side: a library machine record of the node's name.
struct Receiver {
    QwMachine machine;
    Receiver() { machine.init(string("node1")); }

    // Decodes what the node wrote on p.ends[0] under the given route flag.
    int take(StreamPair& p, uint32_t route_flag) {
        // The flag is set by hand on the reading end and has to match the way the node wrote,
        // since decode_peer_record() is given nothing but the stream.
        QwStream& in = *p.ends[1];
        in.decode();
        in.set_route_flag(route_flag);
        int ok = machine.decode_peer_record(in);
        // The rest of the record is skipped whether or not the decode succeeded; the result was
        // saved before and is not affected.
        in.skiprecord();
        return ok;
    }
    // One machine update of node.
    int update_from(StartdMachine& node) {
        // A new pair for each update, so no bytes of an earlier one can stand in front of it.
        StreamPair p;
        EXPECT_EQ(buffer_machine_update(node, *p.ends[0], nullptr), 1);
        return take(p, MACHINE_UPDATE_ROUTE_FLAG);
    }
    // The node routed under another route flag (the adapter report, or any
    // other routing, which carries the whole record).
    int routed_from(StartdMachine& node, uint32_t route_flag) {
        StreamPair p;
        QwStream& out = *p.ends[0];
        out.encode();
        out.set_route_flag(route_flag);
        Element* self = &node;
        EXPECT_EQ(self->route(out), 1);
        // The end of the record is marked here, apart from route(), and take() relies on it when
        // it skips what is left.
        EXPECT_EQ(out.endofrecord(1), 1);
        return take(p, route_flag);
    }
};

// Keeps the order of the list, so that a comparison of names covers the order as well. A null
// cursor starts at the first adapter, and next() returns null after the last.
std::vector<std::string> adapter_names(QwMachine& m) {
    std::vector<std::string> names;
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = m.adapter_list().list().next(cursor)) names.push_back(a->adapterName().chars());
    return names;
}

// Leaves op_state and windowCount() untouched: the adapter test counts on their initial values,
// ADAPTER_UP and -1, for eth0.
QwAdapter* make_adapter(const char* name, const char* address, int64_t network) {
    auto* a = new QwAdapter;
    a->init(string(name));
    a->interface_name = name;
    a->interface_address = address;
    a->network_type = "ethernet";
    a->network_id = network;
    a->logical_id = 3;
    return a;
}

TEST(MachineWire, RunPolicyTravelsAsTheLibraryRecord) {
    StartdMachine node(string("node1"));
    // The values are the class name, its state flags and its maximum of starters. At the receiver
    // the flags are found in state and the maximum in max_starters.
    node.run_classes() = {{string("small"), 0, 2}, {string("large"), QwRunclass::DRAINED, 1}};
    node.setCurrentRunpolicy(3, 1);
    node.set_cpus(8);
    node.set_rset_support_type(1);

    Receiver cm;
    ASSERT_EQ(cm.update_from(node), 1);
    QwRunpolicy* policy = cm.machine.getCurrentRunpolicy();
    // Stops the test on null, because the lines below go through the pointer.
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->max_starters, 3);
    EXPECT_EQ(policy->starters_inuse, 1);
    ASSERT_EQ(policy->runclass_list().count(), 2);
    UiList<QwRunclass>::cursor_t cursor = nullptr;
    QwRunclass* first = policy->runclass_list().list().next(cursor);
    QwRunclass* second = policy->runclass_list().list().next(cursor);
    EXPECT_STREQ(first->class_name.chars(), "small") << "the classes keep the node's order";
    EXPECT_EQ(first->max_starters, 2);
    EXPECT_EQ(first->state, 0);
    EXPECT_STREQ(second->class_name.chars(), "large");
    EXPECT_EQ(second->max_starters, 1);
    EXPECT_EQ(second->state & QwRunclass::DRAINED, QwRunclass::DRAINED);
    // The plain attributes of the same update.
    EXPECT_EQ(cm.machine.cpus, 8);
    EXPECT_EQ(cm.machine.rset_support, 1) << "25157 is the RSet support value";
    EXPECT_STREQ(cm.machine.level_text.chars(), StartdMachine::releaseText());

    // A later update replaces the classes; it does not add to them.
    Vector<string> large;
    large.insert(string("large"));
    // Resuming clears the drained flag of large, and the next line removes the class altogether,
    // so the second update describes small alone.
    node.resume_class(large);
    node.run_classes().pop_back();
    ASSERT_EQ(cm.update_from(node), 1);
    // The receiver fills the policy object it already has, so the pointer taken after the first
    // update can still be used below.
    ASSERT_EQ(policy, cm.machine.getCurrentRunpolicy()) << "decoded in place";
    ASSERT_EQ(policy->runclass_list().count(), 1);
    EXPECT_NE(policy->find_runclass(string("small")), nullptr);
    EXPECT_EQ(policy->find_runclass(string("large")), nullptr);
}

TEST(MachineWire, AdaptersTravelInTheReportAndTheUpdate) {
    StartdMachine node(string("node1"));
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    node.adapter_list().insert_last(make_adapter("eth0", "10.0.0.5", 7), cursor);
    // ib0 differs from eth0 in state and window count, so a value lost on the way would show up as
    // the default instead.
    QwAdapter* ib = make_adapter("ib0", "10.1.0.5", 9);
    ib->op_state = QwAdapter::ADAPTER_DOWN;
    ib->windowCount(16);
    node.adapter_list().insert_last(ib, cursor);

    for (uint32_t flag : {ADAPTER_REPORT_ROUTE_FLAG, MACHINE_UPDATE_ROUTE_FLAG}) {
        SCOPED_TRACE(flag);
        // A fresh receiver for each flag, so that adapters decoded in the first pass cannot
        // satisfy the checks of the second.
        Receiver cm;
        const int ok = flag == ADAPTER_REPORT_ROUTE_FLAG ? cm.routed_from(node, flag) : cm.update_from(node);
        ASSERT_EQ(ok, 1);
        ASSERT_EQ(adapter_names(cm.machine), (std::vector<std::string>{"eth0", "ib0"}));
        UiList<QwAdapter>::cursor_t at = nullptr;
        QwAdapter* eth = cm.machine.adapter_list().list().next(at);
        EXPECT_STREQ(eth->interface_address.chars(), "10.0.0.5");
        EXPECT_STREQ(eth->network_type.chars(), "ethernet");
        EXPECT_EQ(eth->network_id, 7);
        EXPECT_EQ(eth->logical_id, 3);
        EXPECT_EQ(eth->op_state, QwAdapter::ADAPTER_UP);
        EXPECT_EQ(eth->windowCount(), -1) << "no window limit";
        QwAdapter* ib_seen = cm.machine.adapter_list().list().next(at);
        EXPECT_EQ(ib_seen->op_state, QwAdapter::ADAPTER_DOWN) << "a link that is down stays down at the receiver";
        EXPECT_FALSE(ib_seen->isReady());
        EXPECT_EQ(ib_seen->windowCount(), 16);
        if (flag == ADAPTER_REPORT_ROUTE_FLAG) {
            EXPECT_EQ(cm.machine.cpus, 0) << "the report carries the adapters alone";
            EXPECT_EQ(cm.machine.peekCpuManager(), nullptr);
        }
    }

    // An adapter that left the node leaves the receiver's list with the
    // next report.
    Receiver cm;
    ASSERT_EQ(cm.routed_from(node, ADAPTER_REPORT_ROUTE_FLAG), 1);
    // This takes eth0, the first one inserted, off the node's list; the reference is then dropped
    // by hand with rel_ref().
    QwAdapter* gone = node.adapter_list().list().delete_first();
    gone->rel_ref("test");
    // Sent to the same receiver, which still holds eth0 and ib0 from the report before; a new one
    // could not show that an adapter was removed.
    ASSERT_EQ(cm.routed_from(node, ADAPTER_REPORT_ROUTE_FLAG), 1);
    EXPECT_EQ(adapter_names(cm.machine), (std::vector<std::string>{"ib0"}));
}

TEST(MachineWire, ProcessorManagersTravelAsTheLibraryRecords) {
    StartdMachine node(string("node1"));
    TopologyRoot root;
    root.root = (fs::path(QW_STARTD_FIXTURES) / "two_sockets").string().c_str();
    // The managers take the topology from this fixture tree and not from the machine the test runs
    // on, so the root has to be set before they evaluate.
    node.setTopologyRoot(root);
    ASSERT_TRUE(node.cpuManager().evaluate());
    node.mcmManager().evaluate();
    node.pcoreManager().evaluate();
    // With empty lists the loops below would compare nothing and still pass.
    ASSERT_FALSE(node.mcmManager().mcms().empty());
    ASSERT_FALSE(node.pcoreManager().pcores().empty());
    // An update carries the specifications whose change bits are set. These are marked explicitly
    // so that the processor managers go out along with the fixed set.
    for (int spec : {25155, 25156, 25164}) node.setChangebit(static_cast<QW_Specification>(spec));

    Receiver cm;
    ASSERT_EQ(cm.update_from(node), 1);
    ASSERT_NE(cm.machine.peekCpuManager(), nullptr);
    // Compared as text, so that a failure prints the processors of both sides.
    EXPECT_EQ(bit_set_text(cm.machine.peekCpuManager()->availCpusBArray()),
              bit_set_text(node.cpuManager().availCpusBArray()));

    McmManager* mcms = cm.machine.peekMcmManager();
    ASSERT_NE(mcms, nullptr);
    // The counts have to agree first: the loop walks both lists in step and uses what next()
    // returns without a null check.
    ASSERT_EQ(static_cast<size_t>(mcms->mcm_list().count()), node.mcmManager().mcms().size());
    UiList<QwMcm>::cursor_t mc = nullptr;
    for (const StartdLinuxMcm* want : node.mcmManager().mcms()) {
        QwMcm* got = mcms->mcm_list().list().next(mc);
        EXPECT_EQ(got->mcm_id, want->mcmId());
        EXPECT_EQ(got->physical_id, want->physicalId());
        EXPECT_EQ(bit_set_text(got->cpus), bit_set_text(want->cpus()));
    }

    PCoreManager* cores = cm.machine.peekPCoreManager();
    ASSERT_NE(cores, nullptr);
    ASSERT_EQ(static_cast<size_t>(cores->pcore_list().count()), node.pcoreManager().pcores().size());
    UiList<QwPCore>::cursor_t pc = nullptr;
    // Cores are matched by position, so this also requires the receiver to keep the node's order.
    for (const StartdLinuxPCore* want : node.pcoreManager().pcores()) {
        QwPCore* got = cores->pcore_list().list().next(pc);
        EXPECT_EQ(got->core_id, want->coreId());
        EXPECT_EQ(bit_set_text(got->cpus), bit_set_text(want->cpus()));
    }

    // Any other routing carries the whole record, and it decodes too.
    Receiver whole;
    // Decoded into a receiver of its own, so the core manager checked below comes from this
    // routing and not from the update above.
    ASSERT_EQ(whole.routed_from(node, 0), 1);
    ASSERT_NE(whole.machine.peekPCoreManager(), nullptr);
    EXPECT_EQ(static_cast<size_t>(whole.machine.peekPCoreManager()->pcore_list().count()),
              node.pcoreManager().pcores().size());
}

}  // namespace
