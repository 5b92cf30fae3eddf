// The main window's own actions: refreshing both lists, the automatic
// refresh timers, message logging and snapshots, the debug menu's hosts,
// quitting, restarting in debug mode and the reservations window.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Monitor.h"

// Keeps two independent repeating timers, one for the job list and one for the host list, and
// handles the menu callbacks around them. A callback opens a prompt, and the prompt hands its text
// to a setter such as set_job_refresh or message_logger, which changes the shared state. The
// start-up functions go through the same setters, so a configured value and a typed one follow one
// path. The log file and its name live in message_area, while the default file names and debug
// hosts stay here as initial text for the next prompt.
std::string Query_Host, Remove_Host, Hold_Host, Override_Host;
int Job_Refresh_Timeout = 0, Host_Refresh_Timeout = 0;

namespace {

XtIntervalId job_timer = 0, host_timer = 0;
// These flags, not the ids, tell whether a time-out is pending. XtRemoveTimeOut is called only
// while the flag is true, so an id that has already fired is not removed.
bool job_armed = false, host_armed = false;
std::string Default_Log_File, Default_Snapshot_File;

void job_timeout(XtPointer, XtIntervalId*);
void host_timeout(XtPointer, XtIntervalId*);

void job_timeout(XtPointer, XtIntervalId*) {
    // An Xt time-out fires once, so its id is spent on entry and the flag drops until the next one
    // is added.
    job_armed = false;
    JobRefresh();
    // Xt counts in milliseconds, so 60 seconds become 60000. Adding the time-out after the refresh
    // makes the gap run from the end of one refresh to the start of the next.
    job_timer = XtAppAddTimeOut(AppContext, static_cast<unsigned long>(Job_Refresh_Timeout) * 1000, job_timeout, nullptr);
    job_armed = true;
}

void host_timeout(XtPointer, XtIntervalId*) {
    host_armed = false;
    HostRefresh();
    host_timer =
        XtAppAddTimeOut(AppContext, static_cast<unsigned long>(Host_Refresh_Timeout) * 1000, host_timeout, nullptr);
    host_armed = true;
}

// Null, negative or non-numeric text gives 0. Values from 1 to 59 are raised to 60 unless
// D_GUI_DEBUG is on: "30" gives 60 normally and 30 when debugging, while "90" stays 90.
int refresh_seconds(const char* text) {
    int seconds = text ? std::atoi(text) : 0;
    if (seconds < 0) seconds = 0;
    if (seconds >= 1 && seconds <= 59 && !(DebugFlags[0] & D_GUI_DEBUG)) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 5,
                      "Automatic refresh is set to the minimum timeout value, 60 seconds.\n");
        seconds = 60;
    }
    return seconds;
}

// An absolute path is returned as it is and any other name is placed under Startup_Dir, so
// "run.log" with "/home/a" gives "/home/a/run.log".
std::string under_startup(const char* file) {
    if (file && file[0] == '/') return file;
    return format_text("%s/%s", Startup_Dir.c_str(), file ? file : "");
}

void set_host_named(std::string& host, const char* text) { host = text ? text : ""; }

}  // namespace

void MainRefresh(Widget, XtPointer, XtPointer) {
    JobRefresh();
    HostRefresh();
}

void set_job_refresh(const char* text, XtPointer) {
    // The pending timer goes first, whatever the new value is, so that two job timers cannot run
    // side by side.
    if (job_armed) XtRemoveTimeOut(job_timer);
    job_armed = false;
    // The typed number is tested before refresh_seconds can raise it. Text such as "0", "-5" or
    // "abc" therefore stops the automatic refresh.
    const int seconds = text ? std::atoi(text) : 0;
    if (seconds <= 0) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 4, "Cancelling Automatic Job Status Refresh\n");
        Job_Refresh_Timeout = 0;
        return;
    }
    Job_Refresh_Timeout = refresh_seconds(text);
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 6, "Setting Job Status timeout to %d seconds\n", Job_Refresh_Timeout);
    job_timer = XtAppAddTimeOut(AppContext, static_cast<unsigned long>(Job_Refresh_Timeout) * 1000, job_timeout, nullptr);
    job_armed = true;
}

// Works like set_job_refresh with the host timer's own id, flag and interval, so either list can
// be refreshed automatically without the other.
void set_host_refresh(const char* text, XtPointer) {
    if (host_armed) XtRemoveTimeOut(host_timer);
    host_armed = false;
    const int seconds = text ? std::atoi(text) : 0;
    if (seconds <= 0) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 7, "Cancelling Automatic Host Status Refresh\n");
        Host_Refresh_Timeout = 0;
        return;
    }
    Host_Refresh_Timeout = refresh_seconds(text);
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 8, "Setting Host Status timeout to %d seconds\n", Host_Refresh_Timeout);
    // Repeated each time a positive host interval is set, since it sits on the path that arms the
    // timer.
    if (config_info.dce_enabled && !Is_Vultan_Administrator)
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 278,
                      "DCE principal %1$s is not a member of DCE group %2$s. Administrative options will be disabled.\n",
                      this_user.dce_principal.c_str(), config_info.dce_admin_group.c_str());
    host_timer =
        XtAppAddTimeOut(AppContext, static_cast<unsigned long>(Host_Refresh_Timeout) * 1000, host_timeout, nullptr);
    host_armed = true;
}

void MainAutoJob(Widget, XtPointer, XtPointer) {
    const std::string now = std::to_string(Job_Refresh_Timeout);
    tkPrompt(toplevel, 65, now.c_str(), set_job_refresh, tkDgto, nullptr,
             catalog_text(34, 41, "Set Auto Refresh: Jobs"), 83);
}

void MainAutoHost(Widget, XtPointer, XtPointer) {
    const std::string now = std::to_string(Host_Refresh_Timeout);
    tkPrompt(toplevel, 66, now.c_str(), set_host_refresh, tkDgto, nullptr,
             catalog_text(34, 42, "Set Auto Refresh: Machines"), 84);
}

// A value of zero or less skips the setter altogether, so start-up without an interval prints no
// cancelling message.
void Main_Init_Refresh_Times(int job_seconds, int machine_seconds) {
    if (job_seconds > 0) set_job_refresh(std::to_string(job_seconds).c_str());
    if (machine_seconds > 0) set_host_refresh(std::to_string(machine_seconds).c_str());
}

void message_logger(const char* file, XtPointer) {
    // Any earlier log is closed and forgotten before the new name is tried, so a failed open
    // leaves logging off instead of continuing in the old file.
    if (message_area.log) std::fclose(message_area.log);
    message_area.log = nullptr;
    message_area.logging = false;
    message_area.log_name = under_startup(file);
    // The full path is remembered before the open, so after a failure the next prompt offers the
    // same name for correction.
    Default_Log_File = message_area.log_name;
    // Mode "a+" appends, which keeps what an existing file already holds.
    message_area.log = std::fopen(message_area.log_name.c_str(), "a+");
    if (!message_area.log) {
        // errno is copied at once because later library calls may overwrite it.
        const int e = errno;
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$ld\n", "xqwrt",
                      message_area.log_name.c_str(), static_cast<long>(e));
        return;
    }
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 9, "Logging started to %s\n", message_area.log_name.c_str());
    message_area.logging = true;
}

void MainMessageLogging(Widget, XtPointer, XtPointer) {
    if (message_area.logging) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 124, "2539-008 Logging has already been started to file %s.\n",
                      message_area.log_name.c_str());
        return;
    }
    // log_name is still filled after a failed open and wins here. MainMessageNoLogging clears it,
    // and then Default_Log_File brings the last name back.
    const std::string initial = message_area.log_name.empty() ? Default_Log_File : message_area.log_name;
    tkFsbPrompt(toplevel, 67, initial.c_str(), message_logger, nullptr, nullptr,
                catalog_text(34, 43, "Start Logging to File"), 107);
}

void MainMessageNoLogging(Widget, XtPointer, XtPointer) {
    // The message needs log_name, so it is issued before the name is cleared.
    if (message_area.log_name.empty())
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 10, "Message logging has stopped.\n");
    else
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 11, "Message logging to %s has stopped.\n", message_area.log_name.c_str());
    if (message_area.log) std::fclose(message_area.log);
    message_area.log = nullptr;
    message_area.log_name.clear();
    message_area.logging = false;
}

void Main_Init_Log(const char* logfile, const char* snapfile, bool logging) {
    Default_Log_File = logfile ? logfile : "";
    Default_Snapshot_File = snapfile ? snapfile : "";
    // message_logger replaces Default_Log_File by the full path, so a relative configured name
    // becomes absolute once logging is requested.
    if (logging) message_logger(Default_Log_File.c_str());
}

void snapshot_log(const char* file, XtPointer) {
    const std::string path = under_startup(file);
    // Mode "w+" truncates, so a snapshot replaces an older one of the same name.
    FILE* f = std::fopen(path.c_str(), "w+");
    if (!f) {
        const int e = errno;
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$d\n", "xqwrt",
                      path.c_str(), e);
        return;
    }
    // Kept as typed and only after a successful open, in contrast to the log name, which is stored
    // as a full path beforehand.
    Default_Snapshot_File = file ? file : "";
    const std::string text = message_area.text ? tkGetText(message_area.text) : std::string();
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size())
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 1, 11, "%1$s: 2512-016 Unable to write file %2$s\n", "xqwrt", path.c_str());
    // stdio may hold the data in its buffer until the close, so a full disk can show up here even
    // though fwrite reported every byte.
    if (std::fclose(f) != 0)
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 1, 11, "%1$s: 2512-016 Unable to write file %2$s\n", "xqwrt", path.c_str());
}

void MainMessageScreenSave(Widget, XtPointer, XtPointer) {
    tkFsbPrompt(toplevel, 72, Default_Snapshot_File.c_str(), snapshot_log, nullptr, nullptr,
                catalog_text(34, 44, "Create Snapshot of Messages"), 106);
}

void MainQuit(Widget, XtPointer, XtPointer) {
    tkQuestionDialogue(toplevel, "exit", catalog_text(34, 62, "Exit"), catalog_text(34, 3, "Exit xqwrt.  Are you sure?"),
                       [] { reallyquit(); });
}

void MainRestart(Widget, XtPointer, XtPointer) {
    const pid_t pid = fork();
    // The parent ends here, and the child goes on in a session of its own as the restarted
    // program.
    if (pid > 0) std::exit(0);
    setsid();
    // Descriptors above the standard three would survive the exec, among them the old X connection
    // and an open log file.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    execl("/bin/sh", "sh", "-c", "xqwrt -debug", static_cast<char*>(nullptr));
    // Reached only when the exec fails. _exit skips the exit handlers and stdio flushing copied
    // from the parent.
    _exit(1);
}

void MainReserv(Widget, XtPointer, XtPointer) {
    if (!java_loc[0]) {
        xqwrt_dprintf(D_ALWAYS, 0, "Cannot start Reservations window because java was not found.\n");
        return;
    }
    // The trailing ampersand lets the shell return without waiting for the window, so its status
    // does not tell whether Java came up. The last argument is 1 on a torus system and 0
    // otherwise.
    const std::string command = format_text(
        "export CLASSPATH=/opt/kvxqw/Qwrt/full/lib/qwres.jar:$CLASSPATH ; export JAVA_COMPILER=NONE ; %1$s "
        "qwres.QWRes %2$d 2>&1 >/dev/null &",
        shell_word(java_loc).c_str(), config_info.torus ? 1 : 0);
    if (std::system(command.c_str()) != 0) {
    }
    xqwrt_dprintf(D_ALWAYS, 0, "Starting Reservations Window.\n");
}

void MainDebugQueryHost(Widget, XtPointer, XtPointer) {
    tkPrompt(toplevel, 68, Query_Host.c_str(),
             [](const char* t, XtPointer) {
                 set_host_named(Query_Host, t);
                 // The job list is refreshed at once for this host, whereas the other three debug
                 // prompts only store their name.
                 JobRefresh();
             },
             nullptr, nullptr, nullptr, 0);
}
void MainDebugRemoveHost(Widget, XtPointer, XtPointer) {
    tkPrompt(toplevel, 69, Remove_Host.c_str(), [](const char* t, XtPointer) { set_host_named(Remove_Host, t); },
             nullptr, nullptr, nullptr, 0);
}
void MainDebugHoldHost(Widget, XtPointer, XtPointer) {
    tkPrompt(toplevel, 70, Hold_Host.c_str(), [](const char* t, XtPointer) { set_host_named(Hold_Host, t); }, nullptr,
             nullptr, nullptr, 0);
}
void MainDebugOverrideHost(Widget, XtPointer, XtPointer) {
    tkPrompt(toplevel, 71, Override_Host.c_str(), [](const char* t, XtPointer) { set_host_named(Override_Host, t); },
             nullptr, nullptr, nullptr, 0);
}
