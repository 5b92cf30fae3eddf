// Step variables shared between steps of the same settings: the pool gives
// steps of equal variables one record and steps that differ in any field
// their own, a copy holds every field, and a step written to or decoded into
// takes its own copy first, leaving the steps it shared with as they were.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "model/StepVarsShare.h"
#include "step_test_util.h"

using namespace steptest;

namespace {

// A step holding one reference of its own.
struct HeldStep {
    HeldStep() : step(new Step) { step->get_ref(nullptr); }
    ~HeldStep() { step->rel_ref(nullptr); }
    HeldStep(const HeldStep&) = delete;
    HeldStep& operator=(const HeldStep&) = delete;
    Step* step;
};

Bytes vars_bytes(Step* s) { return encode(*s->stepVars()); }

}  // namespace

TEST(StepVarsCopy, HoldsEveryField) {
    StepVars filled;
    fill_step_vars(filled);
    StepVars* copy = copy_step_vars(filled);
    ASSERT_NE(copy, nullptr);
    copy->get_ref(nullptr);
    EXPECT_NE(copy, &filled);
    EXPECT_EQ(encode(*copy), encode(filled));
    ASSERT_NE(copy->envRef.envStrings, nullptr);
    EXPECT_NE(copy->envRef.envStrings, filled.envRef.envStrings);  // its own list, not the source's
    copy->rel_ref(nullptr);
}

// Steps of the same variables end with one record; a step that differs in
// any one field keeps its own.
TEST(StepVarsPool, EqualVariablesShareOneRecord) {
    using Change = std::function<void(StepVars&)>;
    const struct {
        const char* what;
        Change change;
    } differences[] = {
        {"class", [](StepVars& v) { v.jobClass = "other"; }},
        {"initial directory", [](StepVars& v) { v.initialDir = "/elsewhere"; }},
        {"hold", [](StepVars& v) { v.hold = StepVars::NO_HOLD; }},
        {"hard wall-clock limit", [](StepVars& v) { v.wallClockLimit.hard += 1; }},
        {"a process limit's extra number", [](StepVars& v) { v.stackLimit.extra2 += 1; }},
        {"environment", [](StepVars& v) { v.envRef.envStrings->insert(string("TERM=dumb")); }},
        {"torus shape", [](StepVars& v) { v.vxShape.z = 16; }},
        {"user data", [](StepVars& v) { v.userSpecifiedData.value = 12; }},
    };
    StepVarsPool pool;
    HeldStep first, second;
    fill_step_vars(*first.step->stepVars());
    fill_step_vars(*second.step->stepVars());
    pool.share(first.step);
    pool.share(second.step);
    EXPECT_EQ(first.step->stepVars(), second.step->stepVars());
    EXPECT_EQ(pool.size(), 1u);
    for (const auto& d : differences) {
        HeldStep other;
        fill_step_vars(*other.step->stepVars());
        d.change(*other.step->stepVars());
        StepVars* own = other.step->stepVars();
        pool.share(other.step);
        EXPECT_EQ(other.step->stepVars(), own) << d.what;
        EXPECT_NE(other.step->stepVars(), first.step->stepVars()) << d.what;
    }
    EXPECT_EQ(pool.size(), 1u + sizeof differences / sizeof differences[0]);
}

// A step written to takes a copy of shared variables; the step that shared
// them keeps its values.  A sole holder is written in place.
TEST(StepVarsPool, WriterTakesItsOwnCopy) {
    StepVarsPool pool;
    HeldStep a, b;
    fill_step_vars(*a.step->stepVars());
    fill_step_vars(*b.step->stepVars());
    pool.share(a.step);
    pool.share(b.step);
    StepVars* shared = a.step->stepVars();
    ASSERT_EQ(b.step->stepVars(), shared);
    const Bytes before = vars_bytes(a.step);

    StepVars* own = own_step_vars(b.step);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, shared);
    EXPECT_EQ(b.step->stepVars(), own);
    EXPECT_EQ(encode(*own), before);
    own->wallClockLimit.hard = 99;
    own->jobClass = "changed";
    EXPECT_EQ(vars_bytes(a.step), before);

    // b's copy is its own alone now.
    EXPECT_EQ(own_step_vars(b.step), own);
}

// A step decoded into while it shares its variables reads them into a copy
// of its own.
TEST(StepVarsPool, DecodingIntoASharedStepLeavesTheOthers) {
    HeldStep sender;
    fill_step_vars(*sender.step->stepVars());
    sender.step->stepVars()->jobClass = "sent";
    sender.step->stepVars()->wallClockLimit.hard = 4242;
    const Bytes sent = encode(*sender.step);

    StepVarsPool pool;
    HeldStep a, b;
    fill_step_vars(*a.step->stepVars());
    fill_step_vars(*b.step->stepVars());
    pool.share(a.step);
    pool.share(b.step);
    ASSERT_EQ(a.step->stepVars(), b.step->stepVars());
    const Bytes before = vars_bytes(a.step);

    MemStream in(sent);
    Element* target = b.step;
    ASSERT_TRUE(Element::route_decode(in.stream, target));
    EXPECT_EQ(b.step->stepVars()->jobClass, string("sent"));
    EXPECT_EQ(b.step->stepVars()->wallClockLimit.hard, 4242);
    EXPECT_EQ(vars_bytes(a.step), before);
}

// Variables no step holds any more leave the pool once it has grown.
TEST(StepVarsPool, ForgetsVariablesNoStepHolds) {
    StepVarsPool pool;
    HeldStep kept;
    kept.step->stepVars()->initialDir = "/kept";
    pool.share(kept.step);
    StepVars* kept_vars = kept.step->stepVars();
    for (int i = 0; i < 1100; ++i) {
        HeldStep gone;
        gone.step->stepVars()->initialDir = string(("/gone/" + std::to_string(i)).c_str());
        pool.share(gone.step);
    }
    EXPECT_LT(pool.size(), 200u);
    HeldStep again;
    again.step->stepVars()->initialDir = "/kept";
    pool.share(again.step);
    EXPECT_EQ(again.step->stepVars(), kept_vars);
}
