// The job builder's model: the chain of step records, the setters through
// which every value enters the current step, the job command file writer and
// reader, the submission of a built job and the builder's text checks.  No X
// headers: the window (builder_window.cpp) sets the hooks below, and the
// tests drive the model without a display.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The parts of a requirements (or preferences) expression as the dialog
// holds them, in the order they are joined.
enum ReqPart {
    kReqArch,
    kReqOpSys,
    kReqDisk,
    kReqMemory,
    kReqLargeMemory,
    kReqTotalMemory,
    kReqMachine,
    kReqFeature,
    kReqPool,
    kReqVersion,
    kReqConnectivity,
    kReqAdapter,
    kReqFree,  // the free-form requirement or preference
    kReqParts
};

// The limits in the order the file lists them.
enum LimitKind {
    kLimitCpu,
    kLimitCore,
    kLimitData,
    kLimitAs,
    kLimitNproc,
    kLimitMemlock,
    kLimitLocks,
    kLimitNofile,
    kLimitFile,
    kLimitStack,
    kLimitRss,
    kLimitJobCpu,
    kLimitWallClock,
    kLimits
};

// One network protocol's request (MPI or RDMX).
struct NetRequest {
    std::string protocol, network, usage, mode, level, instances, rcxtblocks;
};

// One job step.  An empty text is an unset one.
struct BuilderProc {
    int version = 10;
    long submit_time = 0;
    int step_status = 0, step_word = 0;
    int notification = 0;  // 0 always, 1 complete, 2 error, 3 never, 4 start
    int user_priority = -1;
    std::string executable, arguments, environment, input, output, error, initialdir;
    std::string requirements, preferences, submit_host;
    std::string notify_user, job_name, step_name, dependency, shell, group, class_name, comment;
    int number = 0;
    std::string account_no, parallel_path, ckpt_dir, ckpt_file;
    std::string restart_from_ckpt, restart_on_same_nodes;  // "yes", "no" or unset
    int large_page = 0;  // 0 unset, 1 Y, 2 M, 3 N
    std::string rset;
    int mcm_alloc = -1, mcm_mem = -1, mcm_sni = -1;
    std::string ckpt_execute_dir;
    int vx_size = 0, vx_shape[3] = {0, 0, 0};
    int vx_connection = 0, vx_node_mode = 0, vx_rotate = 0;
    std::string vx_partition, vx_requirements;
    int coschedule = 0;

    std::string req[kReqParts], prf[kReqParts];
    std::string start_date, start_time, hold, restart, machine_order;
    int checkpoint = 0;  // 0 no, 1 yes, 2 interval
    std::string limit[kLimits];
    std::string job_type_name;
    int job_type = 0;  // 0 serial, 1 parallel, 2 torus machine, 3 MPICH
    std::string node_usage;
    int min_nodes = -1, max_nodes = -1;
    std::string tasks_per_node, total_tasks, task_geometry;
    int blocking_kind = 0;  // 0 none, 2 integer, 3 unlimited
    std::string blocking;
    int node_model = 0;  // 0 counts, 1 tasks per node, 2 total tasks, 3 blocking, 4 task geometry
    int vx_request = 0;
    NetRequest mpi, rdmx;
    int mpi_rdmx = 0;
    std::string resources, ckpt_time_limit, image_size, bulkxfer, env_copy;
    std::string cluster_list;
    std::vector<std::string> cluster_output_files, cluster_input_files;
    std::vector<std::string> script_lines;
    std::string vx_req_memory, vx_requirement, smt;
};

// ---- the chain ----
extern std::vector<std::unique_ptr<BuilderProc>> Builder_Chain;
extern int Step_Num;  // 1-based position of the current step
int Total_Num_Steps();
BuilderProc* First_Proc();
BuilderProc* BuilderProcs();
void Init_Proc(BuilderProc& step);
// A new step after `step`, with the settings that stay across steps.
std::unique_ptr<BuilderProc> create_next_proc(const BuilderProc& step);
// Drops every step but the first, which is reset (its job type kept).
void fresh_procs();
// A chain of one fresh step (the builder's start).
void builder_reset_chain();

// ---- flags ----
extern int found_errors;
extern int saw_XEMSG089, saw_XEMSG181, saw_XEMSG182, saw_XEMSG192, saw_XEMSG103, saw_XEMSG117, saw_XEMSG118,
    saw_XINFO125, saw_NO_CKPT_FILE;
extern int found_adapter, conv_adapter, conv_fnx_user;
void builder_clear_latches();
void builder_set_latches();

// ---- what the window provides ----
enum BuilderDialogKind { kBuilderError, kBuilderInformation };
struct BuilderHooks {
    // A dialog over the named builder window ("builder", "nodes", "ckpt",
    // "requirements", "network", ...).  Without a window: a message line.
    std::function<void(BuilderDialogKind, const char* over, const std::string& text, int help)> dialog;
    // The text typed into a field of the Nodes dialog ("min_nodes",
    // "max_nodes", "total_tasks", "blocking"); without a window, the
    // current step's value.
    std::function<std::string(const char* field)> field_text;
    // Asks a question over the builder window; on_yes runs on confirmation,
    // on_no (when given) otherwise.  Without a window the answer is yes.
    std::function<void(const char* label, const std::string& question, std::function<void()> on_yes,
                       std::function<void()> on_no)>
        question;
    // The window's controls follow the step (rset, checkpoint, cluster).
    std::function<void(const char* what)> changed;
};
extern BuilderHooks builder_hooks;
void builder_dialog(BuilderDialogKind kind, const char* over, const std::string& text, int help);

// ---- setters (the current step) ----
void cmdSetExecutable(const char*);
void cmdSetParameters(const char*);
void cmdSetStdin(const char*);
void cmdSetStdout(const char*);
void cmdSetStderr(const char*);
void cmdSetNotifyUser(const char*);
void cmdSetStartDate(const char*);
void cmdSetStartTime(const char*);
void cmdSetClass(const char*);
void cmdSetHold(const char*);
void cmdSetAccountNo(const char*);
void cmdSetEnvironment(const char*);
void cmdSetShell(const char*);
void cmdSetGroup(const char*);
void cmdSetStepName(const char*);
void cmdSetDependency(const char*);
void cmdSetComment(const char*);
void cmdSetResources(const char*);
void cmdSetParPath(const char*);
void cmdSetSubmitHost(const char*);
void cmdSetCkptExecDir(const char*);
void cmdSetCkptLimit(const char*);
void cmdSetLimit(LimitKind kind, const char*);
void cmdSetCpuLimit(const char*);
void cmdSetFileLimit(const char*);
void cmdSetCoreLimit(const char*);
void cmdSetRssLimit(const char*);
void cmdSetDataLimit(const char*);
void cmdSetAsLimit(const char*);
void cmdSetNprocLimit(const char*);
void cmdSetMemlockLimit(const char*);
void cmdSetLocksLimit(const char*);
void cmdSetNofileLimit(const char*);
void cmdSetStackLimit(const char*);
void cmdSetJobCPULimit(const char*);
void cmdSetWallClockLimit(const char*);
void cmdSetWorkdir(const char*);
void cmdSetImageSize(const char*);
void cmdSetNumber(const char*);
void cmdSetPriority(const char*);
void cmdSetBulkXfer(const char*);
void cmdSetCopyEnv(const char*);
void cmdSetNodeUsage(const char*);
void cmdSetRset(const char*);
void cmdSetSMT(const char*);
void cmdSetLargePage(int);
void cmdSetNodeModel(int);
void cmdSetNetMPI_RDMX(int);
void cmdSetCheckpoint(int);
void cmdSetNotification(int);
void cmdSetJobType(int);
void cmdSetRestart(int);
void cmdSetRestartCkpt(int);
void cmdSetSameNodes(int);
void cmdSetMachineorder(int);
void cmdSetBlocking(int);
void cmdSetCoschedule(int);
void cmdSetNet(const char*);
void cmdClearNet(const char*);
void cmdSetMPINetType(const char*);
void cmdSetRDMXNetType(const char*);
void cmdSetNetUsage1(int);
void cmdSetNetMode1(int);
void cmdSetNetSClass1(int);
void cmdSetNetUsage(const char*);
void cmdSetNetMode(const char*);
void cmdSetNetSClass(const char*);
void cmdSetMpiInstances(const char*);
void cmdSetRdmxInstances(const char*);
void cmdSetMpiRcxtBlocks(const char*);
void cmdSetRdmxRcxtBlocks(const char*);
void cmdSetReqPart(ReqPart part, const char*);
void cmdSetPrfPart(ReqPart part, const char*);
void cmdSetReqAdapter(const char*);
void cmdSetRequirement(const char*);
void cmdSetPreference(const char*);
void cmdSetMinNode(const char*);
void cmdSetMaxNode(const char*);
void cmdSetTasksPerNode(const char*);
void cmdSetTotalTasks(const char*);
void cmdSetBlockingInteger(const char*);
void cmdSetTaskGeometry(const char*);
void cmdSetJobName(const char*);
void cmdSetCluster(const char*);
void cmdSetClusterOut(const char*);
void cmdSetClusterIn(const char*);
void cmdSetCkptFile(const char*);
void cmdSetCkptDir(const char*);
void cmdCheckCkptFileDir(const BuilderProc& step);

// ---- torus, multi-chip-module and cluster settings ----
void cmdSetVXRequest(int kind);
void cmdSetVXSize(const char*);
void cmdSetVXShape(const char*);
void cmdSetVXPartition(const char*);
void cmdSetVXConnection(int code);
void cmdSetVXRotate(int code);
void cmdSetVXReqMemory(const char*);
void cmdSetVXRequirement(const char*);
// 0 to 2 memory, 3 to 5 adapter, 6 and 7 allocation; others ignored.
void cmdSetMcm(int code);
// The clusters chosen in the cluster chooser: the names switched on, each
// followed by one blank, or "any" when its toggle is on.
std::string cluster_choice(const std::vector<std::pair<std::string, bool>>& toggles, bool any);
// The label of the builder's Submit button for a cluster list.
std::string submit_button_label(const std::string& clusters);
// The entries of the cluster-file rows (local, remote): 0 with the
// "local,remote" entries, or -1 at a row with one path only (`entries`
// then holds those collected before it).
int collect_cluster_rows(const std::vector<std::pair<std::string, std::string>>& rows,
                         std::vector<std::string>* entries);
// A cluster-file entry split into its local and remote path.
std::pair<std::string, std::string> split_cluster_pair(const std::string& pair);
// The user's default group from the administration file, "Unix_Group"
// replaced by the primary UNIX group; "" when none.
std::string cmdGetGroupDefault(const char* user);
std::string get_pwd_groupname(const char* user);

// ---- derived fields ----
std::string cmdStringToSet(const std::string& values, const char* name);
std::string cmdStringToReqPref(const std::string& values, const char* name);
// The requirements (prefs false) or preferences expression of a step.
std::string builder_expression(const BuilderProc& step, bool prefs);
int set_proc(int);
void set_vx_proc();

// ---- the job command file ----
// The file's text for the whole chain (refreshes every step's derived
// fields; leaves the current step as it was).  `wrote_ckpt` tells whether a
// step wrote its checkpoint-file statements.
std::string builder_job_text(bool* wrote_ckpt = nullptr);
// Writes the job to path; 1 when written.
int cmdSaveJob(const char* path, int from_submit);
// Fills the builder from a job command file; 1 on success, 0 when it
// cannot be read.
int build_restore(const char* path, int skeleton);
int builder_restore_text(const std::string& text, const char* file_name, int skeleton);
// The keywords the writer may put in a file (lower case): those the
// system's job command file parser knows.
bool builder_keyword_writable(const std::string& keyword);
// Every keyword the writer can produce, lower case.
const std::vector<std::string>& builder_written_keywords();

// ---- submitting ----
extern std::string submit_cluster;
extern int cmd_Pending_Submits;
// Creates a fresh "/tmp/CON<pid>.<n>.cmd" (exclusive, never following a
// link); answers its name, or "" when none could be made.
std::string builder_temp_file(const char* directory = "/tmp");
void cmdBuildJob();
void cmdSubmit(const char* path, int quiet, int temporary);
// The shell command line cmdSubmit runs.
std::string submit_command(const char* path, bool temporary);

// ---- scripts and views ----
// The lines of a file, each with "\n"; with data, the data is first saved
// to the monitor's temporary file ("/tmp/xqwrt_XXXXXX", made once) and
// that file is read.  `ok` is false when there is nothing to show.
std::vector<std::string> cmdReadScriptFile(const char* path, const char* data, size_t length, bool* ok = nullptr);
std::vector<std::string> cmdViewJob(const char* path, bool* ok = nullptr);
// The script lines of a job command file into the first step; 0 when the
// file cannot be opened.
int cmdGetScript(const char* path);
// The monitor's temporary file, made on first use; "" when it cannot be.
const std::string& monitor_temp_file();

// ---- text checks ----
// 0 split into fields, 4 keep whole, 16 not valid for the builder.
int display_requirements(const std::string& expr, bool torus = false);
// Splits an expression display_requirements answered 0 for into the
// requirement (target 1), preference (0) or torus (2) fields.
void build_parse_requirements(const std::string& expr, int target);
std::string build_strip_set(const std::string& text);
void build_set_network(int protocol, const std::string& statement, const char* source);
// 0, or -1 at the first error; `values` receives name and value pairs.
int build_restore_resources(const std::string& text,
                            std::vector<std::pair<std::string, std::string>>* values = nullptr);
// The resources statement of the resources dialog's inputs (name, text, in
// the configured order): 0 with the statement, or -1 with the message.
int build_resources_statement(const std::vector<std::pair<std::string, std::string>>& inputs, std::string* statement,
                              std::string* error);
// The task geometry of the custom geometry dialog's node inputs: 0 with the
// text, or -1 with the message.
int build_geometry_text(const std::vector<std::string>& nodes, std::string* text, std::string* error);
// An Adapter requirement turned into an MPI network setting.
void build_adapter_to_network(const std::string& adapter);
// The answer to the fnx_user question ("network.MPI", "network.RDMX" or
// "Nothing; Ignore it").
void adapt2net_choice(const std::string& choice);
// The monitor's unit reader: "b", "w", or k, m, g, t, p, e followed by b or w.
bool get_unit_value(const std::string& unit);
// The kind of an input file: 2 for an NQS script, 1 for a job command file.
int type_of_input_file(const std::string& text);
// An NQS script's options as name and value pairs.
std::vector<std::pair<std::string, std::string>> read_nqs_file(const std::string& text);
// The geometry check's code (0 when valid), and its message.
int geometry_code(const std::string& text, int* largest);
std::string geometry_message(int code, int largest);
int build_check_geometry(BuilderProc& step, const std::string& text, bool quiet);
// The builder's choice lists.
extern const std::vector<const char*> kHoldChoices, kCopyEnvChoices, kNodeUsageChoices, kLargePageChoices,
    kBulkXferChoices, kRsetChoices, kSMTChoices;
