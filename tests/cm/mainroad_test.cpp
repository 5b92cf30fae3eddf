// The road of a job through the central manager, in one process: entered by
// the negotiator thread's application of new jobs, started (as the
// scheduler does it), reported on by its scheduling daemon, completed with a
// completion code that releases or rules out its dependent steps, and
// retired with its last step.  Also the admission of steps that a
// max-queued limit held back, as earlier steps leave.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "model/RecordMakers.h"
#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/Intake.h"
#include "state/PendingUpdates.h"
#include "model/RejectedStepMach.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "state/StepReports.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "outbound_recorder.h"
#include "records_fixture.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "thread/Event.h"
#include "../support/MemStream.h"
#include "../support/TestRecordEnv.h"

namespace {

class MainRoadTest : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        install_report_handlers(process_);
        schedd_ = dynamic_cast<cmMachine*>(Machine::get_machine("mr-schedd"));
        exec_ = dynamic_cast<cmMachine*>(Machine::get_machine("mr-exec"));
        ASSERT_NE(schedd_, nullptr);
        ASSERT_NE(exec_, nullptr);
        schedd_->set_flag(cmMachine::SCHEDD_UP);
        // Jobs without active steps wait here until the test lets them go.
        process_.inactivequeue.set_delay(3600);
        process_.rejectqueue.set_delay(3600);
        record_env().inactive_queue = &process_.inactivequeue;
    }
    void TearDown() override {
        record_env().inactive_queue = nullptr;
        for (cmStep* s : held_) s->rel_ref(nullptr);
        for (cmJob* j : jobs_) j->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
        exec_->rel_ref(nullptr);
        RecordsTest::TearDown();
    }

    struct StepDef {
        std::string id, name, dependency;
    };
    // A job as the decoder makes it, handed to the negotiator thread's list
    // of new jobs.
    cmJob* submit(const std::string& id, const std::string& owner, const std::string& cls, const std::string& group,
                  const std::vector<StepDef>& steps) {
        cmJob* j = new cmJob(&record_env());
        j->name(string(id.c_str()));
        j->owner = string(owner.c_str());
        j->scheddHost = string("mr-schedd");
        j->queueDate = record_env().start_time;
        j->get_ref(nullptr);
        jobs_.push_back(j);
        for (const StepDef& d : steps) {
            cmStep* s = make_step(j, d.id, cls, group);
            steps_.pop_back();  // the job holds it; the test keeps a reference
            s->get_ref(nullptr);
            held_.push_back(s);
            s->name = string(d.name.c_str());
            s->dependency = string(d.dependency.c_str());
        }
        j->get_ref(nullptr);  // the list's reference
        j->new_job = 1;  // as the intake marks a job it does not know
        process_.new_jobs_list.insert(j);
        return j;
    }
    cmStep* step(const std::string& id) {
        string key(id.c_str());
        cmStep* s = process_.global_steppath.find(&key);
        if (s) s->rel_ref(nullptr);  // the test holds its own reference
        return s;
    }
    // What the scheduler's start does: the step gets its machine, a
    // dispatch time (and with it a job key) and becomes Pending.
    void start(cmStep* s, int32_t when) {
        lock_queues(process_, "MainRoadTest::start");
        s->contextLock();
        process_.dequeue_step(s);
        s->run_mach[0] = exec_;
        s->run_mach_count = 1;
        s->dispatched(when);
        change_step_state(s, Step::PENDING);
        process_.enqueue_step(s);
        s->contextUnLock();
        unlock_queues(process_, "MainRoadTest::start");
    }
    // A report as the connection half files it, then applied.
    void report(cmStep* s, AllCommands code, int32_t completion = 0, const char* rejecting = "", int cause = 0,
                const char* reason = "") {
        s->contextLock();
        if (code == 10) s->sched().reported_completion_code = completion;
        if (code == 11) {
            s->sched().rejecting_machine = string(rejecting);
            s->sched().rejecting_cause = cause;
            s->sched().rejecting_reason = string(reason);
        }
        s->contextUnLock();
        s->get_ref(nullptr);
        process_.pendingStatusUpdate(s, code);
        process_.processPendingWork();
    }

    cmState process_{record_env()};
    RecordMakers::Use makers_{process_.record_makers()};  // the test's thread makes its records
    cmMachine* schedd_ = nullptr;
    cmMachine* exec_ = nullptr;
    std::vector<cmStep*> held_;
    std::vector<cmJob*> jobs_;
};

// Step 0 runs and completes with wait status 0x0300 (exit value 3): the job
// attribute "first" becomes 3, the step depending on "first == 3" is queued
// Idle, the one depending on "first == 0" becomes Not Run, and the job key
// issued at the start goes back.  A second completed report changes nothing.
// When the last active step ends the job waits on the inactive-job queue and
// leaves the job index with its steps when that queue lets it go.
TEST_F(MainRoadTest, CompletionCodeReleasesDependentsAndTheJobRetires) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_JOB);
    cmJob* job = submit("mr.1", "mainroad", "mrclass", "mrgroup",
                        {{"mr.1.0", "first", ""}, {"mr.1.1", "second", "first == 3"}, {"mr.1.2", "third", "first == 0"}});
    process_.processPendingWork();
    ASSERT_EQ(process_.new_jobs_list.size(), 0);
    cmStep* s0 = step("mr.1.0");
    cmStep* s1 = step("mr.1.1");
    cmStep* s2 = step("mr.1.2");
    ASSERT_TRUE(s0 && s1 && s2);
    EXPECT_EQ(s0->state, Step::IDLE);
    // "first" is not known yet: the dependents wait, not queued.
    EXPECT_EQ(s1->state, Step::NOTQUEUED);
    EXPECT_EQ(s2->state, Step::NOTQUEUED);
    EXPECT_EQ(log.count("not queued; dependency cannot yet be determined"), 2);

    start(s0, static_cast<int32_t>(std::time(nullptr)));
    const int32_t key = s0->jobKey;
    ASSERT_NE(key, -1);
    EXPECT_TRUE(process_.jobKeys().held(key));
    EXPECT_TRUE(log.contains("Job Key " + std::to_string(key) + " assigned to step mr.1.0."));

    // A starting report applies only to a step coming back from a resume.
    report(s0, 114);
    EXPECT_TRUE(log.contains("Step mr.1.0 not found in resume pending state by JobStarting command."));
    EXPECT_EQ(s0->state, Step::PENDING);
    report(s0, 9);
    EXPECT_EQ(s0->state, Step::RUNNING);
    EXPECT_EQ(exec_->running_steppath.count(), 1);

    report(s0, 10, 0x0300);
    EXPECT_EQ(s0->state, Step::COMPLETED);
    EXPECT_EQ(s0->extrasView().completionCode, 0x0300);
    EXPECT_TRUE(log.contains("step mr.1.0 is COMPLETED, step name is first, wait status is 300 (hex), rc is 3"));
    EXPECT_EQ(s0->jobKey, -1);
    EXPECT_FALSE(process_.jobKeys().held(key));
    EXPECT_EQ(exec_->running_steppath.count(), 0);
    EXPECT_EQ(s1->state, Step::IDLE);
    EXPECT_TRUE(s1->step_flags & cmStep::QUEUED_STEP);
    EXPECT_TRUE(log.contains("Step mr.1.1 to be queued; dependency TRUE"));
    EXPECT_EQ(s2->state, Step::NOTRUN);
    EXPECT_TRUE(log.contains("Step mr.1.2 not run; dependency FALSE"));
    EXPECT_NE(std::string(s2->getMessages().chars()).find("2544-869"), std::string::npos);

    // A repeated completed report is refused and keeps the code.
    report(s0, 10, 0x0900);
    EXPECT_TRUE(log.contains("Step mr.1.0 found neither pending, starting, running"));
    EXPECT_EQ(s0->extrasView().completionCode, 0x0300);

    // The last active step goes: the job becomes inactive.
    report(s1, 8);
    EXPECT_EQ(s1->state, Step::REMOVED);
    EXPECT_TRUE(log.contains("Job mr.1 enqueued inactive"));
    process_.inactivequeue.process(job);
    EXPECT_TRUE(log.contains("Terminating job mr.1"));
    for (cmStep* s : {s0, s1, s2}) EXPECT_EQ(s->state, Step::TERMINATED) << s->id().chars();
    EXPECT_EQ(process_.global_steppath.count(), 0);
    string key_text("mr.1");
    EXPECT_EQ(record_env().jobpath.find(&key_text), nullptr);
    EXPECT_EQ(schedd_->schedd_steppath.count(), 0);
    // Nothing of the job is left on any queue.
    ClassRec* cls = s0->class_rec;
    EXPECT_EQ(cls->class_queue.count(), 0);
    EXPECT_EQ(cls->class_notqueued.count(), 0);
    for (AuxClassRec* aux : {s0->uclass_rec, s0->gclass_rec}) {
        EXPECT_EQ(aux->queue.count(), 0);
        EXPECT_EQ(aux->notqueued.count(), 0);
    }
    EXPECT_EQ(process_.completedpath.count(), 0);
    EXPECT_EQ(process_.globalwaitpath.count(), 0);
}

// A carried job key is held for the step that entered with it; a decoded
// copy of the job that carries the same key (sent again by its scheduling
// daemon) is dropped without freeing the key.
TEST_F(MainRoadTest, CarriedKeyOutlivesADroppedCopy) {
    cmJob* job = submit("mr.2", "mainroad", "mrclass", "mrgroup", {{"mr.2.0", "first", ""}});
    (void)job;
    held_.back()->jobKey = 4711;
    process_.processPendingWork();
    ASSERT_TRUE(process_.jobKeys().held(4711));

    cmJob* copy = submit("mr.2", "mainroad", "mrclass", "mrgroup", {{"mr.2.0", "first", ""}});
    copy->new_job = 0;
    held_.back()->jobKey = 4711;
    LogCapture log(D_ALWAYS);
    process_.processPendingWork();
    EXPECT_TRUE(log.contains(" Deleting duplicate job mr.2"));
    // The copy goes for good.
    held_.back()->rel_ref(nullptr);
    held_.pop_back();
    jobs_.back()->rel_ref(nullptr);
    jobs_.pop_back();
    EXPECT_TRUE(process_.jobKeys().held(4711));

    // The holder gives it back when its dispatch ends.
    cmStep* s = step("mr.2.0");
    lock_queues(process_, "test");
    s->dispatched(0);
    unlock_queues(process_, "test");
    EXPECT_FALSE(process_.jobKeys().held(4711));

    // Let the job go.
    report(s, 8);
    process_.inactivequeue.process(job);
    EXPECT_EQ(process_.global_steppath.count(), 0);
}

// Steps over a limit wait in the not-queued queues, marked with the limit
// that holds them; each step that leaves lets the best waiting one in.
TEST_F(MainRoadTest, HeldBackStepsAreAdmittedAsEarlierStepsLeave) {
    struct Case {
        const char* user;
        int user_max, class_max, group_max;
        int32_t mark;
    } cases[] = {
        {"mradmit1", 2, -1, -1, 0x20},
        {"mradmit2", -1, 2, -1, 0x80},
        {"mradmit3", -1, -1, 2, 0x40},
    };
    int n = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.user);
        const std::string group = std::string("grp_") + k.user;
        UserRec* u = record_env().do_get_user(k.user);
        GroupRec* g = record_env().do_get_group(group.c_str());
        u->max_steps_queued = k.user_max;
        g->max_steps_queued = k.group_max;
        record_env().classpath.lock().p();
        ClassRec* cls = ClassRec::get(record_env().classpath, "mrclass");
        record_env().classpath.lock().v();
        u->get_uclass(cls)->max_steps_queued = k.class_max;
        u->get_uclass(cls)->max_steps_idle = -1;

        const std::string id = "mr." + std::to_string(n++);
        cmJob* job = submit(id, k.user, "mrclass", group,
                            {{id + ".0", "a", ""}, {id + ".1", "b", ""}, {id + ".2", "c", ""}, {id + ".3", "d", ""}});
        LogCapture log(D_ALWAYS | D_QUEUE | D_FULLDEBUG);
        process_.processPendingWork();
        std::vector<cmStep*> s;
        for (int i = 0; i < 4; ++i) s.push_back(step(id + "." + std::to_string(i)));
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(s[i]->step_flags & cmStep::QUEUED_STEP) << i;
        for (int i = 2; i < 4; ++i) {
            EXPECT_EQ(s[i]->state, Step::NOTQUEUED) << i;
            EXPECT_EQ(s[i]->_flags & 0xe0, k.mark) << i;
        }
        EXPECT_EQ(u->queued, 2);

        // Each removal lets exactly one waiting step in.
        for (int round = 0; round < 2; ++round) {
            log.clear();
            report(s[round], 8);
            EXPECT_EQ(log.count("Adding maxqueued step"), 1) << round;
            int queued = 0;
            for (int i = 2; i < 4; ++i) queued += (s[i]->step_flags & cmStep::QUEUED_STEP) ? 1 : 0;
            EXPECT_EQ(queued, round + 1) << round;
            EXPECT_EQ(u->queued, 2) << round;
        }
        for (int i = 2; i < 4; ++i) {
            EXPECT_EQ(s[i]->state, Step::IDLE) << i;
            EXPECT_EQ(s[i]->_flags & 0xe0, 0) << i;
        }

        // With nothing left to admit, the limits' marks are cleared.
        for (int i = 2; i < 4; ++i) report(s[i], 8);
        EXPECT_EQ(u->flags & UserRec::AT_MAX_QUEUED, 0u);
        EXPECT_EQ(g->flags & GroupRec::AT_MAX_QUEUED, 0u);
        EXPECT_EQ(u->get_uclass(cls)->at_max, 0);
        EXPECT_EQ(u->queued, 0);
        process_.inactivequeue.process(job);
        EXPECT_EQ(process_.global_steppath.count(), 0);
    }
}

// A step that leaves a running slot gives its user's queued Idle steps a new
// look only when the user was exactly at its running limit.
TEST_F(MainRoadTest, LeavingARunningSlotRescansOnlyAtTheLimit) {
    struct Case {
        const char* user;
        int max_running;
        bool rescans;
    } cases[] = {
        {"mrrun1", 2, true},    // 2 running, limit 2: falls to 1, a slot is free
        {"mrrun2", 1, false},   // 2 running over a limit of 1: still full
        {"mrrun3", -1, false},  // no limit
    };
    int n = 30;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.user);
        record_env().do_get_user(k.user)->max_steps_running = k.max_running;
        const std::string id = "mr." + std::to_string(n++);
        cmJob* job = submit(id, k.user, "mrclass", std::string("grp_") + k.user,
                            {{id + ".0", "a", ""}, {id + ".1", "b", ""}, {id + ".2", "c", ""}});
        process_.processPendingWork();
        cmStep* a = step(id + ".0");
        cmStep* b = step(id + ".1");
        cmStep* c = step(id + ".2");
        const int32_t now = static_cast<int32_t>(std::time(nullptr));
        start(a, now);
        start(b, now);
        report(a, 9);
        report(b, 9);
        LogCapture log(D_NEGOTIATE);
        report(a, 10, 0);
        EXPECT_EQ(log.contains("Rescan needed for step " + id + ".2"), k.rescans);
        EXPECT_FALSE(log.contains("Rescan needed for step " + id + ".0"));

        report(b, 10, 0);
        report(c, 8);
        process_.inactivequeue.process(job);
        EXPECT_EQ(process_.global_steppath.count(), 0);
    }
}

// A rejected report returns the step to Idle and remembers the rejecting
// machine on the reject queue and in the step's list, until the queue lets
// the record go; a name the daemon does not know stands for the one machine
// of a step that ran on one.  The external scheduler keeps no record.
TEST_F(MainRoadTest, RejectedReportRemembersTheRejectingMachine) {
    struct Case {
        const char* rejecting;
        int32_t scheduler;
        bool recorded;
    } cases[] = {
        {"mr-exec", 0, true},
        {"no-such-machine", 0, true},
        {"mr-exec", 2, false},
    };
    int n = 50;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.rejecting) + " scheduler " + std::to_string(k.scheduler));
        const std::string id = "mr." + std::to_string(n++);
        cmJob* job = submit(id, "mainroad", "mrclass", "mrgroup", {{id + ".0", "first", ""}});
        process_.processPendingWork();
        cmStep* s = step(id + ".0");
        start(s, static_cast<int32_t>(std::time(nullptr)));
        record_env().scheduler_type = k.scheduler;
        LogCapture log(D_ALWAYS | D_PROC);
        report(s, 11, 0, k.rejecting);
        record_env().scheduler_type = 0;
        EXPECT_EQ(s->state, Step::IDLE);
        EXPECT_EQ(s->sched().rejecting_machine.length(), 0);
        ASSERT_EQ(s->sched().rejected_step_machs.get_count(), k.recorded ? 1 : 0);
        if (k.recorded) {
            EXPECT_TRUE(log.contains("Adding rejected_step_mach to rejectqueue for step " + id + ".0 on machine mr-exec"));
            RejectedStepMach* r = s->sched().rejected_step_machs.get_head()->elem;
            EXPECT_EQ(r->machine(), exec_);
            process_.rejectqueue.process(r);
            EXPECT_EQ(s->sched().rejected_step_machs.get_count(), 0);
        }
        report(s, 8);
        process_.inactivequeue.process(job);
        EXPECT_EQ(process_.global_steppath.count(), 0);
    }
}

// A queued step carries neither the part the scheduler uses nor the
// checkpoint texts: the intake and the filing leave both unmade, and their
// readers see empty members.  A rejection reported after a start is kept
// in the scheduling part, made then.
TEST_F(MainRoadTest, AQueuedStepCarriesNoSchedulingPartUntilItIsUsed) {
    const cmStep fresh;
    cmJob* job = submit("mr.70", "mainroad", "mrclass", "mrgroup", {{"mr.70.0", "first", ""}});
    process_.processPendingWork();
    cmStep* s = step("mr.70.0");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_EQ(&s->schedView(), &fresh.schedView()) << "the intake made the scheduling part";
    EXPECT_EQ(&s->ckptView(), &fresh.ckptView()) << "the intake made the checkpoint texts";
    EXPECT_EQ(&s->startTextsView(), &fresh.startTextsView()) << "the intake made the start texts";
    EXPECT_EQ(s->extrasMade(), nullptr) << "the intake made the extras";
    EXPECT_EQ(s->startTextsView().vxConnection, -1);
    EXPECT_EQ(s->extrasView().completionCode, 0);
    EXPECT_TRUE(s->getMessages().empty());
    EXPECT_EQ(s->schedView().host_list.size(), 0);
    EXPECT_EQ(s->host_list_index(2), 2);
    EXPECT_EQ(s->activeTransactionCount(), 0);
    EXPECT_TRUE(s->ckptView().prxHost.empty());
    EXPECT_EQ(job->attributesMade(), nullptr) << "the intake made the job's attributes";
    EXPECT_EQ(job->fetch("first"), nullptr);

    // The job as a query answer sends it, and as a receiver reads it back:
    // neither side makes a block for the empty texts.
    {
        const testsupport::Bytes bytes = testsupport::wire_form(*job);
        ASSERT_FALSE(bytes.empty());
        Element* e = nullptr;
        ASSERT_TRUE(testsupport::decode_element(bytes, e));
        Job* received = dynamic_cast<Job*>(e);
        ASSERT_NE(received, nullptr);
        UiLink<JobStep>* c = nullptr;
        Step* back = dynamic_cast<Step*>(received->steps().list().next(c));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(&back->startTextsView(), &fresh.startTextsView()) << "the decoder made the start texts";
        EXPECT_EQ(&back->ckptView(), &fresh.ckptView()) << "the decoder made the checkpoint texts";
        EXPECT_EQ(back->extrasMade(), nullptr) << "the decoder made the extras";
        Element::discard(received);
    }
    EXPECT_EQ(&s->startTextsView(), &fresh.startTextsView()) << "the query's encoding made the start texts";
    EXPECT_EQ(s->extrasMade(), nullptr) << "the query's encoding made the extras";
    EXPECT_EQ(&s->schedView(), &fresh.schedView()) << "the query's encoding made the scheduling part";
    EXPECT_EQ(job->attributesMade(), nullptr) << "the query's encoding made the job's attributes";

    start(s, static_cast<int32_t>(std::time(nullptr)));
    report(s, 11, 0, "mr-exec");
    EXPECT_NE(&s->schedView(), &fresh.schedView());
    ASSERT_EQ(s->schedView().rejected_step_machs.get_count(), 1);
    EXPECT_EQ(s->schedView().rejected_step_machs.get_head()->elem->machine(), exec_);
    process_.rejectqueue.process(s->sched().rejected_step_machs.get_head()->elem);
    report(s, 8);
    // The finished step's exit value is the job's first attribute.
    ASSERT_NE(job->attributesMade(), nullptr);
    Element* exit_value = job->fetch("first");
    ASSERT_NE(exit_value, nullptr);
    exit_value->deallocate();
    process_.inactivequeue.process(job);
    EXPECT_EQ(process_.global_steppath.count(), 0);
}

// The members a step under way carries (its machine maps, its assignment
// and dispatch-end times, its soft-limit mark, its rejection and completion
// reports, its top-dog and torus-partition links, its transaction lock) sit
// in the part too.  A queued step of every kind (idle, held by its user,
// held back by a max-queued limit and admitted later) goes through the
// intake, the filing, the queues, the limit checks and a query's encoding
// without the part; its readers see the defaults, the writers of a default
// leave the part unmade, and a one-machine step keeps its slot in the record.
TEST_F(MainRoadTest, QueuedStepsReadTheDefaultsOfThePartTheyDoNotMake) {
    record_env().do_get_user("mrlimit")->max_steps_queued = 1;
    cmJob* job = submit("mr.80", "mrlimit", "mrclass", "mrgroup", {{"mr.80.0", "idle", ""}, {"mr.80.1", "back", ""}});
    cmJob* held_job = submit("mr.81", "mainroad", "mrclass", "mrgroup", {{"mr.81.0", "held", ""}});
    held_.back()->_flags |= cmStep::HOLD_USER;
    process_.processPendingWork();
    cmStep* idle = step("mr.80.0");
    cmStep* back = step("mr.80.1");
    cmStep* held = step("mr.81.0");
    ASSERT_TRUE(idle && held && back);
    EXPECT_EQ(idle->state, Step::IDLE);
    EXPECT_TRUE(held->_flags & cmStep::HOLD_USER);
    EXPECT_EQ(back->state, Step::NOTQUEUED);
    EXPECT_EQ(back->_flags & cmStep::HELD_BACK_USER, cmStep::HELD_BACK_USER);

    auto unmade = [](cmStep* s, const char* after) {
        SCOPED_TRACE(std::string(s->id().chars()) + " after " + after);
        EXPECT_EQ(s->schedMade(), nullptr);
        const cmStep::Scheduling& v = s->schedView();
        struct Default {
            const char* name;
            long long value, expected;
        } defaults[] = {
            {"vector_map entries", v.vector_map.size(), 0},
            {"vector_map_bits", v.vector_map_bits, -1},
            {"vector_map_time", v.vector_map_time, 0},
            {"assigned_time", v.assigned_time.tv_sec + v.assigned_time.tv_usec, 0},
            {"dispatch_end_time", v.dispatch_end_time, 0},
            {"soft_limit_signalled", v.soft_limit_signalled, 0},
            {"rejecting_cause", v.rejecting_cause, 0},
            {"reported_completion_code", v.reported_completion_code, 0},
            {"keep_machines", v.keep_machines, 0},
            {"top_dog", v.top_dog != nullptr, 0},
            {"torus_partition", v.torus_partition != nullptr, 0},
            {"rejection note", s->rejection_note() != nullptr, 0},
            {"transactions", s->activeTransactionCount(), 0},
            {"its own machine slot", s->run_mach == &s->run_mach_one_ && s->run_mach_slots == 1, 1},
        };
        for (const Default& d : defaults) EXPECT_EQ(d.value, d.expected) << d.name;
    };
    for (cmStep* s : {idle, held, back}) unmade(s, "the filing");

    // Writers of a default value, as the queues and the scheduler's passes
    // reach every queued step.
    for (cmStep* s : {idle, held, back}) {
        s->contextLock();
        s->clearTopDogData();
        s->vxPartition(nullptr);
        s->rejection_note(std::string());
        s->dequeued(nullptr);
        s->contextUnLock();
        s->purgeTransActions();
    }
    for (cmJob* j : {job, held_job}) EXPECT_FALSE(testsupport::wire_form(*j).empty());
    for (cmStep* s : {idle, held, back}) unmade(s, "the default writers and a query's encoding");

    // The idle step leaves: the limit check admits the held-back one, which
    // is queued still without the part.
    report(idle, 8);
    EXPECT_EQ(back->state, Step::IDLE);
    EXPECT_EQ(back->_flags & cmStep::HELD_BACK_USER, 0);
    unmade(back, "its admission");
    unmade(held, "its neighbour's admission");

    // A rejection note makes the part; dropping it keeps the part.
    held->rejection_note("mr-exec: no");
    ASSERT_NE(held->schedMade(), nullptr);
    ASSERT_NE(held->rejection_note(), nullptr);
    EXPECT_EQ(*held->rejection_note(), "mr-exec: no");
    held->rejection_note(std::string());
    EXPECT_EQ(held->rejection_note(), nullptr);
    EXPECT_NE(held->schedMade(), nullptr);
    report(held, 8);
    report(back, 8);
    process_.inactivequeue.process(job);
    process_.inactivequeue.process(held_job);
    EXPECT_EQ(process_.global_steppath.count(), 0);
}

// A rejection keeps the node's reason in the step's messages, through the
// scheduler's rewrites of them, until the step starts.  A node's refusal
// never ends the step; a program that cannot be run on a machine that
// could not run it before ends it Not Run, and its scheduling daemon is told
// (65) with the reason in the messages.
TEST_F(MainRoadTest, AStepWhoseProgramAMachineCannotRunTwiceEndsNotRun) {
    OutboundRecorder outbound;
    std::vector<std::string> not_run;
    outbound.on_not_run = [&](cmStep* s, Machine*) {
        not_run.push_back(s->getMessages().chars());
        return 1;
    };
    const char* const reason = "mr-exec: Qwrt_starter: step mr.70.0 not run: cannot run /x: No such file or directory.";
    cmJob* job = submit("mr.70", "mainroad", "mrclass", "mrgroup", {{"mr.70.0", "first", ""}});
    process_.processPendingWork();
    cmStep* s = step("mr.70.0");
    struct Turn {
        int cause;
        int32_t state;  // after the rejection
    } turns[] = {{0, Step::IDLE}, {0, Step::IDLE}, {1, Step::IDLE}, {0, Step::IDLE}, {1, Step::NOTRUN}};
    int32_t when = static_cast<int32_t>(std::time(nullptr));
    for (const Turn& t : turns) {
        start(s, ++when);
        report(s, 11, 0, "mr-exec", t.cause, reason);
        ASSERT_EQ(s->state, t.state);
        const std::string messages = s->getMessages().chars();
        EXPECT_NE(messages.find("Step mr.70.0 was rejected by machine mr-exec at "), std::string::npos) << messages;
        EXPECT_NE(messages.find(reason), std::string::npos) << messages;
        // What the scheduler writes of the step goes with the reason.
        s->setMessages(string("Not enough machines.\n"));
        EXPECT_NE(std::string(s->getMessages().chars()).find(reason), std::string::npos);
        while (s->sched().rejected_step_machs.get_count() > 0)
            process_.rejectqueue.process(s->sched().rejected_step_machs.get_head()->elem);
        if (t.state == Step::IDLE) {
            EXPECT_TRUE(not_run.empty());
        }
    }
    ASSERT_EQ(not_run.size(), 1u);
    EXPECT_NE(not_run[0].find(reason), std::string::npos) << not_run[0];
    process_.inactivequeue.process(job);
    EXPECT_EQ(process_.global_steppath.count(), 0);
}

// A step that starts forgets its rejections: the note leaves its messages,
// and a machine that cannot run its program after that is its first.
TEST_F(MainRoadTest, AStepThatStartsForgetsItsRejections) {
    cmJob* job = submit("mr.71", "mainroad", "mrclass", "mrgroup", {{"mr.71.0", "first", ""}});
    process_.processPendingWork();
    cmStep* s = step("mr.71.0");
    int32_t when = static_cast<int32_t>(std::time(nullptr));
    start(s, ++when);
    report(s, 11, 0, "mr-exec", 1, "mr-exec: cannot run /x.");
    process_.rejectqueue.process(s->sched().rejected_step_machs.get_head()->elem);
    start(s, ++when);
    report(s, 9);
    ASSERT_EQ(s->state, Step::RUNNING);
    EXPECT_EQ(std::string(s->getMessages().chars()).find("cannot run"), std::string::npos);
    report(s, 11, 0, "mr-exec", 1, "mr-exec: cannot run /x.");
    EXPECT_EQ(s->state, Step::IDLE) << "the first time since it started";
    process_.rejectqueue.process(s->sched().rejected_step_machs.get_head()->elem);
    report(s, 8);
    process_.inactivequeue.process(job);
}

}  // namespace
