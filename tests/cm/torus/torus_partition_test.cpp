// The torus partitions through the stand-in control system: the registry
// reloaded from the bridge, a partition composed from a placement's wirings,
// written, booted, handed to users, freed and cleaned up, and the weights of
// the reusable partitions a placement would break up.
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "model/cmStep.h"
#include "thread/LockTrace.h"
#include "torus/cmVxPartitionManager.h"
#include "torus_fixture.h"
#include "util/VirtualSpaces.h"

namespace {

// Gives each test a loaded 4x2x2 machine of 16 BPs, each with 16 node cards of two I/O nodes, and
// an empty registry over it. Tests reach the control system's own view through bridgeState() and
// build partitions with compose().
class TorusPartitionTest : public TorusMachineTest {
protected:
    void SetUp() override {
        TorusMachineTest::SetUp();
        describe("machine 4 2 2\nnode_cards 16\nio_nodes 2\n");
        int rc = -1;
        m_ = load(1, rc);
        ASSERT_EQ(rc, 0);
        // The registry works on the machine through a raw pointer, so the machine must be loaded
        // first and outlive it.
        registry_ = std::make_unique<cmVxPartitionManager>(m_.get());
    }
    void TearDown() override {
        // The registry goes before the machine it points to.
        registry_.reset();
        m_.reset();
        TorusMachineTest::TearDown();
    }
    // Finds the wiring of connection c in dimension d whose mask is exactly the given one. The
    // number of set bits selects the list, so 0x3 reads entry 1. The mask must not be 0, which
    // would index entry -1. The reference points into the machine's table.
    cmVxWiring& wiring(int c, int d, int mask) {
        int size = __builtin_popcount(static_cast<unsigned>(mask));
        for (cmVxWiring& w : m_->sizeToWirings[c][d][size - 1]) {
            int v = 0;
            for (size_t p = 0; p < w.bp_mask.size(); ++p) v |= w.bp_mask[p] << p;
            if (v == mask) return w;
        }
        ADD_FAILURE() << "no wiring " << mask;
        // After the failure has been noted, some wiring must still be returned, as the result is a
        // reference.
        return m_->sizeToWirings[c][d][0][0];
    }
    // A new partition of the central manager's own over the box of the
    // three masks, named with a new id, as the placement composes it.
    cmVxPartition* compose(int c, int xmask, int ymask, int zmask) {
        cmVxPartition* p = new cmVxPartition(m_.get());
        // Ownership passes to owned_ at once; the caller gets a plain pointer that it must not
        // delete.
        owned_.emplace_back(p);
        p->setWiring(wiring(c, 0, xmask), wiring(c, 1, ymask), wiring(c, 2, zmask), false);
        p->connection = vx_connection_t(c);
        p->small = 0;
        p->setDefaultParameters();
        char* id = generatePartitionID();
        p->id = id;
        // The generated id is a C buffer that the caller has to free, which is done once p->id has
        // taken the text.
        std::free(id);
        return p;
    }
    // The partition's state as the control system reports it; -1 when it
    // has no such partition.
    int bridgeState(const string& id) {
        // Asks the control system afresh, so it shows what was really written and not what the
        // partition object believes. The record is released before returning.
        rm_partition* rec = nullptr;
        if (VxManager::rm_get_partition_p(id.chars(), &rec) != 0 || !rec) return -1;
        int state = -1;
        VxManager::rm_get_data_p(rec, RM_PartitionState, &state);
        VxManager::rm_free_partition_p(rec);
        return state;
    }
    // Puts a space after each id, the last one too, which is why the expected strings end in a
    // space.
    std::string ids(const Vector<string>& v) {
        std::string out;
        for (int i = 0; i < v.size(); ++i) out += std::string(v[i].chars()) + " ";
        return out;
    }

    std::unique_ptr<cmVxMachine> m_;
    std::unique_ptr<cmVxPartitionManager> registry_;
    // Keeps the composed partitions alive beyond the test body, so the pointers from compose()
    // stay good for the whole test.
    std::vector<std::unique_ptr<cmVxPartition>> owned_;
};

TEST_F(TorusPartitionTest, ReloadFillsThePartitionsAndAnEmptyListEmptiesTheRegistry) {
    EXPECT_EQ(registry_->loadPartitions(), VxManager::VX_OK);
    EXPECT_EQ(registry_->partitions.size(), 0u);

    // The reload reads the partitions that are not free.
    add_partition("SQUARE", {"R000", "R100", "R010", "R110"});
    ASSERT_EQ(registry_->loadPartitions(), VxManager::VX_OK);
    // The partition has been defined but not booted, so it is still free and the reload passes it
    // over.
    EXPECT_EQ(registry_->findPartition(string("SQUARE")), nullptr);
    ASSERT_EQ(VxManager::pm_create_partition_p("SQUARE"), 0);
    ASSERT_EQ(registry_->loadPartitions(), VxManager::VX_OK);
    cmVxPartition* p = registry_->findPartition(string("SQUARE"));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->loaded);
    EXPECT_TRUE(p->inDatabase);
    EXPECT_FALSE(p->createdByUs);
    EXPECT_EQ(p->bps.size(), 4u);
    EXPECT_EQ(p->shape, VxSize(2, 2, 1));
    // Four BPs of 512 c-nodes each, 2048 in all.
    EXPECT_EQ(p->size, 4 * 512);
    EXPECT_EQ(ids(p->bpIds), "R000 R100 R010 R110 ");
    const std::string use = p->useString().chars();
    EXPECT_EQ(use, "R000 R100 R010 R110 ");
    // Loading again must refill the lists rather than append to them; otherwise the ids would show
    // up twice in the string.
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(std::string(p->useString().chars()), use);
    EXPECT_EQ(registry_->partitionState(string("SQUARE")), int(VX_PARTITION_READY));
    // An unknown id gives -1 and is not registered by the question.
    EXPECT_EQ(registry_->partitionState(string("NONE")), -1);

    // The whole-machine level operations walk the registry's partitions.
    ASSERT_NE(m_->registryPartitions, nullptr);
    // The machine sees the registry's entries through this pointer, so its size has to follow each
    // reload.
    EXPECT_EQ(m_->registryPartitions->size(), 1u);

    // Freeing the partition is enough for the next reload to drop it. p is not used after this
    // point, since its entry is gone.
    ASSERT_EQ(VxManager::pm_destroy_partition_p("SQUARE"), 0);
    EXPECT_EQ(registry_->loadPartitions(), VxManager::VX_OK);
    EXPECT_EQ(registry_->findPartition(string("SQUARE")), nullptr);
    EXPECT_TRUE(m_->registryPartitions->empty());
}

TEST_F(TorusPartitionTest, APartitionThatCannotBeFilledStopsTheReload) {
    for (const char* id : {"A", "B", "C"}) {
        // Three partitions of one BP each: A on R000, B on R100 and C on R010.
        add_partition(id, {id[0] == 'A' ? "R000" : id[0] == 'B' ? "R100" : "R010"});
        ASSERT_EQ(VxManager::pm_create_partition_p(id), 0);
    }
    ASSERT_EQ(registry_->loadPartitions(), VxManager::VX_OK);
    EXPECT_EQ(registry_->partitions.size(), 3u);
    // The model no longer knows B's only BP: B fails, A stays, C is not read.
    ASSERT_EQ(m_->bpIndex.remove(string("R100")), 1);
    EXPECT_EQ(registry_->loadPartitions(), VxManager::VX_FAIL);
    // The reload neither goes back to the earlier contents nor carries on past the failure: what
    // was filled before B is kept, and a caller that sees VX_FAIL holds a partial registry.
    EXPECT_NE(registry_->findPartition(string("A")), nullptr);
    EXPECT_EQ(registry_->findPartition(string("B")), nullptr);
    EXPECT_EQ(registry_->findPartition(string("C")), nullptr);
    EXPECT_EQ(m_->registryPartitions->size(), 1u);
    // A list that cannot be read leaves the registry as it was.
    VxManager::unloadBridge();
    EXPECT_EQ(registry_->loadPartitions(), VxManager::VX_FAIL);
    EXPECT_NE(registry_->findPartition(string("A")), nullptr);
}

TEST_F(TorusPartitionTest, LookupRegistersAnUnknownIdAndRemovalDropsIt) {
    // Removing an id that is not registered is no error; the result is the number of entries
    // dropped, here 0.
    EXPECT_EQ(registry_->removePartition(string("GHOST")), 0);
    // getPartition() registers an empty entry when the id is unknown, whereas findPartition()
    // returns null and adds nothing. Code that only wants to ask must use the latter.
    cmVxPartition* p = registry_->getPartition(string("GHOST"));
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->loaded);
    EXPECT_EQ(registry_->getPartition(string("GHOST")), p);
    EXPECT_EQ(registry_->findPartition(string("GHOST")), p);
    // The control system has no such partition: the load fails, the entry stays.
    EXPECT_EQ(p->loadResources(), 1);
    // This drops the entry, so p is not followed any further.
    EXPECT_EQ(registry_->removePartition(string("GHOST")), 1);
    EXPECT_EQ(registry_->findPartition(string("GHOST")), nullptr);
    EXPECT_TRUE(m_->registryPartitions->empty());
}

TEST_F(TorusPartitionTest, TheQueryListsEveryPartitionOrTheNamedOnesItFinds) {
    add_partition("A", {"R000"});
    add_partition("B", {"R100"});
    // The word for the whole list is matched without regard to case. Neither partition is booted,
    // so unlike the registry's reload the query also returns free ones.
    for (const char* first : {"all", "ALL", "All"}) {
        cmVxMachine target;
        Vector<string> names;
        names.insert(string(first));
        EXPECT_EQ(registry_->loadPartitions(&target, names), VxManager::VX_OK);
        EXPECT_EQ(target.partitionList.count(), 2) << first;
    }
    cmVxMachine target;
    Vector<string> names;
    names.insert(string("B"));
    // An unknown name is skipped and the call still succeeds, so a caller has to compare the count
    // to notice it.
    names.insert(string("UNKNOWN"));
    EXPECT_EQ(registry_->loadPartitions(&target, names), VxManager::VX_OK);
    EXPECT_EQ(target.partitionList.count(), 1);
    // The query does not touch the registry.
    EXPECT_EQ(registry_->partitions.size(), 0u);
}

TEST_F(TorusPartitionTest, ComposedPartitionTakesTheBoxInXOrderAndPassesThroughItsSwitches) {
    // The masks select X positions 0 and 1 at Y 0 and Z 0, which are R000 and R100.
    cmVxPartition* p = compose(VX_MESH, 0x3, 0x1, 0x1);
    EXPECT_EQ(ids(p->bpIds), "R000 R100 ");
    // Composing happens in memory: until addPartition() the control system knows nothing of the
    // partition, though it already counts as created by us.
    EXPECT_FALSE(p->loaded);
    EXPECT_FALSE(p->inDatabase);
    EXPECT_TRUE(p->createdByUs);
    EXPECT_EQ(std::string(p->owner.chars()), "root");
    EXPECT_EQ(std::string(p->description.chars()), "Queuewright Partition");
    ASSERT_GT(p->wires.size(), 0u);
    // The wires and their ids are kept side by side and must stay equal in number.
    EXPECT_EQ(static_cast<int>(p->wires.size()), p->wireIds.size());
    // Every switch entry is there once, with at least one pass-through.
    std::vector<std::string> seen;
    // A null cursor starts the walk at the head of the list, and next() moves it on until it
    // returns null.
    typename ContextList<VxSwitch>::cursor_t c = nullptr;
    while (VxSwitch* s = p->switchList.list().next(c)) {
        // Counted before the id is added to seen, so 0 means that this is its first appearance.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(s->id.chars())), 0) << s->id.chars();
        seen.push_back(s->id.chars());
        EXPECT_GT(s->connections.count(), 0);
    }
    EXPECT_FALSE(seen.empty());
    // The form is QW, twelve digits and a two-digit counter, 16 characters in all.
    const std::regex form("QW[0-9]{12}[0-9]{2}");
    EXPECT_TRUE(std::regex_match(p->id.chars(), form)) << p->id.chars();
}

TEST_F(TorusPartitionTest, SwitchPassThroughIsRecordedOnlyBetweenSwitchEnds) {
    cmVxPartition p(m_.get());
    // A cable from a BP into a switch and one back: one switch, one pass.
    cmVxBP* r000 = *m_->bpIndex.find(string("R000"));
    ASSERT_FALSE(r000->wiresFrom.empty());
    cmVxWire* into = nullptr;
    // Picks a wire that leaves the BP and ends at a switch, because toSwitch() is asked of it
    // next.
    for (cmVxWire* w : r000->wiresFrom)
        if (!w->isToBP()) into = w;
    ASSERT_NE(into, nullptr);
    cmVxSwitch* sw = into->toSwitch();
    ASSERT_NE(sw, nullptr);
    ASSERT_FALSE(sw->wiresFrom.empty());
    // A wire that leaves the same switch, so that into and out meet there and form one pass
    // through it.
    cmVxWire* out = sw->wiresFrom[0];
    // A wire that ends at a BP adds nothing.
    cmVxWire* back = nullptr;
    for (cmVxWire* w : r000->wiresTo) back = w;
    ASSERT_NE(back, nullptr);
    // The list may end in a wire of another kind, so the check is made only if the wire really
    // ends at a BP.
    if (back->isToBP()) {
        p.updateSwitches(back, out);
        EXPECT_EQ(p.switchList.count(), 0);
    }
    p.updateSwitches(into, out);
    // The same pair again finds the existing switch entry but still adds a connection: one switch
    // with two connections. Callers must therefore pass each pair once.
    p.updateSwitches(into, out);
    ASSERT_EQ(p.switchList.count(), 1);
    typename ContextList<VxSwitch>::cursor_t c = nullptr;
    VxSwitch* s = p.switchList.list().next(c);
    EXPECT_EQ(s->id, sw->id);
    EXPECT_EQ(s->bpId, sw->bpId);
    EXPECT_EQ(s->connections.count(), 2);
}

TEST_F(TorusPartitionTest, WrittenPartitionIsReadBackBootedUsedFreedAndRemoved) {
    cmVxPartition* p = compose(VX_MESH, 0x3, 0x1, 0x1);
    // A copy, since p->id is compared with it after the write.
    const string composedId = p->id;
    cmStep step;
    // Writes the partition and reads it back, which is what turns inDatabase and loaded true. The
    // id and the created-by-us mark must survive the reading.
    ASSERT_EQ(p->addPartition(&step), 0);
    EXPECT_TRUE(p->inDatabase);
    EXPECT_TRUE(p->loaded);
    EXPECT_TRUE(p->createdByUs);
    EXPECT_EQ(p->id, composedId);
    EXPECT_EQ(ids(p->bpIds), "R000 R100 ");
    EXPECT_GT(p->wires.size(), 0u);
    // A written partition is only defined. It stays free until createPartition() boots it.
    EXPECT_EQ(bridgeState(p->id), RM_PARTITION_FREE);

    ASSERT_EQ(p->createPartition(), 0);
    EXPECT_EQ(bridgeState(p->id), RM_PARTITION_READY);
    // The state in the object is the one last read, so it is refreshed before it is checked.
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(p->state, VX_PARTITION_READY);

    // Users: the owner and the listed users pass; a new one replaces them.
    EXPECT_EQ(p->addUser(string("alice")), 0);
    // Adding a user that is already listed succeeds as well.
    EXPECT_EQ(p->addUser(string("alice")), 0);
    EXPECT_TRUE(p->userExists(string("alice")));
    EXPECT_EQ(p->setUser(string("bob")), 0);
    // The list is read back from the control system, which shows that bob replaced alice there and
    // not just in the object.
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(ids(p->users), "bob ");

    // Booted partitions are not removed; freed ones are.
    EXPECT_EQ(p->destroyPartition(), 0);
    EXPECT_TRUE(p->destroyed);
    EXPECT_FALSE(p->available);
    EXPECT_EQ(bridgeState(p->id), RM_PARTITION_FREE);
    EXPECT_EQ(p->removePartition(), 0);
    EXPECT_EQ(bridgeState(p->id), -1);
    // The second removal finds nothing in the control system and reports failure.
    EXPECT_EQ(p->removePartition(), 1);
}

TEST_F(TorusPartitionTest, SmallPartitionWritesItsNodeCardsAndNoSwitches) {
    cmVxPartition p(m_.get());
    p.small = 1;
    // A small partition is described by its one BP and the node cards used of it, so no wiring is
    // set and no switches are needed.
    p.bpIds.insert(string("R000"));
    for (const char* c : {"N00", "N01", "N02", "N03"}) p.nodeCardIds.insert(string(c));
    p.setDefaultParameters();
    p.id = "SMALL4";
    ASSERT_EQ(p.addPartition(nullptr), 0);
    EXPECT_EQ(p.small, 1);
    // Four of the sixteen node cards of a 512 c-node BP: 512 * 4 / 16 = 128.
    EXPECT_EQ(p.size, 128);
    EXPECT_EQ(p.nodeCards.size(), 4u);
    // Worked out, 32 * 128 / 512 = 8 I/O nodes.
    EXPECT_EQ(p.switchList.count(), 0);
    // psets per BP x size / c-nodes per BP
    EXPECT_EQ(p.ioNodeCount, 16 * 2 * 128 / 512);
}

TEST_F(TorusPartitionTest, BootThatIsRefusedRemovesThePartitionAndABootFailureLeavesItInError) {
    cmVxPartition* p = compose(VX_MESH, 0x3, 0x1, 0x1);
    ASSERT_EQ(p->addPartition(nullptr), 0);
    ASSERT_EQ(vxctl("bp R100 down"), 0);
    // With a BP of the partition down the boot is refused, and createPartition() deletes the
    // definition it could not use, so the partition has to be written again before another try.
    EXPECT_EQ(p->createPartition(), 1);
    EXPECT_EQ(bridgeState(p->id), -1);

    // The BP must be up again, because the next partition is composed over the same two BPs.
    ASSERT_EQ(vxctl("bp R100 up"), 0);
    cmVxPartition* q = compose(VX_MESH, 0x3, 0x1, 0x1);
    ASSERT_EQ(q->addPartition(nullptr), 0);
    ASSERT_EQ(vxctl(std::string("bootfail ") + q->id.chars()), 0);
    // A return of 0 means that the boot was accepted, not that it succeeded. The failure shows
    // only in the state, and the partition is left in place for the clean-up.
    EXPECT_EQ(q->createPartition(), 0);
    EXPECT_EQ(bridgeState(q->id), RM_PARTITION_ERROR);

    // A boot that has not completed keeps the partition configuring.
    cmVxPartition* r = compose(VX_MESH, 0xc, 0x1, 0x1);
    ASSERT_EQ(r->addPartition(nullptr), 0);
    ASSERT_EQ(vxctl(std::string("boothang ") + r->id.chars()), 0);
    EXPECT_EQ(r->createPartition(), 0);
    EXPECT_EQ(bridgeState(r->id), RM_PARTITION_CONFIGURING);
}

TEST_F(TorusPartitionTest, FreeingAFreePartitionMakesNoBridgeCall) {
    cmVxPartition p(m_.get());
    p.id = "NOT-IN-THE-DATABASE";
    // A new partition counts as free, so there is nothing to undo. The call succeeds even for an
    // id the control system does not know and only sets the flags.
    EXPECT_EQ(p.destroyPartition(), 0);
    EXPECT_TRUE(p.destroyed);
    EXPECT_FALSE(p.available);
    // A busy one the control system does not have fails.
    cmVxPartition q(m_.get());
    q.id = "NOT-IN-THE-DATABASE";
    q.state = VX_PARTITION_READY;
    // The busy state forces a bridge call, which fails on the unknown id. The object must not
    // claim to be destroyed then.
    EXPECT_EQ(q.destroyPartition(), 1);
    EXPECT_FALSE(q.destroyed);
}

TEST_F(TorusPartitionTest, UserChecksOnFreeAndBusyPartitions) {
    cmVxPartition p(m_.get());
    p.id = "NOT-IN-THE-DATABASE";
    // Free: any user may, without a bridge call.
    p.owner = "root";
    EXPECT_TRUE(p.checkUser(string("carol")));
    EXPECT_EQ(p.setUser(string("carol")), 0);
    // Busy: the owner passes, another needs the bridge (which fails here).
    p.state = VX_PARTITION_READY;
    EXPECT_EQ(p.setUser(string("root")), 0);
    EXPECT_FALSE(p.checkUser(string("carol")));
    EXPECT_EQ(p.setUser(string("carol")), 1);
    EXPECT_EQ(p.addUser(string("carol")), 1);
    // Neither the calls that failed nor the setUser() that succeeded while the partition was free
    // left a name in the list.
    EXPECT_EQ(p.users.size(), 0);
}

TEST_F(TorusPartitionTest, CleanUpRemovesOnlyOurUnregisteredFreeOrFailedPartitions) {
    add_partition("FOREIGN", {"R000"});
    // The four composed partitions take one BP each, at X 0 to 3 in the row at Y 1, so that none
    // hinders another or FOREIGN on R000.
    cmVxPartition* kept = compose(VX_MESH, 0x1, 0x2, 0x1);
    ASSERT_EQ(kept->addPartition(nullptr), 0);
    cmVxPartition* stale = compose(VX_MESH, 0x2, 0x2, 0x1);
    ASSERT_EQ(stale->addPartition(nullptr), 0);
    cmVxPartition* failed = compose(VX_MESH, 0x4, 0x2, 0x1);
    ASSERT_EQ(failed->addPartition(nullptr), 0);
    // The failure has to be arranged before the boot it applies to.
    ASSERT_EQ(vxctl(std::string("bootfail ") + failed->id.chars()), 0);
    ASSERT_EQ(failed->createPartition(), 0);
    cmVxPartition* booted = compose(VX_MESH, 0x8, 0x2, 0x1);
    ASSERT_EQ(booted->addPartition(nullptr), 0);
    ASSERT_EQ(booted->createPartition(), 0);

    // Registering the id is the one thing that sets kept apart from stale; both are ours and free.
    registry_->getPartition(kept->id);
    registry_->garbageCollector();
    // FOREIGN is free and unregistered like stale, and is spared because it was not created by us.
    // The booted one is spared for its state, although it is ours and unregistered.
    EXPECT_EQ(bridgeState(string("FOREIGN")), RM_PARTITION_FREE);
    EXPECT_EQ(bridgeState(kept->id), RM_PARTITION_FREE);
    EXPECT_EQ(bridgeState(stale->id), -1);
    EXPECT_EQ(bridgeState(failed->id), -1);
    EXPECT_EQ(bridgeState(booted->id), RM_PARTITION_READY);
}

TEST_F(TorusPartitionTest, RebuildFromASavedPartitionStopsAtTheFirstMissingComponent) {
    VxPartition saved(string("SAVED"));
    saved.bpIds.insert(string("R000"));
    saved.bpIds.insert(string("R100"));
    saved.size = 1024;
    saved.shape = VxSize(2, 1, 1);
    cmVxPartition p(m_.get());
    // The components are resolved by id in the machine's model and the control system is not
    // asked, which is why loaded turns true while inDatabase stays false.
    ASSERT_TRUE(p.initializeFromVxPartition(&saved));
    EXPECT_TRUE(p.loaded);
    EXPECT_FALSE(p.inDatabase);
    EXPECT_EQ(p.id, string("SAVED"));
    EXPECT_EQ(p.bps.size(), 2u);
    EXPECT_EQ(p.shape, VxSize(2, 1, 1));

    VxPartition cards(string("CARDS"));
    cards.bpIds.insert(string("R000"));
    for (const char* c : {"N00", "N01", "N02", "N03"}) cards.nodeCardIds.insert(string(c));
    cmVxPartition withCards(m_.get());
    ASSERT_TRUE(withCards.initializeFromVxPartition(&cards));
    EXPECT_EQ(withCards.nodeCards.size(), 4u);

    ASSERT_FALSE(m_->wireList.count() == 0);
    VxPartition badWire(string("BADWIRE"));
    m_->wireList.each([&](VxWire* w) {
        // The walk visits the whole list, so the size check keeps just the first wire's id.
        if (badWire.wireIds.size() == 0) badWire.wireIds.insert(w->id);
    });
    badWire.wireIds.insert(string("NO-SUCH-WIRE"));
    cmVxPartition q(m_.get());
    EXPECT_FALSE(q.initializeFromVxPartition(&badWire));
    // The good wire was resolved before the missing one stopped the work. A caller that gets false
    // is left with a half-filled partition and must not use it.
    EXPECT_EQ(q.wires.size(), 1u);

    // I/O nodes of two node cards: the last card lacks the first's.
    cmVxNodeCard* n0 = *(*m_->bpIndex.find(string("R000")))->nodeCardIndex.find(string("N00"));
    cmVxNodeCard* n1 = *(*m_->bpIndex.find(string("R000")))->nodeCardIndex.find(string("N01"));
    // The stand-in describes I/O nodes by their count only: give each card
    // one of its own.
    cmVxIONode io0, io1;
    io0.id = "R000-N00-I0";
    io1.id = "R000-N01-I0";
    n0->ioNodes.push_back(&io0);
    n1->ioNodes.push_back(&io1);
    VxPartition io(string("IO"));
    io.small = 1;
    io.bpIds.insert(string("R000"));
    io.nodeCardIds.insert(string("N00"));
    io.nodeCardIds.insert(string("N01"));
    // The ids go in as N00's node and then N01's. The rebuild fails here, while the same N01 node
    // is accepted below where N01 is the only card.
    io.ioNodeIds.insert(n0->ioNodes[0]->id);
    io.ioNodeIds.insert(n1->ioNodes[0]->id);
    cmVxPartition r(m_.get());
    EXPECT_FALSE(r.initializeFromVxPartition(&io));
    VxPartition one(string("ONE"));
    one.small = 1;
    one.bpIds.insert(string("R000"));
    one.nodeCardIds.insert(string("N01"));
    one.ioNodeIds.insert(io1.id);
    cmVxPartition s(m_.get());
    EXPECT_TRUE(s.initializeFromVxPartition(&one));
    EXPECT_EQ(s.ioNodes.size(), 1u);
    // The cards point at io0 and io1 on this stack frame, so the pointers are taken out before
    // those objects go and the machine is torn down.
    n0->ioNodes.clear();
    n1->ioNodes.clear();

    // Without a machine there is no model to resolve ids in, so the rebuild is refused at once.
    cmVxPartition none(nullptr);
    EXPECT_FALSE(none.initializeFromVxPartition(&saved));
}

TEST_F(TorusPartitionTest, BusyPartitionsAreBookedAndKeptOnesGivenBackForThePass) {
    VirtualSpaces& vs = *virtual_spaces();
    // The virtual spaces are shared by the process, so the count is remembered and the fields are
    // reset at the end for later tests.
    const int saved = vs.count;
    vs.set_count(3);
    // The window runs from space 0 to space 2, which is what the giving back below goes over.
    vs.currentVirtualSpace = 0;
    vs.lastInterferingVirtualSpace = 2;
    cmVxPartition* kept = compose(VX_MESH, 0x3, 0x1, 0x1);
    ASSERT_EQ(kept->addPartition(nullptr), 0);
    ASSERT_EQ(kept->createPartition(), 0);
    const string keptId = kept->id;
    add_partition("RUNNING", {"R010"});
    ASSERT_EQ(VxManager::pm_create_partition_p("RUNNING"), 0);
    // The job makes RUNNING a partition in use, while kept is booted and idle.
    ASSERT_EQ(vxctl("job add J7 RUNNING"), 0);

    Vector<string> steps;
    Vector<int> dbIds, states;
    // The steps build on each other: the jobs are read, the registry is filled, and
    // setupPartitionData() then books the busy partitions' BPs and ties J7 to RUNNING.
    ASSERT_EQ(manager_.loadJobs(steps, dbIds, states), 0);
    ASSERT_EQ(registry_->loadPartitions(), VxManager::VX_OK);
    ASSERT_EQ(manager_.setupPartitionData(registry_.get()), 0);
    cmVxBP* r000 = *m_->bpIndex.find(string("R000"));
    cmVxBP* r010 = *m_->bpIndex.find(string("R010"));
    cmVxBP* r110 = *m_->bpIndex.find(string("R110"));
    EXPECT_EQ(r000->exclusive.getReal(), 1);
    EXPECT_EQ(r010->exclusive.getReal(), 1);
    EXPECT_EQ(r110->exclusive.getReal(), 0);
    EXPECT_EQ(registry_->findPartition(string("RUNNING"))->bridgeJob, string("J7"));
    // Starts each virtual space from the real use, so the BPs booked above read 1 there too.
    for (int v = 0; v < 3; ++v) m_->initializeVirtualResourcesFromVirtualSpace(v);

    std::vector<cmVxPartition*> reusable;
    registry_->getReusablePartitions(reusable);
    // RUNNING is booted as well but has a job, so only the idle partition can be reused.
    ASSERT_EQ(reusable.size(), 1u);
    EXPECT_EQ(reusable[0]->id, keptId);

    // Given back over the whole window, taken again at the end.
    registry_->increaseVirtualByReusablePartitions();
    for (int v = 0; v < 3; ++v) {
        EXPECT_EQ(r000->exclusive.getVirtual(v), 0) << v;
        EXPECT_EQ(r010->exclusive.getVirtual(v), 1) << v;
    }
    EXPECT_EQ(r000->exclusive.getReal(), 1);
    registry_->decreaseVirtualByReusablePartitions();
    for (int v = 0; v < 3; ++v) EXPECT_EQ(r000->exclusive.getVirtual(v), 1) << v;

    // A partition the top dog needs is given back in space 0 only.
    reusable[0]->topDogInterference = true;
    registry_->increaseVirtualByReusablePartitions();
    EXPECT_EQ(r000->exclusive.getVirtual(0), 0);
    EXPECT_EQ(r000->exclusive.getVirtual(1), 1);
    EXPECT_EQ(r000->exclusive.getVirtual(2), 1);
    EXPECT_EQ(vs.lastInterferingVirtualSpace, 2);
    registry_->decreaseVirtualByReusablePartitions();
    EXPECT_EQ(r000->exclusive.getVirtual(0), 1);

    vs.currentVirtualSpace = 0;
    vs.lastInterferingVirtualSpace = 0;
    vs.set_count(saved);
}

// ---- reuse weights ----

struct WeightCase {
    std::vector<int> a;
    int aW1, aW2;
    std::vector<int> b;
    int bW1, bW2;
    bool aGreater, bGreater;
};

TEST_F(TorusPartitionTest, ReuseWeightVectorsCompareFromTheirLargestWeightsDown) {
    // In the first case the 3s tie and then 1 < 2, so b is greater. In the second, a runs out
    // after the tie and the longer vector wins. With equal weights the W2 count decides, as 3
    // against 1 in the last case, and with that equal too the W1 count, as 2 against 5 in the
    // third.
    const WeightCase cases[] = {
        {{1, 3}, 1, 0, {2, 3}, 0, 1, false, true},
        {{3}, 0, 0, {1, 3}, 1, 0, false, true},
        {{1, 2}, 2, 1, {1, 2}, 5, 1, false, true},
        {{}, 0, 0, {1}, 1, 0, false, true},
        {{}, 0, 0, {}, 0, 0, false, false},
        {{2}, 0, 3, {2}, 0, 1, true, false},
    };
    int n = 0;
    for (const WeightCase& c : cases) {
        cmVxPartition a(m_.get()), b(m_.get());
        // The counter runs on over both partitions, so the names P0, P1 and so on are distinct
        // within a case.
        int k = 0;
        auto fill = [&](cmVxPartition& p, const std::vector<int>& w, int w1, int w2) {
            p.reuseWeights = w;
            for (int i = 0; i < w1; ++i) p.interferingW1.push_back(string("P") + string(k++));
            for (int i = 0; i < w2; ++i) p.interferingW2.push_back(string("P") + string(k++));
        };
        fill(a, c.a, c.aW1, c.aW2);
        fill(b, c.b, c.bW1, c.bW2);
        EXPECT_EQ(a.compare_reuse_weight_vector(&b), c.aGreater) << "case " << n;
        // Asked both ways, because the comparison must be strict: for two equal vectors neither
        // side is greater.
        EXPECT_EQ(b.compare_reuse_weight_vector(&a), c.bGreater) << "case " << n;
        ++n;
    }
}

TEST_F(TorusPartitionTest, WeightVectorCountsEachHoldingPartitionOnce) {
    cmVxPartition p(m_.get());
    // A weight of 0 means nothing is broken up, so neither the weights nor the lists grow.
    p.reuse_weight_vector_insert(0, string("ZERO"));
    EXPECT_TRUE(p.reuseWeights.empty());
    EXPECT_TRUE(p.interferingW1.empty());
    p.reuse_weight_vector_insert(2, string("B"));
    p.reuse_weight_vector_insert(1, string("A"));
    p.reuse_weight_vector_insert(2, string("C"));
    // B is already listed under weight 2 and is not counted again. The distinct partitions of that
    // weight are B, C and D, hence 3, while the weight vector holds 1 and 2 once each.
    p.reuse_weight_vector_insert(2, string("B"));
    p.reuse_weight_vector_insert(2, string("D"));
    EXPECT_EQ(std::string(p.reuse_weight_vector_string().chars()), "{1, 2},|W2|=3,|W1|=1");

    // A placement over two BPs of one reusable partition lists it once, and
    // the weights are copied from the partition onto its components.
    cmVxPartition held(m_.get());
    held.id = "HELD";
    held.reuseWeight = 2;
    for (const char* id : {"R000", "R100"}) {
        cmVxBP* b = *m_->bpIndex.find(string(id));
        // The name on the BP tells a candidate who holds it, and the weight travels separately
        // through update_reuse_weights(). That call walks held.bps, so the list must be filled
        // first.
        b->currentPartition = "HELD";
        held.bps.push_back(b);
    }
    held.update_reuse_weights();
    cmVxPartition candidate(m_.get());
    candidate.bps = held.bps;
    // Both BPs name HELD with weight 2. Counting BPs instead of holders would give |W2|=2.
    candidate.compute_reuse_weight_vector();
    EXPECT_EQ(std::string(candidate.reuse_weight_vector_string().chars()), "{2},|W2|=1,|W1|=0");
    std::vector<string> interfering;
    candidate.get_interfering_partitions(interfering);
    ASSERT_EQ(interfering.size(), 1u);
    EXPECT_EQ(interfering[0], string("HELD"));
}

TEST_F(TorusPartitionTest, ReusablePartitionsComeTorusFirstAndTheTerminatingListIsKeptClean) {
    const struct {
        const char* id;
        vx_connection_t c;
    } order[] = {{"A", VX_MESH}, {"B", VX_TORUS}, {"C", VX_MESH}, {"D", VX_TORUS}};
    for (const auto& o : order) {
        // getPartition() makes the entries without the control system, and the fields that decide
        // about reuse are then set by hand.
        cmVxPartition* p = registry_->getPartition(string(o.id));
        p->state = VX_PARTITION_READY;
        p->createdByUs = true;
        p->connection = o.c;
    }
    cmVxPartition* running = registry_->getPartition(string("RUNNING"));
    running->state = VX_PARTITION_READY;
    running->createdByUs = true;
    // Apart from the job this entry looks like the reusable ones, and the job is what keeps it out
    // of the result.
    running->bridgeJob = "job1";
    std::vector<cmVxPartition*> out;
    registry_->getReusablePartitions(out);
    std::string got;
    for (cmVxPartition* p : out) got += p->id.chars();
    // The walk order of the table decides the order before the reordering:
    // every torus partition comes before every mesh one.
    ASSERT_EQ(got.size(), 4u);
    // The first mesh partition stands at index 2, so the two places before it hold B and D, in
    // whichever order the table gave them.
    EXPECT_EQ(got.find_first_of("AC"), 2u) << got;

    // The empty id is ignored and the second RUNNING is a duplicate, so five calls leave three
    // entries. GONE is accepted although it is not registered.
    registry_->addTerminatingAndAvailablePartition(string(""));
    registry_->addTerminatingAndAvailablePartition(string("RUNNING"));
    registry_->addTerminatingAndAvailablePartition(string("RUNNING"));
    registry_->addTerminatingAndAvailablePartition(string("A"));
    registry_->addTerminatingAndAvailablePartition(string("GONE"));
    EXPECT_EQ(registry_->terminatingAndAvailablePartitions.size(), 3u);
    EXPECT_TRUE(registry_->isOnTerminatingAndAvailablePartitions(string("GONE")));
    // Of the three, RUNNING stays because it is registered and has a job. A has no job and GONE is
    // not in the registry, so both are dropped.
    registry_->reinitTerminatingAndAvailablePartitions();
    ASSERT_EQ(registry_->terminatingAndAvailablePartitions.size(), 1u);
    EXPECT_EQ(registry_->terminatingAndAvailablePartitions[0], string("RUNNING"));

    cmStep topDog;
    // An id that is not in the registry is passed over, and the known one is still marked.
    topDog.sched().interfering_partitions = {string("B"), string("UNKNOWN")};
    registry_->setReusablePartitionTopDogInterference(&topDog);
    EXPECT_TRUE(registry_->findPartition(string("B"))->topDogInterference);
    EXPECT_FALSE(registry_->findPartition(string("A"))->topDogInterference);
}

TEST(TorusPartitionIds, CounterRunsFrom01To99AndWraps) {
    std::vector<std::string> ids;
    // The counter repeats after 99 values, so 200 calls pass the wrap wherever the counter stood
    // when the test began.
    for (int i = 0; i < 200; ++i) {
        char* id = generatePartitionID();
        ASSERT_NE(id, nullptr);
        ASSERT_EQ(std::strlen(id), 16u);
        ids.push_back(id);
        std::free(id);
    }
    // The counter is process-wide: find where it passes 99.
    int wraps = 0;
    for (size_t i = 1; i < ids.size(); ++i) {
        // The first 14 characters are QW and twelve digits, so substr(14) leaves the two digits of
        // the counter.
        const int prev = std::atoi(ids[i - 1].substr(14).c_str());
        const int cur = std::atoi(ids[i].substr(14).c_str());
        EXPECT_GE(cur, 1);
        EXPECT_LE(cur, 99);
        if (prev == 99) {
            // After 99 comes 01; 00 is not used.
            EXPECT_EQ(cur, 1);
            ++wraps;
        } else {
            EXPECT_EQ(cur, prev + 1);
        }
    }
    EXPECT_GE(wraps, 1);
}

}  // namespace

namespace {

// The clean-up runs on the timer thread while the pass reloads the registry
// under its lock.
TEST_F(TorusPartitionTest, CleanUpRunsBesideAReloadingPass) {
    add_partition("FOREIGN", {"R000"});
    // Booted, so that the reloads find it and the registry is not empty while the clean-up runs.
    ASSERT_EQ(VxManager::pm_create_partition_p("FOREIGN"), 0);
    std::thread cleaner([this] {
        // The cleaner calls in without holding the lock, so garbageCollector() must not count on
        // its caller for it.
        for (int i = 0; i < 5; ++i) registry_->garbageCollector();
    });
    for (int i = 0; i < 5; ++i) {
        // loadPartitions() rewrites the table, so the caller holds the write lock around the whole
        // reload and releases it between rounds to let the other thread in.
        write_lock(registry_->lock, "test", "vx_part_manager.lock");
        EXPECT_EQ(registry_->loadPartitions(), VxManager::VX_OK);
        release_lock(registry_->lock, "test", "vx_part_manager.lock");
    }
    // The thread uses registry_ through this, so it must have ended before the registry is read
    // without the lock and before the teardown destroys it.
    cleaner.join();
    EXPECT_NE(registry_->findPartition(string("FOREIGN")), nullptr);
}

}  // namespace
