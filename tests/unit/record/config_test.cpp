/*
 * Pins what the configuration records do by default: the bare ConfigContext refuses to be fetched,
 * inserted into or encoded, while QwConfig takes a value, frees it and returns what its do_insert
 * returned. A record's generation is compared with a process-wide count to tell whether it was
 * read again after a new configuration, and its reference count tells whether it is in use. The
 * last test checks that a container without a routing of its own fails without touching the
 * stream.
 */
#include "config/QwConfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "record/RoutableContainerBase.h"
#include "record_test_util.h"

namespace {

// A stanza class with its own do_insert.
class Stanza : public QwConfig {
public:
    int taken = 0;
    // Returns 7, which neither base class returns, so the test can tell that insert passes this
    // result through. It must not free the value, because insert does that afterwards.
    int do_insert(QW_Specification, Element* value) override {
        int v = 0;
        value->to_int(v);
        taken = v;
        return 7;
    }
};

}  // namespace

TEST(ConfigContext, Defaults) {
    ConfigContext c;
    const std::string long_name(30, 'n');
    c.init(string(long_name.c_str()));
    EXPECT_STREQ(c.getMyName().chars(), long_name.c_str());
    EXPECT_EQ(c.default_is_initialized(), 0);
    EXPECT_EQ(c.verify(), 0);
    EXPECT_EQ(c.enableRoute(), 1);
    EXPECT_EQ(c.fetch(QW_ContextListOwnership), nullptr);
    EXPECT_EQ(c.fetch("ContextListOwnership"), nullptr);
    EXPECT_EQ(c.fetch_reference(nullptr), nullptr);

    // The key is a new element that belongs to the caller.
    std::unique_ptr<Element> key(c.key());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->type(), QW_STRING);
    string text;
    EXPECT_STREQ(key->to_string(text).chars(), long_name.c_str());
    EXPECT_EQ(c.matches(key.get()), 0);

    // One value serves all three calls, since none of them takes it over, not even do_insert,
    // which returns 1.
    std::unique_ptr<Element> value(Element::allocate_int(1));
    EXPECT_EQ(c.insert(QW_ContextListOwnership, value.get()), 0) << "the value stays the caller's";
    EXPECT_EQ(c.do_insert(QW_ContextListOwnership, value.get()), 1);
    EXPECT_EQ(c.append(QW_ContextListOwnership, value.get()), 0);

    MemStream out;
    EXPECT_EQ(c.encode(out.stream), 0) << "a bare configuration record does not travel";
    EXPECT_TRUE(out.bytes().empty());
}

TEST(ConfigContextDeathTest, InitDefaultOnTheBaseIsAFailedAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            ConfigContext c;
            c.init_default();
        },
        "lib/config/QwConfig:107: virtual void ConfigContext::init_default\\(\\): Assertion `0' failed");
}

TEST(QwConfig, CurrentGenerationAndUse) {
    // Other tests in the process share this count, so it is put back at the end.
    const int32_t saved = QwConfig::global_config_count.load();
    QwConfig::global_config_count = 40;
    // On the heap because the last release deletes it.
    QwConfig* c = new QwConfig;
    EXPECT_EQ(c->config_generation(), 40);
    EXPECT_EQ(c->isCurrent(), 1);
    QwConfig::global_config_count = 41;
    EXPECT_EQ(c->isCurrent(), 0) << "read again after a new configuration";
    c->set_config_generation(41);
    EXPECT_EQ(c->isCurrent(), 1);

    EXPECT_EQ(c->inUse(), 0);
    c->get_ref(nullptr);
    EXPECT_EQ(c->inUse(), 0) << "count 1";
    c->get_ref(nullptr);
    EXPECT_EQ(c->inUse(), 1) << "count 2";
    c->rel_ref(nullptr);
    c->rel_ref(nullptr);  // deletes it
    QwConfig::global_config_count = saved;
}

TEST(QwConfig, DefaultsOfTheStanzaRecord) {
    QwConfig c;
    EXPECT_EQ(c.reInit(), 1);
    EXPECT_EQ(c.merge(&c), 1);
    EXPECT_EQ(c.isUptoDate(), 0);
    EXPECT_EQ(c.getDynamicMachine(), nullptr);
    EXPECT_EQ(c.select_substanza_list(QW_MACHINE), nullptr);
    EXPECT_EQ(c.fetch(QW_ContextListOwnership), nullptr);
    // These return nothing; it is enough that they come back, even when given null or the record
    // itself.
    c.clearSubstanzas();
    c.refresh(&c);
    c.scrubAdapters(nullptr, nullptr);
    c.saveConfigFileStatus();
    c.processMuster(nullptr, nullptr);
    // A plain stanza record takes any value and frees it.
    EXPECT_EQ(c.insert(QW_ContextListOwnership, Element::allocate_int(1)), 1);
}

TEST(QwConfig, InsertGoesToTheStanzaClassesDoInsert) {
    Stanza s;
    EXPECT_EQ(s.insert(QW_ContextListOwnership, Element::allocate_int(33)), 7);
    EXPECT_EQ(s.taken, 33);  // and the value was freed (the leak checker watches)
}

TEST(RoutableContainerBase, RoutesNothingAndFails) {
    RoutableContainerBase<std::vector<int>, int> numbers;
    numbers.push_back(3);
    MemStream out;
    EXPECT_EQ(numbers.route(out.stream), 0);
    EXPECT_TRUE(out.bytes().empty());
    // One integer, four bytes on the wire, all of which must still be there afterwards.
    MemStream in(Wire().i(1).b);
    EXPECT_EQ(numbers.route(in.stream), 0);
    EXPECT_EQ(in.remaining(), 4u) << "nothing is read";
    EXPECT_EQ(numbers.size(), 1u);
}
