// Captures the log for the life of the object: installs a printer that keeps
// every line in memory as the default printer, and puts the previous default
// printer and enabled flags back when it goes.
//
//     LogCapture log(D_ALWAYS | D_LOCKING);
//     ... code that logs ...
//     EXPECT_TRUE(log.contains("Releasing lock on"));
//
// Lines are kept without their header unless `headers` is true.  With
// Scope::Thread the printer is the calling thread's own instead: it keeps
// only that thread's lines, other threads log as before, and two threads
// may capture at once.
#pragma once

#include <cstdint>
#include <string>

#include "log/Debug.h"
#include "log/Printer.h"

class LogCapture {
public:
    enum class Scope { Process, Thread };

    explicit LogCapture(std::uint64_t flags = D_ALWAYS, bool headers = false, Scope scope = Scope::Process)
        : buffer_(new PrinterToBuffer),
          printer_(buffer_, flags),
          scope_(scope),
          previous_(scope == Scope::Thread ? Printer::threadPrinter() : Printer::defPrinter()),
          previous_flags_(dprintf_flags()) {
        printer_.set_header(headers);
        if (scope_ == Scope::Thread)
            Printer::setThreadPrinter(&printer_);
        else
            Printer::setDefPrinter(&printer_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        if (scope_ == Scope::Thread) {
            Printer::setThreadPrinter(previous_);
            return;
        }
        Printer::setDefPrinter(previous_);
        if (!previous_) set_dprintf_flags(previous_flags_);
    }

    // Everything logged since the capture began (or since clear()).
    std::string text() const { return buffer_->text(); }
    void clear() { buffer_->clear(); }
    bool contains(const std::string& needle) const {
        return text().find(needle) != std::string::npos;
    }
    // Number of non-overlapping occurrences of needle.
    int count(const std::string& needle) const {
        if (needle.empty()) return 0;
        std::string all = text();
        int n = 0;
        for (std::size_t at = all.find(needle); at != std::string::npos;
             at = all.find(needle, at + needle.size()))
            ++n;
        return n;
    }
    // The capturing printer, e.g. to change the enabled flags mid-test.
    Printer& printer() { return printer_; }

private:
    PrinterToBuffer* buffer_;  // owned by printer_
    Printer printer_;
    Scope scope_;
    Printer* previous_;
    std::uint64_t previous_flags_;
};
