// Memory and paging probes of the node.
//
// Two samples of /proc/meminfo and /proc/stat are kept, used alternately:
// one is the current sample, the other the previous one.  read_proc_fs()
// takes a new sample unless the current one is less than half a second old.
// Every calc_* function reads the samples; while the current sample is not
// valid the memory figures are 0.
//
// The samples have no lock of their own: callers hold the machine record's
// write lock, which serialises them.
#pragma once

#include <cstdint>

// One sample of the memory and paging figures.
struct MemSample {
    int64_t total_real_kb = 0;
    int64_t free_real_kb = 0;
    int64_t total_virt_kb = 0;
    int64_t free_virt_kb = 0;
    uint32_t pages_in = 0;
    uint32_t pages_out = 0;
    int64_t sec = 0;
    int64_t usec = 0;
    int valid = 0;  // 0 valid, -1 not (yet) valid
};

// Refreshes the samples (see above): 0 after a new sample or when the last
// one is recent enough, -1 when a file cannot be opened or parsed (the new
// sample then stays not valid).
int read_proc_fs();

int64_t calc_total_regular_real_mem();
int64_t calc_total_nonpinned_real_mem();
// Total real memory in megabytes, a remainder of 512 KB or more rounding up.
int64_t calc_total_config_real_mem();
int64_t calc_free_real_mem();
int64_t calc_total_virt_mem();
int64_t calc_free_virt_mem();
// Pages swapped in (out) per second between the two samples: 0 on the first
// call in the life of the process and while a sample is not valid, all ones
// when the clock went backwards or no time passed.
uint64_t calc_pages_paged_in();
uint64_t calc_pages_paged_out();
// No page-stealing or large-page figures are kept on this platform.
uint64_t calc_pages_freed();
uint64_t calc_pages_scanned();
uint64_t calc_large_page_size();
uint64_t calc_large_page_count();
uint64_t calc_large_page_free();
uint64_t calc_total_large_page_real_mem();

// Unsigned 32-bit a - b, wrapping.
uint32_t udiffx(uint32_t a, uint32_t b);

// The rate of one counter between two valid samples: d / s for s >= 1000
// seconds, else d * 1000000 / elapsed microseconds; all ones when s is
// negative or the elapsed time is not positive.
uint64_t paging_rate(const MemSample& previous, const MemSample& current, uint32_t previous_count,
                     uint32_t current_count);

// The directory under which the probes find their "proc" files (the node's
// /proc by default: an empty root).  Lets a test point the probes at a
// fixture tree such as "<dir>" holding "<dir>/proc/meminfo".
void set_probe_root(const char* root);
const char* probe_root();
// Forgets both samples and the first-call state of the paging rates.
void reset_proc_fs();
