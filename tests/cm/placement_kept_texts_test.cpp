// What the backfill placement keeps from one step to the next of a cycle:
// the refusal text of a machine without the starters for a node, the
// machines that run a class for the usable-machine map, and the lookup of
// the reasons list.  Each must follow every change of what it was made from.
#include <gtest/gtest.h>

#include "sched/HardInterim.h"
#include "sched/PlacementSupport.h"
#include "placement_fixture.h"

namespace {

class KeptTextsTest : public PlacementTest {
protected:
    int place(cmStep* s, Accumulator* acc) {
        return with_step_lock(s, [&] { return hard_.schedule_by_nodes(s, acc, 0, 0); });
    }
    static std::vector<std::string> reasons() {
        std::vector<std::string> out;
        for (const string& r : SchedulingReasons::reasons) out.push_back(r.chars());
        return out;
    }
};

// One of each text, in the order first seen, however many there are and
// however the list was emptied or filled before.
TEST_F(KeptTextsTest, ReasonsKeepTheFirstOfEachTextInOrder) {
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
        const std::string t = "text " + std::to_string(i % 120) + "\n";
        SchedulingReasons::add(string(t.c_str()));
        if (i < 120) want.push_back(t);
    }
    EXPECT_EQ(reasons(), want);

    SchedulingReasons::reasons.clear();
    for (const char* t : {"text 5\n", "other\n", "text 5\n", "", ""}) SchedulingReasons::add(string(t));
    EXPECT_EQ(reasons(), (std::vector<std::string>{"text 5\n", "other\n", ""}));

    // A text put on the list directly is seen by the next add.
    SchedulingReasons::reasons.clear();
    SchedulingReasons::reasons.push_back(string("direct\n"));
    SchedulingReasons::add(string("direct\n"));
    SchedulingReasons::add(string("after\n"));
    EXPECT_EQ(reasons(), (std::vector<std::string>{"direct\n", "after\n"}));
}

// The starters refusal of a machine names its figures as they are when the
// step is tried, for each count of tasks needed.
TEST_F(KeptTextsTest, StartersRefusalFollowsTheMachine) {
    auto ms = cluster("kt1-", {"a"}, 2);
    cmMachine* m = ms[0];
    auto refusal = [&](int needed) {
        SchedulingReasons::reasons.clear();
        cmStep* s = step("kt1." + std::to_string(needed) + "." + std::to_string(mine_.size()), {needed});
        Accumulator acc(8);
        EXPECT_NE(place(s, &acc), 0);
        for (const std::string& r : reasons())
            if (r.find("MAX_STARTERS") != std::string::npos) return r;
        return std::string("none");
    };
    EXPECT_EQ(refusal(3), "Machine kt1-a cannot be used: MAX_STARTERS = 2, 0 is in use, 0 is reserved, 3 is needed\n");
    EXPECT_EQ(refusal(4), "Machine kt1-a cannot be used: MAX_STARTERS = 2, 0 is in use, 0 is reserved, 4 is needed\n");
    m->max_starters = 1;
    EXPECT_EQ(refusal(3), "Machine kt1-a cannot be used: MAX_STARTERS = 1, 0 is in use, 0 is reserved, 3 is needed\n");
    m->tasks_running.increaseReal(1);
    EXPECT_EQ(refusal(3), "Machine kt1-a cannot be used: MAX_STARTERS = 1, 1 is in use, 1 is reserved, 3 is needed\n");
    m->tasks_running.decreaseReal(1);
}

// The usable-machine map holds the machines of the server path that run the
// step's class: a machine that gains the class, or leaves the path, counts
// at the next map.
TEST_F(KeptTextsTest, UsableMapFollowsRunClassesAndThePath) {
    auto ms = cluster("kt2-", {"a", "b"});
    cmMachine* plain = held_machine("kt2-c");
    ASSERT_TRUE(process_.serverpath.do_enqueue(plain, nullptr));
    cluster_.push_back(plain);
    cmStep* s = step("kt2.1.0", {1});
    auto map = [&] {
        hard_interim::create_vector_map(&process_, s);
        std::vector<bool> in;
        for (cmMachine* m : {ms[0], ms[1], plain}) in.push_back(placement::usable_for(s, 0, m));
        return in;
    };
    EXPECT_EQ(map(), (std::vector<bool>{true, true, false}));
    plain->machine_lock.p();
    plain->get_runclass(cls_)->max = 1;
    plain->machine_lock.v();
    EXPECT_EQ(map(), (std::vector<bool>{true, true, true}));
    process_.serverpath.do_dequeue(ms[1]);
    EXPECT_EQ(map(), (std::vector<bool>{true, false, true}));
}

// The map tells a waiting step why machines cannot take it, in the words
// of qwq -s: each machine of the path counted once, for the first reason
// it fails, and every drained machine named.
TEST_F(KeptTextsTest, UsableMapGivesTheReasonsMachinesCannotTakeTheStep) {
    auto ms = cluster("kt3-", {"a", "b", "c"});
    cmMachine* plain = held_machine("kt3-d");
    ASSERT_TRUE(process_.serverpath.do_enqueue(plain, nullptr));
    cluster_.push_back(plain);
    cmMachine* drained = held_machine("kt3-e");
    drained->startd_state = "Drain";
    cmStep* s = step("kt3.1.0", {1});
    s->nodes.list().get_head()->elem->requirements = string("(Machine == \"kt3-a\") || (Machine == \"kt3-d\")");
    hard_interim::create_vector_map(&process_, s);
    EXPECT_TRUE(placement::usable_for(s, 0, ms[0]));
    EXPECT_FALSE(placement::usable_for(s, 0, ms[1]));
    const std::string why = s->sched().static_reasons.chars();
    EXPECT_NE(why.find("1 machine does not support job class small.\n"), std::string::npos) << why;
    EXPECT_NE(why.find("2 machines cannot be used: REQUIREMENTS not met.\n"), std::string::npos) << why;
    EXPECT_NE(why.find("Machine kt3-e cannot be used: 2544-806 Startd is in draining or drained state.\n"),
              std::string::npos)
        << why;
    EXPECT_EQ(why.find("kt3-a"), std::string::npos) << why;
    drained->rel_ref(nullptr);
}

}  // namespace
