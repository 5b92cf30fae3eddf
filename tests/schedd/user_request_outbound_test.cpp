// The request a scheduling daemon sends to its central manager in a user's
// name, run over a local stream pair whose far end plays the central
// manager: its record and credential, the answers it reads, and that a
// request whose record went out is never sent again when its answer is lost
// (a priority change or a modify would count twice).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "RemoteCommands.h"
#include "model/PrioParms.h"
#include "model/RequestParms.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"

namespace {

struct Pair {
    Pair() {
        QwStream* ends[2] = {nullptr, nullptr};
        EXPECT_EQ(QwStream::stream_pair(ends), 0);
        daemon = ends[0];
        cm = ends[1];
        daemon->set_timeout(5);
        cm->set_timeout(5);
    }
    ~Pair() {
        delete daemon;
        delete cm;
    }
    QwStream* daemon = nullptr;
    QwStream* cm = nullptr;
};

// Runs t as its queue does: the code, then the transaction.
int run(OutboundTransAction& t, Pair& p) {
    p.daemon->encode();
    int code = t.command();
    EXPECT_TRUE(p.daemon->route(code));
    const int status = t.executeCommand(p.daemon);
    Thread::loseControl();
    return status;
}

// What the far end read: the code, the record's kind and the credential.
void expect_request(Pair& p, int code, Element* into, const std::string& credential) {
    p.cm->decode();
    int got = 0;
    ASSERT_TRUE(p.cm->route(got));
    EXPECT_EQ(got, code);
    ASSERT_TRUE(Element::route_decode(*p.cm, into));
    string cred;
    ASSERT_TRUE(p.cm->route(cred));
    EXPECT_STREQ(cred.chars(), credential.c_str());
    p.cm->skiprecord();
}

}  // namespace

TEST(UserRequestOutbound, CarriesTheRecordAndCredentialAndReadsTheAnswer) {
    struct Case {
        int code;
        int answer;
        bool reasons;  // a refused modify: its reason lists follow
    } cases[] = {{40, 0, false}, {38, -1, false}, {35, -12, true}, {35, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Pair p;
        Context* parms = c.code == 35 ? static_cast<Context*>(new QwModifyParms(0))
                         : c.code == 38 ? static_cast<Context*>(new QwPrioParms(0))
                                        : static_cast<Context*>(new QwHoldParms(0));
        parms->get_ref("test");
        // The central manager's answer waits before the request runs.
        p.cm->encode();
        int answer = c.answer;
        ASSERT_TRUE(p.cm->route(answer));
        ASSERT_TRUE(p.cm->endofrecord(1));
        if (c.reasons) {
            Vector<int> acks(0, 5);
            Vector<string> ids(0, 5), texts(0, 5);
            acks.insert(-12);
            ids.insert(string("h.1.0"));
            texts.insert(string("not idle"));
            ArrayElement a(QW_INTEGER, &acks, 0), b(QW_STRING, &ids, 0), t(QW_STRING, &texts, 0);
            ASSERT_TRUE(a.route(*p.cm) && b.route(*p.cm) && t.route(*p.cm));
            ASSERT_TRUE(p.cm->endofrecord(1));
        }
        auto outcome = std::make_shared<UserRequestOutcome>();
        auto* t = new UserRequestOutbound(c.code, parms, "abcd", outcome);
        t->get_ref(nullptr);
        EXPECT_EQ(run(*t, p), 1);
        Context* back = c.code == 35 ? static_cast<Context*>(new QwModifyParms(0))
                        : c.code == 38 ? static_cast<Context*>(new QwPrioParms(0))
                                       : static_cast<Context*>(new QwHoldParms(0));
        back->get_ref("test");
        expect_request(p, c.code, back, "abcd");
        back->rel_ref("test");
        const RemoteAnswer a = outcome->wait(std::chrono::seconds(5));
        EXPECT_EQ(a.relayed, 1);
        EXPECT_EQ(a.answer, c.answer);
        ASSERT_EQ(a.acks.size(), c.reasons ? 1 : 0);
        if (c.reasons) {
            EXPECT_EQ(a.acks[0], -12);
            EXPECT_STREQ(a.ids[0].chars(), "h.1.0");
            EXPECT_STREQ(a.texts[0].chars(), "not idle");
        }
        t->rel_ref(nullptr);
        parms->rel_ref("test");
    }
}

TEST(UserRequestOutbound, ARequestThatWentOutIsNotSentAgainWhenItsAnswerIsLost) {
    Pair p;
    auto* parms = new QwPrioParms(0);
    parms->get_ref("test");
    auto outcome = std::make_shared<UserRequestOutcome>();
    auto* t = new UserRequestOutbound(38, parms, "abcd", outcome);
    t->get_ref(nullptr);
    // The central manager takes the record and goes away before answering.
    ASSERT_EQ(::shutdown(p.cm->get_fd(), SHUT_WR), 0);
    EXPECT_EQ(run(*t, p), 0);
    EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    const RemoteAnswer a = outcome->wait(std::chrono::seconds(5));
    EXPECT_EQ(a.relayed, 0);
    EXPECT_NE(a.reason.find("may have been carried out"), std::string::npos) << a.reason;
    t->rel_ref(nullptr);
    parms->rel_ref("test");
}
