// The cluster-wide limits a step must pass before machines are searched
// for it: the running-step limits, the task limits and the START_CLASS
// rule's limits, with the reason each refusal records and the mark it
// leaves on the step.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>

#include "model/ClassRec.h"
#include "sched/Scheduler.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "records_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// Public: the tables of cases arrange the records through lambdas.
class QuotasTest : public RecordsTest {
public:
    void SetUp() override {
        RecordsTest::SetUp();
        user_.reset(new UserRec("quota-user"));
        group_.reset(new GroupRec("quota-group"));
        char cname[] = "quota-class";
        cls_.reset(new ClassRec(cname));
        schedd_ = new cmMachine(record_env());
        schedd_->init(string("quota-schedd"));
        schedd_->get_ref(nullptr);
        step_ = held_step("q.1.0", "quota-class", "quota-group", {2}, {2});
        step_->stepVars()->wallClockLimit.hard = 600;
        step_->nodes.list().get_head()->elem->min_instances = 2;  // 2 machines x 2 tasks
        step_->schedd_machine = schedd_;
        schedd_->get_ref(nullptr);
        step_->user_rec = user_.get();
        step_->group_rec = group_.get();
        step_->class_rec = cls_.get();
        step_->uclass_rec = user_->get_uclass(cls_.get());
        SchedulingReasons::reasons.clear();
    }
    void TearDown() override {
        step_->uclass_rec = nullptr;
        step_->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
        SchedulingReasons::reasons.clear();
        RecordsTest::TearDown();
    }
    static void count(ResourceAmount<int>& a, int real, int reserved) {
        a.increaseReal(real);
        a.increaseVirtual(reserved);
    }
    std::string reasons() const {
        std::string all;
        for (const string& r : SchedulingReasons::reasons) all += r.chars();
        return all;
    }

    std::unique_ptr<UserRec> user_;
    std::unique_ptr<GroupRec> group_;
    std::unique_ptr<ClassRec> cls_;
    cmMachine* schedd_ = nullptr;
    cmStep* step_ = nullptr;
    HoldandDefer hold_{nullptr};
    Scheduler backfill_{Scheduler::BACKFILL, nullptr};
};

// One limit set up to refuse: under which scheduler, the text it records
// and the mark it leaves.
struct LimitCase {
    const char* name;
    bool backfill;
    std::function<void(QuotasTest&)> arrange;
    const char* text;
    uint32_t mark;
};

// Each running-step limit refuses on its own, with its text and its mark;
// the other marks of the check are cleared.
TEST_F(QuotasTest, EachRunningLimitRefusesWithItsReasonAndMark) {
    const LimitCase cases[] = {
        {"schedd", false,
         [](QuotasTest& t) {
             t.schedd_->max_jobs_scheduled = 3;
             count(t.schedd_->steps_scheduled, 2, 1);
         },
         "max_jobs_scheduled=3 is exceeded on Schedd machine quota-schedd: 2 is running, 3 is reserved.\n",
         cmStep::LIMIT_SCHEDD},
        {"user", false,
         [](QuotasTest& t) {
             t.user_->max_steps_running = 2;
             count(t.user_->steps_running, 1, 1);
         },
         "maxjobs=2 is exceeded for user quota-user: 1 is running, 2 is reserved.\n", cmStep::LIMIT_USER},
        {"group", false,
         [](QuotasTest& t) { t.group_->max_steps_running = 0; },
         "maxjobs=0 is exceeded for group quota-group: 0 is running, 0 is reserved.\n", cmStep::LIMIT_GROUP},
        {"class-user under backfill", true,
         [](QuotasTest& t) {
             t.step_->uclass_rec->max_steps_running = 1;
             count(t.step_->uclass_rec->steps_running, 1, 0);
         },
         "maxjobs=1 is exceeded for class-user quota-class-quota-user: 1 is running, 1 is reserved.\n",
         cmStep::LIMIT_CLASS_USER},
        {"class", false,
         [](QuotasTest& t) {
             t.cls_->maxjobs = 1;
             count(t.cls_->steps_running, 1, 0);
         },
         "maxjobs=1 is exceeded for class quota-class: 1 is running, 1 is reserved.\n", cmStep::LIMIT_CLASS},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        step_->limit_reasons = cmStep::LIMIT_GROUP | cmStep::LIMIT_TASKS_USER;
        Scheduler& s = c.backfill ? backfill_ : static_cast<Scheduler&>(hold_);
        EXPECT_EQ(s.check_global_quotas(step_), -1);
        EXPECT_EQ(reasons(), c.text);
        // The check owns five marks: only its own is left, the task mark stays.
        EXPECT_EQ(step_->limit_reasons, c.mark | cmStep::LIMIT_TASKS_USER);
    }
}

// The order of the tests, what a negative limit and a missing wall-clock
// limit do, and which marks a passing check clears.
TEST_F(QuotasTest, RunningLimitsOrderAbsentLimitAndPassingClears) {
    // User and class both reached: only the user is named.
    user_->max_steps_running = 1;
    count(user_->steps_running, 1, 0);
    cls_->maxjobs = 1;
    count(cls_->steps_running, 1, 0);
    EXPECT_EQ(hold_.check_global_quotas(step_), -1);
    EXPECT_EQ(SchedulingReasons::reasons.size(), 1u);
    EXPECT_EQ(step_->limit_reasons, cmStep::LIMIT_USER);

    // Negative limits never refuse; the passing check clears its marks
    // under hold-and-defer and leaves them under backfill.
    user_->max_steps_running = -1;
    cls_->maxjobs = -5;
    step_->limit_reasons = cmStep::LIMIT_USER | cmStep::LIMIT_TASKS_CLASS;
    EXPECT_EQ(backfill_.check_global_quotas(step_), 0);
    EXPECT_EQ(step_->limit_reasons, cmStep::LIMIT_USER | cmStep::LIMIT_TASKS_CLASS);
    EXPECT_EQ(hold_.check_global_quotas(step_), 0);
    EXPECT_EQ(step_->limit_reasons, cmStep::LIMIT_TASKS_CLASS);

    // Under hold-and-defer the class-user limit is not looked at.
    step_->uclass_rec->max_steps_running = 0;
    EXPECT_EQ(hold_.check_global_quotas(step_), 0);

    // No wall-clock limit: refused first, the marks untouched.
    SchedulingReasons::reasons.clear();
    step_->stepVars()->wallClockLimit.hard = QW_LIMIT_NOT_SPECIFIED;
    user_->max_steps_running = 0;
    step_->limit_reasons = cmStep::LIMIT_GROUP;
    EXPECT_EQ(hold_.check_global_quotas(step_), -1);
    EXPECT_EQ(reasons(), "Step q.1.0 is not scheduled because wall_clock_limit is not specified.\n");
    EXPECT_EQ(step_->limit_reasons, cmStep::LIMIT_GROUP);
}

// The step needs 4 tasks (2 machines x 2): a limit of 10 takes it beside 6
// tasks counted, not beside 7; each record refuses with its own text and
// mark, which is added to the marks already there.
TEST_F(QuotasTest, TaskLimitsCountTheStepsMinimumTasks) {
    user_->max_total_tasks = 10;
    count(user_->cur_total_tasks, 5, 1);
    EXPECT_EQ(hold_.check_max_limit(step_), 0);
    count(user_->cur_total_tasks, 0, 1);
    step_->limit_reasons = cmStep::LIMIT_USER;
    EXPECT_EQ(hold_.check_max_limit(step_), -1);
    EXPECT_EQ(reasons(),
              "max_total_tasks=10 is to be exceeded for user quota-user: 5 is in use, 7 is reserved, 4 minimum is "
              "needed.\n");
    EXPECT_EQ(step_->limit_reasons, cmStep::LIMIT_USER | cmStep::LIMIT_TASKS_USER);

    const LimitCase cases[] = {
        {"group", false, [](QuotasTest& t) { t.group_->max_total_tasks = 3; },
         "max_total_tasks=3 is to be exceeded for group quota-group: 0 is in use, 0 is reserved, 4 minimum is "
         "needed.\n",
         cmStep::LIMIT_TASKS_GROUP},
        {"class-user", true,
         [](QuotasTest& t) {
             t.step_->uclass_rec->max_total_tasks = 4;
             count(t.step_->uclass_rec->tasks_in_use, 1, 0);
         },
         "max_total_tasks=4 is to be exceeded for class-user quota-class-quota-user: 1 is in use, 1 is reserved, 4 "
         "minimum is needed.\n",
         cmStep::LIMIT_TASKS_CLASS_USER},
        {"class", false, [](QuotasTest& t) { t.cls_->max_total_tasks = 0; },
         "max_total_tasks=0 is to be exceeded for class quota-class: 0 is in use, 0 is reserved, 4 minimum is "
         "needed.\n",
         cmStep::LIMIT_TASKS_CLASS},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        Scheduler& s = c.backfill ? backfill_ : static_cast<Scheduler&>(hold_);
        EXPECT_EQ(s.check_max_limit(step_), -1);
        EXPECT_EQ(reasons(), c.text);
        EXPECT_EQ(step_->limit_reasons, c.mark);
    }

    // A passing check clears the task marks under hold-and-defer only.
    TearDown();
    SetUp();
    step_->uclass_rec->max_total_tasks = 0;
    step_->limit_reasons = cmStep::LIMIT_TASKS_MARKS | cmStep::LIMIT_USER;
    EXPECT_EQ(backfill_.check_max_limit(step_), -1);
    step_->uclass_rec->max_total_tasks = -1;
    EXPECT_EQ(backfill_.check_max_limit(step_), 0);
    EXPECT_EQ(step_->limit_reasons, cmStep::LIMIT_TASKS_MARKS | cmStep::LIMIT_USER);
    EXPECT_EQ(hold_.check_max_limit(step_), 0);
    EXPECT_EQ(step_->limit_reasons, cmStep::LIMIT_USER);
}

TEST_F(QuotasTest, StartClassConstraintsReadTheRulesEntries) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> entries;  // empty name list: no rule
        bool found;
        int all, cls;
    };
    const Case cases[] = {
        {"no rule", {}, false, INT_MAX, INT_MAX},
        {"allclasses only", {{"allclasses", 4}}, true, 4, INT_MAX},
        {"neither", {{"other", 1}}, false, INT_MAX, INT_MAX},
        {"both, later wins", {{"quota-class", 2}, {"allclasses", 6}, {"quota-class", 3}}, true, 6, 3},
        {"names exact", {{"Quota-Class", 2}}, false, INT_MAX, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<StartClassRec> rule;
        if (!c.entries.empty()) {
            rule.reset(new StartClassRec);
            for (const auto& e : c.entries) {
                rule->names.insert_last(new string(e.first));
                rule->counts.insert(e.second);
            }
        }
        int all = 0, cls = 0;
        EXPECT_EQ(hold_.getStartClassConstraints(rule.get(), cls_.get(), all, cls), c.found);
        EXPECT_EQ(all, c.all);
        EXPECT_EQ(cls, c.cls);
    }
    // A class named "allclasses" matches only the "allclasses" entry.
    char name[] = "allclasses";
    ClassRec odd(name);
    StartClassRec rule;
    rule.names.insert_last(new string("allclasses"));
    rule.counts.insert(5);
    int all = 0, cls = 0;
    EXPECT_TRUE(hold_.getStartClassConstraints(&rule, &odd, all, cls));
    EXPECT_EQ(all, 5);
    EXPECT_EQ(cls, INT_MAX);
}

}  // namespace
