// qwq's command line: its usage and help texts, its table of options and
// the checks of the whole request once every option is read.
#include <cstdlib>
#include <string>

#include "cmd/CmdFrame.h"
#include "cmd/OptionTable.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "queue.h"

namespace qwq {

namespace {

const CatalogText kUsagePieces[] = {
    {1, 42, " ["}, {1, 48, " -?"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 46, " -H"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 49, " -v"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 66, " -W"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 50, " -x"}, {1, 42, " ["}, {1, 80, " -d"}, {1, 43, " ]"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 51, " -s"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 53, " -l"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 52, " -w"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 187, " -X {cluster_list | all}"},
    {1, 43, " ]"}, {1, 42, " ["}, {1, 54, " -j joblist | joblist"}, {1, 43, " ]"}, {1, 42, " ["},
    {1, 55, " -u userlist"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 56, " -h hostlist"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 57, " -c classlist"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 94, " -R"},
    {42, 5, " reservationlist"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 58, " -f category_list"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 59, " -r category_list"}, {1, 43, " ]"}, {1, 43, " ["}, {1, 79, " -b"}, {1, 43, " ]"},
};

const HelpRow kHelpRows[] = {
    {{1, 62, " -?  Provides a short usage message."}},
    {{1, 61, " -H  Provides extended help information."}},
    {{1, 114,
      " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating "
      "system used to build the command."}},
    {{1, 67, " -W  Displays columns in the full width of the widest entry."}},
    {{14, 428, " -x  Queries every scheduling daemon that holds a selected job."}},
    {{14, 655, " -d  Displays the job command file statements (with -x)."}},
    {{14, 429, " -s  Explains why the named job steps are not running."}},
    {{14, 430, " -l  Specifies that the long form of the listing is displayed."}},
    {{14, 445, " -w  Displays workload statistics of running steps."}},
    {{1, 187, " -X {cluster_list | all}"}},
    {{14, 666, "     Queries the named clusters."}},
    {{1, 54, " -j joblist | joblist"}},
    {{14, 431, "     Lists the named jobs and job steps: host.jobid.stepid."}},
    {{1, 55, " -u userlist"}},
    {{14, 432, "     Lists the jobs of the named users."}},
    {{1, 56, " -h hostlist"}},
    {{14, 433, "     Lists the jobs held by the scheduling daemons of the named machines."}},
    {{1, 57, " -c classlist"}},
    {{14, 434, "     Lists the jobs of the named classes."}},
    {{1, 94, " -R"}},
    {{42, 5, " reservationlist"}, true},
    {{14, 618, "     Lists the jobs bound to the named reservations."}},
    {{1, 58, " -f category_list"}},
    {{14, 435, "     Lists the named fields in columns."}},
    {{1, 59, " -r category_list"}},
    {{14, 436, "     Lists the named fields in raw form."}},
    {{1, 79, " -b"}},
    {{14, 705, "     Lists the torus-machine jobs."}},
};

// ---- the refusals ----

const char kJobListBeside[] = "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n";
// A job list beside a class or reservation list given before it, and such
// a list after a job list.
const Refusal kJobListAfterList{14, 627, kJobListBeside, RefusalArgs::earlier};
const Refusal kListAfterJobList{14, 627, kJobListBeside, RefusalArgs::option};
// The exclusions of a job list, wherever it is given: after -j, as words
// that follow no option, or after the categories of -f and -r.  A job list
// counts as the option '@' once it is taken.
const std::vector<Exclusion> kJobListExclusions = {
    {"@", {14, 332, "%1$s: 2512-273 A job list can be specified only once.\n"}},
    {"u",
     {14, 333, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n",
      RefusalArgs::none, nullptr, RefusalEnd::exit}},
    {"cR", kJobListAfterList},
};

std::vector<OptionRow> option_rows() {
    return {
        {'D'},
        {'X', OptionArg::list},
        {'j', OptionArg::list, kJobListExclusions},
        {'h', OptionArg::list, {},
         {14, 316, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n"}},
        {'u', OptionArg::list,
         {{"s", {14, 318, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n"}},
          {"w"},
          {"@", {14, 320, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n"}}},
         {14, 317, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"}},
        {'c', OptionArg::list,
         {{"s", {14, 323, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n"}},
          {"wd"},
          {"@", kListAfterJobList}},
         {14, 324, "%1$s: 2512-265 No class list was specified. A class list is required with the -c option.\n"}},
        {'x', OptionArg::none,
         {{"srf", {14, 326, "%1$s: 2512-267 The -x option is not compatible with the -s, -r, or -f options.\n"}},
          {"w"}}},
        {'d', OptionArg::none,
         {{"b"},
          {"wlfsrucR",
           {1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
            RefusalArgs::option_text, "-l, -s, -f, -c, -u, -w, -r, -R or -b"}}}},
        {'s', OptionArg::none, {{"buxrfcwdR"}}},
        {'b', OptionArg::none, {{"rfwdl"}}},
        {'l', OptionArg::none, {{"rfwdb"}}},
        {'r', OptionArg::fields, {{"lsxfwdb"}}},
        {'f', OptionArg::fields, {{"lsxrwd"}}},
        {'w', OptionArg::none, {{"lfsxrcRdb"}}},
        {'R', OptionArg::list, {{"bswd"}, {"@", kListAfterJobList}},
         {14, 625,
          "%1$s: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n"}},
        {'W'},
        {'@', OptionArg::list, kJobListExclusions},
    };
}

[[noreturn]] void exit_with(int set, int number, const char* format) {
    dprintfx(0x83, set, number, format, MyName);
    std::exit(1);
}

void set_query(Request& r, QueryMode m) {
    if (r.query != QueryMode::none && r.query != m) r.conflict = true;
    r.query = m;
}

void set_display(Request& r, DisplayMode m) {
    if (r.display != DisplayMode::none && r.display != m) r.conflict = true;
    r.display = m;
}

// ---- the options with words ----

const char kBadClasses[] = "%1$s: 2512-266 Encountered one or more errors while processing the list of class names.\n";
const char kBadUsers[] = "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n";

void take_job_list(Request& r, char** cursor) {
    PROC_ID* ids = nullptr;
    int count = 0;
    if (!GetProcs2(&cursor, &ids, &count) || count < 1 ||
        !CreateSteplistJoblist2(&r.steps, &r.jobs, ids, &r.step_count, &r.job_count) ||
        (r.step_count == 0 && r.job_count == 0))
        exit_with(14, 334, "%1$s: 2512-275 An error was detected while processing the list of job names.\n");
    free_procs(ids);
    r.job_list = true;
}

void take_formats(Request& r, OptionHit& hit, OptionTable& table) {
    char** cursor = hit.list;
    if (GetUserFormatList(&cursor, r.format_fields, &r.format_count) == -1 || r.format_count < 1)
        exit_with(14, 330,
                  "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n");
    set_display(r, hit.letter == 'f' ? DisplayMode::custom : DisplayMode::raw);
    // The words after the categories are a job list.
    if (cursor && *cursor) {
        table.check('@');
        take_job_list(r, cursor);
        table.mark_given('@');
    }
}

// A list of names, the earlier one replaced; one with no good name ends
// the program.
void take_names(char**& names, int& count, OptionHit& hit, int number, const char* refusal) {
    char** cursor = hit.list;
    free_words(names);
    names = GetStrings2(&cursor, &count);
    if (count < 1) exit_with(14, number, refusal);
}

void take_hosts(Request& r, OptionHit& hit) {
    char** cursor = hit.list;
    char** again = hit.list;
    free_words(r.hosts);
    free_words(r.hosts_typed);
    r.hosts = GetHosts2(&cursor, &r.host_count);
    r.hosts_typed = GetHosts(&again, 0);
    if (r.host_count < 1) {
        name_list_errors(NameList::hosts);
        std::exit(1);
    }
}

void take_reservations(Request& r, OptionHit& hit) {
    char** cursor = hit.list;
    free_words(r.reservations);
    r.reservations = GetStrings2(&cursor, &r.reservation_count);
    // Each identifier in its full form, host.rid.r.
    if (formFullRids(r.reservations) < 0) r.reservation_count = 0;
    if (r.reservation_count < 1) {
        name_list_errors(NameList::reservations);
        std::exit(1);
    }
}

void take_clusters(Request& r, OptionHit& hit, QwCluster* cluster) {
    X_option = 1;
    char** cursor = hit.list;
    if (cursor) GetClusters(&cursor, cluster, r.clusters);
    if (!cluster || !cluster->multicluster()) {
        dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
        std::exit(0);
    }
}

void take_option(Request& r, OptionHit& hit, OptionTable& table, QwCluster* cluster) {
    switch (hit.letter) {
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        case 'X': take_clusters(r, hit, cluster); break;
        case 'b': set_query(r, QueryMode::torus); break;
        case 'c': take_names(r.classes, r.class_count, hit, 325, kBadClasses); break;
        case 'd': set_display(r, DisplayMode::command_file); break;
        case 'f':
        case 'r': take_formats(r, hit, table); break;
        case 'h': take_hosts(r, hit); break;
        case 'j':
        case '@':
            take_job_list(r, hit.list);
            table.mark_given('@');
            break;
        case 'l': set_display(r, DisplayMode::long_listing); break;
        case 's': set_query(r, QueryMode::analysis); break;
        case 'u': take_names(r.users, r.user_count, hit, 322, kBadUsers); break;
        // -w stands alone: it refuses every other query mode beside it.
        case 'w': r.query = QueryMode::workload; break;
        case 'x': set_query(r, QueryMode::schedds); break;
        case 'R': take_reservations(r, hit); break;
        default: usage(1);
    }
}

// ---- the request as a whole ----

void check_workload(const Request& r) {
    if (!r.hosts) return;
    if (!r.job_list || r.job_count > 0) {
        dprintfx(0x83, 14, 446, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
                 MyName);
        usage(1);
    }
    if (r.host_count > 1) {
        dprintfx(0x83, 14, 447, "%1$s: 2512-279 The -w option only supports a single hostname.\n", MyName);
        usage(1);
    }
    if (r.step_count > 1) {
        dprintfx(0x83, 14, 448, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n",
                 MyName);
        usage(1);
    }
}

void check_request(Request& r, const OptionTable& table) {
    if (r.users || r.hosts || r.job_list || r.reservations || r.classes) query_all_jobs = 0;
    if (X_option && (r.schedds || r.query == QueryMode::workload)) table.incompatible("-X", "-x or -w");
    if (r.display == DisplayMode::command_file && !r.schedds) {
        dprintfx(0x83, 14, 685, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n", MyName, "-d",
                 "-x");
        std::exit(1);
    }
    if (r.query == QueryMode::none) r.query = QueryMode::central_manager;
    if (r.display == DisplayMode::none)
        r.display = r.query == QueryMode::analysis ? DisplayMode::long_listing : DisplayMode::standard;
    if (r.conflict) InternalErrors();
    frame->use(frame->out_printer);
    if (r.query == QueryMode::analysis && !r.job_list) {
        dprintfx(0x83, 14, 319, "%1$s: 2512-255 A job list must be specified if the -s option is used.\n", MyName);
        usage(1);
    }
    if (r.job_list && r.hosts && r.query != QueryMode::analysis && r.query != QueryMode::workload) {
        dprintfx(0x83, 14, 336,
                 "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option is also "
                 "specified.\n",
                 MyName);
        usage(1);
    }
    if (r.query == QueryMode::workload) check_workload(r);
}

}  // namespace

void usage(int code) {
    print_usage_pieces(kUsagePieces, sizeof kUsagePieces / sizeof kUsagePieces[0]);
    if (code > 0) std::exit(code);
}

void extended_usage() {
    usage(0);
    print_help_rows(kHelpRows, sizeof kHelpRows / sizeof kHelpRows[0]);
    std::exit(0);
}

void read_options(int argc, char** argv, QwCluster* cluster, Request& r) {
    OptionTable table(option_rows(), &usage);
    table.walk(argc, argv, [&](OptionHit& hit) { take_option(r, hit, table, cluster); });
    r.long_form = table.given('l');
    r.schedds = table.given('x');
    check_request(r, table);
}

Request::~Request() {
    free_words(jobs);
    free_words(steps);
    free_words(hosts);
    free_words(hosts_typed);
    free_words(users);
    free_words(classes);
    free_words(reservations);
}

}  // namespace qwq
