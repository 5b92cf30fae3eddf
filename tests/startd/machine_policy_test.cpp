// The node's machine record as a policy: the START expression on every poll
// and for a step, the central manager's answer to the adapter report, the run policy carried over a re-read of the
// configuration, the prestarted-starters check, and the SMT state found at
// start-up.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "steps/StartdMachine.h"
#include "orders/StartdMachineLink.h"
#include "steps/StartdStep.h"
#include "config/ConfigFile.h"
#include "log/LogCapture.h"
#include "record/Element.h"
#include "stream/NetStream.h"

namespace fs = std::filesystem;

namespace {

// Kept at namespace scope because the lambda installed in SetUp captures nothing. The count
// outlives a single test, so SetUp sets it back to zero.
int g_updates = 0;

// A machine whose probes stay off the node's own idle sources and whose
// early-update requests are counted.
class PolicyMachine : public ::testing::Test {
protected:
    void SetUp() override {
        g_updates = 0;
        // The hook is a static of StartdMachine and so shared by every machine in the process.
        // TearDown clears it, otherwise machines in later tests would go on counting here.
        StartdMachine::requestEarlyUpdate = [] { ++g_updates; };
        m.set_utmp_path(string("/nonexistent/utmp"));
    }
    void TearDown() override { StartdMachine::requestEarlyUpdate = nullptr; }
    StartdMachine m{string("node1")};
};

// The rows form one sequence on a single machine and can't be reordered, since each is judged
// against the START result the previous row left. The suspended row shows this: metric 5 would
// make the expression true, yet the result stays 0, and only the next poll, with the check back
// on, reports FALSE to TRUE. An expression that can't be evaluated asks for an update on every
// such poll, not just the first, and the result remains 1.
TEST_F(PolicyMachine, StartExpressionOnEveryPoll) {
    // Each row is one poll after the first (which never evaluates START).
    struct Row {
        const char* expr;
        int metric;
        bool suspended;
        int new_updates;  // early updates this poll asks for
        int last_result;  // the START result kept afterwards
        // Null means that the row makes no claim about the log, not that the log must be empty.
        const char* logged;
    } rows[] = {
        {"MachineCustomMetric == 5", 5, false, 0, 1, nullptr},  // true, as before
        {"MachineCustomMetric == 5", 3, false, 1, 0, "START expression evaluation changes from TRUE to FALSE"},
        {"MachineCustomMetric == 5", 3, false, 0, 0, nullptr},  // no change, no update
        {"MachineCustomMetric == 5", 5, true, 0, 0, nullptr},   // the check is suspended
        {"MachineCustomMetric == 5", 5, false, 1, 1, "START expression evaluation changes from FALSE to TRUE"},
        {"NoSuchAttribute == 1", 5, false, 1, 1, "Can't evaluate START expression, forcing an update"},
        {"NoSuchAttribute == 1", 5, false, 1, 1, "Can't evaluate START expression, forcing an update"},
        {"", 0, false, 0, 1, nullptr},  // no START expression: nothing to check
    };
    m.set_start_expression(string("MachineCustomMetric == 5"));
    // This poll uses up the one that never evaluates START, so the first row is already a poll
    // that does.
    m.evaluateLoad();
    EXPECT_EQ(g_updates, 0) << "the first poll only measures";

    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.expr) + " metric " + std::to_string(r.metric));
        m.set_start_expression(string(r.expr));
        m.set_custom_metric(r.metric);
        m.set_suspend_start_check(r.suspended);
        // A new capture for each row, so that a message from an earlier poll can't satisfy this
        // row's check.
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        // The counter runs on over all the rows, so each one is measured by difference.
        const int before = g_updates;
        m.evaluateLoad();
        EXPECT_EQ(g_updates - before, r.new_updates);
        EXPECT_EQ(m.last_start_result(), r.last_result);
        if (r.logged) {
            EXPECT_TRUE(log.contains(r.logged)) << log.text();
        }
    }
}

// For a step, jobMatch answers 1 to accept and 0 to refuse. An empty expression accepts, while one
// that can't be evaluated refuses the step, whether it names an unknown attribute or doesn't
// parse, as with "((". On a poll the same kind of failure only forces an update.
TEST_F(PolicyMachine, StartExpressionForAStep) {
    struct Row {
        const char* expr;
        int metric;
        int expected;
        const char* logged;
    } rows[] = {
        {"", 0, 1, nullptr},
        {"MachineCustomMetric == 5", 5, 1, nullptr},
        {"MachineCustomMetric == 5", 4, 0, "JOB_START: Step s1 \"START\" expression returns FALSE."},
        {"Bogus > 1", 5, 0, "JOB_START: Step s1 Can't evaluate \"START\" expression."},
        {"((", 5, 0, "JOB_START: Step s1 Can't evaluate \"START\" expression."},
    };
    StartdStep* step = new StartdStep();
    // The step is reference counted: the test takes its reference here and gives it back with
    // rel_ref after the last row instead of deleting it. The checks in between are EXPECTs, which
    // don't leave the function, so the release is reached even when a row fails.
    step->get_ref(nullptr);
    step->setId(string("s1"));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expr);
        m.set_start_expression(string(r.expr));
        m.set_custom_metric(r.metric);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(m.jobMatch(step), r.expected);
        if (r.logged) {
            EXPECT_TRUE(log.contains(r.logged)) << log.text();
        }
    }
    step->rel_ref(nullptr);
}

// The defaults describe a class as it comes from the configuration: nothing in use, no flags, no
// users. The in_use count isn't derived from users, so a row may have starters in use and an empty
// user list.
StartdRunClass run_class(const char* name, int max, int in_use = 0, int flags = 0,
                         std::vector<const char*> users = {}) {
    StartdRunClass rc;
    rc.name = name;
    rc.max_starters = max;
    rc.starters_in_use = in_use;
    rc.flags = flags;
    for (const char* u : users) rc.users.push_back(string(u));
    return rc;
}

// Returns the first class of that name, or null if there is none. The pointer goes into the vector
// passed in and is good only until that vector is changed, so callers check it for null and use it
// at once.
const StartdRunClass* find(const std::vector<StartdRunClass>& v, const char* name) {
    for (const StartdRunClass& rc : v)
        if (rc.name == string(name)) return &rc;
    return nullptr;
}

// The maximum comes from the new configuration, while starters in use, users and the drained flag
// come from the previous policy. Example: "small" had 3 in use and is now offered 2; as 3 > 2 it
// is flagged DRAINING_PARTIALLY. With 2 in use and a maximum of 2 it gets no flag, so the
// comparison is strict. A class that is no longer configured survives only while starters are in
// use; it then follows the configured classes with a maximum of 0.
TEST(RunPolicyMerge, ClassesCarryTheirStateOverARereadOfTheConfiguration) {
    const int D = StartdRunClass::DRAINING, R = StartdRunClass::REMOVED_IN_USE,
              P = StartdRunClass::DRAINING_PARTIALLY;
    struct Expect {
        const char* name;
        int max;
        int in_use;
        int flags;
        // Just the number of users is compared. The 4 in the second case is the configured s0 plus
        // s1, s2 and s3 carried over, so the two lists are joined.
        size_t users;
    };
    struct Case {
        const char* what;
        std::vector<StartdRunClass> previous;
        std::vector<StartdRunClass> next;
        std::vector<Expect> result;  // every class of the merged policy, in order
        const char* logged;
    } cases[] = {
        {"a drained class stays drained and keeps its starters",
         {run_class("small", 2, 1, D, {"s1"})},
         {run_class("small", 4)},
         {{"small", 4, 1, D, 1}},
         nullptr},
        {"fewer starters than are in use: draining partially",
         {run_class("small", 4, 3, 0, {"s1", "s2", "s3"})},
         {run_class("small", 2, 0, 0, {"s0"})},
         {{"small", 2, 3, P, 4}},
         "class \"small\" is draining partially(class used starters 3, class max starters 2, machine max starters 6)."},
        {"a class removed while in use stays with no starters to offer",
         {run_class("small", 2, 0), run_class("old", 3, 2, 0, {"s1", "s2"})},
         {run_class("small", 2)},
         {{"small", 2, 0, 0, 0}, {"old", 0, 2, R, 2}},
         nullptr},
        {"a removed class without starters in use goes; a new class comes as configured",
         {run_class("old", 3, 0)},
         {run_class("new", 1)},
         {{"new", 1, 0, 0, 0}},
         nullptr},
        {"in use exactly at the new maximum is not partial",
         {run_class("small", 4, 2)},
         {run_class("small", 2)},
         {{"small", 2, 2, 0, 0}},
         nullptr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS | D_STARTD);
        // The merge works in place: its first argument goes in as the new configuration and comes
        // out as the merged policy.
        std::vector<StartdRunClass> merged = c.next;
        // The 6 is the maximum for the whole machine, which reappears in the expected log line as
        // "machine max starters 6".
        StartdMachine::merge_runpolicy(merged, c.previous, 6);
        // Has to be fatal, because the loop below indexes c.result by the size of merged.
        ASSERT_EQ(merged.size(), c.result.size());
        for (size_t i = 0; i < merged.size(); ++i) {
            EXPECT_EQ(merged[i].name, string(c.result[i].name));
            EXPECT_EQ(merged[i].max_starters, c.result[i].max);
            EXPECT_EQ(merged[i].starters_in_use, c.result[i].in_use);
            EXPECT_EQ(merged[i].flags, c.result[i].flags);
            EXPECT_EQ(merged[i].users.size(), c.result[i].users);
        }
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        } else {
            // This also covers the removed class "old": with 2 in use against a maximum of 0 it is
            // over its limit, but it is flagged as removed and not reported as partially draining.
            EXPECT_FALSE(log.contains("draining partially")) << log.text();
        }
    }
}

// The merge on the record, through the machine stanza of a configuration
// read twice.
class StanzaFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qw_runpolicy_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The configuration is read into static state that would outlast the fixture, so it is
        // dropped along with the files.
        ConfigFile::reset();
        fs::remove_all(dir_);
    }
    // Replaces both files and reads them again, so a second call within a test acts as a
    // reconfiguration. The given lines continue the node1 stanza and therefore start with a tab;
    // an empty string leaves a stanza with just its type. Each stream is a temporary that closes
    // at the end of its statement, so the files are complete before the read.
    void write(const std::string& machine_lines) {
        std::ofstream(dir_ + "/Qwrt_admin") << "node1: type = machine\n" << machine_lines;
        std::ofstream(dir_ + "/Qwrt_config") << "ADMIN_FILE = " << dir_ << "/Qwrt_admin\nLOG = " << dir_ << "\n";
        ASSERT_EQ(ConfigFile::read((dir_ + "/Qwrt_config").c_str()), 1);
    }
    std::string dir_;
};

TEST_F(StanzaFiles, TheUpdateSaysWhetherConsumableCpusIsAll) {
    struct Case {
        const char* lines;
        int all;
    };
    const Case cases[] = {
        {"\tresources = ConsumableCpus(ALL) ConsumableMemory(1024)\n", 1},
        {"\tresources = ConsumableCpus(4)\n", 0},
        {"\tresources = ConsumableMemory(1024)\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        write(c.lines);
        StartdMachine m{string("node1")};
        m.init(string("node1"));
        // The value is 1 only for the ALL form. A numeric ConsumableCpus, a stanza with just
        // memory and one without resources all give 0, and those also leave the change bit clear.
        EXPECT_EQ(m.int_value(25165), c.all);
        EXPECT_EQ(m.isChangebitSet(25165), c.all != 0) << "marked once it changes";
        ConfigFile::reset();
    }
    // A re-read that drops ALL sends the change.
    write("\tresources = ConsumableCpus(ALL)\n");
    StartdMachine m{string("node1")};
    m.init(string("node1"));
    // Read on top of the first configuration without a reset. The reload below then has to bring
    // the value down from 1 to 0.
    write("\tresources = ConsumableCpus(2)\n");
    m.reloadRunpolicy();
    EXPECT_EQ(m.int_value(25165), 0);
    EXPECT_TRUE(m.isChangebitSet(25165));
}

// Follows one machine through a reconfiguration in the order the steps depend on: init, starters
// put in use, drain, new files, reloadRunpolicy, the prestarted check, and mergeRunpolicy last.
// The reload brings in the new policy, and the merge then adds what was known about the old
// classes.
TEST_F(StanzaFiles, RereadMergesTheRunPolicyAndChecksPrestartedStarters) {
    write("\tclass = small(2) large(2)\n\tprestarted_starters = 8\n\tspeed = 2.5\n");
    StartdMachine m{string("node1")};
    m.init(string("node1"));
    ASSERT_EQ(m.run_classes().size(), 2u);
    EXPECT_EQ(m.max_starters(), 4);
    EXPECT_DOUBLE_EQ(node_machine_speed_factor(&m), 2.5);
    {
        LogCapture log(D_ALWAYS);
        // The check needs the classes to be loaded, because its upper limit is max_starters: 2 + 2
        // = 4, so the configured 8 is cut to 4.
        check_node_prestarted_starters(&m);
        EXPECT_EQ(m.prestarted_starters(), 4);
        EXPECT_TRUE(log.contains("Prestarted_starters value( 8) can't be more the Max_starters( 4). "
                                 "Prestarted_starters are set to Max_starters( 4)."))
            << log.text();
    }

    // Steps run in both classes; the administrator drains "large".
    m.run_classes()[0].starters_in_use = 2;
    m.run_classes()[1].starters_in_use = 1;
    Vector<string> large;
    large.insert(string("large"));
    // The drain happens before the re-read, so its flag exists only in the old policy and must
    // come through the merge.
    m.drain_class(large);

    // The new configuration offers "small" one starter and drops "large".
    write("\tclass = small(1) extra(3)\n\tprestarted_starters = -2\n");
    m.reloadRunpolicy();
    {
        LogCapture log(D_ALWAYS);
        check_node_prestarted_starters(&m);
        EXPECT_EQ(m.prestarted_starters(), 1) << "the new policy's value is checked";
        EXPECT_TRUE(log.contains("Prestarted_starters value can't be negative( -2).")) << log.text();
    }
    m.mergeRunpolicy();
    const std::vector<StartdRunClass>& rc = m.run_classes();
    // "small" and "extra" are configured; "large" is the third, kept because one of its starters
    // is still in use.
    ASSERT_EQ(rc.size(), 3u);
    ASSERT_NE(find(rc, "small"), nullptr);
    // 2 starters are in use against a new maximum of 1.
    EXPECT_EQ(find(rc, "small")->flags, StartdRunClass::DRAINING_PARTIALLY);
    EXPECT_EQ(find(rc, "small")->starters_in_use, 2);
    ASSERT_NE(find(rc, "extra"), nullptr);
    EXPECT_EQ(find(rc, "extra")->flags, 0);
    ASSERT_NE(find(rc, "large"), nullptr);
    // The two flags add up: the administrator's drain is kept, and the removal from the
    // configuration is recorded next to it.
    EXPECT_EQ(find(rc, "large")->flags, StartdRunClass::DRAINING | StartdRunClass::REMOVED_IN_USE);
    EXPECT_EQ(find(rc, "large")->max_starters, 0);
    // 1 for "small" plus 3 for "extra"; the removed "large" adds 0 even though a starter is still
    // running in it.
    EXPECT_EQ(m.max_starters(), 4);
    EXPECT_TRUE(m.isChangebitSet(25034));

    // Without a re-read there is no previous policy: nothing changes.
    m.mergeRunpolicy();
    EXPECT_EQ(m.run_classes().size(), 3u);
}

// The two corrections run one after the other, the second on the result of the first. With -3 and
// a maximum of 0, the negative value first becomes 1, then 1 is above 0 and is cut to 0, so both
// messages appear. A value equal to the maximum passes unchanged.
TEST(PrestartedStarters, NegativeOrAboveTheMaximum) {
    struct Case {
        int value, max, expected;
        std::vector<const char*> logged;
    } cases[] = {
        {2, 4, 2, {}},
        {4, 4, 4, {}},
        {-3, 4, 1, {"Prestarted_starters value can't be negative( -3). The default(1) is used."}},
        {8, 4, 4, {"Prestarted_starters value( 8) can't be more the Max_starters( 4)."}},
        {-3, 0, 0,
         {"Prestarted_starters value can't be negative( -3).", "Prestarted_starters value( 1) can't be more"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " of " + std::to_string(c.max));
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(checked_prestarted_starters(c.value, c.max), c.expected);
        for (const char* line : c.logged) EXPECT_TRUE(log.contains(line)) << log.text();
        if (c.logged.empty()) {
            // An acceptable value must pass without logging anything.
            EXPECT_EQ(log.text(), "");
        }
    }
}

// A topology of two cores with two hardware threads each; cpu3's online
// file decides the SMT state.
class SmtTree : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qw_smt_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/proc/device-tree/cpus/Torvane@0");
        fs::create_directories(dir_ + "/proc/device-tree/cpus/Torvane@1");
        for (int n = 0; n < 4; ++n) {
            // The directory comes first, since opening the online file for writing wouldn't create
            // it.
            fs::create_directories(cpu(n));
            online(n, '1');
        }
        TopologyRoot root;
        // The pointer from c_str() holds only while dir_ is left unchanged, and dir_ isn't
        // assigned again after this.
        root.root = dir_.c_str();
        m.setTopologyRoot(root);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string cpu(int n) const { return dir_ + "/sys/devices/system/cpu/cpu" + std::to_string(n); }
    // Opening the file truncates it, so a further call switches the thread over in place.
    void online(int n, char c) { std::ofstream(cpu(n) + "/online") << c << "\n"; }
    std::string dir_;
    StartdMachine m{string("node1")};
};

// Two values are followed: 25162 keeps the state found by initSmtState, while 25163 moves with the
// current state. Both cases run on the same machine, so the second initSmtState overwrites what
// the first one found.
TEST_F(SmtTree, BootStateIsReadAtStartAndChangesAreAdvertised) {
    struct Case {
        char cpu3;
        int state;
    } cases[] = {{'1', SMT_ENABLED}, {'0', SMT_DISABLED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu3);
        online(3, c.cpu3);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        // The text passed in becomes the prefix of the log line, which is how the check below
        // finds it.
        m.initSmtState("virtual void Startd::init_params()");
        EXPECT_EQ(m.smt_state(), c.state);
        EXPECT_EQ(m.int_value(25162), c.state);
        EXPECT_EQ(m.int_value(25163), c.state);
        EXPECT_TRUE(log.contains(std::string("virtual void Startd::init_params(): Got the SMT original boot state = ") +
                                 smt_state_name(c.state)))
            << log.text();
    }

    // Switched outside the node daemon: the next evaluation sees it.
    EXPECT_FALSE(m.isChangebitSet(25163));
    online(3, '1');
    m.evaluateSMT();
    EXPECT_EQ(m.smt_state(), SMT_ENABLED);
    EXPECT_EQ(m.int_value(25163), SMT_ENABLED);
    EXPECT_EQ(m.int_value(25162), SMT_DISABLED) << "the boot-time state stays";
    EXPECT_TRUE(m.isChangebitSet(25163));

    // Without cores SMT does not apply, and is never evaluated again.
    fs::remove_all(dir_ + "/proc/device-tree");
    m.initSmtState("init");
    EXPECT_EQ(m.smt_state(), SMT_NOT_SUPPORT);
}

// One pair of the central manager's answer to the adapter report.
struct Pair {
    int spec;
    int value;  // an integer element; -1 with spec 17001 stands for a text
};

// The expected result is 1 when the types match, 0 when they differ or no scheduler type arrived,
// and -1 when the answer can't be read to its end. Preemption support is compared only under
// BACKFILL, local type 1: the first case sends none and still gets 1. The pairs may come in either
// order, and an element of another kind, such as the text, is passed over.
TEST(AdapterReportReply, SchedulerAndPreemptionTypesMustMatch) {
    const Pair S0{17038, 0}, S1{17038, 1}, P2{17080, 2}, P3{17080, 3}, TEXT{17001, -1};
    struct Case {
        const char* what;
        std::vector<Pair> pairs;
        bool ended;  // the answer carries the end mark 4001
        int local_sched, local_preempt;
        int expected;
        const char* logged;
    } cases[] = {
        {"types match, no preemption check without BACKFILL", {TEXT, S0}, true, 0, 2, 1,
         "Central Manager scheduler type, HOLD_AND_DEFER, matches local scheduler type, HOLD_AND_DEFER."},
        {"BACKFILL with the same preemption support", {S1, P2}, true, 1, 2, 1,
         "Central Manager preempt support type, 2, matches local preempt support type, 2."},
        {"BACKFILL with another preemption support", {P3, S1}, true, 1, 2, 0,
         "Central Manager preempt support type, 3, does not match local preempt support type, 2."},
        {"another scheduler type", {S0}, true, 1, 2, 0,
         "Central Manager scheduler type, HOLD_AND_DEFER, does not match local scheduler type, BACKFILL."},
        {"no scheduler type before the end", {P2}, true, 0, 2, 0, "Initiating shutdown."},
        {"the answer breaks off", {S0}, false, 0, 2, -1, "Unable to route data specification."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QwStream* ends[2] = {nullptr, nullptr};
        ASSERT_EQ(QwStream::stream_pair(ends), 0);
        QwStream& out = *ends[0];
        out.encode();
        for (const Pair& p : c.pairs) {
            // A local copy, because route takes a variable it could also write to, and the pair is
            // const.
            int spec = p.spec;
            Element* e = p.value < 0 ? Element::allocate_string(string("ignored")) : Element::allocate_int(p.value);
            ASSERT_TRUE(out.route(spec) && e->route(out));
            e->deallocate();
        }
        int end = 4001;
        // Without the mark the reader goes on looking for another pair. In the last case the
        // scheduler types do match, 0 and 0, but the result is still -1.
        if (c.ended) {
            ASSERT_TRUE(out.route(end));
        }
        ASSERT_TRUE(out.endofrecord(1));
        // Closing the writing end before the check lets a read past the last pair fail instead of
        // waiting for more data.
        delete ends[0];  // the answer ends here
        LogCapture log(D_ALWAYS | D_STARTD);
        EXPECT_EQ(check_adapter_report_reply(*ends[1], c.local_sched, c.local_preempt), c.expected);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        delete ends[1];
    }
}

}  // namespace
