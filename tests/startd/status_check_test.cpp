// The status timer's check, driven directly on a table of steps without a
// daemon: a step (active, or rebuilt on the Hic list) whose collection of its subtree's status has waited more
// than 30 seconds since its last report is forced up (the collection is
// sent and starts over); one that heard from a child lately, and one that
// collects nothing, are left alone.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "steps/StartdStep.h"
#include "steps/StarterTable.h"
#include "log/LogCapture.h"
#include "model/Status.h"

namespace {

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

struct Case {
    const char* id;
    int32_t collected;  // the collected state (17: nothing collected)
    int32_t waited;     // seconds since the last report
    bool forced;
    bool rebuilt;  // on the Hic list rather than among the active steps
};

}  // namespace

TEST(StatusCheck, AStalledCollectionIsForcedUpAndTheOthersWait) {
    const Case cases[] = {
        {"s.1.0", Status::RUNNING, 31, true, false},
        {"s.2.0", Status::COMPLETED, 3600, true, false},
        {"s.3.0", Status::RUNNING, 30, false, false},
        {"s.4.0", Status::RUNNING, 2, false, false},
        {"s.5.0", HierarchicalCollection::NO_STATE, 3600, false, false},
        {"s.6.0", Status::COMPLETED, 31, true, true},
        {"s.7.0", Status::COMPLETED, 2, false, true},
    };
    LogCapture log(D_ALWAYS);
    Job* job = new Job;
    job->get_ref(nullptr);
    job->scheddHost = "schedd.tree.example";
    std::vector<StartdStep*> steps;
    {
        StarterTable table;
        for (const Case& c : cases) {
            StartdStep* step = new StartdStep;
            step->setId(string(c.id));
            job->addStep(step);
            steps.push_back(step);
            if (c.rebuilt)
                ASSERT_EQ(table.addHicEntry(step), 1) << c.id;
            else
                ASSERT_EQ(table.insertStep(step), 1) << c.id;
            HierarchicalCollection& h = step->hier;
            h.level = 0;
            h.children = 2;
            h.collectedState = c.collected;
            h.reportCount = 0;
            h.reported.push_back(string("child1.tree.example"));
            Machine* child = Machine::get_machine("child1.tree.example");
            h.statusList.findOrAppend(*child)->state = Status::RUNNING;
            child->rel_ref("test");
        }
        // The last report times are set last: the check compares them with
        // its own reading of the clock, which can only be later.
        const int32_t now = static_cast<int32_t>(std::time(nullptr));
        for (std::size_t i = 0; i < steps.size(); ++i) steps[i]->hier.lastReport = now - cases[i].waited;
        table.checkStatusUpdates();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Case& c = cases[i];
            HierarchicalCollection& h = steps[i]->hier;
            const std::string forced = std::string("Forcing Hierarchical update ") + c.id + "\n";
            EXPECT_EQ(log.contains(forced), c.forced) << c.id << "\n" << log.text();
            if (c.forced) {
                // Sent (here nowhere to go: the daemon knows no scheduling
                // daemon) and started over.
                EXPECT_EQ(h.collectedState, HierarchicalCollection::NO_STATE) << c.id;
                EXPECT_EQ(h.reportCount, -1) << c.id;
                EXPECT_TRUE(h.reported.empty()) << c.id;
                EXPECT_EQ(h.statusList.count(), 0) << c.id;
            } else {
                EXPECT_EQ(h.collectedState, c.collected) << c.id;
                EXPECT_EQ(h.reportCount, 0) << c.id;
                EXPECT_EQ(h.statusList.count(), 1) << c.id;
                EXPECT_EQ(h.lastReport, now - c.waited) << c.id;
            }
        }
        EXPECT_TRUE(log.contains("H_STATUS_SEND: Step s.1.0 unable to queue Hierarchical Status to schedd.tree.example."))
            << log.text();
        // Only the steps that collect something say when they last heard.
        EXPECT_EQ(count_of(log.text(), "and Status Timer is"), 6);
    }
    job->rel_ref(nullptr);
}
