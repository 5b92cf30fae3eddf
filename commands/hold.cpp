// qwhold: puts jobs and job steps into user hold (the default) or system
// hold (-s, administrators only), or releases them (-r).
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobCmd.h"
#include "cmd/JobSelect.h"
#include "cmd/OptionTable.h"
#include "cmd/QwApi.h"
#include "config/Security.h"
#include "log/Debug.h"
#include "model/RequestParms.h"

namespace {

#include "tables/hold.inc"
constexpr auto usage = &job_usage_of<kTexts>;
constexpr auto extended_usage = &job_help_of<kTexts>;

// The texts for the two outcomes, sent and not sent, which job_command_reply receives together
// with the return code.
const JobReplyTexts kReply{12, 3, "%1$s: Hold command has been sent to the central manager.\n", 6,
                           "%1$s: 2512-231 Hold command has not been sent to the central manager.\n"};

// The mechanism's administrators' group must be named before anything is
// asked of the central manager: false (after 2512-191) when it is not.
bool admin_group_named(const SecuritySettings& sec) {
    // Passes when neither mechanism is on or when the group has a name. With csvksec set and an
    // empty group it falls through to the message and the answer is false.
    if (!(sec.dce || sec.csvksec) || !sec.admin_group.empty()) return true;
    dprintfx(0x83, 8, 35,
             "%1$s: 2512-191 %2$s is enabled for this Queuewright cluster. The %3$s keyword of the "
             "configuration file must be assigned a value.\n",
             MyName, sec.dce ? "DCE" : "CSVKSEC", sec.admin_keyword);
    return false;
}

// -r releases; -s puts into system hold, for administrators only.
bool hold_kind(char c, ApiProcess* process, int32_t& kind) {
    // Answers true for a letter it has dealt with and false for others. Each accepted letter
    // overwrites kind, so with "-s -r" the release wins, but the administrator check for -s has
    // still been made.
    if (c == 'r') {
        kind = QW_HOLD_RELEASE;
        return true;
    }
    if (c != 's') return false;
    // Without a process object nobody can be shown to be an administrator, so -s is refused and
    // the command ends before any request is built.
    if (!process || !process->userIsAdministrator()) {
        dprintfx(0x83, 12, 4,
                 "%1$s: 2512-229 Only a Queuewright administrator is permitted to use the -s option of "
                 "this command.\n",
                 MyName);
        std::exit(1);
    }
    kind = QW_HOLD_SYSTEM;
    return true;
}

}  // namespace

// Reads the configuration, makes the security checks, then reads the selection of jobs and sends
// one hold request. The process pointer is fetched after the configuration has been read and may
// be null, which the uses below allow for.
int main(int argc, char** argv) {
    CommandFrame frame("qwhold", 0);
    job_command_start(frame, argc, argv, {usage, extended_usage});
    QwHoldCommand command(string("qwhold"));
    frame.read_configuration(frame.null_printer);
    ApiProcess* process = ApiProcess::theApiProcess;
    if (dce_security_check(MyName) < 0) return 1;
    const SecuritySettings sec = security_settings(process ? process->config() : nullptr);
    if (!admin_group_named(sec)) return 1;
    command.verifyConfig();

    // User hold stays in force unless hold_kind replaces it while the options are read.
    int32_t kind = QW_HOLD_USER;
    JobSelection sel;
    OptionTable table(JobSelection::option_rows({{'s'}, {'r'}}), usage);
    sel.read(argc, argv, table, usage,
             [&](char c, char**) { return hold_kind(c, process, kind); });
    sel.settle("The hostlist is not specified when the cluster name and the userlist are specified.", usage);
    sel.require_selection(usage);
    // The defaults are filled in only when no identifiers were given, and only after
    // require_selection has accepted the command line, so they cannot stand in for a selection the
    // user left out.
    if (!sel.have_ids()) sel.default_users_and_hosts();

    char** steps = nullptr;
    char** jobs = nullptr;
    sel.step_and_job_lists(&steps, &jobs);
    QwHoldParms* parms = new QwHoldParms(0);
    parms->get_ref("qwhold");
    if (parms->setQwHoldParms(kind, sel.users, sel.hosts, steps, jobs) != 0) usage(1);
    const int rc = send_job_request(command, parms, sel.to_other_cluster(), sel.cluster);
    const bool remote = sel.remote;
    // The reply needs the step and job lists, so they are freed only after it.
    const int exit_code = job_command_reply(rc, steps, jobs, sel.quiet, kReply, [&] {
        // The settings in sec come from this cluster's configuration, so the group message would
        // not fit an answer about another cluster and is left out there.
        if (remote) return;
        dprintfx(0x83, 8, 36,
                 "%1$s: 2512-193 %2$s is enabled for this Queuewright cluster. Only members of the %3$s group %4$s "
                 "are permitted to issue this command.\n",
                 MyName, "CSVKSEC", "UNIX", sec.dce || sec.csvksec ? sec.admin_group.chars() : "");
    });
    parms->rel_ref("qwhold");
    free_words(steps);
    free_words(jobs);
    return exit_code;
}
