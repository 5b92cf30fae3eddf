// A generated workload driven through the trace replay as a cluster would
// run it: jobs arrive over time, each step started by the scheduler is
// reported started and completes when its run time is over (before its
// wall-clock limit, as most do), and a dispatch cycle runs at every arrival
// and completion.  The replay checks every cycle (bookings, holders, top
// dogs kept to their start times); a fault stops it and fails the test.
//
// QW_WORKLOAD_JOBS and QW_WORKLOAD_TOP_DOGS replace the workload's size and
// MAX_TOP_DOGS of the second test, which then prints its figures (jobs
// started per second of the driver's time, the mean cycle time);
// QW_WORKLOAD_TRACE names a file that receives the lines replayed, a trace
// qwcm_replay takes again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <queue>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "replay/LineSink.h"
#include "replay/Replay.h"

namespace {

// Collects the steps named by the start orders the replay prints; keeps
// the error lines whole.
class StartOrders : public cm::ReplayLineSink {
public:
    std::vector<std::string> started;
    std::string errors;

protected:
    void line(const std::string& text) override {
        if (text.compare(0, 12, "order start ") == 0) started.push_back(text.substr(12, text.find(' ', 12) - 12));
        if (text.compare(0, 6, "error:") == 0) errors += text + "\n";
    }
};

struct Job {
    int64_t arrival;
    int machines;
    int64_t wall;
    int64_t run;  // seconds it runs, at most wall
};

// A fixed pseudo-random workload: arrivals a second or two apart, widths
// mostly small with some wide steps, limits of 10 s to 2 min and run times
// of half to all of the limit.
std::vector<Job> workload(int jobs, int nodes) {
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    auto next = [&seed](uint64_t bound) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int64_t>((seed >> 33) % bound);
    };
    std::vector<Job> out;
    int64_t at = 0;
    for (int j = 0; j < jobs; ++j) {
        at += next(3);
        const int64_t kind = next(10);
        const int machines = kind < 6 ? 1 + static_cast<int>(next(2)) : kind < 9 ? 2 + static_cast<int>(next(7))
                                                                               : nodes / 4 + static_cast<int>(next(nodes / 2));
        const int64_t wall = 10 + next(111);
        out.push_back({at, machines, wall, wall / 2 + next(wall / 2 + 1)});
    }
    return out;
}

struct Outcome {
    bool ok = false;
    std::string error;
    int started = 0;
    int cycles = 0;
    int64_t makespan = 0;
    double mean_wait = 0;
    double seconds = 0;  // of the driver's own time
};

Outcome drive(const std::vector<Job>& jobs, int nodes, int top_dogs) {
    Outcome o;
    char dir[] = "/tmp/qwworkload.XXXXXX";
    if (!::mkdtemp(dir)) {
        o.error = "no scratch directory";
        return o;
    }
    const std::string cluster = std::string(dir) + "/cluster";
    {
        std::ofstream c(cluster);
        c << "SCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = " << top_dogs
          << "\nNEGOTIATOR_REMOVE_COMPLETED = 60\nNEGOTIATOR_REJECT_DEFER = 120\nNEGOTIATOR_PARALLEL_HOLD = 300\n\n"
          << "default: type = class\n  priority = 1\nsmall: type = class\n  priority = 10\n  max_top_dogs = " << top_dogs
          << "\n"
          << "default: type = user\n  priority = 1\n";
        for (int u = 0; u < 8; ++u) c << "user" << u << ": type = user\n";
        c << "default: type = group\n  priority = 1\nscience: type = group\nschedd1: type = machine\n";
        for (int n = 0; n < nodes; ++n) c << "node" << n << ": type = machine\n";
    }
    StartOrders orders;
    std::ostream out(&orders);
    const auto began = std::chrono::steady_clock::now();
    {
        TraceReplay replay(cluster, out);
        int number = 0;
        // QW_WORKLOAD_TRACE names a file that receives the lines replayed.
        std::ofstream trace;
        if (const char* path = std::getenv("QW_WORKLOAD_TRACE")) trace.open(path);
        auto run = [&](const std::string& line) {
            if (trace.is_open()) trace << line << "\n";
            if (replay.line(line, ++number)) return true;
            o.error = "line " + std::to_string(number) + " (" + line + ") refused\n" + orders.errors;
            return false;
        };
        bool fine = replay.ok();
        if (!fine) o.error = "the cluster does not read";
        for (int n = 0; fine && n < nodes; ++n) fine = run("machine up node" + std::to_string(n) + " cpus=1 classes=small:1");
        fine = fine && run("schedd up schedd1");
        // Completions by time: (time, step, arrival).
        using Done = std::pair<int64_t, std::string>;
        std::priority_queue<Done, std::vector<Done>, std::greater<Done>> running;
        std::map<std::string, std::size_t> index;
        std::size_t arrived = 0;
        int64_t now = 0, waits = 0;
        while (fine && (arrived < jobs.size() || !running.empty())) {
            int64_t next = INT64_MAX;
            if (arrived < jobs.size()) next = jobs[arrived].arrival;
            if (!running.empty()) next = std::min(next, running.top().first);
            now = std::max(now, next);
            fine = run("at " + std::to_string(now));
            while (fine && !running.empty() && running.top().first <= now) {
                fine = run("report " + running.top().second + " completed 0");
                running.pop();
            }
            while (fine && arrived < jobs.size() && jobs[arrived].arrival <= now) {
                const Job& j = jobs[arrived];
                const std::string id = "schedd1." + std::to_string(arrived);
                index[id + ".0"] = arrived;
                fine = run("job " + id + " owner=user" + std::to_string(arrived % 8) +
                           " group=science class=small schedd=schedd1 queued=" + std::to_string(j.arrival)) &&
                       run("  step s machines=" + std::to_string(j.machines) + " wall=" + std::to_string(j.wall));
                ++arrived;
            }
            orders.started.clear();
            fine = fine && run("cycle");
            ++o.cycles;
            for (const std::string& step : orders.started) {
                const Job& j = jobs[index[step]];
                waits += now - j.arrival;
                running.push({now + j.run, step});
                ++o.started;
                fine = fine && run("report " + step + " started");
            }
            // A step that can never start would keep the loop waiting on
            // nothing: the workload is made so that every step fits.
            if (fine && running.empty() && arrived == jobs.size() && o.started < static_cast<int>(jobs.size())) {
                o.error = "steps left that nothing will start";
                fine = false;
            }
        }
        o.makespan = now;
        o.mean_wait = o.started ? static_cast<double>(waits) / o.started : 0;
        o.ok = fine && o.started == static_cast<int>(jobs.size());
        if (fine && !o.ok) o.error = "only " + std::to_string(o.started) + " of " + std::to_string(jobs.size()) + " started";
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::remove(cluster.c_str());
    ::rmdir(dir);
    return o;
}

// The replay's state is the process's own and lives as long as it does: each
// drive runs in a child process of its own, which hands back its outcome.
Outcome drive_apart(const std::vector<Job>& jobs, int nodes, int top_dogs) {
    Outcome o;
    int fds[2];
    if (::pipe(fds) != 0) {
        o.error = "no pipe";
        return o;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const Outcome c = drive(jobs, nodes, top_dogs);
        std::ostringstream text;
        text << c.ok << " " << c.started << " " << c.cycles << " " << c.makespan << " " << c.mean_wait << " "
             << c.seconds << "\n" << c.error;
        const std::string bytes = text.str();
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::istringstream in(bytes);
    if (pid < 0 || !(in >> o.ok >> o.started >> o.cycles >> o.makespan >> o.mean_wait >> o.seconds)) {
        o.ok = false;
        o.error = "the drive's process ended without its outcome (status " + std::to_string(status) + ")";
        return o;
    }
    in.ignore(1);
    std::getline(in, o.error, '\0');
    return o;
}

int from_env(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

}  // namespace

// 300 jobs on 32 machines with one, four and eight top dogs: every step
// starts, and no cycle finds a top dog idle past the earliest start it was
// given while the steps ranked ahead of it kept their plans (a step
// backfilled behind a top dog of any rank never delays it).
TEST(ReplayWorkload, ThreeHundredJobsTopDogsKeepTheirStarts) {
    const std::vector<Job> jobs = workload(300, 32);
    for (const int top_dogs : {1, 4, 8}) {
        const Outcome o = drive_apart(jobs, 32, top_dogs);
        EXPECT_TRUE(o.ok) << "MAX_TOP_DOGS " << top_dogs << ": " << o.error;
        EXPECT_EQ(o.started, 300) << "MAX_TOP_DOGS " << top_dogs;
    }
}

// The same shape at the size and MAX_TOP_DOGS the environment gives (1,000
// jobs and 8 top dogs when it gives none), with its figures.  The target
// replay_workload_long runs it on 10,000 jobs with one, four and eight top
// dogs.
TEST(ReplayWorkload, SizedWorkloadFigures) {
    const int count = from_env("QW_WORKLOAD_JOBS", 1000);
    const int top_dogs = from_env("QW_WORKLOAD_TOP_DOGS", 8);
    const int nodes = 32;
    const Outcome o = drive_apart(workload(count, nodes), nodes, top_dogs);
    EXPECT_TRUE(o.ok) << o.error;
    std::printf("workload: %d jobs, %d machines, MAX_TOP_DOGS %d: makespan %lld s, mean wait %.1f s, %d cycles, "
                "%.1f ms a cycle, %.0f jobs started a second\n",
                count, nodes, top_dogs, static_cast<long long>(o.makespan), o.mean_wait, o.cycles,
                o.cycles ? 1000.0 * o.seconds / o.cycles : 0.0, o.seconds > 0 ? o.started / o.seconds : 0.0);
}
