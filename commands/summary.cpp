// qwsummary: summarises the accounting history: jobs selected by user,
// class, group, unix group, allocated machine, job and date ranges, their
// use in one table per data section (user, group, class, account, day ...)
// and report (resource use, throughput), or each job in the long form.
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "acct/AcctOptions.h"
#include "acct/Summary.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/OptionTable.h"
#include "log/Debug.h"

namespace {

const char* const kUsage =
    "%1$s: Usage: qwsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
    "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d <section>] [-c "
    "<class>] [-u <user>] [<filelist>]\n";

void usage() {
    dprintfx(0x83, 16, 8, kUsage, MyName);
    dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

void usage_exit(int code) {
    usage();
    std::fflush(stdout);
    std::exit(code);
}

void extended_usage() {
    dprintfx(0x83, 16, 8, kUsage, MyName);
    dprintfx(0x83, 15, 6, "\n");
    dprintfx(0x83, 16, 9,
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -x  Provides extended information (with -l: each step's machines and the\n"
             "      job's accounting events).\n"
             "  -l  Prints each selected job in the long form instead of the summary.\n"
             "  -s MM/DD/YYYY [to MM/DD/YYYY]\n"
             "      Selects the jobs queued in the date range (\"all\" for no limit).\n"
             "  -e MM/DD/YYYY [to MM/DD/YYYY]\n"
             "      Selects the jobs that completed in the date range (\"all\" for no limit).\n"
             "  -u user\n"
             "      Selects the jobs of the user.\n"
             "  -c class\n"
             "      Selects the job steps of the class.\n"
             "  -g group\n"
             "      Selects the job steps of the Queuewright group.\n"
             "  -G unixgroup\n"
             "      Selects the jobs of the operating-system group.\n"
             "  -a allocated\n"
             "      Selects the job steps that ran on the machine (short or full name).\n"
             "  -r report\n"
             "      Adds a report: all, resource, throughput, avgthroughput,\n"
             "      minthroughput, maxthroughput, numeric (times as seconds).\n"
             "      The default is resource.\n"
             "  -d section\n"
             "      Adds a data section: all, user, group, class, account, unixgroup,\n"
             "      day, week, month, jobid, jobname, allocated.\n"
             "      The default is user, group, class and account.\n"
             "  -j host.jobid\n"
             "      Selects one job.\n"
             "  filelist\n"
             "      History files to read; without them the local history file.\n");
    dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
    std::fflush(stdout);
    std::exit(0);
}

const qwacct::WordBits kReports[] = {{"all", 31},           {"resource", 2},       {"throughput", 28},
                                     {"avgthroughput", 4},  {"minthroughput", 16}, {"maxthroughput", 8},
                                     {"numeric", 1}};
const qwacct::WordBits kSections[] = {{"all", 2047},   {"user", 1},     {"group", 2},     {"class", 4},
                                      {"account", 8},  {"unixgroup", 16}, {"day", 32},    {"week", 64},
                                      {"month", 128},  {"jobid", 256},  {"jobname", 512}, {"allocated", 1024}};

// The bits of an -r or -d word; a word that is none of them is refused
// with the option's message (catalogue set 16, number), exit 1.
template <std::size_t N>
int option_bits(const char* word, const qwacct::WordBits (&table)[N], int number, const char* message) {
    const int bits = qwacct::word_bits(word, table);
    if (bits >= 0) return bits;
    dprintfx(0x83, 16, number, message, MyName, word);
    std::fflush(stdout);
    std::exit(1);
}

int set_report_flag(const char* word) {
    return option_bits(word, kReports, 4,
                       "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options are: all, "
                       "resource, throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n");
}

int set_section_flag(const char* word) {
    return option_bits(word, kSections, 7,
                       "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options are: all, user, "
                       "group, class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n");
}

// One date of a range: "all" is no limit.
int date_limit(const char* word, const char* time_of_day) {
    if (std::strcmp(word, "all") == 0) return 0;
    char* buffer = nullptr;
    if (get_start_date(word, time_of_day, "date", &buffer, MyName) != 0) usage_exit(1);
    const long t = time_cvt(buffer, "date", MyName);
    if (t < 0) {
        dprintfx(0x83, 16, 80, "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
                 MyName, "date", buffer);
        std::free(buffer);
        usage_exit(1);
    }
    std::free(buffer);
    return static_cast<int>(t);
}

// -s and -e: the from-date is the option's argument; "to" and a date may
// follow.
void date_range(int argc, char** argv, const char* from, int* limits) {
    limits[0] = date_limit(from, "000000000000");
    if (optind < argc && std::strcmp(argv[optind], "to") == 0) {
        ++optind;
        if (optind >= argc || argv[optind][0] == '\0') {
            dprintfx(0x83, 16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n", MyName);
            usage_exit(1);
        }
        limits[1] = date_limit(argv[optind], "000000235959");
        ++optind;
        if (limits[1] != 0 && limits[0] > limits[1]) {
            dprintfx(0x83, 16, 6, "%1$s: 2512-313 The date range specified is not valid.\n", MyName);
            usage_exit(1);
        }
    }
}

// A named filter's text; null when it was not given.
const char* or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// What the command line asks.
struct SummaryOptions {
    int extended = qwacct::EXTENDED_BASE;
    int long_form = 0;
    std::optional<std::string> group, unixgroup, user, job_class, allocated, job;
    std::vector<std::string> files;
    std::string allocated_full;
    int report_flags = 0, section_flags = 0;
    int limits[4] = {0, 0, 0, 0};
};

// The options: false once -v has answered.  Options end at the first file
// name, so that a "to" after a date is read where it stands.
bool read_options(int argc, char** argv, SummaryOptions& o) {
    OptionTable table({{'H'}, {'?'}, {'v'}, {'x'}, {'l'}, {'g', OptionArg::value}, {'G', OptionArg::value},
                       {'u', OptionArg::value}, {'c', OptionArg::value}, {'a', OptionArg::value},
                       {'j', OptionArg::value}, {'r', OptionArg::value}, {'d', OptionArg::value},
                       {'e', OptionArg::value}, {'s', OptionArg::value}, {'@', OptionArg::list}},
                      &usage_exit, OptionStyle::getopt_in_order);
    bool go_on = true;
    table.walk(argc, argv, [&](OptionHit& hit) {
        const char* v = hit.value();
        switch (hit.letter) {
        case 'H':
        case 'v':
            answer_help_or_version(table, hit.letter, &extended_usage);
            go_on = false;
            break;
        case 'x': o.extended |= qwacct::EXTENDED_MACHINES; break;
        case 'l': o.long_form = 1; break;
        case 'g': o.group = v; break;
        case 'G': o.unixgroup = v; break;
        case 'u': o.user = v; break;
        case 'c': o.job_class = v; break;
        case 'j': o.job = v; break;
        case 'a': {
            o.allocated = v;
            char domain[64];
            if (getDomain(domain, sizeof domain) == 0 && domain[0] && !std::strchr(v, '.'))
                o.allocated_full = std::string(v) + "." + domain;
            break;
        }
        case 'r': o.report_flags |= set_report_flag(v); break;
        case 'd': o.section_flags |= set_section_flag(v); break;
        case 's': date_range(argc, argv, v, o.limits); break;
        case 'e': date_range(argc, argv, v, o.limits + 2); break;
        case '@': o.files.assign(hit.list, hit.list + hit.count); break;
        default: usage_exit(1);
        }
    });
    return go_on;
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwsummary", 0);
    frame.check_characters(argc, argv);
    if (qwacct::asks_for_usage(argc, argv)) usage_exit(0);

    SummaryOptions o;
    if (!read_options(argc, argv, o)) return 0;
    if (o.report_flags == 0) o.report_flags = qwacct::REPORT_RESOURCE;
    if (o.section_flags == 0) o.section_flags = 15;
    const char* full = o.allocated_full.empty() ? nullptr : o.allocated_full.c_str();

    auto one = [&](const char* file) {
        return qwsummary(file, &qwacct::format_job_long, o.extended, or_null(o.group), or_null(o.unixgroup),
                         or_null(o.user), or_null(o.job_class), or_null(o.allocated), full, or_null(o.job), o.report_flags, o.section_flags, o.limits,
                         qwacct::kSummaryInterface, o.long_form, MyName);
    };
    if (o.files.empty()) {
        if (one("") < 0) return 1;
    } else {
        for (const std::string& file : o.files)
            if (one(file.c_str()) < 0) return 1;
    }
    if (!o.long_form) display_lists();
    std::fflush(stdout);
    return 0;
}
