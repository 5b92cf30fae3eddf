// Lets a thread that writes a burst of log lines (the intake of a whole job
// list) have them carried by a few writes rather than one write each.
//
// While a LogBatch lives, the calling thread's lines go into the log
// stream's buffer without the flush after each line.  They reach the file
// when the batch ends (the outermost one, batches nest), at the thread's
// first line after the oldest unflushed one has waited kLogBatchMostDelayMs,
// whenever the stream's buffer fills, at Printer::flushDefault, when the
// thread's printer changes, and with any other thread's flushed line.  The
// lines' text and order are unchanged; other threads' lines are flushed as
// before.
#pragma once

#include <cstdint>

constexpr int kLogBatchMostDelayMs = 5;

// The clock a batch measures its lines' wait by, in nanoseconds (the
// monotonic clock unless set); answers the one it replaces.  For tests
// that move time themselves.
using LogBatchClock = std::int64_t (*)();
LogBatchClock set_log_batch_clock(LogBatchClock clock);

class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
};
