// The switch-table window functors over adapters that keep a journal of
// the window operations asked of them (this machine has no switch
// adapters): which adapters each action reaches, where a walk stops, and
// what a load answers overall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/SwitchTableFunctors.h"

namespace {

// Answers what it is told and writes down each operation as
// "<adapter>:<operation>[ <protocol>]".
class JournalAdapter : public NodeSwitchAdapter {
public:
    JournalAdapter(const char* name, std::vector<std::string>& journal) : journal_(journal) { init(string(name)); }
    int loadWindows(Step*, QwSwitchTable* t, string&) override { return note("load", t, load); }
    int classifyFailure() override { return failure_class; }
    int unloadWindows(Step*, QwSwitchTable* t, string&) override { return note("unload", t, unload); }
    int cleanWindows(QwSwitchTable* t, string&) override { return note("clean", t, clean); }
    int controlWindows(QwSwitchTable* t, int code, int value) override {
        journal_.push_back(std::string(adapterName().chars()) + ":control " + std::to_string(code) + " " +
                           std::to_string(value) + " p" + std::to_string(t->protocol));
        return control;
    }
    int property(int code) override {
        for (const auto& p : properties)
            if (p.first == code) return p.second;
        return 0;
    }
    int load = 0, unload = 0, clean = 0, control = 0, failure_class = 1;
    std::vector<std::pair<int, int>> properties;

private:
    int note(const char* what, QwSwitchTable* t, int answer) {
        journal_.push_back(std::string(adapterName().chars()) + ":" + what + " p" + std::to_string(t->protocol));
        return answer;
    }
    std::vector<std::string>& journal_;
};

struct Fixture {
    std::vector<std::string> journal;
    JournalAdapter a{"sn0", journal}, b{"sn1", journal}, c{"sn2", journal};
    QwSwitchTable mpi{1, {3, 4}, {}, {}, {}}, lapi{2, {7}, {}, {}, {}};
};

// The load: a protocol counts as loaded when any adapter took its windows,
// unless a failure of class 1 ended the walk, whose result is then the
// answer.
TEST(SwitchTableFunctors, LoadAnswersPerProtocol) {
    const struct {
        const char* what;
        int a_load, a_class, b_load, b_class;
        bool two_protocols;  // b serves the other protocol
        int status;
        std::vector<std::string> journal;
    } cases[] = {
        {"all load", 0, 1, 0, 1, false, 0, {"sn0:load p1", "sn1:load p1"}},
        {"first fails softly, second loads", -5, 2, 0, 1, false, 0, {"sn0:load p1", "sn1:load p1"}},
        {"a class 1 failure stops the walk", -7, 1, 0, 1, false, -7, {"sn0:load p1"}},
        {"the other protocol fails softly", 0, 1, -3, 2, true, -3, {"sn0:load p1", "sn1:load p2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.a.load = c.a_load;
        f.a.failure_class = c.a_class;
        f.b.load = c.b_load;
        f.b.failure_class = c.b_class;
        const SwitchTablePairs pairs{{&f.a, &f.mpi}, {&f.b, c.two_protocols ? &f.lapi : &f.mpi}};
        LoadSWT load(string("start: Load Switch Table"));
        traverse_switch_tables(pairs, nullptr, load);
        EXPECT_EQ(load.status(), c.status);
        EXPECT_EQ(f.journal, c.journal);
    }
    // A step without switch tables loads nothing and is loaded.
    LoadSWT none(string("start: Load Switch Table"));
    EXPECT_EQ(traverse_switch_tables({}, nullptr, none), 0);
    EXPECT_EQ(none.status(), 0);
}

// Disable and its check stop at the first adapter that fails; clean,
// unload and the pre-enable go through every adapter.  The pre-enable
// passes the first property that is set (92, then 69, then 68) and skips
// an adapter with none.
TEST(SwitchTableFunctors, WalksStopOnlyWhereTheActionSays) {
    Fixture f;
    f.b.control = -1;
    f.b.clean = -2;
    f.a.properties = {{69, 11}, {68, 12}};
    f.c.properties = {{92, 5}};
    const SwitchTablePairs pairs{{&f.a, &f.mpi}, {&f.b, &f.mpi}, {&f.c, &f.lapi}};

    DisableSWT disable(string("stop: Disable"));
    EXPECT_EQ(traverse_switch_tables(pairs, nullptr, disable), 2);
    EXPECT_EQ(disable.result, -1);
    CheckForDisableSWT check(string("stop: Check"));
    EXPECT_EQ(traverse_switch_tables(pairs, nullptr, check), 2);
    CleanSWT clean(string("end: Clean"));
    EXPECT_EQ(traverse_switch_tables(pairs, nullptr, clean), 3);
    EXPECT_EQ(clean.result, 0) << "the last adapter's result stays";
    UnloadSWT unload(string("end: Unload"));
    EXPECT_EQ(traverse_switch_tables(pairs, nullptr, unload), 3);
    f.journal.clear();
    PreVireoEnableSWT enable(string("resume: Enable"));
    EXPECT_EQ(traverse_switch_tables(pairs, nullptr, enable), 3);
    EXPECT_EQ(f.journal, (std::vector<std::string>{"sn0:control 3 11 p1", "sn2:control 3 5 p2"}));
}

// Without adapter hardware the node's own adapter loads nothing.
TEST(SwitchTableFunctors, NoHardwareNoLoad) {
    NodeSwitchAdapter none;
    QwSwitchTable t{1, {0}, {}, {}, {}};
    LoadSWT load(string("start: Load Switch Table"));
    traverse_switch_tables({{&none, &t}}, nullptr, load);
    EXPECT_NE(load.status(), 0);
    EXPECT_NE(load.error.length(), 0);
}

}  // namespace
