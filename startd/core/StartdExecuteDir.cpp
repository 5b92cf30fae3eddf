// The execute directory's start-up sorting (what no step found again needs
// is removed, as its owner) and the merge of a starter's log into the
// node's starter log once the starter has ended.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/EffectiveId.h"
#include "core/Startd.h"
#include "steps/StepFiles.h"
#include "config/Keywords.h"
#include "log/Debug.h"

namespace {

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    // Depth first and without following links: a link is removed, never
    // what it names.
    return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

uid_t owner_of(const char* path, bool& known) {
    struct stat st;
    known = ::lstat(path, &st) == 0;
    return known ? st.st_uid : ::geteuid();
}

std::mutex& starter_log_lock() {
    static std::mutex m;
    return m;
}

// Appends one starter's log to the node's starter log, which is kept below
// its size limit (most, 0 for none): a log the addition would take past it
// becomes <log>.old first, and of an addition larger than the limit only
// its last part is kept.
void merge_into(const char* file, const char* merged, int64_t most) {
    const int in = ::open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return;
    struct stat from;
    if (::fstat(in, &from) != 0 || !S_ISREG(from.st_mode)) {
        ::close(in);
        return;
    }
    int64_t skip = 0;
    if (most > 0 && from.st_size > most) skip = from.st_size - most;
    struct stat to;
    if (most > 0 && ::stat(merged, &to) == 0 && to.st_size > 0 && to.st_size + (from.st_size - skip) > most) {
        const std::string old = std::string(merged) + ".old";
        if (std::rename(merged, old.c_str()) != 0)
            dprintfx(D_ALWAYS, "Cannot rotate the starter log %s, errno = %d.\n", merged, errno);
    }
    const int out = ::open(merged, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) {
        dprintfx(D_ALWAYS, "Cannot open the starter log %s, errno = %d.\n", merged, errno);
        ::close(in);
        return;
    }
    if (skip > 0 && ::lseek(in, static_cast<off_t>(skip), SEEK_SET) < 0) skip = 0;
    char buf[8192];
    ssize_t n;
    int64_t left = most > 0 ? most : INT64_MAX;
    while (left > 0 && (n = ::read(in, buf, sizeof buf)) > 0) {
        if (n > left) n = static_cast<ssize_t>(left);
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w <= 0) break;
            done += w;
        }
        if (done < n) break;
        left -= n;
    }
    ::close(out);
    ::close(in);
}

}  // namespace

void Startd::cleanup_dir(const char* path, unsigned uid) {
    dprintfx(D_ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", path);
    uid_t as = uid;
    if (uid == static_cast<unsigned>(-1)) {
        bool known = false;
        as = owner_of(path, known);
        if (!known) {
            dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n", path,
                     errno);
            return;
        }
    }
    EffectiveId owner(as);
    if (::nftw(path, &remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", path);
}

void Startd::cleanup_file(const char* path, unsigned uid) {
    const char* slash = std::strrchr(path, '/');
    if (std::strcmp(slash ? slash + 1 : path, "core") == 0) return;
    dprintfx(D_ALWAYS, "Cleanup: erasing %s\n", path);
    uid_t as = uid;
    if (uid == static_cast<unsigned>(-1)) {
        bool known = false;
        as = owner_of(path, known);
        if (!known)
            dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n", path,
                     errno);
    }
    EffectiveId owner(as);
    if (::unlink(path) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "Cannot remove the stale file %s, errno = %d.\n", path, errno);
}

void Startd::remove_stale_entries() {
    DIR* dir = ::opendir(executeDir_.chars());
    if (!dir) {
        dprintfx(D_ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", executeDir_.chars(), errno);
        exit(1);
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    const std::string exec = executeDir_.chars();
    auto has_status = [&](const std::string& id) {
        struct stat st;
        return !id.empty() && ::lstat((exec + "/job_status." + id).c_str(), &st) == 0;
    };
    for (const std::string& name : names) {
        const std::string path = exec + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        const bool is_dir = S_ISDIR(st.st_mode);
        // A step file's scratch copy holds no current version.
        if (!is_dir && is_scratch_name(name)) {
            cleanup_file(path.c_str(), st.st_uid);
            continue;
        }
        // A step that was running is rebuilt from its status file later.
        if (name.compare(0, 10, "job_status") == 0) continue;
        if (!is_dir && name.compare(0, 9, "job_usage") == 0) {
            if (!has_status(name.size() > 10 ? name.substr(10) : std::string())) cleanup_file(path.c_str(), st.st_uid);
        } else if (!is_dir) {
            // The starter's own log of a step found again stays with it.
            if (name.compare(0, 11, "StarterLog.") == 0 && has_status(name.substr(11))) continue;
            cleanup_file(path.c_str(), st.st_uid);
        } else if (name != "terminated" && !has_status(name)) {
            cleanup_dir(path.c_str(), st.st_uid);
        }
    }
}

void Startd::clean_starter_pid(const string& file, int tries) {
    QwCluster* c = cluster();
    const string merged = c ? c->starter_log_file() : string();
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        struct stat st;
        if (::stat(file.chars(), &st) != 0) {
            dprintfx(D_STARTD, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n", file.chars(),
                     merged.chars(), attempt);
            continue;
        }
        if (merged.empty()) return;
        dprintfx(D_STARTD, "Initiating merge of starter log %s with %s.\n", file.chars(), merged.chars());
        std::lock_guard<std::mutex> lk(starter_log_lock());
        merge_into(file.chars(), merged.chars(), c ? c->max_starter_log : 0);
        // Merged once: a log moved aside goes; the step's own log stays
        // beside the step until the step's next starter starts it afresh.
        const std::size_t len = std::strlen(file.chars());
        if (len > 4 && std::strcmp(file.chars() + len - 4, ".old") == 0 && ::unlink(file.chars()) != 0 &&
            errno != ENOENT)
            dprintfx(D_ALWAYS, "Cannot remove the starter log %s, errno = %d.\n", file.chars(), errno);
        return;
    }
}

void Startd::clean_starter_log(const string& stepId) {
    if (stepId.empty() || std::strchr(stepId.chars(), '/')) return;
    const string log = executeDir_ + "/StarterLog." + stepId;
    clean_starter_pid(log + ".old", 1);
    clean_starter_pid(log, 10);
}
