// The node daemon's view of the machine's processes.
//
// ProcessTable takes a snapshot of processes from the stat files of /proc
// (every process, or only given processes and everything below them) and
// answers, from that snapshot, the usage of a starter and of everything
// below it (its job), and which processes had a given parent.
// The starter table owns one; its users hold the table's lock from the walk
// to freeNodes (or around get_child_pids): the table takes no lock itself.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/Usage.h"
#include "thread/Semaphore.h"

// One process as its stat line gives it.
struct _ProcInfo {
    int32_t pid;
    int32_t ppid;
    char state;
    int32_t utime;   // clock ticks
    int32_t stime;
    int32_t cutime;  // waited-for children
    int32_t cstime;
    uint32_t minflt;
    uint32_t majflt;
    uint32_t nswap;
    int64_t rss;  // resident pages
    int32_t threads;
    char comm[16];
};

class ProcessTableEntry {
public:
    ProcessTableEntry() = default;
    ~ProcessTableEntry() { free_node(); }
    ProcessTableEntry(const ProcessTableEntry&) = delete;
    ProcessTableEntry& operator=(const ProcessTableEntry&) = delete;

    void clear();
    void free_node();
    int GetStatus(const _ProcInfo& rec);
    void GetProcName(_ProcInfo* rec);
    void SetProcName(const char* comm16);
    // Makes the two usage records from the linked process record (false
    // when one could not be made).
    bool get_usage(long clk_tck);
    int ckptUserTime() const { return 0; }

    int32_t pid = 0;
    int32_t ppid = 0;
    char name[64] = {};
    _ProcInfo* record = nullptr;
    rusage64* own = nullptr;
    rusage64* children = nullptr;
};

class ProcessTable {
public:
    static constexpr int MAX_PROCS = 1024;
    static constexpr int GROW_BY = 99;
    static constexpr int MIN_ITEMS = 41;

    // root is the process directory ("/proc"; another for tests).
    explicit ProcessTable(const std::string& root = "/proc");
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    int Initialize();
    // A snapshot of every process of the machine.
    int walk_tree();
    // A snapshot of the processes roots and of everything below them only,
    // found through the kernel's lists of each thread's children; where the
    // kernel keeps no such lists, a snapshot of every process.  1 when
    // taken, 0 when it failed (no snapshot then).
    int walk_tree(const std::vector<int>& roots);
    int GetProcInfo();
    static void setFieldsFromStat(_ProcInfo& rec, const char* line);
    // Reads the stat line of one live process now; false when it is gone.
    static bool read_process(int pid, _ProcInfo& rec);
    void collect_job_usage(ProcessTableEntry& entry, Rusage& starterUsage, Rusage& jobUsage);
    void scan_tree(int starterPid, Rusage& jobUsage);
    int get_child_pids(int ppid, int max, int* out);
    void freeNodes();

    // The snapshot's entry of pid, or null.
    ProcessTableEntry* find(int pid);
    // Adds the usage of the starter pid and of its job from the snapshot:
    // false when the starter is not in it.
    bool starter_usage(int starterPid, Rusage& starterUsage, Rusage& jobUsage);
    // The workload of the job below the starter pid in the snapshot: the
    // CPU time of its processes, of their waited-for children and of the
    // starter's waited-for children (the job's ended processes), in
    // milliseconds, and the resident memory of its live processes in
    // kilobytes (the starter's own time and memory left out).  False when
    // the starter is not in the snapshot.
    bool job_workload(int starterPid, int64_t& cpuMillis, int64_t& rssKb);

    Semaphore& lock() { return lock_; }
    bool ready() const { return ready_; }
    int entryCapacity() const { return static_cast<int>(entries_.size()); }
    int recordCapacity() const { return static_cast<int>(records_.size()); }
    int processCount() const { return num_procs_; }
    int begin() const { return 0; }
    int end() const { return end_; }
    const ProcessTableEntry& entry(int i) const { return *entries_[static_cast<std::size_t>(i)]; }
    static long clockTicks();
    // What turns the CPU times read into the node's scaled times (none: the
    // times as read).
    void setUsageScale(std::function<void(rusage64*)> scale) { usage_scale_ = std::move(scale); }

private:
    enum class StatRead { ok, gone, failed };
    // Reads the stat file at path into the next free record; gone when the
    // process ended meanwhile.
    StatRead read_stat(const std::string& path);
    // Makes room for the record after the last one read; false when none.
    bool grow_records();
    // Reads the processes below roots (1), fails (0), or finds no lists of
    // children (-1).
    int GetTreeInfo(const std::vector<int>& roots);
    // Appends the pids of one thread's children file to out: false when
    // the file is missing.
    bool read_children(const std::string& path, std::vector<int>& out);
    int fill_entries();
    void make_entries(std::size_t n);
    void scale(rusage64* ru);

    Semaphore lock_;
    std::string root_;
    std::vector<ProcessTableEntry*> entries_;
    int end_ = 0;
    int fill_ = 0;
    int num_procs_ = 0;
    std::vector<_ProcInfo> records_;
    bool ready_ = false;
    // Set once the kernel turned out to keep no lists of children.
    bool no_child_lists_ = false;
    std::function<void(rusage64*)> usage_scale_;
};
