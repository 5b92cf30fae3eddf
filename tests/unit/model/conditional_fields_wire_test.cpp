// Fields a record sends only when it has them: a step's dispatch count, a
// job's interface flag and port, the steps using a run class's starters, a
// node's own resource requirements.
// Records without them keep their old bytes; with them every value comes
// back, and every truncated copy is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model/Node.h"
#include "model/Runpolicy.h"
#include "step_test_util.h"

using namespace steptest;

namespace {

struct Case {
    const char* what;
    std::function<Element*()> plain;                  // a record without the field
    std::function<void(Element&)> set;                // gives it the field
    std::function<std::string(Element&)> value;       // the field, as text
};

std::string users_text(QwRunclass& c) {
    std::string out;
    for (int i = 0; i < c.starter_users.size(); ++i) out += std::string(c.starter_users[i].chars()) + " ";
    return out;
}

TEST(ConditionalFieldsWire, SentOnlyWhenSetAndBackWhole) {
    const Case cases[] = {
        {"step dispatch count",
         [] {
             Step* s = new Step;
             fill_step(*s);
             return static_cast<Element*>(s);
         },
         [](Element& e) { dynamic_cast<Step&>(e).extras().dispatchCount = 3; },
         [](Element& e) { return std::to_string(dynamic_cast<Step&>(e).extrasView().dispatchCount); }},
        {"job interface flag and port",
         [] {
             Job* j = new Job;
             fill_job(*j, 1);
             return static_cast<Element*>(j);
         },
         [](Element& e) {
             Job& j = dynamic_cast<Job&>(e);
             j.apiFlag = 1;
             j.apiPort = 40123;
         },
         [](Element& e) {
             Job& j = dynamic_cast<Job&>(e);
             return std::to_string(j.apiFlag) + "/" + std::to_string(j.apiPort);
         }},
        {"run class users", [] { return static_cast<Element*>(new QwRunclass("small", 4)); },
         [](Element& e) {
             QwRunclass& c = dynamic_cast<QwRunclass&>(e);
             c.starter_users.insert(string("hostA.12.0"));
             c.starter_users.insert(string("hostB.3.1"));
             c.starter_inuse = 2;
         },
         [](Element& e) { return users_text(dynamic_cast<QwRunclass&>(e)); }},
        {"node resources",
         [] {
             Node* n = new Node;
             n->name = string("n0");
             return static_cast<Element*>(n);
         },
         [](Element& e) {
             Node& n = dynamic_cast<Node&>(e);
             n.addResourceReq(string("Scratch"), 10737418240LL);
             n.addResourceReq(string("Tape"), 1);
         },
         [](Element& e) {
             Node& n = dynamic_cast<Node&>(e);
             std::string out;
             for (UiLink<QwResourceReq>* q = n.resourceReqs().list().get_head(); q; q = q->next)
                 out += std::string(q->elem->name.chars()) + "=" + std::to_string(q->elem->value) + " ";
             return out;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Element* plain = c.plain();
        const Bytes before = encode(*plain);
        Element* with = c.plain();
        c.set(*with);
        const Bytes bytes = encode(*with);
        ASSERT_GT(bytes.size(), before.size());
        EXPECT_EQ(encode(*plain), before);
        Element* back = decode(bytes);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(c.value(*back), c.value(*with));
        EXPECT_EQ(encode(*back), bytes);
        Element::discard(back);
        Element* old = decode(before);
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(c.value(*old), c.value(*plain)) << "a record without the field reads as before";
        Element::discard(old);
        for (std::size_t cut = 0; cut < bytes.size(); cut += 4) {
            Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            Element* d = decode(part);
            EXPECT_EQ(d, nullptr) << "decoded from the first " << cut << " of " << bytes.size() << " bytes";
            if (d) Element::discard(d);
        }
        Element::discard(plain);
        Element::discard(with);
    }
}

// A run class decoded in place, as a machine's update is: an update
// without users means none use its starters any more.
TEST(ConditionalFieldsWire, ARunClassDecodedAgainWithoutUsersHasNone) {
    QwRunclass busy("small", 2);
    busy.starter_users.insert(string("hostA.1.0"));
    QwRunclass idle("small", 2);
    QwRunclass target;
    for (QwRunclass* from : {&busy, &idle}) {
        MemStream in(encode(*from));
        Element* e = &target;
        ASSERT_EQ(Element::route_decode(in.stream, e), 1);
        EXPECT_EQ(users_text(target), users_text(*from));
    }
}

}  // namespace
