// The starter's command lines, as the node daemon writes them and the
// starter reads them, and the splitting of a step's argument text.
#include <gtest/gtest.h>

#include <cstring>

#include "Starter.h"
#include "model/Status.h"
#include "model/Step.h"
#include "StarterProcess.h"
#include "StepRunner.h"

namespace {

TEST(StarterCommandLine, ThreeModesWithAndWithoutOptions) {
    using V = std::vector<std::string>;
    struct Case {
        const char* step;
        bool recovery;
        const char* options;
        V expected;
    } cases[] = {
        {"n.1.0", false, "", {"Qwrt_starter", "-p", "171", "-s", "n.1.0", "-c", "/comm"}},
        {"", false, "", {"Qwrt_starter", "-p", "171", "-c", "/comm"}},
        {"n.1.0", true, "", {"Qwrt_starter", "-r", "-p", "171", "-s", "n.1.0", "-c", "/comm"}},
        {"n.1.0", true, "execute=/x;grace=3",
         {"Qwrt_starter", "-r", "-p", "171", "-s", "n.1.0", "-c", "/comm", "-C", "execute=/x;grace=3"}},
        {"n.1.0", false, "execute=/x;grace=3;machine=node2",
         {"Qwrt_starter", "-p", "171", "-s", "n.1.0", "-c", "/comm", "-C", "execute=/x;grace=3;machine=node2"}},
    };
    for (const Case& c : cases) {
        const V line = StarterProcess::command_line(string(c.step), c.recovery, string("/comm"), string(c.options));
        EXPECT_EQ(line, c.expected) << c.step << " " << c.options;
        // The starter reads back what the daemon wrote.
        std::vector<char*> argv;
        for (const std::string& w : line) argv.push_back(const_cast<char*>(w.c_str()));
        StarterOptions o;
        std::string reason;
        ASSERT_TRUE(parse_starter_options(static_cast<int>(argv.size()), argv.data(), o, reason)) << reason;
        EXPECT_EQ(o.stepId, c.step);
        EXPECT_EQ(o.recovery, c.recovery);
        EXPECT_EQ(o.comm, "/comm");
        if (*c.options) {
            EXPECT_EQ(o.execute, "/x");
            EXPECT_EQ(o.grace, 3);
        }
        EXPECT_EQ(o.machine, std::strstr(c.options, "machine=") ? "node2" : "");
    }
}

TEST(StarterCommandLine, WrongLinesAreRefused) {
    const std::vector<std::vector<const char*>> lines = {
        {"Qwrt_starter"},                                  // neither -p nor -c
        {"Qwrt_starter", "-p", "171"},                     // no -c
        {"Qwrt_starter", "-r", "-p", "171", "-c", "/c"},   // recovery without a step
        {"Qwrt_starter", "-p", "171", "-c", "/c", "-x"},   // unknown option
        {"Qwrt_starter", "-p", "171", "-c"},               // -c without its value
    };
    for (const auto& l : lines) {
        std::vector<char*> argv;
        for (const char* w : l) argv.push_back(const_cast<char*>(w));
        StarterOptions o;
        std::string reason;
        EXPECT_FALSE(parse_starter_options(static_cast<int>(argv.size()), argv.data(), o, reason));
        EXPECT_FALSE(reason.empty());
    }
}

TEST(StepArguments, QuotesAndBackslashesKeepBlanks) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        bool ok;
        V words;
    } cases[] = {
        {"", true, {}},
        {"  a  b\tc ", true, {"a", "b", "c"}},
        {"-c 'exit 3'", true, {"-c", "exit 3"}},
        {"\"a \\\"b\\\" c\" d", true, {"a \"b\" c", "d"}},
        {"one\\ word ''", true, {"one word", ""}},
        {"'unclosed", false, {}},
    };
    for (const Case& c : cases) {
        V words;
        EXPECT_EQ(split_arguments(c.text, words), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(words, c.words) << c.text;
        }
    }
}

}  // namespace

// A step on several machines carries a status record for each: the starter
// of each machine takes its own, never the first of the list.
TEST(StarterStatusRecord, EachMachineTakesItsOwnRecord) {
    Step* step = new Step();
    step->get_ref("test");
    ContextList<Status>::cursor_t c = nullptr;
    step->machineStatus.insert_last(new Status(string("node1")), c);
    step->machineStatus.insert_last(new Status(string("node2")), c);
    for (const char* name : {"node1", "node2"}) {
        Status* st = machine_status(step, name);
        ASSERT_NE(st, nullptr) << name;
        EXPECT_EQ(std::string(st->machineName.chars()), name);
    }
    EXPECT_EQ(machine_status(step, "node3"), nullptr);
    // A node daemon that names no machine: the first record.
    ASSERT_NE(machine_status(step, ""), nullptr);
    EXPECT_EQ(std::string(machine_status(step, "")->machineName.chars()), "node1");
    step->rel_ref("test");
}
