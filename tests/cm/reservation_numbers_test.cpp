// The reservation numbers a central manager gave, kept in its spool over a
// restart: a second state on the same file gives none of them again, a
// damaged file is reported, set aside and not used, and a number that
// cannot be written is not given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "acct/History.h"
#include "log/LogCapture.h"
#include "state/ReservationNumberFile.h"
#include "state/cmState.h"
#include "../support/ProcessTestUtil.h"
#include "../support/TestRecordEnv.h"

namespace {

// A body with its right check sum: the damage is in its lines.
std::string signed_body(const std::string& body) {
    char b[32];
    std::snprintf(b, sizeof b, "crc %08x\n", qwacct::history_crc32(0, body.data(), body.size()));
    return body + b;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(ReservationNumbers, SurviveARestartOfTheState) {
    qwtest::ScratchTree tree("qw_res_numbers", {"spool"});
    const string path(tree.path("spool/reservation_numbers").c_str());
    {
        cmState first{record_env()};
        ASSERT_TRUE(first.keep_reservation_numbers_in(path));
        EXPECT_EQ(first.next_reservation_number(string("h1")), 1);
        EXPECT_EQ(first.next_reservation_number(string("h1")), 2);
        EXPECT_EQ(first.next_reservation_number(string("h2.example.com")), 1);
        // A reservation numbered by its requester that leaves the index.
        first.retire_reservation_id(string("h2.example.com"), string("h2.example.com.40.r"));
    }
    const std::string kept = tree.read("spool/reservation_numbers");
    EXPECT_EQ(kept.rfind("QWRT reservation numbers 1\nh1 2\nh2.example.com 40\ncrc ", 0), 0u) << kept;
    cmState second{record_env()};
    LogCapture log(D_ALWAYS | D_RESERVATION);
    ASSERT_TRUE(second.keep_reservation_numbers_in(path));
    EXPECT_TRUE(log.contains("RES: 2 reservation number(s) read from " + std::string(path.chars()) + ".")) << log.text();
    EXPECT_EQ(second.next_reservation_number(string("h1")), 3);
    EXPECT_EQ(second.next_reservation_number(string("h2.example.com")), 41);
    EXPECT_EQ(second.next_reservation_number(string("h3")), 1);
    EXPECT_FALSE(exists(tree.path("spool/reservation_numbers.new")));
}

// Every way a file can be damaged is refused whole; a good file reads.
TEST(ReservationNumbers, ADamagedFileIsNotRead) {
    ReservationNumbers numbers{{"h1", 7}, {"h2", 2147483647}};
    const std::string good = format_reservation_numbers(numbers);
    ReservationNumbers back;
    std::string why;
    ASSERT_TRUE(parse_reservation_numbers(good, back, why)) << why;
    EXPECT_EQ(back, numbers);
    // Hosts that would not stand on a line of their own are not written.
    EXPECT_EQ(format_reservation_numbers({{"bad host", 3}, {"bad\nhost", 4}, {"", 5}}),
              format_reservation_numbers({}));

    std::string flipped = good;
    flipped[flipped.find("h1 7") + 3] = '8';
    const std::string cases[] = {
        "",
        good.substr(0, good.size() - 1),          // last line cut off
        good.substr(0, good.find("crc")),         // no check sum
        flipped,                                  // a number changed
        "QWRT reservation numbers 2\n" + good.substr(good.find('\n') + 1),
        good + "h3 1\n",                          // bytes after the check sum
        signed_body("QWRT reservation numbers 1\nh1 x\n"),
        signed_body("QWRT reservation numbers 1\nh1 07\n"),
        signed_body("QWRT reservation numbers 1\nh1 0\n"),
        signed_body("QWRT reservation numbers 1\nh1 2147483648\n"),
        signed_body("QWRT reservation numbers 1\nh1\n"),
        signed_body("QWRT reservation numbers 1\nh1 3\nh1 4\n"),
        signed_body("QWRT reservation numbers 1\n h1 3\n"),
    };
    for (const std::string& text : cases) {
        ReservationNumbers got{{"left", 1}};
        EXPECT_FALSE(parse_reservation_numbers(text, got, why)) << text;
        EXPECT_TRUE(got.empty()) << text;
    }
}

TEST(ReservationNumbers, ADamagedFileIsReportedAndSetAside) {
    qwtest::ScratchTree tree("qw_res_numbers", {"spool"});
    const std::string file = tree.path("spool/reservation_numbers");
    std::string text = format_reservation_numbers({{"h1", 9}});
    text[text.find("h1 9") + 3] = '5';
    tree.write("spool/reservation_numbers", text);
    cmState state{record_env()};
    LogCapture log(D_ALWAYS);
    ASSERT_TRUE(state.keep_reservation_numbers_in(string(file.c_str())));
    EXPECT_TRUE(log.contains("RES: The reservation number file " + file +
                             " is damaged (its check sum does not match); it is not used and is kept as " + file +
                             ".damaged."))
        << log.text();
    EXPECT_EQ(tree.read("spool/reservation_numbers.damaged"), text);
    // Its numbers are not trusted; a sound file replaces it.
    EXPECT_EQ(state.next_reservation_number(string("h1")), 1);
    ReservationNumbers now;
    std::string why;
    EXPECT_EQ(read_reservation_numbers(file, now, why), 1) << why;
    EXPECT_EQ(now, (ReservationNumbers{{"h1", 1}}));
}

// A number is given only once it is on disk: while the file cannot be
// written the make gets none, and the next one that can be written is
// that same number.  A spool that cannot be written at start-up keeps
// the numbers in memory.
TEST(ReservationNumbers, ANumberThatCannotBeWrittenIsNotGiven) {
    qwtest::ScratchTree tree("qw_res_numbers", {"spool"});
    const string path(tree.path("spool/reservation_numbers").c_str());
    cmState state{record_env()};
    ASSERT_TRUE(state.keep_reservation_numbers_in(path));
    EXPECT_EQ(state.next_reservation_number(string("h1")), 1);
    ASSERT_EQ(std::system(("rm -rf '" + tree.path("spool") + "'").c_str()), 0);
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(state.next_reservation_number(string("h1")), -1);
        EXPECT_TRUE(log.contains("RES: The reservation numbers cannot be written to " + std::string(path.chars())))
            << log.text();
    }
    ASSERT_EQ(::mkdir(tree.path("spool").c_str(), 0700), 0);
    EXPECT_EQ(state.next_reservation_number(string("h1")), 2);

    cmState nowhere{record_env()};
    LogCapture log(D_ALWAYS);
    EXPECT_FALSE(nowhere.keep_reservation_numbers_in(string(tree.path("missing/reservation_numbers").c_str())));
    EXPECT_TRUE(log.contains("; they are kept in memory only.")) << log.text();
    EXPECT_EQ(nowhere.next_reservation_number(string("h1")), 1);
    EXPECT_EQ(nowhere.next_reservation_number(string("h1")), 2);
}
