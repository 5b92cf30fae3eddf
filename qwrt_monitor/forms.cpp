// The accounting report form and the fair-share form: their fields hand
// their texts to the report and fair-share settings, and OK runs qwsummary
// or qwfs with them.
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <cstring>
#include <strings.h>

#include "Monitor.h"

namespace {

// The report settings, in the order they stand in the command.
enum { kFormat, kStart, kStartTo, kEnd, kEndTo, kUser, kClass, kQwrtGroup, kUnixGroup, kHost, kJobid, kType,
       // cmdReport joins the settings in this order, so the order is part of the command's syntax:
       // each "to" part must come right after its start or end date, and the output redirection
       // comes last. kFields must stay at the end, because it is the count that sizes the array.
       kSection, kInput, kOutput, kFields };
// One ready piece of the command per setting, prefix included. tkSetReportFields fills the pieces,
// and cmdReport empties them again.
std::string Summary_Commands[kFields];

// A field of the report form; its label comes from the resources.
struct Field {
    // Names both the row's form and its label widget, so it has to agree with the resource lines
    // for the window.
    const char* name;
    // Index into Summary_Commands. The fair-share fields carry 0 here and are taken out of the
    // inputs list before it could be used.
    int setting;
    // Put before the text when the field is not empty; it brings its own trailing blank.
    const char* prefix;
    int help;
    // A list that ends with a null pointer, or null for a field that is typed freely and gets no
    // button.
    const char* const* choices;
};
const char* const kTypes[] = {"resource", "avgthroughput", "maxthroughput", "minthroughput", "throughput", "numeric",
                              nullptr};
const char* const kSections[] = {"user",    "group",   "unixgroup", "class", "account", "day",
                                 "week",    "month",   "jobid",     "jobname", "allocated", nullptr};
// These tables must have static storage: the address of each entry is kept in inputs and handed to
// the choices button for as long as the widgets exist.
const Field kOptions[] = {{"User", kUser, "-u ", 158, nullptr},
                          {"Class", kClass, "-c ", 159, nullptr},
                          {"QwrtGroup", kQwrtGroup, "-g ", 160, nullptr},
                          {"UnixGroup", kUnixGroup, "-G ", 161, nullptr},
                          {"Host", kHost, "-a ", 162, nullptr},
                          {"Jobid", kJobid, "-j ", 163, nullptr},
                          {"Type", kType, "-r ", 164, kTypes},
                          {"Section", kSection, "-d ", 165, kSections}};
// The from and to halves are separate tables because they are stacked in separate columns. Entry i
// of one stands beside entry i of the other, so both need the same order.
const Field kRange[] = {{"Start", kStart, "-s ", 100, nullptr},
                        {"End", kEnd, "-e ", 101, nullptr}};
const Field kRangeTo[] = {{"StartTo", kStartTo, "to ", 100, nullptr},
                          {"EndTo", kEndTo, "to ", 101, nullptr}};
// The input file is a bare argument without an option letter. The output file is a shell
// redirection.
const Field kFiles[] = {{"Input", kInput, "", 102, nullptr},
                        {"Output", kOutput, "> ", 103, nullptr}};

// Both stay null until HostReportData builds the form, which is then kept and shown again.
Widget reporter = nullptr, format_box = nullptr;
// Links each report field to its text widget. It is searched by the address of the Field, not by
// its name.
std::vector<std::pair<const Field*, Widget>> inputs;

// The closure is a help number cast to a pointer, not an address, and is passed on as it came.
void help_cb(Widget w, XtPointer n, XtPointer) { tkHelp(w, n, nullptr); }
void popdown_cb(Widget, XtPointer shell, XtPointer) { XtPopdown(static_cast<Widget>(shell)); }

// Opens a list of the allowed values for the field whose button was pressed. The chosen value is
// written into the field's text widget, so the report later reads it exactly as if it had been
// typed.
void choices_cb(Widget, XtPointer closure, XtPointer) {
    const Field* f = static_cast<const Field*>(closure);
    Widget input = nullptr;
    for (auto& p : inputs)
        if (p.first == f) input = p.second;
    if (!input) return;
    // Type and Section are the two fields with choices, and everything that is not Type is treated
    // as Section. A third field with choices would need its own titles and help number here.
    const bool type = f->setting == kType;
    Widget box = XmCreateSelectionDialog(reporter, const_cast<char*>(type ? "report_type" : "section_type"), nullptr, 0);
    std::vector<XmString> items;
    for (const char* const* c = f->choices; *c; ++c) items.push_back(XmStringCreateLocalized(const_cast<char*>(*c)));
    XmString label = XmStringCreateLocalized(
        const_cast<char*>(type ? catalog_text(34, 84, "Report Type Selections") : catalog_text(34, 82, "Category Selections")));
    // At most nine rows are visible: the six report types all fit, while the eleven sections
    // scroll. With XmNmustMatch set, text that is not in the list goes to the no-match callback
    // instead of the OK callback.
    XtVaSetValues(box, XmNlistItems, items.data(), XmNlistItemCount, static_cast<int>(items.size()), XmNlistVisibleItemCount,
                  static_cast<int>(items.size() > 9 ? 9 : items.size()), XmNlistLabelString, label, XmNmustMatch, True,
                  NULL);
    // The widget keeps its own copies of the strings, so these are freed once the values are set.
    for (XmString s : items) XmStringFree(s);
    XmStringFree(label);
    // The title belongs to the dialog shell, which is the parent of the selection box.
    XtVaSetValues(XtParent(box), XmNtitle,
                  type ? catalog_text(34, 83, "List of Report Types") : catalog_text(34, 81, "List of Categories"), NULL);
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_APPLY_BUTTON));
    struct Pick {
        // The client data is the text field that was looked up when the dialog was opened.
        static void ok(Widget w, XtPointer in, XtPointer call) {
            auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
            // XmStringUnparse allocates the text, which is why it is released with XtFree below. A
            // null result empties the field.
            char* t = static_cast<char*>(
                XmStringUnparse(cbs->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
            XmTextFieldSetString(static_cast<Widget>(in), t ? t : const_cast<char*>(""));
            XtFree(t);
            XtUnmanageChild(w);
        }
        // Reports the refusal in an error box and leaves the report field as it was.
        static void no_match(Widget w, XtPointer, XtPointer) {
            Widget err = XmCreateErrorDialog(w, const_cast<char*>("error"), nullptr, 0);
            XmString m = XmStringCreateLocalized(
                const_cast<char*>(catalog_text(33, 123, "2539-007 Not a valid selection.  Field is not set.")));
            XtVaSetValues(err, XmNmessageString, m, NULL);
            XmStringFree(m);
            XtVaSetValues(XtParent(err), XmNtitle, catalog_text(34, 103, "Error"), NULL);
            // There is nothing to cancel in a plain message, so that button is taken away.
            XtUnmanageChild(XmMessageBoxGetChild(err, XmDIALOG_CANCEL_BUTTON));
            XtManageChild(err);
        }
    };
    XtAddCallback(box, XmNokCallback, Pick::ok, input);
    XtAddCallback(box, XmNnoMatchCallback, Pick::no_match, nullptr);
    XtAddCallback(box, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(static_cast<intptr_t>(type ? 166 : 167)));
    XtManageChild(box);
}

// One labelled text field stacked below `above` in `parent`.
Widget field(Widget parent, const Field& f, Widget above) {
    // A fraction base of 100 makes the positions below percentages of the row's width.
    Widget form = XtVaCreateManagedWidget(f.name, xmFormWidgetClass, parent, XmNfractionBase, 100, XmNleftAttachment,
                                          XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                                          above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, NULL);
    XtAddCallback(form, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(static_cast<intptr_t>(f.help)));
    // The label takes 3 to 35 percent. The text field starts where it ends and runs to the right
    // edge, or to 80 percent when a choices button has to fit beside it.
    Widget label = XtVaCreateManagedWidget(f.name, xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_BEGINNING,
                                           XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 3, XmNrightAttachment,
                                           XmATTACH_POSITION, XmNrightPosition, 35, XmNtopAttachment, XmATTACH_FORM,
                                           NULL);
    // Its text comes from the resources.
    Widget input = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, form, XmNleftAttachment, XmATTACH_WIDGET,
                                           XmNleftWidget, label, XmNrightAttachment,
                                           f.choices ? XmATTACH_POSITION : XmATTACH_FORM, XmNrightPosition, 80,
                                           XmNtopAttachment, XmATTACH_FORM, NULL);
    // This callback runs before a change is made to the text, so it can still alter or refuse the
    // change.
    XtAddCallback(input, XmNmodifyVerifyCallback, tkAscio, nullptr);
    if (f.choices) {
        Widget b = XtVaCreateManagedWidget("choices", xmPushButtonWidgetClass, form, XmNleftAttachment,
                                           XmATTACH_WIDGET, XmNleftWidget, input, XmNrightAttachment, XmATTACH_FORM,
                                           XmNtopAttachment, XmATTACH_FORM, NULL);
        // The cast is needed because XtPointer is not const; choices_cb turns it back into a
        // pointer to const and just reads it.
        XtAddCallback(b, XmNactivateCallback, choices_cb, const_cast<Field*>(&f));
    }
    // The order of these entries matters to tkHostFairShareShowUG, which takes its two fields from
    // the end.
    inputs.push_back({&f, input});
    return form;
}

// Stacks n rows from the top down, each attached to the one before it. n must not exceed the
// length of the list.
void fields(Widget parent, const Field* list, int n) {
    Widget above = nullptr;
    for (int i = 0; i < n; ++i) above = field(parent, list[i], above);
}

// An empty text leaves the setting empty, so that an option letter is not left without a value.
// With prefix "-u " the text "ops" becomes "-u ops".
void set_text(int setting, const char* prefix, const std::string& text) {
    Summary_Commands[setting] = text.empty() ? std::string() : prefix + text;
}

// Copies the state of the widgets into Summary_Commands. The form must have been built, because
// the format toggles are looked up inside format_box.
void tkSetReportFields() {
    for (auto& p : inputs) {
        char* t = XmTextFieldGetString(p.second);
        set_text(p.first->setting, p.first->prefix, t ? t : "");
        XtFree(t);
    }
    // Index 0 is the short format, which needs no option and is stored as blanks; 1 is long and 2
    // is extended.
    const char* formats[] = {"  ", "-l", "-l -x"};
    for (int i = 0; i < 3; ++i) {
        // The names must match those given to the toggles in HostReportData. A toggle that is not
        // found is skipped.
        Widget t = XtNameToWidget(format_box, i == 0 ? "Short" : i == 1 ? "Long" : "Extended");
        if (t && XmToggleButtonGetState(t)) Summary_Commands[kFormat] = formats[i];
    }
}

// Joins the settings and empties them in the same pass, so each command needs a fresh
// tkSetReportFields call first. With user "ops" and output file "out.txt" the result is, apart
// from extra blanks, "qwsummary -u ops > out.txt". Empty settings add just a blank.
std::string cmdReport() {
    std::string command = "qwsummary";
    for (std::string& f : Summary_Commands) {
        command += " " + f;
        f.clear();
    }
    return command;
}

// The order is fixed: the fields are read first, then joined into a command that is logged and
// run. The form is popped down but not destroyed, so its texts are there when it is opened again.
void HostReportCb(Widget, XtPointer, XtPointer) {
    tkSetReportFields();
    const std::string command = cmdReport();
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "The command to be called is %s\n", command.c_str());
    tkSystem(command);
    XtPopdown(reporter);
}

// The message box and its two text fields, null until the fair-share dialog is first opened.
Widget fss = nullptr, fss_users = nullptr, fss_groups = nullptr;

void fss_ok(Widget, XtPointer, XtPointer) {
    char* u = XmTextFieldGetString(fss_users);
    char* g = XmTextFieldGetString(fss_groups);
    std::string command;
    // One filled field is enough to ask for selected users or groups. If both are empty, the
    // command stays empty and the request for all shares is made below.
    if ((u && *u) || (g && *g)) {
        command = "qwfs ";
        if (u && *u) command += std::string(" -u ") + u;
        if (g && *g) command += std::string(" -g ") + g;
    }
    // Both texts have been copied into the command by now. XtFree accepts a null pointer.
    XtFree(u);
    XtFree(g);
    if (command.empty()) {
        HostFairShareShowALL(nullptr, nullptr, nullptr);
    } else {
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "cmdFairShareShowUG() run command=%s \n", command.c_str());
        // The function handed over captures nothing, so it does not depend on the locals of this
        // callback. An empty result is logged in place of opening an empty window.
        tkCollect(command, 80, [](std::vector<std::string>& lines) {
            if (lines.empty())
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 329, "2539-119 Cannot get the Fair Share information.\n");
            else
                tkStringsPopup(lines, catalog_text(34, 170, "Show Fair Share Historic Data"), 317);
        });
    }
    // fss is the message box; the window to hide is its parent shell.
    XtPopdown(XtParent(fss));
}

}  // namespace

// Builds the report form on the first call and afterwards just shows it again, with whatever was
// entered before.
void HostReportData(Widget, XtPointer, XtPointer) {
    if (!reporter) {
        reporter = tkBuildShell("reporter", nullptr);
        // Closing the window through the window manager hides it. Destroying it would leave
        // reporter, format_box and inputs pointing at widgets that are gone.
        XtVaSetValues(reporter, XmNdeleteResponse, XmUNMAP, NULL);
        Widget dialog = tkCreate_Custom_Dialogue(reporter, "reporter",
                                                 {{"OK", HostReportCb, nullptr},
                                                  {"Cancel", popdown_cb, reporter},
                                                  {"Help", help_cb, reinterpret_cast<XtPointer>(98)}},
                                                 false);
        XtVaSetValues(dialog, XmNfractionBase, 100, NULL);
        // The format buttons take the left 12 percent, and the options fill the rest of the width
        // beside them.
        Widget radioform = XtVaCreateManagedWidget("radioform", xmFormWidgetClass, dialog, XmNleftAttachment,
                                                   XmATTACH_FORM, XmNrightAttachment, XmATTACH_POSITION,
                                                   XmNrightPosition, 12, XmNtopAttachment, XmATTACH_FORM, NULL);
        Widget flabel = XtVaCreateManagedWidget("Format", xmLabelWidgetClass, radioform, XmNtopAttachment,
                                                XmATTACH_FORM, NULL);
        format_box = XmCreateRadioBox(radioform, const_cast<char*>("input"), nullptr, 0);
        XtVaSetValues(format_box, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, flabel, NULL);
        for (const char* n : {"Short", "Long", "Extended"}) {
            Widget t = XtVaCreateManagedWidget(n, xmToggleButtonWidgetClass, format_box, NULL);
            // Short is the starting choice. The last argument keeps the change from calling the
            // toggle's callbacks.
            if (std::strcmp(n, "Short") == 0) XmToggleButtonSetState(t, True, False);
        }
        XtManageChild(format_box);
        XtAddCallback(radioform, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(99));
        Widget options = XtVaCreateManagedWidget("options_form", xmFormWidgetClass, dialog, XmNleftAttachment,
                                                 XmATTACH_WIDGET, XmNleftWidget, radioform, XmNrightAttachment,
                                                 XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM, NULL);
        // The counts in this call and the three like it are written by hand and must follow the
        // sizes of the tables.
        fields(options, kOptions, 8);
        Widget range = XtVaCreateManagedWidget("rangeform", xmFormWidgetClass, dialog, XmNleftAttachment,
                                               XmATTACH_FORM, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition,
                                               50, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, options, NULL);
        fields(range, kRange, 2);
        // Takes the half to the right of the range column and hangs from the same widget above, so
        // each "to" field lines up with its start or end field.
        Widget rangeto = XtVaCreateManagedWidget("rangetoform", xmFormWidgetClass, dialog, XmNleftAttachment,
                                                 XmATTACH_WIDGET, XmNleftWidget, range, XmNrightAttachment,
                                                 XmATTACH_FORM, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, options,
                                                 NULL);
        fields(rangeto, kRangeTo, 2);
        Widget files = XtVaCreateManagedWidget("fileform", xmFormWidgetClass, dialog, XmNleftAttachment, XmATTACH_FORM,
                                               XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_WIDGET,
                                               XmNtopWidget, range, NULL);
        fields(files, kFiles, 2);
        // The dialog is managed after all its children exist, so that its layout is worked out for
        // the complete form.
        XtManageChild(dialog);
    }
    // No grab is made, so the monitor's other windows stay usable while the form is open.
    XtPopup(reporter, XtGrabNone);
}

// Builds the fair-share dialog once and reuses it. Its fields are made by the same field() as the
// report's, which is why their entries have to be removed from inputs afterwards.
void tkHostFairShareShowUG(Widget, XtPointer, XtPointer) {
    if (!fss) {
        // Motif names the dialog's shell by adding "_popup", which is why the title resource is
        // written for fss_popup while the labels are found under fss.
        fss = XmCreateMessageDialog(toplevel, const_cast<char*>("fss"), nullptr, 0);
        XmString ok = XmStringCreateLocalized(const_cast<char*>("Ok"));
        // Without this setting the message box would unmanage itself when a button is pressed;
        // here the callbacks hide the shell themselves.
        XtVaSetValues(fss, XmNokLabelString, ok, XmNautoUnmanage, False, NULL);
        XmStringFree(ok);
        Widget frame = XtVaCreateManagedWidget("fssfrm", xmFrameWidgetClass, fss, NULL);
        Widget form = XtVaCreateManagedWidget("fssform", xmFormWidgetClass, frame, NULL);
        const Field users{"Users", 0, "", 314, nullptr};
        const Field groups{"Groups", 0, "", 315, nullptr};
        // field() keeps the address of what it is given, so the two locals are copied into static
        // storage first.
        static const Field kept[2] = {users, groups};
        Widget a = field(form, kept[0], nullptr);
        field(form, kept[1], a);
        // The two calls above have just added Users and then Groups at the end of the list, so
        // they are the last two entries.
        fss_users = inputs[inputs.size() - 2].second;
        fss_groups = inputs.back().second;
        // If these stayed, tkSetReportFields would write their texts to setting 0, which is the
        // report format. With the report form already built the list goes from 16 entries back to
        // its 14.
        inputs.resize(inputs.size() - 2);  // not report fields
        XtAddCallback(fss, XmNokCallback, fss_ok, nullptr);
        XtAddCallback(fss, XmNcancelCallback, popdown_cb, XtParent(fss));
        XtAddCallback(fss, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(316));
    }
    // Hiding the shell leaves the box managed, so on a later opening this call changes nothing and
    // the popup below is what brings the window back.
    XtManageChild(fss);
    XtPopup(XtParent(fss), XtGrabNone);
}

// ---- the cluster launch dialog ----
LaunchTexts launch_texts(const char* program) {
    // xqwrt_so names itself in the dialog and starts monitors of its own kind.
    const bool so = program && std::strcmp(program, "xqwrt_so") == 0;
    // A null program, or a name that is not exactly "xqwrt_so", gets the texts of xqwrt.
    LaunchTexts t;
    t.program = so ? "xqwrt_so" : "xqwrt";
    t.title = so ? catalog_text(34, 148, "Start xqwrt_so for remote clusters")
                 : catalog_text(34, 147, "Start xqwrt for remote clusters");
    t.label = so ? catalog_text(34, 150, "Start xqwrt_so for the checked clusters")
                 : catalog_text(34, 149, "Start xqwrt for the checked clusters");
    // Set and number locate the log message in the catalogue, and t.launching is its default text.
    // That text takes one argument, the cluster name, which cluster_launch_cb supplies.
    t.launching_set = 33;
    t.launching_number = so ? 317 : 311;
    t.launching = so ? "Launching xqwrt_so for cluster %1$s.\n" : "Launching xqwrt for cluster %1$s.\n";
    return t;
}

// Builds the shell line that starts a monitor for one cluster, with the given size and place. For
// xqwrt, 740 by 800 at x 200 and y 125, it ends in "-geometry 740x800+200+101 &". The ampersand
// lets the shell go on without waiting for the monitor.
std::string launch_command(const std::string& cluster, const char* args, int width, int height, int x, int y,
                           const char* program) {
    // A y below 24 gives an offset such as "+-14", which X geometry reads as a negative position.
    // Null args become an empty string, since "%s" must not receive null.
    return format_text("%s -X %s %s -geometry %dx%d+%d+%d &", launch_texts(program).program,
                       shell_word(cluster).c_str(), args ? args : "", width, height, x, y - 24);
}

namespace {
// Cluster names with their toggles, in the order of the configuration. One object belongs to each
// launch dialog and is freed when its shell is destroyed.
struct LaunchToggles {
    std::vector<std::pair<std::string, Widget>> toggles;
};

void cluster_launch_cb(Widget w, XtPointer closure, XtPointer) {
    const LaunchToggles* t = static_cast<LaunchToggles*>(closure);
    const LaunchTexts texts = launch_texts(kVariantName);
    // XtVaGetValues writes through these pointers, so the variables must have exactly the X types.
    // They are copied to int before the offsets are added.
    Position x = 0, y = 0;
    Dimension width = 0, height = 0;
    XtVaGetValues(toplevel, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, NULL);
    int px = x, py = y;
    for (const auto& c : t->toggles) {
        // The local cluster has a toggle in the list as well. It is passed over here by the same
        // comparison, ignoring case, that keeps it hidden in the dialog.
        if (strcasecmp(c.first.c_str(), config_info.local_cluster.c_str()) == 0) continue;
        if (!XmToggleButtonGetState(c.second)) continue;
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, texts.launching_set, texts.launching_number, texts.launching,
                      c.first.c_str());
        // The offset grows just for clusters that are started, so the new windows step down
        // evenly. With the main window at 100,50 the first start gets 200,75 and the second
        // 300,100, before launch_command takes 24 off y.
        px += 100;
        py += 25;
        tkSystem(launch_command(c.first, launch_args, width, height, px, py, kVariantName));
    }
    Widget shell = tkTopShell(w);
    if (shell) XtPopdown(shell);
}

}  // namespace

// Each call builds a new shell with its own toggles. The work area is filled first and managed
// afterwards, from the inside out.
void tkLaunchDialog(Widget parent) {
    const LaunchTexts texts = launch_texts(kVariantName);
    Widget shell = XtVaCreatePopupShell("launch", xmDialogShellWidgetClass, parent ? parent : toplevel, XmNtitle,
                                        texts.title, NULL);
    // The dialogue is managed once it is whole: the dialog shell then pops
    // it up at its full size, centred over the main window, with a modal
    // grab.
    Widget dialogue = XtVaCreateWidget("launch", xmFormWidgetClass, shell, XmNdialogStyle,
                                       XmDIALOG_FULL_APPLICATION_MODAL, XmNdefaultPosition, True, NULL);
    // Allocated on the heap because the Start callback reads it long after this function has
    // returned. The list is filled further down, before the dialog can be used.
    auto* toggles = new LaunchToggles;
    Widget work = tkCreate_Custom_Dialogue(dialogue, "launch",
                                           {{"Start", cluster_launch_cb, toggles},
                                            {"Cancel", nullptr, nullptr},
                                            {"Help", tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(263))}},
                                           false);
    // Ties the lifetime of the list to the shell, so it is freed once, together with the widgets
    // it refers to.
    XtAddCallback(shell, XmNdestroyCallback, [](Widget, XtPointer t, XtPointer) { delete static_cast<LaunchToggles*>(t); },
                  toggles);
    Widget frame = XtVaCreateManagedWidget("launch_frame", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_FORM, NULL);
    Widget column = XtVaCreateManagedWidget("column", xmRowColumnWidgetClass, frame, NULL);
    Widget label = XtVaCreateManagedWidget("launch_label", xmLabelWidgetClass, column, NULL);
    XmString l = XmStringCreateLocalized(const_cast<char*>(texts.label));
    XtVaSetValues(label, XmNlabelString, l, NULL);
    XmStringFree(l);
    Widget box = XtVaCreateManagedWidget("launch_box", xmRowColumnWidgetClass, column, NULL);
    for (const std::string& c : config_info.clusters) {
        // Created unmanaged, so that the choice to show it can be made for each cluster. The
        // cluster's name is also the widget's name.
        Widget t = XtVaCreateWidget(c.c_str(), xmToggleButtonWidgetClass, box, NULL);
        // The local cluster's toggle exists but is not shown.
        if (strcasecmp(c.c_str(), config_info.local_cluster.c_str()) != 0) XtManageChild(t);
        // The local cluster is recorded too, though its toggle stays hidden.
        toggles->toggles.emplace_back(c, t);
    }
    XtManageChild(work);
    // Stretches the widget that holds the work area to all four edges, so that the content follows
    // the size of the dialog.
    XtVaSetValues(XtParent(work), XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                  XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, NULL);
    XtManageChild(dialogue);
}
