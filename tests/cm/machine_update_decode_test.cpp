// The node daemon's machine record as the central manager decodes it: the
// adapters, the run policy and the processor managers arrive as the
// library's records and are decoded in place; a record that is malformed,
// cut short or names another machine is refused with one log line and
// never brings the daemon down.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "state/cmState.h"
#include "model/cmMachine.h"
#include "log/LogCapture.h"
#include "model/Adapter.h"
#include "model/CpuManager.h"
#include "model/ModelRecord.h"
#include "model/Runpolicy.h"
#include "../unit/model/machine_test_util.h"
#include "record/ContextList.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../support/TestRecordEnv.h"

namespace {

using machine_test::Bytes;
using machine_test::MemStream;
using machine_test::Wire;

// Bytes of a machine record begun by hand: its type code.
Wire machine_record() { return Wire().i(QW_MACHINE); }

// Used for both the sender's record and the receiving machine. They must agree, since a record
// that names another machine is refused.
constexpr const char* kNode = "wire-node";

// The node's machine as the library encodes it: every attribute, the name
// first, with a run policy of two classes, one adapter and the three
// processor managers.
Bytes node_record() {
    QwMachine node;
    node.init(string(kNode));
    node.cpus = 4;
    node.real_memory = 2048;
    node.level_text = "5.1.0.0";
    // This is the node's own policy, so what is set through the pointer travels with the node when
    // it is encoded.
    QwRunpolicy* policy = node.getCurrentRunpolicy();
    policy->max_starters = 3;
    policy->starters_inuse = 1;
    UiList<QwRunclass>::cursor_t rc = nullptr;
    policy->runclass_list().insert_last(new QwRunclass("small", 2), rc);
    auto* large = new QwRunclass("large", 1);
    large->state = QwRunclass::DRAINED;
    large->starter_inuse = 1;
    policy->runclass_list().insert_last(large, rc);
    auto* eth = new QwAdapter;
    eth->init(string("eth0"));
    eth->interface_address = "10.0.0.5";
    UiList<QwAdapter>::cursor_t ac = nullptr;
    node.adapter_list().insert_last(eth, ac);
    BitArray cpus;
    // One bit set serves the CPU manager, the mcm and the core. Its text, 1101, is what the decode
    // test reads back from the CPU manager.
    EXPECT_EQ(bit_set_from_text(string("1101"), cpus), 1);
    node.getCpuManager()->setAvailCpusBArray(cpus);
    auto* mcm = new QwMcm;
    // The two numbers differ on purpose of the check: reading back 5 as the physical_id cannot be
    // a mix-up with mcm_id.
    mcm->mcm_id = 0;
    mcm->physical_id = 5;
    mcm->cpus = cpus;
    UiList<QwMcm>::cursor_t mc = nullptr;
    node.getMcmManager()->mcm_list().insert_last(mcm, mc);
    auto* core = new QwPCore;
    core->core_id = 1;
    core->cpus = cpus;
    UiList<QwPCore>::cursor_t pc = nullptr;
    node.getPCoreManager()->pcore_list().insert_last(core, pc);

    MemStream out;
    Element* self = &node;
    EXPECT_EQ(self->route(out.stream), 1);
    return out.memory.bytes();
}

class MachineUpdateDecode : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = new cmMachine(record_env());
        machine_->init(string(kNode));
        machine_->get_ref("test");
    }
    void TearDown() override { machine_->rel_ref("test"); }

    // Each call wraps the bytes in a new stream, so reading starts at the first byte whatever an
    // earlier call left unread. The result is 1 for an accepted record and 0 for a refused one.
    int decode(const Bytes& bytes) {
        MemStream in(bytes);
        return machine_->decode_update(in.stream);
    }

    // One machine serves all decodes of a test, so what one record leaves behind is what the next
    // one meets.
    cmMachine* machine_ = nullptr;
};

TEST_F(MachineUpdateDecode, RecordAttributesDecodeInPlace) {
    const Bytes record = node_record();
    ASSERT_EQ(decode(record), 1);
    EXPECT_EQ(machine_->cpus, 4);
    EXPECT_EQ(machine_->real_memory, 2048);

    QwRunpolicy* policy = machine_->getCurrentRunpolicy();
    EXPECT_EQ(policy->max_starters, 3);
    EXPECT_EQ(policy->starters_inuse, 1);
    ASSERT_EQ(policy->runclass_list().count(), 2);
    QwRunclass* large = policy->find_runclass(string("large"));
    // An ASSERT and not an EXPECT, because the checks below read through the pointer and a null
    // must end the test here.
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->max_starters, 1);
    EXPECT_EQ(large->state, QwRunclass::DRAINED);
    EXPECT_EQ(large->starter_inuse, 1);

    ASSERT_EQ(machine_->adapter_list().count(), 1);
    UiList<QwAdapter>::cursor_t ac = nullptr;
    QwAdapter* eth = machine_->adapter_list().list().next(ac);
    EXPECT_STREQ(eth->adapterName().chars(), "eth0");
    EXPECT_STREQ(eth->interface_address.chars(), "10.0.0.5");

    ASSERT_NE(machine_->peekCpuManager(), nullptr);
    EXPECT_STREQ(bit_set_text(machine_->peekCpuManager()->availCpusBArray()).chars(), "1101");
    ASSERT_EQ(machine_->getMcmManager()->mcm_list().count(), 1);
    UiList<QwMcm>::cursor_t mc = nullptr;
    EXPECT_EQ(machine_->getMcmManager()->mcm_list().list().next(mc)->physical_id, 5);
    ASSERT_EQ(machine_->getPCoreManager()->pcore_list().count(), 1);
    UiList<QwPCore>::cursor_t pc = nullptr;
    EXPECT_EQ(machine_->getPCoreManager()->pcore_list().list().next(pc)->core_id, 1);

    // The same record again leaves one of everything: lists are replaced.
    ASSERT_EQ(decode(record), 1);
    // The equal pointers show that the second record went into the existing policy object. Its
    // list has 2 classes and not 2 + 2 = 4, because the new entries replace the old ones.
    EXPECT_EQ(policy, machine_->getCurrentRunpolicy());
    EXPECT_EQ(policy->runclass_list().count(), 2);
    EXPECT_EQ(machine_->adapter_list().count(), 1);
    EXPECT_EQ(machine_->getPCoreManager()->pcore_list().count(), 1);
}

TEST_F(MachineUpdateDecode, HostileRecordsAreRefusedWithOneLine) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* line;
    };
    // A record is its type code, then pairs of a specification and its value, then a 0. A record
    // nested as a value needs its own 0, which is why some rows end in two. Apart from the rows
    // about the beginning or the end of a record, each is complete and has one wrong element, so
    // the expected text can name it.
    const Case cases[] = {
        {"no bytes at all", Bytes{}, "ends before its type code"},
        {"an adapter record instead of a machine", Wire().i(QW_ADAPTER).i(0).b,
         "is not a machine record (type code 3)"},
        {"no end of record", machine_record().i(QW_MachineCpus).int_elem(4).b, "ends before its end of record"},
        {"another machine's name", machine_record().i(QW_MachineName).str_elem("other-node").i(0).b,
         "names machine other-node; the record is refused"},
        {"a name that is no text", machine_record().i(QW_MachineName).int_elem(7).i(0).b,
         "carries a name that cannot be decoded"},
        {"an unknown specification", machine_record().i(25002).int_elem(1).i(0).b, "(25002) that cannot be decoded"},
        {"an integer for a text", machine_record().i(QW_MachineArchitecture).int_elem(1).i(0).b,
         "MachineArchitecture (25006) that cannot be decoded"},
        {"a text for an integer", machine_record().i(QW_MachineCpus).str_elem("many").i(0).b,
         "MachineCpus (25010) that cannot be decoded"},
        {"the old short form of the run policy",
         machine_record().i(QW_MachineRunpolicy).i(QW_ARRAY).i(QW_INTEGER).i(2).i(5).i(2).i(0).i(0).b,
         "MachineRunpolicy (25034) that cannot be decoded"},
        {"an adapter record as the run policy", machine_record().i(QW_MachineRunpolicy).i(QW_ADAPTER).i(0).i(0).b,
         "MachineRunpolicy (25034) that cannot be decoded"},
        {"a run policy as the CPU manager", machine_record().i(QW_MachineCpuManager).i(QW_RUNPOLICY).i(0).i(0).b,
         "MachineCpuManager (25155) that cannot be decoded"},
        {"a run class's field in the run policy",
         machine_record().i(QW_MachineRunpolicy).i(QW_RUNPOLICY).i(QW_RunclassName).str_elem("x").i(0).i(0).b,
         "MachineRunpolicy (25034) that cannot be decoded"},
        {"texts for the pool list",
         machine_record().i(QW_MachinePoolList).i(QW_ARRAY).i(QW_STRING).i(1).i(5).text("p").i(0).b,
         "MachinePoolList (25056) that cannot be decoded"},
        {"a text longer than the input", machine_record().i(QW_MachineOpsys).i(QW_STRING).i(0x7fffffff).i(0).b,
         "MachineOpsys (25054) that cannot be decoded"},
        {"the scheduling daemon's job counts", machine_record().i(QW_MachineScheddTotalJobs).int_elem(3).i(0).b,
         "MachineScheddTotalJobs (25210), which it may not send"},
        {"a processor set that is not 0s and 1s",
         machine_record().i(QW_MachineCpuManager).i(QW_CPU_MANAGER).i(QW_CpuManagerAvailableCpus).str_elem("1x").i(0).i(0).b,
         "MachineCpuManager (25155) that cannot be decoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each row makes the count of 1 below mean one line for this record
        // alone. line is a fragment of that same message, which states the cause.
        LogCapture log;
        EXPECT_EQ(decode(c.bytes), 0);
        EXPECT_EQ(log.count("int QwMachine::decode_peer_record(QwStream&): The record from the daemon of wire-node"), 1)
            << log.text();
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        // A name taken over from a refused record would also change the wire-node prefix that the
        // following rows look for.
        EXPECT_STREQ(machine_->name().chars(), kNode) << "the machine keeps its name";
    }
}

TEST_F(MachineUpdateDecode, EveryCutOfAGoodRecordIsRefused) {
    const Bytes record = node_record();
    // Shows first that the whole record is accepted, so the refusals below come from the cut and
    // not from the content.
    ASSERT_EQ(decode(record), 1);
    LogCapture log;
    // n runs from 0, the empty record, to one byte short of the whole. That makes record.size()
    // refusals, the number of log lines expected after the loop.
    for (std::size_t n = 0; n < record.size(); ++n) {
        const Bytes cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_EQ(decode(cut), 0) << "cut after " << n << " of " << record.size() << " bytes";
    }
    EXPECT_EQ(log.count("The record from the daemon of wire-node"), static_cast<int>(record.size()))
        << "one line per refused record";
    // The whole record still decodes after all of that.
    EXPECT_EQ(decode(record), 1);
    // Some cuts end after the run policy has begun. The count is still 2, so nothing they left
    // adds to the list of the full record.
    EXPECT_EQ(machine_->getCurrentRunpolicy()->runclass_list().count(), 2);
}

TEST_F(MachineUpdateDecode, ARefusedUpdateLeavesTheNodeUnavailable) {
    // Saved before the new cmState is built and restored after it is deleted, as this fixture has
    // no process of its own.
    cmState* saved = cmState::thecm;
    cmState* process = new cmState(record_env());
    LogCapture log;
    // The wrong name stands ahead of the CPU count, so the decoder meets it first. The machine is
    // new and has 0 CPUs; had decoding gone on past the name, the last check would find 9.
    MemStream in(machine_record().i(QW_MachineName).str_elem("other-node").i(QW_MachineCpus).int_elem(9).i(0).b);
    EXPECT_EQ(machine_->startdInfo(*process, in.stream), 0);
    EXPECT_TRUE(log.contains("Cannot receive update info from startd at wire-node\n")) << log.text();
    EXPECT_FALSE(machine_->flag(cmMachine::STARTD_AVAIL));
    EXPECT_EQ(machine_->cpus, 0) << "nothing after the refusal is applied";
    delete process;
    cmState::thecm = saved;
}

}  // namespace
