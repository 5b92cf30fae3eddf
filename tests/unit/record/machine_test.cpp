/*
 * Checks the identity of machine records, their reference traces, the locked protocol version, the
 * factory hook, the peer lookup of the calling thread and the transaction counters. LogCapture and
 * PeerScope tie log flags and the thread's transaction to a block, while Machine::_allocFcn is
 * saved and put back by hand. Where a test reads the log, the capture has to be in place before
 * the calls it examines.
 */
#include "model/Machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "../../support/PeerScope.h"
#include "log/LogCapture.h"
#include "model/TransActionCounter.h"
#include "record_test_util.h"
#include "thread/Thread.h"

namespace {

// Adds nothing but a type of its own, which dynamic_cast can tell from a plain Machine.
class SiteMachine : public Machine {};
Machine* make_site_machine() { return new SiteMachine; }

}  // namespace

TEST(Machine, Identity) {
    Machine m;
    EXPECT_EQ(m.type(), 17);
    EXPECT_EQ(m.sub_type(), 6);
    EXPECT_STREQ(m.type_name(), "QwMachine");
    m.init(string("node1"));
    // key() makes a new element on each call and the caller owns it.
    std::unique_ptr<Element> key(m.key());
    EXPECT_EQ(m.matches(key.get()), 1);
    std::unique_ptr<Element> other(Element::allocate_string("node2"));
    std::unique_ptr<Element> number(Element::allocate_int(1));
    EXPECT_EQ(m.matches(other.get()), 0);
    // A key of another type, like a null key, simply does not match; neither is an error.
    EXPECT_EQ(m.matches(number.get()), 0);
    EXPECT_EQ(m.matches(nullptr), 0);
}

// Reference traces are written only with both D_REFCOUNT and D_MACHINE.
TEST(Machine, ReferenceTracesNeedBothFlags) {
    struct Case {
        uint64_t flags;
        bool traced;
    };
    const Case cases[] = {
        {D_REFCOUNT | D_MACHINE, true},
        {D_REFCOUNT, false},
        {D_MACHINE, false},
        {D_ALWAYS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        LogCapture log(c.flags);
        Machine* m = new Machine;
        m->init(string("node1"));
        // The count starts at zero and goes 1, 2, 1, 0. At zero the machine deletes itself, so no
        // unique_ptr holds it and m must not be used afterwards. The last trace still needs the
        // name, so it has to be written before the deletion.
        EXPECT_EQ(m->get_ref("void Tester::hold()"), 1);
        EXPECT_EQ(m->get_ref(nullptr), 2);
        EXPECT_EQ(m->rel_ref(nullptr), 1);
        EXPECT_EQ(m->rel_ref("void Tester::drop()"), 0);  // deleted here
        const std::string expected =
            "+REF(MACHINE): node1: count incremented to 1, label void Tester::hold().\n"
            "+REF(MACHINE): node1: count incremented to 2, label NULL.\n"
            "-REF(MACHINE): node1: count decremented to 1, label NULL.\n"
            "-REF(MACHINE): node1: count decremented to 0, label void Tester::drop().\n";
        EXPECT_EQ(log.text(), c.traced ? expected : "");
    }
}

TEST(MachineDeathTest, ReleaseBelowZeroNamesTheMachine) {
    // In this style the child process runs the test program afresh instead of continuing from a
    // fork, which is more reliable when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Machine* m = new Machine;
            m->init(string("node7"));
            m->rel_ref(nullptr);
        },
        "Reference count of MACHINE node7 fell below zero \\(-1\\)");
}

TEST(Machine, LastKnownVersionUnderTheProtocolLock) {
    Machine m;
    EXPECT_EQ(m.getLastKnownVersion(), 0);
    m.setLastKnownVersion(120);
    // Capturing starts only now, so the lock messages checked below come from the single read that
    // follows.
    LogCapture log(D_LOCKING);
    EXPECT_EQ(m.getLastKnownVersion(), 120);
    EXPECT_TRUE(log.contains("LOCK: (int Machine::getLastKnownVersion()) Attempting to lock protocol lock for read."))
        << log.text();
    EXPECT_TRUE(log.contains("LOCK: (int Machine::getLastKnownVersion()) Releasing lock on protocol lock."));
}

TEST(Machine, RecordsAreMadeThroughTheFactoryHook) {
    std::unique_ptr<Context> plain(Context::allocate_context(QW_MACHINE));
    ASSERT_TRUE(dynamic_cast<Machine*>(plain.get()));
    EXPECT_FALSE(dynamic_cast<SiteMachine*>(plain.get()));

    // The hook is shared by the whole program. Left in place, it would make later tests receive
    // SiteMachine records.
    Machine* (*saved)() = Machine::_allocFcn;
    Machine::_allocFcn = &make_site_machine;
    std::unique_ptr<Context> site(Context::allocate_context(QW_MACHINE));
    EXPECT_TRUE(dynamic_cast<SiteMachine*>(site.get())) << "a program's own machine class is made";
    Machine::_allocFcn = saved;
}

TEST(Machine, PeerOfTheCallingThread) {
    Machine peer;
    // Drops any transaction an earlier test left on this thread, so the first lookup really starts
    // without one.
    Thread::current()->set_transaction(nullptr);
    EXPECT_EQ(Machine::peer_of_calling_thread(), nullptr) << "no transaction";
    {
        const qwtest::PeerScope scope(nullptr);
        EXPECT_EQ(Machine::peer_of_calling_thread(), nullptr) << "a transaction without a peer";
    }
    const qwtest::PeerScope scope(&peer);
    EXPECT_EQ(Machine::peer_of_calling_thread(), &peer);
    // Starts as a non-null pointer, so null afterwards shows that the other thread wrote its
    // answer. The join comes before the read.
    Machine* seen_elsewhere = &peer;
    std::thread([&] { seen_elsewhere = Machine::peer_of_calling_thread(); }).join();
    EXPECT_EQ(seen_elsewhere, nullptr) << "the transaction is the calling thread's own";
}

TEST(TransActionCounter, CountsKindsAndAccumulates) {
    TransActionCounter a, b;
    for (int kind = 0; kind < 6; ++kind) {
        // Kind k is counted k + 1 times, so kind 0 gets 1 and kind 5 gets 6. Distinct totals
        // reveal counts that land in the wrong slot.
        for (int n = 0; n <= kind; ++n) a.incrData(static_cast<TransActionCounter::countType>(kind));
    }
    // Gives b a count beforehand to show that accumData adds instead of overwriting: kind 5 ends
    // at 1 + 6 = 7.
    b.incrData(TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS);
    // Kinds outside 0 to 5 must be ignored and must not disturb the neighbouring counts.
    a.incrData(static_cast<TransActionCounter::countType>(6));
    a.incrData(static_cast<TransActionCounter::countType>(-1));
    b.accumData(a);
    for (int kind = 0; kind < 6; ++kind) {
        const auto k = static_cast<TransActionCounter::countType>(kind);
        EXPECT_EQ(a.getCount(k), kind + 1);
        EXPECT_EQ(b.getCount(k), kind + 1 + (kind == 5 ? 1 : 0));
    }
    EXPECT_EQ(a.getCount(static_cast<TransActionCounter::countType>(6)), 0);

    // Connections are counted from many threads at once.
    Machine m;
    // Eight threads of 1000 increments must give exactly 8000; an update lost between threads
    // would make it less.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&m] {
            for (int n = 0; n < 1000; ++n) m.transaction_counter().incrData(TransActionCounter::INBOUND_TRANSACTIONS);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(m.transaction_counter().getCount(TransActionCounter::INBOUND_TRANSACTIONS), 8000);
}
