// The journal on its own: concurrent appends each come back whole at their
// offset and in a reopened file; a damaged record ends what is read and is
// cut off, with the bytes kept aside.
#include "Journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/ProcessTestUtil.h"

namespace {

std::vector<std::pair<uint64_t, std::string>> reopen(const std::string& path, std::string& note) {
    Journal j;
    std::string error;
    std::vector<std::pair<uint64_t, std::string>> out;
    EXPECT_EQ(j.open(path, [&](uint64_t off, const std::string& p) { out.emplace_back(off, p); }, note, error), 1)
        << error;
    return out;
}

}  // namespace

TEST(Journal, ConcurrentAppendsAreEachDurableAtTheirOwnOffset) {
    qwtest::ScratchTree tree("qw_journal", {});
    const std::string path = tree.path("j");
    std::map<uint64_t, std::string> written;
    {
        Journal j;
        std::string note, error;
        ASSERT_EQ(j.open(path, [](uint64_t, const std::string&) {}, note, error), 1) << error;
        std::mutex m;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 100; ++i) {
                    // Sizes vary, the empty payload among them.
                    const std::string payload(static_cast<std::size_t>((t * 37 + i * 11) % 300), char('a' + t));
                    const int64_t off = j.append(payload);
                    ASSERT_GE(off, 0);
                    std::string back;
                    ASSERT_EQ(j.read_at(static_cast<uint64_t>(off), back), 1);
                    ASSERT_EQ(back, payload);
                    std::lock_guard<std::mutex> lk(m);
                    written[static_cast<uint64_t>(off)] = payload;
                }
            });
        for (std::thread& th : threads) th.join();
        EXPECT_LE(j.flushes(), 800u);
    }
    ASSERT_EQ(written.size(), 800u);
    std::string note;
    const auto records = reopen(path, note);
    EXPECT_TRUE(note.empty()) << note;
    ASSERT_EQ(records.size(), 800u);
    for (const auto& r : records) EXPECT_EQ(written[r.first], r.second);
}

TEST(Journal, DamageInsideIsSteppedOverAndADamagedTailIsCutAndKeptAside) {
    qwtest::ScratchTree tree("qw_journal", {});
    const std::string path = tree.path("j");
    uint64_t second = 0;
    {
        Journal j;
        std::string note, error;
        ASSERT_EQ(j.open(path, [](uint64_t, const std::string&) {}, note, error), 1);
        j.append("first");
        second = static_cast<uint64_t>(j.append("second"));
        j.append("third");
    }
    // One byte of the second record's payload flips: its checksum fails.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(second)), 1);
    ::close(fd);
    std::string note;
    auto records = reopen(path, note);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].second, "first");
    EXPECT_EQ(records[1].second, "third");
    EXPECT_NE(note.find("checksum does not match at offset " + std::to_string(second - 12)), std::string::npos)
        << note;
    EXPECT_EQ(note.find("dropped"), std::string::npos) << note;

    // A tail that is no record is cut off, with a copy kept, and the file
    // takes new records behind the last whole one.
    {
        const int afd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::write(afd, "QWJ1\x00\x00", 6), 6);
        ::close(afd);
    }
    records = reopen(path, note);
    EXPECT_EQ(records.size(), 2u);
    EXPECT_NE(note.find("were dropped (copy kept in " + path + ".damaged."), std::string::npos) << note;
    {
        Journal j;
        std::string error;
        ASSERT_EQ(j.open(path, [](uint64_t, const std::string&) {}, note, error), 1);
        EXPECT_GE(j.append("fourth"), 0);
    }
    records = reopen(path, note);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].second, "fourth");
}
