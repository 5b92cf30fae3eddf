// The machine's setters and lists, its held records, re-initialisation, and
// the processor records' own operations.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/Stanzas.h"
#include "machine_test_util.h"

using namespace machine_test;

namespace {

// The returned pointer owns the list element. The tests pass it on with get(), so it has to stay
// in scope across those calls.
std::unique_ptr<Element> string_list(std::initializer_list<const char*> names) {
    auto* v = new Vector<string>;
    for (const char* n : names) v->insert(string(n));
    return std::unique_ptr<Element>(Element::allocate_array(QW_STRING, v, 1));
}

std::unique_ptr<Element> int_list(std::initializer_list<int> numbers) {
    auto* v = new Vector<int>;
    for (int n : numbers) v->insert(n);
    return std::unique_ptr<Element>(Element::allocate_array(QW_INTEGER, v, 1));
}

// Copies element by element into a std::vector, so one EXPECT_EQ checks values, order and count
// together.
template <class T>
std::vector<T> items(const Vector<T>& v) {
    std::vector<T> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

std::vector<std::string> texts(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].chars());
    return out;
}

// The lookup hands out a reference, given back at once so that asking does not keep the stanza
// alive. After that the pointer is only compared with null, not followed.
bool stanza_exists(const char* name, QW_Type type) {
    QwConfig* stanza = QwConfig::find_stanza(string(name), type);
    if (stanza) stanza->rel_ref(nullptr);
    return stanza != nullptr;
}

}  // namespace

TEST(QwMachineSetters, HierarchicalLevelDelayStoresOnlyPositiveValues) {
    struct Case {
        double given;
        double stored;
    };
    const Case cases[] = {
        {2.5, 2.5},
        {-1.5, 0.0},
        {0.0, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
        {-std::numeric_limits<double>::infinity(), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        QwMachine m;
        // Starting from 9.0 tells a setter that stores 0 for a refused value from one that merely
        // leaves the old value. NaN needs its row because every ordered comparison with it is
        // false, so a test for "zero or less" would let it through.
        m.hierarchical_level_delay = 9.0;
        m.set_hierarchical_level_delay(c.given);
        EXPECT_EQ(m.hierarchical_level_delay, c.stored);
    }
}

TEST(QwMachineLists, FeaturesAreUniqueAndRegistered) {
    QwMachine m;
    m.append_feature(string("h13-gpu"));
    m.append_feature(string("h13-gpu"));
    EXPECT_EQ(texts(m.feature_list), (std::vector<std::string>{"h13-gpu"})) << "a name already present changes nothing";
    EXPECT_TRUE(stanza_exists("h13-gpu", QW_FEATURE_STANZA));

    auto list = string_list({"h13-fast", "h13-big"});
    m.append_feature_list(list.get());
    EXPECT_EQ(texts(m.feature_list), (std::vector<std::string>{"h13-gpu", "h13-fast", "h13-big"}));
    EXPECT_TRUE(stanza_exists("h13-big", QW_FEATURE_STANZA));

    m.append_feature_list(nullptr);
    EXPECT_EQ(m.feature_list.size(), 3) << "appending no list changes nothing";
    // The same element served the append above, so appending must leave its names in place.
    // Setting replaces: h13-gpu goes and the two listed names remain.
    m.set_feature_list(list.get());
    EXPECT_EQ(texts(m.feature_list), (std::vector<std::string>{"h13-fast", "h13-big"}));
    m.set_feature_list(nullptr);
    EXPECT_EQ(m.feature_list.size(), 0) << "setting no list empties it";
}

TEST(QwMachineLists, PoolsAreUniqueAndRegistered) {
    QwMachine m;
    m.append_pool(7);
    m.append_pool(7);
    EXPECT_EQ(items(m.pool_list), (std::vector<int>{7}));
    // A pool is a number in the machine's list, but its stanza is found under the decimal text of
    // that number.
    EXPECT_TRUE(stanza_exists("7", QW_POOL_STANZA));

    auto list = int_list({1307, 1308});
    m.append_pool_list(list.get());
    EXPECT_EQ(items(m.pool_list), (std::vector<int>{7, 1307, 1308}));
    EXPECT_TRUE(stanza_exists("1308", QW_POOL_STANZA));
    m.set_pool_list(nullptr);
    EXPECT_EQ(m.pool_list.size(), 0);
}

// Steps are listed as given: no duplicate check and nothing registered.
TEST(QwMachineLists, StepsAreListedAsGiven) {
    QwMachine m;
    m.append_step(string("h13-step.1.0"));
    m.append_step(string("h13-step.1.0"));
    auto list = string_list({"h13-step.2.0"});
    m.append_step_list(list.get());
    m.append_step_list(nullptr);
    EXPECT_EQ(texts(m.step_list), (std::vector<std::string>{"h13-step.1.0", "h13-step.1.0", "h13-step.2.0"}));
    // The name is looked up as a feature stanza only, the kind that appending a feature would have
    // registered.
    EXPECT_FALSE(stanza_exists("h13-step.2.0", QW_FEATURE_STANZA));
    m.set_step_list(list.get());
    EXPECT_EQ(texts(m.step_list), (std::vector<std::string>{"h13-step.2.0"}));
    m.set_step_list(nullptr);
    EXPECT_EQ(m.step_list.size(), 0);
    // The getter returns the address of the member itself, so a caller works on the machine's own
    // list and not on a copy.
    EXPECT_EQ(m.get_reservation_list(), &m.reservation_list);
}

namespace {

// Stands in for a machine of a chosen type and counts the calls that reach init through virtual
// dispatch, which shows whether reInit really initialised again or only returned a result.
class InitCounting : public QwMachine {
public:
    explicit InitCounting(QW_Type type = QW_MACHINE) : type_(type) {}
    QW_Type sub_type() const override { return type_; }
    void init(const string& name) override {
        ++inits;
        QwMachine::init(name);
    }
    int inits = 0;

private:
    QW_Type type_;
};

}  // namespace

TEST(QwMachine, ReInitFromTheConfiguredDefaults) {
    ASSERT_EQ(QwMachine::default_values, nullptr);
    InitCounting m;
    // The qualified call bypasses the counting override, so the machine gets its name while inits
    // stays 0.
    m.QwMachine::init(string("node5"));
    EXPECT_EQ(m.default_is_initialized(), 0);
    EXPECT_EQ(m.reInit(), 0) << "no defaults";
    EXPECT_EQ(m.inits, 0);

    // Any type but QW_MACHINE would be refused or accepted here before defaults matter:
    // default_values is still null, yet the result is 1 and init is not called.
    InitCounting hybrid(QW_FEATURE_STANZA);
    EXPECT_EQ(hybrid.reInit(), 1) << "a hybrid type keeps what it has";
    EXPECT_EQ(hybrid.inits, 0);

    QwMachine defaults;
    QwMachine::default_values = &defaults;
    EXPECT_EQ(m.default_is_initialized(), 1);
    EXPECT_EQ(m.reInit(), 1);
    EXPECT_EQ(m.inits, 1);
    EXPECT_STREQ(m.name().chars(), "node5") << "under its own name";
    // The pointer is static and defaults is a local, so it must be cleared before the test
    // returns. Otherwise later tests would find a dangling pointer, and the null check at the top
    // would fail on a repeated run.
    QwMachine::default_values = nullptr;
}

// The machine holds one reference on each record it holds: installing takes
// the new one before the old one goes, and the machine releases all of them
// when it goes.
TEST(QwMachine, HoldsItsRecordsByReference) {
    CountingFactories counting;
    const int alive = live();
    auto* machine = new QwMachine;
    QwRunpolicy* first = machine->getCurrentRunpolicy();
    EXPECT_EQ(first, machine->getCurrentRunpolicy()) << "made once";
    EXPECT_EQ(first->display_ref(), 1);
    // The machine's reference is the only one here. Releasing before taking would bring the count
    // to 0 and free the very record being installed.
    machine->setCurrentRunpolicy(first);
    EXPECT_EQ(first->display_ref(), 1) << "installing the policy held changes nothing";

    auto* second = make<QwRunpolicy>(QW_RUNPOLICY);
    // The test's own reference lets it read the count after the machine is deleted. With the
    // machine's it makes 2, and deleting the machine leaves 1.
    second->get_ref("test");
    machine->setCurrentRunpolicy(second);
    EXPECT_EQ(second->display_ref(), 2);
    // From here on first points to a freed record and must not be used.
    EXPECT_EQ(live(), alive + 1) << "the first policy went with its last reference";

    CpuManager* cpus = CpuManager::allocate();
    machine->setCpuManager(cpus);
    EXPECT_EQ(cpus->machine(), machine);
    EXPECT_EQ(machine->getCpuManager(), cpus);
    EXPECT_EQ(machine->peekPCoreManager(), nullptr) << "no core manager until one is asked for";
    // The result is dropped on purpose: the call makes the machine create a core manager, so that
    // the delete below has one to release as well.
    machine->getPCoreManager();

    delete machine;
    EXPECT_EQ(second->display_ref(), 1) << "the caller's reference stays";
    EXPECT_EQ(second->rel_ref("test"), 0);
    EXPECT_EQ(live(), alive);
}

TEST(ProcessorRecords, CoresCompareAndPrint) {
    QwPCore a, b, c;
    fill(a, 0);
    fill(b, 0);
    fill(c, 1);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(c < a);
    b.cpus.set(9);
    EXPECT_FALSE(a == b) << "the same id with other CPUs";
    // Whichever way the two sort, unequal cores must not be equivalent under the ordering, or an
    // ordered container would take them for one.
    EXPECT_TRUE(a < b || b < a);
    EXPECT_STREQ(static_cast<string>(c).chars(), bit_set_text(bits({2, 3}, 72)).chars());
    c.setTasksRunningAcc(3);
    EXPECT_EQ(c.tasksRunningAcc(), 3);

    QwMcm mcm;
    fill(mcm, 1);
    string out("MCM text: ");
    // The text is appended to what the string already holds, and the same string is returned, so
    // calls can be chained.
    EXPECT_EQ(&mcm.to_string(out), &out);
    EXPECT_STREQ(out.chars(), ("MCM text: " + std::string(bit_set_text(bits({2, 3}, 72)).chars())).c_str());
    McmManager manager;
    EXPECT_EQ(manager.getDeviceMcmId("ib0"), -1);
}

TEST(ProcessorRecords, BitSetText) {
    BitArray set;
    ASSERT_EQ(bit_set_from_text(string("0110"), set), 1);
    EXPECT_EQ(set, bits({1, 2}, 4));
    ASSERT_EQ(bit_set_from_text(string(""), set), 1);
    EXPECT_EQ(set.size(), 0);
    set = bits({0}, 3);
    // The bad character comes last, after two valid ones, so the set may not be written until the
    // whole text has been accepted.
    EXPECT_EQ(bit_set_from_text(string("01x"), set), 0);
    EXPECT_EQ(set, bits({0}, 3)) << "a refused text changes nothing";
    EXPECT_STREQ(bit_set_text(bits({0, 2}, 3)).chars(), "101");
}

TEST(CpuUsage, FreedWithItsLastReference) {
    // It must live on the heap, because the release that reaches 0 deletes it. A new usage starts
    // at 0, so its creator has to take a reference before anything releases one.
    auto* usage = new CpuUsage(bits({4, 5}, 8));
    EXPECT_EQ(usage->display_ref(), 0);
    EXPECT_EQ(usage->get_ref(nullptr), 1);
    EXPECT_EQ(usage->get_ref("x"), 2);
    EXPECT_EQ(usage->rel_ref(nullptr), 1);
    EXPECT_EQ(usage->cpuBArray(), bits({4, 5}, 8));
    EXPECT_EQ(usage->rel_ref(nullptr), 0);  // freed here; the sanitizer build checks it
}

TEST(CpuUsageDeathTest, ReleaseBelowZeroStopsTheProcess) {
    // The threadsafe style runs the statement in a freshly started copy of the test program, so
    // threads left by other tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The count starts at 0, so a single release goes below it. The process must end there, with
    // "CpuUsage" in its error output; the object is on the stack and could not be deleted.
    EXPECT_DEATH(
        {
            CpuUsage usage;
            usage.rel_ref(nullptr);
        },
        "CpuUsage");
}
