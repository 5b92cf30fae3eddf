// Start-up of the monitor: the catalogue, the child reaper, the X Toolkit
// with the option table, the fallback resources and the application
// resources, the command layer, the cluster choice, the main window, the
// timers and the first refresh of both lists.
#include <Xm/Xm.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "Monitor.h"
#include <pwd.h>

// Filled by XtGetApplicationResources in startup, so code that runs before that call can't rely on
// its fields. The string fields are plain pointers to text held elsewhere: literals, kept copies
// or Xt's own storage. XCluster is later pointed at a static string inside startup.
AppData app_data;
std::string MyName = "xqwrt";
// startup fills this before build_resources, which copies it as the default for job_select_name.
// Names longer than 63 characters are cut to fit.
char MyUserName[64];
std::string Startup_Dir;
XtAppContext AppContext = nullptr;
Widget toplevel = nullptr;
Widget main_window = nullptr;
Pixmap icon_pixmap = 0;
char launch_args[256];
// Either empty or " -X name " with a blank on both sides, so it can be set between other words of
// a command line. The name has been through shell_word.
char X_option[256];
// Holds a full path, the bare word "java" when just the PATH search found it, or an empty string
// when neither search did.
char java_loc[4096];

namespace {

const char* const kRelease = "1.0.0";
const char* const kBuildId = "qw1";
const char* const kPlatform = "Linux";
constexpr int kBuildNumber = 170;

constexpr int kIconWidth = 55, kIconHeight = 75;

// The position of a word is its sort number, so the order is part of the contract: build_resources
// writes 0 for name and 16 for nosort as bare numbers. Add new words at the end, or those defaults
// change meaning.
const char* const kSortWords[] = {"name",  "time",  "usage", "class",   "machine", "priority", "running",
                                  "active", "startd", "ldavg", "idle",   "arch",    "opsys",    "runmach",
                                  "queued", "schedd", "nosort", "group", "dispatch"};

struct FilterWord {
    const char* word;
    int number;
};
// The numbers are written out because they don't follow the position: 6 is skipped, so all_running
// sits at index 6 but has number 7.
const FilterWord kFilterWords[] = {{"running_by_user", 0}, {"idle_by_user", 1},     {"all_by_user", 2},
                                   {"running_by_host", 3}, {"idle_by_host", 4},     {"all_by_host", 5},
                                   {"all_running", 7},     {"all_idle", 8},         {"all_jobs", 9},
                                   {"running_by_group", 10}, {"idle_by_group", 11}, {"all_by_group", 12}};

// build_options turns each name into an option "-name" that sets the resource "*name". A name here
// must therefore match one given to add in build_resources, or the option sets a value that
// app_data doesn't read.
const char* const kOptionNames[] = {
    "debug",        "prompt",         "queryhost",        "holdhost",        "removehost",   "overridehost",
    "job_sort",     "job_sort_2nd",   "job_filter",       "job_refresh",     "job_select_machine",
    "job_select_name", "job_select_group", "machine_sort", "machine_sort_2nd", "machine_refresh", "logging",
    "messageWindowMax", "logfile",    "snapfile",         "skelfile",        "editCommand",  "shellCommand",
    "XCluster"};

// Describes one list column for both tables below: the stem of its resource names, its default
// width and its default heading.
struct JobColumn {
    const char* name;
    int width;
    const char* label;
};
// The index here is also the index into app_data.job_len and app_data.job_label. Moving a row
// moves its settings to another slot, and the count 27 is repeated in the loop of build_resources.
const JobColumn kJobColumns[27] = {
    {"jobid", 24, "Id | Name"},
    {"job_name", 0, "Job Name"},
    {"job_owner", 10, "Owner"},
    {"job_stime", 11, "Submitted"},
    {"job_dh", 0, "Hold Until"},
    {"job_dd", 0, "Dispatched"},
    {"job_ds", 0, "Started"},
    {"job_stat", 2, "ST"},
    {"job_prio", 3, "PRI"},
    {"job_class", 12, "Class"},
    {"job_group", 0, "Group"},
    {"job_jt", 0, "Type"},
    {"job_host", 11, "Running On"},
    {"job_nh", 0, "#H"},
    {"job_nw", 0, "#W"},
    {"job_dc", 0, "Completed"},
    {"job_cc", 0, "RC"},
    {"job_a", 0, "Acct#"},
    {"job_gu", 0, "UnixGrp"},
    {"job_is", 0, "SZ"},
    {"job_rid", 0, "Reservation ID"},
    {"job_scheduling_cluster", 0, "Scheduling Cluster"},
    {"job_submitting_cluster", 0, "Submitting Cluster"},
    {"job_sending_cluster", 0, "Sending Cluster"},
    {"job_requested_cluster", 0, "Requested Cluster"},
    {"job_submitting_user", 0, "Submitting User"},
    {"job_favored_job", 0, "Favored Job"},
};
// Tied by index to app_data.mach_len and app_data.mach_label, with the count 20 repeated in
// build_resources.
const JobColumn kMachColumns[20] = {
    {"mach_name", 25, "Name"},  {"mach_cpu", 0, "CPUs"},     {"mach_schedstate", 6, "Schedd"},
    {"mach_sca", 0, "ScA"},     {"mach_inq", 4, "InQ"},      {"mach_act", 3, "Act"},
    {"mach_startdstate", 6, "Startd"}, {"mach_sta", 0, "StA"}, {"mach_run", 3, "Run"},
    {"mach_ldavg", 5, "LdAvg"}, {"mach_idle", 4, "Idle"},    {"mach_arch", 9, "Arch"},
    {"mach_opsys", 9, "OpSys"}, {"mach_mt", 0, "Max"},       {"mach_nfw", 0, "#W"},
    {"mach_d", 0, "FreeDisk"},  {"mach_m", 0, "Memory"},     {"mach_v", 0, "Swap"},
    {"mach_cm", 0, "Custom"},   {"mach_local_cluster", 0, "Local Cluster"},
};

// Names and classes of the resources live as long as the program.
std::deque<std::string> names;
// Returns a pointer that stays good as more names are added, because push_back on a deque doesn't
// move the elements already there. With a vector, growth could move short strings and leave
// earlier resource and option records pointing at freed memory.
const char* keep(const std::string& s) {
    names.push_back(s);
    return names.back().c_str();
}

std::vector<XtResource> resources;

// Appends one Xt resource record. The class is the name with its first letter in upper case, so
// job_sort gets class Job_sort, while XCluster has the same name and class. The name and class are
// copied through keep, but type, default_type and default_addr are stored as given and must
// outlive the record.
void add(const std::string& name, const char* type, Cardinal size, Cardinal offset, const char* default_type,
         XtPointer default_addr) {
    std::string cls = name;
    cls[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cls[0])));
    XtResource r;
    r.resource_name = const_cast<char*>(keep(name));
    r.resource_class = const_cast<char*>(keep(cls));
    r.resource_type = const_cast<char*>(type);
    r.resource_size = size;
    r.resource_offset = offset;
    r.default_type = const_cast<char*>(default_type);
    r.default_addr = default_addr;
    resources.push_back(r);
}

#define OFF(member) static_cast<Cardinal>(offsetof(AppData, member))
// XtRImmediate tells Xt that default_addr is the value itself and not an address to read, which is
// why the 0 or 1 is cast to a pointer.
void add_bool(const std::string& name, Cardinal offset, bool value) {
    add(name, XtRBoolean, sizeof(Boolean), offset, XtRImmediate, reinterpret_cast<XtPointer>(value ? 1 : 0));
}
void add_int(const std::string& name, Cardinal offset, int value) {
    add(name, XtRInt, sizeof(int), offset, XtRImmediate, reinterpret_cast<XtPointer>(static_cast<intptr_t>(value)));
}
// For a string default, default_addr is the text pointer itself. The field ends up with that
// pointer and not a copy, so the text must live as long as app_data is used; null gives a null
// field.
void add_string(const std::string& name, Cardinal offset, const char* value) {
    add(name, XtRString, sizeof(String), offset, XtRString, const_cast<char*>(value));
}

// Builds the table that maps resource names to offsets in AppData. MyUserName must be set first. A
// second call rebuilds the table, but the strings kept by the first call stay in names.
void build_resources() {
    resources.clear();
    add_bool("debug", OFF(debug), false);
    add_bool("prompt", OFF(prompt), true);
    // The sort and filter types have their own type names so that text from the command line or a
    // resource file goes through the converters at the end of startup's Xt set-up. The immediate
    // defaults are already numbers and skip them: 0 is name, 16 is nosort and 9 is all_jobs.
    add("job_sort", "Sort_type", sizeof(int), OFF(job_sort), XtRImmediate, reinterpret_cast<XtPointer>(0));
    add("job_sort_2nd", "Sort_type", sizeof(int), OFF(job_sort_2nd), XtRImmediate, reinterpret_cast<XtPointer>(16));
    add("job_filter", "Filter_type", sizeof(int), OFF(job_filter), XtRImmediate, reinterpret_cast<XtPointer>(9));
    add_int("job_refresh", OFF(job_refresh), 0);
    add_string("job_select_machine", OFF(job_select_machine), "yourmachine");
    add_string("job_select_name", OFF(job_select_name), keep(MyUserName));
    add_string("job_select_group", OFF(job_select_group), "yourgroup");
    add("machine_sort", "Sort_type", sizeof(int), OFF(machine_sort), XtRImmediate, reinterpret_cast<XtPointer>(0));
    add("machine_sort_2nd", "Sort_type", sizeof(int), OFF(machine_sort_2nd), XtRImmediate,
        reinterpret_cast<XtPointer>(16));
    add_int("machine_refresh", OFF(machine_refresh), 0);
    add_bool("logging", OFF(logging), false);
    add_string("logfile", OFF(logfile), "xqwrt.log");
    add_string("snapfile", OFF(snapfile), "xqwrt.snapshot");
    add_string("skelfile", OFF(skelfile), nullptr);
    add_int("messageWindowMax", OFF(messageWindowMax), 16384);
    add_string("holdhost", OFF(holdhost), nullptr);
    add_string("queryhost", OFF(queryhost), nullptr);
    add_string("removehost", OFF(removehost), nullptr);
    add_string("overridehost", OFF(overridehost), nullptr);
    add_string("editCommand", OFF(editCommand), nullptr);
    add_string("shellCommand", OFF(shellCommand), nullptr);
    add_string("XCluster", OFF(XCluster), nullptr);
    add_bool("userJobPulldown", OFF(userJobPulldown), false);
    add_bool("userMachinePulldown", OFF(userMachinePulldown), false);
    // Names count from 1 and array slots from 0. With i = 2 the name is userJob_Option3_command
    // and its offset is that of userJob_command plus two String sizes, which is slot 2.
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i + 1);
        add_bool("userJob_Option" + n, OFF(userJob_Option) + i * sizeof(Boolean), false);
        add_string("userJob_Option" + n + "_command", OFF(userJob_command) + i * sizeof(String), nullptr);
        add_bool("userJob_Option" + n + "_parameter", OFF(userJob_parameter) + i * sizeof(Boolean), false);
        add_string("userJob_Option" + n + "_output", OFF(userJob_output) + i * sizeof(String), nullptr);
        add_bool("userMachine_Option" + n, OFF(userMachine_Option) + i * sizeof(Boolean), false);
        add_string("userMachine_Option" + n + "_command", OFF(userMachine_command) + i * sizeof(String), nullptr);
        add_bool("userMachine_Option" + n + "_parameter", OFF(userMachine_parameter) + i * sizeof(Boolean), false);
        add_string("userMachine_Option" + n + "_output", OFF(userMachine_output) + i * sizeof(String), nullptr);
    }
    // Each row yields two resources. Row 3, for example, gives job_stime_len with default 11 in
    // job_len[3] and job_stime_label with default "Submitted" in job_label[3].
    for (int i = 0; i < 27; ++i) {
        add_int(std::string(kJobColumns[i].name) + "_len", OFF(job_len) + i * sizeof(int), kJobColumns[i].width);
        add_string(std::string(kJobColumns[i].name) + "_label", OFF(job_label) + i * sizeof(String),
                   kJobColumns[i].label);
    }
    for (int i = 0; i < 20; ++i) {
        add_int(std::string(kMachColumns[i].name) + "_len", OFF(mach_len) + i * sizeof(int), kMachColumns[i].width);
        add_string(std::string(kMachColumns[i].name) + "_label", OFF(mach_label) + i * sizeof(String),
                   kMachColumns[i].label);
    }
}
#undef OFF

std::vector<XrmOptionDescRec> options;
// Builds the option table that XtOpenApplication uses to move arguments into the resource
// database. The leading "*" is a loose binding, so the entry matches whatever name the program was
// started under.
void build_options() {
    options.clear();
    for (const char* n : kOptionNames) {
        XrmOptionDescRec o;
        o.option = const_cast<char*>(keep(std::string("-") + n));
        o.specifier = const_cast<char*>(keep(std::string("*") + n));
        // These three take no argument: their presence alone stores "True". The others use
        // XrmoptionSepArg and consume the next word, as in "-job_sort time". Since prompt is true
        // by default, -prompt matters only where a resource file has turned it off.
        const bool flag = !std::strcmp(n, "debug") || !std::strcmp(n, "prompt") || !std::strcmp(n, "logging");
        o.argKind = flag ? XrmoptionNoArg : XrmoptionSepArg;
        o.value = const_cast<char*>(flag ? "True" : nullptr);
        options.push_back(o);
    }
}

// Hands a converted number back by Xt's converter rules. If the caller supplied a buffer, the
// value goes there; if the buffer is too small, the needed size is reported and False returned.
// Without a buffer, the caller gets the address of a static, which the next such conversion
// overwrites.
Boolean store(XrmValue* to, int value) {
    static int result;
    if (to->addr) {
        if (to->size < sizeof(int)) {
            to->size = sizeof(int);
            return False;
        }
        *reinterpret_cast<int*>(to->addr) = value;
    } else {
        result = value;
        to->addr = reinterpret_cast<XPointer>(&result);
    }
    to->size = sizeof(int);
    return True;
}

// Discards the text of Xt warnings once startup has installed it. Warnings raised earlier, while
// the display is being opened, still go to Xt's default handler.
void xqwrt_XtWarningHandler(String) {}

void wm_close(Widget, XtPointer, XtPointer) { reallyquit(); }

}  // namespace

// The comparison is case-sensitive. An unknown or null word gives 0, which is also the number of
// name, so a caller that must tell them apart passes known; it may be null otherwise.
int sort_word_number(const char* word, bool* known) {
    for (int i = 0; i < static_cast<int>(sizeof kSortWords / sizeof kSortWords[0]); ++i)
        if (word && std::strcmp(word, kSortWords[i]) == 0) {
            if (known) *known = true;
            return i;
        }
    // "state" is a second spelling of startd and gives the same number, 8. It stays out of the
    // table because a position there would give it a number of its own.
    if (word && std::strcmp(word, "state") == 0) {
        if (known) *known = true;
        return 8;
    }
    if (known) *known = false;
    return 0;
}

// Works like sort_word_number, but an unknown or null word gives 9, the number of all_jobs.
int filter_word_number(const char* word, bool* known) {
    for (const FilterWord& f : kFilterWords)
        if (word && std::strcmp(word, f.word) == 0) {
            if (known) *known = true;
            return f.number;
        }
    if (known) *known = false;
    return 9;
}

// Xt calls this for each text value of type Sort_type. A bad word is reported but still converted
// to 0, and the result is a success, so Xt uses that 0 and not the resource's own default. A
// misspelt job_sort_2nd therefore sorts by name, not by nosort.
Boolean main_cvt_str_to_sort(Display*, XrmValue*, Cardinal*, XrmValue* from, XrmValue* to, XtPointer*) {
    const char* word = reinterpret_cast<const char*>(from->addr);
    bool known = false;
    const int n = sort_word_number(word, &known);
    if (!known)
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 2,
                      "%1$s: The sort specification %2$s is not valid so the default, name, is used.\n",
                      MyName.c_str(), word ? word : "");
    return store(to, n);
}

// As with sorting, a bad filter word is reported and then converted successfully, here to 9.
Boolean main_cvt_str_to_filter(Display*, XrmValue*, Cardinal*, XrmValue* from, XrmValue* to, XtPointer*) {
    const char* word = reinterpret_cast<const char*>(from->addr);
    bool known = false;
    const int n = filter_word_number(word, &known);
    if (!known)
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 3,
                      "%1$s: The job filter %2$s is not valid so the default, all jobs, is used.\n", MyName.c_str(),
                      word ? word : "");
    return store(to, n);
}

// Does not return: it ends the program with status 1. The option list here is separate text from
// kOptionNames and has to be kept in step by hand.
void usage() {
    xqwrt_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, 0, 33, 1,
                  "Usage: xqwrt [options]\n"
                  "  where options are any standard X options plus the following:\n"
                  "    -prompt\n"
                  "    -job_sort job-sort-parms\n"
                  "    -job_sort_2nd job-sort-parms\n"
                  "    -job_filter job-filter-parms\n"
                  "    -job_refresh seconds\n"
                  "    -job_select_machine machine\n"
                  "    -job_select_name user\n"
                  "    -job_select_group group\n"
                  "    -machine_sort machine-sort-parms\n"
                  "    -machine_sort_2nd machine-sort-parms\n"
                  "    -machine_refresh seconds\n"
                  "    -logging\n"
                  "    -messageWindowMax max chars in message window\n"
                  "    -logfile file\n"
                  "    -snapfile file\n"
                  "    -skelfile file\n"
                  "    -X or -Xcluster cluster\n"
                  "    -editCommand command\n"
                  "    -shellCommand command\n"
                  "  job-sort-parms: machine name time state priority class group runmach dispatch nosort\n"
                  "  job-filter-parms: running_by_user idle_by_user all_by_user running_by_host idle_by_host\n"
                  "    all_by_host all_running all_idle all_jobs running_by_group idle_by_group all_by_group\n"
                  "  For job-filter-parms, idle indicates not in running state.\n"
                  "  machine-sort-parms: name schedd queued active startd running ldavg idle arch opsys nosort\n");
    std::exit(1);
}

void reallyquit(Widget, XtPointer, XtPointer) { std::exit(0); }

// Joins the arguments after argv[0] into one string, each followed by a blank. The result is
// terminated after every word, so it is valid wherever the loop stops. A null buffer or zero size
// is left untouched.
void set_launch_args(char* out, size_t size, int argc, char** argv) {
    if (!out || size == 0) return;
    out[0] = '\0';
    size_t have = 0;
    for (int i = 1; i < argc; ++i) {
        // An argument the shell would split or read is quoted; one that
        // does not fit whole is left out with all after it, so the shell
        // never sees half a quoted word.
        const std::string word = shell_word(argv[i] ? argv[i] : "") + " ";
        // The >= keeps one byte for the terminator. With size 256 and 250 bytes used, "-debug "
        // needs 7 and is refused; a word of 5 bytes with its blank fits, and the terminator lands
        // in the last byte, 255.
        if (have + word.size() >= size) break;
        std::memcpy(out + have, word.data(), word.size());
        have += word.size();
        out[have] = '\0';
    }
}

// With loop false it returns 0 after the first refresh, with the widgets built; with loop true it
// goes on into the Xt event loop. The version option, leftover arguments and an unknown cluster
// end the process from inside. argv[0] must not be null.
int startup(int argc, char** argv, bool loop) {
    MonitorLogStream = stderr;
    const char* slash = std::strrchr(argv[0], '/');
    MyName = slash ? slash + 1 : argv[0];
    // putenv keeps the pointer and not a copy, so this string must be static. An automatic array
    // would leave the environment pointing into a dead stack frame.
    static char lang[] = "LANG=C";
    putenv(lang);
    (void)catalog_text(1, 1, "");
    MonitorLogStream = stdout;
    // Handled before the display is opened, so the version can be printed without an X server.
    // Only two characters are compared, so "-version" matches as well, at any position after the
    // program name.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-v", 2) == 0) {
            xqwrt_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, 0, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n",
                          MyName.c_str(), kRelease, kBuildId, __DATE__, kPlatform, kBuildNumber);
            std::exit(0);
        }
    struct sigaction sa;
    // The current action is read first so that its mask and flags are kept and only the needed
    // parts are changed.
    if (sigaction(SIGCHLD, nullptr, &sa) != 0) {
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0,
                      "%s: sigaction() failed when getting current status for SIGCHLD\n", "startup");
    } else {
        sigaddset(&sa.sa_mask, SIGCHLD);
        sa.sa_handler = sigChldHandler;
        // SA_RESTART lets system calls that support it resume after a child exits instead of
        // failing with EINTR. Clearing SA_RESETHAND on the next line keeps the handler in place
        // after the first signal.
        sa.sa_flags |= SA_RESTART;
        sa.sa_flags &= ~SA_RESETHAND;
        if (sigaction(SIGCHLD, &sa, nullptr) != 0)
            xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "%s: sigaction() failed when setting handler for SIGCHLD\n",
                          "startup");
    }
    setlocale(LC_ALL, "");
    // Must come before XtOpenApplication, which removes the options it recognises from argv and
    // lowers argc.
    set_launch_args(launch_args, sizeof launch_args, argc, argv);

    const struct passwd* pw = getpwuid(getuid());
    // A user without a password entry is known by the numeric id in digits, so the name is not
    // empty.
    const std::string user = pw ? pw->pw_name : std::to_string(getuid());
    std::snprintf(MyUserName, sizeof MyUserName, "%s", user.c_str());
    build_options();
    build_resources();
    // Xt isn't bound to copy the fallback list, so the strings and the pointer array are both
    // static. The pointers lead into fallback_text, which must not change after this, and the
    // closing null marks the end of the list.
    static std::vector<std::string> fallback_text = fallback_resource_lines();
    static std::vector<String> fallback;
    fallback.clear();
    for (std::string& s : fallback_text) fallback.push_back(&s[0]);
    fallback.push_back(nullptr);
    // With null arguments this installs Xt's default language procedure, which sets the locale as
    // the display is initialised. It has to come before XtOpenApplication to have that effect.
    XtSetLanguageProc(nullptr, nullptr, nullptr);
    toplevel = XtOpenApplication(&AppContext, kAppClass, options.data(), static_cast<Cardinal>(options.size()), &argc,
                                 argv, fallback.data(), applicationShellWidgetClass, nullptr, 0);
    // Xt has taken out the options it knows, so anything beyond the program name is an argument
    // nobody recognised.
    if (argc > 1) usage();
    XtAppSetWarningHandler(AppContext, xqwrt_XtWarningHandler);
    watch_child_exits();
    tkSetCloseCallback(toplevel, wm_close);
    // Both converters must be registered before XtGetApplicationResources below, which needs them
    // to turn a setting such as "time" into 1. XtCacheNone means that results are not cached, so
    // the converter runs again for each lookup.
    XtSetTypeConverter(XtRString, "Sort_type", main_cvt_str_to_sort, nullptr, 0, XtCacheNone, nullptr);
    XtSetTypeConverter(XtRString, "Filter_type", main_cvt_str_to_filter, nullptr, 0, XtCacheNone, nullptr);
    char cwd[4096];
    Startup_Dir = getcwd(cwd, sizeof cwd) ? cwd : ".";

    // Each row is padded to whole bytes: (55 + 7) / 8 = 7, times 75 rows, makes 525 bytes. Static
    // storage starts at zero, so the loop only has to set bits.
    static unsigned char bits[((kIconWidth + 7) / 8) * kIconHeight];
    for (int y = 0; y < kIconHeight; ++y)
        for (int x = 0; x < kIconWidth; ++x) {
            // The edge is a frame three pixels wide. The bars are six rows on and six off, inside
            // a margin of nine pixels; with the y limits this gives five bars, starting at rows
            // 12, 24, 36, 48 and 60.
            const bool edge = x < 3 || y < 3 || x >= kIconWidth - 3 || y >= kIconHeight - 3;
            const bool bar = (y % 12) < 6 && x > 8 && x < kIconWidth - 8 && y > 8 && y < kIconHeight - 8;
            // In X bitmap data the lowest bit is the leftmost pixel. Pixel x = 10, y = 12 goes to
            // byte 12 * 7 + 1 = 85, bit 2.
            if (edge || bar) bits[y * ((kIconWidth + 7) / 8) + x / 8] |= static_cast<unsigned char>(1 << (x % 8));
        }
    Display* d = XtDisplay(toplevel);
    icon_pixmap = XCreateBitmapFromData(d, RootWindowOfScreen(XtScreen(toplevel)), reinterpret_cast<char*>(bits),
                                        kIconWidth, kIconHeight);
    XtVaSetValues(toplevel, XmNiconPixmap, icon_pixmap, NULL);

    XtGetApplicationResources(toplevel, &app_data, resources.data(), static_cast<Cardinal>(resources.size()),
                              nullptr, 0);
    cmd_init(app_data);

    X_option[0] = '\0';
    if (app_data.XCluster && *app_data.XCluster) {
        // The cluster goes by its configured spelling from here on: the
        // commands compare names exactly.
        static std::string chosen;
        chosen.clear();
        // Case is ignored and the first match wins. If the configuration has "East", asking for
        // "EAST" puts "East" into app_data, the environment and X_option.
        for (const std::string& c : config_info.clusters)
            if (chosen.empty() && strcasecmp(c.c_str(), app_data.XCluster) == 0) chosen = c;
        if (chosen.empty()) {
            xqwrt_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, 0, 33, 322, "2539-112 %1$s is not a valid cluster name.\n",
                          app_data.XCluster);
            std::exit(1);
        }
        // app_data now points into chosen, which is static for that reason. env below is static
        // because putenv keeps its address.
        app_data.XCluster = &chosen[0];
        static std::string env;
        env = format_text("QW_CLUSTER_LIST=%s", app_data.XCluster);
        putenv(&env[0]);
        std::snprintf(X_option, sizeof X_option, " -X %s ", shell_word(app_data.XCluster).c_str());
    } else {
        // Without a chosen cluster the variable is set to empty, which replaces any value
        // inherited from the parent process.
        static char empty[] = "QW_CLUSTER_LIST=";
        putenv(empty);
    }
    main_window = tkBuildMainWindow(toplevel);
    if (!config_info.local_cluster.empty()) {
        char* old = nullptr;
        // XtVaGetValues yields the widget's own title pointer, not a copy, so the new title is
        // built in a separate string before it is set. With local cluster east, chosen cluster
        // west and old title T, the result is "east->west: T".
        XtVaGetValues(toplevel, XmNtitle, &old, NULL);
        std::string title = config_info.local_cluster;
        if (app_data.XCluster && *app_data.XCluster) title += std::string("->") + app_data.XCluster;
        title += std::string(": ") + (old ? old : "");
        XtVaSetValues(toplevel, XmNtitle, title.c_str(), NULL);
    }
    XtRealizeWidget(toplevel);
    // Set only after the main window has been built and realized. The cluster error above comes
    // before this assignment.
    ExternDprintfRoutine = xvultan_dprintf;

    Main_Init_Log(app_data.logfile, app_data.snapfile, app_data.logging);
    Main_Init_Refresh_Times(app_data.job_refresh, app_data.machine_refresh);

    // The order is the preference: the first directory with an existing java entry wins, and later
    // ones aren't looked at.
    const char* dirs[] = {"/usr/java14/jre/bin",   "/usr/java14_64/jre/bin", "/usr/java131/jre/bin",
                          "/usr/java13_64/jre/bin", "/usr/java130/jre/bin",   "/opt/java142/jre/bin",
                          "/opt/java142_64/jre/bin", "/opt/jre142/bin",       "/usr/lib/java/jre/bin"};
    java_loc[0] = '\0';
    for (const char* dir : dirs) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s/%s", dir, "java");
        struct stat st;
        if (stat(path, &st) == 0) {
            std::snprintf(java_loc, sizeof java_loc, "%s", path);
            break;
        }
    }
    // Falls back to the shell's search path. The bare word is stored, so whoever runs it later
    // depends on PATH as well.
    if (!java_loc[0] && std::system("/usr/bin/which java >/dev/null 2>&1") == 0)
        std::snprintf(java_loc, sizeof java_loc, "java");

    JobRefresh();
    HostRefresh();
    // The dialog opens only when a local cluster is configured and no cluster was chosen at start.
    if (!config_info.local_cluster.empty() && !(app_data.XCluster && *app_data.XCluster)) tkLaunchDialog(toplevel);
    if (!loop) return 0;
    XtAppMainLoop(AppContext);
    return 0;
}
