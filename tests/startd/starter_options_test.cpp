// The starter's command lines, as the node daemon writes them and the
// starter reads them, and the splitting of a step's argument text.
#include <gtest/gtest.h>

#include <cstring>

#include "Starter.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "steps/StarterProcess.h"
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
        // Within double quotes a backslash stays unless it comes before
        // $ ` " or \; within single quotes it is always kept.
        {"\"a\\|b\" \"\\$x\\\\\" 'c\\d' e\\|f", true, {"a\\|b", "$x\\", "c\\d", "e|f"}},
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

// A step's tasks shared out over its machines: each machine's first index
// follows the tasks of the machines before it, so that the indexes of all
// the step's tasks are 0 to total - 1, each once.
TEST(StarterTaskPlacement, IndexesFollowTheMachinesOrder) {
    struct Case {
        int task_count;    // the step's total tasks (0: by the node's instances)
        int instances;     // the node's task instances
        int machines;
        std::vector<int> here, first;
        int total;
    } cases[] = {
        {4, 1, 1, {4}, {0}, 4},
        {10, 1, 3, {4, 3, 3}, {0, 4, 7}, 10},
        {0, 2, 3, {2, 2, 2}, {0, 2, 4}, 6},
        {0, 0, 2, {1, 1}, {0, 1}, 2},
    };
    for (const Case& c : cases) {
        Step* step = new Step();
        step->get_ref("test");
        step->stepVars()->taskCount = c.task_count;
        Node* node = new Node;
        Task* task = new Task;
        task->instances = c.instances;
        ContextList<Task>::cursor_t tc = nullptr;
        node->tasks.insert_last(task, tc);
        ContextList<Node>::cursor_t nc = nullptr;
        step->nodes.insert_last(node, nc);
        ContextList<Status>::cursor_t sc = nullptr;
        for (int m = 0; m < c.machines; ++m)
            step->machineStatus.insert_last(new Status(string(("node" + std::to_string(m)).c_str())), sc);
        for (int m = 0; m < c.machines; ++m) {
            const TaskPlacement p = task_placement(step, "node" + std::to_string(m));
            const std::string where = std::to_string(c.task_count) + " tasks, machine " + std::to_string(m);
            EXPECT_EQ(p.here, c.here[m]) << where;
            EXPECT_EQ(p.first, c.first[m]) << where;
            EXPECT_EQ(p.total, c.total) << where;
            EXPECT_EQ(task_instances(step, "node" + std::to_string(m)), c.here[m]) << where;
        }
        step->rel_ref("test");
    }
}
