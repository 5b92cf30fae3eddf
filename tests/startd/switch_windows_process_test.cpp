// A step's switch-adapter windows on its node, as the switch sees them
// (the stand-in's window file, read by the test and changed with swactl):
// loaded when the step starts, given back while it is preempted and
// loaded again when it resumes, clean when it ends however it ends; a load
// that fails rejects the step, a clean that fails leaves the window as it
// was and the step ends; a node daemon killed under a running step cleans
// its windows when the step ends under the restarted daemon.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "JobPeer.h"

using namespace jobtest;

namespace {

std::function<bool(QwStream&)> id_only(const std::string& step) {
    return [step](QwStream& s) {
        string id(step.c_str());
        return s.route(id) != 0;
    };
}

// A node whose machine has the switch adapter sw0 (device lo) of the
// stand-in, its windows in the test's own directory, under the backfill
// scheduler; adapter_type gives the adapter's type.
class SwitchNode {
public:
    explicit SwitchNode(const std::string& windows, const std::string& adapter_type = "0") {
        windows_ = box.write("lo.windows", windows);
        mail_ = box.write("record-mail", "#!/bin/sh\nn=$(ls " + box.dir() + " | grep -c '^mail\\.')\ncat > " +
                                             box.dir() + "/mail.$n\n");
        ::chmod(mail_.c_str(), 0755);
        ::setenv("QW_SWITCH_LIBDIR", QW_SWITCH_LIBDIR, 1);
        ::setenv("QW_SWITCH_WINDOWS_DIR", box.dir().c_str(), 1);
        node.reset(new JobNode("\tmax_starters = 8\n\tprestarted_starters = 0\n\tadapter_stanzas = sw0\n"
                               "sw0: type = adapter\n\tadapter_name = lo\n\tnetwork_type = switch\n"
                               "\tswx_type = standin\n\tadapter_type = " + adapter_type + "\n",
                               "SCHEDULER_TYPE = BACKFILL\nMAIL = " + mail_ + "\nQWRT_ADMIN = root\n"
                               "STARTD_DEBUG = D_STARTD D_SWITCH\n"));
    }
    ~SwitchNode() {
        node.reset();
        ::unsetenv("QW_SWITCH_LIBDIR");
        ::unsetenv("QW_SWITCH_WINDOWS_DIR");
    }
    StepPlan plan(const std::string& id, std::vector<int32_t> windows) {
        StepPlan p = node->plan(id, "/bin/sleep", "300");
        p.switchTables.push_back(Step::SwitchTableEntry{string(this_host().c_str()), "lo", "MPI", windows});
        return p;
    }
    std::string windows() const { return qwtest::read_file(windows_); }
    // Waits for the window file to read want.
    bool windows_read(const std::string& want, int timeout_ms = 20000) const {
        return qwtest::poll_until([&] { return windows() == want; }, timeout_ms, 20);
    }
    bool swactl(const std::string& args) const {
        return std::system((std::string(QW_SWACTL_PATH) + " -d " + box.dir() + " " + args + " >/dev/null").c_str()) ==
               0;
    }
    bool running(const std::string& id) {
        return node->schedd.wait_for(id, [](const Report& r) { return r.state == Status::RUNNING; }).state ==
               Status::RUNNING;
    }
    bool order(int code, const std::string& id) {
        return send_one_way(node->tree.startd_port(), node->tree.key(), code, id_only(id));
    }
    int mails() const {
        int n = 0;
        while (::access((box.dir() + "/mail." + std::to_string(n)).c_str(), F_OK) == 0) ++n;
        return n;
    }
    std::string report() { return "---- windows ----\n" + windows() + node->report(); }

    qwtest::ScratchTree box;
    std::unique_ptr<JobNode> node;

private:
    std::string windows_;
    std::string mail_;
};

}  // namespace

// The whole life of a step's windows, for an adapter whose stop gives the
// windows back clean (they are loaded again on resume) and for one of type
// 32, whose stop leaves them disabled (enabled again on resume).  A window
// -1 of the start order is one the adapter picks.
TEST(NodeSwitchWindows, LoadedAtStartGivenBackWhilePreemptedBackOnResumeCleanAtTheEnd) {
    struct Case {
        const char* type;
        const char* while_preempted;
    } cases[] = {
        {"0", "0 free\n1 free\n2 free\n"},
        {"32", "0 disabled c.1.0\n1 disabled c.1.0\n2 free\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("adapter type ") + c.type);
        SwitchNode sw("0 free\n1 free\n2 free\n", c.type);
        ASSERT_TRUE(sw.node->ready) << sw.report();
        ASSERT_EQ(sw.node->start_step(sw.plan("c.1.0", {0, -1})), 1) << sw.report();
        ASSERT_TRUE(sw.running("c.1.0")) << sw.report();
        EXPECT_EQ(sw.windows(), "0 loaded c.1.0\n1 loaded c.1.0\n2 free\n") << sw.report();
        ASSERT_TRUE(sw.order(95, "c.1.0"));
        EXPECT_TRUE(sw.windows_read(c.while_preempted)) << sw.report();
        EXPECT_TRUE(log_shows(sw.node->tree, *sw.node->daemon, "stop: Suspended Starter")) << sw.report();
        ASSERT_TRUE(sw.order(96, "c.1.0"));
        EXPECT_TRUE(sw.windows_read("0 loaded c.1.0\n1 loaded c.1.0\n2 free\n")) << sw.report();
        EXPECT_TRUE(log_shows(sw.node->tree, *sw.node->daemon, "resume: Resumed Starter")) << sw.report();
        EXPECT_EQ(sw.mails(), 0);
        ASSERT_EQ(send_kill(sw.node->tree.startd_port(), sw.node->tree.key(), "c.1.0"), 1);
        EXPECT_NE(sw.node->schedd.final_of("c.1.0").state, 0) << sw.report();
        EXPECT_TRUE(sw.windows_read("0 free\n1 free\n2 free\n")) << sw.report();
    }
}

// A load that fails rejects the step with reason 10, and what it loaded
// before the failure is cleaned: a fault in the adapter, or a window of
// the table that another step holds.
TEST(NodeSwitchWindows, AFailedLoadRejectsTheStepAndLeavesNoWindowLoaded) {
    struct Case {
        const char* name;
        const char* windows;
        const char* fault;  // swactl arguments; empty: none
        const char* after;
    } cases[] = {
        {"fault", "0 free\n1 free\n", "fault lo load", "fault load\n0 free\n1 free\n"},
        {"busy window", "0 free\n1 loaded c.9.0\n", "", "0 free\n1 loaded c.9.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwitchNode sw(c.windows);
        ASSERT_TRUE(sw.node->ready) << sw.report();
        if (*c.fault) {
            ASSERT_TRUE(sw.swactl(c.fault));
        }
        ASSERT_EQ(sw.node->start_step(sw.plan("c.2.0", {0, 1})), 1) << sw.report();
        const Report end = sw.node->schedd.final_of("c.2.0");
        EXPECT_EQ(end.state, Status::REJECTED) << sw.report();
        EXPECT_NE(end.messages.find("Startd could not load the adapter windows."), std::string::npos)
            << end.messages;
        EXPECT_TRUE(sw.windows_read(c.after)) << sw.report();
        EXPECT_TRUE(log_shows(sw.node->tree, *sw.node->daemon, "Load switch table failed for step c.2.0, reason "))
            << sw.report();
    }
}

// A clean that fails at the end does not hold the step: it ends and is
// reported, its window stays as the switch left it, and the failure is
// logged.
TEST(NodeSwitchWindows, AFailedCleanLeavesTheWindowAndTheStepEnds) {
    SwitchNode sw("0 free\n");
    ASSERT_TRUE(sw.node->ready) << sw.report();
    ASSERT_EQ(sw.node->start_step(sw.plan("c.3.0", {0})), 1) << sw.report();
    ASSERT_TRUE(sw.running("c.3.0")) << sw.report();
    ASSERT_TRUE(sw.swactl("fault lo clean"));
    ASSERT_EQ(send_kill(sw.node->tree.startd_port(), sw.node->tree.key(), "c.3.0"), 1);
    EXPECT_NE(sw.node->schedd.final_of("c.3.0").state, 0) << sw.report();
    EXPECT_TRUE(log_shows(sw.node->tree, *sw.node->daemon, "Clean switch table failed for step c.3.0")) << sw.report();
    EXPECT_EQ(sw.windows(), "fault clean\n0 loaded c.3.0\n") << sw.report();
}

// A load that fails on resume is cleaned and tried once more: a passing
// fault is overcome without a mail; a lasting one fails the resume with
// one mail to the administrators and leaves no window loaded.
TEST(NodeSwitchWindows, AResumeLoadIsTriedAgainOnceAfterAClean) {
    struct Case {
        const char* fault;
        const char* after;
        int mails;
    } cases[] = {
        {"fault lo load 1", "0 loaded c.4.0\n", 0},
        {"fault lo load", "fault load\n0 free\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        SwitchNode sw("0 free\n");
        ASSERT_TRUE(sw.node->ready) << sw.report();
        ASSERT_EQ(sw.node->start_step(sw.plan("c.4.0", {0})), 1) << sw.report();
        ASSERT_TRUE(sw.running("c.4.0")) << sw.report();
        ASSERT_TRUE(sw.order(95, "c.4.0"));
        ASSERT_TRUE(log_shows(sw.node->tree, *sw.node->daemon, "stop: Suspended Starter")) << sw.report();
        ASSERT_TRUE(sw.swactl(c.fault));
        ASSERT_TRUE(sw.order(96, "c.4.0"));
        EXPECT_TRUE(log_shows(sw.node->tree, *sw.node->daemon,
                              c.mails ? "Reporting job resumption failure to administrators."
                                      : "resume: Resumed Starter"))
            << sw.report();
        EXPECT_TRUE(sw.windows_read(c.after)) << sw.report();
        EXPECT_TRUE(qwtest::poll_until([&] { return sw.mails() == c.mails; }, 10000, 20)) << sw.report();
    }
}

// A node daemon killed under a running step finds the step again when it
// starts; the step's windows are cleaned when it ends.
TEST(NodeSwitchWindows, NoWindowIsLeftAfterTheDaemonIsKilledAndRestarted) {
    SwitchNode sw("0 free\n1 free\n");
    ASSERT_TRUE(sw.node->ready) << sw.report();
    ASSERT_EQ(sw.node->start_step(sw.plan("c.5.0", {-1})), 1) << sw.report();
    ASSERT_TRUE(sw.running("c.5.0")) << sw.report();
    ASSERT_EQ(sw.windows(), "0 loaded c.5.0\n1 free\n");
    sw.node->daemon->signal(SIGKILL);
    ASSERT_NE(sw.node->daemon->wait(10000), -1);
    sw.node->start();
    ASSERT_TRUE(sw.node->ready) << sw.report();
    ASSERT_TRUE(log_shows(sw.node->tree, *sw.node->daemon, "Recovering step c.5.0: starter")) << sw.report();
    EXPECT_EQ(sw.windows(), "0 loaded c.5.0\n1 free\n");
    ASSERT_TRUE(qwtest::poll_until(
        [&] { return send_kill(sw.node->tree.startd_port(), sw.node->tree.key(), "c.5.0") == 1; }, 20000, 100))
        << sw.report();
    EXPECT_NE(sw.node->schedd.final_of("c.5.0").state, 0) << sw.report();
    EXPECT_TRUE(sw.windows_read("0 free\n1 free\n")) << sw.report();
}

// A step of a class the node's run policy lacks runs in a class made for
// it, which goes when the step ends.
TEST(NodeSwitchWindows, AStepOfAnUnknownClassRunsInAClassMadeForIt) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "STARTD_DEBUG = D_STARTD\n");
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("c.6.0", "/bin/true");
    p.jobClass = "visiting";
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    EXPECT_EQ(node.schedd.final_of("c.6.0").state, Status::COMPLETED) << node.report();
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "class visiting is made for step c.6.0.")) << node.report();
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "class visiting is removed.")) << node.report();
}
