// Process tests of the daemon framework: each test starts the real test
// daemon (qw_test_daemon) on free ports in a temporary directory, talks to it
// over TCP, its Unix-domain socket and its datagram ports, and stops it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "TestClient.h"
#include "daemon/NetConnection.h"
#include "security/ClusterKey.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Polls cond every 20 ms until it holds or the time runs out.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// A started child process.
struct Child {
    pid_t pid = -1;
    int status = 0;
    bool reaped = false;

    // Waits for the child to end, at most limit; true when it ended.
    bool wait_for(std::chrono::milliseconds limit) {
        if (reaped) return true;
        return eventually(
            [this] {
                const pid_t r = ::waitpid(pid, &status, WNOHANG);
                if (r == pid) reaped = true;
                return reaped;
            },
            limit);
    }
    void kill_hard() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            wait_for(10s);
        }
    }
};

Child spawn(const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return c;
}

// Writes a raw, already encoded request on an authenticated connection.
bool send_bytes(int fd, const std::vector<uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::vector<uint8_t> text_request(int32_t code, const std::string& text) {
    std::vector<uint8_t> out;
    std::string t = text;
    encode_request(code, qwtest::fill_text, const_cast<std::string*>(&t), out);
    return out;
}

std::vector<uint8_t> int_request(int32_t code, int value) {
    std::vector<uint8_t> out;
    encode_request(
        code, [](QwStream& s, void* arg) { return s.route(*static_cast<int*>(arg)); }, &value, out);
    return out;
}

class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qw-daemon-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        key_file_ = dir_ + "/cluster.key";
        ASSERT_EQ(ClusterKey::generate(key_file_.c_str()), 1);
        ASSERT_EQ(key_.load(key_file_.c_str()), 1);
        config_file_ = dir_ + "/daemon.cfg";
        log_file_ = dir_ + "/daemon.log";
        port_file_ = dir_ + "/ports";
        unix_path_ = dir_ + "/daemon.sock";
        unix_dgram_path_ = dir_ + "/daemon.dgram";
    }

    void TearDown() override {
        if (HasFailure()) {
            // What the daemon wrote besides its log (a sanitizer's report,
            // say) and the end of its log.
            const std::string out = read_file(dir_ + "/daemon.out");
            const std::string text = log();
            std::fprintf(stderr, "---- daemon output:\n%s\n---- daemon log (end):\n%s\n", out.c_str(),
                         text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
        }
        daemon_.kill_hard();
        for (Child& c : others_) c.kill_hard();
        // A sanitizer's report in any program's output is a failure.
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().extension() != ".out") continue;
            const std::string out = read_file(entry.path().string());
            for (const char* mark : {"Sanitizer", "runtime error:"})
                EXPECT_EQ(out.find(mark), std::string::npos) << entry.path() << ":\n" << out;
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::vector<std::string> daemon_args(const std::string& port = "0") {
        return {QW_TEST_DAEMON, "--key", key_file_, "--config", config_file_, "--log", log_file_,
                "--portfile", port_file_, "--port", port, "--collector-port", "0", "--unix", unix_path_,
                "--dgram-port", "0", "--unix-dgram", unix_dgram_path_, "--debug", "D_FULLDEBUG D_PERF"};
    }

    // Starts the daemon and waits until its listeners run.
    void start(const std::string& config = "hosts = localhost client1\n") {
        write_file(config_file_, config);
        daemon_ = spawn(daemon_args(), dir_ + "/daemon.out");
        ASSERT_GT(daemon_.pid, 0);
        const bool up = eventually([this] {
            return fs::exists(port_file_) || daemon_.wait_for(0ms);
        });
        ASSERT_TRUE(up && !daemon_.reaped) << "the daemon did not start:\n" << log();
        std::istringstream in(read_file(port_file_));
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) ports_[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        }
        ASSERT_GT(ports_["stream"], 0);
        ASSERT_GT(ports_["collector"], 0);
        ASSERT_GT(ports_["dgram"], 0);
    }

    std::string log() const { return read_file(log_file_); }
    bool log_has(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }

    // An authenticated client on the stream port.
    void open(qwtest::Client& c, const char* host = "localhost", int port = 0) {
        std::string reason;
        ASSERT_TRUE(c.open_tcp(port ? port : ports_["stream"], key_, host, reason)) << reason;
    }

    // The daemon still answers a fresh client.
    void expect_serving() {
        qwtest::Client c;
        open(c);
        std::string answer;
        EXPECT_TRUE(c.echo("still here", answer));
        EXPECT_EQ(answer, "still here");
    }

    // Runs the client program; answers its exit status and output.
    int run_client(const std::vector<std::string>& args, std::string& output) {
        std::vector<std::string> all = {QW_TEST_CLIENT};
        all.insert(all.end(), args.begin(), args.end());
        const std::string out = dir_ + "/client.out";
        Child c = spawn(all, out);
        if (!c.wait_for(20s)) {
            c.kill_hard();
            return -1;
        }
        output = read_file(out);
        return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
    }

    std::string dir_, key_file_, config_file_, log_file_, port_file_, unix_path_, unix_dgram_path_;
    ClusterKey key_;
    Child daemon_;
    std::vector<Child> others_;
    std::map<std::string, int> ports_;
};

TEST_F(DaemonProcess, ServesRequestsOnEveryStreamListener) {
    start();
    // Several requests on one authenticated TCP connection.
    qwtest::Client tcp;
    open(tcp);
    std::string answer;
    ASSERT_TRUE(tcp.echo("hello", answer));
    EXPECT_EQ(answer, "hello");
    std::vector<std::string> items;
    ASSERT_TRUE(tcp.list(3, items));
    EXPECT_EQ(items, (std::vector<std::string>{"item-0", "item-1", "item-2"}));
    std::string who;
    ASSERT_TRUE(tcp.whoami(who));
    EXPECT_EQ(who, "host localhost");

    // The collector port serves the same table.
    qwtest::Client collector;
    open(collector, "client1", ports_["collector"]);
    ASSERT_TRUE(collector.echo("via collector", answer));
    EXPECT_EQ(answer, "via collector");

    // On the Unix-domain socket the kernel names the peer.
    qwtest::Client local;
    std::string reason;
    ASSERT_TRUE(local.open_unix(unix_path_.c_str(), reason)) << reason;
    ASSERT_TRUE(local.whoami(who));
    EXPECT_EQ(who, "uid " + std::to_string(::getuid()));

    // And the client program prints the answers.
    std::string out;
    EXPECT_EQ(run_client({"--port", std::to_string(ports_["stream"]), "--key", key_file_, "echo", "from client"},
                         out),
              0);
    EXPECT_EQ(out, "from client\n");
    EXPECT_EQ(run_client({"--unix", unix_path_, "list", "2"}, out), 0);
    EXPECT_EQ(out, "item-0\nitem-1\n");

    EXPECT_TRUE(log_has("@@@ Echo"));
    EXPECT_TRUE(log_has("@@@ List"));
}

TEST_F(DaemonProcess, ManyConcurrentClientsAreAllServed) {
    start();
    constexpr int kClients = 24;
    constexpr int kRounds = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            qwtest::Client c;
            std::string reason;
            if (!c.open_tcp(ports_["stream"], key_, "localhost", reason)) return;
            for (int r = 0; r < kRounds; ++r) {
                const std::string text = "client " + std::to_string(i) + " round " + std::to_string(r);
                std::string answer;
                std::vector<std::string> items;
                if (!c.echo(text, answer) || answer != text) return;
                if (!c.list(r % 4, items) || static_cast<int>(items.size()) != r % 4) return;
            }
            good.fetch_add(1);
        });
    }
    // Stalled requests run beside each other and beside the others.
    const auto before = std::chrono::steady_clock::now();
    std::atomic<int> stalls{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            qwtest::Client c;
            std::string reason;
            if (c.open_tcp(ports_["stream"], key_, "client1", reason) && c.stall(1)) stalls.fetch_add(1);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), kClients);
    EXPECT_EQ(stalls.load(), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    expect_serving();
}

TEST_F(DaemonProcess, BrokenRequestsEndOnlyTheirOwnConnection) {
    start();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* logged;
    };
    std::vector<uint8_t> truncated = text_request(TEST_CMD_ECHO, "a text that never arrives whole");
    truncated.resize(truncated.size() - 10);
    // A fragment header that announces far more than follows.
    std::vector<uint8_t> long_fragment = {0x80, 0x00, 0x10, 0x00, 0, 0, 0, TEST_CMD_ECHO, 0, 0, 0, 200, 'x'};
    const std::string garbage = "GARBAGE GARBAGE GARBAGE!";
    const std::vector<Case> cases = {
        {"truncated record", truncated, "broke off inside its record"},
        {"fragment longer than its bytes", long_fragment, "broke off inside its record"},
        {"garbage bytes", std::vector<uint8_t>(garbage.begin(), garbage.end()),
         "is longer than the largest request accepted"},
        {"argument out of range", int_request(TEST_CMD_LIST, -5), "List request from localhost"},
        {"unknown command code", int_request(13, 0), "command 13 from localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qwtest::Client raw;
        open(raw);
        ASSERT_TRUE(send_bytes(raw.fd(), c.bytes));
        ::shutdown(raw.fd(), SHUT_WR);
        EXPECT_TRUE(raw.closed_by_peer(10)) << "the daemon kept the broken connection";
        EXPECT_TRUE(log_has(c.logged)) << log();
        expect_serving();
    }
}

TEST_F(DaemonProcess, ClientKilledMidRecordDoesNotDisturbTheOthers) {
    start();
    const std::string out = dir_ + "/partial.out";
    Child partial = spawn({QW_TEST_CLIENT, "--port", std::to_string(ports_["stream"]), "--key", key_file_,
                           "partial", "half of this request is never sent"},
                          out);
    others_.push_back(partial);
    ASSERT_TRUE(eventually([&] { return read_file(out).find("sent ") != std::string::npos; }));
    // While that request hangs half-read, others are served.
    expect_serving();
    ::kill(partial.pid, SIGKILL);
    ASSERT_TRUE(others_.back().wait_for(10s));
    EXPECT_TRUE(log_has("broke off inside its record")) << log();
    expect_serving();
}

TEST_F(DaemonProcess, StalledPeersAreDroppedAfterTheirTimeOut) {
    start("hosts = localhost\nread_timeout = 1\nidle_timeout = 1\nauth_timeout_ms = 1000\n");
    struct Case {
        const char* name;
        std::function<int()> connect;  // answers the descriptor to watch
        const char* logged;
    };
    std::vector<qwtest::Client> clients(3);
    const std::vector<Case> cases = {
        {"never authenticates",
         [&] {
             clients[0].attach(qwtest::connect_tcp(ports_["stream"]), 10);
             return clients[0].fd();
         },
         "refused"},
        {"idle after authenticating",
         [&] {
             open(clients[1]);
             return clients[1].fd();
         },
         "idle time-out"},
        {"stops in the middle of a request",
         [&] {
             open(clients[2]);
             std::vector<uint8_t> bytes = text_request(TEST_CMD_ECHO, "never finished");
             bytes.resize(bytes.size() - 4);
             send_bytes(clients[2].fd(), bytes);
             return clients[2].fd();
         },
         "did not arrive whole within the read time-out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.connect();
        ASSERT_GE(fd, 0);
        const auto begin = std::chrono::steady_clock::now();
        // The daemon may first send the handshake's nonce; then it closes.
        FileDesc probe(::dup(fd));
        char byte;
        int n;
        do {
            n = probe.read(&byte, 1, 10);
        } while (n > 0 && std::chrono::steady_clock::now() - begin < 10s);
        EXPECT_EQ(n, 0) << "the connection was not closed";
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
        EXPECT_TRUE(log_has(c.logged)) << log();
    }
    expect_serving();
}

TEST_F(DaemonProcess, PeersWithoutTheKeyOrWithAnUnknownHostAreRefused) {
    start();
    const std::string other_key_file = dir_ + "/other.key";
    ASSERT_EQ(ClusterKey::generate(other_key_file.c_str()), 1);
    ClusterKey other_key;
    ASSERT_EQ(other_key.load(other_key_file.c_str()), 1);

    // (The first refusal from an address is logged in full, the later ones
    // of the same minute are summed up.)
    std::string out;
    EXPECT_EQ(run_client({"--port", std::to_string(ports_["stream"]), "--key", key_file_, "--as", "stranger",
                          "echo", "x"},
                         out),
              3);
    EXPECT_TRUE(log_has("host stranger is not a machine of this cluster")) << log();
    EXPECT_EQ(run_client({"--port", std::to_string(ports_["stream"]), "--key", other_key_file, "echo", "x"}, out),
              3);

    // A peer that ignores the refusal and sends a request anyway is not
    // served: the connection is closed at once, and no handler ever runs.
    const int fd = qwtest::connect_tcp(ports_["stream"]);
    ASSERT_GE(fd, 0);
    string reason;
    EXPECT_EQ(peer_auth_connect(fd, other_key, "localhost", 5000, reason), 0);
    qwtest::Client raw;
    raw.attach(fd, 10);
    EXPECT_TRUE(raw.closed_by_peer(10));
    send_bytes(fd, text_request(TEST_CMD_NOTE, "should not be kept"));
    EXPECT_EQ(log().find("@@@ Note"), std::string::npos) << log();
    qwtest::Client c;
    open(c);
    std::string note;
    ASSERT_TRUE(c.last_note(note));
    EXPECT_EQ(note, "");
}

TEST_F(DaemonProcess, SighupRereadsTheConfiguration) {
    start();
    qwtest::Client c;
    std::string reason;
    EXPECT_FALSE(c.open_tcp(ports_["stream"], key_, "newhost", reason));

    write_file(config_file_, "hosts = localhost newhost\n");
    ASSERT_EQ(::kill(daemon_.pid, SIGHUP), 0);
    ASSERT_TRUE(log_has("Reconfiguration 1 done")) << log();
    EXPECT_FALSE(daemon_.wait_for(0ms));

    ASSERT_TRUE(c.open_tcp(ports_["stream"], key_, "newhost", reason)) << reason;
    int n = 0;
    ASSERT_TRUE(c.reconfigs(n));
    EXPECT_EQ(n, 1);
}

TEST_F(DaemonProcess, SigtermAndSigintEndTheDaemonInOrderWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        start();
        qwtest::Client idle;
        open(idle);
        std::atomic<bool> stall_answered{false};
        std::thread stalled([&] {
            qwtest::Client c;
            std::string reason;
            if (c.open_tcp(ports_["stream"], key_, "localhost", reason) && c.stall(2)) stall_answered = true;
        });
        ASSERT_TRUE(log_has("@@@ Stall"));
        ASSERT_EQ(::kill(daemon_.pid, sig), 0);
        ASSERT_TRUE(daemon_.wait_for(20s)) << "the daemon did not end";
        stalled.join();
        ASSERT_TRUE(WIFEXITED(daemon_.status));
        EXPECT_EQ(WEXITSTATUS(daemon_.status), 0);
        // The request under way was finished, the idle connection closed.
        EXPECT_TRUE(stall_answered.load());
        EXPECT_TRUE(idle.closed_by_peer(5));
        EXPECT_FALSE(fs::exists(unix_path_));
        EXPECT_NE(log().find(sig == SIGTERM ? "Killed by SIGTERM" : "Killed by SIGINT"), std::string::npos);
        EXPECT_NE(log().find("Shutdown completed"), std::string::npos);
        fs::remove(port_file_);
        fs::remove(log_file_);
        daemon_ = Child();
    }
}

TEST_F(DaemonProcess, ADaemonThatCannotListenEndsWithAFailureStatus) {
    start();
    // A second daemon on the first one's port.
    const std::string log2 = dir_ + "/second.log";
    std::vector<std::string> args = daemon_args(std::to_string(ports_["stream"]));
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--log") args[i + 1] = log2;
        if (args[i] == "--portfile") args[i + 1] = dir_ + "/ports2";
        if (args[i] == "--unix") args[i + 1] = dir_ + "/second.sock";
        if (args[i] == "--unix-dgram") args[i + 1] = dir_ + "/second.dgram";
    }
    Child second = spawn(args, dir_ + "/second.out");
    others_.push_back(second);
    ASSERT_TRUE(others_.back().wait_for(20s));
    ASSERT_TRUE(WIFEXITED(others_.back().status));
    EXPECT_EQ(WEXITSTATUS(others_.back().status), 1);
    const std::string text = read_file(log2);
    EXPECT_NE(text.find("cannot listen on port " + std::to_string(ports_["stream"])), std::string::npos) << text;
    EXPECT_NE(text.find("could not be started"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(dir_ + "/ports2"));
    // The first daemon is unharmed.
    expect_serving();

    // A key file that others may read is refused, and with it every TCP
    // listener.
    const std::string loose_key = dir_ + "/loose.key";
    fs::copy_file(key_file_, loose_key);
    ::chmod(loose_key.c_str(), 0644);
    args = daemon_args("0");
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--key") args[i + 1] = loose_key;
        if (args[i] == "--log") args[i + 1] = dir_ + "/third.log";
        if (args[i] == "--portfile") args[i + 1] = dir_ + "/ports3";
        if (args[i] == "--unix") args[i + 1] = dir_ + "/third.sock";
        if (args[i] == "--unix-dgram") args[i + 1] = dir_ + "/third.dgram";
    }
    Child third = spawn(args, dir_ + "/third.out");
    others_.push_back(third);
    ASSERT_TRUE(others_.back().wait_for(20s));
    ASSERT_TRUE(WIFEXITED(others_.back().status));
    EXPECT_EQ(WEXITSTATUS(others_.back().status), 1);
    EXPECT_NE(read_file(dir_ + "/third.log").find("no cluster key is loaded"), std::string::npos);
}

TEST_F(DaemonProcess, MaxConnectionsBoundsTheConnectionsServedAtOnce) {
    start("hosts = localhost\nmax_connections = 2\n");
    qwtest::Client a, b, c;
    open(a);
    open(b);
    std::string answer, reason;
    ASSERT_TRUE(a.echo("a", answer));
    ASSERT_TRUE(b.echo("b", answer));
    // A third connection is not taken up while two are served.
    EXPECT_FALSE(c.open_tcp(ports_["stream"], key_, "localhost", reason, 1));
    a.close();
    // The attempt that gave up still waits in the listener's queue: it takes
    // the freed place first and is refused. A new attempt made before that
    // could be the oldest handshake when it arrives, and be put out for it.
    ASSERT_TRUE(eventually([&] {
        return log().find("refused: the peer closed the connection during authentication") != std::string::npos;
    })) << log();
    ASSERT_TRUE(eventually([&] { return c.open_tcp(ports_["stream"], key_, "localhost", reason, 2); })) << reason;
    ASSERT_TRUE(c.echo("c", answer));
    EXPECT_EQ(answer, "c");
}

TEST_F(DaemonProcess, DatagramsAreServedOnlyWithAValidTagFromAKnownHost) {
    start();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(ports_["dgram"]));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send_dgram = [&](const std::vector<uint8_t>& d) {
        return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(d.size());
    };
    auto note_of = [&](const std::string& text, const ClusterKey& key, std::int64_t when, const char* host) {
        const std::vector<uint8_t> request = text_request(TEST_CMD_NOTE, text);
        std::vector<uint8_t> d;
        make_dgram(key, when, host, request.data(), request.size(), d);
        return d;
    };
    const std::int64_t now = ::time(nullptr);
    qwtest::Client c;
    open(c);
    std::string note;

    ASSERT_TRUE(send_dgram(note_of("first note", key_, now, "localhost")));
    ASSERT_TRUE(eventually([&] { return c.last_note(note) && note == "first note"; })) << log();

    const std::string other_key_file = dir_ + "/other.key";
    ASSERT_EQ(ClusterKey::generate(other_key_file.c_str()), 1);
    ClusterKey other_key;
    ASSERT_EQ(other_key.load(other_key_file.c_str()), 1);
    std::vector<uint8_t> tampered = note_of("tampered", key_, now, "localhost");
    tampered.back() ^= 0x01;
    struct Bad {
        const char* name;
        std::vector<uint8_t> datagram;
        const char* logged;
    };
    const std::vector<Bad> bad = {
        {"wrong key", note_of("wrong key", other_key, now, "localhost"), "does not match the cluster key"},
        {"tampered", tampered, "does not match the cluster key"},
        {"stale", note_of("stale", key_, now - 3600, "localhost"), "seconds off"},
        {"unknown host", note_of("unknown host", key_, now, "stranger"), "host stranger is not known"},
        {"too short", std::vector<uint8_t>(10, 0), "too short"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        ASSERT_TRUE(send_dgram(b.datagram));
        EXPECT_TRUE(log_has(b.logged)) << log();
        ASSERT_TRUE(c.last_note(note));
        EXPECT_EQ(note, "first note");
    }
    ::close(fd);

    // On the Unix datagram socket the kernel names the sender.
    const int ufd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ufd, 0);
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, unix_dgram_path_.c_str(), sizeof sun.sun_path - 1);
    const std::vector<uint8_t> request = text_request(TEST_CMD_NOTE, "local note");
    ASSERT_EQ(::sendto(ufd, request.data(), request.size(), 0, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun),
              static_cast<ssize_t>(request.size()));
    ::close(ufd);
    EXPECT_TRUE(eventually([&] { return c.last_note(note) && note == "local note"; })) << log();
}

constexpr auto kServedWithin = std::chrono::milliseconds(qwtest::kServedWithinMs);

TEST_F(DaemonProcess, SilentPeersCannotKeepAKeyHolderFromBeingServed) {
    // Few places per listener, so the crowd is many times what they hold;
    // the handshake time-out is the default (seconds), so a peer that had to
    // wait for it would fail the bound below.
    start("hosts = localhost client1\nmax_connections = 4\nmax_handshakes = 4\n");
    std::vector<int> crowd;
    for (int i = 0; i < 300; ++i)
        crowd.push_back(qwtest::silent_connection(i % 2 ? ports_["collector"] : ports_["stream"]));
    // Idle local connections fill the Unix-domain socket's places, which
    // are its own.
    for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", unix_path_.c_str());
        ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
        crowd.push_back(fd);
    }
    for (const std::pair<int, const char*>& at : {std::make_pair(ports_["stream"], "localhost"),
                                                 std::make_pair(ports_["collector"], "client1")}) {
        const auto begin = std::chrono::steady_clock::now();
        std::string answer;
        const bool served = eventually(
            [&] {
                qwtest::Client c;
                std::string reason;
                return c.open_tcp(at.first, key_, at.second, reason, 2) && c.echo("through the crowd", answer);
            },
            kServedWithin);
        EXPECT_TRUE(served) << "port " << at.first << "\n" << log();
        EXPECT_EQ(answer, "through the crowd");
        EXPECT_LT(std::chrono::steady_clock::now() - begin, kServedWithin);
    }
    for (int fd : crowd) ::close(fd);

    // The refusals are summed up per address, not logged one by one: the
    // summary of the open interval is written when the daemon stops.
    ::kill(daemon_.pid, SIGTERM);
    ASSERT_TRUE(daemon_.wait_for(20s));
    const std::string text = log();
    int full_lines = 0;
    for (std::size_t at = text.find("connection from 127.0.0.1 on port"); at != std::string::npos;
         at = text.find("connection from 127.0.0.1 on port", at + 1))
        ++full_lines;
    EXPECT_LE(full_lines, 1) << text;
    EXPECT_NE(text.find("more connection(s) from 127.0.0.1 refused in the last 60 seconds."), std::string::npos)
        << text;
}

TEST_F(DaemonProcess, LocalUsersAreServedOnlyTheRequestsOpenToThem) {
    start();
    // Sockets get their modes whatever the umask: the stream socket may be
    // reached by every local user, the datagram socket only by the daemon's.
    struct stat st;
    ASSERT_EQ(::stat(unix_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    ASSERT_EQ(::stat(unix_dgram_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // What a process of uid 65534 gets: 0 served as expected, else the
    // step that went wrong.
    auto as_nobody = [&](const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    };
    EXPECT_EQ(as_nobody([&] {
                  qwtest::Client c;
                  std::string reason, who;
                  if (!c.open_unix(unix_path_.c_str(), reason)) return 1;
                  if (!c.whoami(who) || who != "uid 65534") return 2;
                  // A daemon-only request closes the connection unserved.
                  if (c.note("from nobody")) return 3;
                  return 0;
              }),
              0);
    EXPECT_TRUE(log_has("Note request from nobody (uid 65534")) << log();
    // The datagram socket refuses the user outright.
    EXPECT_EQ(as_nobody([&] {
                  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                  sockaddr_un sun{};
                  sun.sun_family = AF_UNIX;
                  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", unix_dgram_path_.c_str());
                  const std::vector<uint8_t> request = text_request(TEST_CMD_NOTE, "nobody's datagram");
                  const ssize_t n =
                      ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
                  return n < 0 && errno == EACCES ? 0 : 4;
              }),
              0);
    // Nothing of the user's was kept; root is served the same request.
    qwtest::Client local;
    std::string reason, note;
    ASSERT_TRUE(local.open_unix(unix_path_.c_str(), reason)) << reason;
    ASSERT_TRUE(local.last_note(note));
    EXPECT_EQ(note, "");
    ASSERT_TRUE(local.note("from root"));
    ASSERT_TRUE(local.last_note(note));
    EXPECT_EQ(note, "from root");
}

TEST_F(DaemonProcess, RunningOutOfMemoryEndsOnlyTheConnectionConcerned) {
    // A budget of buffered request bytes well above the small requests.
    start("hosts = localhost\nbuffer_budget = 200000\n");
    const struct {
        const char* name;
        std::vector<uint8_t> request;
        const char* logged;
    } cases[] = {
        {"handler without memory", int_request(TEST_CMD_OUT_OF_MEMORY, 0), "out of memory serving a OutOfMemory"},
        {"beyond the budget", text_request(TEST_CMD_ECHO, std::string(300000, 'x')),
         "does not fit in the memory left for requests being read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = qwtest::connect_tcp(ports_["stream"]);
        ASSERT_GE(fd, 0);
        string reason;
        ASSERT_EQ(peer_auth_connect(fd, key_, "localhost", 5000, reason), 1) << reason.chars();
        qwtest::Client raw;
        raw.attach(fd, 10);
        // (The peer of the long request may find the connection reset
        // before it has written all of it.)
        send_bytes(fd, c.request);
        EXPECT_TRUE(log_has(c.logged)) << log();
        raw.close();
        expect_serving();
    }
    // A large request within the budget is still served.
    qwtest::Client c;
    open(c);
    std::string answer;
    ASSERT_TRUE(c.echo(std::string(150000, 'y'), answer));
    EXPECT_EQ(answer.size(), 150000u);
}

}  // namespace
