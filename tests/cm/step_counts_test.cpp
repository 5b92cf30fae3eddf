// A step is only filed on its user's and group's class queues while the
// user's and the group's step totals count it: a total of 0 at that point
// means the records have lost track of their steps, and the daemon ends.
#include <gtest/gtest.h>

#include <string>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "records_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

class StepCountDeathTest : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        record_env().classpath.lock().p();
        cls_ = ClassRec::get(record_env().classpath, "small");
        record_env().classpath.lock().v();
    }

    cmState process_{record_env()};
    ClassRec* cls_ = nullptr;
};

TEST_F(StepCountDeathTest, FilingAStepThatItsUserOrGroupDoesNotCountAborts) {
    struct Case {
        const char* step;
        const char* user;
        const char* group;
        int32_t user_total;
        int32_t group_total;
        const char* message;
    };
    const Case cases[] = {
        {"sc-a.1.0", "sc-user-a", "sc-group-a", 0, 1, "User sc-user-a step count zero and step sc-a.1.0 is queued\\."},
        {"sc-b.1.0", "sc-user-b", "sc-group-b", 1, 0, "Group sc-group-b step count zero and step sc-b.1.0 is queued\\."},
        {"sc-c.1.0", "sc-user-c", "sc-group-c", 0, 0, "User sc-user-c step count zero and step sc-c.1.0 is queued\\."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        cmStep* s = make_step(nullptr, c.step, "small", c.group);
        s->class_rec = cls_;
        s->user_rec = record_env().do_get_user(c.user);
        s->group_rec = record_env().do_get_group(c.group);
        s->uclass_rec = s->user_rec->get_uclass(cls_);
        s->gclass_rec = s->group_rec->get_gclass(cls_);
        s->user_rec->total = c.user_total;
        s->group_rec->total = c.group_total;
        ASSERT_EQ(s->state, Step::IDLE);
        EXPECT_DEATH(add_to_user(process_, s), c.message);
    }
}

}  // namespace
