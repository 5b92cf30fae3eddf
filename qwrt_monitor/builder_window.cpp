// The job builder's window: its rows and radio boxes, the dialogs of the
// requirements, preferences, limits, nodes and checkpoint fields, the Tools
// and Edit menus, the action buttons, and the submit window of the main
// window's File menu.  Values reach the current step through the setters of
// Builder.h; the push takes every field into the step, the pull shows a
// step again.
#include <Xm/ComboBox.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Builder.h"
#include "Monitor.h"

// Builds the Motif windows in which a job is put together step by step, plus the submit window,
// and moves values between the widgets and the step that BuilderProcs() returns. Tables of Row and
// Radio tie inputs to the setters of Builder.h; press_enter pushes the widgets' text through them,
// and Set_Fields clears and refills the widgets from the step, then pushes. Setting a widget from
// code calls no setter, so code that changes both must do both. BuildJob has to run first: it
// creates the chain, the hooks and the dialogs once, and later calls show them again.
void bldSubmitCluster(const char* cluster);

namespace {

// Decides what make_row creates. kText, kDigits and kAnyText give a text field with tkAscio,
// tkDgto or no verify callback; kDropList gives a list to pick from, and kEditCombo a list that
// also takes typed text.
enum RowKind { kText, kDigits, kAnyText, kDropList, kEditCombo };

using TextSetter = void (*)(const char*);

// One labelled input line. The callbacks of combo boxes and of the extra button keep the Row's
// address as their closure, so such a Row must stay where it is once make_row has run; the static
// tables guarantee that.
struct Row {
    // Names both the row's form and its label, and the field_text hook finds node rows by it. The
    // Row does not own the characters, so rows made at run time keep their names in a vector
    // beside them.
    const char* name;
    RowKind kind;
    // May be null for a text row, which push_rows and row_activate then skip. A combo row must
    // have one, because combo_selected calls it without a test.
    TextSetter setter;
    const std::vector<const char*>* choices;
    int help;
    // Null until make_row has run. push_rows skips a null input and set_field ignores it, so
    // tables can be pushed and cleared before their dialog exists.
    Widget input = nullptr;
    // A button after the input that opens a choice list or a dialog.
    const char* button = nullptr;
    // Receives the Row itself as closure. The feature and pool choosers write the picked value
    // back through it; the other dialogs ignore it and reach their row by index.
    XtCallbackProc button_cb = nullptr;
};

// Turns the shown text into its index in kLargePageChoices, since push_rows deals in text but
// cmdSetLargePage takes a number. Text equal to entry 2 gives 2; null or unknown text gives 0.
// Set_Fields does the reverse for 1 to 3 and shows anything else as blank.
void set_large_page_text(const char* v) {
    int code = 0;
    for (size_t i = 0; i < kLargePageChoices.size(); ++i)
        if (v && std::strcmp(v, kLargePageChoices[i]) == 0) code = static_cast<int>(i);
    cmdSetLargePage(code);
}

// ---- the dialogs behind the window's buttons ----
void Build_Network(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);
// The default arguments let BuildJob call a dialog's function directly to build it, while the same
// function serves as a button's callback.
void Build_Resource_Requirements(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);
void Build_VX(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);
void Build_MCMopts(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);
void Build_Cluster_Input(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);
void Build_Cluster_Output(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);
void Build_Class_Choices(Widget, XtPointer, XtPointer);
void Build_Feature_Choices(Widget, XtPointer row, XtPointer);
void Build_Pool_Choices(Widget, XtPointer row, XtPointer);
void Build_Size_Geometry(Widget, XtPointer, XtPointer);
void BuildCluster(Widget, XtPointer, XtPointer);
void Build_VX_Select(int kind);
void vx_sensitivity(int kind);
int push_network();
void show_network();
void clear_network();
void clear_resources();
void show_resources(const std::string& statement);
void push_vx();
void show_vx();
void clear_vx();
void show_mcm();
void clear_mcm();
void clear_cluster_files();
void build_confirm_fnx_user();
void sensitize_MCMbtn(bool on);
void bldJobSubmitCluster(const std::string& clusters);
void net_mode_changed(int protocol);
Widget cluster_files_shell(bool output);
// These shells stay null until their dialog is first built, and shell_of, the clear functions and
// BuilderCloseAll test for that.
Widget network_window = nullptr, resources_window = nullptr, vx_window = nullptr, mcm_window = nullptr,
       geometry_window = nullptr;

// The order is part of the code: the values array in Set_Fields lists the step's fields in the
// same order, and other functions use fixed indexes, namely 2 to 4 for the standard files, 5 and 6
// for the cluster files, 7 for the directory, 8 for the user to notify and 13 for the class.
// Inserting a row means adjusting all of them.
Row basic_rows[] = {
    {"Executable", kText, cmdSetExecutable, nullptr, 22},
    {"Arguments", kText, cmdSetParameters, nullptr, 23},
    {"Stdin", kText, cmdSetStdin, nullptr, 24},
    {"Stdout", kText, cmdSetStdout, nullptr, 25},
    {"Stderr", kText, cmdSetStderr, nullptr, 26},
    {"ClusterInput", kText, cmdSetClusterIn, nullptr, 269, nullptr, "Cluster_Input", Build_Cluster_Input},
    {"ClusterOutput", kText, cmdSetClusterOut, nullptr, 268, nullptr, "Cluster_Output", Build_Cluster_Output},
    {"Workdir", kText, cmdSetWorkdir, nullptr, 27},
    {"NotifyUser", kText, cmdSetNotifyUser, nullptr, 28},
    {"StartDate", kText, cmdSetStartDate, nullptr, 30},
    {"StartTime", kText, cmdSetStartTime, nullptr, 31},
    {"Priority", kDigits, cmdSetPriority, nullptr, 47},
    {"ImageSize", kText, cmdSetImageSize, nullptr, 39},
    {"Class", kText, cmdSetClass, nullptr, 38, nullptr, "Class_Choice", Build_Class_Choices},
    {"Hold", kDropList, cmdSetHold, &kHoldChoices, 82},
    {"AccountNo", kText, cmdSetAccountNo, nullptr, 91},
    {"Environment", kText, cmdSetEnvironment, nullptr, 94},
    {"CopyEnvironment", kDropList, cmdSetCopyEnv, &kCopyEnvChoices, 262},
    {"Shell", kText, cmdSetShell, nullptr, 108},
    {"Group", kEditCombo, cmdSetGroup, nullptr, 123},
    {"StepName", kText, cmdSetStepName, nullptr, 124},
    {"NodeUsage", kDropList, cmdSetNodeUsage, &kNodeUsageChoices, 175},
    {"SMT", kDropList, cmdSetSMT, &kSMTChoices, 310},
    {"Depend", kText, cmdSetDependency, nullptr, 125},
    {"LargePage", kDropList, set_large_page_text, &kLargePageChoices, 245},
    {"BulkXfer", kDropList, cmdSetBulkXfer, &kBulkXferChoices, 259},
    {"Rset", kEditCombo, cmdSetRset, &kRsetChoices, 271, nullptr, "MCMopts_Choice", Build_MCMopts},
    {"Comment", kAnyText, cmdSetComment, nullptr, 92},
};

// Writes the same twelve rows for two tables: P names the last row, S is the setter that takes a
// part and its text, and B is the prefix that keeps the button names of the two dialogs apart. The
// lambdas capture nothing, so they convert to the plain function pointer TextSetter.
#define REQ_ROWS(P, S, B)                                                                                     \
    {"Architecture", kText, [](const char* v) { S(kReqArch, v); }, nullptr, 32},                           \
        {"OpSys", kText, [](const char* v) { S(kReqOpSys, v); }, nullptr, 33},                             \
        {"Disk", kText, [](const char* v) { S(kReqDisk, v); }, nullptr, 34},                               \
        {"Memory", kText, [](const char* v) { S(kReqMemory, v); }, nullptr, 35},                           \
        {"LargePageMemory", kText, [](const char* v) { S(kReqLargeMemory, v); }, nullptr, 246},            \
        {"TotalMemory", kText, [](const char* v) { S(kReqTotalMemory, v); }, nullptr, 247},                \
        {"Machines", kText, [](const char* v) { S(kReqMachine, v); }, nullptr, 36},                        \
        {"Features", kText, [](const char* v) { S(kReqFeature, v); }, nullptr, 37, nullptr, B "_Feature_Choice", \
         Build_Feature_Choices},                                                                           \
        {"Pool", kText, [](const char* v) { S(kReqPool, v); }, nullptr, 129, nullptr, B "_Pool_Choice",     \
         Build_Pool_Choices},                                                                              \
        {"QW_Version", kText, [](const char* v) { S(kReqVersion, v); }, nullptr, 203},                     \
        {"Connectivity", kText, [](const char* v) { S(kReqConnectivity, v); }, nullptr, 256},              \
    {                                                                                                      \
        P, kText, [](const char* v) { S(kReqFree, v); }, nullptr, 131                                      \
    }

// The rows follow the order of the kReq constants with kReqAdapter left out, because adapters have
// no row here. Set_Fields counts on this when it turns a part number into a row index.
Row requirement_rows[] = {REQ_ROWS("Requirement", cmdSetReqPart, "Req")};
Row preference_rows[] = {REQ_ROWS("Preference", cmdSetPrfPart, "Prf")};

// Must keep the same order as limit_order in Set_Fields, which fills these rows by position.
Row limit_rows[] = {
    {"cpu_limit", kText, cmdSetCpuLimit, nullptr, 41},         {"data_limit", kText, cmdSetDataLimit, nullptr, 42},
    {"as_limit", kText, cmdSetAsLimit, nullptr, 322},          {"nproc_limit", kText, cmdSetNprocLimit, nullptr, 323},
    {"memlock_limit", kText, cmdSetMemlockLimit, nullptr, 324}, {"locks_limit", kText, cmdSetLocksLimit, nullptr, 325},
    {"nofile_limit", kText, cmdSetNofileLimit, nullptr, 326},  {"core_limit", kText, cmdSetCoreLimit, nullptr, 43},
    {"rss_limit", kText, cmdSetRssLimit, nullptr, 46},         {"file_limit", kText, cmdSetFileLimit, nullptr, 44},
    {"stack_limit", kText, cmdSetStackLimit, nullptr, 45},     {"job_cpu_limit", kText, cmdSetJobCPULimit, nullptr, 148},
    {"wall_clock_limit", kText, cmdSetWallClockLimit, nullptr, 169},
};

// Addressed by position in Build_NodeModel's table, in Set_Fields and, for index 4, when a custom
// geometry is saved. The names matter too, as the field_text hook looks rows up by them.
Row node_rows[] = {
    {"min_nodes", kDigits, cmdSetMinNode, nullptr, 183},
    {"max_nodes", kDigits, cmdSetMaxNode, nullptr, 184},
    {"tasks_per_node", kDigits, cmdSetTasksPerNode, nullptr, 186},
    {"total_tasks", kDigits, cmdSetTotalTasks, nullptr, 185},
    {"task_geometry", kText, cmdSetTaskGeometry, nullptr, 205, nullptr, "Create_Geometry", Build_Size_Geometry},
};
// The number field under the Blocking radio box. It is no Row, so the push, the clear, the pull
// and the field_text hook each handle it separately.
Widget blocking_input = nullptr;

Row ckpt_rows[] = {
    {"ckpt_file", kText, cmdSetCkptFile, nullptr, 225},
    {"ckpt_dir", kText, cmdSetCkptDir, nullptr, 226},
    {"ckpt_exec_dir", kText, cmdSetCkptExecDir, nullptr, 266},
    {"ckpt_time_limit", kText, cmdSetCkptLimit, nullptr, 227},
};

// Takes the array by reference, so that N comes from its type. A pointer or a vector does not
// compile here, which prevents a wrong row count.
template <size_t N>
constexpr size_t count(Row (&)[N]) {
    return N;
}

// One radio box: each toggle has a widget name and the number handed to the setter when it goes
// on. radio_changed recognises the toggle by name, so names must differ within a box, and the
// callbacks keep the Radio's address.
struct Radio {
    const char* name;
    void (*setter)(int);
    std::vector<std::pair<const char*, int>> toggles;
    int help;
    Widget box = nullptr;
};

void Build_JobType(int type);
void Build_NodeModel(int model);
void Build_Blocking(int kind);

// Used by index in set_toggles, set_default_toggles and bldManageCkpt. The job type goes through
// Build_JobType rather than straight to its setter, so that a click also updates which buttons and
// windows are usable.
Radio main_radios[] = {
    {"JobType", Build_JobType, {{"JobType_Serial", 0}, {"JobType_Parallel", 1}, {"JobType_Vexmesh", 2}, {"JobType_MPICH", 3}}, 121},
    {"Notification", cmdSetNotification,
     {{"Notify_Always", 0}, {"Notify_Complete", 1}, {"Notify_Error", 2}, {"Notify_Never", 3}, {"Notify_Start", 4}}, 29},
    {"Restart", cmdSetRestart, {{"Restart_no", 0}, {"Restart_yes", 1}}, 126},
    {"SameNodes", cmdSetSameNodes, {{"SameNodes_no", 0}, {"SameNodes_yes", 1}}, 224},
};
Radio main_radios_b[] = {
    {"Checkpoint", cmdSetCheckpoint, {{"Checkpoint_no", 0}, {"Checkpoint_yes", 1}, {"Checkpoint_interval", 2}}, 222},
    {"RestartCkpt", cmdSetRestartCkpt, {{"RestartCkpt_no", 0}, {"RestartCkpt_yes", 1}}, 223},
    {"Coschedule", cmdSetCoschedule, {{"Coschedule_no", 0}, {"Coschedule_yes", 1}}, 309},
};
Radio node_model_radio = {"node_model", Build_NodeModel,
                          {{"NodeModel_TPN", 1}, {"NodeModel_TT", 2}, {"NodeModel_Block", 3}, {"NodeModel_TaskGeom", 4}},
                          204};
// The step can also hold 0 for blocking, which has no toggle of its own; set_toggles shows it as
// None, value 1.
Radio blocking_radio = {"Blocking", Build_Blocking, {{"None", 1}, {"Integer", 2}, {"Unlimited", 3}}, 214};

// Doubles as the sign that BuildJob has built everything: while it is null the next BuildJob does
// the whole setup.
Widget job_build_window = nullptr;
// The form that holds the eight buttons opening the other dialogs. The consistency rules find
// those buttons in it by name to enable or grey them.
Widget fr3 = nullptr;
Widget requirements_window, preferences_window, limits_window, nodes_window, ckpt_window, script_window;
Widget script_text = nullptr;
// The file last restored, or last chosen for saving. Both file prompts propose it the next time.
std::string keep_fileid;
std::string view_file;

// The caller owns the result and must release it with XmStringFree. Null text gives an empty
// string.
XmString xs(const char* t) { return XmStringCreateLocalized(const_cast<char*>(t ? t : "")); }
std::string cat(int set, int number, const char* dflt) { return catalog_text(set, number, dflt); }
// Fills the one placeholder of a catalog text, whether written as a string or as a number, without
// passing the catalog text to printf. The first occurrence of each tag is replaced.
std::string fill1(std::string format, const std::string& v) {
    for (const char* tag : {"%1$s", "%1$d"}) {
        const size_t at = format.find(tag);
        // Both tags are four characters long, hence the 4: "Submit a job to %1$s " with the value
        // c1 becomes "Submit a job to c1 ".
        if (at != std::string::npos) format.replace(at, 4, v);
    }
    return format;
}

// Reads a text field or a combo box as plain text, and gives an empty string for null or for a
// widget of another class. push_rows, the save buttons and the field_text hook all read inputs
// through it, so they agree on what counts as blank.
std::string field_value(Widget w) {
    if (!w) return "";
    if (XmIsTextField(w)) {
        char* t = XmTextFieldGetString(w);
        std::string s = t ? t : "";
        XtFree(t);
        return s;
    }
    if (XmIsComboBox(w)) {
        Widget text = XtNameToWidget(w, "*Text");
        if (text) {
            const std::string v = field_value(text);
            // Lists use a single space as their blank entry, since an empty item could hardly be
            // picked. It is turned into an empty string here, so a setter sees "" and not " ".
            return v == " " ? "" : v;
        }
        // Reached when the combo box has no child named Text: the value then comes from the
        // selected item, and nothing selected reads as empty.
        XmString sel = nullptr;
        XtVaGetValues(w, XmNselectedItem, &sel, NULL);
        if (!sel) return "";
        char* t = static_cast<char*>(XmStringUnparse(sel, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
        std::string s = t ? t : "";
        XtFree(t);
        return s == " " ? "" : s;
    }
    return "";
}

// The counterpart of field_value. It changes the widget and calls no setter, so the step learns of
// the value at the next push or through a setter call by the caller.
void set_field(Widget w, const std::string& v) {
    if (!w) return;
    if (XmIsTextField(w)) {
        XmTextFieldSetString(w, const_cast<char*>(v.c_str()));
    } else if (XmIsComboBox(w)) {
        Widget text = XtNameToWidget(w, "*Text");
        if (text) {
            XmTextFieldSetString(text, const_cast<char*>(v.c_str()));
        } else {
            // An empty value selects the blank entry, a single space, which field_value turns back
            // into an empty string.
            XmString s = xs(v.empty() ? " " : v.c_str());
            XmComboBoxSelectItem(w, s);
            XmStringFree(s);
        }
    }
}

// Maps the short names used by the dialog hook to shells. Null, an unknown name or a dialog not
// built yet falls back to the builder window, and before that exists to the main window.
Widget shell_of(const char* over) {
    const std::string o = over ? over : "";
    if (o == "requirements" && requirements_window) return requirements_window;
    if (o == "nodes" && nodes_window) return nodes_window;
    if (o == "ckpt" && ckpt_window) return ckpt_window;
    if (o == "preferences" && preferences_window) return preferences_window;
    if (o == "network" && network_window) return network_window;
    if (o == "vx" && vx_window) return vx_window;
    if (o == "resources" && resources_window) return resources_window;
    if (o == "tgeometry" && geometry_window) return geometry_window;
    return job_build_window ? job_build_window : toplevel;
}

void show_shell(Widget shell) {
    if (!shell) return;
    // XtPopup realizes the shell on its first showing, so there is a window to raise afterwards.
    // The raise matters when the shell was already up but hidden behind others.
    XtPopup(shell, XtGrabNone);
    if (XtIsRealized(shell)) XRaiseWindow(XtDisplay(shell), XtWindow(shell));
}

// Shows the box and returns at once, without waiting for an answer, so the caller must already
// have left its data in order. With help of 0 or less the Help button is removed instead of being
// given a topic.
void error_dialog(Widget over, const std::string& text, int help) {
    Widget dialog = XmCreateErrorDialog(over ? over : toplevel, const_cast<char*>("error"), nullptr, 0);
    XmString m = xs(text.c_str());
    XtVaSetValues(dialog, XmNmessageString, m, NULL);
    XmStringFree(m);
    XtUnmanageChild(XmMessageBoxGetChild(dialog, XmDIALOG_CANCEL_BUTTON));
    if (help > 0) XtAddCallback(dialog, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(help)));
    else XtUnmanageChild(XmMessageBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
    XtVaSetValues(XtParent(dialog), XmNtitle, catalog_text(34, 103, "Error"), NULL);
    // Destroyed once its callbacks have returned: the box still uses itself
    // after calling them.
    XtAddCallback(dialog, XmNokCallback, [](Widget w, XtPointer, XtPointer) {
        XtAppAddTimeOut(AppContext, 0, [](XtPointer shell, XtIntervalId*) { XtDestroyWidget(static_cast<Widget>(shell)); },
                        XtParent(w));
    }, nullptr);
    XtManageChild(dialog);
}

void info_dialog(Widget over, const char* name, const std::string& text, int help) {
    tkInformationDialogue(over, name, catalog_text(34, 102, "Information"), text.c_str(), help);
}

// ---- push and pull ----
void push_rows(Row* rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // A row whose dialog is not built, or that has no setter, is passed over. Resource and
        // geometry rows have none: their own Save buttons turn all rows into one statement.
        if (!rows[i].input || !rows[i].setter) continue;
        rows[i].setter(field_value(rows[i].input).c_str());
    }
}

// The push: sends every table through its setters into the current step. The result is the number
// of checked network protocols without an adapter, so 0, 1 or 2; other errors show up in
// found_errors, which starts from 0 here. The latches are cleared at both ends, so neither earlier
// setter calls nor this push leave one set for what follows.
int press_enter() {
    found_errors = 0;
    builder_clear_latches();
    push_rows(basic_rows, count(basic_rows));
    push_rows(requirement_rows, count(requirement_rows));
    push_rows(preference_rows, count(preference_rows));
    push_rows(limit_rows, count(limit_rows));
    push_rows(node_rows, count(node_rows));
    if (blocking_input) cmdSetBlockingInteger(field_value(blocking_input).c_str());
    push_vx();
    const int incomplete = push_network();
    push_rows(ckpt_rows, count(ckpt_rows));
    builder_clear_latches();
    return incomplete;
}

// Lights the toggle with this value and turns the others off. The last argument of
// XmToggleButtonSetState is False, so radio_changed does not run and no setter is called. A value
// that no toggle has, for which callers use INT_MIN, leaves the whole box blank.
void set_radio(Radio& r, int value) {
    if (!r.box) return;
    for (const auto& t : r.toggles) {
        Widget w = XtNameToWidget(r.box, t.first);
        if (w) XmToggleButtonSetState(w, t.second == value, False);
    }
}

void clear_rows(Row* rows, size_t n) {
    for (size_t i = 0; i < n; ++i) set_field(rows[i].input, "");
}

// Blanks every box first, then lights notification at completion, no restart, no checkpoint and no
// coscheduling. Job type, same nodes, restart from checkpoint, node model and blocking stay blank.
// The step is not touched, so callers run the matching setters themselves.
void set_default_toggles() {
    for (Radio* r : {&main_radios[0], &main_radios[1], &main_radios[2], &main_radios[3], &main_radios_b[0],
                     &main_radios_b[1], &main_radios_b[2], &node_model_radio, &blocking_radio})
        set_radio(*r, INT_MIN);
    clear_mcm();
    set_radio(main_radios[1], 1);
    set_radio(main_radios[2], 0);
    set_radio(main_radios_b[0], 0);
    set_radio(main_radios_b[2], 0);
}

// Empties the widgets of all dialogs without calling a setter, so the step keeps its values until
// the next push. Pushing right after this would therefore blank the step's fields; BuildAdd pushes
// before it clears for that reason.
void Builder_Clear() {
    clear_cluster_files();
    clear_resources();
    clear_vx();
    clear_network();
    clear_rows(basic_rows, count(basic_rows));
    clear_rows(requirement_rows, count(requirement_rows));
    clear_rows(preference_rows, count(preference_rows));
    clear_rows(limit_rows, count(limit_rows));
    clear_rows(node_rows, count(node_rows));
    clear_rows(ckpt_rows, count(ckpt_rows));
    set_field(blocking_input, "");
    if (script_text) XmTextSetString(script_text, const_cast<char*>(""));
    // These flags describe the job shown so far. adapter_guard reads two of them to refuse a
    // network request, so a verdict on the old contents must not carry over to the new ones.
    found_adapter = conv_adapter = conv_fnx_user = 0;
    builder_clear_latches();
    set_default_toggles();
}

// Shows the step's choices in the radio boxes. Since set_radio runs no callback, Build_NodeModel
// is called explicitly to grey or enable the node rows; that call also stores the same model in
// the step again.
void set_toggles() {
    const BuilderProc& s = *BuilderProcs();
    set_radio(main_radios[0], s.job_type);
    set_radio(main_radios[1], s.notification);
    set_radio(main_radios[2], strcasecmp(s.restart.c_str(), "yes") == 0 ? 1 : 0);
    // An empty setting leaves both toggles off. Otherwise the comparison itself yields the toggle
    // value: "yes" in either case gives 1, anything else 0.
    set_radio(main_radios[3], s.restart_on_same_nodes.empty() ? INT_MIN : strcasecmp(s.restart_on_same_nodes.c_str(), "yes") == 0);
    set_radio(main_radios_b[0], s.checkpoint);
    set_radio(main_radios_b[1], s.restart_from_ckpt.empty() ? INT_MIN : strcasecmp(s.restart_from_ckpt.c_str(), "yes") == 0);
    set_radio(main_radios_b[2], s.coschedule);
    set_radio(node_model_radio, s.node_model);
    Build_NodeModel(s.node_model);
    set_radio(blocking_radio, s.blocking_kind == 0 ? 1 : s.blocking_kind);
    show_mcm();
}

// The pull: shows the current step in all dialogs. Everything is cleared first, so that no value
// of the step shown before survives in a field this step leaves empty. Callers change Step_Num or
// the chain beforehand, as BuilderProcs() decides which step is shown.
void Set_Fields() {
    Builder_Clear();
    const BuilderProc& s = *BuilderProcs();
    // One entry per row of basic_rows in the same order; the loop below runs over the rows, so
    // there must be at least as many values. A negative priority means unset and shows as blank,
    // while 0 shows as "0". Of the cluster files the first pair appears here, the rest in their
    // own dialog.
    const std::string values[] = {s.executable, s.arguments, s.input, s.output, s.error,
                                  s.cluster_input_files.empty() ? "" : s.cluster_input_files[0],
                                  s.cluster_output_files.empty() ? "" : s.cluster_output_files[0],
                                  s.initialdir, s.notify_user, s.start_date, s.start_time,
                                  s.user_priority >= 0 ? std::to_string(s.user_priority) : "", s.image_size,
                                  s.class_name, s.hold, s.account_no, s.environment, s.env_copy, s.shell, s.group,
                                  s.step_name, s.node_usage, s.smt, s.dependency,
                                  s.large_page >= 1 && s.large_page <= 3 ? kLargePageChoices[static_cast<size_t>(s.large_page)] : "",
                                  s.bulkxfer, s.rset, s.comment};
    for (size_t i = 0; i < count(basic_rows); ++i) set_field(basic_rows[i].input, values[i]);
    set_toggles();
    for (int i = 0; i < kReqParts; ++i) {
        if (i == kReqAdapter) continue;
        // The adapter part has no row, so later parts sit one row higher: part kReqAdapter + 1
        // goes to row kReqAdapter, while parts before it keep their number.
        const int row = i > kReqAdapter ? i - 1 : i;
        set_field(requirement_rows[row].input, s.req[i]);
        set_field(preference_rows[row].input, s.prf[i]);
    }
    // Translates row positions into the step's limit indexes. It must list the limits in the order
    // of limit_rows, or values appear beside the wrong label.
    static const LimitKind limit_order[] = {kLimitCpu,    kLimitData, kLimitAs,  kLimitNproc, kLimitMemlock,
                                            kLimitLocks,  kLimitNofile, kLimitCore, kLimitRss, kLimitFile,
                                            kLimitStack,  kLimitJobCpu, kLimitWallClock};
    for (size_t i = 0; i < count(limit_rows); ++i) set_field(limit_rows[i].input, s.limit[limit_order[i]]);
    set_field(node_rows[0].input, s.min_nodes >= 0 ? std::to_string(s.min_nodes) : "");
    set_field(node_rows[1].input, s.max_nodes >= 0 ? std::to_string(s.max_nodes) : "");
    set_field(node_rows[2].input, s.tasks_per_node);
    set_field(node_rows[3].input, s.total_tasks);
    set_field(node_rows[4].input, s.task_geometry);
    set_field(blocking_input, s.blocking);
    set_field(ckpt_rows[0].input, s.ckpt_file);
    set_field(ckpt_rows[1].input, s.ckpt_dir);
    set_field(ckpt_rows[2].input, s.ckpt_execute_dir);
    set_field(ckpt_rows[3].input, s.ckpt_time_limit);
    if (script_text) {
        std::string all;
        // The script belongs to the whole job and is kept on the first step, so it is read from
        // there whichever step is shown.
        for (const std::string& l : First_Proc()->script_lines) all += l + "\n";
        XmTextSetString(script_text, const_cast<char*>(all.c_str()));
    }
    show_resources(s.resources);
    show_network();
    show_vx();
    sensitize_MCMbtn(strcasecmp(s.rset.c_str(), "rset_mcm_affinity") == 0);
    // Runs the shown values through the setters once more, so that their checks and the hooks they
    // trigger apply to a step that was just loaded or switched to.
    press_enter();
}

// ---- consistency rules ----
void sensitive(Widget parent, const char* name, bool on) {
    if (!parent) return;
    // The name may be a path as XtNameToWidget takes it, such as "*MPICB" for a child at any
    // depth. A child that is not found is ignored.
    Widget w = XtNameToWidget(parent, name);
    if (w) XtSetSensitive(w, on);
}

// Keeps checkpoint, restart and the Ckpt button in step. With checkpointing on, and a job type
// other than 2, the button is enabled, restart is forced to yes and the "no" toggle is greyed.
// Otherwise "no" is allowed again, and the button stays usable when the job restarts from a
// checkpoint. It reads the step, so setters must have run before it.
void bldManageCkpt() {
    const BuilderProc& s = *BuilderProcs();
    Widget restart_no = main_radios[2].box ? XtNameToWidget(main_radios[2].box, "Restart_no") : nullptr;
    if (s.checkpoint != 0 && s.job_type != 2) {
        sensitive(fr3, "Ckpt", true);
        // With checkpoint 1 and restart "no", the radio box moves to yes, the step is set to match
        // and the user is told why. The setter call is needed because set_radio changes the box
        // alone.
        if (s.restart == "no") {
            set_radio(main_radios[2], 1);
            cmdSetRestart(1);
            info_dialog(job_build_window, "Reset_restart",
                        cat(2, 288,
                            "Because the values yes or interval for Checkpoint and no for Restart conflict, Restart "
                            "has been reset to yes."),
                        0);
        }
        if (restart_no) XtSetSensitive(restart_no, False);
    } else {
        const bool on = strcasecmp(s.restart_from_ckpt.c_str(), "yes") == 0 && s.job_type != 2;
        sensitive(fr3, "Ckpt", on);
        // A disabled button would leave its dialog open and editable, so the dialog is taken down
        // with it.
        if (!on && ckpt_window) XtPopdown(ckpt_window);
        if (restart_no) XtSetSensitive(restart_no, True);
    }
}

// Types 1 and 3 use nodes and network, type 2 uses the Vexmesh dialog and excludes checkpointing,
// and type 0 uses none of these. pop_down also closes dialogs that no longer apply; BuildJob
// passes false, since it is about to show the builder rather than react to a click.
void job_type_sensitivity(int type, bool pop_down) {
    const bool nodes = type == 1 || type == 3;
    sensitive(fr3, "Nodes", nodes);
    sensitive(fr3, "Network", nodes);
    sensitive(fr3, "Vexmesh", type == 2);
    if (!nodes && pop_down && nodes_window) XtPopdown(nodes_window);
    if (!nodes && pop_down && network_window && !builder_info.adapters.empty()) XtPopdown(network_window);
    if (type != 2 && pop_down && vx_window) XtPopdown(vx_window);
    if (main_radios_b[0].box) XtSetSensitive(main_radios_b[0].box, type != 2);
    if (main_radios_b[1].box) XtSetSensitive(main_radios_b[1].box, type != 2);
}

// The type has to be stored before bldManageCkpt, which reads it from the step to decide whether
// checkpointing is possible.
void Build_JobType(int type) {
    job_type_sensitivity(type, true);
    cmdSetJobType(type);
    bldManageCkpt();
}

// Chooses which node fields can be filled in for a model, then stores it. The columns follow
// node_rows, then the Blocking box and its number. Model 2, for example, leaves min_nodes and
// total_tasks usable. A model outside 1 to 4 takes row 0, where everything is greyed.
void Build_NodeModel(int model) {
    static const bool table[5][7] = {
        // min, max, tasks_per_node, total_tasks, task_geometry, Blocking, blocking integer
        {false, false, false, false, false, false, false},
        {true, true, true, false, false, false, false},
        {true, false, false, true, false, false, false},
        {false, false, false, true, false, true, true},
        {false, false, false, false, true, false, false},
    };
    const bool* on = table[model >= 1 && model <= 4 ? model : 0];
    for (int i = 0; i < 5; ++i)
        if (node_rows[i].input) XtSetSensitive(XtParent(node_rows[i].input), on[i]);
    if (blocking_radio.box) XtSetSensitive(blocking_radio.box, on[5]);
    if (blocking_input && (model == 3 || !(model >= 1 && model <= 4))) XtSetSensitive(blocking_input, on[6]);
    cmdSetNodeModel(model);
}

void Build_Blocking(int kind) {
    // The number field has a meaning for kind 2, Integer, so the other two kinds grey it.
    if (blocking_input) XtSetSensitive(blocking_input, kind == 2);
    cmdSetBlocking(kind);
}

// ---- custom dialogues: a work area over a row of action buttons ----
struct Action {
    const char* name;
    XtCallbackProc fn;
    XtPointer closure;
};

// The closure must be the shell to close. A button list written before its shell exists passes
// null instead, which custom_dialog takes care of.
void popdown_cb(Widget, XtPointer shell, XtPointer) { XtPopdown(static_cast<Widget>(shell)); }

Widget custom_dialog(const char* name, std::vector<Action> actions, Widget* work, int width = 520,
                     bool scrolled = false) {
    std::vector<TkAction> buttons;
    // A caller lists its buttons before the shell exists and so cannot give popdown_cb its
    // closure. Such a Close or Cancel is handed on with a null callback; registering it as listed
    // would pass XtPopdown a null shell.
    for (const Action& a : actions) buttons.push_back({a.name, a.fn == popdown_cb ? nullptr : a.fn, a.closure});
    *work = tkCreate_Custom_Dialogue(toplevel, name, buttons, true, scrolled);
    // The rows place their parts by hundredths of the width, hence the fraction base of 100. With
    // scrolling the caller creates its own form with these settings inside the work area, as
    // open_cluster_files does.
    if (!scrolled) XtVaSetValues(*work, XmNwidth, width, XmNfractionBase, 100, NULL);
    return tkTopShell(*work);
}

// A dialog stays unrealized, and so unmapped, until it is first shown:
// realizing a top-level shell maps it.
void finish_dialog(Widget, Widget work) { XtManageChild(work); }

XtPointer help_id(int n) { return reinterpret_cast<XtPointer>(static_cast<intptr_t>(n)); }

// The rows of a table one under the other, radio boxes among them.
Widget below(Widget form, Widget above) {
    // With nothing above, the top attachment stays as the creator of the form set it; the side
    // attachments make the form span the dialog. The form is returned so that it can serve as the
    // next one's "above".
    if (above) XtVaSetValues(form, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, NULL);
    XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, NULL);
    return form;
}

// ---- rows ----
void row_activate(Widget w, XtPointer setter, XtPointer) {
    // Pressing Enter stores this one field and moves the focus on. The setter itself travels as
    // the closure, and it is null for rows that are saved as a group.
    if (setter) reinterpret_cast<TextSetter>(setter)(field_value(w).c_str());
    XmProcessTraversal(w, XmTRAVERSE_NEXT_TAB_GROUP);
}

// Stores a picked list entry in the step at once. The item belongs to the callback structure and
// is not freed here, whereas the text unparsed from it is the caller's and goes back through
// XtFree.
void combo_selected(Widget w, XtPointer closure, XtPointer call) {
    Row* row = static_cast<Row*>(closure);
    auto* cbs = static_cast<XmComboBoxCallbackStruct*>(call);
    if (!cbs || cbs->reason != XmCR_SELECT) return;
    if (!cbs->item_or_text) return;
    char* t = static_cast<char*>(XmStringUnparse(cbs->item_or_text, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                                 XmOUTPUT_ALL));
    std::string v = t ? t : "";
    XtFree(t);
    // In a pure drop list, position 0 with text is answered with an error box and the setter is
    // not called, so the step keeps its earlier value.
    if (row->choices && cbs->item_position == 0 && !v.empty() && row->kind == kDropList) {
        error_dialog(tkTopShell(w), cat(33, 123, "2539-007 Not a valid selection.  Field is not set."), row->help);
        return;
    }
    row->setter(v == " " ? "" : v.c_str());
}

// Lays out one row on a scale of 100: label from 3 to 30, input from 31 to 97, or to 80 when a
// button takes 81 to 97. The parent must be a form, as the row is attached to its sides and to the
// row above. The result is the row's form, for the next row to hang from.
Widget make_row(Widget parent, Widget above, Row& row) {
    Widget form = XtVaCreateWidget(row.name, xmFormWidgetClass, parent, XmNfractionBase, 100, NULL);
    if (above) XtVaSetValues(form, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, NULL);
    else XtVaSetValues(form, XmNtopAttachment, XmATTACH_FORM, NULL);
    XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, NULL);
    XtAddCallback(form, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(row.help)));
    XtVaCreateManagedWidget(row.name, xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_END, XmNleftAttachment,
                            XmATTACH_POSITION, XmNleftPosition, 3, XmNrightAttachment, XmATTACH_POSITION,
                            XmNrightPosition, 30, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
                            XmATTACH_FORM, NULL);
    Widget input;
    if (row.kind == kDropList || row.kind == kEditCombo) {
        Arg a[2];
        XtSetArg(a[0], XmNcomboBoxType, row.kind == kDropList ? XmDROP_DOWN_LIST : XmDROP_DOWN_COMBO_BOX);
        input = XmCreateComboBox(form, const_cast<char*>("input"), a, 1);
        std::vector<const char*> items;
        if (row.choices) items = *row.choices;
        // Group names are known from the configuration at run time, so they cannot stand in the
        // static table. The pointers borrowed from them are needed just until the XmStrings are
        // made.
        if (std::strcmp(row.name, "Group") == 0)
            for (const std::string& g : builder_info.groups) items.push_back(g.c_str());
        std::vector<XmString> strings;
        for (const char* i : items) strings.push_back(xs(i));
        // The visible count must be at least 1, so an empty list still asks for one line.
        XtVaSetValues(input, XmNitems, strings.empty() ? nullptr : strings.data(), XmNitemCount,
                      static_cast<int>(strings.size()), XmNvisibleItemCount,
                      static_cast<int>(strings.empty() ? 1 : strings.size()), NULL);
        // The combo box keeps its own copies of the items, so these can be released right away.
        for (XmString s : strings) XmStringFree(s);
        XtAddCallback(input, XmNselectionCallback, combo_selected, &row);
        XtManageChild(input);
    } else {
        input = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, form, NULL);
        XtAddCallback(input, XmNactivateCallback, row_activate, reinterpret_cast<XtPointer>(row.setter));
        // These filters check text as it is entered. Callers may add a narrower one with admit
        // afterwards; both then run, and either can refuse the text.
        if (row.kind == kDigits) XtAddCallback(input, XmNmodifyVerifyCallback, tkDgto, nullptr);
        else if (row.kind == kText) XtAddCallback(input, XmNmodifyVerifyCallback, tkAscio, nullptr);
    }
    XtVaSetValues(input, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 31, XmNrightAttachment,
                  XmATTACH_POSITION, XmNrightPosition, row.button ? 80 : 97, XmNtopAttachment, XmATTACH_FORM,
                  XmNbottomAttachment, XmATTACH_FORM, NULL);
    if (row.button) {
        Widget b = XtVaCreateManagedWidget(row.button, xmPushButtonWidgetClass, form, XmNleftAttachment,
                                           XmATTACH_POSITION, XmNleftPosition, 81, XmNrightAttachment,
                                           XmATTACH_POSITION, XmNrightPosition, 97, XmNtopAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_FORM, NULL);
        if (row.button_cb) XtAddCallback(b, XmNactivateCallback, row.button_cb, &row);
    }
    // From here on the row takes part in pushes, clears and pulls, which all look at this pointer.
    row.input = input;
    XtManageChild(form);
    return form;
}

// Stacks the rows by handing each form on as the next one's "above", and returns the last so that
// more can be attached below it.
Widget make_rows(Widget parent, Row* rows, size_t n, Widget above = nullptr) {
    for (size_t i = 0; i < n; ++i) above = make_row(parent, above, rows[i]);
    return above;
}

void radio_changed(Widget w, XtPointer closure, XtPointer call) {
    auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
    // A click changes two toggles, and each reports it. The one going off is ignored: moving from
    // Restart_no to Restart_yes calls cmdSetRestart once, with 1.
    if (!cbs || !cbs->set) return;
    Radio* r = static_cast<Radio*>(closure);
    for (const auto& t : r->toggles)
        if (std::strcmp(XtName(w), t.first) == 0) r->setter(t.second);
}

// Creates a labelled radio box to the right of left, or at the form's left edge when that is null,
// and returns the outer form rather than the box. Greying XtParent(r.box) therefore greys the
// label too. child_input adds a number field below the box that is tied to cmdSetBlockingInteger,
// so it suits the Blocking box and no other.
Widget make_radio(Widget parent, Widget left, Radio& r, Widget* child_input = nullptr) {
    Widget form = XtVaCreateWidget(r.name, xmFormWidgetClass, parent, NULL);
    if (left) XtVaSetValues(form, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, left, XmNleftOffset, 8, NULL);
    else XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, NULL);
    XtVaSetValues(form, XmNtopAttachment, XmATTACH_FORM, NULL);
    Widget label = XtVaCreateManagedWidget(r.name, xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, NULL);
    r.box = XmCreateRadioBox(form, const_cast<char*>("input"), nullptr, 0);
    XtVaSetValues(r.box, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                  NULL);
    XtAddCallback(form, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(r.help)));
    for (const auto& t : r.toggles) {
        Widget tb = XtVaCreateManagedWidget(t.first, xmToggleButtonWidgetClass, r.box, NULL);
        XtAddCallback(tb, XmNvalueChangedCallback, radio_changed, &r);
    }
    XtManageChild(r.box);
    if (child_input) {
        *child_input = XtVaCreateManagedWidget("childinput", xmTextFieldWidgetClass, form, XmNtopAttachment,
                                               XmATTACH_WIDGET, XmNtopWidget, r.box, XmNleftAttachment,
                                               XmATTACH_FORM, XmNcolumns, 8, NULL);
        XtAddCallback(*child_input, XmNmodifyVerifyCallback, tkDgto, nullptr);
        XtAddCallback(*child_input, XmNactivateCallback, row_activate,
                      reinterpret_cast<XtPointer>(&cmdSetBlockingInteger));
    }
    XtManageChild(form);
    return form;
}

// A dialog of rows with Close and Help buttons, built hidden.
Widget rows_dialog(const char* name, Row* rows, size_t n, int help, Radio* radio = nullptr) {
    Widget work;
    Widget shell = custom_dialog(name, {{"Close", popdown_cb, nullptr}, {"Help", tkHelp, help_id(help)}}, &work);
    Widget above = nullptr;
    if (radio) above = below(make_radio(work, nullptr, *radio), nullptr);
    above = make_rows(work, rows, n, above);
    // Passing a radio marks the nodes dialog: the model box goes above the rows, and the Blocking
    // box with its number goes below them.
    if (radio) {
        Widget b = make_radio(work, nullptr, blocking_radio, &blocking_input);
        XtVaSetValues(b, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, NULL);
    }
    finish_dialog(shell, work);
    return shell;
}

void open_dialog(Widget, XtPointer which, XtPointer) {
    const intptr_t w = reinterpret_cast<intptr_t>(which);
    // The order defines the number each button passes as its closure, set in BuildJob's opens
    // table: 0 requirements, 1 preferences, 2 limits, 3 nodes, 4 checkpoint. The array is built at
    // each call, so it holds the current shells.
    Widget shells[] = {requirements_window, preferences_window, limits_window, nodes_window, ckpt_window};
    if (w >= 0 && w < 5) show_shell(shells[w]);
}

// ---- menus ----
void prompt_over(int label, const char* initial, PromptOk ok, const char* title, int help) {
    tkPrompt(job_build_window, label, initial, ok, nullptr, nullptr, title, help);
}

void BuildName(Widget, XtPointer, XtPointer) {
    prompt_over(133, First_Proc()->job_name.c_str(), [](const char* t, XtPointer) { cmdSetJobName(t); },
                catalog_text(34, 48, "Set Job Name"), 134);
}

// Splits a script into the lines worth keeping: empty lines and lines starting with # are dropped,
// and a last line without a newline still counts. "a\n\n#b\nc" gives a and c.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        const std::string l = text.substr(start, nl - start);
        if (!l.empty() && l[0] != '#') out.push_back(l);
        start = nl + 1;
    }
    return out;
}

// Stores the edited script on the job's first step. The typed text goes through cmdReadScriptFile,
// and what comes back is stored, not the raw text. If that call does not set saved, the old script
// stays as it is.
void script_ok(Widget, XtPointer, XtPointer) {
    char* t = XmTextGetString(script_text);
    const std::string typed = t ? t : "";
    XtFree(t);
    bool saved = false;
    std::string text;
    for (const std::string& l : cmdReadScriptFile(nullptr, typed.data(), typed.size(), &saved)) text += l;
    if (!saved) return;
    const std::vector<std::string> lines = text_lines(text);
    BuilderProc& first = *First_Proc();
    if (!first.script_lines.empty())
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 111, "Current job script has been changed.\n");
    else
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 112, "Job script has been created.\n");
    first.script_lines = lines;
}

void script_get(Widget, XtPointer, XtPointer) {
    tkPrompt(script_window, 136, "", [](const char* path, XtPointer) {
        std::string all;
        for (const std::string& l : cmdReadScriptFile(path, nullptr, 0)) all += l;
        // The test uses the same filter as saving, so a file of nothing but blank lines and #
        // lines is reported and the text in the window is left alone. Otherwise the file replaces
        // the window's text, which reaches the job when Ok is pressed.
        if (text_lines(all).empty()) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 227, "2539-148 No input to append from script file %1$s.\n", path);
            return;
        }
        XmTextSetString(script_text, const_cast<char*>(all.c_str()));
    }, nullptr, nullptr, catalog_text(34, 50, "Get Script File"), 138);
}

// The window is built on first use and refilled from the first step at each opening, so typing
// that was not confirmed with Ok is gone the next time.
void BuildScript(Widget, XtPointer, XtPointer) {
    if (!script_window) {
        script_window = tkBuildShell("script", popdown_cb);
        Widget work = tkCreate_Custom_Dialogue(script_window, "script",
                                               {{"Ok", script_ok, nullptr},
                                                {"Close", popdown_cb, script_window},
                                                {"Get", script_get, nullptr},
                                                {"Help", tkHelp, help_id(137)}},
                                               false);
        Widget label = XtVaCreateManagedWidget("label", xmLabelWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                               XmNleftAttachment, XmATTACH_FORM, NULL);
        Arg a[3];
        XtSetArg(a[0], XmNrows, 20);
        XtSetArg(a[1], XmNcolumns, 80);
        XtSetArg(a[2], XmNeditMode, XmMULTI_LINE_EDIT);
        script_text = XmCreateScrolledText(work, const_cast<char*>("text_w"), a, 3);
        // XmCreateScrolledText returns the text widget inside a scrolled window of its own. It is
        // that window which sits in the form, so the attachments go on the parent.
        XtVaSetValues(XtParent(script_text), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label,
                      XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
                      XmATTACH_FORM, NULL);
        XtAddCallback(script_text, XmNhelpCallback, tkHelp, help_id(137));
        XtManageChild(script_text);
        XtManageChild(work);
    }
    std::string all;
    for (const std::string& l : First_Proc()->script_lines) all += l + "\n";
    XmTextSetString(script_text, const_cast<char*>(all.c_str()));
    show_shell(script_window);
}

// Resets the shown step but keeps its job type. Script and job name are copied before Init_Proc
// wipes the step and are put back on step 1, where the job looks for them. The setters then write
// the defaults into the step, and set_toggles shows the result.
void Build_Dialogue_Clear(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr) {
    const int kept = BuilderProcs()->job_type;
    Builder_Clear();
    BuilderProc& s = *BuilderProcs();
    std::vector<std::string> script = s.script_lines;
    const std::string name = s.job_name;
    Init_Proc(s);
    if (Step_Num == 1) {
        // The job's own fields stay on the first step.
        s.script_lines = script;
        s.job_name = name;
    }
    cmdSetJobType(kept);
    cmdSetNotification(1);
    cmdSetCheckpoint(0);
    cmdSetRestart(0);
    // -1 stands for neither answer, as the toggles use 0 for no and 1 for yes.
    cmdSetRestartCkpt(-1);
    cmdSetSameNodes(-1);
    cmdSetBlocking(0);
    cmdSetNodeModel(0);
    cmdSetCoschedule(0);
    set_toggles();
}

// Fills a new job. A skeleton file from the resources comes first, and if it reads well it decides
// everything. If it cannot be read, that is logged and the built-in defaults apply: /dev/null for
// the standard files, the current directory, the user at this host, and the configured default
// class.
void Build_Dialogue_Defaults(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr) {
    if (app_data.skelfile && *app_data.skelfile) {
        if (build_restore(app_data.skelfile, 1)) {
            Set_Fields();
            return;
        }
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 223, "2539-144 Cannot read the default file, %1$s.\n", app_data.skelfile);
    }
    for (int i : {2, 3, 4}) {
        set_field(basic_rows[i].input, "/dev/null");
        // Field and step are set side by side here, because set_field does not reach the step and
        // no push follows.
        basic_rows[i].setter("/dev/null");
    }
    char here[4096];
    if (::getcwd(here, sizeof here)) {
        char real[4096];
        // Symbolic links are resolved where possible; if realpath fails, the path from getcwd is
        // used as it is.
        const char* dir = ::realpath(here, real) ? real : here;
        set_field(basic_rows[7].input, dir);
        BuilderProcs()->initialdir = dir;
    }
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    // On host h, user u gets "u@h". The buffer starts zeroed and gethostname is given one byte
    // less, so the name ends in a null even when it is cut short.
    const std::string notify = std::string(MyUserName) + "@" + host;
    set_field(basic_rows[8].input, notify);
    cmdSetNotifyUser(notify.c_str());
    set_field(basic_rows[13].input, builder_info.default_class);
    cmdSetClass(builder_info.default_class.c_str());
    set_default_toggles();
    cmdSetNotification(1);
    cmdSetCheckpoint(0);
    cmdSetRestart(0);
    cmdSetRestartCkpt(-1);
    cmdSetSameNodes(-1);
    cmdSetNodeModel(0);
    cmdSetCoschedule(0);
    cmdSetBulkXfer("");
}

void Build_Dialogue_Restore(Widget, XtPointer, XtPointer) {
    tkFsbPrompt(job_build_window, 79, keep_fileid.c_str(), [](const char* path, XtPointer) {
        // The old chain is dropped before the file is read, so a file that cannot be read leaves a
        // fresh job and an error box, not the former job. The proposed file name changes on
        // success, and Set_Fields runs in both cases to show what the chain now holds.
        fresh_procs();
        Builder_Clear();
        if (build_restore(path, 0)) {
            keep_fileid = path;
        } else {
            error_dialog(job_build_window, fill1(cat(34, 25, "Error reading input file, %1$s."), path), 109);
        }
        Set_Fields();
    }, nullptr, nullptr, catalog_text(34, 47, "Restore from File"), 244);
}

void BuildView(Widget, XtPointer, XtPointer) {
    if (view_file.empty()) {
        char name[] = "/tmp/xqwrt_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 306, "2539-123 Unable to create a temporary file.\n");
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 226, "2539-147 Cannot View this job.\n");
            return;
        }
        ::close(fd);
        view_file = name;
    }
    // Typed values that have not been confirmed with Enter are pushed first, so the view shows the
    // job as it stands in the window.
    press_enter();
    cmdSaveJob(view_file.c_str(), 1);
    std::ifstream in(view_file);
    std::vector<std::string> lines;
    // getline removes the newline, and it is put back because the popup takes lines that carry
    // their own.
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    ::unlink(view_file.c_str());
    if (lines.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 226, "2539-147 Cannot View this job.\n");
        return;
    }
    tkStringsPopup(lines, catalog_text(34, 93, "View the Entire Job"), 139);
}

void BuildNum(Widget, XtPointer, XtPointer) {
    info_dialog(job_build_window, "num_step", fill1(cat(34, 26, "Currently displaying Step # %1$d"), std::to_string(Step_Num)),
                140);
}

void BuildNewJob(Widget, XtPointer, XtPointer) {
    tkQuestionDialogue(job_build_window, "warning", catalog_text(34, 101, "Attention"),
                       catalog_text(34, 32, "The current job will not be automatically saved. Continue?"), [] {
                           fresh_procs();
                           Build_Dialogue_Clear();
                       });
}

// Saves the shown step, then puts a new one right after it and makes that current.
void BuildAdd(Widget, XtPointer, XtPointer) {
    press_enter();
    Builder_Clear();
    // Step_Num counts from 1, so begin() + Step_Num is the place after the current step. At step 2
    // of 3 the new one lands at index 2 and becomes step 3, and the former step 3 becomes step 4.
    Builder_Chain.insert(Builder_Chain.begin() + Step_Num, create_next_proc(*BuilderProcs()));
    ++Step_Num;
    set_toggles();
}

void BuildAddFirst(Widget, XtPointer, XtPointer) {
    press_enter();
    Builder_Clear();
    BuilderProc& old_first = *First_Proc();
    auto step = create_next_proc(old_first);
    // Script and job name are read from whichever step is first, so they have to move to the new
    // first step before it is inserted.
    step->script_lines.swap(old_first.script_lines);
    step->job_name.swap(old_first.job_name);
    Builder_Chain.insert(Builder_Chain.begin(), std::move(step));
    Step_Num = 1;
    set_toggles();
}

void BuildDelete(Widget, XtPointer, XtPointer) {
    tkQuestionDialogue(job_build_window, "warning", catalog_text(34, 101, "Attention"),
                       catalog_text(34, 27, "Do you really want to delete this step?"), [] {
                           // The fields are cleared before the step goes, and Set_Fields shows the
                           // step that takes its place. A job keeps at least one step: deleting
                           // the last one left starts a fresh chain.
                           Builder_Clear();
                           if (Total_Num_Steps() == 1) {
                               fresh_procs();
                           } else {
                               // The index is taken before Step_Num changes, as the erase below
                               // needs the old position. Deleting step 3 of 3 gives index 2 and
                               // makes step 2 current; deleting step 1 keeps the number 1, which
                               // then means the former second step.
                               const size_t at = static_cast<size_t>(Step_Num - 1);
                               if (at == 0) {
                                   // The first step carries the job's script and name, so its
                                   // successor takes them over before it is erased.
                                   Builder_Chain[1]->script_lines.swap(Builder_Chain[0]->script_lines);
                                   Builder_Chain[1]->job_name.swap(Builder_Chain[0]->job_name);
                                   Step_Num = 1;
                               } else {
                                   --Step_Num;
                               }
                               Builder_Chain.erase(Builder_Chain.begin() + static_cast<long>(at));
                           }
                           Set_Fields();
                       });
}

void BuildNext(Widget, XtPointer, XtPointer) {
    if (Step_Num >= Total_Num_Steps()) {
        error_dialog(job_build_window, cat(34, 28, "This is the last step"), 141);
        return;
    }
    // The order matters: the push writes to the step that Step_Num names, so it must come before
    // the number changes, and the pull after it.
    press_enter();
    ++Step_Num;
    Set_Fields();
}

void BuildPrevious(Widget, XtPointer, XtPointer) {
    if (Step_Num <= 1) {
        error_dialog(job_build_window, cat(34, 29, "This is the first step"), 142);
        return;
    }
    press_enter();
    --Step_Num;
    Set_Fields();
}

void BuildGet(Widget, XtPointer, XtPointer) {
    prompt_over(143, "", [](const char* text, XtPointer) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        // Text without a leading number leaves end at the start and is refused, as is anything
        // outside 1 to the number of steps. Characters after the digits are ignored, so "3 x"
        // means step 3.
        if (end == text || n < 1 || n > Total_Num_Steps()) {
            error_dialog(job_build_window, cat(34, 30, "Step Number is out of range."), 145);
            return;
        }
        if (n == 1) press_enter();
        Step_Num = static_cast<int>(n);
        Set_Fields();
    }, catalog_text(34, 49, "Get Step"), 144);
}

void BuildLast(Widget, XtPointer, XtPointer) {
    if (Step_Num >= Total_Num_Steps()) {
        info_dialog(job_build_window, "last_step", cat(34, 31, "This is the last step."), 146);
        return;
    }
    Step_Num = Total_Num_Steps();
    Set_Fields();
}

void save_to(const char* path) {
    keep_fileid = path;
    struct stat st;
    if (::stat(path, &st) == 0) {
        // The question is answered after this function has returned, when path may no longer be
        // valid, so the closure holds its own copy.
        const std::string where = path;
        tkQuestionDialogue(job_build_window, "attention", catalog_text(34, 101, "Attention"),
                           catalog_text(34, 33, "Attention! File already exists.  Overwrite it?"),
                           [where] { cmdSaveJob(where.c_str(), 0); });
        return;
    }
    cmdSaveJob(path, 0);
}

void Build_Dialogue_Save(Widget, XtPointer, XtPointer) {
    std::string proposed = keep_fileid;
    // Without a file from earlier, the name is built from the executable: prog gives prog.cmd.
    if (proposed.empty() && !BuilderProcs()->executable.empty()) proposed = BuilderProcs()->executable + ".cmd";
    press_enter();
    tkFsbPrompt(job_build_window, 78, proposed.c_str(), [](const char* path, XtPointer) { save_to(path); }, nullptr,
                nullptr, catalog_text(34, 46, "Save"), 90);
}

void Build_Dialogue_Submit(Widget, XtPointer, XtPointer) {
    press_enter();
    cmdBuildJob();
}

// Hides every builder window without destroying any. The chain and the widgets stay, so the next
// BuildJob shows the job as it was left. The main window comes last in the list, and shells not
// built yet are null and skipped.
void BuilderCloseAll(Widget, XtPointer, XtPointer) {
    for (Widget w : {nodes_window, network_window, limits_window, preferences_window, requirements_window, ckpt_window,
                     resources_window, vx_window, mcm_window, geometry_window, cluster_files_shell(false),
                     cluster_files_shell(true), script_window, job_build_window})
        if (w) XtPopdown(w);
}

// Each menu table ends with an entry whose name is null. The fourth column is the mnemonic, the
// letter that picks the entry from the keyboard.
const MenuItem BuilderTools[] = {
    {0, "Set_Name", kPush, 'a', "Set_Name", BuildName, 0, nullptr},
    {0x4000, "Set_Cluster", kPush, 'X', "Set_Cluster", BuildCluster, 0, nullptr},
    {0, "Script", kPush, 'S', "Script", BuildScript, 0, nullptr},
    {0, "Restore", kPush, 'R', "Restore", Build_Dialogue_Restore, 0, nullptr},
    {0, "View_Job", kPush, 'V', "View_Job", BuildView, 0, nullptr},
    {0, "What_Num", kPush, 'u', "What_Num", BuildNum, 0, nullptr},
    {0, "Start_New", kPush, 'N', "Start_New", BuildNewJob, 0, nullptr},
    {0, nullptr, kPush, 0, nullptr, nullptr, 0, nullptr},
};
const MenuItem BuilderEdit[] = {
    {0, "Add", kPush, 'A', "Add", BuildAdd, 0, nullptr},
    {0, "AddFirst", kPush, 'F', "AddFirst", BuildAddFirst, 0, nullptr},
    {0, "Delete", kPush, 'e', "Delete", BuildDelete, 0, nullptr},
    {0, "Clear", kPush, 'C', "Clear", Build_Dialogue_Clear, 0, nullptr},
    {0, "Defaults", kPush, 'D', "Defaults", Build_Dialogue_Defaults, 0, nullptr},
    {0, "Next", kPush, 'N', "Next", BuildNext, 0, nullptr},
    {0, "Previous", kPush, 'P', "Previous", BuildPrevious, 0, nullptr},
    {0, "Get", kPush, 'G', "Get", BuildGet, 0, nullptr},
    {0, "Last", kPush, 'L', "Last", BuildLast, 0, nullptr},
    {0, nullptr, kPush, 0, nullptr, nullptr, 0, nullptr},
};
const MenuItem BuilderHelp[] = {
    {0, "Builder", kPush, 'B', "Builder", tkHelp, 15, nullptr},
    {0, "Tools", kPush, 'o', "Tools", tkHelp, 115, nullptr},
    {0, "Edit", kPush, 'i', "Edit", tkHelp, 116, nullptr},
    {0, nullptr, kPush, 0, nullptr, nullptr, 0, nullptr},
};
const MenuBarRow builder_menu_items[] = {
    {0, "Tools", 'T', BuilderTools, 0},
    {0, "Edit", 'E', BuilderEdit, 0},
    {0x4, "Help", 'H', BuilderHelp, 0},
    {0, nullptr, 0, nullptr, 0},
};

// Admits only the characters of the closure's text.
void admit_chars(Widget, XtPointer chars, XtPointer call) {
    auto* cbs = static_cast<XmTextVerifyCallbackStruct*>(call);
    // Deleting text arrives without a text pointer and passes.
    if (!cbs || !cbs->text || !cbs->text->ptr) return;
    for (int i = 0; i < cbs->text->length; ++i)
        if (!std::strchr(static_cast<const char*>(chars), cbs->text->ptr[i])) cbs->doit = False;
}
// The list is stored by address as the closure, so it must outlive the widget; the callers pass
// string literals. The check comes on top of any filter the row already has.
void admit(Widget input, const char* chars) {
    XtAddCallback(input, XmNmodifyVerifyCallback, admit_chars, const_cast<char*>(chars));
}

void set_label(Widget w, const std::string& text) {
    // Null is accepted so that the result of XtNameToWidget can be passed without a test.
    if (!w) return;
    XmString s = xs(text.c_str());
    XtVaSetValues(w, XmNlabelString, s, NULL);
    XmStringFree(s);
}

// ---- network ----
struct Protocol {
    // Serves as the prefix of the widget names in this protocol's half of the window, such as
    // MPICB, and as the protocol name given to cmdSetNet and cmdClearNet.
    const char* name;
    // In the order usage, mode, level. net_mode_changed and show_network pick them by index.
    Radio radios[3];
    // Instances first, then rCxt blocks, which net_mode_changed greys outside US mode.
    Row inputs[2];
    Widget form = nullptr, check = nullptr, combo = nullptr;
};
// Index 0 is MPI and index 1 is RDMX throughout. Both use the same radio setters, so the toggle
// numbers tell them apart: usage and mode are 0 and 1 for MPI but 2 and 3 for RDMX, and levels are
// 0 to 2 against 3 to 5.
Protocol protocols[2] = {
    {"MPI",
     {{"MPI_Usage", cmdSetNetUsage1, {{"MPI_Shared", 0}, {"MPI_Not_Shared", 1}}, 191},
      {"MPI_Mode", cmdSetNetMode1, {{"MPI_IP", 0}, {"MPI_US", 1}}, 192},
      {"MPI_Level", cmdSetNetSClass1, {{"MPI_Low", 0}, {"MPI_Average", 1}, {"MPI_High", 2}}, 215}},
     {{"MPI_Instances", kText, cmdSetMpiInstances, nullptr, 249},
      {"MPI_RcxtBlocks", kDigits, cmdSetMpiRcxtBlocks, nullptr, 277}}},
    {"RDMX",
     {{"RDMX_Usage", cmdSetNetUsage1, {{"RDMX_Shared", 2}, {"RDMX_Not_Shared", 3}}, 191},
      {"RDMX_Mode", cmdSetNetMode1, {{"RDMX_IP", 2}, {"RDMX_US", 3}}, 192},
      {"RDMX_Level", cmdSetNetSClass1, {{"RDMX_Low", 3}, {"RDMX_Average", 4}, {"RDMX_High", 5}}, 215}},
     {{"RDMX_Instances", kText, cmdSetRdmxInstances, nullptr, 249},
      {"RDMX_RcxtBlocks", kDigits, cmdSetRdmxRcxtBlocks, nullptr, 277}}},
};
Widget mpi_rdmx_check = nullptr;

bool checked(Widget toggle) { return toggle && XmToggleButtonGetState(toggle); }

// Enables or greys everything below the protocol's check box. The patterns must match the names
// given in bldCreate_Protocol; for MPI, "*%sCB" becomes "*MPICB". When enabling, the mode rule
// runs last, since it may grey the level and rCxt parts again.
void sensitize_protocol(Protocol& p, bool on) {
    if (!p.form) return;
    for (const char* f : {"*%sCBlabel", "*%sCB", "*%sradiolabel", "*%sradio", "*%stext"})
        sensitive(p.form, format_text(f, p.name).c_str(), on);
    if (on) net_mode_changed(&p == &protocols[0] ? 0 : 1);
}

// The level and rCxt blocks are for the US mode only.
void net_mode_changed(int protocol) {
    Protocol& p = protocols[protocol];
    // An unchecked protocol is greyed as a whole, and nothing inside it should be enabled.
    if (!p.form || !checked(p.check)) return;
    const NetRequest& n = protocol == 0 ? BuilderProcs()->mpi : BuilderProcs()->rdmx;
    // The mode is read from the step and not from the toggle, so the setter has to store it before
    // this is called.
    const bool us = n.mode == "US";
    if (p.radios[2].box) XtSetSensitive(XtParent(p.radios[2].box), us);
    if (p.inputs[1].input) XtSetSensitive(XtParent(p.inputs[1].input), us);
}

// Refuses a network request while an adapter requirement is present, unless that requirement is
// marked for conversion. It switches the toggle back off without a callback, shows the
// requirements dialog and returns true, on which the caller must stop.
bool adapter_guard(Widget toggle) {
    if (found_adapter == 1 && !conv_fnx_user) {
        XmToggleButtonSetState(toggle, False, False);
        show_shell(requirements_window);
        error_dialog(requirements_window, cat(33, 233, "2539-154 Cannot set both Adapter Requirement and Network."),
                     198);
        return true;
    }
    return false;
}

void bldProtocol_cb(Widget w, XtPointer closure, XtPointer) {
    Protocol& p = *static_cast<Protocol*>(closure);
    const bool set = XmToggleButtonGetState(w);
    if (set && adapter_guard(w)) return;
    sensitize_protocol(p, set);
    // Unchecking also removes the protocol's request from the step; greying the widgets alone
    // would leave it there.
    if (!set) cmdClearNet(p.name);
}

// When MPI and RDMX share windows, the MPI half speaks for both and the RDMX half is greyed.
// Ending the sharing enables that form again and then restores its contents to match its own check
// box. "MPI" is padded with blanks to the eight characters of "MPI_RDMX".
void share_windows(bool set) {
    Protocol& rdmx = protocols[1];
    set_label(protocols[0].check, set ? "MPI_RDMX" : "MPI     ");
    if (rdmx.form) XtSetSensitive(rdmx.form, !set);
    if (!set) sensitize_protocol(rdmx, checked(rdmx.check));
}

void bldMPI_RDMX_cb(Widget w, XtPointer, XtPointer) {
    const bool set = XmToggleButtonGetState(w);
    if (set && adapter_guard(w)) return;
    cmdSetNetMPI_RDMX(set ? 1 : 0);
    share_windows(set);
}

Widget check_box(Widget parent, const char* name, const std::string& label, XtCallbackProc cb, XtPointer closure,
                 int help, Widget* toggle) {
    Widget box = XtVaCreateManagedWidget(name, xmRowColumnWidgetClass, parent, NULL);
    *toggle = XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, box, NULL);
    set_label(*toggle, label);
    XtAddCallback(*toggle, XmNvalueChangedCallback, cb, closure);
    XtAddCallback(box, XmNhelpCallback, tkHelp, help_id(help));
    return box;
}

void combo_add(Widget combo, const std::string& item) {
    XmString s = xs(item.c_str());
    // Position 0 appends at the end, and True skips an item already present. That is why the
    // adapter list can be added again at each opening without doubling.
    XmComboBoxAddItem(combo, s, 0, True);
    XmStringFree(s);
}

// Builds one protocol's half of the window, with widget names made from p.name so that
// sensitize_protocol can find the parts. It ends greyed, which has to come after all parts exist,
// and wakes when the check box is set.
void bldCreate_Protocol(Widget frame, Protocol& p, int help) {
    p.form = XtVaCreateWidget(p.name, xmFormWidgetClass, frame, NULL);
    XtAddCallback(p.form, XmNhelpCallback, tkHelp, help_id(help));
    const bool mpi = std::strcmp(p.name, "MPI") == 0;
    Widget ck = check_box(p.form, format_text("%sCK", p.name).c_str(), mpi ? "MPI     " : p.name, bldProtocol_cb,
                          &p, 189, &p.check);
    XtVaSetValues(ck, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, NULL);
    if (mpi) {
        Widget share = check_box(p.form, "MPICKmpi_rdmx", cat(34, 126, "Share windows between MPI and RDMX"),
                                 bldMPI_RDMX_cb, nullptr, 248, &mpi_rdmx_check);
        XtVaSetValues(share, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, ck,
                      NULL);
    }
    Widget label = XtVaCreateManagedWidget(format_text("%sCBlabel", p.name).c_str(), xmLabelWidgetClass, p.form,
                                           XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, ck, XmNleftAttachment,
                                           XmATTACH_FORM, NULL);
    set_label(label, cat(34, 89, "Adapter/Network"));
    XtAddCallback(label, XmNhelpCallback, tkHelp, help_id(190));
    Arg a[1];
    XtSetArg(a[0], XmNcomboBoxType, XmDROP_DOWN_COMBO_BOX);
    p.combo = XmCreateComboBox(p.form, const_cast<char*>(format_text("%sCB", p.name).c_str()), a, 1);
    XtVaSetValues(p.combo, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, NULL);
    for (const std::string& n : builder_info.adapters) combo_add(p.combo, n);
    // Limits typed adapter names to letters, digits, underscore, dot and hyphen. The filter goes
    // on the combo box's inner text field, because that is where the typing happens.
    if (Widget t = XtNameToWidget(p.combo, "*Text")) admit(t, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-");
    XtAddCallback(p.combo, XmNhelpCallback, tkHelp, help_id(190));
    XtManageChild(p.combo);
    Widget rlabel = XtVaCreateManagedWidget(format_text("%sradiolabel", p.name).c_str(), xmLabelWidgetClass, p.form,
                                            XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, p.combo,
                                            XmNleftAttachment, XmATTACH_FORM, NULL);
    set_label(rlabel, cat(34, 90, "Optional Settings"));
    Widget radio = XtVaCreateWidget(format_text("%sradio", p.name).c_str(), xmFormWidgetClass, p.form,
                                    XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, rlabel, XmNleftAttachment,
                                    XmATTACH_FORM, NULL);
    Widget left = nullptr;
    for (Radio& r : p.radios) left = make_radio(radio, left, r);
    XtManageChild(radio);
    Widget text = XtVaCreateWidget(format_text("%stext", p.name).c_str(), xmFormWidgetClass, p.form,
                                   XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, radio, XmNleftAttachment,
                                   XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, NULL);
    make_rows(text, p.inputs, 2);
    admit(p.inputs[0].input, "0123456789maxMAX");
    XtManageChild(text);
    XtManageChild(p.form);
    sensitize_protocol(p, false);
    XtSetSensitive(XtParent(p.radios[2].box), False);
}

// The first call builds the window hidden and returns; BuildJob makes that call, so a press of the
// button finds it built and shows it. The resources and Vexmesh dialogs work the same way.
void Build_Network(Widget, XtPointer, XtPointer) {
    if (!network_window) {
        Widget work;
        network_window = custom_dialog("network", {{"Close", popdown_cb, nullptr}, {"Help", tkHelp, help_id(182)}},
                                       &work);
        Widget mpifrm = XtVaCreateManagedWidget("mpifrm", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                                XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                                XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 50, NULL);
        Widget rdmxfrm = XtVaCreateManagedWidget("rdmxfrm", xmFrameWidgetClass, work, XmNtopAttachment,
                                                 XmATTACH_WIDGET, XmNtopWidget, mpifrm, XmNleftAttachment,
                                                 XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
                                                 XmATTACH_FORM, NULL);
        bldCreate_Protocol(mpifrm, protocols[0], 187);
        bldCreate_Protocol(rdmxfrm, protocols[1], 188);
        finish_dialog(network_window, work);
        return;
    }
    // The configuration is read again at each opening, so new adapters appear in the lists. Names
    // that are gone from it stay listed, as nothing removes them.
    xq_get_builder_config(MyUserName);
    for (Protocol& p : protocols)
        for (const std::string& n : builder_info.adapters) combo_add(p.combo, n);
    show_shell(network_window);
}

// Pushes one protocol's adapter into the step and returns 1 if it is blank, 0 otherwise. The
// missing case shows the window with an error box and sets found_errors. cmdSetNet names the
// protocol before the adapter is set.
int set_get_net(Protocol& p) {
    cmdSetNet(p.name);
    const std::string text = field_value(p.combo);
    if (text.empty()) {
        show_shell(network_window);
        error_dialog(network_window, cat(33, 228, "You must select or enter a value for the Adapter/Network Selection Box."),
                     0);
        found_errors = 1;
        return 1;
    }
    if (&p == &protocols[0]) cmdSetMPINetType(text.c_str());
    else cmdSetRDMXNetType(text.c_str());
    return 0;
}

// Pushes the checked protocols and counts those without an adapter. The instances and rCxt fields
// are pushed even when the adapter is missing.
int push_network() {
    int incomplete = 0;
    const bool mpi = checked(protocols[0].check);
    if (mpi) {
        incomplete += set_get_net(protocols[0]);
        push_rows(protocols[0].inputs, 2);
    }
    if (checked(protocols[1].check)) {
        // The default scheduler handles a single adapter requirement, so checking both protocols
        // is logged and marked in found_errors. It is not part of the returned count, and the RDMX
        // values are pushed all the same.
        if (mpi && strcasecmp(config_info.scheduler_type.c_str(), "QW_DEFAULT") == 0) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 30, 4,
                          "%1$s: 2544-853 The default scheduler does not support multiple adapter requirements.\n",
                          MyName.c_str());
            found_errors = 1;
        }
        incomplete += set_get_net(protocols[1]);
        push_rows(protocols[1].inputs, 2);
    }
    return incomplete;
}

void clear_protocol(Protocol& p) {
    if (!p.form || builder_info.adapters.empty()) return;
    XmToggleButtonSetState(p.check, False, False);
    sensitize_protocol(p, false);
    set_field(p.combo, "");
    for (Row& r : p.inputs) set_field(r.input, "");
    for (Radio& r : p.radios) set_radio(r, INT_MIN);
}

void clear_network() {
    // The sharing mark goes first: taking it off enables the RDMX half again according to its
    // check box, and the loop then clears and greys both halves.
    if (mpi_rdmx_check && checked(mpi_rdmx_check)) {
        XmToggleButtonSetState(mpi_rdmx_check, False, False);
        share_windows(false);
    }
    for (Protocol& p : protocols) clear_protocol(p);
}

// The network widgets show the current step's requests.
void show_network() {
    const BuilderProc& s = *BuilderProcs();
    for (int i = 0; i < 2; ++i) {
        Protocol& p = protocols[i];
        const NetRequest& n = i == 0 ? s.mpi : s.rdmx;
        if (!p.form) continue;
        // An empty protocol name means the step makes no such request, so this half is cleared and
        // greyed.
        if (n.protocol.empty()) {
            clear_protocol(p);
            continue;
        }
        // A restored job may name an adapter missing from this configuration. It is added to the
        // list so that the box can show it.
        if (std::find(builder_info.adapters.begin(), builder_info.adapters.end(), n.network) ==
                builder_info.adapters.end() &&
            !n.network.empty())
            combo_add(p.combo, n.network);
        XmToggleButtonSetState(p.check, True, False);
        sensitize_protocol(p, true);
        set_field(p.combo, n.network);
        // RDMX toggles are numbered two higher for usage and mode: not_shared is 1 for MPI and 3
        // for RDMX.
        const int base = i == 0 ? 0 : 2;
        set_radio(p.radios[0], n.usage.empty() ? INT_MIN : base + (n.usage == "not_shared"));
        set_radio(p.radios[1], n.mode.empty() ? INT_MIN : base + (n.mode == "US"));
        // An unknown or empty level leaves the box blank. Otherwise RDMX counts from 3, so "high"
        // is 2 for MPI and 5 for RDMX.
        const int level = n.level == "low" ? 0 : n.level == "average" ? 1 : n.level == "high" ? 2 : -1;
        set_radio(p.radios[2], level < 0 ? INT_MIN : (i == 0 ? 0 : 3) + level);
        set_field(p.inputs[0].input, n.instances);
        set_field(p.inputs[1].input, n.rcxtblocks);
        net_mode_changed(i);
    }
    if (mpi_rdmx_check) {
        XmToggleButtonSetState(mpi_rdmx_check, s.mpi_rdmx ? True : False, False);
        share_windows(s.mpi_rdmx != 0);
    }
}

// ---- consumable resources ----
std::vector<std::string> resource_names;
// The rows' names point into the strings of resource_names. Both vectors are filled once and
// reserved beforehand, because growing could move the strings and leave the names dangling.
std::vector<Row> resource_rows;
// Set on the first call even if there are no resources, so that later presses of the button give
// the message instead of trying to build again.
bool resources_built = false;

void Build_Save_Resources(Widget, XtPointer, XtPointer) {
    std::vector<std::pair<std::string, std::string>> inputs;
    for (Row& r : resource_rows) inputs.emplace_back(r.name, field_value(r.input));
    std::string statement, error;
    // On an error the dialog stays open with the typed values and the step keeps its old
    // statement. On success the whole statement replaces it and the window closes.
    if (build_resources_statement(inputs, &statement, &error) != 0) {
        error_dialog(resources_window, error, 217);
        found_errors = 1;
        return;
    }
    cmdSetResources(statement.c_str());
    if (resources_window) XtPopdown(resources_window);
}

void clear_resources() {
    for (Row& r : resource_rows) set_field(r.input, "");
}

// Splits the step's statement into names and amounts and shows each beside its row. Names are
// compared without regard to case, and one without a row here is not shown.
void show_resources(const std::string& statement) {
    clear_resources();
    std::vector<std::pair<std::string, std::string>> values;
    if (!statement.empty()) build_restore_resources(statement, &values);
    for (const auto& v : values)
        for (Row& r : resource_rows)
            if (strcasecmp(r.name, v.first.c_str()) == 0) set_field(r.input, v.second);
}

void Build_Cancel_Resources(Widget, XtPointer, XtPointer) {
    // Puts back what the step holds, so abandoned typing is not there at the next opening.
    show_resources(BuilderProcs()->resources);
    if (resources_window) XtPopdown(resources_window);
}

void Build_Resource_Requirements(Widget, XtPointer, XtPointer) {
    const bool first = !resources_built;
    resources_built = true;
    if (builder_info.resources.empty()) {
        // The first call comes from BuildJob and changes just the button's label; the message is
        // kept for a user who then presses the button.
        if (!first)
            tkInformationDialogue(job_build_window, "No Resources defined", catalog_text(34, 102, "Information"),
                                  catalog_text(34, 112, "There are no consumable machine or floating resources defined."),
                                  218);
        if (fr3) set_label(XtNameToWidget(fr3, "Resources"), cat(34, 111, "No Resources"));
        return;
    }
    if (first) {
        Widget work;
        resources_window = custom_dialog("resources", {{"Save", Build_Save_Resources, nullptr},
                                                       {"Cancel", Build_Cancel_Resources, nullptr},
                                                       {"Help", tkHelp, help_id(217)}},
                                         &work);
        resource_names.reserve(builder_info.resources.size());
        resource_rows.reserve(builder_info.resources.size());
        Widget above = nullptr;
        for (const auto& r : builder_info.resources) {
            resource_names.push_back(r.first);
            resource_rows.push_back(Row{resource_names.back().c_str(), kAnyText, nullptr, nullptr, 217});
            Row& row = resource_rows.back();
            above = make_row(work, above, row);
            if (r.second == 0) set_label(XtNameToWidget(above, resource_names.back().c_str()), r.first + "*");
            // A test on the beginning of the name: 16 and 23 are the lengths of the two memory
            // names. Those take digits, a space and unit letters such as "512 mb"; other resources
            // take digits.
            const bool memory = r.first.compare(0, 16, "ConsumableMemory") == 0 ||
                                r.first.compare(0, 23, "ConsumableVirtualMemory") == 0;
            admit(row.input, memory ? "0123456789 bwkmgtpe" : "0123456789");
        }
        finish_dialog(resources_window, work);
        return;
    }
    show_shell(resources_window);
}

// ---- the torus machine ----
Radio vx_request_radio = {"VX_Request", Build_VX_Select, {{"VX_BySize", 1}, {"VX_ByShape", 2}, {"VX_ByPartition", 3}}, 295};
Radio vx_connection_radio = {"VX_Connection", cmdSetVXConnection, {{"Torus", 1}, {"Mesh", 2}, {"Prefer_Torus", 3}}, 301};
Radio vx_rotate_radio = {"VX_Rotate", cmdSetVXRotate, {{"True", 1}, {"False", 2}}, 302};
// vx_sensitivity, Build_VX and show_vx address these by position: the three ways to request come
// first, then memory and requirement.
Row vx_rows[] = {
    {"VX_Size", kDigits, cmdSetVXSize, nullptr, 304},
    {"VX_Shape", kText, cmdSetVXShape, nullptr, 305},
    {"VX_Partition", kText, cmdSetVXPartition, nullptr, 306},
    {"VX_Memory", kText, cmdSetVXReqMemory, nullptr, 308},
    {"VX_Requirement", kText, cmdSetVXRequirement, nullptr, 307},
};

// Enables the fields that belong to a kind of request. By size allows size, connection, memory and
// requirement; by shape allows shape, those same three and rotation; by partition allows the
// partition alone. Any other kind greys everything.
void vx_sensitivity(int kind) {
    static const bool table[4][7] = {
        // size, shape, partition, connection, rotate, memory, requirement
        {false, false, false, false, false, false, false},
        {true, false, false, true, false, true, true},
        {false, true, false, true, true, true, true},
        {false, false, true, false, false, false, false},
    };
    const bool* on = table[kind >= 1 && kind <= 3 ? kind : 0];
    Widget forms[7] = {vx_rows[0].input ? XtParent(vx_rows[0].input) : nullptr,
                       vx_rows[1].input ? XtParent(vx_rows[1].input) : nullptr,
                       vx_rows[2].input ? XtParent(vx_rows[2].input) : nullptr,
                       vx_connection_radio.box ? XtParent(vx_connection_radio.box) : nullptr,
                       vx_rotate_radio.box ? XtParent(vx_rotate_radio.box) : nullptr,
                       vx_rows[3].input ? XtParent(vx_rows[3].input) : nullptr,
                       vx_rows[4].input ? XtParent(vx_rows[4].input) : nullptr};
    for (int i = 0; i < 7; ++i)
        if (forms[i]) XtSetSensitive(forms[i], on[i]);
}

void Build_VX_Select(int kind) {
    vx_sensitivity(kind);
    cmdSetVXRequest(kind);
}

void Build_VX(Widget, XtPointer, XtPointer) {
    if (!vx_window) {
        Widget work;
        vx_window = custom_dialog("vx", {{"Close", popdown_cb, nullptr}, {"Help", tkHelp, help_id(295)}}, &work);
        Widget frame = XtVaCreateManagedWidget("frmvx1", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                               XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                               XmNbottomAttachment, XmATTACH_FORM, NULL);
        Widget form = XtVaCreateWidget("frvx1", xmFormWidgetClass, frame, NULL);
        Widget above = below(make_radio(form, nullptr, vx_request_radio), nullptr);
        for (int i = 0; i < 3; ++i) above = make_row(form, above, vx_rows[i]);
        // Shapes are typed as three numbers joined by x, as in 4x4x8, so digits and x are enough.
        admit(vx_rows[1].input, "0123456789xX");
        above = below(make_radio(form, nullptr, vx_connection_radio), above);
        above = below(make_radio(form, nullptr, vx_rotate_radio), above);
        for (int i = 3; i < 5; ++i) above = make_row(form, above, vx_rows[i]);
        XtManageChild(form);
        finish_dialog(vx_window, work);
        vx_sensitivity(0);
        return;
    }
    show_shell(vx_window);
}

// Greyed rows are pushed as well, since field_value does not look at sensitivity.
void push_vx() { push_rows(vx_rows, count(vx_rows)); }

void clear_vx() {
    clear_rows(vx_rows, count(vx_rows));
    for (Radio* r : {&vx_request_radio, &vx_connection_radio, &vx_rotate_radio}) set_radio(*r, INT_MIN);
    vx_sensitivity(0);
}

void show_vx() {
    const BuilderProc& s = *BuilderProcs();
    // 0 in the step means no choice was made and has no toggle, so the box is left blank.
    set_radio(vx_request_radio, s.vx_request ? s.vx_request : INT_MIN);
    set_radio(vx_connection_radio, s.vx_connection ? s.vx_connection : INT_MIN);
    set_radio(vx_rotate_radio, s.vx_rotate ? s.vx_rotate : INT_MIN);
    set_field(vx_rows[0].input, s.vx_request == 1 && s.vx_size > 0 ? std::to_string(s.vx_size) : "");
    // The shape appears for a request by shape with at least one dimension set: 4, 4 and 8 show as
    // "4x4x8", while three zeros show as blank.
    set_field(vx_rows[1].input, s.vx_request == 2 && (s.vx_shape[0] || s.vx_shape[1] || s.vx_shape[2])
                                    ? format_text("%dx%dx%d", s.vx_shape[0], s.vx_shape[1], s.vx_shape[2])
                                    : "");
    set_field(vx_rows[2].input, s.vx_partition);
    set_field(vx_rows[3].input, s.vx_req_memory);
    set_field(vx_rows[4].input, s.vx_requirement);
    vx_sensitivity(s.vx_request);
}

// ---- multi-chip-module options ----
Radio mcm_radios[] = {
    {"MCM_MEM", cmdSetMcm, {{"MCM_MEM_REQ", 0}, {"MCM_MEM_PREF", 1}, {"MCM_MEM_NONE", 2}}, 274},
    {"MCM_SNI", cmdSetMcm, {{"MCM_SNI_REQ", 3}, {"MCM_SNI_PREF", 4}, {"MCM_SNI_NONE", 5}}, 275},
    {"MCM_ALLOC", cmdSetMcm, {{"MCM_DISTRIBUTE", 6}, {"MCM_ACCUMULATE", 7}}, 276},
};

void sensitize_MCMbtn(bool on) {
    // The button sits inside the Rset row several levels down, hence the search with a star from
    // the builder window.
    if (job_build_window) sensitive(job_build_window, "*MCMopts_Choice", on);
}

void clear_mcm() {
    for (Radio& r : mcm_radios) set_radio(r, INT_MIN);
}

void show_mcm() {
    if (!mcm_window) return;
    const BuilderProc& s = *BuilderProcs();
    // The step stores the toggle numbers themselves, and the numbers run on across the three
    // boxes. A value of 7 in mcm_alloc therefore lights MCM_ACCUMULATE, and a negative value means
    // no choice.
    set_radio(mcm_radios[0], s.mcm_mem >= 0 ? s.mcm_mem : INT_MIN);
    set_radio(mcm_radios[1], s.mcm_sni >= 0 ? s.mcm_sni : INT_MIN);
    set_radio(mcm_radios[2], s.mcm_alloc >= 0 ? s.mcm_alloc : INT_MIN);
}

void Build_MCMopts(Widget, XtPointer, XtPointer) {
    // Built on its first opening and shown in the same call, unlike the dialogs that BuildJob
    // prepares.
    if (!mcm_window) {
        Widget work;
        mcm_window = custom_dialog("mcmopts", {{"Close", popdown_cb, nullptr}, {"Help", tkHelp, help_id(273)}}, &work,
                                   360);
        Widget above = nullptr;
        for (Radio& r : mcm_radios) above = below(make_radio(work, nullptr, r), above);
        finish_dialog(mcm_window, work);
    }
    sensitize_MCMbtn(true);
    show_mcm();
    show_shell(mcm_window);
}

// ---- cluster input and output files ----
struct ClusterFiles {
    bool output;
    const char* name;
    int help;
    // The local and remote names stand in two parallel columns. Child 0 of each is the heading;
    // the fields are l1, l2 and on at the left, r1, r2 and on at the right. Equal numbers make a
    // pair.
    Widget shell = nullptr, left = nullptr, right = nullptr;
};
ClusterFiles cluster_in = {false, "clinfile", 269}, cluster_out = {true, "cloutfile", 268};
// How many rows a dialog starts with. A longer file list raises the number when the dialog is
// built.
int cluster_infile_slots = 10, cluster_outfile_slots = 10;

// Returns the current step's own list, so writing to it changes the step. It is fetched anew for
// each use, because moving to another step changes which list that is.
std::vector<std::string>& files_of(const ClusterFiles& d) {
    return d.output ? BuilderProcs()->cluster_output_files : BuilderProcs()->cluster_input_files;
}

// Counts the heading too, so the result is also the number of the next row to add: with 10 rows it
// returns 11, and the new fields become l11 and r11.
int column_rows(Widget column) {
    WidgetList kids = nullptr;
    Cardinal n = 0;
    XtVaGetValues(column, XmNchildren, &kids, XmNnumChildren, &n, NULL);
    return static_cast<int>(n);
}

// Adds to both columns under the same number. n must be the next free one, or the lookup by name
// would miss a row or find an earlier one.
void build_add_cluster_row(int n, Widget left, Widget right) {
    XtVaCreateManagedWidget(format_text("l%d", n).c_str(), xmTextFieldWidgetClass, left, NULL);
    XtVaCreateManagedWidget(format_text("r%d", n).c_str(), xmTextFieldWidgetClass, right, NULL);
}

Widget cluster_field(const ClusterFiles& d, char side, int n) {
    return XtNameToWidget(side == 'l' ? d.left : d.right, format_text("%c%d", side, n).c_str());
}

void build_set_cluster_file(ClusterFiles& d, int index, const std::string& pair) {
    const auto parts = split_cluster_pair(pair);
    while (!cluster_field(d, 'l', index + 1)) build_add_cluster_row(column_rows(d.left), d.left, d.right);
    // The index counts from 0 and the rows from 1, so file 0 goes to l1 and r1. The loop above has
    // added rows until this one exists.
    set_field(cluster_field(d, 'l', index + 1), parts.first);
    set_field(cluster_field(d, 'r', index + 1), parts.second);
}

void cluster_save(ClusterFiles& d) {
    // One less than the number of children, as the heading is among them.
    const int rows = column_rows(d.left) - 1;
    std::vector<std::pair<std::string, std::string>> typed;
    for (int n = 1; n <= rows; ++n)
        typed.emplace_back(field_value(cluster_field(d, 'l', n)), field_value(cluster_field(d, 'r', n)));
    std::vector<std::string> entries;
    const int rc = collect_cluster_rows(typed, &entries);
    // The step takes the collected entries even if collect_cluster_rows reports an error; in that
    // case the dialog stays open with the typed rows for correction.
    files_of(d) = entries;
    if (rc != 0) {
        error_dialog(d.shell,
                     cat(33, 314,
                         "2539-128 Full path names for both local and remote files must be specified for Cluster input "
                         "file or Cluster output file."),
                     d.help);
        return;
    }
    // Rows beyond the entries kept are blanked, so that no leftover pair is read again at the next
    // save.
    for (int n = static_cast<int>(entries.size()) + 1; n <= rows; ++n) {
        set_field(cluster_field(d, 'l', n), "");
        set_field(cluster_field(d, 'r', n), "");
    }
    // The builder window shows the first pair on its own line, at index 5 for input and 6 for
    // output, and must agree with the list because that line is pushed as well.
    set_field(basic_rows[d.output ? 6 : 5].input, entries.empty() ? "" : entries[0]);
    XtPopdown(d.shell);
}

void Build_Save_ClusterIn(Widget, XtPointer, XtPointer) { cluster_save(cluster_in); }
void Build_Save_ClusterOut(Widget, XtPointer, XtPointer) { cluster_save(cluster_out); }
void Build_Add_ClusterIn(Widget, XtPointer, XtPointer) {
    build_add_cluster_row(column_rows(cluster_in.left), cluster_in.left, cluster_in.right);
}
void Build_Add_ClusterOut(Widget, XtPointer, XtPointer) {
    build_add_cluster_row(column_rows(cluster_out.left), cluster_out.left, cluster_out.right);
}

void clear_cluster_files() {
    for (ClusterFiles* d : {&cluster_in, &cluster_out}) {
        if (!d->shell) continue;
        // Less than, not less or equal: the count includes the heading, so the last row is one
        // below it.
        for (int n = 1; n < column_rows(d->left); ++n) {
            set_field(cluster_field(*d, 'l', n), "");
            set_field(cluster_field(*d, 'r', n), "");
        }
    }
}

void open_cluster_files(ClusterFiles& d) {
    Row& line = basic_rows[d.output ? 6 : 5];
    // The line in the builder window may hold a pair that was typed but not confirmed. It is
    // pushed first, so the list read next already contains it.
    line.setter(field_value(line.input).c_str());
    std::vector<std::string>& files = files_of(d);
    int& slots = d.output ? cluster_outfile_slots : cluster_infile_slots;
    if (!d.shell) {
        Widget work;
        // Close saves and checks the rows; Cancel just hides the window.
        d.shell = custom_dialog(d.name, {{"Close", d.output ? Build_Save_ClusterOut : Build_Save_ClusterIn, nullptr},
                                         {"Add_Row", d.output ? Build_Add_ClusterOut : Build_Add_ClusterIn, nullptr},
                                         {"Cancel", popdown_cb, nullptr},
                                         {"Help", tkHelp, help_id(d.help)}},
                                &work, 640, true);
        Widget area = XtVaCreateWidget("work_area", xmFormWidgetClass, work, XmNfractionBase, 100, XmNwidth, 600, NULL);
        d.left = XtVaCreateManagedWidget("lrowcolumn", xmRowColumnWidgetClass, area, XmNleftAttachment, XmATTACH_FORM,
                                         XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 50,
                                         XmNtopAttachment, XmATTACH_FORM, NULL);
        d.right = XtVaCreateManagedWidget("rrowcolumn", xmRowColumnWidgetClass, area, XmNleftAttachment,
                                          XmATTACH_POSITION, XmNleftPosition, 50, XmNrightAttachment, XmATTACH_FORM,
                                          XmNtopAttachment, XmATTACH_FORM, NULL);
        Widget l0 = XtVaCreateManagedWidget("l0", xmLabelWidgetClass, d.left, NULL);
        Widget r0 = XtVaCreateManagedWidget("r0", xmLabelWidgetClass, d.right, NULL);
        set_label(l0, d.output ? "Copy to local file                  " : "Copy from local file                ");
        set_label(r0, d.output ? "... from remote file" : "... to remote file");
        int rows = slots;
        // More files than the starting rows leave one blank row at the end: 12 files against 10
        // slots give 13 rows.
        if (static_cast<int>(files.size()) > rows) rows = slots = static_cast<int>(files.size()) + 1;
        for (int n = 1; n <= rows; ++n) build_add_cluster_row(n, d.left, d.right);
        XtManageChild(area);
        finish_dialog(d.shell, work);
    }
    for (size_t i = 0; i < files.size(); ++i) build_set_cluster_file(d, static_cast<int>(i), files[i]);
    show_shell(d.shell);
}

void Build_Cluster_Input(Widget, XtPointer, XtPointer) { open_cluster_files(cluster_in); }
Widget cluster_files_shell(bool output) { return output ? cluster_out.shell : cluster_in.shell; }
void Build_Cluster_Output(Widget, XtPointer, XtPointer) { open_cluster_files(cluster_out); }

// ---- the cluster chooser ----
struct ClusterChooser {
    Widget dialog;
    std::vector<Widget> toggles;
    Widget any;
    // Tells the two users of the dialog apart: true sets the job's clusters through cmdSetCluster,
    // false the target of the submit window.
    bool builder;
};

void bldJobSubmitCluster(const std::string& clusters) {
    if (!job_build_window) return;
    set_label(XtNameToWidget(job_build_window, "*action_area.Submit"), submit_button_label(clusters));
    XtPopdown(job_build_window);
    show_shell(job_build_window);
}

void bldClusterSelect(Widget parent, bool builder) {
    Widget dialog = XmCreateMessageDialog(parent ? parent : toplevel, const_cast<char*>("launch"), nullptr, 0);
    XtVaSetValues(XtParent(dialog), XmNtitle, catalog_text(34, 157, "Select cluster"), NULL);
    XtVaSetValues(dialog, XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL, XmNdefaultPosition, True, NULL);
    Widget frame = XtVaCreateManagedWidget("cluster_select_frame", xmFrameWidgetClass, dialog, NULL);
    Widget column = XtVaCreateManagedWidget("column", xmRowColumnWidgetClass, frame, NULL);
    Widget label = XtVaCreateManagedWidget("label", xmLabelWidgetClass, column, NULL);
    set_label(label, cat(34, 158, "Select one or more clusters or any"));
    Widget box = XtVaCreateManagedWidget("cluster_select_box", xmRowColumnWidgetClass, column, NULL);
    // Freed by the shell's destroy callback rather than by OK, so that a cancelled dialog releases
    // it as well.
    auto* chooser = new ClusterChooser{dialog, {}, nullptr, builder};
    // At most ten clusters are offered, and the toggle for any cluster always follows them.
    for (size_t i = 0; i < config_info.clusters.size() && i < 10; ++i)
        chooser->toggles.push_back(
            XtVaCreateManagedWidget(config_info.clusters[i].c_str(), xmToggleButtonWidgetClass, box, NULL));
    chooser->any = XtVaCreateManagedWidget("any", xmToggleButtonWidgetClass, box, NULL);
    XtAddCallback(dialog, XmNhelpCallback, tkHelp, help_id(265));
    XtAddCallback(dialog, XmNokCallback, [](Widget, XtPointer closure, XtPointer) {
        auto* c = static_cast<ClusterChooser*>(closure);
        std::vector<std::pair<std::string, bool>> on;
        // The toggles were created with the cluster names as widget names, so XtName gives the
        // name back without a second list.
        for (Widget t : c->toggles) on.emplace_back(XtName(t), XmToggleButtonGetState(t) != 0);
        const std::string result = cluster_choice(on, XmToggleButtonGetState(c->any) != 0);
        if (c->builder) cmdSetCluster(result.c_str());
        else bldSubmitCluster(result.c_str());
    }, chooser);
    // The box is unmapped before its OK callback runs: the chooser is freed
    // with the shell, which goes once the callbacks have returned.
    XtAddCallback(dialog, XmNunmapCallback, [](Widget w, XtPointer, XtPointer) {
        XtAppAddTimeOut(AppContext, 0, [](XtPointer shell, XtIntervalId*) { XtDestroyWidget(static_cast<Widget>(shell)); },
                        XtParent(w));
    }, nullptr);
    XtAddCallback(XtParent(dialog), XmNdestroyCallback,
                  [](Widget, XtPointer closure, XtPointer) { delete static_cast<ClusterChooser*>(closure); }, chooser);
    XtManageChild(dialog);
}

void BuildCluster(Widget, XtPointer, XtPointer) { bldClusterSelect(job_build_window, true); }

// ---- choice boxes ----
// A selection box with a list, OK and no-match callbacks.
Widget choices_box(Widget parent, const char* name, const std::string& title, const std::string& list_label,
                   const std::vector<std::string>& items, int help) {
    // The box is returned unmanaged, so the caller can add its callbacks before showing it. With
    // must-match on, a listed value runs the OK callback and any other text the no-match callback.
    // Taking the box down by any button leads to the unmap callback and so to its destruction,
    // which means each use creates a new one.
    Arg a[1];
    XtSetArg(a[0], XmNmustMatch, True);
    Widget box = XmCreateSelectionDialog(parent ? parent : toplevel, const_cast<char*>(name), a, 1);
    std::vector<XmString> strings;
    for (const std::string& i : items) strings.push_back(xs(i.c_str()));
    XmString label = xs(list_label.c_str());
    // Shows between 1 and 10 lines: no items still ask for one, 4 items show 4 and 25 show 10 with
    // scrolling.
    XtVaSetValues(box, XmNlistItems, strings.empty() ? nullptr : strings.data(), XmNlistItemCount,
                  static_cast<int>(strings.size()), XmNlistVisibleItemCount,
                  static_cast<int>(strings.size() > 10 ? 10 : strings.empty() ? 1 : strings.size()),
                  XmNlistLabelString, label, NULL);
    for (XmString s : strings) XmStringFree(s);
    XmStringFree(label);
    XtVaSetValues(XtParent(box), XmNtitle, title.c_str(), NULL);
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_APPLY_BUTTON));
    XtAddCallback(box, XmNhelpCallback, tkHelp, help_id(help));
    XtAddCallback(box, XmNcancelCallback, [](Widget w, XtPointer, XtPointer) { XtUnmanageChild(w); }, nullptr);
    XtAddCallback(box, XmNunmapCallback, [](Widget w, XtPointer, XtPointer) {
        XtAppAddTimeOut(AppContext, 0, [](XtPointer shell, XtIntervalId*) { XtDestroyWidget(static_cast<Widget>(shell)); },
                        XtParent(w));
    }, nullptr);
    return box;
}

std::string box_value(XtPointer call) {
    auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
    if (!cbs || !cbs->value) return "";
    char* t = static_cast<char*>(XmStringUnparse(cbs->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                                 XmOUTPUT_ALL));
    std::string v = t ? t : "";
    XtFree(t);
    return v;
}

// Tells the box's callbacks which row to fill and which help to offer. offer_choices allocates one
// per box and frees it when the box is destroyed.
struct ChoiceTarget {
    Row* row;
    int help;
};

void choice_ok(Widget, XtPointer closure, XtPointer call) {
    const ChoiceTarget* t = static_cast<ChoiceTarget*>(closure);
    // Fills the field alone; the step gets the value at the next push or when Enter is pressed in
    // the field.
    set_field(t->row->input, box_value(call));
}
void choice_no_match(Widget w, XtPointer closure, XtPointer call) {
    const ChoiceTarget* t = static_cast<ChoiceTarget*>(closure);
    if (!box_value(call).empty())
        error_dialog(tkTopShell(w), cat(33, 123, "2539-007 Not a valid selection.  Field is not set."), t->help);
}

void offer_choices(Widget w, Row* row, bool features) {
    std::vector<std::string> items;
    if (features) {
        items = builder_info.features;
    } else {
        // The first pool is not offered, so a list of a, b and c gives b and c. This is why fewer
        // than two pools counts as no choice in the test below.
        for (size_t i = 1; i < builder_info.pools.size(); ++i) items.push_back(builder_info.pools[i]);
    }
    if (features ? items.empty() : builder_info.pools.size() < 2) {
        tkInformationDialogue(tkTopShell(w), features ? "Configured Features" : "Configured Pools",
                              catalog_text(34, 102, "Information"),
                              features ? catalog_text(34, 34, "There are no configured Feature choices available.")
                                       : catalog_text(34, 35, "There are no configured Pool choices available."),
                              features ? 195 : 196);
        return;
    }
    Widget box = choices_box(tkTopShell(w), features ? "features" : "pools",
                             features ? cat(34, 76, "Configured Features") : cat(34, 78, "Configured Pools"),
                             features ? cat(34, 75, "List of Features") : cat(34, 77, "List of Pools"), items,
                             features ? 177 : 176);
    auto* target = new ChoiceTarget{row, features ? 177 : 176};
    XtAddCallback(box, XmNokCallback, choice_ok, target);
    XtAddCallback(box, XmNnoMatchCallback, choice_no_match, target);
    XtAddCallback(box, XmNdestroyCallback, [](Widget, XtPointer t, XtPointer) { delete static_cast<ChoiceTarget*>(t); },
                  target);
    XtManageChild(box);
}

void Build_Feature_Choices(Widget w, XtPointer row, XtPointer) { offer_choices(w, static_cast<Row*>(row), true); }
void Build_Pool_Choices(Widget w, XtPointer row, XtPointer) { offer_choices(w, static_cast<Row*>(row), false); }

// The lines a command prints (standard error with them).
std::vector<std::string> command_lines(const std::string& command) {
    std::vector<std::string> lines;
    // Standard error is included because the callers end their commands with 2>&1. If the command
    // cannot be started the result is empty, which callers treat as no output. A line longer than
    // the buffer comes back in several pieces.
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string l = buf;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    ::pclose(p);
    return lines;
}

// The class's long listing from qwclass, read in pieces of at most 80
// characters.
std::vector<std::string> cmdClassDetails(const std::string& name) {
    std::vector<std::string> lines;
    // The name is quoted by shell_word, as it comes from a text field and the command runs through
    // a shell. A buffer of 81 leaves room for 80 characters and the closing null, so a line of 200
    // comes back as 80, 80 and 40.
    FILE* p = ::popen(("qwclass -l " + shell_word(name) + " 2>&1").c_str(), "r");
    if (!p) return lines;
    char buf[81];
    while (std::fgets(buf, sizeof buf, p)) lines.push_back(buf);
    ::pclose(p);
    return lines;
}

void class_details_cb(Widget, XtPointer, XtPointer) {
    Widget box = nullptr;
    // The box is not remembered anywhere, since it is created anew for each use, so it is looked
    // up by name among all shells.
    for (Widget s : tkShells())
        if ((box = XtNameToWidget(s, "*class_select"))) break;
    std::string name;
    if (box) {
        Widget text = XmSelectionBoxGetChild(box, XmDIALOG_TEXT);
        name = field_value(text);
        // Only the first word counts; without a space, find gives npos and the whole text is kept.
        name = name.substr(0, name.find(' '));
    }
    const std::vector<std::string> lines = name.empty() ? std::vector<std::string>() : cmdClassDetails(name);
    if (name.empty() || lines.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 224, "2539-145 Could not get details for the selected class.\n");
        return;
    }
    tkStringsPopup(lines, catalog_text(34, 92, "Class Details"), 168);
}

void Build_Class_Choices(Widget, XtPointer, XtPointer) {
    // One more than the number of lines printed, so the test below refuses when qwclass prints one
    // line or none.
    const size_t reads = command_lines("qwclass 2>&1").size() + 1;
    if (reads <= 2) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 225, "2539-146 No Class Choices are available\n");
        return;
    }
    const size_t room = reads - 4;
    const std::vector<std::string> long_lines = command_lines("qwclass -l 2>&1");
    std::vector<std::string> names;
    // Stops one short of the end, because the name is taken from the line after each rule of
    // equals signs.
    for (size_t i = 0; i + 1 < long_lines.size() && names.size() < room; ++i) {
        if (long_lines[i].compare(0, 10, "==========") != 0) continue;
        const std::string& l = long_lines[i + 1];
        // The name starts at offset 22 and ends at the first blank or tab. A line of 22 characters
        // or less has no name and is skipped.
        if (l.size() <= 22) continue;
        std::string name = l.substr(22);
        name = name.substr(0, name.find_first_of(" \t"));
        if (!name.empty()) names.push_back(name);
    }
    Widget box = choices_box(job_build_window, "class_select", cat(34, 72, "Class Selections"),
                             cat(34, 71, "List of Classes"), names, 127);
    Widget details = XtVaCreateManagedWidget("details", xmPushButtonWidgetClass, box, NULL);
    XtAddCallback(details, XmNactivateCallback, class_details_cb, nullptr);
    XtAddCallback(box, XmNokCallback, [](Widget, XtPointer, XtPointer call) {
        std::string v = box_value(call);
        v = v.substr(0, v.find(' '));
        set_field(basic_rows[13].input, v);
    }, nullptr);
    // Static because the target is the same row each time; boxes come and go, and none of them has
    // to free it.
    static ChoiceTarget class_target{&basic_rows[13], 127};
    XtAddCallback(box, XmNnoMatchCallback, choice_no_match, &class_target);
    XtManageChild(box);
}

// ---- the fnx_user question ----
void build_confirm_fnx_user() {
    // The order is what the user sees, and the first entry is also the preselected answer. The
    // chosen text itself goes to adapt2net_choice, so the wording has to stay what that function
    // expects.
    static const std::vector<std::string> items = {"network.MPI", "network.RDMX", "Nothing; Ignore it"};
    Widget box = choices_box(job_build_window, "adapt2net", cat(34, 70, "Convert Adapter=='fnx_user' to:"),
                             cat(34, 69, "Conversion Instructions"), items, 202);
    XmString sel = xs(cat(34, 85, "Select one.").c_str()), first = xs(items[0].c_str());
    XtVaSetValues(box, XmNselectionLabelString, sel, XmNtextString, first, NULL);
    XmStringFree(sel);
    XmStringFree(first);
    XmListSelectPos(XmSelectionBoxGetChild(box, XmDIALOG_LIST), 1, False);
    // With the text field and Cancel removed, the answer has to come from the list, which already
    // has its first entry selected.
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_TEXT));
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
    auto answer = [](Widget, XtPointer, XtPointer call) {
        adapt2net_choice(box_value(call));
        show_network();
    };
    XtAddCallback(box, XmNokCallback, answer, nullptr);
    // Both outcomes lead to the same handler, so the question is answered whichever callback the
    // box runs. The network widgets are then redrawn from the step.
    XtAddCallback(box, XmNnoMatchCallback, answer, nullptr);
    XtManageChild(box);
}

// ---- the custom task geometry ----
std::vector<std::string> geometry_names;
// The names point into geometry_names, so the two vectors are cleared and reserved together for
// each new dialog.
std::vector<Row> geometry_rows;

void Build_Save_Geometry(Widget, XtPointer, XtPointer) {
    std::vector<std::string> nodes;
    for (Row& r : geometry_rows) nodes.push_back(field_value(r.input));
    std::string text, error;
    // The nodes' task lists are checked and joined into one text. On an error the dialog stays
    // open; otherwise the text goes to the task_geometry field and to the step, and the window
    // closes.
    if (build_geometry_text(nodes, &text, &error) != 0) {
        error_dialog(geometry_window, error, 208);
        return;
    }
    set_field(node_rows[4].input, text);
    cmdSetTaskGeometry(text.c_str());
    XtPopdown(geometry_window);
}

void set_geometry_nodes(const char* count_text, XtPointer) {
    const long n = std::strtol(count_text ? count_text : "", nullptr, 10);
    // One row per node; a dialog of more rows than this could not be used.
    if (n < 1) return;
    if (n > 1024) {
        error_dialog(nodes_window, "A custom geometry has at most 1024 nodes.", 207);
        return;
    }
    // The number of rows depends on the answer, so the dialog is made anew each time and the
    // former one is destroyed.
    if (geometry_window) XtDestroyWidget(geometry_window);
    Widget work;
    geometry_window = custom_dialog("tgeometry", {{"Save", Build_Save_Geometry, nullptr},
                                                  {"Cancel", popdown_cb, nullptr},
                                                  {"Help", tkHelp, help_id(208)}},
                                    &work);
    Widget frame = XtVaCreateManagedWidget("fr_geometry", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_FORM, NULL);
    Widget sw = XtVaCreateManagedWidget("sw_geometry", xmScrolledWindowWidgetClass, frame, XmNscrollingPolicy,
                                        XmAUTOMATIC, XmNheight, 300, NULL);
    Widget form = XtVaCreateWidget("form_geometry", xmFormWidgetClass, sw, XmNwidth, 480, NULL);
    geometry_names.clear();
    geometry_rows.clear();
    // Reserving the full size first keeps the strings in place while the loop takes pointers to
    // them for the rows.
    geometry_names.reserve(static_cast<size_t>(n));
    geometry_rows.reserve(static_cast<size_t>(n));
    Widget above = nullptr;
    for (long j = 1; j <= n; ++j) {
        geometry_names.push_back(format_text("Node %ld", j));
        geometry_rows.push_back(Row{geometry_names.back().c_str(), kText, nullptr, nullptr, 208});
        above = make_row(form, above, geometry_rows.back());
        admit(geometry_rows.back().input, "0123456789, ");
    }
    XtManageChild(form);
    finish_dialog(geometry_window, work);
    show_shell(geometry_window);
}

void Build_Size_Geometry(Widget, XtPointer, XtPointer) {
    tkPrompt(nodes_window, 206, "", set_geometry_nodes, tkDgto, nullptr,
             catalog_text(34, 105, "Nodes for Custom Geometry"), 207);
}

// Lets the setters reach the windows without knowing any widgets. It must run before setters that
// may report something; BuildJob calls it ahead of creating the chain.
void install_hooks() {
    builder_hooks.dialog = [](BuilderDialogKind kind, const char* over, const std::string& text, int help) {
        Widget shell = shell_of(over);
        if (kind == kBuilderInformation) info_dialog(shell, "information", text, help);
        else error_dialog(shell, text, help);
    };
    builder_hooks.field_text = [](const char* field) -> std::string {
        // Returns what is typed at the moment, which may not be in the step yet. It knows the node
        // rows by name and "blocking"; any other name gives an empty string.
        const std::string f = field;
        for (Row& r : node_rows)
            if (f == r.name && r.input) return field_value(r.input);
        if (f == "blocking") return field_value(blocking_input);
        return "";
    };
    builder_hooks.question = [](const char* label, const std::string& question, std::function<void()> yes,
                                std::function<void()> no) {
        tkQuestionDialogue(job_build_window, "verify", label, question.c_str(), std::move(yes), std::move(no));
    };
    builder_hooks.changed = [](const char* what) {
        // Setters report here by a word what they changed, and the matching rule or window
        // follows. A word not in the list does nothing. For "rset" the options button becomes
        // usable when the step's value is rset_mcm_affinity.
        const std::string w = what;
        if (w == "checkpoint") bldManageCkpt();
        else if (w == "show_nodes") show_shell(nodes_window);
        else if (w == "show_ckpt") show_shell(ckpt_window);
        else if (w == "show_preferences") show_shell(preferences_window);
        else if (w == "show_vexmesh") Build_VX();
        else if (w == "rset") sensitize_MCMbtn(strcasecmp(BuilderProcs()->rset.c_str(), "rset_mcm_affinity") == 0);
        else if (w == "network") show_network();
        else if (w == "confirm_fnx_user") build_confirm_fnx_user();
        else if (w == "cluster") bldJobSubmitCluster(First_Proc()->cluster_list);
        else if (w == "MPI_mode") net_mode_changed(0);
        else if (w == "RDMX_mode") net_mode_changed(1);
    };
}

}  // namespace

// Opens the builder for the job type given as the closure. The first call reads the configuration
// and builds every window; later calls go straight to the job type rules and show the job as it
// was left.
void BuildJob(Widget, XtPointer job_type_closure, XtPointer) {
    const int job_type = static_cast<int>(reinterpret_cast<intptr_t>(job_type_closure));
    if (!job_build_window) {
        // Read before any widget is made, since the group list, the adapters, the resource rows
        // and the button labels below come from it.
        xq_get_builder_config(MyUserName);
        install_hooks();
        // The chain must exist before widgets are filled, because the setters and the pull work on
        // the current step.
        builder_reset_chain();
        job_build_window = tkBuildShell("builder", BuilderCloseAll);
        Widget form = tkCreate_Custom_Dialogue(job_build_window, "builder",
                                               {{"Submit", Build_Dialogue_Submit, nullptr},
                                                {"Save", Build_Dialogue_Save, nullptr},
                                                {"Close", BuilderCloseAll, nullptr}},
                                               false);
        XtVaSetValues(form, XmNfractionBase, 100, XmNwidth, 760, XmNheight, 860, NULL);
        Widget bar = tkBuildMenubar(form, builder_menu_items, 0);
        XtVaSetValues(bar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                      XmATTACH_FORM, NULL);
        {
            // The action buttons' help.
            Widget area = XtNameToWidget(job_build_window, "*action_area");
            const std::pair<const char*, int> helps[] = {{"Submit", 58}, {"Save", 59}, {"Close", 105}};
            for (const auto& h : helps)
                if (Widget b = area ? XtNameToWidget(area, h.first) : nullptr)
                    XtAddCallback(b, XmNhelpCallback, tkHelp, help_id(h.second));
        }
        Widget frm1 = XtVaCreateManagedWidget("frm1", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET,
                                              XmNtopWidget, bar, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                              XmATTACH_FORM, XmNbottomAttachment, XmATTACH_POSITION,
                                              XmNbottomPosition, 61, NULL);
        Widget sw1 = XtVaCreateManagedWidget("sw1", xmScrolledWindowWidgetClass, frm1, XmNscrollingPolicy,
                                             XmAUTOMATIC, NULL);
        Widget fr1 = XtVaCreateWidget("fr1", xmFormWidgetClass, sw1, XmNwidth, 700, NULL);
        make_rows(fr1, basic_rows, count(basic_rows));
        XtManageChild(fr1);
        Widget frm2 = XtVaCreateManagedWidget("frm2", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_POSITION,
                                              XmNtopPosition, 62, XmNleftAttachment, XmATTACH_FORM,
                                              XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 66,
                                              XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 85, NULL);
        Widget fr2 = XtVaCreateManagedWidget("fr2", xmFormWidgetClass, frm2, NULL);
        Widget left = nullptr;
        for (Radio& r : main_radios) left = make_radio(fr2, left, r);
        Widget frm2b = XtVaCreateManagedWidget("frm2b", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET,
                                               XmNtopWidget, frm2, XmNleftAttachment, XmATTACH_FORM,
                                               XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 66,
                                               XmNbottomAttachment, XmATTACH_FORM, NULL);
        Widget fr2b = XtVaCreateManagedWidget("fr2b", xmFormWidgetClass, frm2b, NULL);
        left = nullptr;
        for (Radio& r : main_radios_b) left = make_radio(fr2b, left, r);
        Widget frm3 = XtVaCreateManagedWidget("frm3", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_POSITION,
                                              XmNtopPosition, 62, XmNleftAttachment, XmATTACH_POSITION,
                                              XmNleftPosition, 67, XmNrightAttachment, XmATTACH_FORM,
                                              XmNbottomAttachment, XmATTACH_FORM, NULL);
        // The eight buttons in one column, of equal height.
        fr3 = XtVaCreateManagedWidget("fr3", xmFormWidgetClass, frm3, XmNfractionBase, 3 * 8 - 1, NULL);
        requirements_window = rows_dialog("requirements", requirement_rows, count(requirement_rows), 19);
        preferences_window = rows_dialog("preferences", preference_rows, count(preference_rows), 17);
        limits_window = rows_dialog("limits", limit_rows, count(limit_rows), 21);
        nodes_window = rows_dialog("nodes", node_rows, count(node_rows), 181, &node_model_radio);
        ckpt_window = rows_dialog("ckpt", ckpt_rows, count(ckpt_rows), 230);
        // For open_dialog the number is the index into its list of shells; the Build functions
        // ignore it.
        struct {
            const char* name;
            XtCallbackProc fn;
            intptr_t which;
            int help;
        } opens[] = {{"Nodes", open_dialog, 3, 179},       {"Network", Build_Network, 0, 180},
                     {"Requirements", open_dialog, 0, 18}, {"Resources", Build_Resource_Requirements, 0, 216},
                     {"Preferences", open_dialog, 1, 16},  {"Limits", open_dialog, 2, 20},
                     {"Ckpt", open_dialog, 4, 229},        {"Vexmesh", Build_VX, 0, 294}};
        // The form is divided into 23 units, two for each of the 8 buttons and one for each of the
        // 7 gaps. Button 1 covers 3 to 5 and button 2 covers 6 to 8; the first and the last are
        // attached to the form's edges.
        for (int i = 0; i < 8; ++i) {
            const auto& o = opens[i];
            Widget b = XtVaCreateManagedWidget(
                o.name, xmPushButtonWidgetClass, fr3, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                XmATTACH_FORM, XmNtopAttachment, i == 0 ? XmATTACH_FORM : XmATTACH_POSITION, XmNtopPosition, 3 * i,
                XmNbottomAttachment, i == 7 ? XmATTACH_FORM : XmATTACH_POSITION, XmNbottomPosition, 3 * i + 2, NULL);
            XtAddCallback(b, XmNactivateCallback, o.fn, reinterpret_cast<XtPointer>(o.which));
            XtAddCallback(b, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(o.help)));
        }
        // Every dialog is built, hidden, before its first use.
        Build_Network();
        Build_Resource_Requirements();
        Build_VX();
        // The same limit as in offer_choices: one pool or none leaves nothing to choose, and the
        // buttons say so from the start.
        if (builder_info.pools.size() <= 1)
            for (Widget d : {requirements_window, preferences_window})
                set_label(XtNameToWidget(d, d == requirements_window ? "*Req_Pool_Choice" : "*Prf_Pool_Choice"),
                          cat(34, 86, "No Choices"));
        if (builder_info.features.empty())
            for (Widget d : {requirements_window, preferences_window})
                set_label(XtNameToWidget(d, d == requirements_window ? "*Req_Feature_Choice" : "*Prf_Feature_Choice"),
                          cat(34, 86, "No Choices"));
        XtManageChild(form);
        // Clearing comes first and the defaults second, as the other order would wipe them from
        // the fields again.
        Builder_Clear();
        Build_Dialogue_Defaults();
        Build_NodeModel(0);
        sensitize_MCMbtn(false);
    }
    job_type_sensitivity(job_type, false);
    // The radio box is set without a callback, so the type has to be stored separately, and before
    // the checkpoint rule that reads it.
    set_radio(main_radios[0], job_type);
    cmdSetJobType(job_type);
    bldManageCkpt();
    // This scheduler does not support the keywords behind the node models, so the model box is
    // greyed. min_nodes and max_nodes are then enabled directly, since no model can be picked to
    // enable them. It is repeated at each opening.
    if (strcasecmp(config_info.scheduler_type.c_str(), "QW_DEFAULT") == 0) {
        if (node_model_radio.box) XtSetSensitive(node_model_radio.box, False);
        for (int i : {0, 1})
            if (node_rows[i].input) XtSetSensitive(XtParent(node_rows[i].input), True);
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 115,
                      "The %1$s scheduler is in use, so the following job cmd file keywords are not supported:\n%2$s.\n",
                      config_info.scheduler_type.c_str(), "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry");
    }
    show_shell(job_build_window);
}

// ---- the submit window ----
namespace {
Widget submit_shell = nullptr, submit_box = nullptr;

std::string selected_file() {
    Widget text = XmFileSelectionBoxGetChild(submit_box, XmDIALOG_TEXT);
    char* t = XmTextFieldGetString(text);
    std::string s = t ? t : "";
    XtFree(t);
    return s;
}

void build_chdir(const std::string& path) {
    // Finds the file's directory: "/a/b.cmd" gives "/a", "/b.cmd" gives "/" and "b.cmd" gives ".",
    // which needs no change.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (dir == ".") return;
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "Changing directories to %s\n", dir.c_str());
    // Changes the directory of the whole monitor, so programs started afterwards begin there as
    // well. A failure is logged and the caller goes on in the old directory.
    if (::chdir(dir.c_str()) != 0) xqwrt_dprintf(D_ALWAYS, 0, "%s: %s\n", dir.c_str(), std::strerror(errno));
}
}  // namespace

void BuildSubmit(Widget, XtPointer, XtPointer) {
    // Built once, on the first opening; later calls show it again with the selection it had.
    if (!submit_shell) {
        submit_shell = tkBuildShell("submit", [](Widget, XtPointer s, XtPointer) { XtPopdown(static_cast<Widget>(s)); });
        char here[4096];
        // Without a current directory the mask stays relative, which still lists the command
        // files.
        std::string mask = "*.cmd";
        if (::getcwd(here, sizeof here)) mask = std::string(here) + "/*.cmd";
        XmString m = xs(mask.c_str()), ok = xs(catalog_text(34, 87, "Submit"));
        Arg a[2];
        XtSetArg(a[0], XmNdirMask, m);
        XtSetArg(a[1], XmNokLabelString, ok);
        submit_box = XmCreateFileSelectionBox(submit_shell, const_cast<char*>("submit"), a, 2);
        XmStringFree(m);
        XmStringFree(ok);
        Widget form = XtVaCreateManagedWidget("form", xmRowColumnWidgetClass, submit_box, XmNorientation, XmHORIZONTAL,
                                              NULL);
        Widget edit = XtVaCreateManagedWidget("Edit", xmPushButtonWidgetClass, form, NULL);
        Widget shell = XtVaCreateManagedWidget("Shell", xmPushButtonWidgetClass, form, NULL);
        XtAddCallback(edit, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(64)));
        XtAddCallback(shell, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(81)));
        // The button to change the cluster appears when a local cluster is configured; otherwise
        // there is nothing to choose from.
        if (!config_info.local_cluster.empty()) {
            Widget change = XtVaCreateManagedWidget("Change_Cluster", xmPushButtonWidgetClass, form, NULL);
            XtAddCallback(change, XmNactivateCallback, [](Widget, XtPointer, XtPointer) {
                bldClusterSelect(submit_shell, false);
            }, nullptr);
            XtAddCallback(change, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(278)));
        }
        XtAddCallback(edit, XmNactivateCallback, [](Widget, XtPointer, XtPointer) {
            const std::string f = selected_file();
            build_chdir(f);
            // An unset or empty resource falls back to vi in an xterm. The command ends in & so
            // that the monitor does not wait for the editor, and the file name is quoted for the
            // shell.
            const char* editor = app_data.editCommand && *app_data.editCommand ? app_data.editCommand : "xterm -e vi";
            tkSystem(std::string(editor) + " " + shell_word(f) + " &");
        }, nullptr);
        XtAddCallback(shell, XmNactivateCallback, [](Widget, XtPointer, XtPointer) {
            build_chdir(selected_file());
            const char* sh = app_data.shellCommand && *app_data.shellCommand ? app_data.shellCommand : "xterm";
            tkSystem(std::string(sh) + " &");
        }, nullptr);
        XtAddCallback(submit_box, XmNokCallback, [](Widget, XtPointer, XtPointer) {
            const std::string f = selected_file();
            // With no file chosen the window stays as it is. Otherwise the directory changes
            // first, so the submit runs from where the command file lies.
            if (f.empty()) return;
            build_chdir(f);
            cmdSubmit(f.c_str(), 0, 0);
        }, nullptr);
        XtAddCallback(submit_box, XmNcancelCallback, [](Widget, XtPointer, XtPointer) { XtPopdown(submit_shell); }, nullptr);
        XtAddCallback(submit_box, XmNhelpCallback, tkHelp, help_id(7));
        const std::pair<unsigned char, int> parts[] = {
            {XmDIALOG_LIST, 62}, {XmDIALOG_FILTER_TEXT, 48}, {XmDIALOG_DIR_LIST, 63}, {XmDIALOG_TEXT, 49}};
        for (const auto& p : parts)
            if (Widget w = XmFileSelectionBoxGetChild(submit_box, p.first))
                XtAddCallback(w, XmNhelpCallback, tkHelp, help_id(p.second));
        XtManageChild(submit_box);
        // A cluster given in the resources is the target from the start, and the title says so.
        if (app_data.XCluster && *app_data.XCluster) {
            submit_cluster = app_data.XCluster;
            const std::string title = fill1(cat(34, 151, "Submit a job to %1$s "), submit_cluster);
            XtVaSetValues(submit_shell, XmNtitle, title.c_str(), NULL);
        }
    }
    show_shell(submit_shell);
}

// Sets the target of later submits and shows it in the title. "any" and the empty string have
// titles of their own; c1 gives "Submit a job to c1 ". Null is ignored and keeps the former
// target.
void bldSubmitCluster(const char* cluster) {
    if (!cluster) return;
    submit_cluster = cluster;
    std::string title;
    if (strcasecmp(cluster, "any") == 0) title = cat(34, 152, "Submit a job to any cluster");
    else if (!*cluster) title = cat(34, 153, "Submit a job");
    else title = fill1(cat(34, 151, "Submit a job to %1$s "), cluster);
    // The target is already stored, so it holds even if the window has not been built; there is
    // just no title to change.
    if (!submit_shell) return;
    XtVaSetValues(submit_shell, XmNtitle, title.c_str(), NULL);
    XtPopdown(submit_shell);
    show_shell(submit_shell);
}
