// The node's list of steps rebuilt to go on reporting up the tree (the Hic
// list), the recollection of a subtree's status, and a step's place in the
// tree as its status file keeps it; driven without a daemon.
#include <gtest/gtest.h>

#include <vector>

#include "steps/StartdStep.h"
#include "steps/StarterTable.h"
#include "daemon/NetConnection.h"
#include "log/LogCapture.h"
#include "model/Status.h"
#include "stream/NetStream.h"
#include "trans/Hierarchical.h"

namespace {

// The job's reference count as it stands.
int refs(Job* job) {
    const int n = job->get_ref(nullptr);
    job->rel_ref(nullptr);
    return n - 1;
}

StartdStep* step_of(Job* job, const char* id) {
    StartdStep* step = new StartdStep;
    step->setId(string(id));
    job->addStep(step);
    return step;
}

}  // namespace

// Each listed step holds one reference on its job; a lookup hands out one
// more; removal drops the list's, and removing a step not listed changes
// nothing; the table's end drops what it still holds.
TEST(HicList, ListedStepsHoldAReferenceOnTheirJobUntilTheyLeave) {
    LogCapture log(D_LOCKING);
    Job* job = new Job;
    job->get_ref(nullptr);
    StartdStep* a = step_of(job, "h.1.0");
    StartdStep* b = step_of(job, "h.2.0");
    {
        StarterTable table;
        const int base = refs(job);
        EXPECT_EQ(table.addHicEntry(a), 1);
        EXPECT_EQ(table.addHicEntry(b), 1);
        EXPECT_EQ(refs(job), base + 2);

        StartdStep* found = table.getHicEntry(string("h.2.0"));
        EXPECT_EQ(found, b);
        EXPECT_EQ(refs(job), base + 3);
        step_job_rel_ref(found, "test", __LINE__);
        EXPECT_EQ(table.getHicEntry(string("h.3.0")), nullptr);
        // The active steps are another list.
        EXPECT_EQ(table.getEntry(string("h.1.0")), nullptr);
        EXPECT_TRUE(log.contains("Attempting to lock Hic table for write")) << log.text();

        table.removeHicEntry(a);
        EXPECT_EQ(refs(job), base + 1);
        EXPECT_EQ(table.getHicEntry(string("h.1.0")), nullptr);
        table.removeHicEntry(a);
        EXPECT_EQ(refs(job), base + 1);
        EXPECT_TRUE(log.contains("Attempt to release a reference on a NULL step")) << log.text();
    }
    // b's reference went with the table.
    EXPECT_EQ(refs(job), 1);
    job->rel_ref(nullptr);
}

// A collection under way is asked of the subtree again and starts over
// (its count and its reporters stay); an idle step needs nothing.
TEST(HicList, RecollectionAsksTheSubtreeOnlyWhenACollectionIsUnderWay) {
    LogCapture log(D_STARTD | D_HIERARCHICAL);
    Job* job = new Job;
    job->get_ref(nullptr);
    job->scheddHost = "schedd.tree.example";
    StartdStep* step = step_of(job, "r.1.0");
    HierarchicalCollection& h = step->hier;
    h.level = 0;
    h.children = 2;
    for (const char* name : {"top.tree.example", "left.tree.example", "right.tree.example"})
        h.allChildren.push_back(string(name));
    {
        std::lock_guard<std::mutex> lk(h.lock);
        EXPECT_EQ(reCollectHierStatus(*step), 0);
    }
    EXPECT_TRUE(log.contains("No need to recollect status from children.")) << log.text();
    EXPECT_FALSE(log.contains("is added to destination list")) << log.text();

    h.collectedState = Status::RUNNING;
    h.reportCount = 0;
    h.reported.push_back(string("left.tree.example"));
    {
        std::lock_guard<std::mutex> lk(h.lock);
        EXPECT_EQ(reCollectHierStatus(*step), 1);
    }
    EXPECT_EQ(h.collectedState, HierarchicalCollection::NO_STATE);
    EXPECT_EQ(h.reportCount, 0);
    EXPECT_EQ(h.reported.size(), 1u);
    for (const char* name : {"top.tree.example", "left.tree.example", "right.tree.example"})
        EXPECT_TRUE(log.contains(std::string("The child (") + name + ") is added to destination list.")) << log.text();
    job->rel_ref(nullptr);
}

namespace {

std::vector<uint8_t> encoded_place(HierarchicalCollection& h) {
    QwStream out(new MemoryFileDesc());
    out.encode();
    EXPECT_EQ(route_tree_place(out, h), 1);
    EXPECT_TRUE(out.endofrecord(1));
    return static_cast<const MemoryFileDesc*>(out.file_desc())->written();
}

int decode_place(const std::vector<uint8_t>& bytes, HierarchicalCollection& h) {
    QwStream in(new MemoryFileDesc(bytes.data(), bytes.size()));
    in.decode();
    return route_tree_place(in, h);
}

}  // namespace

// The place comes back as it was written; a cut-short copy, or counts no
// start order can have, are refused.
TEST(HicList, TheTreePlaceComesBackWholeOrNotAtAll) {
    HierarchicalCollection kept;
    kept.parent = "top.tree.example";
    kept.children = 2;
    kept.level = 1;
    for (const char* name : {"mid.tree.example", "a.tree.example", "b.tree.example"})
        kept.allChildren.push_back(string(name));
    const std::vector<uint8_t> bytes = encoded_place(kept);
    HierarchicalCollection back;
    ASSERT_EQ(decode_place(bytes, back), 1);
    EXPECT_EQ(back.parent, kept.parent);
    EXPECT_EQ(back.children, 2);
    EXPECT_EQ(back.level, 1);
    ASSERT_EQ(back.allChildren.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(back.allChildren[i], kept.allChildren[i]);

    for (std::size_t cut : {std::size_t{0}, std::size_t{4}, bytes.size() / 2, bytes.size() - 4}) {
        HierarchicalCollection h;
        EXPECT_EQ(decode_place(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut), h), 0) << cut;
    }
    const struct {
        int32_t children;
        int32_t count;
    } hostile[] = {{0, -1}, {0, HierarchicalCommunique::kMaxDestinations + 1}, {-1, 0}, {3, 2}};
    for (const auto& k : hostile) {
        HierarchicalCollection bad;
        bad.parent = "top.tree.example";
        bad.level = 1;
        QwStream out(new MemoryFileDesc());
        out.encode();
        int32_t children = k.children, level = 1, count = k.count;
        ASSERT_TRUE(out.route(bad.parent) && out.route(children) && out.route(level) && out.route(count) &&
                    out.endofrecord(1));
        HierarchicalCollection h;
        EXPECT_EQ(decode_place(static_cast<const MemoryFileDesc*>(out.file_desc())->written(), h), 0)
            << k.children << " " << k.count;
    }
}
