// The node's snapshot of the machine's processes, over a small process
// directory made for each test: the stat lines it reads, how its arrays
// grow, the usage of a starter's tree and the children of a pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host/ProcessTable.h"
#include "steps/StarterTable.h"
#include "../support/ProcessTestUtil.h"

namespace {

struct Proc {
    int pid;
    int ppid;
    std::string comm = "prog";
    char state = 'S';
    int utime = 0, stime = 0, cutime = 0, cstime = 0;
    unsigned minflt = 0, majflt = 0, nswap = 0;
    long rss = 0;  // resident pages
    int threads = 1;
};

// A stat line as the kernel writes it (52 items).
std::string stat_line(const Proc& p) {
    std::string s = std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " + std::to_string(p.ppid);
    // items 5..9: pgrp session tty tpgid flags
    s += " 1 1 0 -1 4194304";
    s += " " + std::to_string(p.minflt) + " 0 " + std::to_string(p.majflt) + " 0";
    s += " " + std::to_string(p.utime) + " " + std::to_string(p.stime) + " " + std::to_string(p.cutime) + " " +
         std::to_string(p.cstime);
    // items 18..35: priority .. cnswap-1
    for (int i = 18; i <= 35; ++i)
        s += i == 24 ? " " + std::to_string(p.rss) : i == 20 ? " " + std::to_string(p.threads) : std::string(" 0");
    s += " " + std::to_string(p.nswap);
    for (int i = 37; i <= 52; ++i) s += " 0";
    return s + "\n";
}

class ProcDir {
public:
    ProcDir() : tree_("qw_proc", {}) {}
    void add(const Proc& p) {
        ::mkdir(tree_.path(std::to_string(p.pid)).c_str(), 0755);
        tree_.write(std::to_string(p.pid) + "/stat", stat_line(p));
    }
    // The kernel's list of the children of thread tid of process pid.
    void children(int pid, int tid, const std::string& list) {
        ::mkdir(tree_.path(std::to_string(pid) + "/task").c_str(), 0755);
        ::mkdir(tree_.path(std::to_string(pid) + "/task/" + std::to_string(tid)).c_str(), 0755);
        tree_.write(std::to_string(pid) + "/task/" + std::to_string(tid) + "/children", list);
    }
    // n plain processes numbered from first, children of 1.
    void fill(int first, int n) {
        for (int i = 0; i < n; ++i) add(Proc{first + i, 1});
    }
    void clear() { std::system(("rm -rf '" + tree_.dir() + "'/*").c_str()); }
    const std::string& dir() const { return tree_.dir(); }
    const qwtest::ScratchTree& tree() const { return tree_; }

private:
    qwtest::ScratchTree tree_;
};

int64_t micros(const time32& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; }

// The record array grows by 99 while the scan reads into its last slot; the
// entry array is replaced when too small or more than twice the size
// needed.
TEST(ProcessTable, ArraysGrowAndShrinkAsTheMachineChanges) {
    {
        ProcDir proc;
        proc.fill(2, 1023);
        ProcessTable t(proc.dir());
        ASSERT_TRUE(t.ready());
        ASSERT_EQ(t.walk_tree(), 1);
        EXPECT_EQ(t.processCount(), 1023);
        EXPECT_EQ(t.recordCapacity(), 1024);
        proc.add(Proc{5000, 1});
        ASSERT_EQ(t.walk_tree(), 1);
        EXPECT_EQ(t.processCount(), 1024);
        EXPECT_EQ(t.recordCapacity(), 1123);
    }
    ProcDir proc;
    ProcessTable t(proc.dir());
    const struct {
        int procs;
        int entries;
    } walks[] = {{3000, 3001}, {1600, 3001}, {1000, 1001}, {700, 1001}};
    for (const auto& w : walks) {
        proc.clear();
        proc.fill(2, w.procs);
        ASSERT_EQ(t.walk_tree(), 1) << w.procs;
        EXPECT_EQ(t.end() - t.begin(), w.procs);
        EXPECT_EQ(t.entryCapacity(), w.entries) << w.procs;
    }
    // The record array never shrinks.
    EXPECT_GE(t.recordCapacity(), 3000);
}

// Names and parents as the stat lines give them, also for names that hold
// blanks and parentheses, which would otherwise shift every later item.
TEST(ProcessTable, StatLinesGiveNamesParentsAndStates) {
    ProcDir proc;
    proc.add(Proc{10, 1, "fifteen_chars_x"});
    proc.add(Proc{11, 10, "gone", 'Z'});
    proc.add(Proc{12, 10, "tmux: (server)"});
    ProcessTable t(proc.dir());
    ASSERT_EQ(t.walk_tree(), 1);
    const struct {
        int pid;
        int ppid;
        const char* name;
    } want[] = {{10, 1, "fifteen_chars_x"}, {11, 10, "*zombie*"}, {12, 10, "tmux: (server)"}};
    for (const auto& w : want) {
        ProcessTableEntry* e = t.find(w.pid);
        ASSERT_NE(e, nullptr) << w.pid;
        EXPECT_EQ(e->ppid, w.ppid) << w.pid;
        EXPECT_STREQ(e->name, w.name);
    }
    int kids[4];
    EXPECT_EQ(t.get_child_pids(10, 4, kids), 2);
    // More children than room: none are answered.
    EXPECT_EQ(t.get_child_pids(10, 1, kids), 0);
}

// A stat file that cannot be read or is too short fails the whole walk;
// the next walk starts afresh.  A process that ended while the walk ran
// (its stat file gone) is left out and the walk goes on.
TEST(ProcessTable, ABadStatFileFailsTheWalkOnly) {
    ProcDir proc;
    proc.fill(2, 3);
    ProcessTable t(proc.dir());
    ASSERT_EQ(t.walk_tree(), 1);
    const struct {
        const char* what;
        const char* stat;  // null: no stat file at all
    } bad[] = {{"empty", ""}, {"short", "9 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0\n"}};
    ::mkdir(proc.tree().path("9").c_str(), 0755);
    EXPECT_EQ(t.walk_tree(), 1) << "a process that ended is left out";
    EXPECT_EQ(t.processCount(), 3);
    std::system(("rm -rf '" + proc.tree().path("9") + "'").c_str());
    for (const auto& b : bad) {
        ::mkdir(proc.tree().path("9").c_str(), 0755);
        if (b.stat) proc.tree().write("9/stat", b.stat);
        EXPECT_EQ(t.walk_tree(), 0) << b.what;
        EXPECT_EQ(t.end(), 0) << b.what << ": no partial snapshot stays";
        int kids[8];
        EXPECT_EQ(t.get_child_pids(1, 8, kids), 0);
        std::system(("rm -rf '" + proc.tree().path("9") + "'").c_str());
        EXPECT_EQ(t.walk_tree(), 1) << b.what;
        EXPECT_EQ(t.processCount(), 3);
    }
    ProcessTable none(proc.tree().path("no-such-dir"));
    EXPECT_EQ(none.walk_tree(), 0);
}

// A starter's usage: its own times, and for the job its waited-for
// children's times plus everything below it, the program's daemons too; a
// process outside the tree adds nothing.
TEST(ProcessTable, StarterAndJobUsageFromTheTree) {
    const int hz = static_cast<int>(ProcessTable::clockTicks());
    ProcDir proc;
    proc.add(Proc{100, 1, "Qwrt_starter", 'S', hz, 2 * hz, 3 * hz, 0});  // starter: waited-for 3 s user
    proc.add(Proc{101, 100, "sh", 'S', hz / 2, 0, 0, hz, 7, 1, 0});      // program
    proc.add(Proc{102, 101, "worker", 'R', 2 * hz, hz, 0, 0});           // the program's child
    proc.add(Proc{103, 100, "daemon", 'S', hz, 0, 0, 0});               // reparented to the starter
    proc.add(Proc{200, 1, "other", 'R', 50 * hz, 50 * hz, 0, 0});
    ProcessTable t(proc.dir());
    ASSERT_EQ(t.walk_tree(), 1);
    Rusage starter, job;
    ASSERT_TRUE(t.starter_usage(100, starter, job));
    EXPECT_EQ(micros(starter.total.ru_utime), 1000000);
    EXPECT_EQ(micros(starter.total.ru_stime), 2000000);
    // 3 (waited for) + 0.5 (sh) + 2 (worker) + 1 (daemon) user seconds;
    // sh's waited-for children add 1 s of system time to the worker's 1 s.
    EXPECT_EQ(micros(job.total.ru_utime), 6500000);
    EXPECT_EQ(micros(job.total.ru_stime), 2000000);
    EXPECT_EQ(job.total.counters[4], 7);  // minor faults of sh
    EXPECT_EQ(job.total.counters[5], 1);
    EXPECT_FALSE(t.starter_usage(999, starter, job));
    t.freeNodes();
    EXPECT_EQ(t.find(101)->own, nullptr);
}

// A snapshot of given starters reads their trees only, through each
// thread's list of children (a threaded process's children spread over its
// threads' lists, a listed child that ended meanwhile left out); the usage
// is the same as from a snapshot of every process.  Where a live process
// has no list the kernel keeps none, and every process is read.
TEST(ProcessTable, AStartersTreeIsReadThroughTheListsOfChildren) {
    const int hz = static_cast<int>(ProcessTable::clockTicks());
    ProcDir proc;
    proc.add(Proc{100, 1, "Qwrt_starter", 'S', hz, 2 * hz, 3 * hz, 0});
    Proc sh{101, 100, "sh", 'S', hz / 2, 0, 0, hz, 7, 1, 0};
    sh.threads = 2;
    proc.add(sh);
    proc.add(Proc{102, 101, "worker", 'R', 2 * hz, hz, 0, 0});
    proc.add(Proc{103, 100, "daemon", 'S', hz, 0, 0, 0});
    proc.add(Proc{200, 1, "other", 'R', 50 * hz, 50 * hz, 0, 0});
    proc.add(Proc{300, 1, "Qwrt_starter"});
    proc.add(Proc{301, 300, "sleep"});
    proc.children(100, 100, "101 104 103 ");  // 104 ended after it was listed
    proc.children(101, 101, "");
    proc.children(101, 105, "102");
    proc.children(102, 102, "");
    proc.children(103, 103, "");
    proc.children(300, 300, "301 ");
    proc.children(301, 301, "");
    ProcessTable t(proc.dir());
    ASSERT_EQ(t.walk_tree({100, 300, 999}), 1);
    EXPECT_EQ(t.processCount(), 6);
    EXPECT_EQ(t.find(200), nullptr) << "a process outside the starters' trees was read";
    ASSERT_NE(t.find(102), nullptr) << "a child of a second thread was missed";
    EXPECT_EQ(t.find(102)->ppid, 101);
    Rusage starter, job;
    ASSERT_TRUE(t.starter_usage(100, starter, job));
    EXPECT_EQ(micros(starter.total.ru_utime), 1000000);
    EXPECT_EQ(micros(job.total.ru_utime), 6500000);
    EXPECT_EQ(micros(job.total.ru_stime), 2000000);
    int kids[4];
    EXPECT_EQ(t.get_child_pids(300, 4, kids), 1);
    t.freeNodes();

    // A bad stat file in the tree fails the walk as in a whole walk.
    proc.tree().write("103/stat", "");
    EXPECT_EQ(t.walk_tree({100}), 0);
    EXPECT_EQ(t.end(), 0);
    proc.add(Proc{103, 100, "daemon", 'S', hz, 0, 0, 0});

    // A live thread without a list: every process is read, then and after.
    ::mkdir(proc.tree().path("103/task").c_str(), 0755);
    ::mkdir(proc.tree().path("103/task/103").c_str(), 0755);
    ::unlink(proc.tree().path("103/task/103/children").c_str());
    for (int walk = 0; walk < 2; ++walk) {
        ASSERT_EQ(t.walk_tree({100}), 1) << walk;
        EXPECT_NE(t.find(200), nullptr) << walk;
        ASSERT_TRUE(t.starter_usage(100, starter, job));
        t.freeNodes();
    }
}

// The workload statistics of a step: the CPU of everything below the
// starter, ended processes the starter waited for included, and the
// resident memory of the live ones; the starter's own figures, zombies'
// memory and other processes are left out.
TEST(ProcessTable, JobWorkloadFromTheTree) {
    const int hz = static_cast<int>(ProcessTable::clockTicks());
    const long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
    ProcDir proc;
    Proc starter{100, 1, "Qwrt_starter", 'S', hz, 2 * hz, 3 * hz, 0};
    starter.rss = 1000;
    proc.add(starter);
    Proc sh{101, 100, "sh", 'S', hz / 2, 0, 0, hz};
    sh.rss = 100;
    proc.add(sh);
    Proc worker{102, 101, "worker", 'R', 2 * hz, hz, 0, 0};
    worker.rss = 50;
    proc.add(worker);
    Proc zombie{103, 100, "gone", 'Z', hz, 0, 0, 0};
    zombie.rss = 7;
    proc.add(zombie);
    Proc other{200, 1, "other", 'R', 50 * hz, 50 * hz, 0, 0};
    other.rss = 5000;
    proc.add(other);
    ProcessTable t(proc.dir());
    ASSERT_EQ(t.walk_tree(), 1);
    int64_t cpu = -1, rss = -1;
    ASSERT_TRUE(t.job_workload(100, cpu, rss));
    // 3 (waited for by the starter) + 0.5 + 1 (sh) + 3 (worker) + 1 (zombie).
    EXPECT_EQ(cpu, 8500);
    EXPECT_EQ(rss, 150 * page_kb);
    ASSERT_TRUE(t.job_workload(102, cpu, rss));
    EXPECT_EQ(cpu, 0);
    EXPECT_EQ(rss, 0);
    EXPECT_FALSE(t.job_workload(999, cpu, rss));
    EXPECT_FALSE(t.job_workload(0, cpu, rss));
    t.freeNodes();
}

// Clock ticks to seconds and microseconds: at 100 ticks a second 257 ticks
// are 2 s 570000 us; invalid records are refused by the adding up.
TEST(ProcessTable, TicksAndTheUsageSums) {
    _ProcInfo rec{};
    rec.utime = 257;
    rec.cstime = 99;
    ProcessTableEntry e;
    e.record = &rec;
    ASSERT_TRUE(e.get_usage(100));
    EXPECT_EQ(e.own->ru_utime.tv_sec, 2);
    EXPECT_EQ(e.own->ru_utime.tv_usec, 570000);
    EXPECT_EQ(e.children->ru_stime.tv_usec, 990000);

    rusage64 acc{}, add{};
    add.ru_utime = {1, 600000};
    ASSERT_EQ(update_rusage(acc, add), 0);
    ASSERT_EQ(update_rusage(acc, add), 0);
    EXPECT_EQ(acc.ru_utime.tv_sec, 3);
    EXPECT_EQ(acc.ru_utime.tv_usec, 200000);
    add.ru_stime = {0, 1000000};
    EXPECT_EQ(update_rusage(acc, add), -4);
    EXPECT_EQ(acc.ru_utime.tv_sec, 3) << "an invalid record adds nothing";
}

}  // namespace

namespace {

bool ends(pid_t pid) {
    return qwtest::poll_until([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10000, 10);
}

// On this machine's own process directory a snapshot of one process holds
// it and what it started, grandchildren too, and nothing else.
TEST(ProcessTable, TheKernelsListsGiveAProcessesDescendants) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (::write(fds[1], &grandchild, sizeof grandchild) != static_cast<ssize_t>(sizeof grandchild)) ::_exit(2);
        for (;;) ::pause();
    }
    pid_t grandchild = -1;
    ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(fds[0]);
    ::close(fds[1]);
    ProcessTable t;
    ASSERT_EQ(t.walk_tree({static_cast<int>(child)}), 1);
    EXPECT_EQ(t.processCount(), 2);
    ASSERT_NE(t.find(grandchild), nullptr);
    EXPECT_EQ(t.find(grandchild)->ppid, child);
    EXPECT_EQ(t.find(static_cast<int>(::getpid())), nullptr);
    ::kill(grandchild, SIGKILL);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// What a dead starter left is SIGKILLed from the last snapshot: an orphan
// still running the program it ran then.  A child whose parent lives is no
// dead starter's and is left alone.
TEST(ProcessTable, ADeadStartersOrphansAreKilled) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t starter = ::fork();
    if (starter == 0) {
        const pid_t program = ::fork();
        if (program == 0) {
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (::write(fds[1], &program, sizeof program) != static_cast<ssize_t>(sizeof program)) ::_exit(2);
        for (;;) ::pause();
    }
    pid_t program = -1;
    ASSERT_EQ(::read(fds[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    const pid_t kept = ::fork();
    if (kept == 0) {
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Both run sleep once the snapshot is taken.
    auto runs_sleep = [](pid_t p) {
        _ProcInfo rec{};
        return ProcessTable::read_process(p, rec) && std::string(rec.comm) == "sleep";
    };
    ASSERT_TRUE(qwtest::poll_until([&] { return runs_sleep(program) && runs_sleep(kept); }, 10000, 10));
    StarterTable table;
    ASSERT_TRUE(qwtest::poll_until([&] { return table.processTable().walk_tree() == 1; }, 10000, 10));
    ::kill(starter, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    // The program is an orphan once init took it.
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            _ProcInfo rec{};
            return ProcessTable::read_process(program, rec) && rec.ppid == 1;
        },
        10000, 10));
    table.kill_left_behind(starter, 256);
    table.kill_left_behind(::getpid(), 256);
    EXPECT_TRUE(ends(program)) << "the dead starter's program lives on";
    EXPECT_EQ(::kill(kept, 0), 0) << "a live parent's child was killed";
    ::kill(kept, SIGKILL);
    ::waitpid(kept, &status, 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
