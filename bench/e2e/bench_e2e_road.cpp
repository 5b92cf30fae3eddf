// End-to-end figures of the whole road on this host: the real central
// manager, scheduling daemon, node daemons and starters (RoadCluster.h),
// driven through the scheduling daemon's submission socket and qwsubmit.
//
//   throughput  10,000 jobs of /bin/true from the first submission until the
//               last history line: one node with 15 initiators, 100 and 500
//               node daemons with 2 each;
//   latency     one job on an idle cluster, from qwsubmit's return until its
//               history line;
//   load        50,000 queued jobs, then 500 node daemons join: time until
//               the central manager has ordered the first 1,000 starts, and
//               its memory;
//   submission  2,000 runs of the qwsubmit program one after another, and
//               the same from 15 submitters at once: submissions per second
//               (each run a whole start of the command) and the jobs' end;
//   queued      10,000 and 100,000 held jobs: the memory each costs the
//               central manager and the scheduling daemon, the wall time of
//               qwq listing them all and of qwstatus beside the time it takes
//               with none queued (on the layout of --layout);
//   restart     the central manager killed with 10,000 held jobs queued and
//               started again: time until qwq lists them all again, and
//               until a job submitted right after the restart has ended.
//
// Every figure line starts with "E2E"; QW_E2E_JOBS scales the job counts
// down for a quick look.  Options of its own, before the test framework's:
//   --layout=NxS     the submission and the "layout" throughput figures on N
//                    node daemons with S initiators each (default 1x15);
//   --record=FILE    each figure line also appended to FILE, after the
//                    date, the commit and the machine's load.
// Run by `make bench-e2e`, never by the test command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RoadCluster.h"

namespace {

using qwtest::count_of;
using qwtest::Road;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The layout of --layout and the file of --record.
int layout_nodes = 1, layout_slots = 15;
std::string record_path;

// The first line a shell command prints.
std::string first_line_of(const std::string& command) {
    std::string line;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        if (std::fgets(buf, sizeof buf, p)) line = buf;
        ::pclose(p);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Prints a figure line and appends it to the record, after the date, the
// commit and the load average.
void figure(const char* format, ...) __attribute__((format(printf, 1, 2)));
void figure(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::printf("%s\n", text);
    std::fflush(stdout);
    if (record_path.empty()) return;
    static const std::string commit = first_line_of("git -C " QW_SOURCE_DIR " rev-parse --short HEAD 2>/dev/null");
    const std::string date = first_line_of("date -u '+%Y-%m-%d %H:%M UTC'");
    std::ifstream in("/proc/loadavg");
    std::string l1, l5, l15;
    in >> l1 >> l5 >> l15;
    std::ofstream out(record_path, std::ios::app);
    out << date << " | " << (commit.empty() ? "?" : commit) << " | load " << l1 << " " << l5 << " " << l15 << " | "
        << text << "\n";
}

int scaled(int jobs) {
    if (const char* s = std::getenv("QW_E2E_JOBS")) {
        const int n = std::atoi(s);
        if (n > 0) return std::min(jobs, n);
    }
    return jobs;
}

Road::Options fast(int nodes, int slots) {
    Road::Options o;
    o.nodes = nodes;
    o.slots = slots;
    o.min_cycle_delay = 0;
    o.max_cycle_delay = 1;
    o.debug = false;
    o.quick_monitoring = false;
    return o;
}

// Lines of the history file: one per job that left the queue.
int history_lines(Road& road) { return count_of(road.tree().read("spool/history"), "\n"); }

// A memory figure of /proc/<pid>/status ("VmHWM", "VmRSS"), kB.
long proc_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, std::strlen(field), field) == 0 && line[std::strlen(field)] == ':')
            return std::atol(line.c_str() + std::strlen(field) + 1);
    return -1;
}

// CPU seconds (user and system) the process has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // After the name: state, then fields 4..13, then utime and stime.
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Submits jobs copies of text from clients threads; the time the first
// submission began.  Fails the test when the daemon stops acknowledging.
Clock::time_point submit_all(Road& road, const std::string& text, int jobs, int clients, double* submit_s) {
    std::atomic<int> taken{0};
    std::atomic<bool> failed{false};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&] {
            while (!failed.load() && taken.fetch_add(1) < jobs)
                if (!road.submit_text(text)) failed = true;
        });
    for (std::thread& t : threads) t.join();
    *submit_s = seconds_since(begin);
    EXPECT_FALSE(failed.load()) << "a submission was not acknowledged";
    return begin;
}

void throughput(const char* layout, const Road::Options& o, int jobs) {
    Road road(o);
    const std::string text = road.plain_job("/bin/true");
    double submit_s = 0;
    const auto begin = submit_all(road, text, jobs, 8, &submit_s);
    const bool done = qwtest::poll_until([&] { return history_lines(road) >= jobs; }, 60000 + 100 * jobs, 20);
    const double total = seconds_since(begin);
    EXPECT_TRUE(done) << history_lines(road) << " of " << jobs << " jobs ended";
    figure("E2E throughput %s: %d jobs of /bin/true in %.2f s = %.0f jobs/s end to end "
           "(submissions alone %.2f s = %.0f/s); central manager peak RSS %ld kB; CPU used: central "
           "manager %.2f s, scheduling daemon %.2f s",
                layout, jobs, total, jobs / total, submit_s, jobs / submit_s, proc_kb(road.cm().pid(), "VmHWM"),
                cpu_seconds(road.cm().pid()), cpu_seconds(road.schedd().pid()));
}

// Runs program with its arguments, its output thrown away; true when it
// exited 0.
bool run_program(const char* path, const std::vector<std::string>& args) {
    std::string program = path;
    std::vector<std::string> words = args;
    std::vector<char*> argv{&program[0]};
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs qwsubmit on file; true when it acknowledged the job (exit 0).
bool run_qwsubmit(const std::string& file) { return run_program(QW_QWSUBMIT_PATH, {file}); }

// The median wall time in ms of runs runs of program; -1 when one failed.
double median_ms(const char* path, const std::vector<std::string>& args, int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto begin = Clock::now();
        if (!run_program(path, args)) return -1;
        ms.push_back(seconds_since(begin) * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The number of job steps qwq counts in its last line ("N job step(s) in
// queue, ..."); -1 when qwq failed or printed no such line.
long qwq_count() {
    FILE* p = ::popen(QW_QWQ_PATH " 2>/dev/null | tail -n 1", "r");
    if (!p) return -1;
    long n = -1;
    char words[64] = {0};
    if (std::fscanf(p, "%ld job %63s", &n, words) != 2 || std::strcmp(words, "step(s)") != 0) n = -1;
    if (::pclose(p) != 0) n = -1;
    return n;
}

std::string held_job(Road& road) { return "# @ hold = user\n" + road.plain_job("/bin/true"); }

// QW_BENCH_HOLD names a file: the configuration path is written to it and
// the bench waits while it is there (to profile the daemons or run the
// commands by hand against the same queue).
void hold_if_asked() {
    if (const char* hold = std::getenv("QW_BENCH_HOLD")) {
        std::ofstream(hold) << std::getenv("QWRT_CONFIG") << "\n";
        while (::access(hold, F_OK) == 0) ::usleep(200000);
    }
}

// jobs held jobs queued on the layout of --layout: what each costs in
// memory, and the queries with them queued.
void queued(int jobs) {
    Road road(fast(layout_nodes, layout_slots));
    const double status_idle = median_ms(QW_QWSTATUS_PATH, {}, 5);
    const long cm_before = proc_kb(road.cm().pid(), "VmRSS");
    const long schedd_before = proc_kb(road.schedd().pid(), "VmRSS");
    double submit_s = 0;
    submit_all(road, held_job(road), jobs, 8, &submit_s);
    // Every job is in the central manager once qwq counts them all.
    ASSERT_TRUE(qwtest::poll_until([&] { return qwq_count() >= jobs; }, 600000, 200))
        << "the central manager lists " << qwq_count() << " of " << jobs << " jobs";
    const long cm_after = proc_kb(road.cm().pid(), "VmRSS");
    const long schedd_after = proc_kb(road.schedd().pid(), "VmRSS");
    hold_if_asked();
    const double qwq_ms = median_ms(QW_QWQ_PATH, {}, 5);
    const double status_ms = median_ms(QW_QWSTATUS_PATH, {}, 5);
    figure("E2E queued %d held jobs on %dx%d: memory per queued job: central manager %.2f KB, scheduling daemon "
           "%.2f KB (RSS %ld -> %ld kB and %ld -> %ld kB)",
           jobs, layout_nodes, layout_slots, static_cast<double>(cm_after - cm_before) / jobs,
           static_cast<double>(schedd_after - schedd_before) / jobs, cm_before, cm_after,
           schedd_before, schedd_after);
    figure("E2E queued %d held jobs on %dx%d: qwq of all %.0f ms; qwstatus %.1f ms (%.1f ms with none queued); "
           "medians of 5 runs",
           jobs, layout_nodes, layout_slots, qwq_ms, status_ms, status_idle);
}

// jobs runs of the qwsubmit program from clients submitters at once, on
// the layout of --layout.
void qwsubmit_runs(int jobs, int clients) {
    Road road(fast(layout_nodes, layout_slots));
    const std::string file = road.tree().write("work/true.cmd", road.plain_job("/bin/true"));
    std::atomic<int> taken{0};
    std::atomic<bool> failed{false};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&] {
            while (!failed.load() && taken.fetch_add(1) < jobs)
                if (!run_qwsubmit(file)) failed = true;
        });
    for (std::thread& t : threads) t.join();
    const double submit_s = seconds_since(begin);
    ASSERT_FALSE(failed.load()) << "a qwsubmit run did not acknowledge its job";
    const bool done = qwtest::poll_until([&] { return history_lines(road) >= jobs; }, 60000 + 100 * jobs, 20);
    const double total = seconds_since(begin);
    EXPECT_TRUE(done) << history_lines(road) << " of " << jobs << " jobs ended";
    figure("E2E submission %dx%d, qwsubmit from %d submitter%s: %d runs in %.2f s = %.0f jobs/s submitted; all "
           "ended after %.2f s = %.0f jobs/s end to end",
           layout_nodes, layout_slots, clients, clients == 1 ? "" : "s", jobs, submit_s, jobs / submit_s, total,
           jobs / total);
}

}  // namespace

TEST(E2E, SubmissionSerialQwsubmit) { qwsubmit_runs(scaled(2000), 1); }
TEST(E2E, SubmissionFifteenParallelQwsubmit) { qwsubmit_runs(scaled(2000), 15); }
TEST(E2E, ThroughputLayout) {
    const std::string layout = std::to_string(layout_nodes) + " node daemons x " + std::to_string(layout_slots) +
                               " initiators";
    throughput(layout.c_str(), fast(layout_nodes, layout_slots), scaled(5000));
}

TEST(E2E, ThroughputOneNodeFifteenInitiators) { throughput("1 node x 15 initiators", fast(1, 15), scaled(10000)); }
TEST(E2E, ThroughputHundredNodeDaemons) { throughput("100 node daemons x 2 initiators", fast(100, 2), scaled(10000)); }
TEST(E2E, ThroughputFiveHundredNodeDaemons) {
    throughput("500 node daemons x 2 initiators", fast(500, 2), scaled(10000));
}

// One job at a time on an idle cluster, through the qwsubmit program.
TEST(E2E, LatencyOfOneJob) {
    Road road(fast(1, 15));
    const std::string file = road.tree().write("work/true.cmd", road.plain_job("/bin/true"));
    const std::string cmd = std::string(QW_QWSUBMIT_PATH) + " " + file + " >/dev/null";
    const int samples = scaled(30);
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        // Idle: the previous job has left the queue.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const auto returned = Clock::now();
        ASSERT_TRUE(qwtest::poll_until([&] { return history_lines(road) >= i + 1; }, 30000, 1));
        ms.push_back(seconds_since(returned) * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    figure("E2E latency 1 node x 15 initiators, cycle delays 0/1 s: %d jobs, from qwsubmit's return to the "
           "history line: median %.1f ms, min %.1f ms, max %.1f ms",
                samples, ms[ms.size() / 2], ms.front(), ms.back());
}

// 50,000 queued jobs, then 500 node daemons join.
TEST(E2E, SchedulingUnderLoad) {
    Road::Options o = fast(500, 2);
    o.nodes_later = true;
    Road road(o);
    const int jobs = scaled(50000);
    const int first = std::min(jobs, 1000);
    const std::string text = road.plain_job("/bin/sleep");
    double submit_s = 0;
    submit_all(road, "# @ arguments = 600\n" + text, jobs, 8, &submit_s);
    // Every job is in the central manager once qwq lists them all.
    const std::string qwq = std::string(QW_QWQ_PATH) + " 2>/dev/null | grep -c ' I '";
    const bool queued = qwtest::poll_until(
        [&] {
            FILE* p = ::popen(qwq.c_str(), "r");
            if (!p) return false;
            int n = 0;
            if (std::fscanf(p, "%d", &n) != 1) n = 0;
            ::pclose(p);
            return n >= jobs;
        },
        600000, 500);
    ASSERT_TRUE(queued) << "the central manager does not list every job";
    const long before = proc_kb(road.cm().pid(), "VmRSS");
    const auto begin = Clock::now();
    road.start_nodes();
    const double joined = seconds_since(begin);
    const std::string log = road.tree().path("log/NegotiatorLog");
    const bool placed = qwtest::log_shows(log, "->Pending(new)", first, 600000);
    const double total = seconds_since(begin);
    EXPECT_TRUE(placed) << count_of(road.tree().read("log/NegotiatorLog"), "->Pending(new)") << " starts";
    figure("E2E load: %d queued jobs, 500 node daemons x 2 initiators started in %.2f s; first %d starts "
           "ordered %.2f s after the node daemons began; central manager RSS %ld kB with the jobs queued, "
           "peak %ld kB",
                jobs, joined, first, total, before, proc_kb(road.cm().pid(), "VmHWM"));
}

TEST(E2E, QueuedTenThousand) { queued(scaled(10000)); }
TEST(E2E, QueuedHundredThousand) { queued(scaled(100000)); }

// The central manager killed with jobs held in the queue and started again.
TEST(E2E, CentralManagerRestart) {
    Road road(fast(1, 15));
    const int jobs = scaled(10000);
    double submit_s = 0;
    submit_all(road, held_job(road), jobs, 8, &submit_s);
    ASSERT_TRUE(qwtest::poll_until([&] { return qwq_count() >= jobs; }, 600000, 200));
    const std::string file = road.tree().write("work/true.cmd", road.plain_job("/bin/true"));
    const int ended_before = history_lines(road);
    hold_if_asked();  // before the kill: a profiler of the whole host may start
    const auto killed = Clock::now();
    road.restart_cm();
    const double listening = seconds_since(killed);
    ASSERT_TRUE(run_qwsubmit(file)) << "qwsubmit right after the restart";
    double answered = -1, listed = -1, ended = -1;
    // One of qwq's runs after the restart: it answers (exits 0), and at last
    // lists every queued job; the new job's end is read between runs.
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            const long n = qwq_count();
            if (n >= 0 && answered < 0) answered = seconds_since(killed);
            if (n >= jobs && listed < 0) listed = seconds_since(killed);
            if (ended < 0 && history_lines(road) > ended_before) ended = seconds_since(killed);
            return listed >= 0 && ended >= 0;
        },
        120000, 5))
        << "listed " << qwq_count() << " of " << jobs << "; new job ended: " << (ended >= 0);
    figure("E2E restart: central manager killed with %d held jobs queued and started again: listening after "
           "%.2f s, qwq answers after %.2f s and lists every job after %.2f s; a job submitted right after "
           "the restart ended %.2f s after the kill",
           jobs, listening, answered, listed, ended);
}

int main(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.compare(0, 9, "--layout=") == 0) {
            if (std::sscanf(a.c_str() + 9, "%dx%d", &layout_nodes, &layout_slots) != 2 || layout_nodes < 1 ||
                layout_slots < 1) {
                std::fprintf(stderr, "bench_e2e_road: --layout wants NODESxINITIATORS, e.g. 100x2, not %s\n",
                             a.c_str() + 9);
                return 2;
            }
        } else if (a.compare(0, 9, "--record=") == 0) {
            record_path = a.substr(9);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(rest.size());
    ::testing::InitGoogleTest(&n, rest.data());
    return RUN_ALL_TESTS();
}
