// qwclass: lists the job classes the central manager knows, with their
// limits and their free and maximum job slots: a table of one row per class
// or, with -l, every attribute of each class; then a note naming the
// classes whose slots the MAX_STARTERS or MAXJOBS limits hold down.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "cmd/ClassQuery.h"
#include "cmd/Multicluster.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "cmd/OptionTable.h"
#include "config/Keywords.h"
#include "log/Debug.h"

namespace {

// The flags here are set by read_options and then only read by the listing code. W_option lifts
// the length limits on names, comments and slot counts.
int Verbose = 0;
int W_option = 0;
int Cmd_Debug = 0;
// A word list ended by a null pointer, released with free_words. Null means that all classes are
// wanted; read_options turns an empty list into null so that this one test is enough.
char** Selected_Classes = nullptr;
// Class names sorted by the limit that holds them down. DisplayClassInformation fills the three
// lists and the notes read them through kNotes; one class may stand in several.
std::vector<std::string> classes_with_freevalue_limited_by_max_starters;
std::vector<std::string> classes_with_maxvalue_limited_by_max_starters;
std::vector<std::string> classes_with_freevalue_limited_by_max_jobs;
// Records 0 to 5 are the columns of the table and hold the first heading line; 6 to 11 hold the
// second heading line for the same columns.
DISPLAY_RECORD dispRecs[12];

#include "tables/class.inc"

// Returns for code 0 and exits for a positive one. answer_question relies on the return, as it
// flushes and exits by itself, while wrong options pass 1 and end here.
void usage(int code) {
    dprintfx(0x83, 7, 1, kUsage, MyName);
    if (code > 0) std::exit(code);
}

void extended_usage() {
    dprintfx(0x83, 7, 2, kHelp, MyName);
    std::fflush(stdout);
    std::exit(0);
}

// Called again for each cluster. Clearing the records drops the column widths that the previous
// listing had set, so each table is laid out afresh.
void init_default_disp_recs() {
    std::memset(dispRecs, 0, sizeof dispRecs);
    const ColumnTitle columns[] = {
#include "tables/class_columns.inc"
    };
    set_disp_recs(dispRecs, 7, columns, sizeof columns / sizeof columns[0]);
}

// ---- text helpers ----

const char* RemoveQuotes(const char* text) {
    // Only a text that starts with a quote is copied; one without is returned as the caller's own
    // pointer. The copy sits in a static buffer, so it lasts until the next quoted text. A single
    // closing quote is dropped too: "abc" in quotes gives abc, a lone quote gives an empty text,
    // and abc followed by a quote stays as it is.
    static std::string buffer;
    if (!text) return "";
    if (text[0] != '"') return text;
    buffer.assign(text + 1);
    if (!buffer.empty() && buffer.back() == '"') buffer.pop_back();
    return buffer.c_str();
}

// Right-aligns "User name" in the width given. For width 20 and user bob, 20 - 5 - 3 gives 12
// blanks, then the 8 characters "User bob". A longer name gets no blanks and is cut at the end: 18
// characters make 23, of which 20 stay. The caller must free the result.
char* pad_class_user_name(const char* user, int width) {
    const int length = static_cast<int>(std::strlen(user));
    const int n = width - 5 - length > 0 ? width - 5 - length : 0;
    std::string text(static_cast<std::size_t>(n), ' ');
    text += "User ";
    text += user;
    if (static_cast<int>(text.size()) > width) text.resize(static_cast<std::size_t>(width));
    return strdup(text.c_str());
}

// The result points into a static string that the next call overwrites, so one print call can hold
// only one such text. Each word is followed by a blank, the last one too, and an empty list gives
// an empty text.
const char* strings_to_string(const std::vector<std::string>& words) {
    static std::string joined;
    joined.clear();
    for (const std::string& w : words) {
        joined += w;
        joined += ' ';
    }
    return joined.c_str();
}

// Seconds as d+hh:mm:ss (the days only when there are some).
std::string AbbreviatedTimeFormat(long long seconds) {
    // For 90061 seconds, days is 1 and rest is 3661, which prints as 1+01:01:01; 3661 alone prints
    // as 01:01:01. Callers sort out negative values first.
    const long long days = seconds / 86400, rest = seconds % 86400;
    char buf[64];
    if (days > 0)
        std::snprintf(buf, sizeof buf, "%lld+%02lld:%02lld:%02lld", days, rest / 3600, rest % 3600 / 60, rest % 60);
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", rest / 3600, rest % 3600 / 60, rest % 60);
    return buf;
}

// A CPU limit of the table: negative undefined, the largest int or more
// unlimited.
std::string cpu_limit_text(long long v) {
    // Zero is a real limit, not a missing one, and shows as 00:00:00.
    if (v < 0) return "undefined";
    if (v >= INT_MAX) return "unlimited";
    return AbbreviatedTimeFormat(v);
}

// A hard and a soft time limit of the long listing.
std::string FormatTimeLimits(long long hard, long long soft) {
    // Each limit is judged by itself, so a hard limit of 3600 with a soft one of -1 gives
    // "01:00:00 (3600 seconds), undefined".
    auto one = [](long long v) -> std::string {
        if (v < 0) return "undefined";
        if (v >= INT_MAX) return "unlimited";
        return AbbreviatedTimeFormat(v) + " (" + std::to_string(v) + " seconds)";
    };
    return one(hard) + ", " + one(soft);
}

// A hard and a soft size limit, and a hard and a soft count limit.
std::string FormatByteLimits(long long hard, long long soft) {
    // Unlike the time limits, sizes have no "unlimited" case: whatever is not negative is printed
    // as a plain number of bytes.
    auto one = [](long long v) -> std::string { return v < 0 ? "undefined" : std::to_string(v) + " bytes"; };
    return one(hard) + ", " + one(soft);
}

// The same rule as for sizes but without a unit, for limits that count things such as processes,
// locks or open files.
std::string FormatUnitLimits(long long hard, long long soft) {
    auto one = [](long long v) -> std::string { return v < 0 ? "undefined" : std::to_string(v); };
    return one(hard) + ", " + one(soft);
}

// A byte amount in the largest unit that holds it whole ("512 mb").
std::string AbbreviatedByteFormat3(unsigned long long v) {
    // Tried from the largest unit down, so the first exact divisor wins: 536870912 is no whole
    // number of tb or gb but 512 times 2^20, hence "512 mb". An amount of 1.5 gb stays "1536 mb",
    // since nothing is rounded. Zero is divisible by every unit, so the test on v keeps it out of
    // the loop and it prints as "0 b".
    static const char* const units[] = {"tb", "gb", "mb", "kb"};
    static const int shifts[] = {40, 30, 20, 10};
    for (int i = 0; i < 4; ++i)
        if (v && v % (1ULL << shifts[i]) == 0) return std::to_string(v >> shifts[i]) + " " + units[i];
    return std::to_string(v) + " b";
}

// "name(amount) " for each requirement; the memory resources are
// configured in megabytes and shown in the largest whole unit.
std::string resource_list_text(const std::vector<ClassResource>& list) {
    std::string text;
    for (const ClassResource& r : list) {
        const bool memory = strcasecmp(r.name.c_str(), "ConsumableMemory") == 0 ||
                            strcasecmp(r.name.c_str(), "ConsumableVirtualMemory") == 0;
        // The shift by 20 bits turns megabytes into bytes and would lose high bits for amounts
        // above 2^44 - 1. Those, and negative ones, are printed as the bare number.
        // ConsumableMemory with 2048 fits and comes out as "ConsumableMemory(2 gb) ".
        const bool fits = r.amount >= 0 && static_cast<unsigned long long>(r.amount) <= (~0ULL >> 20);
        text += r.name + "(" +
                (memory && fits ? AbbreviatedByteFormat3(static_cast<unsigned long long>(r.amount) << 20)
                                : std::to_string(r.amount)) +
                ") ";
    }
    return text;
}

// Negative counts show as 0. Without -W the text is never longer than five characters: 9999 stays
// as it is and 10000 becomes "9999+".
std::string slots_text(int v) {
    if (v < 0) v = 0;
    if (!W_option && v > 9999) return "9999+";
    return std::to_string(v);
}

// Serves two passes over the same texts. Mode 8 only fits the column records to this class and
// returns an empty string; any other mode builds the printed row. Cutting the texts before the
// split ensures that both passes see the same lengths.
std::string FormatClassShortRecord(int mode, const char* name, long long job_cpu, long long proc_cpu, int free_slots,
                                   int max_slots, const char* description) {
    std::string n = name ? name : "";
    std::string d = description ? description : "";
    // Without -W a long text is cut so that its last place holds a dash: a name of 20 characters
    // keeps 14 and gets "-", 15 in all, and a description likewise ends at 256.
    if (!W_option && n.size() > 15) n = n.substr(0, 14) + "-";
    if (!W_option && d.size() > 256) d = d.substr(0, 255) + "-";
    const std::string f = slots_text(free_slots), m = slots_text(max_slots);
    // Only the name, the two slot counts and the description are measured; the CPU limit columns,
    // records 1 and 2, are not touched by this pass.
    if (mode == 8) {
        resize_disp_rec(&dispRecs[0], n.c_str());
        resize_disp_rec(&dispRecs[3], f.c_str());
        resize_disp_rec(&dispRecs[4], m.c_str());
        resize_disp_rec(&dispRecs[5], d.c_str());
        return std::string();
    }
    std::string line;
    // The last argument is 0 for the name and the description and 1 for the four columns between
    // them. print_header_lines makes the same split, so headings and values are set alike.
    append_with_width(line, &dispRecs[0], n.c_str(), 0);
    line += ' ';
    append_with_width(line, &dispRecs[1], cpu_limit_text(job_cpu).c_str(), 1);
    line += ' ';
    append_with_width(line, &dispRecs[2], cpu_limit_text(proc_cpu).c_str(), 1);
    line += ' ';
    append_with_width(line, &dispRecs[3], f.c_str(), 1);
    line += ' ';
    append_with_width(line, &dispRecs[4], m.c_str(), 1);
    line += ' ';
    append_with_width(line, &dispRecs[5], d.c_str(), 0);
    return line;
}

// Has to run after the mode 8 pass and before the rows. It fits the columns to their headings as
// well, and the rows are then laid out with the records it leaves behind.
void print_header_lines() {
    // The second heading line has records of its own, so it takes over the widths that the data
    // may have given to the first six.
    for (int i = 0; i < 6; ++i) dispRecs[6 + i].width = dispRecs[i].width;
    for (int first : {0, 6}) {
        std::string line;
        for (int i = first; i < first + 6; ++i) {
            resize_disp_rec(&dispRecs[i], dispRecs[i].header);
            if (i > first) line += ' ';
            // The position within the line, 0 to 5, for either set of records; 1 to 4 are the
            // limit and slot columns.
            const int k = i - first;
            append_with_width(line, &dispRecs[i], dispRecs[i].header, k >= 1 && k <= 4);
        }
        dprintfx(0x83, 7, 11, "%1$s\n", line.c_str());
    }
    // The dashes are drawn last, from records 0 to 5, when the headings have already had their say
    // in the widths.
    std::string line;
    for (int i = 0; i < 6; ++i) {
        string run;
        print_separator(run, &dispRecs[i], "-");
        if (i) line += ' ';
        line += run.chars();
    }
    dprintfx(0x83, 7, 11, "%1$s\n", line.c_str());
}

// ---- the long listing ----

void display_long(const ClassSummary& c) {
    const char* name = c.name.c_str();
    dprintfx(0x83, 7, 12, "=============== Class %1$s ===============\n", name);
    dprintfx(0x83, 7, 5, "                Name: %1$s\n", name);
    dprintfx(0x83, 7, 6, "            Priority: %1$d\n", c.priority);
    dprintfx(0x83, 7, 7, "       Exclude_Users: %1$s\n", strings_to_string(c.excludeUsers));
    dprintfx(0x83, 7, 8, "       Include_Users: %1$s\n", strings_to_string(c.includeUsers));
    dprintfx(0x83, 7, 13, "      Exclude_Groups: %1$s\n", strings_to_string(c.excludeGroups));
    dprintfx(0x83, 7, 14, "      Include_Groups: %1$s\n", strings_to_string(c.includeGroups));
    dprintfx(0x83, 7, 82, "          Exclude_Vx: %1$s\n", "");
    dprintfx(0x83, 7, 83, "          Include_Vx: %1$s\n", "");
    dprintfx(0x83, 7, 10, "               Admin: %1$s\n", strings_to_string(c.admin));
    dprintfx(0x83, 7, 18, "      Max_processors: %1$s\n", std::to_string(c.maxProcessors).c_str());
    dprintfx(0x83, 7, 19, "             Maxjobs: %1$s\n", std::to_string(c.maxJobs).c_str());
    dprintfx(0x83, 7, 35, "Resource_requirement: %1$s\n", resource_list_text(c.resources).c_str());
    dprintfx(0x83, 7, 76, "   Node Resource Req: %1$s\n", resource_list_text(c.nodeResources).c_str());
    dprintfx(0x83, 7, 20, "       Class_comment: %1$s\n", RemoveQuotes(c.comment.c_str()));
    dprintfx(0x83, 7, 36, "      Class_ckpt_dir: %1$s\n", c.ckptDir.c_str());
    dprintfx(0x83, 7, 53, "          Ckpt_limit: %1$s\n", FormatTimeLimits(c.ckptTime.hard, c.ckptTime.soft).c_str());
    dprintfx(0x83, 7, 45, "    Wall_clock_limit: %1$s\n", FormatTimeLimits(c.wallClockHard, c.wallClockSoft).c_str());
    dprintfx(0x83, 7, 63, "Def_wall_clock_limit: %1$s\n", FormatTimeLimits(c.wallClockHard, c.wallClockSoft).c_str());
    dprintfx(0x83, 7, 46, "       Job_cpu_limit: %1$s\n", FormatTimeLimits(c.jobCpu.hard, c.jobCpu.soft).c_str());
    dprintfx(0x83, 7, 47, "           Cpu_limit: %1$s\n", FormatTimeLimits(c.cpu.hard, c.cpu.soft).c_str());
    dprintfx(0x83, 7, 48, "          Data_limit: %1$s\n", FormatByteLimits(c.data.hard, c.data.soft).c_str());
    dprintfx(0x83, 7, 77, "            As_limit: %1$s\n", FormatByteLimits(c.as.hard, c.as.soft).c_str());
    dprintfx(0x83, 7, 78, "         Nproc_limit: %1$s\n", FormatUnitLimits(c.nproc.hard, c.nproc.soft).c_str());
    dprintfx(0x83, 7, 79, "       Memlock_limit: %1$s\n", FormatByteLimits(c.memlock.hard, c.memlock.soft).c_str());
    dprintfx(0x83, 7, 80, "         Locks_limit: %1$s\n", FormatUnitLimits(c.locks.hard, c.locks.soft).c_str());
    dprintfx(0x83, 7, 81, "        Nofile_limit: %1$s\n", FormatUnitLimits(c.nofile.hard, c.nofile.soft).c_str());
    dprintfx(0x83, 7, 49, "          Core_limit: %1$s\n", FormatByteLimits(c.core.hard, c.core.soft).c_str());
    dprintfx(0x83, 7, 50, "          File_limit: %1$s\n", FormatByteLimits(c.file.hard, c.file.soft).c_str());
    dprintfx(0x83, 7, 51, "         Stack_limit: %1$s\n", FormatByteLimits(c.stack.hard, c.stack.soft).c_str());
    dprintfx(0x83, 7, 52, "           Rss_limit: %1$s\n", FormatByteLimits(c.rss.hard, c.rss.soft).c_str());
    dprintfx(0x83, 7, 29, "                Nice: %1$s\n", std::to_string(c.nice).c_str());
    dprintfx(0x83, 7, 30, "          Free_slots: %1$s\n", std::to_string(c.freeSlots).c_str());
    dprintfx(0x83, 7, 31, "       Maximum_slots: %1$s\n", std::to_string(c.maximumSlots).c_str());
    dprintfx(0x83, 7, 39, "     Max_total_tasks: %1$s\n", std::to_string(c.maxTotalTasks).c_str());
    dprintfx(0x83, 7, 61, " Max_proto_instances: %1$s\n", std::to_string(c.maxProtoInstances).c_str());
    dprintfx(0x83, 7, 40, "       Preempt_class: %1$s\n", c.preemptClass.c_str());
    dprintfx(0x83, 7, 41, "         Start_class: %1$s\n", c.startClass.c_str());
    for (const ClassUserLimits& u : c.users) {
        if (u.user.empty()) continue;
        // The width of 20 matches the labels above, which are padded to 20 characters before the
        // colon, so the user lines fall in with them.
        char* padded = pad_class_user_name(u.user.c_str(), 20);
        dprintfx(0x83, 7, 62, "%1$s: maxidle(%2$d) maxqueued(%3$d) maxjobs(%4$d) max_total_tasks(%5$d)\n", padded,
                 u.maxIdle, u.maxQueued, u.maxJobs, u.maxTotalTasks);
        std::free(padded);
    }
}

// ---- the constraint notes ----

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) {
        if (!text.empty()) text += ", ";
        text += "\"" + n + "\"";
    }
    return text;
}

// One kind of note, with a message number and a text for several classes and for a single one. The
// list is held by pointer, so the table can be constant while the names are still being collected.
struct Note {
    const std::vector<std::string>* list;
    int plural_number;
    const char* plural;
    int singular_number;
    const char* singular;
};

// The order here is the order of printing, and print_notes pairs entry i with list i of its
// argument. Both callers build their lists by walking this table, so a new entry needs no change
// there.
const Note kNotes[] = {
    {&classes_with_maxvalue_limited_by_max_starters, 55,
     "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n", 56,
     "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n"},
    {&classes_with_freevalue_limited_by_max_starters, 57,
     "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n", 58,
     "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n"},
    {&classes_with_freevalue_limited_by_max_jobs, 59,
     "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n", 60,
     "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n"},
};

// Expects one list for each entry of kNotes, in the same order and with empty ones included, as
// the index picks the text.
void print_notes(const std::vector<std::vector<std::string>>& named) {
    bool dashes = false;
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (named[i].empty()) continue;
        // The dashed line is printed once, ahead of the first note that has names, and not at all
        // when no class is held down.
        if (!dashes)
            dprintfx(0x83, 14, 361, "--------------------------------------------------------------------------------\n");
        dashes = true;
        const Note& n = kNotes[i];
        const std::string text = quoted_list(named[i]);
        // Two names or more take the plural text; empty lists were skipped above, so the other
        // branch always has exactly one.
        if (named[i].size() >= 2)
            dprintfx(0x83, 7, n.plural_number, n.plural, text.c_str());
        else
            dprintfx(0x83, 7, n.singular_number, n.singular, text.c_str());
    }
}

void DisplayConstrainedGlobalInfo() {
    std::vector<std::vector<std::string>> named;
    for (const Note& n : kNotes) named.push_back(*n.list);
    print_notes(named);
}

// Keeps only those limited classes that the user named, in the user's order. Names are compared
// exactly, upper and lower case apart. With A and B selected and B and C held down, only B is
// noted.
void DisplayConstrainedClassListInfo() {
    std::vector<std::vector<std::string>> named;
    for (const Note& n : kNotes) {
        std::vector<std::string> selected;
        for (char** c = Selected_Classes; c && *c; ++c)
            for (const std::string& held : *n.list)
                if (held == *c) {
                    selected.push_back(*c);
                    // One match is enough; going on would name the class again if the list held it
                    // twice.
                    break;
                }
        // Added even when empty, because leaving it out would shift the later lists onto the wrong
        // texts.
        named.push_back(selected);
    }
    print_notes(named);
}

// ---- one cluster ----

// 1 once a cluster of -X could not be asked.
int cluster_failed = 0;

void DisplayClassInformation(QwQueryClasses& query) {
    std::vector<ClassSummary> classes;
    const int error = query.getClasses(nullptr, classes);
    if (error != QW_API_OK) {
        // The variable tells whether a named cluster is being asked. Unset or empty means the
        // local one, where a failed query ends the command with 1; otherwise the failure is noted
        // and control goes back to the cluster loop.
        const char* list = std::getenv("QW_CLUSTER_LIST");
        if (!list || !*list) {
            dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Queuewright.\n", MyName);
            std::exit(1);
        }
        if (!query.remoteReason().empty()) dprintfx(3, "%s: %s\n", MyName, query.remoteReason().c_str());
        dprintfx(3, "%1$s: Failed to connect to Queuewright in %2$s.\n", "qwclass", list);
        // The next cluster is listed; the run still ends in failure.
        cluster_failed = 1;
        return;
    }
    // Without classes no heading and no note is printed. The exit status still carries the failure
    // of an earlier cluster.
    if (classes.empty()) {
        std::fflush(stdout);
        std::exit(cluster_failed);
    }
    // The three bits are tested independently, so a class whose free and maximum slots are both
    // held down enters both lists. The long listing needs no widths and is printed in the same
    // pass.
    for (const ClassSummary& c : classes) {
        if (c.constraints & QW_CLASS_FREE_BY_MAX_STARTERS)
            classes_with_freevalue_limited_by_max_starters.push_back(c.name);
        if (c.constraints & QW_CLASS_MAX_BY_MAX_STARTERS)
            classes_with_maxvalue_limited_by_max_starters.push_back(c.name);
        if (c.constraints & QW_CLASS_FREE_BY_MAXJOBS) classes_with_freevalue_limited_by_max_jobs.push_back(c.name);
        if (Verbose) display_long(c);
    }
    // The short table needs the sizing pass only with -W, when texts are not cut. It has to see
    // every class before the headings go out, since a later row could still widen a column.
    if (!Verbose) {
        if (W_option)
            for (const ClassSummary& c : classes)
                FormatClassShortRecord(8, c.name.c_str(), c.jobCpu.hard, c.cpu.hard, c.freeSlots, c.maximumSlots,
                                       RemoveQuotes(c.comment.c_str()));
        print_header_lines();
        for (const ClassSummary& c : classes) {
            const std::string line = FormatClassShortRecord(4, c.name.c_str(), c.jobCpu.hard, c.cpu.hard, c.freeSlots,
                                                            c.maximumSlots, RemoveQuotes(c.comment.c_str()));
            dprintfx(0x83, 7, 11, "%1$s\n", line.c_str());
        }
    }
    if (Selected_Classes)
        DisplayConstrainedClassListInfo();
    else
        DisplayConstrainedGlobalInfo();
}

// -? answers with the usage, exit 0.
[[noreturn]] void answer_question(CommandFrame& f) {
    // The printer is switched before usage prints, so that the answer to -? goes through
    // out_printer.
    f.use(f.out_printer);
    usage(0);
    std::fflush(stdout);
    std::exit(0);
}

// -X: the clusters named; ends the command without a multicluster.
void take_clusters(char** list, SimpleVector<string>& clusters) {
    // A copy of the pointer is passed on, so list itself still marks the start of the words
    // whatever is done to the cursor.
    char** cursor = list;
    ApiProcess* p = ApiProcess::create(1);
    if (!p->config()) dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
    if (list) GetClusters(&cursor, p->config(), clusters);
    // Ends the run with status 0, so a return from this function means that there is a
    // configuration with a multicluster.
    if (!p->config() || !p->config()->multicluster()) {
        dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
        std::fflush(stdout);
        std::exit(0);
    }
}

// The options; -?, -H and -v answer at once.
void read_options(int argc, char** argv, CommandFrame& f, SimpleVector<string>& clusters, bool& X_given) {
    // Remembers -c so that words outside the options are not taken as classes as well.
    bool c_given = false;
    OptionTable table({{'?'}, {'H'}, {'v'}, {'l'}, {'D'}, {'c', OptionArg::list}, {'X', OptionArg::list}, {'W'},
                       {'@', OptionArg::list}},
                      usage);
    table.on_unknown([&f](char c) {
        if (c == '?') answer_question(f);
    });
    table.walk(argc, argv, [&](OptionHit& hit) {
        char** cursor = hit.list;
        switch (hit.letter) {
            // No break is needed, as answer_question never returns.
            case '?': answer_question(f);
            case 'H':
                f.use(f.out_printer);
                extended_usage();
                break;
            case 'v':
                f.use(f.out_printer);
                print_version_line(MyName);
                std::fflush(stdout);
                std::exit(0);
            case 'l': Verbose = 1; break;
            case 'W': W_option = 1; break;
            case 'D': Cmd_Debug = 1; break;
            case 'c':
                c_given = true;
                // When -c is repeated the last list wins; the earlier one is freed first.
                if (hit.list) {
                    free_words(Selected_Classes);
                    Selected_Classes = GetStrings(&cursor);
                }
                break;
            case '@':
                // After -c the operands are ignored. Without it they are the class list, and a
                // list that is already set at this point leads to the usage and exit 1.
                if (c_given) break;
                if (Selected_Classes) usage(1);
                Selected_Classes = GetStrings(&cursor);
                break;
            case 'X':
                // Kept apart from the list itself, because -X without names leaves clusters empty
                // and still asks for a banner, with the local cluster's name.
                X_given = true;
                take_clusters(hit.list, clusters);
                break;
            default: usage(1);
        }
    });
    // A list without words would otherwise ask for classes by name with no name in it; as null it
    // asks for all of them.
    if (Selected_Classes && !Selected_Classes[0]) {
        free_words(Selected_Classes);
        Selected_Classes = nullptr;
    }
}

// Without -X one listing of this cluster; with it one for each cluster
// named, each under its banner.
void list_each_cluster(const SimpleVector<string>& clusters, bool X_given) {
    // Static because putenv stores the pointer and does not copy: the environment goes on using
    // this buffer after the function has returned.
    static std::string env_string;
    int cluster_index = 0;
    bool keep_looping = true;
    while (keep_looping) {
        std::string name;
        if (X_given) {
            // Points the environment at a fixed text first. The assignment to env_string below may
            // move or free its buffer, and the environment would otherwise still refer to the old
            // one from the previous round.
            static char no_cluster[] = "QW_CLUSTER_LIST=";
            ::putenv(no_cluster);
            if (clusters.size() == 0) {
                name = mc_local_cluster();
                keep_looping = false;
            } else {
                name = clusters[cluster_index++].chars();
                env_string = "QW_CLUSTER_LIST=" + name;
                ::putenv(&env_string[0]);
                // The index has already moved past the cluster just taken, so with two names the
                // loop stops after the second round.
                if (cluster_index >= clusters.size()) keep_looping = false;
            }
            // Printed before the query, so that a failure message for this cluster appears under
            // its banner too.
            dprintfx(0x83, 1, 130, "=================== Cluster %1$s ====================================\n\n",
                     name.c_str());
        } else {
            keep_looping = false;
        }
        // A fresh query for each round, made after QW_CLUSTER_LIST is set, so nothing of the
        // previous cluster's request is carried over.
        QwQueryClasses query;
        const int rc = Selected_Classes ? query.setRequest(QueryParms::QUERY_CLASS, Selected_Classes, 0, 0)
                                        : query.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
        if (rc != 0) InternalErrors();
        init_default_disp_recs();
        DisplayClassInformation(query);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame f("qwclass", 0);
    f.check_characters(argc, argv);
    SimpleVector<string> clusters(0, 5);
    bool X_given = false;
    // Options come before the configuration is read, so -?, -H and -v can answer and exit without
    // it.
    read_options(argc, argv, f, clusters, X_given);
    if (!f.read_configuration(f.out_printer))
        dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
    f.use(f.out_printer);
    list_each_cluster(clusters, X_given);
    free_words(Selected_Classes);
    // 1 when a cluster named with -X could not be asked, even if the others were listed; otherwise
    // 0.
    return cluster_failed;
}
