// The node daemon's own decisions about its outbound transactions: what
// each sends, and whether a failed one is tried again (reInit) and what
// giving it up does to its step.

#include <gtest/gtest.h>
#include <signal.h>

#include "core/Startd.h"
#include "steps/StartdOutbound.h"
#include "steps/StartdStep.h"
#include "steps/StarterTable.h"
#include "model/Step.h"
#include "stream/NetStream.h"

namespace {

using Rc = OutboundTransAction::_reinit_rc;

// A job of one step, held by the test.
struct HeldJob {
    explicit HeldJob(const char* id) {
        job = new Job();
        job->get_ref(nullptr);
        step = new StartdStep();
        step->setId(string(id));
        job->addStep(step);
    }
    ~HeldJob() { job->rel_ref(nullptr); }
    Job* job;
    StartdStep* step;
};

// reInit answers, failure after failure, until the first give-up (at most
// limit calls).
std::vector<Rc> answers(OutboundTransAction& t, int limit = 6) {
    std::vector<Rc> out;
    for (int i = 0; i < limit; ++i) {
        out.push_back(t.reInit(i + 1));
        if (out.back() == OutboundTransAction::REINIT_GIVE_UP) break;
    }
    return out;
}

TEST(OutboundRules, RetryCounts) {
    const Rc R = OutboundTransAction::REINIT_RETRY, G = OutboundTransAction::REINIT_GIVE_UP;
    HeldJob held("node.1.0");
    struct Case {
        const char* what;
        OutboundTransAction* t;
        std::vector<Rc> expected;
    } cases[] = {
        {"preempt", new PreemptOutboundTransaction(), {R, R, R, G}},
        {"unpreempt", new UnpreemptOutboundTransaction(), {R, R, R, G}},
        {"shutdown notice", new StartdShutdownOutboundTransaction(nullptr), {G}},
        {"start-executable order", new InitiateExecOutboundTransaction(held.step), {G}},
        {"complete order", new CompleteJobOutboundTransaction(held.step), {G}},
    };
    for (Case& c : cases) {
        c.t->get_ref(nullptr);
        EXPECT_EQ(answers(*c.t), c.expected) << c.what;
        c.t->rel_ref(nullptr);
    }
}

// Each of these requests is the header alone: the peer reads an empty
// record, and the transaction's status says the send went through.
TEST(OutboundRules, HeaderOnlyRequests) {
    HeldJob held("node.1.0");
    OutboundTransAction* ts[] = {new PreemptOutboundTransaction(), new UnpreemptOutboundTransaction(),
                                 new InitiateExecOutboundTransaction(held.step),
                                 new CompleteJobOutboundTransaction(held.step)};
    QwStream* ends[2];
    ASSERT_EQ(QwStream::stream_pair(ends), 0);
    for (OutboundTransAction* t : ts) {
        t->get_ref(nullptr);
        EXPECT_NE(t->executeCommand(ends[0]), 0) << t->command();
        ends[1]->decode();
        int word = 0;
        EXPECT_FALSE(ends[1]->route(word)) << t->command() << ": nothing but the end of the record";
        EXPECT_TRUE(ends[1]->skiprecord());
        t->rel_ref(nullptr);
    }
    delete ends[0];
    delete ends[1];
}

TEST(OutboundRules, ShutdownNoticeReleasesTheShutdownOnceWhenItFails) {
    ShutdownSync* sync = new ShutdownSync();
    auto* t = new StartdShutdownOutboundTransaction(sync);
    t->get_ref(nullptr);
    EXPECT_EQ(sync->wait(0), 0) << "held until the notice is sent or given up";
    EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(sync->wait(0), 1);
    t->cancel();  // the queue dropping it afterwards changes nothing
    t->rel_ref(nullptr);
    delete sync;
}

// A step order that cannot be passed to the starter: the start-executable
// order vacates the step, the complete order terminates it.  The
// transactions hold the step's job while they live.
TEST(OutboundRules, GivingUpActsOnTheStep) {
    Startd node(1);
    HeldJob held("node.1.0");
    ASSERT_EQ(node.starters().insertStep(held.step), 1);
    const int refs = held.job->display_ref();

    auto* exec = new InitiateExecOutboundTransaction(held.step);
    exec->get_ref(nullptr);
    EXPECT_EQ(held.job->display_ref(), refs + 1);
    exec->reInit(1);
    EXPECT_EQ(held.step->last_vacate_signal, SIGTSTP);
    exec->rel_ref(nullptr);
    EXPECT_EQ(held.job->display_ref(), refs);

    auto* complete = new CompleteJobOutboundTransaction(held.step);
    complete->get_ref(nullptr);
    complete->reInit(1);
    EXPECT_EQ(held.step->last_kill, 0);
    complete->rel_ref(nullptr);
    EXPECT_EQ(held.job->display_ref(), refs);

    // A step the table does not hold is only logged.
    HeldJob gone("node.9.0");
    auto* lost = new CompleteJobOutboundTransaction(gone.step);
    lost->get_ref(nullptr);
    lost->reInit(1);
    EXPECT_EQ(gone.step->last_kill, -1);
    lost->rel_ref(nullptr);
}

}  // namespace
