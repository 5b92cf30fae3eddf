// The placement test of a combination of wirings: the BPs of the box, then
// the cables of every line it covers; the first refusal is the reason.
#include "model/ClassRec.h"
#include "model/cmStep.h"
#include "torus_fixture.h"
#include "util/VirtualSpaces.h"

namespace {

class TorusPlacementTest : public TorusMachineTest {
protected:
    void SetUp() override {
        TorusMachineTest::SetUp();
        describe("machine 4 4 1\n");
        int rc = -1;
        m_ = load(1, rc);
        ASSERT_EQ(rc, 0);
        m_->schedulingReasons = &reasons_;
        VirtualSpaces& vs = *virtual_spaces();
        saved_count_ = vs.count;
        vs.set_count(2);
        window(0, 1);
        for (int v = 0; v < 2; ++v) m_->initializeVirtualResourcesFromVirtualSpace(v);
        step_.class_rec = &class_;
    }
    void TearDown() override {
        window(0, 0);
        virtual_spaces()->set_count(saved_count_);
        step_.class_rec = nullptr;
        m_.reset();
        TorusMachineTest::TearDown();
    }
    void window(int first, int last) {
        virtual_spaces()->currentVirtualSpace = first;
        virtual_spaces()->lastInterferingVirtualSpace = last;
    }
    cmVxWiring& wiring(int c, int d, int mask) {
        int size = __builtin_popcount(static_cast<unsigned>(mask));
        for (cmVxWiring& w : m_->sizeToWirings[c][d][size - 1]) {
            int v = 0;
            for (size_t p = 0; p < w.bp_mask.size(); ++p) v |= w.bp_mask[p] << p;
            if (v == mask) return w;
        }
        ADD_FAILURE() << "no wiring " << mask;
        return m_->sizeToWirings[c][d][0][0];
    }
    // A mesh of the BPs R000 and R100 (X positions 0 and 1).
    int test(int forReservation = 0, bool split = false) {
        return m_->check_solution(wiring(VX_MESH, 0, 3), wiring(VX_MESH, 1, 1), wiring(VX_MESH, 2, 1), &step_,
                                  forReservation, split);
    }
    cmVxBP* bp(const char* id) { return *m_->bpIndex.find(string(id)); }
    cmVxWire* wire(const char* id) { return *m_->wireIndex.find(string(id)); }

    std::unique_ptr<cmVxMachine> m_;
    std::vector<string> reasons_;
    ClassRec class_{const_cast<char*>("small")};
    cmStep step_;
    int saved_count_ = 1;
};

}  // namespace

TEST_F(TorusPlacementTest, TheFirstRefusalOfTheBoxIsItsReasonAndIsRecordedOnce) {
    EXPECT_EQ(test(), 0);
    EXPECT_TRUE(reasons_.empty());

    bp("R000")->drained = true;
    bp("R100")->state = VX_BP_DOWN;
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(reasons_, std::vector<string>{"BP \"R000\" is on drain list.\n"});
    bp("R000")->drained = false;
    reasons_.clear();
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(reasons_, std::vector<string>{"BP \"R100\" is not UP (state=\"DOWN\").\n"});
    bp("R100")->state = VX_BP_UP;

    // A step without a class record may use nothing.
    reasons_.clear();
    step_.class_rec = nullptr;
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(reasons_, std::vector<string>{"BP \"R000\" cannot be used by job class.\n"});
    step_.class_rec = &class_;

    // Set aside for a reservation, or outside the step's own.
    reasons_.clear();
    bp("R100")->partlyExcluded = true;
    EXPECT_EQ(test(), 1);
    bp("R100")->partlyExcluded = false;
    step_.extras().reservation_id = "host.r.1";
    bp("R000")->included = true;
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(test(1), 0);  // choosing the reservation's own resources
    bp("R100")->included = true;
    wire("W_R000_X")->included = true;
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(reasons_, (std::vector<string>{"BP \"R100\" is set aside for advance reservation.\n",
                                             "BP \"R100\" is not included in advance reservation.\n",
                                             "Wire \"W_SX_R000_SX_R100\" is not included in advance reservation.\n"}));
    step_.extras().reservation_id = "";
}

TEST_F(TorusPlacementTest, UseNowIsBusyUseLaterIsSetAsideForTheTopDog) {
    // A BP used only in space 1.
    bp("R100")->stepsRunning.increaseVirtual(1, 1, 1);
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(reasons_.back(), string("BP \"R100\" is set aside for top-dog.\n"));
    bp("R100")->stepsRunning.increaseReal(1, 1);
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(reasons_.back(), string("BP \"R100\" is busy.\n"));
    bp("R100")->stepsRunning.setReal(0, 1);

    // A cable used only in space 1: set aside over 0..1, busy over 1..1.
    wire("W_SX_R000_SX_R100")->exclusive.increaseVirtual(1, 1, 1);
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(reasons_.back(), string("Wire \"W_SX_R000_SX_R100\" is set aside for top-dog.\n"));
    window(1, 1);
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(reasons_.back(), string("Wire \"W_SX_R000_SX_R100\" is busy.\n"));
    window(0, 1);
    wire("W_SX_R000_SX_R100")->exclusive.setReal(0, 1);

    // A switch the box's cables pass in error.
    (*m_->switchIndex.find(string("SX_R100")))->state = VX_SWITCH_ERROR;
    EXPECT_EQ(test(), 1);
    EXPECT_EQ(reasons_.back(), string("Switch \"SX_R100\" is not UP (state=\"ERROR\").\n"));
}

TEST_F(TorusPlacementTest, AReservedTorusTakesTheSplitCablesOfItsXSwitchesToo) {
    describe("machine 4 1 1\n");
    int rc = -1;
    m_ = load(1, rc);
    ASSERT_EQ(rc, 0);
    cmVxWiring& all = wiring(VX_TORUS, 0, 15);
    std::vector<int> xs{0, 1, 2, 3}, order;
    m_->wireOrderWithExtraSplitWires(all, xs, &order);
    ASSERT_GT(order.size(), all.wireOrder.size());
    EXPECT_TRUE(std::equal(all.wireOrder.begin(), all.wireOrder.end(), order.begin()));
    std::vector<std::string> added;
    for (size_t i = all.wireOrder.size(); i < order.size(); ++i)
        added.push_back((*m_->wireLine(0, 0, 0))[static_cast<size_t>(order[i])]->id.chars());
    // The ring runs R0 R1 R3 R2; its split cables R1->R0 and R2->R3 are not
    // on it.
    EXPECT_EQ(added, (std::vector<std::string>{"W_SX_R100_SX_R000_split", "W_SX_R200_SX_R300_split"}));
    // One BP has no pair: the order is the wiring's own.
    cmVxWiring& one = wiring(VX_TORUS, 0, 1);
    std::vector<int> x0{0}, single;
    m_->wireOrderWithExtraSplitWires(one, x0, &single);
    EXPECT_EQ(single, one.wireOrder);
}
