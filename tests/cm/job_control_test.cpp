// The job-control pieces of the central manager without sockets: the
// widening of a step selection to whole coscheduled sets, the wall-clock
// extension of a running step's limits, and the modify request's resource
// kinds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/LogCapture.h"
#include "model/RecordEnv.h"
#include "model/Node.h"
#include "model/RequestParms.h"
#include "model/ScanSteps.h"
#include "model/StepVars.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "queued_steps_fixture.h"
#include "requests/JobControl.h"
#include "../support/TestRecordEnv.h"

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
    explicit CoJob(const std::vector<bool>& coscheduled) : job(new cmJob(&record_env())) {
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
        s->sched().soft_limit_signalled = c.soft_expired;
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

// The resource kinds of the modify request: a step's consumable resource
// requirements replaced per task (resources) or per node (node_resources).
// Each case starts from a fresh step whose tasks ask for ConsumableCpus(1)
// and whose node asks for Scratch(5); a refusal is code -28 with its text,
// and leaves the step as it was.
namespace {

struct ResourceStep {
    explicit ResourceStep(bool parallel) : step(new cmStep) {
        step->get_ref(nullptr);
        step->setId(string("rs.1.0"));
        step->name = string("rs");
        if (parallel) step->mode = 1;
        Node* n = new Node;
        n->addResourceReq(string("Scratch"), 5);
        auto add_task = [&](int32_t type) {
            Task* t = new Task;
            t->taskType = type;
            t->addResourceReq(string("ConsumableCpus"), 1);
            ContextList<Task>::cursor_t tc = nullptr;
            n->tasks.insert_last(t, tc);
        };
        if (parallel) add_task(Task::TASK_MASTER);
        add_task(Task::TASK_ORDINARY);
        ContextList<Node>::cursor_t nc = nullptr;
        step->nodes.insert_last(n, nc);
    }
    ~ResourceStep() { step->rel_ref(nullptr); }
    Node* node() { return step->nodes.list().get_head()->elem; }
    // "name=value ..." of a requirement list.
    static std::string text(ContextList<QwResourceReq>& list) {
        std::string out;
        for (UiLink<QwResourceReq>* q = list.list().get_head(); q; q = q->next)
            out += (out.empty() ? "" : " ") + std::string(q->elem->name.chars()) + "=" + std::to_string(q->elem->value);
        return out;
    }
    // The requirements of each task, "|" between tasks.
    std::string tasks() {
        std::string out;
        for (UiLink<Task>* t = node()->tasks.list().get_head(); t; t = t->next)
            out += (out.empty() ? "" : "|") + text(t->elem->resourceReqs.view());
        return out;
    }
    cmStep* step;
};

}  // namespace

TEST(ModifyResources, AcceptedAndRefusedValues) {
    QwCluster cluster;
    cluster.floating_resource_names.insert(string("Licenses"));
    QwCluster* saved = QwConfig::this_cluster;
    QwConfig::this_cluster = &cluster;
    const int kTasks = QW_MODIFY_RESOURCES, kNode = QW_MODIFY_NODE_RESOURCES;
    struct Case {
        const char* what;
        int kind;
        bool parallel;
        const char* value;
        int ok;
        const char* tasks;  // afterwards
        const char* node;
        const char* says;  // in the refusal text, or in the log
    } const cases[] = {
        {"tasks take the list", kTasks, false, "ConsumableCpus(2) ConsumableMemory(512 mb)", 1,
         "ConsumableCpus=2 ConsumableMemory=536870912", "Scratch=5", nullptr},
        {"an empty text empties the tasks", kTasks, false, "", 1, "", "Scratch=5", nullptr},
        {"a name twice: the first counts", kTasks, false, "ConsumableCpus(2) consumablecpus(4)", 1, "ConsumableCpus=2",
         "Scratch=5", "is specified more than once. Accepting only the first specification."},
        {"beyond INT64_MAX", kTasks, false, "Big(99999999999999999999)", 1, "Big=9223372036854775807", "Scratch=5",
         "is greater than INT64_MAX. It is set to: 9223372036854775807."},
        {"the master task of a parallel step stays", kTasks, true, "ConsumableCpus(3)", 1,
         "ConsumableCpus=1|ConsumableCpus=3", "Scratch=5", nullptr},
        {"not a list", kTasks, false, "ConsumableCpus 2", 0, "ConsumableCpus=1", "Scratch=5",
         "qwmodify: 2512-355 The string \"ConsumableCpus 2\" associated with the \"resources\" keyword does not "
         "contain valid consumable resources information.\n"},
        {"a bad name", kTasks, false, "ConsumableCpus(2) 9lives(1)", 0, "ConsumableCpus=1", "Scratch=5",
         "qwmodify: The string \"9lives\" is not a valid consumable resource name. Ignoring this resource.\n"},
        {"a bad amount", kTasks, false, "ConsumableCpus(two)", 0, "ConsumableCpus=1", "Scratch=5",
         "qwmodify: The value associated with consumable resource \"ConsumableCpus\" is not valid.\n"},
        {"a name the node asks for", kTasks, false, "scratch(1)", 0, "ConsumableCpus=1", "Scratch=5",
         "qwmodify: 2512-590 Syntax error: The consumable resource \"scratch\" is specified by both the "
         "\"resources\" and \"node_resources\" statements.\n"},
        {"the node takes the list", kNode, false, "Scratch(10 gb) Tape(1)", 1, "ConsumableCpus=1",
         "Scratch=10737418240 Tape=1", nullptr},
        {"an empty text empties the node", kNode, false, "", 1, "ConsumableCpus=1", "", nullptr},
        {"a floating resource per node", kNode, false, "licenses(1)", 0, "ConsumableCpus=1", "Scratch=5",
         "qwmodify: 2512-589 Syntax error: The floating resource \"licenses\" cannot be specified using the "
         "\"node_resources\" keyword.\n"},
        {"a name the tasks ask for", kNode, false, "Tape(1) consumablecpus(1)", 0, "ConsumableCpus=1", "Scratch=5",
         "2512-590 Syntax error: The consumable resource \"consumablecpus\" is specified by both"},
        {"a parallel step's non-master task is tested", kNode, true, "ConsumableCpus(1)", 0,
         "ConsumableCpus=1|ConsumableCpus=1", "Scratch=5", "2512-590"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResourceStep rs(c.parallel);
        QwModifyParms parms(0);
        parms.setQwModifyParms(c.kind, 0, c.value, "rs.1.0");
        QwStream stream;
        ModifyJobInboundTransaction t(stream, nullptr);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(t.modify_resources(rs.step, parms), c.ok);
        EXPECT_EQ(rs.tasks(), c.tasks);
        EXPECT_EQ(ResourceStep::text(rs.node()->resourceReqs()), c.node);
        EXPECT_EQ(rs.step->recreate_step_vector, c.ok);
        if (c.ok) {
            EXPECT_EQ(t.acks.size(), 0);
            if (c.says) {
                EXPECT_TRUE(log.contains(c.says)) << log.text();
            }
        } else {
            ASSERT_EQ(t.acks.size(), 1);
            EXPECT_EQ(t.acks[0], -28);
            ASSERT_EQ(t.error_messages.size(), 1);
            EXPECT_NE(std::string(t.error_messages[0].chars()).find(c.says), std::string::npos)
                << t.error_messages[0].chars();
        }
    }
    QwConfig::this_cluster = saved;
}

// The consumable kinds of the modify request set one requirement of every
// task (ConsumableMemory given in megabytes); a parallel step's master task
// keeps going without one it lacks.  A node that asks for the resource
// itself refuses the change with -28, and no task of any node is changed.
TEST(ModifyConsumables, TasksTakeTheValueUnlessANodeAsksForIt) {
    const int kCpus = QW_MODIFY_CONSUMABLE_CPUS, kMemory = QW_MODIFY_CONSUMABLE_MEMORY;
    struct Case {
        const char* what;
        int kind;
        bool parallel;
        long long value;
        const char* second_node;  // a further node's own requirement, or none
        int ok;
        const char* tasks;  // of the first node, afterwards
        const char* says;   // in the refusal text
    } const cases[] = {
        {"cpus replace the tasks' value", kCpus, false, 4, nullptr, 1, "ConsumableCpus=4", nullptr},
        {"cpus of -1 keep their sign", kCpus, false, -1, nullptr, 1, "ConsumableCpus=-1", nullptr},
        {"memory is added in bytes", kMemory, false, 512, nullptr, 1, "ConsumableCpus=1 ConsumableMemory=536870912",
         nullptr},
        {"the master task has it: it changes too", kCpus, true, 3, nullptr, 1, "ConsumableCpus=3|ConsumableCpus=3",
         nullptr},
        {"the master task lacks it: it stays without", kMemory, true, 1, nullptr, 1,
         "ConsumableCpus=1|ConsumableCpus=1 ConsumableMemory=1048576", nullptr},
        {"another node asks for the memory itself", kMemory, false, 512, "ConsumableMemory", 0, "ConsumableCpus=1",
         "qwmodify: 2512-590 Syntax error: The consumable resource \"ConsumableMemory\" is specified by both the "
         "\"resources\" and \"node_resources\" statements.\n"},
        {"the node's name in another case", kCpus, false, 2, "consumablecpus", 0, "ConsumableCpus=1",
         "The consumable resource \"consumablecpus\" is specified by both"},
        {"another resource of the node does not matter", kCpus, false, 2, "Scratch", 1, "ConsumableCpus=2", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResourceStep rs(c.parallel);
        if (c.second_node) {
            Node* n = new Node;
            n->addResourceReq(string(c.second_node), 1);
            Task* t = new Task;
            t->addResourceReq(string("ConsumableCpus"), 1);
            ContextList<Task>::cursor_t tc = nullptr;
            n->tasks.insert_last(t, tc);
            ContextList<Node>::cursor_t nc = nullptr;
            rs.step->nodes.insert_last(n, nc);
        }
        QwModifyParms parms(0);
        parms.setQwModifyParms(c.kind, c.value, "", "rs.1.0");
        QwStream stream;
        ModifyJobInboundTransaction t(stream, nullptr);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(t.modify_consumable(rs.step, parms), c.ok);
        EXPECT_EQ(rs.tasks(), c.tasks);
        EXPECT_EQ(rs.step->recreate_step_vector, c.ok);
        if (c.ok) {
            EXPECT_EQ(t.acks.size(), 0);
            continue;
        }
        ASSERT_EQ(t.acks.size(), 1);
        EXPECT_EQ(t.acks[0], -28);
        EXPECT_EQ(std::string(t.stepids[0].chars()), "rs.1.0");
        ASSERT_EQ(t.error_messages.size(), 1);
        EXPECT_NE(std::string(t.error_messages[0].chars()).find(c.says), std::string::npos)
            << t.error_messages[0].chars();
        EXPECT_TRUE(log.contains(c.says)) << log.text();
        // The second node's task is untouched as well.
        Task* other = rs.step->nodes.list().get_head()->next->elem->tasks.list().get_head()->elem;
        EXPECT_EQ(ResourceStep::text(other->resourceReqs.view()), "ConsumableCpus=1");
    }
}
