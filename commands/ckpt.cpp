// qwckpt: asks for a checkpoint of one job step; the step may go on, end or
// be put on user hold after a successful checkpoint, and the command waits
// for the result unless told not to.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/Security.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobCmd.h"
#include "cmd/OptionTable.h"
#include "cmd/JobControl.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "log/Debug.h"
#include "submit/Submit.h"

namespace {

// The environment keeps a pointer into it.
std::string clusterName;

// Prints the usage and ends the process with the code given, except for 0x7fff, the one value that
// lets it return to its caller. The -1 passed by the option handling reaches the shell as exit
// status 255.
void usage(int code) {
    dprintfx(0x83, 6, 23, "Usage: qwckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n");
    std::fflush(stdout);
    if (code != 0x7fff) std::exit(code);
}

void extended_usage() {
    dprintfx(0x83, 6, 24,
             "Usage: qwckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n"
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -k  Terminates the job step after a successful checkpoint.\n"
             "  -u  Puts the job step on user hold after a successful checkpoint.\n"
             "  -r  Returns at once, without waiting for the checkpoint to complete.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -X cluster_name\n"
             "      Sends the request to the named cluster.\n"
             "  jobstep\n"
             "      The step to checkpoint, host.jobid.stepid.\n");
    std::fflush(stdout);
    std::exit(0);
}

// The one place that releases the request. It copes with a null req or err, so it also serves when
// only one of the two allocations worked. The error block is reachable through req->error as well,
// but is freed once, through err. The step name and the message go first, since their pointers
// live inside the blocks; both must come from malloc or strdup.
int finish(QW_CKPT_REQUEST* req, QW_CKPT_ERROR* err, int code) {
    if (req) std::free(req->step_id);
    if (err) std::free(err->message);
    std::free(req);
    std::free(err);
    std::fflush(stdout);
    return code;
}

// The options into the request; false once -v has answered.
bool read_options(int argc, char** argv, QW_CKPT_REQUEST* req, bool& quiet, bool& remote) {
    // -k and -u choose what follows a good checkpoint: one of them.
    OptionTable table({{'k', OptionArg::none, {{"u"}}},
                       {'u', OptionArg::none, {{"k"}}},
                       {'r'},
                       {'v'},
                       {'q'},
                       {'?'},
                       {'H'},
                       {'X', OptionArg::value},
                       {'@', OptionArg::list}},
                      [](int) { usage(-1); }, OptionStyle::getopt);
    // Cleared for -H and -v, so that a command line such as "qwckpt -v", which names no step, does
    // not fail the step count test after the walk.
    bool go_on = true;
    int steps = 0;
    table.walk(argc, argv, [&](OptionHit& hit) {
        switch (hit.letter) {
            case 'k': req->kind = 1; break;
            case 'u': req->kind = 2; break;
            case 'r': req->wait = 0; break;
            case 'q': quiet = true; break;
            case 'H':
            case 'v':
                answer_help_or_version(table, hit.letter, &extended_usage);
                go_on = false;
                break;
            case 'X':
                name_cluster_list(hit.value(), clusterName, &usage, -1);
                remote = true;
                break;
            case '@':
                // Only a count of one is copied; otherwise step_id stays null from calloc and the
                // test after the walk ends in the usage. The copy is needed because finish hands
                // step_id to free.
                steps = hit.count;
                if (steps == 1) req->step_id = ::strdup(hit.value());
                break;
            default: usage(-1);
        }
    });
    // No step and two steps are refused alike: a request carries one step_id.
    if (go_on && steps != 1) usage(-1);
    return go_on;
}

// Whether this cluster can take the request: -1 (the exit code) when
// there is no configuration, no checkpointing or a request for another
// cluster; 0 for -X without a multicluster; 1 when it can.
int can_checkpoint(bool remote) {
    // The order of the tests decides which message and exit code the user sees. With -X, a missing
    // multicluster is reported first and gives 0, then a disabled keyword gives -1, then -X itself
    // is refused with -1. A remote request therefore never gets 1, and only a local one goes on to
    // qw_ckpt.
    ApiProcess* process = ApiProcess::create(1);
    QwCluster* config = process ? process->config() : nullptr;
    if (!config) {
        dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        return -1;
    }
    if (remote) {
        // The multicluster object is needed only for the null test, so its reference is given back
        // at once, before either outcome can return.
        QwMCluster* mc = config->getMCluster();
        const bool multicluster = mc && config->multicluster();
        if (mc) mc->rel_ref();
        if (!multicluster) {
            dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            return 0;
        }
    }
    if (!config->ckptgrid_enablement) {
        dprintfx(0x83, 26, 173,
                 "%1$s: 2512-622 This command is not available since the value of the CKPTGRID_ENABLEMENT "
                 "configuration keyword is FALSE.\n",
                 MyName);
        return -1;
    }
    if (remote) {
        // A step of another cluster cannot be checkpointed from here.
        dprintfx(0x83, 29, 50, "%1$s: 2539-779 The -X option is unavailable when using checkpoint on Linux.\n",
                 MyName);
        return -1;
    }
    return 1;
}

// The line that says whether the command waits.
void announce(const QW_CKPT_REQUEST* req, bool quiet, const char* step) {
    if (!quiet) {
        if (req->wait)
            dprintfx(0x83, 6, 26,
                     "%1$s: The %2$s command will wait for the results of the checkpoint operation on job step %3$s "
                     "before returning.\n",
                     MyName, MyName, step);
        else
            dprintfx(0x83, 6, 25,
                     "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s to complete before "
                     "returning.\n",
                     MyName, MyName, step);
    }
}

// What became of the checkpoint: the exit code.
int report(int rc, const QW_CKPT_REQUEST* req, const QW_CKPT_ERROR* err, bool quiet, const char* step) {
    // The message may still be null, as calloc left it, and the failure texts print it with %s, so
    // an empty text stands in for it.
    const char* message = err->message ? err->message : "";
    // Tested before the wait flag, so a step that is not there gets the same text and exit code
    // with and without -r. Quiet mode does not hide it.
    if (rc == CKPT_ANSWER_NOT_KNOWN) {
        // The one answer of the job commands for a step that is not there.
        dprintfx(0x83, 0, 0, "%1$s: Step %2$s does not exist.\n", MyName, step);
        return -1;
    }
    // Without waiting there is no outcome yet, so rc alone decides and req->result is not looked
    // at. Here any rc other than 0, even 1, counts as a failed start.
    if (!req->wait) {
        if (rc == 0) {
            if (!quiet)
                dprintfx(0x83, 6, 27, "%1$s: Sending request for checkpoint of job step %2$s to the schedd machine.\n",
                         MyName, step);
            return 0;
        }
        dprintfx(0x83, 6, 19, "%1$s: Initialization of checkpoint for job step %2$s has been unsuccessful. \n %3$s \n",
                 MyName, step, message);
        return -1;
    }
    // Success after waiting needs both values to be 0. With rc 0 and result 5, for example, this
    // test and the next one fail, and the run ends in the FAILED message with -1.
    if (rc == 0 && req->result == 0) {
        if (!quiet) dprintfx(0x83, 6, 28, "%1$s: Checkpoint of job step %2$s completed successfully.\n", MyName, step);
        return 0;
    }
    // The checkpoint ended but its outcome is unknown. Quiet mode drops the line, so exit code 1
    // is then the only sign that this was not a plain success.
    if (rc == 1) {
        // The catalogue's text names the step alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        if (!quiet)
            dprintfx(0x83, 6, 29, "Checkpoint of job step %2$s completed. No status information is available.\n",
                     MyName, step);
#pragma GCC diagnostic pop
        return 1;
    }
    dprintfx(0x83, 6, 31, "%1$s: 2512-754 Checkpoint FAILED for job step %2$s, with the following error:\n%3$s\n",
             MyName, step, message);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwckpt", 0);
    check_and_answer_question(frame, argc, argv, &usage);

    // Zeroed memory matters: step_id and message start as null, so finish can free them at
    // whatever point the command stops.
    auto* req = static_cast<QW_CKPT_REQUEST*>(std::calloc(1, sizeof(QW_CKPT_REQUEST)));
    auto* err = static_cast<QW_CKPT_ERROR*>(std::calloc(1, sizeof(QW_CKPT_ERROR)));
    if (!req || !err) {
        dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        return finish(req, err, -1);
    }
    if (dce_security_check(MyName) < 0) return 255;
    // These defaults must be set before read_options, which overwrites kind for -k (1) and -u (2)
    // and wait for -r (0). Kind 0 lets the step go on.
    req->version = QW_API_VERSION;
    req->kind = 0;
    req->wait = 1;
    req->word4 = 2;
    req->error = err;
    bool quiet = false, remote = false;
    if (!read_options(argc, argv, req, quiet, remote)) return finish(req, err, 0);
    // Borrowed from the request, so it is valid only until finish frees step_id.
    const char* step = req->step_id;
    const int allowed = can_checkpoint(remote);
    // 0 and -1 are already exit codes and go out unchanged.
    if (allowed < 1) return finish(req, err, allowed);
    // Printed before the call, because with wait set qw_ckpt may not return for a long time.
    announce(req, quiet, step);
    const int rc = qw_ckpt(req);
    // putenv keeps the pointer instead of copying the text, so a literal, which lasts for the
    // whole run, is used to empty the variable. It runs after qw_ckpt, so the call still sees the
    // earlier setting.
    putenv(const_cast<char*>("QW_CLUSTER_LIST="));
    // report runs in full before finish is entered, so it can still read the step name and the
    // message that finish then frees.
    return finish(req, err, report(rc, req, err, quiet, step));
}
