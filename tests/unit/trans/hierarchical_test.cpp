// The node tree's message: the shape of the tree its destination list
// makes, its wire form both ways for each kind of data, every cut of a
// truncated message and hostile counts refused, and a child that cannot be
// reached given up with its whole subtree.
#include <gtest/gtest.h>

#include <memory>

#include "daemon/NetConnection.h"
#include "model/Step.h"
#include "stream/NetStream.h"
#include "trans/Hierarchical.h"

namespace {

std::vector<string> names(std::initializer_list<const char*> list) {
    std::vector<string> out;
    for (const char* n : list) out.push_back(string(n));
    return out;
}

// Writes the message as one record into memory. The record is ended before the bytes are read so
// that none of it is still buffered, and they are returned by value because the stream is local to
// the call.
std::vector<uint8_t> encode(HierarchicalCommunique& c) {
    QwStream out(new MemoryFileDesc());
    out.encode();
    EXPECT_TRUE(c.route(out));
    EXPECT_TRUE(out.endofrecord(1));
    return static_cast<const MemoryFileDesc*>(out.file_desc())->written();
}

int decode(const std::vector<uint8_t>& bytes, HierarchicalCommunique& c) {
    QwStream in(new MemoryFileDesc(bytes.data(), bytes.size()));
    in.decode();
    return c.route(in);
}

// Builds a message that the caller owns; cmd is handed to it and reached through data()
// afterwards. The first name in dest is the node holding the message, the rest are the machines
// below it.
HierarchicalCommunique* job_command(std::initializer_list<const char*> dest, int fanout) {
    auto* cmd = new HierJobCmd;
    cmd->stepId = "n1.4.0";
    cmd->command = 55;
    cmd->dispatchTime = 1234;
    auto* c = new HierarchicalCommunique(2, 4, cmd);
    c->originator = "schedd.example";
    c->sender = "schedd.example";
    c->level = 0;
    c->fanout = fanout;
    c->destinations = names(dest);
    return c;
}

}  // namespace

// Position 0 is the node itself and, with fan-out k, child i heads the subtree made of positions
// i, i + k, i + 2k and so on. For seven names and fan-out 2, child 1 gets positions 1, 3, 5 (b, d,
// f) and child 2 gets 2, 4, 6 (c, e, g). Two names give one child, and one name gives none.
TEST(HierarchicalCommunique, TheDestinationListIsAnImplicitTree) {
    const struct {
        int fanout;
        std::vector<string> dest;
        std::vector<std::vector<string>> subtrees;
    } cases[] = {
        // Seven machines, fan-out 2: 0 -> 1, 2; 1 -> 3, 5; 2 -> 4, 6.
        {2, names({"a", "b", "c", "d", "e", "f", "g"}), {names({"b", "d", "f"}), names({"c", "e", "g"})}},
        {3, names({"a", "b", "c", "d"}), {names({"b"}), names({"c"}), names({"d"})}},
        {2, names({"a", "b"}), {names({"b"})}},
        {2, names({"a"}), {}},
        {1, names({"a", "b", "c"}), {names({"b", "c"})}},
    };
    for (const auto& k : cases) {
        HierarchicalCommunique c;
        c.fanout = k.fanout;
        c.destinations = k.dest;
        ASSERT_EQ(c.children(), static_cast<int32_t>(k.subtrees.size())) << k.dest.size();
        for (int32_t i = 1; i <= c.children(); ++i) EXPECT_EQ(c.subtree(i), k.subtrees[i - 1]) << i;
        // Children are numbered from 1, and the numbers just outside 1 to children() give an empty
        // list.
        EXPECT_TRUE(c.subtree(0).empty());
        EXPECT_TRUE(c.subtree(c.children() + 1).empty());
    }
    // A subtree is itself such a list: "b"'s children in "b d f" are d, f.
    HierarchicalCommunique sub;
    sub.fanout = 2;
    sub.destinations = names({"b", "d", "f"});
    EXPECT_EQ(sub.subtree(1), names({"d"}));
    EXPECT_EQ(sub.subtree(2), names({"f"}));
}

TEST(HierarchicalCommunique, EachKindTravelsBothWays) {
    std::unique_ptr<HierarchicalCommunique> cmd(job_command({"n1", "n2", "n3"}, 2));
    HierarchicalCommunique back;
    ASSERT_TRUE(decode(encode(*cmd), back));
    EXPECT_EQ(back.originKind, 2);
    EXPECT_EQ(back.destinationKind, 4);
    EXPECT_EQ(back.originator, string("schedd.example"));
    EXPECT_EQ(back.fanout, 2);
    EXPECT_EQ(back.destinations, names({"n1", "n2", "n3"}));
    // The cast shows that the decoder made the class that the kind on the wire calls for.
    auto* got = dynamic_cast<HierJobCmd*>(back.data());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->stepId, string("n1.4.0"));
    EXPECT_EQ(got->command, 55);
    EXPECT_EQ(got->dispatchTime, 1234);

    auto* port = new HierMasterPort;
    port->stepId = "n1.5.0";
    port->port = 9617;
    port->host = "master.example";
    HierarchicalCommunique mp(2, 4, port);
    // fanout keeps its default here, which must lie in the accepted range, since decoding refuses
    // a fan-out of 0.
    mp.destinations = names({"n1"});
    HierarchicalCommunique mp_back;
    ASSERT_TRUE(decode(encode(mp), mp_back));
    auto* p = dynamic_cast<HierMasterPort*>(mp_back.data());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->port, 9617);
    EXPECT_EQ(p->host, string("master.example"));

    auto* order = new JobStartOrder;
    Job* job = new Job;
    // This reference keeps the job alive while it is filled and handed to the order; once rel_ref
    // gives it up, the order's hold is what keeps the job for encoding.
    job->get_ref(nullptr);
    job->name(string("n1.6"));
    Step* step = new Step;
    step->setId(string("n1.6.0"));
    job->addStep(step);
    order->setJob(job);
    job->rel_ref(nullptr);
    HierarchicalCommunique so(2, 4, order);
    so.destinations = names({"n1", "n2"});
    HierarchicalCommunique so_back;
    ASSERT_TRUE(decode(encode(so), so_back));
    auto* o = dynamic_cast<JobStartOrder*>(so_back.data());
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->job(), nullptr);
    EXPECT_EQ(o->job()->name(), string("n1.6"));
}

TEST(HierarchicalCommunique, TruncatedOrHostileInputIsRefused) {
    std::unique_ptr<HierarchicalCommunique> cmd(job_command({"n1", "n2", "n3"}, 2));
    const std::vector<uint8_t> whole = encode(*cmd);
    // Every cut of the record (its 4-byte record mark kept honest by the
    // stream) fails, leaving no data behind.
    for (std::size_t n = 0; n + 1 < whole.size(); ++n) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        HierarchicalCommunique c;
        EXPECT_FALSE(decode(cut, c)) << n;
        EXPECT_EQ(c.data(), nullptr) << n;
    }
    struct Case {
        const char* what;
        int fanout;
        int level;
        // The count announced in the message; no more than two names are actually written, so the
        // row with 16385 stays a short message.
        int count;
        int kind;
    };
    // Each row differs in a single field from fan-out 2, level 0, one destination and kind 150, so
    // the refusal can be put down to that field.
    const Case cases[] = {
        {"fan-out 0", 0, 0, 1, 150},   {"fan-out too large", 65, 0, 1, 150},
        {"negative level", 2, -1, 1, 150}, {"no destination", 2, 0, 0, 150},
        {"too many destinations", 2, 0, 16385, 150}, {"unknown kind", 2, 0, 1, 777},
    };
    for (const Case& k : cases) {
        QwStream out(new MemoryFileDesc());
        out.encode();
        int32_t origin = 2, dest = 4, fanout = k.fanout, level = k.level, count = k.count, kind = k.kind;
        string host("h"), step("s.1.0");
        int32_t command = 55, when = 0;
        // The fields go out one by one in message order, without HierarchicalCommunique::route on
        // the sending side, so the bad values reach the decoder as they are.
        ASSERT_TRUE(out.route(origin) && out.route(dest) && out.route(host) && out.route(host) && out.route(level) &&
                    out.route(fanout) && out.route(count));
        for (int i = 0; i < k.count && i < 2; ++i) ASSERT_TRUE(out.route(host));
        ASSERT_TRUE(out.route(kind) && out.route(step) && out.route(command) && out.route(when) && out.endofrecord(1));
        HierarchicalCommunique c;
        EXPECT_FALSE(decode(static_cast<const MemoryFileDesc*>(out.file_desc())->written(), c)) << k.what;
        EXPECT_EQ(c.data(), nullptr) << k.what;
    }
}

namespace {

std::vector<std::string> sent_to;
// Takes the place of the real send: notes the host, then takes and drops a reference, which ends a
// transaction that has no other holder before the call returns.
int drop_every_copy(const string& host, OutboundTransAction* t) {
    sent_to.push_back(host.chars());
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 0;
}

}  // namespace

TEST(HierarchicalCommunique, AChildThatCannotBeReachedIsGivenUpWithItsSubtree) {
    std::unique_ptr<HierarchicalCommunique> cmd(job_command({"a", "b", "c", "d", "e"}, 2));
    // _sendFcn is static and so shared with other tests; it is put back right after the call.
    auto* held = HierarchicalCommunique::_sendFcn;
    HierarchicalCommunique::_sendFcn = &drop_every_copy;
    sent_to.clear();
    EXPECT_EQ(cmd->forward(string("a")), 0);
    HierarchicalCommunique::_sendFcn = held;
    EXPECT_EQ(sent_to, (std::vector<std::string>{"b", "c"}));
    // Only the direct children b and c were tried, but whole subtrees are given up, in child
    // order: b with d, then c with e.
    EXPECT_EQ(cmd->failed, names({"b", "d", "c", "e"}));
    // A leaf passes nothing on.
    std::unique_ptr<HierarchicalCommunique> leaf(job_command({"a"}, 2));
    // One name means no children. forward returned 0 above as well, so it is the empty failed list
    // that tells a leaf from a node whose children were all lost.
    EXPECT_EQ(leaf->forward(string("a")), 0);
    EXPECT_TRUE(leaf->failed.empty());
}
