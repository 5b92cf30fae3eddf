// The monitor's shared declarations: the application resources, the debug
// flags and message printer, the widget layer, the command runner, the job
// and machine lists and the menu tables.  Everything runs on the X Toolkit
// event loop's one thread.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- debug flags and the message printer ----
constexpr uint64_t D_ALWAYS = 0x1;
constexpr uint64_t D_NOHEADER = 0x2;
constexpr uint64_t D_TERMLOG = 0x4;
constexpr uint64_t D_NLS = 0x80;
constexpr uint64_t D_XDR = 0x400;
constexpr uint64_t D_MALLOC = 0x800;
constexpr uint64_t D_LOAD = 0x1000;
constexpr uint64_t D_PROC = 0x4000;
constexpr uint64_t D_FULLDEBUG = 0x20000;
constexpr uint64_t D_FILES = 0x40000;
constexpr uint64_t D_STANZAS = 0x80000;
constexpr uint64_t D_GUI_DEBUG = 0x100000;

struct DebugFlagName {
    const char* name;
    uint64_t value;  // high word in the upper 32 bits
};
extern const DebugFlagName kDebugFlagNames[];
extern const int kDebugFlagCount;

extern uint32_t DebugFlags[2];
extern char DprintfBuffer[24832];
extern void (*ExternDprintfRoutine)(const char*);
// The log stream until the output hook is set.
extern FILE* MonitorLogStream;

// flags_low with D_NLS: set, number, default format, arguments; otherwise
// the format and its arguments.
void xqwrt_dprintf(uint32_t flags_low, uint32_t flags_high, ...);
void xvultan_dprintf(const char* text);
void MainDebugSet(Widget, XtPointer mask, XtPointer);
// The catalogue text of (set, number), or the default.
const char* catalog_text(int set, int number, const char* dflt);
// A formatted std::string, for building texts.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- start-up, options and resources ----
enum SortCode { kSortName = 0, kSortNoSort = 16 };

struct AppData {
    Boolean debug, prompt;
    int job_sort, job_sort_2nd, job_filter, job_refresh;
    String job_select_machine, job_select_name, job_select_group;
    int machine_sort, machine_sort_2nd, machine_refresh;
    Boolean logging;
    String logfile, snapfile, skelfile;
    int messageWindowMax;
    String holdhost, queryhost, removehost, overridehost;
    String editCommand, shellCommand, XCluster;
    Boolean userJobPulldown, userMachinePulldown;
    Boolean userJob_Option[10], userMachine_Option[10];
    String userJob_command[10], userMachine_command[10];
    Boolean userJob_parameter[10], userMachine_parameter[10];
    String userJob_output[10], userMachine_output[10];
    int job_len[27];
    String job_label[27];
    int mach_len[20];
    String mach_label[20];
};

extern AppData app_data;
extern std::string MyName;
extern char MyUserName[64];
extern std::string Startup_Dir;
extern XtAppContext AppContext;
extern Widget toplevel;
extern Widget main_window;
extern Pixmap icon_pixmap;
extern char launch_args[256];
extern char X_option[256];
extern char java_loc[4096];

// The variant's resource class ("Xqwrt" or "Xqwrt_so") and name.
extern const char* const kAppClass;
extern const char* const kVariantName;

// Runs the start-up steps and enters the event loop unless `loop` is false
// (a driver that runs the loop itself).
int startup(int argc, char** argv, bool loop = true);
void usage();
void reallyquit(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);
Boolean main_cvt_str_to_sort(Display*, XrmValue*, Cardinal*, XrmValue*, XrmValue*, XtPointer*);
Boolean main_cvt_str_to_filter(Display*, XrmValue*, Cardinal*, XrmValue*, XrmValue*, XtPointer*);
int sort_word_number(const char* word, bool* known);
int filter_word_number(const char* word, bool* known);
// The fallback resource lines (built once from the menu tables).
std::vector<std::string> fallback_resource_lines();
// Reaps the children the SIGCHLD handler noted; logs them when asked.
void reap_children();
// Traces each child's end as soon as it is reaped (after the event loop
// exists).
void watch_child_exits();

// Cuts a command's output, as it arrives in pieces, into lines (without
// their newlines) for line(const std::string&); what follows the last
// newline waits for the next piece, or for finish.
class LineFeed {
public:
    template <class F>
    void feed(const char* text, size_t n, F line) {
        partial_.append(text, n);
        size_t start = 0, nl;
        while ((nl = partial_.find('\n', start)) != std::string::npos) {
            line(partial_.substr(start, nl - start));
            start = nl + 1;
        }
        partial_.erase(0, start);
    }
    // The last line when the output did not end with a newline.
    template <class F>
    void finish(F line) {
        if (!partial_.empty()) line(partial_);
        partial_.clear();
    }

private:
    std::string partial_;
};

#include "MonitorConfig.h"

// ---- widget layer ----
struct MessageArea {
    Widget text = nullptr;
    int limit = 0;
    bool logging = false;
    long length = 0;
    std::string log_name;
    FILE* log = nullptr;
};
extern MessageArea message_area;

using MenuCallback = void (*)(Widget, XtPointer, XtPointer);

enum ItemKind { kPush, kToggle, kCascade, kSeparator };

struct MenuItem {
    unsigned flags;
    const char* name;
    ItemKind kind;
    char mnemonic;
    const char* label;  // the fallback label; read by the fallback builder
    MenuCallback callback;
    intptr_t closure;
    const MenuItem* submenu;
};

struct MenuBarRow {
    unsigned flags;
    const char* name;
    char mnemonic;
    const MenuItem* items;
    int help;
};

extern const MenuBarRow job_menu_items[];
extern const MenuBarRow machine_menu_items[];
extern const MenuBarRow message_menu_items[];
extern const MenuItem DebugMenu1[];
extern const MenuItem DebugMenu2[];

extern std::vector<int> cmd_SelectedItems;
extern int cmd_N_SelectedItems;
extern Widget job_list_widget, machine_list_widget;
extern Widget job_header, machine_header;
extern Widget admin_menu_array[2];

Widget tkBuildShell(const char* name, XtCallbackProc close_fn);
// The monitor's own top-level shells besides toplevel, living ones only.
const std::vector<Widget>& tkShells();
void tkSetCloseCallback(Widget shell, XtCallbackProc fn);
Widget tkBuildStatusWindow(const char* name, const char* title, const char* headings, Widget parent,
                           const MenuBarRow* menus, int headings_help, int help, int menubar_help);
Widget tkBuildMessageArea(const char* name, const char* title, Widget parent, const MenuBarRow* menus, int help,
                          int menubar_help);
Widget tkBuildMainWindow(Widget parent);
Widget tkBuildMenubar(Widget parent, const MenuBarRow* rows, int help);
Widget tkBuildPulldownMenu(Widget parent, const char* name, char mnemonic, const MenuItem* items, int help);
bool scheduler_admits(unsigned flags, const std::string& type);
int check_site_active(int is_job, const char* widget_name);
void tkSensitizeAdmin(bool flag);
Widget tkTopShell(Widget w);
void tkAddText(MessageArea* area, const char* text, long position);
void tkClearText(Widget, XtPointer area, XtPointer);
std::string tkGetText(Widget w);
void tkListRefresh(Widget list, const std::vector<std::string>& lines);
// A list refreshed in pieces: what it had selected (by first word) and its
// position, kept while it is emptied; then lines [from, to) appended; then
// the selection and position found again in the full lines.
struct ListKeep {
    std::vector<std::string> words;
    int top = 1, visible = 1;
};
ListKeep tkListKeep(Widget list);
void tkListAppend(Widget list, const std::vector<std::string>& lines, size_t from, size_t to);
void tkListRestore(Widget list, const ListKeep& keep, const std::vector<std::string>& lines);
void tkListSelectAll(Widget list);
// Selects exactly the items at these positions (from 1).
void tkListSelectPositions(Widget list, const std::vector<int>& positions);
void tkListDeselectAll(Widget list);
void tkGetSelectedItems(Widget list, const std::vector<std::string>& lines);
void tkHeaderReset(Widget scrollbar);
void tkSetHeadings(Widget list, const std::string& headings);
void tkStringsPopup(const std::vector<std::string>& lines, const char* title, int help);
void tkErrStringsPopup(const std::vector<std::string>& lines, const char* title, int help);
void tkPopenStringsPopup(const std::vector<std::string>& lines, const char* title, int help);
using PromptOk = void (*)(const char* text, XtPointer);
void tkPrompt(Widget parent, int label_number, const char* initial, PromptOk on_ok, XtCallbackProc verify,
              XtPointer verify_closure, const char* title, int help);
// The same as a file-selection dialog "prompt".
void tkFsbPrompt(Widget parent, int label_number, const char* path, PromptOk on_ok, XtCallbackProc verify,
                 XtPointer verify_closure, const char* title, int help);
// One button of an action area: no callback pops the dialog down.
struct TkAction {
    const char* name;
    XtCallbackProc callback;
    XtPointer closure;
};
Widget tkCreate_Action_Area(Widget parent, const std::vector<TkAction>& actions);
// A paned window "pane" (in a new shell `name` when make_shell) with an
// unmanaged work area "work_area" (a form, or a scrolled window) above the
// action area; returns the work area.
Widget tkCreate_Custom_Dialogue(Widget parent, const char* name, const std::vector<TkAction>& actions, bool make_shell,
                                bool scrolled = false);
void tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* message,
                        std::function<void()> on_yes, std::function<void()> on_no = nullptr);
void tkInformationDialogue(Widget parent, const char* name, const char* title, const char* message, int help);
void tkHelp(Widget w, XtPointer number, XtPointer);
void tkDgto(Widget, XtPointer, XtPointer);
void tkAscio(Widget, XtPointer, XtPointer);
bool filter_admits(const char* filter, const char* text, int position, intptr_t closure);
void tkCreate_JobSort_Window();
void tkCreate_HostSort_Window();

// ---- command runner ----
struct Completion {
    void (*routine)(Completion*);
};
void tkSystem(const std::string& command, Completion* done = nullptr);
void tkPopen(const std::string& command);
// Runs command through /bin/sh and hands its standard output, in pieces of
// at most `piece` characters, to `done` when it ends; never blocks.
void tkCollect(const std::string& command, size_t piece, std::function<void(std::vector<std::string>&)> done);
// One word for the shell.
std::string shell_word(const std::string& text);
// How many commands are running (pipes open).
int tkRunning();
// Runs a user-defined command line (the selection already added) with its
// output sent where `output` says: "window", a redirection, or the
// Messages pane when empty.
void tkUserCommand(std::string line, const std::string& output);
// The number (1 to 10) of a user-defined menu entry, or 0 after reporting
// an unknown one.
int user_pulldown_number(XtPointer closure);

// ---- main-window actions ----
extern std::string Query_Host, Remove_Host, Hold_Host, Override_Host;
void MainRefresh(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);
void MainAutoJob(Widget, XtPointer, XtPointer);
void MainAutoHost(Widget, XtPointer, XtPointer);
void set_job_refresh(const char* text, XtPointer = nullptr);
void set_host_refresh(const char* text, XtPointer = nullptr);
void Main_Init_Refresh_Times(int job_seconds, int machine_seconds);
void Main_Init_Log(const char* logfile, const char* snapfile, bool logging);
void message_logger(const char* file, XtPointer = nullptr);
void snapshot_log(const char* file, XtPointer = nullptr);
void MainMessageLogging(Widget, XtPointer, XtPointer);
void MainMessageNoLogging(Widget, XtPointer, XtPointer);
void MainMessageScreenSave(Widget, XtPointer, XtPointer);
void MainQuit(Widget, XtPointer, XtPointer);
void MainRestart(Widget, XtPointer, XtPointer);
void MainReserv(Widget, XtPointer, XtPointer);
void MainDebugQueryHost(Widget, XtPointer, XtPointer);
void MainDebugRemoveHost(Widget, XtPointer, XtPointer);
void MainDebugHoldHost(Widget, XtPointer, XtPointer);
void MainDebugOverrideHost(Widget, XtPointer, XtPointer);
extern int Job_Refresh_Timeout, Host_Refresh_Timeout;

// ---- command layer, job list ----
struct JobRecord {
    int job_number = 0, step_number = 0;
    std::string id_host, owner, job_name, step_name, group, class_name, account, job_type_text;
    std::string running_on, reservation_id;
    long submit_time = 0, dispatch_time = 0, run_start_time = 0, completion_time = 0, hold_until = 0;
    int step_status = 0, completion_code = 0, step_flags = 0, user_priority = 0, system_priority = 0;
    int checkpointing = 0, host_count = 0, window_count = -1;
    long long step_image_size = 0;
    std::string id() const;
};

extern std::vector<JobRecord> cmd_ProcList;
extern std::vector<std::string> cmd_ProcStrings;
extern int JobSortParametersPrimary, JobSortParametersSecondary;
extern int JobSelectionParameters, oldJobSelectionParameters;
extern std::string JobUserSelectionString, JobHostSelectionString, JobGroupSelectionString, JobSelectionString;
extern std::string CM_connected;
extern bool Is_Vultan_Administrator;

void cmd_init(const AppData& resources);
// Takes the column widths and headings of both lists from the resources,
// correcting and reporting widths that are too small.
void cmd_set_columns(const AppData& resources);
void init_params();
// Rebuilds this_user: the name, the administrator flag, the classes and
// groups the user administers and may use.
void set_user_info();
// After a failed query: with DCE on, whether the user's DCE credentials
// have expired or are about to (5 minutes or less).
void report_dce_expiry();
// Parses the text of `qwq -l`; appends one record per step.
void parse_qwq_long(const std::string& text, std::vector<JobRecord>& out);
const char* job_state_text(const JobRecord& r);
std::string format_proc_gui(const JobRecord* r);
void cmdResortJobList(int primary, int secondary);
void JobRefresh(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);
// The machine list found the central manager back: the job list is read
// again when its last read found it gone.
// Job and step identifiers written with a step name (host.job.name) with
// the step's number from the job list instead; a word with no such step is
// left out (a blank stays for it).
std::string convert_stepname(const std::string& text);
void job_list_after_outage();
bool job_refresh_running();
void JobSelect(Widget, XtPointer code, XtPointer);
int cmdParseQueryParms(const char* text);
void JobShowQueryParms(Widget, XtPointer, XtPointer);
void JobResetSelect();
void JobSetSort(Widget, XtPointer, XtPointer);
void JobShowSort(Widget, XtPointer, XtPointer);
void JobSort(int code);
void JobSort2(int code);
void JobCancel(Widget, XtPointer, XtPointer);
void JobPriority(Widget, XtPointer, XtPointer);
void JobHold(Widget, XtPointer, XtPointer);
void JobBind(Widget, XtPointer, XtPointer);
void JobMove(Widget, XtPointer, XtPointer);
// The reservations a step can be bound to, from qwqres -l's lines.
std::vector<std::string> bindable_reservations(const std::vector<std::string>& lines);
void JobDetails(Widget, XtPointer, XtPointer);
void JobExDetails(Widget, XtPointer, XtPointer);
void JobExStatus(Widget, XtPointer, XtPointer);
void JobStatusReport(Widget, XtPointer, XtPointer);
void JobLineSelect(Widget, XtPointer, XtPointer);
void UserJobDefined(Widget, XtPointer, XtPointer);
void JobTableAction(Widget, XtPointer, XtPointer);
void cmdSendJobCommand(const std::string& prefix, bool with_steps, bool need_valid, int access_kind);
void cmdSendJob1by1Command(const std::string& prefix, bool with_steps, bool need_selection, int access_kind);
// One command per selected step that passes the access kind: the prefix and
// the step's job (host.job), without the -X text.
void cmdSendJob1by1(const std::string& prefix, bool with_jobs, bool need_selection, int access_kind);
int cmdJobAccess(const JobRecord* r, int kind);
void cmdUserJobCommand(const std::string& command, bool with_steps, const std::string& output);
int regmatch(const char* text, const char* pattern);
int regcheck(const char* pattern);
std::string output_argument(const char* value);
void cmdResetSelectionCb(Widget, XtPointer which, XtPointer);

// ---- machine list ----
struct MachineRecord {
    std::string name, schedd_state, startd_state, arch, opsys, local_cluster;
    int cpus = 0, schedd_avail = 0, schedd_running = 0, schedd_queue = 0, startd_running = 0, priority = 0;
    int startd_avail = 0, idle = 0, max = -1, nfw = -1, custom = 0;
    double loadavg = 0;
    long long disk = 0, memory = 0, swap = 0;
};
extern std::vector<MachineRecord> cmd_WholeStatusList;
extern std::vector<int> cmd_StatusList;  // indexes into the whole list
extern std::vector<std::string> cmd_StatusStrings;
extern std::vector<std::string> cmd_AllMachineNames;
extern int MachineSortParametersPrimary, MachineSortParametersSecondary;
extern int HostSelectionParameters, oldHostSelectionParameters;

void parse_qwstatus_long(const std::string& text, std::vector<MachineRecord>& out);
std::string format_status_gui(const MachineRecord* r);
const char* status_shorten(const char* state);
void cmdResortMachineList(int primary, int secondary);
// The names of the machines selected in the Machines pane.
std::vector<std::string> selected_machine_names();
void HostRefresh(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);
bool host_refresh_running();
void HostResetSelect();
void MachineSelect(Widget, XtPointer code, XtPointer);
void MachineShowQueryParms(Widget, XtPointer, XtPointer);
void MachineSetSort(Widget, XtPointer, XtPointer);
void MachineShowSort(Widget, XtPointer, XtPointer);
void HostSort(int key);
void HostSort2(int key);
void HostLineSelect(Widget, XtPointer, XtPointer);
void HostDetails(Widget, XtPointer, XtPointer);
void HostAdapter(Widget, XtPointer, XtPointer);
void HostMCMs(Widget, XtPointer, XtPointer);
void HostFloatingResources(Widget, XtPointer, XtPointer);
void HostResources(Widget, XtPointer, XtPointer);
void HostStatusX(Widget, XtPointer, XtPointer);
void HostClusters(Widget, XtPointer, XtPointer);
void UserMachineDefined(Widget, XtPointer, XtPointer);
void cmdUserMachineCommand(const std::string& command, bool with_machines, const std::string& output);
void tkStream(const std::string& command, std::function<void(const char*, size_t)> on_data,
              std::function<void()> on_end);
extern "C" void sigChldHandler(int);

// ---- machine window actions ----
void HostControl(Widget, XtPointer code, XtPointer);
void HostPurge(Widget, XtPointer, XtPointer);
void HostStartAll(Widget, XtPointer, XtPointer);
void HostStopAll(Widget, XtPointer, XtPointer);
void HostCapture(Widget, XtPointer, XtPointer);
void HostVersion(Widget, XtPointer, XtPointer);
void StartTG(Widget, XtPointer, XtPointer);
void HostVX(Widget, XtPointer which, XtPointer);
void HostFairShareShowALL(Widget, XtPointer, XtPointer);
void HostFairShareSave(Widget, XtPointer, XtPointer);
void HostFairShareRestore(Widget, XtPointer, XtPointer);
void HostFairShareReset(Widget, XtPointer, XtPointer);
void HostMoveSpool(Widget, XtPointer, XtPointer);
void HostControlClass(Widget, XtPointer code, XtPointer);

// ---- where the services run, accounting ----
// A connected TCP socket to host:port, or -1 (waits at most 150 ms).
int do_connect(const char* host, int port);
void HostFindCM(Widget, XtPointer, XtPointer);
void HostFindSchedd(Widget, XtPointer, XtPointer);
void HostFindScheduler(Widget, XtPointer, XtPointer);
void HostCollectData(Widget, XtPointer, XtPointer);
void HostCollectResData(Widget, XtPointer, XtPointer);

// ---- the job builder's window and the submit window ----
void BuildJob(Widget, XtPointer job_type, XtPointer);
void BuildSubmit(Widget, XtPointer, XtPointer);

// ---- the accounting report and fair-share forms ----
void HostReportData(Widget, XtPointer, XtPointer);
void tkHostFairShareShowUG(Widget, XtPointer, XtPointer);
// The dialog that offers monitors for the other clusters of a multicluster,
// and the command line that starts one of them.
void tkLaunchDialog(Widget parent);
// The texts of the cluster launch dialog of the program (xqwrt or
// xqwrt_so), which names itself in them and starts its own kind.
struct LaunchTexts {
    const char* program;
    const char* title;
    const char* label;
    int launching_set, launching_number;
    const char* launching;
};
LaunchTexts launch_texts(const char* program);
// The command line that starts program for cluster beside the main window.
std::string launch_command(const std::string& cluster, const char* args, int width, int height, int x, int y,
                           const char* program = "xqwrt");
// The arguments handed on to the monitors the launch dialog starts: each
// argument as one shell word followed by a blank, as many whole arguments
// as fit in size - 1 characters.
void set_launch_args(char* out, size_t size, int argc, char** argv);
