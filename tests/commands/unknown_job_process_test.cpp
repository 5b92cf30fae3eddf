// Every command that takes job ids, on a whole cluster on one host (the
// real central manager with the backfill scheduler, scheduling daemon and
// node daemon, the stand-in checkpoint library): a job or step that is not
// there gets one answer, "<command>: Job <id> does not exist." (or Step),
// and the command fails; the same commands on a job that is there still
// go through.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "../schedd/RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;

// The checkpoint library the node daemon (and so its starters) inherits,
// set before the daemons start and taken away after the test.
class CkptEnv {
public:
    CkptEnv() {
        char tmpl[] = "/tmp/qw_unknown_ckrt.XXXXXX";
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
    CkptEnv(const CkptEnv&) = delete;
    CkptEnv& operator=(const CkptEnv&) = delete;

private:
    std::string state_;
};

Road::Options job_commands_road() {
    Road::Options o;
    // Binding needs the backfill scheduler; qwckpt a cluster that
    // checkpoints; qwfavorjob and qwpreempt an administrator.
    o.scheduler = "BACKFILL";
    o.config_extra = "CKPTGRID_ENABLEMENT = true\nQWRT_ADMIN = root\n";
    return o;
}

// A checkpointable counter that runs until it is cancelled.
std::string counter_job(const Road& road) {
    return "# @ executable = " + std::string(QW_CKRT_COUNTER) + "\n# @ arguments = 1000000 10\n# @ output = " +
           road.tree().path("count.out") + "\n# @ error = " + road.tree().path("count.err") +
           "\n# @ initialdir = " + road.tree().path("work") +
           "\n# @ checkpoint = yes\n# @ wall_clock_limit = 3600\n# @ class = small\n# @ queue\n";
}

struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
    int code;
};

void run_cases(const Road& road, const std::vector<Case>& cases) {
    for (const Case& k : cases) {
        const CommandResult r = road.command(k.program, k.args);
        std::string line = k.program;
        for (const std::string& a : k.args) line += " " + a;
        EXPECT_EQ(r.code, k.code) << line << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, k.out) << line;
    }
}

}  // namespace

TEST(UnknownJobProcess, EveryJobCommandSaysAJobThatIsNotThereDoesNotExist) {
    CkptEnv env;
    Road road(job_commands_road());
    const std::string job = road.submit("count.cmd", counter_job(road));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    road.wait_cm("QW: Step " + step + ": Running from Schedd");
    const std::string host = qwtest::this_host();
    const std::string none = host + ".99", none_step = host + ".99.0", other = host + ".98";
    // A step number the existing job does not have.
    const std::string no_such_step = job + ".5";

    const std::string wait_line = "qwckpt: The qwckpt command will wait for the results of the checkpoint operation "
                                  "on job step " + none_step + " before returning.\n";
    run_cases(road, {
        {QW_CANCEL_PATH, {none}, "qwcancel: Job " + none + " does not exist.\n", 1},
        {QW_CANCEL_PATH, {no_such_step}, "qwcancel: Step " + no_such_step + " does not exist.\n", 1},
        {QW_HOLD_PATH, {none_step}, "qwhold: Step " + none_step + " does not exist.\n", 1},
        {QW_HOLD_PATH, {"-r", none}, "qwhold: Job " + none + " does not exist.\n", 1},
        {QW_PRIO_PATH, {"-p", "50", none}, "qwprio: Job " + none + " does not exist.\n", 1},
        {QW_MODIFY_PATH, {"-s", "10", none_step},
         "qwmodify: Step " + none_step + " does not exist.\n"
         "qwmodify: request has not been sent to Queuewright.\n", 1},
        {QW_FAVORJOB_PATH, {none}, "qwfavorjob: Job " + none + " does not exist.\n", 1},
        {QW_FAVORJOB_PATH, {"-u", no_such_step}, "qwfavorjob: Step " + no_such_step + " does not exist.\n", 1},
        {QW_PREEMPT_PATH, {none}, "qwpreempt: Job " + none + " does not exist.\n", 1},
        {QW_PREEMPT_PATH, {"-r", no_such_step}, "qwpreempt: Step " + no_such_step + " does not exist.\n", 1},
        {QW_PREEMPT_PATH, {"-m", "vc", other, none_step},
         "qwpreempt: Job " + other + " does not exist.\nqwpreempt: Step " + none_step + " does not exist.\n", 1},
        {QW_CKPT_PATH, {none_step}, wait_line + "qwckpt: Step " + none_step + " does not exist.\n", 255},
        {QW_CKPT_PATH, {"-r", "-q", no_such_step}, "qwckpt: Step " + no_such_step + " does not exist.\n", 255},
        {QW_BIND_PATH, {"-r", none}, "qwbind: Job " + none + " does not exist.\n", 1},
        {QW_BIND_PATH, {"-r", other, no_such_step},
         "qwbind: Job " + other + " does not exist.\nqwbind: Step " + no_such_step + " does not exist.\n", 1},
    });

    // The job that is there: every command still goes through, a request
    // that names it beside an unknown one too.
    run_cases(road, {
        {QW_PRIO_PATH, {"-p", "50", job}, "qwprio: Priority command has been sent to the central manager.\n", 0},
        {QW_FAVORJOB_PATH, {job, none}, "qwfavorjob: Favorjob command has been sent to the central manager.\n", 0},
        {QW_FAVORJOB_PATH, {"-u", step}, "qwfavorjob: Favorjob command has been sent to the central manager.\n", 0},
        {QW_HOLD_PATH, {job}, "qwhold: Hold command has been sent to the central manager.\n", 0},
        {QW_HOLD_PATH, {"-r", step}, "qwhold: Hold command has been sent to the central manager.\n", 0},
        {QW_MODIFY_PATH, {"-s", "10", step}, "qwmodify: request has been sent to Queuewright.\n", 0},
        {QW_BIND_PATH, {"-r", job, none},
         "qwbind: Request to unbind job steps from their respective reservations has been sent to Queuewright.\n", 0},
        {QW_CKPT_PATH, {"-r", step},
         "qwckpt: The qwckpt command will not wait for the checkpoint of job step " + step +
             " to complete before returning.\n"
             "qwckpt: Sending request for checkpoint of job step " + step + " to the schedd machine.\n", 0},
    });
    road.wait_schedd("Step " + step + ": checkpoint update");
    run_cases(road, {
        {QW_PREEMPT_PATH, {"-m", "su", step, none}, "qwpreempt: request has been sent to Queuewright.\n", 0},
        {QW_CANCEL_PATH, {job}, "qwcancel: Cancel command has been sent to the central manager.\n", 0},
    });
    road.wait_cm("Removed step " + step + ", by user root");
}
