/*
 * Selects job records from a history file, or from text the scheduling daemon hands over, and
 * either adds them up into tables by user, class, date and other keys or prints each selected job
 * at length. qwsummary drives the read: a record passes job_selected, then goes to a formatter or
 * to account, which files its selected steps under the rows of the enabled sections. Those rows
 * live in one static Summary without a lock, and they keep growing from call to call until
 * reset_summary empties them. display_lists and summary_text turn what has gathered into text
 * through write_summary, so they come after qwsummary and reuse the flags it stored.
 * get_start_date and time_cvt turn typed dates into times, and getDomain stands apart.
 */
#include "acct/Summary.h"

#include "acct/OrderedPipeline.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include "acct/AcctMrg.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"

namespace qwacct {

namespace {

// One row of a section's table.
struct Row {
    // The CPU figures cover every step added here, those that never ran included; the queue and
    // wall figures cover only steps that started.
    int64_t cpu = 0, cpu_min = 0, cpu_max = 0;      // microseconds, user + system
    int64_t queue_sum = 0, wall_sum = 0;            // seconds, over the steps that ran
    int32_t queue_min = 0, queue_max = 0, wall_min = 0, wall_max = 0;
    // steps is the divisor for average CPU and ran the divisor for average wait and run time, so
    // the two must stay separate.
    int32_t jobs = 0, steps = 0, ran = 0;
    // 0 means no job yet, which works because account numbers its jobs from 1.
    uint32_t last_job = 0;                           // the job that last counted here

    void add(uint32_t job, int64_t step_cpu, bool started, int32_t queue, int32_t wall) {
        // The steps of one job arrive together, so the last number is enough to count a job once:
        // job 7 with three steps gives jobs 1 and steps 3. If jobs were interleaved, each change
        // of number would count again.
        if (last_job != job) {
            last_job = job;
            ++jobs;
        }
        cpu += step_cpu;
        // The first step sets both ends; comparing with the initial 0 would hold the minimum at 0.
        cpu_min = steps == 0 ? step_cpu : std::min(cpu_min, step_cpu);
        cpu_max = steps == 0 ? step_cpu : std::max(cpu_max, step_cpu);
        ++steps;
        // A step that never started has no wait or run time, and zeros for it would pull down the
        // minimum and the average.
        if (!started) return;
        queue_sum += queue;
        wall_sum += wall;
        queue_min = ran == 0 ? queue : std::min(queue_min, queue);
        queue_max = ran == 0 ? queue : std::max(queue_max, queue);
        wall_min = ran == 0 ? wall : std::min(wall_min, wall);
        wall_max = ran == 0 ? wall : std::max(wall_max, wall);
        ++ran;
    }
};

// One table's rows: list is filled for the JobID section, rows for the others. flag is the bit in
// section_flags that turns the table on.
struct Section {
    const char* title;
    int flag;
    std::unordered_map<std::string, Row> rows;
    // The job-id section has one row per job: kept in order of arrival.
    std::deque<std::pair<std::string, Row>> list;
    // The row last added to: the next record often has the same key.
    const std::string* last_key = nullptr;
    // Both pointers aim into nodes of rows, which an unordered_map leaves in place when it
    // rehashes. Erasing does invalidate them, so whoever clears rows must also null these.
    Row* last_row = nullptr;
    Row& row(const std::string& key) {
        if (last_key && *last_key == key) return *last_row;
        auto it = rows.try_emplace(key).first;
        last_key = &it->first;
        last_row = &it->second;
        return *last_row;
    }
};

struct Summary {
    // account reaches these by fixed position (0 is User, 8 JobID, 10 Allocated), so inserting or
    // reordering an entry means changing the indexes there too.
    Section sections[kSectionCount] = {
        {"User", SECTION_USER, {}, {}},          {"Group", SECTION_GROUP, {}, {}},
        {"Class", SECTION_CLASS, {}, {}},        {"Account", SECTION_ACCOUNT, {}, {}},
        {"Unix Group", SECTION_UNIXGROUP, {}, {}}, {"Day", SECTION_DAY, {}, {}},
        {"Week", SECTION_WEEK, {}, {}},          {"Month", SECTION_MONTH, {}, {}},
        {"JobID", SECTION_JOBID, {}, {}},        {"JobName", SECTION_JOBNAME, {}, {}},
        {"Allocated", SECTION_ALLOCATED, {}, {}},
    };
    // Takes each selected step once, whichever sections are enabled, and is printed as the last
    // line of every table.
    Row total;
    // Also counts jobs that turn out to have no selected step; gaps do no harm, since Row::add
    // only looks for a change of number.
    uint32_t jobs_seen = 0;
    int report_flags = REPORT_RESOURCE;
    int section_flags = SECTION_USER | SECTION_GROUP | SECTION_CLASS | SECTION_ACCOUNT;
};

Summary& summary() {
    static Summary s;
    return s;
}

// Day, week and month names of a time, local; the last day asked is kept.
struct DateNames {
    // No real day yields -1, so the first call always fills the names.
    int64_t day_key = -1;
    std::string day, week, month;
    void of(int32_t t) {
        const time_t tt = t;
        struct tm tm;
        localtime_r(&tt, &tm);
        // tm_yday is at most 365, so 400 per year keeps the days of different years apart:
        // 2026-01-01 gives 126 * 400 + 0 = 50400.
        const int64_t key = (static_cast<int64_t>(tm.tm_year) * 400 + tm.tm_yday);
        if (key == day_key) return;
        day_key = key;
        char b[64];
        std::snprintf(b, sizeof b, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        day = b;
        std::snprintf(b, sizeof b, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
        month = b;
        // The week by its Sunday.
        struct tm w = tm;
        // The day may drop to zero or below, and mktime carries it into the month before: Thursday
        // 2026-01-01 gives 1 - 4 = -3, which becomes Sunday 2025-12-28.
        w.tm_mday -= tm.tm_wday;
        // Noon, with the daylight saving flag left to mktime, keeps a clock change during the week
        // from moving the result into a neighbouring day; from midnight, one hour back would be
        // Saturday.
        w.tm_hour = 12;
        w.tm_isdst = -1;
        const time_t sunday = mktime(&w);
        struct tm ws;
        localtime_r(&sunday, &ws);
        std::snprintf(b, sizeof b, "%04d-%02d-%02d", ws.tm_year + 1900, ws.tm_mon + 1, ws.tm_mday);
        week = b;
    }
};

// Returns a reference to the argument itself or to the static text, so the argument has to outlive
// the use of the result.
const std::string& or_none(const std::string& s) {
    static const std::string none = "(none)";
    return s.empty() ? none : s;
}

std::string clock_text(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // "hh:mm:ss", with "<days>+" before it from a day on.
    std::string out;
    if (seconds >= 86400) out = std::to_string(seconds / 86400) + "+";
    const int64_t h = seconds % 86400 / 3600, m = seconds % 3600 / 60, sec = seconds % 60;
    // The remainders keep hours below 24 and minutes and seconds below 60, so two digits always
    // do. 90061 seconds is one day and 3661 seconds, giving "1+01:01:01".
    const char b[8] = {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':',
                       static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10), ':',
                       static_cast<char>('0' + sec / 10), static_cast<char>('0' + sec % 10)};
    out.append(b, 8);
    return out;
}

// Numeric form is seconds with six decimals, cut from nothing; the other form is a clock time
// rounded to the second.
std::string cpu_text(int64_t us, bool numeric) {
    if (numeric) {
        if (us < 0) us = 0;
        char b[48];
        auto r = std::to_chars(b, b + 24, us / 1000000);
        *r.ptr++ = '.';
        int64_t frac = us % 1000000;
        // Filled from the right so that leading zeros of the fraction survive: 1050000
        // microseconds gives "1.050000", not "1.5".
        for (int i = 5; i >= 0; --i) {
            r.ptr[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        return std::string(b, static_cast<std::size_t>(r.ptr + 6 - b));
    }
    // Adding half a second rounds to the nearest: 1499999 microseconds shows as 1 second, 1500000
    // as 2.
    return clock_text((us + 500000) / 1000000);
}

std::string secs_text(int64_t s, bool numeric) { return numeric ? std::to_string(s) : clock_text(s); }

// Whether a job's host.jobid names this job: the same, or with the host's
// domain left out.
bool job_matches(const std::string& id, const char* want) {
    if (id == want) return true;
    // The job number follows the last dot, since the host part may hold dots of its own.
    const std::size_t dot = id.rfind('.');
    const char* wdot = std::strrchr(want, '.');
    if (dot == std::string::npos || !wdot) return false;
    if (id.compare(dot, std::string::npos, wdot) != 0) return false;
    const std::string host = id.substr(0, dot), whost(want, static_cast<std::size_t>(wdot - want));
    // The host given must end just where a dot follows in the record's host: "n1.7" names
    // "n1.dom.7", but "n.7" does not, because "1" follows the "n". It works one way only; a longer
    // host given for a short one in the record does not match.
    return host.compare(0, whost.size(), whost) == 0 && host.size() > whost.size() && host[whost.size()] == '.';
}

bool host_matches(const std::string& machine, const char* name, const char* full) {
    if (name && machine == name) return true;
    if (full && machine == full) return true;
    // A short name given for a machine kept by its full name.
    if (name && machine.compare(0, std::strlen(name), name) == 0 && machine.size() > std::strlen(name) &&
        machine[std::strlen(name)] == '.')
        return true;
    // The dot test above keeps "n1" from matching "n12.dom".
    return false;
}

// What the caller asked for. A null pointer means no condition on that field; the texts stay the
// caller's and must last as long as the read.
struct Selection {
    const char *group, *unixgroup, *user, *job_class, *allocated, *allocated_full, *job;
    // Earliest and latest queue time, then earliest and latest end time, in seconds since the
    // epoch. Both ends are included, and 0 leaves that side open.
    int limits[4];
};

bool job_selected(const JobHistory& j, const Selection& s) {
    // Reservations share the history file with jobs but are not counted or listed here.
    if (j.kind != JobHistory::JOB) return false;
    if (s.user && j.owner != s.user) return false;
    if (s.unixgroup && j.unix_group != s.unixgroup) return false;
    if (s.job && !job_matches(j.id, s.job)) return false;
    if (s.limits[0] && j.queued < s.limits[0]) return false;
    if (s.limits[1] && j.queued > s.limits[1]) return false;
    if (s.limits[2] && j.ended < s.limits[2]) return false;
    if (s.limits[3] && j.ended > s.limits[3]) return false;
    return true;
}

// Group, class and machine belong to the step, so a job can be counted with only some of its
// steps.
bool step_selected(const StepHistory& st, const Selection& s) {
    if (s.group && st.group != s.group) return false;
    if (s.job_class && st.job_class != s.job_class) return false;
    if (s.allocated || s.allocated_full) {
        bool on = false;
        // A single matching machine is enough, under either form of the name.
        for (const StepMachine& m : st.machines) on = on || host_matches(m.name, s.allocated, s.allocated_full);
        if (!on) return false;
    }
    return true;
}

// Counts the job's selected steps; false when none was.
bool account(const JobHistory& j, const Selection& sel, DateNames& dates) {
    Summary& sum = summary();
    // A fresh number for each job, even one with nothing selected, is what lets the rows tell jobs
    // apart.
    const uint32_t seq = ++sum.jobs_seen;
    const int flags = sum.section_flags;
    Section* sec = sum.sections;
    Row* jobid_row = nullptr;
    if (flags & SECTION_JOBID) {
        // The row is added before it is known whether a step will be selected, and taken back
        // below if none was. The pointer holds meanwhile, as nothing else is added to this deque
        // during the job.
        sec[8].list.emplace_back(j.id, Row());
        jobid_row = &sec[8].list.back().second;
    }
    for (const StepHistory& st : j.steps) {
        if (!step_selected(st, sel)) continue;
        const int64_t cpu = st.utime() + st.stime();
        const bool started = st.start > 0;
        // Without a start or a queue time the wait counts as 0, and a start before the queue time
        // is raised to 0 rather than counted as negative.
        const int32_t queue = started && j.queued > 0 ? std::max(0, st.start - j.queued) : 0;
        const int32_t wall = started && st.end >= st.start ? st.end - st.start : 0;
        // The index must be that of the section in Summary; a section that is not enabled costs no
        // lookup.
        auto add = [&](int i, const std::string& key) {
            if (flags & sec[i].flag) sec[i].row(key).add(seq, cpu, started, queue, wall);
        };
        sum.total.add(seq, cpu, started, queue, wall);
        add(0, or_none(j.owner));
        add(1, or_none(st.group));
        add(2, or_none(st.job_class));
        add(3, or_none(st.account));
        add(4, or_none(j.unix_group));
        if (flags & (SECTION_DAY | SECTION_WEEK | SECTION_MONTH)) {
            // A step is dated by its own end, or by the job's when it has none, so the steps of
            // one job can fall on different days.
            dates.of(st.end > 0 ? st.end : j.ended);
            add(5, dates.day);
            add(6, dates.week);
            add(7, dates.month);
        }
        if (jobid_row) jobid_row->add(seq, cpu, started, queue, wall);
        add(9, or_none(j.job_name));
        // Each machine's row gets only the CPU used there, but the full wait and run time. A step
        // on three machines counts as a step in three rows, so these rows can add up to more than
        // TOTAL.
        if (flags & SECTION_ALLOCATED)
            for (const StepMachine& m : st.machines)
                sec[10].row(m.name).add(seq, m.utime + m.stime, started, queue, wall);
    }
    if (jobid_row && jobid_row->steps == 0) sec[8].list.pop_back();
    // total takes every selected step, so its last job is this one exactly when at least one step
    // was selected.
    return sum.total.last_job == seq;
}

void put(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put(std::string& out, const char* fmt, ...) {
    char b[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the text would have had, so it is limited to what the buffer
    // holds: one call adds at most 1023 bytes.
    if (n > 0) out.append(b, static_cast<std::size_t>(std::min<int>(n, sizeof b - 1)));
}

// Where the tables go: a text that is handed on to the sink (when there is
// one) each time it holds a megabyte, so that a table of a million rows is
// never whole in memory.
struct Out {
    std::string text;
    FILE* sink = nullptr;
    // Without a sink nothing is written and text goes on growing, which is how summary_text gets
    // the whole output.
    void flush() {
        if (sink && !text.empty()) {
            std::fwrite(text.data(), 1, text.size(), sink);
            text.clear();
        }
    }
    void line_done() {
        // Called after each piece of a table, so text can pass the megabyte by up to one piece
        // before it is written.
        if (sink && text.size() >= (1u << 20)) flush();
    }
};

void pad_left(std::string& out, const char* p, std::size_t n, std::size_t width) {
    // A text wider than its column is added whole; the line grows, but no digit is lost.
    if (n < width) out.append(width - n, ' ');
    out.append(p, n);
}

void put_int(std::string& out, long long v, std::size_t width) {
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, v);
    pad_left(out, b, static_cast<std::size_t>(r.ptr - b), width);
}

// A name cut to the column, its cut marked with "-".
std::string column(const std::string& name, std::size_t width) {
    if (name.size() <= width) return name;
    // The mark takes the last place, so the result is exactly width long: "abcdefgh" at width 5
    // becomes "abcd-".
    return name.substr(0, width - 1) + "-";
}

using SortedRows = std::vector<const std::pair<const std::string, Row>*>;
using ListedRows = std::vector<const std::pair<std::string, Row>*>;

// A section's rows as its tables list them: its keys sorted, then the rows
// kept in order of arrival, and the name column's width.
struct SectionRows {
    // This and the row pointers below refer into the Summary, so no record may be added and no
    // reset made while they are in use.
    const Section* sec = nullptr;
    SortedRows rows;
    ListedRows list;
    // The length of "TOTAL", so that the last line is not cut however short the names are.
    std::size_t width = 5;
    std::size_t size() const { return rows.size() + list.size(); }
    // One index runs over both containers: with 3 sorted rows, index 3 is the first listed one.
    const std::string& name(std::size_t i) const { return i < rows.size() ? rows[i]->first : list[i - rows.size()]->first; }
    const Row& row(std::size_t i) const { return i < rows.size() ? rows[i]->second : list[i - rows.size()]->second; }
};

// The column widths here must agree with those table_line pads to, or headings and figures drift
// apart.
void table_header(std::string& t, const Section& s, std::size_t width, int report) {
    const int w = static_cast<int>(width);
    const char* what = report == REPORT_RESOURCE          ? "Resource Use"
                       : report == REPORT_AVG_THROUGHPUT  ? "Average Throughput"
                       : report == REPORT_MAX_THROUGHPUT  ? "Maximum Throughput"
                                                          : "Minimum Throughput";
    put(t, "\n%s by %s\n", what, s.title);
    if (report == REPORT_RESOURCE)
        put(t, "%-*s %8s %8s %16s\n", w, "Name", "Jobs", "Steps", "Job Cpu");
    else
        put(t, "%-*s %8s %8s %14s %14s %16s\n", w, "Name", "Jobs", "Steps", "Queued", "Run Time", "Job Cpu");
}

void table_line(std::string& t, const std::string& name, const Row& r, std::size_t width, int report, bool numeric) {
    if (name.size() <= width) {
        t += name;
        t.append(width - name.size(), ' ');
    } else {
        t += column(name, width);
    }
    t += ' ';
    put_int(t, r.jobs, 8);
    t += ' ';
    put_int(t, r.steps, 8);
    t += ' ';
    if (report == REPORT_RESOURCE) {
        const std::string c = cpu_text(r.cpu, numeric);
        pad_left(t, c.data(), c.size(), 16);
        t += '\n';
        return;
    }
    int64_t q = 0, wall = 0, c = 0;
    if (report == REPORT_AVG_THROUGHPUT) {
        // Wait and run time are averaged over the steps that ran, CPU over all steps. With 3 steps
        // of which 2 ran, a queue_sum of 100 gives 50, while cpu is divided by 3. The tests avoid
        // dividing by zero, and fractions are dropped.
        q = r.ran ? r.queue_sum / r.ran : 0;
        wall = r.ran ? r.wall_sum / r.ran : 0;
        c = r.steps ? r.cpu / r.steps : 0;
    } else if (report == REPORT_MAX_THROUGHPUT) {
        q = r.queue_max;
        wall = r.wall_max;
        c = r.cpu_max;
    } else {
        q = r.queue_min;
        wall = r.wall_min;
        c = r.cpu_min;
    }
    const std::string qs = secs_text(q, numeric), ws = secs_text(wall, numeric), cs = cpu_text(c, numeric);
    pad_left(t, qs.data(), qs.size(), 14);
    t += ' ';
    pad_left(t, ws.data(), ws.size(), 14);
    t += ' ';
    pad_left(t, cs.data(), cs.size(), 16);
    t += '\n';
}

std::string local_history_path() {
    // Uses the process object that exists already and creates one only when there is none.
    ApiProcess* p = ApiProcess::theApiProcess ? ApiProcess::theApiProcess : ApiProcess::create(1);
    QwCluster* c = p ? p->config() : nullptr;
    // An empty path tells qwsummary that no history file is configured, and it reports that
    // itself.
    if (!c || c->spool_dir.empty()) return std::string();
    return std::string(c->spool_dir.chars()) + "/history";
}

}  // namespace

void reset_summary() {
    Summary& s = summary();
    for (Section& sec : s.sections) {
        sec.rows.clear();
        sec.list.clear();
        // Clearing rows destroyed the nodes these pointed to; left set, the next lookup would read
        // freed memory.
        sec.last_key = nullptr;
        sec.last_row = nullptr;
    }
    s.total = Row();
    // Numbering can restart at 1 only because the rows that remembered old numbers are gone too.
    // The report and section flags stay as they were.
    s.jobs_seen = 0;
}

namespace {

// A run of one table's lines: its header first, its TOTAL line last.
struct TablePiece {
    const SectionRows* rows = nullptr;
    int report = 0;
    // Rows from up to but not including to. Both are 0 for a section without rows, which still
    // gets its header and TOTAL line.
    std::size_t from = 0, to = 0;
    bool header = false, total = false;
    std::string text;
};

void write_summary(Out& out) {
    const Summary& s = summary();
    if (s.total.steps == 0) {
        out.text += "No job records were selected.\n";
        return;
    }
    const bool numeric = (s.report_flags & REPORT_NUMERIC) != 0;
    static const int reports[] = {REPORT_RESOURCE, REPORT_AVG_THROUGHPUT, REPORT_MAX_THROUGHPUT,
                                  REPORT_MIN_THROUGHPUT};
    std::vector<SectionRows> sections;
    for (const Section& sec : s.sections) {
        if (!(s.section_flags & sec.flag)) continue;
        SectionRows r;
        r.sec = &sec;
        r.rows.reserve(sec.rows.size());
        for (const auto& row : sec.rows) r.rows.push_back(&row);
        // The map has no order of its own; sorting pointers leaves the rows in place and copies
        // none. The JobID rows are not sorted.
        std::sort(r.rows.begin(), r.rows.end(), [](auto* a, auto* b) { return a->first < b->first; });
        r.list.reserve(sec.list.size());
        for (const auto& row : sec.list) r.list.push_back(&row);
        for (auto* row : r.rows) r.width = std::max(r.width, row->first.size());
        for (auto* row : r.list) r.width = std::max(r.width, row->first.size());
        // Longer names are cut by column, so one long name cannot widen the table past 40.
        r.width = std::min<std::size_t>(r.width, 40);
        // The pieces will point into this vector, so it has to be complete before the pipeline
        // starts.
        sections.push_back(std::move(r));
    }
    // The tables are cut into runs of lines that a few threads format while
    // this one writes them out in order; a table of a million rows is never
    // whole in memory.
    constexpr std::size_t kLines = 16384;
    // Where the next piece begins. Only the produce step, which runs in this thread, touches
    // these, so they need no lock.
    std::size_t at_section = 0, at_report = 0, at_line = 0;
    bool table_open = false;
    // May be 0 when the number is not known, which then counts as a single core. One core is left
    // to this thread, which cuts and writes the pieces.
    const unsigned cores = std::thread::hardware_concurrency();
    std::size_t lines = 0;
    for (const SectionRows& r : sections) lines += r.size();
    run_ordered<TablePiece>(
        lines < 4 * kLines || cores < 2 ? 1u : std::min(4u, cores - 1),
        [&](TablePiece& p) {
            // The next table that is asked for.
            while (at_section < sections.size() &&
                   (at_report == 4 || !(s.report_flags & reports[at_report]))) {
                if (at_report == 4) {
                    at_report = 0;
                    ++at_section;
                } else {
                    ++at_report;
                }
            }
            if (at_section == sections.size()) return false;
            const SectionRows& r = sections[at_section];
            p.rows = &r;
            p.report = reports[at_report];
            // A slot is reused from piece to piece, so each of its fields has to be set anew here.
            p.header = !table_open;
            p.from = at_line;
            p.to = std::min(r.size(), at_line + kLines);
            // 40000 rows make pieces 0 to 16384, 16384 to 32768 and 32768 to 40000, and only the
            // last has the TOTAL line. A table of exactly 16384 rows is a single piece with both
            // header and TOTAL.
            p.total = p.to == r.size();
            table_open = true;
            at_line = p.to;
            if (p.total) {
                table_open = false;
                at_line = 0;
                // The section stays the same until its four reports are through; the loop above
                // then moves to the next section.
                ++at_report;
            }
            return true;
        },
        [&](TablePiece& p) {
            // Clearing keeps the memory of the last piece, so a reused slot seldom allocates.
            // Workers only read the rows, which is why they need no lock for them.
            p.text.clear();
            const SectionRows& r = *p.rows;
            if (p.header) table_header(p.text, *r.sec, r.width, p.report);
            for (std::size_t i = p.from; i < p.to; ++i) table_line(p.text, r.name(i), r.row(i), r.width, p.report, numeric);
            if (p.total) table_line(p.text, "TOTAL", s.total, r.width, p.report, numeric);
        },
        [&](TablePiece& p) {
            out.text += p.text;
            out.line_done();
        });
}

}  // namespace

// Holds the whole output in memory, unlike display_lists.
std::string summary_text() {
    Out out;
    write_summary(out);
    return out.text;
}

void format_job_long(const JobHistory& j, int extended) {
    std::string out;
    put(out, "==================== Job %s ====================\n", j.id.c_str());
    put(out, "%16s: %s\n", "Job Id", j.id.c_str());
    put(out, "%16s: %s\n", "Job Name", j.job_name.c_str());
    put(out, "%16s: %s (uid %u)\n", "Owner", j.owner.c_str(), j.uid);
    put(out, "%16s: %s\n", "Unix Group", j.unix_group.c_str());
    put(out, "%16s: %s\n", "Submitting Host", j.submit_host.c_str());
    put(out, "%16s: %s\n", "Queued", history_time(j.queued).c_str());
    put(out, "%16s: %s\n", "Ended", history_time(j.ended).c_str());
    put(out, "%16s: %s\n", "State", j.state.c_str());
    put(out, "%16s: %s user, %s system\n", "Job Cpu", cpu_text(j.utime, true).c_str(), cpu_text(j.stime, true).c_str());
    if (extended & EXTENDED_MACHINES) {
        // The events go on one line, separated by blanks, with "-" when there are none.
        std::string ev;
        for (const std::string& e : j.events) ev += (ev.empty() ? "" : " ") + e;
        put(out, "%16s: %s\n", "Events", ev.empty() ? "-" : ev.c_str());
    }
    for (std::size_t i = 0; i < j.steps.size(); ++i) {
        const StepHistory& s = j.steps[i];
        put(out, "  ---- Step %s.%zu (%s) ----\n", j.id.c_str(), i, s.name.c_str());
        put(out, "%16s: %s\n", "Class", s.job_class.c_str());
        put(out, "%16s: %s\n", "Group", s.group.c_str());
        put(out, "%16s: %s\n", "Account", s.account.c_str());
        put(out, "%16s: %s\n", "State", s.state.c_str());
        if (s.how == EndHow::REMOVED && !s.removed_by.empty())
            put(out, "%16s: removed by %s\n", "Ended How", s.removed_by.c_str());
        else
            put(out, "%16s: %s\n", "Ended How", end_how_name(s.how));
        if (!s.reason.empty()) {
            // A reason of several lines (one per machine) keeps its lines
            // under each other.
            std::string text;
            // The 18 blanks are the label's 16 places and the ": " after it, so a further line
            // starts under the first.
            for (char c : s.reason) {
                text += c;
                if (c == '\n') text += std::string(18, ' ');
            }
            put(out, "%16s: %s\n", "Reason", text.c_str());
        }
        put(out, "%16s: %s\n", "Exit Status", s.status_text().c_str());
        put(out, "%16s: %d\n", "Dispatches", s.dispatches);
        put(out, "%16s: %s\n", "Started", history_time(s.start).c_str());
        put(out, "%16s: %s\n", "Completed", history_time(s.end).c_str());
        put(out, "%16s: %s user, %s system\n", "Step Cpu", cpu_text(s.utime(), true).c_str(),
            cpu_text(s.stime(), true).c_str());
        if (extended & EXTENDED_MACHINES)
            for (const StepMachine& m : s.machines)
                put(out, "%16s: %s (%s user, %s system)\n", "Machine", m.name.c_str(), cpu_text(m.utime, true).c_str(),
                    cpu_text(m.stime, true).c_str());
        else if (!s.machines.empty())
            put(out, "%16s: %s%s\n", "Machines", s.machines.front().name.c_str(), s.machines.size() > 1 ? " ..." : "");
    }
    // The job is written with one call once its text is complete, steps included.
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace qwacct

// Returns how many jobs were selected, or -1 after a message on stderr. It does not empty the
// Summary, so calls for several files add up until reset_summary. With long_form each selected job
// is printed and nothing goes into the tables.
int qwsummary(const char* file, qwacct::JobFormat format, int extended, const char* group, const char* unixgroup,
              const char* user, const char* job_class, const char* allocated, const char* allocated_full,
              const char* job, int report_flags, int section_flags, const int* date_limits, int interface,
              int long_form, const char* program) {
    using namespace qwacct;
    // Checked before anything else is used, so a refused caller leaves the Summary and its flags
    // unchanged.
    if (interface != kSummaryInterface) {
        std::fprintf(stderr, "%s: the accounting summary does not serve interface %d (it serves %d).\n", program,
                     interface, kSummaryInterface);
        return -1;
    }
    // Null and an empty name both mean the local history.
    std::string path = file ? file : "";
    // The local history is the scheduling daemon's, in a spool only it
    // reads: a user who may not read it gets the records of their own jobs
    // from the daemon.
    bool own_records = false;
    std::string own_text;
    if (path.empty()) {
        path = local_history_path();
        if (path.empty()) {
            std::fprintf(stderr, "%s: no configuration names the local history file (SPOOL).\n", program);
            return -1;
        }
        // Only a refusal of permission leads to the daemon; a file that is missing, for one, goes
        // on to read_history_file, which gives the error.
        if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) {
            std::string reason;
            if (!fetch_own_history(own_text, reason)) {
                std::fprintf(stderr, "%s: %s may not be read, and %s.\n", program, path.c_str(), reason.c_str());
                return -1;
            }
            own_records = true;
        }
    }
    Summary& sum = summary();
    // Kept in the Summary because account and write_summary read them from there, the latter after
    // this call has returned.
    sum.report_flags = report_flags;
    sum.section_flags = section_flags;
    Selection sel{group, unixgroup, user, job_class, allocated, allocated_full, job, {0, 0, 0, 0}};
    if (date_limits)
        for (int i = 0; i < 4; ++i) sel.limits[i] = date_limits[i];
    DateNames dates;
    int selected = 0;
    HistoryScan scan;
    std::string error;
    const std::function<void(const JobHistory&)> each = [&](const JobHistory& j) {
            if (!job_selected(j, sel)) return;
            if (long_form) {
                bool any = false;
                for (const StepHistory& s : j.steps) any = any || step_selected(s, sel);
                // A job with no matching step is dropped only if a condition on steps was given;
                // otherwise a job without steps is still shown. Once shown, the job goes to the
                // formatter whole, with the steps that did not match.
                if (!any && (group || job_class || allocated || allocated_full)) return;
                ++selected;
                (format ? format : format_job_long)(j, extended);
                return;
            }
            // Here a job without a selected step does not count, even when no condition was given.
            if (account(j, sel, dates)) ++selected;
        };
    bool ok = true;
    if (own_records)
        read_history_text(own_text.data(), own_text.size(), each, scan);
    else
        ok = read_history_file(path, each, scan, error);
    // A file refused as a whole is told by its reason alone.
    if (ok && scan.damaged > 0)
        std::fprintf(stderr, "%s: %s: %ld damaged record(s) skipped.\n", program, path.c_str(), scan.damaged);
    if (ok && scan.other_version > 0)
        std::fprintf(stderr, "%s: %s: %ld record(s) of another version skipped.\n", program, path.c_str(),
                     scan.other_version);
    if (!ok) {
        std::fprintf(stderr, "%s: %s.\n", program, error.c_str());
        return -1;
    }
    return selected;
}

void display_lists() {
    qwacct::Out out;
    out.sink = stdout;
    qwacct::write_summary(out);
    // Writes what is left below the megabyte at which line_done flushes; a short summary is
    // written only here.
    out.flush();
    std::fflush(stdout);
}

// Turns a typed date into the 14 digits YYYYMMDDhhmmss that time_cvt reads. On success the caller
// owns *out and releases it with free; on failure it is null and the result is -1.
int get_start_date(const char* word, const char* buffer, const char* what, char** out, const char* program) {
    *out = nullptr;
    int m = 0, d = 0, y = 0;
    char extra = 0;
    // The %c catches anything after the year: "1/2/2026x" converts four fields instead of three
    // and is refused.
    const bool parsed = word && std::sscanf(word, "%2d/%2d/%4d%c", &m, &d, &y, &extra) == 3;
    const char* slash = word ? std::strrchr(word, '/') : nullptr;
    // Counted from the text, as the number alone cannot tell "26" from "0026". A year of one or
    // three digits is refused.
    const std::size_t year_digits = slash ? std::strlen(slash + 1) : 0;
    if (!parsed || (year_digits != 2 && year_digits != 4) || m < 1 || m > 12 || d < 1 || d > 31) {
        std::fprintf(stderr, "%s: \"%s\" is not a %s of the form MM/DD/YYYY or MM/DD/YY.\n", program,
                     word ? word : "", what);
        return -1;
    }
    // Two-digit years: 69 to 99 are 1969 to 1999, the rest this century.
    if (year_digits == 2) y += y >= 69 ? 1900 : 2000;
    const std::size_t blen = buffer ? std::strlen(buffer) : 0;
    // The last six characters of buffer are taken as the time of day, and a shorter or null buffer
    // means midnight. "1/2/26" with no buffer gives "20260102000000".
    const char* tod = blen >= 6 ? buffer + blen - 6 : "000000";
    char b[32];
    std::snprintf(b, sizeof b, "%04d%02d%02d%.6s", y, m, d, tod);
    *out = strdup(b);
    return *out ? 0 : -1;
}

// Reads the 14 digits as local time and gives seconds since the epoch, or -1 when they are no
// valid date.
long time_cvt(const char* buffer, const char* /*what*/, const char* /*program*/) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!buffer || std::strlen(buffer) != 14 ||
        std::sscanf(buffer, "%4d%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi, &s) != 6)
        return -1;
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime find out whether daylight saving time applied at that moment.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    // A day past the month's end moves on: not a date.
    if (t == static_cast<time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1 || tm.tm_year != y - 1900) return -1;
    // Keeps the result within the 32 bits that the times in the history records have.
    if (t < 0 || t > 0x7fffffff) return -1;
    return static_cast<long>(t);
}

// Writes the host's domain without its leading dot, cut to fit the buffer. An empty buffer with a
// result of 0 means that no domain was found; -1 is for a useless buffer or a failing gethostname.
int getDomain(char* buffer, int length) {
    if (!buffer || length <= 0) return -1;
    buffer[0] = 0;
    // Zeroed, and one byte is held back below, so the name ends in a zero even when gethostname
    // cuts it.
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0) return -1;
    const char* dot = std::strchr(host, '.');
    // A host name without a dot says nothing of its domain, so the resolver is asked for the
    // canonical name. Its failure is not an error and leaves the buffer empty.
    if (!dot) {
        struct addrinfo hints{}, *res = nullptr;
        hints.ai_flags = AI_CANONNAME;
        if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            if (res->ai_canonname) {
                const char* cdot = std::strchr(res->ai_canonname, '.');
                if (cdot) std::snprintf(buffer, static_cast<std::size_t>(length), "%s", cdot + 1);
            }
            ::freeaddrinfo(res);
        }
        return 0;
    }
    // Everything after the first dot is the domain: "n1.a.b" gives "a.b".
    std::snprintf(buffer, static_cast<std::size_t>(length), "%s", dot + 1);
    return 0;
}
