// The cluster-services stand-ins answer from this host's network
// interfaces, and qwextXPD writes a machine stanza and one adapter stanza
// per interface from them; its answers when a library or a symbol is
// missing.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "csvk.h"

namespace {

// This host's IPv4 interfaces: name -> address.
std::multimap<std::string, std::string> interfaces() {
    std::multimap<std::string, std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char b[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, b, sizeof b);
        out.emplace(i->ifa_name, b);
    }
    ::freeifaddrs(list);
    return out;
}

std::string host() {
    char b[257] = {0};
    ::gethostname(b, 256);
    return b;
}

struct Outcome {
    int code = -1;
    std::string out, err;
};

Outcome run(const std::string& line) {
    const std::string err = "/tmp/qw_extxpd_err." + std::to_string(::getpid());
    Outcome r;
    FILE* p = ::popen((line + " 2>" + err).c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream in(err);
    std::stringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    ::unlink(err.c_str());
    return r;
}

std::string xpd(const std::string& env, const std::string& args) {
    return env + " QW_CSVK_LIBDIR=" QW_CSVK_DIR " " QW_EXTXPD_PATH " " + args;
}

}  // namespace

TEST(CsvkStandIn, AnswersFromThisHostsInterfaces) {
    void* mc = dlopen(QW_CSVK_DIR "/libcsvk_mc.so", RTLD_LAZY);
    void* cu = dlopen(QW_CSVK_DIR "/libcsvk_cu.so", RTLD_LAZY);
    ASSERT_NE(mc, nullptr) << dlerror();
    ASSERT_NE(cu, nullptr) << dlerror();
    auto start = reinterpret_cast<hmn_start_session_2_t>(dlsym(mc, "hmn_start_session_2"));
    auto query = reinterpret_cast<hmn_query_p_select_bp_1_t>(dlsym(mc, "hmn_query_p_select_bp_1"));
    auto release = reinterpret_cast<hmn_free_response_1_t>(dlsym(mc, "hmn_free_response_1"));
    auto end = reinterpret_cast<hmn_end_session_1_t>(dlsym(mc, "hmn_end_session_1"));
    auto info = reinterpret_cast<cu_get_cluster_info_1_t>(dlsym(cu, "cu_get_cluster_info_1"));
    auto get_error = reinterpret_cast<cu_get_error_1_t>(dlsym(cu, "cu_get_error_1"));
    auto get_msg = reinterpret_cast<cu_get_errmsg_1_t>(dlsym(cu, "cu_get_errmsg_1"));
    auto rel_msg = reinterpret_cast<cu_rel_errmsg_1_t>(dlsym(cu, "cu_rel_errmsg_1"));
    auto rel_error = reinterpret_cast<cu_rel_error_1_t>(dlsym(cu, "cu_rel_error_1"));
    ASSERT_TRUE(start && query && release && end && info && get_error && get_msg && rel_msg && rel_error);

    char buf[CU_CLUSTER_INFO_BYTES];
    ::unsetenv("CSVK_PEER_DOMAIN");
    ASSERT_EQ(info(buf), 0);
    EXPECT_STREQ(buf + 64, "IW");
    ::setenv("CSVK_PEER_DOMAIN", "qwtest", 1);
    ASSERT_EQ(info(buf), 0);
    EXPECT_STREQ(buf + 64, "qwtest");
    ::unsetenv("CSVK_PEER_DOMAIN");

    void* session = nullptr;
    EXPECT_NE(start(nullptr, nullptr, 99, &session), 0) << "an unknown option";
    ASSERT_EQ(start(nullptr, nullptr, HMN_SESSION_PEER_DOMAIN, &session), 0);
    hmn_response_t* r = nullptr;
    unsigned n = 0;
    const char* name[] = {"Name"};
    ASSERT_EQ(query(session, &r, &n, "KVX.PeerNode", nullptr, name, 1), 0);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(r[0].attr_count, 1u);
    EXPECT_EQ(std::string(r[0].attrs[0].value.text), host());
    release(r);

    const std::string sel = "NodeNameList == \"" + host() + "\"";
    const char* attrs[] = {"Name", "IPAddress", "SubnetMask", "DeviceSubType", "LogicalID"};
    ASSERT_EQ(query(session, &r, &n, "KVX.NetworkInterface", sel.c_str(), attrs, 5), 0);
    std::multimap<std::string, std::string> got;
    for (unsigned i = 0; i < n; ++i) {
        ASSERT_EQ(r[i].error_code, 0);
        ASSERT_EQ(r[i].attr_count, 5u);
        got.emplace(r[i].attrs[0].value.text, r[i].attrs[1].value.text);
    }
    EXPECT_EQ(got, interfaces());
    release(r);
    // An attribute the class lacks is told in the entry.
    const char* odd[] = {"IPAddress", "NoSuchThing"};
    ASSERT_EQ(query(session, &r, &n, "KVX.NetworkInterface", sel.c_str(), odd, 2), 0);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(r[0].error_code, HMN_NO_SUCH_ATTRIBUTE);
    release(r);
    // A failed call leaves its text for the error calls.
    EXPECT_NE(query(session, &r, &n, "KVX.Nothing", nullptr, name, 1), 0);
    void* err = nullptr;
    char* text = nullptr;
    ASSERT_EQ(get_error(&err), 0);
    ASSERT_EQ(get_msg(err, &text), 0);
    EXPECT_NE(std::string(text).find("KVX.Nothing"), std::string::npos) << text;
    rel_msg(text);
    rel_error(err);
    EXPECT_EQ(end(session), 0);
    dlclose(mc);
    dlclose(cu);
}

// A machine stanza for this host and one adapter stanza per interface, each
// with the interface's name and address; outside a peer domain exit 10.
namespace {

// What the callbacks of one registration were given.
struct Seen {
    std::vector<std::pair<std::string, int>> events;  // resource, OpState (-1: none)
    hmn_free_event_1_t release = nullptr;
};

void record(void*, hmn_event_2_t* e, void* arg) {
    Seen* s = static_cast<Seen*>(arg);
    s->events.emplace_back(e->resource_handle ? e->resource_handle : "",
                           e->attr_count ? static_cast<int>(e->attrs[0].value.u32) : -1);
    s->release(e);
}

// The events of one resource (the host's own links may change meanwhile:
// another test makes and drops a veth pair).
std::size_t events_of(const Seen& s, const std::string& resource) {
    std::size_t n = 0;
    for (const auto& e : s.events) n += e.first == resource;
    return n;
}

bool saw(const Seen& s, const std::string& resource, int state) {
    for (const auto& e : s.events)
        if (e.first == resource && e.second == state) return true;
    return false;
}

void write_text(const std::string& path, const std::string& text) {
    // Written beside and moved in, as an administrator's editor would.
    const std::string tmp = path + ".new";
    std::ofstream(tmp) << text;
    ::rename(tmp.c_str(), path.c_str());
}

}  // namespace

// The event service: a switch adapter's port going offline and online
// again, as its stand-in's directory says, is an OpState event of the
// device with the new state; a change of its windows is a ConfigChanged;
// what the query answers follows the same state.  Calls out of order fail
// with a code and a text.
TEST(CsvkStandIn, DeliversTheOpStateAndConfigurationChangesOfAdapters) {
    void* mc = dlopen(QW_CSVK_DIR "/libcsvk_mc.so", RTLD_LAZY);
    ASSERT_NE(mc, nullptr) << dlerror();
    auto start = reinterpret_cast<hmn_start_session_2_t>(dlsym(mc, "hmn_start_session_2"));
    auto end = reinterpret_cast<hmn_end_session_1_t>(dlsym(mc, "hmn_end_session_1"));
    auto reg = reinterpret_cast<hmn_reg_event_2_t>(dlsym(mc, "hmn_reg_event_2"));
    auto unreg = reinterpret_cast<hmn_unreg_event_1_t>(dlsym(mc, "hmn_unreg_event_1"));
    auto dispatch = reinterpret_cast<hmn_dispatch_1_t>(dlsym(mc, "hmn_dispatch_1"));
    auto release = reinterpret_cast<hmn_free_event_1_t>(dlsym(mc, "hmn_free_event_1"));
    ASSERT_TRUE(start && end && reg && unreg && dispatch && release);

    char tmpl[] = "/tmp/qw_csvk_events.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ::setenv("QW_SWITCH_WINDOWS_DIR", dir.c_str(), 1);
    write_text(dir + "/sw9.windows", "0 free\n1 free\n");

    void* session = nullptr;
    ASSERT_EQ(start(nullptr, nullptr, HMN_SESSION_LOCAL, &session), 0);
    EXPECT_NE(dispatch(session, 0), 0) << "nothing registered";
    Seen opstate, config;
    opstate.release = config.release = release;
    int id = 0, id2 = 0, bad = 0;
    EXPECT_NE(reg(session, "KVX.NetworkInterface", "Name==\"x\"", record, &opstate, &bad), 0);
    EXPECT_NE(reg(session, "KVX.Nothing", "ConfigChanged", record, &opstate, &bad), 0);
    ASSERT_EQ(reg(session, "KVX.NetworkInterface", "OpState!=OpState@P", record, &opstate, &id), 0);
    ASSERT_EQ(reg(session, "KVX.NetworkInterface", "ConfigChanged", record, &config, &id2), 0);

    auto until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i)
            if (dispatch(session, 100) != 0) return false;
        return done();
    };
    write_text(dir + "/sw9.state", "down\n");
    EXPECT_TRUE(until([&] { return saw(opstate, "sw9", 0); }));
    EXPECT_EQ(events_of(config, "sw9"), 0u) << "the windows stand";
    write_text(dir + "/sw9.state", "up\n");
    EXPECT_TRUE(until([&] { return saw(opstate, "sw9", 1); }));
    write_text(dir + "/sw9.windows", "0 free\n1 free\n2 free\n");
    EXPECT_TRUE(until([&] { return saw(config, "sw9", -1); }));
    // The same state written again is no event.
    const std::size_t before = events_of(opstate, "sw9");
    write_text(dir + "/sw9.state", "up\n");
    EXPECT_TRUE(until([&] { return !config.events.empty(); }));
    EXPECT_EQ(dispatch(session, 200), 0);
    EXPECT_EQ(events_of(opstate, "sw9"), before);

    // The query's OpState of the loopback follows its port.
    auto query = reinterpret_cast<hmn_query_p_select_bp_1_t>(dlsym(mc, "hmn_query_p_select_bp_1"));
    auto free_response = reinterpret_cast<hmn_free_response_1_t>(dlsym(mc, "hmn_free_response_1"));
    auto lo_state = [&] {
        hmn_response_t* r = nullptr;
        unsigned n = 0;
        const char* attrs[] = {"Name", "OpState"};
        const std::string sel = "NodeNameList == \"" + host() + "\"";
        int state = -1;
        if (query(session, &r, &n, "KVX.NetworkInterface", sel.c_str(), attrs, 2) != 0) return state;
        for (unsigned i = 0; i < n; ++i)
            if (r[i].attr_count == 2 && std::string(r[i].attrs[0].value.text) == "lo")
                state = static_cast<int>(r[i].attrs[1].value.u32);
        free_response(r);
        return state;
    };
    EXPECT_EQ(lo_state(), 1);
    write_text(dir + "/lo.state", "down\n");
    EXPECT_EQ(lo_state(), 0);
    EXPECT_TRUE(until([&] { return saw(opstate, "lo", 0); }));

    EXPECT_EQ(unreg(session, id), 0);
    EXPECT_NE(unreg(session, id), 0) << "unregistered already";
    EXPECT_EQ(unreg(session, id2), 0);
    EXPECT_NE(dispatch(session, 0), 0) << "nothing registered any more";
    EXPECT_EQ(end(session), 0);
    dlclose(mc);
    ::unsetenv("QW_SWITCH_WINDOWS_DIR");
    for (const char* f : {"sw9.windows", "sw9.state", "lo.state"}) ::unlink((dir + "/" + f).c_str());
    ::rmdir(dir.c_str());
}

// The kernel's link notices: a link of this host going down is an OpState
// event of its interface, and an interface that goes is a ConfigChanged.
// Needs a veth pair of the test's own (CAP_NET_ADMIN).
TEST(CsvkStandIn, TheHostsLinksGoingDownAndAwayAreEvents) {
    // The pair lives in a network namespace of this thread's own (the
    // programs it starts and the threads it makes share it), so the host's
    // links, which other tests list, never change under them.
    const int host_ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_ns < 0 || ::unshare(CLONE_NEWNET) != 0) {
        if (host_ns >= 0) ::close(host_ns);
        GTEST_SKIP() << "no network namespace of the test's own here (needs CAP_SYS_ADMIN)";
    }
    struct BackToTheHost {
        int ns;
        ~BackToTheHost() {
            ::setns(ns, CLONE_NEWNET);
            ::close(ns);
        }
    } back{host_ns};
    const std::string a = "qwe" + std::to_string(::getpid() % 1000000), b = a + "p";
    if (std::system(("ip link add " + a + " type veth peer name " + b + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot create a veth pair here (needs CAP_NET_ADMIN)";
    void* mc = dlopen(QW_CSVK_DIR "/libcsvk_mc.so", RTLD_LAZY);
    ASSERT_NE(mc, nullptr) << dlerror();
    auto start = reinterpret_cast<hmn_start_session_2_t>(dlsym(mc, "hmn_start_session_2"));
    auto end = reinterpret_cast<hmn_end_session_1_t>(dlsym(mc, "hmn_end_session_1"));
    auto reg = reinterpret_cast<hmn_reg_event_2_t>(dlsym(mc, "hmn_reg_event_2"));
    auto dispatch = reinterpret_cast<hmn_dispatch_1_t>(dlsym(mc, "hmn_dispatch_1"));
    auto release = reinterpret_cast<hmn_free_event_1_t>(dlsym(mc, "hmn_free_event_1"));
    void* session = nullptr;
    ASSERT_EQ(start(nullptr, nullptr, HMN_SESSION_LOCAL, &session), 0);
    Seen opstate, config;
    opstate.release = config.release = release;
    int id = 0;
    ASSERT_EQ(reg(session, "KVX.NetworkInterface", "OpState!=OpState@P", record, &opstate, &id), 0);
    ASSERT_EQ(reg(session, "KVX.NetworkInterface", "ConfigChanged", record, &config, &id), 0);
    auto until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 300 && !done(); ++i)
            if (dispatch(session, 100) != 0) return false;
        return done();
    };
    // The pair's carrier coming up is the first event; then its link goes
    // down.
    EXPECT_EQ(std::system(("ip link set " + a + " up && ip link set " + b + " up").c_str()), 0);
    EXPECT_TRUE(until([&] { return saw(opstate, a, 1); }));
    EXPECT_EQ(std::system(("ip link set " + a + " down").c_str()), 0);
    EXPECT_TRUE(until([&] { return saw(opstate, a, 0); }));
    EXPECT_EQ(std::system(("ip link del " + a).c_str()), 0);
    EXPECT_TRUE(until([&] { return saw(config, a, -1); }));
    EXPECT_EQ(end(session), 0);
    dlclose(mc);
    std::system(("ip link del " + a + " 2>/dev/null").c_str());
}

TEST(QwextXPD, PrintsThisHostsStanzas) {
    const auto ifs = interfaces();
    ASSERT_FALSE(ifs.empty());
    struct {
        std::string env, args;
        int code;
        bool adapters;
    } cases[] = {
        {"CSVK_PEER_DOMAIN=qwtest", "", 0, true},
        {"CSVK_PEER_DOMAIN=", "", 10, true},
        {"CSVK_PEER_DOMAIN=qwtest", "-m", 0, false},
    };
    for (const auto& c : cases) {
        const Outcome r = run(xpd(c.env, c.args));
        EXPECT_EQ(r.code, c.code) << c.env << " " << c.args << "\n" << r.err;
        EXPECT_NE(r.out.find("\n" + host() + ": type = machine\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(": type = adapter\n") != std::string::npos, c.adapters) << r.out;
        for (const auto& i : ifs) {
            EXPECT_EQ(r.out.find("\tadapter_name = " + i.first + "\n") != std::string::npos, c.adapters) << r.out;
            EXPECT_EQ(r.out.find("\tinterface_address = " + i.second + "\n") != std::string::npos, c.adapters)
                << r.out;
        }
        if (c.adapters) {
            std::size_t stanzas = 0;
            for (std::size_t at = r.out.find(": type = adapter\n"); at != std::string::npos;
                 at = r.out.find(": type = adapter\n", at + 1))
                ++stanzas;
            EXPECT_EQ(stanzas, ifs.size()) << r.out;
        }
        if (c.code == 10) {
            EXPECT_NE(r.err.find("2512-678"), std::string::npos) << r.err;
        }
        EXPECT_NE(r.out.find("Cluster = \""), std::string::npos);
    }
    // -a names the adapter whose interface name becomes the machine's name;
    // an adapter that is not there keeps the node's name and says so.
    const Outcome lo = run(xpd("CSVK_PEER_DOMAIN=qwtest", "-a " + ifs.begin()->first));
    EXPECT_EQ(lo.out.find("\n" + host() + ": type = machine\n"), std::string::npos) << lo.out;
    const Outcome none = run(xpd("CSVK_PEER_DOMAIN=qwtest", "-a nosuch0"));
    EXPECT_NE(none.out.find("\n" + host() + ": type = machine\n"), std::string::npos) << none.out;
    EXPECT_NE(none.err.find("2512-688 The \"-a\" parameter was specified but no adapters of type \"nosuch0\""),
              std::string::npos)
        << none.err;
    // -h keeps the nodes that match.
    const Outcome other = run(xpd("CSVK_PEER_DOMAIN=qwtest", "-h 'no-such-host*'"));
    EXPECT_EQ(other.code, 0);
    EXPECT_EQ(other.out.find(": type = machine"), std::string::npos) << other.out;
}

TEST(QwextXPD, OptionsAndMissingLibraries) {
    const std::string dir = "/tmp/qw_extxpd_libs." + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0755);
    // A library without the symbols.
    std::ofstream(dir + "/empty.c") << "int nothing_here;\n";
    ASSERT_EQ(std::system(("cc -shared -fPIC -o " + dir + "/libcsvk_mc.so " + dir + "/empty.c").c_str()), 0);
    struct {
        std::string line;
        int code;
        const char* out;
        const char* err;
    } cases[] = {
        {"QW_CSVK_LIBDIR=/nonexistent " QW_EXTXPD_PATH, 20, "",
         "2512-690 Unable to open the file /nonexistent/libcsvk_mc.so for processing"},
        {"QW_CSVK_LIBDIR=" + dir + " " QW_EXTXPD_PATH, 21, "",
         "2512-691 Unable to obtain address of \"hmn_start_session_2\" symbol in CSVK library"},
        {QW_EXTXPD_PATH " -x", 1, "", "Usage: qwextXPD"},
        {QW_EXTXPD_PATH " -m -?", 0, "qwextXPD: Usage: qwextXPD [ -H | -? | -v |", ""},
        {QW_EXTXPD_PATH " -H", 0, "\t -m : generate only machine stanzas.\n", ""},
        {QW_EXTXPD_PATH " -v", 0, "qwextXPD         1.0.0.0", ""},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.line);
        EXPECT_EQ(r.code, c.code) << c.line << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.line << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.line << "\n" << r.err;
    }
    std::system(("rm -rf " + dir).c_str());
}
