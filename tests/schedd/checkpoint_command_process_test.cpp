// qwckpt on a whole cluster on one host (the real central manager,
// scheduling daemon and node daemon, the stand-in checkpoint library): a
// cooperating counter submitted as a checkpointable job is checkpointed
// by qwckpt, which waits and reports the checkpoint taken; vacated, the
// step runs again from the saved count, not from zero.  qwckpt's refusals
// (a step that does not run, a step of another user, a step that cannot
// be checkpointed) say why and exit 255, the step going on; -r returns at
// once; -k removes the step after its checkpoint, -u leaves it on user hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;

constexpr int kNobody = 65534;

// The checkpoint library the node daemon (and so its starters) inherits,
// set before the daemons start and taken away after the test.
class CkptEnv {
public:
    CkptEnv() {
        char tmpl[] = "/tmp/qw_ckrt_state.XXXXXX";
        state_ = ::mkdtemp(tmpl) ? tmpl : "";
        ::setenv("QW_CKRT_LIBRARY", QW_CKRT_LIB, 1);
        ::setenv("CKRT_STATE_DIR", state_.c_str(), 1);
    }
    ~CkptEnv() {
        ::unsetenv("QW_CKRT_LIBRARY");
        ::unsetenv("CKRT_STATE_DIR");
        if (!state_.empty() && std::system(("rm -rf '" + state_ + "'").c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", state_.c_str());
    }

private:
    std::string state_;
};

Road::Options ckpt_road() {
    Road::Options o;
    o.config_extra = "CKPTGRID_ENABLEMENT = true\nQWRT_ADMIN = root\n";
    return o;
}

// A directory every user may write the command's output files into.
std::string open_dir(Road& road) {
    ::chmod(road.tree().dir().c_str(), 0755);
    ::chmod(road.tree().path("Qwrt_config").c_str(), 0644);
    ::chmod(road.tree().path("Qwrt_admin").c_str(), 0644);
    ::chmod(road.tree().path("work").c_str(), 0755);
    const std::string dir = road.tree().path("work/any");
    ::mkdir(dir.c_str(), 0777);
    ::chmod(dir.c_str(), 0777);
    return dir;
}

CommandResult run(Road& road, const std::vector<std::string>& args, int uid = -1, const char* program = QW_CKPT_PATH) {
    return run_command(program, args, road.tree().path("Qwrt_config"),
                       uid >= 0 ? open_dir(road) : road.tree().path("work"), uid);
}

// The counter as a job: it counts every 10 ms and writes its count into
// the checkpoint when asked.
std::string counter_job(Road& road, const std::string& out, const std::string& checkpoint) {
    return "# @ executable = " + std::string(QW_CKRT_COUNTER) + "\n# @ arguments = 1000000 10\n# @ output = " +
           road.tree().path(out) + "\n# @ error = " + road.tree().path(out + ".err") +
           "\n# @ initialdir = " + road.tree().path("work") + "\n# @ checkpoint = " + checkpoint +
           "\n# @ class = small\n# @ queue\n";
}

bool counts_to(Road& road, const std::string& out, long n) {
    return qwtest::poll_until(
        [&] { return road.tree().read(out).find("count " + std::to_string(n) + "\n") != std::string::npos; }, 60000,
        100);
}

// The last "checkpoint at N" of an output; -1 when none.
long last_checkpoint(const std::string& text) {
    long n = -1;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 14, "checkpoint at ") == 0) n = std::atol(line.c_str() + 14);
    return n;
}

std::string running_step(Road& road, const std::string& cmd, const std::string& out, const std::string& checkpoint) {
    const std::string job = road.submit(cmd, counter_job(road, out, checkpoint));
    if (job.empty()) return job;
    const std::string step = job + ".0";
    road.wait_cm("QW: Step " + step + ": Running from Schedd");
    EXPECT_TRUE(counts_to(road, out, 20)) << road.tree().read(out) << road.tree().read(out + ".err");
    return step;
}

}  // namespace

TEST(CheckpointCommand, QwckptTakesACheckpointAndAVacatedStepGoesOnFromIt) {
    CkptEnv env;
    Road road(ckpt_road());
    const std::string step = running_step(road, "count.cmd", "count.out", "yes");
    ASSERT_FALSE(step.empty());

    CommandResult r = run(road, {step});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("qwckpt: The qwckpt command will wait for the results of the checkpoint operation on job "
                         "step " + step + " before returning.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("qwckpt: Checkpoint of job step " + step + " completed successfully.\n"), std::string::npos)
        << r.out << r.err;
    const long saved = last_checkpoint(road.tree().read("count.out"));
    ASSERT_GE(saved, 20) << road.tree().read("count.out");
    EXPECT_EQ(road.tree().read("work/" + step + ".ckpt/ckpt_current/count"), std::to_string(saved) + "\n");

    // Without waiting: the request goes, the command returns.
    r = run(road, {"-r", step});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("qwckpt: Sending request for checkpoint of job step " + step + " to the schedd machine.\n"),
              std::string::npos)
        << r.out;
    road.wait_schedd("Step " + step + ": checkpoint update 2 ()", 2);

    // Vacated, the step runs again and goes on from its checkpoint.
    const long current = std::atol(road.tree().read("work/" + step + ".ckpt/ckpt_current/count").c_str());
    ::unlink(road.tree().path("count.out").c_str());
    r = run(road, {"-m", "vc", step}, -1, QW_PREEMPT_PATH);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(counts_to(road, "count.out", current + 5)) << road.tree().read("count.out");
    const std::string out = road.tree().read("count.out");
    EXPECT_EQ(out.compare(0, out.find('\n') + 1, "restarted from " + std::to_string(current) + "\n"), 0) << out;
    EXPECT_EQ(out.find("count 0\n"), std::string::npos) << out;
}

TEST(CheckpointCommand, RefusedCheckpointsSayWhyAndTheStepGoesOn) {
    CkptEnv env;
    Road road(ckpt_road());
    const std::string step = running_step(road, "plain.cmd", "plain.out", "no");
    ASSERT_FALSE(step.empty());
    const std::string job = step.substr(0, step.rfind('.'));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int uid;
        std::string says;
    } cases[] = {
        {"a step that is not checkpointable", {step}, -1, "2512-839 Request to checkpoint job step " + step},
        {"a step of another user", {step}, kNobody, "can only be asked for by its owner"},
        {"a step that does not exist", {job + ".7"}, -1, "qwckpt: Step " + job + ".7 does not exist.\n"},
        {"a step whose scheduling daemon is not there", {"nohost.invalid.1.0"}, -1, "Cannot connect"},
        {"a word that names no step", {"nonsense"}, -1, "is not a job step identifier"},
    };
    for (const Case& c : cases) {
        const CommandResult r = run(road, c.args, c.uid);
        EXPECT_EQ(r.code, 255) << c.what << "\n" << r.out << r.err;
        // A step that is not there gets the job commands' one answer.
        const bool missing = c.says.find("does not exist") != std::string::npos;
        EXPECT_EQ(r.out.find("Checkpoint FAILED for job step") != std::string::npos, !missing) << c.what << "\n"
                                                                                              << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << "\n" << r.out;
    }
    // Without waiting a refusal is told at once.
    const CommandResult r = run(road, {"-r", "-u", step}, kNobody);
    EXPECT_EQ(r.code, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("Initialization of checkpoint for job step " + step + " has been unsuccessful."),
              std::string::npos)
        << r.out;
    // The step ran on through all of them.
    const std::string out = road.tree().read("plain.out");
    const std::size_t at = out.rfind("count ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(counts_to(road, "plain.out", std::atol(out.c_str() + at + 6) + 5)) << out;
}

TEST(CheckpointCommand, AfterItsCheckpointTheStepIsRemovedOrHeldAsAsked) {
    CkptEnv env;
    Road road(ckpt_road());
    const std::string removed = running_step(road, "k.cmd", "k.out", "yes");
    const std::string held = running_step(road, "u.cmd", "u.out", "yes");
    ASSERT_FALSE(removed.empty());
    ASSERT_FALSE(held.empty());

    CommandResult r = run(road, {"-k", removed});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Checkpoint of job step " + removed + " completed successfully."), std::string::npos) << r.out;
    road.wait_schedd("Job " + removed.substr(0, removed.rfind('.')) + " has left the queue (Removed).");
    EXPECT_GE(last_checkpoint(road.tree().read("k.out")), 20);

    // Held: vacated after the checkpoint, the step waits on user hold.
    r = run(road, {"-u", held});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Checkpoint of job step " + held + " completed successfully."), std::string::npos) << r.out;
    road.wait_schedd("Step " + held + " goes on user hold after its checkpoint");
    CommandResult q;
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            q = run(road, {held}, -1, QW_QWQ_PATH);
            const std::size_t at = q.out.find(held);
            const std::string line = at == std::string::npos ? "" : q.out.substr(at, q.out.find('\n', at) - at);
            return line.find(" H ") != std::string::npos;
        },
        60000, 200))
        << q.out;
    EXPECT_GE(last_checkpoint(road.tree().read("u.out")), 20);
}
