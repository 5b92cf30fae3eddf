// Checkpoints taken for real: the node daemon's starter runs a
// checkpointable step under the checkpoint library (the stand-in of
// platform/ckrt, named by QW_CKRT_LIBRARY) and a cooperating counter as
// its program.  An order checkpoints it; vacated and started again it goes
// on from the saved count; an interval checkpoints it again and again; a
// checkpoint over its hard time limit is ended while the step runs on; and
// a library that is missing or incomplete, a checkpoint directory that
// cannot be written and a restart with no checkpoint each say why, the
// step going on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "JobPeer.h"

using namespace jobtest;

namespace {

const std::string kMachine = "\tmax_starters = 8\n\tprestarted_starters = 0\n";
const std::string kCkpt = "CKPTGRID_ENABLEMENT = true\n";

// The library variables the node daemon (and so its starters) inherits,
// set for one test and taken away after it.
class CkptEnv {
public:
    explicit CkptEnv(const std::string& library) {
        char tmpl[] = "/tmp/qw_ckrt_state.XXXXXX";
        state_ = ::mkdtemp(tmpl) ? tmpl : "";
        ::setenv("QW_CKRT_LIBRARY", library.c_str(), 1);
        ::setenv("CKRT_STATE_DIR", state_.c_str(), 1);
    }
    ~CkptEnv() {
        ::unsetenv("QW_CKRT_LIBRARY");
        ::unsetenv("CKRT_STATE_DIR");
        if (!state_.empty()) {
            const std::string cmd = "rm -rf '" + state_ + "'";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", state_.c_str());
        }
    }

private:
    std::string state_;
};

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool order_ckpt(JobNode& node, const std::string& step) {
    CkptOrderParms* order = new CkptOrderParms;
    order->get_ref(nullptr);
    order->stepId = step.c_str();
    order->reportHost = "127.0.0.1";
    const bool sent = send_one_way(node.tree.startd_port(), node.tree.key(), 94, [order](QwStream& s) {
        Element* e = order;
        return e->route(s) != 0;
    });
    order->rel_ref(nullptr);
    return sent;
}

// The checkpoint ends the scheduling daemon heard of for step: those
// taken (an empty message) or all.
int ckpt_ends(JobNode& node, const std::string& step, bool taken_only = true) {
    int n = 0;
    for (const Report& r : node.schedd.ckpt_updates())
        n += r.step == step && r.state == CkptUpdateData::END && (!taken_only || r.messages.empty());
    return n;
}

// The last "checkpoint at N" of an output; -1 when none.
long last_checkpoint(const std::string& out) {
    long n = -1;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 14, "checkpoint at ") == 0) n = std::atol(line.c_str() + 14);
    return n;
}

bool output_counts_to(const std::string& path, long n) {
    return qwtest::poll_until(
        [&] { return read_text(path).find("count " + std::to_string(n) + "\n") != std::string::npos; }, 30000);
}

bool running(JobNode& node, const std::string& step) {
    return node.schedd.wait_for(step, [](const Report& r) { return r.state == Status::RUNNING; }).state ==
           Status::RUNNING;
}

std::string starter_log(JobNode& node, const std::string& step) {
    return read_text(node.tree.path("execute/StarterLog." + step));
}

std::string all_logs(JobNode& node, const std::string& step) {
    return node.report() + "\n---- starter ----\n" + starter_log(node, step);
}

}  // namespace

TEST(CheckpointRestart, AVacatedStepGoesOnFromItsCheckpoint) {
    CkptEnv env(QW_CKRT_LIB);
    JobNode node(kMachine, kCkpt);
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("r.1.0", QW_CKRT_COUNTER, "1000000 10");
    p.checkpoint = StepVars::CHECKPOINT_YES;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_TRUE(running(node, "r.1.0")) << node.report();
    ASSERT_TRUE(output_counts_to(p.output, 20)) << all_logs(node, "r.1.0");

    // The order is taken: the checkpoint starts and ends at the
    // scheduling daemon, and the counter wrote its count.
    ASSERT_TRUE(order_ckpt(node, "r.1.0"));
    ASSERT_TRUE(qwtest::poll_until([&] { return ckpt_ends(node, "r.1.0") == 1; }, 30000)) << all_logs(node, "r.1.0");
    EXPECT_EQ(node.schedd.wait_for_ckpt("r.1.0", [](const Report& r) { return r.state == CkptUpdateData::START; })
                  .state,
              CkptUpdateData::START);
    const long saved = last_checkpoint(read_text(p.output));
    ASSERT_GE(saved, 20) << read_text(p.output);
    const std::string home = node.tree.dir() + "/r.1.0.ckpt";
    EXPECT_EQ(read_text(home + "/ckpt_current/count"), std::to_string(saved) + "\n");

    // Vacated, the step ends so; started again, it restarts from the
    // checkpoint, not from zero.
    EXPECT_EQ(send_step_order(node.tree.startd_port(), node.tree.key(), 56, "r.1.0"), 1) << node.report();
    EXPECT_EQ(node.schedd.final_of("r.1.0").state, Status::VACATED) << all_logs(node, "r.1.0");
    ::unlink(p.output.c_str());
    p.dispatch = 2000;
    ASSERT_TRUE(qwtest::poll_until([&] { return node.start_step(p) == 1; }, 30000)) << node.report();
    ASSERT_TRUE(output_counts_to(p.output, saved + 5)) << all_logs(node, "r.1.0");
    const std::string out = read_text(p.output);
    EXPECT_EQ(out.compare(0, out.find('\n') + 1, "restarted from " + std::to_string(saved) + "\n"), 0) << out;
    EXPECT_EQ(out.find("count 0\n"), std::string::npos) << out;
    EXPECT_NE(starter_log(node, "r.1.0").find("restarts from its checkpoint"), std::string::npos);
}

TEST(CheckpointRestart, AnIntervalStepIsCheckpointedAgainAndAgain) {
    CkptEnv env(QW_CKRT_LIB);
    JobNode node(kMachine, kCkpt + "MIN_CKPT_INTERVAL = 1\nMAX_CKPT_INTERVAL = 2\n");
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("r.2.0", QW_CKRT_COUNTER, "1000000 10");
    p.checkpoint = StepVars::CHECKPOINT_INTERVAL;
    p.ckptDir = "ckpts";
    p.ckptFile = "counter";
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_TRUE(running(node, "r.2.0")) << node.report();
    ASSERT_TRUE(qwtest::poll_until([&] { return ckpt_ends(node, "r.2.0") >= 3; }, 60000)) << all_logs(node, "r.2.0");
    // The two checkpoints are taken in turn, the last one current.
    const std::string home = node.tree.dir() + "/ckpts/counter";
    struct stat st;
    EXPECT_EQ(::stat((home + "/ckpt.0/count").c_str(), &st), 0);
    EXPECT_EQ(::stat((home + "/ckpt.1/count").c_str(), &st), 0);
    EXPECT_GE(std::atol(read_text(home + "/ckpt_current/count").c_str()), 0);
    for (const Report& r : node.schedd.of("r.2.0")) EXPECT_FALSE(Status::isTerminated(r.state)) << r.state;
}

TEST(CheckpointRestart, ACheckpointOverItsHardTimeLimitIsEndedAndTheStepRunsOn) {
    CkptEnv env(QW_CKRT_LIB);
    JobNode node(kMachine, kCkpt);
    ASSERT_TRUE(node.ready) << node.report();
    // The counter takes a minute over its checkpoint; the limit is 2
    // seconds.
    StepPlan p = node.plan("r.3.0", QW_CKRT_COUNTER, "1000000 10 0 60000");
    p.checkpoint = StepVars::CHECKPOINT_YES;
    p.ckptHard = 2;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_TRUE(running(node, "r.3.0")) << node.report();
    ASSERT_TRUE(output_counts_to(p.output, 5)) << all_logs(node, "r.3.0");
    ASSERT_TRUE(order_ckpt(node, "r.3.0"));
    EXPECT_TRUE(qwtest::log_shows(node.tree.log_path(), "exceeded the CHECKPOINT TIME limit of 2\n")) << node.report();
    const Report end =
        node.schedd.wait_for_ckpt("r.3.0", [](const Report& r) { return r.state == CkptUpdateData::END; });
    EXPECT_NE(end.messages.find("exceeded its hard checkpoint time limit of 2 seconds"), std::string::npos)
        << end.messages << all_logs(node, "r.3.0");
    // No checkpoint became current, and the step was not ended.
    struct stat st;
    EXPECT_NE(::lstat((node.tree.dir() + "/r.3.0.ckpt/ckpt_current").c_str(), &st), 0);
    for (const Report& r : node.schedd.of("r.3.0")) EXPECT_FALSE(Status::isTerminated(r.state)) << r.state;
    // The checkpoint is over on the node: a later order is passed on, not
    // refused as one under way.
    ASSERT_TRUE(order_ckpt(node, "r.3.0"));
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            int starts = 0;
            for (const Report& r : node.schedd.ckpt_updates()) starts += r.state == CkptUpdateData::START;
            return starts == 2;
        },
        30000))
        << all_logs(node, "r.3.0");
}

TEST(CheckpointRestart, WhatCannotBeCheckpointedSaysWhyAndTheStepRunsOn) {
    struct Case {
        const char* name;
        std::string library;
        const char* step;
        // What the starter's log says when the step starts.
        const char* says;
    } const cases[] = {
        {"missing library", "/nonexistent/libckrt.so", "r.4.0", "2512-027 Dynamic load of /nonexistent/libckrt.so"},
        {"library without ckrt_restart", QW_CKRT_PARTIAL, "r.5.0", "2512-713 Dynamic symbol ckrt_restart not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CkptEnv env(c.library);
        JobNode node(kMachine, kCkpt);
        ASSERT_TRUE(node.ready) << node.report();
        StepPlan p = node.plan(c.step, QW_CKRT_COUNTER, "1000000 10");
        p.checkpoint = StepVars::CHECKPOINT_YES;
        ASSERT_EQ(node.start_step(p), 1) << node.report();
        ASSERT_TRUE(running(node, c.step)) << node.report();
        ASSERT_TRUE(output_counts_to(p.output, 3)) << all_logs(node, c.step);
        const std::string log = starter_log(node, c.step);
        EXPECT_NE(log.find("runs without checkpoints"), std::string::npos) << log;
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
        // An order is not taken, which the node reports; the step runs on.
        ASSERT_TRUE(order_ckpt(node, c.step));
        EXPECT_TRUE(qwtest::poll_until(
            [&] {
                for (const Report& r : node.schedd.ckpt_updates())
                    if (r.step == c.step && r.messages.find("2512-839") != std::string::npos) return true;
                return false;
            },
            30000))
            << node.report();
        for (const Report& r : node.schedd.of(c.step)) EXPECT_FALSE(Status::isTerminated(r.state)) << r.state;
    }
}

TEST(CheckpointRestart, ACheckpointDirectoryThatCannotBeWrittenFailsTheCheckpointOnly) {
    CkptEnv env(QW_CKRT_LIB);
    JobNode node(kMachine, kCkpt);
    ASSERT_TRUE(node.ready) << node.report();
    // A directory under a plain file cannot be made, not even by root.
    const std::string locked = node.tree.dir() + "/plain";
    { std::ofstream(locked) << "not a directory\n"; }
    StepPlan p = node.plan("r.6.0", QW_CKRT_COUNTER, "1000000 10");
    p.checkpoint = StepVars::CHECKPOINT_YES;
    p.ckptDir = locked;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_TRUE(running(node, "r.6.0")) << node.report();
    ASSERT_TRUE(output_counts_to(p.output, 3)) << all_logs(node, "r.6.0");
    ASSERT_TRUE(order_ckpt(node, "r.6.0"));
    const Report end =
        node.schedd.wait_for_ckpt("r.6.0", [](const Report& r) { return r.state == CkptUpdateData::END; });
    EXPECT_NE(end.messages.find("qw_ckrt-checkpoint: Unable to access " + locked + "/r.6.0.ckpt"),
              std::string::npos)
        << end.messages << all_logs(node, "r.6.0");
    const long before = last_checkpoint(read_text(p.output));
    EXPECT_EQ(before, -1);
    ASSERT_TRUE(output_counts_to(p.output, 50)) << all_logs(node, "r.6.0");
    for (const Report& r : node.schedd.of("r.6.0")) EXPECT_FALSE(Status::isTerminated(r.state)) << r.state;
}

TEST(CheckpointRestart, ARestartWithNoCheckpointStartsTheStepFromItsBeginning) {
    CkptEnv env(QW_CKRT_LIB);
    JobNode node(kMachine, kCkpt);
    ASSERT_TRUE(node.ready) << node.report();
    // The current link names a checkpoint that is not there.
    const std::string home = node.tree.dir() + "/r.7.0.ckpt";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("ckpt.0", (home + "/ckpt_current").c_str()), 0);
    StepPlan p = node.plan("r.7.0", QW_CKRT_COUNTER, "1000000 10");
    p.checkpoint = StepVars::CHECKPOINT_YES;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_TRUE(running(node, "r.7.0")) << node.report();
    ASSERT_TRUE(output_counts_to(p.output, 3)) << all_logs(node, "r.7.0");
    const std::string log = starter_log(node, "r.7.0");
    EXPECT_NE(log.find("cannot restart from its checkpoint"), std::string::npos) << log;
    EXPECT_NE(log.find("ckrt_restart returns CKRT_ENOCKPT"), std::string::npos) << log;
    EXPECT_EQ(read_text(p.output).compare(0, 8, "count 0\n"), 0);
    // It runs under the library all the same: an order checkpoints it.
    ASSERT_TRUE(order_ckpt(node, "r.7.0"));
    EXPECT_TRUE(qwtest::poll_until([&] { return ckpt_ends(node, "r.7.0") == 1; }, 30000)) << all_logs(node, "r.7.0");
}
