/*
 * Writes job and reservation records as single text lines, reads them back and looks after the
 * file that holds them. format_history_line escapes the values, joins them as key=value words and
 * puts a checksum before the final state word; parse_history_line verifies that checksum before it
 * takes any field. Lines are added by append_history_line, and cut_torn_history_tail drops a last
 * line left without its newline. read_history_file goes through a whole file, in the calling
 * thread or with parsing workers, hands the good records to a callback in file order and counts
 * the others. The writing and the parsing side must change together.
 */
#include "acct/History.h"

#include "acct/OrderedPipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace qwacct {

namespace {

// Indexed by the value of EndHow, so the words must stand in the order of its enumerators, and a
// new one goes in at the same place in both. They are also the words in the file: after a
// renaming, records already written with the old word fail to parse.
const char* const kHowNames[] = {"-", "completed", "removed", "limit", "rejected", "vacated", "not_run"};
constexpr int kHowCount = sizeof kHowNames / sizeof kHowNames[0];

// Characters that stand for themselves in a value.
bool plain_char(unsigned char c) {
    // The space, '=', ',', '+' and '%' are left out because they separate words, keys and list
    // items or start an escape. Adding one of them would let a value break its line apart.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@' || c == ':' || c == '/';
}

// A character that is not plain becomes '%' and two upper-case hex digits, so "a b" is written as
// a%20b, and a letter of several UTF-8 bytes is escaped byte by byte. The loop variable is
// unsigned, which keeps c >> 4 within 0 to 15 for bytes above 127.
void put_escaped(std::string& out, const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if (plain_char(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A value without '%' is taken in one copy. On a bad escape the result is false and out holds the
// part decoded so far.
bool unescape(const char* p, std::size_t n, std::string& out) {
    if (!std::memchr(p, '%', n)) {
        out.assign(p, n);
        return true;
    }
    out.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != '%') {
            out += p[i];
            continue;
        }
        // Both digits must lie inside the value: for "%4" n is 2 and i + 2 is 2, so it is refused,
        // while "%41" passes and gives 'A'.
        if (i + 2 >= n) return false;
        const int hi = hex_value(p[i + 1]), lo = hex_value(p[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

bool parse_i64(const char* p, std::size_t n, int64_t& v) {
    if (n == 0 || n > 19) return false;
    bool neg = false;
    std::size_t i = 0;
    if (p[0] == '-') {
        neg = true;
        if (n == 1) return false;
        i = 1;
    }
    int64_t x = 0;
    for (; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        x = x * 10 + (p[i] - '0');
    }
    v = neg ? -x : x;
    return true;
}

bool parse_i32(const char* p, std::size_t n, int32_t& v) {
    int64_t x = 0;
    if (!parse_i64(p, n, x) || x < -0x7fffffffLL - 1 || x > 0x7fffffffLL) return false;
    v = static_cast<int32_t>(x);
    return true;
}

// Seconds with six decimals, "12.000345".
void put_seconds(std::string& out, int64_t us) {
    char b[48];
    if (us < 0) us = 0;
    std::snprintf(b, sizeof b, "%lld.%06lld", static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000));
    out += b;
}

// Exactly six decimals are required, so the fraction is already in microseconds: "12.000345" gives
// 12 * 1000000 + 345. The bound on whole keeps the product inside 64 bits.
bool parse_seconds(const char* p, std::size_t n, int64_t& us) {
    const char* dot = static_cast<const char*>(std::memchr(p, '.', n));
    if (!dot || static_cast<std::size_t>(p + n - dot - 1) != 6) return false;
    int64_t whole = 0, frac = 0;
    if (!parse_i64(p, static_cast<std::size_t>(dot - p), whole) || !parse_i64(dot + 1, 6, frac) || whole < 0 ||
        frac < 0 || whole > 9000000000000LL)
        return false;
    us = whole * 1000000 + frac;
    return true;
}

// Days since 1970-01-01 of a civil date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day comes last and one formula gives the days
    // before each month. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080,
    // and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int digits(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

void put_status(std::string& out, int32_t w) {
    if (w < 0) {
        out += '-';
    } else if (WIFSIGNALED(w)) {
        out += "signal:" + std::to_string(WTERMSIG(w));
    } else {
        out += "exit:" + std::to_string(WEXITSTATUS(w));
    }
}

// Rebuilds a word that the wait macros take apart again: "exit:3" becomes 3 << 8, which is 768,
// and "signal:9" becomes 9. A core-dump flag is not written by put_status, so such a status comes
// back without it.
bool parse_status(const std::string& t, int32_t& w) {
    if (t == "-") {
        w = -1;
        return true;
    }
    int32_t v = 0;
    if (t.compare(0, 5, "exit:") == 0 && parse_i32(t.data() + 5, t.size() - 5, v) && v >= 0 && v < 256) {
        w = v << 8;
        return true;
    }
    if (t.compare(0, 7, "signal:") == 0 && parse_i32(t.data() + 7, t.size() - 7, v) && v > 0 && v < 128) {
        w = v;
        return true;
    }
    return false;
}

// Splits [p, p+n) at sep into at most cap pieces; false when there are more.
struct Piece {
    const char* p;
    std::size_t n;
};
// Empty pieces count, so an n of 0 gives one empty piece and "a,,b" gives three. With more than
// cap pieces the result is cap + 1, which the callers refuse as a wrong count, and out holds the
// first cap of them.
std::size_t split(const char* p, std::size_t n, char sep, Piece* out, std::size_t cap) {
    std::size_t k = 0, from = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        if (i == n || p[i] == sep) {
            if (k == cap) return cap + 1;
            out[k++] = Piece{p + from, i - from};
            from = i + 1;
        }
    }
    return k;
}

// The fields are known by position alone, so their order here must match the indexes in
// parse_step. The machines make up one field, each as name/utime/stime and joined with '+', as in
// n1/500/20+n2/480/31, or a lone '-' when there are none.
void put_step(std::string& out, const StepHistory& s) {
    put_escaped(out, s.name);
    out += ',';
    put_escaped(out, s.job_class);
    out += ',';
    put_escaped(out, s.group);
    out += ',';
    put_escaped(out, s.account);
    out += ',';
    put_escaped(out, s.state);
    out += ',';
    out += end_how_name(s.how);
    out += ',';
    put_escaped(out, s.removed_by);
    out += ',';
    put_status(out, s.wait_status);
    out += ',';
    out += std::to_string(s.dispatches);
    out += ',';
    out += history_time(s.start);
    out += ',';
    out += history_time(s.end);
    out += ',';
    if (s.machines.empty()) out += '-';
    for (std::size_t i = 0; i < s.machines.size(); ++i) {
        if (i) out += '+';
        put_escaped(out, s.machines[i].name);
        out += '/';
        out += std::to_string(s.machines[i].utime);
        out += '/';
        out += std::to_string(s.machines[i].stime);
    }
    // Why it ended, only when it is known: a record without it keeps the
    // twelve fields of the first form of version 2.
    if (!s.reason.empty()) {
        out += ',';
        put_escaped(out, s.reason);
    }
}

// Takes twelve fields, or thirteen with the reason. s may still hold an earlier record; after a
// failure it can be a mix of old and new values and must not be used.
bool parse_step(const char* p, std::size_t n, StepHistory& s) {
    Piece f[13];
    const std::size_t fields = split(p, n, ',', f, 13);
    if (fields != 12 && fields != 13) return false;
    s.reason.clear();
    if (fields == 13 && !unescape(f[12].p, f[12].n, s.reason)) return false;
    // Every field is set below; the machines' room is kept.
    std::string t;
    if (!unescape(f[0].p, f[0].n, s.name) || !unescape(f[1].p, f[1].n, s.job_class) ||
        !unescape(f[2].p, f[2].n, s.group) || !unescape(f[3].p, f[3].n, s.account) ||
        !unescape(f[4].p, f[4].n, s.state) || !unescape(f[6].p, f[6].n, s.removed_by))
        return false;
    t.assign(f[5].p, f[5].n);
    s.how = end_how_from(t);
    // end_how_from gives NONE for an unknown word as well as for '-', so the text itself tells
    // them apart, and an unknown word fails the step.
    if (s.how == EndHow::NONE && t != "-") return false;
    t.assign(f[7].p, f[7].n);
    if (!parse_status(t, s.wait_status) || !parse_i32(f[8].p, f[8].n, s.dispatches) ||
        !parse_history_time(f[9].p, f[9].n, s.start) || !parse_history_time(f[10].p, f[10].n, s.end))
        return false;
    s.machines.clear();
    if (f[11].n == 1 && f[11].p[0] == '-') return true;
    const char* m = f[11].p;
    const char* end = m + f[11].n;
    // With m <= end a '+' at the very end still leaves an empty piece to look at. split finds one
    // part in it instead of three, so "n1/5/2+" is refused.
    while (m <= end) {
        const char* plus = static_cast<const char*>(std::memchr(m, '+', static_cast<std::size_t>(end - m)));
        const char* stop = plus ? plus : end;
        Piece q[3];
        if (split(m, static_cast<std::size_t>(stop - m), '/', q, 3) != 3) return false;
        StepMachine sm;
        if (!unescape(q[0].p, q[0].n, sm.name) || sm.name.empty() || !parse_i64(q[1].p, q[1].n, sm.utime) ||
            !parse_i64(q[2].p, q[2].n, sm.stime))
            return false;
        s.machines.push_back(std::move(sm));
        if (!plus) break;
        m = plus + 1;
    }
    return true;
}

bool key_is(const char* p, std::size_t n, const char* key) {
    const std::size_t k = std::strlen(key);
    return n == k && std::memcmp(p, key, k) == 0;
}

// Whether a line has the first form of the record: its identifier and
// owner, three numbers (uid, queue date, end), "cpu=.." and "events=..",
// then at least the state.
bool first_form_line(const char* p, std::size_t n) {
    const char* words[7];
    std::size_t lengths[7];
    const char* cur = p;
    const char* end = p + n;
    for (int i = 0; i < 7; ++i) {
        const char* sp = static_cast<const char*>(std::memchr(cur, ' ', static_cast<std::size_t>(end - cur)));
        if (!sp || sp == cur) return false;  // the state must follow
        words[i] = cur;
        lengths[i] = static_cast<std::size_t>(sp - cur);
        cur = sp + 1;
    }
    if (cur == end) return false;
    for (int i = 2; i <= 4; ++i)
        for (std::size_t k = 0; k < lengths[i]; ++k)
            if (words[i][k] < '0' || words[i][k] > '9') return false;
    return lengths[5] > 4 && std::memcmp(words[5], "cpu=", 4) == 0 && lengths[6] > 7 &&
           std::memcmp(words[6], "events=", 7) == 0;
}

}  // namespace

std::string format_step_field(const StepHistory& step) {
    std::string out;
    put_step(out, step);
    return out;
}

bool parse_step_field(const std::string& text, StepHistory& step) {
    step = StepHistory();
    return parse_step(text.data(), text.size(), step);
}

const char* end_how_name(EndHow how) {
    const int i = static_cast<int>(how);
    return i >= 0 && i < kHowCount ? kHowNames[i] : "-";
}

EndHow end_how_from(const std::string& word) {
    for (int i = 1; i < kHowCount; ++i)
        if (word == kHowNames[i]) return static_cast<EndHow>(i);
    return EndHow::NONE;
}

int64_t StepHistory::utime() const {
    int64_t t = 0;
    for (const StepMachine& m : machines) t += m.utime;
    return t;
}

int64_t StepHistory::stime() const {
    int64_t t = 0;
    for (const StepMachine& m : machines) t += m.stime;
    return t;
}

std::string StepHistory::status_text() const {
    std::string s;
    put_status(s, wait_status);
    return s;
}

// Gives UTC to the second, in exactly the 20 characters that parse_history_time asks for. Zero and
// negative times both become '-', which reads back as 0.
std::string history_time(int32_t t) {
    if (t <= 0) return "-";
    const time_t tt = t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

bool parse_history_time(const char* p, std::size_t n, int32_t& t) {
    if (n == 1 && p[0] == '-') {
        t = 0;
        return true;
    }
    if (n != 20 || p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':' || p[19] != 'Z')
        return false;
    const int y = digits(p, 4), mo = digits(p + 5, 2), d = digits(p + 8, 2), h = digits(p + 11, 2),
              mi = digits(p + 14, 2), s = digits(p + 17, 2);
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
        return false;
    const int64_t v = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                      mi * 60 + s;
    // The result must fit the 32-bit field and be above 0, as 0 already stands for '-'.
    if (v <= 0 || v > 0x7fffffff) return false;
    t = static_cast<int32_t>(v);
    return true;
}

namespace {

// CRC-32C (Castagnoli): the processor's crc32 instruction where it has one,
// else four tables a word at a time.
uint32_t crc32c_soft(uint32_t c, const unsigned char* p, std::size_t length) {
    static uint32_t table[4][256];
    // The tables are built once, at the first call. C++ makes other threads wait while a local
    // static is initialised, which matters because parsing workers may arrive here together.
    // table[t][i] is the checksum step for byte i followed by t zero bytes.
    static const bool made = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t x = i;
            for (int k = 0; k < 8; ++k) x = (x & 1) ? 0x82F63B78u ^ (x >> 1) : x >> 1;
            table[0][i] = x;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int t = 1; t < 4; ++t) table[t][i] = (table[t - 1][i] >> 8) ^ table[0][table[t - 1][i] & 0xFF];
        return true;
    }();
    (void)made;
    while (length >= 4) {
        // The bytes are put together lowest first whatever the machine's own order, so a file has
        // the same checksums everywhere. The first byte has three more after it in the word, which
        // is why it goes through table[3].
        c ^= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
             static_cast<uint32_t>(p[3]) << 24;
        c = table[3][c & 0xFF] ^ table[2][(c >> 8) & 0xFF] ^ table[1][(c >> 16) & 0xFF] ^ table[0][c >> 24];
        p += 4;
        length -= 4;
    }
    while (length--) c = table[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
// Compiled for SSE4.2 by its own attribute, so it may be called only after the processor check in
// history_crc32. It must give the value that crc32c_soft gives, since a file may be written with
// one and read with the other.
__attribute__((target("sse4.2"))) uint32_t crc32c_hard(uint32_t c, const unsigned char* p, std::size_t length) {
    uint64_t c64 = c;
    while (length >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c64 = __builtin_ia32_crc32di(c64, word);
        p += 8;
        length -= 8;
    }
    c = static_cast<uint32_t>(c64);
    while (length--) c = __builtin_ia32_crc32qi(c, *p++);
    return c;
}
#endif

}  // namespace

// The inversion before and after lets calls be chained: start with 0 and pass each result on, and
// "a" followed by "b" gives the checksum of "ab". format_history_line and parse_history_line rely
// on this to leave the checksum's own text out.
uint32_t history_crc32(uint32_t crc, const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    static const bool hard = __builtin_cpu_supports("sse4.2");
    if (hard) return ~crc32c_hard(~crc, p, length);
#endif
    return ~crc32c_soft(~crc, p, length);
}

// The identifier goes first without a key and v= comes right after it, because the reader refuses
// any other key before the version. An empty identifier or state is written as '-' and reads back
// as "-", not as empty.
std::string format_history_line(const JobHistory& j) {
    std::string out;
    out.reserve(320 + 160 * j.steps.size());
    put_escaped(out, j.id.empty() ? std::string("-") : j.id);
    out += " v=2 kind=";
    out += j.kind == JobHistory::RESERVATION ? "reservation" : "job";
    out += " owner=";
    put_escaped(out, j.owner);
    out += " uid=" + std::to_string(j.uid);
    out += " unixgroup=";
    put_escaped(out, j.unix_group);
    out += " submit_host=";
    put_escaped(out, j.submit_host);
    out += " jobname=";
    put_escaped(out, j.job_name);
    out += " queued=" + history_time(j.queued);
    out += " ended=" + history_time(j.ended);
    out += " cpu=";
    put_seconds(out, j.utime);
    out += '+';
    put_seconds(out, j.stime);
    out += " events=";
    // A job's line stays of reasonable length.
    constexpr std::size_t kMostEvents = 64;
    for (std::size_t i = 0; i < j.events.size() && i < kMostEvents; ++i) {
        if (i) out += ',';
        put_escaped(out, j.events[i]);
    }
    // With 70 events the first 64 are written and then "+6". This last item is not escaped and
    // comes back from the parser as an event named "+6"; a real event with that text is written as
    // %2B6.
    if (j.events.size() > kMostEvents) out += ",+" + std::to_string(j.events.size() - kMostEvents);
    if (j.events.empty()) out += '-';
    if (j.kind == JobHistory::RESERVATION) {
        out += " res_start=" + history_time(j.res_start);
        out += " res_duration=" + std::to_string(j.res_duration);
        out += " res_machines=";
        if (j.res_machines.empty()) out += '-';
        for (std::size_t i = 0; i < j.res_machines.size(); ++i) {
            if (i) out += '+';
            put_escaped(out, j.res_machines[i]);
        }
    }
    out += " steps=" + std::to_string(j.steps.size());
    for (std::size_t i = 0; i < j.steps.size(); ++i) {
        out += " s" + std::to_string(i) + "=";
        put_step(out, j.steps[i]);
    }
    std::string state;
    put_escaped(state, j.state.empty() ? std::string("-") : j.state);
    // The checksum covers the line up to " crc=" and then the space and the state: everything but
    // the crc word itself and the newline.
    uint32_t crc = history_crc32(0, out.data(), out.size());
    const std::string tail = " " + state;
    crc = history_crc32(crc, tail.data(), tail.size());
    char b[24];
    std::snprintf(b, sizeof b, " crc=%08x", crc);
    out += b;
    out += tail;
    out += '\n';
    return out;
}

// j is made to be used again from line to line and holds a record only when the result is OK;
// otherwise it may have old fields, new ones or both. A line has to pass the checksum, then the
// version, then the checks on its fields.
LineResult parse_history_line(const char* p, std::size_t n, JobHistory& j) {
    // "... crc=xxxxxxxx <State>": the checksum first.
    std::size_t last = n;
    while (last > 0 && p[last - 1] != ' ') --last;
    // last is where the state begins. The crc word with its two spaces takes 14 characters, so for
    // "x crc=12345678 C" last is 15 and crc_at is 1. A smaller last leaves no room for an
    // identifier, and last == n means that the line ends in a space.
    if (last < 15 || last == n) return LineResult::DAMAGED;
    const std::size_t crc_at = last - 14;  // " crc=" + 8 + " "
    if (std::memcmp(p + crc_at, " crc=", 5) != 0) {
        // A line of the first form ("<id> <owner> <uid> <queued> <ended>
        // cpu=.. events=.. <State>") has no checksum: another version.
        // Any other line without one (a text file's) is no record at all.
        return first_form_line(p, n) ? LineResult::OTHER_VERSION : LineResult::DAMAGED;
    }
    uint32_t want = 0;
    for (int i = 0; i < 8; ++i) {
        const int h = hex_value(p[crc_at + 5 + i]);
        if (h < 0) return LineResult::DAMAGED;
        want = want << 4 | static_cast<uint32_t>(h);
    }
    uint32_t crc = history_crc32(0, p, crc_at);
    crc = history_crc32(crc, p + last - 1, n - last + 1);
    if (crc != want) return LineResult::DAMAGED;

    // The record's strings and lists keep their room from line to line.
    j.kind = JobHistory::JOB;
    j.owner.clear();
    j.unix_group.clear();
    j.submit_host.clear();
    j.job_name.clear();
    j.uid = 0;
    j.queued = j.ended = 0;
    j.utime = j.stime = 0;
    j.events.clear();
    j.res_start = j.res_duration = 0;
    j.res_machines.clear();
    // Counts the entries of j.steps filled from this line; those beyond it belong to an earlier
    // record until the resize after the loop.
    std::size_t steps_used = 0;
    if (!unescape(p + last, n - last, j.state)) return LineResult::DAMAGED;
    const char* cur = p;
    const char* end = p + crc_at;
    bool first = true, have_version = false;
    int64_t want_steps = -1;
    while (cur < end) {
        const char* sp = static_cast<const char*>(std::memchr(cur, ' ', static_cast<std::size_t>(end - cur)));
        const char* stop = sp ? sp : end;
        const std::size_t len = static_cast<std::size_t>(stop - cur);
        if (first) {
            if (!unescape(cur, len, j.id) || j.id.empty()) return LineResult::DAMAGED;
            first = false;
        } else {
            const char* eq = static_cast<const char*>(std::memchr(cur, '=', len));
            if (!eq) return LineResult::DAMAGED;
            const std::size_t kn = static_cast<std::size_t>(eq - cur);
            const char* v = eq + 1;
            const std::size_t vn = static_cast<std::size_t>(stop - v);
            bool ok = true;
            if (key_is(cur, kn, "v")) {
                int32_t version = 0;
                if (!parse_i32(v, vn, version)) return LineResult::DAMAGED;
                // Reached only once the checksum has matched, so a different number means another
                // form of the record and not a spoiled line.
                if (version != kHistoryVersion) return LineResult::OTHER_VERSION;
                have_version = true;
            } else if (!have_version) {
                return LineResult::DAMAGED;
            } else if (key_is(cur, kn, "kind")) {
                if (key_is(v, vn, "job"))
                    j.kind = JobHistory::JOB;
                else if (key_is(v, vn, "reservation"))
                    j.kind = JobHistory::RESERVATION;
                else
                    ok = false;
            } else if (key_is(cur, kn, "owner")) {
                ok = unescape(v, vn, j.owner);
            } else if (key_is(cur, kn, "uid")) {
                int64_t u = 0;
                ok = parse_i64(v, vn, u) && u >= 0 && u <= 0xffffffffLL;
                j.uid = static_cast<uint32_t>(u);
            } else if (key_is(cur, kn, "unixgroup")) {
                ok = unescape(v, vn, j.unix_group);
            } else if (key_is(cur, kn, "submit_host")) {
                ok = unescape(v, vn, j.submit_host);
            } else if (key_is(cur, kn, "jobname")) {
                ok = unescape(v, vn, j.job_name);
            } else if (key_is(cur, kn, "queued")) {
                ok = parse_history_time(v, vn, j.queued);
            } else if (key_is(cur, kn, "ended")) {
                ok = parse_history_time(v, vn, j.ended);
            } else if (key_is(cur, kn, "cpu")) {
                const char* plus = static_cast<const char*>(std::memchr(v, '+', vn));
                ok = plus && parse_seconds(v, static_cast<std::size_t>(plus - v), j.utime) &&
                     parse_seconds(plus + 1, static_cast<std::size_t>(v + vn - plus - 1), j.stime);
            } else if (key_is(cur, kn, "events")) {
                if (!(vn == 1 && v[0] == '-')) {
                    const char* e = v;
                    const char* ve = v + vn;
                    while (ok && e <= ve) {
                        const char* comma = static_cast<const char*>(std::memchr(e, ',', static_cast<std::size_t>(ve - e)));
                        const char* es = comma ? comma : ve;
                        std::string ev;
                        ok = unescape(e, static_cast<std::size_t>(es - e), ev);
                        j.events.push_back(std::move(ev));
                        if (!comma) break;
                        e = comma + 1;
                    }
                }
            } else if (key_is(cur, kn, "res_start")) {
                ok = parse_history_time(v, vn, j.res_start);
            } else if (key_is(cur, kn, "res_duration")) {
                ok = parse_i32(v, vn, j.res_duration);
            } else if (key_is(cur, kn, "res_machines")) {
                if (!(vn == 1 && v[0] == '-')) {
                    const char* e = v;
                    const char* ve = v + vn;
                    while (ok && e <= ve) {
                        const char* plus = static_cast<const char*>(std::memchr(e, '+', static_cast<std::size_t>(ve - e)));
                        const char* es = plus ? plus : ve;
                        std::string m;
                        ok = unescape(e, static_cast<std::size_t>(es - e), m);
                        j.res_machines.push_back(std::move(m));
                        if (!plus) break;
                        e = plus + 1;
                    }
                }
            } else if (key_is(cur, kn, "steps")) {
                // The count is bounded, and step entries are added one at a time as they are read,
                // so a large count alone takes no memory.
                ok = parse_i64(v, vn, want_steps) && want_steps >= 0 &&
                     want_steps <= 100000;
            } else if (kn >= 2 && cur[0] == 's') {
                int32_t index = -1;
                // Steps must come after steps= and as s0, s1, s2 without a gap: with one step
                // read, s2 fails because its index is 2 and steps_used is 1. Any other key of two
                // or more characters that starts with 's' also ends up here and counts as damage,
                // so a new key needs another first letter or a test ahead of this one.
                ok = parse_i32(cur + 1, kn - 1, index) && want_steps >= 0 &&
                     index == static_cast<int32_t>(steps_used) && index < want_steps;
                if (ok) {
                    if (steps_used == j.steps.size()) j.steps.emplace_back();
                    ok = parse_step(v, vn, j.steps[steps_used++]);
                }
            }
            // Any other key is a later addition of this version: left alone.
            if (!ok) return LineResult::DAMAGED;
        }
        if (!sp) break;
        cur = sp + 1;
    }
    if (j.steps.size() > steps_used) j.steps.resize(steps_used);
    if (!have_version || want_steps < 0 || static_cast<int64_t>(steps_used) != want_steps) return LineResult::DAMAGED;
    return LineResult::OK;
}

// line must bring its own newline, as format_history_line gives it. After a failed write a part of
// the line may be in the file. A failed sync also returns false although the line has been
// written, so a caller who appends it again could store it twice.
bool append_history_line(const std::string& path, const std::string& line, std::string& error, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // One write: with O_APPEND the whole line lands after what is there.
    std::size_t done = 0;
    bool ok = true;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ok && sync && ::fdatasync(fd) != 0) {
        error = "cannot sync " + path + ": " + std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    return ok;
}

// Searches backwards for the last newline and drops what stands after it: with 100 bytes and the
// last newline at offset 79, at becomes 80 and the result is 20. A file without a newline is
// emptied, and a missing file gives 0. It belongs before the next append, which would otherwise
// join the torn record and make one damaged line of both. Nothing may append while it runs, since
// the ftruncate would cut those bytes too.
long cut_torn_history_tail(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    long cut = 0;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    off_t at = size;
    char buf[4096];
    bool found = false;
    while (at > 0 && !found) {
        // Blocks are taken from the end, so for 10000 bytes without a newline they start at 5904,
        // 1808 and 0.
        const off_t from = at > static_cast<off_t>(sizeof buf) ? at - static_cast<off_t>(sizeof buf) : 0;
        const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(at - from), from);
        if (n <= 0) break;
        for (ssize_t i = n - 1; i >= 0; --i)
            if (buf[i] == '\n') {
                at = from + i + 1;
                found = true;
                break;
            }
        if (!found) at = from;
    }
    if (at < size) {
        if (::ftruncate(fd, at) != 0 || ::fdatasync(fd) != 0) {
            error = "cannot cut " + path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        cut = static_cast<long>(size - at);
    }
    ::close(fd);
    return cut;
}

// The callback gets a reference to one record that the next line overwrites, so whatever it keeps
// must be copied. Empty lines are passed over without being counted.
void read_history_text(const char* text, std::size_t length, const std::function<void(const JobHistory&)>& each,
                       HistoryScan& scan) {
    JobHistory j;
    std::size_t at = 0;
    while (at < length) {
        const char* nl = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
        if (!nl) {
            // A line without its end: a record whose write was cut short.
            ++scan.damaged;
            break;
        }
        const std::size_t n = static_cast<std::size_t>(nl - (text + at));
        if (n > 0) {
            switch (parse_history_line(text + at, n, j)) {
            case LineResult::OK:
                ++scan.records;
                each(j);
                break;
            case LineResult::DAMAGED: ++scan.damaged; break;
            case LineResult::OTHER_VERSION: ++scan.other_version; break;
            }
        }
        at += n + 1;
    }
}

namespace {

// One block of whole lines and, once a worker has been over it, its records.
struct HistoryBlock {
    std::string text;
    std::vector<JobHistory> jobs;  // room kept from block to block
    std::size_t used = 0;
    HistoryScan counts;
};

// Does for a block what read_history_text does for a text, but stores the records instead of
// handing them on. It changes nothing outside b, because several blocks may be parsed at once in
// different threads.
void parse_block(HistoryBlock& b) {
    b.used = 0;
    b.counts = HistoryScan();
    const char* text = b.text.data();
    const std::size_t length = b.text.size();
    std::size_t at = 0;
    while (at < length) {
        const char* nl = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
        if (!nl) {
            ++b.counts.damaged;  // a line without its end: a write cut short
            break;
        }
        const std::size_t n = static_cast<std::size_t>(nl - (text + at));
        if (n > 0) {
            // A line that fails leaves used as it is, so the next line is parsed into the same
            // entry.
            if (b.used == b.jobs.size()) b.jobs.emplace_back();
            switch (parse_history_line(text + at, n, b.jobs[b.used])) {
            case LineResult::OK:
                ++b.counts.records;
                ++b.used;
                break;
            case LineResult::DAMAGED: ++b.counts.damaged; break;
            case LineResult::OTHER_VERSION: ++b.counts.other_version; break;
            }
        }
        at += n + 1;
    }
}

// bytes is not added here, as the reading side counts it straight into scan.
void add_counts(HistoryScan& to, const HistoryScan& from) {
    to.records += from.records;
    to.damaged += from.damaged;
    to.other_version += from.other_version;
}

}  // namespace

// True needs at least one good record; damaged ones beside it are only counted. The counts are
// added to scan, so it must start at zero for the tests at the end to tell an empty or foreign
// file. After a read error false is returned, though some records may already have gone to the
// callback.
bool read_history_file(const std::string& path, const std::function<void(const JobHistory&)>& each,
                       HistoryScan& scan, std::string& error) {
    // Opened without waiting: a FIFO or a device named as a history file
    // is refused below instead of holding the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open the history file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is not a history file";
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    constexpr std::size_t kBlock = 1 << 20;
    bool io_error = false;
    // Reads up to a block more into buf after what it holds; 0 at the end.
    auto read_more = [&](std::string& buf, std::size_t& held) -> ssize_t {
        for (;;) {
            if (buf.size() < held + kBlock) buf.resize(held + kBlock);
            const ssize_t n = ::read(fd, &buf[held], kBlock);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = "cannot read the history file " + path + ": " + std::strerror(errno);
                io_error = true;
                return -1;
            }
            scan.bytes += n;
            held += static_cast<std::size_t>(n);
            return n;
        }
    };
    // Where the last whole line of buf[0, held) ends, 0 when there is none.
    auto whole_lines = [](const std::string& buf, std::size_t held) -> std::size_t {
        for (std::size_t i = held; i > 0; --i)
            if (buf[i - 1] == '\n') return i;
        return 0;
    };
    std::string buf;
    std::size_t held = 0;
    const unsigned cores = std::thread::hardware_concurrency();
    // Four blocks are 4 MiB. hardware_concurrency may return 0 when it cannot tell, and that case
    // takes this way too, so cores - 1 in the other branch is at least 1.
    if (st.st_size < static_cast<off_t>(4 * kBlock) || cores < 2) {
        // A short file is read in this thread, a block at a time; a line is
        // handed on once it is whole.
        for (;;) {
            const ssize_t n = read_more(buf, held);
            if (n <= 0) break;
            const std::size_t whole = whole_lines(buf, held);
            // No newline yet means that the line is longer than what has been read, so the buffer
            // grows by up to another block until its end comes.
            if (whole == 0) continue;
            read_history_text(buf.data(), whole, each, scan);
            held -= whole;
            std::memmove(&buf[0], buf.data() + whole, held);
        }
        if (!io_error && held > 0) read_history_text(buf.data(), held, each, scan);
    } else {
        // Blocks are parsed by a few workers while this thread hands the
        // records on in the file's order: parsing is most of a long read, and
        // what the caller does with a record (a summary's tables) runs beside
        // it.  Each block is read into its own text; the part line at its end
        // is carried to the next.
        bool at_end = false;
        run_ordered<HistoryBlock>(
            std::min(4u, cores - 1),
            [&](HistoryBlock& b) {
                if (at_end) return false;
                b.text.swap(buf);  // buf holds the line carried over
                std::size_t size = held, whole = 0;
                while (whole == 0) {
                    if (read_more(b.text, size) <= 0) {
                        at_end = true;
                        whole = size;  // the end: a line without its end goes as it is
                        break;
                    }
                    whole = whole_lines(b.text, size);
                }
                if (io_error) return false;
                // The part line must be copied out before the text is cut to whole lines. With
                // 1048576 bytes held and the last newline at offset 1048000, whole is 1048001 and
                // 575 bytes are carried over.
                buf.assign(b.text, whole, size - whole);
                held = size - whole;
                b.text.resize(whole);
                return whole > 0;
            },
            parse_block,
            [&](HistoryBlock& b) {
                for (std::size_t k = 0; k < b.used; ++k) each(b.jobs[k]);
                add_counts(scan, b.counts);
            });
    }
    ::close(fd);
    if (io_error) return false;
    if (scan.bytes == 0) {
        error = "the history file " + path + " is empty";
        return false;
    }
    if (scan.records == 0) {
        // Lines of another version show that this is a history file after all, so the message
        // speaks of the version; damaged lines alone do not show that.
        if (scan.other_version > 0)
            error = "the history file " + path + " was written by another version (" +
                    std::to_string(scan.other_version) + " record(s) of another version)";
        else
            error = path + " is not a history file";
        return false;
    }
    return true;
}

}  // namespace qwacct
