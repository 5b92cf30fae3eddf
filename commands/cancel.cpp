// qwcancel: cancels jobs and job steps, named by identifiers or selected by
// user and host names; with -f an administrator has the jobs of machines
// that went down vacated.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "log/Debug.h"
#include "model/RequestParms.h"

namespace {

void usage(int code) {
    dprintfx(0x83, 5, 1,
             "%1$s: Usage: qwcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
             "<hostlist>] [<joblist>] }\n",
             MyName);
    if (code >= 0) std::exit(code);
}

void extended_usage() {
    dprintfx(0x83, 5, 2,
             "%1$s: Usage: qwcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
             "<hostlist>] [<joblist>] }\n"
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -f hostlist\n"
             "      All jobs running on the listed machines are vacated and the machines\n"
             "      are marked down. Meant for administrators cleaning up after a machine\n"
             "      crashed or was removed.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -X cluster_name\n"
             "      Sends the request to the named cluster.\n"
             "  -u userlist\n"
             "      Cancels the jobs of the listed users.\n"
             "  -h hostlist\n"
             "      Cancels the jobs held by the scheduling daemons of the listed machines.\n"
             "  joblist\n"
             "      Job and step identifiers, host.jobid.stepid; the host defaults to the\n"
             "      local machine and the step to all steps of the job.\n"
             "An administrator using -h cancels only the jobs that administrator submitted\n"
             "unless -u is given too.\n",
             MyName);
    std::exit(0);
}

void not_sent(bool quiet) {
    if (!quiet) dprintfx(0x83, 5, 5, "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n", MyName);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwcancel", 0);
    frame.check_characters(argc, argv);
    if (argc < 2) usage(1);
    frame.first_pass(argc, argv, {&usage, &extended_usage});

    QwCancelCommand command(string("qwcancel"));
    if (!frame.read_configuration(frame.null_printer)) frame.no_configuration();
    ApiProcess* process = ApiProcess::theApiProcess;

    bool quiet = false, remote = false, selection = false, f_option = false;
    string cluster;
    PROC_ID* ids = nullptr;
    char** users = nullptr;
    char** hosts = nullptr;
    char** hosts_typed = nullptr;
    char** down_hosts = nullptr;

    SimpleVector<string> words(0, 5);
    QwGetOpt opt(argc, argv, "qf^h^u^o:X:", ' ', words);
    opt.check_valid_optlist();
    char c = 0;
    while (opt.next(&c) != -1) {
        if (opt.unknown()) usage(1);
        char** list = opt.list();
        char** cursor = list;
        switch (c) {
            case '@':
                if (selection) {
                    dprintfx(0x83, 1, 13,
                             "%1$s: 2512-019 Job ids must not be specified when host or user names are also "
                             "specified.\n",
                             MyName);
                    std::exit(1);
                }
                free_procs(ids);
                if (!GetProcs(&cursor, &ids)) std::exit(1);
                break;
            case 'q':
                quiet = true;
                break;
            case 'f':
                selection = f_option = true;
                free_words(down_hosts);
                down_hosts = GetHosts(&cursor, 1);
                break;
            case 'h': {
                selection = true;
                free_words(hosts);
                free_words(hosts_typed);
                char** again = list;
                hosts = GetHosts(&cursor, 1);
                hosts_typed = GetHosts(&again, 0);
                break;
            }
            case 'u':
                selection = true;
                free_words(users);
                users = GetStrings(&cursor);
                break;
            case 'X':
                single_cluster(opt.value(), &usage, cluster);
                remote = true;
                break;
            default:  // -o and anything else
                usage(1);
        }
        QwGetOpt::freelist(&list);
    }

    if (remote) {
        free_words(hosts);
        hosts = hosts_typed;
        hosts_typed = nullptr;
    }
    if (hosts && !hosts[0]) {
        free_words(hosts);
        hosts = nullptr;
    }
    if (users && !users[0]) {
        free_words(users);
        users = nullptr;
    }
    if (remote && users && !hosts && !isThisMyLocalCluster(cluster)) {
        dprintfx(1, "%s: The hostlist must be specified when the cluster name and the userlist are specified.\n",
                 MyName);
        usage(1);
    }
    const bool have_ids = ids && ids[0].job != 0;
    if (!have_ids) {
        if (!selection) {
            dprintfx(0x83, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n", MyName);
            usage(1);
        }
        if (!f_option && !users && !hosts) usage(1);
        if (!f_option || !down_hosts || !down_hosts[0]) {
            if (!users) users = login_user_list();
            if (!hosts) hosts = one_word_list(OfficialHostname.chars());
        }
    }

    if (f_option && down_hosts && down_hosts[0]) {
        // Vacating the jobs of machines that went down is an administrator's
        // request; the central manager does not take it yet.
        MyName = "qwcancel -f";
        if (!process || !process->userIsAdministrator()) {
            dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
                     MyName);
            std::exit(1);
        }
        not_sent(quiet);
        std::exit(1);
    }

    char** steps = nullptr;
    char** jobs = nullptr;
    PROC_ID none = {0, 0, nullptr};
    CreateSteplistJoblist(&steps, &jobs, have_ids ? ids : &none);
    QwCancelParms* parms = new QwCancelParms(0);
    parms->get_ref("qwcancel");
    if (parms->setQwCancelParms(users, hosts, steps, jobs) != 0) usage(1);
    const int rc = remote && !isThisMyLocalCluster(cluster) ? command.sendRemoteCommand(parms, cluster)
                                                             : command.sendTransaction(parms, 2, nullptr);
    int exit_code = 1;
    if (rc == 1) {
        if (!quiet) dprintfx(0x83, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n", MyName);
        exit_code = 0;
    } else if (rc == -1) {
        dprintfx(0x83, 1, 38,
                 "%1$s: You are not authorized to issue this command. Only the owner of the job or the Queuewright "
                 "administrator may issue the %2$s command.\n",
                 MyName, MyName);
        not_sent(quiet);
    } else {
        not_sent(quiet);
    }
    parms->rel_ref("qwcancel");
    free_words(steps);
    free_words(jobs);
    free_words(users);
    free_words(hosts);
    free_words(hosts_typed);
    free_words(down_hosts);
    free_procs(ids);
    return exit_code;
}
