#include "log/Printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log/LogBatch.h"

namespace {

// Serialises every line written through Printer::emit and every change of
// the default printer, so lines never mix and a printer that stopped being
// the default is no longer in use once setDefPrinter returns.
std::mutex emit_mutex;
std::atomic<Printer*> default_printer{nullptr};
// Threads that have a printer of their own (under emit_mutex).
int thread_printers = 0;

// The process's enabled flags for the printer's flag word, with the mark
// of the threads' own printers (the caller holds emit_mutex).
void store_enabled(std::uint64_t flags) {
    logdetail::enabled_flags.store(flags | D_ALWAYS | (thread_printers ? logdetail::kThreadPrinters : 0),
                                   std::memory_order_relaxed);
}

constexpr int kHeaderMax = 96;

// The calling thread's log batch (LogBatch.h): how deep its batches nest,
// whether a line of it waits unflushed in a stream's buffer and since when,
// and whether the line being written now may go without its flush
// (initial-exec, as the library is linked: no call to reach them).
#define QW_LOG_TLS __attribute__((tls_model("initial-exec"))) thread_local
QW_LOG_TLS int batch_depth = 0;
QW_LOG_TLS bool batch_pending = false;
QW_LOG_TLS std::int64_t batch_since_ns = 0;
QW_LOG_TLS bool defer_this_flush = false;
#undef QW_LOG_TLS

std::int64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::atomic<LogBatchClock> batch_clock{&monotonic_ns};

// Whether the line the thread is about to write may stay unflushed: only in
// a batch, and only while its oldest unflushed line is recent.
bool may_defer_flush() {
    if (batch_depth == 0) return false;
    const std::int64_t now = batch_clock.load(std::memory_order_relaxed)();
    if (!batch_pending) {
        batch_pending = true;
        batch_since_ns = now;
        return true;
    }
    if (now - batch_since_ns < static_cast<std::int64_t>(kLogBatchMostDelayMs) * 1000000) return true;
    batch_pending = false;
    return false;
}

// Flushes the stream under the printer's output, when it has one (the
// caller holds emit_mutex; the stream locks itself against its writers).
void flush_stream(Printer* printer) {
    if (!printer || !printer->output()) return;
    if (FILE* fp = printer->output()->get_fp()) std::fflush(fp);
}

// The printer the calling thread's lines go to (the caller holds
// emit_mutex).
Printer* current_printer() {
    Printer* own = logdetail::thread_printer;
    return own ? own : default_printer.load();
}

// Before the thread's lines go elsewhere, those it left unflushed are
// flushed (the caller holds emit_mutex).
void flush_pending(Printer* printer) {
    if (!batch_pending) return;
    flush_stream(printer);
    batch_pending = false;
}

}  // namespace

LogBatchClock set_log_batch_clock(LogBatchClock clock) {
    return batch_clock.exchange(clock ? clock : &monotonic_ns);
}

LogBatch::LogBatch() { ++batch_depth; }

LogBatch::~LogBatch() {
    if (--batch_depth > 0 || !batch_pending) return;
    std::lock_guard<std::mutex> hold(emit_mutex);
    flush_pending(current_printer());
}

// ---- PrinterObj

PrinterObj::~PrinterObj() = default;
FILE* PrinterObj::get_fp() { return nullptr; }
void PrinterObj::disablePrint() {}
void PrinterObj::flushPrint() {}

// ---- PrinterToFile

PrinterToFile::PrinterToFile(FILE* fp, const char* name, int locked)
    : name_(name), fp_(fp), lock_(locked ? new std::mutex : nullptr) {}

PrinterToFile::PrinterToFile(const char* path, std::int64_t max_size)
    : name_(path), lock_(new std::mutex), max_size_(max_size) {
    open(path);
}

PrinterToFile::~PrinterToFile() {
    if (owns_fp_ && fp_) std::fclose(fp_);
    delete lock_;
}

int PrinterToFile::open_file(const char* path) {
    // O_NOFOLLOW: a symbolic link planted at the log's name is refused
    // rather than followed to whatever it points at.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        last_error_ = errno;
        return -1;
    }
    struct stat st;
    std::int64_t size = (fstat(fd, &st) == 0) ? static_cast<std::int64_t>(st.st_size) : 0;
    FILE* fp = fdopen(fd, "a");
    if (!fp) {
        last_error_ = errno;
        ::close(fd);
        return -1;
    }
    if (owns_fp_ && fp_) std::fclose(fp_);
    fp_ = fp;
    owns_fp_ = true;
    size_ = size;
    return 0;
}

int PrinterToFile::open(const char* path) {
    if (!path || !*path) {
        last_error_ = EINVAL;
        return -1;
    }
    std::unique_lock<std::mutex> hold;
    if (lock_) hold = std::unique_lock<std::mutex>(*lock_);
    path_ = path;
    if (name_.empty()) name_ = path;
    return open_file(path);
}

// Moves the rotated files one step older (the oldest beyond the number kept
// goes), renames the full log to <name>.old and opens a fresh file at the
// name.  When a step fails the sink keeps writing to the stream it has, so
// no line is lost.
void PrinterToFile::rotate() {
    std::fflush(fp_);
    string old = path_ + ".old";
    auto older = [&old](int n) { return n == 0 ? old : old + "." + string::format("%d", n); };
    for (int n = kept_files_ - 1; n > 0; --n) {
        const string from = older(n - 1);
        if (std::rename(from.chars(), older(n).chars()) != 0 && errno != ENOENT) last_error_ = errno;
    }
    if (std::rename(path_.chars(), old.chars()) != 0) {
        last_error_ = errno;
        return;
    }
    open_file(path_.chars());
}

int PrinterToFile::dprintfx(string* message) {
    int result;
    {
        std::unique_lock<std::mutex> hold;
        if (lock_) hold = std::unique_lock<std::mutex>(*lock_);
        int length = message->length();
        if (!fp_) {
            result = -1;
        } else {
            if (!path_.empty() && max_size_ > 0 && size_ > 0 && size_ + length > max_size_)
                rotate();
            std::size_t written = std::fwrite(message->chars(), 1, static_cast<std::size_t>(length), fp_);
            const bool flushed = !flush_each_line_ || defer_this_flush || std::fflush(fp_) == 0;
            if (!flushed || written != static_cast<std::size_t>(length) || std::ferror(fp_)) {
                result = -1;
            } else {
                result = length;
            }
            size_ += static_cast<std::int64_t>(written);
        }
    }
    delete message;
    return result;
}

int PrinterToFile::dcopy(const char*) { return -1; }

PrinterToStdout::PrinterToStdout() : PrinterToFile(stdout, "stdout", 1) {}
PrinterToStderr::PrinterToStderr() : PrinterToFile(stderr, "stderr", 1) {}

// ---- PrinterToBuffer

int PrinterToBuffer::dprintfx(string* message) {
    int length = message->length();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        text_.append(message->chars(), static_cast<std::size_t>(length));
    }
    delete message;
    return length;
}

std::string PrinterToBuffer::text() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return text_;
}

void PrinterToBuffer::clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    text_.clear();
}

// ---- Printer

Printer::Printer(PrinterObj* out, std::uint64_t flags) : out_(out), flags_(flags) {}

Printer::~Printer() {
    {
        std::lock_guard<std::mutex> hold(emit_mutex);
        if (default_printer.load() == this) default_printer.store(nullptr);
    }
    delete out_;
}

void Printer::catalog(const char* catalogue, const char* program, int) {
    catalogue_ = catalogue;
    program_ = program;
}

void Printer::set_flags(std::uint64_t flags) {
    std::lock_guard<std::mutex> hold(emit_mutex);
    flags_.store(flags, std::memory_order_relaxed);
    if (default_printer.load() == this)
        store_enabled(flags);
}

void Printer::disablePrint() {
    std::lock_guard<std::mutex> hold(emit_mutex);
    disabled_.store(true, std::memory_order_relaxed);
    if (out_) out_->disablePrint();
}

Printer* Printer::defPrinter() { return default_printer.load(); }

void Printer::setThreadPrinter(Printer* printer) {
    std::lock_guard<std::mutex> hold(emit_mutex);
    Printer*& own = logdetail::thread_printer;
    if (own != printer) flush_pending(current_printer());
    if (!own && printer) ++thread_printers;
    if (own && !printer) --thread_printers;
    own = printer;
    // The flags stay as they are; only the mark follows the count.
    store_enabled(logdetail::enabled_flags.load(std::memory_order_relaxed) & ~logdetail::kThreadPrinters);
}

Printer* Printer::threadPrinter() { return logdetail::thread_printer; }

void Printer::setDefPrinter(Printer* printer) {
    std::lock_guard<std::mutex> hold(emit_mutex);
    // Lines still in the outgoing printer's buffer go out now.
    if (Printer* previous = default_printer.load(); previous && previous != printer) flush_stream(previous);
    default_printer.store(printer);
    if (printer)
        store_enabled(printer->flags());
}

void Printer::flushDefault(bool disable) {
    std::lock_guard<std::mutex> hold(emit_mutex);
    Printer* printer = default_printer.load();
    if (!printer || !printer->out_) return;
    printer->out_->flushPrint();
    flush_stream(printer);
    if (disable) {
        printer->disabled_.store(true, std::memory_order_relaxed);
        printer->out_->disablePrint();
    }
}

int Printer::emit(std::uint64_t flags, const char* body, int length) {
    if (length < 0) length = 0;
    std::lock_guard<std::mutex> hold(emit_mutex);
    Printer* own = logdetail::thread_printer;
    Printer* printer = own ? own : default_printer.load();
    if (printer && (printer->disabled() || !printer->out_)) return 0;
    bool header = !(flags & D_NOHEADER) && (!printer || printer->header());
    char head[kHeaderMax];
    int head_length = header ? dprintf_header(head, sizeof head) : 0;
    if (!printer) {
        // No log installed yet: the line must still be seen somewhere.
        if (head_length) std::fwrite(head, 1, static_cast<std::size_t>(head_length), stderr);
        std::fwrite(body, 1, static_cast<std::size_t>(length), stderr);
        return head_length + length;
    }
    string* line = new string(head, head_length);
    *line += string(body, length);
    defer_this_flush = may_defer_flush();
    const int written = printer->out_->dprintfx(line);
    defer_this_flush = false;
    return written;
}

void set_dprintf_flags(std::uint64_t flags) {
    std::lock_guard<std::mutex> hold(emit_mutex);
    store_enabled(flags);
    if (Printer* printer = default_printer.load())
        printer->flags_.store(flags, std::memory_order_relaxed);
}
