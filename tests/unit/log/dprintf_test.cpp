/*
 * Checks the way of a debug message from dprintfx to a printer: whether its mask selects it,
 * whether a header goes in front, how the text is formatted and which printer receives it. Most
 * tests open a LogCapture, which takes over as printer with its own enabled flags, write some
 * lines and compare the captured text. The default printer and its flags are shared by the whole
 * process, so a test that swaps them by hand has to put them back, while a LogCapture does that
 * when it goes out of scope. dprintf_header and dprintfToBuf are also called directly, with no
 * printer between.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "log/Debug.h"
#include "log/LogCapture.h"
#include "log/Printer.h"
#include "util/QwString.h"

namespace {

// Matches a header such as "03/07 14:05:09.000123 TID 4711: ". The ^ ties it to the start and the
// end is left open, so regex_search accepts whatever message follows.
const std::regex kHeader(R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} TID \d+: )");

}  // namespace

// A line is written when its mask shares a bit with the enabled word, formatting bits aside:
// D_MACHINE | D_LOCKING is 0x10020 and meets an enabled 0x20. In the last row the shared bits are
// D_NOHEADER and D_NLS, which do not count, and D_DAEMON is off.
TEST(Dprintf, WritesOnlyWhenABitOfTheMaskIsEnabled) {
    struct Case {
        std::uint64_t enabled;
        std::uint64_t mask;
        bool written;
    } cases[] = {
        {D_ALWAYS, D_ALWAYS, true},
        {0, D_ALWAYS, true},  // D_ALWAYS cannot be switched off
        {D_ALWAYS, D_LOCKING, false},
        {D_LOCKING, D_LOCKING, true},
        {D_LOCKING, D_MACHINE | D_LOCKING, true},
        {D_REFCOUNT, D_REFCOUNT | D_MACHINE, true},
        {D_MACHINE, D_REFCOUNT, false},
        {D_RESERVED2, D_RESERVED2, true},  // high word of the mask
        {D_SCHEDD, D_NEGOTIATE, true},     // shared bit
        {D_ALWAYS, D_NOHEADER | D_NLS, false},
        {D_NOHEADER | D_NLS, D_NOHEADER | D_NLS | D_DAEMON, false},
    };
    for (const Case& c : cases) {
        // A new capture for each row starts empty with that row's flags, so no text carries over
        // from the row before.
        LogCapture log(c.enabled);
        // A row with D_NLS in its mask has to expect no output: such a message takes two numbers
        // before its format, and this call passes none.
        dprintfx(c.mask, "line %d\n", 7);
        EXPECT_EQ(log.text(), c.written ? "line 7\n" : "")
            << std::hex << "enabled " << c.enabled << " mask " << c.mask;
    }
}

TEST(Dprintf, HeaderUnlessNoHeader) {
    // Captures leave headers out unless asked, which is why other tests can compare bare text.
    LogCapture log(D_ALWAYS, /*headers=*/true);
    dprintfx(D_ALWAYS, "first %s\n", "line");
    dprintfx(D_ALWAYS | D_NOHEADER, "second\n");
    std::string text = log.text();
    std::size_t cut = text.find('\n');
    ASSERT_NE(cut, std::string::npos);
    std::string first = text.substr(0, cut + 1);
    EXPECT_TRUE(std::regex_search(first, kHeader)) << first;
    // 11 is the length of "first line\n", so this compares what follows the header, whose own
    // length varies with the thread number.
    EXPECT_EQ(first.substr(first.size() - 11), "first line\n");
    EXPECT_EQ(text.substr(cut + 1), "second\n");
}

// A header is the local time of a moment between the readings of the clock
// around it, to the microsecond, and the number of the thread that wrote it;
// checked on two threads over a change of second, and cut to a short buffer.
TEST(Dprintf, HeaderHoldsTheLocalTimeAndTheWritingThread) {
    // Builds the header independently of the library. tm_mon counts from 0, hence the + 1, and
    // %06ld pads 42 microseconds to 000042. localtime_r fills a local struct because two threads
    // run this at once.
    auto expected = [](time_t secs, long usec, long tid) {
        struct tm local;
        localtime_r(&secs, &local);
        char text[96];
        std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d:%02d.%06ld TID %ld: ", local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, usec, tid);
        return std::string(text);
    };
    // The headers written until the clock passes a second (or two seconds
    // went by): each is one of the moments between its clock readings.
    auto check_over_a_second = [&expected](int* seen_seconds) {
        // The kernel's number for the calling thread, taken inside the lambda so that each of the
        // two threads expects its own.
        const long tid = static_cast<long>(syscall(SYS_gettid));
        struct timeval first;
        gettimeofday(&first, nullptr);
        time_t last = first.tv_sec;
        *seen_seconds = 1;
        for (;;) {
            struct timeval before, after;
            gettimeofday(&before, nullptr);
            char header[96];
            const int n = dprintf_header(header, sizeof header);
            gettimeofday(&after, nullptr);
            const std::string got(header, static_cast<std::size_t>(n));
            // Equal sizes show that the returned count leaves out the terminator and that no zero
            // byte sits inside the header.
            ASSERT_EQ(got.size(), std::string(header).size());
            bool matched = false;
            // The clock may pass a second between the readings. With before at 10.999998 and after
            // at 11.000003, second 10 accepts 999998 to 999999 and second 11 accepts 0 to 3.
            for (time_t s = before.tv_sec; s <= after.tv_sec && !matched; ++s) {
                const long from = s == before.tv_sec ? static_cast<long>(before.tv_usec) : 0;
                const long to = s == after.tv_sec ? static_cast<long>(after.tv_usec) : 999999;
                // "MM/DD HH:MM:SS." takes 15 characters, so the six digits of the microseconds
                // start at index 15.
                const long usec = std::atol(got.substr(15, 6).c_str());
                // The microseconds come from the header itself, so the range test is what checks
                // them; the comparison then covers the date, time and thread number.
                matched = usec >= from && usec <= to && got == expected(s, usec, tid);
            }
            // A failed ASSERT leaves just this lambda, so the other thread is still joined below.
            ASSERT_TRUE(matched) << got;
            if (after.tv_sec != last) {
                ++*seen_seconds;
                last = after.tv_sec;
            }
            if (*seen_seconds >= 2 || after.tv_sec - first.tv_sec >= 2) return;
        }
    };
    int here = 0, there = 0;
    std::thread other([&] { check_over_a_second(&there); });
    check_over_a_second(&here);
    // Joining comes before there is read, as the other thread writes it until it ends.
    other.join();
    EXPECT_GE(here, 2);
    EXPECT_GE(there, 2);

    // A buffer too short holds the header's start: the month to the hour
    // of one written just before or just after.
    char before[96], cut[10], after[96];
    EXPECT_GT(dprintf_header(before, sizeof before), 9);
    // Ten bytes hold nine characters and the terminator: "MM/DD HH:".
    EXPECT_EQ(dprintf_header(cut, sizeof cut), 9);
    dprintf_header(after, sizeof after);
    // Two full headers are compared because the hour may change between the calls; the cut one
    // must then agree with one of them.
    EXPECT_TRUE(std::string(cut) == std::string(before, 9) || std::string(cut) == std::string(after, 9)) << cut;
    EXPECT_EQ(dprintf_header(cut, 0), 0);
}

TEST(Dprintf, CatalogueMessagesPrintTheirDefaultTextWithPositionalArguments) {
    LogCapture log(D_DAEMON);
    set_dprintf_command("qwrt_cm");
    dprintfx(D_DAEMON | D_NLS, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
             dprintf_command());
    // The capture enables D_DAEMON alone, yet this line appears because D_ALWAYS counts as enabled
    // whatever the flags.
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 30, 30,
             "%1$s: machine %2$s uses protocol %3$d.\n", "qwrt_cm", "node7", 41);
    // Arguments used out of order and twice.
    dprintfx(D_ALWAYS | D_NLS, 2, 210, "%2$s before %1$s, again %2$s\n", "one", "two");
    EXPECT_EQ(log.text(),
              "qwrt_cm: Filter prevented transaction from executing.\n"
              "qwrt_cm: machine node7 uses protocol 41.\n"
              "two before one, again two\n");

    log.clear();
    dprintfx(D_LOCKING | D_NLS, 1, 1, "%1$s\n", "not enabled");
    EXPECT_EQ(log.text(), "");
}

TEST(Dprintf, LongLinesAreWrittenWhole) {
    LogCapture log;
    std::string big(5000, 'x');
    dprintfx(D_ALWAYS, "<%s>\n", big.c_str());
    // This line comes to 10002 characters, as one argument of 5000 is used twice.
    dprintfx(D_ALWAYS | D_NLS, 1, 2, "%1$s|%1$s\n", big.c_str());
    EXPECT_EQ(log.text(), "<" + big + ">\n" + big + "|" + big + "\n");
}

TEST(DprintfToBuf, ReplacesTheTextAndFollowsTheHeaderBit) {
    string out("previous content that must go away");
    // The new text has 26 characters and the old one 34, so a leftover tail would show in the
    // comparison.
    dprintfToBuf(out, D_NOHEADER, "Step %s cannot run: %d\n", "c1.4.0", 3);
    EXPECT_STREQ(out.chars(), "Step c1.4.0 cannot run: 3\n");

    // Formatting into a text ignores the enabled flags.
    dprintfToBuf(out, D_NOHEADER | D_NLS, 15, 155, "%1$s: 2512-305 %2$s.\n", "Queuewright", "x");
    EXPECT_STREQ(out.chars(), "Queuewright: 2512-305 x.\n");

    dprintfToBuf(out, D_ALWAYS, "with header");
    std::string text = out.chars();
    EXPECT_TRUE(std::regex_search(text, kHeader)) << text;
    EXPECT_EQ(text.substr(text.size() - 11), "with header");

    std::string big(3000, 'y');
    dprintfToBuf(out, D_NOHEADER, "%s", big.c_str());
    EXPECT_EQ(std::string(out.chars()), big);
}

TEST(DefaultPrinter, DecidesTheEnabledFlags) {
    // Kept so that the default can be put back after the inner scope has destroyed the test's own
    // printer.
    Printer* before = Printer::defPrinter();
    {
        Printer printer(new PrinterToBuffer, D_QUEUE | D_SEVERE);
        Printer::setDefPrinter(&printer);
        EXPECT_EQ(Printer::defPrinter(), &printer);
        EXPECT_TRUE(dprintf_flag_is_set(D_QUEUE));
        EXPECT_TRUE(Printer::defPrinter()->flag_is_set(D_QUEUE));

        // Replaces the whole word instead of adding to it, so D_QUEUE is lost.
        printer.set_flags(D_MACHINE);
        EXPECT_FALSE(dprintf_flag_is_set(D_QUEUE));
        EXPECT_TRUE(dprintf_flag_is_set(D_MACHINE | D_ALWAYS));

        // Goes through to the current default printer. The printer reports the word as given,
        // 0x20000000, while dprintf_flags adds D_ALWAYS and gives 0x20000001.
        set_dprintf_flags(D_ACCOUNT);
        EXPECT_EQ(printer.flags(), D_ACCOUNT);
        EXPECT_EQ(dprintf_flags(), D_ACCOUNT | D_ALWAYS);
    }
    // A destroyed printer is no longer the default.
    EXPECT_EQ(Printer::defPrinter(), nullptr);
    // The old printer goes back before the flags are reset, since set_dprintf_flags acts on the
    // printer that is the default at that moment.
    Printer::setDefPrinter(before);
    set_dprintf_flags(D_ALWAYS);
}

TEST(DefaultPrinter, DisablePrintStopsItsOutput) {
    LogCapture log;
    dprintfx(D_ALWAYS, "kept\n");
    Printer::defPrinter()->disablePrint();
    EXPECT_TRUE(log.printer().disabled());
    dprintfx(D_ALWAYS, "dropped\n");
    EXPECT_EQ(log.text(), "kept\n");
}

TEST(DefaultPrinter, WithoutOneLinesGoToStandardError) {
    Printer* before = Printer::defPrinter();
    Printer::setDefPrinter(nullptr);
    ::testing::internal::CaptureStderr();
    dprintfx(D_ALWAYS, "no printer %d\n", 1);
    dprintfx(D_ALWAYS | D_NOHEADER, "bare\n");
    // Fetching the text also ends the capture of standard error, so it comes before the checks, as
    // does restoring the printer.
    std::string err = ::testing::internal::GetCapturedStderr();
    Printer::setDefPrinter(before);
    EXPECT_TRUE(std::regex_search(err, kHeader)) << err;
    // Finding both lines side by side proves that no header was put before "bare".
    EXPECT_NE(err.find("no printer 1\nbare\n"), std::string::npos) << err;
}

TEST(LogCapture, NestsAndRestores) {
    LogCapture outer(D_ALWAYS | D_MACHINE);
    {
        LogCapture inner(D_LOCKING);
        dprintfx(D_LOCKING, "to inner\n");
        dprintfx(D_MACHINE, "filtered by inner\n");
        EXPECT_EQ(inner.text(), "to inner\n");
        // The filtered line also contains "inner", so a leak would make the count 2.
        EXPECT_EQ(inner.count("inner"), 1);
    }
    EXPECT_EQ(Printer::defPrinter(), &outer.printer());
    EXPECT_TRUE(dprintf_flag_is_set(D_MACHINE));
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCKING));
    dprintfx(D_MACHINE, "to outer\n");
    // The line filtered by the inner capture was not passed outwards, or it would stand here too.
    EXPECT_EQ(outer.text(), "to outer\n");
    EXPECT_TRUE(outer.contains("outer"));
}

// A thread's own capture keeps that thread's lines alone, by its own flags,
// while the process's printer goes on taking every other thread's lines;
// two threads capture at once without seeing each other's.
TEST(LogCapture, AThreadCaptureKeepsOnlyItsThreadsLines) {
    LogCapture process(D_ALWAYS);
    std::string got[2];
    bool flag_seen[2] = {false, false};
    std::atomic<int> ready{0};
    auto side = [&](int i) {
        LogCapture own(D_RESOURCE, false, LogCapture::Scope::Thread);
        // Each thread reports after opening its capture and waits for the other, so both captures
        // exist before either writes.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (int n = 0; n < 50; ++n) dprintfx(D_RESOURCE, "side %d line %d\n", i, n);
        dprintfx(D_LOCKING, "side %d not captured\n", i);
        // Asked inside the thread, because the answer follows the thread's own capture; the main
        // thread gets false for the same flag below.
        flag_seen[i] = dprintf_flag_is_set(D_RESOURCE);
        // Copied out before own is destroyed at the end of the lambda. Each thread writes its own
        // array element, so no lock is needed.
        got[i] = own.text();
    };
    std::thread a(side, 0), b(side, 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        const std::string me = "side " + std::to_string(i) + " ";
        const std::string other = "side " + std::to_string(1 - i) + " ";
        int lines = 0;
        for (std::size_t at = got[i].find(me + "line"); at != std::string::npos; at = got[i].find(me + "line", at + 1))
            ++lines;
        EXPECT_EQ(lines, 50) << got[i];
        EXPECT_EQ(got[i].find(other), std::string::npos) << got[i];
        EXPECT_EQ(got[i].find("not captured"), std::string::npos);
        EXPECT_TRUE(flag_seen[i]);
    }
    EXPECT_EQ(process.text(), "");
    EXPECT_EQ(Printer::threadPrinter(), nullptr);
    EXPECT_FALSE(dprintf_flag_is_set(D_RESOURCE));
    dprintfx(D_ALWAYS, "to the process\n");
    EXPECT_EQ(process.text(), "to the process\n");
}
