// A job of the scheduling daemon's queue as memory holds it: a held job,
// however it came (submitted or moved here, read back from the journal, or
// taken over from another spool), keeps its fixed part alone, its owner's
// name shared with the owner's other jobs; what a job gathers later (a
// step's history, changes, bindings) is made when first written, one
// history per step; and a copy of a job is a copy, never a second name for
// the same details.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordBytes.h"
#include "Schedd.h"
#include "model/Step.h"

namespace {

JobRecord a_job(int32_t number, int32_t steps, const std::string& owner, const std::string& spool_id = "") {
    JobRecord r;
    r.number = number;
    r.uid = 1000;
    r.queue_date = 1700000000 + number;
    r.steps = steps;
    r.owner = owner;
    r.file_name = "job.cmd";
    r.initial_dir = "/home/" + owner;
    r.text = "# @ executable = /bin/true\n# @ hold = user\n# @ queue\n";
    r.spool_id = spool_id;
    return r;
}

std::string history_record(int32_t number, uint32_t step, const qwacct::StepHistory& h) {
    std::string out = "A";
    put32(out, static_cast<uint32_t>(number));
    put32(out, step);
    put_text(out, qwacct::format_step_field(h));
    return out;
}

}  // namespace

TEST(QueuedJob, AHeldJobKeepsItsFixedPartAloneHoweverItCame) {
    JournalImage image;
    image.visit(10, encode_job_record(a_job(1, 2, "a-user-with-a-long-name")));
    image.visit(20, encode_taken_job(encode_job_record(a_job(2, 1, "a-user-with-a-long-name", "deadhost.9")), {}));
    const std::vector<std::pair<std::string, const QueuedJob*>> jobs = {
        {"submitted", nullptr}, {"read back", &image.jobs.at(1)}, {"taken over", &image.jobs.at(2)}};
    const QueuedJob submitted = QueuedJob::from_record(a_job(3, 2, "a-user-with-a-long-name"), 30);
    for (const auto& c : jobs) {
        const QueuedJob& q = c.second ? *c.second : submitted;
        SCOPED_TRACE(c.first);
        EXPECT_EQ(q.owner(), "a-user-with-a-long-name");
        // One text for the owner, whichever way the job came.
        EXPECT_EQ(&q.owner(), &submitted.owner());
        EXPECT_EQ(q.uid, 1000u);
        EXPECT_EQ(q.queue_date, 1700000000 + q.number);
        EXPECT_EQ(q.step_states, std::string(q.number == 2 ? 1 : 2, static_cast<char>(Step::IDLE)));
        EXPECT_EQ(q.step_history(0), nullptr);
        EXPECT_EQ(q.cm_state, 0);
        if (q.number == 2) {
            // Only a taken-over job holds an identifier of its own.
            ASSERT_NE(q.details(), nullptr);
            EXPECT_EQ(q.id_on("here.example.org"), "deadhost.9");
            EXPECT_TRUE(q.details()->steps.empty());
        } else {
            EXPECT_EQ(q.details(), nullptr);
            EXPECT_EQ(q.id_on("here.example.org"), "here.example.org." + std::to_string(q.number));
        }
    }
    EXPECT_EQ(image.jobs.at(1).offset, 10u);
    EXPECT_EQ(submitted.offset, 30u);
    // The queue's map holds a held job in one allocation of 128 bytes or
    // less (links and key 40, the job's fixed part).
    EXPECT_LE(sizeof(QueuedJob), 80u);
}

TEST(QueuedJob, AStepsHistoryIsMadeForEveryStepWhenFirstWritten) {
    JournalImage image;
    image.visit(10, encode_job_record(a_job(4, 3, "bob")));
    // Step 1 started on a machine, then its run's history came.
    DispatchRecord d;
    d.number = 4;
    d.step = 1;
    d.dispatch = 7;
    d.machines = {"node1"};
    image.visit(11, encode_dispatch_record(d));
    const QueuedJob& q = image.jobs.at(4);
    ASSERT_NE(q.details(), nullptr);
    ASSERT_EQ(q.details()->steps.size(), 3u);
    EXPECT_EQ(q.step_history(1)->dispatches, 1);
    EXPECT_EQ(q.step_history(0)->dispatches, 0);
    qwacct::StepHistory h;
    h.how = qwacct::EndHow::COMPLETED;
    h.wait_status = 0;
    h.start = 1700000100;
    h.end = 1700000200;
    image.visit(12, history_record(4, 1, h));
    EXPECT_EQ(q.step_history(1)->how, qwacct::EndHow::COMPLETED);
    EXPECT_EQ(q.step_history(1)->end, 1700000200);
    // The dispatches are counted from the start records, not the history.
    EXPECT_EQ(q.step_history(1)->dispatches, 1);
    // No step 3: the record is skipped, and a job with nothing gathered
    // still gets none for it.
    image.visit(13, encode_job_record(a_job(5, 1, "bob")));
    image.visit(14, history_record(5, 3, h));
    image.visit(15, history_record(4, 3, h));
    EXPECT_EQ(image.jobs.at(5).details(), nullptr);
    EXPECT_EQ(q.details()->steps.size(), 3u);
    QueuedJob fresh = QueuedJob::from_record(a_job(6, 2, "bob"), 40);
    EXPECT_EQ(fresh.step_history_for_change(2), nullptr);
    EXPECT_EQ(fresh.details(), nullptr);
}

TEST(QueuedJob, ACopyNeverWritesThroughToTheJobItCameFrom) {
    QueuedJob original = QueuedJob::from_record(a_job(7, 2, "carol"), 50);
    original.step_history_for_change(0)->removed_by = "admin";
    original.details_for_change().changes.push_back(StepChange{1, 3, 60, ""});
    original.details_for_change().bindings[1] = "res.1";
    QueuedJob copy = original;
    copy.step_history_for_change(0)->removed_by = "someone else";
    copy.details_for_change().changes.clear();
    copy.details_for_change().bindings[1].clear();
    copy.set_spool_id("elsewhere.3");
    copy.set_owner("dave");
    EXPECT_EQ(original.step_history(0)->removed_by, "admin");
    EXPECT_EQ(original.details()->changes.size(), 1u);
    EXPECT_EQ(original.details()->bindings.at(1), "res.1");
    EXPECT_EQ(original.id_on("h"), "h.7");
    EXPECT_EQ(original.owner(), "carol");
    EXPECT_EQ(copy.id_on("h"), "elsewhere.3");
    // Assigned over a job that had details of its own, and from one with
    // none.
    copy = original;
    EXPECT_EQ(copy.step_history(0)->removed_by, "admin");
    EXPECT_EQ(copy.id_on("h"), "h.7");
    copy = QueuedJob::from_record(a_job(8, 1, "carol"), 60);
    EXPECT_EQ(copy.details(), nullptr);
    EXPECT_EQ(original.details()->changes.size(), 1u);
}
