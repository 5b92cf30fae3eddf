#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Debug.h"
#include "log/LogBatch.h"
#include "log/Printer.h"
#include "util/QwString.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A private directory for each test, removed afterwards.
class LogDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "qwlogXXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
};

}  // namespace

TEST_F(LogDir, WritesAppendAndCountCharacters) {
    std::string log = path("cm.log");
    {
        std::ofstream(log) << "earlier run\n";
    }
    PrinterToFile sink(log.c_str(), 0);
    ASSERT_NE(sink.get_fp(), nullptr);
    EXPECT_EQ(sink.size(), 12);
    EXPECT_EQ(sink.dprintfx(new string("hello\n")), 6);
    EXPECT_EQ(sink.dcopy("elsewhere"), -1);
    EXPECT_EQ(slurp(log), "earlier run\nhello\n");  // flushed, appended
}

TEST_F(LogDir, UnflushedLinesAreAllInTheFileAfterARotationAndAtClose) {
    std::string log = path("cm.log");
    {
        PrinterToFile sink(log.c_str(), 40);
        sink.set_flush_each_line(false);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(sink.dprintfx(new string("line of fifteen\n")), 16);
    }
    // Rotations left two lines in the old file, the rest stayed buffered
    // until the sink was closed.
    EXPECT_EQ(slurp(log + ".old"), "line of fifteen\nline of fifteen\n");
    EXPECT_EQ(slurp(log), "line of fifteen\n");
}

TEST_F(LogDir, RotatesAtTheSizeLimitWithoutLosingLines) {
    std::string log = path("cm.log");
    const std::int64_t limit = 100;
    PrinterToFile sink(log.c_str(), limit);
    std::vector<std::string> written;
    for (int i = 0; i < 12; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "line %02d of the log.\n", i);  // 20 bytes
        written.push_back(std::string(line, 19));
        ASSERT_EQ(sink.dprintfx(new string(line)), 20);
        ASSERT_LE(sink.size(), limit);
    }
    // 5 lines fill a file; the 11th and 12th are in the fresh file, the 6th
    // to 10th in <name>.old (the 1st to 5th went with an earlier rotation).
    std::vector<std::string> old_lines = lines_of(slurp(log + ".old"));
    std::vector<std::string> new_lines = lines_of(slurp(log));
    EXPECT_EQ(old_lines, std::vector<std::string>(written.begin() + 5, written.begin() + 10));
    EXPECT_EQ(new_lines, std::vector<std::string>(written.begin() + 10, written.end()));
    EXPECT_EQ(sink.last_error(), 0);
}

// With several rotated files kept, each rotation moves the older ones one
// step back and only the oldest beyond the number kept is lost.
TEST_F(LogDir, KeepsTheNumberOfRotatedFilesItIsGiven) {
    std::string log = path("cm.log");
    PrinterToFile sink(log.c_str(), 100);
    sink.set_kept_files(3);
    std::vector<std::string> written;
    for (int i = 0; i < 27; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "line %02d of the log.\n", i);  // 20 bytes, 5 a file
        written.push_back(std::string(line, 19));
        ASSERT_EQ(sink.dprintfx(new string(line)), 20);
    }
    // 27 lines: five full files and two lines; the three rotated files kept
    // hold lines 10 to 24, newest first.
    const std::vector<std::string> files[] = {lines_of(slurp(log + ".old")), lines_of(slurp(log + ".old.1")),
                                              lines_of(slurp(log + ".old.2"))};
    EXPECT_EQ(files[0], std::vector<std::string>(written.begin() + 20, written.begin() + 25));
    EXPECT_EQ(files[1], std::vector<std::string>(written.begin() + 15, written.begin() + 20));
    EXPECT_EQ(files[2], std::vector<std::string>(written.begin() + 10, written.begin() + 15));
    EXPECT_EQ(lines_of(slurp(log)), std::vector<std::string>(written.begin() + 25, written.end()));
    EXPECT_NE(access((log + ".old.3").c_str(), F_OK), 0);
    EXPECT_EQ(sink.last_error(), 0);
}

TEST_F(LogDir, AnExistingFileCountsTowardsTheLimitAndOneLongLineStillGoesIn) {
    std::string log = path("cm.log");
    {
        std::ofstream(log) << std::string(90, 'a') << "\n";
    }
    PrinterToFile sink(log.c_str(), 100);
    sink.dprintfx(new string("next line\n"));  // 91 + 10 > 100: rotate first
    EXPECT_EQ(slurp(log), "next line\n");
    EXPECT_EQ(slurp(log + ".old").size(), 91u);

    std::string big(300, 'b');
    big += "\n";
    EXPECT_EQ(sink.dprintfx(new string(big.c_str())), 301);
    EXPECT_EQ(slurp(log), big);  // never cut
    EXPECT_EQ(slurp(log + ".old"), "next line\n");
}

TEST_F(LogDir, RefusesASymlinkAtTheLogName) {
    std::string target = path("precious");
    {
        std::ofstream(target) << "keep me\n";
    }
    std::string log = path("cm.log");
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);

    PrinterToFile sink(log.c_str(), 0);
    EXPECT_EQ(sink.get_fp(), nullptr);
    EXPECT_EQ(sink.last_error(), ELOOP);
    EXPECT_EQ(sink.dprintfx(new string("must not land anywhere\n")), -1);
    EXPECT_EQ(sink.open(log.c_str()), -1);
    EXPECT_EQ(slurp(target), "keep me\n");
}

TEST_F(LogDir, RotationReplacesASymlinkAtTheOldNameWithoutFollowingIt) {
    std::string target = path("precious");
    {
        std::ofstream(target) << "keep me\n";
    }
    std::string log = path("cm.log");
    ASSERT_EQ(symlink(target.c_str(), (log + ".old").c_str()), 0);
    PrinterToFile sink(log.c_str(), 30);
    sink.dprintfx(new string("first line of twenty\n"));
    sink.dprintfx(new string("second line\n"));
    EXPECT_EQ(slurp(target), "keep me\n");
    EXPECT_EQ(slurp(log + ".old"), "first line of twenty\n");
    EXPECT_EQ(slurp(log), "second line\n");
}

TEST_F(LogDir, RefusesASymlinkPlantedAtTheNameDuringRotation) {
    std::string target = path("precious");
    {
        std::ofstream(target) << "keep me\n";
    }
    std::string log = path("cm.log");
    PrinterToFile sink(log.c_str(), 30);
    sink.dprintfx(new string("first line of twenty\n"));
    // Someone swaps the log for a symlink: the rotation moves the link itself
    // aside and writes nothing through it.
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    sink.dprintfx(new string("second line\n"));
    EXPECT_EQ(slurp(target), "keep me\n");
    EXPECT_EQ(slurp(log), "second line\n");
}

TEST(PrinterStreams, StandardSinksAndCallerStreams) {
    PrinterToStdout out;
    PrinterToStderr err;
    EXPECT_STREQ(out.getName().chars(), "stdout");
    EXPECT_STREQ(err.getName().chars(), "stderr");
    EXPECT_EQ(out.get_fp(), stdout);
    EXPECT_EQ(err.get_fp(), stderr);
    EXPECT_EQ(out.open("ignored"), 0);
    EXPECT_EQ(err.open("ignored"), 0);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(err.dprintfx(new string("to stderr\n")), 10);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");

    // Over a stream the caller keeps: not closed by the sink.
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    {
        PrinterToFile sink(fp, nullptr, 0);
        EXPECT_EQ(sink.dprintfx(new string("abc")), 3);
    }
    std::rewind(fp);
    char buf[8] = {0};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, fp), 3u);
    EXPECT_STREQ(buf, "abc");
    std::fclose(fp);
}

TEST_F(LogDir, ConcurrentWritersProduceWholeLines) {
    std::string log = path("cm.log");
    Printer* before = Printer::defPrinter();
    Printer printer(new PrinterToFile(log.c_str(), 0), D_ALWAYS | D_THREAD);
    Printer::setDefPrinter(&printer);

    const int kThreads = 8, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2)
                    dprintfx(D_THREAD, "writer %d line %d %s end\n", t, i, "payload payload payload");
                else
                    dprintfx(D_ALWAYS | D_NLS, 1, 1, "writer %1$d line %2$d %3$s end\n", t, i,
                             "payload payload payload");
            }
        });
    }
    for (auto& th : threads) th.join();
    Printer::setDefPrinter(before);
    if (!before) set_dprintf_flags(D_ALWAYS);

    const std::regex line_form(
        R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} TID \d+: writer (\d) line (\d+) payload payload payload end$)");
    std::vector<int> next(kThreads, 0);
    std::vector<std::string> lines = lines_of(slurp(log));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread keep their order";
    }
}

namespace {

// The calling test's log file as the default printer (no headers, so the
// file's text is the lines themselves), the previous printer put back after.
class DefaultLog {
public:
    explicit DefaultLog(const std::string& path)
        : before_(Printer::defPrinter()), printer_(new PrinterToFile(path.c_str(), 0), D_ALWAYS) {
        printer_.set_header(false);
        Printer::setDefPrinter(&printer_);
    }
    ~DefaultLog() {
        Printer::setDefPrinter(before_);
        if (!before_) set_dprintf_flags(D_ALWAYS);
    }
    Printer& printer() { return printer_; }

private:
    Printer* before_;
    Printer printer_;
};

}  // namespace

// A batch changes how many writes carry its thread's lines, never the text:
// each way of leaving lines behind in a batch finds them all in the file,
// in order, before the batch has ended.
TEST_F(LogDir, BatchedLinesReachTheFileAtEveryFlushPoint) {
    struct Case {
        const char* name;
        bool before_the_end;  // the flush point comes before the batch ends
        void (*after_lines)(Printer& other);
    };
    const Case cases[] = {
        {"the outermost batch ends", false, [](Printer&) {}},
        {"the default printer is flushed", true, [](Printer&) { Printer::flushDefault(); }},
        {"the default printer is replaced", true, [](Printer& other) { Printer::setDefPrinter(&other); }},
        {"the thread takes a printer of its own", true, [](Printer& other) { Printer::setThreadPrinter(&other); }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = path(("batch" + std::to_string(round++) + ".log").c_str());
        DefaultLog mine(log);
        Printer other(new PrinterToBuffer, D_ALWAYS);
        std::string expected;
        {
            LogBatch outer;
            {
                LogBatch inner;
                for (int i = 0; i < 3; ++i) {
                    dprintfx(D_ALWAYS, "Job host.%d is to be put in jobpath Btree\n", i);
                    expected += "Job host." + std::to_string(i) + " is to be put in jobpath Btree\n";
                }
            }
            dprintfx(D_ALWAYS, "after the inner batch\n");
            expected += "after the inner batch\n";
            c.after_lines(other);
            if (c.before_the_end) {
                EXPECT_EQ(slurp(log), expected);
            }
            Printer::setThreadPrinter(nullptr);
            Printer::setDefPrinter(&mine.printer());
        }
        EXPECT_EQ(slurp(log), expected);
    }
}

// The batch's clock, moved by the test alone.
std::atomic<std::int64_t> batch_now_ns{0};
std::int64_t batch_now() { return batch_now_ns.load(); }

// A line does not wait in a batch longer than a moment: a line written
// before the oldest unflushed one has waited its most leaves both in the
// buffer; the thread's first line after that flushes them all.
TEST_F(LogDir, ABatchedLineWaitsNoLongerThanItsMostDelay) {
    const std::string log = path("cm.log");
    DefaultLog mine(log);
    const LogBatchClock before = set_log_batch_clock(&batch_now);
    const std::int64_t most_ns = static_cast<std::int64_t>(kLogBatchMostDelayMs) * 1000000;
    batch_now_ns = 1000;
    {
        LogBatch batch;
        dprintfx(D_ALWAYS, "first\n");
        batch_now_ns += most_ns - 1;
        dprintfx(D_ALWAYS, "second\n");
        EXPECT_EQ(slurp(log), "") << "lines within the most stay in the buffer";
        batch_now_ns += 1;
        dprintfx(D_ALWAYS, "third\n");
        EXPECT_EQ(slurp(log), "first\nsecond\nthird\n");
        // The next line starts a new wait.
        dprintfx(D_ALWAYS, "fourth\n");
        EXPECT_EQ(slurp(log), "first\nsecond\nthird\n");
    }
    EXPECT_EQ(slurp(log), "first\nsecond\nthird\nfourth\n");
    set_log_batch_clock(before);
}

// One thread's batch leaves every other thread's lines flushed as they are
// written, and the lines of all stay whole and in each thread's order.
TEST_F(LogDir, ABatchOnOneThreadKeepsEveryLineWholeAndInOrder) {
    const std::string log = path("cm.log");
    DefaultLog mine(log);
    const int kLines = 3000;
    std::thread batched([] {
        LogBatch batch;
        for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS, "batched %d payload payload payload end\n", i);
    });
    std::thread plain([] {
        for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS, "plain %d payload payload payload end\n", i);
    });
    plain.join();
    batched.join();
    // Both threads have ended: the batch is over, every line is in the file.
    const std::regex line_form(R"(^(batched|plain) (\d+) payload payload payload end$)");
    int next_batched = 0, next_plain = 0;
    std::vector<std::string> lines = lines_of(slurp(log));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kLines));
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
        EXPECT_EQ(std::stoi(m[2]), m[1] == "batched" ? next_batched++ : next_plain++);
    }
}
