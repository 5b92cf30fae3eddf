// The monitor's message printer: one printf-like routine gated by 64 bits
// of debug flags, with catalogue lookups, a time stamp and, once the
// Messages pane exists, the pane as its output.
#include <nl_types.h>
#include <signal.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "Monitor.h"

// The low and the high word of the enabled flags. A message is printed when it shares at least one
// bit with them, so at start D_ALWAYS messages pass and D_FULLDEBUG ones do not.
uint32_t DebugFlags[2] = {static_cast<uint32_t>(D_ALWAYS), 0};
// Shared by every message: xqwrt_dprintf formats into it and emit hands it to the output routine,
// so its contents last only until the next piece is emitted.
char DprintfBuffer[24832];
// While this is null, emit writes to MonitorLogStream instead.
void (*ExternDprintfRoutine)(const char*) = nullptr;
FILE* MonitorLogStream = stderr;

// Widening before the shift matters: a 32-bit value cannot be shifted by 32. H(0x20) becomes bit
// 37, that is bit 5 of DebugFlags[1].
#define H(v) (static_cast<uint64_t>(v) << 32)
// Names may share a bit, as D_XDR and D_SDO do at 0x400, so switching one switches the other and a
// bit does not lead back to a single name.
const DebugFlagName kDebugFlagNames[] = {
    {"D_ALWAYS", 0x1},           {"D_NOHEADER", 0x2},          {"D_TERMLOG", 0x4},
    {"D_DAEMON", 0x8},           {"D_THREAD", 0x10},           {"D_LOCKING", 0x20},
    {"D_STREAM", 0x40},          {"D_NLS", 0x80},              {"D_SYSCALLS", 0x100},
    {"D_CKPT", 0x200},           {"D_XDR", 0x400},             {"D_SDO", 0x400},
    {"D_MALLOC", 0x800},         {"D_LOAD", 0x1000},           {"D_EXPR", 0x2000},
    {"D_PROC", 0x4000},          {"D_JOB", 0x8000},            {"D_MACHINE", 0x10000},
    {"D_FULLDEBUG", 0x20000},    {"D_FILES", 0x40000},         {"D_STANZAS", 0x80000},
    {"D_NEGOTIATE", 0x100000},   {"D_SCHEDD", 0x100000},       {"D_STARTD", 0x100000},
    {"D_GUI_DEBUG", 0x100000},   {"D_STARTER", 0x100000},      {"D_HIERARCHICAL", 0x200000},
    {"D_DEVELOPMENT", 0x400000}, {"D_SWITCH", 0x800000},       {"D_SPOOL", 0x1000000},
    {"D_ADAPTER", 0x2000000},    {"D_QUEUE", 0x4000000},       {"D_KERNEL", 0x8000000},
    {"D_AFS", 0x10000000},       {"D_ACCOUNT", 0x20000000},    {"D_DCE", 0x40000000},
    {"D_SECURITY", 0x40000000},  {"D_SEVERE", 0x80000000},     {"D_RESERVATION", H(0x1)},
    {"D_REFCOUNT", H(0x2)},      {"D_RESOURCE", H(0x4)},       {"D_MUSTER", H(0x8)},
    {"D_PCRED", H(0x10)},        {"D_FAIRSHARE", H(0x20)},     {"D_LXCPUAFNT", H(0x40)},
    {"D_ACCOUNT_DETAIL", H(0x80)}, {"D_VEXMESH", H(0x100)},    {"D_PERF", H(0x200)},
    {"D_PERF_DETAIL", H(0x400)}, {"D_SANDBOX", H(0x20000000)}, {"D_RESERVED1", H(0x40000000)},
    {"D_RESERVED2", H(0x80000000)},
};
#undef H
const int kDebugFlagCount = sizeof kDebugFlagNames / sizeof kDebugFlagNames[0];

extern const char kMonitorCatalogueSource[];

namespace {

const nl_catd kNoCatalogue = reinterpret_cast<nl_catd>(-1);

// The catalogue by its name (found through NLSPATH and the locale's
// directories) and the C locale's copy.
nl_catd catalogue() {
    static bool opened = false;
    static nl_catd cat = kNoCatalogue;
    // The flag is separate from the handle so that a failed catopen is not repeated for each
    // message.
    if (!opened) {
        opened = true;
        cat = catopen("qwrt.cat", NL_CAT_LOCALE);
    }
    return cat;
}
nl_catd c_catalogue() {
    static bool opened = false;
    static nl_catd cat = kNoCatalogue;
    if (!opened) {
        opened = true;
        cat = catopen("/usr/share/locale/C/LC_MESSAGES/qwrt.cat", NL_CAT_LOCALE);
    }
    return cat;
}

// The monitor's own copy of its catalogue texts, read from the same source
// as gencat reads: "$set n" starts a set, "$" lines are comments, a line
// "number text" is a message, a backslash ends a line that goes on, and
// \n, \t and \\ stand for a new line, a tab and a backslash.
using BuiltinTexts = std::map<std::pair<int, int>, std::string>;

std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept. Before a character other
        // than n or t it simply disappears, which also turns two backslashes into one.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

BuiltinTexts read_builtin_texts(const char* source) {
    BuiltinTexts texts;
    int set = 0;
    const char* p = source;
    while (*p) {
        std::string line;
        for (;;) {
            const char* nl = std::strchr(p, '\n');
            const char* end = nl ? nl : p + std::strlen(p);
            line.append(p, static_cast<size_t>(end - p));
            p = nl ? nl + 1 : end;
            size_t slashes = 0;
            while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
            // An odd count means that the last backslash is unescaped and joins the next line; an
            // even count is made of escaped pairs and ends the message. With three, one is removed
            // and the remaining two become one literal backslash.
            if (slashes % 2 == 0 || !nl) break;
            line.pop_back();
        }
        if (line.compare(0, 5, "$set ") == 0) {
            set = std::atoi(line.c_str() + 5);
            continue;
        }
        // Skips the "$" comments along with anything else that does not start with a message
        // number.
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        size_t at = 0;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
        const int number = std::atoi(line.c_str());
        // Just one separator is dropped, so further blanks belong to the text: "12  Hi" gives
        // message 12 the text " Hi".
        if (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        texts[{set, number}] = unescaped(line.substr(at));
    }
    return texts;
}

const char* builtin_text(int set, int number) {
    // Parsed on the first lookup and not changed afterwards, which keeps the returned c_str()
    // pointers valid for later use.
    static const BuiltinTexts texts = read_builtin_texts(kMonitorCatalogueSource);
    const auto it = texts.find({set, number});
    return it == texts.end() ? nullptr : it->second.c_str();
}

void emit(const char* text) {
    if (ExternDprintfRoutine) {
        // The routine is given DprintfBuffer, so other text is copied there first. Text already in
        // it must not be, because snprintf does not allow source and destination to overlap.
        if (text != DprintfBuffer) std::snprintf(DprintfBuffer, sizeof DprintfBuffer, "%s", text);
        ExternDprintfRoutine(DprintfBuffer);
    } else {
        std::fputs(text, MonitorLogStream);
        std::fflush(MonitorLogStream);
    }
}

}  // namespace

// The text from the installed catalogue, else from the C locale's copy,
// else from the monitor's own copy, else the default.
const char* catalog_text(int set, int number, const char* dflt) {
    for (nl_catd cat : {catalogue(), c_catalogue()}) {
        if (cat == kNoCatalogue) continue;
        const char* t = catgets(cat, set, number, dflt);
        // catgets returns the very pointer it was given as default when it finds no message, so
        // comparing pointers tells a miss from a translation that reads the same.
        if (t && t != dflt) return t;
    }
    if (const char* t = builtin_text(set, number)) return t;
    return dflt;
}

std::string format_text(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size n + 1 lets vsnprintf put its null character on the string's own terminator. A
    // format error gives a negative n and an empty result.
    if (n > 0) std::vsnprintf(&out[0], static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    return out;
}

// What follows the flags depends on D_NLS: with it come the set, the message number, the default
// text and the arguments; without it, the format and the arguments. A wrong combination makes
// va_arg read the wrong types.
void xqwrt_dprintf(uint32_t flags_low, uint32_t flags_high, ...) {
    if (!(flags_low & DebugFlags[0]) && !(flags_high & DebugFlags[1])) return;
    sigset_t all, old;
    // Signals other than SIGHUP and SIGQUIT wait until the message is out, so that a handler which
    // prints cannot overwrite DprintfBuffer halfway. Each path past this point must reach the
    // restoring sigprocmask at the end.
    sigfillset(&all);
    sigdelset(&all, SIGHUP);
    sigdelset(&all, SIGQUIT);
    sigprocmask(SIG_BLOCK, &all, &old);

    va_list ap;
    va_start(ap, flags_high);
    const bool nls = flags_low & D_NLS;
    const char* format;
    const char* stamp_format = "%m/%d %H:%M:%S";
    if (nls) {
        const int set = va_arg(ap, int);
        const int number = va_arg(ap, int);
        const char* dflt = va_arg(ap, const char*);
        format = catalog_text(set, number, dflt);
        stamp_format = catalog_text(32, 1, stamp_format);
    } else {
        format = va_arg(ap, const char*);
    }
    if (!(flags_low & D_NOHEADER) && !(DebugFlags[0] & D_NOHEADER)) {
        // The default format yields 14 characters, as in "03/07 14:05:09", plus the null. A
        // translated format that needs more makes strftime return 0, and the stamp is left empty.
        char stamp[15];
        const time_t now = time(nullptr);
        struct tm lt;
        localtime_r(&now, &lt);
        if (strftime(stamp, sizeof stamp, stamp_format, &lt) == 0) stamp[0] = '\0';
        char piece[20];
        std::snprintf(piece, sizeof piece, "%s ", stamp);
        // The stamp goes out before the message is formatted, because emit may use DprintfBuffer
        // for it.
        emit(piece);
    }
    // Long texts (command output may be several KB) are formatted whole.
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(DprintfBuffer, sizeof DprintfBuffer, format, ap);
    if (n >= static_cast<int>(sizeof DprintfBuffer)) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&big[0], big.size(), format, again);
        big.resize(static_cast<size_t>(n));
        emit(big.c_str());
    } else if (n > 0) {
        emit(DprintfBuffer);
    }
    va_end(again);
    va_end(ap);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void xvultan_dprintf(const char* text) {
    // Before the pane's text widget exists, messages go to stderr.
    if (message_area.text) {
        tkAddText(&message_area, text, -1);
    } else {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
}

void MainDebugSet(Widget, XtPointer closure, XtPointer) {
    // The closure holds the mask itself, not a pointer to one: its low half belongs to
    // DebugFlags[0], its high half to DebugFlags[1].
    const uint64_t mask = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(closure));
    const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
    if ((DebugFlags[0] & lo) || (DebugFlags[1] & hi)) {
        // Printed before the flags change, so switching off D_ALWAYS is still announced.
        xqwrt_dprintf(D_ALWAYS, 0, "Unsetting debug flag\n");
        DebugFlags[0] &= ~lo;
        DebugFlags[1] &= ~hi;
    } else {
        xqwrt_dprintf(D_ALWAYS, 0, "Setting debug flag\n");
        DebugFlags[0] |= lo;
        DebugFlags[1] |= hi;
    }
}
