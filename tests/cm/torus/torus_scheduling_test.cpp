// The torus part of the backfill scheduler over the stand-in control
// system: a pass's set-up, the placement of a step by the partition it
// names, by size and by shape, the choice between candidates, and the
// partition written and booted at the dispatch, kept or freed at the end.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log/LogCapture.h"
#include "model/RecordEnv.h"
#include "model/ClassRec.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "torus/VxScheduling.h"
#include "torus/cmVxPartitionManager.h"
#include "torus_fixture.h"
#include "util/VirtualSpaces.h"
#include "../../support/TestRecordEnv.h"

namespace {

class TorusSchedulingTest : public TorusMachineTest {
protected:
    void SetUp() override {
        TorusMachineTest::SetUp();
        describe("machine 4 2 2\nnode_cards 16\nio_nodes 2\n");
        int rc = -1;
        m_ = load(1, rc);
        ASSERT_EQ(rc, 0);
        registry_ = std::make_unique<cmVxPartitionManager>(m_.get());
        sched_ = std::make_unique<cmVxScheduling>(nullptr, &manager_, m_.get(), registry_.get());
        VirtualSpaces& vs = *virtual_spaces();
        saved_count_ = vs.count;
        vs.set_count(1);
        vs.currentVirtualSpace = 0;
        vs.lastInterferingVirtualSpace = 0;
        job_ = new cmJob(&record_env());
        job_->owner = "alice";
    }
    void TearDown() override {
        for (cmStep* s : steps_) {
            s->vxPartition(nullptr);
            s->class_rec = nullptr;
        }
        delete job_;  // and its steps
        steps_.clear();
        sched_.reset();
        registry_.reset();
        m_.reset();
        virtual_spaces()->set_count(saved_count_);
        TorusMachineTest::TearDown();
    }
    // A torus step of alice's job asking for a size, a shape or a partition.
    cmStep* step(int size, VxSize shape = VxSize(), const char* partition = "", bool rotate = true,
                 int conn = StepVars::MESH) {
        cmStep* s = new cmStep;
        s->setId(string(("s" + std::to_string(steps_.size())).c_str()));
        s->mode = 4;
        s->class_rec = &class_;
        StepVars* v = s->stepVars();
        v->vxSize = size;
        v->vxShape.x = shape.x;
        v->vxShape.y = shape.y;
        v->vxShape.z = shape.z;
        v->vxPartition = partition;
        v->vxConnection = conn;
        if (!rotate) v->flags &= ~StepVars::vx_rotate;
        job_->addStep(s);
        steps_.push_back(s);
        return s;
    }
    // Places the step; the partition found (held by the test until the
    // step takes it) or null, with the reasons in reasons_.
    cmVxPartition* place(cmStep* s, int whatfor = 0) {
        reasons_.clear();
        VxPartition* p = nullptr;
        const int rc = sched_->schedule_vexmesh(s, p, reasons_, whatfor);
        EXPECT_EQ(rc == 0, p != nullptr);
        if (!p) return nullptr;
        s->vxPartition(p);  // the step's reference; the placement's one goes
        p->rel_ref(nullptr);
        return static_cast<cmVxPartition*>(p);
    }
    bool has_reason(const std::string& text) const {
        return std::any_of(reasons_.begin(), reasons_.end(),
                           [&](const string& r) { return std::string(r.chars()) == text; });
    }
    // The partition booked into the current window, as a placed step's is.
    void book(cmVxPartition* p) {
        m_->initializeRequirementsOnResources(nullptr);
        m_->increaseRequirementsOnResourcesBy(p);
        m_->decreaseVirtualResourcesByRequirements(p);
    }
    static std::string bps(const VxPartition* p) {
        std::string out;
        for (int i = 0; i < p->bpIds.size(); ++i) out += (i ? " " : "") + std::string(p->bpIds[i].chars());
        return out;
    }

    std::unique_ptr<cmVxMachine> m_;
    std::unique_ptr<cmVxPartitionManager> registry_;
    std::unique_ptr<cmVxScheduling> sched_;
    ClassRec class_{const_cast<char*>("small")};
    cmJob* job_ = nullptr;
    std::vector<cmStep*> steps_;
    std::vector<string> reasons_;
    int saved_count_ = 1;
};

TEST_F(TorusSchedulingTest, RequestsThatCanNeverBePlacedStayIdleWithTheirReason) {
    sched_->initializeVexmeshResources();
    struct Case {
        const char* what;
        int size;
        VxSize shape;
        bool rotate;
        const char* reason;
    } cases[] = {
        {"more c-nodes than the machine", 9000, VxSize(), true,
         "request more c-nodes than this machine physically contains (step req 9000, vx has 8192).\n"},
        {"a side longer than the tables", 0, VxSize(12, 1, 1), false,
         "Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n"},
        {"a shape not turned that does not fit", 0, VxSize(1, 1, 4), false, "shape 1x1x4 does not fit machine 4x2x2.\n"},
        {"no turn of the shape fits", 0, VxSize(1, 1, 5), true, "shape 1x5x1 does not fit machine 4x2x2.\n"},
        {"neither partition, size nor shape", 0, VxSize(), true, "Job did not request partition/size/shape\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = step(c.size, c.shape, "", c.rotate);
        EXPECT_EQ(place(s), nullptr);
        EXPECT_TRUE(has_reason(c.reason)) << (reasons_.empty() ? "no reason" : reasons_.front().chars());
        // Trying again adds no second copy of a reason.
        const size_t n = reasons_.size();
        VxPartition* none = nullptr;
        sched_->schedule_vexmesh(s, none, reasons_, 0);
        EXPECT_EQ(reasons_.size(), n);
    }
    // Nothing was booked: a box of the whole machine is still free.
    EXPECT_NE(place(step(8192)), nullptr);
}

TEST_F(TorusSchedulingTest, SizesRoundUpToWholeBPsAndShapesTurnWhereAllowed) {
    sched_->initializeVexmeshResources();
    cmVxPartition* a = place(step(700));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 1024);
    EXPECT_EQ(a->bpIds.size(), 2);
    EXPECT_EQ(a->id.length(), 0);  // not in the control system until the dispatch
    EXPECT_TRUE(a->createdByUs);
    cmVxPartition* b = place(step(0, VxSize(4, 1, 1), "", false, StepVars::TORUS));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->connection, VX_TORUS);
    EXPECT_EQ(b->shape.x, 4);
    // A 1x4x1 that may turn becomes the 4x1x1 the machine has.
    cmVxPartition* c = place(step(0, VxSize(1, 4, 1)));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->shape.x, 4);
    // A size below one BP is a small partition: one node card.
    cmVxPartition* d = place(step(32));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->small, 1);
    EXPECT_EQ(d->size, 32);
    EXPECT_EQ(d->nodeCardIds.size(), 1);
}

// Small partitions: a node card for 32 c-nodes, a quarter's four node
// cards for 128; what rules a unit out leaves its reason, and nothing is
// booked by a refusal.
TEST_F(TorusSchedulingTest, SmallPartitionsAreCutFromNodeCardsAndQuarters) {
    ASSERT_EQ(vxctl("nodecard R000-N00 down"), 0);
    ASSERT_EQ(vxctl("nodecard R000-N05 down"), 0);
    // The node cards of an idle BP are read at the machine's first load.
    sched_.reset();
    registry_.reset();
    int rc = -1;
    m_ = load(1, rc);
    ASSERT_EQ(rc, 0);
    registry_ = std::make_unique<cmVxPartitionManager>(m_.get());
    sched_ = std::make_unique<cmVxScheduling>(nullptr, &manager_, m_.get(), registry_.get());
    sched_->initializeVexmeshResources();
    // Only 32 and 128 are small sizes; another is refused without a reason.
    cmVxPartition* none = nullptr;
    reasons_.clear();
    EXPECT_EQ(sched_->schedule_vexmesh_by_small(step(64), 64, none, 0), -1);
    EXPECT_EQ(none, nullptr);
    // A torus wiring cannot be had; a preferred one gives a mesh.
    EXPECT_EQ(place(step(32, VxSize(), "", true, StepVars::TORUS)), nullptr);
    EXPECT_TRUE(has_reason("vx_connection=TORUS not supported for small partitions.\n"));
    cmVxPartition* card = place(step(32, VxSize(), "", true, StepVars::PREFER_TORUS));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->connection, VX_MESH);
    EXPECT_TRUE(has_reason("NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is not UP (state = DOWN).\n"));
    EXPECT_EQ(bps(card), "R000");
    EXPECT_EQ(std::string(card->nodeCardIds[0].chars()), "N01");
    book(card);
    // 128: the first quarter holds a small partition, the second a node
    // card that is down; the third is taken whole.
    cmVxPartition* quarter = place(step(128));
    ASSERT_NE(quarter, nullptr);
    EXPECT_TRUE(has_reason("Quarter \"Q1\" of BP \"R000\" is busy.\n"));
    EXPECT_TRUE(has_reason("NodeCard \"N05\" of Quarter \"Q2\" of BP \"R000\" is not UP (state = DOWN).\n"));
    EXPECT_EQ(quarter->size, 128);
    ASSERT_EQ(quarter->nodeCardIds.size(), 4);
    EXPECT_EQ(std::string(quarter->nodeCardIds[0].chars()), "N08");
    EXPECT_EQ(std::string(quarter->nodeCardIds[3].chars()), "N11");
    book(quarter);
    // The next node card goes where small partitions already are.
    cmVxPartition* next = place(step(32));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(bps(next), "R000");
    EXPECT_EQ(std::string(next->nodeCardIds[0].chars()), "N02");
}

TEST_F(TorusSchedulingTest, ANamedPartitionIsCheckedForOwnerExternalJobAndComponents) {
    add_partition("EXT1", {"R000"});
    sched_->initializeVexmeshResources();
    cmVxPartition* p = place(step(0, VxSize(), "EXT1"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->id.chars()), "EXT1");
    EXPECT_EQ(bps(p), "R000");

    // A name the control system does not have: refused, and remembered.
    EXPECT_EQ(place(step(0, VxSize(), "NOSUCH")), nullptr);
    EXPECT_TRUE(has_reason("Requested partition NOSUCH not in Orvium\n"));
    EXPECT_NE(registry_->findPartition(string("NOSUCH")), nullptr);

    // A job of the control system's own on it, no step of ours.
    steps_.front()->vxPartition(nullptr);
    ASSERT_EQ(vxctl("job add J1 EXT1"), 0);
    sched_->initializeVexmeshResources();
    EXPECT_EQ(place(step(0, VxSize(), "EXT1")), nullptr);
    EXPECT_TRUE(has_reason("Requested partition EXT1 is busy running an external job J1.\n"));
    ASSERT_EQ(vxctl("job remove J1"), 0);

    // A partition that is not booted passes the user test for any user.
    sched_->initializeVexmeshResources();
    ASSERT_EQ(registry_->getPartition(string("EXT1"))->loadResources(), 0);
    ASSERT_EQ(registry_->getPartition(string("EXT1"))->setUser(string("bob")), 0);
    sched_->initializeVexmeshResources();
    EXPECT_NE(place(step(0, VxSize(), "EXT1")), nullptr);
}

TEST_F(TorusSchedulingTest, ADispatchedPartitionIsBootedThenKeptForReuseOrFreed) {
    sched_->initializeVexmeshResources();
    cmStep* first = step(1024);
    cmVxPartition* p = place(first);
    ASSERT_NE(p, nullptr);
    string message;
    ASSERT_EQ(sched_->dispatchPartition(first, message), 0) << message.chars();
    const string id = p->id;
    EXPECT_GT(id.length(), 0);
    EXPECT_EQ(p->state, VX_PARTITION_READY);
    EXPECT_TRUE(p->userExists(string("alice")));

    // A step naming a partition the scheduler made is refused.
    sched_->initializeVexmeshResources();
    EXPECT_EQ(place(step(0, VxSize(), id.chars())), nullptr);
    EXPECT_TRUE(has_reason("Explicitly requested reusable partition " + std::string(id.chars()) + ". Not allowed.\n"));

    // Kept at the end: the next step of that size gets it again.
    sched_->stepEnded(first);
    sched_->initializeVexmeshResources();
    cmStep* second = step(1000);
    cmVxPartition* again = place(second);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again->id.chars()), std::string(id.chars()));
    // A step of another size breaks it up only when nothing else fits:
    // here the rest of the machine is free.
    cmVxPartition* other = place(step(2048));
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other->reuseWeights.empty());

    // With the partitions not booted, an ended step's partition is freed.
    ASSERT_EQ(sched_->dispatchPartition(second, message), 0) << message.chars();
    sched_->partitionBoot = false;
    sched_->stepEnded(second);
    EXPECT_TRUE(registry_->isOnTerminatingAndAvailablePartitions(id));
    cmVxMachine query;
    Vector<string> names;
    names.insert(id);
    registry_->loadPartitions(&query, names);
    int state = -1;
    query.partitionList.each([&](VxPartition* q) { state = q->state; });
    EXPECT_EQ(state, VX_PARTITION_FREE);
}

TEST_F(TorusSchedulingTest, ABootTheControlSystemRefusesLeavesNoPartitionBehind) {
    sched_->initializeVexmeshResources();
    cmStep* s = step(1024);
    cmVxPartition* p = place(s);
    ASSERT_NE(p, nullptr);
    // The BP goes down between the placement and the dispatch.
    ASSERT_EQ(vxctl("bp " + std::string(p->bpIds[0].chars()) + " down"), 0);
    string message;
    EXPECT_EQ(sched_->dispatchPartition(s, message), 1);
    EXPECT_EQ(std::string(message.chars()), "Error booting partition or adding user");
    cmVxMachine query;
    Vector<string> names;
    names.insert(string("all"));
    registry_->loadPartitions(&query, names);
    EXPECT_EQ(query.partitionList.count(), 0);
}

TEST_F(TorusSchedulingTest, TheInventoryTraceShowsPartitionsComponentsAndTheirUse) {
    sched_->initializeVexmeshResources();
    cmStep* s = step(1024);
    cmVxPartition* p = place(s);
    ASSERT_NE(p, nullptr);
    string message;
    ASSERT_EQ(sched_->dispatchPartition(s, message), 0) << message.chars();
    ASSERT_EQ(vxctl("bp R311 down"), 0);
    std::ofstream(dir_ + "/drain") << "R310\n";
    setenv("QW_BP_DRAIN_FILE", (dir_ + "/drain").c_str(), 1);
    sched_->initializeVexmeshResources();
    LogCapture log(D_ALWAYS);
    sched_->printVexmeshInventory();
    unsetenv("QW_BP_DRAIN_FILE");
    const std::string id = p->id.chars();
    const std::string first = p->bpIds[0].chars();
    // The partition: booted and ours; with no step path here to tie its
    // step to it again, the pass finds it idle, so reusable.
    EXPECT_TRUE(log.contains("QW: VX: PT=" + id + "(READY) ex=")) << log.text();
    EXPECT_TRUE(log.contains(" QW's=T reusable=T shape=1x1x2 sz=1024 conn=MESH\n")) << log.text();
    // Its cables carry its use.
    EXPECT_TRUE(log.contains("(UP) ex=1,0 PT=" + id + "(READY)\n")) << log.text();
    // Its BPs are held by it; a drained BP says so; a BP down shows its state.
    EXPECT_TRUE(log.contains("QW: VX: BP=" + first + "(UP) SDB=N ex=")) << log.text();
    EXPECT_TRUE(log.contains("PT=" + id + "(READY)\n")) << log.text();
    EXPECT_TRUE(log.contains("QW: VX: BP=R310(UP; drained) SDB=N")) << log.text();
    EXPECT_TRUE(log.contains("QW: VX: BP=R311(DOWN) SDB=N")) << log.text();
    // Switches that are up and idle cables print nothing.
    EXPECT_FALSE(log.contains("QW: VX: Switch id=")) << log.text();
}

TEST_F(TorusSchedulingTest, CandidatesAreComparedByTheReusablePartitionsTheyBreakUp) {
    auto candidate = [&](std::vector<int> weights) {
        cmVxPartition* p = new cmVxPartition(m_.get());
        p->get_ref(nullptr);
        p->reuseWeights = weights;
        return p;
    };
    // Boot off: the first candidate wins at once, whatever its weights.
    sched_->partitionBoot = false;
    cmVxPartition* best = nullptr;
    cmVxPartition* cur = candidate({3});
    EXPECT_TRUE(sched_->evaluate_and_compare_vexmesh_solutions(cur, best, "test"));
    EXPECT_EQ(best, cur);
    best->rel_ref(nullptr);

    // Boot on: weighted ones are compared, the lower largest weight wins,
    // an equal one keeps the earlier; an unweighted one ends the search.
    sched_->partitionBoot = true;
    best = nullptr;
    cmVxPartition* high = candidate({1, 3});
    EXPECT_FALSE(sched_->evaluate_and_compare_vexmesh_solutions(high, best, "test"));
    cmVxPartition* low = candidate({1, 2});
    EXPECT_FALSE(sched_->evaluate_and_compare_vexmesh_solutions(low, best, "test"));
    EXPECT_EQ(best, low);
    cmVxPartition* same = candidate({1, 2});
    EXPECT_FALSE(sched_->evaluate_and_compare_vexmesh_solutions(same, best, "test"));
    EXPECT_EQ(best, low);
    cmVxPartition* clean = candidate({});
    EXPECT_TRUE(sched_->evaluate_and_compare_vexmesh_solutions(clean, best, "test"));
    EXPECT_EQ(best, clean);
    best->rel_ref(nullptr);
}

}  // namespace

// Whether a kept partition fits a step: a size is matched on the c-nodes
// the size placement would give (rounded to 32, 128 or whole BPs), a shape
// side for side (turned only where the step allows), the wiring unless the
// step prefers a torus; a step naming a partition never takes a kept one,
// and a partition that is not booted, not ours, busy or freed is no kept
// one.
TEST_F(TorusSchedulingTest, AKeptPartitionFitsTheStepsOfItsSizeShapeAndWiring) {
    const int mesh = StepVars::MESH, torus = StepVars::TORUS, prefer = StepVars::PREFER_TORUS;
    const struct Case {
        const char* what;
        int size;
        VxSize shape;
        bool rotate;
        int conn;
        const char* names;
        int p_size;
        VxSize p_shape;
        vx_connection_t p_conn;
        int fits;
    } cases[] = {
        {"100 c-nodes round up to 128", 100, VxSize(), true, mesh, "", 128, VxSize(1, 1, 1), VX_MESH, 0},
        {"100 c-nodes are no whole BP", 100, VxSize(), true, mesh, "", 512, VxSize(1, 1, 1), VX_MESH, -1},
        {"600 c-nodes are two BPs of any shape", 600, VxSize(), true, mesh, "", 1024, VxSize(2, 1, 1), VX_MESH, 0},
        {"more than the machine", 9000, VxSize(), true, mesh, "", 8192, VxSize(4, 2, 2), VX_MESH, -1},
        {"a shape turned", 0, VxSize(1, 1, 2), true, mesh, "", 1024, VxSize(2, 1, 1), VX_MESH, 0},
        {"a shape not to be turned", 0, VxSize(1, 1, 2), false, mesh, "", 1024, VxSize(2, 1, 1), VX_MESH, -1},
        {"a shape as it is", 0, VxSize(1, 1, 2), false, mesh, "", 1024, VxSize(1, 1, 2), VX_MESH, 0},
        {"TORUS is not MESH", 1024, VxSize(), true, torus, "", 1024, VxSize(1, 1, 2), VX_MESH, -1},
        {"PREFER_TORUS takes MESH", 1024, VxSize(), true, prefer, "", 1024, VxSize(1, 1, 2), VX_MESH, 0},
        {"PREFER_TORUS takes TORUS", 1024, VxSize(), true, prefer, "", 1024, VxSize(1, 1, 2), VX_TORUS, 0},
        {"a named partition", 0, VxSize(), true, mesh, "P1", 1024, VxSize(1, 1, 2), VX_MESH, -1},
    };
    for (const Case& k : cases) {
        cmVxPartition p(m_.get());
        p.id = "K";
        p.state = VX_PARTITION_READY;
        p.createdByUs = true;
        p.size = k.p_size;
        p.shape = k.p_shape;
        p.connection = k.p_conn;
        EXPECT_EQ(sched_->check_vexmesh_reusable_partition(step(k.size, k.shape, k.names, k.rotate, k.conn), &p),
                  k.fits)
            << k.what;
    }
    const struct Spoilt {
        const char* what;
        void (*spoil)(cmVxPartition&, cmStep*);
    } spoilt[] = {
        {"not booted", [](cmVxPartition& p, cmStep*) { p.state = VX_PARTITION_CONFIGURING; }},
        {"not ours", [](cmVxPartition& p, cmStep*) { p.createdByUs = false; }},
        {"a job of the control system", [](cmVxPartition& p, cmStep*) { p.bridgeJob = "J1"; }},
        {"a step on it", [](cmVxPartition& p, cmStep* s) { p.step = s; }},
        {"freed", [](cmVxPartition& p, cmStep*) { p.available = false; }},
    };
    for (const Spoilt& k : spoilt) {
        cmVxPartition p(m_.get());
        p.id = "K";
        p.state = VX_PARTITION_READY;
        p.createdByUs = true;
        p.size = 1024;
        p.shape = VxSize(1, 1, 2);
        cmStep* s = step(1024);
        k.spoil(p, s);
        EXPECT_EQ(sched_->check_vexmesh_reusable_partition(s, &p), -1) << k.what;
    }
}

// The pass weighs the kept partitions: each idle torus step, in queue
// order, claims the first one it fits that no earlier step claimed; the
// first claim weighs most, the last 3, an unclaimed one 2; a step that is
// waiting to start after preemption or is no torus step claims nothing.
// The weights go onto the partitions' BPs.
TEST_F(TorusSchedulingTest, IdleStepsClaimTheKeptPartitionsTheyFitInQueueOrder) {
    sched_->initializeVexmeshResources();
    std::vector<cmStep*> ran;
    for (int i = 0; i < 3; ++i) {
        cmStep* s = step(1024);
        cmVxPartition* p = place(s);
        ASSERT_NE(p, nullptr) << i;
        book(p);
        string message;
        ASSERT_EQ(sched_->dispatchPartition(s, message), 0) << message.chars();
        ran.push_back(s);
    }
    for (cmStep* s : ran) sched_->stepEnded(s);
    sched_->initializeVexmeshResources();
    std::vector<cmVxPartition*> kept;
    registry_->getReusablePartitions(kept);
    ASSERT_EQ(kept.size(), 3u);

    // The queue: a step of another size, one waiting after preemption, a
    // serial step, then two that fit (the kept ones are alike).
    BTreeManager<cmStep, cmStep> queue([](void* a, void* b) {
        return std::strcmp(static_cast<cmStep*>(a)->id().chars(), static_cast<cmStep*>(b)->id().chars());
    });
    cmStep* other = step(4096);
    cmStep* waiting = step(1024);
    waiting->starting = 1;
    cmStep* serial = step(1024);
    serial->mode = 0;
    cmStep* first = step(1024);
    cmStep* second = step(1000);
    for (cmStep* s : {other, waiting, serial, first, second}) queue.enqueue(s, nullptr);
    sched_->preschedule_vexmesh_reusable_partitions(queue);
    EXPECT_EQ(kept[0]->reuseWeight, 4);
    EXPECT_EQ(kept[1]->reuseWeight, 3);
    EXPECT_EQ(kept[2]->reuseWeight, 2);
    for (cmVxPartition* p : kept)
        for (cmVxBP* b : p->bps) EXPECT_EQ(b->reuseWeight, p->reuseWeight) << b->id.chars();
    for (cmStep* s : {other, waiting, serial, first, second}) queue.dequeue(s);
    for (cmStep* s : ran) s->vxPartition(nullptr);
}
