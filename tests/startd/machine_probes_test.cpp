// Memory, paging, load and disk probes against fixture proc files and the
// real node.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/LoadAvg.h"
#include "host/free_fs_blocks.h"
#include "host/virt_mem.h"

namespace fs = std::filesystem;

namespace {

// The fixture trees, named by the build (a source path that the compiler
// was given relative would make __FILE__ depend on the working directory).
std::string fixture_dir() { return QW_STARTD_FIXTURES; }

class ProcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qw_probe_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::copy(fs::path(fixture_dir()) / "proc_node", dir_, fs::copy_options::recursive);
        set_probe_root(dir_.c_str());
        reset_proc_fs();
    }
    void TearDown() override {
        set_probe_root("");
        reset_proc_fs();
        fs::remove_all(dir_);
    }
    void write(const char* rel, const std::string& text) { std::ofstream(dir_ + rel) << text; }

    std::string dir_;
};

TEST_F(ProcFixture, MemoryFiguresComeFromMeminfo) {
    EXPECT_EQ(calc_total_regular_real_mem(), 0) << "nothing before the first sample";
    ASSERT_EQ(read_proc_fs(), 0);
    EXPECT_EQ(calc_total_regular_real_mem(), 1049088);
    EXPECT_EQ(calc_total_nonpinned_real_mem(), 1049088);
    EXPECT_EQ(calc_free_real_mem(), 524800);
    EXPECT_EQ(calc_total_virt_mem(), 2097152);
    EXPECT_EQ(calc_free_virt_mem(), 1048576);
    // 1024 MB and 512 KB rounds up.
    EXPECT_EQ(calc_total_config_real_mem(), 1025);
}

TEST_F(ProcFixture, ConfigRealMemoryRounding) {
    struct Case {
        long long kb;
        long long mb;
    } cases[] = {{1049088, 1025}, {1049087, 1024}, {1048576, 1024}, {0, 0}};
    for (const Case& c : cases) {
        reset_proc_fs();
        write("/proc/meminfo", "MemTotal: " + std::to_string(c.kb) + " kB\n");
        ASSERT_EQ(read_proc_fs(), 0);
        EXPECT_EQ(calc_total_config_real_mem(), c.mb) << c.kb << " KB";
    }
}

TEST_F(ProcFixture, RecentSampleIsNotRetaken) {
    // A sample is kept for half a second: the second read, at once after
    // the file changed, must come within that of the first, which a loaded
    // machine may not give every time (a stalled try is made again).
    const std::string meminfo = dir_ + "/proc/meminfo";
    const fs::path original = fs::path(fixture_dir()) / "proc_node" / "proc" / "meminfo";
    for (int attempt = 0; attempt < 20; ++attempt) {
        reset_proc_fs();
        fs::copy_file(original, meminfo, fs::copy_options::overwrite_existing);
        const auto first = std::chrono::steady_clock::now();
        ASSERT_EQ(read_proc_fs(), 0);
        write("/proc/meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n");
        const int again = read_proc_fs();
        if (std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(450)) continue;
        EXPECT_EQ(again, 0);
        EXPECT_EQ(calc_total_regular_real_mem(), 1049088) << "a sample taken under half a second ago is kept";
        return;
    }
    FAIL() << "no two reads within half a second in 20 tries";
}

TEST_F(ProcFixture, MissingOrMalformedFilesInvalidateTheSample) {
    fs::remove(dir_ + "/proc/meminfo");
    EXPECT_EQ(read_proc_fs(), -1);
    EXPECT_EQ(calc_total_regular_real_mem(), 0);
    EXPECT_EQ(calc_free_virt_mem(), 0);

    reset_proc_fs();
    write("/proc/meminfo", "MemTotal: lots\n");
    EXPECT_EQ(read_proc_fs(), -1);
    EXPECT_EQ(calc_free_real_mem(), 0);

    reset_proc_fs();
    fs::remove(dir_ + "/proc/stat");
    write("/proc/meminfo", "MemTotal: 4096 kB\n");
    EXPECT_EQ(read_proc_fs(), -1);

    // A stat file without a swap line is fine; the counters stay 0.
    reset_proc_fs();
    write("/proc/stat", "cpu 1 2 3\nintr 5\n");
    EXPECT_EQ(read_proc_fs(), 0);
    EXPECT_EQ(calc_total_regular_real_mem(), 4096);
    EXPECT_EQ(calc_pages_paged_in(), 0u);
    EXPECT_EQ(calc_pages_paged_in(), 0u);
}

TEST(PagingRate, BetweenTwoSamples) {
    auto at = [](long long sec, long long usec) {
        MemSample s;
        s.sec = sec;
        s.usec = usec;
        return s;
    };
    const uint64_t all_ones = ~uint64_t{0};
    struct Case {
        MemSample prev, cur;
        uint32_t before, after;
        uint64_t rate;
    } cases[] = {
        {at(100, 5), at(110, 5), 1000, 6000, 500},           // 5000 pages in 10 s
        {at(100, 0), at(2100, 0), 0, 5000, 2},               // integer division past 1000 s
        {at(100, 0), at(100, 500000), 10, 20, 20},           // half a second
        {at(100, 0), at(99, 0), 0, 10, all_ones},            // clock went backwards
        {at(100, 7), at(100, 7), 0, 10, all_ones},           // no time passed
        {at(100, 0), at(101, 0), 0xFFFFFFF0u, 0x10u, 0x20},  // counter wrapped
    };
    for (const Case& c : cases) EXPECT_EQ(paging_rate(c.prev, c.cur, c.before, c.after), c.rate);
    EXPECT_EQ(udiffx(1, 2), 0xFFFFFFFFu);
}

TEST_F(ProcFixture, FirstPagingRateCallAnswersZero) {
    ASSERT_EQ(read_proc_fs(), 0);
    usleep(600000);
    write("/proc/stat", "swap 9000 2500\n");
    ASSERT_EQ(read_proc_fs(), 0);
    EXPECT_EQ(calc_pages_paged_out(), 0u) << "first call";
    EXPECT_EQ(calc_pages_paged_out(), 0u) << "no pages out since";
    EXPECT_EQ(calc_pages_paged_in(), 0u) << "first call";
    const uint64_t rate = calc_pages_paged_in();
    // 5000 pages in at least 0.6 s (longer on a loaded machine)
    EXPECT_GT(rate, 0u);
    EXPECT_LE(rate, 8334u);
}

// Where /proc/stat has no swap line the counters come from /proc/vmstat.
TEST_F(ProcFixture, PagingCountersFromVmstatWithoutASwapLine) {
    write("/proc/stat", "cpu 1 2 3\nintr 5\n");
    write("/proc/vmstat", "nr_free_pages 12\npswpin 1000\npswpout 7\n");
    ASSERT_EQ(read_proc_fs(), 0);
    usleep(600000);
    write("/proc/vmstat", "nr_free_pages 12\npswpin 6000\npswpout 7\n");
    ASSERT_EQ(read_proc_fs(), 0);
    EXPECT_EQ(calc_pages_paged_in(), 0u) << "first call";
    const uint64_t rate = calc_pages_paged_in();
    EXPECT_GT(rate, 0u);
    EXPECT_LE(rate, 8334u);  // 5000 pages in at least 0.6 s
    EXPECT_EQ(calc_pages_paged_out(), 0u) << "first call";
    EXPECT_EQ(calc_pages_paged_out(), 0u) << "no pages out since";
}

TEST_F(ProcFixture, LoadAverage) {
    EXPECT_DOUBLE_EQ(get_linux_load_avg(), 0.75);
    write("/proc/loadavg", "0.5 0.25\n");
    EXPECT_EQ(get_linux_load_avg(), -1);
    fs::remove(dir_ + "/proc/loadavg");
    EXPECT_EQ(get_linux_load_avg(), -1);
}

TEST(DiskProbe, FreeBlocks) {
    EXPECT_EQ(free_fs_blocks("/nonexistent/qw/path"), 50000);
    EXPECT_EQ(get_fs_freeblocks(nullptr), -1);
    const int64_t tmp = free_fs_blocks("/tmp");
    EXPECT_GE(tmp, 0);
}

TEST(RealNodeProbes, SaneRanges) {
    set_probe_root("");
    reset_proc_fs();
    ASSERT_EQ(read_proc_fs(), 0);
    const long long total_kb = calc_total_regular_real_mem();
    const long long page_kb = sysconf(_SC_PAGESIZE) / 1024;
    const long long phys_kb = sysconf(_SC_PHYS_PAGES) * page_kb;
    EXPECT_GT(total_kb, 64 * 1024);
    EXPECT_LE(total_kb, phys_kb + 1024);
    EXPECT_GE(calc_free_real_mem(), 0);
    EXPECT_LE(calc_free_real_mem(), total_kb);
    EXPECT_LE(calc_free_virt_mem(), calc_total_virt_mem());
    EXPECT_NEAR(calc_total_config_real_mem(), total_kb / 1024.0, 1.0);
    const double load = get_linux_load_avg();
    EXPECT_GE(load, 0.0);
    EXPECT_LT(load, 10000.0);
    reset_proc_fs();
}

}  // namespace
