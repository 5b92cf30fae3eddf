// qwcancel: cancels jobs and job steps, named by identifiers or selected by
// user and host names; with -f an administrator has the jobs of machines
// that went down vacated.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/Security.h"
#include "cmd/AdminApi.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobCmd.h"
#include "cmd/JobSelect.h"
#include "cmd/OptionTable.h"
#include "cmd/QwApi.h"
#include "log/Debug.h"
#include "model/RequestParms.h"

namespace {

#include "tables/cancel.inc"
constexpr auto usage = &job_usage_of<kTexts>;
constexpr auto extended_usage = &job_help_of<kTexts>;

void not_sent(bool quiet) {
    if (!quiet) dprintfx(0x83, 5, 5, "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n", MyName);
}

// Machines that went down: an administrator's clean-machine request, which
// the central manager answers once it has taken it (or refused it, when the
// requester is no administrator).  Ends the program.
[[noreturn]] void clean_machines(char** down_hosts, bool quiet) {
    ApiProcess* process = ApiProcess::theApiProcess;
    MyName = "qwcancel -f";
    if (!process || !process->userIsAdministrator()) {
        dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
                 MyName);
        std::exit(1);
    }
    std::vector<std::string> hosts;
    for (char** h = down_hosts; *h; ++h) hosts.push_back(*h);
    std::string error;
    const int rc = qw_clean_machines(QW_API_VERSION, hosts, &error);
    free_words(down_hosts);
    MyName = "qwcancel";
    if (rc == -7) {
        dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
                 MyName);
        not_sent(quiet);
        std::exit(1);
    }
    if (rc != 0) {
        dprintfx(0x83, 0, 0, "%1$s: %2$s\n", MyName, error.c_str());
        not_sent(quiet);
        std::exit(1);
    }
    if (!quiet) dprintfx(0x83, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n", MyName);
    std::exit(0);
}

const JobReplyTexts kReply{5, 3, "%1$s: Cancel command has been sent to the central manager.\n", 5,
                           "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n"};

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwcancel", 0);
    job_command_start(frame, argc, argv, {usage, extended_usage});
    QwCancelCommand command(string("qwcancel"));
    if (!frame.read_configuration(frame.null_printer)) frame.no_configuration();
    if (dce_security_check(MyName) < 0) return 1;

    bool f_option = false;
    char** down_hosts = nullptr;
    JobSelection sel;
    OptionTable table(JobSelection::option_rows({{'f', OptionArg::list}}), usage);
    sel.read(argc, argv, table, usage, [&](char c, char** list) {
        if (c != 'f') return false;  // -o and anything else
        sel.selection = f_option = true;
        free_words(down_hosts);
        char** cursor = list;
        down_hosts = GetHosts(&cursor, 1);
        return true;
    });
    sel.settle("The hostlist must be specified when the cluster name and the userlist are specified.", usage);
    sel.require_selection(usage);
    if (!sel.have_ids()) {
        if (!f_option && !sel.users && !sel.hosts) usage(1);
        if (!f_option || !down_hosts || !down_hosts[0]) sel.default_users_and_hosts();
    }
    if (f_option && down_hosts && down_hosts[0]) clean_machines(down_hosts, sel.quiet);

    char** steps = nullptr;
    char** jobs = nullptr;
    sel.step_and_job_lists(&steps, &jobs);
    QwCancelParms* parms = new QwCancelParms(0);
    parms->get_ref("qwcancel");
    if (parms->setQwCancelParms(sel.users, sel.hosts, steps, jobs) != 0) usage(1);
    const int rc = send_job_request(command, parms, sel.to_other_cluster(), sel.cluster);
    const int exit_code = job_command_reply(rc, steps, jobs, sel.quiet, kReply, &say_not_owner_or_administrator);
    parms->rel_ref("qwcancel");
    free_words(steps);
    free_words(jobs);
    free_words(down_hosts);
    return exit_code;
}
