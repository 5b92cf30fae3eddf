// The torus resource levels: requirements put on a partition's components,
// moved into the real and virtual levels, holders recorded, and the
// reservation marks.
#include "model/RecordEnv.h"
#include "model/ClassRec.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "torus_fixture.h"
#include "util/VirtualSpaces.h"
#include "../../support/TestRecordEnv.h"

namespace {

// The machine has two BPs, R000 and R100, with eight node cards each. The levels count use, not
// what is left: a "decrease" of resources raises an amount from 0 to 1, and an "increase" brings
// it back to 0.
class TorusLevelsTest : public TorusMachineTest {
protected:
    void SetUp() override {
        TorusMachineTest::SetUp();
        describe("machine 2 1 1\nnode_cards 8\n");
        int rc = -1;
        m_ = load(1, rc);
        ASSERT_EQ(rc, 0);
        // virtual_spaces() outlives the test, so its count is saved for TearDown. The three spaces
        // are made before the window is stretched to 0..2, and the last space of the window is
        // included.
        VirtualSpaces& vs = *virtual_spaces();
        saved_count_ = vs.count;
        vs.set_count(3);
        vs.currentVirtualSpace = 0;
        vs.lastInterferingVirtualSpace = 2;
        // The planner starts every space from the one before it.
        for (int v = 0; v < 3; ++v) m_->initializeVirtualResourcesFromVirtualSpace(v);
    }
    // The window shrinks to space 0 before the count drops, so it never names a space that is
    // gone. The partitions were built with the machine's pointer and are let go before the
    // machine.
    void TearDown() override {
        VirtualSpaces& vs = *virtual_spaces();
        vs.currentVirtualSpace = 0;
        vs.lastInterferingVirtualSpace = 0;
        vs.set_count(saved_count_);
        for (cmVxPartition* p : made_) p->rel_ref("test");
        m_.reset();
        TorusMachineTest::TearDown();
    }
    // The lookup's result is dereferenced unchecked here and in wire() and card(), so the id has
    // to be one the loaded machine has.
    cmVxBP* bp(const char* id) { return *m_->bpIndex.find(string(id)); }
    cmVxWire* wire(const char* id) { return *m_->wireIndex.find(string(id)); }
    cmVxNodeCard* card(const char* b, const char* c) { return *bp(b)->nodeCardIndex.find(string(c)); }
    // A partition of the machine, held by the test.
    cmVxPartition* partition(const char* id) {
        // The partition starts with the test's one reference, which TearDown drops. The reference
        // counts expected below are that 1 plus one for each entry in requirementPartitions.
        cmVxPartition* p = new cmVxPartition(m_.get());
        p->id = id;
        p->get_ref("test");
        made_.push_back(p);
        return p;
    }
    // A whole-BP partition over R000 and R100 using the X ring cable.
    cmVxPartition* whole(const char* id) {
        // The cables run one way: from R000 to its switch, on to the switch of R100 and into R100.
        // The opposite cable W_SX_R100_SX_R000 is left out and must stay free. The size is two BPs
        // of eight cards at 64 c-nodes each.
        cmVxPartition* p = partition(id);
        p->bps = {bp("R000"), bp("R100")};
        p->wires = {wire("W_R000_X"), wire("W_SX_R000_SX_R100"), wire("W_SX_R100_R100")};
        p->state = VX_PARTITION_READY;
        p->size = 1024;
        return p;
    }
    // A small partition of n node cards of R100.
    cmVxPartition* small(const char* id, int n) {
        // Takes cards from N00 upwards, so n can be 8 at most on this machine.
        cmVxPartition* p = partition(id);
        p->small = 1;
        p->size = 64 * n;
        p->bps = {bp("R100")};
        for (int i = 0; i < n; ++i) p->nodeCards.push_back(card("R100", (std::string("N0") + char('0' + i)).c_str()));
        return p;
    }

    std::unique_ptr<cmVxMachine> m_;
    std::vector<cmVxPartition*> made_;
    int saved_count_ = 1;
};

}  // namespace

TEST_F(TorusLevelsTest, ARealTakeBooksEveryComponentAndRecordsItsHolders) {
    cmVxPartition* p = whole("P1");
    VxSwitch* setting = new VxSwitch;
    setting->id = "SX_R000";
    VxPortConnection* conn = new VxPortConnection;
    conn->fromPort = vx_port_t(0);
    conn->toPort = vx_port_t(2);
    conn->partition = "P1";
    conn->partitionState = VX_PARTITION_READY;
    setting->connections.append(conn);
    typename ContextList<VxSwitch>::cursor_t c = nullptr;
    p->switchList.insert_last(setting, c);
    VxSwitch* missing = new VxSwitch;
    missing->id = "SX_NOWHERE";  // logged and skipped
    p->switchList.insert_last(missing, c);

    ASSERT_EQ(m_->increaseRequirementsOnResourcesBy(p), 0);
    EXPECT_EQ(p->display_ref(), 2);  // the test's and the list's
    cmStep* step = reinterpret_cast<cmStep*>(0x1);  // only stored
    // The take turns the requirement of 1 into use, in the real level and in the virtual spaces of
    // the window, then empties the list, which drops its reference: 2 becomes 1.
    ASSERT_EQ(m_->decreaseRealResourcesByRequirements(step, p), 0);
    EXPECT_EQ(p->display_ref(), 1);
    EXPECT_TRUE(m_->requirementPartitions.empty());
    EXPECT_EQ(p->step, step);
    for (const char* id : {"R000", "R100"}) {
        EXPECT_EQ(bp(id)->exclusive.getReal(), 1) << id;
        EXPECT_EQ(bp(id)->stepsRunning.getVirtual(2), 1) << id;
        EXPECT_STREQ(bp(id)->currentPartition.chars(), "P1");
    }
    EXPECT_EQ(wire("W_SX_R000_SX_R100")->exclusive.getReal(), 1);
    EXPECT_STREQ(wire("W_SX_R000_SX_R100")->currentPartition.chars(), "P1");
    EXPECT_EQ(wire("W_SX_R100_SX_R000")->exclusive.getReal(), 0);
    EXPECT_EQ(p->exclusive.getReal(), 1);
    cmVxSwitch* sx = *m_->switchIndex.find(string("SX_R000"));
    ASSERT_EQ(sx->connections.count(), 1);
    sx->connections.each([](VxPortConnection* k) { EXPECT_STREQ(k->partition.chars(), "P1"); });

    // Given back: every level is free again.
    ASSERT_EQ(m_->initializeRequirementsOnResources(p), 0);
    // Requirements add up, so they are cleared before this call. One left over would make 2, and
    // giving back 2 where 1 was taken would not end at 0.
    ASSERT_EQ(m_->increaseRequirementsOnResourcesBy(p), 0);
    ASSERT_EQ(m_->increaseRealResourcesByRequirements(p), 0);
    EXPECT_EQ(bp("R000")->exclusive.getReal(), 0);
    EXPECT_EQ(bp("R100")->stepsRunning.getVirtual(), 0);
    EXPECT_EQ(wire("W_R000_X")->exclusive.getReal(), 0);
    EXPECT_EQ(p->exclusive.getReal(), 0);
    EXPECT_EQ(p->display_ref(), 1);
}

TEST_F(TorusLevelsTest, RequirementsAddUpPerListingAndVirtualMovesStayInTheWindow) {
    cmVxPartition* p = whole("P1");
    m_->increaseRequirementsOnResourcesBy(p);
    m_->increaseRequirementsOnResourcesBy(p);
    EXPECT_EQ(bp("R000")->exclusive.getAmountRequirement(), 2);
    EXPECT_EQ(m_->requirementPartitions.size(), 2u);
    // Lowering a requirement changes the amounts but not the list: 2 becomes 1 while both entries
    // keep their references, which makes 3 with the test's own.
    m_->decreaseRequirementsOnResourcesBy(p);
    EXPECT_EQ(bp("R000")->exclusive.getAmountRequirement(), 1);
    EXPECT_EQ(m_->requirementPartitions.size(), 2u);  // the list keeps it
    EXPECT_EQ(p->display_ref(), 3);

    // Taken in spaces 1 and 2 only.
    virtual_spaces()->currentVirtualSpace = 1;
    m_->decreaseVirtualResourcesByRequirements(nullptr);
    EXPECT_EQ(bp("R000")->exclusive.getVirtual(0), 0);
    EXPECT_EQ(bp("R000")->exclusive.getVirtual(1), 1);
    EXPECT_EQ(bp("R000")->exclusive.getVirtual(), 1);
    EXPECT_EQ(bp("R000")->exclusive.getReal(), 0);
    m_->increaseVirtualResourcesByRequirements(p);
    EXPECT_EQ(bp("R000")->exclusive.getVirtual(), 0);
    virtual_spaces()->currentVirtualSpace = 0;

    // Clearing empties the list and releases its references.
    m_->initializeRequirementsOnResources(nullptr);
    EXPECT_TRUE(m_->requirementPartitions.empty());
    EXPECT_EQ(p->display_ref(), 1);
    EXPECT_EQ(bp("R000")->exclusive.getAmountRequirement(), 0);

    // A space is started from the one before it; V0 from the real amount.
    m_->initializeRequirementsOnResources(p);
    m_->increaseRequirementsOnResourcesBy(p);
    m_->decreaseRealResourcesByRequirements(nullptr, nullptr);
    bp("R000")->exclusive.increaseVirtual(1, 1, 1);  // 2 in space 1
    m_->initializeVirtualResourcesFromVirtualSpace(2);
    EXPECT_EQ(bp("R000")->exclusive.getVirtual(2), 2);
    // Space 2 had to be started first, while space 1 still held 2. From here the order runs down:
    // space 1 takes the 1 of space 0, then space 0 takes the real 1.
    m_->initializeVirtualResourcesFromVirtualSpace(1);
    m_->initializeVirtualResourcesFromVirtualSpace(0);
    EXPECT_EQ(bp("R000")->exclusive.getVirtual(0), 1);
}

// A quarter holds two of the eight cards. Four cards, N00 to N03, reach into the second quarter
// but book only the first one, through N00; a fifth card, N04, adds quarters[2]. The second
// quarter stays at 0 in both cases.
TEST_F(TorusLevelsTest, SmallPartitionsCountNodeCardsAndTheQuartersOfTheFirstAndFifthCard) {
    struct Case {
        int cards;
        int size;
        std::vector<int> quarters;  // requirement per quarter
        int card_exclusive;
    } cases[] = {
        {4, 256, {1, 0, 0, 0}, 1},
        {5, 320, {1, 0, 1, 0}, 1},
        {1, 16, {1, 0, 0, 0}, 0},  // under 32 c-nodes: the I/O nodes carry the exclusive use
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cards);
        cmVxPartition* p = small(("S" + std::to_string(n++)).c_str(), c.cards);
        p->size = c.size;
        m_->increaseRequirementsOnResourcesBy(p);
        cmVxBP* b = bp("R100");
        for (int q = 0; q < 4; ++q) EXPECT_EQ(b->quarters[q].exclusive.getAmountRequirement(), c.quarters[q]) << q;
        EXPECT_EQ(p->nodeCards[0]->exclusive.getAmountRequirement(), c.card_exclusive);
        EXPECT_EQ(p->nodeCards[0]->stepsRunning.getAmountRequirement(), 1);
        // The BP counts a running step but is not held exclusively, which leaves its other cards
        // open to other small partitions. The partition's name likewise goes on the card and not
        // on the BP.
        EXPECT_EQ(b->exclusive.getAmountRequirement(), 0);
        EXPECT_EQ(b->stepsRunning.getAmountRequirement(), 1);
        m_->decreaseRealResourcesByRequirements(nullptr, p);
        EXPECT_STREQ(p->nodeCards[0]->currentPartition.chars(), p->id.chars());
        EXPECT_STREQ(b->currentPartition.chars(), "");
        EXPECT_EQ(b->stepsRunning.getReal(), 1);
        m_->initializeRequirementsOnResources(p);
        m_->increaseRequirementsOnResourcesBy(p);
        m_->increaseRealResourcesByRequirements(p);
        EXPECT_EQ(b->stepsRunning.getReal(), 0);
        m_->initializeRequirementsOnResources(nullptr);
    }
}

TEST_F(TorusLevelsTest, ReservationMarksFollowTheReservationsPartition) {
    cmReservation r{record_env()};
    r.reservation_id = "host.r.1";
    EXPECT_EQ(m_->addReservationToIncludeResources(&r), 1);  // no partition
    VxPartition* rec = new VxPartition("RP");
    rec->bpIds[0] = "R100";
    rec->wireIds[0] = "W_R100_X";
    rec->nodeCardIds[0] = "N00";
    rec->nodeCardIds[1] = "N07";
    rec->size = 128;
    // The reservation keeps this very object, not a copy: rec is changed below and the next call
    // sees the change.
    r.setReservationVxPartition(rec);
    ASSERT_EQ(m_->addReservationToExcludeResources(&r), 0);
    cmVxBP* b = bp("R100");
    EXPECT_TRUE(b->partlyExcluded);
    EXPECT_FALSE(b->excluded);
    EXPECT_TRUE(card("R100", "N00")->excluded);
    EXPECT_TRUE(card("R100", "N07")->excluded);
    EXPECT_FALSE(b->quarters[0].excluded);  // only the quarter of the last card
    EXPECT_TRUE(b->quarters[3].excluded);
    EXPECT_TRUE(wire("W_R100_X")->excluded);
    m_->initializeReservationExcludeResources();
    EXPECT_FALSE(b->partlyExcluded);
    EXPECT_FALSE(card("R100", "N07")->excluded);
    EXPECT_FALSE(wire("W_R100_X")->excluded);

    // A whole BP; a component the machine lacks fails after the marks set so far.
    rec->nodeCardIds.clear();
    // Without node cards in the record, R100 is taken whole, with its cards and quarters. R999
    // then fails the call, but the marks on R100 stay, so the caller has to clear them even after
    // a result of 1.
    rec->bpIds[1] = "R999";
    EXPECT_EQ(m_->addReservationToIncludeResources(&r), 1);
    EXPECT_TRUE(b->included);
    EXPECT_TRUE(card("R100", "N03")->included);
    EXPECT_TRUE(b->quarters[2].included);
    m_->initializeReservationIncludeResources();
    EXPECT_FALSE(b->included);
    EXPECT_FALSE(card("R100", "N03")->included);
    r.setReservationVxPartition(nullptr);
}

namespace {

// The machine writes its refusals into reasons_, which it holds by pointer; TearDown destroys the
// machine while the vector still exists. Reasons pile up across calls, so they are cleared before
// a new set is compared.
class TorusAvailabilityTest : public TorusLevelsTest {
protected:
    void SetUp() override {
        TorusLevelsTest::SetUp();
        m_->schedulingReasons = &reasons_;
        step_.class_rec = &class_;
    }
    void TearDown() override {
        step_.class_rec = nullptr;
        TorusLevelsTest::TearDown();
    }
    int test(cmVxPartition* p, bool reusable = false, int mode = 0, bool ignore = false) {
        return m_->test_schedule_with_requirements(&step_, p, reusable, mode, ignore);
    }
    std::vector<string> reasons_;
    ClassRec class_{const_cast<char*>("small")};
    cmStep step_;
};

}  // namespace

TEST_F(TorusAvailabilityTest, ThePartitionsStateDecidesWhetherItsUseCountsAgainstTheStep) {
    cmVxPartition* p = whole("P1");
    const struct {
        int state;
        bool ignore;
        int result;
        const char* reason;
    } cases[] = {
        {0, false, 0, nullptr},
        {2, false, 0, nullptr},
        {3, false, 1,
         "partition \"P1\" is in \"BUSY\" state and step is being scheduled in FUTURE but Queuewright does not own "
         "this partition so it cannot be used.\n"},
        {5, false, 1, "partition \"P1\" is in \"ERROR\" state so it can not be used.\n"},
        {5, true, 1, "partition \"P1\" has unrecognizable state 5 and can not be used.\n"},
        {9, false, 1, "partition \"P1\" has unrecognizable state 9 and can not be used.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        reasons_.clear();
        p->state = vx_partition_state_t(c.state);
        // The components are idle here, so the state alone decides. The ignore flag does not let
        // state 5 through; it only changes the reason, from the ERROR text to the one for an
        // unknown state.
        EXPECT_EQ(test(p, false, 0, c.ignore), c.result);
        if (c.reason) EXPECT_EQ(reasons_, std::vector<string>{c.reason});
        else EXPECT_TRUE(reasons_.empty());
    }

    // Its components in use in the window: held against the step unless the
    // partition is ready and nobody else's (have), never for a reusable one.
    bp("R100")->stepsRunning.increaseVirtual(1, 1, 2);  // later spaces only
    p->state = VX_PARTITION_FREE;
    reasons_.clear();
    EXPECT_EQ(test(p), 1);
    EXPECT_EQ(reasons_, (std::vector<string>{"BP \"R100\" is set aside for top-dog.\n",
                                             "BP \"R100\" of Partition \"P1\" is not available.\n"}));
    // The same refusal a second time adds no line, so equal reasons are kept once.
    EXPECT_EQ(test(p), 1);
    EXPECT_EQ(reasons_.size(), 2u);
    p->state = VX_PARTITION_READY;
    EXPECT_EQ(test(p), 0);
    // The use that a ready partition is forgiven counts again when it is tested as reusable.
    EXPECT_EQ(test(p, true), 1);
    // p names step_ as its holder, but step_ names no partition of its own, so the use is held
    // against it.
    p->step = &step_;
    step_.sched().torus_partition = nullptr;
    EXPECT_EQ(test(p), 1);  // ready, but holding another step's work
    p->step = nullptr;
    // Clears the real level and the spaces up to 2, so that only the cable and the switch can
    // refuse the partition below.
    bp("R100")->stepsRunning.setReal(0, 2);

    // A requirement on a cable refuses it before its state is looked at (set
    // aside for the top dog: the window reaches past V0, where it is free).
    reasons_.clear();
    wire("W_SX_R000_SX_R100")->state = VX_WIRE_DOWN;
    wire("W_SX_R000_SX_R100")->exclusive.increaseRequirement(1);
    EXPECT_EQ(test(p), 1);
    EXPECT_EQ(reasons_.front(), string("Wire \"W_SX_R000_SX_R100\" is set aside for top-dog.\n"));
    wire("W_SX_R000_SX_R100")->exclusive.resetRequirement();
    reasons_.clear();
    EXPECT_EQ(test(p), 1);
    EXPECT_EQ(reasons_.front(), string("Wire \"W_SX_R000_SX_R100\" is not UP (state = DOWN).\n"));
    wire("W_SX_R000_SX_R100")->state = VX_WIRE_UP;
    (*m_->switchIndex.find(string("SX_R000")))->state = VX_SWITCH_DOWN;
    reasons_.clear();
    EXPECT_EQ(test(p), 1);
    EXPECT_EQ(reasons_.front(), string("Switch \"SX_R000\" is not UP (state = DOWN).\n"));
    // Here ignore does let a switch that is DOWN pass, unlike state 5 of the partition above.
    EXPECT_EQ(test(p, false, 0, true), 0);
}

TEST_F(TorusAvailabilityTest, SmallPartitionsAreDecidedByTheirNodeCardsAndDrainByTheirBPs) {
    cmVxPartition* s = small("S1", 2);
    bp("R100")->state = VX_BP_DOWN;
    EXPECT_EQ(test(s), 0);  // only a warning for the BP
    // reasons_ is not cleared after the BP's warning, yet the two lines expected are the card's
    // alone: the warning leaves no reason.
    s->nodeCards[1]->state = VX_NODE_CARD_DOWN;
    EXPECT_EQ(test(s), 1);
    EXPECT_EQ(reasons_, (std::vector<string>{
                            "NodeCard \"N01\" of Quarter \"Q1\" BP \"R100\" is not UP at the moment (state=\"DOWN\").\n",
                            "NodeCard \"N01\" of BP \"R100\" of Partition \"S1\" is not available.\n"}));
    cmVxPartition* p = whole("P1");
    reasons_.clear();
    EXPECT_EQ(test(p), 1);
    EXPECT_EQ(reasons_.front(), string("BP \"R100\" is not UP (state=\"DOWN\").\n"));

    EXPECT_FALSE(p->isOnDrain(&step_));
    // One drained BP is enough for a partition that spans two; S1 lies on R100 alone and is not
    // touched.
    bp("R000")->drained = true;
    EXPECT_TRUE(p->isOnDrain(&step_));
    EXPECT_FALSE(s->isOnDrain(&step_));
    // Without a class record the step finds S1 on drain although R100 is not marked; without any
    // step it does not.
    step_.class_rec = nullptr;
    EXPECT_TRUE(s->isOnDrain(&step_));
    EXPECT_FALSE(s->isOnDrain(nullptr));
}
