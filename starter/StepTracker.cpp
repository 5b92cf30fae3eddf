#include "StepTracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <unordered_map>

namespace {

// The whole of a small file; empty when it cannot be read.
std::string read_small(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pids listed one a line in a cgroup's cgroup.procs.
std::vector<pid_t> cgroup_members(const std::string& dir) {
    std::vector<pid_t> out;
    const std::string text = read_small(dir + "/cgroup.procs");
    const char* p = text.c_str();
    while (*p) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p) break;
        if (v > 0) out.push_back(static_cast<pid_t>(v));
        p = end;
        while (*p == '\n' || *p == ' ') ++p;
    }
    return out;
}

// The relative path of this process's cgroup in the v2 hierarchy ("0::").
std::string own_cgroup(pid_t pid = 0) {
    const std::string text = read_small(pid ? "/proc/" + std::to_string(pid) + "/cgroup" : "/proc/self/cgroup");
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        if (line.compare(0, 3, "0::") == 0) return line.substr(3);
        at = nl + 1;
    }
    return std::string();
}

void reap_orphans() {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t pid, const char* proc) {
    std::unordered_multimap<pid_t, pid_t> children;
    if (DIR* d = ::opendir(proc)) {
        while (struct dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            const std::string path = std::string(proc) + "/" + e->d_name + "/stat";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // ended meanwhile
            char buf[1024];
            const ssize_t n = ::read(fd, buf, sizeof buf - 1);
            ::close(fd);
            if (n <= 0) continue;
            buf[n] = '\0';
            // The command name may hold blanks and parentheses.
            const char* after = std::strrchr(buf, ')');
            char state = 0;
            int ppid = 0;
            if (!after || std::sscanf(after + 1, " %c %d", &state, &ppid) != 2) continue;
            children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(std::atoi(buf)));
        }
        ::closedir(d);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> queue{pid};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        auto range = children.equal_range(queue[i]);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == pid) continue;
            queue.push_back(it->second);
            out.push_back(it->second);
        }
    }
    return out;
}

std::string StepTracker::cgroup_base() {
    const std::string rel = own_cgroup();
    if (rel.empty()) return std::string();
    std::string mount;
    const std::string mounts = read_small("/proc/self/mounts");
    std::size_t at = 0;
    while (at < mounts.size() && mount.empty()) {
        std::size_t nl = mounts.find('\n', at);
        if (nl == std::string::npos) nl = mounts.size();
        char dev[256], dir[1024], type[64];
        if (std::sscanf(mounts.substr(at, nl - at).c_str(), "%255s %1023s %63s", dev, dir, type) == 3 &&
            std::strcmp(type, "cgroup2") == 0)
            mount = dir;
        at = nl + 1;
    }
    if (mount.empty()) return std::string();
    std::string base = mount + (rel == "/" ? "" : rel);
    if (::access(base.c_str(), W_OK) != 0) return std::string();
    return base;
}

std::string StepTracker::cgroup_of(const std::string& base, pid_t pgid) {
    return base + "/qwrt_step." + std::to_string(pgid);
}

void StepTracker::join_in_child(const char* base, pid_t group) {
    if (!base || !*base) return;
    char path[1200];
    const int n = std::snprintf(path, sizeof path, "%s/qwrt_step.%d", base,
                                static_cast<int>(group > 0 ? group : ::getpid()));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path - 16) return;
    if (::mkdir(path, 0755) != 0) {
        // The group's number is this process's own, so a cgroup of that
        // name is one an earlier step left (its starter killed, say),
        // perhaps frozen: it is made afresh, and one that still holds
        // processes is not joined.
        if (errno != EEXIST || ::rmdir(path) != 0 || ::mkdir(path, 0755) != 0) return;
    }
    std::strcat(path, "/cgroup.procs");
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::write(fd, "0", 1) < 0) {
        // Not joined: the starter follows the program through /proc.
    }
    ::close(fd);
}

bool StepTracker::become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void StepTracker::follow(pid_t pgid, const std::string& base) {
    cgroup_.clear();
    joined_ = false;
    if (base.empty() || pgid <= 1) return;
    const std::string dir = cgroup_of(base, pgid);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    cgroup_ = dir;
    // The program joined it before it ran: its cgroup is the step's (the
    // name ends the cgroup's path).
    const std::string rel = own_cgroup(pgid);
    const std::string name = "/qwrt_step." + std::to_string(pgid);
    joined_ = rel.size() >= name.size() && rel.compare(rel.size() - name.size(), name.size(), name) == 0;
    // The members of a cgroup the program did not join are not the step's.
    if (!joined_) cgroup_.clear();
}

std::vector<pid_t> StepTracker::processes() const {
    // The cgroup's members and the descendants together: a program that
    // could not join its cgroup, or one that moved out of it, is still
    // found under the starter.
    std::set<pid_t> all;
    if (!cgroup_.empty())
        for (pid_t p : cgroup_members(cgroup_)) all.insert(p);
    // A program in its cgroup takes everything it starts along; the walk
    // of /proc is for one that is not (the cgroup then only adds).
    if (!joined_)
        for (pid_t p : descendants_of(::getpid())) all.insert(p);
    all.erase(::getpid());
    return std::vector<pid_t>(all.begin(), all.end());
}

int StepTracker::signal_all(int sig, pid_t skip) const {
    int n = 0;
    for (pid_t p : processes())
        if ((skip <= 0 || ::getpgid(p) != skip) && ::kill(p, sig) == 0) ++n;
    return n;
}

bool cgroup_frozen(const std::string& dir) {
    const std::string events = read_small(dir + "/cgroup.events");
    const std::size_t at = events.find("frozen ");
    return at != std::string::npos && (at == 0 || events[at - 1] == '\n') && at + 7 < events.size() &&
           events[at + 7] == '1';
}

bool StepTracker::freeze(bool on, int timeout_ms) {
    if (cgroup_.empty() || !joined_) return false;
    if (!on && !frozen_) return false;
    const std::string control = cgroup_ + "/cgroup.freeze";
    const int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, on ? "1" : "0", 1) == 1;
    ::close(fd);
    if (!written) return false;
    if (!on) {
        frozen_ = false;
        return true;
    }
    // The kernel freezes the members one by one; the cgroup says when all are.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cgroup_frozen(cgroup_)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            const int back = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
            if (back >= 0) {
                const ssize_t thawed = ::write(back, "0", 1);
                (void)thawed;
                ::close(back);
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    frozen_ = true;
    return true;
}

int StepTracker::end_all(int timeout_ms) {
    // Frozen processes could not die and be reaped.
    if (frozen_) freeze(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::set<pid_t> killed;
    for (;;) {
        reap_orphans();
        const std::vector<pid_t> left = processes();
        bool live = false;
        for (pid_t p : left) {
            // A zombie of another process goes once its parent is gone.
            const std::string stat = read_small("/proc/" + std::to_string(p) + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
            live = true;
            if (::kill(p, SIGKILL) == 0) killed.insert(p);
        }
        // Done once nothing lives and what was killed is gone too: a
        // process leaves its cgroup before it can be reaped.
        bool reaped = true;
        for (pid_t p : killed)
            if (::kill(p, 0) == 0) reaped = false;
        if ((!live && reaped) || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reap_orphans();
    if (!cgroup_.empty()) {
        // The cgroup is empty once its members were reaped.
        while (::rmdir(cgroup_.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < deadline) {
            reap_orphans();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        cgroup_.clear();
        joined_ = false;
    }
    return static_cast<int>(killed.size());
}
