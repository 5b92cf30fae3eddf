// Filing steps on their user's and group's class queues: the exchange of
// ordering keys that makes one user's steps of a class dispatch in the
// order the user asked for, the limits that hold a step back, the states
// that are never queued, dependencies, and the reconciling of a step that
// its scheduling daemon sends again.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/Intake.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "sched/Scheduler.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "log/LogCapture.h"
#include "outbound_recorder.h"
#include "queued_steps_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// What a step is filed with.  Steps are ordered for the user by prio and
// for the system by q_sysprio, then order_date, then sequence_number.
struct Spec {
    // Becomes the last part of the step's id, after the fixture's prefix. The ordering tests use
    // one letter, so that an order can be written as a string such as "bac".
    const char* name;
    int32_t prio;
    int32_t order_date;
    // Any state but IDLE makes make() give the step a machine to run on.
    int32_t state = Step::IDLE;
    bool fixed = false;
    int32_t q_sysprio = 0;
};

// Fixture for one user, group and class at a time. owner() must come before make() or enter(),
// because it sets the user, the group and the id prefix they build on. Some queues are shared by
// the whole process, so a test that loops over cases calls release_steps() before it moves to the
// next owner.
class UserQueuesTest : public QueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("uq-schedd");
        exec_ = held_machine("uq-exec");
        take_class();
    }
    void TearDown() override {
        // Steps leave the queues first, while the scheduler, the records and the machines they
        // point to still exist. The machine references go last, since active steps hold exec_ in
        // run_mach.
        release_steps();
        delete process_.scheduler;
        process_.scheduler = nullptr;
        RecordsTest::TearDown();
        exec_->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
    }

    // Whatever is still filed leaves every index as a terminated step does,
    // so that nothing stays on the shared queues.
    void release_steps() {
        release_mine("UserQueuesTest::release_steps");
        // Emptied so that the call from TearDown starts from nothing when a test has already
        // released its last case.
        mine_.clear();
    }

    // A user and group of this test alone, without limits.
    void owner(const std::string& name) {
        // Each case passes a name of its own, because the tests compare counters such as
        // user_->queued with absolute values and a reused record would carry over earlier counts.
        user_ = record_env().do_get_user(("uq_" + name).c_str());
        group_ = record_env().do_get_group(("uqg_" + name).c_str());
        user_->max_steps_queued = user_->max_steps_idle = -1;
        group_->max_steps_queued = group_->max_steps_idle = -1;
        // The class limits sit on the user's own record for the class, so they have to be lifted
        // apart from those of the user. As with the others, a negative value means no limit.
        AuxClassRec* uc = user_->get_uclass(cls_);
        uc->max_steps_queued = uc->max_steps_idle = -1;
        prefix_ = "uq." + name + ".";
    }

    // A step of the current user, with its records, as the intake makes it.
    cmStep* make(const Spec& p) {
        cmStep* s = with_records(prefix_ + p.name, group_->recName());
        const bool active = p.state != Step::IDLE;
        // Only a step that is not idle gets a machine, and the count has to agree with the array:
        // one entry for an active step, none for an idle one.
        s->run_mach[0] = active ? exec_ : nullptr;
        s->run_mach_count = active ? 1 : 0;
        s->state = p.state;
        s->prio = p.prio;
        s->q_sysprio = p.q_sysprio;
        // Starts at -1 so that a test can tell whether an exchange wrote a previous priority here.
        s->prev_q_sysprio = -1;
        s->order_date = p.order_date;
        // Derived from the date, 300 giving 3, so that a test can work out the expected sequence
        // number from the expected date. An exchange that moved one part of the key without the
        // other would show up.
        s->sequence_number = static_cast<unsigned int>(p.order_date / 100);
        if (p.fixed) s->_flags |= cmStep::SYSPRIO_FIXED;
        s->step_flags |= cmStep::SF_COUNTED_IN_JOB;
        return s;
    }

    // Enters the step as a newly received one.
    cmStep* enter(cmStep* s) {
        file_step(s, "UserQueuesTest::enter");
        return s;
    }
    cmStep* enter(const Spec& p) { return enter(make(p)); }

    // The names of the steps of an ordered index, in its order.
    static std::string names(StepTree& t, const std::string& prefix) {
        // Cuts as many characters as the prefix has from each id without comparing them. The tree
        // must therefore hold only steps of the current owner; an id shorter than the prefix would
        // make substr throw.
        std::string out;
        t.for_each([&](cmStep* s) { out += std::string(s->id().chars()).substr(prefix.size()); });
        return out;
    }
    std::string globalwait_names() {
        std::string out;
        // The scan callback is a lambda without captures, so the output string and the prefix
        // length reach it through this context.
        struct Ctx {
            std::string* out;
            size_t skip;
        } ctx{&out, prefix_.size()};
        process_.globalwaitpath.scan(
            [](cmStep* s, void* c, void*) {
                Ctx* x = static_cast<Ctx*>(c);
                *x->out += std::string(s->id().chars()).substr(x->skip);
            },
            &ctx, nullptr);
        return out;
    }

    // The machine given to steps made in a state other than IDLE. The fixture holds a reference to
    // it from SetUp to the end of TearDown.
    cmMachine* exec_ = nullptr;
    // Set by owner() to "uq.", the owner's name and a dot. Step a of owner swap0 has the id
    // "uq.swap0.a", which names() cuts back to "a".
    std::string prefix_;
};

// ---- key repositioning ----

struct After {
    // The key a step should hold once the last step is filed. The sequence number is not listed
    // because it follows from order_date.
    char name;
    int32_t order_date;
    int32_t q_sysprio = 0;
    // The default expects the value make() set. It also fits steps that exchanged keys at equal
    // system priorities, since only differing priorities are recorded as previous ones.
    int32_t prev_q_sysprio = -1;
};

// Files all steps of a case but the last, then watches the last one's entry. Forward example: a
// has priority 30 and key 100, c has 20 and 200, and b arrives with 50 and 300. The user wants b,
// a, c, so b takes 100, a takes 200 and c takes 300, which makes the system order "bac".
TEST_F(UserQueuesTest, NewStepExchangesKeysAlongTheChainItPassesForTheUser) {
    struct Case {
        const char* what;
        std::vector<Spec> filed;  // entered in this order, the new step last
        std::vector<After> after;
        // Covers steps of all states used here, whereas the global wait queue is expected to show
        // only the idle ones.
        const char* system_order;  // of the group class queue afterwards
        // Names earlier steps only, never the new one. In the fixed-priority cases the candidate
        // is listed although no key moves, so being locked does not imply that an exchange took
        // place.
        const char* locked;        // the steps locked to exchange keys
    };
    const int R = Step::RUNNING, P = Step::PREEMPTED;
    // Backward example: a has priority 50 and key 200, c has 40 and 300, and b arrives with 10 and
    // 100. The user wants a, c, b, so a takes 100, c takes 200 and b ends with 300. The two passes
    // treat a running step differently: going forward it is skipped and keeps its key, going
    // backward it takes part.
    const Case cases[] = {
        {"a later step of higher user priority takes the earlier one's key",
         {{"a", 10, 100}, {"b", 50, 200}},
         {{'a', 200}, {'b', 100}},
         "ba",
         "a"},
        {"forward chain: new takes the first key, each the next one's, the last new's",
         {{"a", 30, 100}, {"c", 20, 200}, {"b", 50, 300}},
         {{'a', 200}, {'b', 100}, {'c', 300}},
         "bac",
         "ac"},
        {"backward chain: steps the user put first take the better keys",
         {{"a", 50, 200}, {"c", 40, 300}, {"b", 10, 100}},
         {{'a', 100}, {'b', 300}, {'c', 200}},
         "acb",
         "ac"},
        {"a step already in system order exchanges nothing",
         {{"a", 50, 100}, {"c", 10, 300}, {"b", 30, 200}},
         {{'a', 100}, {'b', 200}, {'c', 300}},
         "abc",
         ""},
        {"a fixed-priority candidate keeps its key",
         {{"a", 10, 100, Step::IDLE, true}, {"b", 50, 200}},
         {{'a', 100}, {'b', 200}},
         "ab",
         "a"},
        {"a fixed-priority new step keeps its key",
         {{"a", 10, 100}, {"b", 50, 200, Step::IDLE, true}},
         {{'a', 100}, {'b', 200}},
         "ab",
         "a"},
        {"the forward pass passes over a step that is not idle",
         {{"a", 30, 100, R}, {"c", 20, 200}, {"b", 50, 300}},
         {{'a', 100}, {'b', 200}, {'c', 300}},
         "abc",
         "c"},
        {"the backward pass exchanges with a running step too",
         {{"a", 50, 200, R}, {"b", 10, 100}},
         {{'a', 100}, {'b', 200}},
         "ab",
         "a"},
        {"a preempted step exchanges and is filed again preempted",
         {{"a", 50, 200, P}, {"b", 10, 100}},
         {{'a', 100}, {'b', 200}},
         "ab",
         "a"},
        {"differing system priorities are exchanged with their previous values",
         {{"a", 10, 100, Step::IDLE, false, 9}, {"b", 50, 200, Step::IDLE, false, 5}},
         {{'a', 200, 5, 9}, {'b', 100, 9, 5}},
         "ba",
         "a"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        owner("swap" + std::to_string(n++));
        std::map<char, cmStep*> by;
        // Stops before the last step, which is made and entered separately below. A case needs at
        // least one step, because back() is called on the list.
        for (size_t i = 0; i + 1 < k.filed.size(); ++i) by[k.filed[i].name[0]] = enter(k.filed[i]);
        cmStep* fresh = make(k.filed.back());
        by[k.filed.back().name[0]] = fresh;

        // Opened only after the earlier steps are filed, so the lock messages counted below come
        // from the last step's entry alone.
        LogCapture log(D_ALWAYS | D_LOCKING | D_FULLDEBUG);
        enter(fresh);

        for (const After& a : k.after) {
            cmStep* s = by[a.name];
            EXPECT_EQ(s->order_date, a.order_date) << a.name;
            EXPECT_EQ(s->sequence_number, static_cast<unsigned int>(a.order_date / 100)) << a.name;
            EXPECT_EQ(s->q_sysprio, a.q_sysprio) << a.name;
            EXPECT_EQ(s->prev_q_sysprio, a.prev_q_sysprio) << a.name;
        }
        AuxClassRec* gc = group_->get_gclass(cls_);
        EXPECT_EQ(names(gc->queue, prefix_), k.system_order);
        for (const auto& [name, s] : by) {
            const std::string line = "Attempting to lock Step " + prefix_ + name + " for write";
            // An exact count of one for both messages shows that a chained step is locked once and
            // let go again, and a count of zero that the other steps are not touched.
            const bool chained = std::string(k.locked).find(name) != std::string::npos;
            // The new step is left out because the locked column speaks only of the steps it
            // passes.
            if (s == fresh) continue;
            EXPECT_EQ(log.count(line), chained ? 1 : 0) << name;
            EXPECT_EQ(log.count("Releasing lock on Step " + prefix_ + name + " "), chained ? 1 : 0) << name;
        }

        // Every step is back on the queues of its state, in the new order.
        std::string idle_order;
        // Keeps the idle steps of the expected system order. With "abc" and a running, the global
        // wait queue must read "bc".
        for (char c : std::string(k.system_order))
            if (by[c]->state == Step::IDLE) idle_order += c;
        EXPECT_EQ(globalwait_names(), idle_order);
        // The class queue is shared by all owners, so this count holds only because every case
        // releases its steps at the end.
        EXPECT_EQ(cls_->class_queue.count(), static_cast<int>(idle_order.size()));
        EXPECT_EQ(user_->get_uclass(cls_)->steps_idle, static_cast<int>(idle_order.size()));
        // The user's queued count takes in running and preempted steps as well, unlike steps_idle
        // just above.
        EXPECT_EQ(user_->queued, static_cast<int>(k.filed.size()));
        EXPECT_EQ(gc->queue.count(), static_cast<int>(k.filed.size()));
        int preempted = 0;
        for (const auto& [name, s] : by) preempted += s->state == Step::PREEMPTED ? 1 : 0;
        // Preempted steps are counted on the user and also kept on a path of their own; both must
        // agree after the step was taken off and filed again for the exchange.
        EXPECT_EQ(user_->user_preempted_steps_queued, preempted);
        EXPECT_EQ(process_.userpreemptedpath.count(), preempted);

        // Leave nothing on the process-wide queues for the next case.
        release_steps();
    }
}

// One intake pass may give out the keys of a user's steps once at its end
// instead of along a chain per new step; whatever the pass did, the steps,
// their keys and every queue they are on end as the chains one by one
// leave them.
TEST_F(UserQueuesTest, StepsFiledInOnePassEndAsTheirChainsOneByOneLeaveThem) {
    // Files each case twice, under two owners: once step by step and once inside a single pass.
    // Both runs must end alike. The queues are also read just before the pass closes, to tell
    // whether the pass really postponed any keys or had already given them out.
    struct Filed {
        Spec spec;
        bool hold_first = false;  // the user's first step is put on user hold before this one is filed
    };
    struct Case {
        const char* what;
        std::vector<Filed> filed;
        // True when the queues, read while the pass is still open, differ from the final result.
        // False means that nothing is outstanding by then, either because the chains were walked
        // at once or because no key had to move.
        bool waits;  // keys still wait when the last step is filed
    };
    const int R = Step::RUNNING;
    // In the first case every new step goes ahead of all others for the user. Walked one by one, b
    // takes 100 from a, then c takes 100 and pushes b to 200 and a to 300, and so on, until e
    // holds 100, d 200, c 300, b 400 and a 500. The pass must reach the same keys.
    const Case cases[] = {
        {"each new step placed first",
         {{{"a", 10, 100}}, {{"b", 20, 200}}, {{"c", 30, 300}}, {{"d", 40, 400}}, {{"e", 50, 500}}},
         true},
        {"jobs whose later steps outrank the earlier ones",
         {{{"a", 50, 100}}, {{"b", 51, 200}}, {{"c", 52, 300}}, {{"d", 50, 400}}, {{"e", 51, 500}},
          {{"f", 52, 600}}, {{"g", 50, 700}}, {{"h", 51, 800}}, {{"i", 52, 900}}},
         true},
        {"a step that sorts before the others in the system order walks at once",
         {{{"a", 10, 300}}, {{"b", 20, 400}}, {{"c", 30, 100}}, {{"d", 40, 500}}, {{"e", 5, 200}}},
         false},
        {"a running step among them",
         {{{"a", 10, 100, R}}, {{"b", 20, 200}}, {{"c", 30, 300}}, {{"d", 40, 400}}},
         true},
        {"a running step with a later key among them",
         {{{"a", 10, 900, R}}, {{"b", 20, 200}}, {{"c", 30, 300}}, {{"d", 40, 400}}},
         false},
        {"running steps between the idle ones that move",
         {{{"a", 10, 100}}, {{"b", 20, 150, R}}, {{"c", 30, 200}}, {{"d", 25, 300}}, {{"e", 15, 400}},
          {{"f", 40, 500}}, {{"g", 35, 600}}},
         true},
        {"a fixed-priority step among them",
         {{{"a", 10, 100, Step::IDLE, true}}, {{"b", 20, 200}}, {{"c", 30, 300}}},
         false},
        {"differing system priorities",
         {{{"a", 10, 100, Step::IDLE, false, 7}}, {{"b", 20, 200}}, {{"c", 30, 300}}},
         false},
        {"waiting keys given out before an earlier arrival is filed, then waiting again",
         {{{"a", 10, 200}}, {{"b", 20, 300}}, {{"c", 30, 100}}, {{"d", 40, 400}}, {{"e", 50, 500}}},
         true},
        {"a step put on hold in the middle of the pass",
         {{{"a", 10, 100}}, {{"b", 20, 200}}, {{"c", 30, 300}}, {{"d", 40, 400}, true}, {{"e", 50, 500}}},
         true},
        {"steps of one priority, each last in both orders",
         {{{"a", 10, 100}}, {{"b", 10, 200}}, {{"c", 10, 300}}, {{"d", 10, 400}}},
         false},
        {"a running step ahead of the steps that move",
         {{{"a", 50, 100, R}}, {{"b", 10, 200}}, {{"c", 20, 300}}, {{"d", 15, 400}}},
         true},
        {"a step of a higher system priority ahead of the steps that move",
         {{{"a", 50, 100, Step::IDLE, false, 7}}, {{"b", 10, 200}}, {{"c", 20, 300}}, {{"d", 15, 400}}},
         true},
        {"a new step placed before the waiting ones takes in the steps between",
         {{{"a", 40, 100}}, {{"b", 10, 200}}, {{"c", 20, 300}}, {{"d", 50, 400}}, {{"e", 30, 500}}},
         true},
        {"a running step between a new step and the waiting ones",
         {{{"a", 40, 100, R}}, {{"b", 10, 200}}, {{"c", 20, 300}}, {{"d", 50, 400}}, {{"e", 30, 500}}},
         true},
        {"a new step placed before the waiting ones behind a fixed-priority step with a later key",
         {{{"a", 60, 2000, Step::IDLE, true}}, {{"b", 10, 200}}, {{"c", 5, 300}}, {{"d", 8, 400}}, {{"e", 30, 500}}},
         false},
    };
    struct Seen {
        // Keyed by the name without the prefix, so that runs under different owners compare equal.
        // long long takes the signed and unsigned key parts without narrowing.
        std::map<std::string, std::vector<long long>> steps;
        std::string user_order, group_order, waiting, in_class;
        int idle = 0, queued = 0;
        // Compares every field. One added to Seen has to be added here too, or a difference in it
        // goes unnoticed.
        bool operator==(const Seen& o) const {
            return steps == o.steps && user_order == o.user_order && group_order == o.group_order &&
                   waiting == o.waiting && in_class == o.in_class && idle == o.idle && queued == o.queued;
        }
    };
    // Reads the queues through user_, group_ and prefix_, so it must run while the steps' owner is
    // still the current one and before they are released.
    auto seen = [this](const std::vector<cmStep*>& steps) {
        Seen v;
        for (cmStep* s : steps)
            v.steps[std::string(s->id().chars()).substr(prefix_.size())] = {
                s->order_date, s->sequence_number, s->q_sysprio, s->prev_q_sysprio, s->state};
        v.user_order = names(user_->get_uclass(cls_)->queue, prefix_);
        v.group_order = names(group_->get_gclass(cls_)->queue, prefix_);
        v.waiting = globalwait_names();
        v.in_class = names(cls_->class_queue, prefix_);
        v.idle = user_->get_uclass(cls_)->steps_idle;
        v.queued = user_->queued;
        return v;
    };
    // Files the case's steps one after the other, in one intake pass or
    // each on its own; `before_end` is what the queues show before the pass
    // closes.
    auto file = [&](const Case& k, const std::string& who, bool one_pass, Seen* before_end) {
        owner(who);
        std::vector<cmStep*> steps;
        // All steps are made and entered on the global step path before the first is queued. This
        // is done in both modes, so the two runs differ only in the pass.
        for (const Filed& f : k.filed) {
            steps.push_back(make(f.spec));
            string key = steps.back()->id();
            EXPECT_EQ(process_.global_steppath.enqueue(steps.back(), &key), 1);
        }
        LogCapture quiet(D_ALWAYS);
        lock_queues(process_, "OnePass");
        {
            // The pass lasts as long as this object. The inner block ends it before unlock_queues,
            // so the keys it still owes are given out while the queues are locked. With a null
            // pointer there is no pass and each step walks its own chain.
            std::unique_ptr<UserKeyPass> pass(one_pass ? new UserKeyPass(process_) : nullptr);
            for (size_t i = 0; i < steps.size(); ++i) {
                // Set only on a later step of a case, so the first step is already queued here. It
                // is taken off before its flag changes and filed again afterwards, with its
                // context lock held throughout.
                if (k.filed[i].hold_first) {
                    cmStep* first = steps.front();
                    first->contextLock();
                    process_.dequeue_step(first);
                    first->_flags |= cmStep::HOLD_USER;
                    process_.enqueue_step(first);
                    first->contextUnLock();
                }
                add_step_queue(process_, steps[i]);
            }
            if (before_end) *before_end = seen(steps);
        }
        unlock_queues(process_, "OnePass");
        Seen after = seen(steps);
        // The snapshot holds copies, so the steps can go now. They have to, because the second run
        // uses the same shared queues.
        release_steps();
        return after;
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Seen walked = file(k, "walk" + std::to_string(n), false, nullptr);
        Seen before_end;
        const Seen passed = file(k, "pass" + std::to_string(n), true, &before_end);
        ++n;
        EXPECT_TRUE(passed == walked) << "group order " << passed.group_order << " against " << walked.group_order
                                      << ", waiting " << passed.waiting << " against " << walked.waiting;
        // Checks that the case exercises what it claims. Without this, a pass that never postponed
        // anything would still satisfy the comparison above.
        EXPECT_EQ(!(before_end == walked), k.waits);
    }
}

// ---- counting against the limits ----

TEST_F(UserQueuesTest, LimitsHoldAnIdleStepBackAndMarkEveryLimitThatApplies) {
    const int R = Step::RUNNING, P = Step::PREEMPTED, I = Step::IDLE;
    struct Case {
        const char* what;
        // Limits of the user, the group and the user's class record, where -1 stands for none.
        // They are in place before the earlier steps are filed, and those must all still be
        // admitted.
        int user_queued, user_idle, group_queued, class_queued;
        std::vector<int> earlier;  // states of the steps filed first
        int last;                  // state of the step under test
        // 0x20 stands for the user's limit, 0x40 for the group's and 0x80 for the class's. They
        // add up, so a step held back by all three carries 0xe0.
        int32_t mark;              // its held-back marks (0: queued)
    };
    // The two idle-limit cases differ by one step. After a running and a preempted step no idle
    // one is counted, so a limit of 1 admits the next. With an idle step filed as well the count
    // is 1, and the next is held back although the queued limit is off.
    const Case cases[] = {
        {"user at max queued", 2, -1, -1, -1, {I, I}, I, 0x20},
        {"a running arrival is counted without a test", 2, -1, -1, -1, {I, I}, R, 0},
        {"negative limits never hold a step back", -1, -1, -1, -1, {I, I, I}, I, 0},
        {"below the idle limit: running and preempted steps are not idle", -1, 1, -1, -1, {R, P}, I, 0},
        {"at the idle limit: one idle of three queued", -1, 1, -1, -1, {R, P, I}, I, 0x20},
        {"only the group at its limit", -1, -1, 2, -1, {I, I}, I, 0x40},
        {"user, group and class all at their limits", 2, -1, 2, 2, {I, I}, I, 0x20 | 0x40 | 0x80},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        owner("limit" + std::to_string(n++));
        user_->max_steps_queued = k.user_queued;
        user_->max_steps_idle = k.user_idle;
        group_->max_steps_queued = k.group_queued;
        AuxClassRec* uc = user_->get_uclass(cls_);
        uc->max_steps_queued = k.class_queued;
        int32_t date = 100;
        for (int st : k.earlier) {
            // The name is a temporary string that lives until the end of this statement, long
            // enough for make() to build the id from it. Equal priorities with rising dates put
            // each step last in both orders, so no keys move.
            cmStep* e = enter(Spec{std::to_string(date).c_str(), 10, date, st});
            date += 100;
            EXPECT_TRUE(e->step_flags & cmStep::QUEUED_STEP);
        }
        LogCapture log(D_ALWAYS | D_QUEUE);
        cmStep* s = enter(Spec{"last", 10, date, k.last});

        EXPECT_EQ(s->_flags & 0xe0, k.mark);
        EXPECT_EQ((s->step_flags & cmStep::QUEUED_STEP) != 0, k.mark == 0);
        // A held-back step is not counted. With a limit of 2 and two steps filed, an idle arrival
        // leaves the count at 2, while a running one raises it to 3.
        EXPECT_EQ(user_->queued, static_cast<int>(k.earlier.size()) + (k.mark ? 0 : 1));
        // The flag records that a step was held back, not that the count is at the limit: it stays
        // clear after the running arrival, although three steps are then queued against a limit of
        // 2.
        EXPECT_EQ((user_->flags & UserRec::AT_MAX_QUEUED) != 0, (k.mark & 0x20) != 0);
        EXPECT_EQ((group_->flags & GroupRec::AT_MAX_QUEUED) != 0, (k.mark & 0x40) != 0);
        EXPECT_EQ(uc->at_max != 0, (k.mark & 0x80) != 0);
        // The step goes on the not-queued trees of both user and group, whichever of the limits
        // applied.
        EXPECT_EQ(uc->notqueued.contains(s), k.mark != 0);
        EXPECT_EQ(group_->get_gclass(cls_)->notqueued.contains(s), k.mark != 0);
        EXPECT_EQ(uc->queue.contains(s), k.mark == 0);
        if (k.mark) {
            EXPECT_EQ(s->state, Step::NOTQUEUED);
        }
        // Only an idle step is tested against the limits.
        EXPECT_EQ(log.contains("test_maxqueued: user " + std::string(user_->recName())), k.last == I);
        if (k.mark & 0x20) {
            EXPECT_TRUE(log.contains("Step " + prefix_ + "last not queued; user " + user_->recName() +
                                     " at max queued."));
        }
        if (k.mark & 0x40) {
            EXPECT_TRUE(log.contains("Step " + prefix_ + "last not queued; group " + group_->recName() +
                                     " at max queued."));
        }
        release_steps();
    }
}

// A step in a state that is never queued goes to the not-queued queues
// without a test and gives back its place in the queued counts.
TEST_F(UserQueuesTest, NeverQueuedStatesGoToTheNotQueuedQueues) {
    struct Case {
        int state;
        // Makes an idle step one that may not be queued, through a flag bit on the step rather
        // than through its state.
        bool schedd_down;
    };
    const Case cases[] = {{Step::HOLD, false},     {Step::DEFERRED, false}, {Step::REMOVED, false},
                          {Step::REMOVE_PENDING, false}, {Step::CANCELED, false}, {Step::NOTRUN, false},
                          {Step::NOTQUEUED, false}, {Step::COMPLETED, false}, {Step::IDLE, true}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(Step::stateName(k.state));
        owner("never" + std::to_string(n++));
        user_->max_steps_queued = 0;  // would hold back any idle step tested
        cmStep* s = make(Spec{"s", 10, 100, k.state});
        if (k.schedd_down) s->_flags |= 0x2000000;
        // Sets the step up as one that was already counted, so that there is a place to give back.
        // Both counts must then fall from 1 to 0.
        s->step_flags |= cmStep::QUEUED_STEP;
        user_->queued = group_->queued = 1;

        LogCapture log(D_ALWAYS | D_QUEUE);
        lock_queues(process_, "NeverQueued");
        s->contextLock();
        // Called directly rather than through enter(), so the test takes the locks itself: the
        // queues first, then the step.
        add_to_user(process_, s);
        s->contextUnLock();
        unlock_queues(process_, "NeverQueued");

        AuxClassRec* uc = user_->get_uclass(cls_);
        AuxClassRec* gc = group_->get_gclass(cls_);
        EXPECT_TRUE(uc->notqueued.contains(s));
        EXPECT_TRUE(gc->notqueued.contains(s));
        EXPECT_FALSE(uc->queue.contains(s));
        EXPECT_FALSE(gc->queue.contains(s));
        EXPECT_FALSE(s->step_flags & cmStep::QUEUED_STEP);
        EXPECT_EQ(user_->queued, 0);
        EXPECT_EQ(group_->queued, 0);
        EXPECT_EQ(s->_flags & 0xe0, 0);
        // The state stays as it was, even for the idle step. A step held back by a limit, by
        // contrast, is turned into NOTQUEUED.
        EXPECT_EQ(s->state, k.state);
        EXPECT_FALSE(log.contains("test_maxqueued: user"));
        // The step was never entered; it leaves the trees by hand.
        uc->notqueued.remove(s);
        gc->notqueued.remove(s);
    }
}

// ---- dependencies ----

TEST_F(UserQueuesTest, DependencyDecidesWhetherTheStepIsQueued) {
    struct Case {
        const char* text;
        int state;       // afterwards
        bool queued;
        bool dependency_left;  // the bit still set: decided later
        int not_run_sent;
    };
    // The last text would parse if it were simply pasted between parentheses, since "(0) || (1)"
    // is a valid expression. It must be judged on its own, where its parentheses do not match, and
    // so ends like "((": not queued, with the dependency bit kept.
    const Case cases[] = {
        {"", Step::IDLE, true, false, 0},
        {"1 == 1", Step::IDLE, true, false, 0},
        {"1 == 0", Step::NOTRUN, false, false, 1},
        {"1 == 0 || 2 == 2", Step::IDLE, true, false, 0},
        {"((", Step::NOTQUEUED, false, true, 0},
        // A text that closes the parentheses it is shown in does not parse.
        {"0) || (1", Step::NOTQUEUED, false, true, 0},
    };
    // Static so that the callback can count without a capture. It is set back to zero for every
    // case.
    static int sent = 0;
    OutboundRecorder outbound;
    outbound.on_not_run = [](cmStep*, Machine*) { return ++sent; };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        owner("dep" + std::to_string(n++));
        sent = 0;
        cmStep* s = make(Spec{"s", 10, 100});
        s->dependency = string(k.text);
        // The flag is set even for the empty text, which must then count as fulfilled: the step is
        // queued and the bit cleared.
        s->_flags |= cmStep::HAS_DEPENDENCY;
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        enter(s);
        EXPECT_EQ(s->state, k.state);
        EXPECT_EQ((s->step_flags & cmStep::QUEUED_STEP) != 0, k.queued);
        EXPECT_EQ((s->_flags & cmStep::HAS_DEPENDENCY) != 0, k.dependency_left);
        EXPECT_EQ(sent, k.not_run_sent);
        if (*k.text) {
            EXPECT_TRUE(log.contains("Step " + prefix_ + "s has dependency DEPENDENCY = (" + k.text + ") "));
        }
        if (k.not_run_sent) {
            EXPECT_TRUE(log.contains("Step " + prefix_ + "s not run; dependency FALSE"));
        }
        if (k.dependency_left) {
            EXPECT_TRUE(log.contains("dependency cannot yet be determined"));
            EXPECT_TRUE(user_->get_uclass(cls_)->notqueued.contains(s));
        }
        release_steps();
    }
}

// ---- a step its scheduling daemon sends again ----

TEST_F(UserQueuesTest, ResentStepIsReconciledByTheKnownState) {
    const int R = Step::RUNNING;
    struct Case {
        const char* what;
        // The state of the step already filed and the state in the copy that arrives for it.
        int known, received;
        int after;
        // True when the mismatch is only logged and the known step keeps its state. A refused
        // state is logged with a different message, so those rows say false.
        bool differs;
        int wallclock_calls;
    };
    const Case cases[] = {
        {"complete pending while running: the same state", R, Step::COMPLETE_PENDING, R, false, 0},
        {"completed while starting: taken over", Step::STARTING, Step::COMPLETED, Step::COMPLETED, false, 1},
        {"running while idle: only reported", Step::IDLE, R, Step::IDLE, true, 0},
        {"running while pending: taken over", Step::PENDING, R, R, false, 1},
        {"a hold the queues cannot file is refused", R, Step::HOLD, R, false, 0},
        {"an unknown state is refused", R, 99, R, false, 0},
    };
    static int calls = 0;
    process_.on_manage_wallclock = [](cmStep*) { ++calls; };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        owner("resend" + std::to_string(n++));
        calls = 0;
        cmStep* known = enter(Spec{"k", 10, 100, k.known});
        // Has the same id as the known step but is never entered; it only carries the incoming
        // values.
        cmStep* received = make(Spec{"k", 10, 100, k.received});
        // Set in every case, but looked for on the known step only where the completion is taken
        // over.
        received->extras().completionCode = 0x300;
        LogCapture log(D_ALWAYS);
        lock_queues(process_, "Resend");
        // Called with the queues locked but without the known step's context lock, unlike the
        // direct call of add_to_user above.
        update_step_queue(process_, known, received);
        unlock_queues(process_, "Resend");
        EXPECT_EQ(known->state, k.after);
        EXPECT_EQ(calls, k.wallclock_calls);
        EXPECT_EQ(log.contains("differs from Schedd status"), k.differs);
        if (k.after == Step::COMPLETED) {
            EXPECT_EQ(known->extrasView().completionCode, 0x300);
            EXPECT_TRUE(process_.completedpath.contains(known));
        }
        if (k.received == Step::HOLD || k.received == 99) {
            EXPECT_TRUE(log.contains("from the Schedd cannot be filed"));
        }
        release_steps();
    }
}

// ---- queue positions and listings ----

// Taking a step off the global wait queue forgets its numbered position
// there and marks nothing for renumbering; putting it on marks the queue.
TEST_F(UserQueuesTest, LeavingTheGlobalWaitQueueClearsTheStepsPosition) {
    owner("position");
    process_.queue_dirty_flags = 0;
    cmStep* s = enter(Spec{"s", 10, 100});
    // The entry must set this mark and no other, since the flags were zero before it.
    EXPECT_EQ(process_.queue_dirty_flags, 2);
    // Position values put in by hand, so that the zeros expected after the dequeue can only come
    // from the dequeue.
    s->waitingQueue = 2;
    s->waitingQueuePosition = 5;
    // Cleared again because the entry marked the queue; anything found below would come from
    // taking the step off.
    process_.queue_dirty_flags = 0;

    LogCapture log(D_ALWAYS | D_LOCKING);
    lock_queues(process_, "Position");
    s->contextLock();
    process_.dequeue_step(s);
    EXPECT_EQ(s->waitingQueue, 0);
    EXPECT_EQ(s->waitingQueuePosition, 0);
    EXPECT_EQ(process_.queue_dirty_flags, 0);
    // Matches the function's whole signature as it appears in the log, so a change to its name or
    // parameters there has to be followed here.
    EXPECT_EQ(log.count("void cm::dequeue_globalwait(cmStep*): Got waitingqueue write lock"), 1);
    // Filed again so that TearDown finds the step on its queues, as after a normal entry.
    process_.enqueue_step(s);
    s->contextUnLock();
    unlock_queues(process_, "Position");
}

// With D_QUEUE on, the queues are listed around the entry of a new step
// and around the re-admission of a held-back one; with it off, not at all.
TEST_F(UserQueuesTest, QueuesAreListedAroundNewAndReadmittedStepsOnlyWithTheQueueFlag) {
    for (bool listing : {true, false}) {
        SCOPED_TRACE(listing ? "D_QUEUE on" : "D_QUEUE off");
        owner(listing ? "listed" : "unlisted");
        // Room for one step: a is queued and brings the count to 1, so b is held back until a
        // gives up its place.
        user_->max_steps_queued = 1;
        LogCapture log(listing ? (D_ALWAYS | D_QUEUE) : D_ALWAYS);
        cmStep* first = enter(Spec{"a", 10, 100});
        cmStep* held = enter(Spec{"b", 10, 200});
        EXPECT_EQ(held->state, Step::NOTQUEUED);
        // Two entries give two listings, so the queues are listed for the step that ends up held
        // back as well.
        EXPECT_EQ(log.count("Queues before adding new step"), listing ? 2 : 0);
        EXPECT_EQ(log.count("Queues after adding new step"), listing ? 2 : 0);

        // The first step ends: the held-back one is let in.
        lock_queues(process_, "Listing");
        first->contextLock();
        process_.dequeue_step(first);
        // The state changes while the step is on no queue, so that each removal and filing goes by
        // one consistent state. Filed as removed, a gives back its place, the count falls below 1
        // and b becomes idle and queued.
        change_step_state(first, Step::REMOVED);
        process_.enqueue_step(first);
        first->contextUnLock();
        unlock_queues(process_, "Listing");
        EXPECT_TRUE(held->step_flags & cmStep::QUEUED_STEP);
        EXPECT_EQ(held->state, Step::IDLE);
        // Re-admission has messages of its own and happens once, for b; the counts for new steps
        // do not cover it.
        EXPECT_EQ(log.count("Queues before adding maxqueued step"), listing ? 1 : 0);
        EXPECT_EQ(log.count("Queues after adding maxqueued step"), listing ? 1 : 0);
        release_steps();
    }
}

}  // namespace
