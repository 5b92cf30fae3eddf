/*
 * Checks the accounting summary by writing a small history file, running qwsummary over it and
 * comparing the resulting tables with totals worked out by hand. The job helper builds a
 * JobHistory from a few step figures, format_history_line turns it into file text, and the fixture
 * rewrites its file before each of its tests. After run has made the summary, summary_text returns
 * the tables and row picks one line out of them. The summary outlives the call that made it, so it
 * is reset before each test and between repeated runs. The date test needs no history file and
 * takes words through get_start_date and then time_cvt.
 */
#include "acct/Summary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

using namespace qwacct;

namespace {

// A job of one or more steps, each (class, group, account, machine, cpu
// seconds, queued for, ran for).
struct StepSpec {
    const char *job_class, *group, *account, *machine;
    int cpu_s, queued_s, ran_s;
};

// Step times are offsets: a step starts queued_s after the job was queued and ends ran_s after
// that. Each step also gets a fixed 0.25 s of system time, so a step given 10 CPU seconds is
// expected in the reports as 10.25.
JobHistory job(const std::string& id, const char* owner, const char* unix_group, int32_t queued,
               std::initializer_list<StepSpec> steps) {
    JobHistory j;
    j.id = id;
    j.owner = owner;
    j.unix_group = unix_group;
    // "m1.3" gives "name_3". An id without a dot is used whole, because npos + 1 wraps to 0.
    j.job_name = "name_" + id.substr(id.rfind('.') + 1);
    j.queued = queued;
    j.state = "Completed";
    int32_t end = queued;
    for (const StepSpec& s : steps) {
        StepHistory st;
        st.job_class = s.job_class;
        st.group = s.group;
        st.account = s.account;
        st.state = "Completed";
        st.how = EndHow::COMPLETED;
        st.wait_status = 0;
        st.dispatches = 1;
        st.start = queued + s.queued_s;
        st.end = st.start + s.ran_s;
        // CPU times are in microseconds; the cast comes before the multiplication because a 32-bit
        // int would overflow from 2148 seconds on.
        st.machines.push_back({s.machine, int64_t(s.cpu_s) * 1000000, 250000});
        // The job ends with its latest step, whatever the order of the list; without steps it ends
        // when it was queued.
        end = std::max(end, st.end);
        j.utime += int64_t(s.cpu_s) * 1000000;
        j.stime += 250000;
        j.steps.push_back(st);
    }
    j.ended = end;
    return j;
}

class SummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_summary();
        // The process id keeps test processes that run at the same time from sharing a file.
        path_ = "/tmp/qw_summary_test_" + std::to_string(::getpid());
        // The day, week and month rows are expected in UTC, so the zone is fixed before any time
        // is converted.
        setenv("TZ", "UTC", 1);
        tzset();
        // 2026-03-02 (a Monday) 10:00 UTC and a day later.
        const int32_t t0 = 1772445600, t1 = t0 + 86400;
        // Job m1.2 has one step in each class, group, account and machine, so it counts as a job
        // in both rows of such a table: two jobs in each row, though only three jobs ran.
        std::ofstream out(path_);
        out << format_history_line(job("m1.1", "alice", "staff", t0, {{"small", "g1", "100", "m1", 10, 5, 60}}))
            << format_history_line(job("m1.2", "alice", "staff", t0,
                                       {{"small", "g1", "100", "m1", 4, 15, 20}, {"large", "g2", "200", "m2", 6, 25, 40}}))
            << format_history_line(job("m1.3", "bob", "users", t1, {{"large", "g2", "200", "m2", 1, 35, 100}}));
    }
    void TearDown() override { ::unlink(path_.c_str()); }

    int run(int reports, int sections, const char* user = nullptr, const char* job_class = nullptr,
            const char* allocated = nullptr, const int* limits = nullptr) {
        // Four zeros set no time limit, so a run without limits takes in the whole file.
        const int none[4] = {0, 0, 0, 0};
        return qwsummary(path_.c_str(), nullptr, EXTENDED_BASE, nullptr, nullptr, user, job_class, allocated, nullptr,
                         nullptr, reports, sections, limits ? limits : none, kSummaryInterface, 0);
    }
    // The table's row of name: its words after the name.
    static std::string row(const std::string& text, const std::string& title, const std::string& name) {
        // The newlines on both sides make the title match a whole line; the + 2 below skips both
        // of them.
        const std::size_t t = text.find("\n" + title + "\n");
        if (t == std::string::npos) return "(no table " + title + ")";
        std::istringstream in(text.substr(t + title.size() + 2));
        std::string line;
        // An empty line ends the table, so a name missing here is not picked up from the next
        // table.
        while (std::getline(in, line) && !line.empty()) {
            std::istringstream words(line);
            std::string first, rest, w;
            // Reading word by word reduces the column padding to single spaces, so expected rows
            // need not know the column widths.
            words >> first;
            if (first != name) continue;
            while (words >> w) rest += (rest.empty() ? "" : " ") + w;
            return rest;
        }
        return "(no row " + name + ")";
    }
    std::string path_;
};

}  // namespace

TEST_F(SummaryTest, SectionsAddUpToWhatRan) {
    // The call returns the number of jobs selected, not steps: 3 here, for four steps.
    ASSERT_EQ(run(REPORT_RESOURCE | REPORT_NUMERIC, 2047), 3);
    const std::string t = summary_text();
    // Jobs, steps, CPU (user + system) in seconds.
    struct {
        const char *title, *name, *want;
    } rows[] = {
        {"Resource Use by User", "alice", "2 3 20.750000"},
        {"Resource Use by User", "bob", "1 1 1.250000"},
        {"Resource Use by User", "TOTAL", "3 4 22.000000"},
        {"Resource Use by Class", "small", "2 2 14.500000"},
        {"Resource Use by Class", "large", "2 2 7.500000"},
        {"Resource Use by Group", "g2", "2 2 7.500000"},
        {"Resource Use by Account", "100", "2 2 14.500000"},
        {"Resource Use by Unix Group", "users", "1 1 1.250000"},
        {"Resource Use by Day", "2026-03-02", "2 3 20.750000"},
        {"Resource Use by Day", "2026-03-03", "1 1 1.250000"},
        {"Resource Use by Week", "2026-03-01", "3 4 22.000000"},
        {"Resource Use by Month", "2026-03", "3 4 22.000000"},
        {"Resource Use by JobID", "m1.2", "1 2 10.500000"},
        {"Resource Use by JobName", "name_3", "1 1 1.250000"},
        {"Resource Use by Allocated", "m2", "2 2 7.500000"},
    };
    // For alice the CPU is 10 + 4 + 6 seconds of user time plus 3 times 0.25 of system time,
    // 20.75. Both sample days fall in the week listed under Sunday 2026-03-01.
    for (const auto& r : rows) EXPECT_EQ(row(t, r.title, r.name), r.want) << r.title << " / " << r.name << "\n" << t;
}

// Long tables are formatted in runs of lines by worker threads: each table
// still lists every row once, in its order, between its header and its TOTAL.
TEST_F(SummaryTest, LongTablesListEveryRowOnceInOrder) {
    const int n = 70000;
    {
        // Replaces the three sample jobs that SetUp wrote.
        std::ofstream out(path_, std::ios::trunc);
        for (int i = 1; i <= n; ++i)
            out << format_history_line(job("m1." + std::to_string(i), i % 2 ? "alice" : "bob", "staff", 1772445600,
                                           {{"small", "g1", "100", "m1", i % 50, 5, 60}}));
    }
    ASSERT_EQ(run(REPORT_RESOURCE | REPORT_MAX_THROUGHPUT | REPORT_NUMERIC, SECTION_USER | SECTION_JOBID), n);
    const std::string t = summary_text();
    std::istringstream in(t);
    std::string line;
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> names;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // A title contains " by " and no double space, while padded rows and column heads do; the
        // line after a title is skipped as the heads.
        if (line.find(" by ") != std::string::npos && line.find("  ") == std::string::npos) {
            titles.push_back(line);
            names.emplace_back();
            std::getline(in, line);  // the column heads
            continue;
        }
        // Stops at a row that comes before any title, since names.back() needs a table to add to.
        ASSERT_FALSE(names.empty()) << line;
        names.back().push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Resource Use by User", "Maximum Throughput by User",
                                                "Resource Use by JobID", "Maximum Throughput by JobID"}));
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], (std::vector<std::string>{"alice", "bob", "TOTAL"}));
    for (int table = 2; table < 4; ++table) {
        ASSERT_EQ(names[table].size(), std::size_t(n) + 1) << titles[table];
        // The order is by job number, not by text, which would put m1.10 before m1.2. The size
        // check above keeps the index in range.
        for (int i = 0; i < n; ++i) ASSERT_EQ(names[table][i], "m1." + std::to_string(i + 1)) << titles[table];
        EXPECT_EQ(names[table][n], "TOTAL");
    }
    // Job 49 was given 49 % 50 = 49 CPU seconds, plus the 0.25 of system time.
    EXPECT_EQ(row(t, "Resource Use by JobID", "m1.49"), "1 1 49.250000");
}

TEST_F(SummaryTest, ThroughputReports) {
    ASSERT_EQ(run(REPORT_AVG_THROUGHPUT | REPORT_MAX_THROUGHPUT | REPORT_MIN_THROUGHPUT | REPORT_NUMERIC,
                  SECTION_CLASS),
              3);
    // For class large the steps queued for 25 and 35 s, ran for 40 and 100 s and used 6.25 and
    // 1.25 s of CPU, which averages to 30, 70 and 3.75.
    const std::string t = summary_text();
    // Jobs, steps, queued, run time, CPU.
    EXPECT_EQ(row(t, "Average Throughput by Class", "large"), "2 2 30 70 3.750000") << t;
    // Each column has its own maximum: 35 and 100 come from bob's step, 6.25 from alice's.
    EXPECT_EQ(row(t, "Maximum Throughput by Class", "large"), "2 2 35 100 6.250000") << t;
    // The minima mix steps too: 5 was queued by m1.1, while 20 and 4.25 belong to m1.2.
    EXPECT_EQ(row(t, "Minimum Throughput by Class", "small"), "2 2 5 20 4.250000") << t;
    EXPECT_EQ(t.find("Resource Use"), std::string::npos) << "only the reports asked for";
}

TEST_F(SummaryTest, ClockTimesWithoutNumeric) {
    ASSERT_EQ(run(REPORT_RESOURCE | REPORT_MAX_THROUGHPUT, SECTION_USER), 3);
    const std::string t = summary_text();
    // Clock times round to the nearest second: 20.75 shows as 21 here, and bob's 1.25 as 1 below.
    EXPECT_EQ(row(t, "Resource Use by User", "alice"), "2 3 00:00:21") << t;
    EXPECT_EQ(row(t, "Maximum Throughput by User", "bob"), "1 1 00:00:35 00:01:40 00:00:01") << t;
}

TEST_F(SummaryTest, SelectionsNarrowTheSteps) {
    struct {
        const char *user, *job_class, *allocated;
        int limits[4];
        int jobs;
        const char* total;
    } cases[] = {
        {"alice", nullptr, nullptr, {0, 0, 0, 0}, 2, "2 3 20.750000"},
        {nullptr, "large", nullptr, {0, 0, 0, 0}, 2, "2 2 7.500000"},
        {nullptr, nullptr, "m1", {0, 0, 0, 0}, 2, "2 2 14.500000"},
        {nullptr, nullptr, nullptr, {1772445600 + 3600, 0, 0, 0}, 1, "1 1 1.250000"},
        {nullptr, nullptr, nullptr, {0, 1772445600, 0, 0}, 2, "2 3 20.750000"},
        {nullptr, nullptr, nullptr, {0, 0, 1772445600 + 86400, 0}, 1, "1 1 1.250000"},
        {"nobody", nullptr, nullptr, {0, 0, 0, 0}, 0, "(no table Resource Use by User)"},
    };
    for (const auto& c : cases) {
        // Without the reset a case would start from the summary of the case before.
        reset_summary();
        EXPECT_EQ(run(REPORT_RESOURCE | REPORT_NUMERIC, SECTION_USER, c.user, c.job_class, c.allocated, c.limits),
                  c.jobs);
        // When nothing is selected there is no table at all, so the last case expects row's own
        // "(no table ...)" text.
        EXPECT_EQ(row(summary_text(), "Resource Use by User", "TOTAL"), c.total)
            << (c.user ? c.user : "-") << " " << (c.job_class ? c.job_class : "-");
    }
    reset_summary();
    EXPECT_EQ(summary_text(), "No job records were selected.\n");
}

TEST_F(SummaryTest, RefusalsOfTheCall) {
    const int none[4] = {0, 0, 0, 0};
    // The two calls differ only in path and interface level: this one names a readable history,
    // the next a level that other tests run with, so each refusal has a single cause.
    EXPECT_LT(qwsummary(path_.c_str(), nullptr, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 2,
                        15, none, 209, 0),
              0)
        << "another interface level";
    EXPECT_LT(qwsummary("/no/such/history", nullptr, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        2, 15, none, kSummaryInterface, 0),
              0);
}

TEST(SummaryDates, DateWordsAndTimes) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct {
        const char* word;
        const char* tod;
        // An impossible month or a wrong form fails in the first stage, while February 30 and the
        // year 2040 pass it and fail in time_cvt. Accepted times here are positive, so the two
        // markers cannot be mistaken for one.
        long want;  // -1: get_start_date refuses, -2: time_cvt refuses
    } cases[] = {
        {"01/01/2010", "000000000000", 1262304000},
        {"01/01/2010", "000000235959", 1262390399},
        {"01/01/10", "000000000000", 1262304000},
        {"12/31/99", "000000000000", 946598400},
        {"02/30/2010", "000000000000", -2},
        {"13/01/2010", "000000000000", -1},
        {"1/1/2010x", "000000000000", -1},
        {"2010-01-01", "000000000000", -1},
        {"01/01/201", "000000000000", -1},
        {"01/01/2040", "000000000000", -2},
    };
    for (const auto& c : cases) {
        char* buffer = nullptr;
        const int rc = get_start_date(c.word, c.tod, "date", &buffer, "test");
        if (c.want == -1) {
            EXPECT_NE(rc, 0) << c.word;
            continue;
        }
        // Conversion needs the buffer that get_start_date allocated, so a refusal here ends the
        // test; the caller frees the buffer.
        ASSERT_EQ(rc, 0) << c.word;
        const long t = time_cvt(buffer, "date", "test");
        std::free(buffer);
        if (c.want == -2)
            EXPECT_LT(t, 0) << c.word;
        else
            EXPECT_EQ(t, c.want) << c.word;
    }
}
