// The node's machine record: change bits, setters, the machine update's
// content, reset, custom metrics and class drain.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "steps/StartdMachine.h"
#include "steps/StarterTable.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "host/virt_mem.h"

namespace fs = std::filesystem;

namespace {

// Checks what a node's machine record stores and sends. A stream pair joins a writer and a reader
// in one thread: encode_update() writes an update on one end, and read_update() takes it apart on
// the other into a list of specification numbers, which the tests compare with the change bits
// they set. Other tests call setters, reset, class drain or the custom metric command and read the
// result back, mostly by specification number. The probe root and the early-update hook are shared
// by the whole process, so a test that changes one puts it back.
struct StreamPair {
    QwStream* ends[2] = {nullptr, nullptr};
    StreamPair() { EXPECT_EQ(QwStream::stream_pair(ends), 0); }
    ~StreamPair() {
        delete ends[0];
        delete ends[1];
    }
};

// Reads one encoded update: the specification numbers, in order.  Each
// value is decoded the way the receiver's machine record decodes it (the
// record attributes as the library's records).
std::vector<int> read_update(QwStream& in) {
    std::vector<int> specs;
    in.decode();
    int type_code = 0;
    EXPECT_TRUE(in.route(type_code));
    QwMachine sink;
    for (;;) {
        int spec = 0;
        if (!in.route(spec) || spec == 0) break;
        // A number is recorded after its value has decoded, since decoding the value is also what
        // moves the stream on to the next number. A value that fails to decode cuts the list
        // short, and the caller's comparison then fails.
        if (!sink.decode(static_cast<QW_Specification>(spec), in)) break;
        specs.push_back(spec);
    }
    return specs;
}

std::vector<int> encode_update(StartdMachine& m, Machine* peer) {
    StreamPair p;
    EXPECT_EQ(buffer_machine_update(m, *p.ends[0], peer), 1);
    return read_update(*p.ends[1]);
}

TEST(MachineRecord, FixedSetIsTheFortyOneAdvertisedSpecificationsAscending) {
    const std::vector<int>& fixed = StartdMachine::fixedSpecifications();
    ASSERT_EQ(fixed.size(), 41u);
    EXPECT_EQ(fixed.front(), 25003);
    EXPECT_EQ(fixed.back(), 25159);
    // Strictly less, so a number listed twice fails as well as one out of order.
    for (size_t i = 1; i < fixed.size(); ++i) EXPECT_LT(fixed[i - 1], fixed[i]);

    StartdMachine m(string("node1"));
    EXPECT_EQ(m.changedSpecifications(), fixed) << "a new record marks exactly the fixed set";
    EXPECT_EQ(encode_update(m, nullptr), fixed) << "the first update carries exactly the fixed attributes";
}

TEST(MachineRecord, EventBitsAndVersionRule) {
    StartdMachine m(string("node1"));
    m.setChangebit(static_cast<QW_Specification>(25155));
    std::vector<int> expected = StartdMachine::fixedSpecifications();
    expected.insert(expected.end() - 2, 25155);  // before 25157 and 25159

    // The rule turns at version 140: a receiver at 139 gets the 42 marked numbers (41 fixed ones
    // and 25155), while one at 140 gets 25162 and 25163 after them, 44 in all.
    Machine old_cm, new_cm;
    old_cm.setLastKnownVersion(139);
    new_cm.setLastKnownVersion(140);
    EXPECT_EQ(encode_update(m, &old_cm), expected);
    std::vector<int> with_smt = expected;
    with_smt.push_back(25162);
    with_smt.push_back(25163);
    // The same record is encoded a second time and still yields the 42 marked numbers, so encoding
    // an update does not clear the change bits.
    EXPECT_EQ(encode_update(m, &new_cm), with_smt);

    // An SMT change marks 25163: once for an old receiver, twice for a new.
    m.setChangebit(static_cast<QW_Specification>(25163));
    std::vector<int> old_view = expected;
    old_view.push_back(25163);
    EXPECT_EQ(encode_update(m, &old_cm), old_view);
    // The marked 25163 and the pair sent for the version do not replace each other, which makes 42
    // + 1 + 2 = 45 numbers.
    std::vector<int> new_view = old_view;
    new_view.push_back(25162);
    new_view.push_back(25163);
    EXPECT_EQ(encode_update(m, &new_cm), new_view);
}

TEST(MachineRecord, SettersMarkOnlyChanges) {
    StartdMachine m(string("node1"));
    EXPECT_FALSE(m.isChangebitSet(25162));
    m.set_cpus(0);  // the stored value: no change
    m.set_cpus(8);
    EXPECT_EQ(m.int_value(25010), 8);

    // KB become MB rounded to the nearest, halves up: 1535 is 1 MB and 511 KB and gives 1, 1536 is
    // 1 MB and 512 KB and gives 2. A negative amount is stored as 0.
    struct Case {
        long long kb;
        long long mb;
    } cases[] = {{1535, 1}, {1536, 2}, {-5, 0}, {0, 0}, {1048576 + 511, 1024}, {1048576 + 512, 1025}};
    for (const Case& c : cases) {
        m.set_free_real_memory(c.kb);
        EXPECT_EQ(m.int_value(25120), c.mb) << c.kb << " KB";
    }

    // The first delay is stored as given; the next one is averaged with the stored value, (4 + 2)
    // / 2 = 3. A negative first delay gives 0.
    m.set_hierarchical_level_delay(4);
    EXPECT_DOUBLE_EQ(m.float_value(25132), 4);
    m.set_hierarchical_level_delay(2);
    EXPECT_DOUBLE_EQ(m.float_value(25132), 3);
    StartdMachine fresh(string("node2"));
    fresh.set_hierarchical_level_delay(-1);
    EXPECT_DOUBLE_EQ(fresh.float_value(25132), 0);

    string level = "other";
    m.set_level(level);
    EXPECT_STREQ(m.text_value(25033).chars(), "other");
}

TEST(MachineRecord, ResetWithoutMemoryAdvertisesSixteenMegabytes) {
    char tmpl[] = "/tmp/qw_reset_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::create_directories(std::string(tmpl) + "/proc");
    std::ofstream(std::string(tmpl) + "/proc/meminfo") << "MemTotal: 0 kB\nMemFree: 0 kB\n";
    // The stat file has to exist too, because a sample without it is invalid.
    std::ofstream(std::string(tmpl) + "/proc/stat") << "swap 0 0\n";
    set_probe_root(tmpl);
    // A sample less than half a second old is kept, so without this call reset() could work with
    // figures taken under another root.
    reset_proc_fs();
    StartdMachine m(string("node1"));
    m.reset();
    EXPECT_EQ(m.int_value(25059), 16);
    EXPECT_EQ(m.int_value(25138), 16);
    EXPECT_EQ(m.int_value(25012), 1) << "a custom metric of 0 becomes 1";
    EXPECT_EQ(m.idle_seconds(), 86400);
    set_probe_root("");
    reset_proc_fs();
    fs::remove_all(tmpl);
}

TEST(MachineRecord, StateTextFollowsStartersAndNodeOrders) {
    StartdMachine m(string("node1"));
    struct Case {
        int max, in_use;
        const char* state;
    } cases[] = {{0, 0, "None"}, {4, 0, "Idle"}, {4, 2, "Running"}, {4, 4, "Busy"}};
    // The state compares the starters in use with the maximum: 0 of 4 is Idle, 2 of 4 Running, 4
    // of 4 Busy, and a maximum of 0 gives None. The last case leaves the record Busy, which is
    // what the orders below override and return to.
    for (const Case& c : cases) {
        m.setCurrentRunpolicy(c.max, c.in_use);
        m.initState();
        EXPECT_STREQ(m.startd_state().chars(), c.state);
    }
    // The starter table's node-wide orders override the starter state;
    // suspend outranks flush, which outranks drain.
    StarterTable table;
    m.set_starter_table(&table);
    m.initState();
    EXPECT_STREQ(m.startd_state().chars(), "Busy") << "no order given";
    table.drain(0);
    m.initState();
    EXPECT_STREQ(m.startd_state().chars(), "Drain");
    table.flush();
    m.initState();
    EXPECT_STREQ(m.startd_state().chars(), "Flush");
    table.suspend();
    m.initState();
    EXPECT_STREQ(m.startd_state().chars(), "Suspend");
    // One resume lifts the suspend, flush and drain orders together, so the state follows the
    // starters again.
    table.resume();
    m.initState();
    EXPECT_STREQ(m.startd_state().chars(), "Busy");
    // The record holds a pointer to the table, and table, declared after m, is destroyed before
    // it. Clearing the pointer keeps m from outliving what it points to.
    m.set_starter_table(nullptr);
}

TEST(MachineRecord, ClassDrainAndResume) {
    StartdMachine m(string("node1"));
    int updates = 0;
    static int* counter = nullptr;
    // Assigned apart from the declaration because a static is initialised once, while updates is a
    // new variable each time the test runs. Being static also lets the lambda use it without a
    // capture.
    counter = &updates;
    StartdMachine::requestEarlyUpdate = [] { ++*counter; };
    m.run_classes() = {{string("small"), 0}, {string("large"), 0}};

    Vector<string> list;
    // The word allclasses stands for every class of the node, and x names none of them. The whole
    // call requests one early update, not one for each class.
    list.insert(string("allclasses"));
    list.insert(string("x"));
    m.drain_class(list);
    for (const StartdRunClass& rc : m.run_classes()) EXPECT_EQ(rc.flags & 2, 2) << rc.name.chars();
    EXPECT_EQ(updates, 1);

    Vector<string> one;
    one.insert(string("large"));
    one.insert(string("unknown"));
    m.resume_class(one);
    EXPECT_EQ(m.run_classes()[0].flags & 2, 2);
    EXPECT_EQ(m.run_classes()[1].flags & 2, 0);

    // The first drain and the resume requested one update each; the empty list adds none, so the
    // count stays at 2.
    m.drain_class(Vector<string>());
    EXPECT_EQ(updates, 2) << "an empty list only logs";
    // The hook outlives the test but updates does not, so it must not stay set.
    StartdMachine::requestEarlyUpdate = nullptr;
}

class CustomMetric : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qw_metric_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string script(const char* name, const std::string& body) {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary and closes at the end of this statement; the kernel refuses to
        // execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string dir_;
};

TEST_F(CustomMetric, ExitStatusIsTheMetric) {
    StartdMachine m(string("node1"));
    // A normal exit gives its status, while death by a signal, a missing program, a relative name,
    // an empty command and an open quote give 1. The args script reaches 9 when the quotes made 'a
    // b' one argument; a plain split at blanks would give 3.
    struct Case {
        std::string command;
        int metric;
    } cases[] = {
        {script("seven", "exit 7"), 7},
        {script("killed", "kill -9 $$"), 1},
        {script("args", "[ \"$1\" = 'a b' ] && [ \"$2\" = c ] && exit 9; exit 3") + " 'a b' c", 9},
        {dir_ + "/missing", 1},
        {"relative-name", 1},
        {"", 1},
        {"'unterminated", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(m.forkCustomMetric(c.command.c_str()), c.metric) << c.command;
}

TEST_F(CustomMetric, CommandLineIsNotGivenToAShell) {
    StartdMachine m(string("node1"));
    const std::string marker = dir_ + "/marker";
    const std::string prog = script("count", "exit $#");
    // Shell syntax reaches the program as plain arguments.
    std::string command = prog + " ; touch " + marker + " $(touch " + marker + ") && touch " + marker;
    // The script exits with its argument count: the semicolon, touch, the marker, $(touch, the
    // marker with its bracket, &&, touch and the marker make 8. A shell would have run several
    // commands and created the marker.
    EXPECT_EQ(m.forkCustomMetric(command.c_str()), 8);
    EXPECT_FALSE(fs::exists(marker));

    m.set_custom_metric_command(string(script("five", "exit 5").c_str()));
    m.evaluateConfig();
    EXPECT_EQ(m.int_value(25012), 5);
}

TEST(MachineProbesOnNode, EvaluationsGiveSaneValues) {
    StartdMachine m(string("node1"));
    m.set_execute_dir(string("/tmp"));
    // A path that does not exist gives the same answer on any machine, whoever is logged in.
    m.set_utmp_path(string("/nonexistent/utmp"));
    m.evaluateLoad();
    EXPECT_GT(m.int_value(25014), -513);
    EXPECT_GE(m.float_value(25031), 0.0);
    EXPECT_EQ(m.int_value(25029), 2147483647) << "no utmp: the largest int";
    m.evaluateConfig();
    EXPECT_EQ(m.int_value(25010), sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_STREQ(m.text_value(25088).chars(), StartdMachine::releaseText());
}

}  // namespace
