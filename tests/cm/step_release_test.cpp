// Giving back what a step held on its machines: the machine's list of the
// steps that use it follows, and a step given back twice changes nothing
// the second time.
#include <gtest/gtest.h>

#include <string>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "records_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// Fixture with two running steps of one task each on a single machine. The steps stay with the
// base fixture, and neither is charged until the test does it.
class StepReleaseTest : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        m_ = new cmMachine(record_env());
        m_->init(string("release-0"));
        record_env().classpath.lock().p();
        cls_ = ClassRec::get(record_env().classpath, "small");
        record_env().classpath.lock().v();
        for (int i = 0; i < 2; ++i) {
            cmStep* s = make_step(nullptr, "release.1." + std::to_string(i), "small", "g1", {1}, {1});
            s->class_rec = cls_;
            s->user_rec = record_env().do_get_user("alice");
            s->group_rec = record_env().do_get_group("g1");
            s->run_mach = new cmMachine*[1];
            s->run_mach_slots = 1;
            s->run_mach_count = 1;
            s->run_mach[0] = m_;
            // increment_count charges a step in a running state, so this must be set before the
            // test calls it.
            s->state = Step::RUNNING;
            s_[i] = s;
        }
    }
    void TearDown() override {
        // The base fixture goes first because its steps still point at the machine through
        // run_mach.
        RecordsTest::TearDown();
        delete m_;
    }
    std::vector<std::string> advertised() const {
        std::vector<std::string> out;
        for (int i = 0; i < m_->step_list.size(); ++i) out.push_back(m_->step_list[i].chars());
        return out;
    }
    cmState process_{record_env()};
    cmMachine* m_ = nullptr;
    ClassRec* cls_ = nullptr;
    cmStep* s_[2] = {nullptr, nullptr};
};

TEST_F(StepReleaseTest, MachineAdvertisesTheStepsStillOnItAndASecondReleaseChangesNothing) {
    s_[0]->increment_count(process_);
    s_[1]->increment_count(process_);
    EXPECT_EQ(m_->steps_running.getReal(), 2);

    s_[0]->decrement_count(process_);
    // The list follows the release at once: the first step's id disappears and the other's stays.
    EXPECT_EQ(advertised(), std::vector<std::string>{"release.1.1"});
    EXPECT_EQ(m_->steps_running.getReal(), 1);
    EXPECT_EQ(m_->get_runclass(cls_)->count.getReal(), 1);

    // Nothing is held any more: the counts stay.
    s_[0]->run_mach[0] = m_;
    s_[0]->decrement_count(process_);
    EXPECT_EQ(m_->steps_running.getReal(), 1);
    EXPECT_EQ(m_->tasks_running.getReal(), 1);

    // The remaining step can still be released normally, which shows that the repeated release did
    // not use up its share.
    s_[1]->decrement_count(process_);
    EXPECT_TRUE(advertised().empty());
    EXPECT_EQ(m_->steps_running.getReal(), 0);
    EXPECT_EQ(m_->get_runclass(cls_)->count.getReal(), 0);
}

}  // namespace
