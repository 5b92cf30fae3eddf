// The administration file: stanzas, "default" stanzas, class user
// substanzas, the lookups and their fall-backs, registration of names.

#include "config_test_util.h"

#include <memory>

#include "record/Element.h"

namespace {

const char* const kAdmin =
    "# classes\n"
    "default: type = class\n"
    "\tmax_jobs = 10\n"
    "\twall_clock_limit = 7200, 3600\n"
    "\tdefault: type = user {\n"
    "\t\tmax_steps_running = 3\n"
    "\t\tmax_steps_idle = 6\n"
    "\t}\n"
    "\n"
    "small: type = class\n"
    "\tpriority = 50\n"
    "\tadmin = alice bob\n"
    "\talice: type = user {\n"
    "\t\tmax_steps_running = 2\n"
    "\t}\n"
    "large: type = Class   # type names are case-blind\n"
    "\tmax_jobs = 2\n"
    "\tdefault: type = user {\n"
    "\t\tmax_steps_idle = 1\n"
    "\t}\n"
    "\n"
    "default: type = user\n"
    "\tmax_steps_running = 5\n"
    "bob: type = user\n"
    "\tpriority = 7\n"
    "\tdefault_group = physics\n"
    "physics: type = group\n"
    "\tfair_shares = 30\n"
    "\n"
    "default: type = machine\n"
    "\tmax_starters = 4\n"
    "Node1: type = machine\n"
    "\tmax_jobs_scheduled = 2\n"
    "\tmaster_node_exclusive = true\n"
    "\tclass = small(2) large\n"
    "\tfeature = gpu fast\n"
    "\tpool_list = 1 7\n"
    "\tadapter_stanzas = node1-en0\n"
    "node1-en0: type = adapter\n"
    "\tadapter_name = en0\n"
    "\tnetwork_type = ethernet\n"
    "\tinterface_address = 10.0.0.1\n"
    "fe80::1: type = adapter\n"
    "\tinterface_address = fe80::1\n"
    "\tnetwork_id = 12345678901\n"
    "big_memory: type = feature\n"
    "3: type = pool\n";

class StanzaTest : public ConfigTest {
protected:
    // A message about the file carries the word "line", so its absence shows that each keyword and
    // value in kAdmin was accepted. The tests can then put any later message down to their own
    // calls.
    void SetUp() override {
        ConfigTest::SetUp();
        const std::string admin = kAdmin;
        LogCapture log;
        ASSERT_EQ(read_admin(admin), 1) << log.text();
        EXPECT_FALSE(log.contains("line")) << "the fixture reads without a message:\n" << log.text();
    }
};

// A value is looked for in three places: the stanza itself, the default stanza of its type, then
// the built-in default. For small, priority 50 is its own and max_jobs 10 is inherited; for large,
// max_jobs 2 wins over the inherited 10, and priority, which neither stanza sets, is 0.
TEST_F(StanzaTest, StanzaTakesWhatItDoesNotSetFromItsDefaultStanza) {
    Held<ClassStanza> small(QwConfig::find_stanza("small", QW_CLASS_STANZA));
    Held<ClassStanza> large(QwConfig::find_stanza("large", QW_CLASS_STANZA));
    ASSERT_TRUE(small && large);
    EXPECT_EQ(small->priority, 50);
    EXPECT_EQ(small->max_jobs, 10) << "from the default class stanza";
    // The pair "7200, 3600" is read as the hard limit first and the soft limit second.
    EXPECT_EQ(small->wall_clock_hard, 7200);
    EXPECT_EQ(small->wall_clock_soft, 3600);
    EXPECT_EQ(join(small->admin), "alice bob");
    EXPECT_EQ(large->priority, 0) << "built-in default";
    EXPECT_EQ(large->max_jobs, 2);
    EXPECT_EQ(small->line(), 10);

    Held<UserStanza> bob(QwConfig::find_stanza("bob", QW_USER_STANZA));
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->priority, 7);
    // bob sets no step limit, so 5 comes from the default user stanza. max_steps_queued is set in
    // neither and stays at the built-in -1.
    EXPECT_EQ(bob->max_steps_running, 5);
    EXPECT_EQ(bob->max_steps_queued, -1);
    EXPECT_EQ(text_of(bob->default_group), "physics");

    Held<MachineStanza> node(QwConfig::find_stanza("node1", QW_MACHINE_STANZA));
    ASSERT_TRUE(node) << "machine names are compared case-blind";
    // The look-up ignores case, but the record keeps the spelling of the file.
    EXPECT_EQ(text_of(node->name()), "Node1");
    EXPECT_EQ(node->max_jobs_scheduled, 2);
    EXPECT_TRUE(node->master_node_exclusive);
    EXPECT_EQ(node->max_starters, 4);
    // Names and counts are parallel lists. "small(2) large" gives the names small and large with
    // the counts 2 and 1, a name without parentheses counting as 1.
    EXPECT_EQ(join(node->run_class_names), "small large");
    ASSERT_EQ(node->run_class_counts.size(), 2);
    EXPECT_EQ(node->run_class_counts[0], 2);
    EXPECT_EQ(node->run_class_counts[1], 1);

    // The stanza name has colons of its own, so the reader cannot end a name at the first colon of
    // the line.
    Held<AdapterStanza> v6(QwConfig::find_stanza("fe80::1", QW_ADAPTER_STANZA));
    ASSERT_TRUE(v6);
    // The value is above 4294967295, so it would be cut short in a field of 32 bits.
    EXPECT_EQ(v6->network_id, 12345678901LL);
    EXPECT_EQ(v6->port_number, -1);
}

TEST_F(StanzaTest, UserSubstanzasFallBackToTheirClassDefaultSubstanza) {
    Held<ClassStanza> small(QwConfig::find_stanza("small", QW_CLASS_STANZA));
    Held<ClassStanza> large(QwConfig::find_stanza("large", QW_CLASS_STANZA));
    ASSERT_TRUE(small && large);

    Held<ClassUserStanza> alice(small->find_substanza("alice", QW_CLASS_USER_STANZA));
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->max_steps_running, 2);
    // Inheritance works keyword by keyword: alice sets only the running limit, and the idle limit
    // 6 comes from the default substanza that small itself does not have.
    EXPECT_EQ(alice->max_steps_idle, 6) << "from the default class stanza's default substanza";
    // find_substanza answers for the exact name only; the fall-back to "default" belongs to
    // get_substanza, below.
    EXPECT_EQ(small->find_substanza("carol", QW_CLASS_USER_STANZA), nullptr);

    Held<ClassUserStanza> carol(small->get_substanza("carol", QW_CLASS_USER_STANZA));
    ASSERT_TRUE(carol);
    EXPECT_EQ(text_of(carol->name()), "default");
    EXPECT_EQ(carol->max_steps_running, 3);

    // large has its own default substanza over the default class's, and no alice.
    Held<ClassUserStanza> alice_large(large->get_substanza("alice", QW_CLASS_USER_STANZA));
    ASSERT_TRUE(alice_large);
    EXPECT_EQ(text_of(alice_large->name()), "default");
    // The default substanza of large sets only the idle limit. Its running limit 3 is filled in
    // from the default class, so a class's own default adds to the inherited one and does not hide
    // it.
    EXPECT_EQ(alice_large->max_steps_idle, 1);
    EXPECT_EQ(alice_large->max_steps_running, 3);

    // Other records have no substanzas.
    Held<UserStanza> bob(QwConfig::find_stanza("bob", QW_USER_STANZA));
    LogCapture log;
    // A user record can be asked for a substanza too, and answers with null and a message.
    EXPECT_EQ(bob->get_substanza("x", QW_CLASS_USER_STANZA), nullptr);
    EXPECT_TRUE(log.contains("has no substanza \"x\"")) << log.text();
}

TEST_F(StanzaTest, MissingStanzaIsReplacedByTheDefaultStanza) {
    // The two look-ups differ only in the miss: find_stanza returns null, get_stanza hands out the
    // default stanza of that type, which the caller can recognise by its name.
    EXPECT_EQ(QwConfig::find_stanza("nobody", QW_USER_STANZA), nullptr);
    Held<UserStanza> nobody(QwConfig::get_stanza("nobody", QW_USER_STANZA));
    ASSERT_TRUE(nobody);
    EXPECT_EQ(text_of(nobody->name()), "default");
    EXPECT_EQ(nobody->max_steps_running, 5);

    // No group "default" in the file: the reader's built-in one.
    Held<GroupStanza> group(QwConfig::get_stanza("chemistry", QW_GROUP_STANZA));
    ASSERT_TRUE(group);
    EXPECT_EQ(text_of(group->name()), "default");
    EXPECT_EQ(group->fair_shares, 0);
    EXPECT_EQ(group->line(), 0);
}

TEST_F(StanzaTest, WithoutAnyDefaultTheCallerGetsNullAndAMessage) {
    LogCapture log;
    // kAdmin does have feature names, but no built-in default is made for this type, so a miss
    // cannot be covered and the caller must be ready for null.
    EXPECT_EQ(QwConfig::get_stanza("nope", QW_FEATURE_STANZA), nullptr) << "features have no default";
    EXPECT_TRUE(log.contains("There is no feature stanza \"nope\" and no \"default\" feature stanza.")) << log.text();
    EXPECT_EQ(QwConfig::get_stanza("x", static_cast<QW_Type>(77)), nullptr) << "a type no one knows";

    // The reset takes the built-in defaults away as well, so even a class, which has a default
    // after any successful read, now ends in null.
    ConfigFile::reset();
    // Clearing the log makes sure that the message found below comes from the look-up after the
    // reset.
    log.clear();
    EXPECT_EQ(QwConfig::get_stanza("small", QW_CLASS_STANZA), nullptr) << "nothing read";
    EXPECT_TRUE(log.contains("no \"default\" class stanza")) << log.text();
}

TEST_F(StanzaTest, LookupsHandTheCallerAReference) {
    // The raw pointer is deliberate here: the test gives the reference back by hand to see the
    // counts, where the other tests leave that to Held.
    QwConfig* small = QwConfig::find_stanza("small", QW_CLASS_STANZA);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->display_ref(), 2) << "the set's and the caller's";
    // inUse() leaves the set's own reference out: with a count of 2 it answers 1, and with a count
    // of 1 it answers 0.
    EXPECT_EQ(small->inUse(), 1);
    // rel_ref returns the count that is left. The set still holds the record, so the pointer may
    // be used once more on the next line.
    EXPECT_EQ(small->rel_ref("test"), 1);
    EXPECT_EQ(small->inUse(), 0);
}

TEST_F(StanzaTest, MachinesRegisterTheirFeaturesAndPools) {
    // gpu and fast appear only in the feature line of Node1, while big_memory has a stanza of its
    // own. Both ways lead to a current record.
    for (const char* feature : {"gpu", "fast", "big_memory"}) {
        Held<QwConfig> f(QwConfig::find_stanza(feature, QW_FEATURE_STANZA));
        ASSERT_TRUE(f) << feature;
        EXPECT_EQ(f->isCurrent(), 1);
    }
    // Pools 1 and 7 come from the machine's pool_list and 3 from its own stanza at the end of the
    // file. The names come back sorted, not in the order of the file.
    EXPECT_EQ(StanzaSet::names(QW_POOL_STANZA), (std::vector<std::string>{"1", "3", "7"}));
}

TEST_F(StanzaTest, AddStanzaAndTheListRegistrations) {
    // No stanza in the file describes node9, so the record is made here, filled from the default
    // machine stanza and stamped with the generation in force.
    Held<MachineStanza> node9(QwConfig::add_stanza("node9", QW_MACHINE_STANZA));
    ASSERT_TRUE(node9);
    EXPECT_EQ(node9->max_starters, 4) << "a new record starts from the default stanza";
    EXPECT_EQ(node9->isCurrent(), 1);
    Held<QwConfig> again(QwConfig::add_stanza("NODE9", QW_MACHINE_STANZA));
    EXPECT_EQ(again.get(), node9.get()) << "registering a known name finds it";
    // An empty name is refused with null and makes no record.
    EXPECT_EQ(QwConfig::add_stanza("", QW_MACHINE_STANZA), nullptr);

    auto* names = new Vector<string>;
    names->insert("gpu");
    names->insert("quantum");
    // The unique_ptr owns the Element and the calls below get a bare pointer, so the list has to
    // live until the last insert_stringlist call.
    std::unique_ptr<Element> name_list(Element::allocate_array(QW_STRING, names, 1));
    auto* numbers = new Vector<int>;
    numbers->insert(7);
    numbers->insert(9);
    std::unique_ptr<Element> number_list(Element::allocate_array(QW_INTEGER, numbers, 1));

    // The result counts the entries of the list, not the new records: gpu was known already and
    // the answer is still 2.
    EXPECT_EQ(QwConfig::add_stringlist(name_list.get(), QW_FEATURE_STANZA), 2);
    EXPECT_EQ(QwConfig::add_intlist(number_list.get(), QW_POOL_STANZA), 2);
    // A list of the wrong element type and a null list both give 0, so the caller can pass on what
    // it received without checking it first.
    EXPECT_EQ(QwConfig::add_stringlist(number_list.get(), QW_FEATURE_STANZA), 0) << "not a string list";
    EXPECT_EQ(QwConfig::add_stringlist(nullptr, QW_FEATURE_STANZA), 0);
    Held<QwConfig> quantum(QwConfig::find_stanza("quantum", QW_FEATURE_STANZA));
    EXPECT_TRUE(quantum);
    // Numbers are registered under their text, so 7 meets the existing pool "7" and only "9" is
    // added.
    EXPECT_EQ(StanzaSet::names(QW_POOL_STANZA), (std::vector<std::string>{"1", "3", "7", "9"}));

    Vector<string> out;
    out.insert("old");
    // The names are appended to out, which keeps its earlier content, and the result is how many
    // were added. A null list adds nothing and leaves out as it was.
    EXPECT_EQ(QwConfig::insert_stringlist(node9.get(), name_list.get(), out), 2);
    EXPECT_EQ(join(out), "old gpu quantum");
    EXPECT_EQ(QwConfig::insert_stringlist(node9.get(), nullptr, out), 0);
    EXPECT_EQ(join(out), "old gpu quantum");
    Vector<int> pools;
    EXPECT_EQ(QwConfig::insert_intlist(node9.get(), number_list.get(), pools), 2);
    EXPECT_EQ(pools.size(), 2);
    EXPECT_EQ(pools[1], 9);

    // The two types that answer 1 are those whose records also arise from a machine's feature and
    // pool_list lines, without a stanza of their own.
    EXPECT_EQ(QwConfig::isHybrid(QW_FEATURE_STANZA), 1);
    EXPECT_EQ(QwConfig::isHybrid(QW_POOL_STANZA), 1);
    EXPECT_EQ(QwConfig::isHybrid(QW_MACHINE_STANZA), 0);
    EXPECT_EQ(QwConfig::isHybrid(QW_CLASS_STANZA), 0);
}

// Unlike StanzaTest, nothing is read in advance, since each test brings its own small
// administration file.
class AdminFileTest : public ConfigTest {};

TEST_F(AdminFileTest, UnknownStanzaKeywordIsLoggedAndRefusedValueKeepsTheDefault) {
    LogCapture log;
    ASSERT_EQ(read_admin("small: type = class\n"
                         "  max_jobs = lots\n"
                         "  colour = blue\n"
                         "  priority = 3\n"),
              1);
    const std::string file = dir.path() + "/Qwrt_admin";
    EXPECT_TRUE(log.contains(file + ", line 2: the value \"lots\" of max_jobs in class stanza \"small\" is not valid"))
        << log.text();
    EXPECT_TRUE(log.contains(file + ", line 3: unknown class stanza keyword colour is ignored.")) << log.text();
    Held<ClassStanza> small(QwConfig::find_stanza("small", QW_CLASS_STANZA));
    ASSERT_TRUE(small);
    // This text has no default class stanza, so the refused max_jobs is left at the built-in -1.
    EXPECT_EQ(small->max_jobs, -1);
    EXPECT_EQ(small->priority, 3);
}

// The class keywords that qwclass shows refuse what a class cannot have:
// ALL (a machine's processors) as a resource amount, a relative checkpoint
// directory, a soft limit above its hard limit; the refused value leaves the
// keyword at its default, and the accepted ones are kept.
TEST_F(AdminFileTest, ClassValuesThatCannotHoldAreRefused) {
    LogCapture log;
    ASSERT_EQ(read_admin("c: type = class\n"
                         "  resources = ConsumableCpus(ALL)\n"
                         "  node_resources = ConsumableMemory(64)\n"
                         "  ckpt_dir = ckpt\n"
                         "  data_limit = 100, 200\n"
                         "  nofile_limit = 50, 40\n"
                         "  comment = any text at all\n"),
              1);
    for (const char* line : {"line 2: the value \"ConsumableCpus(ALL)\" of resources",
                             "line 4: the value \"ckpt\" of ckpt_dir", "line 5: the value \"100, 200\" of data_limit"})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    Held<ClassStanza> c(QwConfig::find_stanza("c", QW_CLASS_STANZA));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->resource_names.size(), 0);
    ASSERT_EQ(c->node_resource_names.size(), 1);
    // The amounts run parallel to node_resource_names, so one name must have exactly one amount.
    EXPECT_EQ(c->node_resource_amounts, std::vector<int64_t>{64});
    EXPECT_TRUE(c->ckpt_dir.empty());
    // A limit pair is taken or refused as a whole: the hard limit 100 would be fine alone but is
    // not kept either.
    EXPECT_EQ(c->data_hard, -1);
    EXPECT_EQ(c->data_soft, -1);
    EXPECT_EQ(c->nofile_hard, 50);
    EXPECT_EQ(c->nofile_soft, 40);
    EXPECT_STREQ(c->comment.chars(), "any text at all");
}

// A machine's own resources line replaces the default list and is not merged with it: n1 ends with
// one ConsumableMemory of 4096, not with 1024 besides. n2 has no such line and takes the default.
TEST_F(AdminFileTest, MachineResourcesComeFromTheStanzaOrItsDefault) {
    LogCapture log;
    ASSERT_EQ(read_admin("default: type = machine\n"
                         "  resources = ConsumableMemory(1024)\n"
                         "n1: type = machine\n"
                         "  resources = ConsumableCpus(ALL) ConsumableMemory(4096)\n"
                         "n2: type = machine\n"
                         "n3: type = machine\n"
                         "  resources = ConsumableCpus(4) ConsumableMemory(4x)\n"),
              1);
    const std::string file = dir.path() + "/Qwrt_admin";
    // One bad entry refuses the complete value, so the well-formed ConsumableCpus(4) is lost too
    // and n3 falls back to the single default entry.
    EXPECT_TRUE(log.contains(file + ", line 7: the value \"ConsumableCpus(4) ConsumableMemory(4x)\" of resources "
                                    "in machine stanza \"n3\" is not valid"))
        << log.text();
    // The refusal leaves two messages: one names the place in the file, this one the entry and the
    // reason.
    EXPECT_TRUE(log.contains("the resource entry \"ConsumableMemory(4x)\" has no whole amount of 0 or more"))
        << log.text();
    struct Want {
        const char* machine;
        std::vector<std::string> names;
        std::vector<int64_t> amounts;
    };
    // In the expected amounts, ALL is represented by the constant KW_RESOURCE_ALL, so code that
    // adds up or prints amounts has to test for it before treating the entry as a number.
    const Want wants[] = {
        {"n1", {"ConsumableCpus", "ConsumableMemory"}, {KW_RESOURCE_ALL, 4096}},
        {"n2", {"ConsumableMemory"}, {1024}},
        {"n3", {"ConsumableMemory"}, {1024}},  // a refused value keeps the default
    };
    for (const Want& w : wants) {
        // The trace adds the machine's name to any failure inside the loop, where the line number
        // alone would not tell the rows apart.
        SCOPED_TRACE(w.machine);
        Held<MachineStanza> m(QwConfig::find_stanza(w.machine, QW_MACHINE_STANZA));
        ASSERT_TRUE(m);
        std::vector<std::string> names;
        // The names are copied into a standard vector so that one EXPECT_EQ compares the whole
        // list, including its length and order.
        for (int i = 0; i < m->resource_names.size(); ++i) names.push_back(m->resource_names[i].chars());
        EXPECT_EQ(names, w.names);
        EXPECT_EQ(m->resource_amounts, w.amounts);
    }
}

TEST_F(AdminFileTest, SyntaxErrorNamesFileAndLineAndFailsTheWholeRead) {
    // A case holds the text, the line the message must name, and a part of the reason. Place and
    // reason are checked separately below, so the full wording is not fixed here.
    struct Case {
        const char* text;
        int line;
        const char* what;
    };
    const Case cases[] = {
        {"max_jobs = 1\n", 1, "comes before the first stanza"},
        {"a: type = machine\nb: type = computer\n", 2, "unknown stanza type"},
        {"a: kind = machine\n", 1, "a stanza begins with"},
        {"a: type = machine\n  just words\n", 2, "a line is"},
        {"a: type = machine\nA: type = machine\n", 2, "already defined at line 1"},
        {"a: type = user\na: type = group\na: type = user\n", 3, "already defined at line 1"},
        {"c: type = class\n  u: type = user {\n    max_steps_idle = 1\n", 2, "not closed"},
        {"c: type = class\n  u: type = user {\n  }\n  u: type = user {\n  }\n", 4, "already defined at line 2"},
        {"c: type = class\n}\n", 2, "without an open substanza"},
        {"m: type = machine\n  u: type = user {\n", 2, "only a class stanza holds substanzas"},
        {"c: type = class\n  g: type = group {\n", 2, "user substanzas only"},
        {"c: type = class\n  u: type = user {\n  v: type = user {\n", 3, "is not closed"},
        {"c: type = class\n  max-jobs = 1\n", 2, "is not a keyword"},
        {"-rf: type = machine\n", 1, "is not a stanza name"},
    };
    for (const Case& c : cases) {
        // The reset gives each case an empty start, which the two checks for "nothing installed"
        // at the end of the loop depend on.
        ConfigFile::reset();
        LogCapture log;
        EXPECT_EQ(read_admin(c.text), 0) << c.text;
        const std::string where =
            dir.path() + "/Qwrt_admin, line " + std::to_string(c.line) + ": syntax error: ";
        EXPECT_TRUE(log.contains(where)) << c.text << "\n" << log.text();
        EXPECT_TRUE(log.contains(c.what)) << c.text << "\n" << log.text();
        EXPECT_EQ(QwConfig::this_cluster, nullptr);
        // Even the built-in default machine stanza is absent, so a failed first read leaves no
        // half-built set behind.
        EXPECT_TRUE(StanzaSet::names(QW_MACHINE_STANZA).empty()) << "nothing is installed: " << c.text;
    }
}

TEST_F(AdminFileTest, WithoutAnAdministrationFileOnlyBuiltInDefaultsExist) {
    LogCapture log;
    // A configuration without ADMIN_FILE is still a successful read; the missing file is only
    // worth a message.
    ASSERT_EQ(read(""), 1);
    EXPECT_TRUE(log.contains("ADMIN_FILE is not set")) << log.text();
    // These five types have a built-in default. Feature is left out of the list because it has
    // none.
    for (QW_Type type : {QW_CLASS_STANZA, QW_USER_STANZA, QW_GROUP_STANZA, QW_MACHINE_STANZA, QW_ADAPTER_STANZA}) {
        EXPECT_EQ(StanzaSet::names(type), std::vector<std::string>{"default"}) << stanza_type_name(type);
    }
    Held<ClassStanza> cls(QwConfig::get_stanza("anything", QW_CLASS_STANZA));
    ASSERT_TRUE(cls);
    EXPECT_EQ(cls->max_jobs, -1);
    // The fall-back works on two levels: an unknown class gives the default class, and an unknown
    // user in it gives that class's default substanza, with -1 for the limit that nothing sets.
    Held<ClassUserStanza> sub(cls->get_substanza("anyone", QW_CLASS_USER_STANZA));
    ASSERT_TRUE(sub) << "every class stanza has a default user substanza";
    EXPECT_EQ(sub->max_steps_running, -1);
}

}  // namespace

// A program that asks for no machine (qwsubmit) reads the machine stanzas'
// lines only; their records, and the features and pools they name, are
// made at the first look-up of one of those types, the same as a full
// read makes them, and their messages are logged then, once.
class MachinesOnFirstUseTest : public ConfigTest {
protected:
    // The files are made in the same way as for a full read and only the mode passed to
    // ConfigFile::read differs, so any difference in the result comes from the mode.
    int read_later(const std::string& admin) {
        const std::string config = "ADMIN_FILE = " + dir.write("Qwrt_admin", admin) + "\n";
        return ConfigFile::read(dir.write("Qwrt_config", config).c_str(), ConfigFile::MachinesOnFirstUse);
    }
    // What a look-up of every stanza of the fixture answers, a line each.
    static std::string everything() {
        std::string out;
        for (QW_Type type : {QW_CLASS_STANZA, QW_USER_STANZA, QW_GROUP_STANZA, QW_MACHINE_STANZA, QW_ADAPTER_STANZA,
                             QW_FEATURE_STANZA, QW_POOL_STANZA}) {
            // Asking for the names of machines, features or pools is itself a look-up that makes
            // the waiting records, so the loop needs no special step for them.
            for (const std::string& name : StanzaSet::names(type)) {
                Held<QwConfig> s(QwConfig::find_stanza(name.c_str(), type));
                // A name that is listed but cannot be found is written as -1, which sets it apart
                // from a found record that is not current (0).
                out += std::string(stanza_type_name(type)) + " " + name + " current " +
                       std::to_string(s ? s->isCurrent() : -1);
                // The cast gives null for the other types and for an empty Held, so only machines
                // add their values to the line.
                if (auto* m = dynamic_cast<MachineStanza*>(s.get()))
                    out += " starters " + std::to_string(m->max_starters) + " scheduled " +
                           std::to_string(m->max_jobs_scheduled) + " classes " + join(m->run_class_names) +
                           " features " + join(m->feature);
                out += "\n";
            }
        }
        return out;
    }
};

TEST_F(MachinesOnFirstUseTest, TheRecordsAreTheFullReadsOnceAsked) {
    ASSERT_EQ(read_admin(kAdmin), 1);
    // The text of the full read is stored before the reset, as the records it describes are gone
    // afterwards.
    const std::string full = everything();
    ConfigFile::reset();
    ASSERT_EQ(read_later(kAdmin), 1);
    // A class can be looked up while the machines still wait, and its values are complete at that
    // point.
    Held<ClassStanza> small(QwConfig::find_stanza("small", QW_CLASS_STANZA));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->priority, 50);
    EXPECT_EQ(everything(), full);
    // This check on the stored text guards the comparison above: two equal but empty answers would
    // pass that one and fail here.
    EXPECT_NE(full.find("machine Node1 current 1 starters 4 scheduled 2 classes small large features gpu fast"),
              std::string::npos)
        << full;

    // A full read replaces the waiting machines of a later one.
    ConfigFile::reset();
    // No look-up and no reset comes between these two reads, so n1 is still waiting when the full
    // read arrives. It must not turn up in the names afterwards. A machine that already had a
    // record would be kept by a re-read, but n1 did not get that far.
    ASSERT_EQ(read_later("n1: type = machine\n  max_starters = 3\n"), 1);
    ASSERT_EQ(read_admin("n2: type = machine\n  max_starters = 5\n"), 1);
    EXPECT_EQ(StanzaSet::names(QW_MACHINE_STANZA), (std::vector<std::string>{"default", "n2"}));
    ConfigFile::reset();
    // Here the reset itself meets a waiting machine. The look-up after it finds no names, which
    // shows that the stored lines went with the reset and are not turned into records later.
    ASSERT_EQ(read_later("n1: type = machine\n"), 1);
    ConfigFile::reset();
    EXPECT_TRUE(StanzaSet::names(QW_MACHINE_STANZA).empty()) << "a reset drops the waiting machines";
}

TEST_F(MachinesOnFirstUseTest, AMachinesBadValueIsLoggedAtTheFirstLookUpOnce) {
    LogCapture log;
    ASSERT_EQ(read_later("small: type = class\n"
                         "  max_jobs = lots\n"
                         "n1: type = machine\n"
                         "  max_starters = many\n"
                         "  colour = blue\n"
                         "  feature = gpu\n"),
              1);
    const std::string file = dir.path() + "/Qwrt_admin";
    EXPECT_TRUE(log.contains(file + ", line 2: the value \"lots\" of max_jobs in class stanza \"small\"")) << log.text();
    EXPECT_FALSE(log.contains("line 4")) << log.text();
    Held<ClassStanza> small(QwConfig::find_stanza("small", QW_CLASS_STANZA));
    EXPECT_FALSE(log.contains("line 4")) << "a class look-up leaves the machines waiting\n" << log.text();

    // The first look-up of a waiting type is for features, not machines. It has to make the
    // machine records first, since gpu is known only from n1's feature line.
    EXPECT_EQ(StanzaSet::names(QW_FEATURE_STANZA), (std::vector<std::string>{"gpu"}));
    Held<MachineStanza> n1(QwConfig::find_stanza("N1", QW_MACHINE_STANZA));
    ASSERT_TRUE(n1);
    EXPECT_EQ(n1->max_starters, -1) << "the refused value keeps the default";
    // By now two look-ups have touched the machine types. The count of 1 shows that the second one
    // did not go through the lines and log them again.
    EXPECT_EQ(log.count(file + ", line 4: the value \"many\" of max_starters in machine stanza \"n1\" is not valid"),
              1)
        << log.text();
    EXPECT_EQ(log.count(file + ", line 5: unknown machine stanza keyword colour is ignored."), 1) << log.text();
}

// Putting off the records does not put off the checks of form: line shape, repeated names,
// misplaced substanzas and malformed keywords are all found while the file is read. A caller that
// gets 1 can therefore count on later look-ups not to meet a syntax error.
TEST_F(MachinesOnFirstUseTest, ASyntaxErrorInAMachineStanzaStillFailsTheRead) {
    const char* const cases[] = {
        "a: type = machine\n  just words\n",
        "a: type = machine\nA: type = machine\n",
        "m: type = machine\n  u: type = user {\n",
        "m: type = machine\n  max-starters = 1\n",
    };
    for (const char* text : cases) {
        ConfigFile::reset();
        LogCapture log;
        EXPECT_EQ(read_later(text), 0) << text;
        EXPECT_TRUE(log.contains(dir.path() + "/Qwrt_admin, line 2: syntax error: ")) << text << "\n" << log.text();
        EXPECT_EQ(QwConfig::this_cluster, nullptr);
    }
}
