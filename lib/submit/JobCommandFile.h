// The job command file: a shell script whose lines "# @ keyword = value"
// describe the job.  Each "# @ queue" line ends one step; the keywords seen
// so far (except the per-step ones, see keyword_is_per_step) carry over to
// the next step.  Every other line belongs to the job's script, which is the
// program a step runs when it names no executable.
//
// parse_job_command_file builds the job's records: a Job with one Step per
// queue line, each with its StepVars, one Node (the node count) holding one
// Task (the tasks per node, the executable and its arguments, the
// consumable resources).  Identifiers, owner and hosts are left empty: the
// scheduling daemon fills them when it takes the job.
//
// The keyword set is one table (job_command_keywords); docs/job-command-
// file.md lists every row and a test holds the two together.
#pragma once

#include <string>
#include <vector>

class Job;

struct JobCommandKeyword {
    const char* name;         // lower case; matched case-blind
    const char* default_text; // what a step has when the file does not say
    const char* values;       // the values it takes, as the documentation puts them
    bool per_step;            // reset after each queue line instead of carried over
};

// Every keyword, in the documentation's order.
const std::vector<JobCommandKeyword>& job_command_keywords();

struct JobCommandFileOptions {
    std::string file_name = "job command file";  // names the file in messages
    std::string initial_dir;                     // the default of initialdir (the submitter's directory)
    long long now = 0;                           // for startdate checks; 0: not checked
};

// Parses text.  On success answers a new Job (one reference taken, which
// the caller releases with rel_ref) and leaves error empty; on failure
// answers null and error holds "<file>: line <n>: <why>" (or "<file>: <why>"
// for a file without a queue line).
Job* parse_job_command_file(const std::string& text, const JobCommandFileOptions& options, std::string& error);

// The environment statements that copy from the submitting environment
// (COPY_ALL, $NAME, and !NAME, which leaves a name out of what the items
// before it gave) written out as NAME=value items taken from envp, so that
// the file holds the values the job runs with wherever it is read again.
// COPY_ALL leaves out what cannot be an item (a name that is not a
// variable name, a value with a ';' or a line end) and the variables the
// system sets for a step; a $NAME whose value cannot be an item is refused,
// an unset one gives nothing.  Statements without these forms are left as
// they are.  0 with why set ("<file>: line <n>: environment: ...") on a
// refusal.
int expand_environment_statements(std::string& text, const char* const* envp, const std::string& file_name,
                                  std::string& why);

// Reads a whole job command file; 0 with error set when it cannot be read
// or is larger than the limit a job command file may have.
constexpr long kJobCommandFileMaxBytes = 1 << 20;
int read_job_command_file(const char* path, std::string& text, std::string& error);
