// The scheduling daemon's job counts of a machine: only the answer to a
// machine query carries them, and they come back as they were counted.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "machine_test_util.h"
#include "model/Step.h"

using namespace machine_test;

namespace {

// A machine whose counts come from a table of step states, as the central
// manager's machine counts the steps of its scheduling daemon.
class CountingMachine : public QwMachine {
public:
    std::vector<int32_t> states;
    ScheddJobCounts scheddJobCounts() override {
        ScheddJobCounts c;
        for (int32_t s : states) c.add(s);
        return c;
    }
};

bool carries_counts(const Bytes& bytes) {
    // The counts' numbers as they would stand on the wire: spec, then an
    // integer element.
    Wire total;
    total.i(QW_MachineScheddTotalJobs).i(QW_INTEGER);
    return std::search(bytes.begin(), bytes.end(), total.b.begin(), total.b.end()) != bytes.end();
}

}  // namespace

TEST(MachineJobCounts, OnlyTheMachineQueryCarriesThemAndTheyRoundTrip) {
    CountingMachine sender;
    sender.init(string("node01"));
    sender.states = {Step::RUNNING,  Step::RUNNING,        Step::PENDING,   Step::STARTING,
                     Step::IDLE,     Step::DEFERRED,       Step::NOTQUEUED, Step::UNEXPANDED,
                     Step::HOLD,     Step::REMOVE_PENDING, Step::REMOVED,   Step::COMPLETED,
                     Step::VACATED};
    for (uint32_t code : {0u, 20u, 120u}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(carries_counts(wire_of(sender, code ? QwStream::pack_route_flag(4, 3, code) : 0)));
    }
    const Bytes answer = wire_of(sender, QwStream::pack_route_flag(3, 8, 32));
    ASSERT_TRUE(carries_counts(answer));

    std::unique_ptr<QwMachine> receiver(new QwMachine);
    Element* target = receiver.get();
    ASSERT_TRUE(decode(answer, target));
    const ScheddJobCounts& got = receiver->schedd_jobs;
    EXPECT_EQ(got.running, 2);
    EXPECT_EQ(got.pending, 1);
    EXPECT_EQ(got.starting, 1);
    EXPECT_EQ(got.idle, 3) << "idle, deferred and not queued wait alike";
    EXPECT_EQ(got.unexpanded, 1);
    EXPECT_EQ(got.held, 1);
    EXPECT_EQ(got.removed_pending, 1);
    EXPECT_EQ(got.removed, 1);
    EXPECT_EQ(got.completed, 1);
    EXPECT_EQ(got.total, 13) << "a state with no count of its own still counts in the total";
    EXPECT_STREQ(receiver->name().chars(), "node01") << "the record's own fields still come first";
}
