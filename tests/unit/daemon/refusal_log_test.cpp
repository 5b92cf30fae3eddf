// The log of refused connections: one full line per address and interval,
// the rest summed up when the interval is over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/RefusalLog.h"

namespace {

struct Lines {
    std::vector<std::string> got;
    RefusalLog::Sink sink() {
        return [this](const std::string& line) { got.push_back(line); };
    }
    int containing(const std::string& text) const {
        int n = 0;
        for (const std::string& l : got) n += l.find(text) != std::string::npos;
        return n;
    }
};

TEST(RefusalLog, OneLinePerAddressAndIntervalThenASummary) {
    Lines lines;
    RefusalLog log(60, 1024, lines.sink());
    for (int i = 0; i < 1000; ++i) log.refused(100 + i / 100, "10.0.0.1", "port 9611", "no handshake");
    log.refused(105, "10.0.0.2", "port 9612", "wrong key");
    ASSERT_EQ(lines.got.size(), 2u);
    EXPECT_NE(lines.got[0].find("connection from 10.0.0.1 on port 9611 refused: no handshake\n"), std::string::npos);
    EXPECT_NE(lines.got[1].find("connection from 10.0.0.2 on port 9612 refused: wrong key\n"), std::string::npos);

    // Before the interval is over nothing more is written; at its end, the
    // count of the others, and only for the address that had more.
    log.flush_due(159);
    EXPECT_EQ(lines.got.size(), 2u);
    log.flush_due(165);
    ASSERT_EQ(lines.got.size(), 3u);
    EXPECT_NE(lines.got[2].find("999 more connection(s) from 10.0.0.1 refused in the last 60 seconds.\n"),
              std::string::npos);
    EXPECT_EQ(log.followed(), 0u);

    // A refusal after the interval opens a new one, after the summary of the
    // old one when it was not written yet.
    log.refused(200, "10.0.0.3", "port 9611", "a");
    log.refused(201, "10.0.0.3", "port 9611", "b");
    log.refused(270, "10.0.0.3", "port 9611", "c");
    EXPECT_EQ(lines.containing("1 more connection(s) from 10.0.0.3"), 1);
    EXPECT_EQ(lines.containing("10.0.0.3 on port 9611 refused: c\n"), 1);
    log.flush_all();
    EXPECT_EQ(log.followed(), 0u);
}

TEST(RefusalLog, AddressesBeyondTheLimitShareOneCount) {
    Lines lines;
    RefusalLog log(60, 2, lines.sink());
    for (int i = 0; i < 50; ++i) log.refused(10, "10.0.1." + std::to_string(i), "port 1", "x");
    // Two addresses followed, the 48 others counted together (the first of
    // them logged in full).
    EXPECT_EQ(lines.got.size(), 3u);
    EXPECT_EQ(log.followed(), 3u);
    log.flush_all();
    EXPECT_EQ(lines.containing("47 more connection(s) from other addresses"), 1);
}

}  // namespace
