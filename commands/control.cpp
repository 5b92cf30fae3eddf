// qwctl: starts the master daemons of the cluster's machines, sends them
// control requests (stop, recycle, reconfig, drain, resume ...), shows
// their version and hands purgeschedd to the purge tool.
//
// Other machines are reached through the remote shell (QW_RSH_COMMAND,
// else /usr/bin/rsh), and only machines that the administration file names:
// the remote command line is made of the program directory's qwctl and the
// words of this command line, which have all been checked by then.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/Control.h"
#include "cmd/QwApi.h"
#include "cmd/OptionTable.h"
#include "config/Security.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "model/RequestParms.h"

extern char** environ;

namespace {

constexpr std::uint64_t kNls = 0x83;  // D_ALWAYS, D_NOHEADER, D_NLS
bool silent = false;

void short_usage() {
    dprintfx(kNls, 8, 7, "%1$s: Usage: qwctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", MyName);
}

void full_usage() {
    dprintfx(kNls, 8, 16,
             "%1$s: Usage: qwctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
             "-H means \"display usage\"\n"
             "-v means \"display command version\"\n"
             "-q means \"display error messages only\"\n"
             "-g means \"send command to all machines in the cluster\"\n"
             "-h means \"send command to <hostname>\"\n"
             "Where <keyword> is one of\n"
             "    version\n"
             "    start [drained]\n"
             "    stop\n"
             "    recycle\n"
             "    reconfig\n"
             "    dumplogs\n"
             "    flush\n"
             "    suspend\n"
             "    drain [schedd | startd [<classlist> | allclasses]]\n"
             "    resume [schedd | startd [<classlist> | allclasses]]\n"
             "    purge <machinelist>\n"
             "    capture <eventname>\n"
             "    purgeschedd\n",
             MyName);
}

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::exit(code);
}

[[noreturn]] void usage_and_exit(bool full, int code) {
    // Usage texts are informational: -q keeps them back.
    if (!silent) {
        if (full) full_usage();
        else short_usage();
    }
    finish(code);
}

void pause_between_machines() {
    timespec t{0, 100000000};
    ::nanosleep(&t, nullptr);
}

void ignore_interrupt(int) {}

// Runs the words (the first is the program) and waits; -1 when it could
// not be started (errno says why), else the wait status.
int run_and_wait(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    std::vector<std::string> copy = words;
    for (std::string& w : copy) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ)) {
        errno = rc;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Whether the DCE control program can show the group: dcecp -c group show
// GROUP, its output discarded, exit code 0.
bool dce_group_shown(const string& group) {
    const char* env = std::getenv("QW_DCECP");
    std::string path = env && *env ? env : "/opt/dcelocal/bin/dcecp";
    std::vector<std::string> copy = {path, "-c", "group", "show", group.chars()};
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::fflush(stdout);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The security checks before the configuration's own: under DCE the
// caller's identity and both groups, named and known to the DCE control
// program; under CSVKSEC both groups named.  Exits 1 on a failure.
void security_checks(QwCluster* cluster) {
    const SecuritySettings sec = security_settings(cluster);
    if (sec.dce) {
        string name;
        if (get_my_dce_identity(name) != 0) {
            dprintfx(kNls, 8, 28,
                     "%1$s: 2512-190 DCE is enabled for this Queuewright cluster. However, %2$s is unable to "
                     "determine your DCE identity. Your DCE credentials may have expired.\n",
                     MyName, MyName);
            finish(1);
        }
        if (sec.admin_group.empty()) {
            dprintfx(kNls, 8, 35,
                     "%1$s: 2512-191 %2$s is enabled for this Queuewright cluster. The  %3$s keyword of the "
                     "configuration file must be assigned a value.\n",
                     MyName, "DCE", sec.admin_keyword);
            finish(1);
        }
        const auto say_unknown = [](const string& group, const char* keyword) {
            dprintfx(kNls, 8, 33,
                     "%1$s: 2512-195 Unable to determine the existence of the DCE group %2$s associated with the %3$s "
                     "keyword.\n",
                     MyName, group.chars(), keyword);
            finish(1);
        };
        if (!dce_group_shown(sec.admin_group)) say_unknown(sec.admin_group, sec.admin_keyword);
        if (sec.services_group.empty()) {
            say_group_keyword_missing(MyName, "DCE", sec.services_keyword);
            finish(1);
        }
        if (!dce_group_shown(sec.services_group)) say_unknown(sec.services_group, sec.services_keyword);
    } else if (sec.csvksec) {
        if (sec.admin_group.empty()) {
            say_group_keyword_missing(MyName, "CSVKSEC", "SEC_ADMIN_GROUP");
            finish(1);
        }
        if (sec.services_group.empty()) {
            say_group_keyword_missing(MyName, "CSVKSEC", "SEC_SERVICES_GROUP");
            finish(1);
        }
    }
}

void close_descriptors() {
    for (int fd = 3; fd < 256; ++fd) ::close(fd);
}

// Whether the administration file names the machine (case-blind).
bool named_machine(const string& host) {
    QwConfig* s = QwConfig::find_stanza(host, QW_MACHINE_STANZA);
    if (!s) return false;
    s->rel_ref("named_machine");
    return true;
}

// A value that may stand in a remote shell's command line as one word.
bool shell_safe(const char* text) {
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == '@'))
            return false;
    }
    return true;
}

const char* config_file() {
    const char* path = std::getenv("QWRT_CONFIG");
    return path && *path ? path : "/etc/Qwrt_config";
}

// -?, -H, -v, -q, -g and -h; answers the index of the keyword, every
// word after which must be no option.
int read_command_line(int argc, char** argv, bool& all, string& target) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strncmp(argv[i], "-?", 2) == 0) {
            full_usage();
            finish(0);
        }
    OptionTable table({{'h', OptionArg::value}, {'a'}, {'v'}, {'g'}, {'q'}, {'s'}, {'?'}, {'H'}, {'@', OptionArg::list}},
                      nullptr, OptionStyle::getopt_in_order);
    table.getopt_complaints(false);
    const int key_index = table.walk(argc, argv, [&](OptionHit& hit) {
        switch (hit.letter) {
            case 'H':
                full_usage();
                finish(0);
            case 'v':
                print_version_line(MyName);
                finish(0);
            case 'q': silent = true; break;
            case 'g': all = true; break;
            case 'h': target = hit.value(); break;
            case '@': break;  // the keyword and its words, read below
            case 'a':
            case 's': usage_and_exit(true, 1);
            default: usage_and_exit(false, 1);
        }
    });
    if (key_index >= argc || std::strcmp(argv[key_index], "-") == 0) usage_and_exit(true, 1);
    for (int i = key_index + 1; i < argc; ++i)
        if (argv[i][0] == '-') usage_and_exit(true, 1);
    return key_index;
}

// What the configuration check answered: the command ends unless it may go
// on (an administrator's start needs no administrator).
void check_configuration(int verified, const std::string& keyword, ControlCommand& command) {
    switch (verified) {
        case 0: return;
        case -1: dprintfx(kNls, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName); break;
        case -2:
            dprintfx(kNls, 1, 8,
                     "%1$s: 2512-007 QWRT_ADMIN not specified in configuration file!\nNo administrator commands are "
                     "permitted.\n",
                     MyName);
            break;
        case -3:
            if (keyword == "start") return;
            dprintfx(kNls, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
                     MyName);
            break;
        case -4: say_not_group_member(MyName, "DCE", "DCE", security_settings(command.cluster()).admin_group); break;
        case -8:
            dprintfx(kNls, 1, 26, "%1$s: 2512-034 File %2$s not found.\n", MyName, command.configFile().chars());
            break;
        default: break;
    }
    finish(1);
}

// The keyword and its words into the request.
void read_keyword(CtlParms* parms, int argc, char** argv, int key_index, const std::string& keyword) {
    switch (parms->setCtlParms(argc, argv, key_index)) {
        case -2:
            dprintfx(kNls, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", MyName, keyword.c_str());
            usage_and_exit(true, 1);
        case -1:
            dprintfx(kNls, 8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n", MyName);
            usage_and_exit(true, 1);
        case -3:
            dprintfx(kNls, 8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", MyName);
            usage_and_exit(true, 1);
        default: break;
    }
}

// purgeschedd: the purge tool's own exit code is the answer.
[[noreturn]] void run_purge_tool(ControlCommand& command, const string& target) {
    const std::string tool = std::string(command.programDirectory().chars()) + "/qwpurgeschedd";
    if (::access(tool.c_str(), X_OK) != 0) {
        dprintfx(kNls, 8, 0, "%1$s: purgeschedd is not available: the purge tool %2$s is not installed.\n", MyName,
                 tool.c_str());
        finish(1);
    }
    const int status = run_and_wait({tool, "-h", target.chars()});
    if (status < 0) {
        dprintfx(kNls, 8, 0, "%1$s: Cannot run %2$s: %3$s\n", MyName, tool.c_str(), std::strerror(errno));
        finish(1);
    }
    finish(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The machines to ask: the target alone, or with -g the cluster's (for a
// start every machine of the administration file).
void machines_asked(bool all, int32_t type, const string& target, Vector<string>& hosts) {
    Vector<string> unused1(0, 5), unused2(0, 5);
    if (!all) {
        hosts.insert(target);
    } else if (type == CTL_START || type == CTL_START_DRAINED) {
        getClusterMachineNames(hosts, unused1, unused2, 0);
    } else {
        getClusterMachineNames(hosts, unused1, unused2, 1);
        if (hosts.size() == 0) getClusterMachineNames(hosts, unused1, unused2, 0);
    }
}

void ignore_interrupts() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &ignore_interrupt;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
}

// The remote shell: QW_RSH_COMMAND when it is set to a program that
// exists, else /usr/bin/rsh.
std::string remote_shell(QwCluster* cluster) {
    if (!cluster || std::strcmp(cluster->rsh_command.chars(), "default") == 0 || cluster->rsh_command.empty())
        return "/usr/bin/rsh";
    struct stat st;
    const char* value = cluster->rsh_command.chars();
    if (::stat(value, &st) != 0) {
        dprintfx(kNls, 26, 181,
                 "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not "
                 "found on the system.  Please verify that the full path name of the executable is specified.\n",
                 MyName, "QW_RSH_COMMAND", value, value);
        finish(1);
    }
    return value;
}

// What every machine's request shares.
struct Run {
    CommandFrame& frame;
    ControlCommand& command;
    QwCluster* cluster;
    string local;
    std::string keyword;
    CtlParms* parms;
    int32_t type;
    std::string rsh;
    std::string master;
    int argc;
    char** argv;
    int errors = 0;
};

void not_in_machine_list(const string& host, bool starting) {
    dprintfx(kNls, 8, 5, "%s: Host name %s not in machine list.\n", MyName, host.chars());
    if (starting) dprintfx(kNls, 8, 6, "%s: Not starting Queuewright on %s.\n", MyName, host.chars());
}

void start_local(Run& r, const string& host) {
    if (!silent) dprintfx(kNls, 8, 2, "%1$s: Attempting to start Queuewright on host %2$s\n", MyName, host.chars());
    std::vector<std::string> words{r.master};
    if (silent) words.push_back("-q");
    if (r.type == CTL_START_DRAINED) words.push_back("-d");
    words.push_back("-C");
    words.push_back(config_file());
    const int status = run_and_wait(words);
    if (status < 0) {
        // Nothing was started: that is a failure, and the exit code says
        // so, with the program that could not run.
        const int why = errno;
        dprintfx(0x83, 0, 0, "%s: cannot start %s: %s.\n", MyName, r.master.c_str(), std::strerror(why));
        dprintfx(kNls, 8, 6, "%s: Not starting Queuewright on %s.\n", MyName, host.chars());
        ++r.errors;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // The master said why on standard error.
        ++r.errors;
    }
}

void start_on(Run& r, const string& host) {
    const bool is_local = std::strcmp(host.chars(), r.local.chars()) == 0;
    if (r.cluster && r.cluster->machine_list_check && !named_machine(host)) return not_in_machine_list(host, true);
    if (is_local) return start_local(r, host);
    // Only machines of the administration file are run through the remote
    // shell.
    if (!named_machine(host)) return not_in_machine_list(host, true);
    close_descriptors();
    std::vector<std::string> words{r.rsh, host.chars(), "-n",
                                   std::string(r.command.programDirectory().chars()) + "/qwctl"};
    for (int i = 1; i < r.argc; ++i)
        if (std::strcmp(r.argv[i], "-g") != 0) words.push_back(r.argv[i]);
    if (run_and_wait(words) < 0) {
        dprintfx(kNls, 8, 6, "%s: Not starting Queuewright on %s.\n", MyName, host.chars());
        ++r.errors;
    }
    pause_between_machines();
}

// The master's version line goes straight to the caller; a master or remote
// shell that cannot run, or that fails, is an error of the command.
void version_of(Run& r, const string& host) {
    if (std::strcmp(host.chars(), r.local.chars()) == 0) {
        const int status = run_and_wait({r.master, "-V"});
        if (status < 0) {
            dprintfx(kNls, 8, 0, "%1$s: Cannot run %2$s: %3$s\n", MyName, r.master.c_str(), std::strerror(errno));
            ++r.errors;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++r.errors;
        }
        return;
    }
    if (!named_machine(host)) return not_in_machine_list(host, false);
    close_descriptors();
    const char* lang = std::getenv("LANG");
    // The remote shell reads its command line again: only a plain locale
    // name is handed on.
    std::string lang_word = "LANG=";
    if (lang && shell_safe(lang)) lang_word += lang;
    const int status = run_and_wait({r.rsh, host.chars(), "-n", lang_word, r.master, "-V"});
    if (status < 0) {
        dprintfx(kNls, 8, 0,
                 "%1$s: The remote shell %2$s cannot be run for %3$s: %4$s.  The configuration keyword "
                 "QW_RSH_COMMAND names the remote shell.\n",
                 MyName, r.rsh.c_str(), host.chars(), std::strerror(errno));
        ++r.errors;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        dprintfx(kNls, 8, 0, "%1$s: The remote shell %2$s did not get the version from %3$s (exit code %4$d).\n",
                 MyName, r.rsh.c_str(), host.chars(), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        ++r.errors;
    }
}

// Every other keyword: a control request to the machine's master (or
// scheduling daemon, for drain schedd).
void send_to(Run& r, const string& host) {
    const int daemon = r.type == CTL_DRAIN_SCHEDD ? ControlCommand::SCHEDD : ControlCommand::MASTER;
    const int sent = r.command.sendTransaction(r.parms, daemon, host.chars());
    if (daemon == ControlCommand::MASTER && r.command.status() == -3) {
        const SecuritySettings sec = security_settings(r.cluster);
        if (sec.mechanism == "CSVKSEC")
            say_not_group_member(MyName, "CSVKSEC", "UNIX", r.cluster ? r.cluster->sec_admin_group : string());
        else
            dprintfx(kNls, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
                     MyName);
        ++r.errors;
        r.command.set_status(0);
    } else if (r.command.status() == -4) {
        dprintfx(kNls, 8, 0, "%1$s: The %2$s command is not available on %3$s.\n", MyName, r.keyword.c_str(),
                 host.chars());
        ++r.errors;
        r.command.set_status(0);
    } else if (sent == 0 || r.command.status() != 0) {
        dprintfx(kNls, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", MyName, r.keyword.c_str(),
                 host.chars());
        ++r.errors;
        r.command.set_status(0);
    } else if (!silent) {
        r.frame.use(r.frame.out_printer);
        dprintfx(kNls, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", MyName, r.keyword.c_str(), host.chars());
    }
    if (r.type == CTL_RECYCLE || r.type == CTL_RECONFIG) pause_between_machines();
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwctl", 0x80000000ULL);
    frame.check_characters(argc, argv);
    bool all = false;
    string target;
    const int key_index = read_command_line(argc, argv, all, target);
    const std::string keyword = argv[key_index];
    const bool given_host = !target.empty();

    if (keyword == "start" && frame.severe_printer) frame.use(frame.severe_printer);
    ControlCommand command(string("qwctl"));
    frame.use(frame.out_printer);
    if (command.cluster()) security_checks(command.cluster());
    check_configuration(command.verifyConfig(), keyword, command);
    Run r{frame, command, command.cluster(), command.localHost(), keyword, nullptr, 0, {}, {}, argc, argv};
    if (given_host) formFullHostname(target);
    else target = r.local;

    r.parms = new CtlParms(0);
    r.parms->get_ref("qwctl");
    read_keyword(r.parms, argc, argv, key_index, keyword);
    r.type = r.parms->cmdType;
    if (r.type != CTL_START && r.type != CTL_START_DRAINED && security_settings(r.cluster).dce &&
        remaining_dce_cred_life() < 300) {
        say_credentials_expiring(MyName);
        finish(1);
    }
    if (r.type == CTL_PURGESCHEDD) run_purge_tool(command, target);
    if ((r.type == CTL_DRAIN_STARTD_CLASSES || r.type == CTL_RESUME_STARTD_CLASSES) &&
        !(r.parms->strList.size() > 0 && std::strcmp(r.parms->strList[0].chars(), "allclasses") == 0)) {
        char* one[2] = {const_cast<char*>(target.chars()), nullptr};
        const bool per_host = r.type == CTL_RESUME_STARTD_CLASSES && given_host;
        const int rc = command.verifyClasses(r.parms, per_host ? 1 : 0, all ? nullptr : one);
        if (rc == 0 || rc == -1 || rc == -2) finish(22);
    }
    Vector<string> hosts(0, 5);
    machines_asked(all, r.type, target, hosts);
    if (r.type != CTL_DRAIN_SCHEDD && r.type != CTL_VERSION && r.type != CTL_START_DRAINED) ignore_interrupts();
    r.rsh = remote_shell(r.cluster);
    r.master = command.masterPath().chars();
    for (int h = 0; h < hosts.size(); ++h) {
        if (r.type == CTL_START || r.type == CTL_START_DRAINED) start_on(r, hosts[h]);
        else if (r.type == CTL_VERSION) version_of(r, hosts[h]);
        else send_to(r, hosts[h]);
    }
    r.parms->rel_ref("qwctl");
    finish(r.errors ? 1 : 0);
}
