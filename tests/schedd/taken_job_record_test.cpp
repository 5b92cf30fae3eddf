// The journal records of a job taken over from another daemon's spool: the
// job record keeps the identifier it had there, the taken-over job comes
// back whole from its one record ('S') or not at all, and reading a journal
// back gives the job its kept identifier, its steps as they were, and the
// identifier stays known after the job ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Schedd.h"
#include "model/Step.h"

namespace {

JobRecord a_job(int32_t number, const std::string& origin, const std::string& spool_id) {
    JobRecord r;
    r.number = number;
    r.uid = 1000;
    r.queue_date = 1700000000;
    r.steps = 2;
    r.owner = "alice";
    r.file_name = "job.cmd";
    r.initial_dir = "/home/alice";
    r.text = "# @ executable = /bin/true\n# @ queue\n# @ queue\n";
    r.origin = origin;
    r.spool_id = spool_id;
    return r;
}

}  // namespace

TEST(TakenJobRecord, TheJobRecordKeepsItsOriginAndSpoolIdentifier) {
    const struct {
        const char* origin;
        const char* spool_id;
    } cases[] = {{"", ""}, {"east/h1.4", ""}, {"", "deadhost.17"}, {"east/h1.4", "deadhost.17"}};
    for (const auto& c : cases) {
        const std::string bytes = encode_job_record(a_job(5, c.origin, c.spool_id));
        JobRecord back;
        ASSERT_EQ(decode_job_record(bytes, back), 1) << c.origin << " " << c.spool_id;
        EXPECT_EQ(back.origin, c.origin);
        EXPECT_EQ(back.spool_id, c.spool_id);
        EXPECT_EQ(back.text, a_job(5, "", "").text);
    }
}

TEST(TakenJobRecord, ComesBackWholeOrNotAtAll) {
    DispatchRecord d;
    d.number = 9;
    d.step = 1;
    d.state = Step::COMPLETED;
    const std::vector<std::string> parts = {encode_dispatch_record(d), encode_change_record(9, StepChange{0, 3, 7, ""})};
    const std::string bytes = encode_taken_job(encode_job_record(a_job(9, "", "deadhost.17")), parts);
    JobRecord job;
    ASSERT_EQ(decode_job_record(bytes, job), 1);
    EXPECT_EQ(job.number, 9);
    EXPECT_EQ(job.spool_id, "deadhost.17");
    std::string inner;
    std::vector<std::string> back;
    ASSERT_EQ(decode_taken_job(bytes, inner, back), 1);
    EXPECT_EQ(back, parts);

    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_EQ(decode_taken_job(bytes.substr(0, n), inner, back), 0) << "prefix of " << n << " bytes";
        EXPECT_EQ(decode_job_record(bytes.substr(0, n), job), 0) << "prefix of " << n << " bytes";
    }
    EXPECT_EQ(decode_taken_job(bytes + "x", inner, back), 0);
    // A count of parts far beyond the bytes left.
    std::string huge = encode_taken_job(encode_job_record(a_job(9, "", "deadhost.17")), {});
    huge[huge.size() - 4] = '\x7f';
    EXPECT_EQ(decode_taken_job(huge, inner, back), 0);
    // A taken-over job always carries the identifier it keeps.
    EXPECT_EQ(decode_job_record(encode_taken_job(encode_job_record(a_job(9, "", "")), {}), job), 0);
}

TEST(TakenJobRecord, AJournalReadBackKnowsTheTakenJobByItsKeptIdentifier) {
    JournalImage image;
    uint64_t offset = 12;
    image.visit(offset++, encode_host_record("livehost"));
    image.visit(offset++, encode_job_record(a_job(1, "", "")));
    DispatchRecord ended;
    ended.number = 2;
    ended.step = 0;
    ended.state = Step::COMPLETED;
    image.visit(offset++, encode_taken_job(encode_job_record(a_job(2, "", "deadhost.17")),
                                           {encode_dispatch_record(ended), encode_change_record(2, StepChange{1, 3, 7, ""})}));
    EXPECT_EQ(image.host, "livehost");
    EXPECT_EQ(image.highest, 2);
    ASSERT_EQ(image.jobs.size(), 2u);
    EXPECT_TRUE(image.jobs[1].spool_id().empty());
    EXPECT_EQ(image.jobs[1].id_on("livehost"), "livehost.1");
    const QueuedJob& taken = image.jobs[2];
    EXPECT_EQ(taken.id_on("livehost"), "deadhost.17");
    EXPECT_EQ(taken.offset, 14u);
    EXPECT_EQ(static_cast<int>(taken.step_states[0]), Step::COMPLETED);
    EXPECT_EQ(static_cast<int>(taken.step_states[1]), Step::IDLE);
    ASSERT_NE(taken.details(), nullptr);
    ASSERT_EQ(taken.details()->changes.size(), 1u);
    EXPECT_EQ(taken.details()->changes[0].step, 1);

    // Ended, the job leaves; its identifier stays taken.
    image.visit(offset++, encode_end_record(2, Step::COMPLETED, std::string()));
    EXPECT_EQ(image.jobs.count(2), 0u);
    EXPECT_EQ(image.spool_ids.at("deadhost.17"), 2);
    EXPECT_TRUE(image.ended_lines.empty());
}
