#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "model/Machine.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/TransAction.h"

// An inbound transaction whose do_command asks to be run `extra_runs` more
// times and records what it saw on each run.
class ProbeInbound : public InboundTransAction {
public:
    ProbeInbound(QwStream& stream, Machine* machine, bool* destroyed = nullptr)
        : InboundTransAction(stream, machine), destroyed_(destroyed) {}
    ~ProbeInbound() override {
        if (destroyed_) *destroyed_ = true;
    }
    void do_command() override {
        ++runs;
        held_control.push_back(Thread::current()->holds_control());
        peers.push_back(Machine::peer_of_calling_thread());
        if (runs <= extra_runs) execute_again();
    }
    void log_trans_start() override { ++starts; }
    void log_trans_end() override { ++ends; }

    int extra_runs = 0;
    int runs = 0;
    int starts = 0;
    int ends = 0;
    std::vector<bool> held_control;
    std::vector<Machine*> peers;

private:
    bool* destroyed_;
};

class ProbeOutbound : public OutboundTransAction {
public:
    explicit ProbeOutbound(int32_t code) : OutboundTransAction(code, SOCKET_STREAM) {}
    void do_command() override { flag_during_run = stream_ ? stream_->route_flag() : 0; }
    uint32_t flag_during_run = 0;
};

TEST(RouteFlag, PacksOriginDestinationAndCodeKeepingOnlyTheirLowBits) {
    struct Case {
        int32_t origin, destination, code;
        uint32_t word;
    } cases[] = {
        {3, 2, 124, 0x3200007Cu},
        {4, 2, 60, 0x4200003Cu},
        {0, 0, 0x1000001, 0x00000001u},   // only 24 bits of the code
        {0x13, 0x12, 5, 0x32000005u},     // only 4 bits of origin and destination
        {15, 15, 0xFFFFFF, 0xFFFFFFFFu},
        {-1, 0, -1, 0xF0FFFFFFu},
    };
    for (const Case& c : cases) {
        ProbeOutbound t(c.code);
        t.set_origin(c.origin);
        t.set_destination(c.destination);
        EXPECT_EQ(t.routeFlag(), c.word) << std::hex << c.origin << " " << c.destination << " " << c.code;
    }
}

TEST(TransActionRefs, FirstGetRefIsOneAndTheReleaseToZeroDeletes) {
    QwStream stream;
    bool destroyed = false;
    ProbeInbound* t = new ProbeInbound(stream, nullptr, &destroyed);
    EXPECT_EQ(t->display_ref(), 0);
    EXPECT_EQ(t->get_ref("a"), 1);
    EXPECT_EQ(t->get_ref(nullptr), 2);
    EXPECT_EQ(t->rel_ref(nullptr), 1);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(t->rel_ref("a"), 0);
    EXPECT_TRUE(destroyed);
}

TEST(TransActionRefs, ConcurrentHoldersDeleteExactlyOnceAtTheEnd) {
    QwStream stream;
    bool destroyed = false;
    ProbeInbound* t = new ProbeInbound(stream, nullptr, &destroyed);
    t->get_ref(nullptr);  // the test's own reference keeps it alive
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([t] {
            for (int n = 0; n < 2000; ++n) {
                t->get_ref(nullptr);
                t->rel_ref(nullptr);
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(t->display_ref(), 1);
    EXPECT_EQ(t->rel_ref(nullptr), 0);
    EXPECT_TRUE(destroyed);
}

TEST(TransActionRefsDeathTest, CountBelowZeroNamesTheTransactionAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            QwStream stream;
            ProbeInbound* t = new ProbeInbound(stream, nullptr);
            t->rel_ref(nullptr);
        },
        "Reference count of TRANSACTION ProbeInbound fell below zero \\(-1\\)");
}

TEST(InboundDefaults, AcceptEverythingAndValidateFailureOnlyResetsTheStatus) {
    QwStream stream;
    stream.set_route_flag(0x3200001Fu);
    ProbeInbound t(stream, VALIDATION_FAILED);
    EXPECT_EQ(t.status(), 1);
    EXPECT_EQ(t.context(), nullptr);
    EXPECT_EQ(t.commandFilter(), 0);
    EXPECT_EQ(t.enableRoute(nullptr), 1);
    EXPECT_EQ(t.routeFlag(), 0x3200001Fu);
    EXPECT_EQ(t.specificationVector(), nullptr);
    EXPECT_EQ(t.remoteVersion(), 0);  // the marker is never read

    t.set_status(0);
    EXPECT_EQ(t.validateFailure(), 1);
    EXPECT_EQ(t.status(), 1);
}

TEST(InboundDefaults, AdminMatchComparesThePeerHostWithTheNames) {
    Machine node;
    node.init("node7.cluster");
    Machine unnamed;
    Vector<string> none;
    Vector<string> admins;
    admins[0] = "head.cluster";
    admins[1] = "node7.cluster";
    Vector<string> others;
    others[0] = "node7";

    struct Case {
        const char* what;
        Machine* machine;
        Vector<string>* names;
        int expected;
    } cases[] = {
        {"listed host", &node, &admins, 1},
        {"empty list matches nobody", &node, &none, 0},
        {"null list", &node, nullptr, 0},
        {"names differ", &node, &others, 0},
        {"no machine record", nullptr, &admins, 0},
        {"failed validation", VALIDATION_FAILED, &admins, 0},
        {"machine without a name", &unnamed, &admins, 0},
    };
    QwStream stream;
    for (const Case& c : cases) {
        ProbeInbound t(stream, c.machine);
        EXPECT_EQ(t.admin_match(c.names), c.expected) << c.what;
    }
}

TEST(ValidationMarker, IsNegativeAsASignedWordAndDistinctFromRealRecords) {
    EXPECT_LT(static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(VALIDATION_FAILED)), 0);
    EXPECT_TRUE(is_validation_failure(VALIDATION_FAILED));
    Machine m;
    EXPECT_FALSE(is_validation_failure(&m));
    EXPECT_FALSE(is_validation_failure(nullptr));
    EXPECT_TRUE(is_machine(&m));
    EXPECT_FALSE(is_machine(VALIDATION_FAILED));
    EXPECT_FALSE(is_machine(nullptr));
}

TEST(ReExecute, RunsUnderTheControlLockUntilCompleteAndShowsThePeer) {
    QwStream stream;
    Machine peer;
    peer.init("schedd1");
    peer.setLastKnownVersion(140);
    ProbeInbound t(stream, &peer);
    t.extra_runs = 3;
    Thread::loseControl();

    std::vector<int> answers;
    for (int i = 0; i < 10 && (answers.empty() || answers.back() == 0); ++i) answers.push_back(t.reExecute());
    EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(t.runs, 4);
    EXPECT_EQ(t.starts, 1);
    EXPECT_EQ(t.ends, 1);
    EXPECT_EQ(t.held_control, std::vector<bool>(4, true));
    EXPECT_EQ(t.peers, std::vector<Machine*>(4, &peer));
    EXPECT_EQ(t.remoteVersion(), 140);
    // Outside a run the thread serves no transaction.
    EXPECT_EQ(Machine::peer_of_calling_thread(), nullptr);
    EXPECT_TRUE(Thread::current()->holds_control());
    Thread::loseControl();
}

TEST(OutboundDefaults, RetryByDefaultAndCarryTheRouteFlagOnlyDuringTheRun) {
    QwStream stream;
    ProbeOutbound t(124);
    t.set_origin(3);
    t.set_destination(2);
    EXPECT_EQ(t.reInit(1), OutboundTransAction::REINIT_RETRY);
    EXPECT_EQ(t.enableRoute(nullptr), 1);
    EXPECT_FALSE(t.purged());
    t.cancel();
    EXPECT_FALSE(t.purged());
    t.purge();
    EXPECT_TRUE(t.purged());

    t.set_status(1);
    EXPECT_EQ(t.executeCommand(&stream), 1);
    Thread::loseControl();
    EXPECT_EQ(t.flag_during_run, 0x3200007Cu);
    EXPECT_EQ(stream.route_flag(), 0u);
    EXPECT_EQ(t.stream(), nullptr);
}
