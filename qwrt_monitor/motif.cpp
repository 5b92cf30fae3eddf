// The widget layer: panes, menubars and pulldowns from tables, the Messages
// pane, lists that keep their selection across refreshes, read-only text
// windows, prompts, dialogues, the help window, input filters and the two
// sort windows.  Widget names are the keys of the X resources.
#include <Xm/CascadeB.h>
#include <Xm/DialogS.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PanedW.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrollBar.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Separator.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <unordered_map>

#include "Monitor.h"

// Builds the monitor's Motif windows and keeps their contents current. tkBuildMainWindow stacks
// two list panes above a message pane and stores their widgets in these globals, which the
// refresh, scrolling and administrator code then works on. A list refresh runs in a fixed order:
// tkListKeep records the selection and empties the list, tkListAppend fills it, and tkListRestore
// selects again. Prompts and questions carry a heap record that their destroy callback frees, and
// their handlers close them through destroy_later. Details, help and sort shells are made on first
// use and popped up again later. AppContext and toplevel must be set before any of this runs.
MessageArea message_area;
// Zero-based indexes into the line vector given to tkGetSelectedItems, not the one-based positions
// that Motif uses. The count below is set from this vector's size at the end of that call.
std::vector<int> cmd_SelectedItems;
int cmd_N_SelectedItems = 0;
Widget job_list_widget = nullptr, machine_list_widget = nullptr;
Widget job_header = nullptr, machine_header = nullptr;
Widget admin_menu_array[2] = {nullptr, nullptr};

namespace {

// Number of slots of admin_menu_array already filled. tkBuildMenubar advances it and stops storing
// at two, the size of the array.
int admin_menus = 0;

// Makes a Motif string that the caller owns and must release with XmStringFree. Null text becomes
// an empty string, so callers can pass optional text straight through.
XmString xs(const char* text) { return XmStringCreateLocalized(const_cast<char*>(text ? text : "")); }

// Hides the shell but keeps its widgets, so the same window can be popped up again. The closure
// must be the shell itself, which is also what tkSetCloseCallback passes.
void close_shell_cb(Widget, XtPointer shell, XtPointer) { XtPopdown(static_cast<Widget>(shell)); }
// Destroys a window's shell from the event loop once the callbacks that
// are running on its widgets have returned.
void destroy_later_cb(XtPointer shell, XtIntervalId*) { XtDestroyWidget(static_cast<Widget>(shell)); }
// Accepts any widget inside the window and climbs to the nearest shell. Unmapping takes the window
// off the screen at once, while the destruction waits for a zero-length timer, so a button's own
// callback can call this and still return into live widgets.
void destroy_later(Widget w) {
    Widget shell = w;
    while (shell && !XtIsShell(shell)) shell = XtParent(shell);
    if (!shell) return;
    if (XtIsRealized(shell)) XtUnmapWidget(shell);
    XtAppAddTimeOut(AppContext, 0, destroy_later_cb, shell);
}
void destroy_shell_cb(Widget, XtPointer shell, XtPointer) { destroy_later(static_cast<Widget>(shell)); }

// Copies the list's horizontal scroll position onto the headings' bar.
void header_syncCB(Widget bar, XtPointer headings_bar, XtPointer) {
    // The value is held between the bar's minimum and its maximum less the slider size, the range
    // a scroll bar accepts. With a maximum of 100 and a slider of 80, a list value of 35 becomes
    // 20.
    int value = 0, slider = 0, inc = 0, page = 0;
    XmScrollBarGetValues(bar, &value, &slider, &inc, &page);
    int hmax = 0, hmin = 0, hslider = 0;
    Widget hb = static_cast<Widget>(headings_bar);
    XtVaGetValues(hb, XmNmaximum, &hmax, XmNminimum, &hmin, XmNsliderSize, &hslider, NULL);
    if (value > hmax - hslider) value = hmax - hslider;
    if (value < hmin) value = hmin;
    // The final True makes the bar run its own callbacks, and these are what move the heading
    // text. With False the hidden bar would change and the headings would stay where they are.
    XmScrollBarSetValues(hb, value, hslider, inc, page, True);
}

void help_cb(Widget w, XtPointer number, XtPointer) { tkHelp(w, number, nullptr); }

// Places a prompt at the pointer, inside the screen.
void map_prompt(Widget dialog) {
    // The argument is the dialogue's shell, already managed, so its width and height are known. A
    // prompt that would cross the right or bottom edge is pushed back: on a screen 1920 wide, a
    // pointer at 1800 and a width of 300 give x = 1620.
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    Display* d = XtDisplay(dialog);
    XQueryPointer(d, RootWindowOfScreen(XtScreen(dialog)), &root, &child, &rx, &ry, &wx, &wy, &mask);
    Dimension w = 0, h = 0;
    XtVaGetValues(dialog, XmNwidth, &w, XmNheight, &h, NULL);
    const int sw = WidthOfScreen(XtScreen(dialog)), sh = HeightOfScreen(XtScreen(dialog));
    if (rx + w > sw) rx = sw - w;
    if (ry + h > sh) ry = sh - h;
    // This comes after the edge tests because a prompt larger than the screen gets a negative
    // position from them. Zero then keeps its top left corner visible.
    if (rx < 0) rx = 0;
    if (ry < 0) ry = 0;
    XtVaSetValues(dialog, XmNx, rx, XmNy, ry, NULL);
}

// Builds a read-only text window with one Close button and returns its shell, not yet popped up;
// the text widget comes back through the pointer. The flag decides what both the button and the
// window manager's close do: destroy the window, for one-off windows, or just hide it, for those
// kept in the statics further down.
Widget text_window(const char* name, Widget* text, bool destroy_on_close, int columns) {
    Widget shell = tkBuildShell(name, destroy_on_close ? destroy_shell_cb : close_shell_cb);
    Widget work = tkCreate_Custom_Dialogue(shell, name,
                                           {{"Close", destroy_on_close ? destroy_shell_cb : close_shell_cb, shell}},
                                           false);
    Arg args[10];
    int n = 0;
    XtSetArg(args[n], XmNrows, 20); n++;
    XtSetArg(args[n], XmNcolumns, columns); n++;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT); n++;
    XtSetArg(args[n], XmNeditable, False); n++;
    XtSetArg(args[n], XmNcursorPositionVisible, False); n++;
    *text = XmCreateScrolledText(work, const_cast<char*>("text"), args, n);
    // The attachments go on the parent because XmCreateScrolledText puts the text in a scrolled
    // window, and that window is the form's child.
    XtVaSetValues(XtParent(*text), XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, NULL);
    XtManageChild(*text);
    XtManageChild(work);
    return shell;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
}

// Windows kept for reuse. A null shell means not built yet; closing one of them only pops it down,
// so the pointers stay valid afterwards.
Widget details_shell = nullptr, details_text = nullptr;
Widget errdetails_shell = nullptr, errdetails_text = nullptr;
Widget help_shell = nullptr, help_text = nullptr;

}  // namespace

// Stops at the nearest shell above the widget, or at the widget itself if it is a shell, and not
// at the root of the application. Gives null for null.
Widget tkTopShell(Widget w) {
    while (w && !XtIsShell(w)) w = XtParent(w);
    return w;
}

void tkSetCloseCallback(Widget shell, XtCallbackProc fn) {
    // Without this the shell would carry out its own response to the close request, destruction by
    // default, in addition to the callback.
    XtVaSetValues(shell, XmNdeleteResponse, XmDO_NOTHING, NULL);
    Atom del = XmInternAtom(XtDisplay(shell), const_cast<char*>("WM_DELETE_WINDOW"), False);
    // The shell is passed as the closure, so close_shell_cb and destroy_shell_cb work here without
    // change.
    XmAddWMProtocolCallback(shell, del, fn, shell);
}

namespace {
// The shells made by tkBuildShell that still exist. Each registers shell_gone as a destroy
// callback, so no entry outlives its widget. Dialogues from the XmCreate calls and the sort
// windows are not entered here.
std::vector<Widget> shells;
void shell_gone(Widget w, XtPointer, XtPointer) {
    for (size_t i = 0; i < shells.size(); ++i)
        if (shells[i] == w) {
            // The erase shifts the entries behind it, so the loop ends here. A shell is entered
            // once, when it is built, so there is no second match to look for.
            shells.erase(shells.begin() + static_cast<long>(i));
            break;
        }
}
}  // namespace

// Gives the live vector and not a copy. Building or destroying a shell changes it, so a caller
// must not keep iterators across either.
const std::vector<Widget>& tkShells() { return shells; }

// Creates a separate application shell on the display of toplevel, so it has its own icon and is
// not tied to a parent window. A null close_fn leaves the toolkit's own response to a close
// request in place.
Widget tkBuildShell(const char* name, XtCallbackProc close_fn) {
    Widget shell = XtVaAppCreateShell(name, "Xqwrt", topLevelShellWidgetClass, XtDisplay(toplevel), XmNiconPixmap,
                                      icon_pixmap, NULL);
    shells.push_back(shell);
    XtAddCallback(shell, XmNdestroyCallback, shell_gone, nullptr);
    if (close_fn) tkSetCloseCallback(shell, close_fn);
    return shell;
}

// Decides whether a menu item fits the configured scheduler, ignoring case. Three flag bits each
// name one type, and no bits admits any type. Flags 0x2400 admit GANG and API but refuse BACKFILL.
// With the three bits together the test turns round: any type passes except QW_DEFAULT, even one
// not named here.
bool scheduler_admits(unsigned flags, const std::string& type) {
    const unsigned bits = flags & 0x2c00;
    if (bits == 0) return true;
    if (bits == 0x2c00) return strcasecmp(type.c_str(), "QW_DEFAULT") != 0;
    if ((bits & 0x400) && strcasecmp(type.c_str(), "GANG") == 0) return true;
    if ((bits & 0x800) && strcasecmp(type.c_str(), "BACKFILL") == 0) return true;
    if ((bits & 0x2000) && strcasecmp(type.c_str(), "API") == 0) return true;
    return false;
}

int check_site_active(int is_job, const char* widget_name) {
    // The lengths of the two prefixes, so the digits after them can be read. For "userJob_Option3"
    // the number starts at offset 14, gives 3, and picks entry 2 of the array.
    const size_t prefix = is_job ? 14 : 18;  // "userJob_Option" / "userMachine_Option"
    if (std::strlen(widget_name) <= prefix) return 0;
    const int n = std::atoi(widget_name + prefix);
    // Keeps the index inside the ten options. atoi gives 0 when the name has no digits at this
    // place, so such names also count as inactive.
    if (n < 1 || n > 10) return 0;
    return is_job ? app_data.userJob_Option[n - 1] : app_data.userMachine_Option[n - 1];
}

// Builds one pulldown from a table that ends with a null name, calling itself for submenus, and
// returns the cascade button rather than the menu. Widget names are built by joining with
// underscores, so an item "Save" under "File" is "File_Save"; renaming a table entry therefore
// changes the resource key it is looked up by.
Widget tkBuildPulldownMenu(Widget parent, const char* name, char mnemonic, const MenuItem* items, int help) {
    // With no items there is just a bare button in the bar. The mnemonic and the help callback are
    // not applied on this path.
    if (!items || !items[0].name) return XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, NULL);
    Arg a[2];
    int n = 0;
    // The first item alone decides whether the menu behaves as a radio group, so a table of
    // exclusive toggles has to start with a toggle.
    if (items[0].kind == kToggle) {
        XtSetArg(a[n], XmNradioBehavior, True);
        n++;
    }
    Widget pulldown = XmCreatePulldownMenu(parent, const_cast<char*>("_pulldown"), a, n);
    Widget cascade = XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, XmNsubMenuId, pulldown, NULL);
    if (mnemonic) XtVaSetValues(cascade, XmNmnemonic, static_cast<KeySym>(mnemonic), NULL);
    if (help > 0) XtAddCallback(cascade, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(help));
    const bool user_job = std::strcmp(name, "userJob") == 0, user_machine = std::strcmp(name, "userMachine") == 0;
    for (const MenuItem* it = items; it->name; ++it) {
        // Two menus can both be called Admin, so the help number tells them apart: the one with 54
        // is built without this item.
        if (std::strcmp(name, "Admin") == 0 && help == 54 && std::strcmp(it->name, "ConfigTasks") == 0) continue;
        // Items refused by this test or the next are never created. The conditions further down
        // are milder: they create the item and grey it out.
        if (!scheduler_admits(it->flags, config_info.scheduler_type)) continue;
        if ((it->flags & 0x4000) && config_info.local_cluster.empty()) continue;
        char wname[128];
        std::snprintf(wname, sizeof wname, "%s_%s", name, it->name);
        Widget w;
        if (it->submenu) {
            // The joined name is passed down, so names grow with depth. The submenu's own items
            // are tested against their own flags in that call.
            w = tkBuildPulldownMenu(pulldown, wname, it->mnemonic, it->submenu, 0);
        } else if (it->kind == kSeparator) {
            w = XtVaCreateManagedWidget(wname, xmSeparatorWidgetClass, pulldown, NULL);
            // A separator takes no mnemonic, sensitivity or callback, so the rest of the loop body
            // is skipped.
            continue;
        } else {
            WidgetClass cls = it->kind == kToggle ? xmToggleButtonWidgetClass
                              : it->kind == kCascade ? xmCascadeButtonWidgetClass
                                                     : xmPushButtonWidgetClass;
            w = XtVaCreateManagedWidget(wname, cls, pulldown, NULL);
            if (it->mnemonic) XtVaSetValues(w, XmNmnemonic, static_cast<KeySym>(it->mnemonic), NULL);
        }
        // The package query: this system has no Java runtime package.
        if (it->flags & 0x1000) XtSetSensitive(w, False);
        // These tests run in order and some set the sensitivity both ways, so for an item with
        // several flags the last one that applies decides.
        if (it->flags & 0x200) XtSetSensitive(w, config_info.resource_use);
        if ((it->flags & 0x8000) && X_option[0]) XtSetSensitive(w, False);
        if (it->flags & 0x10000) XtSetSensitive(w, config_info.torus);
        if ((user_job && app_data.userJobPulldown && !check_site_active(1, wname)) ||
            (user_machine && app_data.userMachinePulldown && !check_site_active(0, wname)))
            XtSetSensitive(w, False);
        // Toggles report through the value-changed callback, the other kinds through activate. An
        // item with a submenu gets no callback, because choosing it just opens the submenu.
        if (it->callback && !it->submenu)
            XtAddCallback(w, it->kind == kToggle ? XmNvalueChangedCallback : XmNactivateCallback, it->callback,
                          reinterpret_cast<XtPointer>(it->closure));
    }
    return cascade;
}

// Creates one cascade per row up to the null name. Row flags then adjust it: 0x4 makes it the
// bar's help menu, 0x8 ties it to administrator rights, and 0x10 and 0x20 enable it by the user
// job and user machine settings.
Widget tkBuildMenubar(Widget parent, const MenuBarRow* rows, int help) {
    Widget bar = XmCreateMenuBar(parent, const_cast<char*>("menubar"), nullptr, 0);
    if (help > 0) XtAddCallback(bar, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(help));
    for (const MenuBarRow* r = rows; r->name; ++r) {
        Widget cascade = tkBuildPulldownMenu(bar, r->name, r->mnemonic, r->items, r->help);
        if (r->flags & 0x4) XtVaSetValues(bar, XmNmenuHelpWidget, cascade, NULL);
        if (r->flags & 0x8) {
            // The cascade is remembered so that tkSensitizeAdmin can switch it later. Past the
            // second such menu, only the initial sensitivity on the next line is set.
            if (admin_menus < 2) admin_menu_array[admin_menus++] = cascade;
            XtSetSensitive(cascade, Is_Vultan_Administrator);
        }
        if (r->flags & 0x10) XtSetSensitive(cascade, app_data.userJobPulldown);
        if (r->flags & 0x20) XtSetSensitive(cascade, app_data.userMachinePulldown);
    }
    XtManageChild(bar);
    return bar;
}

// Can be called before the menus exist, as empty slots are skipped.
void tkSensitizeAdmin(bool flag) {
    for (Widget w : admin_menu_array)
        if (w) XtSetSensitive(w, flag);
}

namespace {
// A pane's form with its title label and, beside it, its menu bar (with the
// debug menus when asked); answers the form, the bar through `bar`.
Widget titled_pane(const char* name, const char* title, Widget parent, const MenuBarRow* menus, int help,
                   int menubar_help, bool debug_menus, Widget* bar) {
    // The form is left unmanaged on purpose: the caller adds the pane's body below the bar and
    // manages the form last, so the layout is worked out once.
    Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, NULL);
    Widget label = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, NULL);
    XmString t = xs(title);
    XtVaSetValues(label, XmNlabelString, t, NULL);
    XmStringFree(t);
    if (help >= 0) XtAddCallback(label, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(help));
    *bar = tkBuildMenubar(form, menus, menubar_help);
    // The debug menus must be added before the bar is attached and the pane shown; only the
    // message pane asks for them, and only when debugging is on.
    if (debug_menus) {
        tkBuildPulldownMenu(*bar, "Debug1", 0, DebugMenu1, 0);
        tkBuildPulldownMenu(*bar, "Debug2", 0, DebugMenu2, 0);
    }
    XtVaSetValues(*bar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, label,
                  XmNrightAttachment, XmATTACH_FORM, NULL);
    return form;
}
}  // namespace

// Builds a headings line over a scrolled list and keeps the two aligned sideways. The headings are
// a read-only text in a scrolled window of their own, whose hidden horizontal bar is driven by the
// list's visible one through header_syncCB. Returns the list; the form is its grandparent, which
// tkSetHeadings relies on.
Widget tkBuildStatusWindow(const char* name, const char* title, const char* headings, Widget parent,
                           const MenuBarRow* menus, int headings_help, int help, int menubar_help) {
    Widget bar = nullptr;
    Widget form = titled_pane(name, title, parent, menus, help, menubar_help, false, &bar);
    Widget scr = XtVaCreateManagedWidget("scrheadings", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy,
                                         XmAPPLICATION_DEFINED, XmNvisualPolicy, XmVARIABLE, XmNscrollBarDisplayPolicy,
                                         XmSTATIC, XmNshadowThickness, 0, XmNtopAttachment, XmATTACH_WIDGET,
                                         XmNtopWidget, bar, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                         XmATTACH_FORM, NULL);
    // The text makes its own scroll bars in the scrolled window: both are
    // hidden, and the horizontal one follows the list's.
    Widget head = XtVaCreateManagedWidget(
        "headings", xmTextWidgetClass, scr, XmNeditable, False, XmNcursorPositionVisible, False, XmNshadowThickness,
        0, XmNhighlightThickness, 0, XmNeditMode, XmSINGLE_LINE_EDIT, XmNscrollVertical, False, XmNcolumns,
        static_cast<short>(std::strlen(headings) + 1), XmNvalue, headings, NULL);
    Widget hsb = nullptr, vsb = nullptr;
    XtVaGetValues(scr, XmNhorizontalScrollBar, &hsb, XmNverticalScrollBar, &vsb, NULL);
    // The synchronising needs a bar to drive, so one is made when the text has not supplied it.
    if (!hsb) {
        hsb = XtVaCreateWidget("hsb", xmScrollBarWidgetClass, scr, XmNorientation, XmHORIZONTAL, NULL);
        XtVaSetValues(scr, XmNhorizontalScrollBar, hsb, XmNworkWindow, head, NULL);
    }
    for (Widget sb : {hsb, vsb})
        if (sb) {
            XtUnmanageChild(sb);
            // Unmanaging alone is not enough if the scrolled window manages its bars again during
            // layout. With this set, a bar that comes back still does not appear.
            XtVaSetValues(sb, XmNmappedWhenManaged, False, NULL);
        }
    if (headings_help >= 0) XtAddCallback(head, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(headings_help));
    Arg a[4];
    int n = 0;
    XtSetArg(a[n], XmNselectionPolicy, XmEXTENDED_SELECT); n++;
    XtSetArg(a[n], XmNscrollBarDisplayPolicy, XmSTATIC); n++;
    // A constant size keeps the list from widening to its longest line; long lines are reached
    // with the horizontal bar, which the headings then follow.
    XtSetArg(a[n], XmNlistSizePolicy, XmCONSTANT); n++;
    Widget list = XmCreateScrolledList(form, const_cast<char*>("list"), a, n);
    XtVaSetValues(XtParent(list), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, scr, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, NULL);
    if (help >= 0) XtAddCallback(list, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(help));
    Widget list_hsb = nullptr;
    XtVaGetValues(XtParent(list), XmNhorizontalScrollBar, &list_hsb, NULL);
    if (list_hsb) {
        // The handler is added for each way of moving the bar. The drag entry keeps the headings
        // in step while the slider is still held, not just on release.
        for (const char* cb : {XmNvalueChangedCallback, XmNdragCallback, XmNincrementCallback,
                               XmNdecrementCallback, XmNpageIncrementCallback, XmNpageDecrementCallback,
                               XmNtoTopCallback, XmNtoBottomCallback})
            XtAddCallback(list_hsb, cb, header_syncCB, hsb);
    }
    // The title's first four letters choose the global, so a pane with a title that does not start
    // with "Jobs" takes the machine slot.
    if (std::strncmp(title, "Jobs", 4) == 0) job_header = hsb;
    else machine_header = hsb;
    XtManageChild(list);
    XtManageChild(form);
    return list;
}

void tkSetHeadings(Widget list, const std::string& headings) {
    // The first parent is the scrolled window that XmCreateScrolledList adds, the second is the
    // pane's form. The lookup below depends on the widget names given in tkBuildStatusWindow; if
    // they change, the headings silently stop updating.
    Widget form = XtParent(XtParent(list));
    Widget head = XtNameToWidget(form, "scrheadings.headings");
    if (head) XmTextSetString(head, const_cast<char*>(headings.c_str()));
}

// Moves a heading bar back to its left end and, through the True at the end, the heading text with
// it. A null bar is accepted, so it may be called before the panes exist.
void tkHeaderReset(Widget scrollbar) {
    if (!scrollbar) return;
    int value = 0, slider = 0, inc = 0, page = 0;
    XmScrollBarGetValues(scrollbar, &value, &slider, &inc, &page);
    int hmin = 0;
    XtVaGetValues(scrollbar, XmNminimum, &hmin, NULL);
    XmScrollBarSetValues(scrollbar, hmin, slider, inc, page, True);
}

Widget tkBuildMessageArea(const char* name, const char* title, Widget parent, const MenuBarRow* menus, int help,
                          int menubar_help) {
    Widget bar = nullptr;
    Widget form = titled_pane(name, title, parent, menus, help, menubar_help, app_data.debug, &bar);
    Arg a[6];
    int n = 0;
    XtSetArg(a[n], XmNrows, 20); n++;
    XtSetArg(a[n], XmNcolumns, 80); n++;
    XtSetArg(a[n], XmNeditMode, XmMULTI_LINE_EDIT); n++;
    XtSetArg(a[n], XmNeditable, False); n++;
    XtSetArg(a[n], XmNcursorPositionVisible, False); n++;
    Widget text = XmCreateScrolledText(form, const_cast<char*>("text"), a, n);
    XtVaSetValues(XtParent(text), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, bar, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, NULL);
    if (help >= 0) XtAddCallback(text, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(help));
    XtManageChild(text);
    XtManageChild(form);
    return text;
}

// The panes stack in the order they are created. Passing null to the two format functions gives
// the heading line used for each list. message_area is filled in last, and until then tkAddText
// can write to the log but not to the window.
Widget tkBuildMainWindow(Widget parent) {
    Widget pane = XtVaCreateWidget("toppane", xmPanedWindowWidgetClass, parent, NULL);
    const std::string jobs = format_proc_gui(nullptr);
    job_list_widget = tkBuildStatusWindow("job_status", "Jobs", jobs.c_str(), pane, job_menu_items, 51, 1, 52);
    const std::string hosts = format_status_gui(nullptr);
    machine_list_widget =
        tkBuildStatusWindow("machine_status", "Machines", hosts.c_str(), pane, machine_menu_items, 53, 1, 54);
    message_area.text = tkBuildMessageArea("message_area", "Messages", pane, message_menu_items, 56, 55);
    message_area.limit = app_data.messageWindowMax;
    message_area.length = 0;
    XtManageChild(pane);
    return pane;
}

// Writes to the log, if one is open, and then to the window. A negative position appends and a
// positive one inserts there. Null text or position 0 empties the window instead, and text passed
// with position 0 reaches just the log.
void tkAddText(MessageArea* area, const char* text, long position) {
    if (area->logging && area->log) {
        // Flushing after each message keeps the file current if the program stops suddenly. A
        // failure goes to stderr rather than back into this function, which would try the same log
        // again.
        if (text && (std::fputs(text, area->log) < 0 || std::fflush(area->log) != 0))
            std::fprintf(stderr, "Cannot write log file! errno = %d\n", errno);
    }
    if (!area->text) return;
    const long len = text ? static_cast<long>(std::strlen(text)) : 0;
    // Makes room by dropping whole lines from the top. With a limit of 1000, a length of 990 and
    // 30 new characters, the search for a newline starts at offset 30; if it finds one at 45, 46
    // characters go and the length becomes 944. If no newline follows, or the new text is at least
    // as long as the old, nothing is cut.
    if (text && position != 0 && area->limit > 0 && area->length + len > area->limit) {
        char* all = XmTextGetString(area->text);
        const long have = static_cast<long>(std::strlen(all));
        if (len < have) {
            const char* nl = std::strchr(all + len, '\n');
            if (nl) {
                const long cut = static_cast<long>(nl - all) + 1;
                XmTextReplace(area->text, 0, cut, const_cast<char*>(""));
                area->length -= cut;
                if (area->length < 0) area->length = 0;
            }
        }
        XtFree(all);
    }
    if (!text || position == 0) {
        XmTextSetString(area->text, const_cast<char*>(""));
        area->length = 0;
    } else {
        const long at = position < 0 ? area->length : position;
        XmTextInsert(area->text, at, const_cast<char*>(text));
        area->length += len;
    }
    // Scrolls to the end after each change, so the newest message is in view.
    XmTextShowPosition(area->text, area->length);
    XmTextSetInsertionPosition(area->text, area->length);
}

void tkClearText(Widget, XtPointer, XtPointer) {
    if (message_area.text) XmTextSetString(message_area.text, const_cast<char*>(""));
    message_area.length = 0;
}

// XmTextGetString returns an allocated copy, so it is moved into a std::string and freed here; the
// caller has nothing to release.
std::string tkGetText(Widget w) {
    char* t = XmTextGetString(w);
    std::string s = t ? t : "";
    XtFree(t);
    return s;
}

// Records the first word of each selected line and the scroll position, then empties the list. The
// words stand for the lines because positions may shift in a refresh. For "  node7  Idle" the word
// kept is "node7", and a blank line keeps an empty word. The caller must refill the list
// afterwards.
ListKeep tkListKeep(Widget list) {
    ListKeep keep;
    int* sel = nullptr;
    int nsel = 0;
    if (XmListGetSelectedPos(list, &sel, &nsel)) {
        XmStringTable items = nullptr;
        XtVaGetValues(list, XmNitems, &items, NULL);
        for (int i = 0; i < nsel; ++i) {
            // Selected positions count from one, the item table from zero.
            char* t = static_cast<char*>(XmStringUnparse(items[sel[i] - 1], nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT,
                                                         nullptr, 0, XmOUTPUT_ALL));
            std::string s = t ? t : "";
            XtFree(t);
            const size_t b = s.find_first_not_of(' ');
            const size_t e = s.find(' ', b == std::string::npos ? 0 : b);
            keep.words.push_back(b == std::string::npos ? "" : s.substr(b, e - b));
        }
        // The position array is allocated by XmListGetSelectedPos when it returns true, so it is
        // freed inside that branch.
        XtFree(reinterpret_cast<char*>(sel));
    }
    XtVaGetValues(list, XmNtopItemPosition, &keep.top, XmNvisibleItemCount, &keep.visible, NULL);
    XmListDeleteAllItems(list);
    return keep;
}

// Adds the half-open range from..to, so a long list can be filled in batches. The end is cut to
// the number of lines, and an empty range does nothing. Batches must come in order, because
// position 0 in the call below means the end of the list.
void tkListAppend(Widget list, const std::vector<std::string>& lines, size_t from, size_t to) {
    if (to > lines.size()) to = lines.size();
    if (from >= to) return;
    std::vector<XmString> items(to - from);
    for (size_t i = from; i < to; ++i) items[i - from] = xs(lines[i].c_str());
    XmListAddItemsUnselected(list, items.data(), static_cast<int>(items.size()), 0);
    // The list keeps its own copies of the strings, so the ones made here are released.
    for (XmString s : items) XmStringFree(s);
}

void tkListRestore(Widget list, const ListKeep& keep, const std::vector<std::string>& lines) {
    // The new lines by their first word, each word's lines in order, so a
    // selection of any size is found again in one pass over the lines.
    std::vector<int> positions;
    // Just the words that were selected go into the map, so other lines cost one lookup and are
    // not stored.
    if (!keep.words.empty()) {
        std::unordered_map<std::string, std::vector<int>> by_word;
        for (const std::string& w : keep.words)
            if (!w.empty()) by_word.emplace(w, std::vector<int>());
        for (size_t i = 0; i < lines.size(); ++i) {
            const size_t b = lines[i].find_first_not_of(' ');
            if (b == std::string::npos) continue;
            const size_t e = lines[i].find(' ', b);
            auto it = by_word.find(lines[i].substr(b, e == std::string::npos ? std::string::npos : e - b));
            if (it != by_word.end()) it->second.push_back(static_cast<int>(i) + 1);
        }
        std::unordered_map<std::string, size_t> used;
        for (const std::string& w : keep.words) {
            if (w.empty()) continue;
            const std::vector<int>& at = by_word[w];
            size_t& next = used[w];
            if (next < at.size()) positions.push_back(at[next++]);
        }
    }
    tkListSelectPositions(list, positions);
    const int count = static_cast<int>(lines.size());
    int top = keep.top;
    if (count > 0) {
        // If the old top line is past the new end, the last full page is shown: 30 lines, 10
        // visible and an old top of 50 give 21. A list shorter than the window starts at 1.
        if (count < top) top = count - keep.visible > 0 ? count - keep.visible + 1 : 1;
        XmListSetPos(list, top < 1 ? 1 : top);
    }
}

void tkListRefresh(Widget list, const std::vector<std::string>& lines) {
    const ListKeep keep = tkListKeep(list);
    tkListAppend(list, lines, 0, lines.size());
    tkListRestore(list, keep, lines);
}

// Replaces the selection with the given one-based positions. The policy is switched for the
// duration of the loop and then put back, so the user still gets extended selection. The False
// argument keeps the list's selection callbacks from running for each position.
void tkListSelectPositions(Widget list, const std::vector<int>& positions) {
    XmListDeselectAllItems(list);
    if (positions.empty()) return;
    // In multiple selection each selected position adds to the selection.
    unsigned char policy = XmEXTENDED_SELECT;
    XtVaGetValues(list, XmNselectionPolicy, &policy, NULL);
    XtVaSetValues(list, XmNselectionPolicy, XmMULTIPLE_SELECT, NULL);
    for (int p : positions) XmListSelectPos(list, p, False);
    XtVaSetValues(list, XmNselectionPolicy, policy, NULL);
}

void tkListSelectAll(Widget list) {
    int count = 0;
    XtVaGetValues(list, XmNitemCount, &count, NULL);
    std::vector<int> all(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) all[static_cast<size_t>(i)] = i + 1;
    tkListSelectPositions(list, all);
}

void tkListDeselectAll(Widget list) { XmListDeselectAllItems(list); }

// Turns the list's selection into indexes for the command code. The lines must be the same ones
// the list was filled from, in the same order. The globals are cleared first, so an empty
// selection leaves a count of 0 and not an older result.
void tkGetSelectedItems(Widget list, const std::vector<std::string>& lines) {
    cmd_SelectedItems.clear();
    cmd_N_SelectedItems = 0;
    int* sel = nullptr;
    int n = 0;
    if (!XmListGetSelectedPos(list, &sel, &n)) return;
    for (int i = 0; i < n; ++i) {
        const int index = sel[i] - 1;
        // A position beyond the lines means that the list and the data differ. The loop stops
        // there and keeps the indexes found so far.
        if (index < 0 || index >= static_cast<int>(lines.size())) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 117, "2539-001 Cannot not find the selected items\n");
            break;
        }
        cmd_SelectedItems.push_back(index);
    }
    XtFree(reinterpret_cast<char*>(sel));
    cmd_N_SelectedItems = static_cast<int>(cmd_SelectedItems.size());
}

// Shows lines in the one shared details window, replacing what it held. The lines are joined as
// they are, so they must carry their own newlines.
void tkStringsPopup(const std::vector<std::string>& lines, const char*, int help) {
    if (!details_shell) details_shell = text_window("details", &details_text, false, 80);
    // The window is reused, so the help callback from the previous use has to go first; otherwise
    // one help request would run the old and the new one.
    XtRemoveAllCallbacks(details_text, XmNhelpCallback);
    if (help >= 0) XtAddCallback(details_text, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(help));
    XmTextSetString(details_text, const_cast<char*>(joined(lines).c_str()));
    XtPopup(details_shell, XtGrabNone);
}

void tkErrStringsPopup(const std::vector<std::string>& lines, const char*, int help) {
    if (!errdetails_shell) errdetails_shell = text_window("errdetails", &errdetails_text, false, 80);
    XtRemoveAllCallbacks(errdetails_text, XmNhelpCallback);
    if (help > 0) XtAddCallback(errdetails_text, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(help));
    XmTextSetString(errdetails_text, const_cast<char*>(joined(lines).c_str()));
    XtPopup(errdetails_shell, XtGrabNone);
}

// Makes a new window on each call, so several results can stay open side by side. Closing one
// destroys it, and no static pointer refers to it.
void tkPopenStringsPopup(const std::vector<std::string>& lines, const char*, int help) {
    Widget text = nullptr;
    Widget shell = text_window("details", &text, true, 80);
    if (help >= 0) XtAddCallback(text, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(help));
    XmTextSetString(text, const_cast<char*>(joined(lines).c_str()));
    XtPopup(shell, XtGrabNone);
}

namespace {

// State of one open prompt, shared by its OK, Cancel and Help callbacks. It belongs to the
// dialogue and is deleted by prompt_destroyed, so the handlers must not free it.
struct PromptData {
    PromptOk on_ok;
    XtPointer cancel_closure;
    bool reset_on_cancel;
    int help;
};

void prompt_ok(Widget w, XtPointer p, XtPointer call) {
    PromptData* d = static_cast<PromptData*>(p);
    // The file selection dialogue uses this handler too. Its callback structure begins with the
    // same members, value included, so the cast serves both.
    auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* text = nullptr;
    if (cbs && cbs->value) text = static_cast<char*>(XmStringUnparse(cbs->value, nullptr, XmCHARSET_TEXT,
                                                                     XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    const std::string value = text ? text : "";
    XtFree(text);
    // The handler is copied out before the dialogue is scheduled for destruction. If it runs the
    // event loop itself, the timer can fire and delete the record while the handler is still
    // working.
    PromptOk ok = d->on_ok;
    destroy_later(w);
    if (ok) ok(value.c_str(), nullptr);
}

void prompt_cancel(Widget w, XtPointer p, XtPointer) {
    PromptData* d = static_cast<PromptData*>(p);
    // Both values are read before the close is scheduled, after which nothing here touches the
    // record. The reset runs with the closure that was given to the prompt.
    const bool reset = d->reset_on_cancel;
    XtPointer which = d->cancel_closure;
    destroy_later(w);
    if (reset) cmdResetSelectionCb(nullptr, which, nullptr);
}

void prompt_help(Widget w, XtPointer p, XtPointer) {
    tkHelp(w, reinterpret_cast<XtPointer>(static_cast<intptr_t>(static_cast<PromptData*>(p)->help)), nullptr);
}

void prompt_destroyed(Widget, XtPointer p, XtPointer) { delete static_cast<PromptData*>(p); }

struct QuestionData {
    std::function<void()> yes, no;
};

// Serves both buttons and tells them apart by the callback reason. The chosen function is copied
// first, so its captured values live on even if the record is deleted during the call. An empty
// function simply closes the question.
void question_answer(Widget w, XtPointer p, XtPointer call) {
    QuestionData* d = static_cast<QuestionData*>(p);
    auto* cbs = static_cast<XmAnyCallbackStruct*>(call);
    std::function<void()> act = cbs->reason == XmCR_OK ? d->yes : d->no;
    destroy_later(w);
    if (act) act();
}

void question_destroyed(Widget, XtPointer p, XtPointer) { delete static_cast<QuestionData*>(p); }

}  // namespace

// Asks for one line of text and passes it to on_ok. Returns at once; the answer comes later
// through the callbacks. The closure has two uses: with a verify function it is that function's
// argument, without one it is what Cancel hands to cmdResetSelectionCb.
void tkPrompt(Widget parent, int label_number, const char* initial, PromptOk on_ok, XtCallbackProc verify,
              XtPointer verify_closure, const char* title, int help) {
    Widget dialog = XmCreatePromptDialog(parent ? parent : toplevel, const_cast<char*>("prompt"), nullptr, 0);
    XmString label = xs(catalog_text(35, label_number, "Enter data:"));
    XmString init = xs(initial ? initial : "");
    // Turning off the default position stops the dialogue from centring itself over its parent,
    // which would undo the placement by map_prompt.
    XtVaSetValues(dialog, XmNselectionLabelString, label, XmNtextString, init, XmNdefaultPosition, False, NULL);
    XmStringFree(label);
    XmStringFree(init);
    if (title) XtVaSetValues(XtParent(dialog), XmNtitle, title, NULL);
    PromptData* d = new PromptData{on_ok, verify_closure, verify == nullptr && verify_closure != nullptr,
                                   help == 0 ? 80 : help};
    Widget text = XmSelectionBoxGetChild(dialog, XmDIALOG_TEXT);
    // Without a filter of its own the prompt gets tkAscio, so non-ASCII input is refused. The
    // initial text is already set by now and is not passed through the filter.
    XtAddCallback(text, XmNmodifyVerifyCallback, verify ? verify : tkAscio, verify ? verify_closure : nullptr);
    XmTextFieldSetInsertionPosition(text, static_cast<XmTextPosition>(std::strlen(initial ? initial : "")));
    XtAddCallback(dialog, XmNokCallback, prompt_ok, d);
    XtAddCallback(dialog, XmNcancelCallback, prompt_cancel, d);
    XtAddCallback(dialog, XmNhelpCallback, prompt_help, d);
    XtAddCallback(dialog, XmNdestroyCallback, prompt_destroyed, d);
    XtManageChild(dialog);
    // Comes after managing, when the shell has its real size; the parent is passed because the
    // shell carries the position.
    map_prompt(XtParent(dialog));
}

void tkFsbPrompt(Widget parent, int label_number, const char* path, PromptOk on_ok, XtCallbackProc verify,
                 XtPointer verify_closure, const char* title, int help) {
    Widget dialog = XmCreateFileSelectionDialog(parent ? parent : toplevel, const_cast<char*>("prompt"), nullptr, 0);
    XmString label = xs(catalog_text(35, label_number, "Enter file name:"));
    XtVaSetValues(dialog, XmNselectionLabelString, label, XmNdefaultPosition, False, NULL);
    XmStringFree(label);
    const std::string given = path ? path : "";
    const size_t slash = given.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
    if (!given.empty() && dir != ".") {
        XmString mask = xs((dir == "/" ? std::string("/*") : dir + "/*").c_str());
        XtVaSetValues(dialog, XmNdirMask, mask, NULL);
        XmStringFree(mask);
    }
    Widget text = XmFileSelectionBoxGetChild(dialog, XmDIALOG_TEXT);
    // The selection text is the path itself (the filter sets it to the directory).
    XmTextFieldSetString(text, const_cast<char*>(given.c_str()));
    XmTextFieldSetInsertionPosition(text, static_cast<XmTextPosition>(given.size()));
    if (title) XtVaSetValues(XtParent(dialog), XmNtitle, title, NULL);
    PromptData* d = new PromptData{on_ok, verify_closure, verify == nullptr && verify_closure != nullptr,
                                   help == 0 || help == -1 ? 80 : help};
    XtAddCallback(text, XmNmodifyVerifyCallback, verify ? verify : tkAscio, verify ? verify_closure : nullptr);
    XtAddCallback(dialog, XmNokCallback, prompt_ok, d);
    XtAddCallback(dialog, XmNcancelCallback, prompt_cancel, d);
    XtAddCallback(dialog, XmNhelpCallback, prompt_help, d);
    XtAddCallback(dialog, XmNdestroyCallback, prompt_destroyed, d);
    XtManageChild(dialog);
    map_prompt(XtParent(dialog));
}

// Lays the buttons out in equal widths. Each takes 19 units with a gap of one between neighbours,
// so three buttons use a base of 59: 0 to 19, 20 to 39 and 40 to the edge. The first button is the
// default one. With no buttons the base is 1, since it must not be negative.
Widget tkCreate_Action_Area(Widget parent, const std::vector<TkAction>& actions) {
    const int n = static_cast<int>(actions.size());
    Widget area = XtVaCreateWidget("action_area", xmFormWidgetClass, parent, XmNfractionBase, n > 0 ? 20 * n - 1 : 1,
                                   NULL);
    Widget first = nullptr;
    for (int i = 0; i < n; ++i) {
        const TkAction& a = actions[static_cast<size_t>(i)];
        Widget b = XtVaCreateManagedWidget(a.name, xmPushButtonWidgetClass, area, XmNtopAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment,
                                           i == 0 ? XmATTACH_FORM : XmATTACH_POSITION, XmNleftPosition, 20 * i,
                                           XmNrightAttachment, i == n - 1 ? XmATTACH_FORM : XmATTACH_POSITION,
                                           XmNrightPosition, 20 * i + 19, XmNshowAsDefault, i == 0, XmNdefaultButtonShadowThickness, 1, NULL);
        if (i == 0) first = b;
        if (std::strcmp(a.name, "Submit") == 0 && app_data.XCluster && *app_data.XCluster) {
            XmString l = xs(format_text("Submit to %s\n", app_data.XCluster).c_str());
            XtVaSetValues(b, XmNlabelString, l, NULL);
            XmStringFree(l);
        }
        if (a.callback) {
            XtAddCallback(b, XmNactivateCallback, a.callback, a.closure);
        } else {
            // An action without a callback closes the window by hiding the nearest shell, so it
            // can be shown again.
            XtAddCallback(b, XmNactivateCallback, [](Widget w, XtPointer, XtPointer) {
                Widget shell = w;
                while (shell && !XtIsShell(shell)) shell = XtParent(shell);
                if (shell) XtPopdown(shell);
            }, nullptr);
        }
    }
    if (first) XtVaSetValues(area, XmNdefaultButton, first, NULL);
    XtManageChild(area);
    if (first) {
        Dimension h = 0;
        XtVaGetValues(first, XmNheight, &h, NULL);
        // Equal minimum and maximum fix this pane's height, so extra height in the window goes to
        // the work area. A button 30 high gives 38. It must follow the managing of the area, when
        // the button's height is known.
        XtVaSetValues(area, XmNpaneMaximum, h + 8, XmNpaneMinimum, h + 8, NULL);
    }
    return area;
}

// Puts a work area over a row of buttons and returns the work area unmanaged. The caller fills it,
// manages it and pops up the shell. When the shell is made here it is not returned, but tkTopShell
// on the work area finds it.
Widget tkCreate_Custom_Dialogue(Widget parent, const char* name, const std::vector<TkAction>& actions, bool make_shell,
                                bool scrolled) {
    Widget shell = parent;
    if (make_shell) {
        shell = tkBuildShell(name, [](Widget, XtPointer s, XtPointer) { XtPopdown(static_cast<Widget>(s)); });
    }
    Widget pane = XtVaCreateWidget("pane", xmPanedWindowWidgetClass, shell, XmNsashWidth, 1, XmNsashHeight, 1, NULL);
    Widget work;
    if (scrolled) {
        work = XtVaCreateWidget("work_area", xmScrolledWindowWidgetClass, pane, XmNscrollingPolicy, XmAUTOMATIC,
                                XmNwidth, 620, XmNheight, 340, NULL);
    } else {
        work = XtVaCreateWidget("work_area", xmFormWidgetClass, pane, NULL);
    }
    tkCreate_Action_Area(pane, actions);
    XtManageChild(pane);
    return work;
}

// Returns before the user has answered; what should follow belongs in the two functions. They are
// moved into a record that lives until the dialogue is destroyed.
void tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* message,
                        std::function<void()> on_yes, std::function<void()> on_no) {
    Widget dialog = XmCreateQuestionDialog(parent ? parent : toplevel, const_cast<char*>(name), nullptr, 0);
    XmString m = xs(message), yes = xs(catalog_text(34, 39, "Yes")), no = xs(catalog_text(34, 40, "No"));
    XtVaSetValues(dialog, XmNmessageString, m, XmNokLabelString, yes, XmNcancelLabelString, no, NULL);
    XmStringFree(m);
    XmStringFree(yes);
    XmStringFree(no);
    XtUnmanageChild(XmMessageBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
    if (title) XtVaSetValues(XtParent(dialog), XmNtitle, title, NULL);
    QuestionData* d = new QuestionData{std::move(on_yes), std::move(on_no)};
    XtAddCallback(dialog, XmNokCallback, question_answer, d);
    XtAddCallback(dialog, XmNcancelCallback, question_answer, d);
    XtAddCallback(dialog, XmNdestroyCallback, question_destroyed, d);
    XtManageChild(dialog);
}

void tkInformationDialogue(Widget parent, const char* name, const char* title, const char* message, int help) {
    Widget dialog = XmCreateInformationDialog(parent ? parent : toplevel, const_cast<char*>(name), nullptr, 0);
    XmString m = xs(message);
    XtVaSetValues(dialog, XmNmessageString, m, NULL);
    XmStringFree(m);
    XtUnmanageChild(XmMessageBoxGetChild(dialog, XmDIALOG_CANCEL_BUTTON));
    // Help 0 means there is no panel, so the button is removed instead of being left without
    // effect.
    if (help == 0) XtUnmanageChild(XmMessageBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
    else XtAddCallback(dialog, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(help));
    if (title) XtVaSetValues(XtParent(dialog), XmNtitle, title, NULL);
    XtAddCallback(dialog, XmNokCallback, destroy_shell_cb, XtParent(dialog));
    XtManageChild(dialog);
}

// Has the signature of a callback, with the panel number carried in the pointer value. One window
// serves the whole program, so a new request replaces the panel shown.
void tkHelp(Widget, XtPointer number, XtPointer) {
    const int n = static_cast<int>(reinterpret_cast<intptr_t>(number));
    if (!help_shell) {
        help_shell = text_window("help", &help_text, false, 80);
        XtVaSetValues(help_text, XmNrows, 15, XmNwordWrap, True, NULL);
        // Asking for help inside the help window shows panel 50, which replaces the current text.
        XtAddCallback(help_text, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(50));
    } else {
        XmTextSetString(help_text, const_cast<char*>(""));
    }
    const char* missing = "The message catalog is not available.";
    std::string text = catalog_text(35, n, missing);
    // The default text doubles as a marker: getting it back means the catalogue had no such panel,
    // and a plainer sentence is shown instead.
    if (text == missing) text = "The help panel is not available.";
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) b = 0;
    // The first line of the panel, without leading blanks, goes into the window title. If there is
    // no newline, the length becomes very large and substr takes the rest of the text.
    const std::string first = text.substr(b, text.find('\n', b) - b);
    const std::string title = format_text("%s %s: %s", "xqwrt", catalog_text(34, 104, "Help"), first.c_str());
    XtVaSetValues(help_shell, XmNtitle, title.c_str(), NULL);
    XmTextSetString(help_text, const_cast<char*>(text.c_str()));
    XmTextShowPosition(help_text, 0);
    XtPopup(help_shell, XtGrabNone);
}

// Judges just the inserted piece, not the whole field. "tkDgto" takes digits, and with closure 1
// also a sign if it is the first character and goes in at position 0: "-5" at the start passes,
// "-" typed after a digit does not. Any other filter name gets the ASCII test.
bool filter_admits(const char* filter, const char* text, int position, intptr_t closure) {
    const size_t n = std::strlen(text);
    if (std::strcmp(filter, "tkDgto") == 0) {
        for (size_t i = 0; i < n; ++i) {
            const char c = text[i];
            if (std::isdigit(static_cast<unsigned char>(c))) continue;
            if (closure == 1 && i == 0 && position == 0 && (c == '-' || c == '+')) continue;
            return false;
        }
        return true;
    }
    // tkAscio: ASCII only.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(text[i]) > 127) return false;
    return true;
}

namespace {
void verify_with(const char* filter, XtPointer closure, XtPointer call) {
    auto* cbs = static_cast<XmTextVerifyCallbackStruct*>(call);
    // Deletions arrive with no text and must pass, or the user could not erase anything.
    if (!cbs || !cbs->text || !cbs->text->ptr || cbs->text->length <= 0) return;
    // The inserted text is copied by its length, as the callback gives a length and the filter
    // needs a terminated string.
    const std::string inserted(cbs->text->ptr, static_cast<size_t>(cbs->text->length));
    if (!filter_admits(filter, inserted.c_str(), static_cast<int>(cbs->startPos),
                       reinterpret_cast<intptr_t>(closure)))
        cbs->doit = False;
}
}  // namespace

void tkDgto(Widget, XtPointer closure, XtPointer call) { verify_with("tkDgto", closure, call); }
void tkAscio(Widget, XtPointer closure, XtPointer call) { verify_with("tkAscio", closure, call); }

// ---- sort windows ----
namespace {

struct SortToggle {
    const char* name;
    int number;
};
// The numbers are the sort keys handed to the sort functions, and the order here is the order on
// the screen. The entry count is passed separately in tkCreate_JobSort_Window, so adding a line
// means changing the 10 there, and for the host table the 11.
const SortToggle kJobToggles[] = {{"by_Machine", 4}, {"by_Name", 0},  {"by_Submission_Time", 1}, {"by_State", 8},
                                  {"by_Priority", 5}, {"by_Class", 3}, {"by_Group", 17},          {"by_Run_Mach", 13},
                                  {"by_Dispatch", 18}, {"NoSort", 16}};
const SortToggle kHostToggles[] = {{"by_Name", 0},   {"by_Schedd", 15}, {"by_Queue", 14}, {"by_Active", 7},
                                   {"by_Startd", 8}, {"by_Run", 6},     {"by_LdAvg", 9},  {"by_Idle", 10},
                                   {"by_Arch", 11},  {"by_OpSys", 12},  {"NoSort", 16}};

void sort_toggled(Widget w, XtPointer closure, XtPointer call) {
    auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
    // In a radio box the toggle being switched off reports as well. Ignoring it gives one sort for
    // each choice.
    if (!cbs || !cbs->set) return;
    const intptr_t c = reinterpret_cast<intptr_t>(closure);
    // Undoes the packing in sort_window: the low byte is the sort key, the rest is the box. A
    // closure of 784 is 3 * 256 + 16, so box 3 and key 16, which calls HostSort2(16).
    const int number = static_cast<int>(c & 0xff);
    const int box = static_cast<int>(c >> 8);
    (void)w;
    switch (box) {
        case 0: JobSort(number); break;
        case 1: JobSort2(number); break;
        case 2: HostSort(number); break;
        default: HostSort2(number); break;
    }
}

// Builds a window with a primary and a secondary radio box side by side from the same toggles. The
// base separates the two windows' boxes: 0 and 1 for jobs, 2 and 3 for hosts. The start values
// only mark the toggles and do not sort.
Widget sort_window(const char* name, const char* boxes[2], const SortToggle* toggles, int count, int start[2],
                   int base, int help) {
    // The unmap response hides the window when the window manager closes it, so the stored shell
    // pointer stays good for the next opening.
    Widget shell = XtVaCreatePopupShell(name, xmDialogShellWidgetClass, toplevel, XmNdeleteResponse, XmUNMAP, NULL);
    Widget form = tkCreate_Custom_Dialogue(
        shell, name, {{"Close", close_shell_cb, shell}, {"Help", help_cb, reinterpret_cast<XtPointer>(static_cast<intptr_t>(help))}},
        false);
    Widget prev = nullptr;
    for (int b = 0; b < 2; ++b) {
        Widget label = XtVaCreateManagedWidget(b == 0 ? "Primary" : "Secondary", xmLabelWidgetClass, form,
                                               XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                               prev ? XmATTACH_WIDGET : XmATTACH_FORM, XmNleftWidget, prev, NULL);
        Widget box = XmCreateRadioBox(form, const_cast<char*>(boxes[b]), nullptr, 0);
        XtVaSetValues(box, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment,
                      prev ? XmATTACH_WIDGET : XmATTACH_FORM, XmNleftWidget, prev, XmNbottomAttachment, XmATTACH_FORM,
                      NULL);
        for (int i = 0; i < count; ++i) {
            Widget t = XtVaCreateManagedWidget(toggles[i].name, xmToggleButtonWidgetClass, box, NULL);
            // The state is set without notification and before the callback is added, so opening
            // the window does not start a sort.
            if (toggles[i].number == start[b]) XmToggleButtonSetState(t, True, False);
            XtAddCallback(t, XmNvalueChangedCallback, sort_toggled,
                          reinterpret_cast<XtPointer>(static_cast<intptr_t>(((base + b) << 8) | toggles[i].number)));
        }
        XtManageChild(box);
        prev = box;
    }
    XtManageChild(form);
    return shell;
}

Widget job_sort_shell = nullptr, host_sort_shell = nullptr;

}  // namespace

void tkCreate_JobSort_Window() {
    if (!job_sort_shell) {
        const char* boxes[2] = {"JobSortPrimary", "JobSortSecondary"};
        // The current keys are read just once, when the window is built. Later openings show the
        // toggles as the user left them.
        int start[2] = {app_data.job_sort, app_data.job_sort_2nd};
        job_sort_shell = sort_window("jobsort", boxes, kJobToggles, 10, start, 0, 242);
    }
    XtPopup(job_sort_shell, XtGrabNone);
}

void tkCreate_HostSort_Window() {
    if (!host_sort_shell) {
        const char* boxes[2] = {"HostSortPrimary", "HostSortSecondary"};
        int start[2] = {app_data.machine_sort, app_data.machine_sort_2nd};
        host_sort_shell = sort_window("hostsort", boxes, kHostToggles, 11, start, 2, 243);
    }
    XtPopup(host_sort_shell, XtGrabNone);
}
