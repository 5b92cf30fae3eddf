// Step preemption: which class rules let a step preempt another (alone and
// with coscheduled steps on either side), the preempt order and the move to
// Preempt Pending, the release of a user's preemption, what a preempted
// step gives back (once), the machine-sharing test and the order's wire
// exchange.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "model/CmClock.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "sched/Hard.h"
#include "sched/StepPreempt.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/LogCapture.h"
#include "model/StepVars.h"
#include "schedd/PreemptOrder.h"
#include "sched/StepRestart.h"
#include "outbound_recorder.h"
#include "records_fixture.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "../support/TestRecordEnv.h"

namespace {

// Short forms that keep the rule tables below readable. UNTOUCHED is a sentinel put into output
// arguments before a call: a refused single-step query must leave it there, so it has to differ
// from the types and methods the tables expect.
constexpr int A = PREEMPT_ALL;
constexpr int E = PREEMPT_ENOUGH;
constexpr int UNTOUCHED = 77;

// One entry of a class's preempt rule. The three fields are stored in three parallel lists, so
// they belong together by position, and the position matters because the first entry that matches
// the target is the one used.
struct Entry {
    const char* cls;
    int type;
    int method;
};

// The index lock is held around the lookup and dropped before returning, so callers must not
// already hold it. For a name not seen before this is also the moment the record reads its rule.
ClassRec* get_class(const std::string& name) {
    BTreeManager<ClassRec, char>& idx = record_env().classpath;
    idx.lock().p();
    ClassRec* c = ClassRec::get(idx, name.c_str());
    idx.lock().v();
    return c;
}

// A class whose preempt rule has the given entries (set before the class
// record is made, which reads it).
ClassRec* class_with_rule(const std::string& name, const std::vector<Entry>& entries) {
    // Names, types and methods are inserted in step, so index i in the three lists describes entry
    // i. Inserting into one list without the others would pair a class with another entry's type
    // or method.
    PreemptClassRule r;
    for (const Entry& e : entries) {
        r.names.insert(string(e.cls));
        r.types.insert(e.type);
        r.methods.insert(e.method);
    }
    QwConfig::this_cluster->preempt_rules[name] = r;
    return get_class(name);
}

// What the preempt order carried when it was queued.
struct Order {
    // The values are copied out of the transaction because the hook that captures it drops its
    // reference straight afterwards. The machine is kept as a bare pointer and is used just for
    // comparison.
    std::string step, preempting;
    int32_t command, origin, destination;
    cmMachine* machine;
};
// Global because the capture function is a free function. SetUp empties it, but orders pile up
// within a test, so a test that loops either clears it per pass or counts the total at the end.
std::vector<Order> g_orders;

// Returns 1 when the transaction is a preempt order and was recorded, 0 for another kind, which
// leaves the list alone. The hook passes this result on as the outcome of queuing the order.
int capture_order(cmMachine* machine, OutboundTransAction* t) {
    auto* p = dynamic_cast<PreemptJobOutboundTransaction*>(t);
    if (!p) return 0;
    g_orders.push_back({p->step_id().chars(), p->preempting_id().chars(), p->command(), p->origin(), p->destination(),
                        machine});
    return 1;
}

// Fixture with one scheduling machine, three executing machines and a real queue state, whose
// preempt orders are recorded instead of sent. Steps built by step_on belong to the fixture
// through mine_, while those made directly with make_step stay with the base fixture.
class StepPreemptTest : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        // Stands in for the outbound queue: it builds the real order from the step as it is at
        // that instant, copies its contents and gives up the reference. Fields that preempt resets
        // later, such as the mplID, are therefore seen with the value they had when the order was
        // queued.
        outbound_.on_preempt = [](cmMachine* machine, cmStep* step) {
            PreemptJobOutboundTransaction* order = make_preempt_order(step);
            const int rc = capture_order(machine, order);
            order->rel_ref(nullptr);
            return rc;
        };
        g_orders.clear();
        schedd_ = new cmMachine(record_env());
        schedd_->init(string("pre-schedd"));
        // The fixture's own reference. Steps take further references on this machine in step_on,
        // so it is released by count in TearDown, whereas the executing machines are held by plain
        // pointers and deleted outright.
        schedd_->get_ref(nullptr);
        for (int i = 0; i < 3; ++i) {
            exec_[i] = new cmMachine(record_env());
            exec_[i]->init(string(("pre-exec-" + std::to_string(i)).c_str()));
        }
        user_ = record_env().do_get_user("alice");
        group_ = record_env().do_get_group("g1");
    }
    // Order matters: the steps go first because their run_mach arrays still point at the executing
    // machines, then the base fixture's records, and the machines after that. The scheduler
    // pointer is cleared since process_ outlives this call, and PmptSupType is reset because the
    // cluster configuration is shared and one test changes it.
    void TearDown() override {
        for (cmStep* s : mine_) s->rel_ref(nullptr);
        mine_.clear();
        RecordsTest::TearDown();
        for (cmMachine* m : exec_) delete m;
        schedd_->rel_ref(nullptr);
        delete process_.scheduler;
        process_.scheduler = nullptr;
        if (QwCluster* c = QwConfig::this_cluster) c->PmptSupType = 0;
    }

    // Installs a Hard scheduler or leaves none at all; the tests take a null scheduler as the hold
    // and defer case. The previous one is deleted first, so it can be called again on each pass of
    // a loop.
    void use_backfill(bool on) {
        delete process_.scheduler;
        process_.scheduler = on ? static_cast<Scheduler*>(new Hard(&process_)) : nullptr;
    }

    // A step of class cls as the intake leaves it, on the given machines,
    // with tasks task instances on each; the test holds a reference.
    cmStep* step_on(const std::string& id, ClassRec* cls, std::vector<cmMachine*> machines, int tasks = 3) {
        cmStep* s = make_step(nullptr, id, cls->name, "g1", {static_cast<int>(machines.size())}, {tasks});
        // Takes the step off the base fixture's list, so that its lifetime is governed by the
        // reference taken next and dropped in TearDown. Left on both lists, the step would be
        // cleaned up from two places.
        steps_.pop_back();
        s->get_ref(nullptr);
        mine_.push_back(s);
        s->schedd_machine = schedd_;
        schedd_->get_ref(nullptr);
        s->class_rec = cls;
        s->user_rec = user_;
        s->group_rec = group_;
        s->uclass_rec = user_->get_uclass(cls);
        s->gclass_rec = group_->get_gclass(cls);
        s->run_mach_slots = static_cast<int32_t>(machines.size());
        // At least one slot is allocated even for an empty machine list, because slot 0 is written
        // unconditionally on the next line. Such a step ends up with a count of 0 and a null first
        // slot, which the machine-sharing test relies on.
        s->run_mach = new cmMachine*[machines.size() ? machines.size() : 1];
        s->run_mach[0] = nullptr;
        for (size_t i = 0; i < machines.size(); ++i) s->run_mach[i] = machines[i];
        s->run_mach_count = static_cast<int32_t>(machines.size());
        return s;
    }

    // A running step, charged and filed as the queue code leaves it.
    cmStep* running_step(const std::string& id, ClassRec* cls, std::vector<cmMachine*> machines) {
        cmStep* s = step_on(id, cls, machines);
        s->nodeUsage = 3;  // not shared
        // The state has to be RUNNING before increment_count, which charges nothing for an idle
        // step, and before enqueue_step, which files the step by its state. With the default of
        // three tasks, each machine given here then shows 3 running tasks and 1 running step.
        s->state = Step::RUNNING;
        s->increment_count(process_);
        process_.enqueue_step(s);
        return s;
    }

    // The lookup hands back a reference, which is dropped at once; comparing the pointer
    // afterwards is fine because it is not followed and the test holds a reference of its own.
    // This queue is searched by step id, the system one by the step itself.
    bool on_user_preempted(cmStep* s) {
        string key = s->id();
        cmStep* f = process_.userpreemptedpath.find(&key);
        if (f) f->rel_ref(nullptr);
        return f == s;
    }
    bool on_system_preempted(cmStep* s) {
        cmStep* f = process_.systempreemptedpath.find(s);
        if (f) f->rel_ref(nullptr);
        return f == s;
    }

    cmState process_{record_env()};
    OutboundRecorder outbound_;
    cmMachine* schedd_ = nullptr;
    cmMachine* exec_[3] = {nullptr, nullptr, nullptr};
    UserRec* user_ = nullptr;
    GroupRec* group_ = nullptr;
    std::vector<cmStep*> mine_;
};

// ---- rules for one pair of steps ----

TEST_F(StepPreemptTest, ClassRuleDecidesWhetherAndHowOneStepPreemptsAnother) {
    // The order of entries is the point of the first two rules. Under psr_a a psr_b target meets
    // its own entry first and gets ENOUGH with vacate, while psr_c falls through to allclasses and
    // gets ALL with remove. Under psr_first allclasses stands in front, so psr_b gets ENOUGH with
    // user hold and its own entry is not reached.
    class_with_rule("psr_a", {{"psr_b", E, PREEMPT_VACATE}, {"allclasses", A, PREEMPT_REMOVE}});
    class_with_rule("psr_first", {{"allclasses", E, PREEMPT_USER_HOLD}, {"psr_b", A, PREEMPT_REMOVE}});
    class_with_rule("psr_self", {{"allclasses", A, PREEMPT_REMOVE}});
    class_with_rule("psr_empty", {});
    // Spelled with a capital letter, "allclasses" is an ordinary class.
    class_with_rule("psr_caps", {{"allClasses", A, PREEMPT_REMOVE}});
    // Classes without a rule: psr_none is asked to preempt and must be refused, and psr_b and
    // psr_c serve mainly as targets.
    get_class("psr_none");
    get_class("psr_b");
    get_class("psr_c");

    struct Row {
        const char* preemptor_class;
        const char* preemptor_user;
        const char* target_class;
        const char* target_user;
        int allowed, type, method;
    };
    // The users vary to show that ownership does not decide: alice may preempt her own psr_c step
    // as well as bob's psr_b step. A class does not preempt itself through allclasses, whether the
    // owners differ (psr_a) or are the same (psr_self).
    const std::vector<Row> rows = {
        {"psr_a", "alice", "psr_b", "bob", 1, E, PREEMPT_VACATE},
        {"psr_a", "alice", "psr_c", "alice", 1, A, PREEMPT_REMOVE},
        {"psr_a", "alice", "psr_a", "bob", 0, UNTOUCHED, UNTOUCHED},
        {"psr_self", "alice", "psr_self", "alice", 0, UNTOUCHED, UNTOUCHED},
        {"psr_self", "alice", "psr_b", "bob", 1, A, PREEMPT_REMOVE},
        {"psr_first", "bob", "psr_b", "alice", 1, E, PREEMPT_USER_HOLD},
        {"psr_none", "alice", "psr_b", "bob", 0, UNTOUCHED, UNTOUCHED},
        {"psr_empty", "alice", "psr_b", "bob", 0, UNTOUCHED, UNTOUCHED},
        {"psr_caps", "alice", "psr_b", "bob", 0, UNTOUCHED, UNTOUCHED},
        {"psr_caps", "alice", "allClasses", "bob", 1, A, PREEMPT_REMOVE},
        {"psr_b", "bob", "psr_a", "alice", 0, UNTOUCHED, UNTOUCHED},
    };
    // A rule with no entries leaves the class record without a rule at all, so psr_empty behaves
    // exactly like psr_none.
    EXPECT_EQ(get_class("psr_empty")->preempt_rule, nullptr);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.preemptor_class) + " (" + r.preemptor_user + ") -> " + r.target_class + " (" +
                     r.target_user + ")");
        // The counter advances for both steps, so the first row uses psr.1.0 and psr.2.0. The two
        // sides thus have ids under different jobs, and no id repeats across rows.
        cmStep* p = make_step(nullptr, "psr." + std::to_string(++n) + ".0", r.preemptor_class);
        cmStep* v = make_step(nullptr, "psr." + std::to_string(++n) + ".0", r.target_class);
        p->class_rec = get_class(r.preemptor_class);
        v->class_rec = get_class(r.target_class);
        p->user_rec = record_env().do_get_user(r.preemptor_user);
        v->user_rec = record_env().do_get_user(r.target_user);

        // Both outputs are checked on refusals too: the single-step form writes them only on a
        // match, so callers may keep earlier values across a refused query.
        int type = UNTOUCHED, method = UNTOUCHED;
        EXPECT_EQ(p->getPreemptRuleForSingleStep(v, type, method), r.allowed);
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(method, r.method);

        // Neither side coscheduled: the combined forms give the same answer,
        // starting from ENOUGH and method 0.
        int ctype = UNTOUCHED, cmethod = UNTOUCHED;
        EXPECT_EQ(p->getPreemptRuleForStep(v, ctype, cmethod), r.allowed);
        // On refusal the outputs are not compared, because the combined form has already
        // overwritten the sentinel with its starting values by the time it finds no match.
        if (r.allowed) {
            EXPECT_EQ(ctype, r.type);
            EXPECT_EQ(cmethod, r.method);
        }
        // The form without a method and canPreemptStep must reach the same verdict as the full
        // query, otherwise choosing a victim and choosing how to preempt it could disagree.
        int ttype = UNTOUCHED;
        EXPECT_EQ(p->getPreemptRuleForStep(v, ttype), r.allowed);
        EXPECT_EQ(p->canPreemptStep(v), r.allowed);
    }
}

// ---- rules over coscheduled steps ----

TEST_F(StepPreemptTest, CoscheduledStepsNeedEveryPairAndTakeTheStrongestMatch) {
    get_class("pco_T");
    get_class("pco_U");
    // One case of several preemptors against several targets. The expected type and method count
    // just for allowed rows; the zeros in the refused rows are fillers that are not compared.
    struct Row {
        const char* name;
        std::vector<std::vector<Entry>> preemptors;  // one rule per preemptor step
        bool preemptors_cosched;
        std::vector<const char*> targets;  // one class per target step
        bool targets_cosched;
        int allowed, type, method;
    };
    // Type and method are combined separately over the pairs. ALL beats ENOUGH, and the methods
    // rank remove, vacate, system hold, user hold, suspend, from strongest to weakest. With
    // targets pco_T (ENOUGH, vacate) and pco_U (ALL, user hold) the answer is ALL with vacate, a
    // pairing that neither entry contains.
    const std::vector<Row> rows = {
        {"ENOUGH/user hold and ALL/system hold",
         {{{"pco_T", E, PREEMPT_USER_HOLD}}, {{"pco_T", A, PREEMPT_SYSTEM_HOLD}}}, true, {"pco_T"}, false, 1, A,
         PREEMPT_SYSTEM_HOLD},
        {"suspend and vacate", {{{"pco_T", E, PREEMPT_SUSPEND}}, {{"pco_T", E, PREEMPT_VACATE}}}, true, {"pco_T"},
         false, 1, E, PREEMPT_VACATE},
        {"remove outranks vacate", {{{"pco_T", E, PREEMPT_REMOVE}}, {{"pco_T", E, PREEMPT_VACATE}}}, true, {"pco_T"},
         false, 1, E, PREEMPT_REMOVE},
        {"user hold outranks suspend", {{{"pco_T", E, PREEMPT_SUSPEND}}, {{"pco_T", E, PREEMPT_USER_HOLD}}}, true,
         {"pco_T"}, false, 1, E, PREEMPT_USER_HOLD},
        {"vacate outranks system hold", {{{"pco_T", E, PREEMPT_SYSTEM_HOLD}}, {{"pco_T", E, PREEMPT_VACATE}}}, true,
         {"pco_T"}, false, 1, E, PREEMPT_VACATE},
        {"one preemptor without a match", {{{"pco_T", A, PREEMPT_REMOVE}}, {{"pco_U", A, PREEMPT_REMOVE}}}, true,
         {"pco_T"}, false, 0, 0, 0},
        {"coscheduled targets, both matched", {{{"pco_T", E, PREEMPT_VACATE}, {"pco_U", A, PREEMPT_USER_HOLD}}},
         false, {"pco_T", "pco_U"}, true, 1, A, PREEMPT_VACATE},
        {"coscheduled targets, one unmatched", {{{"pco_T", A, PREEMPT_REMOVE}}}, false, {"pco_T", "pco_U"}, true, 0,
         0, 0},
        {"both sides coscheduled", {{{"allclasses", E, PREEMPT_SUSPEND}}, {{"pco_U", E, PREEMPT_SUSPEND},
                                                                          {"pco_T", A, PREEMPT_SUSPEND}}},
         true, {"pco_T", "pco_U"}, true, 1, A, PREEMPT_SUSPEND},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ++n;
        // Steps that are coscheduled must share a job, since that is where the query finds the
        // siblings. A side that is not coscheduled passes no job to make_step.
        cmJob* pj = r.preemptors_cosched ? make_job("pco.p" + std::to_string(n)) : nullptr;
        cmJob* tj = r.targets_cosched ? make_job("pco.t" + std::to_string(n)) : nullptr;
        std::vector<cmStep*> ps, ts;
        for (size_t i = 0; i < r.preemptors.size(); ++i) {
            // Row and step number go into the class name, for instance pco_3_0 and pco_3_1, so
            // each class record is created after its own rule has been stored and cannot carry the
            // rule of an earlier row.
            const std::string cls = "pco_" + std::to_string(n) + "_" + std::to_string(i);
            cmStep* s = make_step(pj, "pco.p" + std::to_string(n) + "." + std::to_string(i), cls);
            s->class_rec = class_with_rule(cls, r.preemptors[i]);
            if (r.preemptors_cosched) s->stepVars()->flags |= StepVars::coschedule;
            ps.push_back(s);
        }
        for (size_t i = 0; i < r.targets.size(); ++i) {
            cmStep* s = make_step(tj, "pco.t" + std::to_string(n) + "." + std::to_string(i), r.targets[i]);
            s->class_rec = get_class(r.targets[i]);
            if (r.targets_cosched) s->stepVars()->flags |= StepVars::coschedule;
            ts.push_back(s);
        }
        int type = UNTOUCHED, method = UNTOUCHED;
        // Only the first step of each side is passed in; the others must be reached through the
        // job and the coschedule flag. In the row with one preemptor without a match, the first
        // step alone would be allowed, so the 0 proves that its sibling was consulted.
        EXPECT_EQ(ps[0]->getPreemptRuleForStep(ts[0], type, method), r.allowed);
        // A refusal carries no type or method worth reading.
        if (r.allowed) {
            EXPECT_EQ(type, r.type);
            EXPECT_EQ(method, r.method);
        }
        EXPECT_EQ(ps[0]->canPreemptStep(ts[0]), r.allowed);
    }

    // A coscheduled preemptor whose job lists no coscheduled step answers 1
    // with ENOUGH and method 0, whatever its class.
    cmStep* lone = make_step(nullptr, "pco.lone.0", "pco_U");
    lone->class_rec = get_class("pco_U");
    lone->stepVars()->flags |= StepVars::coschedule;
    cmStep* target = make_step(nullptr, "pco.lone.1", "pco_T");
    target->class_rec = get_class("pco_T");
    int type = UNTOUCHED, method = UNTOUCHED;
    // No pair is there to be checked, so nothing refuses and the starting values come out
    // unchanged. As an ordinary step the same preemptor would be refused, because pco_U has no
    // rule.
    EXPECT_EQ(lone->getPreemptRuleForStep(target, type, method), 1);
    EXPECT_EQ(type, E);
    EXPECT_EQ(method, PREEMPT_SUSPEND);
}

// ---- the order and the move to Preempt Pending ----

TEST_F(StepPreemptTest, PreemptQueuesTheOrderAndGivesResourcesBackUnlessBackfill) {
    ClassRec* cls = get_class("pre_order");
    // The two passes differ in when the machines are freed. Without a scheduler preempt takes each
    // machine from 3 running tasks to 0 immediately; with backfill the 3 stay charged until the
    // step is released further down.
    for (bool backfill : {false, true}) {
        SCOPED_TRACE(backfill ? "backfill" : "hold and defer");
        use_backfill(backfill);
        g_orders.clear();
        cmStep* s = running_step(backfill ? "pre.bf.0" : "pre.hd.0", cls, {exec_[0], exec_[1]});
        s->extras().preemptingStepId = string("starter.4.0");
        // The mplID travels in the order as its destination and is set to -1 afterwards. The order
        // must therefore be built before the reset; the other way round it would carry -1 instead
        // of 2.
        s->mplID(2);
        // Cleared after the step has been queued, so that the 1 expected below can come only from
        // preempt itself.
        process_.cycle_requested = 0;
        // The state's clock (the system clock's coarse reading may lag it).
        const int32_t before = cmclock::now();
        s->preempt(&process_);

        ASSERT_EQ(g_orders.size(), 1u);
        EXPECT_EQ(g_orders[0].step, s->id().chars());
        EXPECT_EQ(g_orders[0].preempting, "starter.4.0");
        EXPECT_EQ(g_orders[0].command, 95);
        EXPECT_EQ(g_orders[0].origin, 3);
        EXPECT_EQ(g_orders[0].destination, 2);
        // The order goes to the machine that scheduled the step, not to the machines it runs on,
        // hence one order although the step occupies two machines.
        EXPECT_EQ(g_orders[0].machine, schedd_);
        EXPECT_EQ(process_.cycle_requested.load(), 1);
        EXPECT_EQ(s->schedView().preempt_count, 1);
        EXPECT_GE(s->extrasView().preemptTime, before);
        EXPECT_LE(s->extrasView().preemptTime, cmclock::now());
        EXPECT_EQ(s->mplID(), -1);
        // The mark records that the resources have already been given back. It is set here just in
        // the pass without backfill, and it is what must keep the later release from subtracting
        // them again.
        EXPECT_EQ(s->preempt_marked, !backfill);
        for (cmMachine* m : {exec_[0], exec_[1]}) {
            EXPECT_EQ(m->tasks_running.getReal(), backfill ? 3 : 0) << m->name().chars();
            EXPECT_EQ(m->steps_running.getReal(), backfill ? 1 : 0) << m->name().chars();
        }
        EXPECT_EQ(s->state, Step::RUNNING) << "the order alone changes no state";

        // The ordinary end of a step, off the queue and then uncharged. Both passes must finish at
        // 0: with backfill this call takes the 3 tasks off, without it they are gone already and a
        // second subtraction would show as -3.
        process_.dequeue_step(s);
        s->decrement_count(process_);
        for (cmMachine* m : {exec_[0], exec_[1]}) {
            EXPECT_EQ(m->tasks_running.getReal(), 0) << m->name().chars();
            EXPECT_EQ(m->steps_running.getReal(), 0) << m->name().chars();
        }
    }
}

TEST_F(StepPreemptTest, PreemptHoldAndNoholdMoveTheStepToPreemptPendingOnce) {
    ClassRec* cls = get_class("pre_hold");
    struct Row {
        const char* name;
        // A pointer to the member function, so both operations run through the same checks. They
        // share the move to Preempt Pending and differ here in the preempting id that the test
        // sets beforehand.
        void (cmStep::*op)(cmState*);
        const char* preempting;
    };
    const std::vector<Row> rows = {
        {"hold, a user's preemption", &cmStep::preempt_hold, ""},
        {"nohold, for a starting step", &cmStep::preempt_nohold, "starter.9.0"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cmStep* s = running_step("pre.hold." + std::to_string(++n), cls, {exec_[0], exec_[1]});
        s->extras().preemptingStepId = string(r.preempting);
        // An empty preempting id marks a preemption asked for by a user, a filled one names the
        // step that needs the machines. The queue code picks the user or system preempted queue
        // from it, so it has to be set before the operation.
        const bool user = *r.preempting == '\0';
        const int user_pre = user_->user_preempted_steps_queued;
        const int sys_pre = user_->sys_preempted_steps_queued;
        LogCapture log(D_ALWAYS);
        (s->*r.op)(&process_);

        EXPECT_EQ(s->state, Step::PREEMPT_PENDING);
        EXPECT_EQ(s->previousState, Step::RUNNING);
        EXPECT_EQ(s->scheddState, Step::PREEMPT_PENDING);
        EXPECT_EQ(s->last_queued_state, Step::RUNNING);
        // The old state reads Idle because running_step assigns the state directly and leaves
        // previousState as the step was created.
        const std::string change = "QW: Step " + std::string(s->id().chars()) +
                                   ": state change Idle(old)->Running(cur)->Preempt Pending(new)";
        EXPECT_EQ(log.count(change), 1) << log.text();
        EXPECT_EQ(on_user_preempted(s), user);
        EXPECT_EQ(on_system_preempted(s), !user);
        EXPECT_EQ(user_->user_preempted_steps_queued, user_pre + (user ? 1 : 0));
        EXPECT_EQ(user_->sys_preempted_steps_queued, sys_pre + (user ? 0 : 1));
        // The move takes the step off the machine's running list and counts its three tasks as
        // preempted initiators in the same go.
        EXPECT_EQ(exec_[0]->running_steppath.count(), 0);
        EXPECT_EQ(exec_[0]->preempted_initiators, 3);

        // Already Preempt Pending: no state change, but requeued and ordered
        // again.
        log.clear();
        (s->*r.op)(&process_);
        EXPECT_EQ(log.count("state change"), 0) << log.text();
        EXPECT_EQ(s->state, Step::PREEMPT_PENDING);
        EXPECT_EQ(s->last_queued_state, Step::PREEMPT_PENDING);
        EXPECT_EQ(s->schedView().preempt_count, 2);
        EXPECT_EQ(on_user_preempted(s), user);
        EXPECT_EQ(on_system_preempted(s), !user);
        EXPECT_EQ(exec_[0]->preempted_initiators, 3);

        process_.dequeue_step(s);
        // Leaving the queue gives the preempted initiators back, so the next row starts again from
        // 0 on the same machines.
        EXPECT_EQ(exec_[0]->preempted_initiators, 0);
        s->decrement_count(process_);
    }
    // Two rows with two calls each. The list is not cleared in between, so a call that queued no
    // order, or queued two, would show here.
    EXPECT_EQ(g_orders.size(), 4u);
}

TEST_F(StepPreemptTest, PreemptedStepEndingGivesItsCountsBackOnlyOnce) {
    ClassRec* cls = get_class("pre_once");
    for (bool backfill : {false, true}) {
        SCOPED_TRACE(backfill ? "backfill" : "hold and defer");
        use_backfill(backfill);
        // Baselines are read before the step is charged, because the class, user and scheduling
        // machine are shared by both passes. Comparing with them shows that the step leaves no
        // trace, whatever the counters held before.
        const int cls_tasks = cls->cur_total_tasks.getReal();
        const int user_tasks = user_->cur_total_tasks.getReal();
        const int cls_run = cls->steps_running.getReal();
        const int scheduled = schedd_->steps_scheduled.getReal();
        cmStep* s = running_step(backfill ? "pre.once.bf" : "pre.once.hd", cls, {exec_[0]});
        s->extras().preemptingStepId = string("starter.1.0");
        s->preempt_nohold(&process_);
        // The preempted report makes it Preempted in place; with the backfill
        // scheduler the resources are given back then.
        change_step_state(s, Step::PREEMPTED);
        // Without a scheduler preempt_nohold has already returned the resources, so the call is
        // made for backfill alone. From here on both passes must look the same.
        if (backfill) s->preempt_used_resources(&process_);
        EXPECT_EQ(exec_[0]->tasks_running.getReal(), 0);
        EXPECT_EQ(cls->cur_total_tasks.getReal(), cls_tasks);

        // The step ends: taken off the preempted queue and released.
        process_.dequeue_step(s);
        // The step's three tasks were returned earlier, so this must leave the machine, class,
        // user and scheduling counts alone. Charging them back again would turn the machine's 0
        // into -3 and pull the class total below its baseline.
        s->decrement_count(process_);
        EXPECT_EQ(exec_[0]->tasks_running.getReal(), 0);
        EXPECT_EQ(exec_[0]->steps_running.getReal(), 0);
        EXPECT_EQ(exec_[0]->get_runclass(cls)->count.getReal(), 0);
        EXPECT_EQ(cls->cur_total_tasks.getReal(), cls_tasks);
        EXPECT_EQ(user_->cur_total_tasks.getReal(), user_tasks);
        EXPECT_EQ(cls->steps_running.getReal(), cls_run);
        EXPECT_EQ(schedd_->steps_scheduled.getReal(), scheduled);
    }
}

// ---- releasing a user's preemption ----

TEST_F(StepPreemptTest, UnholdMovesOnlyAUserPreemptedStepToTheSystemQueue) {
    ClassRec* cls = get_class("pre_unhold");
    struct Row {
        const char* name;
        const char* preempting;
        bool moved;
    };
    // The preempting id alone decides which queue enqueue_step picks, so the two rows start on
    // different queues. The system preempted row checks that a release meant for users does
    // nothing there except log.
    const std::vector<Row> rows = {
        {"user preempted", "", true},
        {"system preempted", "starter.2.0", false},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cmStep* s = step_on("pre.unhold." + std::to_string(++n), cls, {exec_[0]});
        // Set before queuing, so that the step is filed as preempted. It was never charged as
        // running, which keeps the test to queues and preempted initiators.
        s->state = Step::PREEMPTED;
        s->extras().preemptingStepId = string(r.preempting);
        process_.enqueue_step(s);
        const int user_pre = user_->user_preempted_steps_queued;
        const int sys_pre = user_->sys_preempted_steps_queued;
        process_.cycle_requested = 0;
        LogCapture log(D_ALWAYS);
        // Expects the step on the user preempted queue. When found, it gets a marker text as its
        // preempting id, and since that is not empty the step now counts as system preempted and
        // can be picked for a restart, for which a scheduling cycle is requested.
        s->preempt_unhold(&process_);

        const std::string missing = "step " + std::string(s->id().chars()) + " not found in user preempted queue";
        EXPECT_EQ(log.count(missing), r.moved ? 0 : 1) << log.text();
        EXPECT_STREQ(s->extrasView().preemptingStepId.chars(), r.moved ? "user-initiated-unpreempted" : r.preempting);
        EXPECT_FALSE(on_user_preempted(s));
        EXPECT_TRUE(on_system_preempted(s));
        EXPECT_EQ(user_->user_preempted_steps_queued, user_pre - (r.moved ? 1 : 0));
        EXPECT_EQ(user_->sys_preempted_steps_queued, sys_pre + (r.moved ? 1 : 0));
        EXPECT_EQ(process_.cycle_requested.load(), r.moved ? 1 : 0);
        EXPECT_EQ(s->state, Step::PREEMPTED);
        // Changing queues must neither lose nor double the machine's preempted initiators: the
        // three tasks are still preempted, merely waiting for a different reason.
        EXPECT_EQ(exec_[0]->preempted_initiators, 3);

        process_.dequeue_step(s);
        EXPECT_EQ(exec_[0]->preempted_initiators, 0);
        EXPECT_FALSE(on_system_preempted(s));
    }
}

// The external scheduler's restart of a Preempted step on its own machines:
// only a system-preempted one is restarted (Resume Pending, its machines'
// preempted initiators given back, charged again); a user-preempted one is
// refused with -5, and one whose machine's adapters cannot take its usages
// back with -12, each left as it was (the second still on the
// system-preempted queue, for a later start).
TEST_F(StepPreemptTest, RestartTakesOnlyASystemPreemptedStepBackOntoItsMachines) {
    ClassRec* cls = get_class("pre_restart");
    struct Row {
        const char* name;
        const char* preempting;
        bool network;  // a network statement that the machine's adapters cannot serve
        int rc;
    };
    // Each row ends in one of three outcomes: refused at the queue lookup, restarted, or refused
    // at the adapters after the step had been found on the right queue. The last needs the most
    // care, since what was started must be undone.
    const std::vector<Row> rows = {
        {"user preempted", "", false, -5},
        {"system preempted", "starter.2.0", false, 0},
        {"system preempted, its adapters refuse", "starter.2.0", true, -12},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cmStep* s = step_on("pre.restart." + std::to_string(++n), cls, {exec_[0]});
        if (r.network) {
            AdapterReq req;
            req.name = "switch";
            req.comm = "MPI";
            req.subsystem = AdapterReq::US;
            s->extras().adapter_reqs.push_back(req);
            // Puts the machine on the step's first node, so that the network statement is checked
            // against its adapters. The rows without a statement skip this and report that no
            // adapter resources are needed.
            s->nodes.list().get_head()->elem->addMachine(exec_[0]);
        }
        s->state = Step::PREEMPTED;
        s->extras().preemptingStepId = string(r.preempting);
        process_.enqueue_step(s);
        ASSERT_EQ(exec_[0]->preempted_initiators, 3);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(reassign_preempted_step(process_, s), r.rc);
        if (r.rc == -5) {
            EXPECT_TRUE(log.contains(" could not find step " + std::string(s->id().chars()) +
                                     " on system preempted steps queue. Request to restart step will be ignored\n"));
            EXPECT_EQ(s->state, Step::PREEMPTED);
            EXPECT_EQ(exec_[0]->preempted_initiators, 3);
            EXPECT_TRUE(on_user_preempted(s));
        } else if (r.rc == -12) {
            EXPECT_TRUE(log.contains("Adapter check returns API_REQ_NOT_MET")) << log.text();
            EXPECT_EQ(s->state, Step::PREEMPTED);
            // The step must stay restartable after the adapters refuse it, so its three preempted
            // initiators, its place on the system queue and its preempting id are as before.
            // Losing the id would make it look like a user's preemption the next time it is
            // queued.
            EXPECT_EQ(exec_[0]->preempted_initiators, 3);
            EXPECT_TRUE(on_system_preempted(s));
            EXPECT_STREQ(s->extrasView().preemptingStepId.chars(), "starter.2.0");
        } else {
            EXPECT_EQ(s->state, Step::RESUME_PENDING);
            // The tasks count as active again, so the preempted initiators fall from 3 to 0 and
            // the preempting id is emptied.
            EXPECT_EQ(exec_[0]->preempted_initiators, 0);
            EXPECT_FALSE(on_system_preempted(s));
            EXPECT_STREQ(s->extrasView().preemptingStepId.chars(), "");
            EXPECT_TRUE(log.contains("No adapter resources need to be assigned."));
        }
        // Works for all three outcomes. After a successful restart the initiators are 0 already,
        // and leaving the queue must not take another 3 off.
        process_.dequeue_step(s);
        EXPECT_EQ(exec_[0]->preempted_initiators, 0);
    }
}

// ---- what a preempted step gives back ----

TEST_F(StepPreemptTest, UsedResourcesAreGivenBackPerMachineAndByScheduler) {
    ClassRec* cls = get_class("pre_used");
    struct Row {
        const char* name;
        bool backfill;
        int32_t support;
        bool charged;          // charged by increment_count in a running state
        bool tracker_kept;     // tracker_charged afterwards
    };
    const std::vector<Row> rows = {
        {"hold and defer", false, 0, true, false},
        {"backfill", true, 0, true, false},
        {"backfill, windows kept", true, 3, true, true},
        {"never charged", false, 0, false, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        use_backfill(r.backfill);
        QwConfig::this_cluster->PmptSupType = r.support;
        // A second step stays on the first machine and in its step list.
        cmStep* other = step_on("pre.stay." + std::to_string(++n), cls, {exec_[0]});
        other->state = Step::RUNNING;
        other->increment_count(process_);
        // Read with the neighbour charged and before the second step exists, so these are the
        // values to which the counts must return.
        const int base_tasks = exec_[0]->tasks_running.getReal();
        const int cls_tasks = cls->cur_total_tasks.getReal();
        const int grp_tasks = group_->cur_total_tasks.getReal();
        const int cls_run = cls->steps_running.getReal();

        cmStep* s = step_on("pre.used." + std::to_string(n), cls, {exec_[0], exec_[1]});
        s->nodeUsage = 3;
        // increment_count looks at the state, so the same call below charges a running step and
        // passes over an idle one. The uncharged row checks that nothing is given back that was
        // never taken.
        s->state = r.charged ? Step::RUNNING : Step::IDLE;
        s->increment_count(process_);
        s->state = Step::PREEMPT_PENDING;
        s->extras().preemptingStepId = string("starter.3.0");
        process_.enqueue_step(s);  // with the backfill scheduler this raises the running counts
        // Forced on so that the call has something to clear. The flag survives just in the row
        // that combines backfill with a PmptSupType of 3.
        s->tracker_charged = true;
        // Taken after the step was queued, so the difference checked below comes from
        // preempt_used_resources and not from the filing.
        const int preempted_before = exec_[0]->get_runclass(cls)->preempted_tasks;

        // Both categories are needed, because the messages counted below include the lock messages
        // of each machine.
        LogCapture log(D_NEGOTIATE | D_LOCKING);
        s->preempt_used_resources(&process_);

        const std::string id = s->id().chars();
        EXPECT_EQ(log.count("CONS void cmStep::preempt_used_resources(): Release preemptable resources on " + id), 1);
        for (int i = 0; i < 2; ++i) {
            cmMachine* m = exec_[i];
            const std::string mn = m->name().chars();
            // One acquire and one release per machine: a missing release would leave the machine
            // locked, and a repeated acquire would mean that it was handled twice.
            EXPECT_EQ(log.count("void cmStep::preempt_used_resources(): Acquired lock for machine " + mn + "."), 1);
            EXPECT_EQ(log.count("void cmStep::preempt_used_resources(): Released lock for machine " + mn + "."), 1);
            EXPECT_EQ(log.count("void cmStep::preempt_used_resources(): after decrement on machine " + mn +
                                ": tasks_running="),
                      1);
            EXPECT_FALSE(m->machine_steppath.contains(s));
            EXPECT_EQ(m->exclusive_use.getReal(), 0);
        }
        EXPECT_EQ(exec_[0]->tasks_running.getReal(), base_tasks);
        EXPECT_EQ(exec_[1]->tasks_running.getReal(), 0);
        EXPECT_EQ(exec_[1]->steps_running.getReal(), 0);
        EXPECT_EQ(exec_[1]->get_runclass(cls)->count.getReal(), 0);
        // The machine's class entry gains the step's three tasks as preempted ones, provided they
        // had been charged. For the uncharged row the figure must not move.
        EXPECT_EQ(exec_[0]->get_runclass(cls)->preempted_tasks, preempted_before + (r.charged ? 3 : 0));
        EXPECT_EQ(cls->cur_total_tasks.getReal(), cls_tasks);
        EXPECT_EQ(group_->cur_total_tasks.getReal(), grp_tasks);
        EXPECT_EQ(cls->steps_running.getReal(), cls_run) << "the Preempt Pending raise is given back";
        EXPECT_FALSE(s->preempt_counts_raised);
        // The machine advertises the steps still on it.
        ASSERT_EQ(exec_[0]->step_list.size(), 1);
        EXPECT_STREQ(exec_[0]->step_list[0].chars(), other->id().chars());
        EXPECT_EQ(exec_[1]->step_list.size(), 0);
        EXPECT_TRUE(s->preempt_marked);
        EXPECT_EQ(s->tracker_charged, r.tracker_kept);

        // The normal end after the resources have gone: counts stay at the baseline, which still
        // includes the neighbour. The neighbour is released last, so the next row finds both
        // machines empty.
        process_.dequeue_step(s);
        s->decrement_count(process_);
        EXPECT_EQ(exec_[0]->tasks_running.getReal(), base_tasks);
        EXPECT_EQ(cls->cur_total_tasks.getReal(), cls_tasks);
        EXPECT_EQ(cls->steps_running.getReal(), cls_run);
        other->decrement_count(process_);
    }
}

// ---- machines in common ----

TEST_F(StepPreemptTest, SharesMachinesWithStepComparesMachineSetsAndClearsTheMarks) {
    ClassRec* cls = get_class("pre_share");
    struct Row {
        const char* name;
        std::vector<int> mine, theirs;
        int shared;
    };
    // Position in the list does not matter: {0, 1} and {2, 1} share machine 1 although it is the
    // second entry on both sides. An empty machine set shares nothing.
    const std::vector<Row> rows = {
        {"one machine in common", {0, 1}, {2, 1}, 1},
        {"the same machine", {2}, {2}, 1},
        {"disjoint", {0}, {1, 2}, 0},
        {"other without machines", {0, 1}, {}, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<cmMachine*> mine, theirs;
        for (int i : r.mine) mine.push_back(exec_[i]);
        for (int i : r.theirs) theirs.push_back(exec_[i]);
        cmStep* a = step_on("pre.share.a" + std::to_string(++n), cls, mine);
        cmStep* b = step_on("pre.share.b" + std::to_string(n), cls, theirs);
        // Marks left over from elsewhere on the other's machines do not count.
        PreemptResourcesTracker::markMachinesOf(b);
        EXPECT_EQ(a->sharesMachinesWithStep(b), r.shared);
        for (cmMachine* m : exec_) EXPECT_EQ(m->preempt_mark, 0) << m->name().chars();
    }
}

// ---- the order on the wire ----

TEST_F(StepPreemptTest, PreemptOrderSendsBothIdentifiersAndNeedsTheAckOne) {
    // How the scheduling daemon answers: 0 it is gone before the order is
    // sent, 1 one integer, 2 an empty record.
    struct Row {
        const char* name;
        int answer;
        int ack;
        int status;
        const char* logged;
    };
    // Only an integer 1 counts as success. A refusal and a broken answer both give status 0, and
    // the log tells them apart: a plain refusal is silent, a failed send or receive names the
    // machine.
    const std::vector<Row> rows = {
        {"acknowledged", 1, 1, 1, nullptr},
        {"refused", 1, 0, 0, nullptr},
        {"answer without the integer", 2, 0, 0, "Error receiving Preempt command ack from pre-schedd"},
        {"daemon gone", 0, 0, 0, "Cannot send Preempt command data to schedd on pre-schedd"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A connected pair: the order works on the first end, and the test plays the scheduling
        // daemon on the second.
        QwStream* ends[2];
        ASSERT_EQ(QwStream::stream_pair(ends), 0);
        QwStream* sd = ends[1];
        if (r.answer == 0) {
            delete sd;
            sd = nullptr;
        } else {
            // The answer waits in the socket until the order reads it.
            sd->encode();
            int ack = r.ack;
            if (r.answer == 1) {
                ASSERT_TRUE(sd->route(ack));
            }
            ASSERT_TRUE(sd->endofrecord(1));
        }
        auto* order = new PreemptJobOutboundTransaction(string("victim.1.0"), string("starter.1.0"));
        // The test's own reference keeps the order alive through executeCommand until the release
        // at the end of the pass.
        order->get_ref(nullptr);
        order->set_machine(schedd_);
        LogCapture log(D_ALWAYS);
        const int status = order->executeCommand(ends[0]);
        Thread::loseControl();
        EXPECT_EQ(status, r.status);
        // Rows without a message demand an entirely empty log, so a stray warning on the
        // acknowledged or refused path fails the test.
        if (r.logged)
            EXPECT_EQ(log.count(r.logged), 1) << log.text();
        else
            EXPECT_EQ(log.text(), "");
        // Reads what the order sent, the preempted step first and the preempting one second;
        // swapping them would name the wrong victim. This holds for the refused and empty answers
        // too, because the order is written before the answer is read.
        if (sd) {
            sd->decode();
            string step, preempting;
            EXPECT_TRUE(sd->route(step));
            EXPECT_TRUE(sd->route(preempting));
            EXPECT_TRUE(sd->skiprecord());
            EXPECT_STREQ(step.chars(), "victim.1.0");
            EXPECT_STREQ(preempting.chars(), "starter.1.0");
        }
        order->rel_ref(nullptr);
        delete sd;
        delete ends[0];
    }
}

}  // namespace
