// The accounting history record: one line of text per ended job (and per
// ended reservation), the one definition every writer and reader uses.
// docs/accounting.md describes the form field by field.
//
//   <id> v=2 kind=job owner=.. uid=.. unixgroup=.. submit_host=.. jobname=..
//        queued=<time> ended=<time> cpu=<user>+<system> events=<list> steps=<n>
//        s0=<step> s1=<step> ... crc=<8 hex digits> <State>
//
// Times are UTC, "2026-12-28T04:30:12Z" ("-" when there is none).  Values
// are percent-escaped, so a field never holds a blank, a comma, a plus sign
// or a line end.  The checksum is the CRC-32C of the line up to " crc=" and
// of " <State>": a line cut short (a crash during its write) or altered does
// not pass, and the readers skip and count it.  A writer appends the whole
// line with one write and syncs it before it goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qwacct {

constexpr int kHistoryVersion = 2;

// How a step ended.
enum class EndHow : int32_t {
    NONE = 0,   // not known (a step that never ran and was not removed)
    COMPLETED,  // its program ended on every machine
    REMOVED,    // removed by a user or an administrator (removed_by says who)
    LIMIT,      // ended by the system at a limit (the wall-clock limit ...)
    REJECTED,   // its machines would not run it
    VACATED,    // taken off its machines and not to run again
    NOT_RUN,    // its dependency or its job can never let it run
};
const char* end_how_name(EndHow how);
// NONE for a word that names no end.
EndHow end_how_from(const std::string& word);

// One machine a step ran on, with what its program used there.
struct StepMachine {
    std::string name;
    int64_t utime = 0, stime = 0;  // microseconds
};

struct StepHistory {
    std::string name, job_class, group, account;
    std::string state;           // the step's last state, as its long name ("Completed")
    EndHow how = EndHow::NONE;
    std::string removed_by;      // who removed it (REMOVED), else empty
    // Why it ended, when more is known than how: the node's reason for a
    // rejection or a program that could not be run, the limit that ended
    // it; empty when nothing more is known.
    std::string reason;
    int32_t wait_status = -1;    // the program's wait status; -1 it never ended on a machine
    int32_t dispatches = 0;      // how often it was started
    int32_t start = 0, end = 0;  // its last run's start and its end, seconds since the epoch
    std::vector<StepMachine> machines;

    int64_t utime() const;
    int64_t stime() const;
    // "exit:<n>", "signal:<n>" or "-".
    std::string status_text() const;
};

struct JobHistory {
    enum Kind { JOB, RESERVATION };
    Kind kind = JOB;
    std::string id, owner, unix_group, submit_host, job_name;
    uint32_t uid = 0;
    int32_t queued = 0, ended = 0;        // seconds since the epoch
    int64_t utime = 0, stime = 0;         // microseconds, all steps and runs
    std::vector<std::string> events;      // accounting events, "name@time"
    std::string state;                    // the job's last state word
    std::vector<StepHistory> steps;
    // A reservation's own fields (kind RESERVATION; owner and the times
    // above serve it too: queued is its creation, ended its end).
    int32_t res_start = 0, res_duration = 0;
    std::vector<std::string> res_machines;
};

// The record's line, ending in "\n".
std::string format_history_line(const JobHistory& job);

// One step's field as the line holds it (after "s<i>="); a scheduling
// daemon also journals a step's part of the record so.
std::string format_step_field(const StepHistory& step);
bool parse_step_field(const std::string& text, StepHistory& step);

enum class LineResult { OK, DAMAGED, OTHER_VERSION };
// Reads one line (without its "\n").
LineResult parse_history_line(const char* text, std::size_t length, JobHistory& out);

// "2026-12-28T04:30:12Z", "-" for 0.
std::string history_time(int32_t t);
// false when the text is no such time ("-" gives 0).
bool parse_history_time(const char* text, std::size_t length, int32_t& t);

uint32_t history_crc32(uint32_t crc, const void* data, std::size_t length);

// Appends a whole line to the file (created 0600) and, with sync, syncs it.
// false with error set when it could not.
bool append_history_line(const std::string& path, const std::string& line, std::string& error, bool sync = true);
// A file that does not end with a whole line ends with a torn record: it
// is cut back to its last whole line.  The number of bytes cut, -1 on an
// error.
long cut_torn_history_tail(const std::string& path, std::string& error);

struct HistoryScan {
    long records = 0;        // whole records of this version handed on
    long damaged = 0;        // lines that did not pass (cut short, altered)
    long other_version = 0;  // records of another version, skipped
    long long bytes = 0;
};

// Reads every record of the file to each; a damaged record or one of
// another version is skipped and counted.  false with error set when the
// file cannot be read, is empty, holds no record of this version, or is no
// history file at all.
bool read_history_file(const std::string& path, const std::function<void(const JobHistory&)>& each,
                       HistoryScan& scan, std::string& error);
// The same over text in memory.
void read_history_text(const char* text, std::size_t length, const std::function<void(const JobHistory&)>& each,
                       HistoryScan& scan);

}  // namespace qwacct
