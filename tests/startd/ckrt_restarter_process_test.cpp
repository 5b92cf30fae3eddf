// ckrt_restarter's remote road on real node daemons: a parallel step runs
// on two machines (node daemons on 127.0.0.2 and 127.0.0.3, its starters
// holding one task instance each); the restarter reads the step's job
// information file, whose machines the job record alone does not carry,
// runs the insertion command here as the master task and once on each
// machine of the step through the node daemons' task spawn, and relays
// what each wrote until all have ended.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "../support/ShellRun.h"
#include "TreeCluster.h"
#include "model/JobInfo.h"

using namespace jobtest;

namespace {

using TreeCluster = TreeClusterOf<2>;

// The job information file of the step as its first machine's starter
// writes it: one node of ordinary tasks, a status for each machine.
std::string write_job_info(TreeCluster& c, const std::string& id) {
    Job* job = new Job;
    job->get_ref(nullptr);
    job->name(string(id.substr(0, id.rfind('.')).c_str()));
    Step* step = new Step;
    step->setId(string(id.c_str()));
    step->ckpt().ckptJobId = id.c_str();
    step->ckpt().ckptHost = machine_of(0).c_str();
    step->ckpt().ckptVip = machine_of(0).c_str();
    Node* n = new Node;
    Task* t = new Task;
    t->taskType = Task::TASK_ORDINARY;
    t->instances = 1;
    ContextList<Task>::cursor_t tc = nullptr;
    n->tasks.insert_last(t, tc);
    ContextList<Node>::cursor_t nc = nullptr;
    step->nodes.insert_last(n, nc);
    ContextList<Status>::cursor_t sc = nullptr;
    for (int i = 0; i < 2; ++i) step->machineStatus.insert_last(new Status(string(machine_of(i).c_str())), sc);
    job->addStep(step);
    const std::string path = c.trees[0].path("restart.jobinfo");
    std::string why;
    EXPECT_EQ(qw_put_job_info(QW_JOB_INFO_VERSION, path.c_str(), job, &why), 0) << why;
    job->rel_ref(nullptr);
    return path;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(CkrtRestarter, RestartsTheTasksOfAStepOnEachOfItsMachines) {
    TreeCluster c;
    // The restarter runs on this host, a machine of the cluster as the
    // machine of a step's first task is.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    for (int i = 0; i < 2; ++i)
        c.trees[i].write("Qwrt_admin", c.trees[i].read("Qwrt_admin") + host + ": type = machine\n");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.start(i)) << machine_of(i) << "\n" << c.report();
    const std::string id = "ckr.1.0";
    std::unique_ptr<HierarchicalCommunique> order(start_order(c.plan(id, 2), 2));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), *order), 1) << c.report();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(c.shows(i, "The Status::STATE_RUNNING is sent using Hierarchical Communication."))
            << machine_of(i) << "\n" << c.report();
    const std::string info = write_job_info(c, id);

    const qwtest::ShellRun run = qwtest::run_shell(
        "cd " + c.trees[0].dir() + " && env QWRT_CONFIG=" + c.config(0) + " QWRT_STEP_ID=" + id +
        " QWRT_JOBINFO_FILE=" + info + " CKRT_INSERT='/bin/echo restarted' timeout 120 " QW_CKRT_RESTARTER);
    EXPECT_EQ(run.rc, 0) << run.out << c.report();
    // The master task here and one task on each machine, each relayed.
    EXPECT_EQ(count_of(run.out, ">: restarted\n"), 3u) << run.out;
    for (int i = 0; i < 2; ++i) {
        const std::string log = c.trees[i].read("execute/StarterLog." + id);
        EXPECT_NE(log.find("Step " + id + ": task spawner's task 1 started"), std::string::npos) << log;
    }
}
