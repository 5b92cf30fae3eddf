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

// The machine's consumable resources travel the same way: only in the
// answer to a machine query, with the free amount the sender counts; a
// daemon's own record that carries them is refused.
TEST(MachineJobCounts, ConsumablesTravelOnlyInTheQueryAnswer) {
    class UsingMachine : public QwMachine {
    public:
        uint64_t consumableFree(const QwResource& r) override { return r.total() > 100 ? r.total() - 100 : 0; }
    } sender;
    sender.init(string("node01"));
    Bytes plain = wire_of(sender, QwStream::pack_route_flag(3, 8, 32));
    sender.addResource(string("ConsumableMemory"), 512, 512);
    sender.addResource(string("licence"), 3, 3);
    EXPECT_EQ(wire_of(sender, QwStream::pack_route_flag(3, 8, 32)).size() > plain.size(), true);
    std::unique_ptr<QwMachine> update(new QwMachine);
    Element* target = update.get();
    ASSERT_TRUE(decode(wire_of(sender, QwStream::pack_route_flag(4, 3, 20)), target));
    EXPECT_EQ(update->consumable_names.size(), 0) << "an update carries none";

    std::unique_ptr<QwMachine> receiver(new QwMachine);
    target = receiver.get();
    ASSERT_TRUE(decode(wire_of(sender, QwStream::pack_route_flag(3, 8, 32)), target));
    ASSERT_EQ(receiver->consumable_names.size(), 2);
    EXPECT_STREQ(receiver->consumable_names[0].chars(), "ConsumableMemory");
    EXPECT_STREQ(receiver->consumable_names[1].chars(), "licence");
    ASSERT_EQ(receiver->consumable_free_amounts.size(), 2);
    EXPECT_EQ(receiver->consumable_free_amounts[0], 412);
    EXPECT_EQ(receiver->consumable_free_amounts[1], 0) << "never below nothing";
    ASSERT_EQ(receiver->consumable_totals.size(), 2);
    EXPECT_EQ(receiver->consumable_totals[0], 512);
    EXPECT_EQ(receiver->consumable_totals[1], 3);

    // A node's own record may not carry what only a query's answer does.
    QwMachine node;
    node.init(string("node01"));
    MemStream in(wire_of(sender, QwStream::pack_route_flag(3, 8, 32)));
    EXPECT_EQ(node.decode_peer_record(in.stream), 0);
    EXPECT_EQ(node.consumable_names.size(), 0);
}
