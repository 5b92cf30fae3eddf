// The scheduling daemon applies the torus and resource changes the central
// manager accepted to the steps it builds from their job command files, so
// that they outlast a restart of either daemon: a table of changes, each on
// a fresh step, and what the step holds afterwards.
#include <gtest/gtest.h>

#include <string>

#include "Schedd.h"
#include "model/Node.h"
#include "model/RequestParms.h"
#include "model/Step.h"
#include "model/StepVars.h"

namespace {

// Gives the list as "name=value" pairs in list order, parted by single blanks, so the order of the
// requirements counts in the comparison. An empty list gives an empty string, which leaves two
// blanks between the bars, as in the case that empties the node resources.
std::string requirements(ContextList<QwResourceReq>& list) {
    std::string out;
    for (UiLink<QwResourceReq>* q = list.list().get_head(); q; q = q->next)
        out += (out.empty() ? "" : " ") + std::string(q->elem->name.chars()) + "=" + std::to_string(q->elem->value);
    return out;
}

// "size shape conn partition rotate requirements | node | task..."
std::string held(Step* s) {
    StepVars* v = s->stepVars();
    // An empty partition or requirements text still keeps its blanks: with no partition the string
    // reads "1  rotate", and with P1 and cleared requirements "P1 rotate  |".
    std::string out = std::to_string(v->vxSize) + " " + std::to_string(v->vxShape.x) + "x" +
                      std::to_string(v->vxShape.y) + "x" + std::to_string(v->vxShape.z) + " " +
                      std::to_string(v->vxConnection) + " " + v->vxPartition.chars() + " " +
                      ((v->flags & StepVars::vx_rotate) ? "rotate" : "fixed") + " " + v->vxRequirements.chars();
    // Only the first node is read, and it must exist: the head is used without a null check.
    Node* n = s->nodes.list().get_head()->elem;
    out += " | " + requirements(n->resourceReqs());
    // Each task gets a section of its own, so a parallel step's master task and its other task can
    // be told apart.
    for (UiLink<Task>* t = n->tasks.list().get_head(); t; t = t->next) out += " | " + requirements(t->elem->resourceReqs.view());
    return out;
}

}  // namespace

TEST(StepChanges, TorusAndResourceKindsReachTheStep) {
    struct Case {
        const char* what;
        bool parallel;
        const char* partition;  // the step names one beforehand
        int32_t kind;
        // Used by the size, connection and rotate kinds; the other cases leave it 0 and carry
        // their value in text.
        int64_t number;
        // For resources, a list of name(amount): "ConsumableMemory(1 kb)" is held as 1024, and the
        // second ConsumableCpus, with 9, is dropped in favour of the first, with 2.
        const char* text;
        // The whole of held() is compared, so a side effect shows too: setting the shape 2x1x2
        // turns the size from 256 to 0.
        const char* after;
    } const cases[] = {
        {"a size", false, "", QW_MODIFY_VX_SIZE, 1024, "", "1024 0x0x0 1  rotate req | Scratch=5 | ConsumableCpus=1"},
        {"a size beside a partition", false, "P1", QW_MODIFY_VX_SIZE, 512, "",
         "512 0x0x0 0 P1 rotate  | Scratch=5 | ConsumableCpus=1"},
        {"a shape", false, "", QW_MODIFY_VX_SHAPE, 0, "2x1x2",
         "0 2x1x2 1  rotate req | Scratch=5 | ConsumableCpus=1"},
        {"a connection", false, "", QW_MODIFY_VX_CONNECTION, 3, "",
         "256 0x0x0 3  rotate req | Scratch=5 | ConsumableCpus=1"},
        {"a partition", false, "", QW_MODIFY_VX_PARTITION, 0, "P2", "0 0x0x0 0 P2 rotate  | Scratch=5 | ConsumableCpus=1"},
        {"no rotation", false, "", QW_MODIFY_VX_ROTATE, 0, "", "256 0x0x0 1  fixed req | Scratch=5 | ConsumableCpus=1"},
        {"requirements", false, "", QW_MODIFY_VX_REQUIREMENTS, 0, "other",
         "256 0x0x0 1  rotate other | Scratch=5 | ConsumableCpus=1"},
        {"task resources, the first of a name", false, "", QW_MODIFY_RESOURCES, 0,
         "ConsumableCpus(2) ConsumableMemory(1 kb) ConsumableCpus(9)",
         "256 0x0x0 1  rotate req | Scratch=5 | ConsumableCpus=2 ConsumableMemory=1024"},
        {"task resources past a parallel step's master task", true, "", QW_MODIFY_RESOURCES, 0, "ConsumableCpus(4)",
         "256 0x0x0 1  rotate req | Scratch=5 | ConsumableCpus=1 | ConsumableCpus=4"},
        {"node resources", false, "", QW_MODIFY_NODE_RESOURCES, 0, "Tape(2)",
         "256 0x0x0 1  rotate req | Tape=2 | ConsumableCpus=1"},
        {"node resources emptied", false, "", QW_MODIFY_NODE_RESOURCES, 0, "",
         "256 0x0x0 1  rotate req |  | ConsumableCpus=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Step* s = new Step;
        // Paired with rel_ref at the end of the pass; the test never deletes the step itself.
        s->get_ref(nullptr);
        if (c.parallel) s->mode = 1;
        StepVars* v = s->stepVars();
        // These starting values are not zero or empty, so that a change that clears one can be
        // seen: naming P2 resets size, connection and requirements.
        v->vxSize = 256;
        v->vxConnection = 1;
        v->flags |= StepVars::vx_rotate;
        v->vxRequirements = string("req");
        v->vxPartition = string(c.partition);
        Node* n = new Node;
        n->addResourceReq(string("Scratch"), 5);
        for (int i = 0; i < (c.parallel ? 2 : 1); ++i) {
            Task* t = new Task;
            // Both tasks start with ConsumableCpus=1; after a change to 4 the master must still
            // show 1.
            if (c.parallel && i == 0) t->taskType = Task::TASK_MASTER;
            t->addResourceReq(string("ConsumableCpus"), 1);
            ContextList<Task>::cursor_t tc = nullptr;
            n->tasks.insert_last(t, tc);
        }
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes.insert_last(n, nc);
        StepChange change;
        change.kind = c.kind;
        change.number = c.number;
        change.text = c.text;
        apply_step_change(s, change);
        // A mismatch does not end the test, so the reference is still released and the remaining
        // cases run.
        EXPECT_EQ(held(s), c.after);
        s->rel_ref(nullptr);
    }
}
