// The central manager's reservation journal: what it kept is read back by
// the next open (the last record of a reservation counts, an end takes it
// away), a record cut off by a kill is cut away and the file goes on
// whole, a file written again with only its live records keeps them, and a
// path that is no regular file is refused.  The start-order refusals are
// told once per interval with a count.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "schedd/ScheddOrders.h"
#include "state/ReservationJournal.h"
#include "../support/ProcessTestUtil.h"

namespace {

long size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

TEST(ReservationJournal, KeepsTheLastRecordOfEachAndForgetsEnded) {
    qwtest::ScratchTree tree("qw_res_journal");
    const std::string path = tree.path("reservation_journal");
    std::map<std::string, std::string> kept;
    std::string why;
    {
        ReservationJournal j;
        ASSERT_TRUE(j.open(path, kept, why)) << why;
        EXPECT_TRUE(kept.empty());
        EXPECT_TRUE(j.keep("h.1.r", "first"));
        EXPECT_TRUE(j.keep("h.2.r", "second"));
        EXPECT_TRUE(j.keep("h.1.r", "first, changed"));
        EXPECT_TRUE(j.drop("h.2.r"));
        EXPECT_TRUE(j.keep("h.3.r", "third"));
        // An end of what it does not hold writes nothing.
        const long before = size_of(path);
        EXPECT_TRUE(j.drop("h.9.r"));
        EXPECT_EQ(size_of(path), before);
    }
    ReservationJournal again;
    ASSERT_TRUE(again.open(path, kept, why)) << why;
    EXPECT_TRUE(why.empty()) << why;
    const std::map<std::string, std::string> expected = {{"h.1.r", "first, changed"}, {"h.3.r", "third"}};
    EXPECT_EQ(kept, expected);
}

// A kill in the middle of a write leaves part of a record: the next open
// takes what came before it, cuts the rest away, and appends after it.
TEST(ReservationJournal, ACutOffRecordIsCutAwayAndTheFileGoesOn) {
    qwtest::ScratchTree tree("qw_res_journal");
    const std::string path = tree.path("reservation_journal");
    std::map<std::string, std::string> kept;
    std::string why;
    {
        ReservationJournal j;
        ASSERT_TRUE(j.open(path, kept, why)) << why;
        ASSERT_TRUE(j.keep("h.1.r", "whole"));
    }
    const long whole = size_of(path);
    struct Case {
        const char* what;
        std::string tail;
    };
    std::string bad_crc = ReservationJournal::frame("Rxxxx");
    bad_crc[5] = static_cast<char>(bad_crc[5] ^ 1);
    const std::string record = ReservationJournal::frame(std::string("R\0\0\0\x05h.2.r\0\0\0\x03new", 17));
    const std::vector<Case> cases = {
        {"half a record", record.substr(0, record.size() / 2)},
        {"a record whose check sum is wrong", bad_crc},
        {"a length beyond any record", std::string("\x7f\xff\xff\xff\0\0\0\0", 8)},
        {"a few bytes", std::string("\0\0", 2)},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(::truncate(path.c_str(), whole), 0);
        std::ofstream(path, std::ios::app | std::ios::binary) << k.tail;
        ReservationJournal j;
        ASSERT_TRUE(j.open(path, kept, why)) << k.what << ": " << why;
        EXPECT_NE(why.find("cut away"), std::string::npos) << k.what;
        EXPECT_EQ(kept.size(), 1u) << k.what;
        EXPECT_EQ(size_of(path), whole) << k.what;
        ASSERT_TRUE(j.keep("h.4.r", "after")) << k.what;
        ReservationJournal reread;
        ASSERT_TRUE(reread.open(path, kept, why)) << k.what;
        EXPECT_TRUE(why.empty()) << k.what << ": " << why;
        EXPECT_EQ(kept.count("h.4.r"), 1u) << k.what;
        EXPECT_EQ(kept.count("h.1.r"), 1u) << k.what;
        ASSERT_TRUE(reread.drop("h.4.r"));
    }
}

// Many changes of a few reservations: the file is written again with the
// live ones only, so it stays near their size, and keeps them all.
TEST(ReservationJournal, StaysNearItsLiveRecords) {
    qwtest::ScratchTree tree("qw_res_journal");
    const std::string path = tree.path("reservation_journal");
    std::map<std::string, std::string> kept;
    std::string why;
    const std::string body(4000, 'r');
    {
        ReservationJournal j;
        ASSERT_TRUE(j.open(path, kept, why)) << why;
        for (int i = 0; i < 600; ++i) {
            ASSERT_TRUE(j.keep("h." + std::to_string(i % 5) + ".r", body + std::to_string(i)));
            if (i % 7 == 0 && i < 590) {
                ASSERT_TRUE(j.drop("h." + std::to_string(i % 5) + ".r"));
            }
        }
        EXPECT_LE(j.live_count(), 5u);
    }
    // 2.4 MB were written.
    EXPECT_LT(size_of(path), 1L << 20);
    ReservationJournal again;
    ASSERT_TRUE(again.open(path, kept, why)) << why;
    ASSERT_EQ(kept.size(), 5u);
    // The last change of each (i = 595 .. 599).
    for (int i = 595; i < 600; ++i) EXPECT_EQ(kept["h." + std::to_string(i % 5) + ".r"], body + std::to_string(i));
}

TEST(ReservationJournal, APathThatIsNoRegularFileIsRefused) {
    qwtest::ScratchTree tree("qw_res_journal");
    const std::string fifo = tree.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::mkdir(tree.path("dir").c_str(), 0700);
    ASSERT_EQ(::symlink(tree.path("elsewhere").c_str(), tree.path("link").c_str()), 0);
    for (const std::string& p : {fifo, tree.path("dir"), tree.path("link")}) {
        std::map<std::string, std::string> kept;
        std::string why;
        ReservationJournal j;
        EXPECT_FALSE(j.open(p, kept, why)) << p;
        EXPECT_FALSE(j.is_open());
        EXPECT_FALSE(j.keep("h.1.r", "x")) << p;
    }
}

TEST(RepeatedRefusals, OneLinePerIntervalWithTheCount) {
    RepeatedRefusals r(60, 2);
    int more = -1, seconds = -1;
    struct Step {
        const char* key;
        int64_t now;
        bool told;
        int more;
    };
    const std::vector<Step> steps = {
        {"a", 1000, true, 0},  {"a", 1001, false, 0}, {"a", 1059, false, 0}, {"b", 1010, true, 0},
        {"a", 1060, true, 2},  {"a", 1061, false, 0}, {"a", 1200, true, 1}, {"b", 1070, true, 0},
        // Beyond the keys followed, the others share one.
        {"c", 1300, true, 0},  {"d", 1301, false, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(r.take(s.key, more, seconds, s.now), s.told) << s.key << " at " << s.now;
        if (s.told) {
            EXPECT_EQ(more, s.more) << s.key << " at " << s.now;
        }
    }
}
