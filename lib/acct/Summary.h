// The accounting summary behind qwsummary: history files read record by
// record (acct/History.h), jobs selected, their steps' use summed into one
// table per data section, and the tables printed (display_lists); or each
// selected job printed in the long form.  docs/accounting.md shows the
// layouts.
#pragma once

#include <cstdint>
#include <string>

#include "acct/History.h"

namespace qwacct {

// The interface level a caller of qwsummary passes; any other is refused.
constexpr int kSummaryInterface = 210;

// Report flags (-r).
enum : int {
    REPORT_NUMERIC = 1,  // times and CPU as seconds, not hh:mm:ss
    REPORT_RESOURCE = 2,
    REPORT_AVG_THROUGHPUT = 4,
    REPORT_MAX_THROUGHPUT = 8,
    REPORT_MIN_THROUGHPUT = 16,
};
// Section flags (-d), in the order the tables are printed.
enum : int {
    SECTION_USER = 1,
    SECTION_GROUP = 2,
    SECTION_CLASS = 4,
    SECTION_ACCOUNT = 8,
    SECTION_UNIXGROUP = 16,
    SECTION_DAY = 32,
    SECTION_WEEK = 64,
    SECTION_MONTH = 128,
    SECTION_JOBID = 256,
    SECTION_JOBNAME = 512,
    SECTION_ALLOCATED = 1024,
};
constexpr int kSectionCount = 11;
// Extended-information flags: 2 always, 1 with -x (each step's machines,
// the job's accounting events in the long form).
enum : int { EXTENDED_MACHINES = 1, EXTENDED_BASE = 2 };

// Prints one job in the long form to standard output.
using JobFormat = void (*)(const JobHistory& job, int extended);
void format_job_long(const JobHistory& job, int extended);

// The summary of everything read since the last reset.
void reset_summary();
// The text display_lists would print.
std::string summary_text();

}  // namespace qwacct

// date_limits: queue date from, to, completion date from, to (seconds since
// the epoch, 0 no limit).  file "" is the local history file (the
// configuration's SPOOL/history).  Answers the number of records selected,
// or below 0 on failure (the reason is printed to standard error).
int qwsummary(const char* file, qwacct::JobFormat format, int extended, const char* group, const char* unixgroup,
              const char* user, const char* job_class, const char* allocated, const char* allocated_full,
              const char* job, int report_flags, int section_flags, const int* date_limits, int interface,
              int long_form, const char* program = "qwsummary");
// Prints the accumulated tables to standard output.
void display_lists();

// A date word, "MM/DD/YYYY" or "MM/DD/YY", into *out as "YYYYMMDD" followed
// by the time of day of buffer (its last six digits, "hhmmss").  0 on
// success; otherwise the reason is printed to standard error.  *out is the
// caller's to free.
int get_start_date(const char* word, const char* buffer, const char* what, char** out, const char* program);
// The local time "YYYYMMDDhhmmss" as seconds since the epoch; below 0 when
// it is no such time (February 30th, say).
long time_cvt(const char* buffer, const char* what, const char* program);
// The local domain name (the host name after its first dot), or "".
int getDomain(char* buffer, int length);
