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
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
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

namespace {

enum RowKind { kText, kDigits, kAnyText, kDropList, kEditCombo };

using TextSetter = void (*)(const char*);

struct Row {
    const char* name;
    RowKind kind;
    TextSetter setter;
    const std::vector<const char*>* choices;
    int help;
    Widget input = nullptr;
};

void set_large_page_text(const char* v) {
    int code = 0;
    for (size_t i = 0; i < kLargePageChoices.size(); ++i)
        if (v && std::strcmp(v, kLargePageChoices[i]) == 0) code = static_cast<int>(i);
    cmdSetLargePage(code);
}

Row basic_rows[] = {
    {"Executable", kText, cmdSetExecutable, nullptr, 22},
    {"Arguments", kText, cmdSetParameters, nullptr, 23},
    {"Stdin", kText, cmdSetStdin, nullptr, 24},
    {"Stdout", kText, cmdSetStdout, nullptr, 25},
    {"Stderr", kText, cmdSetStderr, nullptr, 26},
    {"ClusterInput", kText, cmdSetClusterIn, nullptr, 269},
    {"ClusterOutput", kText, cmdSetClusterOut, nullptr, 268},
    {"Workdir", kText, cmdSetWorkdir, nullptr, 27},
    {"NotifyUser", kText, cmdSetNotifyUser, nullptr, 28},
    {"StartDate", kText, cmdSetStartDate, nullptr, 30},
    {"StartTime", kText, cmdSetStartTime, nullptr, 31},
    {"Priority", kDigits, cmdSetPriority, nullptr, 47},
    {"ImageSize", kText, cmdSetImageSize, nullptr, 39},
    {"Class", kText, cmdSetClass, nullptr, 38},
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
    {"Rset", kEditCombo, cmdSetRset, &kRsetChoices, 271},
    {"Comment", kAnyText, cmdSetComment, nullptr, 92},
};

#define REQ_ROWS(P, S)                                                                                     \
    {"Architecture", kText, [](const char* v) { S(kReqArch, v); }, nullptr, 32},                           \
        {"OpSys", kText, [](const char* v) { S(kReqOpSys, v); }, nullptr, 33},                             \
        {"Disk", kText, [](const char* v) { S(kReqDisk, v); }, nullptr, 34},                               \
        {"Memory", kText, [](const char* v) { S(kReqMemory, v); }, nullptr, 35},                           \
        {"LargePageMemory", kText, [](const char* v) { S(kReqLargeMemory, v); }, nullptr, 246},            \
        {"TotalMemory", kText, [](const char* v) { S(kReqTotalMemory, v); }, nullptr, 247},                \
        {"Machines", kText, [](const char* v) { S(kReqMachine, v); }, nullptr, 36},                        \
        {"Features", kText, [](const char* v) { S(kReqFeature, v); }, nullptr, 37},                        \
        {"Pool", kText, [](const char* v) { S(kReqPool, v); }, nullptr, 129},                              \
        {"QW_Version", kText, [](const char* v) { S(kReqVersion, v); }, nullptr, 203},                     \
        {"Connectivity", kText, [](const char* v) { S(kReqConnectivity, v); }, nullptr, 256},              \
    {                                                                                                      \
        P, kText, [](const char* v) { S(kReqFree, v); }, nullptr, 131                                      \
    }

Row requirement_rows[] = {REQ_ROWS("Requirement", cmdSetReqPart)};
Row preference_rows[] = {REQ_ROWS("Preference", cmdSetPrfPart)};

Row limit_rows[] = {
    {"cpu_limit", kText, cmdSetCpuLimit, nullptr, 41},         {"data_limit", kText, cmdSetDataLimit, nullptr, 42},
    {"as_limit", kText, cmdSetAsLimit, nullptr, 322},          {"nproc_limit", kText, cmdSetNprocLimit, nullptr, 323},
    {"memlock_limit", kText, cmdSetMemlockLimit, nullptr, 324}, {"locks_limit", kText, cmdSetLocksLimit, nullptr, 325},
    {"nofile_limit", kText, cmdSetNofileLimit, nullptr, 326},  {"core_limit", kText, cmdSetCoreLimit, nullptr, 43},
    {"rss_limit", kText, cmdSetRssLimit, nullptr, 46},         {"file_limit", kText, cmdSetFileLimit, nullptr, 44},
    {"stack_limit", kText, cmdSetStackLimit, nullptr, 45},     {"job_cpu_limit", kText, cmdSetJobCPULimit, nullptr, 148},
    {"wall_clock_limit", kText, cmdSetWallClockLimit, nullptr, 169},
};

Row node_rows[] = {
    {"min_nodes", kDigits, cmdSetMinNode, nullptr, 183},
    {"max_nodes", kDigits, cmdSetMaxNode, nullptr, 184},
    {"tasks_per_node", kDigits, cmdSetTasksPerNode, nullptr, 186},
    {"total_tasks", kDigits, cmdSetTotalTasks, nullptr, 185},
    {"task_geometry", kText, cmdSetTaskGeometry, nullptr, 205},
};
Widget blocking_input = nullptr;

Row ckpt_rows[] = {
    {"ckpt_file", kText, cmdSetCkptFile, nullptr, 225},
    {"ckpt_dir", kText, cmdSetCkptDir, nullptr, 226},
    {"ckpt_exec_dir", kText, cmdSetCkptExecDir, nullptr, 266},
    {"ckpt_time_limit", kText, cmdSetCkptLimit, nullptr, 227},
};

template <size_t N>
constexpr size_t count(Row (&)[N]) {
    return N;
}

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
Radio blocking_radio = {"Blocking", Build_Blocking, {{"None", 1}, {"Integer", 2}, {"Unlimited", 3}}, 214};

Widget job_build_window = nullptr;
Widget fr3 = nullptr;
Widget requirements_window, preferences_window, limits_window, nodes_window, ckpt_window, script_window;
Widget script_text = nullptr;
std::string keep_fileid;
std::string view_file;

XmString xs(const char* t) { return XmStringCreateLocalized(const_cast<char*>(t ? t : "")); }
std::string cat(int set, int number, const char* dflt) { return catalog_text(set, number, dflt); }
std::string fill1(std::string format, const std::string& v) {
    for (const char* tag : {"%1$s", "%1$d"}) {
        const size_t at = format.find(tag);
        if (at != std::string::npos) format.replace(at, 4, v);
    }
    return format;
}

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
            return v == " " ? "" : v;
        }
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

void set_field(Widget w, const std::string& v) {
    if (!w) return;
    if (XmIsTextField(w)) {
        XmTextFieldSetString(w, const_cast<char*>(v.c_str()));
    } else if (XmIsComboBox(w)) {
        Widget text = XtNameToWidget(w, "*Text");
        if (text) {
            XmTextFieldSetString(text, const_cast<char*>(v.c_str()));
        } else {
            XmString s = xs(v.empty() ? " " : v.c_str());
            XmComboBoxSelectItem(w, s);
            XmStringFree(s);
        }
    }
}

Widget shell_of(const char* over) {
    const std::string o = over ? over : "";
    if (o == "requirements" && requirements_window) return requirements_window;
    if (o == "nodes" && nodes_window) return nodes_window;
    if (o == "ckpt" && ckpt_window) return ckpt_window;
    if (o == "preferences" && preferences_window) return preferences_window;
    return job_build_window ? job_build_window : toplevel;
}

void show_shell(Widget shell) {
    if (!shell) return;
    XtPopup(shell, XtGrabNone);
    if (XtIsRealized(shell)) XRaiseWindow(XtDisplay(shell), XtWindow(shell));
}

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
        if (!rows[i].input || !rows[i].setter) continue;
        rows[i].setter(field_value(rows[i].input).c_str());
    }
}

int press_enter() {
    found_errors = 0;
    builder_clear_latches();
    push_rows(basic_rows, count(basic_rows));
    push_rows(requirement_rows, count(requirement_rows));
    push_rows(preference_rows, count(preference_rows));
    push_rows(limit_rows, count(limit_rows));
    push_rows(node_rows, count(node_rows));
    if (blocking_input) cmdSetBlockingInteger(field_value(blocking_input).c_str());
    push_rows(ckpt_rows, count(ckpt_rows));
    builder_clear_latches();
    return 0;
}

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

void set_default_toggles() {
    for (Radio* r : {&main_radios[0], &main_radios[1], &main_radios[2], &main_radios[3], &main_radios_b[0],
                     &main_radios_b[1], &main_radios_b[2], &node_model_radio, &blocking_radio})
        set_radio(*r, INT_MIN);
    set_radio(main_radios[1], 1);
    set_radio(main_radios[2], 0);
    set_radio(main_radios_b[0], 0);
    set_radio(main_radios_b[2], 0);
}

void Builder_Clear() {
    clear_rows(basic_rows, count(basic_rows));
    clear_rows(requirement_rows, count(requirement_rows));
    clear_rows(preference_rows, count(preference_rows));
    clear_rows(limit_rows, count(limit_rows));
    clear_rows(node_rows, count(node_rows));
    clear_rows(ckpt_rows, count(ckpt_rows));
    set_field(blocking_input, "");
    if (script_text) XmTextSetString(script_text, const_cast<char*>(""));
    found_adapter = conv_adapter = conv_fnx_user = 0;
    builder_clear_latches();
    set_default_toggles();
}

void set_toggles() {
    const BuilderProc& s = *BuilderProcs();
    set_radio(main_radios[0], s.job_type);
    set_radio(main_radios[1], s.notification);
    set_radio(main_radios[2], strcasecmp(s.restart.c_str(), "yes") == 0 ? 1 : 0);
    set_radio(main_radios[3], s.restart_on_same_nodes.empty() ? INT_MIN : strcasecmp(s.restart_on_same_nodes.c_str(), "yes") == 0);
    set_radio(main_radios_b[0], s.checkpoint);
    set_radio(main_radios_b[1], s.restart_from_ckpt.empty() ? INT_MIN : strcasecmp(s.restart_from_ckpt.c_str(), "yes") == 0);
    set_radio(main_radios_b[2], s.coschedule);
    set_radio(node_model_radio, s.node_model);
    Build_NodeModel(s.node_model);
    set_radio(blocking_radio, s.blocking_kind == 0 ? 1 : s.blocking_kind);
}

void Set_Fields() {
    Builder_Clear();
    const BuilderProc& s = *BuilderProcs();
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
        const int row = i > kReqAdapter ? i - 1 : i;
        set_field(requirement_rows[row].input, s.req[i]);
        set_field(preference_rows[row].input, s.prf[i]);
    }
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
        for (const std::string& l : First_Proc()->script_lines) all += l + "\n";
        XmTextSetString(script_text, const_cast<char*>(all.c_str()));
    }
    press_enter();
}

// ---- consistency rules ----
void sensitive(Widget parent, const char* name, bool on) {
    if (!parent) return;
    Widget w = XtNameToWidget(parent, name);
    if (w) XtSetSensitive(w, on);
}

void bldManageCkpt() {
    const BuilderProc& s = *BuilderProcs();
    Widget restart_no = main_radios[2].box ? XtNameToWidget(main_radios[2].box, "Restart_no") : nullptr;
    if (s.checkpoint != 0 && s.job_type != 2) {
        sensitive(fr3, "Ckpt", true);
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
        if (!on && ckpt_window) XtPopdown(ckpt_window);
        if (restart_no) XtSetSensitive(restart_no, True);
    }
}

void job_type_sensitivity(int type, bool pop_down) {
    const bool nodes = type == 1 || type == 3;
    sensitive(fr3, "Nodes", nodes);
    if (!nodes && pop_down && nodes_window) XtPopdown(nodes_window);
    if (main_radios_b[0].box) XtSetSensitive(main_radios_b[0].box, type != 2);
    if (main_radios_b[1].box) XtSetSensitive(main_radios_b[1].box, type != 2);
}

void Build_JobType(int type) {
    job_type_sensitivity(type, true);
    cmdSetJobType(type);
    bldManageCkpt();
}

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
    if (blocking_input) XtSetSensitive(blocking_input, kind == 2);
    cmdSetBlocking(kind);
}

// ---- rows ----
void row_activate(Widget w, XtPointer setter, XtPointer) {
    reinterpret_cast<TextSetter>(setter)(field_value(w).c_str());
    XmProcessTraversal(w, XmTRAVERSE_NEXT_TAB_GROUP);
}

void combo_selected(Widget w, XtPointer closure, XtPointer call) {
    Row* row = static_cast<Row*>(closure);
    auto* cbs = static_cast<XmComboBoxCallbackStruct*>(call);
    if (!cbs || cbs->reason != XmCR_SELECT) return;
    if (!cbs->item_or_text) return;
    char* t = static_cast<char*>(XmStringUnparse(cbs->item_or_text, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                                 XmOUTPUT_ALL));
    std::string v = t ? t : "";
    XtFree(t);
    if (row->choices && cbs->item_position == 0 && !v.empty() && row->kind == kDropList) {
        error_dialog(tkTopShell(w), cat(33, 123, "2539-007 Not a valid selection.  Field is not set."), row->help);
        return;
    }
    row->setter(v == " " ? "" : v.c_str());
}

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
        if (std::strcmp(row.name, "Group") == 0)
            for (const std::string& g : builder_info.groups) items.push_back(g.c_str());
        std::vector<XmString> strings;
        for (const char* i : items) strings.push_back(xs(i));
        XtVaSetValues(input, XmNitems, strings.empty() ? nullptr : strings.data(), XmNitemCount,
                      static_cast<int>(strings.size()), XmNvisibleItemCount,
                      static_cast<int>(strings.empty() ? 1 : strings.size()), NULL);
        for (XmString s : strings) XmStringFree(s);
        XtAddCallback(input, XmNselectionCallback, combo_selected, &row);
        XtManageChild(input);
    } else {
        input = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, form, NULL);
        XtAddCallback(input, XmNactivateCallback, row_activate, reinterpret_cast<XtPointer>(row.setter));
        if (row.kind == kDigits) XtAddCallback(input, XmNmodifyVerifyCallback, tkDgto, nullptr);
        else if (row.kind == kText) XtAddCallback(input, XmNmodifyVerifyCallback, tkAscio, nullptr);
    }
    XtVaSetValues(input, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 31, XmNrightAttachment,
                  XmATTACH_POSITION, XmNrightPosition, 97, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
                  XmATTACH_FORM, NULL);
    row.input = input;
    XtManageChild(form);
    return form;
}

Widget make_rows(Widget parent, Row* rows, size_t n, Widget above = nullptr) {
    for (size_t i = 0; i < n; ++i) above = make_row(parent, above, rows[i]);
    return above;
}

void radio_changed(Widget w, XtPointer closure, XtPointer call) {
    auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
    if (!cbs || !cbs->set) return;
    Radio* r = static_cast<Radio*>(closure);
    for (const auto& t : r->toggles)
        if (std::strcmp(XtName(w), t.first) == 0) r->setter(t.second);
}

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

// A dialog of rows with Close and Help buttons.
Widget rows_dialog(const char* name, Row* rows, size_t n, int help, Radio* radio = nullptr) {
    Widget shell = tkBuildShell(name, [](Widget, XtPointer s, XtPointer) { XtPopdown(static_cast<Widget>(s)); });
    Widget form = XtVaCreateWidget(name, xmFormWidgetClass, shell, NULL);
    Widget close = XtVaCreateManagedWidget("Close", xmPushButtonWidgetClass, form, XmNbottomAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, NULL);
    XtAddCallback(close, XmNactivateCallback, [](Widget, XtPointer s, XtPointer) { XtPopdown(static_cast<Widget>(s)); },
                  shell);
    Widget helpb = XtVaCreateManagedWidget("Help", xmPushButtonWidgetClass, form, XmNbottomAttachment, XmATTACH_FORM,
                                           XmNrightAttachment, XmATTACH_FORM, NULL);
    XtAddCallback(helpb, XmNactivateCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(help)));
    Widget work = XtVaCreateWidget("work_area", xmFormWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                   XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                   XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, close, XmNwidth, 520, NULL);
    Widget above = nullptr;
    if (radio) {
        above = make_radio(work, nullptr, *radio);
    }
    above = make_rows(work, rows, n, above);
    if (radio) {
        Widget b = make_radio(work, nullptr, blocking_radio, &blocking_input);
        XtVaSetValues(b, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, NULL);
    }
    XtManageChild(work);
    XtManageChild(form);
    XtRealizeWidget(shell);
    return shell;
}

void open_dialog(Widget, XtPointer which, XtPointer) {
    const intptr_t w = reinterpret_cast<intptr_t>(which);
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

void BuildScript(Widget, XtPointer, XtPointer) {
    if (!script_window) {
        script_window = tkBuildShell("script", [](Widget, XtPointer s, XtPointer) { XtPopdown(static_cast<Widget>(s)); });
        Widget form = XtVaCreateWidget("script", xmFormWidgetClass, script_window, NULL);
        Widget buttons = XtVaCreateManagedWidget("actions", xmRowColumnWidgetClass, form, XmNorientation, XmHORIZONTAL,
                                                 XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                                 NULL);
        Widget ok = XtVaCreateManagedWidget("Ok", xmPushButtonWidgetClass, buttons, NULL);
        Widget close = XtVaCreateManagedWidget("Close", xmPushButtonWidgetClass, buttons, NULL);
        Widget get = XtVaCreateManagedWidget("Get", xmPushButtonWidgetClass, buttons, NULL);
        Widget help = XtVaCreateManagedWidget("Help", xmPushButtonWidgetClass, buttons, NULL);
        Widget work = XtVaCreateWidget("work_area", xmRowColumnWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                       XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                       XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, buttons, NULL);
        XtVaCreateManagedWidget("label", xmLabelWidgetClass, work, NULL);
        Arg a[3];
        XtSetArg(a[0], XmNrows, 20);
        XtSetArg(a[1], XmNcolumns, 80);
        XtSetArg(a[2], XmNeditMode, XmMULTI_LINE_EDIT);
        script_text = XmCreateScrolledText(work, const_cast<char*>("text_w"), a, 3);
        XtManageChild(script_text);
        XtManageChild(work);
        XtManageChild(form);
        XtAddCallback(ok, XmNactivateCallback, [](Widget, XtPointer, XtPointer) {
            char* t = XmTextGetString(script_text);
            const std::vector<std::string> lines = text_lines(t ? t : "");
            XtFree(t);
            BuilderProc& first = *First_Proc();
            if (!first.script_lines.empty())
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 111, "Current job script has been changed.\n");
            else
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 112, "Job script has been created.\n");
            first.script_lines = lines;
        }, nullptr);
        XtAddCallback(close, XmNactivateCallback, [](Widget, XtPointer, XtPointer) { XtPopdown(script_window); }, nullptr);
        XtAddCallback(help, XmNactivateCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(137)));
        XtAddCallback(get, XmNactivateCallback, [](Widget, XtPointer, XtPointer) {
            tkPrompt(script_window, 136, "", [](const char* path, XtPointer) {
                std::ifstream in(path);
                std::string all, l;
                while (std::getline(in, l)) all += l + "\n";
                if (text_lines(all).empty()) {
                    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 227, "2539-148 No input to append from script file %1$s.\n", path);
                    return;
                }
                XmTextSetString(script_text, const_cast<char*>(all.c_str()));
            }, nullptr, nullptr, catalog_text(34, 50, "Get Script File"), 138);
        }, nullptr);
    }
    std::string all;
    for (const std::string& l : First_Proc()->script_lines) all += l + "\n";
    XmTextSetString(script_text, const_cast<char*>(all.c_str()));
    show_shell(script_window);
}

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
    cmdSetRestartCkpt(-1);
    cmdSetSameNodes(-1);
    cmdSetBlocking(0);
    cmdSetNodeModel(0);
    cmdSetCoschedule(0);
    set_toggles();
}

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
        basic_rows[i].setter("/dev/null");
    }
    char here[4096];
    if (::getcwd(here, sizeof here)) {
        char real[4096];
        const char* dir = ::realpath(here, real) ? real : here;
        set_field(basic_rows[7].input, dir);
        BuilderProcs()->initialdir = dir;
    }
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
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
    prompt_over(79, keep_fileid.c_str(), [](const char* path, XtPointer) {
        fresh_procs();
        Builder_Clear();
        if (build_restore(path, 0)) {
            keep_fileid = path;
        } else {
            error_dialog(job_build_window, fill1(cat(34, 25, "Error reading input file, %1$s."), path), 109);
        }
        Set_Fields();
    }, catalog_text(34, 47, "Restore from File"), 244);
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
    press_enter();
    cmdSaveJob(view_file.c_str(), 1);
    std::ifstream in(view_file);
    std::vector<std::string> lines;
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

void BuildAdd(Widget, XtPointer, XtPointer) {
    press_enter();
    Builder_Clear();
    Builder_Chain.insert(Builder_Chain.begin() + Step_Num, create_next_proc(*BuilderProcs()));
    ++Step_Num;
    set_toggles();
}

void BuildAddFirst(Widget, XtPointer, XtPointer) {
    press_enter();
    Builder_Clear();
    BuilderProc& old_first = *First_Proc();
    auto step = create_next_proc(old_first);
    step->script_lines.swap(old_first.script_lines);
    step->job_name.swap(old_first.job_name);
    Builder_Chain.insert(Builder_Chain.begin(), std::move(step));
    Step_Num = 1;
    set_toggles();
}

void BuildDelete(Widget, XtPointer, XtPointer) {
    tkQuestionDialogue(job_build_window, "warning", catalog_text(34, 101, "Attention"),
                       catalog_text(34, 27, "Do you really want to delete this step?"), [] {
                           Builder_Clear();
                           if (Total_Num_Steps() == 1) {
                               fresh_procs();
                           } else {
                               const size_t at = static_cast<size_t>(Step_Num - 1);
                               if (at == 0) {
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
    if (proposed.empty() && !BuilderProcs()->executable.empty()) proposed = BuilderProcs()->executable + ".cmd";
    press_enter();
    prompt_over(78, proposed.c_str(), [](const char* path, XtPointer) { save_to(path); }, catalog_text(34, 46, "Save"),
                90);
}

void Build_Dialogue_Submit(Widget, XtPointer, XtPointer) {
    press_enter();
    cmdBuildJob();
}

void BuilderCloseAll(Widget, XtPointer, XtPointer) {
    for (Widget w : {nodes_window, limits_window, preferences_window, requirements_window, ckpt_window, script_window,
                     job_build_window})
        if (w) XtPopdown(w);
}

const MenuItem BuilderTools[] = {
    {0, "Set_Name", kPush, 'a', "Set_Name", BuildName, 0, nullptr},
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

void install_hooks() {
    builder_hooks.dialog = [](BuilderDialogKind kind, const char* over, const std::string& text, int help) {
        Widget shell = shell_of(over);
        if (kind == kBuilderInformation) info_dialog(shell, "information", text, help);
        else error_dialog(shell, text, help);
    };
    builder_hooks.field_text = [](const char* field) -> std::string {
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
        const std::string w = what;
        if (w == "checkpoint") bldManageCkpt();
        else if (w == "show_nodes") show_shell(nodes_window);
        else if (w == "show_ckpt") show_shell(ckpt_window);
        else if (w == "show_preferences") show_shell(preferences_window);
    };
}

}  // namespace

void BuildJob(Widget, XtPointer job_type_closure, XtPointer) {
    const int job_type = static_cast<int>(reinterpret_cast<intptr_t>(job_type_closure));
    if (!job_build_window) {
        xq_get_builder_config(MyUserName);
        install_hooks();
        builder_reset_chain();
        job_build_window = tkBuildShell("builder", BuilderCloseAll);
        Widget form = XtVaCreateWidget("builder", xmFormWidgetClass, job_build_window, XmNfractionBase, 100, XmNwidth,
                                       760, XmNheight, 900, NULL);
        Widget bar = tkBuildMenubar(form, builder_menu_items, 0);
        XtVaSetValues(bar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                      XmATTACH_FORM, NULL);
        Widget actions = XtVaCreateManagedWidget("actions", xmRowColumnWidgetClass, form, XmNorientation, XmHORIZONTAL,
                                                 XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                                 NULL);
        struct {
            const char* name;
            XtCallbackProc fn;
        } buttons[] = {{"Submit", Build_Dialogue_Submit}, {"Save", Build_Dialogue_Save}, {"Close", BuilderCloseAll}};
        for (const auto& b : buttons) {
            Widget w = XtVaCreateManagedWidget(b.name, xmPushButtonWidgetClass, actions, NULL);
            XtAddCallback(w, XmNactivateCallback, b.fn, nullptr);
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
                                              XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 66, NULL);
        Widget fr2 = XtVaCreateManagedWidget("fr2", xmFormWidgetClass, frm2, NULL);
        Widget left = nullptr;
        for (Radio& r : main_radios) left = make_radio(fr2, left, r);
        Widget frm2b = XtVaCreateManagedWidget("frm2b", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET,
                                               XmNtopWidget, frm2, XmNleftAttachment, XmATTACH_FORM,
                                               XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 66, NULL);
        Widget fr2b = XtVaCreateManagedWidget("fr2b", xmFormWidgetClass, frm2b, NULL);
        left = nullptr;
        for (Radio& r : main_radios_b) left = make_radio(fr2b, left, r);
        Widget frm3 = XtVaCreateManagedWidget("frm3", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_POSITION,
                                              XmNtopPosition, 62, XmNleftAttachment, XmATTACH_POSITION,
                                              XmNleftPosition, 67, XmNrightAttachment, XmATTACH_FORM, NULL);
        fr3 = XtVaCreateManagedWidget("fr3", xmRowColumnWidgetClass, frm3, NULL);
        requirements_window = rows_dialog("requirements", requirement_rows, count(requirement_rows), 19);
        preferences_window = rows_dialog("preferences", preference_rows, count(preference_rows), 17);
        limits_window = rows_dialog("limits", limit_rows, count(limit_rows), 21);
        nodes_window = rows_dialog("nodes", node_rows, count(node_rows), 181, &node_model_radio);
        ckpt_window = rows_dialog("ckpt", ckpt_rows, count(ckpt_rows), 230);
        struct {
            const char* name;
            intptr_t which;
            int help;
        } opens[] = {{"Nodes", 3, 179}, {"Requirements", 0, 18}, {"Preferences", 1, 16}, {"Limits", 2, 20}, {"Ckpt", 4, 229}};
        for (const auto& o : opens) {
            Widget b = XtVaCreateManagedWidget(o.name, xmPushButtonWidgetClass, fr3, NULL);
            XtAddCallback(b, XmNactivateCallback, open_dialog, reinterpret_cast<XtPointer>(o.which));
            XtAddCallback(b, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(o.help)));
        }
        XtManageChild(form);
        XtRealizeWidget(job_build_window);
        Builder_Clear();
        Build_Dialogue_Defaults();
        Build_NodeModel(0);
    }
    job_type_sensitivity(job_type, false);
    set_radio(main_radios[0], job_type);
    cmdSetJobType(job_type);
    bldManageCkpt();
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
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (dir == ".") return;
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "Changing directories to %s\n", dir.c_str());
    if (::chdir(dir.c_str()) != 0) xqwrt_dprintf(D_ALWAYS, 0, "%s: %s\n", dir.c_str(), std::strerror(errno));
}
}  // namespace

void BuildSubmit(Widget, XtPointer, XtPointer) {
    if (!submit_shell) {
        submit_shell = tkBuildShell("submit", [](Widget, XtPointer s, XtPointer) { XtPopdown(static_cast<Widget>(s)); });
        char here[4096];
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
        XtAddCallback(edit, XmNactivateCallback, [](Widget, XtPointer, XtPointer) {
            const std::string f = selected_file();
            build_chdir(f);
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
            if (f.empty()) return;
            build_chdir(f);
            cmdSubmit(f.c_str(), 0, 0);
        }, nullptr);
        XtAddCallback(submit_box, XmNcancelCallback, [](Widget, XtPointer, XtPointer) { XtPopdown(submit_shell); }, nullptr);
        XtAddCallback(submit_box, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(7)));
        XtManageChild(submit_box);
        if (app_data.XCluster && *app_data.XCluster) {
            submit_cluster = app_data.XCluster;
            const std::string title = fill1(cat(34, 151, "Submit a job to %1$s "), submit_cluster);
            XtVaSetValues(submit_shell, XmNtitle, title.c_str(), NULL);
        }
    }
    show_shell(submit_shell);
}
