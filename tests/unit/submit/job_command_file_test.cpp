/*
 * Runs the job command file parser on short texts held in memory and checks the job, steps, nodes
 * and tasks it builds, or the message it gives when it refuses. Most tests are tables whose rows
 * hold directive lines and either expected field values or a fragment of the message. The class
 * limit tests load an admin configuration first, because the parser bounds a step's limits by
 * those of its class. Other tests cover reading the file from disk, writing out copied environment
 * variables, the keyword documentation and the time large files take.
 */
#include "submit/JobCommandFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../config/config_test_util.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"

namespace {

// Result of one parse: job is null when the text was refused, and error then says why. It holds
// one reference to the job and drops it when it goes out of scope, so the step pointers the tests
// take are used within that scope. Pass it by reference; a copy would drop the same reference a
// second time.
struct Parsed {
    Job* job = nullptr;
    std::string error;
    ~Parsed() {
        if (job) job->rel_ref("test");
    }
    std::vector<Step*> steps() const {
        std::vector<Step*> out;
        // A null cursor starts the walk, and next returns null after the last step. The vector
        // keeps the list's order, so index 0 belongs to the first queue line.
        UiLink<JobStep>* cur = nullptr;
        while (JobStep* js = job->steps().list().next(cur)) out.push_back(dynamic_cast<Step*>(js));
        return out;
    }
};

void parse(const std::string& text, Parsed& p) {
    JobCommandFileOptions o;
    // Becomes the prefix of the refusal messages, which is why the tables expect "job.cmd: line
    // ...".
    o.file_name = "job.cmd";
    // Serves as the default initial directory and as the base that a relative initialdir is
    // resolved against.
    o.initial_dir = "/home/alice";
    p.job = parse_job_command_file(text, o, p.error);
}

Node* first_node(Step* s) {
    ContextList<Node>::cursor_t c = nullptr;
    return s->nodes.list().next(c);
}

// Needs a step that has a node, because the result of first_node is used without a check.
Task* first_task(Step* s) {
    ContextList<Task>::cursor_t c = nullptr;
    return first_node(s)->tasks.list().next(c);
}

}  // namespace

TEST(JobCommandFile, DefaultsFillEveryRecordOfAOneStepJob) {
    Parsed p;
    // A single queue line is enough to make a job. The shell lines around it are left alone, and
    // the executable stays empty.
    parse("#!/bin/sh\n# @ queue\necho hi\n", p);
    ASSERT_NE(p.job, nullptr) << p.error;
    ASSERT_EQ(p.steps().size(), 1u);
    Step* s = p.steps()[0];
    StepVars* v = s->stepVars();
    // An unnamed step gets a number as its name, 0 for the first.
    EXPECT_STREQ(s->name.chars(), "0");
    // Mode 0 is a serial step. Other tests here see 1 for parallel and MPICH and 4 for vexmesh.
    EXPECT_EQ(s->mode, 0);
    EXPECT_STREQ(v->jobClass.chars(), "No_Class");
    EXPECT_STREQ(v->group.chars(), "No_Group");
    EXPECT_STREQ(v->inputFile.chars(), "/dev/null");
    EXPECT_STREQ(v->initialDir.chars(), "/home/alice");
    EXPECT_EQ(v->userPriority, 50);
    EXPECT_EQ(v->hold, StepVars::NO_HOLD);
    EXPECT_EQ(v->wallClockLimit.hard, QW_LIMIT_NOT_SPECIFIED);
    Node* n = first_node(s);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->min_instances, 1);
    EXPECT_EQ(n->max_instances, 1);
    Task* t = first_task(s);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->instances, 1);
    EXPECT_STREQ(t->executable.chars(), "");
}

TEST(JobCommandFile, KeywordsReachTheirFieldsAndCarryOverToLaterSteps) {
    Parsed p;
    // The Executable line shows that the blank after # may be left out and that the case of a
    // keyword does not matter. The keywords before the first queue line describe the first step
    // and stay in force for the second unless it restates them.
    parse("# @ job_name = nightly\n"
          "#@Executable = /bin/prog\n"
          "# @ arguments = -a  -b\n"
          "# @ class = long\n"
          "# @ group = physics\n"
          "# @ job_type = parallel\n"
          "# @ node = 2,4\n"
          "# @ tasks_per_node = 8\n"
          "# @ requirements = (Memory >= 1024)\n"
          "# @ resources = ConsumableCpus(2) ConsumableMemory(512 mb)\n"
          "# @ node_resources = Scratch(2 gb) Tape(1)\n"
          "# @ wall_clock_limit = 1:00:00,30:00\n"
          "# @ data_limit = 2gb\n"
          "# @ hold = user\n"
          "# @ user_priority = 70\n"
          "# @ environment = A=1; B = two\n"
          "# @ notification = error\n"
          "# @ step_name = first\n"
          "# @ queue\n"
          "# @ step_name = second\n"
          "# @ dependency = (first == 0)\n"
          "# @ class = short\n"
          "# @ queue\n",
          p);
    ASSERT_NE(p.job, nullptr) << p.error;
    EXPECT_STREQ(p.job->jobName.chars(), "nightly");
    const std::vector<Step*> steps = p.steps();
    ASSERT_EQ(steps.size(), 2u);
    Step* a = steps[0];
    StepVars* v = a->stepVars();
    EXPECT_STREQ(a->name.chars(), "first");
    EXPECT_EQ(a->mode, 1);
    EXPECT_STREQ(v->jobClass.chars(), "long");
    EXPECT_STREQ(v->group.chars(), "physics");
    // The form is hard,soft: 1:00:00 is 3600 seconds and 30:00 is 1800.
    EXPECT_EQ(v->wallClockLimit.hard, 3600);
    EXPECT_EQ(v->wallClockLimit.soft, 1800);
    EXPECT_EQ(v->dataLimit.hard, 2LL << 30);
    EXPECT_EQ(v->hold, StepVars::USER_HOLD);
    EXPECT_NE(a->_flags & 0x10, 0);
    EXPECT_EQ(v->userPriority, 70);
    EXPECT_EQ(v->notification, StepVars::NOTIFY_ERROR);
    ASSERT_NE(v->envRef.envStrings, nullptr);
    ASSERT_EQ(v->envRef.envStrings->size(), 2);
    // The item was written "B = two"; the blanks around the equals sign are dropped, so the stored
    // string has the NAME=value form.
    EXPECT_STREQ((*v->envRef.envStrings)[1].chars(), "B=two");
    Node* n = first_node(a);
    // "node = 2,4" gives the least and the most machines.
    EXPECT_EQ(n->min_instances, 2);
    EXPECT_EQ(n->max_instances, 4);
    EXPECT_STREQ(n->requirements.chars(), "(Memory >= 1024)");
    ASSERT_EQ(n->resourceReqsView().count(), 2);
    ASSERT_NE(n->getResourceReq(string("Scratch")), nullptr);
    EXPECT_EQ(n->getResourceReq(string("Scratch"))->value, 2LL << 30);
    EXPECT_EQ(n->getResourceReq(string("Tape"))->value, 1);
    // The resources statement goes to the task and node_resources to the node, so each holds two
    // entries of its own and neither list contains the other's.
    EXPECT_EQ(first_task(a)->resourceReqs.count(), 2);
    Task* t = first_task(a);
    // This is the number of tasks on one machine, taken from tasks_per_node, and not a total over
    // the nodes.
    EXPECT_EQ(t->instances, 8);
    EXPECT_STREQ(t->executable.chars(), "/bin/prog");
    // Blanks inside the arguments are kept as written, here two between -a and -b.
    EXPECT_STREQ(t->execArgs.chars(), "-a  -b");
    ASSERT_NE(t->getResourceReq(string("ConsumableMemory")), nullptr);
    // Units are powers of two: 512 mb is 512 * 2^20 bytes.
    EXPECT_EQ(t->getResourceReq(string("ConsumableMemory"))->value, 512LL << 20);
    EXPECT_EQ(t->getResourceReq(string("ConsumableCpus"))->value, 2);
    // The dependency line comes after the first queue line, so it must not reach back to the step
    // already built.
    EXPECT_STREQ(a->dependency.chars(), "");

    // The second step keeps what the first said, except its own keywords.
    Step* b = steps[1];
    EXPECT_STREQ(b->name.chars(), "second");
    EXPECT_STREQ(b->dependency.chars(), "(first == 0)");
    EXPECT_NE(b->_flags & 0x40000000, 0);
    EXPECT_STREQ(b->stepVars()->jobClass.chars(), "short");
    EXPECT_STREQ(b->stepVars()->group.chars(), "physics");
    EXPECT_EQ(b->stepVars()->wallClockLimit.hard, 3600);
    EXPECT_STREQ(first_task(b)->executable.chars(), "/bin/prog");
    // node_resources carries over as well: the second step's node has the same two entries without
    // a statement of its own.
    EXPECT_EQ(first_node(b)->resourceReqsView().count(), 2);
}

// A torus step's keywords reach its torus request; a later torus step keeps
// them, a later step of another job type does not take them; the refusals
// name the line.
TEST(JobCommandFile, TorusKeywordsMakeATorusRequest) {
    Parsed p;
    parse("# @ job_type = vexmesh\n"
          "# @ vx_shape = 1X2x4\n"
          "# @ vx_connection = Prefer_Torus\n"
          "# @ vx_node_mode = vn\n"
          "# @ vx_rotate = false\n"
          "# @ vx_requirements = (Memory >= 512)\n"
          "# @ queue\n"
          "# @ vx_size = 32\n"
          "# @ vx_partition = P1\n"
          "# @ queue\n"
          "# @ job_type = serial\n"
          "# @ queue\n",
          p);
    ASSERT_NE(p.job, nullptr) << p.error;
    const std::vector<Step*> steps = p.steps();
    ASSERT_EQ(steps.size(), 3u);
    StepVars* a = steps[0]->stepVars();
    EXPECT_EQ(steps[0]->mode, 4);
    // The step gave a shape and no size, and the parser does not work out a size from the shape.
    EXPECT_EQ(a->vxSize, 0);
    // The x between the dimensions may be in either case, as in 1X2x4.
    EXPECT_EQ(a->vxShape.x, 1);
    EXPECT_EQ(a->vxShape.y, 2);
    EXPECT_EQ(a->vxShape.z, 4);
    EXPECT_EQ(a->vxConnection, 3);
    EXPECT_EQ(a->vxNodeMode, 1);
    // vx_rotate = false clears a flag that is set by default, so the test looks for its absence.
    EXPECT_EQ(a->flags & StepVars::vx_rotate, 0);
    EXPECT_STREQ(a->vxRequirements.chars(), "(Memory >= 512)");
    StepVars* b = steps[1]->stepVars();
    // The second step adds a size and a partition but keeps the shape from the first. The three
    // ways of asking do not cancel each other, so all can be set on one step.
    EXPECT_EQ(b->vxSize, 32);
    EXPECT_EQ(b->vxShape.x, 1);
    EXPECT_STREQ(b->vxPartition.chars(), "P1");
    StepVars* c = steps[2]->stepVars();
    EXPECT_EQ(steps[2]->mode, 0);
    // Torus values still in force from earlier lines are not applied to a serial step. Its fields
    // show the defaults, and the rotate flag is set again even though the first step turned it
    // off.
    EXPECT_EQ(c->vxSize, 0);
    EXPECT_EQ(c->vxShape.x, 0);
    EXPECT_STREQ(c->vxPartition.chars(), "");
    EXPECT_NE(c->flags & StepVars::vx_rotate, 0);

    // A torus step's defaults: mesh, CO, rotation allowed.
    Parsed d;
    parse("# @ job_type = VEXMESH\n# @ vx_size = 1024\n# @ queue\n", d);
    ASSERT_NE(d.job, nullptr) << d.error;
    EXPECT_EQ(d.steps()[0]->stepVars()->vxConnection, 0);
    EXPECT_EQ(d.steps()[0]->stepVars()->vxNodeMode, 0);
    EXPECT_NE(d.steps()[0]->stepVars()->flags & StepVars::vx_rotate, 0);

    const struct {
        const char* text;
        const char* message;
    } refused[] = {
        {"# @ class = a\n# @ vx_size = 64\n# @ queue\n", "line 2: torus keywords (vx_...) need"},
        {"# @ job_type = vexmesh\n# @ vx_size = 64\n# @ queue\n# @ job_type = parallel\n# @ vx_rotate = true\n"
         "# @ queue\n",
         "line 5: torus keywords"},
        {"# @ job_type = vexmesh\n# @ vx_connection = torus\n# @ queue\n",
         "line 3: a job_type = vexmesh step needs vx_size, vx_shape or vx_partition"},
        {"# @ job_type = vexmesh\n# @ vx_size = 0\n# @ queue\n", "line 2: vx_size:"},
        {"# @ job_type = vexmesh\n# @ vx_shape = 1x0x1\n# @ queue\n", "line 2: vx_shape:"},
        {"# @ job_type = vexmesh\n# @ vx_shape = 1x1x1x1\n# @ queue\n", "line 2: vx_shape:"},
        {"# @ job_type = vexmesh\n# @ vx_connection = ring\n# @ queue\n", "line 2: vx_connection:"},
        {"# @ job_type = vexmesh\n# @ vx_node_mode = smp\n# @ queue\n", "line 2: vx_node_mode:"},
        {"# @ job_type = vexmesh\n# @ vx_rotate = maybe\n# @ queue\n", "line 2: vx_rotate:"},
        {"# @ job_type = vexmesh\n# @ vx_partition = a b\n# @ queue\n", "line 2: vx_partition:"},
        {"# @ job_type = vexmesh\n# @ vx_requirements = (Memory >\n# @ queue\n", "line 2: vx_requirements:"},
        {"# @ job_type = torus\n# @ queue\n", "line 1: job_type:"},
    };
    for (const auto& c : refused) {
        Parsed r;
        parse(c.text, r);
        EXPECT_EQ(r.job, nullptr) << c.text;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << "text: " << c.text << "\nerror: " << r.error;
    }
}

TEST(JobCommandFile, ValueFormsAreReadAsDocumented) {
    // Limits: time forms and units, unlimited.
    const struct {
        const char* value;
        // In the order of the statement. A single value sets both, so "90" expects 90 and 90.
        long long hard, soft;
    } limits[] = {
        {"90", 90, 90}, {"2:30", 150, 150}, {"1:00:00,10", 3600, 10}, {"unlimited", QW_WALL_CLOCK_UNLIMITED,
                                                                       QW_WALL_CLOCK_UNLIMITED},
    };
    // Colons separate hours, minutes and seconds counted from the right: 2:30 is 2 * 60 + 30 =
    // 150. In "1:00:00,10" the soft part uses the plain form, so the two parts need not be written
    // alike.
    for (const auto& c : limits) {
        Parsed p;
        parse(std::string("# @ cpu_limit = ") + c.value + "\n# @ queue\n", p);
        ASSERT_NE(p.job, nullptr) << c.value << ": " << p.error;
        EXPECT_EQ(p.steps()[0]->stepVars()->cpuLimit.hard, c.hard) << c.value;
        EXPECT_EQ(p.steps()[0]->stepVars()->cpuLimit.soft, c.soft) << c.value;
    }
    const struct {
        const char* value;
        long long bytes;
    } sizes[] = {{"100", 100}, {"4kb", 4096}, {"3 MB", 3LL << 20}, {"1tb", 1LL << 40}};
    // A bare number is in bytes and the units step by 1024, so 4kb is 4096. The unit may be in
    // capitals and stand apart from its number, as in "3 MB".
    for (const auto& c : sizes) {
        Parsed p;
        parse(std::string("# @ stack_limit = ") + c.value + "\n# @ queue\n", p);
        ASSERT_NE(p.job, nullptr) << c.value << ": " << p.error;
        EXPECT_EQ(p.steps()[0]->stepVars()->stackLimit.hard, c.bytes) << c.value;
    }
    Parsed d;
    parse("# @ startdate = 2030-01-02 03:04\n# @ queue\n", d);
    ASSERT_NE(d.job, nullptr) << d.error;
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so 130 and 0 mean January 2030.
    tm.tm_year = 130;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    // Lets mktime work out whether daylight saving applies. The expected value is therefore local
    // time on the machine running the test, and no fixed number could replace it.
    tm.tm_isdst = -1;
    EXPECT_EQ(d.steps()[0]->stepVars()->startdate, static_cast<int32_t>(std::mktime(&tm)));
}

TEST(JobCommandFile, RefusalsNameTheLineAndTheFault) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"# @ colour = blue\n# @ queue\n", "job.cmd: line 1: unknown keyword \"colour\""},
        {"#!/bin/sh\n# @ node = 0\n# @ queue\n", "job.cmd: line 2: node:"},
        {"# @ node = 4,2\n# @ queue\n", "job.cmd: line 1: node: the most nodes are fewer than the least"},
        {"# @ class\n# @ queue\n", "job.cmd: line 1: \"class\" needs \"= value\""},
        {"# @ queue = now\n", "job.cmd: line 1: queue takes no value"},
        {"# @ class = small\n# @ queue 5\n", "job.cmd: line 2: queue takes no count"},
        {"# @ wall_clock_limit = 10,20\n# @ queue\n", "job.cmd: line 1: wall_clock_limit: the soft limit is above"},
        {"# @ cpu_limit = 1:2:3:4\n# @ queue\n", "line 1: cpu_limit: \"1:2:3:4\" is not a limit"},
        {"# @ data_limit = 5 parsecs\n# @ queue\n", "line 1: data_limit:"},
        {"# @ user_priority = 101\n# @ queue\n", "line 1: user_priority:"},
        {"# @ hold = maybe\n# @ queue\n", "line 1: hold:"},
        {"# @ requirements = (Memory >=\n# @ queue\n", "line 1: requirements: \"(Memory >=\" is not a valid"},
        {"# @ environment = 1X=2\n# @ queue\n", "line 1: environment:"},
        {"# @ resources = ConsumableCpus(lots)\n# @ queue\n", "line 1: resources:"},
        {"# @ node_resources = Scratch\n# @ queue\n", "line 1: node_resources:"},
        {"# @ resources = ConsumableCpus(1) Scratch(2)\n# @ node_resources = scratch(1)\n# @ queue\n",
         "line 2: node_resources: The consumable resource \"scratch\" is specified by both the \"resources\" and "
         "\"node_resources\" statements."},
        {"# @ node_resources = Scratch(1)\n# @ resources = SCRATCH(2)\n# @ queue\n",
         "line 2: resources: The consumable resource \"Scratch\" is specified by both"},
        {"# @ startdate = 2030-02-30 10:00\n# @ queue\n", "line 1: startdate:"},
        {"# @ task_geometry = {(0,1)(2,\n# @ queue\n", "line 1: task_geometry:"},
        {"# @ class = a b\n# @ queue\n", "line 1: class: \"a b\" is not a name"},
        {"# @\n# @ queue\n", "line 1: a keyword is missing"},
        {"echo no directives\n", "job.cmd: no \"# @ queue\" line"},
        {"# @ class = long\n", "job.cmd: no \"# @ queue\" line"},
        {"# @ queue\n# @ class = long\n", "job.cmd: line 2: keywords after the last \"# @ queue\""},
        {"# @ step_name = a\n# @ queue\n# @ step_name = a\n# @ queue\n", "two steps are named \"a\""},
        {"# @ network.MPI = ib0, fast\n# @ queue\n", "line 1: network.mpi: \"fast\" is not shared"},
        {"# @ network.MPI = ib0, instances=0\n# @ queue\n", "line 1: network.mpi: \"instances=0\""},
        {"# @ network.MPI = ib0, us, rcxtblocks=-1\n# @ queue\n", "line 1: network.mpi: \"rcxtblocks=-1\""},
        {"# @ network.MPI = ib0, us, rcxtblocks\n# @ queue\n", "line 1: network.mpi: \"rcxtblocks\""},
        {"# @ network.MPI = ib0, us, rcxtblocksx=2\n# @ queue\n", "line 1: network.mpi: \"rcxtblocksx=2\""},
        {"# @ network.RDMX = , us\n# @ queue\n", "line 1: network.rdmx: an adapter name"},
        {"# @ network.TCP = eth0\n# @ queue\n", "line 1: unknown keyword \"network.tcp\""},
    };
    // Rows are matched as fragments, so some leave out the "job.cmd: " prefix or the end of the
    // message. In the two rows where a resource is in both statements, the later statement is the
    // one refused, names are compared without regard to case, and the message quotes the spelling
    // used in node_resources.
    for (const auto& c : cases) {
        Parsed p;
        parse(c.text, p);
        EXPECT_EQ(p.job, nullptr) << c.text;
        EXPECT_NE(p.error.find(c.message), std::string::npos) << "text: " << c.text << "\nerror: " << p.error;
    }
    // A NUL byte: the file is not text.
    Parsed nul;
    // The explicit length of 15 takes the characters after the NUL into the string; without it the
    // text would end at "ab" and contain nothing to refuse.
    parse(std::string("# @ queue\nab\0c\n", 15), nul);
    EXPECT_EQ(nul.job, nullptr);
    EXPECT_NE(nul.error.find("line 2: the file holds a NUL byte"), std::string::npos) << nul.error;
}

// A step's tasks are what each of its machines is charged with: total_tasks
// shared out over the least machines (rounded up), else tasks_per_node; a
// share or a tasks_per_node above what one machine runs is refused.
TEST(JobCommandFile, TaskCountsAreEachMachinesShareAndBounded) {
    const struct {
        const char* lines;
        // Tasks on one machine, not in the whole step.
        int instances;        // of the first node's task; -1 refused
        const char* refusal;  // with -1
    } cases[] = {
        {"", 1, ""},
        {"# @ tasks_per_node = 3\n", 3, ""},
        {"# @ total_tasks = 17\n", 17, ""},
        {"# @ node = 2\n# @ total_tasks = 5\n", 3, ""},
        {"# @ node = 4,8\n# @ total_tasks = 16384\n", 4096, ""},
        {"# @ blocking = 2\n# @ total_tasks = 8\n", 1, ""},
        {"# @ tasks_per_node = 4097\n", -1, "line 2: tasks_per_node: a machine runs at most 4096 tasks of a step"},
        {"# @ total_tasks = 2147483647\n", -1,
         "total_tasks: 2147483647 tasks over 1 machine(s) are more than 4096 on one machine"},
        {"# @ node = 3\n# @ total_tasks = 12289\n", -1,
         "total_tasks: 12289 tasks over 3 machine(s) are more than 4096 on one machine"},
    };
    // 5 tasks over 2 machines is 2.5, rounded up to 3. With "node = 4,8" the least number counts:
    // 16384 / 4 = 4096, which is just allowed. 12289 over 3 is one task more than 3 * 4096, so the
    // share rounds up to 4097 and is refused. In the blocking row each task is a node instance of
    // its own, hence 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        Parsed p;
        parse(std::string("# @ job_type = parallel\n") + c.lines + "# @ queue\n", p);
        if (c.instances < 0) {
            EXPECT_EQ(p.job, nullptr);
            EXPECT_NE(p.error.find(c.refusal), std::string::npos) << p.error;
            continue;
        }
        ASSERT_NE(p.job, nullptr) << p.error;
        EXPECT_EQ(first_task(p.steps()[0])->instances, c.instances);
    }
}

// Network statements become the step's adapter requirements, one per
// protocol (a later statement for a protocol replaces the earlier one), and
// carry over to later steps like the other keywords.
TEST(JobCommandFile, NetworkStatementsBecomeAdapterRequirements) {
    Parsed p;
    parse("# @ network.MPI = sn_single, not_shared, US, high\n"
          "# @ network.RDMX = eth0\n"
          "# @ queue\n"
          "# @ network.mpi = ib0,instances = 2 ,ip\n"
          "# @ network.MPI_RDMX = infiniband, low\n"
          "# @ queue\n"
          "# @ network.MPI = ib0, us, RcxtBlocks = 16, instances=2\n"
          "# @ queue\n",
          p);
    ASSERT_NE(p.job, nullptr) << p.error;
    const std::vector<Step*> steps = p.steps();
    ASSERT_EQ(steps.size(), 3u);
    struct Want {
        const char* name;
        const char* comm;
        // A statement that does not mention them gets shared use, IP, the average level, 1
        // instance and 0 rcxt blocks.
        int sharing, subsystem, level, instances, rcxt_blocks;
    };
    // A repeated protocol keeps its place in the list but is replaced as a whole. The second
    // step's network.mpi stays first, yet nothing of the earlier not_shared, US or high survives;
    // they return to the defaults. MPI_RDMX is a protocol of its own, so it is added after RDMX
    // and replaces neither part of its name. The protocol is matched in either case and reported
    // in capitals.
    const std::vector<std::vector<Want>> want = {
        {{"sn_single", "MPI", AdapterReq::NOT_SHARED, AdapterReq::US, AdapterReq::HIGH, 1, 0},
         {"eth0", "RDMX", AdapterReq::SHARED, AdapterReq::IP, AdapterReq::AVERAGE, 1, 0}},
        {{"ib0", "MPI", AdapterReq::SHARED, AdapterReq::IP, AdapterReq::AVERAGE, 2, 0},
         {"eth0", "RDMX", AdapterReq::SHARED, AdapterReq::IP, AdapterReq::AVERAGE, 1, 0},
         {"infiniband", "MPI_RDMX", AdapterReq::SHARED, AdapterReq::IP, AdapterReq::LOW, 1, 0}},
        {{"ib0", "MPI", AdapterReq::SHARED, AdapterReq::US, AdapterReq::AVERAGE, 2, 16},
         {"eth0", "RDMX", AdapterReq::SHARED, AdapterReq::IP, AdapterReq::AVERAGE, 1, 0},
         {"infiniband", "MPI_RDMX", AdapterReq::SHARED, AdapterReq::IP, AdapterReq::LOW, 1, 0}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Stops the test on a wrong count, because the loop below indexes the requirements by the
        // positions in want.
        ASSERT_EQ(steps[i]->extrasView().adapter_reqs.size(), want[i].size());
        for (std::size_t k = 0; k < want[i].size(); ++k) {
            const AdapterReq& r = steps[i]->extras().adapter_reqs[k];
            const Want& w = want[i][k];
            EXPECT_EQ(std::string(r.name.chars()), w.name);
            EXPECT_EQ(std::string(r.comm.chars()), w.comm);
            EXPECT_EQ(r.sharing, w.sharing);
            EXPECT_EQ(r.subsystem, w.subsystem);
            EXPECT_EQ(r.comm_level, w.level);
            EXPECT_EQ(r.instances, w.instances);
            EXPECT_EQ(r.rcxt_blocks, w.rcxt_blocks);
        }
    }
}

TEST(JobCommandFile, ScriptLinesAndCommentsAreNotDirectives) {
    Parsed p;
    // A directive needs # as the first character that is not blank and @ next, with nothing but
    // blanks between them. The comment has words before its @ and the echo line starts with a
    // command, while the indented class line qualifies.
    parse("#!/bin/sh\n# a comment @ not a keyword\necho '# @ class = x'\n  # @ class = indented\n# @ queue\n", p);
    ASSERT_NE(p.job, nullptr) << p.error;
    EXPECT_STREQ(p.steps()[0]->stepVars()->jobClass.chars(), "indented");
}

TEST(JobCommandFile, UnreadableFilesAreRefusedWithTheirName) {
    std::string text, error;
    // The function returns 0 on failure and puts the path at the front of the message, so a user
    // can tell which file was meant.
    EXPECT_EQ(read_job_command_file("/nonexistent/job.cmd", text, error), 0);
    EXPECT_NE(error.find("/nonexistent/job.cmd: cannot open"), std::string::npos) << error;
    // A directory can be opened for reading, so the refusal has to come from checking the file's
    // type and not from a failed open.
    EXPECT_EQ(read_job_command_file("/tmp", text, error), 0);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // A FIFO no one writes to is refused at once, not waited on.
    char fifo_dir[] = "/tmp/qw_jcf_fifo_XXXXXX";
    ASSERT_NE(::mkdtemp(fifo_dir), nullptr);
    const std::string fifo = std::string(fifo_dir) + "/job.cmd";
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang the test at the next call.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_job_command_file(fifo.c_str(), text, error), 0);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    ::unlink(fifo.c_str());
    ::rmdir(fifo_dir);
    char path[] = "/tmp/qw_jcf_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // One byte above the maximum, so this also fails if the limit is compared one off in the
    // generous direction.
    const std::string big(static_cast<std::size_t>(kJobCommandFileMaxBytes) + 1, 'x');
    ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    ::close(fd);
    EXPECT_EQ(read_job_command_file(path, text, error), 0);
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    ::unlink(path);
}

TEST(JobCommandFile, TheDocumentationListsEveryKeywordWithItsDefault) {
    // QW_SOURCE_DIR is a string literal joined to the path at compile time, so the test finds the
    // document from whatever directory it is run in.
    std::ifstream in(QW_SOURCE_DIR "/docs/job-command-file.md");
    ASSERT_TRUE(in) << "docs/job-command-file.md is missing";
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string doc = ss.str();
    for (const JobCommandKeyword& k : job_command_keywords()) {
        // The row has to match character for character, backquotes and single blanks included.
        // Adding a keyword or changing its default text therefore means editing the document in
        // the same change.
        const std::string row = std::string("| `") + k.name + "` | " + k.default_text + " |";
        EXPECT_NE(doc.find(row), std::string::npos) << "no row \"" << row << "\"";
    }
}

// The class's wall-clock limits bound a step's: none asked, more asked, less
// asked, a class without a stanza of its own (the default one), and a class
// whose limit has no soft part.
class ClassLimitsTest : public ConfigTest {};

TEST_F(ClassLimitsTest, TheClassWallClockLimitBoundsTheSteps) {
    const std::string admin =
        "default: type = class\n\twall_clock_limit = 3600\n"
        "small: type = class\n\twall_clock_limit = 600, 540\n"
        "open: type = class\n\twall_clock_limit = -1\n";
    // Must come before the parse, which looks up the step's class in the configuration loaded
    // here.
    ASSERT_EQ(read_admin(admin), 1);
    struct Case {
        const char* keywords;
        int64_t hard, soft;
    } cases[] = {
        {"# @ class = small\n", 600, 540},
        {"# @ class = small\n# @ wall_clock_limit = 7200\n", 600, 540},
        {"# @ class = small\n# @ wall_clock_limit = 300\n", 300, 300},
        {"# @ class = small\n# @ wall_clock_limit = 580, 500\n", 580, 500},
        {"# @ class = small\n# @ wall_clock_limit = unlimited\n", 600, 540},
        {"# @ class = other\n", 3600, 3600},
        {"", 3600, 3600},
        {"# @ class = open\n# @ wall_clock_limit = 90000\n", 90000, 90000},
    };
    // Hard and soft are bounded separately. Under 600,540 a request of 300 stays 300,300 because
    // both parts are below, 580,500 stays too, and 7200 or unlimited comes down to 600,540.
    // "other" has no stanza and a step without a class is in No_Class, so both get 3600 from the
    // default stanza. The -1 of "open" sets no bound, which lets 90000 through.
    for (const Case& c : cases) {
        Parsed p;
        parse(std::string(c.keywords) + "# @ queue\n", p);
        ASSERT_NE(p.job, nullptr) << c.keywords << p.error;
        const QwLimit& l = p.steps()[0]->stepVars()->wallClockLimit;
        EXPECT_EQ(l.hard, c.hard) << c.keywords;
        EXPECT_EQ(l.soft, c.soft) << c.keywords;
        // This field also holds the bounded value: for the request of 7200 in class small it is
        // 600, not 7200.
        EXPECT_EQ(p.steps()[0]->stepVars()->originalWallClockLimit.hard, c.hard) << c.keywords;
    }
}

// The class's other limits bound a step's limits of the same names as the
// wall-clock limit does, each in its own unit; a limit the class leaves
// open keeps the step's.
TEST_F(ClassLimitsTest, TheClassProcessAndStepLimitsBoundTheSteps) {
    const std::string admin =
        "default: type = class\n"
        "capped: type = class\n\tcpu_limit = 120, 60\n\tdata_limit = 1048576\n\tnofile_limit = 64, 32\n"
        "\tjob_cpu_limit = 3600\n\tckpt_time_limit = 300, 200\n";
    ASSERT_EQ(read_admin(admin), 1);
    struct Case {
        const char* keywords;
        // Picks the field the row is about. The lambdas capture nothing, so they convert to this
        // plain function pointer, and they return a reference into the step's own variables.
        const QwLimit& (*limit)(const StepVars&);
        int64_t hard, soft;
    } cases[] = {
        {"# @ class = capped\n", [](const StepVars& v) -> const QwLimit& { return v.cpuLimit; }, 120, 60},
        {"# @ class = capped\n# @ cpu_limit = 90\n", [](const StepVars& v) -> const QwLimit& { return v.cpuLimit; }, 90, 60},
        {"# @ class = capped\n# @ cpu_limit = 30, 20\n", [](const StepVars& v) -> const QwLimit& { return v.cpuLimit; }, 30, 20},
        {"# @ class = capped\n# @ data_limit = 4mb\n", [](const StepVars& v) -> const QwLimit& { return v.dataLimit; }, 1048576, 1048576},
        {"# @ class = capped\n# @ data_limit = 512kb\n", [](const StepVars& v) -> const QwLimit& { return v.dataLimit; }, 524288, 524288},
        {"# @ class = capped\n# @ nofile_limit = unlimited\n", [](const StepVars& v) -> const QwLimit& { return v.nofileLimit; }, 64, 32},
        {"# @ class = capped\n", [](const StepVars& v) -> const QwLimit& { return v.stepCpuLimit; }, 3600, 3600},
        {"# @ class = capped\n# @ ckpt_time_limit = 250\n", [](const StepVars& v) -> const QwLimit& { return v.ckptTimeLimit; }, 250, 200},
        {"# @ class = capped\n# @ rss_limit = 1gb\n", [](const StepVars& v) -> const QwLimit& { return v.rssLimit; }, 1073741824, 1073741824},
        {"# @ class = other\n# @ cpu_limit = 500\n", [](const StepVars& v) -> const QwLimit& { return v.cpuLimit; }, 500, 500},
    };
    // "cpu_limit = 90" means 90,90; the class's 120,60 leaves the hard part and lowers the soft
    // one, giving 90,60. 4mb is cut to the class's 1048576 bytes, while 512kb, 524288 bytes, is
    // below it and stays. The class sets no rss_limit, so 1gb is kept. The class keyword
    // job_cpu_limit ends up in stepCpuLimit, and a step gets the class's value even when it asks
    // for nothing.
    for (const Case& c : cases) {
        Parsed p;
        parse(std::string(c.keywords) + "# @ queue\n", p);
        ASSERT_NE(p.job, nullptr) << c.keywords << p.error;
        StepVars* v = p.steps()[0]->stepVars();
        const QwLimit& l = c.limit(*v);
        EXPECT_EQ(l.hard, c.hard) << c.keywords;
        EXPECT_EQ(l.soft, c.soft) << c.keywords;
    }
}

// The parse takes time in proportion to the file: the largest files a
// submission may carry, of 100,000 queue lines or of one environment of
// 100,000 items, parse in well under the bound (a parse that goes over what
// it has built at each new step or item takes minutes on either).
TEST(JobCommandFile, LargeFilesParseInTimeProportionalToTheirSize) {
    constexpr int kItems = 100000;
    // 100,000 queue lines of 10 bytes come to about a million bytes, and each line makes a step
    // that inherits the executable.
    std::string queues = "# @ executable = /bin/true\n";
    for (int i = 0; i < kItems; ++i) queues += "# @ queue\n";
    std::string env = "# @ executable = /bin/true\n# @ environment = ";
    for (int i = 0; i < kItems; ++i) env += "V" + std::to_string(i) + "=1;";
    env += "\n# @ queue\n";
    // Both texts must stay within what a submission may carry; if the maximum were lowered below
    // them, the timing would be about files that are refused on reading.
    ASSERT_LE(queues.size(), static_cast<std::size_t>(kJobCommandFileMaxBytes));
    ASSERT_LE(env.size(), static_cast<std::size_t>(kJobCommandFileMaxBytes));

    // A steady clock does not jump when the system time is set. The two blocks below end before
    // the second reading, so releasing the job with its 100,000 steps is part of the measured
    // time.
    const auto start = std::chrono::steady_clock::now();
    {
        Parsed p;
        parse(queues, p);
        ASSERT_TRUE(p.job) << p.error;
        EXPECT_EQ(p.job->steps().count(), kItems);
    }
    {
        Parsed p;
        parse(env, p);
        ASSERT_TRUE(p.job) << p.error;
        const std::vector<Step*> steps = p.steps();
        ASSERT_EQ(steps.size(), 1u);
        const Vector<string>* list = steps[0]->stepVars()->envRef.envStrings;
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), kItems);
        // The last item is compared with its own number, which shows that the order was kept up to
        // the end of the list as well as the count.
        EXPECT_STREQ((*list)[kItems - 1].chars(), ("V" + std::to_string(kItems - 1) + "=1").c_str());
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 30) << "both parses together";
}

// The keywords of the keyword table beside the common ones: each accepted
// value reaches the field the daemons read, each refused one names the
// line, the keyword and why.
TEST(JobCommandFile, TheKeywordTablesKeywordsReachTheirFieldsOrSayWhyNot) {
    // Values such as YES, Master and AS_IS are accepted in any case. min_processors = 3 by itself
    // gives 3 and 3, because the most nodes may not stay below the least. Flags that a row expects
    // to be clear are tested too, so a keyword that always set its flag would fail.
    const struct {
        const char* lines;
        // Receives the job and its last step, and returns whether the row's keywords had their
        // effect.
        std::function<bool(Job*, Step*)> holds;
        const char* what;
    } accepted[] = {
        {"# @ env_copy = Master\n", [](Job*, Step* s) { return (s->stepVars()->flags & StepVars::envCopyMaster) != 0; },
         "env_copy master"},
        {"# @ env_copy = all\n", [](Job*, Step* s) { return (s->stepVars()->flags & StepVars::envCopyMaster) == 0; },
         "env_copy all"},
        {"# @ min_processors = 3\n",
         [](Job*, Step* s) { return first_node(s)->min_instances == 3 && first_node(s)->max_instances == 3; },
         "min_processors raises the most"},
        {"# @ min_processors = 2\n# @ max_processors = 5\n",
         [](Job*, Step* s) { return first_node(s)->min_instances == 2 && first_node(s)->max_instances == 5; },
         "min and max processors"},
        {"# @ restart_on_same_nodes = YES\n# @ restart_from_ckpt = yes\n# @ coschedule = yes\n",
         [](Job*, Step* s) {
             const int32_t want = StepVars::restart_on_same_nodes | StepVars::restart_from_ckpt | StepVars::coschedule;
             // All three bits have to be set; testing the masked value for non-zero would pass
             // with just one of them.
             return (s->stepVars()->flags & want) == want;
         },
         "restart and coschedule flags"},
        {"# @ coschedule = no \n", [](Job*, Step* s) { return (s->stepVars()->flags & StepVars::coschedule) == 0; },
         "the builder's coschedule line, blank and all"},
        {"# @ ckpt_execute_dir = /ckpt/bin\n",
         [](Job*, Step* s) {
             // The path comes with a mark of its source, and the row needs both, since a directory
             // given in the file must be recorded as FROM_JOB.
             return std::string(s->stepVars()->ckptExecuteDir.chars()) == "/ckpt/bin" &&
                    s->stepVars()->ckptExecDirSrc == StepVars::FROM_JOB;
         },
         "ckpt_execute_dir"},
        {"# @ large_page = M\n", [](Job*, Step* s) { return s->stepVars()->largePage == 2; }, "large_page M"},
        {"# @ large_page = yes\n", [](Job*, Step* s) { return s->stepVars()->largePage == 1; }, "large_page yes"},
        {"# @ large_page = N\n", [](Job*, Step* s) { return s->stepVars()->largePage == 0; }, "large_page N"},
        {"# @ bulkxfer = yes\n", [](Job*, Step* s) { return (s->_flags & 0x1000) != 0; }, "bulkxfer"},
        {"# @ smt = no\n", [](Job*, Step* s) { return s->stepVars()->smt == 0; }, "smt no"},
        {"# @ smt = AS_IS\n", [](Job*, Step* s) { return s->stepVars()->smt == 2; }, "smt as_is"},
        {"# @ rset = RSET_CONSUMABLE_CPUS\n",
         [](Job*, Step* s) { return s->extrasView().rsetType == RSET_CONSUMABLE_CPUS; }, "rset consumable cpus"},
        {"# @ rset = myset\n",
         [](Job*, Step* s) {
             // A name that is not one of the reserved rset words is taken as the user's own set
             // and stored as written.
             return s->extrasView().rsetType == RSET_USER_DEFINED && std::string(s->extrasView().rsetName.chars()) == "myset";
         },
         "a user-defined rset"},
        {"# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_sni_pref MCM_ACCUMULATE\n",
         [](Job*, Step* s) {
             // Options fall into memory, SNI and allocation groups, one field for each. No memory
             // option was given, so that field has to say MCM_NOT_GIVEN and not some default
             // choice.
             const Step::Extras& x = s->extrasView();
             return x.rsetType == RSET_MCM_AFFINITY && x.mcmMem == McmReq::MCM_NOT_GIVEN &&
                    x.mcmSni == McmReq::MCM_SNI_PREF && x.mcmAlloc == McmReq::MCM_ACCUMULATE;
         },
         "mcm options"},
        {"# @ cluster_list = c1 c2\n# @ cluster_input_file = /a/in, /b/in\n# @ cluster_output_file = /a/out /b/out\n",
         [](Job* j, Step*) {
             // The request belongs to the job, so the step is not used. The pointer is tested
             // first because the fields are read through it. The local and remote file may be
             // separated by a comma or a blank; both forms are stored as one string with a single
             // blank between the paths.
             const Job::ClusterRequest* c = j->clusterView();
             return c && std::string(c->list.chars()) == "c1 c2" && c->inputFiles.size() == 1 &&
                    std::string(c->inputFiles[0].chars()) == "/a/in /b/in" && c->outputFiles.size() == 1 &&
                    std::string(c->outputFiles[0].chars()) == "/a/out /b/out";
         },
         "the cluster keywords"},
        {"# @ number = 42\n# @ parallel_path = /opt/pvm:/usr/pvm\n",
         [](Job*, Step* s) {
             return s->stepVars()->extraNumber == 42 && std::string(s->stepVars()->extraText1.chars()) == "/opt/pvm:/usr/pvm";
         },
         "number and parallel_path"},
        {"# @ job_type = mpich\n",
         [](Job*, Step* s) { return s->mode == 1 && (s->stepVars()->flags & StepVars::mpichJob) != 0; }, "MPICH"},
        {"# @ job_type = MPICH\n# @ queue\n# @ job_type = parallel\n",
         [](Job*, Step* s) { return s->mode == 1 && (s->stepVars()->flags & StepVars::mpichJob) == 0; },
         "a later parallel step is not MPICH"},
        {"# @ job_type = parallel\n# @ checkpoint = yes\n# @ ckpt_vip = 10.9.0.7\n",
         [](Job*, Step* s) {
             // Three things are needed together: a parallel step, checkpoint = yes and the
             // address. The next two rows each take one away.
             return (s->stepVars()->flags & StepVars::ckptgridJob) != 0 &&
                    std::string(s->ckptView().ckptVip.chars()) == "10.9.0.7";
         },
         "a parallel checkpointing step with a master virtual address is a checkpoint-grid step"},
        {"# @ checkpoint = yes\n# @ ckpt_vip = 10.9.0.7\n",
         [](Job*, Step* s) {
             // The address is dropped without refusing the file: the parse succeeds, the flag
             // stays clear and the stored address is empty.
             return (s->stepVars()->flags & StepVars::ckptgridJob) == 0 && s->ckptView().ckptVip.empty();
         },
         "a serial step keeps no master virtual address"},
        {"# @ job_type = parallel\n# @ ckpt_vip = 10.9.0.7\n",
         [](Job*, Step* s) {
             return (s->stepVars()->flags & StepVars::ckptgridJob) == 0 && s->ckptView().ckptVip.empty();
         },
         "a step that does not checkpoint keeps none either"},
        {"# @ initialdir = runs/today\n",
         [](Job*, Step* s) { return std::string(s->stepVars()->initialDir.chars()) == "/home/alice/runs/today"; },
         "a relative initialdir is the submit directory's"},
        {"# @ initialdir = ./here\n",
         [](Job*, Step* s) { return std::string(s->stepVars()->initialDir.chars()) == "/home/alice/here"; },
         "./ in a relative initialdir"},
        {"# @ task_geometry = {(0,2) (1)}\n",
         [](Job*, Step* s) {
             std::vector<int> tasks;
             ContextList<Node>::cursor_t c = nullptr;
             while (Node* n = s->nodes.list().next(c)) {
                 ContextList<Task>::cursor_t tc = nullptr;
                 // A group's size becomes the instance count of its node's first task, so {(0,2)
                 // (1)} gives 2 and then 1. The task IDs inside the group are not compared here.
                 tasks.push_back(n->tasks.list().next(tc)->instances);
                 if (n->min_instances != 1 || n->max_instances != 1) return false;
             }
             return tasks == std::vector<int>{2, 1};
         },
         "a task geometry makes one node of a machine per group"},
    };
    for (const auto& c : accepted) {
        Parsed p;
        parse(std::string(c.lines) + "# @ queue\n", p);
        ASSERT_NE(p.job, nullptr) << c.what << ": " << p.error;
        // The last step is the one checked. That matters for the MPICH row with a queue line of
        // its own: its second step must have lost the MPICH flag while still being parallel.
        EXPECT_TRUE(c.holds(p.job, p.steps().back())) << c.what;
    }

    const struct {
        const char* lines;
        const char* message;
    } refused[] = {
        {"# @ env_copy = some\n", "line 1: env_copy: \"some\" is not a valid Copy Environment option"},
        {"# @ min_processors = 0\n", "line 1: min_processors: Minimum number of nodes, 0, is not valid"},
        {"# @ max_processors = x\n", "line 1: max_processors: Maximum number of nodes, x, is not valid"},
        {"# @ min_processors = 4\n# @ max_processors = 2\n",
         "line 2: max_processors: the most nodes (2) are fewer than the least (4)"},
        {"# @ restart_on_same_nodes = maybe\n", "restart_on_same_nodes: \"maybe\" is not a valid Same Nodes option"},
        {"# @ restart_from_ckpt = 1\n", "restart_from_ckpt: \"1\" is not a valid Start From Ckpt option"},
        {"# @ coschedule = always\n", "coschedule: \"always\" is not a valid coschedule option"},
        {"# @ large_page = big\n", "large_page: Large Page, big, is not valid"},
        {"# @ bulkxfer = fast\n", "bulkxfer: \"fast\" is not a valid Bulk Transfer option"},
        {"# @ smt = on\n", "smt: \"on\" is not a valid smt option"},
        {"# @ rset = my set\n", "rset: \"my set\" is not rset_mcm_affinity, rset_consumable_cpus or the name"},
        {"# @ mcm_affinity_options = mcm_mem_req mcm_mem_none\n",
         "mcm_affinity_options: The mcm affinity option mcm_mem_none cannot be used with the option mcm_mem_req"},
        {"# @ mcm_affinity_options = mcm_fast\n", "mcm_affinity_options: \"mcm_fast\" is not an mcm affinity option"},
        {"# @ cluster_input_file = /only/one\n", "cluster_input_file: a local file and a remote file are needed"},
        {"# @ cluster_list = a.b\n", "cluster_list: \"a.b\" is not a cluster name"},
        {"# @ number = -1\n", "number: number is a count from 0"},
        {"# @ ckpt_vip = 10.9.0\n", "ckpt_vip: \"10.9.0\" is not an IPv4 address"},
        {"# @ ckpt_vip = 10.9.0.300\n", "ckpt_vip: \"10.9.0.300\" is not an IPv4 address"},
        {"# @ ckpt_vip = master\n", "ckpt_vip: \"master\" is not an IPv4 address"},
        {"# @ job_type = pvm\n", "job_type: \"pvm\" is not a valid job type option (serial, parallel, vexmesh or MPICH)"},
        {"# @ task_geometry = {(0,1) (1)}\n", "task_geometry: For Task Geometry, duplicate task IDs are specified."},
        {"# @ task_geometry = {(0,3)}\n", "For Task Geometry, the range of task IDs (0 - 3) is not complete."},
        {"# @ task_geometry = {(0,(1))}\n", "For Task Geometry, left parenthesis cannot be nested."},
        {"# @ task_geometry = (0)\n", "For Task Geometry, the expression must start with a \"{\"."},
        {"# @ task_geometry = {(0,a)}\n", "For Task Geometry, a task ID has to be an unsigned integer."},
    };
    for (const auto& c : refused) {
        Parsed p;
        parse(std::string(c.lines) + "# @ queue\n", p);
        EXPECT_EQ(p.job, nullptr) << c.lines;
        EXPECT_NE(p.error.find(c.message), std::string::npos) << "text: " << c.lines << "\nerror: " << p.error;
    }
}

// A blocking step is a number of tasks, each one instance of the node, for
// the scheduler to hand out in blocks; the task count is the step's.
TEST(JobCommandFile, BlockingMakesEachTaskAnInstanceOfTheNode) {
    const struct {
        const char* lines;
        int instances;
    } cases[] = {
        {"# @ blocking = 2\n# @ total_tasks = 4\n", 4},
        {"# @ blocking = unlimited\n# @ total_tasks = 3\n", 3},
        // Without total_tasks: the nodes' tasks.
        {"# @ blocking = 2\n# @ node = 3\n# @ tasks_per_node = 2\n", 6},
    };
    // The block size does not affect these numbers: 4 tasks with blocking = 2 give 4 instances,
    // and unlimited with 3 tasks gives 3. Without total_tasks the count is worked out as 3 nodes *
    // 2 tasks = 6.
    for (const auto& c : cases) {
        Parsed p;
        parse(std::string("# @ job_type = parallel\n") + c.lines + "# @ queue\n", p);
        ASSERT_NE(p.job, nullptr) << c.lines << p.error;
        Step* s = p.steps()[0];
        EXPECT_EQ(first_node(s)->minInstances(), c.instances) << c.lines;
        // The least and the most are equal, so a blocking step has a fixed number of instances and
        // not a range.
        EXPECT_EQ(first_node(s)->maxInstances(), c.instances) << c.lines;
        EXPECT_EQ(first_node(s)->initiatorCount(0), 1) << c.lines;
        // The first task now counts one instance per node instance, so the step's total has to be
        // kept in a field of its own.
        EXPECT_EQ(s->stepVars()->taskCount, c.instances) << c.lines;
    }
    // Without blocking the node counts stand as given.
    Parsed n;
    parse("# @ job_type = parallel\n# @ node = 2\n# @ total_tasks = 5\n# @ queue\n", n);
    ASSERT_NE(n.job, nullptr) << n.error;
    // Here the 5 tasks become a share for each of the 2 machines and leave the node count as it
    // was.
    EXPECT_EQ(first_node(n.steps()[0])->minInstances(), 2);
}

// COPY_ALL, $NAME and !NAME are written out with the submitter's values:
// the file then carries them wherever it is read again.
TEST(JobCommandFile, CopiedEnvironmentIsWrittenOutAsValues) {
    // Laid out like a process environment, ended by a null pointer. COPY_ALL leaves out three of
    // these: SEMI, whose value contains the ';' that separates items, QW_STEP_ID, and the
    // BASH_FUNC entry, whose name is not a valid variable name. EMPTY is carried, because an empty
    // value can still be written as an item.
    const char* const env[] = {"LANG=C", "HOME=/home/alice", "SEMI=a;b", "QW_STEP_ID=h.1.0", "BASH_FUNC_f%%=() { :; }",
                               "EMPTY=", nullptr};
    const struct {
        const char* value;
        const char* written;  // the statement after expansion
    } cases[] = {
        {"COPY_ALL", "# @ environment = LANG=C; HOME=/home/alice; EMPTY="},
        {"COPY_ALL; !HOME; LANG=en", "# @ environment = LANG=en; EMPTY="},
        {"$LANG; X=1", "# @ environment = LANG=C; X=1"},
        {"$NOT_SET; X=1", "# @ environment = X=1"},
        {"X=1; $HOME; X=2", "# @ environment = X=2; HOME=/home/alice"},
        {"copy_all; !LANG; !HOME; !EMPTY", "# @ environment ="},
    };
    // Items are applied from left to right. A later value for a name replaces the earlier one in
    // its place, so "X=1; $HOME; X=2" puts X=2 first, and !HOME removes what COPY_ALL brought in.
    // A $NAME that is not set disappears without an error. When nothing is left, the statement
    // stays with an empty value.
    for (const auto& c : cases) {
        std::string text = std::string("#!/bin/sh\n# @ environment = ") + c.value + "\n# @ queue\necho $LANG\n";
        std::string why;
        ASSERT_EQ(expand_environment_statements(text, env, "job.cmd", why), 1) << c.value << ": " << why;
        // Compares the whole text, so the $LANG in the script's echo line must come through
        // unexpanded.
        EXPECT_EQ(text, std::string("#!/bin/sh\n") + c.written + "\n# @ queue\necho $LANG\n") << c.value;
        Parsed p;
        // The expanded text is parsed because it is what gets read again; this covers the
        // statement with nothing after its equals sign as well.
        parse(text, p);
        ASSERT_NE(p.job, nullptr) << c.value << ": " << p.error;
    }
    // Files without these forms are left byte for byte.
    std::string plain = "# @ environment = A=1;B=2\n#@environment=C=3\n# @ queue\n";
    const std::string before = plain;
    std::string why;
    ASSERT_EQ(expand_environment_statements(plain, env, "job.cmd", why), 1);
    EXPECT_EQ(plain, before);
    // What an item cannot carry, named outright, is refused with its line.
    const struct {
        const char* value;
        const char* message;
    } refused[] = {
        {"$SEMI", "job.cmd: line 2: environment: the value of $SEMI holds a ';'"},
        {"$1X", "job.cmd: line 2: environment: \"1X\" is not a variable name"},
        {"COPY_ALL; junk", "job.cmd: line 2: environment: \"junk\" is not NAME=value, COPY_ALL, $NAME or !NAME"},
    };
    for (const auto& c : refused) {
        std::string text = std::string("#!/bin/sh\n# @ environment = ") + c.value + "\n# @ queue\n";
        const std::string kept = text;
        EXPECT_EQ(expand_environment_statements(text, env, "job.cmd", why), 0) << c.value;
        // Compares from position 0, which is stricter than the fragment search in the parse
        // tables: the message has to begin with the file name and line.
        EXPECT_EQ(why.compare(0, std::strlen(c.message), c.message), 0) << why;
        // A refusal must leave the text as it came in, even when earlier items of the statement,
        // such as COPY_ALL before junk, could have been expanded.
        EXPECT_EQ(text, kept) << c.value;
    }
}
