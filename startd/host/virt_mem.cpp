#include "host/virt_mem.h"

#include <sys/time.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "log/Debug.h"

namespace {

MemSample samples[2];
int current_index = 1;  // samples[1] is current, samples[0] previous
bool first_in = true;
bool first_out = true;

std::mutex root_mutex;
std::string root_dir;

MemSample& current() { return samples[current_index]; }
MemSample& previous() { return samples[1 - current_index]; }

std::string proc_path(const char* name) { return std::string(probe_root()) + name; }

int64_t nonneg(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

void set_probe_root(const char* root) {
    std::lock_guard<std::mutex> guard(root_mutex);
    root_dir = root ? root : "";
}

const char* probe_root() {
    std::lock_guard<std::mutex> guard(root_mutex);
    return root_dir.c_str();
}

void reset_proc_fs() {
    samples[0] = MemSample();
    samples[1] = MemSample();
    current_index = 1;
    first_in = true;
    first_out = true;
}

uint32_t udiffx(uint32_t a, uint32_t b) { return a - b; }

int read_proc_fs() {
    static const char* const fn = "int read_proc_fs()";
    struct timeval now;
    gettimeofday(&now, nullptr);
    const MemSample& cur = current();
    const int64_t age = (static_cast<int64_t>(now.tv_sec) - cur.sec) * 1000000 + (now.tv_usec - cur.usec);
    if (age >= 0 && age < 500000) return 0;

    // The previous record becomes the current one; it keeps what it held
    // for any field this read does not find.
    current_index = 1 - current_index;
    MemSample& s = current();
    s.sec = now.tv_sec;
    s.usec = now.tv_usec;
    s.valid = -1;

    FILE* f = std::fopen(proc_path("/proc/stat").c_str(), "r");
    if (!f) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/stat failed.\n", fn);
        return -1;
    }
    char line[1024];
    bool swap_line = false;
    for (int others = 0; others <= 100 && std::fgets(line, sizeof line, f);) {
        if (std::strncmp(line, "swap", 4) == 0) {
            swap_line = true;
            char word[1024];
            unsigned int in = 0, out = 0;
            if (std::sscanf(line, "%1023s %u %u", word, &in, &out) != 3) {
                std::fclose(f);
                return -1;
            }
            s.pages_in = in;
            s.pages_out = out;
            break;
        }
        ++others;
    }
    std::fclose(f);
    // Kernels since 2.6 keep the swap counters in /proc/vmstat instead; a
    // node without that file keeps the counters it had.
    if (!swap_line && (f = std::fopen(proc_path("/proc/vmstat").c_str(), "r"))) {
        while (std::fgets(line, sizeof line, f)) {
            char word[64];
            unsigned long long value = 0;
            if (std::sscanf(line, "%63s %llu", word, &value) != 2) continue;
            // The rates take differences of the low 32 bits, which wrap.
            if (std::strcmp(word, "pswpin") == 0) s.pages_in = static_cast<uint32_t>(value);
            if (std::strcmp(word, "pswpout") == 0) s.pages_out = static_cast<uint32_t>(value);
        }
        std::fclose(f);
    }

    f = std::fopen(proc_path("/proc/meminfo").c_str(), "r");
    if (!f) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/meminfo failed.\n", fn);
        return -1;
    }
    struct Key {
        const char* prefix;
        int64_t MemSample::*field;
    };
    static const Key keys[] = {{"MemTotal:", &MemSample::total_real_kb},
                               {"MemFree:", &MemSample::free_real_kb},
                               {"SwapTotal", &MemSample::total_virt_kb},
                               {"SwapFree:", &MemSample::free_virt_kb}};
    while (std::fgets(line, sizeof line, f)) {
        for (const Key& k : keys) {
            if (std::strncmp(line, k.prefix, std::strlen(k.prefix)) != 0) continue;
            char word[1024];
            long long value = 0;
            if (std::sscanf(line, "%1023s %lld", word, &value) != 2) {
                std::fclose(f);
                return -1;
            }
            s.*k.field = value;
            break;
        }
    }
    std::fclose(f);

    s.valid = 0;
    dprintfx(D_FULLDEBUG,
             "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, free_virt_mem: %lld "
             "KB\n",
             fn, static_cast<long long>(s.total_real_kb), static_cast<long long>(s.free_real_kb),
             static_cast<long long>(s.total_virt_kb), static_cast<long long>(s.free_virt_kb));
    return 0;
}

int64_t calc_total_regular_real_mem() { return current().valid ? 0 : nonneg(current().total_real_kb); }
int64_t calc_total_nonpinned_real_mem() { return calc_total_regular_real_mem(); }

int64_t calc_total_config_real_mem() {
    int64_t kb = calc_total_regular_real_mem();
    return kb / 1024 + (kb % 1024 >= 512 ? 1 : 0);
}

int64_t calc_free_real_mem() { return current().valid ? 0 : nonneg(current().free_real_kb); }
int64_t calc_total_virt_mem() { return current().valid ? 0 : nonneg(current().total_virt_kb); }
int64_t calc_free_virt_mem() { return current().valid ? 0 : nonneg(current().free_virt_kb); }

uint64_t paging_rate(const MemSample& prev, const MemSample& cur, uint32_t prev_count, uint32_t cur_count) {
    const int64_t s = cur.sec - prev.sec;
    if (s < 0) return ~static_cast<uint64_t>(0);
    const uint64_t d = udiffx(cur_count, prev_count);
    if (s < 1000) {
        const int64_t elapsed = s * 1000000 + (cur.usec - prev.usec);
        if (elapsed <= 0) return ~static_cast<uint64_t>(0);
        return d * 1000000u / static_cast<uint64_t>(elapsed);
    }
    return d / static_cast<uint64_t>(s);
}

uint64_t calc_pages_paged_in() {
    if (first_in) {
        first_in = false;
        return 0;
    }
    const MemSample& cur = current();
    const MemSample& prev = previous();
    if (cur.valid || prev.valid) return 0;
    dprintfx(D_FULLDEBUG, "%s: seconds_incr=%d\n", "uint64_t calc_pages_paged_in()",
             static_cast<int>(cur.sec - prev.sec));
    uint64_t rate = paging_rate(prev, cur, prev.pages_in, cur.pages_in);
    dprintfx(D_FULLDEBUG, "virt_mem: Pages paged in from paging space per second = %u\n",
             static_cast<unsigned>(rate));
    return rate;
}

uint64_t calc_pages_paged_out() {
    if (first_out) {
        first_out = false;
        return 0;
    }
    const MemSample& cur = current();
    const MemSample& prev = previous();
    if (cur.valid || prev.valid) return 0;
    uint64_t rate = paging_rate(prev, cur, prev.pages_out, cur.pages_out);
    dprintfx(D_FULLDEBUG, "virt_mem: Pages paged out to paging space per second = %u\n",
             static_cast<unsigned>(rate));
    return rate;
}

uint64_t calc_pages_freed() { return 0; }
uint64_t calc_pages_scanned() { return 0; }
uint64_t calc_large_page_size() { return 0; }
uint64_t calc_large_page_count() { return 0; }
uint64_t calc_large_page_free() { return 0; }
uint64_t calc_total_large_page_real_mem() { return 0; }
