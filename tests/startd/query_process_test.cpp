// The node daemon's queries and the new-central-manager notice against a
// real Qwrt_startd: each query's reply over its Unix socket and over an
// authenticated TCP connection, a peer that does not authenticate, a
// request cut short, and the notice refused for a peer that may not give it
// and carried out for one that may.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "StartdProcess.h"
#include "model/PerfData.h"
#include "model/RequestParms.h"

namespace {

using namespace sdtest;

// One connection to the node daemon.  A request is the command code and
// what body() writes, as one record.
class Client {
public:
    // Over the Unix socket at path.
    static std::unique_ptr<Client> unix_socket(const std::string& path) {
        const int fd = qwtest::connect_unix(path);
        if (fd < 0) return nullptr;
        return std::unique_ptr<Client>(new Client(fd));
    }
    // Over TCP; with a key the handshake authenticates as host first,
    // without one nothing but the request is sent.
    static std::unique_ptr<Client> tcp(int port, const ClusterKey* key, const char* host) {
        const int fd = connect_tcp(port, key, host);
        if (fd < 0) return nullptr;
        return std::unique_ptr<Client>(new Client(fd));
    }

    bool send(int code, const std::function<bool(QwStream&)>& body = nullptr) {
        s_.encode();
        return s_.route(code) && (!body || body(s_)) && s_.endofrecord(1);
    }
    QwStream& stream() { return s_; }

private:
    explicit Client(int fd) : s_(new FileDesc(fd)) { s_.set_timeout(15); }
    QwStream s_;
};

std::function<bool(QwStream&)> query(int32_t flags, std::initializer_list<const char*> steps = {}) {
    return [flags, steps](QwStream& s) {
        QueryParms* q = new QueryParms(0);
        q->get_ref(nullptr);
        q->flags = flags;
        for (const char* id : steps) q->stepList.insert(string(id));
        const bool ok = q->route(s);
        q->rel_ref(nullptr);
        return ok;
    };
}

// The query record's type code and first field number, nothing after.
bool truncated_query(QwStream& s) {
    int code = QW_QUERY_PARMS, spec = QW_QueryParmsFlags;
    return s.route(code) && s.route(spec);
}

// The reply to a performance query; null when none came.
StartdPerfData* read_perf(QwStream& s) {
    StartdPerfData* perf = new StartdPerfData();
    perf->get_ref(nullptr);
    s.decode();
    Element* e = perf;
    const bool ok = Element::route_decode(s, e) && s.skiprecord();
    if (!ok) {
        perf->rel_ref(nullptr);
        return nullptr;
    }
    return perf;
}

// The first element of the reply: -1 when none could be read, else the
// integer it holds (-2 for another kind of element).
int read_int_element(QwStream& s) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return -1;
    int value = -2;
    if (!e->to_int(value)) value = -2;
    Element::discard(e);
    s.skiprecord();
    return value;
}

// A running daemon beside its collector peer; stops it at the end.
struct Node {
    explicit Node(const std::string& extra = std::string())
        : cm(tree.key()), daemon(tree, {"-C", tree.write_config(cm.port(), extra)}) {}
    ~Node() {
        daemon.signal(SIGTERM);
        // Serve the collector until the shutdown notice, so the daemon need
        // not wait for it.
        for (int code = 20; code != 27 && code != -1;) code = cm.next(15000).code;
        EXPECT_EQ(daemon.wait(20000), 0) << report();
    }
    // True once the daemon sent its first machine update and both its
    // listeners accept: the first update may leave before they are up.
    bool started() {
        Request r = cm.next(20000);
        if (r.code != 20) return false;
        return qwtest::poll_until(
            [&] {
                const int u = qwtest::connect_unix(tree.unix_path());
                if (u >= 0) ::close(u);
                if (u < 0 || !qwtest::accepts(tree.startd_port())) return false;
                return true;
            },
            20000);
    }
    std::string report() const { return "log:\n" + tree.log() + "\nstderr:\n" + daemon.err(); }

    Tree tree;
    CollectorPeer cm;
    Daemon daemon;
};

TEST(StartdQueries, RepliesToAuthenticatedPeers) {
    Node node;
    ASSERT_TRUE(node.started()) << node.report();

    // Performance data over the Unix socket: this very request is counted
    // among the inbound transactions; no step is held.
    {
        auto c = Client::unix_socket(node.tree.unix_path());
        ASSERT_TRUE(c && c->send(82, query(QueryParms::QUERY_PERF | QueryParms::QUERY_ALL))) << node.report();
        StartdPerfData* perf = read_perf(c->stream());
        ASSERT_NE(perf, nullptr) << node.report();
        EXPECT_GE(perf->inbound_transactions, 1);
        EXPECT_EQ(perf->steps_running + perf->steps_starting + perf->steps_suspended + perf->steps_with_starter, 0);
        EXPECT_EQ(perf->jobs_status1, 0);
        perf->rel_ref(nullptr);

        // Further requests on the same connection: the job query answers
        // only the ending integer, the statistics query 3 and an empty
        // record.
        ASSERT_TRUE(c->send(31, query(QueryParms::QUERY_STEPID, {"node.1.0", "node.2.0"})));
        EXPECT_EQ(read_int_element(c->stream()), 9);
        ASSERT_TRUE(c->send(97, query(4)));
        c->stream().decode();
        int reply = 0;
        ASSERT_TRUE(c->stream().route(reply)) << node.report();
        EXPECT_EQ(reply, 3);
        c->stream().skiprecord();
        EXPECT_FALSE(c->stream().route(reply)) << "an empty record follows";
        c->stream().skiprecord();
    }

    // The same over TCP, authenticated as the central manager.
    {
        auto c = Client::tcp(node.tree.startd_port(), &node.tree.key(), "localhost");
        ASSERT_TRUE(c && c->send(82, query(QueryParms::QUERY_PERF))) << node.report();
        StartdPerfData* perf = read_perf(c->stream());
        ASSERT_NE(perf, nullptr) << node.report();
        EXPECT_GE(perf->inbound_transactions, 1);
        perf->rel_ref(nullptr);
    }

    // A peer that skips the handshake gets nothing, and its connection ends.
    {
        auto c = Client::tcp(node.tree.startd_port(), nullptr, nullptr);
        ASSERT_TRUE(c && c->send(82, query(QueryParms::QUERY_PERF)));
        EXPECT_EQ(read_perf(c->stream()), nullptr);
        EXPECT_TRUE(log_shows(node.tree, node.daemon, " refused: ")) << node.report();
    }
}

TEST(StartdQueries, RequestsCutShort) {
    Node node;
    ASSERT_TRUE(node.started()) << node.report();
    {
        // The performance query fails and its connection is closed.
        auto c = Client::unix_socket(node.tree.unix_path());
        ASSERT_TRUE(c && c->send(82, truncated_query));
        EXPECT_EQ(read_perf(c->stream()), nullptr);
        EXPECT_TRUE(log_shows(node.tree, node.daemon, "DaemonInfoCommand: Failure routing QueryParms.")) << node.report();
    }
    {
        // The job query still answers its ending integer.
        auto c = Client::unix_socket(node.tree.unix_path());
        ASSERT_TRUE(c && c->send(31, truncated_query));
        EXPECT_EQ(read_int_element(c->stream()), 9) << node.report();
        EXPECT_TRUE(log_shows(node.tree, node.daemon, "QUERY: Cannot receive command parameters.")) << node.report();
    }
    {
        // A notice without its name.
        auto c = Client::unix_socket(node.tree.unix_path());
        ASSERT_TRUE(c && c->send(67));
        EXPECT_TRUE(log_shows(node.tree, node.daemon, "CM_NOTIFY: Can't receive CM name from master.")) << node.report();
    }
    // The daemon goes on answering.
    auto c = Client::unix_socket(node.tree.unix_path());
    ASSERT_TRUE(c && c->send(82, query(QueryParms::QUERY_PERF)));
    StartdPerfData* perf = read_perf(c->stream());
    ASSERT_NE(perf, nullptr) << node.report();
    EXPECT_GE(perf->failed_inbound_transactions, 1) << "the failed request is counted";
    perf->rel_ref(nullptr);
}

TEST(StartdQueries, NewCentralManagerNotice) {
    Node node("STARTD_DEBUG = D_STARTD\n");
    ASSERT_TRUE(node.started()) << node.report();
    const int reports = node.cm.adapter_reports();
    const auto name = [](const char* text) {
        return [text](QwStream& s) {
            string n(text);
            return s.route(n) != 0;
        };
    };

    // A known host that is not an administrator may not redirect the node.
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    if (std::string(host) != "localhost") {
        auto c = Client::tcp(node.tree.startd_port(), &node.tree.key(), host);
        ASSERT_TRUE(c && c->send(67, name("127.0.0.1"))) << node.report();
        EXPECT_TRUE(log_shows(node.tree, node.daemon, "CMnotifyStartd: request from")) << node.report();
        EXPECT_EQ(node.tree.log().find("CM_NOTIFY: Received new central manager"), std::string::npos);
    }

    // The daemon's own user (the master daemon's side) may: the new central
    // manager (the same collector, by another name) gets the adapters and a
    // full machine update at once.
    auto c = Client::unix_socket(node.tree.unix_path());
    ASSERT_TRUE(c && c->send(67, name("127.0.0.1"))) << node.report();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool updated = false;
    while (std::chrono::steady_clock::now() < deadline && !updated) {
        Request r = node.cm.next(1000);
        updated = r.code == 20 && node.cm.adapter_reports() > reports;
    }
    EXPECT_TRUE(updated) << node.report();
    EXPECT_EQ(node.cm.adapter_reports(), reports + 1);
    EXPECT_NE(node.tree.log().find("CM_NOTIFY: Received new central manager 127.0.0.1."), std::string::npos)
        << node.report();
}

}  // namespace
