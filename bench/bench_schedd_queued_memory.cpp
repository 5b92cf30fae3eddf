// The scheduling daemon's heap per queued job: held one-step jobs of
// /bin/true (the end-to-end benchmark's queued figure), taken by the
// daemon's own intake (Schedd::submit: parsed, journaled and synced, then
// queued), from 8 threads as the daemon's connection threads would.  Prints
// the heap each job adds, the share of each family of what the daemon keeps
// for it, what building every job again (as the sender does for the
// central manager) leaves behind, and the heap of the same queue rebuilt
// from the journal by a daemon started on it.
//
//   build/bench/bench_schedd_queued_memory [jobs]   (default 20,000)
//
// The figures are the heap in use (mallinfo2), not the resident set: the
// end-to-end benchmark's `make bench-e2e E2E_FILTER='Queued*'` gives that.
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Schedd.h"
#include "acct/History.h"
#include "model/Step.h"
#include "submit/Submit.h"
#include "QueuedJobText.h"

namespace {

const char* const kHost = "bench-schedd.example.org";
const char* const kOwner = "dave";
const char* const kInitialDir = "/tmp/qw_e2e_road.AbCdEf/work";

using bench_queued::kJobText;

size_t heap_in_use() { return ::mallinfo2().uordblks; }

// What glibc's allocator takes for a request of n bytes (its chunk).
size_t chunk(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t(15)); }
// The heap a text of n characters takes beyond its std::string.
size_t text_heap(size_t n) { return n < 16 ? 0 : chunk(n + 1); }

// A daemon on the spool of dir, configured and its journal read back
// (config()), with no listener or thread started.
Schedd* daemon_on(const std::string& dir) {
    Schedd* s = new Schedd();
    const std::string config = dir + "/Qwrt_config";
    char a0[] = "Qwrt_schedd", a1[] = "-C";
    std::vector<char> a2(config.begin(), config.end());
    a2.push_back('\0');
    char* argv[] = {a0, a1, a2.data(), nullptr};
    NetProcess::theNetProcess = s;
    s->initCommandTable();
    s->initialize(3, argv);
    s->init_printer(0);
    s->config();
    return s;
}

void row(const char* family, double bytes, const char* members) {
    std::printf("  %-44s %7.0f  %s\n", family, bytes, members);
}

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (jobs <= 0 || argc > 2) {
        std::fprintf(stderr, "usage: %s [jobs]\n", argv[0]);
        return 2;
    }
    char pattern[] = "/tmp/qw_bench_sqmem.XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    for (const char* d : {"log", "comm", "spool"}) ::mkdir((dir + "/" + d).c_str(), 0755);
    std::ofstream(dir + "/Qwrt_admin") << "small: type = class\nNo_Group: type = group\ndefault: type = user\n";
    std::ofstream(dir + "/Qwrt_config") << "CENTRAL_MANAGER_LIST = localhost\n"
                                        << "ADMIN_FILE = " << dir << "/Qwrt_admin\n"
                                        << "SCHEDD_MACHINE_NAME = " << kHost << "\n"
                                        << "LOG = " << dir << "/log\n"
                                        << "COMM = " << dir << "/comm\n"
                                        << "SPOOL = " << dir << "/spool\n";

    // The intake, in a process of its own: the journal it leaves is read
    // back by a fresh daemon below.
    const pid_t child = ::fork();
    if (child == 0) {
        Schedd* s = daemon_on(dir);
        ::malloc_trim(0);
        const size_t start = heap_in_use();
        std::atomic<int> taken{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                while (!failed.load() && taken.fetch_add(1) < jobs) {
                    SubmitReply reply;
                    s->submit("job.cmd", kInitialDir, kJobText, ::getuid(), kOwner, reply);
                    if (!reply.ok) {
                        std::fprintf(stderr, "a job was refused: %s\n", reply.reason.c_str());
                        failed = true;
                    }
                }
            });
        for (std::thread& t : threads) t.join();
        if (failed) ::_exit(1);
        const size_t queued = heap_in_use();
        const double per = static_cast<double>(queued - start) / jobs;

        // Every job built again from the journal and let go, as the sender
        // does for the central manager and a query for its answer.
        for (int32_t n : s->queued_numbers())
            if (Job* j = s->build_job(n)) j->rel_ref(nullptr);
        const double after_build = static_cast<double>(heap_in_use() - queued) / jobs;

        const std::string id = std::string(kHost) + "." + std::to_string(jobs);
        std::printf("held one-step jobs taken by the daemon's intake: %d\n", jobs);
        std::printf("heap per job: %.0f bytes; building every job again keeps %.1f bytes a job more\n", per,
                    after_build);
        std::printf("by family (bytes a job, as allocated):\n");
        // A node of the queue's map: its links and colour (32), the key
        // (aligned to 8) and the job's fixed part (number, uid, queue date,
        // state toward the central manager, journal offset, the owner's
        // shared name, the steps' states, what it gathered: none yet).
        const double node = static_cast<double>(chunk(32 + 8 + sizeof(QueuedJob)));
        // The steps' states: one character a step, in the text itself up
        // to 15 steps.
        const double states = static_cast<double>(text_heap(1));
        // The list of jobs not yet sent to the central manager: a number
        // each, in the deque's blocks of 512 bytes.
        const double unsent = 4.0;
        row("queue node + QueuedJob fixed part", node, "");
        std::printf("    QueuedJob %zu bytes, of which the steps' states %zu, gathered details pointer %zu\n",
                    sizeof(QueuedJob), sizeof(std::string), sizeof(void*));
        row("steps' states beyond the text", states, "");
        row("job identifier text (made when asked)", 0, id.c_str());
        row("owner text (one for all the owner's jobs)", 0, kOwner);
        row("steps' history records (made when written)", 0, "");
        std::printf("    QueuedJobDetails %zu bytes, StepHistory %zu bytes\n", sizeof(QueuedJobDetails),
                    sizeof(qwacct::StepHistory));
        row("jobs not yet sent (until sent)", unsent, "");
        row("the rest (journal buffers, allocator)", per - node - states - unsent, "");
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the intake did not finish\n");
        return 1;
    }

    // A daemon started on the journal: the queue rebuilt from it.
    ::malloc_trim(0);
    const size_t before = heap_in_use();
    Schedd* s = daemon_on(dir);
    ::malloc_trim(0);
    const size_t recovered = heap_in_use();
    const size_t count = s->queued_numbers().size();
    std::printf("a daemon started on the journal: %zu jobs queued, heap %.0f bytes a job\n", count,
                static_cast<double>(recovered - before) / jobs);
    std::fflush(stdout);
    std::system(("rm -rf '" + dir + "'").c_str());
    ::_exit(count == static_cast<size_t>(jobs) ? 0 : 1);
}
