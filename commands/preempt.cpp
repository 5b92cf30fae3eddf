// qwpreempt: preempts job steps by a chosen method (suspend, vacate,
// remove, system hold, user hold) or resumes preempted ones; for
// Queuewright administrators.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobControl.h"
#include "cmd/OptionTable.h"
#include "log/Debug.h"
#include "submit/Submit.h"
#include "util/SimpleVector.h"

namespace {

void usage(int code) {
    dprintfx(0x83, 39, 2,
             "Usage: qwpreempt -? | -H | -v | [-q] [-r | -m method]\n"
             "        { [-u userlist] [-h hostlist] | [joblist] }\n");
    if (code != 0x7fff) {
        std::fflush(stdout);
        std::exit(code);
    }
}


void extended_usage() {
    dprintfx(0x83, 39, 3,
             "Usage: qwpreempt -? | -H | -v | [-q] [-r | -m method]\n"
             "        { [-u userlist] [-h hostlist] | [joblist] }\n"
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -r  Resumes the preempted job steps.\n"
             "  -m method\n"
             "      The preempt method:\n"
             "        su - suspend (default)\n"
             "        vc - vacate\n"
             "        rm - remove\n"
             "        sh - system hold\n"
             "        uh - user hold\n"
             "  -u userlist\n"
             "      Preempts or resumes the job steps of the listed users.\n"
             "  -h hostlist\n"
             "      Preempts or resumes the job steps held by the scheduling daemons of the\n"
             "      listed machines.\n"
             "  joblist\n"
             "      Job and step identifiers, host.jobid[.stepid].\n"
             "  With -h and -u together, only the listed users' job steps whose scheduling\n"
             "  daemons run on the listed machines are meant.\n");
    std::fflush(stdout);
    std::exit(0);
}

// A list of -h, -u or the job identifiers as strings (null for none).
char** strings_of(OptionHit& hit) {
    char** cursor = hit.list;
    return hit.list ? GetStrings(&cursor) : nullptr;
}

// The options into the request; false once -v has answered.
bool read_options(int argc, char** argv, QW_PREEMPT_REQUEST& request, bool& quiet) {
    int selecting = 0;
    bool go_on = true;
    OptionTable table({{'?'}, {'H'}, {'v'}, {'q'}, {'r'}, {'m', OptionArg::value}, {'h', OptionArg::list},
                       {'u', OptionArg::list}, {'@', OptionArg::list}},
                      [](int) { usage(-1); });
    table.on_unknown([](char c) {
        if (c == '?') usage(1);
    });
    table.walk(argc, argv, [&](OptionHit& hit) {
        const char c = hit.letter;
        switch (c) {
            case '?': usage(1); break;
            case 'H':
            case 'v':
                answer_help_or_version(table, c, &extended_usage);
                go_on = false;
                break;
            case 'q': quiet = true; break;
            case 'r':
                ++selecting;
                request.resume = 1;
                break;
            case 'm':
                ++selecting;
                request.method = preemptMethodEnum(hit.value());
                if (request.method < 0) usage(-1);
                break;
            case 'h':
            case 'u': {
                ++selecting;
                char**& slot = c == 'h' ? request.hosts : request.users;
                free_words(slot);
                slot = strings_of(hit);
                if (!slot || !slot[0]) usage(-1);
                break;
            }
            case '@':
                ++selecting;
                free_words(request.jobs);
                request.jobs = strings_of(hit);
                break;
            default: usage(-1);
        }
    });
    if (go_on && selecting == 0) usage(-1);
    return go_on;
}

void free_lists(QW_PREEMPT_REQUEST& request) {
    free_words(request.users);
    free_words(request.hosts);
    free_words(request.jobs);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwpreempt", 0);
    frame.check_characters(argc, argv);

    QW_PREEMPT_REQUEST request{0, -1, nullptr, nullptr, nullptr};
    bool quiet = false;
    if (!read_options(argc, argv, request, quiet)) {
        free_lists(request);  // -v after the lists
        return 0;
    }
    QW_PREEMPT_REQUEST* requests[2] = {&request, nullptr};
    QwError* error = nullptr;
    int rc = qw_preempt_jobs(QW_API_VERSION, &error, requests);
    if (rc == -2) {
        // Nothing it names is known: the chain says so of each, and the
        // command fails as the other job commands do.
        qw_error(&error, 1);
        rc = 1;
    } else if (rc != 0) {
        qw_error(&error, 1);
        if (!quiet) dprintfx(0x83, 1, 72, "%1$s: request has not been sent to Queuewright.\n", MyName);
    } else if (!quiet) {
        dprintfx(0x83, 1, 71, "%1$s: request has been sent to Queuewright.\n", MyName);
    }
    free_lists(request);
    std::fflush(stdout);
    return rc;
}
