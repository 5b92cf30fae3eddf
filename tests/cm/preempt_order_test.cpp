// The order in which a preempting step's candidates are tried: the
// preference between two amounts, the tie-break, the sorters made for the
// limits that block the step, and the merge of their orders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/Consumables.h"
#include "model/RecordEnv.h"
#include "sched/PreemptSearch.h"
#include "sched/ResourceContainers.h"
#include "model/UserRec.h"
#include "model/cmStep.h"
#include "log/LogCapture.h"
#include "model/Node.h"
#include "util/VirtualSpaces.h"

namespace {

class CandidateOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualSpaces* vs = virtual_spaces();
        vs->currentVirtualSpace = vs->lastInterferingVirtualSpace = 0;
        preemptor_ = make("pre.0");
    }
    void TearDown() override {
        for (ResourceUpdatingContainer* c : list_) delete c;
        for (cmStep* s : steps_) delete s;
        JobSortHeuristic::draw = saved_draw_;
    }

    cmStep* make(const std::string& id, int count = 0, int32_t when = 0) {
        cmStep* s = new cmStep;
        s->env_ = &env_;  // a step of no job and no state
        s->setId(string(id.c_str()));
        s->sched().preempt_count = count;
        s->extras().preemptTime = when;
        steps_.push_back(s);
        return s;
    }
    void candidate(cmStep* s) {
        list_.push_back(new ResourceUpdatingCMStepContainer(s, 0, PreemptResourcesTracker::SUSPEND));
    }
    std::vector<std::string> order() const {
        std::vector<std::string> v;
        for (ResourceUpdatingContainer* c : list_) v.push_back(c->name().chars());
        return v;
    }
    static std::vector<std::string> names(const JobSortHeuristic& h) {
        std::vector<std::string> v;
        for (StepSorter* s : h.sorters) v.push_back(s->sorterName().chars());
        return v;
    }

    RecordEnv env_;
    cmStep* preemptor_ = nullptr;
    std::vector<cmStep*> steps_;
    std::vector<ResourceUpdatingContainer*> list_;
    int (*saved_draw_)(int) = JobSortHeuristic::draw;
};

TEST(GreaterThanHeuristic, ASufficientAmountBeatsAnInsufficientOneThenTheCloserFit) {
    struct Case {
        int need, a, b;
        bool want;
    } cases[] = {
        {4, 4, 3, true},   // a suffices, b does not
        {4, 3, 4, false},  // the other way round
        {4, 5, 8, true},   // both suffice: the smaller
        {4, 8, 5, false},
        {4, 3, 1, true},   // neither suffices: the larger
        {4, 1, 3, false},
        {4, 5, 5, false},  // equal amounts: no preference
        {4, 2, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.need) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
        EXPECT_EQ(greater_than_heuristic(c.need, c.a, c.b), c.want);
        EXPECT_EQ(greater_than_heuristic(uint64_t(c.need), uint64_t(c.a), uint64_t(c.b)), c.want);
    }
}

TEST_F(CandidateOrderTest, WithoutLimitsTheCandidatesGoByPreemptionsThenTheLastPreemptionThenTheId) {
    candidate(make("c.0", 1, 100));
    candidate(make("b.0", 0, 0));
    candidate(make("e.0", 1, 50));
    candidate(make("a.0", 0, 0));
    candidate(make("d.0", 2, 10));
    LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
    JobSortHeuristic h(preemptor_, &list_);
    EXPECT_EQ(names(h), (std::vector<std::string>{"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=0"}));
    EXPECT_TRUE(log.contains("BF PR: JSH - no global constraints found"));
    h.sort();
    // Both sorters see equal weights: whichever the draw picks, the order
    // is the tie-break's.
    EXPECT_EQ(order(), (std::vector<std::string>{"a.0", "b.0", "e.0", "c.0", "d.0"}));
    EXPECT_TRUE(log.contains("BF PR: JSH [0] = a.0"));
}

TEST_F(CandidateOrderTest, AUserAtItsLimitsGetsItsSortersFirstAndALimitBelowZeroNone) {
    UserRec user("alice");
    preemptor_->user_rec = &user;
    candidate(make("a.0"));
    candidate(make("b.0"));
    user.max_steps_running = 2;
    user.steps_running.setReal(2);
    user.max_total_tasks = -1;  // no limit: never a sorter
    {
        JobSortHeuristic h(preemptor_, &list_);
        EXPECT_EQ(names(h), (std::vector<std::string>{"UserRec_stepsRunning_Sorter req=1", "ALL_ENOUGH_Sorter req=1",
                                                      "NumberNodes_Sorter req_nodes=0"}));
    }
    user.max_steps_running = -1;
    {
        JobSortHeuristic h(preemptor_, &list_);
        EXPECT_EQ(h.sorters.size(), 2u);
    }
    user.steps_running.setReal(0);
}

TEST_F(CandidateOrderTest, TheMergeTakesEveryCandidateOnceWhateverTheDraw) {
    UserRec user("alice");
    UserRec other("bob");
    preemptor_->user_rec = &user;
    user.max_steps_running = 1;
    user.steps_running.setReal(1);
    // The user's own steps first for the running-steps sorter; the
    // tie-break (by id) for the others.
    cmStep* a = make("a.0");
    cmStep* b = make("b.0");
    cmStep* c = make("c.0");
    cmStep* d = make("d.0");
    a->user_rec = &other;
    b->user_rec = &user;
    c->user_rec = &other;
    d->user_rec = &user;
    for (int (*draw)(int) : {+[](int) { return 0; }, +[](int live) { return live - 1; }}) {
        for (ResourceUpdatingContainer* x : list_) delete x;
        list_.clear();
        for (cmStep* s : {a, b, c, d}) candidate(s);
        JobSortHeuristic::draw = draw;
        JobSortHeuristic h(preemptor_, &list_);
        ASSERT_EQ(h.sorters.size(), 3u);
        h.sort();
        std::vector<std::string> got = order();
        std::vector<std::string> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::string>{"a.0", "b.0", "c.0", "d.0"}));
        EXPECT_EQ(got.size(), 4u);
    }
    // Drawing the running-steps sorter always puts the user's steps first.
    JobSortHeuristic::draw = [](int) { return 0; };
    for (ResourceUpdatingContainer* x : list_) delete x;
    list_.clear();
    for (cmStep* s : {a, b, c, d}) candidate(s);
    JobSortHeuristic h(preemptor_, &list_);
    h.sort();
    EXPECT_EQ(order(), (std::vector<std::string>{"b.0", "d.0", "a.0", "c.0"}));
    user.steps_running.setReal(0);
}

// A floating resource the cluster is short of gets a sorter of its own:
// the candidates that hold at least the amount short come first, the
// closest fit before the larger; then those holding less, the larger
// first; a candidate that asks for none of it holds 0.  A resource with
// enough left gets none.
TEST_F(CandidateOrderTest, AShortFloatingResourceSortsByWhatTheCandidatesHold) {
    auto ask = [](cmStep* st, std::vector<std::pair<const char*, int64_t>> reqs) {
        Node* n = new Node;
        n->min_instances = n->max_instances = 1;
        Task* t = new Task;
        t->instances = 1;
        for (const auto& r : reqs) t->addResourceReq(string(r.first), r.second);
        ContextList<Task>::cursor_t tc = nullptr;
        n->tasks.insert_last(t, tc);
        ContextList<Node>::cursor_t nc = nullptr;
        st->nodes.insert_last(n, nc);
    };
    // The floating resources of the preemptor's environment.
    FloatingTable& licences = preemptor_->env().floating;
    set_floating_resources(licences, {"Licenses", "Seats"}, {0, 1000});
    ask(preemptor_, {{"Licenses", 100}, {"Seats", 1}});
    cmStep* a = make("a.0");
    cmStep* b = make("b.0");
    cmStep* c = make("c.0");
    cmStep* d = make("d.0");
    ask(a, {{"Licenses", 150}});
    ask(b, {{"Licenses", 120}});
    ask(c, {{"Licenses", 80}});
    ask(d, {{"Seats", 5}});
    for (cmStep* st : {d, c, a, b}) candidate(st);
    LogCapture log(D_FULLDEBUG);
    JobSortHeuristic h(preemptor_, &list_);
    EXPECT_EQ(names(h), (std::vector<std::string>{"QwResource_floating_Sorter name=Licenses req=100",
                                                  "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}));
    EXPECT_TRUE(log.contains("BF PR: JSH - too many QwResource(Licenses) used (need 100, but 0 is available)"))
        << log.text();
    auto* floating = static_cast<QwResource_floating_Sorter*>(h.sorters[0]);
    floating->sort();
    std::vector<std::string> got;
    std::vector<std::string> weights;
    for (auto it = floating->begin(); it != floating->end(); ++it) {
        got.push_back((*it)->step->id().chars());
        weights.push_back(floating->getWeightString(*it).chars());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"b.0", "a.0", "c.0", "d.0"}));
    EXPECT_EQ(weights, (std::vector<std::string>{"120", "150", "80", "0"}));
    set_floating_resources(licences, {}, {});
}

TEST_F(CandidateOrderTest, NoOrOneCandidateLeavesTheListAsItIs) {
    JobSortHeuristic none(preemptor_, nullptr);
    none.sort();
    EXPECT_TRUE(none.sorters.empty());
    candidate(make("only.0"));
    JobSortHeuristic one(preemptor_, &list_);
    EXPECT_TRUE(one.sorters.empty());
    EXPECT_TRUE(one.positions.empty());
    one.sort();
    EXPECT_EQ(order(), std::vector<std::string>{"only.0"});
}

}  // namespace
