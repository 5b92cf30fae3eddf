// A cluster of real node daemons for the node-tree tests and benchmark:
// node i is machine_of(i) (127.0.0.2 ...) with its own directories, all on
// one stream port under one cluster key, beside the test's scheduling
// daemon on 127.0.0.1, which sends start orders and job commands down the
// tree and takes the status lists that come back up (158, 160).
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "JobPeer.h"
#include "trans/Hierarchical.h"

namespace jobtest {

inline std::string machine_of(int i) { return "127.0.0." + std::to_string(i + 2); }

// A connection to address:port, authenticated as a cluster daemon on
// "localhost"; -1 when either fails.
inline int connect_node(const std::string& address, int port, const ClusterKey& key) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return -1;
    }
    string reason;
    if (!peer_auth_connect(fd, key, "localhost", 10000, reason)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A start order for the step on the given machines, from the test's
// scheduling daemon on 127.0.0.1.
inline HierarchicalCommunique* start_order(const StepPlan& plan, int fanout) {
    auto* order = new JobStartOrder;
    Job* job = make_job(plan);
    order->setJob(job);
    job->rel_ref(nullptr);
    auto* c = new HierarchicalCommunique(2, 4, order);
    c->originator = "127.0.0.1";
    c->sender = "127.0.0.1";
    c->fanout = fanout;
    for (const std::string& m : plan.machines) c->destinations.push_back(string(m.c_str()));
    return c;
}

// Sends 103 with what fill writes; the node's answer, or -100 when none
// came.
inline int send_message(const std::string& address, int port, const ClusterKey& key,
                 const std::function<bool(QwStream&)>& fill) {
    const int fd = connect_node(address, port, key);
    if (fd < 0) return -100;
    QwStream s(new FileDesc(fd));
    s.set_timeout(20);
    s.encode();
    int code = 103;
    if (!s.route(code) || !fill(s) || !s.endofrecord(1)) return -100;
    s.decode();
    int reply = -100;
    if (!s.route(reply)) return -100;
    return reply;
}

inline int send_communique(const std::string& address, int port, const ClusterKey& key, HierarchicalCommunique& c) {
    return send_message(address, port, key, [&](QwStream& s) { return c.route(s) != 0; });
}

// The machines and states of a tree report ("<machine> <state>" lines).
inline std::map<std::string, int> entries_of(const Report& r) {
    std::map<std::string, int> out;
    std::istringstream in(r.messages);
    std::string name;
    int state = 0;
    while (in >> name >> state) out[name] = state;
    return out;
}

// A status of a step under way on its machine.
inline bool started(int state) {
    return state == Status::READY || state == Status::STARTED || state == Status::STARTING || state == Status::RUNNING;
}

// kNodes node daemons under one cluster key and one scheduling daemon;
// node i is machine_of(i) with its own directories, all on one stream port.
template <int kNodes>
class TreeClusterOf {
public:
    // slots: the class slots of each machine; debug: the nodes' log flags.
    explicit TreeClusterOf(int slots = 8, const char* debug = "D_STARTD D_HIERARCHICAL D_FULLDEBUG")
        : schedd(trees[0].key()) {
        port_ = free_port();
        std::ostringstream admin;
        for (int i = 0; i < kNodes; ++i)
            admin << machine_of(i) << ": type = machine\n\tclass = small(" << slots << ")\n\tmax_starters = 8\n"
                  << "\tprestarted_starters = 0\n";
        admin << "small: type = class\n";
        for (int i = 0; i < kNodes; ++i) {
            Tree& t = trees[i];
            t.write("Qwrt_admin", admin.str());
            std::ostringstream c;
            c << "CENTRAL_MANAGER_LIST = localhost\n"
              << "CLUSTER_KEY_FILE = " << trees[0].key_path() << "\n"
              << "LISTEN_ADDRESS = " << machine_of(i) << "\n"
              << "STARTD_MACHINE_NAME = " << machine_of(i) << "\n"
              << "NEGOTIATOR_COLLECTOR_PORT = " << collector.port() << "\n"
              << "NEGOTIATOR_STREAM_PORT = " << free_port() << "\n"
              << "STARTD_STREAM_PORT = " << port_ << "\n"
              << "STARTD_DGRAM_PORT = " << free_port() << "\n"
              << "SCHEDD_STREAM_PORT = " << schedd.port() << "\n"
              << "RELEASEDIR = " << t.dir() << "\n"
              << "LOG = " << t.path("log") << "\n"
              << "EXECUTE = " << t.path("execute") << "\n"
              << "COMM = " << t.path("comm") << "\n"
              << "ADMIN_FILE = " << t.path("Qwrt_admin") << "\n"
              << "STARTER = " QW_STARTER_PATH "\n"
              << "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 3\nSTARTER_KILL_GRACE = 2\n"
              << "STARTD_DEBUG = " << debug << "\n";
            configs_[i] = t.write("Qwrt_config", c.str());
        }
    }
    ~TreeClusterOf() {
        for (int i = 0; i < kNodes; ++i) {
            daemons[i].reset();
            end_starters_of(trees[i]);
        }
    }
    // Starts node i and waits until it takes connections.
    bool start(int i) {
        daemons[i].reset(new Daemon(trees[i], {"-C", configs_[i]}));
        if (!qwtest::socket_appears(trees[i].unix_path())) return false;
        return qwtest::poll_until(
            [&] {
                const int fd = connect_node(machine_of(i), port_, trees[0].key());
                if (fd < 0) return false;
                ::close(fd);
                return true;
            },
            30000, 50);
    }
    int port() const { return port_; }
    const std::string& config(int i) const { return configs_[i]; }
    const ClusterKey& key() const { return trees[0].key(); }
    bool shows(int i, const std::string& text, int times = 1) {
        return qwtest::log_shows(trees[i].log_path(), text, times, 30000);
    }
    StepPlan plan(const std::string& id, int nodes) {
        StepPlan p;
        p.id = id;
        p.program = "/bin/sleep";
        p.args = "600";
        p.initialDir = trees[0].dir();
        p.output = "/dev/null";
        for (int i = 0; i < nodes; ++i) p.machines.push_back(machine_of(i));
        return p;
    }
    std::string report() {
        std::string out;
        for (int i = 0; i < kNodes; ++i) out += "---- " + machine_of(i) + " ----\n" + trees[i].log();
        return out;
    }

    Tree trees[kNodes];
    Listener collector;
    ScheddPeer schedd;
    std::unique_ptr<Daemon> daemons[kNodes];

private:
    int port_ = 0;
    std::string configs_[kNodes];
};

}  // namespace jobtest
