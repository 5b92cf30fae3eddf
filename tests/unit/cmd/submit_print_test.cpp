// The listing of a submitted job's records: the order of the records and
// their banners, the label layout, the names of the enumerations, the flag
// lines and the per-step environments.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/SubmitPrint.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "submit/JobCommandFile.h"

namespace {

std::string address(const void* p) {
    std::ostringstream o;
    o << p;
    return o.str();
}

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The text between the n-th pair of the banner (counted from 0).
std::string record(const std::string& text, const std::string& banner, int n) {
    std::size_t at = 0;
    for (int i = 0; i < 2 * n; ++i) at = text.find(banner, at) + banner.size();
    const std::size_t open = text.find(banner, at);
    const std::size_t close = text.find(banner, open + banner.size());
    return text.substr(open, close - open);
}

class SubmitPrint : public ::testing::Test {
protected:
    void SetUp() override {
        JobCommandFileOptions o;
        o.file_name = "job.cmd";
        o.initial_dir = "/home/alice";
        std::string error;
        job = parse_job_command_file(
            "# @ step_name = first\n# @ cpu_limit = 100,50\n# @ environment = A=1;B=2\n# @ queue\n"
            "# @ step_name = second\n# @ node = 2\n# @ queue\n",
            o, error);
        ASSERT_NE(job, nullptr) << error;
        job->number = 7;
        job->_name = string("host.7");
        job->scheddHost = string("host");
        ContextList<JobStep>::cursor_t c = nullptr;
        while (JobStep* s = job->steps().list().next(c)) steps.push_back(dynamic_cast<Step*>(s));
        ASSERT_EQ(steps.size(), 2u);
        // The second: a torus step held by its user and not sharing its nodes.
        steps[1]->mode = 4;
        steps[1]->_flags = 0x10 | 0x20000;
        steps[1]->nodeUsage = 3;
    }
    void TearDown() override {
        if (job) job->rel_ref("test");
    }
    std::string dump() {
        std::ostringstream out;
        EXPECT_EQ(print_job(job, out), 0);
        return out.str();
    }
    Job* job = nullptr;
    std::vector<Step*> steps;
};

const std::string kStepBanner = "---------- print_step       ----------\n";

}  // namespace

// The whole job: one job record around one credential, the environments, the
// step list and a complete record for each step with its variables, node and
// task.
TEST_F(SubmitPrint, JobOfTwoStepsListsEveryRecordInOrder) {
    const std::string out = dump();
    const std::vector<std::string> banners = {
        "---------- print_job        ----------\n", "---------- print_credential ----------\n",
        "---------- print_environment ---------\n", "---------- print_steplist   ----------\n", kStepBanner,
        "---------- print_stepvars   ----------\n", "---------- print_envref     ----------\n",
        "---------- print_node       ----------\n", "---------- print_task       ----------\n",
        "---------- print_taskvars   ----------\n"};
    const std::vector<int> times = {2, 2, 2, 2, 4, 4, 4, 4, 4, 4};
    for (std::size_t i = 0; i < banners.size(); ++i) EXPECT_EQ(count(out, banners[i]), times[i]) << banners[i];
    EXPECT_EQ(out.rfind(banners[0], 0), 0u);
    EXPECT_EQ(out.substr(out.size() - banners[0].size()), banners[0]);
    // Records in the order written: credential, environments, step list,
    // count, then the steps.
    std::size_t at = 0;
    for (const char* piece : {"Job::                     :", "Job::number               :7\n",
                              "Job::name()               :host.7\n", "Job::scheddHost           :host\n",
                              "Job::isBatch              :TRUE \n", "Job::isInteractive        :FALSE\n",
                              "Credential::uname         :", "Job::Environment          :",
                              "StepList::stepCount       :2\n", "StepList::isIndependent(T):FALSE\n",
                              "StepList::isSequential(F) :TRUE \n", "Job::stepCount            :2\n",
                              "Step::name                :first\n", "Step::name                :second\n"}) {
        const std::size_t next = out.find(piece, at);
        ASSERT_NE(next, std::string::npos) << piece << "\n" << out;
        at = next;
    }
    // The environment and step-list lines point at each step's own records.
    for (Step* s : steps) {
        EXPECT_EQ(count(out, "Job::Environment          :" + address(&s->stepVars()->envRef) + "\n"), 1);
        EXPECT_EQ(count(out, "StepList::jobstep         :" + address(static_cast<JobStep*>(s)) + "\n"), 1);
        EXPECT_EQ(count(out, "StepVars::EnvRef          :" + address(&s->stepVars()->envRef) + "\n"), 1);
    }
}

// Each step's own lines: its mode and sharing names with only the matching
// truth line set, the flag lines between two empty lines (nothing between
// them for a step without flags), its limits, the environment entries, the
// long labels written as they stand, and the node's task.
TEST_F(SubmitPrint, StepLinesShowModesFlagsLimitsAndEnvironment) {
    const std::string out = dump();
    const std::string first = record(out, kStepBanner, 0);
    const std::string second = record(out, kStepBanner, 1);

    EXPECT_NE(first.find("Step::mode                :SERIAL\n"), std::string::npos);
    EXPECT_NE(first.find("Step::isSliceNotShared    :FALSE\n\n\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("Step::flags()"), std::string::npos);
    EXPECT_NE(first.find("StepVars::cpuLimit        : S = 50  H = 100\n"), std::string::npos) << first;
    EXPECT_NE(first.find("EnvRef::A=1\nEnvRef::B=2\n"), std::string::npos) << first;
    EXPECT_NE(first.find("StepVars::restart_from_ckpt:FALSE\nStepVars::restart_on_same_nodes:FALSE\n"),
              std::string::npos);
    EXPECT_NE(first.find("Stepvars::startdate       :"), std::string::npos);
    EXPECT_NE(first.find("StepVars::machine_order   :MACHPRIO\n"), std::string::npos);
    EXPECT_NE(first.find("StepVars::blocking        :UNSPECIFIED\n"), std::string::npos);
    EXPECT_NE(first.find("Task::isMaster            :FALSE\nTask::parallelType        :UNSPECIFIED\n"),
              std::string::npos);

    EXPECT_NE(second.find("Step::mode                :VEXMESH\n"), std::string::npos);
    EXPECT_NE(second.find("Step::isSerial            :FALSE\nStep::isParallel          :FALSE\n"
                          "Step::isVexmesh           :TRUE \nStep::isPVM               :FALSE\n"
                          "Step::isNQS               :FALSE\n"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("Step::sharing             :NOT_SHARED\n"), std::string::npos);
    EXPECT_NE(second.find("Step::isShared            :FALSE\nStep::isSharedStep        :FALSE\n"
                          "Step::isNotSharedStep     :FALSE\nStep::isNotShared         :TRUE \n"
                          "Step::isSliceNotShared    :FALSE\n"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("\n\nStep::flags()             :USER_HOLD\nStep::flags()             :NO_ALLOCATE\n\n"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("Step::nodeCount           :1\n"), std::string::npos);
    EXPECT_NE(second.find("Node::minInstances        :2\n"), std::string::npos) << second;
}

// A step without variables has no environment: its environment line holds
// a null address, and its variables record only its (null) address.
TEST_F(SubmitPrint, StepWithoutVariablesShowsANullEnvironment) {
    steps[1]->stepVars(nullptr);
    const std::string out = dump();
    EXPECT_EQ(count(out, "Job::Environment          :" + address(nullptr) + "\n"), 1) << out;
    const std::string second = record(out, kStepBanner, 1);
    EXPECT_NE(second.find("StepVars::                :" + address(nullptr) + "\n---------- print_stepvars"),
              std::string::npos)
        << second;
}

// A step's network statements are listed after its flag lines, one record
// each, with their sharing, subsystem and level by name; a step without
// them lists none.
TEST_F(SubmitPrint, NetworkStatementsAreListedWithTheirSettings) {
    AdapterReq r;
    r.name = string("sn_single");
    r.comm = string("MPI");
    r.sharing = AdapterReq::NOT_SHARED;
    r.subsystem = AdapterReq::US;
    r.comm_level = AdapterReq::HIGH;
    r.instances = 2;
    steps[0]->extras().adapter_reqs.push_back(r);
    const std::string out = dump();
    const std::string banner = "---------- print_adapter    ----------\n";
    EXPECT_EQ(count(record(out, kStepBanner, 1), banner), 0);
    const std::string first = record(out, kStepBanner, 0);
    ASSERT_EQ(count(first, banner), 2) << first;
    const std::string block = record(first, banner, 0);
    EXPECT_NE(block.find("AdapterReq::name          :sn_single\nAdapterReq::comm          :MPI\n"
                         "AdapterReq::sharing       :NOT_SHARED\n"
                         "AdapterReq::isSHARED      :FALSE\nAdapterReq::isSTEP_SHARED :FALSE\n"
                         "AdapterReq::isNOT_SHARED  :TRUE \n"
                         "AdapterReq::subsystem     :US\nAdapterReq::isIP          :FALSE\n"
                         "AdapterReq::isUS          :TRUE\n"
                         "AdapterReq::comm_level    :HIGH\nAdapterReq::instances     :2\n"),
              std::string::npos)
        << block;
    EXPECT_LT(first.find(banner), first.find("---------- print_stepvars"));
}
