// The listings of qwq other than the long one: the texts of a step's state
// and identifier, the standard, -x and torus layouts, the custom listings
// of -f and -r, the footer that counts the listed steps by state, and the
// job command file of -d.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Step.h"
#include "model/Step.h"
#include "queue.h"
#include "vx/VxRecords.h"

namespace qwq {

// ---- texts ----

DISPLAY_RECORD dispRecs[55];

void no_job_status() { dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

void receive_failed(const char* daemon, const char* host) {
    dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, daemon, host);
}

void remote_receive_failed(QwQueryJobs* query, const std::string& cluster) {
    if (!query->remoteReason().empty()) dprintfx(3, "%s: %s\n", MyName, query->remoteReason().c_str());
    dprintfx(0x83, 15, 154, "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
             MyName, "Qwrt_negotiator", cluster.c_str());
}

const char* GetStepStatus(int state, int flags, bool long_text, int* active, int* idle,
                          const std::string& preempt_text) {
    static char buf[64];
    *active = state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING;
    *idle = state == Step::IDLE || state == Step::UNEXPANDED;
    auto set = [&](const char* s, const char* l) {
        const char* text = long_text ? l : s;
        const std::size_t n = std::min(std::strlen(text), sizeof buf - 1);
        std::memcpy(buf, text, n);
        buf[n] = '\0';
        return buf;
    };
    auto hold_rule = [&](const char* s, const char* l) {
        const bool user = flags & 0x4, system = flags & 0x8, move = flags & 0x8000000;
        if (user && (system || move)) return set("HS", move ? "User & System Hold (Move Job)" : "User & System Hold");
        if (user) return set("H", "User Hold");
        if (system || move) return set("S", move ? "System Hold (MoveJob)" : "System Hold");
        return set(s, l);
    };
    switch (state) {
        case Step::IDLE:
        case Step::UNEXPANDED: return hold_rule("I", "Idle");
        case Step::PENDING: return set("P", "Pending");
        case Step::STARTING: return set("ST", "Starting");
        case Step::RUNNING: return (flags & 0x800000) ? set("CK", "Checkpointing") : set("R", "Running");
        case Step::COMPLETE_PENDING: return set("CP", "Complete Pending");
        case Step::REJECT_PENDING: return set("XP", "Reject Pending");
        case Step::REMOVE_PENDING: return set("RP", "Remove Pending");
        case Step::VACATE_PENDING: return set("VP", "Vacate Pending");
        case Step::COMPLETED: return set("C", "Completed");
        case Step::REJECTED: return set("X", "Rejected");
        case Step::REMOVED: return set("RM", "Removed");
        case Step::VACATED: return set("V", "Vacated");
        case Step::CANCELED: return set("CA", "Canceled");
        case Step::NOTRUN: return set("NR", "Not Run");
        case Step::TERMINATED: return set("TX", "Terminated");
        case Step::SUBMISSION_ERR: return set("SX", "Submission Error");
        case Step::HOLD: return hold_rule("H", "User Hold");
        case Step::DEFERRED: return set("D", "Deferred");
        case Step::NOTQUEUED: return set("NQ", "Not Queued");
        case Step::PREEMPTED:
            if (preempt_text.empty()) return set("E", "Preempted (user-initiated)");
            std::snprintf(buf, sizeof buf, "%s", long_text ? ("Preempted (system-initiated-" + preempt_text + ")").c_str() : "E");
            return buf;
        case Step::PREEMPT_PENDING: return set("EP", preempt_text.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)");
        case Step::RESUME_PENDING: return set("MP", "Resume Pending");
        default: return set("?", "Unknown");
    }
}

std::string trim_domain(const std::string& host) {
    const auto dot = host.find('.');
    return dot == std::string::npos ? host : host.substr(0, dot);
}

namespace {

const char* CreateIdString(QwqStep* step, int width, int host_width, int number_width) {
    static char buf[1024];
    // The common row: "host.job.step" fits its column as it stands.
    {
        const std::size_t dot = step->host.find('.');
        const std::size_t hl = dot == std::string::npos ? step->host.size() : dot;
        char number[32];
        const std::to_chars_result job = std::to_chars(number, number + 12, step->job_no);
        std::to_chars_result no{number, std::errc::value_too_large};
        if (job.ec == std::errc()) {
            *job.ptr = '.';
            no = std::to_chars(job.ptr + 1, number + sizeof number, step->step_no);
        }
        const std::size_t nl = static_cast<std::size_t>(no.ptr - number);
        if (no.ec == std::errc() && (W_option || static_cast<long>(hl + nl + 1) <= width) &&
            hl + nl + 2 <= sizeof buf) {
            std::memcpy(buf, step->host.data(), hl);
            buf[hl] = '.';
            std::memcpy(buf + hl + 1, number, nl);
            buf[hl + 1 + nl] = '\0';
            return buf;
        }
    }
    std::string host = trim_domain(step->host);
    std::string number = std::to_string(step->job_no) + "." + std::to_string(step->step_no);
    const int hl = static_cast<int>(host.size()), nl = static_cast<int>(number.size());
    if (!W_option && hl + nl + 1 > width) {
        if (hl > host_width && nl > number_width) {
            host = host.substr(0, host_width - 1) + "-";
            number = number.substr(0, number_width - 1) + "-";
        } else if (nl > number_width) {
            number = number.substr(0, std::max(0, width - hl - 2)) + "-";
        } else {
            host = host.substr(0, std::max(0, width - nl - 2)) + "-";
        }
    }
    // "host.number", cut to the buffer.
    const std::size_t hn = std::min(host.size(), sizeof buf - 1);
    std::memcpy(buf, host.data(), hn);
    std::size_t at = hn;
    if (at < sizeof buf - 1) buf[at++] = '.';
    const std::size_t nn = std::min(number.size(), sizeof buf - 1 - at);
    std::memcpy(buf + at, number.data(), nn);
    buf[at + nn] = '\0';
    return buf;
}

const std::string& submitted_text(long when) {
    // The steps of a job share its queue date, and the text names only the
    // minute: every time in a minute whose first and last seconds were seen
    // to fall in the same local minute (no change of the zone's offset
    // within it) reads as the minute's first did.  The minutes seen last
    // are kept, one place each by their number: an answer's jobs come in
    // the order of their names, their dates back and forth over the
    // minutes they were submitted in.
    struct Minute {
        long first = 1, end = 0;  // [first, end): the times that read as text
        std::string text;
    };
    static Minute minutes[64];
    static long last_when = -1;
    static const std::string* last_text = nullptr;
    if (last_text && when == last_when) return *last_text;
    const long number = when >= 0 ? when / 60 : (when + 1) / 60 - 1;
    Minute& m = minutes[static_cast<unsigned long>(number) % 64];
    last_when = when;
    if (when >= m.first && when < m.end) return *(last_text = &m.text);
    const time_t t = when;
    tm lt{};
    localtime_r(&t, &lt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
    m.text = buf;
    m.first = 1;
    m.end = 0;
    if (lt.tm_sec >= 0 && lt.tm_sec <= 59) {
        const time_t first = t - lt.tm_sec, last = first + 59;
        tm a{}, b{};
        if (localtime_r(&first, &a) && localtime_r(&last, &b) && a.tm_sec == 0 && b.tm_sec == 59 &&
            a.tm_min == lt.tm_min && b.tm_min == lt.tm_min && a.tm_hour == lt.tm_hour && b.tm_hour == lt.tm_hour &&
            a.tm_mday == lt.tm_mday && b.tm_mday == lt.tm_mday && a.tm_mon == lt.tm_mon && b.tm_mon == lt.tm_mon) {
            m.first = static_cast<long>(first);
            m.end = static_cast<long>(first) + 60;
        }
    }
    return *(last_text = &m.text);
}

std::string job_cpu_text(const QwqStep* step);

}  // namespace

std::string locale_time(long when) { return locale_time_text(when).chars(); }

const char* header_text(DISPLAY_RECORD& r) { return r.header; }

// ---- the standard layouts ----

void init_default_disp_recs() {
    std::memset(dispRecs, 0, sizeof dispRecs);
    struct Row {
        int index;
        const char* header;
        int number;
        int width;
    };
    static const Row rows[] = {
        {0, "Id", 752, 24},         {1, "Owner", 753, 10},       {2, "Submitted", 754, 11}, {3, "ST", 755, 2},
        {4, "PRI", 756, 3},         {5, "Class", 757, 12},       {6, "Running On", 758, -11},
        {7, "Id", 752, 17},         {8, "Owner", 753, 9},        {9, "Submitted", 754, 11}, {10, "ST", 755, 2},
        {11, "PRI", 756, 3},        {12, "Class", 757, 8},       {13, "Running On", 758, 10},
        {14, "Job CPU", 759, 13},   {15, "Id", 752, 24},         {16, "Owner", 753, 10},
        {17, "Submitted", 754, 11}, {18, "QW", 760, 2},          {19, "VX", 761, 2},        {20, "PT", 762, 2},
        {21, "Partition", 763, -16}, {22, "Size", 764, -6},      {23, "Job Name", 146, 20}, {24, "Step Name", 147, 20},
        {25, "Step Id", 148, 24},   {26, "Owner", 149, 11},      {27, "ST", 150, 2},        {28, "Queue Date", 151, 11},
        {29, "Disp. Date", 152, 11}, {31, "Comp. Date", 153, 11}, {32, "Hold Until", 154, 11}, {33, "CC", 155, 3},
        {34, "PRI", 156, 3},        {35, "Im.Size", 157, 11},    {36, "Type", 158, 4},      {37, "NM", 159, 4},
        {38, "NW", 160, 4},         {39, "Class", 161, 10},      {40, "QW Group", 162, 10}, {41, "Unix Group", 163, 10},
        {42, "Account", 164, 8},    {43, "Running On", 165, 24}, {44, "Reservation ID", 617, 24},
        {45, "Scheduling Cluster", 652, 18}, {46, "Submitting Cluster", 653, 18},
        {47, "User Requested Cluster", 654, 24}, {48, "Submitting User", 657, 18}, {49, "Sending Cluster", 676, 18},
        {50, "Favored Job", 765, 11}, {51, "VX", 761, 2},        {52, "PT", 762, 2},        {53, "Partition", 763, 16},
        {54, "Size", 764, -6},
    };
    for (const Row& r : rows) set_disp_rec(&dispRecs[r.index], r.header, 14, r.number, r.width);
}

void print_line(const std::string& line) { dprintfx(0x83, 15, 6, "%1$s\n", line.c_str()); }

// The columns of the standard layout (0-6), the -x layout (7-14) and the
// torus layout (15-22).
int layout_first(QueryMode q) { return q == QueryMode::schedds ? 7 : (q == QueryMode::torus ? 15 : 0); }
int layout_last(QueryMode q) { return q == QueryMode::schedds ? 14 : (q == QueryMode::torus ? 22 : 6); }

void DisplayStepStandard(RowPass pass, QwqStep* step, QueryMode q) {
    const int first = layout_first(q), last = layout_last(q);
    if (pass == RowPass::header || pass == RowPass::separator) {
        std::string line;
        const char* sep = q == QueryMode::torus ? "_" : "-";
        for (int i = first; i <= last; ++i) {
            string cell;
            if (pass == RowPass::header) {
                const char* h = header_text(dispRecs[i]);
                resize_disp_rec(&dispRecs[i], h);
                print_with_width(cell, &dispRecs[i], h, 0);
            } else {
                print_separator(cell, &dispRecs[i], sep);
            }
            if (i > first) line += " ";
            line += cell.chars();
        }
        print_line(line);
        return;
    }
    if (!step || !step->job) return;
    if (q == QueryMode::torus && step->step_type != 4) return;
    int active = 0, idle = 0;
    // The status and the identifier lie in buffers of their own until the
    // next step's row.
    const char* status = GetStepStatus(step->state, step->flags, false, &active, &idle, step->preempt_text);
    const std::string& submitted = submitted_text(step->job->queue_date);
    std::string running;
    if (!step->hosts.empty() && !step->hosts[0].empty()) running = active ? trim_domain(step->hosts[0]) : (idle ? "(alloc)" : "");
    const char* id = q == QueryMode::schedds ? CreateIdString(step, 17, 12, 4) : CreateIdString(step, 24, 18, 5);
    char prio[16];
    *std::to_chars(prio, prio + sizeof prio - 1, step->user_priority).ptr = '\0';
    // The row's texts in column order (the last only in the -x layout).
    const std::string cpu = q == QueryMode::schedds ? job_cpu_text(step) : std::string();
    const char* cells[8] = {id,   step->job->owner.c_str(), submitted.c_str(), status,
                            prio, step->class_name.c_str(), running.c_str(),   cpu.c_str()};
    if (q == QueryMode::torus) cells[4] = cells[5] = cells[6] = cells[7] = "";
    if (pass == RowPass::measure) {
        if (q == QueryMode::schedds) {
            for (int i : {7, 8, 12, 13}) resize_disp_rec(&dispRecs[i], cells[i - 7]);
        } else if (q == QueryMode::torus) {
            for (int i : {15, 16, 21}) resize_disp_rec(&dispRecs[i], cells[i - 15]);
        } else {
            for (int i : {0, 1, 5}) resize_disp_rec(&dispRecs[i], cells[i]);
        }
        return;
    }
    if (q == QueryMode::schedds) {
        std::string line;
        line.reserve(128);
        for (int i = first; i <= last; ++i) {
            if (i > first) line += ' ';
            append_with_width(line, &dispRecs[i], cells[i - first], 0);
        }
        print_line(line);
        return;
    }
    // The row is made in one buffer kept from row to row, each cell as
    // append_with_width puts it: cut to a fixed width and padded to it, or
    // padded to a least one (a negative width).
    static std::vector<char> row(256);
    std::size_t at = 0;
    for (int i = first; i <= last; ++i) {
        const char* text = cells[i - first];
        const int w = dispRecs[i].width;
        std::size_t len = std::strlen(text), width = 0;
        if (w > 0) {
            width = static_cast<std::size_t>(w);
            len = std::min(len, width);
        } else if (w < 0) {
            width = static_cast<std::size_t>(-static_cast<long>(w));
        }
        const std::size_t pad = width > len ? width - len : 0;
        // Room for the blank before, the cell and the newline.
        if (row.size() < at + len + pad + 2) row.resize(2 * (at + len + pad + 2));
        char* out = row.data() + at;
        if (i > first) *out++ = ' ';
        std::memcpy(out, text, len);
        std::memset(out + len, ' ', pad);
        at = static_cast<std::size_t>(out + len + pad - row.data());
    }
    row[at++] = '\n';
    keep_status_line(step->state, step->q_sysprio, step->job->queue_date, row.data(), at);
}

// Seconds as hours, minutes and seconds: "hh:mm:ss", the hours as wide as
// they need.
std::string format_time(long long seconds) {
    if (seconds < 0) seconds = 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return buf;
}

namespace {

// The job CPU column: the step's user and system time.
std::string job_cpu_text(const QwqStep* step) {
    if (!step->usage) return "none recorded";
    const rusage64& ru = step->usage->step_usage;
    const double seconds = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_stime.tv_sec) +
                           ru.ru_utime.tv_usec * 0.000001 + ru.ru_stime.tv_usec * 0.000001;
    char cell[16];
    std::snprintf(cell, sizeof cell, "%-13.13s", format_time(static_cast<long long>(seconds)).c_str());
    return cell;
}

// ---- the custom listings -f and -r ----

// The category codes of -f and -r, by bit number (bit 7 has none).
const char* const kFormatCodes[32] = {"jn", "sn", "id", "o",  "st", "dq", "dd", nullptr, "dc", "dh", "cc",
                                      "p",  "is", "jt", "nh", "nw", "c",  "gl", "gu",   "a",  "h",  "R",
                                      "X",  "Xs", "Xk", "Xu", "Xf", "fj", "VX", "PT",   "BB", "BS"};
// Whether -W widens the column of a bit number to its values.
const bool kFormatWidened[32] = {true,  true,  true,  true,  false, false, false, false, false, false, false,
                                 false, false, false, false, false, true,  true,  true,  true,  true,  true,
                                 true,  true,  true,  true,  true,  false, false, false, true,  false};

int bit_number(int bit) {
    for (int n = 0; n < 32; ++n)
        if (static_cast<uint32_t>(bit) == (1u << n)) return n;
    return -1;
}

int CheckUserFormat(const char* code, int* selected, int count, int* bit) {
    for (int n = 0; n < 32; ++n) {
        if (!kFormatCodes[n] || std::strcmp(kFormatCodes[n], code) != 0) continue;
        const int b = static_cast<int>(1u << n);
        *bit = b;
        for (int i = 0; i < count; ++i)
            if (selected[i] == b) return -2;
        return 0;
    }
    *bit = -1;
    return -1;
}

}  // namespace

// The category words from the cursor on: 0 with every word good, -1 for
// an empty list or a bad word (each bad word gets its message).  At most
// 32 words are taken; a further word is refused as a duplicate, since 32
// words name every category.
int GetUserFormatList(char*** cursor, int* selected, int* count) {
    return read_format_categories(cursor, selected, count, CheckUserFormat);
}

namespace {

// A date of the custom listings: month, day, hour and minute, with the
// year in the raw form; empty for 0 or below.
std::string CreateTimeString(long when, int form) {
    if (when <= 0) return std::string();
    const time_t t = when;
    tm lt{};
    localtime_r(&t, &lt);
    char buf[64];
    if (form == 1)
        std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_year + 1900,
                      lt.tm_hour, lt.tm_min);
    else
        std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
    return buf;
}

bool finished_state(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
bool coded_state(int state) { return state == 8 || state == 10 || state == 12 || state == 14; }

// The value of one category of a step; raw: the -r form.
std::string format_value(int n, QwqStep* st, bool raw) {
    QwqJob* j = st->job;
    int active = 0, idle = 0;
    switch (n) {
        case 0: return j->job_name;
        case 1: return st->step_name;
        case 2:
            if (raw) return st->host + "." + std::to_string(st->job_no) + "." + std::to_string(st->step_no);
            return CreateIdString(st, 24, 18, 5);
        case 3: return j->owner;
        case 4: return GetStepStatus(st->state, st->flags, false, &active, &idle, st->preempt_text);
        case 5: return CreateTimeString(j->queue_date, raw);
        case 6: return CreateTimeString(st->dispatch_time, raw);
        case 8: return finished_state(st->state) ? CreateTimeString(st->completion_date, raw) : std::string();
        case 9: return CreateTimeString(st->hold_until, raw);
        case 10:
            if (!coded_state(st->state)) return std::string();
            return std::to_string(raw ? st->completion_code : z_imax(st->completion_code, 999));
        case 11: return std::to_string(raw ? st->user_priority : z_imax(st->user_priority, 999));
        case 12: {
            char buf[64];
            if (raw || st->image_size < 100000000000LL)
                std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(st->image_size));
            else
                std::snprintf(buf, sizeof buf, "%.3e", static_cast<double>(st->image_size));
            return buf;
        }
        case 13:
            switch (st->step_type) {
                case 0: return raw ? "Serial" : "SER";
                case 1: return raw ? (st->mpich ? "MPICH Parallel" : "General Parallel") : "PAR";
                case 2: return "PVM3";
                default: return std::string();
            }
        case 14: {
            const int count = static_cast<int>(st->hosts.size());
            if (raw) return count < 1 ? "0" : std::to_string(count);
            return std::to_string(z_imax(count, 9999));
        }
        case 15: return std::to_string(raw ? st->user_space_windows : z_imax(st->user_space_windows, 9999));
        case 16: return st->class_name;
        case 17: return st->group;
        case 18: return j->unix_group;
        case 19: return st->account;
        case 20: {
            GetStepStatus(st->state, st->flags, false, &active, &idle, st->preempt_text);
            if (st->hosts.empty() || st->hosts[0].empty()) return std::string();
            if (active) return raw ? st->hosts[0] : trim_domain(st->hosts[0]);
            if (idle) return "(alloc)";
            return std::string();
        }
        case 21:
            if (raw || W_option || st->reservation_id.size() <= 24) return st->reservation_id;
            return st->reservation_id.substr(0, 23) + "-";
        case 27: return (st->flags & 0x10000000) ? "Yes" : "No";
        // The torus step's control-system job state and partition state
        // (the first two letters of their names), partition and size.
        case 28:
        case 29:
        case 30:
        case 31: {
            if (st->step_type != 4) return std::string();
            if (n == 30) return st->vx_partition;
            if (n == 31) return st->vx_size != 0 ? std::to_string(st->vx_size) : std::string();
            if (st->vx_partition.empty()) return std::string();
            const int state = n == 28 ? st->vx_job_state : st->vx_partition_state;
            if (state < 0) return std::string();
            const char* name = n == 28 ? enum_to_string(vx_job_state_t(state))
                                       : enum_to_string(vx_partition_state_t(state));
            return std::string(name).substr(0, 2);
        }
        // The job's multicluster record.
        case 22: return j->scheduling_cluster;
        case 23: return j->submitting_cluster;
        case 24: return j->requested_cluster;
        case 25: return j->submitting_user;
        case 26: return j->sending_cluster;
        default: return std::string();
    }
}

}  // namespace

// The fields a custom listing of the selected categories reads: the
// job's steps, each step's identifier, state and flags (its state code,
// favoured mark and hold codes), and what each category shows.
void custom_fields(const int* selected, int count, Vector<int>& fields) {
    // What each category reads besides (by bit number); 40045 is the step's
    // variables, which the fields 45xxx lie in.
    static const std::vector<int> kCategoryFields[32] = {
        {31001, 31009}, {40002}, {}, {31006}, {}, {31005}, {40003}, {}, {40034}, {40045, 45023}, {40033},
        {40011, 40045, 45024}, {40045, 45011}, {40010, 40045, 45032}, {40116, 40201}, {}, {40045, 45007},
        {40045, 45017}, {31016}, {40045, 45001}, {40116, 40201}, {40031}, {31018}, {31019}, {31021}, {31024},
        {31020}, {}, {40010, 40042, 40046, 40048, 40049}, {40010, 40042, 40046, 40048, 40049},
        {40010, 40042, 40046, 40048, 40049}, {40010, 40042, 40046, 40048, 40049},
    };
    std::vector<int> want = {31008, 40001, 40005, 40009, 40022, 40028};
    for (int i = 0; i < count; ++i) {
        const int n = bit_number(selected[i]);
        if (n >= 0) want.insert(want.end(), kCategoryFields[n].begin(), kCategoryFields[n].end());
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    for (int f : want) fields.insert(f);
}

namespace {

void Display_F_Format(RowPass pass, QwqStep* step, int* selected, int count) {
    if (pass == RowPass::header || pass == RowPass::separator) {
        std::string line;
        for (int i = 0; i < count; ++i) {
            const int n = bit_number(selected[i]);
            if (i) line += ' ';
            if (n < 0) continue;
            DISPLAY_RECORD* r = &dispRecs[23 + n];
            if (pass == RowPass::header) {
                resize_disp_rec(r, r->header);
                append_with_width(line, r, r->header, 0);
            } else {
                string run;
                print_separator(run, r, "-");
                line += run.chars();
            }
        }
        print_line(line);
        return;
    }
    if (!step) return;
    std::string line;
    for (int i = 0; i < count; ++i) {
        const int n = bit_number(selected[i]);
        if (pass == RowPass::row && i) line += ' ';
        if (n < 0) continue;
        DISPLAY_RECORD* r = &dispRecs[23 + n];
        const std::string value = format_value(n, step, false);
        if (W_option && kFormatWidened[n]) resize_disp_rec(r, value.c_str());
        if (pass == RowPass::row) append_with_width(line, r, value.c_str(), 0);
    }
    if (pass == RowPass::row) print_line(line);
}

}  // namespace

// One step's raw line, without its newline.
std::string Make_R_Line(QwqStep* step, int* selected, int count) {
    std::string line;
    for (int i = 0; i < count; ++i) {
        const int n = bit_number(selected[i]);
        if (n >= 0) line += format_value(n, step, true);
        line += '!';
    }
    if (!line.empty()) line.pop_back();
    return line;
}

// ---- the footer and the listing of an answer ----

namespace {

void count_step(const QwqStep* s, StepCounts& c) {
    int* kind = nullptr;
    switch (s->state) {
        case Step::IDLE:
        case Step::UNEXPANDED: kind = (s->flags & (0x4 | 0x8)) ? &c.held : &c.waiting; break;
        case Step::PENDING:
        case Step::STARTING:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING: kind = &c.pending; break;
        case Step::RUNNING: kind = &c.running; break;
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOTQUEUED: kind = &c.held; break;
        case Step::PREEMPTED: kind = &c.preempted; break;
        default: break;
    }
    if (!kind) return;
    ++c.total;
    ++*kind;
}

void say_unknown_state(const std::string& host, int job_no, int step_no, int state) {
    dprintfx(3, "Status of job step %s.%d.%d can not be determined. Status = %d\n", host.c_str(), job_no, step_no,
             state);
}

void standard_head(QueryMode q) {
    DisplayStepStandard(RowPass::header, nullptr, q);
    DisplayStepStandard(RowPass::separator, nullptr, q);
}

// The first step of the listing: the long listing needs the invoking
// user's password entry.
void first_step(DisplayMode display) {
    if (!first_trip) return;
    first_trip = 0;
    if (display == DisplayMode::long_listing && !::getpwuid(::getuid())) {
        dprintfx(0x83, 2, 77, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                 static_cast<int>(::getuid()));
        std::exit(1);
    }
}

// A step's own lines, or the measure of its cells, as the listing goes.
void list_step(QwqStep* s, DisplayMode display, QueryMode q, int* fields, int field_count) {
    if (display == DisplayMode::long_listing)
        DisplayStepLong(s, q);
    else if (display == DisplayMode::raw)
        print_line(Make_R_Line(s, fields, field_count));
    else if (display == DisplayMode::custom && W_option)
        Display_F_Format(RowPass::measure, s, fields, field_count);
    else if (display == DisplayMode::standard && W_option)
        DisplayStepStandard(RowPass::measure, s, q);
}

// The rows of the custom or standard table, under their header, once every
// step is measured.
void list_rows(const std::vector<QwqJob*>& jobs, DisplayMode display, QueryMode q, int* fields, int field_count) {
    first_trip = 1;
    for (QwqJob* j : jobs)
        for (QwqStep* s : j->steps) {
            if (!s) continue;
            const bool head = first_trip;
            first_trip = 0;
            if (display == DisplayMode::custom) {
                if (head) {
                    Display_F_Format(RowPass::header, nullptr, fields, field_count);
                    Display_F_Format(RowPass::separator, nullptr, fields, field_count);
                }
                Display_F_Format(RowPass::row, s, fields, field_count);
            } else {
                if (head) standard_head(q);
                if (!status_lines_ready) DisplayStepStandard(RowPass::row, s, q);
            }
        }
}

}  // namespace

void footer(const StepCounts& c) {
    if (query_all_jobs)
        dprintfx(0x83, 14, 506,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 c.total, c.waiting, c.pending, c.running, c.held, c.preempted);
    else
        dprintfx(0x83, 14, 590,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 c.total, c.waiting, c.pending, c.running, c.held, c.preempted);
}

void CountedSteps::count(const QwqJob* j) {
    ++jobs;
    for (QwqStep* s : j->steps) {
        if (s->state > Step::RESUME_PENDING) {
            if (Cmd_Debug) unknown.push_back(Unknown{s->host, s->job_no, s->step_no, s->state});
            continue;
        }
        any_listed = true;
        count_step(s, counts);
    }
}

// The standard listing of counted steps whose rows are made already, as
// DisplayJobInfo prints it.
void DisplayCountedSteps(const CountedSteps& c, QueryMode q) {
    for (const CountedSteps::Unknown& u : c.unknown) say_unknown_state(u.host, u.job_no, u.step_no, u.state);
    if (c.any_listed) standard_head(q);
    if (any_status_lines()) DisplayQueryStatusLines();
    listed_steps.add(c.counts);
    NewLine();
    footer(c.counts);
}

// jobs: the listing's records, in the order of the answer; each job's
// library record is there too for the long listing.
void DisplayJobInfo(const std::vector<QwqJob*>& jobs, DisplayMode display, QueryMode q, int* fields,
                    int field_count) {
    StepCounts counts;
    for (QwqJob* j : jobs) {
        for (QwqStep*& s : j->steps) {
            if (!s) continue;
            first_step(display);
            if (s->state > Step::RESUME_PENDING) {
                if (Cmd_Debug) say_unknown_state(s->host, s->job_no, s->step_no, s->state);
                if (s->lib_step) s->lib_step->rel_ref("Create_QWQ_JOB");
                delete s;
                s = nullptr;
                continue;
            }
            count_step(s, counts);
            list_step(s, display, q, fields, field_count);
        }
    }
    if (display == DisplayMode::custom || display == DisplayMode::standard)
        list_rows(jobs, display, q, fields, field_count);
    if (any_status_lines()) DisplayQueryStatusLines();
    listed_steps.add(counts);
    if (display != DisplayMode::raw && q != QueryMode::schedds) {
        NewLine();
        footer(counts);
    }
}

// -d: the job command file the job carries, under a banner.
void DisplayUsersJCF(Job* job) {
    if (job && !job->commandFile.empty()) {
        dprintfx(0x83, 14, 684, "===== Job %1$s =====\n", job->name().chars());
        dprintfx(0x83, 14, 403, "%1$s", job->commandFile.chars());
    } else {
        no_job_status();
    }
}

}  // namespace qwq
