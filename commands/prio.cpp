// qwprio: sets (-p N) or adjusts (+N, -N) the user priority of job steps.
// A job's owner or an administrator may; the central manager decides.
#include <cstdlib>
#include <cstring>

#include "config/Security.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobCmd.h"
#include "cmd/QwApi.h"
#include "log/Debug.h"
#include "model/PrioParms.h"

namespace {

#include "tables/prio.inc"
constexpr auto usage = &job_usage_of<kTexts>;
constexpr auto extended_usage = &job_help_of<kTexts>;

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

// What the command line asks: the priority, its kind, and where.
struct PrioRequest {
    bool quiet = false, remote = false, have_prio = false;
    string cluster;
    int32_t kind = QW_PRIO_SET, value = 0;
};

// One option at argv[i] (-X, -o, -p, -q, +n or -n); false at the first word
// that is none of them.
bool read_option(int argc, char** argv, int& i, PrioRequest& r) {
    const char* a = argv[i];
    if (a[0] == '-' && a[1] == 'X') {
        const bool named = i + 1 < argc && argv[i + 1][0] != '-';
        single_cluster(named ? argv[i + 1] : nullptr, usage, r.cluster);
        ++i;
        r.remote = true;
    } else if (a[0] == '-' && a[1] == 'o') {
        usage(1);
    } else if (a[0] == '-' && a[1] == 'p') {
        if (r.have_prio || i + 1 >= argc || !digits_only(argv[i + 1]) || !to_int32(argv[i + 1], r.value)) usage(1);
        ++i;
        r.kind = QW_PRIO_SET;
        r.have_prio = true;
    } else if (a[0] == '-' && a[1] == 'q') {
        r.quiet = true;
    } else if (a[0] == '-' || a[0] == '+') {
        if (r.have_prio) usage(1);
        if (a[1] == 0) {
            dprintfx(0x83, 13, 5,
                     "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                     "specification.\n",
                     MyName);
            usage(1);
        }
        if (!digits_only(a + 1) || !to_int32(a, r.value)) usage(1);
        r.kind = QW_PRIO_ADJUST;
        r.have_prio = true;
    } else {
        return false;
    }
    return true;
}

const JobReplyTexts kReply{13, 3, "%1$s: Priority command has been sent to the central manager.\n", 4,
                           "%1$s: 2512-243 Priority command has not been sent to the central manager.\n"};

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwprio", 0);
    job_command_start(frame, argc, argv, {usage, extended_usage});
    QwPrioCommand command(string("qwprio"));
    frame.read_configuration(frame.null_printer);
    if (dce_security_check(MyName) < 0) return 1;

    PrioRequest r;
    PROC_ID* procs = nullptr;
    int i = 1;
    while (i < argc && read_option(argc, argv, i, r)) ++i;
    if (i < argc) {
        char** cursor = argv + i;
        if (GetProcs(&cursor, &procs) != 1 || !procs) std::exit(1);
    }
    if (!procs || procs[0].job == 0 || !r.have_prio) usage(1);
    char** steps = nullptr;
    char** jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, procs);
    QwPrioParms* parms = new QwPrioParms(0);
    parms->get_ref("qwprio");
    if (parms->setQwPrioParms(r.kind, r.value, steps, jobs) != 0) usage(1);
    const bool other = r.remote && !isThisMyLocalCluster(r.cluster);
    const int rc = send_job_request(command, parms, other, r.cluster);
    const int exit_code = job_command_reply(rc, steps, jobs, r.quiet, kReply, &say_not_owner_or_administrator);
    parms->rel_ref("qwprio");
    free_words(steps);
    free_words(jobs);
    free_procs(procs);
    return exit_code;
}
