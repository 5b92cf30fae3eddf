// A job query's answer read into the listing's summaries: the same bytes the
// library's job records make, every field the listing reads, the fields it
// does not read passed over, and an answer that breaks off refused whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../model/step_test_util.h"
#include "cmd/QwApi.h"
#include "model/Status.h"

namespace {

using steptest::Bytes;
using steptest::MemStream;

Step* make_step(const char* id, int state, int flags, const char* job_class, int user_priority) {
    Step* s = new Step();
    s->setId(string(id));
    s->name = string(std::string(id).substr(std::string(id).rfind('.') + 1).c_str());
    s->state = state;
    s->_flags = flags;
    s->mode = 1;
    s->prio = 7;
    s->q_sysprio = 300 + state;
    s->extras().ckptInProgress = 1;
    s->userHoldStart = 1234;
    s->userHoldTime = 55;
    s->extras().preemptingStepId = string("other.1.0");
    s->stepVars()->jobClass = string(job_class);
    s->stepVars()->userPriority = user_priority;
    return s;
}

// The answer to a query for all jobs: two jobs, a record of another kind
// between them, and the closing integer.
Bytes answer() {
    MemStream out;
    Job* a = new Job();
    a->get_ref("test");
    a->_name = string("host1.4");
    a->scheddHost = string("host1");
    a->submitHost = string("sub1");
    a->owner = string("alice");
    a->queueDate = 1700000000;
    a->addStep(make_step("host1.4.0", Step::RUNNING, 0x10, "small", 60));
    Step* second = make_step("host1.4.1", Step::IDLE, 0, "large", 40);
    ContextList<Status>::cursor_t c = nullptr;
    second->machineStatus.insert_last(new Status(string("node7")), c);
    second->machineStatus.insert_last(new Status(string("node8")), c);
    a->addStep(second);
    Job* b = new Job();
    b->get_ref("test");
    b->_name = string("host2.9");
    b->owner = string("bob");
    b->addStep(make_step("host2.9.0", Step::HOLD, 0x8, "", 50));
    Status other(string("stray"));
    int32_t end = 1;
    EXPECT_TRUE(a->route(out.stream));
    EXPECT_TRUE(other.route(out.stream));
    EXPECT_TRUE(b->route(out.stream));
    EXPECT_TRUE(plain_wire::encode(out.stream, end));
    a->rel_ref("test");
    b->rel_ref("test");
    return out.bytes();
}

}  // namespace

TEST(JobSummaries, ReadEveryListedFieldOfTheLibraryRecords) {
    const Bytes bytes = answer();
    MemStream in(bytes);
    std::vector<JobSummary> jobs;
    int admin = 0;
    ASSERT_EQ(read_job_summaries(in.stream, jobs, admin), 1);
    EXPECT_EQ(admin, 1);
    EXPECT_EQ(in.remaining(), 0u);
    ASSERT_EQ(jobs.size(), 2u);

    const JobSummary& a = jobs[0];
    EXPECT_EQ(a.name, "host1.4");
    EXPECT_EQ(a.scheddHost, "host1");
    EXPECT_EQ(a.submitHost, "sub1");
    EXPECT_EQ(a.owner, "alice");
    EXPECT_EQ(a.queueDate, 1700000000);
    ASSERT_EQ(a.steps.size(), 2u);
    const StepSummary& s0 = a.steps[0];
    EXPECT_EQ(s0.id, "host1.4.0");
    EXPECT_EQ(s0.name, "0");
    EXPECT_EQ(s0.state, Step::RUNNING);
    EXPECT_EQ(s0.flags, 0x10);
    EXPECT_EQ(s0.mode, 1);
    EXPECT_EQ(s0.prio, 7);
    EXPECT_EQ(s0.q_sysprio, 300 + Step::RUNNING);
    EXPECT_EQ(s0.ckptInProgress, 1);
    EXPECT_EQ(s0.userHoldStart, 1234);
    EXPECT_EQ(s0.userHoldTime, 55);
    EXPECT_EQ(s0.preemptingStepId, "other.1.0");
    EXPECT_TRUE(s0.hasVars);
    EXPECT_EQ(s0.jobClass, "small");
    EXPECT_EQ(s0.userPriority, 60);
    EXPECT_TRUE(s0.machines.empty());
    EXPECT_EQ(a.steps[1].jobClass, "large");
    EXPECT_EQ(a.steps[1].machines, (std::vector<std::string>{"node7", "node8"}));

    ASSERT_EQ(jobs[1].steps.size(), 1u);
    EXPECT_EQ(jobs[1].owner, "bob");
    EXPECT_EQ(jobs[1].steps[0].state, Step::HOLD);
    EXPECT_EQ(jobs[1].steps[0].jobClass, "");
}

// Cut anywhere before its closing integer, the answer is refused and the
// caller's list keeps only what it held before.
TEST(JobSummaries, AnAnswerThatBreaksOffIsRefused) {
    const Bytes bytes = answer();
    ASSERT_GT(bytes.size(), 40u);
    for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{13}, bytes.size() / 3, bytes.size() / 2,
                            bytes.size() - 5}) {
        MemStream in(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
        std::vector<JobSummary> jobs(1);
        jobs[0].name = "kept";
        int admin = -7;
        EXPECT_EQ(read_job_summaries(in.stream, jobs, admin), 0) << cut;
        ASSERT_EQ(jobs.size(), 1u) << cut;
        EXPECT_EQ(jobs[0].name, "kept");
        EXPECT_EQ(admin, -7);
    }
}

// A hostile answer that nests lists without end inside a field the listing
// does not read is refused, not followed down.
TEST(JobSummaries, DeeplyNestedListsAreRefused) {
    MemStream out;
    auto put = [&](int32_t v) { ASSERT_TRUE(xdr_int(out.stream.xdrs(), &v)); };
    put(QW_JOB);
    put(31999);  // a field the summary does not keep
    for (int i = 0; i < 10000; ++i) {
        put(QW_CONTEXT);
        put(QW_ContextListElements);
        string key("k");
        ASSERT_TRUE(plain_wire::encode(out.stream, key));
    }
    MemStream in(out.bytes());
    std::vector<JobSummary> jobs;
    int admin = 0;
    EXPECT_EQ(read_job_summaries(in.stream, jobs, admin), 0);
    EXPECT_TRUE(jobs.empty());
}

// Read job by job, each summary is handed on as soon as its record is read
// (the rest of the answer still unread), each starts empty though the reader
// reuses it, and jobs handed on before the answer breaks off stay handed on.
TEST(JobSummaries, EachJobIsHandedOnAsItIsRead) {
    const Bytes bytes = answer();
    {
        MemStream in(bytes);
        std::vector<JobSummary> seen;  // copies: the reader's summary keeps its texts
        std::vector<std::size_t> unread;
        int admin = 0;
        ASSERT_EQ(read_job_summaries(
                      in.stream,
                      [&](JobSummary& j) {
                          seen.push_back(j);
                          unread.push_back(in.remaining());
                      },
                      admin),
                  1);
        EXPECT_EQ(admin, 1);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_GT(unread[0], unread[1]);
        EXPECT_GT(unread[1], 0u);
        EXPECT_EQ(seen[0].submitHost, "sub1");
        EXPECT_EQ(seen[0].steps.size(), 2u);
        EXPECT_EQ(seen[1].name, "host2.9");
        EXPECT_EQ(seen[1].submitHost, "");
        EXPECT_EQ(seen[1].queueDate, 0);
        ASSERT_EQ(seen[1].steps.size(), 1u);
        EXPECT_TRUE(seen[1].steps[0].machines.empty());
    }
    MemStream cut(Bytes(bytes.begin(), bytes.end() - 5));
    std::vector<std::string> names;
    int admin = -7;
    EXPECT_EQ(read_job_summaries(cut.stream, [&](JobSummary& j) { names.push_back(std::move(j.name)); }, admin), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"host1.4", "host2.9"}));
    EXPECT_EQ(admin, -7);
}

namespace {

// Every field of a step's summary, in one line to compare.
std::string fields_of(const StepSummary& s) {
    std::string out = s.id + "|" + s.name + "|" + s.preemptingStepId + "|" + s.jobClass + "|" + s.group + "|" +
                      s.account + "|" + s.reservationId + "|" + s.vxPartition + "|";
    for (int64_t v : {int64_t{s.state}, int64_t{s.flags}, int64_t{s.mode}, int64_t{s.prio}, int64_t{s.sysprio},
                      int64_t{s.q_sysprio}, int64_t{s.prev_q_sysprio}, int64_t{s.classSysprio},
                      int64_t{s.groupSysprio}, int64_t{s.userSysprio}, int64_t{s.ckptInProgress},
                      int64_t{s.dispatchTime}, int64_t{s.completionCode}, int64_t{s.completionDate},
                      int64_t{s.userHoldStart}, int64_t{s.userHoldTime}, int64_t{s.userPriority}, s.imageSize,
                      int64_t{s.startDate}, int64_t{s.varsFlags}, int64_t{s.vxPartitionState},
                      int64_t{s.vxJobState}, int64_t{s.vxSize}, int64_t{s.hasVars}})
        out += std::to_string(v) + ",";
    for (const std::string& m : s.machines) out += m + ";";
    return out;
}

Bytes jobs_answer(const std::vector<Job*>& jobs) {
    MemStream out;
    for (Job* j : jobs) {
        EXPECT_TRUE(j->route(out.stream));
        j->rel_ref("test");
    }
    int32_t end = 1;
    EXPECT_TRUE(plain_wire::encode(out.stream, end));
    return out.bytes();
}

Job* bare_job(const char* name, const char* step_id) {
    Job* j = new Job();
    j->get_ref("test");
    j->_name = string(name);
    Step* s = new Step();
    s->setId(string(step_id));
    j->addStep(s);
    return j;
}

}  // namespace

// The reader keeps its summaries' room from job to job: a job read after
// one with every field set (machines, variables, texts, three steps) reads
// as it does alone, nothing of the job before left in it.
TEST(JobSummaries, AJobReadAfterAFullerOneReadsAsAlone) {
    const auto read_all = [](const Bytes& bytes) {
        MemStream in(bytes);
        std::vector<JobSummary> seen;
        int admin = 0;
        EXPECT_EQ(read_job_summaries(in.stream, [&](JobSummary& j) { seen.push_back(j); }, admin), 1);
        return seen;
    };
    const std::vector<JobSummary> alone = read_all(jobs_answer({bare_job("host3.2", "host3.2.0")}));
    ASSERT_EQ(alone.size(), 1u);

    Job* full = new Job();
    full->get_ref("test");
    full->_name = string("host1.4");
    full->jobName = string("a_long_job_name_past_the_inline_room");
    full->scheddHost = string("host1");
    full->submitHost = string("sub1");
    full->owner = string("alice");
    full->queueDate = 1700000000;
    for (const char* id : {"host1.4.0", "host1.4.1", "host1.4.2"}) {
        Step* s = make_step(id, Step::RUNNING, 0x12, "a_class_name_past_the_inline_room", 60);
        s->sysprio = 11;
        s->dispatchTime = 1700000100;
        s->extras().reservation_id = string("resv.long.identifier.1");
        s->stepVars()->group = string("grp");
        s->stepVars()->account = string("acct");
        s->stepVars()->imageSize = 4096;
        ContextList<Status>::cursor_t c = nullptr;
        s->machineStatus.insert_last(new Status(string("node7.a.long.domain.example")), c);
        full->addStep(s);
    }
    const std::vector<JobSummary> after =
        read_all(jobs_answer({full, bare_job("host3.2", "host3.2.0")}));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].steps.size(), 3u);
    EXPECT_EQ(after[0].steps[2].machines, (std::vector<std::string>{"node7.a.long.domain.example"}));
    const JobSummary& a = alone[0];
    const JobSummary& b = after[1];
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.jobName, a.jobName);
    EXPECT_EQ(b.scheddHost, a.scheddHost);
    EXPECT_EQ(b.submitHost, a.submitHost);
    EXPECT_EQ(b.owner, a.owner);
    EXPECT_EQ(b.queueDate, a.queueDate);
    ASSERT_EQ(b.steps.size(), 1u);
    EXPECT_EQ(fields_of(b.steps[0]), fields_of(a.steps[0]));
}
