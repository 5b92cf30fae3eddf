// 10,000 jobs of one to four steps (25,000 steps) on the central manager's
// main road: the new-job request of a scheduling daemon decoded and checked
// (code 7, read from memory), then entered and filed by one application of
// the negotiator thread's pending work; and, separately, one application of
// a removed report for every step.  Figures per run and per job; the
// daemon's D_ALWAYS lines are written to /dev/null.
//
// The steps of the main workload carry one user priority, so a user's own
// order agrees with the order of arrival.  A second, smaller workload gives
// each job's later steps a higher priority: every new step is then placed
// before the user's earlier steps of its class, and filing it hands the
// ordering keys along all of them; the same workload at five sizes prints
// the fitted growth exponent of its filing time, and 10,000 such jobs of one
// user are filed in one application.  A user's jobs of one priority, each
// filed by an application of its own as single submissions are, print the
// growth exponent of their filing too.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "state/Intake.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "schedd/ScheddCmd.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "config/ConfigFile.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../tests/support/TestRecordEnv.h"

namespace {

constexpr int JOBS = 10000;
// Jobs of the workload whose later steps carry higher priorities.
constexpr int MIXED_JOBS = 400;
const char* const kSchedd = "bench-schedd";

int steps_of_job(int i) { return i % 4 + 1; }

// The process object on a small configuration, with the intake and the
// report handlers installed, for the whole run.
struct World {
    World() {
        char pattern[] = "/tmp/qw_bench_jobs.XXXXXX";
        dir = ::mkdtemp(pattern);
        const std::string admin = dir + "/Qwrt_admin";
        std::ofstream(admin) << "batch: type = class\n"
                                "physics: type = group\n"
                                "default: type = user\n";
        const std::string config = dir + "/Qwrt_config";
        std::ofstream(config) << "ADMIN_FILE = " << admin << "\n";
        ConfigFile::reset();
        if (ConfigFile::read(config.c_str()) != 1) std::abort();
        process = new cm;
        install_schedd_handlers(*process);
        sysprio = scan("SYSPRIO = 0");
        record_env().sysprio = sysprio;
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine(kSchedd));
        if (!schedd) std::abort();
        schedd->set_flag(cmMachine::SCHEDD_UP);
        ::unlink(admin.c_str());
        ::unlink(config.c_str());
        ::rmdir(dir.c_str());
        // The daemon's D_ALWAYS lines are formatted and written as it
        // writes them, to a log that keeps nothing.
        Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", 0), D_ALWAYS));
    }
    std::string dir;
    cm* process = nullptr;
    cmMachine* schedd = nullptr;
    EXPR* sysprio = nullptr;
};

World& world() {
    static World* w = new World;  // kept for the whole run
    return *w;
}

// The request body a scheduling daemon sends with code 7: `jobs` jobs
// numbered from `first`, with rising step priorities when `mixed`, all of
// one owner when `one_owner`; without its closing word when not `closed`
// (a piece of a longer body).
std::vector<uint8_t>* make_request(int jobs, bool mixed, bool one_owner = false, int first = 0, bool closed = true) {
    {
        QwStream stream;
        XdrMemory memory;
        stream.xdrs()->x_io = &memory;
        stream.encode();
        for (int i = first; i < first + jobs; ++i) {
            Job* job = new Job();
            job->get_ref(nullptr);
            char id[64];
            std::snprintf(id, sizeof id, "%s.%d", kSchedd, i);
            job->_name = string(id);
            job->scheddHost = string(kSchedd);
            job->owner = string(!one_owner && i % 7 == 0 ? "carol" : "dave");
            job->queueDate = 1700000000 + i;
            for (int k = 0; k < steps_of_job(i); ++k) {
                Step* s = new Step();
                char sid[80];
                std::snprintf(sid, sizeof sid, "%s.%d", id, k);
                s->setId(string(sid));
                s->name = string(k == 0 ? "first" : "next");
                s->prio = mixed ? 50 + k : 50;
                s->stepVars()->jobClass = string("batch");
                s->stepVars()->group = string("physics");
                s->stepVars()->wallClockLimit.hard = 3600;
                s->stepVars()->wallClockLimit.soft = 3000;
                Node* n = new Node;
                Task* t = new Task;
                t->instances = 1;
                ContextList<Task>::cursor_t tc = nullptr;
                n->tasks.insert_last(t, tc);
                ContextList<Node>::cursor_t nc = nullptr;
                s->nodes.insert_last(n, nc);
                job->addStep(s);
            }
            if (!job->route(stream)) std::abort();
            job->rel_ref(nullptr);
        }
        IntegerElement end(0);
        if (closed && !end.route(stream)) std::abort();
        return new std::vector<uint8_t>(memory.bytes());
    }
}

const std::vector<uint8_t>& request(bool mixed = false) {
    static std::vector<uint8_t>* plain = make_request(JOBS, false);
    static std::vector<uint8_t>* rising = make_request(MIXED_JOBS, true);
    return mixed ? *rising : *plain;
}

// A request body of the jobs of the first `n` pieces.
using Pieces = std::vector<std::unique_ptr<std::vector<uint8_t>>>;
std::vector<uint8_t> joined(const Pieces& pieces, size_t n) {
    static std::vector<uint8_t>* end = make_request(0, false);
    std::vector<uint8_t> body;
    for (size_t i = 0; i < n; ++i) body.insert(body.end(), pieces[i]->begin(), pieces[i]->end());
    body.insert(body.end(), end->begin(), end->end());
    return body;
}

// Decodes a request body into the new jobs, as the connection thread does.
void receive_body(World& w, const std::vector<uint8_t>& body) {
    QwStream stream;
    XdrMemory memory(body.data(), body.size());
    stream.xdrs()->x_io = &memory;
    string reason;
    if (receive_steps(*w.process, stream, w.process->new_jobs_list, kSchedd, reason) != 1) std::abort();
}

void receive(World& w, bool mixed = false) { receive_body(w, request(mixed)); }

// Retires every step (and with the last step its job), as the inactive-job
// queue does, so that the next round starts from empty indexes.
void retire_all(World& w) {
    cm& c = *w.process;
    std::vector<cmStep*> all;
    c.global_steppath.scan(
        [](cmStep* s, void* out, void*) {
            s->get_ref(nullptr);
            static_cast<std::vector<cmStep*>*>(out)->push_back(s);
        },
        &all, nullptr);
    lock_queues(c, "retire_all");
    for (cmStep* s : all) {
        s->contextLock();
        c.dequeue_step(s);
        change_step_state(s, Step::TERMINATED);
        c.enqueue_step(s);
        s->contextUnLock();
    }
    unlock_queues(c, "retire_all");
    for (cmStep* s : all) s->rel_ref(nullptr);
    if (c.global_steppath.count() != 0 || record_env().jobpath.count() != 0) std::abort();
}

int total_steps(int jobs = JOBS) {
    int n = 0;
    for (int i = 0; i < jobs; ++i) n += steps_of_job(i);
    return n;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Code 7 decoding and checks, then the filing of every job and step.
void intake_and_filing(benchmark::State& state, int jobs, bool mixed) {
    World& w = world();
    request(mixed);
    double decode_ms = 0, file_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        receive(w, mixed);
        decode_ms += ms_since(t0);
        auto t1 = std::chrono::steady_clock::now();
        w.process->processPendingWork();
        file_ms += ms_since(t1);
        state.PauseTiming();
        if (w.process->global_steppath.count() != total_steps(jobs)) std::abort();
        retire_all(w);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * jobs);
    state.counters["jobs"] = jobs;
    state.counters["steps"] = total_steps(jobs);
    state.counters["decode_ms"] = decode_ms / n;
    state.counters["file_ms"] = file_ms / n;
    state.counters["us_per_job"] = (decode_ms + file_ms) * 1000.0 / n / jobs;
}

void BM_IntakeAndFiling(benchmark::State& state) { intake_and_filing(state, JOBS, false); }
void BM_IntakeRisingPriorities(benchmark::State& state) { intake_and_filing(state, MIXED_JOBS, true); }
BENCHMARK(BM_IntakeRisingPriorities)->Unit(benchmark::kMillisecond)->Iterations(3);

// The least-squares slope of log(time) over log(size): 1 for linear
// growth, 2 for quadratic.
double growth_exponent(const int* sizes, const std::vector<double>& ms) {
    const int count = static_cast<int>(ms.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < count; ++i) {
        const double x = std::log(static_cast<double>(sizes[i]));
        const double y = std::log(ms[i]);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    return (count * sxy - sx * sy) / (count * sxx - sx * sx);
}

// Files each of `count` numbers of jobs once a round, for `rounds` rounds;
// `file(n)` enters n jobs and answers the time their filing took, in ms.  A
// size's time is its least over the rounds (a shared machine's other work
// only ever adds, and a slow spell falls on every size alike).  Prints each
// size's time and the growth exponent fitted over them.
template <class File>
void growth_rounds(benchmark::State& state, const int* sizes, int count, int rounds, File file) {
    World& w = world();
    std::vector<double> ms(static_cast<size_t>(count), 0);
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < count; ++i) {
                const double took = file(sizes[i]);
                if (round == 0 || took < ms[i]) ms[i] = took;
                state.PauseTiming();
                if (w.process->global_steppath.count() != total_steps(sizes[i])) std::abort();
                retire_all(w);
                state.ResumeTiming();
            }
        }
    }
    state.counters["growth_exponent"] = growth_exponent(sizes, ms);
    for (int i = 0; i < count; ++i) state.counters["ms_" + std::to_string(sizes[i])] = ms[i];
}

// The filing of the workload whose later steps outrank the earlier ones at
// 1,000 to 16,000 jobs (2,500 to 40,000 steps), doubling, each in one
// intake pass, in five rounds, and the growth exponent over the five sizes.
void BM_UserOrderedFilingGrowth(benchmark::State& state) {
    World& w = world();
    const int sizes[] = {1000, 2000, 4000, 8000, 16000};
    constexpr int kPiece = 1000;
    Pieces pieces;
    for (int first = 0; first < sizes[4]; first += kPiece)
        pieces.emplace_back(make_request(kPiece, true, false, first, false));
    growth_rounds(state, sizes, 5, 5, [&](int jobs) {
        state.PauseTiming();
        receive_body(w, joined(pieces, static_cast<size_t>(jobs / kPiece)));
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        w.process->processPendingWork();
        return ms_since(t0);
    });
}
BENCHMARK(BM_UserOrderedFilingGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

// A user's submissions as they come one by one: jobs of one owner and one
// priority, each entered and filed by an intake pass of its own, at 1,000
// to 8,000 jobs; the filing time of all the passes together, in three
// rounds, and the growth exponent over the four sizes.
void BM_OneUserSubmissionsGrowth(benchmark::State& state) {
    World& w = world();
    const int sizes[] = {1000, 2000, 4000, 8000};
    Pieces bodies;
    for (int i = 0; i < sizes[3]; ++i) bodies.emplace_back(make_request(1, false, true, i));
    growth_rounds(state, sizes, 4, 3, [&](int jobs) {
        double took = 0;
        for (int j = 0; j < jobs; ++j) {
            receive_body(w, *bodies[static_cast<size_t>(j)]);
            auto t0 = std::chrono::steady_clock::now();
            w.process->processPendingWork();
            took += ms_since(t0);
        }
        return took;
    });
}
BENCHMARK(BM_OneUserSubmissionsGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10,000 jobs (25,000 steps) of one user whose later steps outrank the
// earlier ones, filed in one application of the pending work.
void BM_OneUserOrderedFiling(benchmark::State& state) {
    World& w = world();
    static std::vector<uint8_t>* body = make_request(JOBS, true, true);
    double file_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        receive_body(w, *body);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        w.process->processPendingWork();
        file_ms += ms_since(t0);
        state.PauseTiming();
        if (w.process->global_steppath.count() != total_steps()) std::abort();
        retire_all(w);
        state.ResumeTiming();
    }
    state.counters["jobs"] = JOBS;
    state.counters["steps"] = total_steps();
    state.counters["file_ms"] = file_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OneUserOrderedFiling)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IntakeAndFiling)->Unit(benchmark::kMillisecond)->Iterations(5);

// The heap that the filed jobs and steps hold: what is in use after the
// 10,000 jobs are decoded and filed, less what was in use before, per step
// (the request's own bytes are held throughout and not counted).
void BM_HeapPerFiledStep(benchmark::State& state) {
    World& w = world();
    request();
    double per_step = 0;
    for (auto _ : state) {
        const size_t before = ::mallinfo2().uordblks;
        receive(w);
        w.process->processPendingWork();
        const size_t after = ::mallinfo2().uordblks;
        per_step = static_cast<double>(after - before) / total_steps();
        state.PauseTiming();
        retire_all(w);
        state.ResumeTiming();
    }
    state.counters["steps"] = total_steps();
    state.counters["heap_bytes_per_step"] = per_step;
}
BENCHMARK(BM_HeapPerFiledStep)->Unit(benchmark::kMillisecond)->Iterations(2);

// One application of a removed report (code 8) for each of the 25,000 steps:
// every step leaves its queues for the completed queue, each job's last
// step makes it inactive.
void BM_ReportsApplied(benchmark::State& state) {
    World& w = world();
    request();
    cm& c = *w.process;
    double apply_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        receive(w);
        c.processPendingWork();
        std::vector<cmStep*> all;
        c.global_steppath.scan(
            [](cmStep* s, void* out, void*) {
                s->get_ref(nullptr);  // the reference goes with the report
                static_cast<std::vector<cmStep*>*>(out)->push_back(s);
            },
            &all, nullptr);
        for (cmStep* s : all) c.pendingStatusUpdate(s, 8);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        c.processPendingWork();
        apply_ms += ms_since(t0);
        state.PauseTiming();
        retire_all(w);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * total_steps());
    state.counters["steps"] = total_steps();
    state.counters["apply_ms"] = apply_ms / n;
    state.counters["us_per_job"] = apply_ms * 1000.0 / n / JOBS;
    state.counters["us_per_step"] = apply_ms * 1000.0 / n / total_steps();
}
BENCHMARK(BM_ReportsApplied)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
