/*
 * Filters, formats and hands on debug lines, and turns flag names into masks. A dprintfx call
 * first tests its flags against the mask in force for the calling thread; only a line that passes
 * is formatted and given to Printer::emit. The dprintfToBuf forms skip that test and build the
 * same text in a string, putting the dprintf_header prefix before it unless D_NOHEADER is set. The
 * process mask and the command name are atomics, so logging threads read them without a lock.
 */
#include "log/Debug.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "log/Printer.h"
#include "util/QwString.h"

namespace logdetail {
// Besides the flags this word can carry kThreadPrinters, which tells enabled_now to look for a
// printer of the calling thread. A thread_printer set while that bit is clear has no effect on the
// test.
std::atomic<std::uint64_t> enabled_flags{D_ALWAYS};
// Initial-exec, as the library is linked: no call to reach it.
__attribute__((tls_model("initial-exec"))) thread_local Printer* thread_printer = nullptr;
}

namespace {

// Bits that shape a line rather than select it: a line is never written just
// because the program enabled one of these.
constexpr std::uint64_t kFormatBits = D_NOHEADER | D_NLS;

// The flags a line of this thread is tested against: its own printer's,
// else the process's.
inline std::uint64_t enabled_now() {
    // A relaxed load is enough for a lone mask: a thread may go by the old flags for a moment
    // after a change.
    const std::uint64_t enabled = logdetail::enabled_flags.load(std::memory_order_relaxed);
    if (__builtin_expect((enabled & logdetail::kThreadPrinters) != 0, 0))
        if (Printer* own = logdetail::thread_printer) return own->flags() | D_ALWAYS;
    // Also reached when the bit is set but this thread has no printer of its own.
    return enabled;
}

// A formatted text, on the stack when it is short.
class Formatted {
public:
    // A null format leaves the member defaults, an empty text of length 0.
    Formatted(const char* fmt, va_list ap) {
        if (!fmt) return;
        va_list again;
        // The first vsnprintf uses up ap, so the second pass for a long text needs its own copy.
        va_copy(again, ap);
        int n = std::vsnprintf(stack_, sizeof stack_, fmt, ap);
        // vsnprintf answers the full length without the terminator: 511 characters still fit the
        // 512 bytes, while 512 take a heap block of 513.
        if (n >= static_cast<int>(sizeof stack_)) {
            heap_.reset(new char[static_cast<std::size_t>(n) + 1]);
            n = std::vsnprintf(heap_.get(), static_cast<std::size_t>(n) + 1, fmt, again);
            text_ = heap_.get();
        }
        va_end(again);
        len_ = n < 0 ? 0 : n;
        // A formatting error gives an empty text, whichever buffer was in use.
        if (n < 0) stack_[0] = '\0', text_ = stack_;
    }
    const char* text() const { return text_; }
    int length() const { return len_; }

private:
    char stack_[512] = {0};
    std::unique_ptr<char[]> heap_;
    // Points into this object while the text is short, so a Formatted must stay where it was
    // built.
    const char* text_ = stack_;
    int len_ = 0;
};

// The text is complete before out is assigned, so the arguments may point into the old contents of
// out.
void to_buffer(string& out, std::uint64_t flags, const char* fmt, va_list ap) {
    Formatted body(fmt, ap);
    if (flags & D_NOHEADER) {
        out = string(body.text(), body.length());
        return;
    }
    char header[96];
    int h = dprintf_header(header, sizeof header);
    string text(header, h);
    text += body.text();
    out = std::move(text);
}

// Serialises the setters of the command name; readers go through the atomic alone.
std::mutex command_mutex;
std::vector<std::unique_ptr<char[]>>& command_names() {
    static std::vector<std::unique_ptr<char[]>> names;
    return names;
}
std::atomic<const char*> command_name{nullptr};

}  // namespace

// Entry i names the bit in entry i of DebugFlagValues, and the closing null ends the search in
// dprintf_parse_flags. A new flag goes into both tables at the same position.
const char* const DebugFlagNames[] = {
    "D_ALWAYS",       "D_NOHEADER",    "D_TERMLOG",     "D_DAEMON",       "D_THREAD",
    "D_LOCKING",      "D_STREAM",      "D_NLS",         "D_SYSCALLS",     "D_CKPT",
    "D_XDR",          "D_SDO",         "D_MALLOC",      "D_LOAD",         "D_EXPR",
    "D_PROC",         "D_JOB",         "D_MACHINE",     "D_FULLDEBUG",    "D_FILES",
    "D_STANZAS",      "D_NEGOTIATE",   "D_SCHEDD",      "D_STARTD",       "D_GUI_DEBUG",
    "D_STARTER",      "D_HIERARCHICAL", "D_DEVELOPMENT", "D_SWITCH",      "D_SPOOL",
    "D_ADAPTER",      "D_QUEUE",       "D_KERNEL",      "D_AFS",          "D_ACCOUNT",
    "D_DCE",          "D_SECURITY",    "D_SEVERE",      "D_RESERVATION",  "D_REFCOUNT",
    "D_RESOURCE",     "D_MUSTER",      "D_PCRED",       "D_FAIRSHARE",    "D_LXCPUAFNT",
    "D_ACCOUNT_DETAIL", "D_VEXMESH",   "D_PERF",        "D_PERF_DETAIL",  "D_SANDBOX",
    "D_RESERVED1",    "D_RESERVED2",   nullptr,
};

const std::uint64_t DebugFlagValues[] = {
    D_ALWAYS,       D_NOHEADER,    D_TERMLOG,     D_DAEMON,       D_THREAD,
    D_LOCKING,      D_STREAM,      D_NLS,         D_SYSCALLS,     D_CKPT,
    D_XDR,          D_SDO,         D_MALLOC,      D_LOAD,         D_EXPR,
    D_PROC,         D_JOB,         D_MACHINE,     D_FULLDEBUG,    D_FILES,
    D_STANZAS,      D_NEGOTIATE,   D_SCHEDD,      D_STARTD,       D_GUI_DEBUG,
    D_STARTER,      D_HIERARCHICAL, D_DEVELOPMENT, D_SWITCH,      D_SPOOL,
    D_ADAPTER,      D_QUEUE,       D_KERNEL,      D_AFS,          D_ACCOUNT,
    D_DCE,          D_SECURITY,    D_SEVERE,      D_RESERVATION,  D_REFCOUNT,
    D_RESOURCE,     D_MUSTER,      D_PCRED,       D_FAIRSHARE,    D_LXCPUAFNT,
    D_ACCOUNT_DETAIL, D_VEXMESH,   D_PERF,        D_PERF_DETAIL,  D_SANDBOX,
    D_RESERVED1,    D_RESERVED2,   0,
};

// Compares the lengths only; two entries swapped in one table would still compile.
static_assert(sizeof DebugFlagNames / sizeof DebugFlagNames[0] ==
                  sizeof DebugFlagValues / sizeof DebugFlagValues[0],
              "flag name and value tables must stay parallel");

void dprintfx(std::uint64_t flags, const char* fmt, ...) {
    // One shared selecting bit is enough, so a line flagged D_JOB | D_LOCKING passes when either
    // is enabled. With format bits alone it never does.
    if (!(flags & ~kFormatBits & enabled_now()))
        return;
    va_list ap;
    va_start(ap, fmt);
    Formatted body(fmt, ap);
    va_end(ap);
    Printer::emit(flags, body.text(), body.length());
}

// No catalogue is installed with the system, so a catalogue message always
// prints its default text; the set and number only identify it.
void dprintfx(std::uint64_t flags, int /*set*/, int /*number*/, const char* fmt, ...) {
    if (!(flags & ~kFormatBits & enabled_now()))
        return;
    va_list ap;
    va_start(ap, fmt);
    Formatted body(fmt, ap);
    va_end(ap);
    Printer::emit(flags, body.text(), body.length());
}

void dprintfToBuf(string& out, std::uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    to_buffer(out, flags, fmt, ap);
    va_end(ap);
}

void dprintfToBuf(string& out, std::uint64_t flags, int /*set*/, int /*number*/, const char* fmt,
                  ...) {
    va_list ap;
    va_start(ap, fmt);
    to_buffer(out, flags, fmt, ap);
    va_end(ap);
}

// The same test as in dprintfx, for callers that want to spare the work of preparing a line.
bool dprintf_flag_is_set(std::uint64_t flags) {
    return (flags & ~kFormatBits & enabled_now()) != 0;
}

// The process's mask without the internal marker bit; a thread's own printer is not considered.
std::uint64_t dprintf_flags() {
    return logdetail::enabled_flags.load(std::memory_order_relaxed) & ~logdetail::kThreadPrinters;
}

// Names are split at blanks, commas and bars, and the D_ prefix is optional: "locking|D_JOB,foo"
// gives D_LOCKING | D_JOB and appends "foo" to unknown. Earlier text in unknown is kept, and a
// null list gives 0.
std::uint64_t dprintf_parse_flags(const char* names, string* unknown) {
    std::uint64_t mask = 0;
    if (!names) return 0;
    const char* p = names;
    while (*p) {
        while (*p && (std::isspace(static_cast<unsigned char>(*p)) || *p == ',' || *p == '|')) ++p;
        const char* start = p;
        while (*p && !std::isspace(static_cast<unsigned char>(*p)) && *p != ',' && *p != '|') ++p;
        // Only separators were left at the end of the list, so there is no word to look up.
        if (p == start) break;
        string word(start, static_cast<int>(p - start));
        string full = word;
        if (!(word.length() > 2 && std::toupper(static_cast<unsigned char>(word[0])) == 'D' &&
              word[1] == '_'))
            full = string("D_") + word;
        bool found = false;
        for (int i = 0; DebugFlagNames[i]; ++i) {
            if (stricmp(DebugFlagNames[i], full.chars()) == 0) {
                mask |= DebugFlagValues[i];
                found = true;
                break;
            }
        }
        if (!found && unknown) {
            if (!unknown->empty()) *unknown += ' ';
            *unknown += word;
        }
    }
    return mask;
}

// Never null: the name that was set, else the program's short name, else an empty text.
const char* dprintf_command() {
    const char* name = command_name.load(std::memory_order_acquire);
    if (name) return name;
    return program_invocation_short_name ? program_invocation_short_name : "";
}

void set_dprintf_command(const char* name) {
    // A null name is stored as an empty text, which still takes precedence over the program's
    // short name.
    std::size_t n = std::strlen(name ? name : "");
    std::unique_ptr<char[]> copy(new char[n + 1]);
    std::memcpy(copy.get(), name ? name : "", n + 1);
    // Earlier names are kept: another thread may still be printing one.
    std::lock_guard<std::mutex> hold(command_mutex);
    // The release pairs with the acquire in dprintf_command, so a reader that sees the pointer
    // also sees the copied characters.
    command_name.store(copy.get(), std::memory_order_release);
    // Growing the vector moves the owning pointers, not the character arrays, so names handed out
    // earlier stay valid.
    command_names().push_back(std::move(copy));
}

// Writes a header such as "03/07 14:05:09.001234 TID 4242: " and returns its length without the
// terminator, here 32. A smaller buffer gets the front part: capacity 10 keeps 9 characters.
int dprintf_header(char* out, int capacity) {
    if (!out || capacity <= 0) return 0;
    // The date and time to the second are formatted once a second on each
    // thread (a burst of lines spends most of its header on the local
    // time); the microseconds and the thread's number go after them.
    struct Stamp {
        Stamp() {
            const long tid = syscall(SYS_gettid);
            const int n = std::snprintf(tid_text, sizeof tid_text, " TID %ld: ", tid);
            tid_length = n > 0 && n < static_cast<int>(sizeof tid_text) ? n : 0;
        }
        // No current time matches -1, so a thread's first call formats the date.
        time_t secs = -1;
        char date[32];
        int date_length = 0;
        char tid_text[32];
        int tid_length = 0;
    };
    static thread_local Stamp stamp;
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Testing for a difference rather than a later time also refreshes the date when the clock is
    // set back.
    if (now.tv_sec != stamp.secs) {
        struct tm local;
        time_t secs = now.tv_sec;
        localtime_r(&secs, &local);
        const int n = std::snprintf(stamp.date, sizeof stamp.date, "%02d/%02d %02d:%02d:%02d.", local.tm_mon + 1,
                                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        stamp.date_length = n > 0 && n < static_cast<int>(sizeof stamp.date) ? n : 0;
        stamp.secs = now.tv_sec;
    }
    // The date and thread parts take at most 31 characters each and the microseconds 6, so 68 of
    // the 96 bytes are the most ever used.
    char line[96];
    int n = 0;
    std::memcpy(line, stamp.date, static_cast<std::size_t>(stamp.date_length));
    n += stamp.date_length;
    long usec = static_cast<long>(now.tv_usec);
    // Digits are filled from the right, which pads with zeros: 1234 becomes 001234.
    for (int i = 5; i >= 0; --i, usec /= 10) line[n + i] = static_cast<char>('0' + usec % 10);
    n += 6;
    std::memcpy(line + n, stamp.tid_text, static_cast<std::size_t>(stamp.tid_length));
    n += stamp.tid_length;
    const int kept = n < capacity ? n : capacity - 1;
    std::memcpy(out, line, static_cast<std::size_t>(kept));
    out[kept] = '\0';
    return kept;
}
