#include "host/ProcessTracking.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/EffectiveId.h"
#include "log/Debug.h"

namespace {

const char* const kModule = "proctrk";

std::string module_file(const std::string& root, const char* name) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s/%s", root.c_str(), "processtracking", name);
    return path;
}

// One line of f without its end (any length); false at the end of the
// file or on an error.
bool read_line(std::FILE* f, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    return any;
}

// A whole decimal integer of 32 bits, with blanks around it.
bool parse_ints(const std::string& text, int* out, int count) {
    const char* p = text.c_str();
    for (int i = 0; i < count; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(p, &end, 10);
        if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
        out[i] = static_cast<int>(v);
        p = end;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    return *p == '\0';
}

}  // namespace

ProcessTracking::ProcessTracking(std::string proc_root) : root_(std::move(proc_root)) {}

std::string ProcessTracking::cmd_path() const { return module_file(root_, "pt_cmd"); }
std::string ProcessTracking::jobs_path() const { return module_file(root_, "pt_jobs"); }

int ProcessTracking::query_load(int& errno_out) {
    static const char* const who = "int Startd::process_tracking_query_load()";
    loaded_ = false;
    const std::string path = root_ + "/modules";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        errno_out = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open /proc/modules, errno=%d [%s]", who, errno_out,
                 std::strerror(errno_out));
        return -1;
    }
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, kModule, 7) == 0) {
            loaded_ = true;
            break;
        }
    }
    std::fclose(f);
    if (!loaded_) dprintfx(D_ALWAYS, "%s: Process tracking kernel module %s is not loaded\n", who, kModule);
    errno_out = 0;
    return 0;
}

int ProcessTracking::load(const std::string& module_path, int& rc_out, int& errno_out) {
    EffectiveId root(0);
    if (::access(module_path.c_str(), R_OK) != 0) {
        errno_out = errno;
        dprintfx(D_ALWAYS, "Unable to access process tracking kernel module %s, errno=%d [%s]\n",
                 module_path.c_str(), errno_out, std::strerror(errno_out));
        return 1;
    }
    // No shell: the path is one argument, whatever it holds.
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int i = 3; i < 1024; ++i) ::close(i);
        ::execl("/sbin/insmod", "/sbin/insmod", module_path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) status = -1;
    rc_out = status < 0 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    if (rc_out == 0) {
        dprintfx(D_ALWAYS, "Successfully loaded process tracking kernel module %s.\n", module_path.c_str());
        loaded_ = true;
        return 0;
    }
    dprintfx(D_ALWAYS, "Failed to load process tracking kernel module %s, rc=%i. Startd exiting!\n",
             module_path.c_str(), rc_out);
    return 2;
}

int ProcessTracking::send_cmd(const char* command, int retries, int& errno_out) {
    static const char* const who = "int Startd::send_process_tracking_cmd(const char*, int)";
    EffectiveId root(0);
    const std::string path = cmd_path();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        errno_out = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]", who, path.c_str(), errno_out,
                 std::strerror(errno_out));
        return -1;
    }
    const std::size_t len = std::strlen(command);
    ssize_t rc = 0;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        rc = ::write(fd, command, len);
        if (rc > 0) break;
    }
    if (rc <= 0) {
        errno_out = errno;
        dprintfx(D_ALWAYS, "%s: Process tracking command \"%s\" failed, rc = %d, errno=%d [%s]\n", who, command,
                 static_cast<int>(rc), errno_out, std::strerror(errno_out));
    }
    ::close(fd);
    return static_cast<int>(rc);
}

int ProcessTracking::version_check(int& errno_out) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%d,%d", 3, kVersion);
    return send_cmd(cmd, 0, errno_out) > 0 ? 0 : -1;
}

int ProcessTracking::register_startd(int pid, int& errno_out) {
    static const char* const who = "int Startd::process_tracking_register_startd()";
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%d,%d", 0, pid);
    if (send_cmd(cmd, 0, errno_out) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to register startd pid %d with process tracking module. Startd exiting!\n",
                 who, pid);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: Startd pid %d has been registered with process tracking module.\n", who, pid);
    return 0;
}

int ProcessTracking::register_job(int starter_pid) {
    static const char* const who = "int Startd::process_tracking_register_job(int)";
    dprintfx(D_STARTD, "%s: Registering job with starter pid = %d with process tracking.\n", who, starter_pid);
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%d,%d", 2, starter_pid);
    int err = 0;
    if (send_cmd(cmd, 0, err) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to register starter pid %d with process tracking module.\n", who,
                 starter_pid);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: Starter pid %d has been registered with process tracking module.\n", who, starter_pid);
    return 0;
}

int ProcessTracking::suspend_job(int starter_pid, int ignore_state) {
    static const char* const who = "int Startd::process_tracking_suspend_job(int, int)";
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%d,%d,%d", 4, starter_pid, ignore_state);
    int err = 0;
    if (send_cmd(cmd, 3, err) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to suspend job with starter pid %d ignore_state %d.\n", who, starter_pid,
                 ignore_state);
        return -1;
    }
    dprintfx(D_STARTD, "%s: Suspended job with starter pid %d and ignore_state %d.\n", who, starter_pid,
             ignore_state);
    return 0;
}

int ProcessTracking::resume_job(int starter_pid, int ignore_state) {
    static const char* const who = "int Startd::process_tracking_resume_job(int, int)";
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%d,%d,%d", 5, starter_pid, ignore_state);
    int err = 0;
    if (send_cmd(cmd, 3, err) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to resume job with starter pid %d ignore_state %d.\n", who, starter_pid,
                 ignore_state);
        return -1;
    }
    dprintfx(D_STARTD, "%s: Resumed job with starter pid %d and ignore_state %d.\n", who, starter_pid, ignore_state);
    return 0;
}

int ProcessTracking::set_state(int starter_pid, int state) {
    static const char* const who = "int Startd::process_tracking_set_state(int, int)";
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%d,%d,%d", 6, starter_pid, state);
    int err = 0;
    if (send_cmd(cmd, 0, err) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to change state to %08x for job with starter pid %d.\n", who, state,
                 starter_pid);
        return -1;
    }
    dprintfx(D_STARTD, "%s: State for job with starter pid %d was set to %08x.\n", who, starter_pid, state);
    return 0;
}

int ProcessTracking::read_starter_list(const std::function<void(int pid, int state)>& found) {
    static const char* const who = "int Startd::process_tracking_get_starter_list()";
    EffectiveId root(0);
    const std::string path = jobs_path();
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        const int err = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]", who, path.c_str(), err, std::strerror(err));
        return 0;
    }
    std::string line;
    int count = 0;
    if (!read_line(f, line)) {
        const int err = errno;
        dprintfx(D_ALWAYS, "%s: Failed to read starter count from %s, errno=%d [%s]", who, path.c_str(), err,
                 std::strerror(err));
        std::fclose(f);
        return 0;
    }
    if (!parse_ints(line, &count, 1) || count < 0) {
        dprintfx(D_ALWAYS, "%s: %s does not begin with a count of starters (\"%s\"); it is not read.\n", who,
                 path.c_str(), line.c_str());
        std::fclose(f);
        return 0;
    }
    // The count is only a bound of the loop: nothing is sized from it, and
    // the file's end ends the loop whatever it claimed.
    int read = 0;
    for (int i = 0; i < count; ++i) {
        errno = 0;
        if (!read_line(f, line)) {
            const int err = errno;
            dprintfx(D_ALWAYS, "%s: Failed to read job data from %s, errno=%d [%s]", who, path.c_str(), err,
                     std::strerror(err));
            break;
        }
        int v[2] = {0, 0};
        if (!parse_ints(line, v, 2) || v[0] <= 0) {
            dprintfx(D_ALWAYS, "%s: %s holds a malformed job line \"%s\"; it is skipped.\n", who, path.c_str(),
                     line.c_str());
            continue;
        }
        dprintfx(D_STARTD, "%s: process tracking reports starter with pid=%d,st=%08x\n", who, v[0], v[1]);
        ++read;
        found(v[0], v[1]);
    }
    std::fclose(f);
    return read;
}
