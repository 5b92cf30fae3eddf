// qwhold: puts jobs and job steps into user hold (the default) or system
// hold (-s, administrators only), or releases them (-r).
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobSelect.h"
#include "cmd/QwApi.h"
#include "config/Security.h"
#include "log/Debug.h"
#include "model/RequestParms.h"

namespace {

void usage(int code) {
    dprintfx(0x83, 12, 1,
             "%1$s: Usage: qwhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h "
             "<hostlist>] [<joblist>] }\n",
             MyName);
    if (code >= 0) std::exit(code);
}

void extended_usage() {
    dprintfx(0x83, 12, 2,
             "%1$s: Usage: qwhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h "
             "<hostlist>] [<joblist>] }\n"
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -s  Puts the jobs into system hold (administrators only).\n"
             "  -r  Releases the jobs from hold. A job in both system and user hold needs\n"
             "      two releases; only administrators release from system hold.\n"
             "  -X cluster_name\n"
             "      Sends the request to the named cluster.\n"
             "  -u userlist\n"
             "      Holds or releases the jobs of the listed users.\n"
             "  -h hostlist\n"
             "      Holds or releases the jobs held by the scheduling daemons of the listed\n"
             "      machines.\n"
             "  joblist\n"
             "      Job and step identifiers, host.jobid.stepid.\n",
             MyName);
    std::exit(0);
}

void not_sent(bool quiet) {
    if (!quiet) dprintfx(0x83, 12, 6, "%1$s: 2512-231 Hold command has not been sent to the central manager.\n", MyName);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwhold", 0);
    frame.check_characters(argc, argv);
    if (argc < 2) usage(1);
    frame.first_pass(argc, argv, {&usage, &extended_usage});

    QwHoldCommand command(string("qwhold"));
    frame.read_configuration(frame.null_printer);
    ApiProcess* process = ApiProcess::theApiProcess;
    if (dce_security_check(MyName) < 0) return 1;
    // The mechanism's administrators' group must be named before anything
    // is asked of the central manager.
    const SecuritySettings sec = security_settings(process ? process->config() : nullptr);
    if ((sec.dce || sec.csvksec) && sec.admin_group.empty()) {
        dprintfx(0x83, 8, 35,
                 "%1$s: 2512-191 %2$s is enabled for this Queuewright cluster. The %3$s keyword of the "
                 "configuration file must be assigned a value.\n",
                 MyName, sec.dce ? "DCE" : "CSVKSEC", sec.admin_keyword);
        return 1;
    }
    command.verifyConfig();

    int32_t kind = QW_HOLD_USER;
    JobSelection sel;
    sel.read(argc, argv, "qsrh^u^o:X:", &usage, [&](char c, char**) {
        if (c == 'r') {
            kind = QW_HOLD_RELEASE;
            return true;
        }
        if (c != 's') return false;
        if (!process || !process->userIsAdministrator()) {
            dprintfx(0x83, 12, 4,
                     "%1$s: 2512-229 Only a Queuewright administrator is permitted to use the -s option of "
                     "this command.\n",
                     MyName);
            std::exit(1);
        }
        kind = QW_HOLD_SYSTEM;
        return true;
    });
    sel.settle("The hostlist is not specified when the cluster name and the userlist are specified.", &usage);
    sel.require_selection(&usage);
    if (!sel.have_ids()) sel.default_users_and_hosts();

    char** steps = nullptr;
    char** jobs = nullptr;
    sel.step_and_job_lists(&steps, &jobs);
    QwHoldParms* parms = new QwHoldParms(0);
    parms->get_ref("qwhold");
    if (parms->setQwHoldParms(kind, sel.users, sel.hosts, steps, jobs) != 0) usage(1);
    const int rc = sel.to_other_cluster() ? command.sendRemoteCommand(parms, sel.cluster)
                                          : command.sendTransaction(parms, 2, nullptr);
    const bool quiet = sel.quiet, remote = sel.remote;
    int exit_code = 1;
    if (rc == 1) {
        if (!quiet) dprintfx(0x83, 12, 3, "%1$s: Hold command has been sent to the central manager.\n", MyName);
        exit_code = 0;
    } else if (rc == -2 && say_none_exist(steps, jobs)) {
        // Nothing it names is known: no job of them was held or released.
    } else if (rc == -1 && !remote) {
        dprintfx(0x83, 8, 36,
                 "%1$s: 2512-193 %2$s is enabled for this Queuewright cluster. Only members of the %3$s group %4$s "
                 "are permitted to issue this command.\n",
                 MyName, "CSVKSEC", "UNIX", sec.dce || sec.csvksec ? sec.admin_group.chars() : "");
        not_sent(quiet);
    } else {
        not_sent(quiet);
    }
    parms->rel_ref("qwhold");
    free_words(steps);
    free_words(jobs);
    return exit_code;
}
