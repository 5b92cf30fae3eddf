// qwprio: sets (-p N) or adjusts (+N, -N) the user priority of job steps.
// A job's owner or an administrator may; the central manager decides.
#include <cstdlib>
#include <cstring>

#include "config/Security.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "log/Debug.h"
#include "model/PrioParms.h"

namespace {

void usage(int code) {
    dprintfx(0x83, 13, 1,
             "%1$s: Usage: qwprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p "
             "<priority>] <joblist> }\n",
             MyName);
    if (code >= 0) std::exit(code);
}

void extended_usage() {
    dprintfx(0x83, 13, 2,
             "%1$s: Usage: qwprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p "
             "<priority>] <joblist> }\n"
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -X cluster_name\n"
             "      Sends the request to the named cluster.\n"
             "  +integer, -integer\n"
             "      Raises or lowers the current user priority by the integer.\n"
             "  -p priority\n"
             "      Sets the user priority; valid values are 0 to 100, 0 the lowest and\n"
             "      100 the highest.\n"
             "  joblist\n"
             "      Job and step identifiers, host.jobid.stepid; host defaults to this\n"
             "      machine and stepid to every step of the job.\n",
             MyName);
    std::exit(0);
}

bool digits_only(const char* s) {
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The decimal value of text (sign included): false when it does not fit.
bool to_int32(const char* text, int32_t& v) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    if (errno || !end || *end || n < INT32_MIN || n > INT32_MAX) return false;
    v = static_cast<int32_t>(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwprio", 0);
    frame.check_characters(argc, argv);
    if (argc < 2) usage(1);
    frame.first_pass(argc, argv, {&usage, &extended_usage});
    QwPrioCommand command(string("qwprio"));
    frame.read_configuration(frame.null_printer);
    if (dce_security_check(MyName) < 0) return 1;

    bool quiet = false, remote = false, have_prio = false;
    string cluster;
    int32_t kind = QW_PRIO_SET, value = 0;
    PROC_ID* procs = nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] == '-' && a[1] == 'X') {
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                dprintfx(0x83, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", MyName);
                usage(1);
            }
            const char* c = argv[++i];
            if (std::strcmp(c, "all") == 0 || std::strcmp(c, "any") == 0) {
                dprintfx(0x83, 1, 131, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                         MyName, c);
                usage(1);
            }
            remote = true;
            cluster = string(c);
        } else if (a[0] == '-' && a[1] == 'o') {
            usage(1);
        } else if (a[0] == '-' && a[1] == 'p') {
            if (have_prio || i + 1 >= argc || !digits_only(argv[i + 1]) || !to_int32(argv[i + 1], value)) usage(1);
            ++i;
            kind = QW_PRIO_SET;
            have_prio = true;
        } else if (a[0] == '-' && a[1] == 'q') {
            quiet = true;
        } else if (a[0] == '-' || a[0] == '+') {
            if (have_prio) usage(1);
            if (a[1] == 0) {
                dprintfx(0x83, 13, 5,
                         "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                         "specification.\n",
                         MyName);
                usage(1);
            }
            if (!digits_only(a + 1) || !to_int32(a, value)) usage(1);
            kind = QW_PRIO_ADJUST;
            have_prio = true;
        } else {
            break;
        }
    }
    if (i < argc) {
        char** cursor = argv + i;
        if (GetProcs(&cursor, &procs) != 1 || !procs) std::exit(1);
    }
    if (!procs || procs[0].job == 0 || !have_prio) usage(1);
    char** steps = nullptr;
    char** jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, procs);
    QwPrioParms* parms = new QwPrioParms(0);
    parms->get_ref("qwprio");
    if (parms->setQwPrioParms(kind, value, steps, jobs) != 0) usage(1);
    const int rc = remote && !isThisMyLocalCluster(cluster) ? command.sendRemoteCommand(parms, cluster)
                                                             : command.sendTransaction(parms, 2, nullptr);
    int exit_code = 1;
    if (rc == 1) {
        if (!quiet) dprintfx(0x83, 13, 3, "%1$s: Priority command has been sent to the central manager.\n", MyName);
        exit_code = 0;
    } else if (rc == -2 && say_none_exist(steps, jobs)) {
        // Nothing it names is known: no priority was changed.
    } else {
        if (rc == -1)
            dprintfx(0x83, 1, 38,
                     "%1$s: You are not authorized to issue this command. Only the owner of the job or the "
                     "Queuewright administrator may issue the %2$s command.\n",
                     MyName, MyName);
        if (!quiet)
            dprintfx(0x83, 13, 4, "%1$s: 2512-243 Priority command has not been sent to the central manager.\n",
                     MyName);
    }
    parms->rel_ref("qwprio");
    free_words(steps);
    free_words(jobs);
    free_procs(procs);
    return exit_code;
}
