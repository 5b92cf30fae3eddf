// The scheduling daemon's fields of the machine record: its state code and
// the protocol version, which is the machine's last known version (kept
// under the protocol lock, not in a plain field).

#include <gtest/gtest.h>

#include <memory>

#include "log/LogCapture.h"
#include "machine_test_util.h"

using namespace machine_test;

namespace {

using Owned = std::unique_ptr<Context>;

// Hand-made bytes pin the numbers and the element kinds.
TEST(MachineDaemonFields, StateAndVersionTravelByNumber) {
    Wire w;
    w.i(QW_MACHINE).i(25075).int_elem(4).i(25057).int_elem(133).i(0);
    Element* decoded = nullptr;
    ASSERT_TRUE(decode(w.b, decoded));
    Owned owner(dynamic_cast<Context*>(decoded));
    auto* m = dynamic_cast<QwMachine*>(decoded);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->schedd_state_code, 4);
    EXPECT_EQ(m->getLastKnownVersion(), 133);

    // And the machine writes them back from where it keeps them.
    QwMachine sender;
    sender.schedd_state_code = 7;
    sender.setLastKnownVersion(90);
    LogCapture log(D_LOCKING);
    const Bytes bytes = wire_of(sender);
    EXPECT_TRUE(log.contains("int Machine::getLastKnownVersion()")) << "the version is read under its lock";
    QwMachine receiver;
    Element* target = &receiver;
    ASSERT_TRUE(decode(bytes, target));
    EXPECT_EQ(receiver.schedd_state_code, 7);
    EXPECT_EQ(receiver.getLastKnownVersion(), 90);
}

// A value of another kind is refused and leaves the field as it was, on
// the wire and by insert; an integer is taken by every path.
TEST(MachineDaemonFields, OnlyIntegersAreTaken) {
    struct Case {
        const char* what;
        QW_Specification spec;
        bool integer;
        bool through_insert;
        bool taken;
    } cases[] = {
        {"a version on the wire", QW_MachineProtocolVersion, true, false, true},
        {"a text for the version", QW_MachineProtocolVersion, false, false, false},
        {"a version inserted", QW_MachineProtocolVersion, true, true, true},
        {"a text inserted for the version", QW_MachineProtocolVersion, false, true, false},
        {"a text for the state", QW_MachineScheddState, false, false, false},
        {"a state inserted", QW_MachineScheddState, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QwMachine m;
        m.schedd_state_code = 7;
        m.setLastKnownVersion(50);
        LogCapture log(D_ALWAYS);
        int ok = 0;
        if (c.through_insert) {
            Element* value = c.integer ? Element::allocate_int(140) : Element::allocate_string(string("140"));
            ok = m.insert(c.spec, value);
        } else {
            Wire w;
            w.i(QW_MACHINE).i(c.spec);
            if (c.integer)
                w.int_elem(140);
            else
                w.str_elem("140");
            w.i(0);
            Element* target = &m;
            ok = decode(w.b, target);
        }
        EXPECT_EQ(ok != 0, c.taken);
        const bool version = c.spec == QW_MachineProtocolVersion;
        EXPECT_EQ(m.getLastKnownVersion(), version && c.taken ? 140 : 50);
        EXPECT_EQ(m.schedd_state_code, !version && c.taken ? 140 : 7);
    }
    // Fetched by name, the version is the one last recorded.
    QwMachine m;
    m.setLastKnownVersion(161);
    Element* fetched = m.fetch("MachineProtocolVersion");
    int value = 0;
    ASSERT_TRUE(fetched && fetched->to_int(value));
    EXPECT_EQ(value, 161);
    fetched->deallocate();
}

}  // namespace
