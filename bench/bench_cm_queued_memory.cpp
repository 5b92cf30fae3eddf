// The central manager's heap per queued job: held one-step jobs of
// /bin/true, parsed from the job command file the end-to-end benchmark
// submits, named as the scheduling daemon names them, sent as its new-job
// request (code 7, read from memory), then entered and filed by one
// application of the negotiator thread's pending work.  Prints the bytes per
// job the decoded records hold, what the filing adds (initialisation,
// indexes and queues), and the records' own sizes by family (the fixed
// part of each record as allocated, before its texts are decoded).
//
//   build/bench/bench_cm_queued_memory [jobs [distinct]]   (default 20,000)
//
// With "distinct" every job names an output file of its own, so that no two
// steps carry the same variables.
//
// The figures are the heap in use (mallinfo2), not the resident set: the
// end-to-end benchmark's `make bench-e2e E2E_FILTER='Queued*'` gives that.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "core/CentralManager.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/RecordEnv.h"
#include "model/StepVars.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "record/Element.h"
#include "schedd/ScheddCmd.h"
#include "state/Intake.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "submit/JobCommandFile.h"
#include "QueuedJobText.h"
#include "../tests/support/TestRecordEnv.h"

namespace {

const char* const kSchedd = "bench-schedd.example.org";

size_t heap_in_use() { return ::mallinfo2().uordblks; }

using bench_queued::kJobText;

std::vector<uint8_t> make_request(int jobs, bool distinct) {
    QwStream stream;
    XdrMemory memory;
    stream.xdrs()->x_io = &memory;
    stream.encode();
    JobCommandFileOptions opt;
    opt.file_name = "job.cmd";
    opt.initial_dir = "/tmp/qw_e2e_road.AbCdEf/work";
    for (int i = 1; i <= jobs; ++i) {
        std::string why;
        const std::string text =
            distinct ? "# @ output = /tmp/out." + std::to_string(i) + "\n" + kJobText : std::string(kJobText);
        Job* job = parse_job_command_file(text, opt, why);
        if (!job) {
            std::fprintf(stderr, "the job does not parse: %s\n", why.c_str());
            std::abort();
        }
        const std::string id = std::string(kSchedd) + "." + std::to_string(i);
        job->_name = string(id.c_str());
        job->number = i;
        job->scheddHost = string(kSchedd);
        job->submitHost = job->scheddHost;
        job->owner = string("dave");
        job->queueDate = 1700000000 + i;
        UiLink<JobStep>* cur = nullptr;
        int k = 0;
        while (JobStep* js = job->steps().list().next(cur))
            if (Step* s = dynamic_cast<Step*>(js)) s->setId(string((id + "." + std::to_string(k++)).c_str()));
        if (!job->route(stream)) std::abort();
        job->rel_ref(nullptr);
    }
    IntegerElement end(0);
    if (!end.route(stream)) std::abort();
    return memory.bytes();
}

template <class Make>
double fixed_bytes(Make make) {
    constexpr int n = 1000;
    std::vector<Context*> made;
    made.reserve(n);
    const size_t before = heap_in_use();
    for (int i = 0; i < n; ++i) made.push_back(make());
    const double per = static_cast<double>(heap_in_use() - before) / n;
    for (Context* c : made) {
        c->get_ref(nullptr);
        c->rel_ref(nullptr);
    }
    return per;
}

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 20000;
    const bool distinct = argc > 2 && std::string(argv[2]) == "distinct";
    if (jobs <= 0 || (argc > 2 && !distinct)) {
        std::fprintf(stderr, "usage: %s [jobs [distinct]]\n", argv[0]);
        return 2;
    }
    char pattern[] = "/tmp/qw_bench_qmem.XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string admin = dir + "/Qwrt_admin";
    std::ofstream(admin) << "small: type = class\nNo_Group: type = group\ndefault: type = user\n";
    const std::string config = dir + "/Qwrt_config";
    std::ofstream(config) << "ADMIN_FILE = " << admin << "\n";
    ConfigFile::reset();
    if (ConfigFile::read(config.c_str()) != 1) return 1;
    cm* process = new cm;
    install_schedd_handlers(*process);
    record_env().sysprio = scan("SYSPRIO = 0");
    cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine(kSchedd));
    if (!schedd) return 1;
    schedd->set_flag(cmMachine::SCHEDD_UP);
    ::unlink(admin.c_str());
    ::unlink(config.c_str());
    ::rmdir(dir.c_str());
    Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", 0), D_ALWAYS));

    const std::vector<uint8_t> body = make_request(jobs, distinct);
    ::malloc_trim(0);
    const size_t start = heap_in_use();
    {
        QwStream stream;
        XdrMemory memory(body.data(), body.size());
        stream.xdrs()->x_io = &memory;
        string reason;
        if (receive_steps(*process, stream, process->new_jobs_list, kSchedd, reason) != 1) {
            std::fprintf(stderr, "the request was refused: %s\n", reason.chars());
            return 1;
        }
    }
    const size_t decoded = heap_in_use();
    process->processPendingWork();
    const size_t filed = heap_in_use();
    if (process->global_steppath.count() != jobs) {
        std::fprintf(stderr, "%d of %d steps filed\n", process->global_steppath.count(), jobs);
        return 1;
    }

    const double per_decoded = static_cast<double>(decoded - start) / jobs;
    const double per_filed = static_cast<double>(filed - decoded) / jobs;
    std::printf("held one-step jobs: %d%s; request %.0f bytes a job\n", jobs,
                distinct ? ", each with variables of its own" : "", static_cast<double>(body.size()) / jobs);
    std::printf("heap per job: %.0f bytes (records as decoded %.0f, filing %.0f)\n", per_decoded + per_filed,
                per_decoded, per_filed);
    std::printf("fixed part of each record as allocated (sizeof):\n");
    std::printf("  cmJob       %6.0f  (%zu)\n", fixed_bytes([] { return new cmJob(&record_env()); }), sizeof(cmJob));
    std::printf("  cmStep      %6.0f  (%zu, its StepVars included)\n", fixed_bytes([] { return new cmStep; }),
                sizeof(cmStep));
    std::printf("  StepVars    %6.0f  (%zu)\n", fixed_bytes([] { return new StepVars; }), sizeof(StepVars));
    std::printf("  Node        %6.0f  (%zu)\n", fixed_bytes([] { return new Node; }), sizeof(Node));
    std::printf("  Task        %6.0f  (%zu)\n", fixed_bytes([] { return new Task; }), sizeof(Task));
    std::printf("  QwLimit %zu, ProcessLimit %zu, string %zu\n", sizeof(QwLimit), sizeof(ProcessLimit),
                sizeof(string));
    return 0;
}
