// The index of machines by name, its lock, and the machines' traced
// references.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/LogCapture.h"
#include "machine_test_util.h"
#include "thread/LockTrace.h"
#include "util/SimpleVector.h"

using namespace machine_test;

namespace {

// The index lives as long as the process: each test uses names of its own.
std::string unique_name(const char* stem) {
    // One atomic counter serves every stem, so two calls in a process cannot return the same name,
    // even from different threads. The first two calls might give find-0.cluster.example.org and
    // busy-1.cluster.example.org.
    static std::atomic<int> serial{0};
    return std::string(stem) + "-" + std::to_string(serial++) + ".cluster.example.org";
}

// The names of the index in walk order, under MachineSync held shared.
std::vector<std::string> walk_index() {
    static const char* const caller = "walk_index()";
    std::vector<std::string> names;
    // The lock is held for the whole walk because path remembers a position in the tree between
    // steps, and another thread's insertion could move what it points to. The names are copied
    // out, so the result stays valid after the release.
    read_lock(Machine::MachineSync, caller, "MachineSync");
    SimpleVector<BT_Path::PList> path(0, 5);
    for (void* e = Machine::machineNamePath.locate_first(path); e; e = Machine::machineNamePath.locate_next(path)) {
        names.push_back(static_cast<Machine*>(e)->name().chars());
    }
    // The lock is released by hand, so a return added inside the loop would leave it held, and the
    // next find_machine, which takes it for write, would wait on it.
    release_lock(Machine::MachineSync, caller, "MachineSync");
    return names;
}

}  // namespace

TEST(MachineIndex, FindsOnlyWhatGetMachineEntered) {
    const std::string name = unique_name("find");
    {
        LogCapture log(D_LOCKING);
        // Both lookups miss, one on an unknown name and one on null, and both still go through the
        // lock. That is why each trace line below is counted twice.
        EXPECT_EQ(Machine::find_machine(name.c_str()), nullptr);
        EXPECT_EQ(Machine::find_machine(nullptr), nullptr);
        const char* caller = "static Machine* Machine::find_machine(const char*)";
        EXPECT_EQ(log.count(std::string("LOCK: (") + caller + ") Attempting to lock MachineSync for write."), 2);
        EXPECT_EQ(log.count(std::string(caller) + " : Got MachineSync write lock."), 2);
        EXPECT_EQ(log.count(std::string("LOCK: (") + caller + ") Releasing lock on MachineSync."), 2)
            << "released also when nothing is found";
    }

    Machine* made = Machine::get_machine(name.c_str());
    ASSERT_TRUE(made);
    EXPECT_TRUE(dynamic_cast<QwMachine*>(made)) << "made through the machine factory";
    EXPECT_TRUE(made->indexed());
    EXPECT_STREQ(made->name().chars(), name.c_str());
    EXPECT_EQ(made->display_ref(), 2) << "the index's reference and the caller's";

    Machine* found = Machine::find_machine(name.c_str());
    EXPECT_EQ(found, made);
    EXPECT_EQ(Machine::get_machine(name.c_str()), made) << "one machine per name";
    // The count goes from 2 to 3 with find_machine and to 4 with the second get_machine. The three
    // releases below give back the caller's share and leave 1.
    EXPECT_EQ(made->display_ref(), 4);
    for (int i = 0; i < 3; ++i) made->rel_ref(nullptr);
    EXPECT_EQ(made->display_ref(), 1) << "the index keeps its own";

    EXPECT_EQ(Machine::get_machine(""), nullptr);
    EXPECT_EQ(Machine::get_machine(nullptr), nullptr);
    // Dropping the final "g" leaves a name that differs only in length, so a comparison that
    // stopped at the shorter text would wrongly find the machine.
    const std::string prefix = name.substr(0, name.size() - 1);
    EXPECT_EQ(Machine::find_machine(prefix.c_str()), nullptr) << "names match exactly";
}

// Many threads enter and look up overlapping names: each name ends up with
// one machine, the index stays in name order, and every reference handed out
// is given back.
TEST(MachineIndex, ManyThreadsShareOneMachinePerName) {
    constexpr int kNames = 40;
    constexpr int kThreads = 8;
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back(unique_name("busy"));

    // All rows are sized before any thread starts, and thread t touches only seen[t], so the table
    // needs no lock.
    std::vector<std::vector<Machine*>> seen(kThreads, std::vector<Machine*>(kNames, nullptr));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                for (int k = 0; k < kNames; ++k) {
                    // 7 and 40 share no factor, so k * 7 reaches all 40 names once in a round.
                    // Thread 1 starts round 0 at 13, 20, 27, 34, 1. A kNames divisible by 7 would
                    // skip names.
                    const int i = (k * 7 + t * 13 + round) % kNames;  // each thread its own order
                    // When round + t is odd the thread enters names, otherwise it only looks them
                    // up. In round 0 thread 0 looks up while thread 1 enters, so both paths run
                    // against each other.
                    Machine* m = (round + t) % 2 ? Machine::get_machine(names[i].c_str())
                                                 : Machine::find_machine(names[i].c_str());
                    if (!m) continue;  // not entered yet
                    if (!seen[t][i]) seen[t][i] = m;
                    if (seen[t][i] != m || std::strcmp(m->name().chars(), names[i].c_str()) != 0) {
                        // The failure is recorded without leaving the loop, so the reference is
                        // still given back below.
                        ADD_FAILURE() << "a second machine for " << names[i];
                    }
                    m->transaction_counter().incrData(TransActionCounter::INBOUND_TRANSACTIONS);
                    m->rel_ref(nullptr);
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    std::set<std::string> wanted(names.begin(), names.end());
    // walk_index has released the shared lock by the time it returns, which the find_machine calls
    // below need, since they lock for write.
    std::vector<std::string> walked = walk_index();
    // The strict comparison also rules out a name that stands in the index twice.
    for (std::size_t i = 1; i < walked.size(); ++i) EXPECT_LT(walked[i - 1], walked[i]) << "name order";
    int counted = 0;
    for (const std::string& n : walked) {
        // The index may still hold machines that other tests entered, so only this test's names
        // are counted.
        if (!wanted.count(n)) continue;
        ++counted;
        Machine* m = Machine::find_machine(n.c_str());
        ASSERT_TRUE(m);
        // A reference lost by one of the threads would show here as a count above 2.
        EXPECT_EQ(m->display_ref(), 2) << n << ": the index's reference and this lookup's";
        EXPECT_GT(m->transaction_counter().getCount(TransActionCounter::INBOUND_TRANSACTIONS), 0);
        m->rel_ref(nullptr);
    }
    EXPECT_EQ(counted, kNames);
    EXPECT_EQ(Machine::machineNamePath.tree()->verify(
                  [](void* a, void* b) {
                      return std::strcmp(static_cast<Machine*>(a)->name().chars(),
                                         static_cast<Machine*>(b)->name().chars());
                  }),
              1);
}

// A machine in the index keeps the name it is found by: neither init nor a
// decoded name moves it, while a machine outside the index takes any name.
// An extra address belongs to one machine at a time: another machine may
// not take it until it is removed, and removing it twice finds none.
TEST(MachineIndex, AnExtraAddressBelongsToOneMachineAtATime) {
    const std::string launcher = unique_name("launcher"), other = unique_name("other");
    const uint32_t address = 0x0a090007;
    ASSERT_EQ(Machine::add_aux_in_addr(launcher.c_str(), address), 1);
    EXPECT_EQ(Machine::add_aux_in_addr(launcher.c_str(), address), 1) << "the same machine again";
    EXPECT_EQ(Machine::add_aux_in_addr(other.c_str(), address), 0);
    EXPECT_STREQ(Machine::aux_in_addr_machine(address).chars(), launcher.c_str());
    // The next address is still free, so it is the empty name alone that is refused.
    EXPECT_EQ(Machine::add_aux_in_addr("", address + 1), 0) << "no machine has no name";
    EXPECT_EQ(Machine::remove_aux_in_addr(address), 1);
    EXPECT_EQ(Machine::remove_aux_in_addr(address), 0);
    EXPECT_TRUE(Machine::aux_in_addr_machine(address).empty());
    EXPECT_EQ(Machine::add_aux_in_addr(other.c_str(), address), 1);
    EXPECT_EQ(Machine::remove_aux_in_addr(address), 1);
}

TEST(MachineIndex, IndexedMachineKeepsItsName) {
    const std::string name = unique_name("fixed");
    Machine* m = Machine::get_machine(name.c_str());
    ASSERT_TRUE(m);
    LogCapture log(D_ALWAYS);
    m->init(string("elsewhere"));
    EXPECT_STREQ(m->name().chars(), name.c_str());

    Wire rename;
    rename.i(QW_MACHINE).i(QW_MachineName).str_elem("elsewhere").i(QW_MachineCpus).int_elem(4).i(0);
    Element* target = m;
    EXPECT_FALSE(decode(rename.b, target));
    EXPECT_STREQ(m->name().chars(), name.c_str());
    EXPECT_TRUE(log.contains("cannot be renamed elsewhere")) << log.text();

    Wire same;
    same.i(QW_MACHINE).i(QW_MachineName).str_elem(name.c_str()).i(QW_MachineCpus).int_elem(4).i(0);
    // This record differs from the refused one only in the name, which shows that the name caused
    // the refusal.
    EXPECT_TRUE(decode(same.b, target)) << "its own name is welcome";
    EXPECT_EQ(static_cast<QwMachine*>(m)->cpus, 4);
    EXPECT_EQ(Machine::find_machine(name.c_str()), m);
    // The two releases match get_machine at the top and the find_machine just above.
    m->rel_ref(nullptr);
    m->rel_ref(nullptr);

    QwMachine loose;
    loose.init(string("a"));
    loose.init(string("b"));
    EXPECT_STREQ(loose.name().chars(), "b");
}

// Lookups trace the references they hand out, only with both D_REFCOUNT and
// D_MACHINE.
TEST(MachineReferences, LookupTracesNeedBothFlags) {
    const std::string name = unique_name("traced");
    Machine* m = Machine::get_machine(name.c_str());
    ASSERT_TRUE(m);
    // Only the index's reference is left now, so the lookup below raises the count from 1 to 2, as
    // the expected line says.
    m->rel_ref(nullptr);
    const std::string line = "+REF(MACHINE): " + name +
                             ": count incremented to 2, label static Machine* Machine::do_find_machine(const char*).\n";
    const std::uint64_t flag_sets[] = {D_REFCOUNT | D_MACHINE, D_REFCOUNT, D_MACHINE};
    for (std::uint64_t flags : flag_sets) {
        SCOPED_TRACE(flags);
        LogCapture log(flags);
        Machine* found = Machine::find_machine(name.c_str());
        ASSERT_EQ(found, m);
        found->rel_ref("test");
        // The comparison works both ways: the lines must appear with both flags and must be absent
        // with either one alone.
        const bool both = flags == (D_REFCOUNT | D_MACHINE);
        EXPECT_EQ(log.contains(line), both) << log.text();
        EXPECT_EQ(log.contains("-REF(MACHINE): " + name + ": count decremented to 1, label test.\n"), both);
    }
}
