// Output of the log routine.  A `Printer` decides which lines it takes (its
// flag word) and hands each finished line to an output object, a
// `PrinterObj`: a C stream, a log file that rotates at a size limit, the
// standard streams, or an in-memory buffer.  One printer is the process's
// default printer; every dprintfx line goes through it (or to standard error
// while none is installed).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "log/Debug.h"
#include "util/QwString.h"

class Printer;

namespace logdetail {
// The process's enabled flags (D_ALWAYS always among them); the log routine
// tests a line's mask against this word before doing anything else.
extern std::atomic<std::uint64_t> enabled_flags;
// The calling thread's own printer (Printer::setThreadPrinter), null when
// it has none; while set, its flag word replaces the process's for the
// thread's lines.
extern __attribute__((tls_model("initial-exec"))) thread_local Printer* thread_printer;
// A bit of enabled_flags that no line carries: set while some thread has a
// printer of its own, so the log routine looks for the thread's printer
// only then.
constexpr std::uint64_t kThreadPrinters = 1ull << 59;
}

// Abstract output object.
class PrinterObj {
public:
    PrinterObj() = default;
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;
    virtual ~PrinterObj();

    // Opens the named destination; 0 on success, -1 on failure.
    virtual int open(const char* name) = 0;
    // Writes one message and takes ownership of it (the message is deleted
    // before the call returns).  Answers the number of characters written,
    // negative on a write error.
    virtual int dprintfx(string* message) = 0;
    // Copies the output to the named file; -1 when not supported.
    virtual int dcopy(const char* name) = 0;
    virtual const string& getName() const = 0;
    // The underlying stream, null when there is none.
    virtual FILE* get_fp();
    virtual void disablePrint();
    virtual void flushPrint();
};

// Output object on a C stream.  Built over a caller's stream (which it never
// closes) or by opening a log file by name (which it owns).  A log file with
// a size limit is renamed to <name>.old when the next line would take it past
// the limit, and a fresh file is opened in its place.  Log files are opened
// without following a symbolic link at the name.
class PrinterToFile : public PrinterObj {
public:
    // Over a stream the caller keeps; `locked` nonzero gives the sink a lock
    // of its own around each write.
    PrinterToFile(FILE* fp, const char* name, int locked);
    // Opens (appending, creating) the log file at `path`; `max_size` in
    // bytes, 0 or negative for no limit.  A failed open leaves get_fp() null
    // and every write failing.
    PrinterToFile(const char* path, std::int64_t max_size);
    ~PrinterToFile() override;

    int open(const char* path) override;
    int dprintfx(string* message) override;
    int dcopy(const char* name) override;
    const string& getName() const override { return name_; }
    FILE* get_fp() override { return fp_; }

    void setName(const char* name) { name_ = name; }
    std::int64_t max_size() const { return max_size_; }
    void set_max_size(std::int64_t bytes) { max_size_ = bytes; }
    // Rotated files kept beside the log (at least 1): <name>.old is the
    // newest, then <name>.old.1 up to <name>.old.<kept - 1>.
    int kept_files() const { return kept_files_; }
    void set_kept_files(int kept) { kept_files_ = kept > 0 ? kept : 1; }
    // Bytes in the current file, as far as this sink knows.
    std::int64_t size() const { return size_; }
    // The errno of the last failed open or rotation, 0 when none.
    int last_error() const { return last_error_; }
    // Whether every line is flushed as it is written (a log that others
    // read while it grows); otherwise lines go out as the stream's buffer
    // fills, at a rotation and at close.  On unless turned off.
    void set_flush_each_line(bool on) { flush_each_line_ = on; }
    bool flush_each_line() const { return flush_each_line_; }

private:
    int open_file(const char* path);
    void rotate();

    string name_;
    string path_;  // the log file's path, empty over a caller's stream
    FILE* fp_ = nullptr;
    std::mutex* lock_ = nullptr;  // null when the sink needs no locking
    bool owns_fp_ = false;
    bool flush_each_line_ = true;
    std::int64_t max_size_ = 0;
    int kept_files_ = 1;
    std::int64_t size_ = 0;
    int last_error_ = 0;
};

// The process's standard output, named "stdout".
class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout();
    int open(const char*) override { return 0; }
};

// The process's standard error, named "stderr".
class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr();
    int open(const char*) override { return 0; }
};

// Keeps every line in memory (for tests and for texts gathered to be sent).
class PrinterToBuffer : public PrinterObj {
public:
    PrinterToBuffer() : name_("buffer") {}
    int open(const char*) override { return 0; }
    int dprintfx(string* message) override;
    int dcopy(const char*) override { return -1; }
    const string& getName() const override { return name_; }

    std::string text() const;
    void clear();

private:
    string name_;
    mutable std::mutex mutex_;
    std::string text_;
};

class Printer {
public:
    // Takes ownership of `out`.  `flags` selects the lines the printer takes.
    Printer(PrinterObj* out, std::uint64_t flags);
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    // Deletes the output object; a printer that is still the default printer
    // stops being it.
    virtual ~Printer();

    // Binds the printer to the message catalogue of the named program.  No
    // catalogue file is read: catalogue messages print their default text.
    void catalog(const char* catalogue, const char* program, int flags);
    const string& catalogName() const { return catalogue_; }
    const string& programName() const { return program_; }

    std::uint64_t flags() const { return flags_.load(std::memory_order_relaxed); }
    // On the default printer this also changes the process's enabled flags.
    void set_flags(std::uint64_t flags);
    // True when a flag of the mask is among the printer's flags.
    bool flag_is_set(std::uint64_t mask) const { return (flags() & mask) != 0; }

    // Stops the printer's output for good; later lines are dropped.
    void disablePrint();
    bool disabled() const { return disabled_.load(std::memory_order_relaxed); }

    // Whether the printer writes the line header (time stamp, thread id)
    // before lines whose mask lacks D_NOHEADER.  On by default.
    void set_header(bool on) { header_.store(on, std::memory_order_relaxed); }
    bool header() const { return header_.load(std::memory_order_relaxed); }

    PrinterObj* output() const { return out_; }

    static Printer* defPrinter();
    static Printer* getDefPrinter() { return defPrinter(); }
    // Makes `printer` the default printer (null: none) and its flag word the
    // process's enabled flags.  After the call no thread is still writing
    // through the previous default printer.
    static void setDefPrinter(Printer* printer);
    // Makes `printer` the calling thread's own printer (null: none): while
    // it is set, the thread's lines go to it alone, by its flag word (with
    // D_ALWAYS), and not to the default printer; other threads do not see
    // it.  The caller keeps the printer alive until it is unset.
    static void setThreadPrinter(Printer* printer);
    static Printer* threadPrinter();
    // Flushes the default printer's output; with `disable` the printer also
    // stops for good.  Done under the lock that serialises every line, so a
    // printer replaced meanwhile is never touched after it is gone.
    static void flushDefault(bool disable = false);

    // Writes one finished line body through the default printer, or to
    // standard error while there is none.  `flags` is the line's mask (its
    // D_NOHEADER bit decides the header).  Lines of concurrent callers never
    // mix.  Answers the characters written, negative on failure, 0 when the
    // line was dropped.
    static int emit(std::uint64_t flags, const char* body, int length);

private:
    friend void set_dprintf_flags(std::uint64_t flags);

    PrinterObj* out_;
    std::atomic<std::uint64_t> flags_;
    std::atomic<bool> disabled_{false};
    std::atomic<bool> header_{true};
    string catalogue_;
    string program_;
};
