// The machines' and the assigned steps' part of a reconfiguration: a change
// of a machine's master-node exclusivity makes its classes' places be
// decided afresh; under the external scheduler the assigned steps are filed
// again.
#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "queued_steps_fixture.h"
#include "records_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

class ReconfigMachinesTest : public RecordsTest {
protected:
    void read_with(const char* exclusive, const std::string& tag) {
        const std::string admin =
            write("Qwrt_admin_" + tag, admin_text() + "mx-node: type = machine\n  master_node_exclusive = " +
                                           exclusive + "\n");
        const std::string config = write("Qwrt_config_" + tag, "ADMIN_FILE = " + admin + "\n");
        ConfigFile::reset();
        ASSERT_EQ(ConfigFile::read(config.c_str()), 1);
    }
};

TEST_F(ReconfigMachinesTest, ExclusivityChangeResetsTheClassStampsOnce) {
    cm process(record_env());
    read_with("false", "off");
    Machine* made = Machine::get_machine("mx-node");
    cmMachine* m = dynamic_cast<cmMachine*>(made);
    ASSERT_NE(m, nullptr);
    record_env().classpath.lock().p();
    ClassRec* cls = ClassRec::get(record_env().classpath, "small");
    record_env().classpath.lock().v();
    m->machine_lock.p();
    RunClassRec* rc = m->get_runclass(cls);
    m->machine_lock.v();
    auto stamp = [&] {
        rc->run_stamp = 5.0;
        rc->defer_stamp = 7;
        rc->flags |= ClassRec::RESCAN;
    };

    struct Case {
        const char* exclusive;
        bool flag_after;
        bool reset;
    } cases[] = {{"false", false, false}, {"true", true, true}, {"true", true, false}, {"false", false, true}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(n);
        read_with(k.exclusive, std::to_string(n++));
        stamp();
        process.reconfig_machines();
        EXPECT_EQ(m->flag(cmMachine::MASTER_NODE_EXCLUSIVE), k.flag_after);
        EXPECT_EQ(rc->run_stamp, k.reset ? 0.0 : 5.0);
        EXPECT_EQ(rc->defer_stamp, k.reset ? 0 : 7);
        EXPECT_EQ((rc->flags & ClassRec::RESCAN) != 0, !k.reset);
    }
    made->rel_ref(nullptr);
}

}  // namespace


namespace {

// Under the external scheduler an assigned step leaves the assigned queue
// on reconfiguration, is filed idle again and is stamped for a new look.
class RequeueAssignedTest : public DaemonQueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        take_class();
        user_ = record_env().do_get_user("rq-user");
        group_ = record_env().do_get_group("g1");
        schedd_ = held_machine("rq-schedd");
        // The queue's own thread must not take the step out while the test
        // looks at it: the hold outlasts the test.
        process_.assignedqueue.set_delay(3600);
    }
    void TearDown() override {
        release_mine("RequeueAssignedTest::TearDown");
        RecordsTest::TearDown();
        schedd_->rel_ref(nullptr);
    }
};

TEST_F(RequeueAssignedTest, AssignedStepsAreFiledAgainAndStamped) {
    cmStep* assigned = with_records("rq.1.0");
    cmStep* waiting = with_records("rq.2.0");
    assigned->sequence_number = 1;
    waiting->sequence_number = 2;
    file_step(assigned, "RequeueAssignedTest");
    file_step(waiting, "RequeueAssignedTest");
    ASSERT_EQ(assigned->state, Step::IDLE);
    ASSERT_EQ(process_.assignedqueue.enqueue(assigned), 1);
    for (cmStep* s : {assigned, waiting}) s->step_stamp = 0.0;
    cls_->flags &= ~ClassRec::RESCAN;

    lock_queues(process_, "RequeueAssignedTest");
    process_.requeue_assigned_steps();
    unlock_queues(process_, "RequeueAssignedTest");

    EXPECT_EQ(process_.assignedqueue.dequeue(assigned), 0) << "off the assigned queue";
    EXPECT_EQ(assigned->state, Step::IDLE);
    EXPECT_GT(assigned->step_stamp, 0.0);
    EXPECT_EQ(waiting->step_stamp, 0.0) << "a step that was not assigned is left alone";
    EXPECT_TRUE(cls_->flags & ClassRec::RESCAN);
    cmStep* found = process_.globalwaitpath.find(assigned);
    EXPECT_EQ(found, assigned) << "waiting again";
    if (found) found->rel_ref(nullptr);
}

}  // namespace
