// A reconfiguration recomputes every step's system priority; the indexes
// ordered by priority must be in the new order afterwards and still find
// every step.
#include <vector>

#include "state/cmState.h"
#include "records_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// The fixture's tear-down releases the steps made here, so the test must take them out of its own
// indexes first.
class ReconfigPriorityTest : public RecordsTest {};

std::vector<cmStep*> in_order(BTreeManager<cmStep, cmStep>& index) {
    std::vector<cmStep*> out;
    index.scan([](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); }, &out,
               nullptr);
    return out;
}

TEST_F(ReconfigPriorityTest, PriorityIndexesFollowTheNewPriorities) {
    // Declared in the test body, so it is destroyed before the fixture's tear-down releases the
    // steps.
    cmState process{record_env()};
    // Must be set before initialize(), which works out sysprio from it. The queue date of late is
    // 4 seconds after that of early, so late ranks higher.
    set_sysprio("SYSPRIO = qdate");
    const int32_t t0 = record_env().start_time;
    cmStep* early = make_step(make_job("early", "alice", t0 + 5), "early.0");
    cmStep* late = make_step(make_job("late", "alice", t0 + 9), "late.0");
    ASSERT_EQ(early->initialize(), 1);
    ASSERT_EQ(late->initialize(), 1);
    ASSERT_GT(late->sysprio, early->sysprio);

    for (cmStep* s : {early, late}) {
        // global_steppath is keyed by the id; the other two take the step itself as key, so their
        // order rests on its priority.
        string id = s->id();
        ASSERT_EQ(process.global_steppath.enqueue(s, &id), 1);
        ASSERT_EQ(process.marked_steppath.enqueue(s, s), 1);
        ASSERT_EQ(process.fastpath.enqueue(s, s), 1);
    }
    EXPECT_EQ(in_order(process.marked_steppath), (std::vector<cmStep*>{late, early}));

    // Negating the date turns the 4 second lead of late into a deficit, so the order must reverse.
    set_sysprio("SYSPRIO = 0 - qdate");
    process.reset_step_priorities();
    EXPECT_GT(early->sysprio, late->sysprio);
    for (BTreeManager<cmStep, cmStep>* index : {&process.marked_steppath, &process.fastpath}) {
        EXPECT_EQ(in_order(*index), (std::vector<cmStep*>{early, late}));
        for (cmStep* s : {early, late}) {
            // A find descends by priority, so an entry left at its old place could be missed
            // although a scan still lists it. The reference that comes with the result is given
            // back below.
            cmStep* found = index->find(s);
            EXPECT_EQ(found, s) << s->id().chars();
            if (found) found->rel_ref(nullptr);
        }
    }
    // A step that was in no priority index is not put into one.
    EXPECT_EQ(in_order(process.globalwaitpath).size(), 0u);

    for (cmStep* s : {early, late}) {
        string id = s->id();
        process.global_steppath.dequeue(&id);
        process.marked_steppath.dequeue(s);
        process.fastpath.dequeue(s);
    }
}

}  // namespace
