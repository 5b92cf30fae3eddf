// What a step's program finds when it runs, on the whole road: jobs
// submitted with the real qwsubmit to the real daemons on one host, the
// program's shell, working directory, tasks, limits (/proc/self/limits) and
// environment checked where the program writes them, and the settings of
// the job command file in qwq -l.  Steps that no machine can take end Not
// Run instead of coming back for ever, and the sample configuration runs
// checkpointable steps and steps that give an image size.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "../schedd/RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;

// The job's identifier from qwsubmit's success line ("... The job "<id>" ...").
std::string submitted_id(const CommandResult& r) {
    const std::size_t open = r.out.find('"');
    const std::size_t close = open == std::string::npos ? open : r.out.find('"', open + 1);
    return close == std::string::npos ? std::string() : r.out.substr(open + 1, close - open - 1);
}

std::string left(const std::string& job, const char* how) { return "Job " + job + " has left the queue (" + how + ")."; }

bool seen(const std::string& log, const std::string& needle) { return log.find(needle) != std::string::npos; }

// Submits text (written as work/name) with qwsubmit, run in the work
// directory; the job's id, empty (and a failure) when it was refused.
std::string qwsubmit(Road& road, const std::string& name, const std::string& text) {
    const std::string file = road.tree().write("work/" + name, text);
    const std::string work = road.tree().path("work");
    const CommandResult r = run_command(
        "/bin/sh", {"-c", "cd '" + work + "' && exec '" + std::string(QW_SUBMIT_PATH) + "' '" + file + "'"},
        road.tree().path("Qwrt_config"), work);
    EXPECT_EQ(r.code, 0) << name << ": " << r.out << r.err;
    return submitted_id(r);
}

// Whether this process may raise its hard limits (CAP_SYS_RESOURCE): the
// node daemons started here, and their starters, may then too.
bool may_raise_limits() {
    std::istringstream in(qwtest::read_file("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 7, "CapEff:") == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 24) & 1;
    return false;
}

std::string limit_text(rlim_t v) { return v == RLIM_INFINITY ? "unlimited" : std::to_string(v); }

// What the program is given for a wanted soft and hard limit: at most the
// node's own hard limit where the node may not raise it.
std::pair<std::string, std::string> granted(int resource, rlim_t soft, rlim_t hard) {
    struct rlimit now;
    ::getrlimit(static_cast<__rlimit_resource>(resource), &now);
    if (hard > now.rlim_max && !may_raise_limits()) hard = now.rlim_max;
    return {limit_text(std::min(soft, hard)), limit_text(hard)};
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

// /proc/self/limits as the program saw it: each limit's soft and hard
// value by the limit's name ("Max cpu time" ...).
std::map<std::string, std::pair<std::string, std::string>> limits_of(const std::string& text) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        if (line.size() < 26) continue;
        std::string name = line.substr(0, 26);
        name.erase(name.find_last_not_of(' ') + 1);
        std::istringstream values(line.substr(26));
        std::string soft, hard;
        values >> soft >> hard;
        out[name] = {soft, hard};
    }
    return out;
}

Road::Options backfill(int nodes, int slots) {
    Road::Options o;
    o.scheduler = "BACKFILL";
    o.nodes = nodes;
    o.slots = slots;
    return o;
}

const char kClass[] = "# @ class = small\n# @ wall_clock_limit = 600\n";

}  // namespace

// The step's shell reads the job command file (whatever its first line
// names), a relative initial directory is the submit directory's, a task
// geometry of two tasks runs two, and every process limit reaches the
// program in its unit, "unlimited" as unlimited.
TEST(ProgramRoad, ShellDirectoryTasksAndLimitsReachTheProgram) {
    Road road(backfill(1, 4));
    const std::string work = road.tree().path("work");

    // The script names a shell this machine lacks; the step's shell runs it.
    const std::string shell = qwsubmit(road, "shell.cmd",
                                       std::string("#!/bin/ksh\n# @ shell = /bin/bash\n# @ output = shell.out\n"
                                                   "# @ error = shell.err\n") +
                                           kClass + "# @ queue\necho \"bash=${BASH_VERSION:+yes} shell=$SHELL\"\n"
                                                    "echo \"zero=$0\"\n");
    ::mkdir(road.tree().path("work/sub").c_str(), 0755);
    ::mkdir(road.tree().path("work/sub/dir").c_str(), 0755);
    const std::string dir = qwsubmit(road, "dir.cmd",
                                     std::string("# @ initialdir = sub/dir\n# @ executable = /bin/sh\n"
                                                 "# @ arguments = -c 'pwd; echo \"$QW_STEP_INITDIR\"'\n"
                                                 "# @ output = pwd.out\n# @ error = pwd.err\n") +
                                         kClass + "# @ queue\n");
    const std::string geometry =
        qwsubmit(road, "geometry.cmd",
                 std::string("# @ job_type = parallel\n# @ task_geometry = {(0,1)}\n# @ executable = /bin/sh\n"
                             "# @ arguments = -c 'echo \"$QW_TASK_ID of $QW_TOTAL_TASKS\"'\n"
                             "# @ output = geometry.out\n# @ error = geometry.err\n") +
                     kClass + "# @ queue\n");
    // Each limit in its unit, hard and soft; then every one unlimited.
    struct Limit {
        const char* keyword;
        const char* value;
        const char* name;  // in /proc/self/limits
        int resource;
        rlim_t soft, hard;  // in the unit of /proc/self/limits
    } const limits[] = {
        {"cpu_limit", "1:00,30", "Max cpu time", RLIMIT_CPU, 30, 60},
        {"file_limit", "100mb,50mb", "Max file size", RLIMIT_FSIZE, 50u << 20, 100u << 20},
        {"data_limit", "2gb,1gb", "Max data size", RLIMIT_DATA, 1ull << 30, 2ull << 30},
        {"stack_limit", "64mb,32mb", "Max stack size", RLIMIT_STACK, 32u << 20, 64u << 20},
        {"core_limit", "10mb,5mb", "Max core file size", RLIMIT_CORE, 5u << 20, 10u << 20},
        {"rss_limit", "2gb,1gb", "Max resident set", RLIMIT_RSS, 1ull << 30, 2ull << 30},
        {"as_limit", "8gb,6gb", "Max address space", RLIMIT_AS, 6ull << 30, 8ull << 30},
        {"nproc_limit", "5000,4000", "Max processes", RLIMIT_NPROC, 4000, 5000},
        {"memlock_limit", "4mb,2mb", "Max locked memory", RLIMIT_MEMLOCK, 2u << 20, 4u << 20},
        {"locks_limit", "300,200", "Max file locks", RLIMIT_LOCKS, 200, 300},
        {"nofile_limit", "900,800", "Max open files", RLIMIT_NOFILE, 800, 900},
    };
    std::string given, unlimited;
    for (const Limit& l : limits) {
        given += std::string("# @ ") + l.keyword + " = " + l.value + "\n";
        unlimited += std::string("# @ ") + l.keyword + " = unlimited\n";
    }
    const std::string limited = qwsubmit(road, "limits.cmd",
                                         "# @ executable = /bin/cat\n# @ arguments = /proc/self/limits\n"
                                         "# @ output = limits.out\n# @ error = limits.err\n" +
                                             given + kClass + "# @ queue\n");
    const std::string open = qwsubmit(road, "unlimited.cmd",
                                      "# @ executable = /bin/cat\n# @ arguments = /proc/self/limits\n"
                                      "# @ output = unlimited.out\n# @ error = unlimited.err\n" +
                                          unlimited + kClass + "# @ queue\n");
    for (const std::string& id : {shell, dir, geometry, limited, open}) {
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(seen(road.wait_schedd(left(id, "Completed"), 1, 150000), left(id, "Completed"))) << id;
    }

    const std::string shell_out = road.tree().read("work/shell.out");
    EXPECT_NE(shell_out.find("bash=yes shell=/bin/bash\n"), std::string::npos) << shell_out << road.tree().read("work/shell.err");
    // $0 is the job command file the starter wrote.
    const std::size_t zero = shell_out.find("zero=");
    const std::string script =
        zero == std::string::npos ? std::string() : shell_out.substr(zero + 5, shell_out.find('\n', zero) - zero - 5);
    EXPECT_EQ(script.substr(script.size() > 4 ? script.size() - 4 : 0), ".cmd") << shell_out;

    const std::string in_dir = real_path(road.tree().path("work/sub/dir"));
    EXPECT_EQ(road.tree().read("work/sub/dir/pwd.out"), in_dir + "\n" + real_path(work) + "/sub/dir\n")
        << road.tree().read("work/sub/dir/pwd.err");

    EXPECT_EQ(sorted_lines(road.tree().read("work/geometry.out")), (std::vector<std::string>{"0 of 2", "1 of 2"}));

    const auto seen_given = limits_of(road.tree().read("work/limits.out"));
    const auto seen_open = limits_of(road.tree().read("work/unlimited.out"));
    const rlim_t nr_open = std::stoull(qwtest::read_file("/proc/sys/fs/nr_open"));
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.keyword);
        ASSERT_EQ(seen_given.count(l.name), 1u) << road.tree().read("work/limits.out");
        EXPECT_EQ(seen_given.at(l.name), granted(l.resource, l.soft, l.hard));
        ASSERT_EQ(seen_open.count(l.name), 1u) << road.tree().read("work/unlimited.out");
        // The open files cannot be unlimited: the system's most.
        const rlim_t most = l.resource == RLIMIT_NOFILE ? nr_open : RLIM_INFINITY;
        EXPECT_EQ(seen_open.at(l.name), granted(l.resource, most, most));
    }
}

// The settings of the job command file that the job query shows, as the
// step holds them: a held step's qwq -l.
TEST(ProgramRoad, TheStepsSettingsShowInTheLongListing) {
    Road road(backfill(1, 2));
    const std::string id = qwsubmit(road, "settings.cmd",
                                    std::string("# @ executable = /bin/true\n# @ hold = user\n"
                                                "# @ job_type = MPICH\n# @ min_processors = 1\n"
                                                "# @ max_processors = 1\n# @ coschedule = yes\n"
                                                "# @ restart_from_ckpt = yes\n# @ restart_on_same_nodes = yes\n"
                                                "# @ ckpt_execute_dir = /tmp/ckpt_exec\n# @ large_page = Y\n"
                                                "# @ smt = yes\n# @ bulkxfer = yes\n"
                                                "# @ rset = rset_mcm_affinity\n"
                                                "# @ mcm_affinity_options = mcm_mem_req mcm_distribute\n"
                                                "# @ env_copy = master\n# @ number = 7\n"
                                                "# @ parallel_path = /opt/pvm/bin\n# @ cluster_list = here\n"
                                                "# @ cluster_input_file = /tmp/in.local, /tmp/in.remote\n"
                                                "# @ cluster_output_file = /tmp/out.remote /tmp/out.local\n") +
                                        kClass + "# @ queue\n");
    ASSERT_FALSE(id.empty());
    const std::string listing = road.until_listed(
        QW_QWQ_PATH, {"-l", id + ".0"},
        {"         Coschedule: yes\n", "  Restart From Ckpt: yes\n", " Restart Same Nodes: yes\n",
         "   Ckpt Execute Dir: /tmp/ckpt_exec\n", "         Large Page: Y\n", "       SMT required: yes\n",
         "      Bulk Transfer: Yes\n", "               RSet: RSET_MCM_AFFINITY\n",
         "Mcm Affinity Option: MCM_MEM_REQ MCM_DISTRIBUTE\n", "          Step Type: MPICH Parallel\n",
         " Cluster Input File: /tmp/in.local /tmp/in.remote\n",
         "Cluster Output File: /tmp/out.remote /tmp/out.local\n"});
    EXPECT_NE(listing.find("Status: User Hold"), std::string::npos) << listing;
    road.until_listed(QW_QWQ_PATH, {"-r", "%id", "%jt", id + ".0"}, {id + ".0!MPICH Parallel\n"});

    // A hold of one coscheduled step holds the job's other one too.
    const std::string set = qwsubmit(road, "set.cmd",
                                     std::string("# @ job_type = parallel\n# @ requirements = (Machine == \"nowhere\")\n"
                                                 "# @ coschedule = yes\n# @ executable = /bin/true\n") +
                                         kClass + "# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n");
    ASSERT_FALSE(set.empty());
    road.until_listed(QW_QWQ_PATH, {"-l", set + ".1"}, {"Status: Idle"});
    const CommandResult hold = road.command(QW_HOLD_PATH, {set + ".0"});
    EXPECT_EQ(hold.code, 0) << hold.out << hold.err;
    road.until_listed(QW_QWQ_PATH, {"-l", set + ".1"}, {"Status: User Hold"});
}

// On two machines: the least machines of min_processors, the job's
// environment on the first machine only with env_copy = master, and a task
// geometry of two groups over both machines.  Each task writes a file of
// its own (the machines share the directory).
TEST(ProgramRoad, MachineCountsEnvironmentCopyAndGeometryOverTwoMachines) {
    Road road(backfill(2, 2));
    const std::string task_file = "# @ executable = /bin/sh\n# @ output = /dev/null\n# @ error = /dev/null\n";
    // Each task writes its file whole, then waits until all have.
    auto write_then_wait = [](const std::string& name, const std::string& value, int tasks) {
        return "# @ arguments = -c 'echo \"" + value + "\" > " + name + ".$QW_TASK_ID.tmp && mv " + name +
               ".$QW_TASK_ID.tmp " + name + ".$QW_TASK_ID; i=0; while [ $i -lt 600 ] && [ $(ls " + name +
               ".[0-9] 2>/dev/null | wc -l) -lt " + std::to_string(tasks) + " ]; do sleep 0.1; i=$((i+1)); done'\n";
    };
    const std::string env = qwsubmit(road, "env.cmd",
                                     std::string("# @ job_type = parallel\n# @ min_processors = 2\n"
                                                 "# @ max_processors = 2\n# @ env_copy = master\n"
                                                 "# @ environment = MARK=given\n") +
                                         write_then_wait("env", "${MARK:-none}", 2) + task_file + kClass +
                                         "# @ queue\n");
    const std::string all = qwsubmit(road, "all.cmd",
                                     std::string("# @ job_type = parallel\n# @ node = 2\n"
                                                 "# @ environment = MARK=given\n") +
                                         write_then_wait("all", "${MARK:-none}", 2) + task_file + kClass +
                                         "# @ queue\n");
    const std::string geometry =
        qwsubmit(road, "geometry2.cmd",
                 std::string("# @ job_type = parallel\n# @ task_geometry = {(0) (1,2)}\n") +
                     write_then_wait("geometry", "of $QW_TOTAL_TASKS", 3) + task_file + kClass + "# @ queue\n");
    for (const std::string& id : {env, all, geometry}) {
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(seen(road.wait_schedd(left(id, "Completed"), 1, 150000), left(id, "Completed"))) << id;
    }
    EXPECT_EQ(road.tree().read("work/env.0"), "given\n");
    EXPECT_EQ(road.tree().read("work/env.1"), "none\n");
    EXPECT_EQ(road.tree().read("work/all.0"), "given\n");
    EXPECT_EQ(road.tree().read("work/all.1"), "given\n");
    for (const char* task : {"0", "1", "2"}) EXPECT_EQ(road.tree().read(std::string("work/geometry.") + task), "of 3\n") << task;
}

// Blocking hands the tasks to machines in blocks, and each machine runs the
// tasks its blocks gave it: 10 tasks in blocks of 4 over machines of 4
// slots are 4, 4 and the last 2 (not 10 shared out evenly as 4, 3, 3).
TEST(ProgramRoad, BlockingRunsEachMachinesBlocksThere) {
    Road road(backfill(3, 4));
    // Each task notes its index and its machine's starter, then waits for
    // the others, so that all ten run at once.
    const std::string script =
        "echo $QW_TASK_ID $PPID $QW_TOTAL_TASKS > blk.$QW_TASK_ID.tmp && mv blk.$QW_TASK_ID.tmp blk.$QW_TASK_ID; "
        "i=0; while [ $i -lt 900 ] && [ $(ls blk.[0-9]* 2>/dev/null | grep -vc tmp) -lt 10 ]; do sleep 0.1; "
        "i=$((i+1)); done";
    const std::string id = qwsubmit(road, "blk.cmd",
                                    "# @ job_type = parallel\n# @ blocking = 4\n# @ total_tasks = 10\n"
                                    "# @ executable = /bin/sh\n# @ arguments = -c '" + script + "'\n"
                                    "# @ output = /dev/null\n# @ error = /dev/null\n" + std::string(kClass) +
                                    "# @ queue\n");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(seen(road.wait_schedd(left(id, "Completed"), 1, 150000), left(id, "Completed")));
    std::map<std::string, std::vector<int>> by_machine;
    for (int t = 0; t < 10; ++t) {
        std::istringstream in(road.tree().read("work/blk." + std::to_string(t)));
        int task = -1, total = 0;
        std::string starter;
        in >> task >> starter >> total;
        EXPECT_EQ(task, t);
        EXPECT_EQ(total, 10) << t;
        by_machine[starter].push_back(task);
    }
    std::vector<std::size_t> sizes;
    for (const auto& m : by_machine) {
        sizes.push_back(m.second.size());
        // A machine's tasks have neighbouring indexes.
        EXPECT_EQ(m.second.back() - m.second.front() + 1, static_cast<int>(m.second.size())) << m.first;
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 4, 4}));
}

// A step over two machines shares its output file: every task's lines are
// kept (the first machine's first task empties what an earlier run left,
// no task of the other machine empties it again), and the tasks of the
// second machine run to their own end after the first machine's have
// ended.
TEST(ProgramRoad, TwoMachinesKeepEveryTasksOutputAndRunEveryTaskToItsEnd) {
    Road road(backfill(2, 2));
    const std::string out = road.tree().write("work/both.out", "an earlier run's line\n");
    // Written an hour ago, as by an earlier run.
    struct timespec old[2];
    old[0].tv_sec = old[1].tv_sec = std::time(nullptr) - 3600;
    old[0].tv_nsec = old[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, out.c_str(), old, 0), 0);
    // Tasks 0 and 1 (the first machine) write a line and end; tasks 2 and 3
    // write theirs after the first machine's (whose first task empties the
    // file at its start) and end only once the test has seen the first
    // machine end.
    const std::string script =
        "if [ $QW_TASK_ID -ge 2 ]; then "
        "i=0; while [ $i -lt 900 ] && [ $(grep -c \"^start [01]$\" both.out) -lt 2 ]; do sleep 0.1; i=$((i+1)); done; "
        "fi; echo start $QW_TASK_ID; "
        "if [ $QW_TASK_ID -ge 2 ]; then "
        "i=0; while [ $i -lt 900 ] && [ ! -e go ]; do sleep 0.1; i=$((i+1)); done; "
        "echo end $QW_TASK_ID; fi";
    const std::string id = qwsubmit(road, "both.cmd",
                                    "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 2\n"
                                    "# @ executable = /bin/sh\n# @ arguments = -c '" + script + "'\n"
                                    "# @ output = both.out\n# @ error = both.err\n" + std::string(kClass) +
                                    "# @ queue\n");
    ASSERT_FALSE(id.empty());
    const std::string first_end = "Step " + id + ".0 has ended on ";
    EXPECT_TRUE(seen(road.wait_schedd(first_end, 1, 150000), first_end));
    road.tree().write("work/go", "");
    EXPECT_TRUE(seen(road.wait_schedd(left(id, "Completed"), 1, 150000), left(id, "Completed")));
    const std::vector<std::string> want{"end 2", "end 3", "start 0", "start 1", "start 2", "start 3"};
    EXPECT_EQ(sorted_lines(road.tree().read("work/both.out")), want) << road.tree().read("work/both.out");
    EXPECT_EQ(road.tree().read("work/both.err"), "");
}

// A step no machine of the cluster can ever take ends Not Run: a
// checkpointable step where no node may checkpoint (each node refuses it
// once more after NEGOTIATOR_REJECT_DEFER), and, under the default
// scheduler, a step that asks to restart on the same nodes.
TEST(ProgramRoad, AStepNoMachineCanTakeEndsNotRun) {
    Road::Options o;
    o.config_extra = "NEGOTIATOR_REJECT_DEFER = 2\n";
    Road road(o);
    const std::string common = "# @ executable = /bin/true\n# @ class = small\n";
    const char* not_run = Step::stateName(Step::NOTRUN);
    const std::string ckpt = qwsubmit(road, "ckpt.cmd", "# @ checkpoint = yes\n" + common + "# @ queue\n");
    ASSERT_FALSE(ckpt.empty());
    EXPECT_TRUE(seen(road.wait_schedd(left(ckpt, not_run), 1, 150000), left(ckpt, not_run)));
    const std::string log = road.tree().read("log/ScheddLog");
    EXPECT_NE(log.find("does not support checkpointing"), std::string::npos);
    // Twice on the one machine, then no more.
    EXPECT_EQ(qwtest::count_of(log, "Step " + ckpt + ".0 was rejected by " + qwtest::this_host() + ":"), 2) << log;

    const std::string same = qwsubmit(road, "same.cmd", "# @ restart_on_same_nodes = yes\n" + common + "# @ queue\n");
    ASSERT_FALSE(same.empty());
    EXPECT_TRUE(seen(road.wait_schedd(left(same, not_run), 1, 150000), left(same, not_run)));
    EXPECT_TRUE(seen(road.wait_cm("does not support the restart on same node option"),
                     "does not support the restart on same node option"));
}

// The sample configuration (etc/Qwrt_config) lets a checkpointable step and
// a step that gives an image size run on a machine, whatever its paging
// space: its checkpoint and image-size settings are put into the cluster's
// configuration here, with the stand-in checkpoint library the demo names.
TEST(ProgramRoad, TheSampleConfigurationRunsCheckpointAndImageSizeSteps) {
    std::ifstream in(QW_SOURCE_DIR "/etc/Qwrt_config");
    ASSERT_TRUE(in);
    std::string sample;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 19, "CKPTGRID_ENABLEMENT") == 0 || line.compare(0, 18, "VM_IMAGE_ALGORITHM") == 0)
            sample += line + "\n";
    char state[] = "/tmp/qw_ckrt_state.XXXXXX";
    ASSERT_NE(::mkdtemp(state), nullptr);
    ::setenv("QW_CKRT_LIBRARY", QW_CKRT_LIB, 1);
    ::setenv("CKRT_STATE_DIR", state, 1);
    {
        Road::Options o;
        o.config_extra = "NEGOTIATOR_REJECT_DEFER = 2\n" + sample;
        Road road(o);
        const std::string common =
            "# @ executable = /bin/echo\n# @ arguments = ran\n# @ class = small\n# @ error = /dev/null\n";
        const std::string ckpt =
            qwsubmit(road, "ckpt.cmd", "# @ checkpoint = yes\n# @ output = ckpt.out\n" + common + "# @ queue\n");
        const std::string image =
            qwsubmit(road, "image.cmd", "# @ image_size = 64 mb\n# @ output = image.out\n" + common + "# @ queue\n");
        for (const std::string& id : {ckpt, image}) {
            ASSERT_FALSE(id.empty());
            EXPECT_TRUE(seen(road.wait_schedd(left(id, "Completed"), 1, 150000), left(id, "Completed"))) << id;
        }
        EXPECT_EQ(road.tree().read("work/ckpt.out"), "ran\n");
        EXPECT_EQ(road.tree().read("work/image.out"), "ran\n");
    }
    ::unsetenv("QW_CKRT_LIBRARY");
    ::unsetenv("CKRT_STATE_DIR");
    if (std::system(("rm -rf '" + std::string(state) + "'").c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", state);
}
