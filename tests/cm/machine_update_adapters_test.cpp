// The adapters of a node daemon's update at the central manager: a change
// of an adapter's window count or link state informs the scheduler (once
// per update, the first change logged), an unchanged list does not, and
// the list is tidied of adapters named twice.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/Stanzas.h"
#include "log/LogCapture.h"
#include "model/Adapter.h"
#include "model/cmMachine.h"
#include "own_process_fixture.h"
#include "../unit/model/machine_test_util.h"
#include "../support/TestRecordEnv.h"

namespace {

constexpr const char* kNode = "net-node";
// The record carries this time and SetUp gives the machine the same one, so the two agree in each
// update and the adapters are what varies.
constexpr int32_t kConfigTime = 55;

struct Sent {
    const char* name;
    const char* address;
    int32_t windows;
    int32_t state;
};

// Encodes a node with the given adapters in the given order. The same name may appear twice, which
// the test of repeated names relies on.
std::vector<uint8_t> node_record(const std::vector<Sent>& adapters) {
    QwMachine node;
    node.init(string(kNode));
    node.cpus = 2;
    node.startd_configtime = kConfigTime;
    UiList<QwAdapter>::cursor_t at = nullptr;
    for (const Sent& s : adapters) {
        auto* a = new QwAdapter;
        a->init(string(s.name));
        a->interface_address = s.address;
        a->windowCount(s.windows);
        a->op_state = s.state;
        node.adapter_list().insert_last(a, at);
    }
    return machine_test::wire_of(node);
}

class MachineUpdateAdapters : public OwnProcessTest {
protected:
    void SetUp() override {
        open_process();
        machine_ = new cmMachine(record_env());
        machine_->init(string(kNode));
        // The machine is held by this reference, not deleted by hand. TearDown releases it before
        // the process is closed.
        machine_->get_ref("test");
        machine_->last_startd_configtime = kConfigTime;
    }
    void TearDown() override {
        machine_->rel_ref("test");
        close_process();
    }
    // One update; whether it informed the scheduler.
    bool update(const std::vector<Sent>& adapters) {
        machine_test::MemStream in(node_record(adapters));
        // Zeroed before the update, so a value other than 0 afterwards can only come from this
        // update and not from an earlier one.
        machine_->last_change_time = 0;
        EXPECT_EQ(machine_->startdInfo(*process_, in.stream), 1);
        return machine_->last_change_time != 0;
    }
    std::vector<std::pair<std::string, std::string>> adapters() {
        std::vector<std::pair<std::string, std::string>> out;
        UiList<QwAdapter>::cursor_t at = nullptr;
        while (QwAdapter* a = machine_->adapter_list().list().next(at))
            out.emplace_back(a->adapterName().chars(), a->interface_address.chars());
        return out;
    }
    cmMachine* machine_ = nullptr;
};

TEST_F(MachineUpdateAdapters, ChangedWindowsOrLinksInformTheScheduler) {
    const int up = QwAdapter::ADAPTER_UP, down = QwAdapter::ADAPTER_DOWN;
    // Each row is the next update of the same machine.
    const struct Row {
        // The order of the rows matters, because each is compared with what the one before left:
        // sw0 goes from 8 windows to 6 and then to 4. A null logged means that no text is looked
        // for. The first report brings two new adapters and still does not inform.
        const char* what;
        std::vector<Sent> sent;
        bool informed;
        const char* logged;
    } rows[] = {
        {"the first report", {{"eth0", "10.0.0.1", -1, up}, {"sw0", "10.1.0.1", 8, up}}, false, nullptr},
        {"the same again", {{"eth0", "10.0.0.1", -1, up}, {"sw0", "10.1.0.1", 8, up}}, false, nullptr},
        {"fewer windows", {{"eth0", "10.0.0.1", -1, up}, {"sw0", "10.1.0.1", 6, up}}, true,
         "Adapter window count of sw0 on net-node has changed from 8 to 6"},
        {"a link goes down", {{"eth0", "10.0.0.1", -1, down}, {"sw0", "10.1.0.1", 6, up}}, true,
         "Adapter eth0 on net-node is now down"},
        {"two changes, the first logged",
         {{"eth0", "10.0.0.1", -1, up}, {"sw0", "10.1.0.1", 4, down}}, true, "Adapter eth0 on net-node is now up"},
        {"only an address changed", {{"eth0", "10.0.0.2", -1, up}, {"sw0", "10.1.0.1", 4, down}}, false, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new capture for each row, so that a line logged by an earlier update cannot satisfy a
        // later check.
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(update(r.sent), r.informed);
        if (r.logged) {
            EXPECT_TRUE(log.contains(r.logged)) << log.text();
        }
        // The row is picked by its text, so rewording it in the table without changing it here
        // would silently drop this check. In that row sw0 changes both its windows and its link,
        // yet is not logged.
        if (std::string(r.what) == "two changes, the first logged") {
            EXPECT_FALSE(log.contains("sw0")) << "one line, for the first change";
        }
    }
}

TEST_F(MachineUpdateAdapters, AnAdapterNamedTwiceKeepsItsLastRecordAndEveryAdapterIsCurrent) {
    // eth0 comes first and third. The result has it once, ahead of ib0 but with the address of the
    // third record, 10.0.0.9.
    update({{"eth0", "10.0.0.1", -1, 1}, {"ib0", "10.2.0.1", -1, 1}, {"eth0", "10.0.0.9", -1, 1}});
    EXPECT_EQ(adapters(), (std::vector<std::pair<std::string, std::string>>{{"eth0", "10.0.0.9"}, {"ib0", "10.2.0.1"}}));
    UiList<QwAdapter>::cursor_t at = nullptr;
    while (QwAdapter* a = machine_->adapter_list().list().next(at)) EXPECT_EQ(a->isCurrent(), 1);
}

}  // namespace
