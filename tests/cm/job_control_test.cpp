// The job-control pieces of the central manager without sockets: the
// widening of a step selection to whole coscheduled sets, and the
// wall-clock extension of a running step's limits.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/ScanSteps.h"
#include "model/StepVars.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "queued_steps_fixture.h"
#include "requests/JobControl.h"

namespace {

// Answers check_step from a table (1 for a step it does not name).
class Answers : public ScanSteps {
public:
    explicit Answers(std::map<std::string, int> a = {}) : answers_(std::move(a)) {}
    int check_step(cmStep* s) override {
        auto it = answers_.find(s->id().chars());
        return it == answers_.end() ? 1 : it->second;
    }

private:
    std::map<std::string, int> answers_;
};

// A job "co" of steps co.0 .. co.n-1; the flagged ones are coscheduled.
struct CoJob {
    explicit CoJob(const std::vector<bool>& coscheduled) : job(new cmJob) {
        job->get_ref(nullptr);
        job->name(string("co"));
        for (size_t i = 0; i < coscheduled.size(); ++i) {
            cmStep* s = new cmStep;
            s->get_ref(nullptr);
            s->setId(string(("co." + std::to_string(i)).c_str()));
            if (coscheduled[i]) s->stepVars()->flags |= StepVars::coschedule;
            job->addStep(s);
            steps.push_back(s);
        }
    }
    ~CoJob() {
        for (cmStep* s : steps) s->rel_ref(nullptr);
        job->rel_ref(nullptr);
    }
    cmJob* job;
    std::vector<cmStep*> steps;
};

std::vector<std::string> ids(Vector<cmStep*>& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.size(); ++i) out.push_back(list[i]->id().chars());
    return out;
}

}  // namespace

// A coscheduled step brings its whole set, in set order and at its own
// place, when every member is accepted with exactly 1; otherwise the set
// leaves the list.  Steps without the flag stay where they were, and every
// step in the list holds one reference for it afterwards.
TEST(CoscheduledSelection, WholeSetsOrNone) {
    struct Case {
        const char* what;
        std::vector<bool> coscheduled;
        std::vector<int> listed;  // the steps in the list, by index
        std::map<std::string, int> answers;
        std::vector<std::string> expect;
    } const cases[] = {
        {"no coscheduled step", {false, false, false}, {2, 0}, {}, {"co.2", "co.0"}},
        {"one member of three", {false, true, true, true}, {0, 2}, {}, {"co.0", "co.1", "co.2", "co.3"}},
        {"a member refused", {false, true, true, true}, {2, 0}, {{"co.3", 0}}, {"co.0"}},
        {"an answer of 2 refuses in a set", {true, true, false}, {0, 2}, {{"co.1", 2}}, {"co.2"}},
        {"two members listed: once", {true, true, false}, {1, 2, 0}, {}, {"co.0", "co.1", "co.2"}},
    };
    for (const Case& c : cases) {
        CoJob job(c.coscheduled);
        std::vector<int> before;
        for (cmStep* s : job.steps) before.push_back(s->display_ref());
        Vector<cmStep*> list(0, 5);
        for (int i : c.listed) {
            job.steps[i]->get_ref(nullptr);
            list.insert(job.steps[i]);
        }
        Answers visitor(c.answers);
        visitor.check_for_coschedule_steps(&list);
        EXPECT_EQ(ids(list), c.expect) << c.what;
        for (size_t i = 0; i < job.steps.size(); ++i) {
            const std::string id = job.steps[i]->id().chars();
            int held = 0;
            for (const std::string& e : c.expect) held += e == id;
            EXPECT_EQ(job.steps[i]->display_ref(), before[i] + held) << c.what << " " << id;
        }
        for (int i = 0; i < list.size(); ++i) list[i]->rel_ref(nullptr);
    }
}

// The limit arithmetic of the extension, under the external scheduler (no
// timed queue is touched): a sum that overflows or passes 2147483647 is held
// there, an unlimited current or initial limit is not extended, a limit not
// given stays unset, and the end time moves by the added seconds.
TEST(WallClockExtension, HardAndSoftLimits) {
    struct Case {
        const char* what;
        int64_t hard, orig_hard, soft, orig_soft;
        long long seconds;
        int soft_expired;
        int hard_rc, soft_rc;
        int64_t new_hard, new_orig_hard, new_soft;
        int end_moved;
    } const cases[] = {
        {"both limits", 600, 600, 500, 500, 120, 0, 1, 1, 720, 720, 620, 120},
        {"no hard limit", -1, -1, 500, 500, 60, 0, 0, 1, -1, -1, 560, 0},
        {"to the largest limit", 2147483646, 2147483646, -1, -1, 60, 0, 1, 0, 2147483647, 2147483647, -1, 60},
        {"unlimited", 2147483647, 2147483647, 2147483647, 2147483647, 60, 0, 0, 0, 2147483647, 2147483647,
         2147483647, 0},
        {"an unlimited initial limit", 100, 2147483647, -1, -1, 60, 0, 0, 0, 100, 2147483647, -1, 0},
        {"a negative extension", 100, 100, -1, -1, -60, 0, 1, 0, 2147483647, 2147483647, -1, -60},
        {"an expired soft limit", 600, 600, 500, 500, 60, 1, 1, 0, 660, 660, 500, 60},
    };
    for (const Case& c : cases) {
        cmStep* s = new cmStep;
        s->get_ref(nullptr);
        s->setId(string("wc.1.0"));
        StepVars* v = s->stepVars();
        v->wallClockLimit.hard = c.hard;
        v->originalWallClockLimit.hard = c.orig_hard;
        v->wallClockLimit.soft = c.soft;
        v->originalWallClockLimit.soft = c.orig_soft;
        s->soft_limit_signalled = c.soft_expired;
        s->end_time = 1000000;
        s->soft_end_time = 900000;
        LogCapture log(D_FULLDEBUG);
        EXPECT_EQ(ModifyJobInboundTransaction::extend_hard_wall_clock_limit(s, c.seconds, 1), c.hard_rc) << c.what;
        EXPECT_EQ(ModifyJobInboundTransaction::extend_soft_wall_clock_limit(s, c.seconds, 1), c.soft_rc) << c.what;
        EXPECT_EQ(v->wallClockLimit.hard, c.new_hard) << c.what;
        EXPECT_EQ(v->originalWallClockLimit.hard, c.new_orig_hard) << c.what;
        EXPECT_EQ(v->wallClockLimit.soft, c.new_soft) << c.what;
        EXPECT_EQ(s->end_time, 1000000 + c.end_moved) << c.what;
        EXPECT_FALSE(log.contains("wallclockhardqueue")) << c.what;
        if (c.soft_expired) {
            EXPECT_TRUE(log.contains("Soft Wall Clock Limit is already expired for step wc.1.0.\n"));
        }
        s->rel_ref(nullptr);
    }
}

// Steps taken in with the same settings share one record of variables: the
// extension of one step's limits leaves the other step's limits as they were.
TEST(WallClockExtension, SharedVariablesChangeForTheStepAlone) {
    cmStep* a = new cmStep;
    cmStep* b = new cmStep;
    a->get_ref(nullptr);
    b->get_ref(nullptr);
    a->setId(string("wc.1.0"));
    b->setId(string("wc.2.0"));
    a->stepVars()->wallClockLimit.hard = a->stepVars()->originalWallClockLimit.hard = 600;
    a->stepVars()->wallClockLimit.soft = a->stepVars()->originalWallClockLimit.soft = 500;
    b->stepVars(a->stepVars());
    StepVars* shared = a->stepVars();
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(ModifyJobInboundTransaction::extend_hard_wall_clock_limit(a, 120, 1), 1);
    EXPECT_EQ(ModifyJobInboundTransaction::extend_soft_wall_clock_limit(a, 60, 1), 1);
    EXPECT_NE(a->stepVars(), shared);
    EXPECT_EQ(a->stepVars()->wallClockLimit.hard, 720);
    EXPECT_EQ(a->stepVars()->wallClockLimit.soft, 560);
    EXPECT_EQ(b->stepVars(), shared);
    EXPECT_EQ(b->stepVars()->wallClockLimit.hard, 600);
    EXPECT_EQ(b->stepVars()->originalWallClockLimit.hard, 600);
    EXPECT_EQ(b->stepVars()->wallClockLimit.soft, 500);
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
}
