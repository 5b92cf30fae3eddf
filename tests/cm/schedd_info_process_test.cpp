// Process tests of the scheduling daemon's machine updates (23 on the spot,
// 19 buffered): the real daemon on a scratch configuration whose
// SCHEDD_STREAM_PORT is the stand-in's listener, which journals the orders
// that a reset makes the central manager send.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "NegotiatorCluster.h"

namespace {

const char* const kAdmin =
    "localhost: type = machine\n"
    "\tclass = small(2)\n"
    "small: type = class\n"
    "alice: type = user\n"
    "No_Group: type = group\n";

class Cluster : public qwtest::NegotiatorCluster {
public:
    Cluster()
        : NegotiatorCluster(kAdmin, "SCHEDULER_TYPE = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_RESERVATION\n",
                            options()) {}
    ~Cluster() {
        if (::testing::Test::HasFailure()) {
            std::cerr << "---- orders\n";
            for (const std::string& line : peer->orders()) std::cerr << line << "\n";
            std::cerr << "---- peer journal\n";
            for (const std::string& line : peer->journal()) std::cerr << line << "\n";
            std::cerr << "---- daemon log\n" << log();
        }
    }

    // The codes of the orders from the n-th (from 0) on, "eot" and the
    // other journal lines left out.
    std::vector<std::string> codes_from(std::size_t n) const {
        std::vector<std::string> out;
        const std::vector<std::string> all = peer->orders();
        for (const std::string& line : all) {
            if (line.compare(0, 6, "order ") != 0 || line.find("synced") != std::string::npos) continue;
            out.push_back(line);
        }
        return n < out.size() ? std::vector<std::string>(out.begin() + static_cast<std::ptrdiff_t>(n), out.end())
                              : std::vector<std::string>{};
    }

private:
    static Options options() {
        Options o;
        o.name = "qw_schedd_info_test";
        o.schedd_listener = true;
        o.reset_peer = false;
        return o;
    }
};

const std::string kUp = "Schedd on machine localhost is up";
const std::string kDown = "Schedd on machine localhost is down";

// An update that reports the daemon available brings it up; its protocol
// version, recorded from the same update, chooses the resynchronisation:
// a daemon above 132 gets the reservation exchange first, inside 131.  An
// update that reports it down takes it down, and a later one from the same
// daemon at version 100 brings it up with the reservation order last,
// which that version answers with an integer only.
TEST(ScheddInfoProcess, UpdatesMoveTheDaemonAndItsVersionChoosesTheResync) {
    Cluster c;
    c.peer->set_version(140);
    ASSERT_EQ(c.peer->update(23, 0, 140), 1);
    ASSERT_TRUE(c.peer->wait_order("order 118"));
    std::string log = c.wait_log(kUp);
    EXPECT_EQ(c.codes_from(0), (std::vector<std::string>{"order 131", "order 25", "order 118"}));
    EXPECT_TRUE(c.peer->wait_order("order 131 synced 0")) << "the exchange ran inside 131";
    EXPECT_NE(log.find("Synchronize reservations with schedd on localhost."), std::string::npos);
    EXPECT_EQ(log.find("backlevel Schedd"), std::string::npos);

    ASSERT_EQ(c.peer->update(23, 7, 140), 1);
    log = c.wait_log(kDown);
    EXPECT_EQ(qwtest::count_of(log, kUp), 1);

    c.peer->set_version(100);
    ASSERT_EQ(c.peer->update(23, 0, 100), 1);
    // The first resync left "order 131" and "order 131 synced 0".
    ASSERT_TRUE(c.peer->wait_order("order 131", 3));
    log = c.wait_log(kUp, 2);
    EXPECT_EQ(c.codes_from(3), (std::vector<std::string>{"order 25", "order 118", "order 131"}));
    EXPECT_NE(log.find("The Schedd version is 100. The Schedd on localhost will use the ReservationSync "
                       "transaction"),
              std::string::npos);
    EXPECT_EQ(qwtest::count_of(log, kDown), 1);
    EXPECT_TRUE(c.alive());
}

// The buffered update is answered at once (the fair-share interval, to a
// daemon whose version is not known yet) and applied afterwards on the
// machine's own queue, where it brings the daemon up by the version it
// carries.  A later update that agrees with the daemon's state starts no
// second resync.
TEST(ScheddInfoProcess, BufferedUpdateIsAnsweredAndAppliedOnTheMachinesQueue) {
    Cluster c;
    ASSERT_EQ(c.peer->update(19, 0, 120, true), 1);
    EXPECT_EQ(c.peer->journal().back(), "ScheddInfo: 0") << "fair share is off";
    ASSERT_TRUE(c.peer->wait_order("order 131"));
    std::string log = c.wait_log(kUp);
    EXPECT_EQ(c.codes_from(0), (std::vector<std::string>{"order 25", "order 118", "order 131"}));
    EXPECT_NE(log.find("The Schedd version is 120."), std::string::npos);

    ASSERT_EQ(c.peer->update(23, 0, 120), 1);
    log = c.wait_log("SCHEDD update for \"localhost\"", 2);
    EXPECT_EQ(qwtest::count_of(log, kUp), 1);
    EXPECT_EQ(c.codes_from(3), std::vector<std::string>{});
    EXPECT_TRUE(c.alive());
}

}  // namespace
