// The monitor's job list refresh: from the refresh to the updated list,
// with qwq's long listing of N steps coming from a stand-in qwq (a script
// that prints a prepared listing), and the longest time the event loop was
// kept from other work meanwhile (a 5 ms ticker's largest gap).  Needs a
// display (run it under Xvfb) and QWRT_CONFIG naming a configuration.
//
//   xvfb-run -a ./build/bench/bench_monitor_refresh
#include <benchmark/benchmark.h>
#include <X11/Intrinsic.h>
#include <Xm/List.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Monitor.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string dir;
bool started = false;
Clock::time_point last_tick;
double longest_gap_ms = 0;

void tick(XtPointer, XtIntervalId*) {
    const Clock::time_point now = Clock::now();
    longest_gap_ms = std::max(longest_gap_ms, std::chrono::duration<double, std::milli>(now - last_tick).count());
    last_tick = now;
    XtAppAddTimeOut(AppContext, 5, tick, nullptr);
}

void write_listing(int steps) {
    std::ofstream out(dir + "/listing");
    for (int i = 0; i < steps; ++i) {
        const int job = i / 10 + 1, step = i % 10;
        out << "===== Job Step node" << (i % 7) << ".example.org." << job << "." << step << " =====\n"
            << "        Job Step Id: node" << (i % 7) << ".example.org." << job << "." << step << "\n"
            << "           Job Name: job" << job << "\n"
            << "          Step Name: " << step << "\n"
            << "              Owner: user" << (i % 13) << "\n"
            << "         Queue Date: Mon Dec 28 04:" << (10 + i % 50) << ":00 2026\n"
            << "             Status: Idle\n"
            << "      User Priority: " << (i % 100) << "\n"
            << "  Queuewright Group: group" << (i % 5) << "\n"
            << "              Class: small\n";
    }
}

bool start_monitor() {
    if (started) return true;
    char templ[] = "/tmp/bench_monitor_XXXXXX";
    if (!::mkdtemp(templ)) return false;
    dir = templ;
    for (const char* name : {"qwq", "qwstatus", "qwclass"}) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << (std::string(name) == "qwq" ? "#!/bin/sh\nexec cat " + dir + "/listing\n" : "#!/bin/sh\n");
        ::chmod(path.c_str(), 0755);
    }
    write_listing(0);
    const std::string path = dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    static char arg0[] = "xqwrt", opt[] = "-job_refresh", zero[] = "0";
    static char* argv[] = {arg0, opt, zero, nullptr};
    startup(3, argv, false);
    started = true;
    last_tick = Clock::now();
    XtAppAddTimeOut(AppContext, 5, tick, nullptr);
    return true;
}

int list_count() {
    int n = 0;
    if (job_list_widget) XtVaGetValues(job_list_widget, XmNitemCount, &n, NULL);
    return n;
}

double longest_dispatch_ms = 0;

// Runs the event loop until the list is filled, timing each dispatch.
void run_events() {
    while (job_refresh_running()) {
        const Clock::time_point before = Clock::now();
        XtAppProcessEvent(AppContext, XtIMAll);
        longest_dispatch_ms = std::max(
            longest_dispatch_ms, std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
}

void run_refresh() {
    JobRefresh();
    run_events();
}

void BM_MonitorJobListRefresh(benchmark::State& state) {
    if (!start_monitor()) {
        state.SkipWithError("cannot start the monitor");
        return;
    }
    const int steps = static_cast<int>(state.range(0));
    write_listing(steps);
    run_refresh();  // the list at its size once, as between two timer refreshes
    double gaps = 0, dispatch = 0;
    for (auto _ : state) {
        last_tick = Clock::now();
        longest_gap_ms = longest_dispatch_ms = 0;
        run_refresh();
        gaps = std::max(gaps, longest_gap_ms);
        dispatch = std::max(dispatch, longest_dispatch_ms);
    }
    if (list_count() != steps) state.SkipWithError("the list does not hold every step");
    state.counters["steps"] = steps;
    state.counters["ticker_gap_ms"] = gaps;
    state.counters["longest_callback_ms"] = dispatch;
}
BENCHMARK(BM_MonitorJobListRefresh)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A re-sort chosen in the sort window, alternating the primary key between
// priority and submission time, from the choice to the refilled list.
void BM_MonitorJobListResort(benchmark::State& state) {
    if (!start_monitor()) {
        state.SkipWithError("cannot start the monitor");
        return;
    }
    const int steps = static_cast<int>(state.range(0));
    write_listing(steps);
    run_refresh();
    double gaps = 0, dispatch = 0;
    int key = 5;
    for (auto _ : state) {
        last_tick = Clock::now();
        longest_gap_ms = longest_dispatch_ms = 0;
        key = key == 5 ? 1 : 5;
        // The choice itself is a callback of the toggle.
        const Clock::time_point before = Clock::now();
        JobSort(key);
        longest_dispatch_ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
        run_events();
        gaps = std::max(gaps, longest_gap_ms);
        dispatch = std::max(dispatch, longest_dispatch_ms);
    }
    if (list_count() != steps) state.SkipWithError("the list does not hold every step");
    state.counters["steps"] = steps;
    state.counters["ticker_gap_ms"] = gaps;
    state.counters["longest_callback_ms"] = dispatch;
}
BENCHMARK(BM_MonitorJobListResort)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
