// The torus machine model: loading from the control system through the
// bridge, the BP order and wire lines, the shape and wiring tables.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "torus_fixture.h"

namespace {

// Resolves a wiring's wireOrder, which holds positions in a line of wires, into wire ids by
// looking them up in the line through 0,0 of dimension d. The ids come out in wireOrder's order,
// so a comparison also checks the path from wire to wire. The at() throws on a position outside
// the line.
std::vector<std::string> wire_ids(cmVxMachine& m, int d, const cmVxWiring& w) {
    std::vector<std::string> ids;
    std::vector<cmVxWire*>* line = m.wireLine(d, 0, 0);
    for (int i : w.wireOrder) ids.push_back(line->at(static_cast<size_t>(i))->id.chars());
    return ids;
}

// Position p of the mask becomes bit p, so positions 1, 2 and 3 give 2 + 4 + 8 = 14. toString()
// prints the same mask with position 0 first, as 0111.
int mask_value(const std::vector<bool>& mask) {
    int v = 0;
    for (size_t p = 0; p < mask.size(); ++p)
        if (mask[p]) v |= 1 << p;
    return v;
}

// Keeps the order of the list, so the expectations below fix the order in which wirings are listed
// as well as their masks.
std::vector<int> masks(const std::vector<cmVxWiring>& list) {
    std::vector<int> out;
    for (const cmVxWiring& w : list) out.push_back(mask_value(w.bp_mask));
    return out;
}

// A machine with its size set and tables allocated, for the shape tests.
struct Sized {
    cmVxMachine m;
    std::vector<string> reasons;
    // The size is set before the tables are allocated and filled, as neither call is told it. The
    // machine is given the address of this object's own reasons, so a Sized must stay where it was
    // built. EXPECT is used because a fatal gtest assertion cannot return from a constructor.
    Sized(int x, int y, int z) {
        m.machineSize = VxSize(x, y, z);
        m.schedulingReasons = &reasons;
        EXPECT_EQ(m.allocDataStructures(1), 0);
        m.computeSizeToShapes();
    }
};

std::vector<VxSize> shapes(std::initializer_list<VxSize> l) { return std::vector<VxSize>(l); }

std::string vx_id(int x) { return "R" + std::to_string(x) + "00"; }

}  // namespace

TEST_F(TorusMachineTest, MachinesFromOneToTheLargestLoadWithTheirPhysicalOrder) {
    // Uneven boxes such as 5x2x1 are included so that a mix-up of dimensions shows, which a cube
    // would hide. The largest has 8 * 8 * 16 = 1024 BPs and so 3072 switches, one per BP and
    // dimension.
    const VxSize sizes[] = {{1, 1, 1}, {2, 1, 1}, {3, 3, 3}, {5, 2, 1}, {4, 4, 8}, {8, 8, 16}};
    for (const VxSize& s : sizes) {
        SCOPED_TRACE(std::to_string(s.x) + "x" + std::to_string(s.y) + "x" + std::to_string(s.z));
        describe("machine " + std::to_string(s.x) + " " + std::to_string(s.y) + " " + std::to_string(s.z) + "\n");
        int rc = -1;
        auto m = load(1, rc);
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(m->initialized);
        const int n = s.x * s.y * s.z;
        EXPECT_EQ(m->bpList.count(), n);
        EXPECT_EQ(m->switchList.count(), 3 * n);
        EXPECT_EQ(m->minPartitionSize, 32);  // 16 node cards of one I/O node each
        EXPECT_EQ(m->bpsPerBlock, VxSize(1, 1, 1));
        // The cabling is read back into the physical order.
        for (int i = 0; i < n; ++i) {
            cmVxBP* bp = m->BPs[i];
            ASSERT_NE(bp, nullptr);
            EXPECT_EQ(bp->orderedLocation, bp->location) << bp->id.chars();
            // With the cabling in physical order the map from physical to ordered index is the
            // identity. XWithoutSplitCablesKeepsTheRingOrder covers a machine where it is not.
            EXPECT_EQ(m->rmToQWloc[i], i);
            EXPECT_EQ(bp->switches.size(), 3u);
        }
        // Every line of a dimension is cabled like the line through 0,0,0.
        for (int d = 0; d < 3; ++d) {
            // a and b are the extents of the two dimensions other than d: Y and Z for X, X and Z
            // for Y, X and Y for Z. For 5x2x1 and d = 1 that is a = 5 and b = 1, so five Y lines
            // are visited.
            const int a = d == 0 ? s.y : s.x, b = d == 2 ? s.y : s.z;
            const size_t wires = m->wireLine(d, 0, 0)->size();
            for (int i = 0; i < a; ++i)
                for (int j = 0; j < b; ++j) {
                    std::vector<cmVxWire*>* line = m->wireLine(d, i, j);
                    ASSERT_EQ(line->size(), wires);
                    // A wiring names its wires by position in a line, so it fits other lines of
                    // the dimension only if they have the same length and lineIndex agrees with
                    // the position in them.
                    for (size_t p = 0; p < line->size(); ++p) EXPECT_EQ((*line)[p]->lineIndex, static_cast<int>(p));
                }
        }
        // Shapes are stored with their sides ascending, whichever way the machine lies: 5x2x1 is
        // looked up as 1x2x5. For the size of the whole machine no other box fits, so the list has
        // one entry.
        int e[3] = {s.x, s.y, s.z};
        std::sort(e, e + 3);
        EXPECT_EQ(m->sizeToShapes[n], shapes({VxSize(e[0], e[1], e[2])}));
    }
}

TEST_F(TorusMachineTest, ShapeTablesFillSizesWithoutAnExactBoxFromTheNextLarger) {
    Sized a(8, 4, 4);
    EXPECT_EQ(a.m.sizeToShapes[8], shapes({{1, 1, 8}, {1, 2, 4}, {2, 2, 2}}));
    // No box of 11 fits, since 1x1x11 is longer than the longest side of 8. The entry is therefore
    // that of size 12, without 1x1x12 for the same reason.
    EXPECT_EQ(a.m.sizeToShapes[11], shapes({{1, 2, 6}, {1, 3, 4}, {2, 2, 3}}));
    EXPECT_EQ(a.m.sizeToShapes[16], shapes({{1, 2, 8}, {1, 4, 4}, {2, 2, 4}}));
    EXPECT_EQ(a.m.sizeToShapes[127], shapes({{4, 4, 8}}));
    EXPECT_EQ(a.m.sizeToShapes[128], shapes({{4, 4, 8}}));
    Sized b(4, 2, 2);
    EXPECT_EQ(b.m.sizeToShapes[4], shapes({{1, 1, 4}, {1, 2, 2}}));
    // 1x1x5 exceeds the side of 4, so size 5 takes the boxes of 6, where 1x1x6 is too long as well
    // and 1x2x3 is left.
    EXPECT_EQ(b.m.sizeToShapes[5], shapes({{1, 2, 3}}));
    EXPECT_EQ(b.m.sizeToShapes[7], shapes({{1, 2, 4}, {2, 2, 2}}));
    EXPECT_EQ(b.m.sizeToShapes[16], shapes({{2, 2, 4}}));
    Sized c(1, 1, 1);
    // The table has an entry for size 0 too, filled from size 1 by the same rule.
    EXPECT_EQ(c.m.sizeToShapes[0], shapes({{1, 1, 1}}));
    EXPECT_EQ(c.m.sizeToShapes[1], shapes({{1, 1, 1}}));
}

TEST_F(TorusMachineTest, RotationsKeepWhatFitsRecordTheRestOnceAndSortByPreference) {
    Sized a(8, 4, 4);
    std::vector<VxSize> out;
    // 1x1x8 fits only with its 8 along X, giving one entry and two reasons. 1x2x4 fits in its six
    // orders, and 2x2x2 has a single distinct one, which makes eight entries.
    for (const VxSize& s : a.m.sizeToShapes[8]) a.m.addValidRotationsOf(s, out);
    EXPECT_EQ(out, shapes({{8, 1, 1}, {1, 2, 4}, {1, 4, 2}, {2, 4, 1}, {2, 1, 4}, {4, 1, 2}, {4, 2, 1}, {2, 2, 2}}));
    EXPECT_EQ(a.reasons, (std::vector<string>{"shape 1x1x8 does not fit machine 8x4x4.\n",
                                              "shape 1x8x1 does not fit machine 8x4x4.\n"}));
    a.m.sortShapesByRotationPreference(out);
    // Takes the two shapes at places i and i + 1 in either order. Neighbours that the preference
    // does not tell apart may be left either way round by the sort, so only membership of the pair
    // is checked.
    auto pair_is = [&](size_t i, VxSize p, VxSize q) {
        std::set<std::vector<int>> got{{out[i].x, out[i].y, out[i].z}, {out[i + 1].x, out[i + 1].y, out[i + 1].z}};
        std::set<std::vector<int>> want{{p.x, p.y, p.z}, {q.x, q.y, q.z}};
        EXPECT_EQ(got, want) << "places " << i << " and " << i + 1;
    };
    pair_is(0, {2, 4, 1}, {2, 1, 4});
    pair_is(2, {1, 4, 2}, {1, 2, 4});
    EXPECT_EQ(out[4], VxSize(8, 1, 1));
    pair_is(5, {4, 2, 1}, {4, 1, 2});
    EXPECT_EQ(out[7], VxSize(2, 2, 2));

    // A second call appends nothing and the reasons do not grow.
    const std::vector<VxSize> before = out;
    // 8x1x1 is already in the list and the two orders that do not fit are already among the
    // reasons, so both duplicates are dropped.
    a.m.addValidRotationsOf(VxSize(1, 1, 8), out);
    EXPECT_EQ(out, before);
    EXPECT_EQ(a.reasons.size(), 2u);

    Sized b(4, 2, 2);
    std::vector<VxSize> small;
    b.m.addValidRotationsOf(VxSize(1, 2, 4), small);
    // The 4 fits only along X of a 4x2x2 machine. Two of the six orders therefore survive and the
    // other four are recorded as reasons.
    EXPECT_EQ(small, shapes({{4, 1, 2}, {4, 2, 1}}));
    EXPECT_EQ(b.reasons.size(), 4u);
    shape_compare_rot_pref score(&b.m);
    // The two shapes differ only by swapping Y and Z, which are equally long on this machine, so
    // the preference cannot tell them apart.
    EXPECT_EQ(score.getScore(small[0]), score.getScore(small[1]));
    std::vector<VxSize> cube;
    b.m.addValidRotationsOf(VxSize(2, 2, 2), cube);
    EXPECT_EQ(cube, shapes({{2, 2, 2}}));
}

TEST_F(TorusMachineTest, WiringListsHoldTheMasksEachConnectionMayUse) {
    describe("machine 4 4 1\n");
    int rc = -1;
    auto m = load(1, rc);
    ASSERT_EQ(rc, 0);
    // The tables are indexed by connection, dimension and size less one, so a size of 1 reads
    // entry 0.
    auto list = [&](int c, int d, int size) { return masks(m->sizeToWirings[c][d][size - 1]); };
    EXPECT_EQ(list(VX_MESH, 0, 1), (std::vector<int>{1, 2, 4, 8}));
    // Mesh masks in X are unbroken runs that do not wrap: 3, 6 and 12 are there, but 9, which is
    // positions 0 and 3, is not.
    EXPECT_EQ(list(VX_MESH, 0, 2), (std::vector<int>{3, 6, 12}));
    EXPECT_EQ(list(VX_MESH, 0, 3), (std::vector<int>{7, 14}));
    EXPECT_EQ(list(VX_MESH, 0, 4), (std::vector<int>{15}));
    EXPECT_EQ(list(VX_TORUS, 0, 3), (std::vector<int>{7, 11, 13, 14}));
    EXPECT_EQ(list(VX_MESH, 1, 2), (std::vector<int>{3, 6, 9, 12}));
    // In Y a run may pass the end of the line: 11 is the run 3, 0, 1 and 13 is the run 2, 3, 0.
    EXPECT_EQ(list(VX_MESH, 1, 3), (std::vector<int>{7, 11, 13, 14}));
    // A torus may also take BPs that are not neighbours, so 5 (positions 0 and 2) and 10
    // (positions 1 and 3) join the four masks of the mesh.
    EXPECT_EQ(list(VX_TORUS, 1, 2), (std::vector<int>{3, 5, 6, 9, 10, 12}));
    // A Y mesh over {0,3} wraps and starts at 3.
    EXPECT_EQ(m->getFirstBPinMask(VX_MESH, int_to_bit_vector(9, 4)), 3);
    // The same mask gives a different first BP under a torus, here the lowest position set, so
    // callers must pass the connection they mean to use.
    EXPECT_EQ(m->getFirstBPinMask(VX_TORUS, int_to_bit_vector(9, 4)), 0);
}

TEST_F(TorusMachineTest, WiringSearchChainsOrClosesTheRingThroughBPsOutsideTheMask) {
    describe("machine 4 4 1\n");
    int rc = -1;
    auto m = load(1, rc);
    ASSERT_EQ(rc, 0);
    // Searches only the Y wirings of three BPs. The result refers into the machine's own table and
    // holds as long as m keeps that table. The static fallback gives a failed search something
    // valid to refer to.
    auto find = [&](int c, int value) -> const cmVxWiring& {
        for (const cmVxWiring& w : m->sizeToWirings[c][1][2])
            if (mask_value(w.bp_mask) == value) return w;
        static cmVxWiring none;
        ADD_FAILURE() << "no wiring " << value;
        return none;
    };
    // Mask 14 is R010, R020 and R030. Each hop takes three wires: BP to its switch, switch to the
    // next switch, and that switch down to its BP. Two hops make six wires.
    EXPECT_EQ(wire_ids(*m, 1, find(VX_MESH, 14)),
              (std::vector<std::string>{"W_R010_Y", "W_SY_R010_SY_R020", "W_SY_R020_R020", "W_R020_Y",
                                        "W_SY_R020_SY_R030", "W_SY_R030_R030"}));
    // The torus adds the way back from R030 to R010. It crosses the switch of R000 without the
    // wire down to that BP, so the closing part has four wires and the total is ten.
    EXPECT_EQ(wire_ids(*m, 1, find(VX_TORUS, 14)),
              (std::vector<std::string>{"W_R010_Y", "W_SY_R010_SY_R020", "W_SY_R020_R020", "W_R020_Y",
                                        "W_SY_R020_SY_R030", "W_SY_R030_R030", "W_R030_Y", "W_SY_R030_SY_R000",
                                        "W_SY_R000_SY_R010", "W_SY_R010_R010"}));
    const cmVxWiring& mesh = find(VX_MESH, 14);
    // The mask marks the same six wires that wireOrder lists, so no wire is used twice.
    EXPECT_EQ(std::count(mesh.wire_mask.begin(), mesh.wire_mask.end(), true), 6);
    EXPECT_EQ(mesh.toString().chars(), std::string("bp_mask: 0111 wire_mask: ") +
                                           bit_vector_to_string(mesh.wire_mask).chars() + " " +
                                           [&] {
                                               std::string s;
                                               for (size_t i = 0; i < mesh.wireOrder.size(); ++i)
                                                   s += (i ? " " : "") + std::to_string(mesh.wireOrder[i]);
                                               return s;
                                           }());

    // One BP: a mesh needs no wire, a torus the BP's two wires to its switch.
    describe("machine 1 1 1\n");
    // A separate machine is loaded, so m and the wirings found in it are not touched by the new
    // description.
    auto one = load(1, rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(one->sizeToWirings[VX_MESH][0][0].at(0).wireOrder.empty());
    EXPECT_EQ(wire_ids(*one, 0, one->sizeToWirings[VX_TORUS][0][0].at(0)),
              (std::vector<std::string>{"W_R000_X", "W_SX_R000_R000"}));

    // Twelve BPs along Z: only the first eleven positions are enumerated.
    describe("machine 1 1 12\n");
    auto twelve = load(1, rc);
    ASSERT_EQ(rc, 0);
    for (int c = 0; c < 2; ++c) {
        // A wiring of twelve BPs would need position 11, which is not enumerated, so the list for
        // that size stays empty. The smaller sizes have wirings, but none that uses that position.
        EXPECT_TRUE(twelve->sizeToWirings[c][2][11].empty());
        for (int s = 0; s < 12; ++s)
            for (const cmVxWiring& w : twelve->sizeToWirings[c][2][s]) EXPECT_FALSE(w.bp_mask[11]);
    }
}

TEST_F(TorusMachineTest, XWithoutSplitCablesKeepsTheRingOrder) {
    describe(
        "machine 8 1 1\n"
        "drop_wire W_SX_R100_SX_R000_split\ndrop_wire W_SX_R200_SX_R300_split\ndrop_wire W_SX_R300_SX_R200_split\n"
        "drop_wire W_SX_R400_SX_R500_split\ndrop_wire W_SX_R500_SX_R400_split\ndrop_wire W_SX_R600_SX_R700_split\n");
    int rc = -1;
    auto m = load(1, rc);
    ASSERT_EQ(rc, 0);
    // Index is the physical X, value the place in the ring. Read the other way, the ring visits
    // R000, R100, R300, R500, R700, R600, R400 and R200: R300 comes third, so entry 3 is 2.
    const int ordered_of_physical[8] = {0, 1, 7, 2, 6, 3, 5, 4};
    for (int x = 0; x < 8; ++x) {
        // The BP is looked up by its id, which follows the physical position, because the ordered
        // position is what is being tested.
        cmVxBP** bp = m->bpIndex.find(string(vx_id(x).c_str()));
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ((*bp)->orderedLocation.x, ordered_of_physical[x]) << x;
        EXPECT_EQ(m->rmToQWloc[x], ordered_of_physical[x]);
        // bpAt takes ordered coordinates, so a physical X has to go through rmToQWloc first. With
        // Y and Z of 1 the physical index is X itself.
        EXPECT_EQ(m->bpAt(ordered_of_physical[x], 0, 0), *bp);
    }
}

TEST_F(TorusMachineTest, BadDescriptionsAndInconsistentWiringFailTheLoadAndTheNextSoundOneSucceeds) {
    struct Case {
        const char* text;
    } cases[] = {
        {"machine 4 4\n"},                                     // malformed
        {"machine 4 4 4\nnode_cards lots\n"},                  // malformed
        {"machine 2 2 2\nextra_wire R000 R100\n"},             // two BPs joined
        {"machine 2 2 2\nextra_wire SX_R000 SY_R000\n"},       // switches of two dimensions
        {"machine 2 2 2\nextra_wire R000 NOWHERE\n"},          // an end that does not exist
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        describe(c.text);
        // The same machine takes the failing load and then the sound one, so whatever the failure
        // left behind must not disturb the next load. The count of 8 shows that no BPs were
        // carried over.
        cmVxMachine m;
        EXPECT_EQ(manager_.loadResources(&m, 1), 1);
        EXPECT_FALSE(m.initialized);
        describe("machine 2 2 2\n");
        EXPECT_EQ(manager_.loadResources(&m, 1), 0);
        EXPECT_TRUE(m.initialized);
        EXPECT_EQ(m.bpList.count(), 8);
    }
}

TEST_F(TorusMachineTest, TorusNotConfiguredOrBridgeMissing) {
    cmVxMachine m;
    cmVxManager off(false);
    // Each failure has its own code: 2 when the manager is built with torus support off, 3 when
    // the bridge library cannot be loaded, and 1 for the bad descriptions tested above.
    EXPECT_EQ(off.loadResources(&m, 1), 2);
    // An already loaded bridge would hide the missing library, so it is dropped before the path is
    // changed.
    VxManager::unloadBridge();
    setenv("QW_VX_BRIDGE_LIBRARY", (dir_ + "/no-such-bridge.so").c_str(), 1);
    cmVxManager fresh;
    EXPECT_EQ(fresh.loadResources(&m, 1), 3);
    // The path is put back for the tests that follow in this process, and the same manager must
    // recover without being rebuilt.
    setenv("QW_VX_BRIDGE_LIBRARY", QW_VXBRIDGE_PATH, 1);
    EXPECT_EQ(fresh.loadResources(&m, 1), 0);
}

TEST_F(TorusMachineTest, LaterLoadsFollowTheControlSystemAndRebuildWhenTheMachineChanges) {
    int rc = -1;
    auto m = load(1, rc);
    ASSERT_EQ(rc, 0);
    // The pointer is kept to compare addresses after the next load, which must refresh the BP
    // rather than replace it.
    cmVxBP* r000 = *m->bpIndex.find(string("R000"));
    EXPECT_EQ(r000->state, VX_BP_UP);
    EXPECT_EQ(r000->nodeCardList.count(), 16);
    // Sixteen node cards over four quarters leave four in the last one.
    EXPECT_EQ(r000->quarters[3].nodeCards.size(), 4u);

    ASSERT_EQ(vxctl("bp R000 down"), 0);
    ASSERT_EQ(vxctl("switch SZ_R000 error"), 0);
    ASSERT_EQ(manager_.loadResources(m.get(), 1), 0);
    EXPECT_EQ(*m->bpIndex.find(string("R000")), r000);  // updated in place
    EXPECT_NE(r000->state, VX_BP_UP);
    EXPECT_NE((*m->switchIndex.find(string("SZ_R000")))->state, VX_SWITCH_UP);

    // A different size cannot be updated in place, so r000 is not used from here on. Without I/O
    // nodes the smallest partition is a whole BP of 512 c-nodes.
    describe("machine 2 2 2\nio_nodes 0\n");
    ASSERT_EQ(manager_.loadResources(m.get(), 1), 0);
    EXPECT_EQ(m->machineSize, VxSize(2, 2, 2));
    EXPECT_EQ(m->bpList.count(), 8);
    EXPECT_EQ(m->minPartitionSize, 512);

    // The query machine gets no scheduling tables.
    auto q = load(2, rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(q->sizeToShapes, nullptr);
    EXPECT_EQ(q->wireIndexToWire_X, nullptr);
    EXPECT_EQ(q->sizeToWirings[0][0], nullptr);
}

TEST_F(TorusMachineTest, MinimumPartitionSizeFollowsTheIONodesOfEachBP) {
    // What counts is cards times I/O nodes per card: 16 gives 32, while 15 and 4 give 128, and 3
    // and 0 give 512. Eight cards of two reach 16 as well, which shows that the number of cards
    // alone does not decide.
    const struct {
        int cards, io, minimum;
    } cases[] = {{16, 1, 32}, {15, 1, 128}, {4, 1, 128}, {3, 1, 512}, {8, 2, 32}, {0, 0, 512}};
    for (const auto& c : cases) {
        describe("machine 1 1 2\nnode_cards " + std::to_string(c.cards) + "\nio_nodes " + std::to_string(c.io) +
                 "\n");
        int rc = -1;
        auto m = load(1, rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(m->minPartitionSize, c.minimum) << c.cards << " cards of " << c.io;
        EXPECT_EQ(m->BPs[0]->ioNodeCount, c.cards * c.io);
    }
}

TEST_F(TorusMachineTest, PartitionsOfTheControlSystemShowOnTheirComponentsUntilCleaned) {
    describe("machine 2 1 1\n");
    // A booted partition over both BPs, wired in X through R000's switch.
    rm_partition* p = nullptr;
    // This test calls the bridge directly before its first load, so the bridge has to be
    // initialised by hand.
    ASSERT_EQ(VxManager::initializeVx(nullptr), 0);
    ASSERT_EQ(VxManager::rm_new_partition_p(&p), 0);
    const char* id = "QWTEST01";
    // The setter takes the address of the value, also for a string, hence &id rather than id.
    ASSERT_EQ(VxManager::rm_set_data_p(p, RM_PartitionID, &id), 0);
    for (int i = 0; i < 2; ++i) {
        rm_BP* bp = nullptr;
        ASSERT_EQ(VxManager::rm_new_BP_p(&bp), 0);
        const char* bid = i == 0 ? "R000" : "R100";
        ASSERT_EQ(VxManager::rm_set_data_p(bp, RM_BPID, &bid), 0);
        // The first BP and the following ones go in under different keys. The handle is freed
        // right after, so the partition record must not depend on it any longer.
        ASSERT_EQ(VxManager::rm_set_data_p(p, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, &bp), 0);
        VxManager::rm_free_BP_p(bp);
    }
    rm_switch* sw = nullptr;
    ASSERT_EQ(VxManager::rm_new_switch_p(&sw), 0);
    const char* sid = "SX_R000";
    ASSERT_EQ(VxManager::rm_set_data_p(sw, RM_SwitchID, &sid), 0);
    rm_connection_t conn{2 /*ring out*/, 0 /*from its BP*/, nullptr, 0};
    ASSERT_EQ(VxManager::rm_set_data_p(sw, RM_SwitchFirstConnection, &conn), 0);
    ASSERT_EQ(VxManager::rm_set_data_p(p, RM_PartitionFirstSwitch, &sw), 0);
    VxManager::rm_free_switch_p(sw);
    ASSERT_EQ(VxManager::rm_add_partition_p(p), 0);
    VxManager::rm_free_partition_p(p);
    // Adding the partition only defines it. It is this call that boots it, and so makes the state
    // read below READY.
    ASSERT_EQ(VxManager::pm_create_partition_p(id), 0);

    int rc = -1;
    auto m = load(1, rc);
    ASSERT_EQ(rc, 0);
    cmVxBP* r100 = *m->bpIndex.find(string("R100"));
    EXPECT_STREQ(r100->currentPartition.chars(), id);
    EXPECT_EQ(r100->currentPartitionState, VX_PARTITION_READY);
    cmVxSwitch* s = *m->switchIndex.find(string("SX_R000"));
    ASSERT_EQ(s->connections.count(), 1);
    cmVxWire* in = *m->wireIndex.find(string("W_R000_X"));
    cmVxWire* ring = *m->wireIndex.find(string("W_SX_R000_SX_R100"));
    EXPECT_STREQ(in->currentPartition.chars(), id);
    EXPECT_STREQ(ring->currentPartition.chars(), id);
    // The partition has no connection in the switch of R100, so the wire from that switch down to
    // R100 stays unclaimed although R100 itself belongs to the partition.
    EXPECT_STREQ((*m->wireIndex.find(string("W_SX_R100_R100")))->currentPartition.chars(), "");

    // The cleaning works in place: the BP, switch and wire pointers taken before it are still good
    // and only their partition data is gone.
    m->cleanPartitionData();
    EXPECT_STREQ(r100->currentPartition.chars(), "");
    EXPECT_EQ(s->connections.count(), 0);
    EXPECT_STREQ(ring->currentPartition.chars(), "");
}
