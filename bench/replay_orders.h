// What the dispatch benchmarks share: a cluster written to a scratch
// directory and replayed with the log quieted, its lines run one by one,
// and the replay's output counted without being kept.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "replay/LineSink.h"
#include "replay/Replay.h"

namespace {

// Counts the lines and the start orders the replay prints and keeps
// nothing (after keep_preempted_steps(): the steps the preempt orders name).
class Orders : public cm::ReplayLineSink {
public:
    Orders() : cm::ReplayLineSink(16) {}
    long long starts = 0;
    long long lines = 0;
    std::vector<std::string> preempted;

    // Keeps the steps the preempt orders name (lines are then kept longer).
    void keep_preempted_steps() {
        keep_preempted_ = true;
        set_cap(80);
    }

protected:
    void line(const std::string& text) override {
        ++lines;
        if (text.compare(0, 11, "order start") == 0) ++starts;
        if (keep_preempted_) {
            if (text.compare(0, 14, "order preempt ") == 0) {
                const std::string rest = text.substr(14);
                preempted.push_back(rest.substr(0, rest.find(' ')));
            }
        }
    }

private:
    bool keep_preempted_ = false;
};

// The class, user and group stanzas the benchmarks' clusters start from:
// classes "default" and "small" (priority 10), default user and group
// stanzas, users user0 .. user<users-1> and the group "science".
inline std::string default_stanzas(int users, const std::string& class_lines = std::string()) {
    std::ostringstream c;
    c << "default: type = class\n  priority = 1\n" << class_lines << "small: type = class\n  priority = 10\n"
      << class_lines << "default: type = user\n  priority = 1\ndefault: type = group\n  priority = 1\n";
    for (int u = 0; u < users; ++u) c << "user" << u << ": type = user\n";
    c << "science: type = group\n";
    return c.str();
}

// The cluster file of one benchmark in a scratch directory of its own,
// removed at the end, and the log sent to /dev/null.  ok() is false (and
// the benchmark marked failed) when either cannot be had.
class ReplayScratch {
public:
    ReplayScratch(benchmark::State& state, const std::string& cluster_text) {
        if (!mkdtemp(dir_)) {
            state.SkipWithError("no scratch directory");
            return;
        }
        cluster_ = std::string(dir_) + "/cluster";
        std::ofstream(cluster_) << cluster_text;
        if (!std::freopen("/dev/null", "w", stderr)) {
            state.SkipWithError("cannot quiet the log");
            return;
        }
        ok_ = true;
    }
    ~ReplayScratch() {
        if (cluster_.empty()) return;
        std::remove(cluster_.c_str());
        ::rmdir(dir_);
    }
    ReplayScratch(const ReplayScratch&) = delete;
    ReplayScratch& operator=(const ReplayScratch&) = delete;

    bool ok() const { return ok_; }
    const std::string& cluster() const { return cluster_; }

private:
    char dir_[32] = "/tmp/qwbench.XXXXXX";
    std::string cluster_;
    bool ok_ = false;
};

// One replay of the scratch cluster; run(line) replays a line and marks
// the benchmark failed on one the replay refuses.
class BenchReplay {
public:
    BenchReplay(benchmark::State& state, const ReplayScratch& scratch, std::ostream& out)
        : state_(state), replay_(scratch.cluster(), out) {
        if (!replay_.ok()) state_.SkipWithError("the cluster does not read");
    }
    bool ok() const { return replay_.ok(); }
    void run(const std::string& line) {
        if (!replay_.line(line, ++number_)) state_.SkipWithError(("line failed: " + line).c_str());
    }

private:
    benchmark::State& state_;
    TraceReplay replay_;
    int number_ = 0;
};

}  // namespace
