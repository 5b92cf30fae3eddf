// The monitor with a driver attached: the real start-up and event loop of
// xqwrt, and, on standard input, one request per line from the test; each
// answer is written to standard output as lines that begin with "=> " and
// end with the line "=> .".  Widgets are named as for XtNameToWidget from
// the top-level shell ("*job_status*list") or, with a leading "@name/", from
// the monitor's own shell of that name ("@details/*text").
//
//   items W             the items of list W, one per line
//   selected W          the selected positions (from 1) of list W
//   text W              the text of text widget W
//   label W             the label of W
//   sensitive W         1 or 0
//   exists W            1 or 0
//   tree W              the widget names under W, indented by depth
//   select W N...       selects items N... (from 1) of list W
//   activate W          calls W's activate callbacks (a button)
//   toggle W            sets toggle W and calls its callbacks
//   settext W TEXT      puts TEXT into text field W
//   prompt NAME TEXT    enters TEXT in the prompt dialog NAME and presses OK
//                       (NAME as "@shell/*name" for a dialog over another shell)
//   answer NAME yes|no  presses Yes (OK) or No (Cancel) of dialog NAME
//   mapped              the names of the monitor's windows that are mapped
//                       (the top-level ones, as the X server has them), sorted
//   press W ok|cancel|help  presses that button of dialog W (a message or
//                       selection box)
//   title W             the title of W's shell
//   viewable W          1 when W's window is mapped and can be seen, else 0
//   idle                answers once no command of the monitor is running
//                       (in every widget path, "%20" stands for a blank)
//   shot W FILE         writes the window of W as a PNG file
//   quit                ends the monitor
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include <X11/Xutil.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Monitor.h"

namespace {

std::string pending;

void reply(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) std::printf("=> %s\n", l.c_str());
    std::printf("=> .\n");
    std::fflush(stdout);
}
void reply1(const std::string& l) { reply({l}); }

Widget find(const std::string& raw) {
    // "%20" stands for a blank in a widget's name ("Node 1").
    std::string path = raw;
    for (size_t at; (at = path.find("%20")) != std::string::npos;) path.replace(at, 3, " ");
    if (!path.empty() && path[0] == '@') {
        const size_t slash = path.find('/');
        const std::string shell = path.substr(1, slash - 1);
        const std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
        const std::vector<Widget>& shells = tkShells();
        for (size_t i = shells.size(); i-- > 0;)
            if (shell == XtName(shells[i]))
                return rest.empty() ? shells[i] : XtNameToWidget(shells[i], rest.c_str());
        return nullptr;
    }
    if (path == "toplevel") return toplevel;
    return XtNameToWidget(toplevel, path.c_str());
}

std::string xmtext(XmString s) {
    char* t = static_cast<char*>(XmStringUnparse(s, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string out = t ? t : "";
    XtFree(t);
    return out;
}

void tree(Widget w, int depth, std::vector<std::string>& out) {
    out.push_back(std::string(static_cast<size_t>(depth) * 2, ' ') + XtName(w));
    if (XtIsComposite(w)) {
        WidgetList kids = nullptr;
        Cardinal n = 0;
        XtVaGetValues(w, XmNchildren, &kids, XmNnumChildren, &n, NULL);
        for (Cardinal i = 0; i < n; ++i) tree(kids[i], depth + 1, out);
    }
    for (Cardinal i = 0; i < w->core.num_popups; ++i) tree(w->core.popup_list[i], depth + 1, out);
}

bool write_png(Widget w, const std::string& file, std::string& why) {
    Display* d = XtDisplay(w);
    Window win = XtWindow(w);
    if (!win) {
        why = "not realized";
        return false;
    }
    XWindowAttributes at;
    XGetWindowAttributes(d, win, &at);
    if (at.map_state != IsViewable) {
        why = "not mapped";
        return false;
    }
    // Only the part on the screen can be read.
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, win, at.root, 0, 0, &x, &y, &child);
    const int sw = WidthOfScreen(at.screen), sh = HeightOfScreen(at.screen);
    if (x + at.width > sw) at.width = sw - x;
    if (y + at.height > sh) at.height = sh - y;
    if (x < 0 || y < 0 || at.width <= 0 || at.height <= 0) {
        why = "off the screen";
        return false;
    }
    XImage* img = XGetImage(d, win, 0, 0, static_cast<unsigned>(at.width), static_cast<unsigned>(at.height), AllPlanes,
                            ZPixmap);
    if (!img) {
        why = "no image";
        return false;
    }
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) {
        XDestroyImage(img);
        why = "cannot open " + file;
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        XDestroyImage(img);
        why = "png error";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(at.width), static_cast<png_uint_32>(at.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<unsigned char> row(static_cast<size_t>(at.width) * 3);
    for (int y = 0; y < at.height; ++y) {
        for (int x = 0; x < at.width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            row[static_cast<size_t>(x) * 3] = static_cast<unsigned char>((p & img->red_mask) >> 16);
            row[static_cast<size_t>(x) * 3 + 1] = static_cast<unsigned char>((p & img->green_mask) >> 8);
            row[static_cast<size_t>(x) * 3 + 2] = static_cast<unsigned char>(p & img->blue_mask);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    XDestroyImage(img);
    return true;
}

void idle_check(XtPointer, XtIntervalId*) {
    if (tkRunning() == 0 && !job_refresh_running() && !host_refresh_running()) {
        reply1("idle");
        return;
    }
    XtAppAddTimeOut(AppContext, 20, idle_check, nullptr);
}

void request(const std::string& line) {
    std::istringstream in(line);
    std::string verb, path;
    in >> verb >> path;
    if (verb == "quit") std::exit(0);
    if (verb == "idle") {
        idle_check(nullptr, nullptr);
        return;
    }
    if (verb == "mapped") {
        // Everything the monitor asked for is done at the server first.
        Display* d = XtDisplay(toplevel);
        XSync(d, False);
        while (XtAppPending(AppContext) & XtIMXEvent) XtAppProcessEvent(AppContext, XtIMXEvent);
        XSync(d, False);
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        std::vector<std::string> names;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                Widget w = XtWindowToWidget(d, kids[i]);
                XWindowAttributes at;
                if (w && XGetWindowAttributes(d, kids[i], &at) && at.map_state == IsViewable) names.push_back(XtName(w));
            }
            if (kids) XFree(kids);
        }
        std::sort(names.begin(), names.end());
        return reply(names);
    }
    if (verb == "prompt" || verb == "answer") {
        // A dialog of the monitor's own shells is named from that shell.
        Widget d = path[0] == '@' ? find(path) : find("*" + path);
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (!d || !XtIsManaged(d)) return reply1("no dialog " + path);
        XmPushButtonCallbackStruct pressed;
        std::memset(&pressed, 0, sizeof pressed);
        pressed.reason = XmCR_ACTIVATE;
        if (verb == "prompt") {
            XmTextFieldSetString(XmSelectionBoxGetChild(d, XmDIALOG_TEXT), const_cast<char*>(rest.c_str()));
            XtCallCallbacks(XmSelectionBoxGetChild(d, XmDIALOG_OK_BUTTON), XmNactivateCallback, &pressed);
        } else {
            const bool yes = rest == "yes";
            XtCallCallbacks(XmMessageBoxGetChild(d, yes ? XmDIALOG_OK_BUTTON : XmDIALOG_CANCEL_BUTTON),
                            XmNactivateCallback, &pressed);
        }
        return reply1("ok");
    }
    Widget w = find(path);
    if (verb == "exists") return reply1(w ? "1" : "0");
    if (!w) return reply1("no widget " + path);
    if (verb == "items") {
        XmStringTable items = nullptr;
        int n = 0;
        XtVaGetValues(w, XmNitems, &items, XmNitemCount, &n, NULL);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(xmtext(items[i]));
        return reply(out);
    }
    if (verb == "selected") {
        int* pos = nullptr;
        int n = 0;
        std::vector<std::string> out;
        if (XmListGetSelectedPos(w, &pos, &n)) {
            for (int i = 0; i < n; ++i) out.push_back(std::to_string(pos[i]));
            XtFree(reinterpret_cast<char*>(pos));
        }
        return reply(out);
    }
    if (verb == "text") {
        std::vector<std::string> out;
        std::string all;
        if (XmIsTextField(w)) {
            char* v = XmTextFieldGetString(w);
            all = v ? v : "";
            XtFree(v);
        } else {
            all = tkGetText(w);
        }
        std::istringstream t(all);
        std::string l;
        while (std::getline(t, l)) out.push_back(l);
        return reply(out);
    }
    if (verb == "label") {
        XmString s = nullptr;
        XtVaGetValues(w, XmNlabelString, &s, NULL);
        const std::string t = s ? xmtext(s) : "";
        if (s) XmStringFree(s);
        return reply1(t);
    }
    if (verb == "sensitive") return reply1(XtIsSensitive(w) ? "1" : "0");
    if (verb == "viewable") {
        XSync(XtDisplay(w), False);
        XWindowAttributes at;
        const bool seen = XtIsRealized(w) && XGetWindowAttributes(XtDisplay(w), XtWindow(w), &at) &&
                          at.map_state == IsViewable;
        return reply1(seen ? "1" : "0");
    }
    if (verb == "title") {
        Widget shell = w;
        while (shell && !XtIsShell(shell)) shell = XtParent(shell);
        char* t = nullptr;
        if (shell) XtVaGetValues(shell, XmNtitle, &t, NULL);
        return reply1(t ? t : "");
    }
    if (verb == "press") {
        std::string which;
        in >> which;
        const unsigned char child = which == "ok" ? XmDIALOG_OK_BUTTON
                                    : which == "cancel" ? XmDIALOG_CANCEL_BUTTON
                                                        : XmDIALOG_HELP_BUTTON;
        Widget b = XmIsMessageBox(w) ? XmMessageBoxGetChild(w, child)
                   : XmIsSelectionBox(w) ? XmSelectionBoxGetChild(w, child)
                                         : nullptr;
        if (!b || !XtIsManaged(b)) return reply1("no button " + which);
        XmPushButtonCallbackStruct cbs;
        std::memset(&cbs, 0, sizeof cbs);
        cbs.reason = XmCR_ACTIVATE;
        // The Help button's own handler wants the key or button event;
        // the box's help callbacks are what it calls.
        if (which == "help") {
            XmAnyCallbackStruct help;
            std::memset(&help, 0, sizeof help);
            help.reason = XmCR_HELP;
            XtCallCallbacks(w, XmNhelpCallback, &help);
        } else {
            XtCallCallbacks(b, XmNactivateCallback, &cbs);
        }
        return reply1("ok");
    }
    if (verb == "tree") {
        std::vector<std::string> out;
        tree(w, 0, out);
        return reply(out);
    }
    if (verb == "select") {
        std::vector<int> pos;
        int p;
        while (in >> p) pos.push_back(p);
        tkListSelectPositions(w, pos);
        return reply1("ok");
    }
    if (verb == "activate") {
        XmPushButtonCallbackStruct cbs;
        std::memset(&cbs, 0, sizeof cbs);
        cbs.reason = XmCR_ACTIVATE;
        XtCallCallbacks(w, XmNactivateCallback, &cbs);
        return reply1("ok");
    }
    if (verb == "settext") {
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (XmIsTextField(w)) XmTextFieldSetString(w, const_cast<char*>(rest.c_str()));
        else XmTextSetString(w, const_cast<char*>(rest.c_str()));
        return reply1("ok");
    }
    if (verb == "toggle") {
        XmToggleButtonSetState(w, True, True);
        return reply1("ok");
    }
    if (verb == "shot") {
        std::string file;
        in >> file;
        // Draw everything pending first.
        XSync(XtDisplay(w), False);
        while (XtAppPending(AppContext) & XtIMXEvent) XtAppProcessEvent(AppContext, XtIMXEvent);
        XmUpdateDisplay(w);
        XSync(XtDisplay(w), False);
        std::string why;
        return reply1(write_png(w, file, why) ? "ok" : "failed: " + why);
    }
    reply1("unknown request " + verb);
}

void stdin_ready(XtPointer, int* fd, XtInputId* id) {
    char buf[4096];
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n <= 0) {
        XtRemoveInput(*id);
        std::exit(0);
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        request(line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    startup(argc, argv, false);
    XtAppAddInput(AppContext, 0, reinterpret_cast<XtPointer>(XtInputReadMask), stdin_ready, nullptr);
    XtAppMainLoop(AppContext);
    return 0;
}
