// ckrt_execute and ckrt_restart over the stand-in library, with the job
// information file a starter writes: a counter started as ckrt_execute
// says, checkpointed with ckrt_checkpoint, killed and started again as
// ckrt_restart says goes on from its saved count; what each tool refuses;
// the job information file read back whole, and refused when damaged.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestUtil.h"
#include "ShellRun.h"
#include "CkrtGlue.h"
#include "model/JobInfo.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "submit/Submit.h"

using qwtest::DaemonProcess;
using qwtest::poll_until;
using qwtest::read_file;
using qwtest::run_shell;
using qwtest::ScratchTree;
using qwtest::shell_quoted;

namespace {

// The defaults describe a complete step, so a test clears one field to get exactly one refusal.
// The two directories start empty, and each test sets the ones it needs.
struct Ids {
    std::string jobid = "k.5.0", physnet = "net0", vmask = "255.255.0.0";
    std::string ckptDir, initialDir;
};

// Returns a job with a single step and one reference already taken for the caller, who gives it up
// with rel_ref(nullptr). The tests release only the job, not the step added to it.
Job* make_job(const Ids& ids) {
    Job* job = new Job;
    job->get_ref(nullptr);
    job->name(string("k.5"));
    Step* step = new Step;
    step->setId(string(ids.jobid.c_str()));
    step->ckpt().ckptJobId = ids.jobid.c_str();
    step->ckpt().ckptPhysnet = ids.physnet.c_str();
    step->ckpt().ckptVmask = ids.vmask.c_str();
    step->ckpt().ckptHost = "localhost";
    step->ckpt().ckptVip = "10.1.0.1";
    step->stepVars()->ckptDir = ids.ckptDir.c_str();
    step->stepVars()->initialDir = ids.initialDir.c_str();
    step->stepVars()->checkpoint = 3;
    job->addStep(step);
    return job;
}

class CkrtToolsTest : public ::testing::Test {
protected:
    // The variables go into this process's environment because the tools are started through a
    // shell and inherit them. The registration file the first test waits for appears under this
    // state directory.
    void SetUp() override {
        setenv("CKRT_STATE_DIR", tree.path("state").c_str(), 1);
        setenv("QW_CKRT_LIBRARY", QW_CKRT_LIB, 1);
    }
    void TearDown() override { unsetenv("CKRT_STATE_DIR"); }

    // The same name gives the same path, so a test that needs several files at once must pass
    // different names. A failed write is reported but does not stop the test, and the path is
    // returned anyway.
    std::string write_info(const Ids& ids, const std::string& name = "jobinfo") {
        Job* job = make_job(ids);
        std::string why;
        const std::string path = tree.path(name);
        EXPECT_EQ(qw_put_job_info(QW_JOB_INFO_VERSION, path.c_str(), job, &why), 0) << why;
        job->rel_ref(nullptr);
        return path;
    }

    // Runs a tool: its standard output alone, its exit status, its
    // standard error.
    struct Run {
        int rc;
        std::string out, err;
    };
    // The assignments in env stand before the program on the shell line, so they hold for this one
    // run and override what SetUp exported. They are inserted as they are, so callers must quote
    // values that contain blanks. Standard error goes to one file that each run overwrites, which
    // is why it is read back before returning.
    Run tool(const char* program, const std::string& env) {
        const std::string err = tree.path("tool.err");
        const qwtest::ShellRun r = run_shell("{ " + env + " " + shell_quoted(program) + " 2>" + shell_quoted(err) + "; }");
        return Run{r.rc, r.out, read_file(err)};
    }

    // The server's command line a tool printed, with program after "--".
    std::unique_ptr<DaemonProcess> start_server(const std::string& line, const std::string& out,
                                                const std::vector<std::string>& program) {
        // The line is split at white space with no regard for quotes, so a path containing a blank
        // would fall apart into two arguments.
        std::istringstream in(line);
        std::vector<std::string> args;
        for (std::string w; in >> w;) args.push_back(w);
        EXPECT_FALSE(args.empty()) << line;
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // above and a null pointer tells the caller, which asserts on it.
        if (args.empty()) return nullptr;
        // The library names its server by its own directory.
        const std::string server = args.front();
        args.erase(args.begin());
        // An empty program adds no "--" at all. The restart case relies on this: its server is
        // given no program, only the line the tool printed.
        if (!program.empty()) {
            args.push_back("--");
            args.insert(args.end(), program.begin(), program.end());
        }
        // Output and errors go to files in the scratch tree rather than to pipes, so they can be
        // polled while the server runs and read after it is gone.
        return std::make_unique<DaemonProcess>(server, args, tree.path(out + ".err"), tree.path(out));
    }

    // This is a substring search over the whole file: "count 5" is also found in "count 50", which
    // serves as well, since it shows the counter got that far. The result is false if the text has
    // not appeared when the limit runs out.
    bool output_shows(const std::string& out, const std::string& text) {
        return poll_until([&] { return read_file(tree.path(out)).find(text) != std::string::npos; }, 20000);
    }

    // The fixture is built anew for each test, so no state or checkpoint passes from one to the
    // next. work/ckpt is where the relative directory "ckpt" leads when the initial directory is
    // work.
    ScratchTree tree{"qw_ckrt_tools", {"state", "work", "work/ckpt"}};
};

}  // namespace

// The order matters: the counter must be running and registered before the checkpoint, and the
// checkpoint complete before the kill. The same job information file serves both tools, so the
// restart has to find the checkpoint through the directories recorded there.
TEST_F(CkrtToolsTest, AStepStartedByTheToolsRestartsFromItsCheckpoint) {
    Ids ids;
    ids.initialDir = tree.path("work");
    ids.ckptDir = "ckpt";  // relative: under the initial directory
    const std::string info = write_info(ids);
    const Run ex = tool(QW_CKRT_EXECUTE, "QWRT_JOBINFO_FILE=" + shell_quoted(info));
    ASSERT_EQ(ex.rc, 0) << ex.err;
    EXPECT_NE(ex.out.find(" -j k.5.0 "), std::string::npos) << ex.out;
    auto first = start_server(ex.out, "first.out", {QW_CKRT_COUNTER, "100000", "20"});
    ASSERT_TRUE(first);
    // Letting the count move away from its start makes the saved number tell a continued run from
    // a fresh one.
    ASSERT_TRUE(output_shows("first.out", "count 5")) << read_file(tree.path("first.out.err"));
    // Output from the counter does not prove that the registration exists, so it is awaited
    // separately before a checkpoint is requested by the same id.
    ASSERT_TRUE(poll_until([&] { return access(tree.path("state/k.5.0.reg").c_str(), F_OK) == 0; }, 20000));

    const std::string c1 = tree.path("work/ckpt/c1");
    const qwtest::ShellRun took = run_shell(shell_quoted(QW_CKRT_CHECKPOINT) + " k.5.0 " + shell_quoted(c1));
    ASSERT_EQ(took.rc, 0) << took.out;
    const long saved = std::atol(read_file(c1 + "/count").c_str());
    // SIGKILL cannot be caught, so the first run saves nothing on its way out and the second can
    // take its count only from the checkpoint. Waiting for its end keeps the two runs from
    // overlapping.
    first->signal(SIGKILL);
    first->wait(20000);

    const Run re = tool(QW_CKRT_RESTART, "QWRT_JOBINFO_FILE=" + shell_quoted(info));
    ASSERT_EQ(re.rc, 0) << re.err;
    // The relative checkpoint directory is taken under the initial one; the
    // library follows the current link to the checkpoint it names.
    EXPECT_NE(re.out.find(" -r " + c1 + " "), std::string::npos) << re.out;
    auto second = start_server(re.out, "second.out", {});
    ASSERT_TRUE(second);
    // With a saved count of 7 this waits for "count 9". The output must then begin with "restarted
    // from 7" and nowhere hold a line "count 0".
    ASSERT_TRUE(output_shows("second.out", "count " + std::to_string(saved + 2)))
        << read_file(tree.path("second.out")) << read_file(tree.path("second.out.err"));
    const std::string out = read_file(tree.path("second.out"));
    EXPECT_EQ(out.find("restarted from " + std::to_string(saved) + "\n"), 0u) << out;
    EXPECT_EQ(out.find("count 0\n"), std::string::npos) << out;
    second->signal(SIGTERM);
    second->wait(20000);
}

// Besides status 1 and the message, each refusal must leave standard output empty, because
// whatever a tool prints there is taken as a server command line to run.
TEST_F(CkrtToolsTest, TheToolsRefuseWhatTheyCannotUse) {
    Ids whole;
    whole.initialDir = tree.path("work");
    // This directory is not created. ckrt_execute still accepts the file, as the last check shows,
    // while ckrt_restart finds no checkpoint in it.
    whole.ckptDir = tree.path("work/none");
    const std::string info = write_info(whole);
    // Each variant is a copy of the good record with one field emptied, so the refusal can come
    // only from that field.
    Ids no_physnet = whole;
    no_physnet.physnet.clear();
    const std::string bad = write_info(no_physnet, "nophysnet");
    Ids no_vmask = whole;
    no_vmask.vmask.clear();
    const std::string novmask = write_info(no_vmask, "novmask");
    const std::string junk = tree.write("junk", "not a job");
    const std::string in = "QWRT_JOBINFO_FILE=" + shell_quoted(info);
    struct Case {
        const char* name;
        const char* program;
        std::string env;
        // The wording differs between the tools: one says "Unable to get the physnet.", the other
        // "Unable to get physnet.". Each row must therefore keep its own tool's text.
        std::string text;
    } const cases[] = {
        {"execute without a file", QW_CKRT_EXECUTE, "QWRT_JOBINFO_FILE=", "No jobinfo file has been provided."},
        {"execute with a damaged file", QW_CKRT_EXECUTE, "QWRT_JOBINFO_FILE=" + junk, "jobinfo file"},
        {"execute without physnet", QW_CKRT_EXECUTE, "QWRT_JOBINFO_FILE=" + bad, "Unable to get the physnet."},
        {"execute without vmask", QW_CKRT_EXECUTE, "QWRT_JOBINFO_FILE=" + novmask,
         "Unable to get the vipserver netmask."},
        {"execute not cooperating", QW_CKRT_EXECUTE, in + " COOPERATE=0", "ckrt_execute returns CKRT_ENOTSUP"},
        {"execute without the library", QW_CKRT_EXECUTE, in + " QW_CKRT_LIBRARY=/nonexistent/libckrt.so",
         "2512-027 Dynamic load of /nonexistent/libckrt.so"},
        {"restart without a file", QW_CKRT_RESTART, "QWRT_JOBINFO_FILE=", "No jobinfo file has been provided."},
        {"restart without physnet", QW_CKRT_RESTART, "QWRT_JOBINFO_FILE=" + bad, "Unable to get physnet."},
        {"restart with no checkpoint", QW_CKRT_RESTART, in, "ckrt_restart returns CKRT_ENOCKPT"},
    };
    for (const Case& c : cases) {
        // The checks below are EXPECTs, so one failing case does not hide the rest; the case name
        // in each message tells which one it was.
        const Run r = tool(c.program, c.env);
        EXPECT_EQ(r.rc, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
    // COOPERATE=1 is a cooperating run.
    EXPECT_EQ(tool(QW_CKRT_EXECUTE, in + " COOPERATE=1").rc, 0);
}

TEST(JobInfoFile, ComesBackWholeAndRefusesDamage) {
    ScratchTree tree{"qw_jobinfo", {}};
    Ids ids;
    ids.initialDir = "/home/u";
    ids.ckptDir = "ck";
    Job* job = make_job(ids);
    const std::string path = tree.path("info");
    ASSERT_EQ(qw_put_job_info(QW_JOB_INFO_VERSION, path.c_str(), job, nullptr), 0);
    // The original is given up before the file is read, so the values checked below come from the
    // file and not from this object.
    job->rel_ref(nullptr);

    Job* back = nullptr;
    QwError* error = nullptr;
    ASSERT_EQ(qw_get_job_info(QW_JOB_INFO_VERSION, 0, path.c_str(), &back, &error), 0);
    ASSERT_NE(back, nullptr);
    ContextList<JobStep>::cursor_t c = nullptr;
    // A null cursor starts at the first element. The list holds JobStep pointers, hence the cast,
    // which gives null if the entry is of another kind.
    Step* step = dynamic_cast<Step*>(back->steps().list().next(c));
    ASSERT_NE(step, nullptr);
    EXPECT_STREQ(step->ckpt().ckptJobId.chars(), "k.5.0");
    EXPECT_STREQ(step->ckpt().ckptPhysnet.chars(), "net0");
    EXPECT_STREQ(step->ckpt().ckptVmask.chars(), "255.255.0.0");
    EXPECT_STREQ(step->ckpt().ckptHost.chars(), "localhost");
    EXPECT_STREQ(step->ckpt().ckptVip.chars(), "10.1.0.1");
    // The relative directory comes back as "ck", not joined to "/home/u": the file keeps both
    // parts as given, and joining them is left to the tool that reads it.
    EXPECT_STREQ(step->stepVars()->ckptDir.chars(), "ck");
    EXPECT_STREQ(step->stepVars()->initialDir.chars(), "/home/u");
    back->rel_ref("qw_get_job_info");

    // Every cut of the file is refused with a reason, never half read.
    const std::string whole = read_file(path);
    // The lengths tried are 0, 7, 14 and so on, always below the full size. Length 0 covers the
    // empty file.
    for (std::size_t n = 0; n < whole.size(); n += 7) {
        // The stream is a temporary that is destroyed at the end of this statement, so the data is
        // flushed and the file closed before the reader opens it.
        std::ofstream(tree.path("cut"), std::ios::binary | std::ios::trunc) << whole.substr(0, n);
        // Both pointers are cleared in each round, so that a value left from the round before
        // cannot satisfy the checks, nor be deleted twice.
        back = nullptr;
        error = nullptr;
        EXPECT_LT(qw_get_job_info(QW_JOB_INFO_VERSION, 0, tree.path("cut").c_str(), &back, &error), 0) << n;
        EXPECT_EQ(back, nullptr) << n;
        EXPECT_NE(error, nullptr) << n;
        delete error;
    }
    EXPECT_EQ(qw_get_job_info(QW_JOB_INFO_VERSION, 0, tree.path("missing").c_str(), &back, &error), -2);
    delete error;
    // The file is the intact one here, so only the version passed in can cause the refusal. It has
    // a code of its own, distinct from the -2 of a missing file.
    EXPECT_EQ(qw_get_job_info(339, 0, path.c_str(), &back, &error), -1);
    delete error;
}

namespace {

// The labelled chunks of the restarter's output: (descriptor, data).
std::vector<std::pair<int, std::string>> chunks_of(const std::string& out) {
    // For "qw_ckrt-restarter: <fd 5>: abc" this yields (5, "abc"). The data runs up to the next
    // label or the end of the text, line breaks included. Anything before the first label is
    // dropped, and a label without its closing ">: " ends the scan.
    static const std::string label = "qw_ckrt-restarter: <fd ";
    std::vector<std::pair<int, std::string>> chunks;
    std::size_t at = out.find(label);
    while (at != std::string::npos) {
        const std::size_t num = at + label.size();
        const std::size_t close = out.find(">: ", num);
        if (close == std::string::npos) break;
        // atoi stops at the ">" that follows the digits, so the number need not be cut out first.
        const int fd = std::atoi(out.c_str() + num);
        const std::size_t data = close + 3;
        const std::size_t next = out.find(label, data);
        chunks.emplace_back(fd, out.substr(data, next == std::string::npos ? std::string::npos : next - data));
        at = next;
    }
    return chunks;
}

}  // namespace

TEST_F(CkrtToolsTest, TheRestarterRelaysItsMasterTasksOutputAndErrorsInLabelledChunks) {
    Ids ids;
    ids.initialDir = tree.path("work");
    const std::string in = "QWRT_JOBINFO_FILE=" + shell_quoted(write_info(ids)) + " QWRT_STEP_ID=k.5.0";
    // More than 8192 bytes on standard output: several chunks of at most
    // 8192, which together are what the task wrote.
    const Run seq = tool(QW_CKRT_RESTARTER, in + " CKRT_INSERT='/usr/bin/seq 1 6000'");
    ASSERT_EQ(seq.rc, 0) << seq.err;
    std::string joined;
    const auto chunks = chunks_of(seq.out);
    for (const auto& c : chunks) {
        EXPECT_LE(c.second.size(), 8192u);
        joined += c.second;
    }
    EXPECT_GT(chunks.size(), 1u);
    // The comparison is exact, so a byte lost between chunks, or a separator added after one,
    // would show up here.
    EXPECT_EQ(joined, run_shell("/usr/bin/seq 1 6000").out);
    // Standard error is relayed too, on the descriptor after standard
    // output, with no remote task; a value without a blank is the program.
    const Run err = tool(QW_CKRT_RESTARTER, in + " CKRT_INSERT='/bin/ls /nonexistent/ckrt'");
    // ls fails on the missing path, yet the restarter is expected to return 0: its status does not
    // pass on that of the task.
    EXPECT_EQ(err.rc, 0) << err.err;
    const auto errs = chunks_of(err.out);
    ASSERT_FALSE(errs.empty()) << err.out;
    std::string said;
    for (const auto& c : errs) {
        // The descriptor is compared with that of the first chunk rather than with a fixed number.
        // The pieces are joined before the search because the path could be split between two
        // chunks.
        EXPECT_EQ(c.first, errs[0].first) << err.out;
        said += c.second;
    }
    EXPECT_NE(said.find("/nonexistent/ckrt"), std::string::npos) << err.out;
    const Run alone = tool(QW_CKRT_RESTARTER, in + " CKRT_INSERT=/bin/true");
    EXPECT_EQ(alone.rc, 0) << alone.err;
    // A task that writes nothing produces no label either.
    EXPECT_EQ(alone.out, "");
}

TEST_F(CkrtToolsTest, TheRestarterRefusesWhatItCannotUse) {
    Ids ids;
    ids.initialDir = tree.path("work");
    const std::string info = "QWRT_JOBINFO_FILE=" + shell_quoted(write_info(ids));
    // Only the id in the file is emptied. QWRT_STEP_ID stays set for this case, so the run gets
    // past the step check and fails on the missing jobid.
    Ids no_id = ids;
    no_id.jobid.clear();
    const std::string noid = "QWRT_JOBINFO_FILE=" + shell_quoted(write_info(no_id, "noid"));
    struct Case {
        const char* name;
        std::string env;
        const char* text;
    } const cases[] = {
        {"no jobinfo file", "QWRT_JOBINFO_FILE= QWRT_STEP_ID=k.5.0 CKRT_INSERT=/bin/true",
         "No jobinfo file has been provided."},
        {"not in a step", info + " QWRT_STEP_ID= CKRT_INSERT=/bin/true",
         "Unable to obtain the JobManagement object. rc=-1."},
        {"no jobid", noid + " QWRT_STEP_ID=k.5.0 CKRT_INSERT=/bin/true", "Unable to obtain the jobid."},
        {"no insertion command", info + " QWRT_STEP_ID=k.5.0 CKRT_INSERT=",
         "Unable to obtain CKRT_INSERT executable string."},
    };
    for (const Case& c : cases) {
        const Run r = tool(QW_CKRT_RESTARTER, c.env);
        EXPECT_EQ(r.rc, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("qw_ckrt-restarter: ") + c.text), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(RestarterMachines, OneRemoteTaskPerChangeOfMachine) {
    std::vector<QwMachine*> made;
    // The test takes its own reference to each machine and keeps the pointer in made, so the
    // machines outlive the steps that name them and are released at the very end.
    auto machine = [&](const char* name) {
        auto* m = new QwMachine;
        m->init(string(name));
        m->get_ref(nullptr);
        made.push_back(m);
        return m;
    };
    QwMachine* a = machine("ra");
    QwMachine* b = machine("rb");
    auto task = [](int type, int instances) {
        Task* t = new Task;
        t->taskType = type;
        t->instances = instances;
        return t;
    };
    auto node = [](Step* s, const std::vector<Task*>& tasks, const std::vector<QwMachine*>& ms) {
        Node* n = new Node;
        for (Task* t : tasks) {
            ContextList<Task>::cursor_t c = nullptr;
            n->tasks.insert_last(t, c);
        }
        for (QwMachine* m : ms) n->addMachine(m);
        ContextList<Node>::cursor_t c = nullptr;
        s->nodes.insert_last(n, c);
    };
    struct Case {
        const char* what;
        std::function<void(Step*)> build;
        // The order counts, not just the membership. Two tasks over a and b are met as a, b, a, b,
        // and as each differs from the one before, all four stay.
        std::vector<QwMachine*> expected;
    } const cases[] = {
        {"the master task is not started; two instances on each machine: one each",
         [&](Step* s) { node(s, {task(Task::TASK_MASTER, 1), task(Task::TASK_ORDINARY, 2)}, {a, b}); }, {a, b}},
        {"two tasks alternate between the machines: one per change",
         [&](Step* s) { node(s, {task(0, 1), task(0, 1)}, {a, b}); }, {a, b, a, b}},
        {"a machine repeated across nodes: once",
         [&](Step* s) {
             // The first node ends on the machine the second begins with. The sequence a, a, b
             // gives a, b, so the comparison with the previous machine has to carry over from node
             // to node.
             node(s, {task(0, 1)}, {a});
             node(s, {task(0, 1)}, {a, b});
         },
         {a, b}},
        {"only the master task: none", [&](Step* s) { node(s, {task(Task::TASK_MASTER, 1)}, {a, b}); }, {}},
    };
    for (const Case& c : cases) {
        Step* s = new Step;
        s->get_ref(nullptr);
        c.build(s);
        // Pointers are compared, so the function must return the very objects that were added to
        // the nodes.
        EXPECT_EQ(restarter_machines(s), c.expected) << c.what;
        s->rel_ref(nullptr);
    }
    for (QwMachine* m : made) m->rel_ref(nullptr);
}

// The job record does not carry a node's machines: the file does, so the
// restarter finds the machines of the step it restarts, whether the step's
// nodes hold their machines or only its statuses name them (a step as its
// starter receives it).
TEST(JobInfoFile, CarriesTheStepsMachinesToTheRestarter) {
    ScratchTree tree{"qw_jobinfo", {}};
    // Machines read back from a file are new objects, so names are compared instead of pointers. A
    // null entry appears as "(none)" rather than being dereferenced.
    auto names = [](const std::vector<QwMachine*>& ms) {
        std::vector<std::string> out;
        for (QwMachine* m : ms) out.push_back(m ? m->name().chars() : "(none)");
        return out;
    };
    auto task = [](int type, int instances) {
        Task* t = new Task;
        t->taskType = type;
        t->instances = instances;
        return t;
    };
    // The node is returned so that a case can add machines to it; the entry addMachine gives back
    // carries the instance count and the virtual address.
    auto node = [](Step* s, const std::vector<Task*>& tasks) {
        Node* n = new Node;
        for (Task* t : tasks) {
            ContextList<Task>::cursor_t c = nullptr;
            n->tasks.insert_last(t, c);
        }
        ContextList<Node>::cursor_t c = nullptr;
        s->nodes.insert_last(n, c);
        return n;
    };
    std::vector<QwMachine*> made;
    auto machine = [&](const char* name) {
        auto* m = new QwMachine;
        m->init(string(name));
        m->get_ref(nullptr);
        made.push_back(m);
        return m;
    };
    struct Case {
        const char* what;
        std::function<void(Step*)> build;
        std::vector<std::string> expected;
        std::vector<std::string> vips;  // of the machine entries, in node order
    } const cases[] = {
        {"the nodes hold their machines, with their instances and virtual addresses",
         [&](Step* s) {
             // The two "ja" machines are separate objects with one name. The restarter's list
             // names ja once, while the entries of both nodes survive, so three addresses are
             // expected.
             node(s, {task(Task::TASK_MASTER, 1)})->addMachine(machine("ja"))->vip = "10.2.0.1";
             Node* n = node(s, {task(Task::TASK_ORDINARY, 2)});
             n->addMachine(machine("ja"))->vip = "10.2.0.1";
             NodeMachineUsage* u = n->addMachine(machine("jb"));
             // Two instances on jb still put it into the restarter's list only once.
             u->count = 2;
             u->vip = "10.2.0.2";
         },
         {"ja", "jb"},
         {"10.2.0.1", "10.2.0.1", "10.2.0.2"}},
        {"only the statuses name the machines: each once, in the first node",
         [&](Step* s) {
             node(s, {task(Task::TASK_ORDINARY, 1)});
             ContextList<Status>::cursor_t c = nullptr;
             // The repeated "sa" must not make a second entry: the node is expected to come back
             // with two machines, whose addresses are empty because a status here gives only a
             // name.
             for (const char* m : {"sa", "sb", "sa"}) s->machineStatus.insert_last(new Status(string(m)), c);
         },
         {"sa", "sb"},
         {"", ""}},
        {"no machine at all: none", [&](Step* s) { node(s, {task(Task::TASK_ORDINARY, 1)}); }, {}, {}},
    };
    for (const Case& c : cases) {
        Ids ids;
        Job* job = make_job(ids);
        ContextList<JobStep>::cursor_t jc = nullptr;
        c.build(dynamic_cast<Step*>(job->steps().list().next(jc)));
        const std::string path = tree.path("info");
        std::string why;
        ASSERT_EQ(qw_put_job_info(QW_JOB_INFO_VERSION, path.c_str(), job, &why), 0) << c.what << ": " << why;
        job->rel_ref(nullptr);
        Job* back = nullptr;
        QwError* error = nullptr;
        ASSERT_EQ(qw_get_job_info(QW_JOB_INFO_VERSION, 0, path.c_str(), &back, &error), 0)
            << c.what << ": " << (error ? error->text() : "");
        // The cursor last pointed into the list of the job released above, so it is cleared before
        // it walks the one just read.
        jc = nullptr;
        Step* step = dynamic_cast<Step*>(back->steps().list().next(jc));
        ASSERT_NE(step, nullptr) << c.what;
        EXPECT_EQ(names(restarter_machines(step)), c.expected) << c.what;
        std::vector<std::string> vips;
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* n = step->nodes.list().next(nc)) {
            // Each node needs a fresh cursor for its own list. The addresses are gathered node by
            // node, which gives the order that vips is written in.
            Node::MachineList::cursor_t mc = nullptr;
            while (auto* a = n->machines.list().next(mc)) vips.push_back(a->attribute->vip.chars());
        }
        EXPECT_EQ(vips, c.vips) << c.what;
        back->rel_ref("qw_get_job_info");
    }
    for (QwMachine* m : made) m->rel_ref(nullptr);
}
