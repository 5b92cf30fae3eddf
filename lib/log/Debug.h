// Debug flags and the log routine.  A line is written when any bit of its
// mask is enabled for the program.  A mask that holds D_NLS marks a catalogue
// message: the catalogue set and number come before the default text, which
// is what prints (with positional %1$s arguments).
#pragma once

#include <cstdint>

class string;

constexpr std::uint64_t D_ALWAYS         = 0x1ull;
constexpr std::uint64_t D_NOHEADER       = 0x2ull;
constexpr std::uint64_t D_TERMLOG        = 0x4ull;
constexpr std::uint64_t D_DAEMON         = 0x8ull;
constexpr std::uint64_t D_THREAD         = 0x10ull;
constexpr std::uint64_t D_LOCKING        = 0x20ull;
constexpr std::uint64_t D_STREAM         = 0x40ull;
constexpr std::uint64_t D_NLS            = 0x80ull;
constexpr std::uint64_t D_SYSCALLS       = 0x100ull;
constexpr std::uint64_t D_CKPT           = 0x200ull;
constexpr std::uint64_t D_XDR            = 0x400ull;
constexpr std::uint64_t D_SDO            = 0x400ull;
constexpr std::uint64_t D_MALLOC         = 0x800ull;
constexpr std::uint64_t D_LOAD           = 0x1000ull;
constexpr std::uint64_t D_EXPR           = 0x2000ull;
constexpr std::uint64_t D_PROC           = 0x4000ull;
constexpr std::uint64_t D_JOB            = 0x8000ull;
constexpr std::uint64_t D_MACHINE        = 0x10000ull;
constexpr std::uint64_t D_FULLDEBUG      = 0x20000ull;
constexpr std::uint64_t D_FILES          = 0x40000ull;
constexpr std::uint64_t D_STANZAS        = 0x80000ull;
constexpr std::uint64_t D_NEGOTIATE      = 0x100000ull;
constexpr std::uint64_t D_SCHEDD         = 0x100000ull;
constexpr std::uint64_t D_STARTD         = 0x100000ull;
constexpr std::uint64_t D_GUI_DEBUG      = 0x100000ull;
constexpr std::uint64_t D_STARTER        = 0x100000ull;
constexpr std::uint64_t D_HIERARCHICAL   = 0x200000ull;
constexpr std::uint64_t D_DEVELOPMENT    = 0x400000ull;
constexpr std::uint64_t D_SWITCH         = 0x800000ull;
constexpr std::uint64_t D_SPOOL          = 0x1000000ull;
constexpr std::uint64_t D_ADAPTER        = 0x2000000ull;
constexpr std::uint64_t D_QUEUE          = 0x4000000ull;
constexpr std::uint64_t D_KERNEL         = 0x8000000ull;
constexpr std::uint64_t D_AFS            = 0x10000000ull;
constexpr std::uint64_t D_ACCOUNT        = 0x20000000ull;
constexpr std::uint64_t D_DCE            = 0x40000000ull;
constexpr std::uint64_t D_SECURITY       = 0x40000000ull;
constexpr std::uint64_t D_SEVERE         = 0x80000000ull;
constexpr std::uint64_t D_RESERVATION    = 0x100000000ull;
constexpr std::uint64_t D_REFCOUNT       = 0x200000000ull;
constexpr std::uint64_t D_RESOURCE       = 0x400000000ull;
constexpr std::uint64_t D_MUSTER         = 0x800000000ull;
constexpr std::uint64_t D_PCRED          = 0x1000000000ull;
constexpr std::uint64_t D_FAIRSHARE      = 0x2000000000ull;
constexpr std::uint64_t D_LXCPUAFNT      = 0x4000000000ull;
constexpr std::uint64_t D_ACCOUNT_DETAIL = 0x8000000000ull;
constexpr std::uint64_t D_VEXMESH        = 0x10000000000ull;
constexpr std::uint64_t D_PERF           = 0x20000000000ull;
constexpr std::uint64_t D_PERF_DETAIL    = 0x40000000000ull;
constexpr std::uint64_t D_SANDBOX        = 0x2000000000000000ull;
constexpr std::uint64_t D_RESERVED1      = 0x4000000000000000ull;
constexpr std::uint64_t D_RESERVED2      = 0x8000000000000000ull;

// The program's table of flag names and the parallel table of their masks,
// ended by a null name.
extern const char* const DebugFlagNames[];
extern const std::uint64_t DebugFlagValues[];

// Plain log line.
void dprintfx(std::uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Catalogue message (flags must hold D_NLS): set, number, default text.
void dprintfx(std::uint64_t flags, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The same formatting into a text instead of the log.
void dprintfToBuf(string& out, std::uint64_t flags, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string& out, std::uint64_t flags, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// True when a flag of the mask is enabled for the program.  D_NOHEADER and
// D_NLS only shape a line; they never select one.
bool dprintf_flag_is_set(std::uint64_t flags);
// The flags enabled for the program; D_ALWAYS is always among them.
std::uint64_t dprintf_flags();
void set_dprintf_flags(std::uint64_t flags);
// Parses a list of flag names ("D_LOCKING D_FULLDEBUG", case-blind, with or
// without the D_ prefix) into a mask; unknown names are reported through
// *unknown when given.  Answers the mask.
std::uint64_t dprintf_parse_flags(const char* names, string* unknown = nullptr);
// The running program's name, as set by set_dprintf_command.
const char* dprintf_command();
void set_dprintf_command(const char* name);

// Writes the header of a log line (local time stamp with microseconds and
// the calling thread's id, then a blank) into out, always terminated; answers
// its length.
int dprintf_header(char* out, int capacity);
