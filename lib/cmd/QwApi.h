// The query and command interface of the command programs.
//
// ApiProcess reads the configuration of the machine (the file QWRT_CONFIG
// names, else /etc/Qwrt_config) and knows the local host.  The query
// objects send one query record to the central manager and keep what it
// answers: QwQueryJobs the jobs (code 31, or the scheduling daemon's 147),
// QwQueryMachines the machine records (32), QwQueryClusters the cluster
// record (18).  The command objects send one remove (39) or hold (40)
// request and read its integer answer.
//
// A command reaches the central manager of its own host through the
// daemon's Unix socket in the communication directory, where the kernel
// tells the daemon who is asking; any other central manager is reached
// over TCP with the cluster key handshake, which only a holder of the key
// can make.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/RequestParms.h"
#include "model/RgxStat.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"

class Element;
class Job;
class QwCluster;
class QwError;
class QwMachine;
class QwPrioParms;
class QwStream;

// The error codes of getObjs and of the connection.
enum QwApiError : int32_t {
    QW_API_OK = 0,
    QW_API_NO_CONFIG = -1,     // no configuration was read
    QW_API_CONNECT = -2,       // the central manager cannot be reached
    QW_API_PROTOCOL = -3,      // the answer broke off or was not understood
    QW_API_BAD_REQUEST = -4,   // the request cannot be sent as it stands
};

// The daemons a query can go to.
enum QW_Daemon { QW_STARTD = 0, QW_SCHEDD = 1, QW_CM = 2 };

class ApiProcess {
public:
    // Reads the configuration (once); answers the process object, whose
    // config() is null when none could be read.
    static ApiProcess* create(int);
    static ApiProcess* theApiProcess;

    QwCluster* config() const { return config_; }
    const string& hostName() const { return host_; }
    // The central manager to ask: the configured first one, or empty.
    string centralManager() const;
    // 1 when the requester is named an administrator in the configuration.
    int userIsAdministrator() const;

private:
    ApiProcess();
    QwCluster* config_ = nullptr;
    string host_;
};

// Opens a stream to the central manager on host (empty: the configured
// one).  Answers QW_API_OK with stream set, or an error code.
int open_central_manager(const char* host, std::unique_ptr<QwStream>& stream, string& reason);
// Opens a stream to the scheduling daemon on host (empty: this machine's).
int open_schedd(const char* host, std::unique_ptr<QwStream>& stream, string& reason);
// Opens a stream to a daemon on host: through its Unix socket unix_name in
// the communication directory when host is this machine, else over TCP to
// port with the cluster key handshake.  Answers as open_central_manager.
int open_daemon_stream(const char* host, int port, const char* unix_name, std::unique_ptr<QwStream>& stream,
                       string& reason);
// A connected stream socket to the Unix socket at path; -1 on failure.
int connect_unix_socket(const string& path);
// A connected TCP socket (close-on-exec) to port on host; -1 on failure.
// With a timeout (milliseconds, 0 or more) the connection must be made
// within it; without one the kernel's own retries decide.
int connect_tcp(const char* host, int port, int timeout_ms = -1);
// Whether host names this machine (me is its name): "localhost", the
// loopback address or the same name without regard to the domain part.
bool host_is_local(const char* host, const string& me);

class QwQuery {
public:
    virtual ~QwQuery();
    // Adds the selectors of flags; list (null-terminated) goes to the list
    // that flags names.  Answers 0, or -1 for an unknown selector.
    int setRequest(int32_t flags, char** list, int filter, int cmd_type);
    QueryParms& parms() { return *parms_; }
    // The command code the query is sent with.
    void setTransactionCode(int32_t code) { code_ = code; }
    int32_t transactionCode() const { return code_; }
    // 1 when the central manager said the requester is an administrator.
    int requesterIsAdministrator() const { return admin_; }
    void freeObjs();
    int count() const { return objects_.size(); }
    // Why the last query of another cluster did not reach its central
    // manager; empty otherwise.
    const std::string& remoteReason() const { return remote_reason_; }

protected:
    explicit QwQuery(int32_t code);
    // Sends the query and keeps the records of type `kind` it answers.
    Element* fetch(int32_t kind, const char* host, int* count, int* error, QW_Daemon daemon = QW_CM);
    // Opens the connection to the daemon on host and sends the query;
    // QW_API_OK with s ready to read the answer, or an error code.
    int send(const char* host, std::unique_ptr<QwStream>& s, QW_Daemon daemon = QW_CM);
    Element* next();

    QueryParms* parms_;
    int32_t code_;
    int admin_ = 0;
    int cursor_ = 0;
    SimpleVector<Element*> objects_;
    std::string remote_reason_;
};

// A step as a job listing reads it off a job query's answer, without the
// library's step record: the step's own fields and, of its variables, the
// class and the user priority.  Fields the query did not ask for stay 0 or
// empty.
struct StepSummary {
    std::string id, name, preemptingStepId, jobClass;
    int32_t state = 0, flags = 0, mode = 0, prio = 0, sysprio = 0, q_sysprio = 0, prev_q_sysprio = 0;
    int32_t classSysprio = 0, groupSysprio = 0, userSysprio = 0, ckptInProgress = 0;
    int32_t dispatchTime = 0, completionCode = 0, completionDate = 0, userHoldStart = 0, userHoldTime = 0;
    int32_t userPriority = 0;
    // Of the variables, for the custom listings: the group, the account,
    // the image size (kilobytes), the hold-until date and the flags.
    std::string group, account;
    int64_t imageSize = 0;
    int32_t startDate = 0, varsFlags = 0;
    std::string reservationId;
    // The torus step's partition, its state, size and its job's state in
    // the control system (states -1 while none).
    std::string vxPartition;
    int32_t vxPartitionState = -1, vxJobState = -1, vxSize = 0;
    bool hasVars = false;  // the step's variables came with it
    // The machines the step runs on, from its status on each.
    std::vector<std::string> machines;
};

struct JobSummary {
    // The identifier, the job command file's job_name (empty when it gives
    // none) and the owner's Unix group (empty when not known).
    std::string name, jobName, unixGroup, scheddHost, submitHost, owner;
    int32_t queueDate = 0, jobType = 0;
    // The job's multicluster record (all empty for a job of this
    // cluster); the two lists joined with one blank.
    std::string schedulingCluster, submittingCluster, sendingCluster, requestedCluster, submittingUser;
    std::string scheddHistory, outboundSchedds;
    std::vector<StepSummary> steps;
};

// Reads a job query's answer (job records, then the closing integer, which
// goes to admin) into summaries appended to jobs.  1 when the whole answer
// was read; 0 for an answer that broke off or holds a record that cannot be
// read, with nothing appended.
int read_job_summaries(QwStream& s, std::vector<JobSummary>& jobs, int& admin);
// The same answer, each job handed to each() as soon as its record is read,
// so that the caller works on it while the rest is still on its way.  The
// summary handed on is the reader's own, reused for the next job: the
// caller takes what it keeps (moving it out is fine).  Jobs handed on stay
// handed on when the answer breaks off later (0 then).
int read_job_summaries(QwStream& s, const std::function<void(JobSummary&)>& each, int& admin);

class QwQueryJobs : public QwQuery {
public:
    QwQueryJobs();
    // Asks the central manager (QW_CM) or the scheduling daemon of host
    // (QW_SCHEDD); a scheduling daemon sends the job command files of the
    // jobs the requester owns, or of every job to an administrator.
    Job* getObjs(QW_Daemon daemon, const char* host, int* count, int* error);
    Job* nextObj();
    // The same query, its jobs read into summaries (appended to jobs)
    // instead of job records.  Answers QW_API_OK or an error code (jobs
    // then holds nothing of the answer).
    int getSummaries(const char* host, std::vector<JobSummary>& jobs);
    // The same query, each job handed to each() as it is read (see
    // read_job_summaries); after an error code the caller drops what it
    // was handed.
    int getSummaries(const char* host, const std::function<void(JobSummary&)>& each);
};

class QwQueryMachines : public QwQuery {
public:
    QwQueryMachines();
    QwMachine* getObjs(QW_Daemon daemon, const char* host, int* count, int* error);
    QwMachine* nextObj();
};

// A floating consumable resource of a cluster: its total and the amount
// not in use.
struct FloatingResourceSummary {
    std::string name;
    uint64_t total = 0, available = 0;
};

// A cluster as the cluster query answers it; the floating resources and
// the SCHEDULE_BY_RESOURCES names only when they were asked for.
struct ClusterSummary {
    std::string name;
    std::vector<FloatingResourceSummary> floating;
    std::vector<std::string> scheduleByResources;
};

// The cluster query (18): the central manager answers the name of its
// cluster and, when asked, the cluster's floating resources.
class QwQueryClusters : public QwQuery {
public:
    QwQueryClusters();
    // Sends the query for all clusters, with floating: asking for the
    // floating resources; answers QW_API_OK with the clusters appended, or
    // an error code (clusters then unchanged).
    int getClusters(const char* host, bool floating, std::vector<ClusterSummary>& clusters);
    // Sends the query for all clusters; answers QW_API_OK with the names
    // the answer held (one for this system's single cluster), or an error
    // code.
    int getNames(const char* host, std::vector<std::string>& names);
};

// The statistics query: setRequest(QUERY_STEPID, one step id), then
// getObjs asks the node daemon of host.  getObjs answers the statistics
// (with count 1) when the node answered RGX_STAT_OK, else null; error gets
// the node's answer code, or a negative error code of the connection.
class QwQueryRgxStat : public QwQuery {
public:
    QwQueryRgxStat();
    RgxStat* getObjs(QW_Daemon daemon, const char* host, int* count, int* error);
    void freeObjs();
    // Drops the request's selectors, for the next step.
    void resetRequest();

private:
    std::unique_ptr<RgxStat> stat_;
};

// A remove or hold request.  sendTransaction answers 1 when the central
// manager took it, -1 when it refused the requester, any other value when
// it was not sent.
class QwCancelCommand {
public:
    explicit QwCancelCommand(const string& program);
    int sendTransaction(QwCancelParms* parms, int daemon, const char* host);
    // -X: the request goes to the central manager of that cluster of the
    // multicluster, through the scheduling daemons; answers as
    // sendTransaction, and prints why when it was not sent.
    int sendRemoteCommand(QwCancelParms* parms, const string& cluster);
};

class QwHoldCommand {
public:
    explicit QwHoldCommand(const string& program);
    int sendTransaction(QwHoldParms* parms, int daemon, const char* host);
    int sendRemoteCommand(QwHoldParms* parms, const string& cluster);
    int verifyConfig() { return 0; }
};

// The priority request of qwprio (38); answers as QwCancelCommand.
class QwPrioCommand {
public:
    explicit QwPrioCommand(const string& program);
    int sendTransaction(QwPrioParms* parms, int daemon, const char* host);
    int sendRemoteCommand(QwPrioParms* parms, const string& cluster);
};

// Sends one request record with the command code and reads the integer
// answer: 1 for 0, -1 for -1, -2 for -2, 0 when nothing came.
int send_user_request(int32_t code, Element* parms, const char* host);
// A command's result from the central manager's answer to its request: 1
// taken (0), -1 the requester was refused (-1), -2 nothing the request
// names is known there (-2), 0 otherwise.
int user_request_result(int32_t answer);

// 1 when cluster names this machine's own cluster: an empty name,
// "local", or the multicluster's name of this cluster (CLUSTER_NAME).
int isThisMyLocalCluster(const string& cluster);

// ---- advance reservations ----
class QwMakeReservationParms;
class QwRemoveReservationParms;
class Reservation;

// The time of a start-time text "[mm/dd[/[cc]yy] ]HH:MM" (24-hour clock,
// local time; without a date, today).  0 when the text is not such a time.
int reservation_time_of(const char* text, int32_t& when);
// The host names of a reservation host file: one a line, blank lines and
// lines beginning with '#' skipped.  0 when the file cannot be read.
int read_reservation_host_file(const char* name, Vector<string>& hosts);
// Sends a make request to the central manager; answers its reason code
// (-5 when no answer came) and, on 0, the new reservation's identifier.
// A request of data type RESERVATION_BY_JCF names a job command file in
// job_step: the file is submitted first and the reservation is made by the
// job's first step; *messages (when messages is not null) then receives the
// submission's messages, the job's identifier among them (-18 when the file
// is not submitted).
int qw_make_reservation(QwMakeReservationParms* parms, string& id, const char* host,
                        QwError** messages = nullptr);
// Sends a remove request; answers the reason code, -5 when none came.  The
// identifiers of the request (but a lone "all") are completed to their full
// form first; -18 when one does not complete, and nothing is sent.
int qw_remove_reservation(QwRemoveReservationParms* parms, const char* host);
// Sends a reservation query; fills out with the reservations (each with
// one reference, which the caller releases); answers 0, or -5 when the
// answer could not be read.
int qw_query_reservations(QueryParms* parms, std::vector<Reservation*>& out, const char* host);
// Sends a bind (or unbind) request; answers the reason code, -5 when none
// came.  A bind's reservation identifier is completed to its full form
// first (in the record); -18 when it does not complete, and nothing is
// sent.
class QwBindParms;
int qw_bind(QwBindParms* parms, const char* host);

// One change of a reservation as the change command collects it: the
// change code (QwReservationChangeKind, or a machine data type), then its
// value: a number (minutes for the times, nodes, a mode 0 or 1), a text
// (a start time, a job step, a file, a user or group name) or words (host,
// user or group names).
struct ReservationChange {
    int32_t code = -1;
    int32_t number = 0;
    std::string text;
    std::vector<std::string> words;
};
// Sends the changes of reservation id to the central manager in one
// request; answers its reason code (-5 when no answer came, -18 when a
// change cannot be put into the request: a start time that is no time, a
// host file that cannot be read, a job command file that is not
// submitted, an identifier that does not complete).  id is completed to its
// full form in place first.  A RESERVATION_BY_JCF change submits its job command file
// and asks for the machines of the job's first step; its messages go to
// *messages as for qw_make_reservation.
int qw_change_reservation(string& id, const std::vector<ReservationChange>& changes, const char* host,
                          QwError** messages = nullptr);
// Prints a message chain on the default printer, one message a line, and
// deletes it.
void print_message_chain(QwError** messages);
