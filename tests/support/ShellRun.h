// A shell command line run to its end for a test: its output (standard
// output and standard error together) and its exit status, and the
// processes whose command line holds a text.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace qwtest {

struct ShellRun {
    int rc = -1;  // the exit status; -1 when the command did not exit
    std::string out;
};

inline ShellRun run_shell(const std::string& line) {
    ShellRun r;
    FILE* p = ::popen((line + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The text in single quotes for the shell.
inline std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The command line of a process, its words joined by blanks; empty when
// the process is gone.
inline std::string command_line_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// How many processes of this machine have text in their command line.
inline int processes_with(const std::string& text) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        if (command_line_of(e->d_name).find(text) != std::string::npos) ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace qwtest

namespace qwtest {

// The sanitizer reports in the files under dir (the daemons' standard
// error, say): the names of the files that hold one and their ends; empty
// when there is none.
inline std::string sanitizer_reports_under(const std::string& dir) {
    const ShellRun r = run_shell("grep -rlE '(Address|Thread|Leak|UndefinedBehavior)Sanitizer|runtime error:' " +
                                 shell_quoted(dir) + " | while read -r f; do echo \"== $f\"; tail -c 30000 \"$f\"; done");
    return r.out;
}

}  // namespace qwtest
