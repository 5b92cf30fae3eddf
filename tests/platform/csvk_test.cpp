// The cluster-services stand-ins answer from this host's network
// interfaces, and qwextXPD writes a machine stanza and one adapter stanza
// per interface from them; its answers when a library or a symbol is
// missing.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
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
#include <string>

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
