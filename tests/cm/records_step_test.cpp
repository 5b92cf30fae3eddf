// The central manager's step record: orderings, arrival, SYSPRIO, fetch and
// the bookkeeping of the transactions that refer to a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/JobAttributes.h"
#include "model/StepTree.h"
#include "model/UserRec.h"
#include "records_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// A loose step with the ordering keys set.
struct Keys {
    const char* id;
    bool favoured;
    bool user_favoured;
    int q_sysprio;
    int order_date;
    // Unsigned because one row of the table sets 0x80000000 against 1. Read as a signed 32-bit
    // number the first would be negative and the expected result of 1 would turn into -1.
    unsigned seq;
    int prio;
    int sysprio;
    int job_date;
    const char* preempting;
    int preempt_count;
    int preempt_time;
};

// Holds one step together with the job and user record it points at, so a comparator can follow
// those pointers without any make_job or lookup. Since step_ is declared last it is destroyed
// first, and the destructor detaches the job before that. The step keeps addresses of its own
// neighbours, so a copy of a Loose would still point into the object it was copied from.
class Loose {
public:
    explicit Loose(const Keys& k) : user_("order_user") {
        job_.name(string("loosejob"));
        job_.queueDate = k.job_date;
        step_.setId(string(k.id));
        step_.setJob(&job_);
        if (k.favoured) step_._flags |= cmStep::FAVOURED;
        if (k.user_favoured) user_.flags |= UserRec::FAVOURED;
        step_.user_rec = &user_;
        step_.q_sysprio = k.q_sysprio;
        step_.order_date = k.order_date;
        step_.sequence_number = k.seq;
        step_.prio = k.prio;
        step_.sysprio = k.sysprio;
        step_.extras().preemptingStepId = string(k.preempting);
        step_.sched().preempt_count = k.preempt_count;
        step_.extras().preemptTime = k.preempt_time;
    }
    ~Loose() { step_.setJob(nullptr); }
    cmStep* get() { return &step_; }

private:
    cmJob job_{&record_env()};
    UserRec user_;
    cmStep step_;
};

using Cmp = int (*)(void*, void*);

// One row of the ordering table. The value of expect is what cmp(a, b) returns: -1 puts a first, 1
// puts b first, 0 means the order cannot tell them apart.
struct OrderCase {
    const char* what;
    Cmp cmp;
    Keys a;
    Keys b;
    int expect;
};

//                id      fav    ufav   qsys  odate seq prio sys jdate preempting  pcnt ptime
const Keys kBase{"a.1.0", false, false, 0, 100, 5, 0, 0, 100, "", 0, 0};

// Takes the keys by value, so the caller's set stays as it was and the result differs from it in
// the identifier alone.
Keys with(Keys k, const char* id) {
    k.id = id;
    return k;
}

// Many rows point the lower-ranked keys the other way, so only the named key can give the expected
// sign. With equal q_sysprio, dates 99 and 100 give -1 although the sequence numbers 9 and 1 alone
// would give 1. When adding a row, keep the keys ranked above the tested one equal, or they decide
// the result first.
const OrderCase kOrders[] = {
    {"favoured step beats a far higher q_sysprio", step_prio_compare,
     {"a.1.0", true, false, -100, 100, 5, 0, 0, 100, "", 0, 0},
     {"a.2.0", false, false, 1000, 100, 5, 0, 0, 100, "", 0, 0}, -1},
    {"favoured user comes next", step_prio_compare,
     {"a.1.0", false, false, 1000, 1, 1, 0, 0, 100, "", 0, 0},
     {"a.2.0", false, true, 0, 100, 5, 0, 0, 100, "", 0, 0}, 1},
    {"higher q_sysprio first", step_prio_compare,
     {"a.1.0", false, false, 5, 100, 5, 0, 0, 100, "", 0, 0},
     {"a.2.0", false, false, 6, 50, 1, 0, 0, 100, "", 0, 0}, 1},
    {"equal q_sysprio: earlier order date", step_prio_compare,
     {"a.1.0", false, false, 5, 99, 9, 0, 0, 100, "", 0, 0},
     {"a.2.0", false, false, 5, 100, 1, 0, 0, 100, "", 0, 0}, -1},
    {"equal dates: earlier arrival", step_prio_compare,
     {"a.1.0", false, false, 5, 100, 9, 0, 0, 100, "", 0, 0},
     {"a.2.0", false, false, 5, 100, 8, 0, 0, 100, "", 0, 0}, 1},
    {"sequence numbers compare unsigned", step_prio_compare,
     {"a.1.0", false, false, 5, 100, 0x80000000u, 0, 0, 100, "", 0, 0},
     {"a.2.0", false, false, 5, 100, 1, 0, 0, 100, "", 0, 0}, 1},
    {"all keys equal", step_prio_compare, kBase, with(kBase, "a.2.0"), 0},
    {"user order: prio beats sysprio", step_uprio_compare,
     {"a.1.0", false, false, 0, 100, 5, 50, -10, 100, "", 0, 0},
     {"a.2.0", false, false, 0, 100, 5, 10, 900, 100, "", 0, 0}, -1},
    {"user order: favoured before prio", step_uprio_compare,
     {"a.1.0", false, false, 0, 100, 5, 50, 0, 100, "", 0, 0},
     {"a.2.0", true, false, 0, 100, 5, 10, 0, 100, "", 0, 0}, 1},
    {"user order: sysprio, not q_sysprio", step_uprio_compare,
     {"a.1.0", false, false, 900, 100, 5, 0, 1, 100, "", 0, 0},
     {"a.2.0", false, false, 0, 100, 5, 0, 2, 100, "", 0, 0}, 1},
    {"user order: the job's queue date, not order_date", step_uprio_compare,
     {"a.1.0", false, false, 0, 1, 5, 0, 0, 200, "", 0, 0},
     {"a.2.0", false, false, 0, 900, 5, 0, 0, 100, "", 0, 0}, 1},
    {"user order: falls back to the identifier", step_uprio_compare, with(kBase, "a.2.0"), kBase, 1},
    {"user preempted before system preempted", step_preempted_prio_compare,
     {"a.1.0", false, false, -5, 900, 9, 0, 0, 100, "", 0, 0},
     {"a.2.0", true, true, 100, 1, 1, 0, 0, 100, "b.1.0", 0, 0}, -1},
    {"system preempted after user preempted", step_preempted_prio_compare,
     {"a.1.0", true, false, 100, 1, 1, 0, 0, 100, "b.1.0", 0, 0},
     {"a.2.0", false, false, 0, 100, 5, 0, 0, 100, "", 0, 0}, 1},
    {"both system preempted: priority order", step_preempted_prio_compare,
     {"a.1.0", false, false, 1, 100, 5, 0, 0, 100, "b.1.0", 0, 0},
     {"a.2.0", false, false, 2, 100, 5, 0, 0, 100, "b.2.0", 0, 0}, 1},
    {"both user preempted: priority order", step_preempted_prio_compare,
     {"a.1.0", false, false, 3, 100, 5, 0, 0, 100, "", 0, 0},
     {"a.2.0", false, false, 2, 100, 5, 0, 0, 100, "", 0, 0}, -1},
    {"preempt order: fewer preemptions first", step_preempt_prio_compare,
     {"a.1.0", false, false, 0, 100, 1, 0, 0, 100, "", 2, 1},
     {"a.2.0", false, false, 0, 100, 9, 0, 0, 100, "", 1, 50}, 1},
    {"preempt order: preempted earlier first", step_preempt_prio_compare,
     {"a.1.0", false, false, 0, 100, 9, 0, 0, 100, "", 1, 10},
     {"a.2.0", false, false, 0, 100, 1, 0, 0, 100, "", 1, 50}, -1},
    {"preempt order: then arrival", step_preempt_prio_compare,
     {"a.1.0", false, false, 0, 100, 9, 0, 0, 100, "", 1, 10},
     {"a.2.0", false, false, 0, 100, 1, 0, 0, 100, "", 1, 10}, 1},
    {"identifiers compare as bytes", step_compare, with(kBase, "a.1.0"), with(kBase, "a.10.0"), -1},
    {"identifier against itself", step_compare, with(kBase, "a.1.0"), with(kBase, "a.1.0"), 0},
};

}  // namespace

TEST(RecordsStepOrder, TableOfOrderings) {
    // Each row builds a new pair of steps, so no flag or count carries over from one row to the
    // next. The results are compared exactly and not just by sign, which means a comparator has to
    // return -1, 0 or 1 and not some other negative or positive number.
    for (const OrderCase& c : kOrders) {
        Loose a(c.a), b(c.b);
        EXPECT_EQ(c.cmp(a.get(), b.get()), c.expect) << c.what;
        // Every order is antisymmetric, and a step equals itself.
        EXPECT_EQ(c.cmp(b.get(), a.get()), -c.expect) << c.what << " (swapped)";
        EXPECT_EQ(c.cmp(a.get(), a.get()), 0) << c.what << " (self)";
    }
}

TEST(RecordsStepOrder, IdentifierKeyAndIndexRefusal) {
    Loose a(kBase);
    string key("a.1.0"), later("a.2"), earlier("a.0");
    // This comparator takes a step on the left and a plain string on the right, both through void
    // pointers, so the compiler cannot catch swapped arguments. Here the third character decides:
    // "a.1.0" sorts before "a.2" and after "a.0", although the keys are shorter than the
    // identifier.
    EXPECT_EQ(step_id_compare(a.get(), &key), 0);
    EXPECT_EQ(step_id_compare(a.get(), &later), -1);
    EXPECT_EQ(step_id_compare(a.get(), &earlier), 1);

    // A priority index walks favoured first, then by q_sysprio, and refuses
    // a step that compares equal to one it holds.
    Loose low({"s.1.0", false, false, 1, 100, 1, 0, 0, 100, "", 0, 0});
    Loose high({"s.2.0", false, false, 9, 100, 2, 0, 0, 100, "", 0, 0});
    Loose fav({"s.3.0", true, false, -50, 100, 3, 0, 0, 100, "", 0, 0});
    // Shares q_sysprio 1, order date 100 and sequence number 1 with the step low. Only the
    // identifier differs, and step_prio_compare does not look at it, so the tree takes the two for
    // equal and refuses the second insert with 0.
    Loose twin({"s.4.0", false, false, 1, 100, 1, 0, 0, 100, "", 0, 0});
    StepTree tree(step_prio_compare);
    EXPECT_EQ(tree.insert(low.get()), 1);
    EXPECT_EQ(tree.insert(high.get()), 1);
    EXPECT_EQ(tree.insert(fav.get()), 1);
    EXPECT_EQ(tree.insert(twin.get()), 0);
    std::vector<std::string> order;
    tree.for_each([&](cmStep* s) { order.push_back(s->id().chars()); });
    EXPECT_EQ(order, (std::vector<std::string>{"s.3.0", "s.2.0", "s.1.0"}));
    // The refused step compares equal to low, which the tree does hold, yet removing it returns 0.
    // Removal therefore goes by the object and not only by its keys; otherwise this call would
    // take low out and the next remove would fail.
    EXPECT_EQ(tree.remove(twin.get()), 0);
    EXPECT_EQ(tree.remove(low.get()), 1);
    EXPECT_EQ(tree.count(), 2);
}

// ---------------------------------------------------------------- arrival

using RecordsStepInit = RecordsTest;

TEST_F(RecordsStepInit, StateIsNormalisedOnEntry) {
    struct {
        int received;
        int expect;
        bool line;
    } cases[] = {
        {Step::UNEXPANDED, Step::IDLE, true},         {Step::PENDING, Step::STARTING, true},
        {Step::REMOVE_PENDING, Step::REMOVED, true},  {Step::COMPLETE_PENDING, Step::RUNNING, true},
        {Step::REJECT_PENDING, Step::RUNNING, true},  {Step::RUNNING, Step::RUNNING, false},
        {Step::IDLE, Step::IDLE, false},              {Step::HOLD, Step::HOLD, false},
    };
    // Numbers the jobs and steps so that every case has names of its own. The increment sits in
    // the step's line, after the job's name is built, so both carry the same number, as in norm0
    // and norm0.0.
    int n = 0;
    for (const auto& c : cases) {
        cmJob* j = make_job("norm" + std::to_string(n));
        cmStep* s = make_step(j, "norm" + std::to_string(n++) + ".0");
        s->state = c.received;
        // Given a known value so that a change can be seen: where the state is normalised,
        // initialize has to replace it with the state that was received, for example UNEXPANDED
        // when the step ends up IDLE.
        s->previousState = Step::IDLE;
        LogCapture log(D_ALWAYS);
        ASSERT_EQ(s->initialize(), 1);
        EXPECT_EQ(s->state, c.expect) << "received " << c.received;
        EXPECT_EQ(log.count("state change"), c.line ? 1 : 0) << "received " << c.received;
        if (c.line) {
            EXPECT_EQ(s->previousState, c.received);
            EXPECT_EQ(s->scheddState, c.expect);
            EXPECT_NE(s->stateChangeTime, 0);
        }
    }
}

// A job's counts do not size the step's machine slots: two nodes of
// 2000000000 machines each (more than 32 bits can add up) get the slots of
// a few machines, which grow when a placement needs more.
TEST_F(RecordsStepInit, AStepOfMoreMachinesThanThereAreGetsTheSlotsOfAFew) {
    cmJob* j = make_job("init9");
    // The two nodes add up to 4000000000 machines, above 2147483647, the largest signed 32-bit
    // value, so a plain int total would overflow before it could be limited.
    cmStep* s = make_step(j, "init9.0", "small", "g1", {2000000000, 2000000000}, {1, 1});
    ASSERT_EQ(s->initialize(), 1);
    EXPECT_GE(s->run_mach_slots, 1);
    // The upper bound follows the environment's machine numbering and is at least 256. It is read
    // after initialize and is not a constant, because the number of known machines depends on what
    // the environment has registered.
    EXPECT_LE(s->run_mach_slots, std::max(256, record_env().next_machine_number.load()));
    for (int i = 0; i < s->run_mach_slots; ++i) EXPECT_EQ(s->run_mach[i], nullptr);
}

TEST_F(RecordsStepInit, RecordsSlotsAndSequence) {
    cmJob* j = make_job("init1", "alice", record_env().start_time + 120);
    cmStep* s = make_step(j, "init1.0", "small", "g1", {2, 3});
    cmStep* t = make_step(j, "init1.1", "small", "g1", {1});
    // The counter belongs to the environment and not to this test, so its value is read first and
    // the steps are checked against it. The sequence follows the order of the initialize calls,
    // which is why s gets the first number and t the second.
    const unsigned before = record_env().steps_taken_in;
    ASSERT_EQ(s->initialize(), 1);
    ASSERT_EQ(t->initialize(), 1);
    EXPECT_EQ(s->sequence_number, before + 1);
    EXPECT_EQ(t->sequence_number, before + 2);

    // The slots are the sum of the nodes' machines, 2 + 3 = 5, and they start out empty. The step
    // of one machine points run_mach at its own run_mach_one_ member, so that pointer must not be
    // treated like a separate array.
    EXPECT_EQ(s->run_mach_slots, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s->run_mach[i], nullptr);
    // The nodes' machine maps wait for the scheduler; a step of one machine
    // keeps its slot in the record.
    EXPECT_EQ(s->schedMade(), nullptr);
    EXPECT_NE(s->run_mach, &s->run_mach_one_);
    EXPECT_EQ(t->run_mach_slots, 1);
    EXPECT_EQ(t->run_mach, &t->run_mach_one_);
    EXPECT_EQ(t->run_mach[0], nullptr);
    EXPECT_EQ(s->last_queued_state, -1);
    EXPECT_EQ(s->queue_date, j->queueDate);
    EXPECT_EQ(s->order_date, j->queueDate);
    // QDate counts seconds from the environment's start time, while queue_date and order_date keep
    // the job's own absolute value. The job was queued at start_time + 120, which leaves 120.
    EXPECT_EQ(s->QDate, 120);
    EXPECT_TRUE(s->step_flags & cmStep::SF_COUNTED_IN_JOB);

    // The records, and the priorities of the stanzas.
    ASSERT_NE(s->class_rec, nullptr);
    EXPECT_STREQ(s->class_rec->name, "small");
    EXPECT_EQ(s->cm_job, j);
    EXPECT_EQ(s->user_rec, t->user_rec);
    EXPECT_EQ(s->uclass_rec, s->user_rec->get_uclass(s->class_rec));
    EXPECT_EQ(s->classSysprio, 10);
    EXPECT_EQ(s->userSysprio, 20);
    EXPECT_EQ(s->groupSysprio, 40);
    EXPECT_NE(s->schedd_machine, nullptr);

    // Each step counts once in its job.
    EXPECT_EQ(j->active_steps, 2);
    EXPECT_EQ(j->steps_not_terminated, 2);
}

TEST_F(RecordsStepInit, StanzaFallbackToDefault) {
    cmJob* j = make_job("dflt1", "nobody_in_particular");
    cmStep* s = make_step(j, "dflt1.0", "unlisted_class", "unlisted_group");
    ASSERT_EQ(s->initialize(), 1);
    EXPECT_EQ(s->userSysprio, 1);
    EXPECT_EQ(s->groupSysprio, 2);
    EXPECT_EQ(s->classSysprio, 3);
    EXPECT_EQ(s->class_rec->max_total_tasks, 64);
    // The user's limits of the class come from the default user substanza.
    EXPECT_EQ(s->uclass_rec->max_steps_queued, 7);
    EXPECT_EQ(s->gclass_rec->max_steps_queued, -1);
}

TEST_F(RecordsStepInit, StepWithoutAnyStanzaIsRefused) {
    cmJob* j = make_job("nostanza1");
    cmStep* s = make_step(j, "nostanza1.0", "class_from_peer");
    // The configuration is dropped after the step is made and before it is initialized, so the
    // missing user stanza is first met inside initialize.
    ConfigFile::reset();  // not even a "default" stanza
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(s->initialize(), 0);
    EXPECT_TRUE(log.contains("cmStep::build_step_context: User stanza is NULL.\n"));
    // Nothing was made or counted for it.
    EXPECT_EQ(record_env().classpath.do_find(const_cast<char*>("class_from_peer")), nullptr);
    EXPECT_EQ(s->class_rec, nullptr);
    EXPECT_EQ(s->cm_job, nullptr);
    EXPECT_EQ(j->active_steps, 0);
}

TEST_F(RecordsStepInit, DependencyGeometryAndJustArrived) {
    cmJob* j = make_job("geo1");
    cmStep* s = make_step(j, "geo1.0", "small", "g1", {1, 1, 1, 1}, {2, 4, 4, 1});
    s->extras().taskGeometry = string("{(0,1) (2,3,4,5) (6,7,8,9) (10)}");
    s->dependency = string("geo1.1 == 0");
    record_env().scheduler_type = 1;
    LogCapture log(D_NEGOTIATE);
    ASSERT_EQ(s->initialize(), 1);
    ASSERT_EQ(s->sched().geometry_order.size(), 4);
    // The nodes are ordered by falling number of tasks, and equal ones keep their place. The
    // geometry has groups of 2, 4, 4 and 1 tasks, so nodes 1 and 2 come first, then node 0, then
    // node 3.
    EXPECT_EQ(s->sched().geometry_order[0], 1);
    EXPECT_EQ(s->sched().geometry_order[1], 2);
    EXPECT_EQ(s->sched().geometry_order[2], 0);
    EXPECT_EQ(s->sched().geometry_order[3], 3);
    EXPECT_TRUE(log.contains("Ordering:\n1 2 0 3 \n End ordering.\n"));
    EXPECT_TRUE(s->_flags & cmStep::HAS_DEPENDENCY);
    EXPECT_TRUE(s->step_flags & cmStep::SF_JUST_ARRIVED);

    // Under the hold-and-defer scheduler no step is marked just arrived.
    record_env().scheduler_type = 0;
    cmStep* t = make_step(j, "geo1.1");
    ASSERT_EQ(t->initialize(), 1);
    EXPECT_FALSE(t->step_flags & cmStep::SF_JUST_ARRIVED);
    EXPECT_FALSE(t->_flags & cmStep::HAS_DEPENDENCY);
    EXPECT_EQ(t->sched().geometry_order.size(), 0);
}

// ---------------------------------------------------------------- SYSPRIO

using RecordsSysprio = RecordsTest;

TEST_F(RecordsSysprio, ExpressionOverStepVariables) {
    // Has to be set before initialize, which already evaluates the expression. The totals include
    // the step being initialized: with one step of this user and group the result is 1000 * 1 + 10
    // * 1 + 7 = 1017, where 7 is the job's queue date relative to the start time.
    set_sysprio("SYSPRIO = 1000 * UserTotalJobs + 10 * GroupTotalJobs + qdate");
    cmJob* j = make_job("sp1", "sp_user", record_env().start_time + 7);
    cmStep* s = make_step(j, "sp1.0", "small", "sp_group");
    ASSERT_EQ(s->initialize(), 1);
    EXPECT_EQ(s->sysprio, 1000 + 10 + 7);
    EXPECT_EQ(s->q_sysprio, 1017);
    EXPECT_EQ(s->prev_q_sysprio, 0);

    // A second step of the same user and group sees the raised totals.
    cmStep* t = make_step(j, "sp1.1", "small", "sp_group");
    ASSERT_EQ(t->initialize(), 1);
    EXPECT_EQ(t->sysprio, 2000 + 20 + 7);

    // Recomputing with unchanged inputs keeps q_sysprio and its previous value.
    s->contextLock();
    // The first step had 1017 and now gives 2027, since the second one raised both totals to 2.
    // This form is called between contextLock and contextUnLock, while calculate_sysprio_locked
    // below is called without the caller holding the lock.
    EXPECT_EQ(s->calculate_sysprio(), 2027);
    s->contextUnLock();
    EXPECT_EQ(s->calculate_sysprio_locked(), 2027);
}

TEST_F(RecordsSysprio, FailureFixedValueAndDefault) {
    cmJob* j = make_job("sp2");
    cmStep* s = make_step(j, "sp2.0");
    ASSERT_EQ(s->initialize(), 1);
    EXPECT_EQ(s->sysprio, 0);  // "SYSPRIO = 0"

    // A changed expression reaches an existing step only at its next calculation. A name that
    // cannot be resolved gives a priority of 0 and one log line, and the division by zero further
    // down gives 0 as well, so a bad expression does not stop the step from being ranked.
    set_sysprio("SYSPRIO = NoSuchVariable + 1");
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(s->calculate_sysprio_locked(), 0);
        EXPECT_EQ(log.count("Cannot evaluate \"SYSPRIO\" for step sp2.0\n"), 1);
    }
    set_sysprio("SYSPRIO = 1 / 0");
    EXPECT_EQ(s->calculate_sysprio_locked(), 0);

    // An administrator's fixed value survives every recomputation, unlogged.
    set_sysprio("SYSPRIO = 55");
    s->_flags |= cmStep::SYSPRIO_FIXED;
    // Differs from the 55 of the expression, so getting 999 back shows that the flag makes the
    // calculation return the present q_sysprio without using the expression.
    s->q_sysprio = 999;
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(s->calculate_sysprio_locked(), 999);
    EXPECT_EQ(log.text(), "");
}

// The used shares as a fair-share table answers them: key to (shares, torus
// shares); a key it does not hold has none.
class UsedShares : public FairShareUsage {
public:
    std::map<std::string, std::pair<int, int>> used;
    // Writes vx_used on both paths, so the caller gets a defined value for an unknown key too. The
    // lookup uses find and not the index operator, which would add an empty entry for each key
    // asked about.
    int get_used_shares(const string& key, int& vx_used) override {
        const auto it = used.find(key.chars());
        vx_used = it == used.end() ? 0 : it->second.second;
        return it == used.end() ? 0 : it->second.first;
    }
};

TEST_F(RecordsSysprio, FairShareValues) {
    RecordEnv& env = record_env();
    UsedShares table;
    table.used["USER_fs_user"] = {11, 4};
    table.used["GROUP_g1"] = {22, 6};
    // The environment is handed the address of a local object. The pointer may only be used while
    // this test runs, and the last line of the test sets it back to null before the table is
    // destroyed.
    env.fair_share_usage = &table;
    cmJob* j = make_job("fs1", "fs_user");
    cmStep* s = make_step(j, "fs1.0", "small", "g1");
    ASSERT_EQ(s->initialize(), 1);

    // Fair share on, both divisors 0: all six 0 and no FAIRSHARE line.
    env.fair_share_on = true;
    {
        LogCapture log(D_FAIRSHARE);
        s->get_fair_share_values();
        EXPECT_EQ(log.count("FAIRSHARE"), 0);
        EXPECT_EQ(s->UserUsedShares + s->UserUsedVxShares + s->UserTotalShares + s->GroupUsedShares +
                      s->GroupUsedVxShares + s->GroupTotalShares,
                  0);
    }
    env.cpu_per_share = 2.5;
    set_sysprio("SYSPRIO = UserUsedShares * 100 + GroupUsedVxShares");
    LogCapture log(D_FAIRSHARE);
    // No second call to get_fair_share_values is needed here, because the calculation refreshes
    // the share values itself. The result is 11 * 100 + 6 = 1106, from the user's used shares and
    // the group's torus shares in the table.
    EXPECT_EQ(s->calculate_sysprio_locked(), 1106);
    EXPECT_EQ(s->UserUsedVxShares, 4);
    EXPECT_EQ(s->GroupUsedShares, 22);
    EXPECT_EQ(s->GroupTotalShares, 50);
    EXPECT_EQ(s->UserTotalShares, 0);  // the default user stanza's
    EXPECT_TRUE(log.contains("USER_fs_user: total_shares = 0, used_shares = 11, used_vx_shares = 4; "
                             "GROUP_g1: total_shares = 50, used_shares = 22, used_vx_shares = 6\n"));
    EXPECT_TRUE(log.contains("FAIRSHARE: SYSPRIO for step fs1.0 is 1106 \n"));

    // A key the table does not hold has no used shares.
    cmJob* k = make_job("fs2", "fs_stranger");
    cmStep* t = make_step(k, "fs2.0", "small", "fs_lonely_group");
    ASSERT_EQ(t->initialize(), 1);
    EXPECT_EQ(t->UserUsedShares, 0);
    EXPECT_EQ(t->UserUsedVxShares, 0);
    EXPECT_EQ(t->GroupUsedShares, 0);
    env.fair_share_usage = nullptr;
}

// ---------------------------------------------------------------- fetch

using RecordsStepFetch = RecordsTest;

TEST_F(RecordsStepFetch, ByName) {
    // Every counter gets a value of its own, so a name that is mapped to a neighbouring member
    // shows up as a wrong number. The names in capitals or small letters in the table check that
    // the lookup ignores case.
    cmStep s;
    s.GroupQueuedJobs = 1;
    s.GroupRunningJobs = 2;
    s.GroupTotalJobs = 3;
    s.GroupTotalShares = 4;
    s.GroupUsedShares = 5;
    s.GroupUsedVxShares = 6;
    s.UserQueuedJobs = 7;
    s.UserRunningJobs = 8;
    s.UserTotalJobs = 9;
    s.UserTotalShares = 10;
    s.UserUsedShares = 11;
    s.UserUsedVxShares = 12;
    s.JobIsVexmesh = 1;
    s.QDate = 120;
    s.userHoldTime = 33;
    const struct {
        const char* name;
        int value;
    } cases[] = {
        {"GroupQueuedJobs", 1}, {"GroupRunningJobs", 2}, {"GroupTotalJobs", 3}, {"GroupTotalShares", 4},
        {"GroupUsedShares", 5}, {"GroupUsedVxShares", 6}, {"UserQueuedJobs", 7}, {"USERRUNNINGJOBS", 8},
        {"UserTotalJobs", 9},   {"UserTotalShares", 10},  {"UserUsedShares", 11}, {"userusedvxshares", 12},
        {"JobIsVexmesh", 1},    {"QDate", 120},           {"qdate", 120},          {"UserHoldTime", 33},
    };
    for (const auto& c : cases) {
        // The element that fetch returns belongs to the caller and is given back through
        // deallocate, not delete. Wrapping it in a unique_ptr releases it even when an ASSERT
        // leaves the test early.
        std::unique_ptr<Element, void (*)(Element*)> e(s.fetch(c.name), [](Element* x) {
            if (x) x->deallocate();
        });
        ASSERT_NE(e, nullptr) << c.name;
        int v = -1;
        ASSERT_TRUE(e->to_int(v)) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
    EXPECT_EQ(s.fetch("NoSuchVariable"), nullptr);
}

TEST_F(RecordsStepFetch, BySpecification) {
    cmStep s;
    s.env_ = &record_env();  // a step of no job and no state
    s.setId(string("fetch.1.0"));
    // A received non-zero dispatch time is kept apart from the library's.
    EXPECT_TRUE(s.insert(QW_StepDispatchTime, Element::allocate_int(1234)));
    // The zero is accepted but does not overwrite the 1234 received before. The value stays in
    // dispatch_time, dispatchTime remains 0, and the fetch by specification answers from the
    // former.
    EXPECT_TRUE(s.insert(QW_StepDispatchTime, Element::allocate_int(0)));
    EXPECT_EQ(s.dispatch_time, 1234);
    EXPECT_EQ(s.dispatchTime, 0);
    Element* e = s.fetch(QW_StepDispatchTime);
    ASSERT_NE(e, nullptr);
    int v = 0;
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 1234);
    e->deallocate();

    s.startTexts().preempt_wait_list.insert(string("w.1.0"));
    s.startTexts().preempt_wait_list.insert(string("w.2.0"));
    e = s.fetch(QW_StepPreemptWaitList);
    ASSERT_NE(e, nullptr);
    // The type is checked before the cast below, because static_cast itself does not verify that
    // the element really is an array.
    ASSERT_EQ(e->type(), QW_ARRAY);
    auto* arr = static_cast<ArrayElement*>(e);
    EXPECT_EQ(arr->element_type(), QW_STRING);
    e->deallocate();
    EXPECT_EQ(s.startTextsView().preempt_wait_list.size(), 2);  // the list stays the step's

    // A field of the library's step still answers.
    s.prio = 17;
    e = s.fetch(QW_StepPrio);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 17);
    e->deallocate();

    // A specification steps do not have: null and the two catalogue lines.
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(s.fetch(QW_MachineReservationList), nullptr);
    EXPECT_TRUE(log.contains("does not recognize specification MachineReservationList(25154)"));
    EXPECT_TRUE(log.contains("2539-568 virtual Element* cmStep::fetch(QW_Specification) is returning a NULL "
                             "element for specification MachineReservationList(25154)"));
}

// ---------------------------------------------------------------- transactions

namespace {

// A transaction that counts its purges and destructions. It still calls the base purge, so the
// normal behaviour is kept. The count of destructions is static because it is read once the
// objects themselves are gone.
class Probe : public OutboundTransAction {
public:
    Probe() : OutboundTransAction(90, SOCKET_STREAM) {}
    ~Probe() override { ++destroyed; }
    void do_command() override {}
    void purge() override {
        ++purges;
        OutboundTransAction::purge();
    }
    int purges = 0;
    static int destroyed;
};
int Probe::destroyed = 0;

}  // namespace

TEST(RecordsStepTransactions, QueueDequeueAndPurge) {
    cmStep s;
    s.setId(string("tx.1.0"));
    Probe* t[3] = {new Probe, new Probe, new Probe};
    // Without this reference the step would hold the only one, and a probe would be destroyed as
    // soon as the step let go of it, before its counts could be read. The expected 2 is this hold
    // plus the one enqueued takes.
    for (Probe* p : t) p->get_ref(nullptr);  // the test's own hold
    for (Probe* p : t) s.enqueued(p);
    for (Probe* p : t) EXPECT_EQ(p->display_ref(), 2);

    s.dequeued(t[1]);
    EXPECT_EQ(t[1]->display_ref(), 1);
    ASSERT_EQ(s.activeTransactionCount(), 2);
    // Taking the middle one out must leave the list linked and in order, so the head is still the
    // first probe and the tail the third.
    EXPECT_EQ(s.sched().activeTransactions.get_head()->elem, t[0]);
    EXPECT_EQ(s.sched().activeTransactions.get_tail()->elem, t[2]);
    s.dequeued(t[1]);  // not listed: nothing changes
    EXPECT_EQ(t[1]->display_ref(), 1);

    {
        LogCapture log(D_FULLDEBUG);
        s.purgeTransActions();
        EXPECT_EQ(log.count("Step tx.1.0 purging 2 transactions before terminating.\n"), 1);
    }
    EXPECT_EQ(t[0]->purges, 1);
    EXPECT_EQ(t[1]->purges, 0);
    EXPECT_EQ(t[2]->purges, 1);
    EXPECT_EQ(t[0]->display_ref(), 1);
    EXPECT_EQ(t[2]->display_ref(), 1);
    EXPECT_EQ(s.activeTransactionCount(), 0);
    // The queue dequeuing a purged transaction later releases nothing more.
    s.dequeued(t[0]);
    EXPECT_EQ(t[0]->display_ref(), 1);
    {
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_LOCKING);
        s.purgeTransActions();
        EXPECT_EQ(log.text(), "");
    }
    // The count is shared by all probes of the process, so only the difference is checked. The
    // test's references are the last ones, and releasing them must destroy all three.
    const int before = Probe::destroyed;
    for (Probe* p : t) p->rel_ref(nullptr);
    EXPECT_EQ(Probe::destroyed, before + 3);
}

// Threads that reach a step's scheduling part, its checkpoint texts, its
// start texts or its extras first, at once, all get the one record, and the
// views read it from then on.
TEST(RecordsStepParts, FirstUsersAtOnceShareOneRecord) {
    constexpr int kThreads = 4;
    // Each round needs a new step and job, because a part is created only on its first use and the
    // race can happen just once per object. Repeating it makes an unlucky interleaving more likely
    // to be hit.
    for (int round = 0; round < 40; ++round) {
        cmStep s;
        cmJob job{&record_env()};
        std::vector<JobAttributes*> attributes(kThreads, nullptr);
        std::vector<cmStep::Scheduling*> parts(kThreads, nullptr);
        std::vector<Step::CkptTexts*> texts(kThreads, nullptr);
        std::vector<Step::StartTexts*> starts(kThreads, nullptr);
        std::vector<Step::Extras*> extras(kThreads, nullptr);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Each thread reports in and then waits for the others, so the first uses overlap.
                // Without this the first thread could finish before the last one has started, and
                // nothing would compete.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                // The part's first users come by different roads, each to
                // a member of its own.
                switch (i) {
                    case 0: s.rejection_note("note of round " + std::to_string(round)); break;
                    case 1: s.sched().reported_completion_code = round + 1; break;
                    case 2: s.sched().keep_machines = 1; break;
                    default: s.clearTopDogData(); break;
                }
                parts[i] = &s.sched();
                texts[i] = &s.ckpt();
                starts[i] = &s.startTexts();
                extras[i] = &s.extras();
                // Each sets a value of its own: none may land in a record
                // that loses the race.
                const std::string name = "step" + std::to_string(i);
                set_job_attribute(&job, name.c_str(), nullptr, i + 1);
                attributes[i] = job.attributesMade();
            });
        }
        // All threads must be joined before the vectors are read. While running, each thread
        // writes only the element with its own index, so no lock is needed, and the join makes
        // those writes visible here.
        for (std::thread& t : threads) t.join();
        for (int i = 1; i < kThreads; ++i) {
            EXPECT_EQ(parts[i], parts[0]);
            EXPECT_EQ(texts[i], texts[0]);
            EXPECT_EQ(starts[i], starts[0]);
            EXPECT_EQ(extras[i], extras[0]);
        }
        EXPECT_EQ(&s.schedView(), parts[0]);
        // The tests of arrival see null from schedMade while no scheduling part exists, so this
        // also shows that the part has been created and is the same one the threads got.
        EXPECT_EQ(s.schedMade(), parts[0]);
        ASSERT_NE(s.rejection_note(), nullptr);
        EXPECT_EQ(*s.rejection_note(), "note of round " + std::to_string(round));
        EXPECT_EQ(s.schedView().reported_completion_code, round + 1);
        EXPECT_EQ(s.schedView().keep_machines, 1);
        EXPECT_EQ(s.schedView().top_dog, nullptr);
        EXPECT_EQ(&s.ckptView(), texts[0]);
        EXPECT_EQ(&s.startTextsView(), starts[0]);
        EXPECT_EQ(s.startTextsMade(), starts[0]);
        EXPECT_EQ(&s.extrasView(), extras[0]);
        EXPECT_EQ(s.extrasMade(), extras[0]);
        ASSERT_NE(attributes[0], nullptr);
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(attributes[i], attributes[0]);
            const std::string name = "step" + std::to_string(i);
            Element* value = job.fetch(name.c_str());
            int got = 0;
            ASSERT_TRUE(value && value->to_int(got)) << name;
            // Thread i stored i + 1 under its own name, so the values 1 to 4 must all be found. A
            // value written to a record that lost the race would be missing here.
            EXPECT_EQ(got, i + 1);
            value->deallocate();
        }
        // One entry per thread, so none was lost or entered twice when the threads added their
        // attributes at the same time.
        EXPECT_EQ(job.attributesMade()->count(), kThreads);
    }
}
