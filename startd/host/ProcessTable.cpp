/*
 * Takes a snapshot of processes in two stages and computes usage from it. A walk first parses stat
 * lines into records_, then fill_entries links one entry to each record, and the queries follow
 * the parent pids among the entries. num_procs_ counts the records and end_ the usable entries; a
 * walk sets both back before it reads. Entries point into records_, so pointers from one snapshot
 * must not be kept past the next walk. Usage structures are made on demand and stay on the entries
 * until freeNodes or a later refill.
 */
#include "host/ProcessTable.h"

#include "host/EffectiveId.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "log/Debug.h"

namespace {

// Splits ticks into whole seconds and microseconds: 250 ticks at 100 per second give 2 s and 50 *
// 10000 = 500000 us. Negative counts become zero. clk_tck must be above zero, which clockTicks
// ensures.
template <class T>
void tick_time(int64_t ticks, long clk_tck, T& tv) {
    if (ticks < 0) ticks = 0;
    const long us_per_tick = 1000000 / clk_tck;
    tv.tv_sec = static_cast<int32_t>(ticks / clk_tck);
    tv.tv_usec = static_cast<int32_t>((ticks % clk_tck) * us_per_tick);
}

// Uses the non-throwing new, so lack of memory comes back as null and get_usage can give up on one
// process without ending the whole collection.
rusage64* new_usage() {
    rusage64* ru = new (std::nothrow) rusage64;
    if (!ru) {
        dprintfx(D_ALWAYS, "WALK_TREE: Unable to malloc %d bytes for rusage64 structure\n",
                 static_cast<int>(sizeof(rusage64)));
        return nullptr;
    }
    std::memset(ru, 0, sizeof *ru);
    return ru;
}

// Reads both usage structures without a test, so call it only after get_usage returned true.
void trace_usage(const char* head, const ProcessTableEntry& e) {
    dprintfx(D_ACCOUNT_DETAIL,
             "%s\n proc stime = %d.%06d, utime = %d.%06d\n term chldrn stime = %d.%06d, utime = %d.%06d\n", head,
             static_cast<int>(e.own->ru_stime.tv_sec), static_cast<int>(e.own->ru_stime.tv_usec),
             static_cast<int>(e.own->ru_utime.tv_sec), static_cast<int>(e.own->ru_utime.tv_usec),
             static_cast<int>(e.children->ru_stime.tv_sec), static_cast<int>(e.children->ru_stime.tv_usec),
             static_cast<int>(e.children->ru_utime.tv_sec), static_cast<int>(e.children->ru_utime.tv_usec));
}

}  // namespace

// ---- entries ----

void ProcessTableEntry::free_node() {
    delete own;
    delete children;
    own = children = nullptr;
}

// The record is only unlinked, not deleted, because it belongs to the table's records_ vector.
void ProcessTableEntry::clear() {
    free_node();
    pid = ppid = 0;
    std::memset(name, 0, sizeof name);
    record = nullptr;
}

int ProcessTableEntry::GetStatus(const _ProcInfo& rec) {
    pid = rec.pid;
    ppid = rec.ppid;
    return 1;
}

// comm may fill all 16 bytes without a terminator, so the name gets its own at index 16.
void ProcessTableEntry::SetProcName(const char* comm16) {
    std::memset(name, 0, sizeof name);
    std::memcpy(name, comm16, 16);
    name[16] = '\0';
}

// Keeps a pointer to the record for get_usage and job_workload, so the record must stay in place
// while the entry is in use. A zombie is shown by a fixed name in place of its command.
void ProcessTableEntry::GetProcName(_ProcInfo* rec) {
    record = rec;
    if (rec->state == 'Z') {
        std::memset(name, 0, sizeof name);
        std::strcpy(name, "*zombie*");
    } else {
        SetProcName(rec->comm);
    }
}

// Builds both structures afresh from the raw ticks, or leaves both null. Because callers scale the
// results in place, starting again from the record keeps a repeated collection from scaling the
// same times twice.
bool ProcessTableEntry::get_usage(long clk_tck) {
    free_node();
    if (!record) return false;
    own = new_usage();
    children = new_usage();
    if (!own || !children) {
        free_node();
        return false;
    }
    tick_time(record->utime, clk_tck, own->ru_utime);
    tick_time(record->stime, clk_tck, own->ru_stime);
    // minflt, majflt and nswap in the order of the system's rusage (after
    // maxrss, ixrss, idrss, isrss).
    own->counters[4] = record->minflt;
    own->counters[5] = record->majflt;
    own->counters[6] = record->nswap;
    tick_time(record->cutime, clk_tck, children->ru_utime);
    tick_time(record->cstime, clk_tck, children->ru_stime);
    return true;
}

// ---- the table ----

long ProcessTable::clockTicks() {
    // Asked of the system once and then kept. The fallback of 100 keeps the result positive, so
    // callers can divide by it.
    static const long ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100L;
    }();
    return ticks;
}

// If the records cannot be allocated, ready_ stays false and both walks return 0 without reading
// anything.
ProcessTable::ProcessTable(const std::string& root) : lock_(1, 0), root_(root) {
    make_entries(MAX_PROCS);
    ready_ = Initialize() == 1;
}

ProcessTable::~ProcessTable() {
    for (ProcessTableEntry* e : entries_) delete e;
}

// Replaces all entries, so any pointer obtained from find or entry before this call is dangling
// afterwards.
void ProcessTable::make_entries(std::size_t n) {
    for (ProcessTableEntry* e : entries_) delete e;
    entries_.assign(n, nullptr);
    for (ProcessTableEntry*& e : entries_) e = new ProcessTableEntry();
}

int ProcessTable::Initialize() {
    try {
        records_.assign(MAX_PROCS, _ProcInfo{});
    } catch (const std::bad_alloc&) {
        dprintfx(D_ALWAYS, "WALK_TREE: Unable to allocate %d entries for ProcInfo array\n", MAX_PROCS);
        return 0;
    }
    return 1;
}

// Fills only the fields it meets, so callers zero the record first. For "42 (a) b) S 1 ..." the
// name runs from the first '(' to the last ')' and is "a) b"; then S is item 2 and the parent pid
// 1 is item 3.
void ProcessTable::setFieldsFromStat(_ProcInfo& rec, const char* line) {
    // The command name sits in parentheses and may itself hold blanks and
    // parentheses: it ends at the last ')', and the items after it are
    // counted from there (item 2 is the state).
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    rec.pid = static_cast<int32_t>(std::atoi(line));
    std::memset(rec.comm, 0, sizeof rec.comm);
    if (open && close && close > open) {
        std::size_t n = static_cast<std::size_t>(close - open - 1);
        std::memcpy(rec.comm, open + 1, n < sizeof rec.comm ? n : sizeof rec.comm);
    }
    const char* p = close ? close + 1 : line;
    // Each blank after the name starts a new item, so an item's number here is one less than its
    // field number in the proc manual: utime, field 14, is item 13.
    int item = 1;
    while (*p && *p != '\n') {
        if (*p == ' ') {
            ++item;
            ++p;
            switch (item) {
            case 2: rec.state = *p; break;
            case 3: rec.ppid = static_cast<int32_t>(std::strtol(p, nullptr, 10)); break;
            case 9: rec.minflt = static_cast<uint32_t>(std::strtoul(p, nullptr, 10)); break;
            case 11: rec.majflt = static_cast<uint32_t>(std::strtoul(p, nullptr, 10)); break;
            case 13: rec.utime = static_cast<int32_t>(std::strtol(p, nullptr, 10)); break;
            case 14: rec.stime = static_cast<int32_t>(std::strtol(p, nullptr, 10)); break;
            case 15: rec.cutime = static_cast<int32_t>(std::strtol(p, nullptr, 10)); break;
            case 16: rec.cstime = static_cast<int32_t>(std::strtol(p, nullptr, 10)); break;
            case 19: rec.threads = static_cast<int32_t>(std::strtol(p, nullptr, 10)); break;
            case 23: rec.rss = static_cast<int64_t>(std::strtoll(p, nullptr, 10)); break;
            // The last item wanted, so the rest of the line is not scanned.
            case 35: rec.nswap = static_cast<uint32_t>(std::strtoul(p, nullptr, 10)); return;
            default: break;
            }
            continue;
        }
        ++p;
    }
}

// Writes into the slot at num_procs_ without counting it; the caller counts it through
// grow_records. A process that is gone therefore leaves no gap, as the next one uses the same
// slot. A result of failed makes the caller give up the whole walk.
ProcessTable::StatRead ProcessTable::read_stat(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A process that ended since it was listed is no longer part of the
    // machine: the walk goes on without it.
    if (fd < 0 && (errno == ENOENT || errno == ESRCH)) return StatRead::gone;
    if (fd < 0) {
        dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Cannot open %s file.\n", path.c_str());
        return StatRead::failed;
    }
    char buf[1024];
    const ssize_t got = ::read(fd, buf, 1023);
    // Saved before close, which may change errno. ESRCH here means the process ended between open
    // and read.
    const int read_errno = errno;
    ::close(fd);
    if (got < 0 && read_errno == ESRCH) return StatRead::gone;
    if (got < 1 || got > 1023) {
        dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Unable to read the %s file.\n", path.c_str());
        return StatRead::failed;
    }
    buf[got] = '\0';
    // Counts blanks plus one over the whole line, so blanks inside a command name count as well.
    int items = 1;
    for (ssize_t i = 0; i < got; ++i)
        if (buf[i] == ' ') ++items;
    if (items < MIN_ITEMS) {
        dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Error: file %s has only %d item(s) instead of %d.\n", path.c_str(),
                 items, MIN_ITEMS);
        return StatRead::failed;
    }
    _ProcInfo& rec = records_[static_cast<std::size_t>(num_procs_)];
    rec = _ProcInfo{};
    setFieldsFromStat(rec, buf);
    return StatRead::ok;
}

// Keeps one free slot after the counted records, which read_stat relies on. With 1024 records,
// counting the 1024th finds num_procs_ at 1023 and first grows the vector to 1123. Growing may
// move the records, so entries are linked only after the reading is done.
bool ProcessTable::grow_records() {
    if (num_procs_ == static_cast<int>(records_.size()) - 1) {
        const int grown = static_cast<int>(records_.size()) + GROW_BY;
        dprintfx(D_ALWAYS, "Allocating ProcInfo Table for %d processes.\n", grown);
        try {
            records_.resize(static_cast<std::size_t>(grown), _ProcInfo{});
        } catch (const std::bad_alloc&) {
            dprintfx(D_ALWAYS, "GetProcInfo: Unable to allocate %d entries for ProcInfo array\n", grown);
            return false;
        }
    }
    ++num_procs_;
    return true;
}

int ProcessTable::GetProcInfo() {
    num_procs_ = 0;
    DIR* dir = ::opendir(root_.c_str());
    if (!dir) {
        dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Cannot open %s directory.\n", root_.c_str());
        return 0;
    }
    while (struct dirent* d = ::readdir(dir)) {
        const char* n = d->d_name;
        // Accepts names that begin with a digit, or with a dot and then a digit; other entries of
        // the directory are not processes.
        const bool digit = (n[0] >= '0' && n[0] <= '9') || (n[0] == '.' && n[1] >= '0' && n[1] <= '9');
        if (!digit) continue;
        const StatRead r = read_stat(root_ + "/" + n + "/stat");
        if (r == StatRead::gone) continue;
        if (r == StatRead::failed || !grow_records()) {
            ::closedir(dir);
            return 0;
        }
    }
    ::closedir(dir);
    return 1;
}

// pid is -1 between numbers and holds the value so far within one. If a read ends after "12 3" and
// the next begins with "4 ", the 3 is carried over and becomes 34. Zeros are dropped and large
// values are capped before the next multiplication.
bool ProcessTable::read_children(const std::string& path, std::vector<int>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // "pid pid ... " in as many reads as it takes; a number cut by the end
    // of one read goes on in the next.
    char buf[4096];
    long pid = -1;
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buf[i];
            if (c >= '0' && c <= '9') {
                pid = (pid < 0 ? 0 : pid * 10) + (c - '0');
                if (pid > 0x7fffffff) pid = 0x7fffffff;
            } else if (pid >= 0) {
                if (pid > 0) out.push_back(static_cast<int>(pid));
                pid = -1;
            }
        }
    }
    // A number that ends with the file has no separator after it and is added here.
    if (pid > 0) out.push_back(static_cast<int>(pid));
    ::close(fd);
    return true;
}

int ProcessTable::GetTreeInfo(const std::vector<int>& roots) {
    num_procs_ = 0;
    std::vector<int> todo;
    for (int pid : roots)
        if (pid > 0) todo.push_back(pid);
    std::unordered_set<int> seen;
    std::vector<int> tids;
    for (std::size_t at = 0; at < todo.size(); ++at) {
        const int pid = todo[at];
        // A root that is also below another root, or a pid listed twice, is read once.
        if (!seen.insert(pid).second) continue;
        const std::string dir = root_ + "/" + std::to_string(pid);
        const StatRead r = read_stat(dir + "/stat");
        if (r == StatRead::gone) continue;
        if (r == StatRead::failed) return 0;
        // Must be read before grow_records, which moves num_procs_ past this record.
        const int threads = records_[static_cast<std::size_t>(num_procs_)].threads;
        if (!grow_records()) return 0;
        // Each thread keeps its own children; a single-threaded process's
        // are all in its main thread's list.
        tids.clear();
        if (threads <= 1) {
            tids.push_back(pid);
        } else if (DIR* t = ::opendir((dir + "/task").c_str())) {
            while (struct dirent* d = ::readdir(t))
                if (d->d_name[0] >= '0' && d->d_name[0] <= '9') tids.push_back(std::atoi(d->d_name));
            ::closedir(t);
        }
        for (int tid : tids) {
            const std::string path = dir + "/task/" + std::to_string(tid) + "/children";
            if (read_children(path, todo)) continue;
            // A thread or process that ended meanwhile has no list; one
            // that is still there without it means the kernel keeps none.
            if (errno == ENOENT && ::access((dir + "/task/" + std::to_string(tid)).c_str(), F_OK) == 0) return -1;
        }
    }
    return 1;
}

// Needs fill_ at 0, as both walks leave it. Entries are reallocated when too few, or when more
// than twice the process count: with 300 processes, 1024 entries shrink to 301, and a later 250
// processes keep them because 301 is not above 500.
int ProcessTable::fill_entries() {
    for (ProcessTableEntry* e : entries_) e->clear();
    const std::size_t n = static_cast<std::size_t>(num_procs_);
    if (entries_.size() < n + 1 || entries_.size() > 2 * n) make_entries(n + 1);
    dprintfx(D_ACCOUNT_DETAIL, "NumProcs = %d,  MAX_PROCS = %d, size = %d\n", num_procs_, MAX_PROCS,
             static_cast<int>(entries_.size()));
    for (int i = 0; i < num_procs_; ++i) {
        ProcessTableEntry& e = *entries_[static_cast<std::size_t>(fill_++)];
        _ProcInfo& rec = records_[static_cast<std::size_t>(i)];
        e.GetStatus(rec);
        e.GetProcName(&rec);
    }
    // Set only after every entry is filled, since queries read entries up to end_.
    end_ = fill_;
    dprintfx(D_ACCOUNT_DETAIL, "WALK_TREE: (uid, euid) after open kernel files: (%d, %d)\n",
             static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    return 1;
}

int ProcessTable::walk_tree() {
    dprintfx(D_ACCOUNT_DETAIL, "WALK_TREE: (uid, euid) before open kernel files: (%d, %d)\n",
             static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    // A failed walk leaves no snapshot in use.
    end_ = fill_ = 0;
    // Every user's processes are read as root.
    EffectiveId root(0);
    if (!ready_ || !GetProcInfo()) return 0;
    return fill_entries();
}

// The answer that no child lists exist is remembered in no_child_lists_, so later calls go
// straight to the full walk. The inner block drops the root id before entries are filled or the
// fallback starts, which takes root for itself.
int ProcessTable::walk_tree(const std::vector<int>& roots) {
    if (no_child_lists_) return walk_tree();
    dprintfx(D_ACCOUNT_DETAIL, "WALK_TREE: (uid, euid) before open kernel files: (%d, %d)\n",
             static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    end_ = fill_ = 0;
    int got = 0;
    {
        EffectiveId root(0);
        if (!ready_) return 0;
        got = GetTreeInfo(roots);
    }
    if (got < 0) {
        dprintfx(D_ACCOUNT_DETAIL, "WALK_TREE: no lists of children under %s, every process is read.\n",
                 root_.c_str());
        no_child_lists_ = true;
        return walk_tree();
    }
    if (got == 0) return 0;
    return fill_entries();
}

void ProcessTable::scale(rusage64* ru) {
    if (usage_scale_) usage_scale_(ru);
}

// The starter's own time goes to starterUsage and that of its waited-for children to jobUsage;
// scan_tree then adds the processes still in the snapshot. Totals are added to, not reset. A
// result of -4 is logged and the collection goes on.
void ProcessTable::collect_job_usage(ProcessTableEntry& e, Rusage& starterUsage, Rusage& jobUsage) {
    if (!e.get_usage(clockTicks())) return;
    char head[160];
    std::snprintf(head, sizeof head, "STARTD: starter usage before scaling: PID %d, NAME %s", e.pid, e.name);
    trace_usage(head, e);
    scale(e.own);
    scale(e.children);
    if (update_rusage(starterUsage.total, *e.own) == -4) {
        dprintfx(D_ALWAYS, "STARTD: Invalid starter rusage data found in process tree\n");
        dprintfx(D_ALWAYS, "STARTD: %s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n", " pid - ", e.pid, " ru ptr -  ",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(e.own)), " ru_utime = ",
                 static_cast<int>(e.own->ru_utime.tv_sec), static_cast<int>(e.own->ru_utime.tv_usec), " ru_stime = ",
                 static_cast<int>(e.own->ru_stime.tv_sec), static_cast<int>(e.own->ru_stime.tv_usec));
    }
    starterUsage.ckpt_seconds += e.ckptUserTime();
    if (update_rusage(jobUsage.total, *e.children) == -4) {
        dprintfx(D_ALWAYS, "ALWAYS: Invalid starter child rusage data found in process tree\n");
        dprintfx(D_ALWAYS, "ALWAYS: %s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n", " pid - ", e.pid, " cru ptr -  ",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(e.children)), " cru_utime = ",
                 static_cast<int>(e.children->ru_utime.tv_sec), static_cast<int>(e.children->ru_utime.tv_usec),
                 " cru_stime = ", static_cast<int>(e.children->ru_stime.tv_sec),
                 static_cast<int>(e.children->ru_stime.tv_usec));
    }
    scan_tree(e.pid, jobUsage);
}

// Breadth-first search over the entries by parent pid. With starter 10, process 11 under 10 and 12
// under 11, the queue becomes 10, 11, 12, and usage is added for 11 and 12 only. The starter
// itself is left to collect_job_usage.
void ProcessTable::scan_tree(int starterPid, Rusage& jobUsage) {
    // Room for the starter and each process in the snapshot. Should parent pids form a loop, this
    // bound ends the search.
    const std::size_t slots = static_cast<std::size_t>(num_procs_) + 1;
    std::vector<int> queue(slots, 0);
    queue[0] = starterPid;
    dprintfx(D_ACCOUNT_DETAIL, "scan_tree() : starter_pid = %d\n", starterPid);
    dprintfx(D_ACCOUNT_DETAIL, "scan_tree() : sizeof(pid_table) = %d\n", static_cast<int>(slots * sizeof(int)));
    dprintfx(D_ACCOUNT_DETAIL, "scan_tree() : Node    = %u\n", 0u);
    dprintfx(D_ACCOUNT_DETAIL, "scan_tree() : EndNode = %u\n", static_cast<unsigned>(end_));
    std::size_t next = 1;
    bool stop = starterPid == 0;
    for (std::size_t at = 0; !stop;) {
        const int parent = queue[at];
        for (int i = 0; i < end_ && !stop; ++i) {
            ProcessTableEntry& e = *entries_[static_cast<std::size_t>(i)];
            // A process listed as its own parent would otherwise be queued again from its own
            // scan.
            if (e.ppid != parent || e.pid == parent) continue;
            if (next >= static_cast<std::size_t>(num_procs_) + 1) {
                dprintfx(D_ALWAYS, "scan_tree() : Fatal error ... number of processes greater than %d ...\n",
                         num_procs_);
                stop = true;
                break;
            }
            // Queued before its usage is made, so its children are still found when get_usage
            // fails.
            queue[next++] = e.pid;
            if (!e.get_usage(clockTicks())) continue;
            char head[200];
            std::snprintf(head, sizeof head,
                          "STARTD: active starter child usage before scaling for PID %d, PPID %d, NAME %s", e.pid,
                          e.ppid, e.name);
            trace_usage(head, e);
            scale(e.own);
            scale(e.children);
            if (update_rusage(jobUsage.total, *e.own) == -4)
                dprintfx(D_ALWAYS, "STARTD: Invalid rusage data found in process tree\n");
            if (update_rusage(jobUsage.total, *e.children) == -4)
                dprintfx(D_ALWAYS, "STARTD: Invalid child rusage data found in process tree\n");
            jobUsage.ckpt_seconds += e.ckptUserTime();
        }
        if (stop) break;
        ++at;
        if (at > static_cast<std::size_t>(num_procs_)) {
            dprintfx(D_ALWAYS, "scan_tree() : Fatal error ... number of processes greater than %d ...\n", num_procs_);
            break;
        }
        // The order of the tests matters: at is below next before the slot is read.
        if (at >= next || queue[at] == 0) break;
    }
    dprintfx(D_ACCOUNT_DETAIL, "scan_tree() : Content of pid_table[] :\n");
    for (std::size_t i = 0; i < next; ++i) dprintfx(D_ACCOUNT_DETAIL, "  %d\n", queue[i]);
}

// Gives direct children only. Too many is reported as 0, not as a shortened list: with max 2, a
// third child makes the result 0 though out already holds two pids. A caller cannot tell this from
// having no children.
int ProcessTable::get_child_pids(int ppid, int max, int* out) {
    if (!ready_) return 0;
    int n = 0;
    for (int i = 0; i < end_; ++i) {
        const ProcessTableEntry& e = *entries_[static_cast<std::size_t>(i)];
        if (e.ppid != ppid) continue;
        if (n >= max) {
            dprintfx(D_ALWAYS, "get_child_pids() : Fatal error ... number of processes greater than %d ...\n", max);
            return 0;
        }
        out[n++] = e.pid;
    }
    return n;
}

// Frees the usage structures only; pids, names and record links stay, so find still works on the
// snapshot.
void ProcessTable::freeNodes() {
    for (int i = 0; i < end_; ++i) entries_[static_cast<std::size_t>(i)]->free_node();
}

// Works without a table or its lock and reads /proc itself, whatever root a table was given. The
// pid parsed from the line must match the one asked for.
bool ProcessTable::read_process(int pid, _ProcInfo& rec) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got < 1) return false;
    buf[got] = '\0';
    rec = _ProcInfo{};
    setFieldsFromStat(rec, buf);
    return rec.pid == pid;
}

// Searches only up to end_, so after a failed walk it finds nothing.
ProcessTableEntry* ProcessTable::find(int pid) {
    for (int i = 0; i < end_; ++i)
        if (entries_[static_cast<std::size_t>(i)]->pid == pid) return entries_[static_cast<std::size_t>(i)];
    return nullptr;
}

// Works on the raw ticks in the records, so the usage scale is not applied and no usage structures
// are left to free. Both results are zeroed first and stay zero when false is returned.
bool ProcessTable::job_workload(int starterPid, int64_t& cpuMillis, int64_t& rssKb) {
    cpuMillis = rssKb = 0;
    ProcessTableEntry* starter = starterPid > 0 ? find(starterPid) : nullptr;
    if (!starter) return false;
    // Children by parent, once; then the job's processes level by level.
    std::unordered_map<int, std::vector<const ProcessTableEntry*>> children;
    children.reserve(static_cast<std::size_t>(end_));
    for (int i = 0; i < end_; ++i) {
        const ProcessTableEntry& e = *entries_[static_cast<std::size_t>(i)];
        if (e.pid != e.ppid) children[e.ppid].push_back(&e);
    }
    const long ticks = clockTicks() > 0 ? clockTicks() : 100;
    const long page_kb = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) / 1024 : 4;
    // The job's processes that ended were waited for by the starter: their
    // time is the starter's children's, not its own.
    if (starter->record)
        cpuMillis += (static_cast<int64_t>(starter->record->cutime) + starter->record->cstime) * 1000 / ticks;
    std::vector<int> todo{starterPid};
    std::unordered_set<int> seen{starterPid};
    while (!todo.empty()) {
        const int parent = todo.back();
        todo.pop_back();
        auto it = children.find(parent);
        if (it == children.end()) continue;
        for (const ProcessTableEntry* c : it->second) {
            // Holds the starter from the beginning, so a loop of parent pids neither counts a
            // process twice nor brings in the starter's own time.
            if (!seen.insert(c->pid).second) continue;
            todo.push_back(c->pid);
            if (!c->record) continue;
            const _ProcInfo& r = *c->record;
            const int64_t t = static_cast<int64_t>(r.utime) + r.stime + r.cutime + r.cstime;
            cpuMillis += t * 1000 / ticks;
            // A zombie still contributes CPU time above but no memory. With 4 KB pages, 256
            // resident pages add 1024 KB.
            if (r.state != 'Z' && r.rss > 0) rssKb += r.rss * page_kb;
        }
    }
    return true;
}

// Adds to the caller's totals, and the usage structures it makes stay on the entries until
// freeNodes.
bool ProcessTable::starter_usage(int starterPid, Rusage& starterUsage, Rusage& jobUsage) {
    ProcessTableEntry* e = starterPid > 0 ? find(starterPid) : nullptr;
    if (!e) return false;
    collect_job_usage(*e, starterUsage, jobUsage);
    return true;
}
