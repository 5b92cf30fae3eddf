// The node's adapters: the list the adapter stanzas and the host's
// interfaces give, the link state read from the network class directory,
// and the kernel's link notices.

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "host/StartdAdapters.h"
#include "steps/StartdMachine.h"
#include "StartdProcess.h"
#include "../support/ShellRun.h"
#include "config/ConfigFile.h"
#include "log/LogCapture.h"
#include "model/AdapterManager.h"

namespace fs = std::filesystem;

namespace {

// One netlink link message as the kernel lays it out.
std::string link_message(uint16_t type, unsigned flags, const std::string& name) {
    std::string attr;
    if (!name.empty()) {
        struct rtattr ra;
        ra.rta_type = IFLA_IFNAME;
        ra.rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
        attr.assign(reinterpret_cast<const char*>(&ra), sizeof ra);
        attr += name;
        attr.push_back('\0');
        attr.resize(RTA_ALIGN(attr.size()), '\0');
    }
    struct ifinfomsg info{};
    info.ifi_flags = flags;
    struct nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof info) + attr.size());
    std::string msg(reinterpret_cast<const char*>(&h), sizeof h);
    msg.append(reinterpret_cast<const char*>(&info), sizeof info);
    msg.resize(NLMSG_ALIGN(msg.size()), '\0');
    msg += attr;
    return msg;
}

using Notices = std::vector<std::pair<std::string, bool>>;

Notices parse(const std::string& buf) {
    Notices seen;
    parse_link_messages(buf.data(), buf.size(), [&](const std::string& n, bool up) { seen.emplace_back(n, up); });
    return seen;
}

}  // namespace

TEST(LinkNotices, KernelMessagesGiveEachLinkItsState) {
    const unsigned up = IFF_UP | IFF_RUNNING;
    std::string overrun = link_message(RTM_NEWLINK, up, "eth1");
    // The name's attribute claims more than its message holds.
    struct rtattr ra;
    const size_t at = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(struct ifinfomsg)));
    std::memcpy(&ra, &overrun[at], sizeof ra);
    ra.rta_len = 4000;
    std::memcpy(&overrun[at], &ra, sizeof ra);
    std::string too_long = link_message(RTM_NEWLINK, up, "eth2");
    struct nlmsghdr h;
    std::memcpy(&h, too_long.data(), sizeof h);
    h.nlmsg_len = 1 << 20;
    std::memcpy(&too_long[0], &h, sizeof h);

    struct Case {
        const char* what;
        std::string buf;
        Notices want;
    } cases[] = {
        {"up and running", link_message(RTM_NEWLINK, up, "eth0"), {{"eth0", true}}},
        {"administratively up, no carrier", link_message(RTM_NEWLINK, IFF_UP, "eth0"), {{"eth0", false}}},
        {"set down", link_message(RTM_NEWLINK, 0, "eth0"), {{"eth0", false}}},
        {"removed", link_message(RTM_DELLINK, up, "veth3"), {{"veth3", false}}},
        {"a burst of two",
         link_message(RTM_NEWLINK, 0, "eth0") + link_message(RTM_NEWLINK, up, "ib0"),
         {{"eth0", false}, {"ib0", true}}},
        {"not a link message", link_message(RTM_NEWADDR, up, "eth0"), {}},
        {"a link without a name", link_message(RTM_NEWLINK, up, ""), {}},
        {"an attribute past its message", overrun, {}},
        {"a message longer than the buffer", too_long, {}},
        {"a message cut short", link_message(RTM_NEWLINK, up, "eth0").substr(0, 20), {}},
        {"a good one before a hostile one", link_message(RTM_NEWLINK, 0, "eth0") + too_long, {{"eth0", false}}},
        {"empty", std::string(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.buf), c.want);
    }
}

class NetClassDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qw_netclass_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        ConfigFile::reset();
        fs::remove_all(dir_);
    }
    void link(const std::string& name, const char* operstate, const char* flags) {
        fs::create_directories(dir_ + "/" + name);
        std::ofstream(dir_ + "/" + name + "/operstate") << operstate << "\n";
        if (flags) std::ofstream(dir_ + "/" + name + "/flags") << flags << "\n";
    }
    std::string dir_;
};

TEST_F(NetClassDir, LinkStateFollowsOperstateAndTheUpFlag) {
    link("eth0", "up", "0x1003");
    link("eth1", "down", "0x1003");
    link("lo", "unknown", "0x9");
    link("dummy0", "unknown", "0x1002");
    link("ib0", "lowerlayerdown", "0x1003");
    link("odd", "unknown", "garbage");
    const struct {
        const char* name;
        int up;
    } cases[] = {
        {"eth0", 1}, {"eth1", 0}, {"lo", 1}, {"dummy0", 0}, {"ib0", 0}, {"odd", 0}, {"missing0", 0},
        {"../" , 0}, {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sys_link_up(dir_, c.name), c.up);
    }
}

// The machine's adapters from its stanzas: lo is this host's (its address
// comes from the host), qwnosuch0 is not, and one listed stanza is not
// defined.
TEST_F(NetClassDir, TheAdapterListComesFromTheStanzasAndTheHost) {
    link("lo", "unknown", "0x9");
    std::ofstream(dir_ + "/Qwrt_admin") << "node1: type = machine\n"
                                        << "\tadapter_stanzas = node1-lo node1-gone node1-undefined\n"
                                        << "node1-lo: type = adapter\n"
                                        << "\tadapter_name = lo\n\tnetwork_type = ethernet\n\tlogical_id = 4\n"
                                        << "node1-gone: type = adapter\n"
                                        << "\tadapter_name = qwnosuch0\n\tnetwork_type = switch\n"
                                        << "\tinterface_address = 10.9.9.9\n";
    std::ofstream(dir_ + "/Qwrt_config") << "ADMIN_FILE = " << dir_ << "/Qwrt_admin\nLOG = " << dir_ << "\n";
    ASSERT_EQ(ConfigFile::read((dir_ + "/Qwrt_config").c_str()), 1);

    StartdMachine m{string("node1")};
    m.set_sys_class_net(dir_);
    LogCapture log(D_ALWAYS);
    m.init(string("node1"));
    EXPECT_TRUE(log.contains("adapter stanza node1-undefined of machine node1 is not defined")) << log.text();
    EXPECT_TRUE(log.contains("adapter qwnosuch0 of machine node1 is not an interface of this host")) << log.text();
    ASSERT_EQ(m.adapter_list().count(), 2);
    UiList<QwAdapter>::cursor_t at = nullptr;
    QwAdapter* lo = m.adapter_list().list().next(at);
    QwAdapter* gone = m.adapter_list().list().next(at);
    EXPECT_STREQ(lo->adapterName().chars(), "lo");
    EXPECT_STREQ(lo->interface_address.chars(), "127.0.0.1") << "the host gives what the stanza leaves out";
    EXPECT_STREQ(lo->interface_netmask.chars(), "255.0.0.0");
    EXPECT_STREQ(lo->network_type.chars(), "ethernet");
    EXPECT_EQ(lo->logical_id, 4);
    EXPECT_EQ(lo->op_state, QwAdapter::ADAPTER_UP);
    EXPECT_STREQ(gone->adapterName().chars(), "qwnosuch0");
    EXPECT_STREQ(gone->interface_address.chars(), "10.9.9.9") << "the stanza's address stands";
    EXPECT_EQ(gone->op_state, QwAdapter::ADAPTER_DOWN);
    EXPECT_TRUE(m.isChangebitSet(QW_MachineAdapterList));

    // Link notices: a change counts, a repeat or another device does not.
    EXPECT_EQ(m.linkChanged("lo", false), 1);
    EXPECT_EQ(lo->op_state, QwAdapter::ADAPTER_DOWN);
    EXPECT_EQ(m.linkChanged("lo", false), 0);
    EXPECT_EQ(m.linkChanged("eth7", true), 0);
    // Dropped notices: every link is read again.
    EXPECT_EQ(m.linkChanged("", false), 1);
    EXPECT_EQ(lo->op_state, QwAdapter::ADAPTER_UP);

    // A re-read keeps the records of unchanged adapters, drops those no
    // longer listed and changes nothing when nothing differs.
    EXPECT_EQ(m.loadAdapters(string("node1")), 0);
    ConfigFile::reset();
    std::ofstream(dir_ + "/Qwrt_admin") << "node1: type = machine\n"
                                        << "\tadapter_stanzas = node1-lo\n"
                                        << "node1-lo: type = adapter\n"
                                        << "\tadapter_name = lo\n\tnetwork_type = ethernet\n\tlogical_id = 4\n";
    ASSERT_EQ(ConfigFile::read((dir_ + "/Qwrt_config").c_str()), 1);
    EXPECT_EQ(m.loadAdapters(string("node1")), 1);
    ASSERT_EQ(m.adapter_list().count(), 1);
    at = nullptr;
    EXPECT_EQ(m.adapter_list().list().next(at), lo) << "the same record";
}

// Switch adapters come under one manager at the end of the list, named
// apart from every adapter of the machine; it has no link of its own, is
// no device to watch, and a re-read that changes nothing changes it not.
TEST_F(NetClassDir, SwitchAdaptersComeUnderOneManager) {
    link("lo", "unknown", "0x9");
    std::ofstream(dir_ + "/Qwrt_admin") << "node1: type = machine\n"
                                        << "\tadapter_stanzas = sw-lo sw-gone odd\n"
                                        << "sw-lo: type = adapter\n"
                                        << "\tadapter_name = lo\n\tnetwork_type = switch\n\tswx_type = standin\n"
                                        << "sw-gone: type = adapter\n"
                                        << "\tadapter_name = qwnosuch0\n\tnetwork_type = switch\n\tswx_type = standin\n"
                                        << "odd: type = adapter\n"
                                        << "\tadapter_name = switch_manager\n\tnetwork_type = ethernet\n";
    std::ofstream(dir_ + "/Qwrt_config") << "ADMIN_FILE = " << dir_ << "/Qwrt_admin\nLOG = " << dir_ << "\n";
    ASSERT_EQ(ConfigFile::read((dir_ + "/Qwrt_config").c_str()), 1);

    StartdMachine m{string("node1")};
    m.set_sys_class_net(dir_);
    m.init(string("node1"));
    ASSERT_EQ(m.adapter_list().count(), 4);
    QwAdapter* last = m.adapter_list().list().get_tail()->elem;
    ASSERT_TRUE(last->isType(QW_ADAPTER_MANAGER));
    QwAdapterManager* manager = static_cast<QwAdapterManager*>(last);
    EXPECT_STREQ(manager->adapterName().chars(), "switch_manager2") << "the name an adapter has is not taken";
    ASSERT_EQ(manager->managedNames().size(), 2);
    EXPECT_STREQ(manager->managedNames()[0].chars(), "lo");
    EXPECT_STREQ(manager->managedNames()[1].chars(), "qwnosuch0");
    EXPECT_STREQ(manager->network_type.chars(), "switch");
    EXPECT_EQ(manager->op_state, QwAdapter::ADAPTER_UP) << "one of its adapters is up";

    std::vector<std::string> devices;
    m.forEachAdapterDevice([&devices](const std::string& d) { devices.push_back(d); });
    EXPECT_EQ(devices, (std::vector<std::string>{"lo", "qwnosuch0", "switch_manager"}));
    // Its state follows its adapters': with lo down none is up.
    EXPECT_EQ(m.linkChanged("lo", false), 1);
    EXPECT_EQ(manager->op_state, QwAdapter::ADAPTER_DOWN);
    EXPECT_EQ(m.linkChanged("", false), 1);
    EXPECT_EQ(manager->op_state, QwAdapter::ADAPTER_UP);

    EXPECT_EQ(m.loadAdapters(string("node1")), 0);
    EXPECT_EQ(m.adapter_list().list().get_tail()->elem, manager) << "the same record";
}

// The monitor on a real netlink socket: it starts and ends cleanly, and
// ends at once even when no notice ever comes.
TEST(LinkMonitorSocket, StartsAndStops) {
    LinkMonitor mon;
    const int rc = mon.start([](const std::string&, bool) {});
    if (rc != 0) GTEST_SKIP() << "no netlink route socket here: " << std::strerror(rc);
    EXPECT_TRUE(mon.running());
    mon.stop();
    EXPECT_FALSE(mon.running());
    mon.stop();
    // A node that began to shut down before its threads were all started
    // starts no monitor after the stop.
    EXPECT_EQ(mon.start([](const std::string&, bool) {}), 0);
    EXPECT_FALSE(mon.running());
}

// ---- the node daemon as a process ----

namespace {

// A veth pair of this test, removed when the test ends.
struct VethPair {
    std::string a, b;
    bool made = false;
    VethPair() {
        const std::string tag = std::to_string(::getpid() % 1000000);
        a = "qwa" + tag;
        b = "qwb" + tag;
        made = qwtest::run_shell("ip link add " + a + " type veth peer name " + b + " && ip link set " + a +
                                 " up && ip link set " + b + " up")
                   .rc == 0;
    }
    ~VethPair() { qwtest::run_shell("ip link del " + a + " 2>/dev/null"); }
};

// Waits for an update that carries the adapters as want; false, with what
// the updates carried in seen, when none does within timeout_ms.
bool update_shows(sdtest::CollectorPeer& cm, const std::vector<std::pair<std::string, int>>& want, int timeout_ms,
                  std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        const sdtest::Request r = cm.next(left);
        if (r.code != 20) continue;
        for (const auto& a : r.adapters) seen += a.first + "=" + std::to_string(a.second) + " ";
        seen += "| ";
        if (!r.adapters.empty() && r.adapters == want) return true;
    }
}

}  // namespace

// A link of the machine's adapter going down and up again reaches the
// central manager with the next update, which the node asks for at once:
// the regular update is a minute away.
TEST(AdapterLinks, ALinkGoingDownAndUpIsReportedAtOnce) {
    VethPair veth;
    if (!veth.made) GTEST_SKIP() << "cannot create a veth pair here (needs CAP_NET_ADMIN): the link test is not run";
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    sdtest::Tree tree;
    sdtest::CollectorPeer cm(tree.key());
    tree.write("Qwrt_admin", std::string(host) + ": type = machine\n\tadapter_stanzas = net-a\n" +
                                 "net-a: type = adapter\n\tadapter_name = " + veth.a + "\n\tnetwork_type = ethernet\n");
    const std::string cfg = tree.write_config(cm.port(), "ADMIN_FILE = " + tree.path("Qwrt_admin") +
                                                             "\nSTARTD_MACHINE_NAME = " + host +
                                                             "\nPOLLS_PER_UPDATE = 60\nSTARTD_DEBUG = D_ADAPTER\n");
    sdtest::Daemon d(tree, {"-C", cfg});
    std::string seen;
    // The pair's carrier comes up a moment after the links do.
    ASSERT_TRUE(update_shows(cm, {{veth.a, QwAdapter::ADAPTER_UP}}, 30000, seen)) << seen << "\n" << tree.log();

    ASSERT_EQ(qwtest::run_shell("ip link set " + veth.a + " down").rc, 0);
    seen.clear();
    EXPECT_TRUE(update_shows(cm, {{veth.a, QwAdapter::ADAPTER_DOWN}}, 20000, seen)) << seen << "\n" << tree.log();
    EXPECT_TRUE(sdtest::log_shows(tree, d, "Adapter " + veth.a + " on " + host + " is down."));

    ASSERT_EQ(qwtest::run_shell("ip link set " + veth.a + " up").rc, 0);
    seen.clear();
    EXPECT_TRUE(update_shows(cm, {{veth.a, QwAdapter::ADAPTER_UP}}, 20000, seen)) << seen << "\n" << tree.log();

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(15000), 0);
}
