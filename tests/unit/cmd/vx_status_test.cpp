// qwstatus's torus listings (-b, -b -l, -B, -P) of a machine record, and
// the machine record on the torus query's wire.
#include <gtest/gtest.h>

#include <string>

#include "../model/step_test_util.h"
#include "cmd/CmdLine.h"
#include "cmd/VxStatus.h"
#include "log/LogCapture.h"
#include "vx/VxRecords.h"

namespace {

using steptest::Bytes;
using steptest::MemStream;

// The constructor's 512 is the c-node memory that the listings print in mb. The list and the
// caller share the one record, so fields set through the returned pointer after the append still
// show in the listings.
VxBP* add_bp(VxMachine& m, const char* id, int x, int y, int z) {
    VxBP* bp = new VxBP(id, 512);
    bp->location = VxSize(x, y, z);
    bp->ioNodeCount = 2;
    m.bpList.append(bp);
    return bp;
}

// The partition name must not be null, since its first character is read; an empty name makes a
// free wire. Both ends are fixed, and the listing prints ports 1 and 0 as P1 and P0, so tests tell
// wires apart by id and partition alone.
VxWire* add_wire(VxMachine& m, const char* id, const char* partition) {
    VxWire* w = new VxWire;
    w->id = id;
    w->fromComponentId = "SX_R000";
    w->fromPort = vx_port_t(1);
    w->toComponentId = "R000";
    w->toPort = vx_port_t(0);
    w->currentPartition = partition;
    w->currentPartitionState = *partition ? VX_PARTITION_READY : VX_PARTITION_FREE;
    m.wireList.append(w);
    return w;
}

// A machine of 1x1x2 BPs of 8x8x16 c-nodes: R001 is in the booted
// partition P1, R000 is sub-divided busy.
struct TwoPlanes {
    VxMachine m;
    TwoPlanes() {
        m.machineId = "Vexmesh";
        // The sizes multiply per dimension: 1x1x2 BPs of 8x8x16 c-nodes make 8x8x32, which is 2048
        // c-nodes in all. Changing either size changes the figures expected of both the short and
        // the long listing.
        m.machineSize = VxSize(1, 1, 2);
        m.bpSize = VxSize(8, 8, 16);
        m.totalJobCount = 3;
        m.runningJobCount = 1;
        add_bp(m, "R000", 0, 0, 0)->subDividedBusy = 1;
        VxBP* b = add_bp(m, "R001", 0, 0, 1);
        b->currentPartition = "P1";
        b->currentPartitionState = VX_PARTITION_READY;
    }
};

// The listings write to the log instead of returning text, so the capture has to exist before f
// runs, and its text is taken before the capture ends with the scope.
template <class F>
std::string captured(F f) {
    LogCapture log(D_ALWAYS);
    f();
    return log.text();
}

}  // namespace

TEST(VxStatus, ShortListingGivesSizesInBPsAndCnodesAndTheJobCounts) {
    TwoPlanes t;
    const std::string out = captured([&] { DisplayVexmeshShortFormat(&t.m, VxListingOptions()); });
    EXPECT_EQ(out,
              "Name         Base Partitions c-nodes    InQ Run\n"
              "Vexmesh      1x1x2           8x8x32       3   1\n");
    // -W widens the name column to a long name; without it the name is cut.
    t.m.machineId = "VexmeshNumberTwo";
    VxListingOptions wide;
    // The name has 16 characters, so the column grows from 12 to 16 and the header line moves with
    // it.
    wide.wide = true;
    EXPECT_EQ(captured([&] { DisplayVexmeshShortFormat(&t.m, wide); }),
              "Name             Base Partitions c-nodes    InQ Run\n"
              "VexmeshNumberTwo 1x1x2           8x8x32       3   1\n");
    // The default column holds 12 characters: VexmeshNumberTwo becomes VexmeshNumbe, followed by
    // the blank between the columns.
    EXPECT_NE(captured([&] { DisplayVexmeshShortFormat(&t.m, VxListingOptions()); }).find("\nVexmeshNumbe 1x1x2"),
              std::string::npos);
}

TEST(VxStatus, LongListingTotalsAndDrawsThePlanesFromTheTop) {
    TwoPlanes t;
    add_wire(t.m, "W_free", "");
    const std::string out = captured([&] { DisplayVexmeshLongFormat(&t.m); });
    // The comparison below leaves out the last 13 characters of this text. It covers the totals,
    // the sizes and the headings and stops inside the first id row; the complete cells are checked
    // by the search for plane1.
    const std::string head =
        "\tTotal Vexmesh Base Partitions  2\n"
        "\tTotal Vexmesh Compute Nodes    2048\n"
        "\tMachine Size in Base Partitons   X=1 Y=1 Z=2\n"
        "\tMachine Size in Compute Nodes    X=8 Y=8 Z=32\n"
        "\n"
        "\t-- list of base partitions --\n"
        "Z = 1\n"
        "=====\n"
        "   +------------+\n"
        "   |        R001|\n";
    // Cells are 13 wide (3 more than the ids, at least 13): the row is 14.
    ASSERT_EQ(out.compare(0, head.size() - 13, head, 0, head.size() - 13), 0) << out;
    // One string spans both planes, so a single search proves that Z = 1 stands directly before Z
    // = 0 as well as what the cells hold. The booted BP shows its state and partition, the
    // sub-divided one <sdb> and an asterisk.
    const std::string plane1 =
        "Z = 1\n=====\n"
        "   +------------+\n"
        "   |        R001|\n"
        " 0 |       READY|\n"
        "   |          P1|\n"
        "   +------------+\n"
        "\n"
        "Z = 0\n=====\n"
        "   +------------+\n"
        "   |        R000|\n"
        " 0 |       <sdb>|\n"
        "   |          * |\n"
        "   +------------+\n\n";
    EXPECT_NE(out.find(plane1), std::string::npos) << out;
    // The machine has no switches, so their heading is followed at once by the empty line and the
    // wires. W_free shows NONE twice because add_wire was given an empty partition name.
    EXPECT_NE(out.find("\t-- list of switches --\n\n\t-- list of wires --\nWire Id: W_free\n  Wire State: UP\n"
                       "  FromComponent=SX_R000 FromPort=P1\n  ToComponent=R000 ToPort=P0\n"
                       "  PartitionState=NONE Partition=NONE\n"),
              std::string::npos)
        << out;

    // An id of 11 characters widens the cells to 14; a BP with neither a
    // partition nor sub-divided use shows <none> twice.
    VxMachine m;
    m.machineSize = VxSize(1, 1, 1);
    // The width is 11 + 3 = 14, above the minimum of 13. One of the 14 is the border, which leaves
    // 13 dashes in the frame and two blanks before the id.
    add_bp(m, "R0123456789", 0, 0, 0);
    const std::string one = captured([&] { DisplayVexmeshLongFormat(&m); });
    EXPECT_NE(one.find("   +-------------+\n   |  R0123456789|\n 0 |       <none>|\n   |       <none>|\n"),
              std::string::npos)
        << one;
}

TEST(VxStatus, WiresAreListedByPartitionDescendingThenById) {
    VxMachine m;
    // Only the first entry names std::pair; the element type is deduced from it and the other
    // braced entries convert to it. The ids are added out of order, so the expected order cannot
    // come from insertion.
    for (auto [id, part] : {std::pair{"W3", "P1"}, {"W9", ""}, {"W2", "P2"}, {"W1", "P1"}, {"W0", ""}, {"W5", "P2"}})
        add_wire(m, id, part);
    const std::string out = captured([&] { DisplayVexmeshLongFormat(&m); });
    std::string order;
    // Collects the two-character id after each label. The label is 9 characters long, so adding 9
    // steps past the match just found and lets the search end.
    for (size_t at = 0; (at = out.find("Wire Id: ", at)) != std::string::npos; at += 9)
        order += out.substr(at + 9, 2) + " ";
    // P2 comes before P1 and the empty partition name last, with the ids ascending inside each
    // group: W2 W5, then W1 W3, then W0 W9.
    EXPECT_EQ(order, "W2 W5 W1 W3 W0 W9 ");
}

TEST(VxStatus, BasePartitionListingShowsNodeCardsOfSubDividedBPsOnly) {
    TwoPlanes t;
    VxBP* sdb = nullptr;
    // The fixture keeps no pointers to its BPs, so R000 is looked up by its id before node cards
    // can be added to it.
    t.m.bpList.each([&](VxBP* bp) {
        if (bp->id == "R000") sdb = bp;
    });
    VxNodeCard* used = new VxNodeCard;
    used->id = "N00";
    used->quarter = VX_Q1;
    // A sub-divided busy card prints that flag and then a line for its I/O node. A card without
    // the flag, such as N01, prints its own partition state and name instead, here NONE.
    used->subDividedBusy = 1;
    VxIONode* io = new VxIONode;
    io->id = "I0";
    io->ipAddress = "10.0.0.1";
    io->currentPartition = "S1";
    io->currentPartitionState = VX_PARTITION_BUSY;
    used->ioNodeList.append(io);
    VxNodeCard* other = new VxNodeCard;
    other->id = "N01";
    other->quarter = VX_Q2;
    sdb->nodeCardList.append(used);
    sdb->nodeCardList.append(other);
    VxBP* free_bp = add_bp(t.m, "R002", 0, 0, 2);
    // A negative memory size is listed as 0 mb, not as -4.
    free_bp->real_memory = -4;
    // With a null second argument all three BPs are listed, in the order in which they were
    // appended.
    const std::string out = captured([&] { DisplayVexmeshBasePartitions(&t.m, nullptr); });
    EXPECT_EQ(out,
              "Base Partition Id: R000\n"
              "  Base Partition State: UP\n"
              "  Location: (0,0,0)\n"
              "  C-node Memory: 512 mb\n"
              "  Number of IONodes: 2\n"
              "  Sub Divided Busy: True\n"
              "  Node Card List:\n"
              "    NodeCardId=N00      NodeCardState=UP    Quarter=Q1 SubDividedBusy=True\n"
              "      IONodeId=I0       IPAddress=10.0.0.1        PartitionState=BUSY  Partition=S1\n"
              "    NodeCardId=N01      NodeCardState=UP    Quarter=Q2 PartitionState=NONE  Partition=NONE\n"
              "\n"
              "Base Partition Id: R001\n"
              "  Base Partition State: UP\n"
              "  Location: (0,0,1)\n"
              "  C-node Memory: 512 mb\n"
              "  Number of IONodes: 2\n"
              "  Sub Divided Busy: False\n"
              "  PartitionState=READY Partition=P1\n"
              "\n"
              "Base Partition Id: R002\n"
              "  Base Partition State: UP\n"
              "  Location: (0,0,2)\n"
              "  C-node Memory: 0 mb\n"
              "  Number of IONodes: 2\n"
              "  Sub Divided Busy: False\n"
              "  PartitionState=NONE Partition=NONE\n"
              "\n");
    VxMachine empty;
    // The messages for a machine with nothing to list begin with MyName, so it is set before they
    // are captured. It is a global and keeps this value after the test.
    MyName = "qwstatus";
    EXPECT_EQ(captured([&] { DisplayVexmeshBasePartitions(&empty, nullptr); }),
              "qwstatus: There is currently no base partition status to report.\n");
    EXPECT_EQ(captured([&] { DisplayVexmeshPartitions(&empty); }),
              "qwstatus: There is currently no partition status to report.\n");
}

TEST(VxStatus, PartitionListingFollowsTheGenerationAndTheSmallFlag) {
    // The machine's name selects the layout: vxa-one gets the mode and the blrts, linux and ram
    // disk images, Vexmesh the I/O node ids and the cn and io load images. For Vexmesh, the small
    // flag puts the node card list in place of the switch list.
    struct Case {
        const char* machine;
        int small;
        std::vector<const char*> present, absent;
    };
    const std::vector<Case> cases = {
        {"vxa-one", 0,
         {"  Mode: COPROCESSOR\n", "  BlrtsImage: blrts\n", "  LinuxImage: linux\n", "  RamDiskImage: ram\n",
          "  Switch List: \n  Switch ID: SX_R000\n    Switch State: UP\n    Base Partition: R000\n"
          "    Switch Dimension: X\n    Switch Connections:\n"
          "      FromPort=P0 ToPort=P3 PartitionState=READY Partition=P1\n"},
         {"IONodes / Base Partition", "CnLoadImage", "Node Card List"}},
        {"Vexmesh", 0,
         {"  IONodes / Base Partition: I0 I1 \n", "  CnLoadImage: cn\n", "  IoLoadImage: io\n", "  Switch List: \n"},
         {"  Mode:", "BlrtsImage", "Node Card List"}},
        {"Vexmesh", 1, {"  Small Partitions: True\n", "  Node Card List: N00 N01 \n"}, {"Switch List"}},
    };
    for (const Case& k : cases) {
        VxMachine m;
        m.machineId = k.machine;
        // The partition is filled with the values of both layouts in every case, so a line that is
        // absent was left out by the listing and not for want of data.
        VxPartition* p = new VxPartition("P1");
        p->state = VX_PARTITION_READY;
        p->owner = "alice";
        p->users.insert(string("alice"));
        p->users.insert(string("bob"));
        p->size = 512;
        p->shape = VxSize(1, 1, 1);
        p->small = k.small;
        p->bpIds.insert(string("R000"));
        p->nodeCardIds.insert(string("N00"));
        p->nodeCardIds.insert(string("N01"));
        p->ioNodeIds.insert(string("I0"));
        p->ioNodeIds.insert(string("I1"));
        p->mloaderImage = "ml";
        p->vxrtsImage = "blrts";
        p->linuxImage = "linux";
        p->ramDiskImage = "ram";
        p->cnLoadImage = "cn";
        p->ioLoadImage = "io";
        VxSwitch* sw = new VxSwitch;
        sw->id = "SX_R000";
        sw->bpId = "R000";
        VxPortConnection* pc = new VxPortConnection;
        pc->fromPort = vx_port_t(0);
        pc->toPort = vx_port_t(3);
        pc->partition = "P1";
        pc->partitionState = VX_PARTITION_READY;
        sw->connections.append(pc);
        // insert_last takes a cursor; this one starts null and is not used afterwards.
        typename ContextList<VxSwitch>::cursor_t c = nullptr;
        p->switchList.insert_last(sw, c);
        m.partitionList.append(p);
        const std::string out = captured([&] { DisplayVexmeshPartitions(&m); });
        // A backward search from position 0 can match only at the very start, so this checks a
        // prefix. The I/O node count is 0 although ioNodeIds holds two ids: it is not derived from
        // that list.
        EXPECT_EQ(out.rfind("Partition Id: P1\n  Partition State: READY\n  Description: \n  Owner: alice\n"
                            "  Users: alice bob \n  Connection: MESH\n  Size: 512\n  Shape: 1x1x1\n"
                            "  Number of IONodes: 0\n",
                            0),
                  0u)
            << out;
        for (const char* s : k.present) EXPECT_NE(out.find(s), std::string::npos) << k.machine << "\n" << out;
        for (const char* s : k.absent) EXPECT_EQ(out.find(s), std::string::npos) << k.machine << "\n" << out;
        EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
    }
}

TEST(VxStatus, LabelledListsWrapBeforeColumn4096UnderTheFirstItem) {
    Vector<string> items(0, 5);
    // Each item takes 1001 columns with its blank, and the label 9 with its own. Four items end at
    // 9 + 4 * 1001 = 4013; a fifth would reach 5014, so it moves to a new line indented by 9.
    const std::string word(1000, 'a');
    for (int i = 0; i < 5; ++i) items.insert(string(word.c_str()));
    string label("  Users:");
    const std::string out = captured([&] { FormatVxList(items, label); });
    const std::string w = word + " ";
    EXPECT_EQ(out, "  Users: " + w + w + w + w + "\n" + std::string(9, ' ') + w + "\n");
    // An empty list still prints its label, the blank and the newline.
    Vector<string> none(0, 5);
    EXPECT_EQ(captured([&] { FormatVxList(none, label); }), "  Users: \n");
}

TEST(VxStatus, TheMachineCrossesTheWireWithOnlyTheBPsAskedFor) {
    TwoPlanes t;
    add_wire(t.m, "W1", "P1");
    VxSwitch* sw = new VxSwitch;
    sw->id = "SZ_R000";
    sw->dimension = VX_DIM_Z;
    t.m.switchList.append(sw);
    VxPartition* p = new VxPartition("P1");
    p->users.insert(string("alice"));
    p->bpIds.insert(string("R001"));
    t.m.partitionList.append(p);
    Vector<string> only(0, 5);
    only.insert(string("R001"));
    // The filter has to be set before the record is sent. It holds back BPs alone: the switch, the
    // wire and the partition still arrive below.
    t.m.enableBPRoute(&only);

    MemStream out;
    // The same method writes and reads. A stream made without bytes takes the record, one made
    // from bytes fills the machine from it; the result is 1 on success and 0 on failure.
    ASSERT_EQ(t.m.routeFastPath(out.stream), 1);
    const Bytes bytes = out.bytes();
    t.m.enableBPRoute(nullptr);
    {
        MemStream in(bytes);
        VxMachine back;
        ASSERT_EQ(back.routeFastPath(in.stream), 1);
        EXPECT_EQ(back.machineId, "Vexmesh");
        EXPECT_EQ(back.bpSize, VxSize(8, 8, 16));
        EXPECT_EQ(back.totalJobCount, 3);
        ASSERT_EQ(back.bpList.count(), 1);
        back.bpList.each([](VxBP* bp) {
            EXPECT_EQ(bp->id, "R001");
            EXPECT_EQ(bp->currentPartition, "P1");
            EXPECT_EQ(bp->get_real_memory(), 512);
        });
        EXPECT_EQ(back.switchList.count(), 1);
        EXPECT_EQ(back.wireList.count(), 1);
        ASSERT_EQ(back.partitionList.count(), 1);
        back.partitionList.each([](VxPartition* q) { EXPECT_EQ(q->users.size(), 1); });
    }
    // Every shorter record fails without a crash; a count beyond any
    // machine is refused before anything is made for it.
    for (size_t cut = 0; cut + 4 <= bytes.size(); cut += 4) {
        MemStream in(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
        VxMachine back;
        EXPECT_EQ(back.routeFastPath(in.stream), 0) << cut;
    }
    MemStream hostile;
    VxMachine small;
    // An empty machine gives a record of known length, since no text or list entry shifts the
    // fields behind it.
    ASSERT_EQ(small.routeFastPath(hostile.stream), 1);
    Bytes b = hostile.bytes();
    // The BP count follows the empty name, nine numbers and six empty texts.
    const size_t at = 4 + 4 * 9 + 4 * 6;
    // The offset is 4 + 36 + 24 = 64, and the 16 bytes after it fit one 4-byte zero count for each
    // of the four lists. If the record gains or loses a field, the test stops here instead of
    // overwriting some other value.
    ASSERT_EQ(b.size(), at + 16);
    // Read with the most significant byte first, the zero count becomes 0x7f000000, about 2.1
    // billion.
    b[at] = 0x7f;
    MemStream in(b);
    VxMachine back;
    EXPECT_EQ(back.routeFastPath(in.stream), 0);
    EXPECT_EQ(back.bpList.count(), 0);
}
