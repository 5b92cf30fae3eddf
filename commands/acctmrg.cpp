// qwacctmrg: gathers the history files of the cluster's machines, through
// their scheduling daemons, into one merged history file,
// globalhist.YYYYMMDDHHmm (reservation_globalhist.YYYYMMDDHHmm with -R) in
// the directory of -d or of GLOBAL_HISTORY.  An administrator command.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/Security.h"
#include "acct/AcctMrg.h"
#include "acct/AcctOptions.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/Control.h"
#include "cmd/OptionTable.h"
#include "log/Debug.h"
#include "stream/Vector.h"

namespace {

const char* const kUsage = "%1$s: Usage: qwacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";

void usage() { dprintfx(0x83, 3, 1, kUsage, MyName); }

void extended_usage() {
    dprintfx(0x83, 3, 8,
             "%1$s: Usage: qwacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n"
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -R  Collects reservation history rather than job history.\n"
             "  -h hostlist\n"
             "      The machines to collect from; by default all machines of the cluster.\n"
             "  -d directory\n"
             "      The directory where the new global history file goes; by default the\n"
             "      directory the GLOBAL_HISTORY keyword names.\n"
             "The history file of each machine's scheduling daemon is moved into one\n"
             "file, globalhist.YYYYMMDDHHmm (reservation_globalhist.YYYYMMDDHHmm with -R),\n"
             "which qwsummary reads.\n",
             MyName);
    std::fflush(stdout);
    std::exit(0);
}

// What the command line asks.
struct MrgOptions {
    bool reservation = false, all_machines = true;
    string directory;
    bool directory_given = false;
    Vector<string> machines{0, 5};
};

// The options: -1 to go on, else the exit code.
int read_options(int argc, char** argv, MrgOptions& o) {
    int code = -1;
    // -h takes the words after its machine up to the next option as well.
    OptionTable table({{'H'}, {'?'}, {'v'}, {'R'}, {'h', OptionArg::list}, {'d', OptionArg::value}},
                      [](int) { usage(); }, OptionStyle::getopt);
    table.walk(argc, argv, [&](OptionHit& hit) {
        switch (hit.letter) {
        case 'H':
        case 'v':
            answer_help_or_version(table, hit.letter, &extended_usage);
            code = 0;
            break;
        case 'R': o.reservation = true; break;
        case 'd':
            o.directory = hit.value();
            o.directory_given = true;
            break;
        case 'h':
            o.all_machines = false;
            for (int i = 0; i < hit.count; ++i) o.machines.insert(string(hit.list[i]));
            break;
        default: table.usage_exit();
        }
    });
    return code;
}

// Whether the configuration lets the invoker merge the history files.
bool may_merge(AcctMrgCommand& command, const SecuritySettings& sec) {
    switch (command.verifyConfig()) {
    case -1: dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName); return false;
    case -2:
        dprintfx(0x83, 1, 8,
                 "%1$s: 2512-007 QWRT_ADMIN not specified in configuration file!\nNo administrator commands are "
                 "permitted.\n",
                 MyName);
        return false;
    case -3:
        dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
                 MyName);
        return false;
    case -4: say_not_group_member(MyName, "DCE", "DCE", sec.admin_group); return false;
    default: break;
    }
    return true;
}

// The machines to ask: those named (completed), else the cluster's.
bool machines_to_ask(bool all_machines, Vector<string>& machines) {
    if (all_machines) {
        Vector<string> unused1(0, 5), unused2(0, 5);
        getClusterMachineNames(machines, unused1, unused2, 1);
        if (machines.size() == 0) {
            dprintfx(0x83, 1, 17, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", MyName);
            return false;
        }
    } else {
        for (int i = 0; i < machines.size(); ++i) formFullHostname(machines[i]);
    }
    return true;
}

// What became of one machine's transfer.
void report_transfer(const AcctMrgCommand& command, const char* m, const SecuritySettings& sec) {
    switch (command.status) {
    case 1:
        dprintfx(0x83, 3, 9, "%1$s: History transferred successfully from %2$s (%3$llu bytes)\n", MyName, m,
                 static_cast<unsigned long long>(command.bytes));
        break;
    case -1:
        dprintfx(0x83, 1, 12, "%1$s: 2512-017 Command transmission to Qwrt_schedd on host %2$s failed.\n",
                 MyName, m);
        break;
    case -2:
        dprintfx(0x83, 3, 5,
                 "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n",
                 MyName, command.file_name.chars(), m);
        break;
    case -3: dprintfx(0x83, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", MyName, m); break;
    case -4: dprintfx(0x83, 3, 2, "%1$s: No history file is available on host %2$s.\n", MyName, m); break;
    case -5: dprintfx(0x83, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, m); break;
    case -6:
        dprintfx(0x83, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, m);
        dprintfx(0x83, 8, 36,
                 "%1$s: 2512-193 %2$s is enabled for this Queuewright cluster. Only members of the %3$s group "
                 "%4$s are permitted to issue this command.\n",
                 MyName, "CSVKSEC", "CSVKSEC", sec.dce || sec.csvksec ? sec.admin_group.chars() : "");
        break;
    default:
        dprintfx(0x83, 1, 15, "%1$s: 2512-021 Cannot connect to Qwrt_schedd on host %2$s.\n", MyName, m);
        break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwacctmrg", 0);
    frame.check_characters(argc, argv);
    if (qwacct::asks_for_usage(argc, argv)) {
        frame.use(frame.out_printer);
        usage();
        std::fflush(stdout);
        return 0;
    }
    MrgOptions o;
    const int code = read_options(argc, argv, o);
    if (code >= 0) return code;

    frame.use(frame.null_printer);
    AcctMrgCommand command(string(MyName), o.reservation);
    frame.use(frame.out_printer);
    if (dce_security_check(MyName) < 0) return 1;
    // The mechanism's administrators' group must be named.
    const SecuritySettings sec = security_settings();
    if ((sec.dce || sec.csvksec) && sec.admin_group.empty()) {
        say_group_keyword_missing(MyName, sec.dce ? "DCE" : "CSVKSEC", sec.dce ? sec.admin_keyword : "SEC_ADMIN_GROUP");
        return 1;
    }
    if (!may_merge(command, sec)) return 1;
    if (o.directory_given) command.directory = o.directory;
    if (command.directory.empty()) {
        dprintfx(0x83, 3, 7,
                 "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
                 "directory.\n",
                 MyName);
        return 1;
    }
    if (!machines_to_ask(o.all_machines, o.machines)) return 1;
    command.buildFileName();
    for (int i = 0; i < o.machines.size(); ++i) {
        command.sendTransaction(1, o.machines[i]);
        report_transfer(command, o.machines[i].chars(), sec);
    }
    std::fflush(stdout);
    return 0;
}
