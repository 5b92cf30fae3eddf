// Switch adapters and their manager in a machine's adapter list: what the
// node sends arrives as switch adapters (with their window connectivity)
// and a manager linked to the switch adapters of the list it names, and a
// manager whose list of names is hostile is refused before anything is
// made for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine_test_util.h"
#include "model/AdapterManager.h"

using namespace machine_test;

namespace {

// Appends a new adapter to the machine's list (the list takes its reference).
template <class A>
A* add(QwMachine& m, const char* name) {
    A* a = new A;
    a->init(string(name));
    UiList<QwAdapter>::cursor_t cursor = m.adapter_list().list().get_tail();
    m.adapter_list().insert_last(a, cursor);
    return a;
}

// eth0, sw0 (8 windows, connectivity 0.5), sw1 (4 windows) and a manager
// over the two switch adapters.
QwMachine* node_machine() {
    QwMachine* m = dynamic_cast<QwMachine*>(Context::allocate_context(QW_MACHINE));
    m->init(string("n1"));
    add<QwAdapter>(*m, "eth0");
    QwSwitchAdapter* sw0 = add<QwSwitchAdapter>(*m, "sw0");
    sw0->windowCount(8);
    sw0->window_connectivity = 0.5;
    QwSwitchAdapter* sw1 = add<QwSwitchAdapter>(*m, "sw1");
    sw1->windowCount(4);
    QwAdapterManager* manager = add<QwAdapterManager>(*m, "switch_manager");
    manager->manage(sw0);
    manager->manage(sw1);
    manager->summarizeManaged();
    return m;
}

QwMachine* received(const Bytes& bytes, int* ok) {
    Element* target = nullptr;
    *ok = decode(bytes, target);
    return dynamic_cast<QwMachine*>(target);
}

void drop(QwMachine* m) {
    if (m) delete m;
}

class Collect : public QwAdapterManager::Functor {
public:
    int operator()(QwSwitchAdapter* a) override {
        seen.push_back(a);
        return 1;
    }
    std::vector<QwSwitchAdapter*> seen;
};

TEST(AdapterManagerWire, TheManagerArrivesLinkedToTheSwitchAdaptersOfTheList) {
    QwMachine* sent = node_machine();
    const Bytes bytes = wire_of(*sent);
    drop(sent);
    int ok = 0;
    QwMachine* m = received(bytes, &ok);
    ASSERT_TRUE(ok);
    ASSERT_NE(m, nullptr);
    m->scrubAdapterList();

    ASSERT_EQ(m->adapter_list().count(), 4);
    QwAdapter* sw0 = m->adapter_named(string("sw0"));
    QwAdapter* eth0 = m->adapter_named(string("eth0"));
    QwAdapter* manager = m->adapter_named(string("switch_manager"));
    ASSERT_NE(sw0, nullptr);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(sw0->isType(QW_SWITCH_ADAPTER));
    EXPECT_FALSE(eth0->isType(QW_SWITCH_ADAPTER));
    EXPECT_DOUBLE_EQ(static_cast<QwSwitchAdapter*>(sw0)->window_connectivity, 0.5);
    EXPECT_EQ(sw0->windowCount(), 8);
    ASSERT_TRUE(manager->isType(QW_ADAPTER_MANAGER));
    EXPECT_FALSE(manager->isType(QW_SWITCH_ADAPTER));
    EXPECT_EQ(manager->windowCount(), 12) << "the manager's windows are its adapters'";

    // The walk reaches the very records of the list, in order.
    Collect walk;
    static_cast<QwAdapterManager*>(manager)->traverse(walk);
    ASSERT_EQ(walk.seen.size(), 2u);
    EXPECT_EQ(walk.seen[0], sw0);
    EXPECT_EQ(walk.seen[1], m->adapter_named(string("sw1")));
    // A manager serves no network statement itself.
    AdapterReq req;
    req.name = manager->network_type;
    req.name = "switch_manager";
    EXPECT_FALSE(manager->serves(req));
    drop(m);
}

// Offsets of the count of the manager's list of names in its wire form:
// the field number, the array's type code and its element type, then the
// count.
size_t names_count_at(const Bytes& b) {
    const int32_t want[3] = {QW_AdapterManagedAdapters, QW_ARRAY, QW_STRING};
    for (size_t i = 0; i + 16 <= b.size(); i += 4) {
        bool match = true;
        for (int k = 0; k < 3 && match; ++k) {
            const uint32_t v = static_cast<uint32_t>(b[i + 4 * k]) << 24 | static_cast<uint32_t>(b[i + 4 * k + 1]) << 16 |
                               static_cast<uint32_t>(b[i + 4 * k + 2]) << 8 | b[i + 4 * k + 3];
            match = v == static_cast<uint32_t>(want[k]);
        }
        if (match) return i + 12;
    }
    return 0;
}

TEST(AdapterManagerWire, AManagerWhoseCountOfAdaptersIsOutOfBoundsIsRefused) {
    QwMachine* sent = node_machine();
    const Bytes good = wire_of(*sent);
    drop(sent);
    const size_t at = names_count_at(good);
    ASSERT_NE(at, 0u) << "the manager's names are not on the wire";
    struct Case {
        const char* name;
        uint32_t count;
    };
    for (const Case& c : {Case{"a count far past what the message holds", 0x7fffffffu},
                          Case{"a negative count", 0xffffffffu}, Case{"one more name than sent", 3u}}) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        for (int k = 0; k < 4; ++k) bad[at + k] = static_cast<uint8_t>(c.count >> (24 - 8 * k));
        int ok = 1;
        QwMachine* m = received(bad, &ok);
        EXPECT_FALSE(ok);
        drop(m);
    }
}

TEST(AdapterManagerWire, NamesThatAreNoSwitchAdapterOfTheListAreNotManaged) {
    QwMachine* sent = node_machine();
    // The node's manager names eth0 (no switch adapter) and sw9 (none).
    QwAdapterManager* rogue = add<QwAdapterManager>(*sent, "rogue");
    QwSwitchAdapter* stray = new QwSwitchAdapter;
    stray->init(string("sw9"));
    rogue->manage(stray);
    QwSwitchAdapter* fake_eth = new QwSwitchAdapter;
    fake_eth->init(string("eth0"));
    rogue->manage(fake_eth);
    const Bytes bytes = wire_of(*sent);
    drop(sent);
    int ok = 0;
    QwMachine* m = received(bytes, &ok);
    ASSERT_TRUE(ok);
    m->scrubAdapterList();
    QwAdapter* r = m->adapter_named(string("rogue"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(static_cast<QwAdapterManager*>(r)->managedCount(), 0);
    EXPECT_EQ(static_cast<QwAdapterManager*>(m->adapter_named(string("switch_manager")))->managedCount(), 2);
    drop(m);
}

}  // namespace
