// The Machines window's administrative actions: daemon control through
// qwctl on the selected machines, purge, start and stop of all machines,
// capture, versions, the torus views, fair-share history and the spool
// move; each runs the system's command and shows what it says.
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "Monitor.h"
#include "MonitorConfig.h"

namespace {

std::vector<std::string> chosen;
std::string last_save_dir, last_restore_file, last_spool_dir;

void take() { chosen = selected_machine_names(); }

struct ControlRow {
    int code;
    const char* appended;
    int question;
    const char* text;
};
const ControlRow kControl[] = {
    {16, " drain schedd", 16, "DRAIN Queuewright Schedd on the selected machines. Are you sure? "},
    {17, " drain startd", 17, "DRAIN Queuewright Startd on the selected machines. Are you sure? "},
    {18, " resume schedd", 21, "RESUME Schedd on the selected machines. Are you sure? "},
    {19, " resume startd", 22, "RESUME Startd on the selected machines. Are you sure? "},
    {38, " capture", 0, nullptr},
    {69, "", 11, "START Queuewright on the selected machines. Are you sure? "},
    {70, " drain", 15, "DRAIN Queuewright on the selected machines. Are you sure? "},
    {72, " flush", 18, "FLUSH Queuewright on the selected machines. Are you sure? "},
    {74, " reconfig", 13, "RECONFIG Queuewright on the selected machines. Are you sure? "},
    {75, " recycle", 14, "RECYCLE Queuewright on the selected machines. Are you sure? "},
    {76, " stop", 12, "STOP Queuewright on the selected machines. Are you sure? "},
    {82, " resume", 20, "RESUME Execution on the selected machines. Are you sure? "},
    {85, " suspend", 19, "SUSPEND All Jobs on the selected machines. Are you sure? "},
    {115, " drain startd", 0, nullptr},
    {116, " resume startd", 0, nullptr},
    {119, " start drained", 130, "START Queuewright DRAINED on the selected machines. Are you sure? "},
};

const ControlRow* control_row(int code) {
    for (const ControlRow& r : kControl)
        if (r.code == code) return &r;
    return nullptr;
}

void refresh_later(XtPointer, XtIntervalId*) { HostRefresh(); }

void ask(const char* title, const char* question, std::function<void()> act, bool always = false) {
    if (!app_data.prompt && !always) {
        act();
        return;
    }
    tkQuestionDialogue(toplevel, "verify", title, question, std::move(act));
}

void view(const std::string& command, int title_number, const char* title, int help, int empty_number,
          const char* empty_text) {
    const std::string t = title, e = empty_text;
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "The command to be called is %s\n", command.c_str());
    tkCollect(command, 80, [=](std::vector<std::string>& lines) {
        if (lines.empty()) xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, empty_number, e.c_str());
        else tkStringsPopup(lines, catalog_text(34, title_number, t.c_str()), help);
    });
}

void cmdHostControl(int code, const std::string& appended) {
    if (chosen.empty() && code != 74) return;
    if (!Is_Vultan_Administrator) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 168,
                      "2539-059 Only the Queuewright administrator may issue Queuewright control commands\n");
    } else if (chosen.empty()) {
        tkSystem("qwctl " + appended);
    } else {
        for (const std::string& m : chosen) {
            if (code == 69) {
                if (config_info.master_program.empty()) {
                    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 169,
                                  "2539-060 Can not find name of executable for Qwrt_master in config file.\n");
                    continue;
                }
                char host[256] = "";
                gethostname(host, sizeof host - 1);
                if (m == host) tkSystem(shell_word(config_info.master_program));
                else tkSystem(format_text("rsh %s -n %s", shell_word(m).c_str(), shell_word(config_info.master_program).c_str()));
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 97, "Restarting Queuewright on %s\n", m.c_str());
            } else {
                tkSystem(format_text("%s%s%s", "qwctl -h ", shell_word(m).c_str(), appended.c_str()));
            }
        }
    }
    if (code == 69 || code == 74 || code == 75) init_params();
    XtAppAddTimeOut(AppContext, 5000, refresh_later, nullptr);
}

void hostReallyControl(int code, const std::string& text) {
    const ControlRow* r = control_row(code);
    std::string appended = r ? r->appended : "";
    if (code == 38 || code == 115 || code == 116) appended = format_text(" %s %s", appended.c_str() + 1, text.c_str());
    cmdHostControl(code, appended);
}

void capture_entered(const char* text, XtPointer) { hostReallyControl(38, text ? text : ""); }

void save_entered(const char* text, XtPointer) {
    const std::string path = text ? text : "";
    if (path.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 330,
                      "2539-129 No directory path was specified when using the Save option for the Fair Share "
                      "Command.\n");
        return;
    }
    last_save_dir = path;
    tkSystem("qwfs -s " + path);
}

void restore_entered(const char* text, XtPointer) {
    const std::string path = text ? text : "";
    if (path.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 331,
                      "No filename was specified when using the Restore option for the Fair Share Command.\n");
        return;
    }
    last_restore_file = path;
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 318, "Restoring Fair Share information from %1$s.\n", path.c_str());
    tkSystem("qwfs -r " + path);
}

std::string spool_host;
void spool_entered(const char* text, XtPointer) {
    const std::string path = text ? text : "";
    last_spool_dir = path;
    const std::string command = "qwmovespool -h " + shell_word(spool_host) + " -d " + path;
    const std::string q = format_text(
        catalog_text(34, 178, "Moving the job spool records to %1$s. Are you sure?"), spool_host.c_str());
    tkQuestionDialogue(toplevel, "verify", catalog_text(34, 177, "Move Spool"), q.c_str(),
                       [command] { tkSystem(command); });
}

std::string working_dir() {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? cwd : ".";
}

}  // namespace

void HostControl(Widget, XtPointer closure, XtPointer) {
    const int code = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    take();
    if (chosen.empty()) {
        if (code == 74) hostReallyControl(code, "");
        else xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 139, "2539-025 No host is selected.\n");
        return;
    }
    const ControlRow* r = control_row(code);
    if (!app_data.prompt) {
        hostReallyControl(code, "");
        return;
    }
    if (!r || !r->text) return;
    tkQuestionDialogue(toplevel, "verify", catalog_text(34, 68, "Admin"), catalog_text(34, r->question, r->text),
                       [code] { hostReallyControl(code, ""); });
}

void HostPurge(Widget, XtPointer, XtPointer) {
    take();
    if (chosen.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 141, "2539-027 No machines selected.  No machines will be purged.\n");
        return;
    }
    ask(catalog_text(34, 68, "Admin"), catalog_text(34, 154, "Purge schedd on selected machines. Are you sure?"), [] {
        if (!Is_Vultan_Administrator) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 168,
                          "2539-059 Only the Queuewright administrator may issue Queuewright control commands\n");
        } else {
            for (const std::string& m : chosen) tkSystem("qwctl -h " + shell_word(m) + " purgeschedd ");
        }
        HostRefresh();
    });
}

void HostStartAll(Widget, XtPointer, XtPointer) {
    ask(catalog_text(34, 68, "Admin"), catalog_text(34, 23, "Start ALL machines. Are you sure?"), [] {
        tkSystem("qwctl -g start");
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 78, "Restarting Queuewright on all Machines.\n");
    }, true);
}

void HostStopAll(Widget, XtPointer, XtPointer) {
    ask(catalog_text(34, 68, "Admin"), catalog_text(34, 24, "Stop ALL machines. Are you sure?"), [] {
        tkSystem("qwctl -g stop");
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 39, "Stopping Queuewright on all Machines.\n");
    }, true);
}

void HostCapture(Widget, XtPointer, XtPointer) {
    take();
    if (chosen.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 150, "2539-036 No host selected for Capture\n");
        return;
    }
    tkPrompt(toplevel, 149, "", capture_entered, nullptr, nullptr, catalog_text(34, 61, "Capture Account Data"), 150);
}

void HostVersion(Widget, XtPointer, XtPointer) {
    take();
    if (chosen.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 145, "2539-031 No host selected for Version.\n");
        return;
    }
    auto parts = std::make_shared<std::vector<std::vector<std::string>>>(chosen.size());
    auto left = std::make_shared<size_t>(chosen.size());
    for (size_t i = 0; i < chosen.size(); ++i)
        tkCollect("qwctl -h " + shell_word(chosen[i]) + " version 2>&1", 80,
                  [parts, left, i](std::vector<std::string>& lines) {
                      (*parts)[i] = lines;
                      if (--*left > 0) return;
                      std::vector<std::string> all;
                      for (auto& p : *parts) all.insert(all.end(), p.begin(), p.end());
                      if (all.empty())
                          xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 146,
                                        "2539-032 Could not get Version for selected machines.\n");
                      else
                          tkStringsPopup(all, catalog_text(34, 100, "Versions"), 93);
                  });
}

void StartTG(Widget, XtPointer, XtPointer) { tkSystem("qwtg"); }

void HostVX(Widget, XtPointer closure, XtPointer) {
    struct Row {
        const char* prefix;
        int title_number;
        const char* title;
        int help;
    };
    static const Row rows[4] = {{"qwstatus -b ", 165, "Vexmesh Machine Information", 296},
                                {"qwstatus -b -l ", 166, "Vexmesh Machine Details", 297},
                                {"qwstatus -B all ", 168, "Vexmesh Machine Base Partitions", 300},
                                {"qwstatus -P all ", 167, "Vexmesh Machine Partitions", 299}};
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    if (i < 0 || i > 3) return;
    view(std::string(rows[i].prefix) + X_option, rows[i].title_number, rows[i].title, rows[i].help, 326,
         "2539-116 Cannot get information about the Vexmesh system.\n");
}

void HostFairShareShowALL(Widget, XtPointer, XtPointer) {
    view("qwfs ", 170, "Show Fair Share Historic Data", 317, 329, "2539-119 Cannot get the Fair Share information.\n");
}

void HostFairShareSave(Widget, XtPointer, XtPointer) {
    const std::string preset = last_save_dir.empty() ? working_dir() : last_save_dir;
    tkPrompt(toplevel, 312, preset.c_str(), save_entered, nullptr, nullptr,
             catalog_text(34, 171, "Save Fair Share Historic Data"), 318);
}

void HostFairShareRestore(Widget, XtPointer, XtPointer) {
    tkFsbPrompt(toplevel, 313, last_restore_file.c_str(), restore_entered, nullptr, nullptr,
                catalog_text(34, 172, "Restore Fair Share Historic Data"), 319);
}

void HostFairShareReset(Widget, XtPointer, XtPointer) {
    ask(catalog_text(34, 173, "Resetting Fair Share Historic Data"),
        catalog_text(34, 174, "Resetting Fair Share Historic Data. Are you sure?"), [] {
            tkSystem("qwfs -r ");
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 319, "Resetting Fair Share Historic Data.\n");
        });
}

void HostMoveSpool(Widget, XtPointer, XtPointer) {
    take();
    if (chosen.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 334,
                      "A schedd host was not selected in the Machines window when trying to run the Move Spool "
                      "command.\n");
        return;
    }
    if (chosen.size() > 1) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 335,
                      "Multiple schedd hosts cannot be selected in the Machines window when trying to run the Move "
                      "Spool command.\n");
        return;
    }
    spool_host = chosen[0];
    const std::string preset = last_spool_dir.empty() ? working_dir() : last_spool_dir;
    tkPrompt(toplevel, 321, preset.c_str(), spool_entered, nullptr, nullptr, catalog_text(34, 177, "Move Spool"), 320);
}

// ---- drain and resume of node daemons by class ----
namespace {

int class_code = 0;
Widget class_box = nullptr;

std::vector<std::string> class_words(const std::string& value) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < value.size()) {
        const size_t b = value.find_first_not_of(' ', at);
        if (b == std::string::npos) break;
        const size_t e = value.find(' ', b);
        std::string w = value.substr(b, e == std::string::npos ? std::string::npos : e - b);
        const size_t paren = w.find('(');
        if (paren != std::string::npos) w.resize(paren);
        if (!w.empty()) out.push_back(w);
        at = e == std::string::npos ? value.size() : e;
    }
    return out;
}

// The classes of qwstatus -l: for resume the drained and draining ones, for
// drain the others, each name once in the order met.
std::vector<std::string> classes_of(const std::vector<std::string>& lines, int code) {
    std::vector<std::string> configured, drained, out;
    std::string text;
    for (const std::string& l : lines) text += l;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        const std::vector<std::string> w = class_words(line.substr(eq + 3));
        if (key == "ConfiguredClasses") configured.insert(configured.end(), w.begin(), w.end());
        else if (key == "DrainedClasses" || key == "DrainingClasses") drained.insert(drained.end(), w.begin(), w.end());
    }
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        for (const std::string& x : v)
            if (x == s) return true;
        return false;
    };
    for (const std::string& c : code == 116 ? drained : configured)
        if ((code == 116 || !has(drained, c)) && !has(out, c)) out.push_back(c);
    return out;
}

Widget append_field() { return class_box ? XtNameToWidget(class_box, "*Text_Append") : nullptr; }

std::string chosen_class(XtPointer call) {
    auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
    if (!cbs || !cbs->value) return "";
    char* t = static_cast<char*>(XmStringUnparse(cbs->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string s = t ? t : "";
    XtFree(t);
    return s;
}

void class_append_cb(Widget, XtPointer, XtPointer call) {
    const std::string c = chosen_class(call);
    Widget f = append_field();
    if (!f || c.empty()) return;
    char* have = XmTextFieldGetString(f);
    const std::string text = have ? have : "";
    XtFree(have);
    if ((" " + text).find(" " + c + " ") != std::string::npos) {
        XBell(XtDisplay(f), 100);
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 332,
                      "The selected class %1$s is already in the list.  The selection is ignored.\n", c.c_str());
        return;
    }
    const std::string now = text + c + " ";
    XmTextFieldSetString(f, const_cast<char*>(now.c_str()));
}

void class_ok_cb(Widget, XtPointer, XtPointer call) {
    Widget f = append_field();
    char* have = f ? XmTextFieldGetString(f) : nullptr;
    std::string text = have ? have : "";
    XtFree(have);
    text += chosen_class(call);
    const int code = class_code;
    XtUnmanageChild(class_box);
    hostReallyControl(code, text);
}

void class_all_cb(Widget, XtPointer, XtPointer) {
    XtUnmanageChild(class_box);
    hostReallyControl(class_code, "allclasses");
}

void show_classes(int code, const std::vector<std::string>& names) {
    const bool resume = code == 116;
    if (names.empty()) {
        if (resume)
            tkInformationDialogue(toplevel, "class_select", catalog_text(34, 4, "Resume Startd By Class"),
                                  catalog_text(34, 1, "There are no drained or draining classes for the selected machines."),
                                  171);
        else
            tkInformationDialogue(toplevel, "class_select", catalog_text(34, 102, "Information"),
                                  catalog_text(34, 2, "There are no available classes for the selected machines."), 170);
        return;
    }
    if (class_box) XtDestroyWidget(XtParent(class_box));
    class_code = code;
    class_box = XmCreateSelectionDialog(toplevel, const_cast<char*>(resume ? "class_resume" : "class_drain"), nullptr, 0);
    std::vector<XmString> items;
    for (const std::string& n : names) items.push_back(XmStringCreateLocalized(const_cast<char*>(n.c_str())));
    XmString label = XmStringCreateLocalized(const_cast<char*>(catalog_text(34, 72, "Class Selections")));
    const int shown = static_cast<int>(items.size() > 9 ? 9 : items.size());
    XtVaSetValues(class_box, XmNlistItems, items.data(), XmNlistItemCount, static_cast<int>(items.size()),
                  XmNlistVisibleItemCount, shown, XmNlistLabelString, label, XmNautoUnmanage, False, NULL);
    for (XmString s : items) XmStringFree(s);
    XmStringFree(label);
    XtVaSetValues(XtParent(class_box), XmNtitle,
                  resume ? catalog_text(34, 4, "Resume Startd by Class") : catalog_text(34, 5, "Drain Startd by Class"),
                  NULL);
    XtUnmanageChild(XmSelectionBoxGetChild(class_box, XmDIALOG_TEXT));
    XtUnmanageChild(XmSelectionBoxGetChild(class_box, XmDIALOG_SELECTION_LABEL));
    Widget work = XtVaCreateManagedWidget("work", xmRowColumnWidgetClass, class_box, NULL);
    XtVaCreateManagedWidget("Text_Append", xmTextFieldWidgetClass, work, NULL);
    Widget all = XtVaCreateManagedWidget("all_classes", xmPushButtonWidgetClass, work, NULL);
    XtAddCallback(all, XmNactivateCallback, class_all_cb, nullptr);
    XtManageChild(XmSelectionBoxGetChild(class_box, XmDIALOG_APPLY_BUTTON));
    XtAddCallback(class_box, XmNapplyCallback, class_append_cb, nullptr);
    XtAddCallback(class_box, XmNokCallback, class_ok_cb, nullptr);
    XtAddCallback(class_box, XmNcancelCallback, [](Widget w, XtPointer, XtPointer) { XtUnmanageChild(w); }, nullptr);
    XtAddCallback(class_box, XmNhelpCallback, [](Widget w, XtPointer, XtPointer) {
        tkHelp(w, reinterpret_cast<XtPointer>(172), nullptr);
    }, nullptr);
    XtManageChild(class_box);
}

}  // namespace

void HostControlClass(Widget, XtPointer closure, XtPointer) {
    const int code = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    take();
    if (chosen.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 139, "2539-025 No host is selected.\n");
        return;
    }
    std::string command = "qwstatus -l";
    for (const std::string& m : chosen) command += " " + shell_word(m);
    tkCollect(command, 1023, [code](std::vector<std::string>& lines) {
        if (lines.empty()) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 208, "2539-120 Could not get classes for %s.\n",
                          code == 116 ? catalog_text(34, 4, "Resume Startd By Class")
                                      : catalog_text(34, 5, "Drain Startd By Class"));
            return;
        }
        show_classes(code, classes_of(lines, code));
    });
}
