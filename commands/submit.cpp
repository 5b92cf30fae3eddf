// qwsubmit: submits one job, from a job command file or from what is typed
// on standard input, and says the job's identifier and its number of steps.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/SubmitApi.h"
#include "cmd/SubmitPrint.h"
#include "log/Debug.h"
#include "model/Step.h"

namespace {

CommandFrame* frame = nullptr;

[[noreturn]] void usage(int code) {
    dprintfx(0x83, 2, 1, "%1$s: Usage: qwsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n",
             MyName);
    std::fflush(stdout);
    std::exit(code);
}

[[noreturn]] void extended_usage() {
    dprintfx(0x83, 2, 138,
             "%1$s: Usage: qwsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n"
             "Options:\n"
             "  -H  Provides extended help information.\n"
             "  -?  Provides a short usage message.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -X {cluster_list | any}\n"
             "      A blank-delimited list of cluster names, or the reserved word any.\n"
             "      A single cluster name submits the job to that cluster. Several names\n"
             "      let the installation exit named by CLUSTER_METRIC choose one of them;\n"
             "      any lets it choose among all the clusters.\n"
             "  cmdfile\n"
             "      The name of the job command file.\n"
             "  -   The job command file is read from standard input until the end of\n"
             "      the input.\n"
             "Description:\n"
             "  qwsubmit submits a job to Queuewright to be scheduled and run.\n",
             MyName);
    std::fflush(stdout);
    std::exit(0);
}

// "-" alone, or followed by a blank or a newline.
bool is_stdin_word(const char* w) { return w[0] == '-' && (w[1] == '\0' || w[1] == ' ' || w[1] == '\n'); }

struct Run {
    const char* file = nullptr;
    bool from_stdin = false, quiet = false, dump = false, cluster_mode = false;
    std::string cluster = "QW_CLUSTER_LIST=";
};

// An option word met among the words after -X (and before it): "-",
// -?, -H, -P and -q; any other letter ends the program with the usage.
void option_word(const char* w, Run& run) {
    if (is_stdin_word(w)) {
        run.from_stdin = true;
        return;
    }
    switch (w[1]) {
        case '?':
            usage(0);
        case 'H':
            extended_usage();
        case 'P':
            run.dump = true;
            return;
        case 'q':
            run.quiet = true;
            return;
        default:
            usage(1);
    }
}

// The words after -X: the cluster names, then the job command file.
void cluster_words(int argc, char** argv, int at, Run& run) {
    run.cluster_mode = true;
    const int rest = argc - at;
    if (rest <= 0) usage(1);
    if (argv[at][0] == '-') {
        run.file = argv[at];
        return;
    }
    if (rest == 1) {
        // One cluster and no file after it: only standard input can be the job.
        run.cluster += argv[at];
        run.cluster += ' ';
        run.file = nullptr;
        return;
    }
    for (int i = at; i < argc; ++i) {
        const char* w = argv[i];
        const bool last = i == argc - 1;
        if (i > at && w[0] == '-') {
            // An option among the names is read as an option, not taken for
            // a cluster; a last "-" reads the job from standard input.
            option_word(w, run);
            if (last) run.file = w;
            continue;
        }
        if (last) {
            run.file = w;
        } else {
            run.cluster += w;
            run.cluster += ' ';
        }
    }
}

// -v anywhere (but as the value of -p) answers at once.
void answer_version(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-p") == 0) {
            ++i;
            continue;
        }
        if (std::strncmp(argv[i], "-v", 2) == 0) {
            frame->use(frame->out_printer);
            print_version_line(MyName);
            std::fflush(stdout);
            std::exit(0);
        }
    }
}

// The words of the command line into the run.
void read_words(int argc, char** argv, Run& run) {
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (w[0] != '-') {
            run.file = w;
            continue;
        }
        if (w[1] == 'X') {
            cluster_words(argc, argv, i + 1, run);
            break;
        }
        option_word(w, run);
    }
}

// The error chain (its informational part unless quiet) and what became of
// the job.
void report(const Run& run, int rc, Job* job, QwError* error) {
    frame->use(frame->severe_printer);
    if (error) {
        if (!run.quiet) {
            frame->use(frame->out_printer);
            error->explain(0, 1);
        }
        frame->use(frame->severe_printer);
        error->explain(1, 1);
        delete error;
    }
    if (rc != 0) {
        dprintfx(0x83, 2, 19, "%1$s: 2512-051 This job has not been submitted to Queuewright.\n", MyName);
    } else if (job) {
        if (run.dump) print_job(job);
        if (!run.quiet) {
            frame->use(frame->out_printer);
            const int steps = job->steps().count();
            if (steps <= 1)
                dprintfx(0x83, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", MyName,
                         job->scheddHost.chars(), job->number);
            else
                dprintfx(0x83, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n", MyName,
                         job->scheddHost.chars(), job->number, steps);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    frame = new CommandFrame("qwsubmit", 1);
    frame->use(frame->severe_printer);

    answer_version(argc, argv);
    if (argc - 1 > 9 || argc - 1 == 0) usage(1);
    // An empty cluster setting replaces whatever the environment held.
    static char empty_setting[] = "QW_CLUSTER_LIST=";
    ::putenv(empty_setting);

    Run run;
    read_words(argc, argv, run);
    if (!run.file && !run.from_stdin) usage(1);
    char* copy = nullptr;
    if (run.from_stdin) {
        copy = write_stdin();
        if (!copy) return 255;
        if (!run.quiet) dprintfx(0x83, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", MyName, copy);
    }
    const char* input = copy ? copy : run.file;

    JobManagement* jm = nullptr;
    Job* job = nullptr;
    QwError* error = nullptr;
    int rc = -1;
    // The environment keeps pointing at the setting until the program ends.
    static std::string cluster_setting;
    cluster_setting = run.cluster;
    if (run.cluster_mode && ::putenv(&cluster_setting[0]) != 0) {
        dprintfx(0x83, 2, 181, "%1$s: 2512-372 Error processing the -X flag.\n", MyName);
    } else {
        rc = qw_submit_xtnd(input, &jm, &job, nullptr, nullptr, 10, nullptr, &error, 1);
    }

    report(run, rc, job, error);
    if (job) job->rel_ref("qwsubmit");
    delete jm;
    if (copy) {
        rm_temp_file(copy);
        std::free(copy);
    }
    delete frame;
    return rc;
}
