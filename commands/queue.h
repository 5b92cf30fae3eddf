// qwq's pieces: the run's state, the command's own records of the jobs and
// steps an answer holds, the request its command line makes, and the
// listings.  queue.cpp runs them; queue_opts.cpp reads the command line,
// queue_query.cpp asks the daemons, queue_records.cpp makes the records,
// queue_print.cpp, queue_long.cpp and queue_analysis.cpp print them and
// queue_sort.cpp orders the rows of the standard listing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "model/Usage.h"
#include "util/SimpleVector.h"

class CommandFrame;
class Job;
class Step;

namespace qwq {

// Where the answer comes from, and the listing it makes.
enum class QueryMode {
    none,
    central_manager,  // the default
    schedds,          // -x: every scheduling daemon that holds a selected job
    analysis,         // -s: why the named steps do not run
    workload,         // -w: the statistics of running steps
    torus,            // -b: the torus-machine jobs
};

enum class DisplayMode {
    none,
    long_listing,  // -l
    standard,
    custom,        // -f
    raw,           // -r
    command_file,  // -d
};

// The passes over a row layout: its header, its separator, a step's row,
// and the measure of a step's cells (with -W) before any row is printed.
enum class RowPass { header, separator, row, measure };

// ---- the run's state ----

inline CommandFrame* frame = nullptr;
inline char* activeCM = nullptr;
inline int Cmd_Debug = 0;  // -D
inline int W_option = 0;
inline int X_option = 0;
// No selection: the footer counts the steps "in queue", not "in query".
inline int query_all_jobs = 1;
// The answer comes from the scheduling daemons (-x).
inline int schedd_query = 0;
inline int first_trip = 1;
// Whether DCE security is in use: set once the configuration is read.
inline int DCE_is_inuse = 0;
// Steps counted by state.
struct StepCounts {
    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
    void add(const StepCounts& o);
};
// The steps listed over every daemon asked (-x).
inline StepCounts listed_steps;
// The standard listing's rows were made while the answer came in (fixed
// column widths): the listing prints them without making them again.
inline bool status_lines_ready = false;

// ---- the command's own records of a job and its steps ----

struct QwqJob;

// What a step used where it runs: its first machine's name and speed, and
// the starter's and the step's figures summed over the step's machines.
struct QwqUsage {
    std::string running_host;
    double machine_speed = 0.0;
    rusage64 starter_usage{};
    rusage64 step_usage{};
};

struct QwqStep {
    int job_no = 0;
    int step_no = 0;
    std::string host;
    std::string step_name;
    int state = 0;
    int flags = 0;
    int user_priority = 0;
    int sys_priority = 0;
    int q_sysprio = 0;
    int previous_q_sysprio = 0;
    int class_sysprio = 0, group_sysprio = 0, user_sysprio = 0;
    int step_type = 0;
    long dispatch_time = 0, completion_date = 0;
    int completion_code = 0;
    long user_hold_time = 0;
    std::string class_name;
    std::string group, account, reservation_id;
    // A torus step's partition, its state and size, and the state of its
    // job in the control system (-1 while none).
    std::string vx_partition;
    int vx_partition_state = -1, vx_job_state = -1, vx_size = 0;
    long hold_until = 0;
    int64_t image_size = 0;  // kilobytes
    int mpich = 0;
    int user_space_windows = 0;
    std::vector<std::string> hosts;
    std::string preempt_text;
    std::unique_ptr<QwqUsage> usage;  // null: the step runs nowhere known
    QwqJob* job = nullptr;
    Step* lib_step = nullptr;
};

struct QwqJob {
    std::string job_name;  // the job command file's job_name, else the identifier
    std::string owner;
    std::string unix_group;
    long queue_date = 0;
    std::string submit_host;
    std::string schedd_host;
    // The job's multicluster record (empty for a job of this cluster).
    std::string scheduling_cluster, submitting_cluster, sending_cluster, requested_cluster, schedd_history,
        outbound_schedds, submitting_user;
    std::vector<QwqStep*> steps;
    Job* lib_job = nullptr;
};

// The listing's job from a summary (whose texts are taken).
QwqJob* Create_QWQ_JOB(JobSummary&& job);
// A library job record (the long listing reads it whole).
QwqJob* Create_QWQ_JOB(Job* job);
void Free_QWQ_JOB(QwqJob* j);

// One job's records made again from each summary of an answer, for the
// listings that are done with a job once its rows are made: its texts and
// steps keep their room from job to job.  The job fill() answers holds
// the summary's job until the next fill(); it is never freed with
// Free_QWQ_JOB.
class ReusedJob {
public:
    ReusedJob() = default;
    ~ReusedJob();
    ReusedJob(const ReusedJob&) = delete;
    ReusedJob& operator=(const ReusedJob&) = delete;
    QwqJob* fill(JobSummary& job);

private:
    QwqJob job_;
    std::vector<QwqStep*> steps_;  // owned; the first of them are job_'s
};
// The usage of a step: null when it has no machine or its first machine
// is not one of the configuration's.
std::unique_ptr<QwqUsage> Create_QWQ_USAGE(Step* s);

// ---- the request of the command line ----

struct Request {
    QueryMode query = QueryMode::none;
    DisplayMode display = DisplayMode::none;
    bool conflict = false;  // two query or display modes: an internal error
    int format_fields[32] = {};
    int format_count = 0;
    bool job_list = false;
    char** jobs = nullptr;
    char** steps = nullptr;
    int job_count = 0, step_count = 0;
    char** hosts = nullptr;
    char** hosts_typed = nullptr;  // as typed, for -X
    int host_count = 0;
    char** users = nullptr;
    int user_count = 0;
    char** classes = nullptr;
    int class_count = 0;
    char** reservations = nullptr;
    int reservation_count = 0;
    SimpleVector<string> clusters{0, 5};
    bool long_form = false;  // -l given
    bool schedds = false;    // -x given

    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();
};

// Reads the options into the request, refusing what qwq refuses (each
// refusal ends the program).
void read_options(int argc, char** argv, QwCluster* cluster, Request& r);
void usage(int code);
void extended_usage();

// The named jobs and steps of the request, on query.
void set_job_request(QwQueryJobs* query, const Request& r);
// Runs the request; answers the exit code.
int run(Request& r, QwQueryJobs*& query, QwCluster* cluster);

// ---- the listings ----

extern DISPLAY_RECORD dispRecs[55];
void init_default_disp_recs();
const char* header_text(DISPLAY_RECORD& r);
int layout_first(QueryMode q);
int layout_last(QueryMode q);
void print_line(const std::string& line);
void no_job_status();
// 2512-301 for the daemon on host.
void receive_failed(const char* daemon, const char* host);
// The reason the library gave (if any) and 2512-304 for the central
// manager of another cluster.
void remote_receive_failed(QwQueryJobs* query, const std::string& cluster);

const char* GetStepStatus(int state, int flags, bool long_text, int* active, int* idle,
                          const std::string& preempt_text);
std::string trim_domain(const std::string& host);
std::string locale_time(long when);
std::string format_time(long long seconds);
void DisplayStepStandard(RowPass pass, QwqStep* step, QueryMode q);
void DisplayStepLong(QwqStep* st, QueryMode q);
// Why the central manager holds the step back, as its flags say ("\n" for
// no reason).
std::string negotiator_message(QwqStep* st);
int GetUserFormatList(char*** cursor, int* selected, int* count);
void custom_fields(const int* selected, int count, Vector<int>& fields);
std::string Make_R_Line(QwqStep* step, int* selected, int count);
void footer(const StepCounts& c);
void DisplayJobInfo(const std::vector<QwqJob*>& jobs, DisplayMode display, QueryMode q, int* fields = nullptr,
                    int field_count = 0);
void DisplayUsersJCF(Job* job);

// What the standard listing keeps of the steps of an answer once their
// rows are made (its records are freed as each job is done): the footer's
// counts, and what DisplayJobInfo would print of them before the header.
struct CountedSteps {
    std::size_t jobs = 0;
    bool any_listed = false;  // a step of a known state: the header goes out
    StepCounts counts;
    struct Unknown {
        std::string host;
        int job_no, step_no, state;
    };
    std::vector<Unknown> unknown;  // with -D only

    void count(const QwqJob* j);
};
void DisplayCountedSteps(const CountedSteps& c, QueryMode q);

// -s: the analysis of the named steps; answers the exit code.
int Process_QWQDS_Query(QwQueryJobs* query, bool long_form, const std::string& remote_cluster = std::string());
// -w with -h and one step id, and -w otherwise.
int ProcessRgxStat(char** hosts, char** steps);
int ProcessJobsForRgxStat(QwQueryJobs* query);

// ---- the rows of the standard listing, in their order ----

// Keeps a finished row of the standard or torus layout (its newline
// included) until every row is known.
void keep_status_line(int state, int q_sysprio, long queue_date, const char* row, std::size_t length);
bool any_status_lines();
void DisplayQueryStatusLines();
void free_status_lines();

}  // namespace qwq
