// The command layer's job side: set-up, the job selection, the job list
// read from qwq as it arrives, its display lines and sorting, the job
// actions and the senders that name the selected steps in command lines.
#include <Xm/List.h>
#include <Xm/SelectioB.h>
#include <Xm/Xm.h>
#include <regex.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

#include "Builder.h"
#include "Monitor.h"

// Keeps the batch job list current and turns menu choices into commands for the selected steps. A
// refresh builds a qwq command from the current selection, parses its output into records as it
// streams in, then filters, sorts and formats one line per record. Records and lines run in
// parallel by position, which is how a selected line leads back to its job. Actions first copy the
// selected records, may ask for confirmation or a value, then send shell commands and schedule a
// refresh. The column widths must be set beforehand, because both the parser and the formatter
// read them.
std::vector<JobRecord> cmd_ProcList;
std::vector<std::string> cmd_ProcStrings;
// Sort codes as job_compare reads them; 16 stands for no sort. As the primary code it keeps the
// order in which qwq listed the jobs, and as the secondary code it leaves ties of the primary
// order where std::sort happened to put them.
int JobSortParametersPrimary = 0, JobSortParametersSecondary = 16;
// Codes 0-2 select by user, 3-5 by host, 6 by step, 7-9 ask for all jobs and 10-12 select by
// group. In each group of three the first keeps running jobs, the second those not running, the
// third both: 4 means jobs of the named hosts that are not running. The old value is what
// JobResetSelect returns to when a prompt is refused.
int JobSelectionParameters = 9, oldJobSelectionParameters = 9;
std::string JobUserSelectionString, JobHostSelectionString, JobGroupSelectionString, JobSelectionString;
// An extended regular expression that passes_filters matches against the group of a record.
// cmdParseQueryParms builds it from plain names, or takes the entry as it stands when it starts
// with a parenthesis.
std::string JobGroupCompareString;
std::string CM_connected;
bool Is_Vultan_Administrator = false;

namespace {

// The column widths and headings in display order (index 0: the Id).
int JobLen[27];
std::string JobLabel[27];
// These indexes are shared by JobLen, JobLabel, kJobLenNames and the job_len and job_label arrays
// of AppData. A new column needs the same position in each of them, and the loops and array sizes
// of 27 have to grow with it.
enum {
    cId, cName, cOwner, cSTime, cDh, cDd, cDs, cStat, cPrio, cClass, cGroup, cJt, cHost, cNh, cNw, cDc, cCc, cA,
    cGu, cIs, cRid, cSchedC, cSubC, cSendC, cReqC, cSubU, cFav
};
const char* const kJobLenNames[27] = {
    "jobid_len",      "job_name_len",  "job_owner_len", "job_stime_len", "job_dh_len",    "job_dd_len",
    "job_ds_len",     "job_stat_len",  "job_prio_len",  "job_class_len", "job_group_len", "job_jt_len",
    "job_host_len",   "job_nh_len",    "job_nw_len",    "job_dc_len",    "job_cc_len",    "job_a_len",
    "job_gu_len",     "job_is_len",    "job_rid_len",   "job_scheduling_cluster_len",     "job_submitting_cluster_len",
    "job_sending_cluster_len",         "job_requested_cluster_len",      "job_submitting_user_len",
    "job_favored_job_len"};

// The query of the current selection, as qwq options.
int QuFlags = 0;
// QuFlags decides which of these lists counts: qwq_query_words reads the one that belongs to the
// flag and ignores the other two, so names left from an earlier selection do not reach the
// command.
std::vector<std::string> QuUsers, QuHosts, QuSteps;
// The values are compared for equality, not combined as bits. QUERY_ALL adds no words to the qwq
// command, just like the initial 0.
constexpr int QUERY_ALL = 1, QUERY_STEPID = 4, QUERY_USER = 8, QUERY_HOST = 64;

// Cleared by the first JobRefresh, which takes the starting selection from the resources; later
// calls keep what the user has selected since.
bool first_refresh = true;
// list_reading stays set from the start of qwq until the refreshed lines are in the pane, not just
// until the output ends. Requests made in that time collapse into list_again, so five of them lead
// to one further read.
bool list_reading = false, list_again = false;
// The last read of the list found the central manager gone.
bool jobs_found_cm_gone = false;
// -1 means that no sort was chosen from the menu in this run; resort_jobs then leaves the matching
// JobSortParameters value as it was.
int last_job_sort = -1, last_job_sort2 = -1;

// The steps an action names, taken when its menu entry was chosen, so a
// refresh in between does not change what it acts on.
std::vector<JobRecord> chosen;

// Splits at white space, so leading, trailing and repeated blanks give no empty words. A blank
// text gives an empty list, which the selection code uses as its test for missing input.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Without a dot, find returns npos and substr takes the whole string, so a short host name comes
// back unchanged.
std::string trim_domain(const std::string& host) { return host.substr(0, host.find('.')); }

// Pads to n characters and, unless cut is false, shortens to n as well. With cut off a longer text
// keeps its full length and pushes the columns after it to the right.
std::string left(const std::string& text, int n, bool cut = true) {
    std::string s = text;
    if (cut && static_cast<int>(s.size()) > n) s.resize(static_cast<size_t>(n));
    if (static_cast<int>(s.size()) < n) s.append(static_cast<size_t>(n) - s.size(), ' ');
    return s;
}
// Pads only: a number wider than its column is printed whole, because a number with digits missing
// would read as a different value. left("12345", 3) gives "123", right("12345", 3) gives "12345".
std::string right(const std::string& text, int n) {
    std::string s = text;
    if (static_cast<int>(s.size()) < n) s.insert(0, static_cast<size_t>(n) - s.size(), ' ');
    return s;
}

// Returns n + 1 characters, the leading blank included, so callers add no separator of their own.
// The text itself is 12 characters, which fits n = 11, the minimum that cmd_set_columns enforces:
// 7 March, 09:05 becomes "  3/7  09:05". A time of zero or less means not set and gives blanks of
// the same width, so later columns stay aligned.
std::string date_column(long when, int n) {
    if (when <= 0) return std::string(static_cast<size_t>(n) + 1, ' ');
    const time_t t = when;
    struct tm lt;
    localtime_r(&t, &lt);
    std::string s = format_text(" %2d/%-2d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
    if (n > 11) s.append(static_cast<size_t>(n - 11), ' ');
    return s;
}

// Returns 0 both for an empty value and for text that does not have the expected form, and
// date_column shows 0 as blanks. An unreadable date therefore costs one blank cell and not the
// whole record.
long parse_date(const std::string& text) {
    if (text.empty()) return 0;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    if (!strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm)) return 0;
    // With -1 mktime works out for itself whether daylight saving time applied at that date; the 0
    // left by memset would declare standard time and shift summer dates by an hour.
    tm.tm_isdst = -1;
    return static_cast<long>(mktime(&tm));
}

// Turns the status text into the number that the sorting, filtering and state column work with.
// Fixed texts are looked up whole first; the preempt and system hold texts are then matched by
// their beginning, so they are recognized with further words behind them. Hold states also set a
// flag bit, 0x08 for system and 0x10 for user, which job_state_text reads to tell S, H and HS
// apart.
void set_status(JobRecord& r, const std::string& s) {
    struct Row {
        const char* text;
        int state;
    };
    static const Row rows[] = {{"Idle", 0},
                               {"Pending", 1},
                               {"Starting", 2},
                               {"Running", 3},
                               {"Complete Pending", 4},
                               {"Reject Pending", 5},
                               {"Remove Pending", 6},
                               {"Vacate Pending", 7},
                               {"Completed", 8},
                               {"Rejected", 9},
                               {"Removed", 10},
                               {"Vacated", 11},
                               {"Canceled", 12},
                               {"Not Run", 13},
                               {"Terminated", 14},
                               {"Submission Error", 16},
                               {"Deferred", 18},
                               {"Not Queued", 19},
                               {"Resume Pending", 22}};
    // Cleared first, so that only the Checkpointing text leaves it set; that state counts as
    // running (3) for filters and sorting and differs only in the state column.
    r.checkpointing = 0;
    if (s == "Checkpointing") {
        r.step_status = 3;
        r.checkpointing = 1;
        return;
    }
    for (const Row& row : rows)
        if (s == row.text) {
            r.step_status = row.state;
            return;
        }
    if (s.compare(0, 15, "Preempt Pending") == 0) r.step_status = 21;
    else if (s.compare(0, 9, "Preempted") == 0) r.step_status = 20;
    else if (s.compare(0, 18, "User & System Hold") == 0) {
        r.step_status = 17;
        r.step_flags |= 0x18;
    } else if (s.compare(0, 11, "System Hold") == 0) {
        r.step_status = 17;
        r.step_flags |= 0x08;
    } else if (s == "User Hold") {
        r.step_status = 17;
        r.step_flags |= 0x10;
    } else {
        // A text not known here gets 23, which job_state_text shows as a question mark and
        // dispatch_rank places last.
        r.step_status = 23;
    }
}

// Stores one "key: value" pair of the long listing in the record; a key not named here is ignored,
// so additional lines in the listing do no harm. The keys must match the qwq texts exactly,
// including capitals.
void set_field(JobRecord& r, const std::string& key, const std::string& v) {
    if (key == "Job Step Id") {
        const size_t b = v.rfind('.');
        // The last two dots separate job and step number, since the host name may contain dots
        // itself: "node7.lab.41.2" gives host node7.lab, job 41, step 2. The test for b == 0 keeps
        // b - 1 from wrapping round to a search of the whole string. With fewer than two dots the
        // job number is not set here, and list_read drops records whose number is 0.
        const size_t a = b == std::string::npos || b == 0 ? std::string::npos : v.rfind('.', b - 1);
        if (a != std::string::npos) {
            r.id_host = v.substr(0, a);
            // atoi stops at the first character that is not a digit, so "41.2" yields 41 without
            // cutting the string first.
            r.job_number = std::atoi(v.c_str() + a + 1);
            r.step_number = std::atoi(v.c_str() + b + 1);
        }
    } else if (key == "Job Name") r.job_name = v;
    else if (key == "Step Name") r.step_name = v;
    else if (key == "Owner") r.owner = v;
    else if (key == "Queue Date") r.submit_time = parse_date(v);
    else if (key == "Status") set_status(r, v);
    else if (key == "Dispatch Time") r.dispatch_time = parse_date(v);
    else if (key == "Completion Date") r.completion_time = parse_date(v);
    else if (key == "Completion Code") r.completion_code = std::atoi(v.c_str());
    else if (key == "Favored Job") {
        if (v == "Yes") r.step_flags |= 0x04;
    } else if (key == "User Priority") r.user_priority = std::atoi(v.c_str());
    else if (key == "System Priority") r.system_priority = std::atoi(v.c_str());
    else if (key == "Hold Job Until") r.hold_until = parse_date(v);
    else if (key == "Queuewright Group") r.group = v;
    else if (key == "Class") r.class_name = v;
    else if (key == "Account") r.account = v;
    else if (key == "Step Type") r.job_type_text = v.find("Parallel") != std::string::npos ? "Parallel" : "Serial";
    else if (key == "Allocated Host" || key == "Running Host") {
        // The first host named wins: later Allocated Host or Running Host lines of the same step
        // do not replace it.
        if (r.running_on.empty()) r.running_on = v;
    } else if (key == "Reservation ID") {
        r.reservation_id = v;
        // Shortened to the column width while parsing, so the record itself holds the cut text. A
        // width of 0, a hidden column, leaves it whole.
        if (JobLen[cRid] > 0 && static_cast<int>(r.reservation_id.size()) > JobLen[cRid])
            r.reservation_id.resize(static_cast<size_t>(JobLen[cRid]));
    }
}

// The incremental reader of qwq -l: one record per "===== Job Step" block.
struct LongReader {
    LineFeed lines;
    // Not owned. Whoever sets it has to keep the vector alive until finish has returned;
    // cmdJobList does so by holding the vector in the completion callback.
    std::vector<JobRecord>* out;
    bool open = false;
    // qwq could not reach the central manager.
    bool no_answer = false;
    // qwq reported an error.
    bool failed = false;
    // Handles one complete line, whatever pieces the output arrived in. A job step heading opens a
    // new record, a line starting with "qwq: " is a message of the command, and the rest is read
    // as key and value for the newest record.
    void line(const std::string& l) {
        if (l.compare(0, 15, "===== Job Step ") == 0) {
            out->emplace_back();
            open = true;
            return;
        }
        // The command's own messages are shown, a central manager that
        // does not answer in the monitor's words; an empty queue is no news.
        if (l.rfind("qwq: ", 0) == 0) {
            const bool empty = l.find("There is currently no job status to report") != std::string::npos;
            if (!empty && !failed) {
                failed = true;
                // Called at most once per read, guarded by failed, because expired credentials may
                // be the cause of the error and a run of error lines should not repeat the notice.
                report_dce_expiry();
            }
            if (l.find(" 2512-301 ") != std::string::npos) {
                // Carried to jobs_found_cm_gone at the end of the read, so that
                // job_list_after_outage can ask for the list again.
                no_answer = true;
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 156, "Error receiving job data.\n");
            } else if (l.find("There is currently no job status to report") == std::string::npos)
                xqwrt_dprintf(D_ALWAYS | D_NOHEADER, 0, "%s\n", l.c_str());
            return;
        }
        // Text before the first step heading belongs to no record, and out->back() on an empty
        // vector would be undefined.
        if (!open) return;
        // The first ": " separates key and value, so a value such as a time with colons stays
        // whole. A line without it counts only if its first colon is its last character, which is
        // a key with an empty value: "   Account:" gives the key Account and "". Lines of other
        // forms are skipped.
        const size_t colon = l.find(": ");
        if (colon == std::string::npos) {
            const size_t c = l.find(':');
            if (c == std::string::npos || c + 1 != l.size()) return;
        }
        const size_t c = colon == std::string::npos ? l.size() - 1 : colon;
        const size_t b = l.find_first_not_of(' ');
        if (b == std::string::npos || b >= c) return;
        const std::string key = l.substr(b, c - b);
        const std::string value = colon == std::string::npos ? "" : l.substr(colon + 2);
        set_field(out->back(), key, value);
    }
    void feed(const char* text, size_t n) {
        lines.feed(text, n, [this](const std::string& l) { line(l); });
    }
    // Has to be called once the output has ended: a last line without a newline is handed over
    // only then.
    void finish() {
        lines.finish([this](const std::string& l) { line(l); });
    }
};

using Compare = int (*)(const JobRecord&, const JobRecord&);
// Compares instead of subtracting, since the difference of two longs can overflow and would not
// fit the int result in any case.
int cmp(long a, long b) { return a < b ? -1 : (a > b ? 1 : 0); }
// Orders by owner, not by job name; it serves sort code 0, which JobShowSort reports as "job
// owner".
int cmdJobNameCompare(const JobRecord& a, const JobRecord& b) { return std::strcmp(a.owner.c_str(), b.owner.c_str()); }
int cmdJobDateCompare(const JobRecord& a, const JobRecord& b) { return cmp(a.submit_time, b.submit_time); }
// The record holds no usage figure: usage orders as submission time.
int cmdJobUsageCompare(const JobRecord& a, const JobRecord& b) { return cmp(a.submit_time, b.submit_time); }
int cmdJobClassCompare(const JobRecord& a, const JobRecord& b) {
    return std::strcmp(a.class_name.c_str(), b.class_name.c_str());
}
int cmdJobMachineCompare(const JobRecord& a, const JobRecord& b) {
    return strcasecmp(a.id_host.c_str(), b.id_host.c_str());
}
int cmdJobPriorityCompare(const JobRecord& a, const JobRecord& b) { return cmp(a.user_priority, b.user_priority); }
int cmdJobStateCompare(const JobRecord& a, const JobRecord& b) { return cmp(a.step_status, b.step_status); }
// The states in which a step has a machine worth showing: pending, starting, running, preempted,
// preempt pending and resume pending. The host column and the sort by running machine share this
// test, so a step shown without a host is also sorted as one.
bool shows_machine(int state) { return state == 1 || state == 2 || state == 3 || state == 20 || state == 21 || state == 22; }
// Steps without a machine come first and count as equal among themselves; the others follow by
// host name without regard to case. Treating the empty ones as equal lets the secondary sort order
// them.
int cmdJobRunMachineCompare(const JobRecord& a, const JobRecord& b) {
    const bool ha = shows_machine(a.step_status) && !a.running_on.empty();
    const bool hb = shows_machine(b.step_status) && !b.running_on.empty();
    if (ha != hb) return ha ? 1 : -1;
    if (!ha) return 0;
    return strcasecmp(a.running_on.c_str(), b.running_on.c_str());
}
int cmdJobGroupCompare(const JobRecord& a, const JobRecord& b) { return std::strcmp(a.group.c_str(), b.group.c_str()); }
// Smaller ranks are listed first: running and the preempt and resume states 20 to 22 have 0,
// starting 1, pending 2, idle 3, not queued 4, and finished states come further down. A number
// outside 0 to 23 gets 99, as does the unknown state 23, so the table is not read out of bounds.
int dispatch_rank(int state) {
    static const int ranks[24] = {3, 2, 1, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 5, 8, 9, 9, 7, 6, 4, 0, 0, 0, 99};
    return state >= 0 && state < 24 ? ranks[state] : 99;
}
// Between two idle or two not queued steps the expected order of dispatch decides: favored jobs
// first, then the higher system priority, which is why b and a are swapped in the last comparison.
// Idle with priorities 10 and 50 lists the 50 first. Other pairs compare by rank alone, and idle
// and not queued each have a rank no other state uses, so the order stays consistent for
// std::sort.
int cmdJobDispatchCompare(const JobRecord& a, const JobRecord& b) {
    if ((a.step_status == 0 && b.step_status == 0) || (a.step_status == 19 && b.step_status == 19)) {
        const bool fa = a.step_flags & 0x04, fb = b.step_flags & 0x04;
        if (fa != fb) return fa ? -1 : 1;
        return cmp(b.system_priority, a.system_priority);
    }
    return cmp(dispatch_rank(a.step_status), dispatch_rank(b.step_status));
}
// nullptr means that the code names no order. Callers have to test for it before they sort, and
// they handle the no sort code 16 separately so that it is not reported as unrecognized.
Compare job_compare(int code) {
    switch (code) {
        case 0: return cmdJobNameCompare;
        case 1: return cmdJobDateCompare;
        case 2: return cmdJobUsageCompare;
        case 3: return cmdJobClassCompare;
        case 4: return cmdJobMachineCompare;
        case 5: return cmdJobPriorityCompare;
        case 8: return cmdJobStateCompare;
        case 13: return cmdJobRunMachineCompare;
        case 17: return cmdJobGroupCompare;
        case 18: return cmdJobDispatchCompare;
        default: return nullptr;
    }
}

void refresh_later(XtPointer, XtIntervalId*) { JobRefresh(); }
// An Xt timeout fires once, so each call gives one refresh. Several that fall into a running read
// are merged by cmdJobList.
void refresh_after(unsigned long ms) { XtAppAddTimeOut(AppContext, ms, refresh_later, nullptr); }

// Builds the part of the command that narrows the listing, with a leading blank before each word.
// Users and hosts need an option in front, steps are plain arguments.
std::string qwq_query_words() {
    std::string s;
    if (QuFlags == QUERY_USER) {
        s += " -u";
        for (const std::string& u : QuUsers) s += " " + shell_word(u);
    } else if (QuFlags == QUERY_HOST) {
        s += " -h";
        for (const std::string& h : QuHosts) s += " " + shell_word(h);
    } else if (QuFlags == QUERY_STEPID) {
        for (const std::string& p : QuSteps) s += " " + shell_word(p);
    }
    return s;
}

// Applies what the qwq query could not express. A user pattern and any group selection are queried
// as the whole list and narrowed here, while plain user names, hosts and steps were already passed
// to qwq. The running or not running half of the code is also decided here.
bool passes_filters(const JobRecord& r) {
    const int code = JobSelectionParameters;
    if (code <= 2 && !JobUserSelectionString.empty() && JobUserSelectionString[0] == '(' &&
        regmatch(r.owner.c_str(), JobUserSelectionString.c_str()) != 0)
        return false;
    if (code >= 10 && code <= 12 && regmatch(r.group.c_str(), JobGroupCompareString.c_str()) != 0) return false;
    if (code == 0 || code == 3 || code == 7 || code == 10) return r.step_status == 3;
    if (code == 1 || code == 4 || code == 8 || code == 11) return r.step_status != 3;
    return true;
}

void sort_job_records();

// Ends a refresh and starts the one that was asked for meanwhile. Both flags are cleared before
// JobRefresh, since cmdJobList would otherwise see a read in progress and only set list_again once
// more.
void list_done() {
    list_reading = false;
    if (list_again) {
        list_again = false;
        JobRefresh();
    }
}

// The refreshed or re-sorted lines reach the pane in pieces, one piece per
// turn of the event loop, so that a long list never holds the monitor up
// for long: one turn sorts the records, the next ones format and add
// kLinesAPiece lines each.  A refresh or a re-sort arriving meanwhile makes
// the next turn sort again and start the lines over; what the list had
// selected before the first piece is found again at the end.
constexpr size_t kLinesAPiece = 4000;
// Holds what the list had selected while a fill is under way. It is empty between fills, and that
// is how list_piece knows whether it is the first sort turn or a restart.
std::shared_ptr<ListKeep> list_keep;
bool fill_queued = false;    // the work procedure is registered
bool fill_sort = false;      // its next turn sorts
bool fill_refresh = false;   // a refresh ends when the lines are in

// A work procedure that Xt calls when the event loop is idle: False asks to be called again, True
// removes it. With 9000 records the first turn sorts, the next three add 4000, 4000 and 1000
// lines, and the last of them restores the selection and returns True. An empty list still takes
// two turns, so the end of the refresh is reached there too.
Boolean list_piece(XtPointer) {
    if (fill_sort) {
        fill_sort = false;
        sort_job_records();
        cmd_ProcStrings.clear();
        cmd_ProcStrings.reserve(cmd_ProcList.size());
        // On a restart the pane holds only part of the lines and its selection is no longer the
        // user's, so the first keep stays and only the items are removed.
        if (!list_keep)
            list_keep = std::make_shared<ListKeep>(tkListKeep(job_list_widget));
        else
            XmListDeleteAllItems(job_list_widget);
        return False;
    }
    // The number of lines already formatted is the position to go on from, so no separate counter
    // is needed. This relies on nothing else changing cmd_ProcStrings between turns.
    const size_t from = cmd_ProcStrings.size(), to = std::min(from + kLinesAPiece, cmd_ProcList.size());
    for (size_t i = from; i < to; ++i) cmd_ProcStrings.push_back(format_proc_gui(&cmd_ProcList[i]));
    tkListAppend(job_list_widget, cmd_ProcStrings, from, to);
    if (to < cmd_ProcList.size()) return False;
    tkListRestore(job_list_widget, *list_keep, cmd_ProcStrings);
    tkHeaderReset(job_header);
    list_keep.reset();
    // Cleared before list_done, because that may begin another refresh. If the flag were still
    // set, a fill_list reached from there would register no new work procedure, while this one is
    // about to be removed.
    fill_queued = false;
    if (fill_refresh) {
        fill_refresh = false;
        list_done();
    }
    return True;
}

// Sorts the records and fills the pane from them, in pieces.
void fill_list(bool refresh) {
    if (refresh) fill_refresh = true;
    fill_sort = true;
    if (fill_queued) return;
    fill_queued = true;
    XtAppAddWorkProc(AppContext, list_piece, nullptr);
}

// Replaces the records with those of the finished read. A record with job number 0 had no usable
// step id and is dropped, as no command could name it. With a pane the sorting and formatting are
// left to fill_list; without one they are done at once, and the read ends here.
void list_read(std::shared_ptr<std::vector<JobRecord>> records) {
    cmd_ProcList.clear();
    for (JobRecord& r : *records)
        if (r.job_number != 0 && passes_filters(r)) cmd_ProcList.push_back(std::move(r));
    records->clear();
    if (!job_list_widget) {
        cmd_ProcStrings.clear();
        cmd_ProcStrings.reserve(cmd_ProcList.size());
        sort_job_records();
        for (const JobRecord& r : cmd_ProcList) cmd_ProcStrings.push_back(format_proc_gui(&r));
        list_done();
        return;
    }
    fill_list(true);
}

// Re-reads the list from qwq; the pane is updated when its output ends.
void cmdJobList() {
    if (list_reading) {
        list_again = true;
        return;
    }
    // A host pattern is resolved to machine names again before each read, so that machines which
    // have become known since the selection was made are included. A user pattern needs no such
    // step, as it is applied to the records.
    if (JobSelectionParameters >= 3 && JobSelectionParameters <= 5 && !JobHostSelectionString.empty() &&
        JobHostSelectionString[0] == '(')
        cmdParseQueryParms(JobHostSelectionString.c_str());
    list_reading = true;
    // Both objects are shared with the callbacks, since this function returns long before the
    // output ends. The reader holds only a bare pointer to the records; the completion callback
    // captures the owner and keeps it valid.
    auto records = std::make_shared<std::vector<JobRecord>>();
    auto reader = std::make_shared<LongReader>();
    reader->out = records.get();
    std::string command = "qwq -l" + std::string(X_option) + qwq_query_words();
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "The command to be called is %s\n", command.c_str());
    tkStream(
        command, [reader](const char* text, size_t n) { reader->feed(text, n); },
        [reader, records] {
            reader->finish();
            // Set from each finished read, so a successful one also clears the note of an outage.
            jobs_found_cm_gone = reader->no_answer;
            list_read(records);
        });
}

std::string step_name(const JobRecord& r) { return " " + shell_word(r.id()); }

// Takes copies, not positions, because a refresh may replace or reorder cmd_ProcList while a
// dialog is open. The positions in cmd_SelectedItems are valid only as long as line i belongs to
// record i, and the range test drops those beyond the present list. Without a pane the result is
// empty.
void take_selection() {
    chosen.clear();
    if (!job_list_widget) return;
    tkGetSelectedItems(job_list_widget, cmd_ProcStrings);
    for (int i : cmd_SelectedItems)
        if (i >= 0 && i < static_cast<int>(cmd_ProcList.size())) chosen.push_back(cmd_ProcList[static_cast<size_t>(i)]);
}

// True means stop: the message has already been printed and the caller just returns. It has to
// follow take_selection, since it looks at the copies and not at the pane.
bool no_selection() {
    if (!chosen.empty()) return false;
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 125, "2539-009 No jobs are selected.\n");
    return true;
}

// With prompting turned off the action runs at once, before this returns; otherwise it runs when
// the dialog is answered. An action must therefore own what it uses and must not refer to locals
// of the caller, which is why the tables' rows are captured by value.
void confirm(const char* title, const char* question, std::function<void()> act) {
    if (!app_data.prompt) {
        act();
        return;
    }
    tkQuestionDialogue(toplevel, "verify", title, question, std::move(act));
}

// Decides whether the user may act on a step, and explains a refusal. Kind 1 asks for the owner, 2
// for the Queuewright administrator, 3 for the owner or an administrator of the job's class or
// group, 4 for such a class or group administrator only. The Queuewright administrator passes
// whatever the kind.
int check_status(int kind, const JobRecord& r) {
    const std::string id = r.id_host;
    if (Is_Vultan_Administrator) return 1;
    switch (kind) {
        case 1: return cmdJobAccess(&r, 1);
        case 2:
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 188,
                          "2539-080 You are not a Queuewright Administrator.\n\tYou cannot access Job %s.%d.%d.\n",
                          id.c_str(), r.job_number, r.step_number);
            return 0;
        case 3:
            // The class and group tests come first because they are silent when they fail. The
            // owner test prints a message of its own, so asking it first would show a refusal to
            // an administrator who is then let through.
            if (cmdJobAccess(&r, 4) || cmdJobAccess(&r, 8)) return 1;
            if (cmdJobAccess(&r, 1)) return 1;
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 189,
                          "2539-081 You do not have the needed admin privileges and you do not own this job.\n\tYou "
                          "cannot access Job %s.%d.%d.\n",
                          id.c_str(), r.job_number, r.step_number);
            return 0;
        case 4:
            if (cmdJobAccess(&r, 4) || cmdJobAccess(&r, 8)) return 1;
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 190,
                          "2539-082 You do not have the needed admin privileges.\n\tYou cannot access Job "
                          "%1$s.%2$ld.%3$ld.\n",
                          id.c_str(), static_cast<long>(r.job_number), static_cast<long>(r.step_number));
            return 0;
        default: return 0;
    }
}

void show_or_report(const std::vector<std::string>& lines, int title_number, const char* title, int help,
                    int empty_number, const char* empty_text) {
    if (lines.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, empty_number, empty_text);
        return;
    }
    tkStringsPopup(lines, catalog_text(34, title_number, title), help);
}

// Runs the command in the background and shows its lines in a window, or the given message when
// there were none. The texts are copied into strings because the callback runs after this function
// has returned.
void detail_view(const std::string& command, int title_number, const char* title, int help, int empty_number,
                 const char* empty_text) {
    const std::string t = title;
    const std::string e = empty_text;
    tkCollect(command, 80, [=](std::vector<std::string>& lines) {
        show_or_report(lines, title_number, t.c_str(), help, empty_number, e.c_str());
    });
}

// Each name brings its own leading blank, so the result can follow a command directly; it is empty
// when no step is selected.
std::string chosen_steps() {
    std::string s;
    for (const JobRecord& r : chosen) s += step_name(r);
    return s;
}

// The value prompts: entered text appended to the command, one command
// per step.
struct ValuePrompt {
    int code;
    int label;
    bool digits, sign;
    int title_number;
    const char* title;
    int help;
    const char* command;
};
const ValuePrompt kValuePrompts[] = {
    {10, 231, true, false, 113, "Consumable Cpus", 232, "qwmodify -c "},
    {11, 233, true, false, 114, "Consumable Memory", 234, "qwmodify -m "},
    {12, 250, false, false, 127, "Class Name", 251, "qwmodify -C "},
    {13, 252, false, false, 128, "Account Number", 253, "qwmodify -a "},
    {20, 285, false, false, 161, "Modify Vexmesh Connection", 286, "qwmodify -k vx_connection="},
    {21, 289, false, false, 163, "Modify Vexmesh Partition", 290, "qwmodify -k vx_partition="},
    {22, 287, false, false, 162, "Modify Vexmesh Rotate", 288, "qwmodify -k vx_rotate="},
    {23, 283, false, false, 160, "Modify Vexmesh Shape", 284, "qwmodify -k vx_shape="},
    {24, 281, false, false, 159, "Modify Vexmesh Size", 282, "qwmodify -k vx_size="},
    {25, 292, false, false, 179, "Modify Vexmesh Requirement", 307, "qwmodify -k vx_requirements="},
    {80, 254, true, true, 129, "Extendd Wallclock limits", 255, "qwmodify -W "},
    {81, 261, true, true, 140, "Modify Job Priority", 260, "qwmodify -s "},
};
// The row whose prompt was opened last; JobTableAction sets it before calling tkPrompt. It points
// into the constant table, so it stays valid for the whole run.
const ValuePrompt* open_prompt = nullptr;

void value_entered(const char* text, XtPointer) {
    if (!open_prompt) return;
    std::string value = text ? text : "";
    if (open_prompt->code == 25) value = "\"(" + value + ")\"";
    else value = shell_word(value);
    cmdSendJob1by1Command(std::string(open_prompt->command) + value, true, true, 1);
    refresh_after(1000);
}

// A sign makes the change relative: "+5" is sent as qwprio +5, whereas "20" is sent as qwprio -p
// 20. Only the first character is looked at.
void priority_entered(const char* text, XtPointer) {
    const std::string v = text ? text : "";
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) cmdSendJobCommand("qwprio " + shell_word(v), true, true, 1);
    else cmdSendJobCommand("qwprio -p " + shell_word(v), true, true, 1);
    refresh_after(1000);
}

// one_by_one chooses between a command per step and a single command naming the permitted steps
// together. question and text belong together: the catalog number and the English wording to use
// with it.
struct PreemptRow {
    int code;
    int question;
    const char* text;
    const char* command;
    bool one_by_one;
};
const PreemptRow kPreempt[] = {
    {1, 118, "Preempt selected jobs.  Are you sure?", "qwpreempt ", true},
    {2, 119, "Resume selected preempted jobs.  Are you sure?", "qwpreempt -r", true},
    {3, 120, "Prevent preemption of selected job.  Are you sure?", "qwmodify -x99", false},
    {4, 131, "Undo prevent preemption of selected job.  Are you sure?", "qwmodify -x 1", false},
    {5, 120, "Prevent preemption of selected job.  Are you sure?", "qwmodify -p nopreempt", false},
    {6, 131, "Undo prevent preemption of selected job.  Are you sure?", "qwmodify -p preempt", false},
    {10, 135, "Preempt selected jobs using suspend.  Are you sure?", "qwpreempt -m su", true},
    {11, 136, "Preempt selected jobs using vacate.  Are you sure?", "qwpreempt -m vc", true},
    {12, 137, "Preempt selected jobs using remove.  Are you sure?", "qwpreempt -m rm", true},
    {13, 138, "Preempt selected jobs using system hold.  Are you sure?", "qwpreempt -m sh", true},
    {14, 139, "Preempt selected jobs using user hold.  Are you sure?", "qwpreempt -m uh", true},
};

// code is the row number in kPreempt; JobTableAction calls this with its own code less 100, so
// entry 111 leads to row 11, preempt by vacate. A code without a row changes nothing and only
// refreshes the list.
void JobModify(int code) {
    take_selection();
    if (no_selection()) return;
    for (const PreemptRow& p : kPreempt) {
        if (p.code != code) continue;
        // Codes 3 to 6 change a single job through qwmodify, so a larger selection is refused
        // before the question is asked.
        if (code >= 3 && code <= 6 && chosen.size() > 1) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 286,
                          "2539-199 More than one job is selected.  Select only one and rerun the command.\n");
            return;
        }
        const PreemptRow row = p;
        confirm(catalog_text(34, 125, "Control Preemption"), catalog_text(34, row.question, row.text), [row] {
            if (row.one_by_one) cmdSendJob1by1Command(row.command, true, true, 2);
            else cmdSendJobCommand(row.command, true, true, 2);
            refresh_after(1000);
        });
        return;
    }
    refresh_after(1000);
}

// 0 favors the selected jobs, 1 removes the favor. The names are listed in the log right after the
// command was sent, and the list is refreshed even if nothing was selected or the user was
// refused.
void order_jobs(int order) {
    take_selection();
    if (!chosen.empty()) {
        if (!Is_Vultan_Administrator) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 164, "2539 -054 Only the Queuewright administrator may order jobs.\n");
        } else {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, order ? 93 : 92,
                          order ? "Removing favor from jobs:\n" : "Favoring jobs:\n");
            cmdSendJobCommand(order ? "qwfavorjob -q -u " : "qwfavorjob -q ", true, true, 2);
            for (const JobRecord& r : chosen)
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 94, "   Job %1$s.%2$ld.%3$ld\n", r.id_host.c_str(),
                              static_cast<long>(r.job_number), static_cast<long>(r.step_number));
        }
    }
    refresh_after(1000);
}

// Resource use of the selected steps on a host chosen from the machines of
// the last machine refresh (blank: no host).
void jobResUse_cb(Widget w, XtPointer, XtPointer call) {
    auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* t = cbs && cbs->value ? static_cast<char*>(XmStringUnparse(cbs->value, nullptr, XmCHARSET_TEXT,
                                                                     XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL))
                                : nullptr;
    std::string host = t ? t : "";
    XtFree(t);
    while (!host.empty() && host.back() == ' ') host.pop_back();
    while (!host.empty() && host[0] == ' ') host.erase(0, 1);
    // The box was created with automatic unmanaging off, so it stays on the screen until it is
    // taken down here.
    XtUnmanageChild(w);
    if (host.empty()) {
        detail_view("qwq -w" + chosen_steps(), 122, "Job Resource Use", 235, 128,
                    "2539-012 Could not get Report for selected jobs.\n");
        return;
    }
    // One command per step, the outputs joined in order.
    auto parts = std::make_shared<std::vector<std::vector<std::string>>>(chosen.size());
    // Counts the commands still running. Each answer goes into the slot of its step, whatever the
    // order of arrival, and the one that brings the count to 0 joins the slots and opens the
    // window. With three steps the count goes 3, 2, 1, 0 and one window appears. The shared
    // pointers keep slots and counter alive until then.
    auto left = std::make_shared<size_t>(chosen.size());
    for (size_t i = 0; i < chosen.size(); ++i)
        tkCollect("qwq -w" + step_name(chosen[i]) + " -h " + shell_word(host), 80,
                  [parts, left, i](std::vector<std::string>& lines) {
                      (*parts)[i] = lines;
                      if (--*left > 0) return;
                      std::vector<std::string> all;
                      for (auto& p : *parts) all.insert(all.end(), p.begin(), p.end());
                      show_or_report(all, 122, "Job Resource Use", 235, 128,
                                     "2539-012 Could not get Report for selected jobs.\n");
                  });
}

void res_use_box() {
    Widget box = XmCreateSelectionDialog(toplevel, const_cast<char*>("mach_selection"), nullptr, 0);
    std::vector<XmString> items;
    for (const std::string& m : cmd_AllMachineNames) items.push_back(XmStringCreateLocalized(const_cast<char*>(m.c_str())));
    XmString label = XmStringCreateLocalized(const_cast<char*>(catalog_text(34, 123, "Select a host or blank for no host")));
    // The visible count has to be at least 1 even for an empty list, and is limited to 9 so that
    // many machines lead to a scroll bar instead of a tall box. must_match is off because a blank
    // entry is a valid answer.
    XtVaSetValues(box, XmNlistItems, items.empty() ? nullptr : items.data(), XmNlistItemCount,
                  static_cast<int>(items.size()), XmNlistVisibleItemCount,
                  static_cast<int>(items.empty() ? 1 : (items.size() > 9 ? 9 : items.size())), XmNlistLabelString,
                  label, XmNmustMatch, False, XmNautoUnmanage, False, NULL);
    // The widget has made its own copies of the items and the label by now, so the strings created
    // above have to be freed here or they would leak each time the box is opened.
    for (XmString x : items) XmStringFree(x);
    XmStringFree(label);
    XtVaSetValues(XtParent(box), XmNtitle, catalog_text(34, 124, "Resource Use Statistics on Host"), NULL);
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_APPLY_BUTTON));
    XtAddCallback(box, XmNokCallback, jobResUse_cb, nullptr);
    XtAddCallback(box, XmNcancelCallback, [](Widget w, XtPointer, XtPointer) { XtUnmanageChild(w); }, nullptr);
    XtAddCallback(box, XmNhelpCallback,
                  [](Widget w, XtPointer, XtPointer) { tkHelp(w, reinterpret_cast<XtPointer>(236), nullptr); }, nullptr);
    XtManageChild(box);
}

int order_user_selection = 0;
// The administrator test is repeated here although the menu entry has already made it, since this
// callback is what sends the command. The command names users and no job steps, so it is sent
// without a check of the selection.
void order_user_entered(const char* text, XtPointer) {
    const std::string users = text ? text : "";
    if (users.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 135, "No user specified.  Order user not performed\n");
        return;
    }
    if (!Is_Vultan_Administrator) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 166, "2539-057 Only the Queuewright administrator may order users.\n");
        return;
    }
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, order_user_selection ? 96 : 95,
                  order_user_selection ? "Removing favor from users: %s\n" : "Favoring users: %s\n", users.c_str());
    std::string command = order_user_selection ? "qwfavoruser -q -u " : "qwfavoruser -q ";
    for (const std::string& w : words_of(users)) command += shell_word(w) + " ";
    cmdSendJobCommand(command, false, false, 2);
    refresh_after(1000);
}

}  // namespace

// ---- bind to a reservation, move to another cluster ----
// The identifiers of the reservations a job step can still be bound to,
// from qwqres's long listing; each shortened to 24 characters.
std::vector<std::string> bindable_reservations(const std::vector<std::string>& lines) {
    std::vector<std::string> ids;
    std::string id;
    auto field = [](const std::string& l, const char* label) -> std::string {
        const size_t at = l.find(label);
        if (at == std::string::npos) return "";
        size_t b = at + std::strlen(label);
        while (b < l.size() && l[b] == ' ') ++b;
        size_t e = l.size();
        while (e > b && std::isspace(static_cast<unsigned char>(l[e - 1]))) --e;
        return l.substr(b, e - b);
    };
    for (const std::string& l : lines) {
        if (l.compare(0, 15, "===============") == 0) id.clear();
        // Labels are tested at the start of the line after its blanks, so a line that merely
        // contains "ID:" further on, behind another label, is not taken. A line of blanks gives an
        // empty text.
        const std::string trimmed = l.substr(l.find_first_not_of(' ') == std::string::npos ? l.size() : l.find_first_not_of(' '));
        if (trimmed.compare(0, 3, "ID:") == 0) id = field(l, "ID:");
        if (trimmed.compare(0, 7, "Status:") == 0 && !id.empty()) {
            const std::string state = field(l, "Status:");
            if (state != "CANCEL" && state != "COMPLETE") ids.push_back(id.substr(0, 24));
            id.clear();
        }
    }
    return ids;
}

namespace {

// Builds a list box with OK, Cancel and Help and returns it unmanaged, so the caller can add its
// OK callback before showing it. Each call makes a new dialog, which destroys itself after it is
// closed.
Widget choices_dialog(const char* name, const char* title, const char* list_label, const std::vector<std::string>& items,
                      bool must_match, int help) {
    Widget box = XmCreateSelectionDialog(toplevel, const_cast<char*>(name), nullptr, 0);
    std::vector<XmString> strings;
    for (const std::string& i : items) strings.push_back(XmStringCreateLocalized(const_cast<char*>(i.c_str())));
    XmString label = XmStringCreateLocalized(const_cast<char*>(list_label));
    XtVaSetValues(box, XmNlistItems, strings.empty() ? nullptr : strings.data(), XmNlistItemCount,
                  static_cast<int>(strings.size()), XmNlistVisibleItemCount,
                  static_cast<int>(strings.empty() ? 1 : (strings.size() > 9 ? 9 : strings.size())),
                  XmNlistLabelString, label, XmNmustMatch, must_match ? True : False, NULL);
    for (XmString x : strings) XmStringFree(x);
    XmStringFree(label);
    XtVaSetValues(XtParent(box), XmNtitle, title, NULL);
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_APPLY_BUTTON));
    XtAddCallback(box, XmNcancelCallback, [](Widget w, XtPointer, XtPointer) { XtUnmanageChild(w); }, nullptr);
    XtAddCallback(box, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(help)));
    XtAddCallback(box, XmNunmapCallback, [](Widget w, XtPointer, XtPointer) {
        // The shell is destroyed from a timer of 0 ms and not directly, because Motif is still
        // working with the dialog while its unmap callback runs.
        XtAppAddTimeOut(AppContext, 0, [](XtPointer shell, XtIntervalId*) { XtDestroyWidget(static_cast<Widget>(shell)); },
                        XtParent(w));
    }, nullptr);
    return box;
}

std::string selection_value(XtPointer call) {
    auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
    if (!cbs || !cbs->value) return "";
    char* t = static_cast<char*>(XmStringUnparse(cbs->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                                 XmOUTPUT_ALL));
    std::string v = t ? t : "";
    XtFree(t);
    return v;
}

// Serves both the OK and the no match callback of the box, told apart by the reason. After a wrong
// entry nothing is sent.
void JobBindCb(Widget, XtPointer, XtPointer call) {
    auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
    if (cbs && cbs->reason == XmCR_NO_MATCH) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 305,
                      "2539-122 The value entered does not match an existing reservation ID.\n");
        return;
    }
    const std::string id = selection_value(call);
    if (id.empty()) return;
    cmdSendJobCommand("qwbind -R " + shell_word(id) + " ", true, true, 1);
    refresh_after(1000);
}

void JobMoveCb(Widget, XtPointer, XtPointer call) {
    const std::string cluster = selection_value(call);
    if (cluster.empty()) return;
    cmdSendJob1by1("qwmovejob -C " + shell_word(cluster) + " -j ", true, true, 2);
    refresh_after(1000);
}

}  // namespace

// The selection is taken before the reservations are asked for, because the listing arrives later
// and the pane may have been refreshed by then. An empty result gives a message instead of an
// empty box.
void JobBind(Widget, XtPointer, XtPointer) {
    take_selection();
    if (no_selection()) return;
    tkCollect("qwqres -l 2>&1", 1023, [](std::vector<std::string>& lines) {
        const std::vector<std::string> ids = bindable_reservations(lines);
        if (ids.empty()) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 308, "There are no reservations to bind jobs to.\n");
            return;
        }
        Widget box = choices_dialog("Res_ID_selection", catalog_text(34, 134, "Bind to Reservation"),
                                    catalog_text(34, 133, "Select a Reservation ID"), ids, true, 258);
        XtAddCallback(box, XmNokCallback, JobBindCb, nullptr);
        XtAddCallback(box, XmNnoMatchCallback, JobBindCb, nullptr);
        XtManageChild(box);
    });
}

// The local cluster is left out of the choices, compared without regard to case. Since must_match
// is off, a cluster name that is not in the list can be typed in.
void JobMove(Widget, XtPointer, XtPointer) {
    take_selection();
    if (config_info.clusters.size() == 1) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 315, "Only one cluster is configured.\n");
        return;
    }
    if (no_selection()) return;
    std::vector<std::string> others;
    for (const std::string& c : config_info.clusters)
        if (strcasecmp(c.c_str(), config_info.local_cluster.c_str()) != 0) others.push_back(c);
    Widget box = choices_dialog("cluster_select", catalog_text(34, 144, "Move Job to Another Cluster"),
                                catalog_text(34, 145, "Select Target Cluster"), others, false, 267);
    XtAddCallback(box, XmNokCallback, JobMoveCb, nullptr);
    XtManageChild(box);
}

namespace {

}  // namespace

// Writes the same host.job.step form that set_field takes apart, so the name can be given back to
// the commands.
std::string JobRecord::id() const { return format_text("%s.%d.%d", id_host.c_str(), job_number, step_number); }

void parse_qwq_long(const std::string& text, std::vector<JobRecord>& out) {
    LongReader r;
    r.out = &out;
    r.feed(text.data(), text.size());
    r.finish();
}

// The monitor ends here if the configuration cannot be read or names no central manager, so later
// code may rely on primary_cm being set. The administrator flag has to be stored before
// set_user_info, which copies it.
void init_params() {
    if (xq_get_config(MyUserName) != 0 || config_info.primary_cm.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 153,
                      "2539-041 Can not get configuration information.  xqwrt cannot continue\n");
        std::exit(1);
    }
    CM_connected = config_info.primary_cm;
    Is_Vultan_Administrator = config_info.administrator;
    set_user_info();
}

// Starts from an empty record so that nothing of an earlier configuration remains. The class and
// group lists in this_user are what cmdJobAccess searches for kinds 4 and 8.
void set_user_info() {
    this_user = UserInfo();
    this_user.name = MyUserName;
    this_user.administrator = Is_Vultan_Administrator;
    xq_set_user_class(MyUserName);
    xq_set_user_group(MyUserName);
    xq_set_user_dce_name();
}

const char* monitor_program_name() { return MyName.c_str(); }

// Speaks up only when fewer than 300 seconds are left: 299 prints the remaining time, 300 prints
// nothing, and 0 or less is reported as expired. Without DCE in the configuration it does nothing.
void report_dce_expiry() {
    if (!config_info.dce_enabled) return;
    const int left = xq_get_dce_cred_life();
    if (left > 299) return;
    if (left > 0)
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 280, "Your DCE credentials expire in %1$d seconds.\n", left);
    else
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 279, "Your DCE credentials have expired.\n");
}

// Takes over widths and headings and corrects those the formatter could not handle. The Id column
// needs 24 characters and the date columns 11, or 0 to hide them: a date width of 5 becomes 11, 0
// stays 0. It must run before records are parsed or formatted.
void cmd_set_columns(const AppData& res) {
    for (int i = 0; i < 27; ++i) JobLen[i] = res.job_len[i];
    struct Fix {
        int index;
        int min;
        bool zero_ok;
    };
    const Fix fixes[] = {{cId, 24, false}, {cSTime, 11, true}, {cDh, 11, true},
                         {cDd, 11, true},  {cDs, 11, true},    {cDc, 11, true}};
    for (const Fix& f : fixes) {
        const int v = JobLen[f.index];
        if ((f.zero_ok && v == 0) || v >= f.min) continue;
        JobLen[f.index] = f.min;
        xqwrt_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, 0, 33, 151,
                      "%1$s: 2539-038 value of %2$s is not valid, resetting from %3$ld to %4$ld.\n", MyName.c_str(),
                      kJobLenNames[f.index], static_cast<long>(v), static_cast<long>(f.min));
    }
    if (app_data.mach_len[0] < 8) {
        xqwrt_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, 0, 33, 151,
                      "%1$s: 2539-038 value of %2$s is not valid, resetting from %3$ld to %4$ld.\n", MyName.c_str(),
                      "mach_name_len", static_cast<long>(app_data.mach_len[0]), 8L);
        app_data.mach_len[0] = 8;
    }
    for (int i = 0; i < 27; ++i) {
        JobLabel[i] = res.job_label[i] ? res.job_label[i] : "";
        // Only a report: the heading is kept whole here and is cut to its column when
        // format_proc_gui builds the heading line.
        if (JobLen[i] != 0 && JobLen[i] < static_cast<int>(JobLabel[i].size()))
            xqwrt_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, 0, 33, 98,
                          "%1$s: The length of label %2$s is shortened to %3$ld (%4$s).\n", MyName.c_str(),
                          JobLabel[i].c_str(), static_cast<long>(JobLen[i]), kJobLenNames[i]);
    }
}

// The configuration is read first, since it can end the program. The query is left empty here; the
// first JobRefresh fills it from the selection resources.
void cmd_init(const AppData& res) {
    DebugFlags[0] |= static_cast<uint32_t>(D_FILES);
    init_params();
    Query_Host = res.queryhost ? res.queryhost : "";
    Override_Host = res.overridehost ? res.overridehost : "";
    Remove_Host = res.removehost ? res.removehost : "";
    Hold_Host = res.holdhost ? res.holdhost : "";
    JobSortParametersPrimary = res.job_sort;
    JobSortParametersSecondary = res.job_sort_2nd;
    MachineSortParametersPrimary = res.machine_sort;
    MachineSortParametersSecondary = res.machine_sort_2nd;
    cmd_set_columns(res);
    QuFlags = 0;
    QuUsers.clear();
    QuHosts.clear();
    QuSteps.clear();
}

// The short code for the state column. For idle steps the hold bits take precedence over the
// state: with both set an idle step shows HS, with the user bit alone H, with the system bit alone
// S, and without either I. State 17 is a hold in itself, so it shows H when neither bit is set.
const char* job_state_text(const JobRecord& r) {
    const bool user = r.step_flags & 0x10, sys = r.step_flags & 0x08;
    switch (r.step_status) {
        case 0:
        case 15: return user && sys ? "HS" : user ? "H" : sys ? "S" : "I";
        case 1: return "P";
        case 2: return "ST";
        case 3: return r.checkpointing == 1 ? "CK" : "R";
        case 4: return "CP";
        case 5: return "XP";
        case 6: return "RP";
        case 7: return "VP";
        case 8: return "C";
        case 9: return "X";
        case 10: return "RM";
        case 11: return "V";
        case 12: return "CA";
        case 13: return "NR";
        case 14: return "X";
        case 16: return "SX";
        case 17: return sys && !user ? "S" : user && sys ? "HS" : "H";
        case 18: return "D";
        case 19: return "NQ";
        case 20: return "E";
        case 21: return "EP";
        case 22: return "MP";
        default: return "?";
    }
}

// Builds one line of the pane, or the heading line when r is null. Both walk the columns in the
// same order with the same widths and one blank between them, so headings and values stand under
// each other. A column of width 0 is left out of both.
std::string format_proc_gui(const JobRecord* r) {
    std::string line;
    if (!r) {
        line = left(JobLabel[cId], JobLen[cId], false);
        for (int i = 1; i < 27; ++i) {
            const int n = JobLen[i];
            if (n <= 0) continue;
            // These headings are set to the right because their values are; the priority is a
            // number too, but its values are set to the left.
            const bool numeric = i == cNh || i == cNw || i == cCc || i == cIs;
            std::string piece = " " + (numeric ? right(JobLabel[i], n) : left(JobLabel[i], n, false));
            // A heading longer than its column would shift those after it, so it is cut to the
            // width plus the separating blank.
            if (static_cast<int>(piece.size()) > n + 1) piece.resize(static_cast<size_t>(n + 1));
            line += piece;
        }
        return line;
    }
    // The Id column.
    const int W = JobLen[cId];
    // Divides the Id column between "host.job" (A) and the step name (B), with one character for
    // the dot: A + B = W - 1. A width of 24 gives 18 and 5, and extra width is shared in halves,
    // so 30 gives 21 and 8.
    const int e = (W - 24) / 2;
    const int A = 18 + e, B = W - e - 19;
    std::string H = r->id_host;
    const std::string job = std::to_string(r->job_number);
    // The domain is dropped before anything is cut. At width 24, node7.cluster with job 12345 and
    // step step1 needs 13 + 1 + 5 + 5 = 24 characters, more than the 23 available, and becomes
    // node7.12345.step1.
    if (static_cast<int>(H.size() + 1 + job.size() + r->step_name.size()) > W - 1) H = trim_domain(H);
    std::string J = H + "." + job, S = r->step_name;
    if (static_cast<int>(J.size() + S.size()) > W - 1) {
        // Marks a shortened part with a final "-" so that it is not mistaken for a complete name.
        // The minimum of 1 keeps back() from being called on an empty string.
        auto cut = [](std::string& s, int n) {
            if (n < 1) n = 1;
            s.resize(static_cast<size_t>(n));
            s.back() = '-';
        };
        // Because A + B is W - 1, at least one part exceeds its share whenever the total is too
        // long. If both do, each is cut to its share; if one does, it gets what the other leaves
        // free. At width 24, a first part of 10 and a step name of 20 characters leave 24 - 10 - 1
        // = 13 for the step name.
        if (static_cast<int>(J.size()) > A && static_cast<int>(S.size()) > B) {
            cut(J, A);
            cut(S, B);
        } else if (static_cast<int>(S.size()) > B) {
            cut(S, W - static_cast<int>(J.size()) - 1);
        } else {
            cut(J, W - static_cast<int>(S.size()) - 1);
        }
    }
    line = left(J + "." + S, W);
    auto text = [&](int i, const std::string& v) {
        if (JobLen[i] > 0) line += " " + left(v, JobLen[i]);
    };
    auto number = [&](int i, long long v) {
        if (JobLen[i] > 0) line += " " + right(std::to_string(v), JobLen[i]);
    };
    auto date = [&](int i, long v) {
        if (JobLen[i] > 0) line += date_column(v, JobLen[i]);
    };
    text(cName, r->job_name);
    text(cOwner, r->owner);
    date(cSTime, r->submit_time);
    date(cDh, r->hold_until);
    date(cDd, r->dispatch_time);
    date(cDs, r->run_start_time);
    if (JobLen[cStat] > 0) line += " " + left(job_state_text(*r), JobLen[cStat], false);
    if (JobLen[cPrio] > 0) line += " " + left(std::to_string(r->user_priority), JobLen[cPrio], false);
    text(cClass, r->class_name);
    text(cGroup, r->group);
    text(cJt, r->job_type_text);
    if (JobLen[cHost] > 0) {
        std::string on;
        if (shows_machine(r->step_status)) {
            on = r->running_on;
            // The domain goes only when the full name does not fit; a name still too long after
            // that is cut by text.
            if (static_cast<int>(on.size()) > JobLen[cHost]) on = trim_domain(on);
        }
        text(cHost, on);
    }
    number(cNh, r->host_count);
    if (JobLen[cNw] > 0) {
        // A negative count means there is no value, and blanks keep the width of the column and
        // its separator.
        if (r->window_count < 0) line += std::string(static_cast<size_t>(JobLen[cNw]) + 1, ' ');
        else number(cNw, r->window_count);
    }
    date(cDc, r->completion_time);
    if (JobLen[cCc] > 0) {
        // A step that has not completed has no code yet; printing its 0 would look like success.
        if (r->completion_time <= 0) line += std::string(static_cast<size_t>(JobLen[cCc]) + 1, ' ');
        else number(cCc, r->completion_code);
    }
    text(cA, r->account);
    text(cGu, "");
    number(cIs, r->step_image_size);
    text(cRid, r->reservation_id);
    text(cSchedC, "");
    text(cSubC, "");
    text(cSendC, "");
    text(cReqC, "");
    text(cSubU, "");
    text(cFav, (r->step_flags & 0x04) ? "Yes" : "No");
    return line;
}

namespace {
// Sorts the list by the primary key, and each run of equal primary keys by
// the secondary one.  The records are ordered through their positions and
// moved into place once.
void sort_job_records() {
    if (cmd_ProcList.empty() || JobSortParametersPrimary == 16) return;
    const Compare p = job_compare(JobSortParametersPrimary);
    if (!p) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 180, "2539-072 Unrecognized job primary sort request: %1$ld.\n",
                      static_cast<long>(JobSortParametersPrimary));
        return;
    }
    const std::vector<JobRecord>& list = cmd_ProcList;
    std::vector<size_t> order(list.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p(list[a], list[b]) < 0; });
    const int s2 = JobSortParametersSecondary;
    const Compare s = job_compare(s2);
    if (s2 == -1 || s2 == 16) {
    } else if (!s) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 181, "2539-073 Unrecognized job secondary sort request: %1$ld.\n",
                      static_cast<long>(s2));
    } else if (s2 == JobSortParametersPrimary) {
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "Primary = Secondary (Ignored)\n");
    } else {
        size_t run = 0;
        // Goes one past the end so that the last run is closed as well. With owners ann, ann, bob
        // the run 0-1 ends at i = 2 and is sorted by the secondary key; bob forms a run of one and
        // needs no sorting. Only positions inside a run move, so the primary order is kept.
        for (size_t i = 1; i <= order.size(); ++i) {
            if (i == order.size() || p(list[order[run]], list[order[i]]) != 0) {
                if (i - run > 1)
                    std::sort(order.begin() + static_cast<long>(run), order.begin() + static_cast<long>(i),
                              [&](size_t a, size_t b) { return s(list[a], list[b]) < 0; });
                run = i;
            }
        }
    }
    std::vector<JobRecord> sorted;
    sorted.reserve(order.size());
    // From here on list refers to records that have been moved from, so no comparison may follow
    // this loop.
    for (size_t i : order) sorted.push_back(std::move(cmd_ProcList[i]));
    cmd_ProcList.swap(sorted);
}
}  // namespace

// Sorts and formats in one go without touching the pane; -1 keeps the sort code in force.
// resort_jobs uses it when there is no pane to fill.
void cmdResortJobList(int primary, int secondary) {
    if (primary != -1) JobSortParametersPrimary = primary;
    if (secondary != -1) JobSortParametersSecondary = secondary;
    cmd_ProcStrings.clear();
    sort_job_records();
    cmd_ProcStrings.reserve(cmd_ProcList.size());
    for (const JobRecord& r : cmd_ProcList) cmd_ProcStrings.push_back(format_proc_gui(&r));
}

// Covers a read from qwq as well as a fill caused by a mere re-sort.
bool job_refresh_running() { return list_reading || fill_queued; }

// Reads the list again only if the last read failed to reach the central manager; otherwise the
// list on display came from a read that got through.
void job_list_after_outage() {
    if (jobs_found_cm_gone) JobRefresh();
}

void JobRefresh(Widget, XtPointer, XtPointer) {
    if (first_refresh) {
        first_refresh = false;
        const std::string name = app_data.job_select_name ? app_data.job_select_name : "";
        // An empty resource or the placeholder yourname stands for the user running the monitor;
        // host and group have placeholders of the same kind.
        JobUserSelectionString = name.empty() || name == "yourname" ? MyUserName : name;
        const std::string mach = app_data.job_select_machine ? app_data.job_select_machine : "";
        JobHostSelectionString = mach.empty() || mach == "yourmachine" ? config_info.primary_cm : mach;
        const std::string group = app_data.job_select_group ? app_data.job_select_group : "";
        JobGroupSelectionString = group.empty() || group == "yourgroup" ? cmdGetGroupDefault(MyUserName) : group;
        JobSelectionParameters = oldJobSelectionParameters = app_data.job_filter;
        const int c = JobSelectionParameters;
        // A selection by job ID cannot be a starting filter, as no resource supplies the ids, so
        // 9, all jobs, is used. This has to precede the call of cmdParseQueryParms, which reads
        // the global and not c.
        if (c == 6) JobSelectionParameters = 9;
        int ok = 1;
        if (c <= 2) ok = cmdParseQueryParms(JobUserSelectionString.c_str());
        else if (c <= 5) ok = cmdParseQueryParms(JobHostSelectionString.c_str());
        else if (c >= 10 && c <= 12) ok = cmdParseQueryParms(JobGroupSelectionString.c_str());
        else ok = cmdParseQueryParms(nullptr);
        if (!ok) return;
    }
    cmdJobList();
}

// Turns step names into step numbers and separates the results by blanks. "node7.41.prep" becomes
// node7.41.2 if the list has job 41 with a step prep whose number is 2. A last part that starts
// with a digit is taken as a number and passed on as it is. A name not in the current list adds
// only a blank.
std::string convert_stepname(const std::string& text) {
    std::string out;
    for (const std::string& word : words_of(text)) {
        const size_t last = word.rfind('.');
        const std::string tail = last == std::string::npos ? word : word.substr(last + 1);
        if (!tail.empty() && std::isdigit(static_cast<unsigned char>(tail[0]))) {
            out += word + " ";
            continue;
        }
        // host.job.stepname: the step's number from the current list.
        if (last != std::string::npos) {
            const std::string head = word.substr(0, last);
            const size_t dot = head.rfind('.');
            const std::string job_text = dot == std::string::npos ? head : head.substr(dot + 1);
            const int job = std::atoi(job_text.c_str());
            for (const JobRecord& r : cmd_ProcList)
                if (r.job_number == job && r.step_name == tail) {
                    out += head + "." + std::to_string(r.step_number);
                    break;
                }
        }
        out += " ";
    }
    return out;
}

// Turns the entered text into the query and returns 1, or returns 0 with the query left as it was.
// How the text is read depends on JobSelectionParameters, so the caller has to set that first. A
// leading parenthesis marks a regular expression; other text is a list of words.
int cmdParseQueryParms(const char* text) {
    const int code = JobSelectionParameters;
    const std::string t = text ? text : "";
    if (code <= 2) {
        if (!t.empty() && t[0] == '(') {
            // qwq is asked for all users here, and passes_filters picks the owners that match the
            // pattern.
            QuFlags = QUERY_ALL;
            QuUsers.clear();
            return 1;
        }
        const std::vector<std::string> w = words_of(t);
        if (w.empty()) return 0;
        QuUsers = w;
        QuFlags = QUERY_USER;
        return 1;
    }
    if (code <= 5) {
        std::vector<std::string> w;
        if (!t.empty() && t[0] == '(') {
            for (const std::string& m : cmd_AllMachineNames) {
                const int rc = regmatch(m.c_str(), t.c_str());
                if (rc == 0) w.push_back(m);
                else if (rc == 1) xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "No match on reg expr.\n");
                else {
                    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 155, "2539-044 Error returned on reg expr match.\n");
                    break;
                }
            }
            if (w.empty()) {
                QuHosts.clear();
                QuFlags = QUERY_ALL;
                return 1;
            }
        } else {
            w = words_of(t);
        }
        if (w.empty()) return 0;
        QuHosts = w;
        QuFlags = QUERY_HOST;
        return 1;
    }
    if (code == 6) {
        // Every word the step list reads, or the selection is refused.
        const std::vector<std::string> words = words_of(convert_stepname(t));
        std::vector<std::string> steps;
        if (words.empty() || !xq_get_procs(words, &steps)) return 0;
        QuUsers.clear();
        QuHosts.clear();
        QuSteps = steps;
        QuFlags = QUERY_STEPID;
        return 1;
    }
    if (code >= 10 && code <= 12) {
        QuUsers.clear();
        QuHosts.clear();
        QuFlags = QUERY_ALL;
        if (!t.empty() && t[0] == '(') {
            JobGroupCompareString = t;
        } else {
            std::string e;
            // Each name is anchored, since regmatch also finds a pattern in the middle of a text:
            // "dev ops" becomes (^dev$|^ops$), which does not match the group devel.
            for (const std::string& g : words_of(t)) e += (e.empty() ? "(" : "|") + std::string("^") + g + "$";
            JobGroupCompareString = e.empty() ? "" : e + ")";
        }
        return 1;
    }
    if (code >= 7 && code <= 9) {
        QuUsers.clear();
        QuHosts.clear();
        QuFlags = QUERY_ALL;
    }
    return 1;
}

void JobResetSelect() { JobSelectionParameters = oldJobSelectionParameters; }

namespace {
struct SelectPrompt {
    int label, title_number;
    const char* title;
    int help;
};
// Shared by the four selection prompts; code_kind is 0 for user, 1 for host, 2 for job and 3 for
// group and indexes both tables below. JobSelect has already switched the filter code, so each
// refusal has to undo that with JobResetSelect.
void select_entered(const char* text, int code_kind) {
    const std::string t = text ? text : "";
    struct Empty {
        int number;
        const char* text;
    } empties[] = {{131, "2539-015 No user specified. No selection performed.\n"},
                   {129, "2539-013 No host specified. No selection performed.\n"},
                   {133, "2539-017 No job specified. No selection performed.\n"},
                   {132, "2539-016 No group specified. No selection performed.\n"}};
    if (words_of(t).empty()) {
        JobResetSelect();
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, empties[code_kind].number, empties[code_kind].text);
        return;
    }
    // The pattern is tried before it becomes part of the selection, because otherwise each record
    // would fail on it with a message of its own. Job ids are not patterns and skip the test. t[0]
    // exists here, as blank entries were turned away above.
    if (code_kind != 2 && t[0] == '(' && regcheck(t.c_str()) != 0) {
        JobResetSelect();
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 130, "2539-014 The selection parameter was not changed.\n");
        return;
    }
    if (!cmdParseQueryParms(t.c_str())) {
        JobResetSelect();
        if (code_kind == 2) {
            const std::string m = format_text(
                catalog_text(34, 175, "The selection is not changed. %1$s is not a valid job identifier."), t.c_str());
            tkInformationDialogue(toplevel, "select_by_jobid", catalog_text(34, 176, "Select by Job ID"), m.c_str(), 6);
        }
        return;
    }
    // The text is stored only after it was accepted, so a refused entry leaves the old one for the
    // next prompt and for JobShowQueryParms.
    std::string* target[] = {&JobUserSelectionString, &JobHostSelectionString, &JobSelectionString,
                             &JobGroupSelectionString};
    *target[code_kind] = t;
    JobRefresh();
}
void JobUserSelectCb(const char* t, XtPointer) { select_entered(t, 0); }
void JobHostSelectCb(const char* t, XtPointer) { select_entered(t, 1); }
void JobSelectCb(const char* t, XtPointer) { select_entered(t, 2); }
void JobGroupSelectCb(const char* t, XtPointer) { select_entered(t, 3); }
}  // namespace

// The filter code arrives in the closure pointer. Codes 7 to 9 need no further input and take
// effect at once; the others open a prompt whose callback completes the selection. The code in
// force is saved first so that canceling or refusing the prompt can bring it back.
void JobSelect(Widget, XtPointer closure, XtPointer) {
    const int code = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    oldJobSelectionParameters = JobSelectionParameters;
    JobSelectionParameters = code;
    if (code > 12 || code < 0) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 134, "2539-018 Internal error: %1$ld is not a valid filter.\n",
                      static_cast<long>(code));
        return;
    }
    if (code >= 7 && code <= 9) {
        if (cmdParseQueryParms(nullptr)) JobRefresh();
        return;
    }
    // Given to the prompt as the value that cmdResetSelectionCb compares with 1 to undo a job
    // selection rather than a host selection.
    XtPointer job_reset = reinterpret_cast<XtPointer>(1);
    if (code <= 2)
        tkPrompt(toplevel, 74, JobUserSelectionString.c_str(), JobUserSelectCb, nullptr, job_reset,
                 catalog_text(34, 52, "Select by User"), 86);
    else if (code <= 5)
        tkPrompt(toplevel, 75, JobHostSelectionString.c_str(), JobHostSelectCb, nullptr, job_reset,
                 catalog_text(34, 53, "Select by Machine"), 87);
    else if (code == 6)
        tkPrompt(toplevel, 76, JobSelectionString.c_str(), JobSelectCb, nullptr, job_reset,
                 catalog_text(34, 55, "By Job ID"), 88);
    else
        tkPrompt(toplevel, 173, JobGroupSelectionString.c_str(), JobGroupSelectCb, nullptr, job_reset,
                 catalog_text(34, 54, "Select by Group"), 174);
}

void JobShowQueryParms(Widget, XtPointer, XtPointer) {
    struct Row {
        int number;
        const char* text;
    };
    static const Row rows[13] = {{82, "Show all running jobs owned by %1$s.\n"},
                                 {83, "Show all jobs not in running state owned by %1$s.\n"},
                                 {84, "Show all jobs owned by %1$s.\n"},
                                 {85, "Show all running jobs submitted to %1$s.\n"},
                                 {86, "Show all jobs not in running state submitted to %1$s.\n"},
                                 {87, "Show all jobs submitted to %1$s.\n"},
                                 {91, "Show the following jobs:\n"},
                                 {79, "Show all running jobs.\n"},
                                 {80, "Show all jobs not running.\n"},
                                 {81, "Show all jobs.\n"},
                                 {88, "Show all running jobs in group %1$s.\n"},
                                 {89, "Show all jobs not in running state in group %1$s.\n"},
                                 {90, "Show all jobs in group %1$s.\n"}};
    const int c = JobSelectionParameters;
    if (c < 0 || c > 12) return;
    // Rows without %1$s ignore the argument, so it is passed for each code. Code 6 prints its
    // steps in the lines that follow.
    const std::string& s = c <= 2 ? JobUserSelectionString : c <= 5 ? JobHostSelectionString : JobGroupSelectionString;
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, rows[c].number, rows[c].text, s.c_str());
    if (c == 6) {
        if (!QuSteps.empty())
            for (const std::string& p : QuSteps) xqwrt_dprintf(D_ALWAYS | D_NOHEADER, 0, "   %s\n", p.c_str());
        else
            xqwrt_dprintf(D_ALWAYS | D_NOHEADER, 0, "   %s\n", JobSelectionString.c_str());
    }
}

void JobSetSort(Widget, XtPointer, XtPointer) { tkCreate_JobSort_Window(); }

// Searched by code, since the rows are not in numeric order. Each row has one message number for
// the primary and one for the secondary sort, because the catalog holds whole sentences; the words
// are used to build the English text.
void JobShowSort(Widget, XtPointer, XtPointer) {
    struct Row {
        int code, pn, sn;
        const char* words;
    };
    static const Row rows[] = {{0, 13, 25, "job owner"},        {1, 14, 26, "submission time"},
                               {2, 15, 27, "usage"},            {5, 16, 28, "priority"},
                               {3, 17, 29, "class"},            {17, 18, 30, "group"},
                               {4, 19, 31, "submitting machine"}, {8, 20, 32, "state"},
                               {13, 21, 33, "running machine"}, {18, 22, 34, "dispatch order"},
                               {-1, 23, 35, "none"}};
    const int p = JobSortParametersPrimary, s = JobSortParametersSecondary;
    bool done = false;
    if (p == 16) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 12, "Job Sort - no sort\n");
        done = true;
    }
    for (const Row& r : rows)
        if (!done && r.code == p) {
            const std::string text = std::string("Job Sort - Primary:  ") + r.words + "\n";
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, r.pn, text.c_str());
            done = true;
        }
    if (!done) xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 24, "Job Sort - Primary:  unknown %1$ld\n", static_cast<long>(p));
    done = false;
    if (s == 16) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 36, "Job Sort - Secondary:  no sort\n");
        done = true;
    }
    for (const Row& r : rows)
        if (!done && r.code == s) {
            const std::string text = std::string("Job Sort - Secondary:  ") + r.words + "\n";
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, r.sn, text.c_str());
            done = true;
        }
    if (!done) xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 37, "Job Sort - Secondary:  unknown %d\n", s);
}

namespace {
const char* sort_trace(int code) {
    switch (code) {
        case 0: return "owner called\n";
        case 1: return "time called\n";
        case 2: return "usage called\n";
        case 3: return "class called\n";
        case 4: return "submitting host called\n";
        case 5: return "priority called\n";
        case 8: return "state called\n";
        case 13: return "running machine called\n";
        case 16: return "no sort called\n";
        case 17: return "group called\n";
        case 18: return "dispatch order called\n";
        default: return nullptr;
    }
}
// Re-sorts by the chosen columns: a long list is sorted and refilled in
// pieces, like a refresh.
void resort_jobs(int primary, int secondary) {
    if (!job_list_widget) {
        cmdResortJobList(primary, secondary);
        return;
    }
    if (primary != -1) JobSortParametersPrimary = primary;
    if (secondary != -1) JobSortParametersSecondary = secondary;
    fill_list(false);
}
}  // namespace

// Choosing the same order twice does nothing. The secondary order chosen earlier is passed along,
// or -1 to leave the configured one.
void JobSort(int code) {
    if (code == last_job_sort) return;
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "JobSort by (%d)\n", code);
    last_job_sort = code;
    const char* t = sort_trace(code);
    if (!t) {
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "unknown called\n");
        return;
    }
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "%s", t);
    resort_jobs(code, last_job_sort2);
    // After "no sort" the records still stand in their last sorted order, which nothing in them
    // can undo; only a new read brings back the order of qwq.
    if (code == 16 || code == 18) cmdJobList();
}

void JobSort2(int code) {
    if (code == last_job_sort2) return;
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "Secondary JobSort by (%d)\n", code);
    last_job_sort2 = code;
    const char* t = sort_trace(code);
    if (!t) {
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "unknown called\n");
        return;
    }
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "%s", t);
    resort_jobs(last_job_sort, code);
    if (code == 18) cmdJobList();
}

// Returns 1 for access and 0 for none. Kind 1 is the owner test and 2 the system hold test, and
// both print a message when they refuse; 4 and 8 look for the job's class or group among those the
// user administers and refuse silently, so check_status can try one after the other.
int cmdJobAccess(const JobRecord* r, int kind) {
    if (!r) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 161, "2539-051 Access to this job is denied.\n");
        return 0;
    }
    if (Is_Vultan_Administrator) return 1;
    switch (kind) {
        case 1:
            if (r->owner == MyUserName) return 1;
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 162,
                          "2539-052 You do not own Job %1$ld.%2$ld.  Access to this job denied.\n",
                          static_cast<long>(r->job_number), static_cast<long>(r->step_number));
            return 0;
        case 2:
            if (r->step_flags & 0x08) {
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 163,
                              "2539-053 Job %1$ld.%2$ld: in System Hold.  Access to this job denied.\n",
                              static_cast<long>(r->job_number), static_cast<long>(r->step_number));
                return 0;
            }
            return 1;
        case 4:
            return this_user.class_admin && std::find(this_user.admin_classes.begin(), this_user.admin_classes.end(),
                                                      r->class_name) != this_user.admin_classes.end()
                       ? 1
                       : 0;
        case 8:
            return this_user.group_admin && std::find(this_user.admin_groups.begin(), this_user.admin_groups.end(),
                                                      r->group) != this_user.admin_groups.end()
                       ? 1
                       : 0;
        default: return 1;
    }
}

// Sends a single command for the whole selection. Steps the user may not touch are left out, each
// with its own message from check_status, and the rest still go. need_valid stops a command that
// would name no step; the user orders pass false for it, since they name users in the prefix.
void cmdSendJobCommand(const std::string& prefix, bool with_steps, bool need_valid, int access_kind) {
    std::string command = prefix + X_option;
    bool any = false;
    if (with_steps)
        for (const JobRecord& r : chosen)
            if (check_status(access_kind, r)) {
                command += step_name(r);
                any = true;
            }
    if (need_valid && !any) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 191, "2539-083 No valid jobs selected.  Command not sent\n");
        return;
    }
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "The command to be called is %s\n", command.c_str());
    tkSystem(command);
}

// Sends one command per step, for programs that are given a single step at a time. A refused step
// is skipped and the loop goes on with the next.
void cmdSendJob1by1Command(const std::string& prefix, bool with_steps, bool need_selection, int access_kind) {
    if (need_selection && chosen.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 191, "2539-083 No valid jobs selected.  Command not sent\n");
        return;
    }
    if (!with_steps) return;
    for (const JobRecord& r : chosen) {
        if (!check_status(access_kind, r)) continue;
        const std::string command = prefix + X_option + step_name(r);
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "The command to be called is %s\n", command.c_str());
        tkSystem(command);
    }
}

// Names the whole job as host.job, without the step number, because the move applies to jobs and
// not to single steps.
void cmdSendJob1by1(const std::string& prefix, bool with_jobs, bool need_selection, int access_kind) {
    if (need_selection && chosen.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 191, "2539-083 No valid jobs selected.  Command not sent\n");
        return;
    }
    if (!with_jobs) return;
    for (const JobRecord& r : chosen) {
        if (!check_status(access_kind, r)) continue;
        const std::string command = prefix + " " + shell_word(format_text("%s.%d", r.id_host.c_str(), r.job_number));
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "The command to be called is %s\n", command.c_str());
        tkSystem(command);
    }
}

void JobCancel(Widget, XtPointer, XtPointer) {
    take_selection();
    if (no_selection()) return;
    // The steps were copied above, so the answer to the question acts on what was selected then.
    // Kind 3 admits the owner and administrators of the job's class or group.
    confirm(catalog_text(34, 66, "Cancel Job"), catalog_text(34, 7, "Cancel selected jobs. Are you sure?"), [] {
        cmdSendJobCommand("qwcancel ", true, true, 3);
        refresh_after(1000);
    });
}

void JobPriority(Widget, XtPointer, XtPointer) {
    take_selection();
    if (no_selection()) return;
    confirm(catalog_text(34, 65, "Actions"), catalog_text(34, 6, "Change priority on selected jobs?"), [] {
        tkPrompt(toplevel, 73, "", priority_entered, tkDgto, reinterpret_cast<XtPointer>(1),
                 catalog_text(34, 51, "Priority"), 85);
    });
}

void JobHold(Widget, XtPointer closure, XtPointer) {
    const int code = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    if (code < 0 || code > 2) return;
    take_selection();
    if (no_selection()) return;
    struct Row {
        int question;
        const char* text;
        const char* command;
        int kind;
    };
    static const Row rows[3] = {{8, "Place selected jobs in HOLD.  Are you sure?", "qwhold ", 3},
                                {9, "Place selected jobs in System HOLD.  Are you sure?", "qwhold -s", 2},
                                {10, "Release selected jobs from HOLD.  Are you sure?", "qwhold -r", 3}};
    // The index is in range because other codes were turned away at the start. A system hold asks
    // for kind 2, the Queuewright administrator, while a user hold and a release ask for kind 3.
    const Row row = rows[code];
    confirm(catalog_text(34, 67, "Hold"), catalog_text(34, row.question, row.text), [row] {
        cmdSendJobCommand(row.command, true, true, row.kind);
        refresh_after(1000);
    });
}

// Dispatches by the number in the closure: first the prompts for a value, then the preemption
// entries above 100, then the single cases. The numbers of the three groups must stay apart, as
// the first match ends the search.
void JobTableAction(Widget, XtPointer closure, XtPointer) {
    const int code = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    for (const ValuePrompt& v : kValuePrompts) {
        if (v.code != code) continue;
        take_selection();
        if (no_selection()) return;
        open_prompt = &v;
        tkPrompt(toplevel, v.label, "", value_entered, v.digits ? tkDgto : nullptr,
                 v.digits ? reinterpret_cast<XtPointer>(v.sign ? 1 : 0) : nullptr,
                 catalog_text(34, v.title_number, v.title), v.help);
        return;
    }
    if (code > 100) {
        JobModify(code - 100);
        return;
    }
    switch (code) {
        case 40:
        case 41:
        case 42:
            take_selection();
            if (!chosen.empty())
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 1, 77,
                              "%1$s: 2512-049 Version %2$s of Queuewright for Linux does not support %3$s.\n",
                              MyName.c_str(), "1.0.0", "checkpointing jobs");
            refresh_after(7000);
            return;
        case 50:
            take_selection();
            if (no_selection()) return;
            cmdSendJobCommand("qwbind -r ", true, true, 1);
            refresh_after(1000);
            return;
        case 60:
            take_selection();
            if (chosen.empty()) {
                // Without a selection the command names no step, and no host is asked for.
                detail_view("qwq -w ", 122, "Job Resource Use", 235, 128,
                            "2539-012 Could not get Report for selected jobs.\n");
            } else {
                res_use_box();
            }
            return;
        case 61:
            take_selection();
            detail_view("qwq -b" + chosen_steps() + X_option, 169, "Vexmesh Job Status", 298, 126,
                        "2539-010 Could not get details for selected jobs.\n");
            return;
        case 70:
        case 71:
            if (!Is_Vultan_Administrator) {
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 136,
                              "2539-020 Only the Queuewright administrator may order users\n");
                return;
            }
            // Remembered until the prompt is answered: 0 favors the users entered, 1 takes the
            // favor away.
            order_user_selection = code - 70;
            tkPrompt(toplevel, 77, "", order_user_entered, nullptr, nullptr, catalog_text(34, 56, "Order by User"), 89);
            return;
        case 72:
        case 73: order_jobs(code - 72); return;
        default: return;
    }
}

void JobDetails(Widget, XtPointer, XtPointer) {
    take_selection();
    if (no_selection()) return;
    detail_view("qwq -l" + chosen_steps() + X_option, 94, "Job Details", 61, 126,
                "2539-010 Could not get details for selected jobs.\n");
}

void JobExDetails(Widget, XtPointer, XtPointer) {
    take_selection();
    if (no_selection()) return;
    detail_view("qwq -x -l" + chosen_steps(), 95, "Job Extended Details", 151, 126,
                "2539-010 Could not get details for selected jobs.\n");
}

void JobExStatus(Widget, XtPointer, XtPointer) {
    take_selection();
    if (no_selection()) return;
    detail_view("qwq -x   " + chosen_steps(), 96, "Job Extended Status", 152, 127,
                "2539-011 Could not get Status for selected jobs.\n");
}

void JobStatusReport(Widget, XtPointer, XtPointer) {
    take_selection();
    if (no_selection()) return;
    // The error stream is discarded so that messages of the command do not turn up among the lines
    // of the report.
    detail_view("qwq -s " + chosen_steps() + " 2>/dev/null", 97, "Job Status Report", 114, 128,
                "2539-012 Could not get Report for selected jobs.\n");
}

void JobLineSelect(Widget, XtPointer closure, XtPointer) {
    if (!job_list_widget) return;
    if (closure) tkListDeselectAll(job_list_widget);
    else tkListSelectAll(job_list_widget);
}

// Translates the configured destination for tkUserCommand: nothing or stdout gives an empty text,
// window is passed on as that word and not as a redirection, and none discards the output.
std::string output_argument(const char* value) {
    const std::string v = value ? value : "";
    if (v.empty() || v == "stdout") return "";
    if (v == "window") return "window";
    if (v == "none") return ">/dev/null ";
    return "> " + v + " ";
}

void cmdUserJobCommand(const std::string& command, bool with_steps, const std::string& output) {
    std::string line = command;
    if (with_steps) {
        if (chosen.empty()) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 108, "No job is selected.\n");
            return;
        }
        for (const JobRecord& r : chosen) line += step_name(r);
    }
    tkUserCommand(line, output);
}

void UserJobDefined(Widget, XtPointer closure, XtPointer) {
    // Entries are numbered from 1 and 0 means that there is none, hence the test here and the n -
    // 1 in the array accesses below.
    const int n = user_pulldown_number(closure);
    if (n == 0) return;
    take_selection();
    const char* command = app_data.userJob_command[n - 1];
    cmdUserJobCommand(command ? command : "", app_data.userJob_parameter[n - 1],
                      output_argument(app_data.userJob_output[n - 1]));
}

// Returns 0 for a match, 1 for no match and the regcomp error otherwise, which cmdParseQueryParms
// tells apart. The pattern may match anywhere in the text unless it has anchors. It is compiled
// anew on each call, so filtering a list compiles it once per record.
int regmatch(const char* text, const char* pattern) {
    regex_t re;
    const int rc = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 194, "2539-086 Problem with regular expression, regex.h error no. = %1$ld\n",
                      static_cast<long>(rc));
        return rc;
    }
    const int found = regexec(&re, text, 0, nullptr, 0);
    regfree(&re);
    return found == 0 ? 0 : 1;
}

// Tests a pattern without matching anything: 0 if it compiles, else the error code after a
// message. A pattern that failed to compile must not be given to regfree, but regerror may still
// read it for the wording of the error.
int regcheck(const char* pattern) {
    regex_t re;
    const int rc = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
    if (rc == 0) {
        regfree(&re);
        return 0;
    }
    char msg[256];
    if (regerror(rc, &re, msg, sizeof msg) > 0)
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 195, "2539-087 Problem with regular expression:\n\t%s\n", msg);
    else
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 194, "2539-086 Problem with regular expression, regex.h error no. = %1$ld\n",
                      static_cast<long>(rc));
    return rc;
}

// The counterpart of the job_reset value in JobSelect: 1 restores the job filter, any other value
// the host filter.
void cmdResetSelectionCb(Widget, XtPointer which, XtPointer) {
    if (reinterpret_cast<intptr_t>(which) == 1) JobResetSelect();
    else HostResetSelect();
}
