// Who makes the records the library creates: the makers bound to the
// calling thread, else the process's installed ones, else the hooks; and
// the decoders and a machine index without a factory go through them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "model/Machine.h"
#include "model/RecordMakers.h"
#include "model/Step.h"
#include "step_test_util.h"

namespace {

class Makers;

// Records that remember the makers that made them.
struct MadeStep : Step {
    explicit MadeStep(Makers* m) : by(m) {}
    Makers* by;
};
struct MadeJob : Job {
    explicit MadeJob(Makers* m) : by(m) {}
    Makers* by;
};
struct MadeMachine : QwMachine {
    explicit MadeMachine(Makers* m) : by(m) {}
    Makers* by;
};

class Makers : public RecordMakers {
public:
    Step* make_step() override { return new MadeStep(this); }
    Job* make_job() override { return new MadeJob(this); }
    Machine* make_machine() override { return new MadeMachine(this); }
};

// The makers of each kind of record made now on the calling thread; null
// for a record the hooks made (the library's own kinds).
std::vector<Makers*> made_by() {
    Step* s = RecordMakers::new_step();
    Job* j = RecordMakers::new_job();
    Machine* m = RecordMakers::new_machine();
    auto* ms = dynamic_cast<MadeStep*>(s);
    auto* mj = dynamic_cast<MadeJob*>(j);
    auto* mm = dynamic_cast<MadeMachine*>(m);
    std::vector<Makers*> out{ms ? ms->by : nullptr, mj ? mj->by : nullptr, mm ? mm->by : nullptr};
    delete s;
    delete j;
    delete m;
    return out;
}

std::vector<Makers*> all(Makers* m) { return {m, m, m}; }

// Whatever a test installs is taken out again.
class RecordMakersTest : public ::testing::Test {
protected:
    void TearDown() override {
        RecordMakers::uninstall(&installed_);
        RecordMakers::uninstall(&other_);
    }
    Makers installed_, bound_, inner_, other_;
};

}  // namespace

TEST_F(RecordMakersTest, TheBoundMakersComeFirstThenTheInstalledThenTheHooks) {
    ASSERT_EQ(RecordMakers::current(), nullptr);
    EXPECT_EQ(made_by(), all(nullptr)) << "the hooks make the library's own records";
    RecordMakers::install(&installed_);
    EXPECT_EQ(made_by(), all(&installed_));
    {
        RecordMakers::Use use(bound_);
        EXPECT_EQ(made_by(), all(&bound_));
        {
            RecordMakers::Use nested(inner_);
            EXPECT_EQ(made_by(), all(&inner_));
        }
        EXPECT_EQ(made_by(), all(&bound_)) << "the outer binding holds again";
    }
    EXPECT_EQ(made_by(), all(&installed_));
    // Only the installed makers can be taken out.
    RecordMakers::uninstall(&other_);
    EXPECT_EQ(RecordMakers::current(), &installed_);
    RecordMakers::uninstall(&installed_);
    EXPECT_EQ(made_by(), all(nullptr));
}

// A binding is the calling thread's alone: another thread makes the
// installed makers' records meanwhile, or its own binding's.
TEST_F(RecordMakersTest, ABindingIsTheCallingThreadsAlone) {
    RecordMakers::install(&installed_);
    RecordMakers::Use use(bound_);
    std::vector<Makers*> unbound, own;
    std::thread t([&] {
        unbound = made_by();
        RecordMakers::Use mine(other_);
        own = made_by();
    });
    t.join();
    EXPECT_EQ(unbound, all(&installed_));
    EXPECT_EQ(own, all(&other_));
    EXPECT_EQ(made_by(), all(&bound_));
}

// A decoded job and its steps, and a machine a factory-less index lacks,
// are made by the calling thread's makers; an index with a factory of its
// own keeps to it.
TEST_F(RecordMakersTest, DecodersAndMachineIndexesMakeThroughTheMakers) {
    Job job;
    steptest::fill_job(job, 2);
    const steptest::Bytes bytes = steptest::encode(job);
    RecordMakers::Use use(bound_);

    Element* decoded = steptest::decode(bytes);
    auto* made = dynamic_cast<MadeJob*>(decoded);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->by, &bound_);
    UiList<JobStep>::cursor_t cursor = nullptr;
    int steps = 0;
    while (JobStep* s = made->steps().list().next(cursor)) {
        ++steps;
        auto* step = dynamic_cast<MadeStep*>(s);
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->by, &bound_);
    }
    EXPECT_EQ(steps, 2);
    Element::discard(decoded);

    // An index keeps its machines as long as the process: so do these.
    static auto* plain = new MachineIndex;
    Machine* m = plain->get("record-makers-plain.example");
    ASSERT_NE(dynamic_cast<MadeMachine*>(m), nullptr);
    EXPECT_EQ(static_cast<MadeMachine*>(m)->by, &bound_);
    m->rel_ref("test");
    static auto* own = new MachineIndex([] { return static_cast<Machine*>(new QwMachine); });
    Machine* o = own->get("record-makers-own.example");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(dynamic_cast<MadeMachine*>(o), nullptr);
    o->rel_ref("test");
}
