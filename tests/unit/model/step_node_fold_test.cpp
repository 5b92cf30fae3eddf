// A step's node list folded to one plain node: it sends what the made list
// sends, makes the node and task its readers ask for, and refuses to fold
// what it could not make again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/Machine.h"
#include "step_test_util.h"
#include "../../support/PeerScope.h"

using namespace steptest;

namespace {

// What the job command file gives a step of one node.
struct Shape {
    const char* name;
    int32_t min_instances;
    int32_t max_instances;
    int32_t task_instances;
    const char* executable;
};

const Shape kShapes[] = {
    {"one machine, one task, a program", 1, 1, 1, "/bin/true"},
    {"a range of machines, no program of its own", 2, 5, 3, ""},
    {"a long program name", 4, 4, 16, "/opt/site/applications/bin/long-running-simulation"},
    {"counts a peer may send", 0, -1, 0, "x"},
};

Job* job_of(const Shape& s, const char* id) {
    Job* job = new Job;
    job->get_ref(nullptr);
    job->name(string(id));
    Step* step = new Step;
    step->setId(string((std::string(id) + ".0").c_str()));
    Node* node = new Node;
    node->min_instances = s.min_instances;
    node->max_instances = s.max_instances;
    Task* task = new Task;
    task->instances = s.task_instances;
    task->executable = string(s.executable);
    ContextList<Task>::cursor_t tc = nullptr;
    node->tasks.insert_last(task, tc);
    ContextList<Node>::cursor_t nc = nullptr;
    step->nodes.insert_last(node, nc);
    job->addStep(step);
    return job;
}

Step* step_of(Job* job) {
    UiLink<JobStep>* first = job->steps().list().get_head();
    return first ? dynamic_cast<Step*>(first->elem) : nullptr;
}

Bytes nodes_tagged(StepNodeList& list, int mode) {
    MemStream out;
    out.stream.set_list_update_mode(mode);
    EXPECT_EQ(list.route(out.stream), 1);
    return out.memory.bytes();
}

Bytes nodes_fast(StepNodeList& list, int mode) {
    MemStream out;
    out.stream.set_list_update_mode(mode);
    EXPECT_EQ(list.routeFastPath(out.stream), 1);
    return out.memory.bytes();
}

// The node and task fields a reader sees.
std::string made_text(StepNodeList& list) {
    std::string out = std::to_string(list.count());
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* n = list.list().next(nc)) {
        out += "|node " + std::to_string(n->index) + " " + std::to_string(n->minInstances()) + "-" +
               std::to_string(n->maxInstances()) + " '" + n->name.chars() + "' '" + n->requirements.chars() + "' '" +
               n->preferences.chars() + "' reqs " + (n->resourceReqsMade() ? "made" : "none");
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.list().next(tc))
            out += "|task " + std::to_string(t->index) + " " + std::to_string(t->taskType) + " x" +
                   std::to_string(t->instances) + " '" + t->executable.chars() + "' '" + t->execArgs.chars() +
                   "' '" + t->name.chars() + "' reqs " + (t->resourceReqs.made_if() ? "made" : "none");
    }
    return out;
}

}  // namespace

// Folded, a step sends the bytes of the same step unfolded: the whole job
// (tagged), the node list alone in each update mode and on the fast path,
// and to a peer that takes no auxiliary value; made again, its node and
// task are the ones it held, and it still sends the same bytes.
TEST(StepNodeFold, FoldedSendsWhatTheMadeListSendsAndMakesTheSameNode) {
    Machine* old_peer = Machine::get_machine("fold-old-peer.example.org");
    old_peer->setLastKnownVersion(99);
    // The list's own flags as a new list has them, and as a peer may have
    // left them.
    const std::pair<int32_t, int32_t> flags[] = {{1, 1}, {7, 2}};
    for (const Shape& s : kShapes) {
        for (const auto& [auxiliary, ownership] : flags) {
            SCOPED_TRACE(std::string(s.name) + ", auxiliary " + std::to_string(auxiliary));
            Job* plain = job_of(s, "p.1");
            Job* folded = job_of(s, "p.1");
            StepNodeList& made = step_of(plain)->nodes;
            StepNodeList& kept = step_of(folded)->nodes;
            for (StepNodeList* list : {&made, &kept}) {
                list->set_auxiliary(auxiliary);
                list->set_ownership(ownership);
            }
            const std::string text = made_text(made);
            ASSERT_TRUE(kept.fold());
            EXPECT_TRUE(kept.folded());
            EXPECT_EQ(kept.count(), 1);
            ASSERT_TRUE(kept.plain());
            EXPECT_EQ(kept.plain()->min_instances, s.min_instances);
            EXPECT_EQ(kept.plain()->max_instances, s.max_instances);
            EXPECT_EQ(kept.plain()->task_instances, s.task_instances);

            EXPECT_EQ(encode(*folded), encode(*plain));
            for (int mode : {0, 1, 2}) {
                SCOPED_TRACE(mode);
                EXPECT_EQ(nodes_tagged(kept, mode), nodes_tagged(made, mode));
                EXPECT_EQ(nodes_fast(kept, mode), nodes_fast(made, mode));
            }
            {
                qwtest::PeerScope peer(old_peer);
                EXPECT_EQ(encode(*folded), encode(*plain));
                EXPECT_EQ(nodes_fast(kept, 0), nodes_fast(made, 0));
            }
            EXPECT_TRUE(kept.folded()) << "sending made the node";

            EXPECT_EQ(made_text(kept), text);
            EXPECT_FALSE(kept.folded());
            EXPECT_FALSE(kept.plain());
            EXPECT_EQ(encode(*folded), encode(*plain));
            plain->rel_ref(nullptr);
            folded->rel_ref(nullptr);
        }
    }
}

// A list that holds anything a folded one would not make again stays as it
// is: each of these is one change away from a plain node.
TEST(StepNodeFold, RefusesWhatItCouldNotMakeAgain) {
    struct Row {
        const char* name;
        std::function<void(Step&, Node&, Task&)> change;
    };
    const Row rows[] = {
        {"node name", [](Step&, Node& n, Task&) { n.name = string("n0"); }},
        {"node index", [](Step&, Node& n, Task&) { n.index = 1; }},
        {"node requirements", [](Step&, Node& n, Task&) { n.requirements = string("(Memory > 64)"); }},
        {"node preferences", [](Step&, Node& n, Task&) { n.preferences = string("Memory"); }},
        {"node resources", [](Step&, Node& n, Task&) { n.addResourceReq(string("Scratch"), 5); }},
        {"node resources made, empty", [](Step&, Node& n, Task&) { n.resourceReqs(); }},
        {"a machine", [](Step&, Node& n, Task&) {
             n.addMachine(dynamic_cast<QwMachine*>(Machine::get_machine("fold-m1.example.org")));
         }},
        {"task list flags", [](Step&, Node& n, Task&) { n.tasks.set_ownership(0); }},
        {"task list auxiliary", [](Step&, Node& n, Task&) { n.tasks.set_auxiliary(7); }},
        {"two tasks", [](Step&, Node& n, Task&) {
             ContextList<Task>::cursor_t tc = nullptr;
             n.tasks.insert_last(new Task, tc);
         }},
        {"no task", [](Step&, Node& n, Task&) { n.tasks.clearList(); }},
        {"master task", [](Step&, Node&, Task& t) { t.taskType = Task::TASK_MASTER; }},
        {"task index", [](Step&, Node&, Task& t) { t.index = 2; }},
        {"task name", [](Step&, Node&, Task& t) { t.name = string("t0"); }},
        {"task arguments", [](Step&, Node&, Task& t) { t.execArgs = string("-v"); }},
        {"task resources", [](Step&, Node&, Task& t) { t.addResourceReq(string("ConsumableCpus"), 1); }},
        {"two nodes", [](Step& s, Node&, Task&) {
             ContextList<Node>::cursor_t nc = nullptr;
             s.nodes.insert_last(new Node, nc);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Job* job = job_of(kShapes[0], "r.1");
        Step& step = *step_of(job);
        Node& node = *step.nodes.list().get_head()->elem;
        Task& task = *node.tasks.list().get_head()->elem;
        r.change(step, node, task);
        const Bytes before = encode(*job);
        const std::string text = made_text(step.nodes);
        EXPECT_FALSE(step.nodes.fold());
        EXPECT_FALSE(step.nodes.folded());
        EXPECT_EQ(encode(*job), before);
        EXPECT_EQ(made_text(step.nodes), text);
        job->rel_ref(nullptr);
    }
    Job* empty = new Job;
    empty->get_ref(nullptr);
    Step* step = new Step;
    empty->addStep(step);
    EXPECT_FALSE(step->nodes.fold());
    EXPECT_EQ(step->nodes.count(), 0);
    empty->rel_ref(nullptr);
}

// Received into a folded list, an update lands on the made node (update
// mode 1 matches it by name) and a replacing list (mode 0) replaces it, as
// into the list never folded.
TEST(StepNodeFold, DecodingIntoAFoldedListMakesItFirst) {
    Shape changed = kShapes[1];
    changed.max_instances = 9;
    Job* source = job_of(changed, "d.1");
    for (int mode : {0, 1}) {
        for (bool fast : {false, true}) {
            SCOPED_TRACE(std::to_string(mode) + (fast ? " fast path" : " tagged"));
            StepNodeList& from = step_of(source)->nodes;
            const Bytes bytes = fast ? nodes_fast(from, mode) : nodes_tagged(from, mode);
            Job* plain = job_of(kShapes[1], "d.1");
            Job* folded = job_of(kShapes[1], "d.1");
            StepNodeList& made = step_of(plain)->nodes;
            StepNodeList& kept = step_of(folded)->nodes;
            ASSERT_TRUE(kept.fold());
            for (StepNodeList* into : {&made, &kept}) {
                MemStream in(bytes);
                EXPECT_EQ(fast ? into->routeFastPath(in.stream) : into->route(in.stream), 1);
            }
            EXPECT_FALSE(kept.folded());
            EXPECT_EQ(made_text(kept), made_text(made));
            EXPECT_EQ(encode(*folded), encode(*plain));
            plain->rel_ref(nullptr);
            folded->rel_ref(nullptr);
        }
    }
    source->rel_ref(nullptr);
}

// Readers under a shared hold of the step may meet a folded list at once:
// some send it while others make and read its node; every one sees the same
// node and sends the same bytes, and exactly one node is made.
TEST(StepNodeFold, ReadersAtOnceMakeOneNode) {
    for (int round = 0; round < 20; ++round) {
        Job* plain = job_of(kShapes[2], "t.1");
        Job* folded = job_of(kShapes[2], "t.1");
        const Bytes expected = encode(*plain);
        const std::string text = made_text(step_of(plain)->nodes);
        Step* step = step_of(folded);
        ASSERT_TRUE(step->nodes.fold());
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<Bytes> sent(kThreads);
        std::vector<std::string> read(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kThreads) {
                }
                step->contextReadLock();
                if (i % 2 == 0) sent[i] = encode(*step);
                else read[i] = made_text(step->nodes);
                step->contextUnLock();
            });
        for (std::thread& t : threads) t.join();
        const Bytes step_bytes = encode(*step_of(plain));
        for (int i = 0; i < kThreads; ++i) {
            if (i % 2 == 0) EXPECT_EQ(sent[i], step_bytes) << "thread " << i;
            else EXPECT_EQ(read[i], text) << "thread " << i;
        }
        EXPECT_EQ(made_text(step->nodes), text);
        EXPECT_EQ(encode(*folded), expected);
        plain->rel_ref(nullptr);
        folded->rel_ref(nullptr);
    }
}
