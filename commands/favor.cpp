// qwfavorjob and qwfavoruser (one source, the program's name decides):
// favour (or, with -u, unfavour) jobs or all jobs of users, so that the
// central manager considers them first.  Administrators only.
#include <cstdlib>
#include <cstring>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/OptionTable.h"
#include "cmd/QwApi.h"
#include "config/Security.h"
#include "log/Debug.h"
#include "model/PrioParms.h"

#ifndef QW_FAVOR_USERS
// Applies when the build does not set the macro, so the default program is qwfavorjob; a nonzero
// value builds qwfavoruser.
#define QW_FAVOR_USERS 0
#endif

namespace {

// A compile-time constant tested with ordinary if statements, so both variants' code must compile
// in either build even though one of them never runs.
constexpr bool kUsers = QW_FAVOR_USERS != 0;
constexpr int kSet = kUsers ? 11 : 10;

// A negative code prints the line and returns, which extended_usage uses; 0 and above end the
// program with that code.
void usage(int code) {
    if (kUsers)
        dprintfx(0x83, 11, 1, "%1$s: Usage: qwfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", MyName);
    else
        dprintfx(0x83, 10, 1, "%1$s: Usage: qwfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", MyName);
    if (code >= 0) std::exit(code);
}

void extended_usage() {
    usage(-1);
    dprintfx(0x83, kSet, 2,
             "%1$s options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -u  Unfavors instead of favoring.\n"
             "  %2$s\n"
             "      %3$s\n",
             MyName, kUsers ? "userlist" : "joblist",
             kUsers ? "The users whose jobs are favored." : "Job and step identifiers, host.jobid.stepid.");
    std::exit(0);
}

// Silent under -q. Messages that explain why the request failed are printed by the callers and do
// not depend on quiet.
void not_sent(bool quiet) {
    if (quiet) return;
    if (kUsers)
        dprintfx(0x83, 11, 4, "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n", MyName);
    else
        dprintfx(0x83, 10, 4, "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n", MyName);
}

// -q, -u (unfavour) and the users or job identifiers.
void read_options(int argc, char** argv, bool& quiet, int32_t& kind, char**& users, PROC_ID*& procs) {
    OptionTable table({{'q'}, {'u'}, {'@', OptionArg::list}}, &usage);
    table.walk(argc, argv, [&](OptionHit& hit) {
        if (hit.letter == 'q') {
            quiet = true;
        } else if (hit.letter == 'u') {
            kind = QW_UNFAVOR;
        } else {
            char** cursor = hit.list;
            if (kUsers) {
                // The handler may run more than once, so the earlier list is released before the
                // pointer is overwritten. The last list given wins; lists are not joined.
                free_words(users);
                users = GetStrings(&cursor);
            } else {
                free_procs(procs);
                // The pointer is cleared between the release and GetProcs, which receives its
                // address and would otherwise find the freed array there.
                procs = nullptr;
                // Any answer but 1 ends the command with code 1 at once, without the usage text,
                // so no request is built from a partly read list.
                if (GetProcs(&cursor, &procs) != 1) std::exit(1);
            }
        }
    });
}

}  // namespace

// Checks the caller's rights, reads the options, sends one request object and turns the answer
// into messages and an exit code. In this program 1 from send_user_request means success, not 0.
int main(int argc, char** argv) {
    const char* name = kUsers ? "qwfavoruser" : "qwfavorjob";
    CommandFrame frame(name, 0);
    frame.check_characters(argc, argv);
    frame.first_pass(argc, argv, {&usage, &extended_usage});
    if (!frame.read_configuration(frame.null_printer)) frame.no_configuration();
    // The administrator checks come before the options are read.
    ApiProcess* process = ApiProcess::create(1);
    string group;
    // A missing process object is passed on as a null configuration. The group name filled in here
    // is needed again at the end, for the message that goes with an answer of -1.
    if (administrator_checks(MyName, process ? process->config() : nullptr, group) != 0) return 1;

    bool quiet = false;
    int32_t kind = QW_FAVOR;
    char** users = nullptr;
    PROC_ID* procs = nullptr;
    read_options(argc, argv, quiet, kind, users, procs);
    int rc = 0;
    if (kUsers) {
        QwFavoruserParms* parms = new QwFavoruserParms(0);
        // The reference taken here keeps the request object alive across the send and is given
        // back under the same name afterwards. The object is not touched after rel_ref.
        parms->get_ref(name);
        if (parms->setQwFavoruserParms(kind, users) != 0) usage(1);
        rc = send_user_request(41, parms, nullptr);
        parms->rel_ref(name);
    } else {
        char** steps = nullptr;
        char** jobs = nullptr;
        // Without any identifiers both lists stay null, and it is left to setQwFavorjobParms to
        // accept or refuse them; a nonzero answer there prints the usage and exits with 1.
        if (procs) CreateSteplistJoblist(&steps, &jobs, procs);
        QwFavorjobParms* parms = new QwFavorjobParms(0);
        parms->get_ref(name);
        if (parms->setQwFavorjobParms(kind, steps, jobs) != 0) usage(1);
        rc = send_user_request(42, parms, nullptr);
        parms->rel_ref(name);
        // Nothing it names is known: no job of them was favoured.
        const bool none_exist = rc == -2 && say_none_exist(steps, jobs);
        free_words(steps);
        free_words(jobs);
        // This early return skips the common cleanup below, so it releases procs itself. It also
        // skips not_sent, as say_none_exist has dealt with the answer. The users list is null in
        // this variant.
        if (none_exist) {
            free_procs(procs);
            return 1;
        }
    }
    free_words(users);
    free_procs(procs);
    if (rc == 1) {
        if (!quiet) {
            if (kUsers)
                dprintfx(0x83, 11, 3, "%1$s: Favoruser command has been sent to the central manager.\n", MyName);
            else
                dprintfx(0x83, 10, 3, "%1$s: Favorjob command has been sent to the central manager.\n", MyName);
        }
        return 0;
    }
    // Code -1 gets this extra line, even under -q, and then goes on to the general message that
    // nothing was sent.
    if (rc == -1)
        dprintfx(0x83, 8, 36,
                 "%1$s: 2512-193 %2$s is enabled for this Queuewright cluster. Only members of the %3$s group %4$s are "
                 "permitted to issue this command.\n",
                 MyName, "CSVKSEC", "UNIX", group.chars());
    not_sent(quiet);
    return 1;
}
