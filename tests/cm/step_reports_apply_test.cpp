// Applying the scheduling daemons' step reports on the negotiator thread:
// the end of a run puts the step through the wall-clock bookkeeping, a
// completed step's queues are framed in the queue listing, a vacated step
// carries its mark to the idle filing, preemption and resumption move the
// step's end times; and the checks that make a new step Not Run under the
// default scheduler.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/Intake.h"
#include "state/PendingUpdates.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "state/StepReports.h"
#include "sched/Scheduler.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "record/Element.h"
#include "outbound_recorder.h"
#include "records_fixture.h"
#include "state_seams.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "../support/TestRecordEnv.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// What the wall-clock bookkeeping was asked to file: each step with the
// state it had then.
struct WallClockCall {
    cmStep* step;
    int32_t state;
};
std::vector<WallClockCall>* wallclock_calls = nullptr;

// Not-run notices the intake sent.
std::vector<std::string>* not_run_sent = nullptr;


class StepReportsTest : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        install_report_handlers(process_);
        schedd_ = dynamic_cast<cmMachine*>(Machine::get_machine("sr-schedd"));
        exec_ = dynamic_cast<cmMachine*>(Machine::get_machine("sr-exec"));
        ASSERT_NE(schedd_, nullptr);
        ASSERT_NE(exec_, nullptr);
        schedd_->set_flag(cmMachine::SCHEDD_UP);
        process_.inactivequeue.set_delay(3600);
        record_env().inactive_queue = &process_.inactivequeue;
        wallclock_calls = &calls_;
        process_.on_manage_wallclock = [](cmStep* s) { wallclock_calls->push_back({s, s->state}); };
        not_run_sent = &not_run_;
        outbound_.on_mail_admin = [this](const string&, const string&) { ++mails_; };
        outbound_.on_not_run = [](cmStep* s, Machine*) {
            not_run_sent->push_back(s->id().chars());
            return 1;
        };
    }
    void TearDown() override {
        record_env().scheduler_type = 0;
        wallclock_calls = nullptr;
        not_run_sent = nullptr;
        for (cmStep* s : held_) s->rel_ref(nullptr);
        for (cmJob* j : jobs_) {
            // Retire what is left of the job so its steps leave the indexes.
            process_.inactivequeue.process(j);
            j->rel_ref(nullptr);
        }
        record_env().inactive_queue = nullptr;
        schedd_->rel_ref(nullptr);
        exec_->rel_ref(nullptr);
        RecordsTest::TearDown();
    }

    // Writes a job of one step of the class as the scheduling daemon sends
    // it, the step's comment given.
    static bool send_job(QwStream& out, const std::string& name, const char* cls, const char* comment = "") {
        Job* job = new Job;
        job->get_ref(nullptr);
        job->_name = string(name.c_str());
        job->scheddHost = string("sr-schedd");
        job->owner = string("sruser");
        Step* st = new Step;
        st->setId(string((name + ".0").c_str()));
        st->stepVars()->jobClass = string(cls);
        st->stepVars()->group = string("srgroup");
        st->stepVars()->comment = string(comment);
        job->addStep(st);
        const bool ok = job->route(out);
        job->rel_ref(nullptr);
        return ok;
    }
    // Sends a job of one step of the class from the scheduling daemon and
    // receives it as new-job intake does; answers the received step (the
    // job is in jobs, which the caller releases), null when none came.
    cmStep* receive_one(const std::string& name, const char* cls, Vector<cmJob*>& jobs) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
        {
            QwStream out(new FileDesc(fds[0]));
            out.encode();
            IntegerElement end(0);
            EXPECT_TRUE(send_job(out, name, cls) && end.route(out) && out.endofrecord(1));
        }
        QwStream in(new FileDesc(fds[1]));
        in.set_timeout(5);
        string reason;
        EXPECT_EQ(receive_steps(process_, in, jobs, "sr-schedd", reason), 1) << reason.chars();
        if (jobs.size() != 1) return nullptr;
        UiLink<JobStep>* cur = nullptr;
        return dynamic_cast<cmStep*>(jobs[0]->steps().list().next(cur));
    }
    // A one-step job entered through the negotiator thread's new jobs; the
    // step is handed to shape before it is entered.
    template <typename Shape>
    cmStep* enter(const std::string& id, Shape shape, const std::string& cls = "srclass") {
        cmJob* j = new cmJob(&record_env());
        j->name(string(id.c_str()));
        j->owner = string("sruser");
        j->scheddHost = string("sr-schedd");
        j->queueDate = record_env().start_time;
        j->get_ref(nullptr);
        jobs_.push_back(j);
        cmStep* s = make_step(j, id + ".0", cls, "srgroup");
        steps_.pop_back();  // the job holds it; the test keeps a reference
        s->get_ref(nullptr);
        held_.push_back(s);
        s->stepVars()->wallClockLimit.hard = 600;
        s->stepVars()->wallClockLimit.soft = 500;
        // As a job command file gives it unless it says "restart = no".
        s->stepVars()->flags |= StepVars::restart;
        shape(s);
        j->get_ref(nullptr);  // the list's reference
        j->new_job = 1;
        process_.new_jobs_list.insert(j);
        process_.processPendingWork();
        return s;
    }
    cmStep* enter(const std::string& id) {
        return enter(id, [](cmStep*) {});
    }
    // Moves a step to a state as the scheduler or an order does it.
    void move(cmStep* s, int32_t to) {
        lock_queues(process_, "StepReportsTest::move");
        s->contextLock();
        process_.dequeue_step(s);
        if (to == Step::PENDING) {
            s->run_mach[0] = exec_;
            s->run_mach_count = 1;
            s->dispatched(static_cast<int32_t>(std::time(nullptr)));
        }
        change_step_state(s, to);
        process_.enqueue_step(s);
        s->contextUnLock();
        unlock_queues(process_, "StepReportsTest::move");
    }
    void report(cmStep* s, AllCommands code) {
        s->get_ref(nullptr);
        process_.pendingStatusUpdate(s, code);
        process_.processPendingWork();
    }
    // The wall-clock calls made for the step since the last look.
    std::vector<int32_t> wallclock_states(cmStep* s) {
        std::vector<int32_t> out;
        for (const WallClockCall& c : calls_)
            if (c.step == s) out.push_back(c.state);
        calls_.clear();
        return out;
    }

    SeamState<cmState> process_{record_env()};
    OutboundRecorder outbound_;
    // The mails to the administrator.
    int mails_ = 0;
    cmMachine* schedd_ = nullptr;
    cmMachine* exec_ = nullptr;
    std::vector<cmStep*> held_;
    std::vector<cmJob*> jobs_;
    std::vector<WallClockCall> calls_;
    std::vector<std::string> not_run_;
};

// Every report that ends a run hands the step, already in its new state, to
// the wall-clock bookkeeping (which takes an Idle, Completed or Removed step
// off the wall-clock queues), gives its dispatch up and asks for a cycle.
TEST_F(StepReportsTest, EndingARunFilesTheStepInTheWallClockBookkeeping) {
    struct Case {
        AllCommands code;
        int32_t end_state;
    } cases[] = {
        {11, Step::IDLE},
        {12, Step::IDLE},
        {10, Step::COMPLETED},
        {8, Step::REMOVED},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE("report " + std::to_string(k.code));
        cmStep* s = enter("sr.end" + std::to_string(n++));
        move(s, Step::PENDING);
        report(s, 9);
        ASSERT_EQ(s->state, Step::RUNNING);
        wallclock_states(s);
        process_.cycle_requested = 0;
        report(s, k.code);
        EXPECT_EQ(s->state, k.end_state);
        const std::vector<int32_t> seen = wallclock_states(s);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), k.end_state);
        EXPECT_EQ(s->dispatchTime, 0);
        EXPECT_EQ(process_.cycle_requested.load(), 1);
        if (s->state != Step::REMOVED && s->state != Step::COMPLETED) report(s, 8);
    }
}

// A step that may not be restarted ends with its vacated run: it is filed
// with the ended steps as Vacated, its machines given back, and a later
// removed report finds it ended.
TEST_F(StepReportsTest, AVacatedStepThatMayNotRestartEndsVacated) {
    cmStep* v = enter("sr.once", [](cmStep* s) { s->stepVars()->flags &= ~StepVars::restart; });
    move(v, Step::PENDING);
    report(v, 9);
    report(v, 12);
    EXPECT_EQ(v->state, Step::VACATED);
    EXPECT_EQ(v->schedView().keep_machines, 0);
    EXPECT_EQ(v->run_mach_count, 0);
    EXPECT_EQ(v->dispatchTime, 0);
    EXPECT_NE(v->extrasView().completionDate, 0);
    LogCapture log(D_ALWAYS);
    report(v, 8);
    EXPECT_EQ(v->state, Step::VACATED);
    EXPECT_TRUE(log.contains("Step sr.once.0 found already completed by JobRemoved command."));
}

// A vacated step returns to Idle through the idle filing, which consumes
// its mark; a completed step's queues are framed in the queue listing.
TEST_F(StepReportsTest, VacatedMarkIsConsumedAndCompletionIsFramedInTheListing) {
    cmStep* v = enter("sr.vac");
    move(v, Step::PENDING);
    report(v, 9);
    report(v, 12);
    EXPECT_EQ(v->state, Step::IDLE);
    EXPECT_EQ(v->schedView().keep_machines, 0);
    EXPECT_EQ(v->run_mach_count, 0);
    report(v, 8);

    cmStep* c = enter("sr.done");
    move(c, Step::PENDING);
    report(c, 9);
    LogCapture log(D_QUEUE);
    report(c, 10);
    EXPECT_EQ(c->state, Step::COMPLETED);
    const std::string text = log.text();
    const size_t head = text.find("Completing step sr.done.0");
    const size_t before = text.find("Queues before completing step");
    const size_t after = text.find("Queues after completing step");
    ASSERT_NE(head, std::string::npos);
    ASSERT_NE(before, std::string::npos);
    ASSERT_NE(after, std::string::npos);
    EXPECT_LT(head, before);
    EXPECT_LT(before, after);
}

// Under the backfill scheduler a preempted report takes the step off both
// wall-clock queues and stamps the preemption; a repeated one is refused.
// The resumed report moves the expected and the soft end time by the time
// spent preempted (held at the largest time), not the end time of the
// start, and files the step in the wall-clock bookkeeping again.  Under the
// other schedulers the two reports only change the state.
TEST_F(StepReportsTest, PreemptionAndResumptionMoveTheEndTimesUnderBackfill) {
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    struct Case {
        int32_t scheduler;
        int32_t end_time;
        int32_t preempted_for;  // seconds; negative: a preemption time ahead
        int32_t expected_end;   // expected end time after the resumption
        int32_t expected_soft;
    } cases[] = {
        {Scheduler::BACKFILL, now + 1000, 600, now + 1600, now + 1500},
        {Scheduler::BACKFILL, 0x7fffff00, 600, 0x7fffffff, now + 1500},
        {Scheduler::BACKFILL, now + 1000, -300, now + 1000, now + 900},
        {Scheduler::HOLD_AND_DEFER, now + 1000, 600, now + 1000, now + 900},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        cmStep* s = enter("sr.pre" + std::to_string(n++));
        move(s, Step::PENDING);
        report(s, 9);
        s->end_time = k.end_time;
        s->sched().dispatch_end_time = k.end_time;
        s->soft_end_time = now + 900;
        process_.wallclockhardqueue.enqueue(s);
        process_.wallclocksoftqueue.enqueue(s);
        record_env().scheduler_type = k.scheduler;
        const bool backfill = k.scheduler == Scheduler::BACKFILL;

        move(s, Step::PREEMPT_PENDING);
        report(s, 98);
        EXPECT_EQ(s->state, Step::PREEMPTED);
        // Off the queues only under backfill: a second dequeue finds it there
        // only when the report left it.
        EXPECT_EQ(process_.wallclockhardqueue.dequeue(s) != 0, !backfill);
        EXPECT_EQ(process_.wallclocksoftqueue.dequeue(s) != 0, !backfill);
        if (backfill) {
            EXPECT_GE(s->extrasView().preemptTime, now);
        }
        {
            LogCapture log(D_ALWAYS);
            report(s, 98);
            EXPECT_TRUE(log.contains("Step " + std::string(s->id().chars()) +
                                     " not found in preempt pending state by JobPreempted command."));
        }

        s->extras().preemptTime = static_cast<int32_t>(std::time(nullptr)) - k.preempted_for;
        move(s, Step::RESUME_PENDING);
        wallclock_states(s);
        report(s, 99);
        EXPECT_EQ(s->state, Step::RUNNING);
        // The clock may tick between the stamp and the report.
        EXPECT_GE(s->end_time, k.expected_end);
        EXPECT_LE(s->end_time, k.expected_end == 0x7fffffff ? 0x7fffffff : k.expected_end + 2);
        EXPECT_GE(s->soft_end_time, k.expected_soft);
        EXPECT_LE(s->soft_end_time, k.expected_soft + 2);
        EXPECT_EQ(s->schedView().dispatch_end_time, k.end_time);
        const std::vector<int32_t> seen = wallclock_states(s);
        if (backfill) {
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), Step::RUNNING);
        }
        record_env().scheduler_type = 0;
        report(s, 8);
    }
}

// A starting report applies only to a step in Resume Pending.
// A step that its scheduling daemon reports under way after this central
// manager started again is filed on the machines of its list and charged
// there, each machine once and no more of them than its node takes; its
// end gives the machines back.  A machine this central manager neither
// knows nor has a stanza for is left out; a list naming no machine it can
// take still discards the step.
TEST_F(StepReportsTest, AStepReportedUnderWayIsChargedOnTheMachinesOfItsList) {
    struct Case {
        int32_t sent;
        int32_t filed;
        std::vector<const char*> machines;
    } cases[] = {
        {Step::RUNNING, Step::RUNNING, {"sr-exec", "sr-exec", "sr-exec2"}},
        {Step::PENDING, Step::STARTING, {"sr-unknown", "sr-exec"}},
        {Step::RUNNING, Step::TERMINATED, {"sr-unknown"}},
        {Step::RUNNING, Step::TERMINATED, {}},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(Step::stateName(k.sent)) + " on " + std::to_string(k.machines.size()));
        const int32_t dispatched = static_cast<int32_t>(std::time(nullptr)) - 60;
        const int running = exec_->steps_running.getReal();
        const int scheduled = schedd_->steps_scheduled.getReal();
        LogCapture log(D_ALWAYS);
        cmStep* s = enter("sr.back" + std::to_string(n++), [&](cmStep* st) {
            st->state = k.sent;
            st->dispatchTime = dispatched;
            ContextList<Status>::cursor_t c = nullptr;
            for (const char* m : k.machines) st->machineStatus.insert_last(new Status(string(m)), c);
        });
        EXPECT_EQ(s->state, k.filed);
        const bool unknown = !k.machines.empty() && std::string(k.machines[0]) == "sr-unknown";
        EXPECT_EQ(log.contains("Step " + std::string(s->id().chars()) + " names machine sr-unknown, which is not known here."),
                  unknown);
        EXPECT_EQ(Machine::find_machine("sr-unknown"), nullptr);
        if (k.filed == Step::TERMINATED) {
            EXPECT_TRUE(log.contains("No machines assigned to pending or running step " + std::string(s->id().chars())));
            EXPECT_EQ(exec_->steps_running.getReal(), running);
            continue;
        }
        ASSERT_EQ(s->run_mach_count, 1);
        EXPECT_EQ(s->run_mach[0], exec_);
        UiLink<Node>* first = s->nodes.list().get_head();
        ASSERT_TRUE(first && first->elem);
        EXPECT_EQ(first->elem->firstMachine(), exec_);
        EXPECT_EQ(s->first_machine, exec_);
        EXPECT_EQ(exec_->steps_running.getReal(), running + 1);
        EXPECT_TRUE(exec_->machine_steppath.contains(s));
        EXPECT_EQ(schedd_->steps_scheduled.getReal(), scheduled + 1);
        // The run goes on under the dispatch the daemon kept: its reports
        // name it, and the wall-clock end is rebuilt from it.
        EXPECT_EQ(s->dispatch_time, dispatched);
        EXPECT_EQ(s->end_time, dispatched + 600);
        if (s->state == Step::STARTING) report(s, 9);
        ASSERT_EQ(s->state, Step::RUNNING);
        report(s, 10);
        EXPECT_EQ(s->state, Step::COMPLETED);
        EXPECT_EQ(exec_->steps_running.getReal(), running);
        EXPECT_FALSE(exec_->machine_steppath.contains(s));
        EXPECT_EQ(schedd_->steps_scheduled.getReal(), scheduled);
    }
}

TEST_F(StepReportsTest, StartingReportAppliesOnlyToResumePending) {
    cmStep* s = enter("sr.sting");
    move(s, Step::PENDING);
    {
        LogCapture log(D_ALWAYS);
        report(s, 114);
        EXPECT_EQ(s->state, Step::PENDING);
        EXPECT_TRUE(log.contains("Step sr.sting.0 not found in resume pending state by JobStarting command."));
    }
    report(s, 9);
    move(s, Step::PREEMPT_PENDING);
    report(s, 98);
    move(s, Step::RESUME_PENDING);
    report(s, 114);
    EXPECT_EQ(s->state, Step::STARTING);
    report(s, 8);
}

// Under the default scheduler a new step whose first node runs an ordinary
// task more than once per machine, that has more than one network
// statement, whose one user-space statement asks more than one instance,
// or that asks to restart on the same nodes, is made Not Run with its reasons in table order and one not-run
// notice; the master task may run twice; the backfill scheduler does not
// apply these checks.
TEST_F(StepReportsTest, DefaultSchedulerLimitationsMakeNewStepsNotRun) {
    struct Case {
        const char* name;
        int32_t scheduler;
        int32_t instances;
        int32_t task_type;
        bool restart_same_nodes;
        std::vector<const char*> reasons;  // empty: accepted
        // The network statements: their subsystems (1 US, 0 IP) and the
        // instances each asks.
        std::vector<std::pair<int, int>> networks = {};
    } cases[] = {
        {"one adapter", Scheduler::HOLD_AND_DEFER, 1, Task::TASK_ORDINARY, false, {}, {{1, 1}}},
        {"two adapters", Scheduler::HOLD_AND_DEFER, 1, Task::TASK_ORDINARY, false, {"2544-853"}, {{0, 1}, {1, 1}}},
        {"us instances", Scheduler::HOLD_AND_DEFER, 1, Task::TASK_ORDINARY, false, {"2544-878"}, {{1, 2}}},
        {"ip instances", Scheduler::HOLD_AND_DEFER, 1, Task::TASK_ORDINARY, false, {}, {{0, 4}}},
        {"two with instances", Scheduler::HOLD_AND_DEFER, 2, Task::TASK_ORDINARY, true,
         {"2544-852", "2544-853", "2544-876"}, {{1, 2}, {1, 2}}},
        {"backfill adapters", Scheduler::BACKFILL, 1, Task::TASK_ORDINARY, false, {}, {{1, 2}, {1, 2}}},
        {"plain", Scheduler::HOLD_AND_DEFER, 1, Task::TASK_ORDINARY, false, {}},
        {"twice", Scheduler::HOLD_AND_DEFER, 2, Task::TASK_ORDINARY, false, {"2544-852"}},
        {"master", Scheduler::HOLD_AND_DEFER, 2, Task::TASK_MASTER, false, {}},
        {"restart", Scheduler::HOLD_AND_DEFER, 1, Task::TASK_ORDINARY, true, {"2544-876"}},
        {"both", Scheduler::HOLD_AND_DEFER, 2, Task::TASK_ORDINARY, true, {"2544-852", "2544-876"}},
        {"backfill", Scheduler::BACKFILL, 2, Task::TASK_ORDINARY, true, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        not_run_.clear();
        record_env().scheduler_type = k.scheduler;
        LogCapture log(D_ALWAYS);
        cmStep* s = enter(std::string("sr.lim.") + k.name, [&](cmStep* st) {
            Task* t = st->nodes.list().get_head()->elem->tasks.list().get_head()->elem;
            t->instances = k.instances;
            t->taskType = k.task_type;
            if (k.restart_same_nodes) st->stepVars()->flags |= StepVars::restart_on_same_nodes;
            for (const auto& n : k.networks) {
                AdapterReq r;
                r.name = string("sn_single");
                r.subsystem = static_cast<AdapterReq::_subsystem>(n.first);
                r.instances = n.second;
                st->extras().adapter_reqs.push_back(r);
            }
        });
        record_env().scheduler_type = 0;
        const std::string id = s->id().chars();
        if (k.reasons.empty()) {
            EXPECT_EQ(s->state, Step::IDLE);
            EXPECT_TRUE(not_run_.empty());
        } else {
            EXPECT_EQ(s->state, Step::NOTRUN);
            EXPECT_EQ(not_run_, std::vector<std::string>{id});
            const std::string msgs = s->getMessages().chars();
            size_t at = 0;
            for (const char* r : k.reasons) {
                const size_t p = msgs.find(r);
                ASSERT_NE(p, std::string::npos) << r;
                EXPECT_GE(p, at) << r;
                at = p;
            }
            EXPECT_EQ(log.count("cannot be scheduled because of the following reasons"), 1);
        }
        if (s->state == Step::IDLE) report(s, 8);
    }
}

// A job list read from a scheduling daemon of protocol version 89 under
// the backfill scheduler: its steps are made non-preemptable and the
// administrator is mailed once per machine; version 90 and the preemption
// support value 1 leave the steps alone.
TEST_F(StepReportsTest, BackLevelSenderMakesStepsNonPreemptableAndMailsOnce) {
    struct Case {
        const char* job;
        int version;
        int32_t preemption_support;
        bool marked;
        int mails_after;
    } cases[] = {
        {"sr.bl1", 89, 0, true, 1},
        {"sr.bl2", 89, 0, true, 1},
        {"sr.bl3", 90, 0, false, 1},
        {"sr.bl4", 89, 1, false, 1},
    };
    QwCluster* cl = process_.cluster();
    const int32_t saved_support = cl ? cl->PmptSupType : 0;
    const int saved_version = schedd_->getLastKnownVersion();
    record_env().scheduler_type = Scheduler::BACKFILL;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.job);
        if (cl) cl->PmptSupType = k.preemption_support;
        if (!cl && k.preemption_support != 0) continue;
        schedd_->setLastKnownVersion(k.version);
        Vector<cmJob*> jobs(0, 5);
        cmStep* got = receive_one(k.job, "srclass", jobs);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->preemptable, !k.marked);
        EXPECT_EQ(mails_, k.mails_after);
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(nullptr);
    }
    if (cl) cl->PmptSupType = saved_support;
    schedd_->setLastKnownVersion(saved_version);
    schedd_->machine_flags2 &= ~cmMachine::BACKLEVEL_MAILED;
}

// A job whose later steps its user ranks higher, entered by the negotiator
// thread's pending work: its steps wait in the user's order and hold the
// keys the step-by-step exchanges give them, whether the exchanges' own
// debug lines are written or not.
TEST_F(StepReportsTest, AJobsStepsWaitInTheUsersOrderWithOrWithoutTheChainsDebugLines) {
    struct Seen {
        std::string waiting;            // step numbers in the global wait order
        std::vector<int> arrival_rank;  // per step number, the rank of its sequence number
        bool operator==(const Seen& o) const { return waiting == o.waiting && arrival_rank == o.arrival_rank; }
    };
    auto enter_job = [&](const std::string& id, const char* owner, uint64_t flags) {
        cmJob* j = new cmJob(&record_env());
        j->name(string(id.c_str()));
        j->owner = string(owner);
        j->scheddHost = string("sr-schedd");
        j->queueDate = record_env().start_time;
        j->get_ref(nullptr);
        jobs_.push_back(j);
        std::vector<cmStep*> steps;
        for (int k = 0; k < 5; ++k) {
            cmStep* s = make_step(j, id + "." + std::to_string(k), "srclass", "srgroup");
            steps_.pop_back();
            s->get_ref(nullptr);
            held_.push_back(s);
            s->prio = 10 + 10 * k;
            s->stepVars()->wallClockLimit.hard = 600;
            s->stepVars()->wallClockLimit.soft = 500;
            steps.push_back(s);
        }
        j->get_ref(nullptr);
        j->new_job = 1;
        process_.new_jobs_list.insert(j);
        {
            LogCapture log(flags);
            process_.processPendingWork();
        }
        Seen v;
        std::vector<cmStep*> waiting;
        process_.globalwaitpath.scan(
            [](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); }, &waiting,
            nullptr);
        for (cmStep* s : waiting) {
            const std::string sid = s->id().chars();
            if (sid.compare(0, id.size() + 1, id + ".") == 0) v.waiting += sid.substr(id.size() + 1);
        }
        for (cmStep* s : steps) {
            int rank = 0;
            for (cmStep* o : steps) rank += o->sequence_number < s->sequence_number ? 1 : 0;
            v.arrival_rank.push_back(rank);
        }
        // The steps leave every queue, as terminated steps do.
        for (cmStep* s : steps) move(s, Step::TERMINATED);
        return v;
    };
    const Seen walked = enter_job("sr.walk", "sruser_walk", D_ALWAYS | D_FULLDEBUG);
    const Seen quiet = enter_job("sr.quiet", "sruser_quiet", D_ALWAYS);
    EXPECT_EQ(walked.waiting, "43210");
    EXPECT_EQ(walked.arrival_rank, (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_TRUE(quiet == walked) << quiet.waiting;
}

// Under the backfill scheduler a step of a fast-path class is marked for the
// fast path and the dispatch loop told one arrived; other classes, and every
// class under the default scheduler, are left alone.
TEST_F(StepReportsTest, FastPathClassStepsAreMarkedUnderBackfillOnly) {
    struct Case {
        const char* job;
        int32_t scheduler;
        const char* cls;
        bool marked;
    } cases[] = {
        {"sr.fp1", Scheduler::BACKFILL, "fastclass", true},
        {"sr.fp2", Scheduler::BACKFILL, "srclass", false},
        {"sr.fp3", Scheduler::HOLD_AND_DEFER, "fastclass", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.job);
        record_env().scheduler_type = k.scheduler;
        process_.fastpath_arrived = false;
        LogCapture log(D_ALWAYS);
        Vector<cmJob*> jobs(0, 5);
        cmStep* got = receive_one(k.job, k.cls, jobs);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->fast_path, k.marked);
        EXPECT_EQ(process_.fastpath_arrived.load(), k.marked);
        EXPECT_EQ(log.count(std::string("Step ") + k.job + ".0 belongs to fastpath class fastclass.\n"), k.marked ? 1 : 0)
            << log.text();
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(nullptr);
    }
}

// A new job that names a step id the central manager already indexes for
// another job, or that names one step id twice, is not entered at all: the
// known step stays as it is, and no half-entered job can later terminate it
// by its id.
TEST_F(StepReportsTest, JobWithAClashingStepIdIsNotEntered) {
    cmStep* known = enter("sr.own");
    move(known, Step::PENDING);
    struct Case {
        const char* job;
        std::vector<std::string> ids;
        const char* line;
    } cases[] = {
        {"sr.thief", {"sr.thief.0", "sr.own.0"}, "Step sr.own.0 already in step queue, but its job object is not found."},
        {"sr.twice", {"sr.twice.0", "sr.twice.0"}, "Job sr.twice names step sr.twice.0 more than once."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.job);
        cmJob* j = new cmJob(&record_env());
        j->name(string(k.job));
        j->owner = string("sruser");
        j->scheddHost = string("sr-schedd");
        j->queueDate = record_env().start_time;
        for (const std::string& id : k.ids) {
            make_step(j, id, "srclass", "srgroup");
            steps_.pop_back();  // the job holds it
        }
        j->get_ref(nullptr);  // the list's reference
        j->new_job = 1;
        const int before = process_.global_steppath.count();
        process_.new_jobs_list.insert(j);
        LogCapture log(D_ALWAYS);
        process_.processPendingWork();
        EXPECT_TRUE(log.contains(k.line));
        EXPECT_EQ(process_.global_steppath.count(), before);
        string key(k.job);
        cmJob* found = record_env().jobpath.find(&key);
        EXPECT_EQ(found, nullptr);
        if (found) found->rel_ref(nullptr);
        EXPECT_EQ(known->state, Step::PENDING);
    }
    report(known, 8);
}

// A long job list (its variables compared beside the reading): its jobs are
// taken in the list's order, steps of the same settings hold one record of
// their variables and steps of other settings their own; a list with an
// element that is not a job, or whose sender goes away before its end, is
// refused whole.
TEST_F(StepReportsTest, ALongJobListIsTakenInOrderWithSharedVariablesOrRefusedWhole) {
    constexpr int kJobs = 300;
    enum class Tail { End, Stranger, Gone };
    struct Case {
        const char* name;
        Tail tail;
        int ok;
        const char* reason;
    } cases[] = {
        {"whole", Tail::End, 1, ""},
        {"a text among the jobs", Tail::Stranger, 0, "the job list holds an element that is not a job"},
        {"the sender goes away", Tail::Gone, 0, "the job list could not be read"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Every third job's step carries a comment of its own.
        auto comment = [](int i) { return i % 3 == 0 ? "own " + std::to_string(i) : std::string("same"); };
        std::thread sender([&] {
            QwStream out(new FileDesc(fds[0]));
            out.encode();
            bool ok = true;
            for (int i = 0; i < kJobs && ok; ++i) {
                ok = send_job(out, "sr.list" + std::to_string(i), "srclass", comment(i).c_str());
                if (ok && k.tail == Tail::Stranger && i == kJobs - 2) {
                    Element* text = Element::allocate_string(string("not a job"));
                    ok = text->route(out);
                    text->deallocate();
                }
            }
            IntegerElement end(0);
            if (ok && k.tail != Tail::Gone) ok = end.route(out);
            out.endofrecord(1);
            EXPECT_TRUE(ok);
        });
        Vector<cmJob*> jobs(0, 5);
        string reason;
        {
            QwStream in(new FileDesc(fds[1]));
            in.set_timeout(5);
            EXPECT_EQ(receive_steps(process_, in, jobs, "sr-schedd", reason), k.ok);
            sender.join();
        }
        EXPECT_STREQ(reason.chars(), k.reason);
        if (!k.ok) {
            EXPECT_EQ(jobs.size(), 0);
            continue;
        }
        ASSERT_EQ(jobs.size(), kJobs);
        StepVars* same = nullptr;
        std::vector<StepVars*> own;
        for (int i = 0; i < kJobs; ++i) {
            EXPECT_STREQ(jobs[i]->name().chars(), ("sr.list" + std::to_string(i)).c_str());
            UiLink<JobStep>* cur = nullptr;
            JobStep* st = jobs[i]->steps().list().next(cur);
            ASSERT_NE(st, nullptr);
            StepVars* v = st->stepVars();
            EXPECT_STREQ(v->comment.chars(), comment(i).c_str());
            if (i % 3 == 0) {
                own.push_back(v);
            } else if (!same) {
                same = v;
            } else {
                EXPECT_EQ(v, same) << "job " << i << " holds a record of its own";
            }
        }
        std::sort(own.begin(), own.end());
        EXPECT_EQ(std::unique(own.begin(), own.end()), own.end()) << "steps of other settings share a record";
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(nullptr);
    }
}

}  // namespace
