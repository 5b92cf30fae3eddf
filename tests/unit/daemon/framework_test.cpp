// The daemon framework in process: listener records and their state word,
// the command table, the configuration lock's traces, the order of the
// start-up hooks, signal delivery and peer machine records.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ListenInfo.h"
#include "daemon/NetProcess.h"
#include "log/LogCapture.h"
#include "model/Machine.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"

using namespace std::chrono_literals;

namespace {

int dummy_run(QwStream&, Machine*, void*) { return 1; }
int other_run(QwStream&, Machine*, void*) { return 0; }

// A key file in a scratch directory, loaded into the process's key.
class KeyedProcess : public QwNetProcess {
public:
    KeyedProcess() : QwNetProcess(1) {
        char tmpl[] = "/tmp/qw-daemon-unit-XXXXXX";
        dir_ = ::mkdtemp(tmpl) ? tmpl : "";
        const std::string key = dir_ + "/key";
        ClusterKey::generate(key.c_str());
        clusterKey().load(key.c_str());
    }
    ~KeyedProcess() override {
        shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST(ListenInfo, BuiltRecordsAndTheIdentityText) {
    InetListenInfo inet;
    EXPECT_EQ(inet.socket_obj, nullptr);
    EXPECT_EQ(inet.state, 1);
    EXPECT_EQ(inet.word, 0);
    EXPECT_EQ(inet.port, 0);
    EXPECT_EQ(inet.word2, -1);
    EXPECT_EQ(inet.service, nullptr);
    EXPECT_EQ(inet.word3, 0);

    inet.port = 9614;
    EXPECT_EQ(std::string(inet.identity().chars()), "port 9614");
    // Once set, the identity stays when the port changes.
    inet.port = 9612;
    EXPECT_EQ(std::string(inet.identity().chars()), "port 9614");

    InetListenInfo named;
    named.ident = "collector";
    named.port = 1;
    EXPECT_EQ(std::string(named.identity().chars()), "collector");

    UnixListenInfo local;
    EXPECT_EQ(local.state, 1);
    EXPECT_EQ(local.word1, 0);
    EXPECT_EQ(local.word2, -1);
    EXPECT_EQ(local.word3, -1);
    // Without a socket, close does nothing.
    local.close();
    EXPECT_EQ(local.socket_obj, nullptr);
}

TEST(ListenInfo, OnlyTheCallerThatSwapsZeroForTwoCancelsTheListener) {
    // The records outlive the process object, whose shutdown stops them.
    InetListenInfo never_started;
    InetListenInfo info;
    KeyedProcess p;
    ASSERT_EQ(p.startStreamConnectionThread(&info), 0);
    EXPECT_EQ(info.current_state(), LISTEN_ACTIVE);
    EXPECT_GT(info.bound_port, 0);
    EXPECT_EQ(info.port, info.bound_port);

    // Let the thread reach its wait for connections, where it can be
    // cancelled.
    std::this_thread::sleep_for(300ms);
    // The way a daemon stops a listener of its own: one compare-and-swap
    // from 0 to 2, and a cancellation only when it succeeded.
    int expected = LISTEN_ACTIVE;
    ASSERT_EQ(compare_and_swap(&info.state, &expected, LISTEN_STOPPING), 1);
    ASSERT_EQ(pthread_cancel(info.thread_id), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(info.thread_id, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    info.thread_joined = true;
    // A second stop finds 2 and leaves the (gone) thread alone.
    expected = LISTEN_ACTIVE;
    EXPECT_EQ(compare_and_swap(&info.state, &expected, LISTEN_STOPPING), 0);
    EXPECT_EQ(info.current_state(), LISTEN_STOPPING);
    // A listener that never started (state 1) is not touched.
    expected = LISTEN_ACTIVE;
    EXPECT_EQ(compare_and_swap(&never_started.state, &expected, LISTEN_STOPPING), 0);
    p.stopListener(&never_started);
    EXPECT_EQ(never_started.current_state(), LISTEN_BUILT);

    info.close();
    EXPECT_EQ(info.socket_obj->fd(), -1);
}

TEST(ListenInfo, StopListenerWakesJoinsAndClosesARunningListener) {
    InetListenInfo info;
    KeyedProcess p;
    ASSERT_EQ(p.startStreamConnectionThread(&info), 0);
    const auto begin = std::chrono::steady_clock::now();
    p.stopListener(&info);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(info.current_state(), LISTEN_STOPPING);
    EXPECT_TRUE(info.thread_joined);
    EXPECT_EQ(info.socket_obj->fd(), -1);
    // Stopping again changes nothing.
    p.stopListener(&info);
    EXPECT_EQ(info.current_state(), LISTEN_STOPPING);
}

TEST(ListenInfo, ListenersThatCannotBeSetUpAreCountedAsFailed) {
    LogCapture log(D_ALWAYS);
    InetListenInfo no_key, first, second;
    UnixListenInfo local;
    QwNetProcess unkeyed(1);
    EXPECT_EQ(unkeyed.startStreamConnectionThread(&no_key), -1);
    EXPECT_EQ(no_key.current_state(), LISTEN_FAILED);
    EXPECT_TRUE(log.contains("no cluster key is loaded"));

    KeyedProcess p;
    ASSERT_EQ(p.startStreamConnectionThread(&first), 0);
    second.port = first.bound_port;
    EXPECT_EQ(p.startStreamConnectionThread(&second), -1);
    EXPECT_TRUE(log.contains("cannot listen on port " + std::to_string(first.bound_port)));

    // A Unix socket path where a regular file stands is refused, and the
    // file is left alone.
    local.path = (p.dir_ + "/not-a-socket").c_str();
    FILE* f = std::fopen(local.path.chars(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(p.startUnixConnectionThread(&local), -1);
    EXPECT_TRUE(std::filesystem::is_regular_file(local.path.chars()));
    EXPECT_EQ(p.failedListeners(), 2);
}

// A Unix-domain socket is made only in a directory no other user may write
// to, and gets its mode whatever the umask says.
TEST(ListenInfo, UnixSocketsGetTheirModeInADirectoryOnlyTheDaemonWrites) {
    char tmpl[] = "/tmp/qw-sockdir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const mode_t old_umask = ::umask(0);
    const struct {
        mode_t dir_mode;
        Socket::Kind kind;
        unsigned mode;
        bool made;
    } cases[] = {
        {0755, Socket::STREAM_UNIX, 0777, true},
        {0755, Socket::DGRAM_UNIX, 0700, true},
        {0700, Socket::STREAM_UNIX, 0750, true},
        {0777, Socket::STREAM_UNIX, 0777, false},
        {01777, Socket::DGRAM_UNIX, 0700, false},
        {0775, Socket::STREAM_UNIX, 0777, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir_mode);
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
        const std::string path = dir + "/s";
        string reason;
        Socket* s = Socket::open_unix(c.kind, path.c_str(), 4, reason, c.mode);
        EXPECT_EQ(s != nullptr, c.made) << reason.chars();
        struct stat st;
        if (s) {
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        } else {
            EXPECT_NE(std::string(reason.chars()).find("may be written by other users"), std::string::npos)
                << reason.chars();
            EXPECT_NE(::stat(path.c_str(), &st), 0);
        }
        delete s;
        ::unlink(path.c_str());
    }
    ::umask(old_umask);
    ::rmdir(dir.c_str());
}

TEST(NetCommandTable, EntriesAreFoundByCodeAndEmptyCodesAreNotServed) {
    LogCapture log(D_ALWAYS);
    NetCommandTable table;
    EXPECT_GE(table.size(), 170);
    EXPECT_EQ(table.find(7), nullptr);

    EXPECT_EQ(table.set(7, "JobNew", dummy_run), 1);
    ASSERT_NE(table.find(7), nullptr);
    EXPECT_EQ(std::string(table.find(7)->name.chars()), "JobNew");
    EXPECT_EQ(table.find(7)->run, &dummy_run);
    // Registering again replaces the entry.
    EXPECT_EQ(table.set(7, "JobNew", other_run), 1);
    EXPECT_EQ(table.find(7)->run, &other_run);

    // Names from the system's numbering.
    EXPECT_EQ(table.set(31, CommandTable::CentralManager, dummy_run), 1);
    EXPECT_EQ(table.set(147, CommandTable::CentralManager, dummy_run), 1);
    EXPECT_EQ(std::string(table.find(31)->name.chars()), "QueryJobs");
    EXPECT_EQ(std::string(table.find(147)->name.chars()), "QueryJobSchedd");
    EXPECT_EQ(table.set(31, CommandTable::NodeDaemon, dummy_run), 1);
    EXPECT_EQ(std::string(table.find(31)->name.chars()), "queryJobs");

    struct Bad {
        int32_t code;
        const char* name;
        CommandRunFn run;
    };
    for (const Bad& b : {Bad{-1, "x", dummy_run}, Bad{table.size(), "x", dummy_run}, Bad{8, "x", nullptr},
                         Bad{8, "", dummy_run}}) {
        EXPECT_EQ(table.set(b.code, b.name, b.run), 0) << b.code;
        EXPECT_EQ(table.find(b.code), nullptr);
    }
    // A code the daemon has no name for.
    EXPECT_EQ(table.set(1, CommandTable::CentralManager, dummy_run), 0);
    EXPECT_EQ(table.registered(), 3);
}

TEST(NetProcess, ConfigurationLockTracesEveryStep) {
    QwNetProcess p(1);
    {
        LogCapture log(D_ALWAYS | D_LOCKING);
        p.configReadLock("reader");
        p.configReadLock("second reader");
        p.configUnlock("second reader");
        p.configUnlock("reader");
        p.configWriteLock("writer");
        p.configUnlock("writer");
        EXPECT_EQ(log.text(),
                  "LOCK: reader: Attempting to lock Configuration for read, (Current state is Unlocked)\n"
                  "reader: Got Configuration read lock, (Current state is Shared, shared locks = 1)\n"
                  "LOCK: second reader: Attempting to lock Configuration for read, (Current state is Shared)\n"
                  "second reader: Got Configuration read lock, (Current state is Shared, shared locks = 2)\n"
                  "LOCK: second reader: Unlocked Configuration, (Current state is Shared, remaining shared "
                  "locks = 1)\n"
                  "LOCK: reader: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)\n"
                  "LOCK: writer: Attempting to lock Configuration for write, (Current state is Unlocked)\n"
                  "writer: Got Configuration write lock, (Current state is Exclusive)\n"
                  "LOCK: writer: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)\n");
    }
    LogCapture quiet(D_ALWAYS);
    p.configReadLock("reader");
    p.configUnlock("reader");
    EXPECT_EQ(quiet.text(), "");
}

// Records the order of the hooks that NetProcess::main calls.
class HookOrder : public QwNetProcess {
public:
    HookOrder() : QwNetProcess(1) {}
    int initialize(int argc, char** argv) override {
        QwNetProcess::initialize(argc, argv);
        calls.push_back("initialize");
        registerCommand(161, "Echo", dummy_run);
        return 0;
    }
    void config() override {
        calls.push_back("config");
        readers_in_config = configLock().internal()->reader_count();
    }
    int do_sec_setup() override {
        calls.push_back("do_sec_setup");
        return 0;
    }
    void set_sigs() override { calls.push_back("set_sigs"); }
    void startThreads() override {
        calls.push_back("startThreads");
        table_complete = commandTable() && commandTable()->find(161) != nullptr;
        // No key: the listener cannot be set up.
        startStreamConnectionThread();
    }
    void exit(int status) override {
        calls.push_back("exit " + std::to_string(status));
    }
    std::vector<std::string> calls;
    int readers_in_config = -1;
    bool table_complete = false;
};

TEST(NetProcess, MainCallsTheHooksInOrderAndFailsWhenItCannotListen) {
    LogCapture log(D_ALWAYS);
    HookOrder p;
    char arg0[] = "/usr/sbin/qw_hooks";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(p.main(1, argv), 1);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"initialize", "config", "do_sec_setup", "set_sigs",
                                                 "startThreads", "exit 1"}));
    EXPECT_TRUE(p.table_complete);
    EXPECT_EQ(p.readers_in_config, 1);
    EXPECT_EQ(p.configLock().internal()->reader_count(), 0);
    EXPECT_EQ(std::string(p.programName().chars()), "qw_hooks");
    EXPECT_TRUE(log.contains("1 listener(s) could not be started"));
}

std::atomic<int> usr1_calls{0};
std::atomic<bool> usr1_on_main{false};
std::thread::id main_id;

class SignalTaker : public QwNetProcess {
public:
    SignalTaker() : QwNetProcess(1) {}
    void handleSigusr1() override {
        usr1_on_main = std::this_thread::get_id() == main_id;
        usr1_calls.fetch_add(1);
    }
};

TEST(NetProcess, RegisteredSignalsReachTheHandlerOnAFrameworkThread) {
    ASSERT_EQ(QwNetProcess::theQwNetProcess, nullptr);
    SignalTaker p;
    ASSERT_EQ(QwNetProcess::theQwNetProcess, &p);
    main_id = std::this_thread::get_id();
    ASSERT_EQ(QwNetProcess::registerSignal(SIGUSR1), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (usr1_calls.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(usr1_calls.load(), 1);
    EXPECT_FALSE(usr1_on_main.load());
    // Signals the framework has no handler for are refused.
    EXPECT_EQ(QwNetProcess::registerSignal(SIGWINCH), -1);
    EXPECT_EQ(QwNetProcess::registerSignal(SIGKILL), -1);
}

TEST(NetProcess, PeerMachinesAreMadeOnceAndFoundByNameWhateverTheCase) {
    QwNetProcess p(1);
    Machine* a = p.peerMachine("node1.example");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->getMyName().chars()), "node1.example");
    EXPECT_EQ(p.peerMachine("NODE1.example"), a);
    Machine* b = p.peerMachine("node2.example");
    EXPECT_NE(b, a);
    EXPECT_EQ(p.peerMachine(""), nullptr);
    EXPECT_EQ(p.peerMachineCount(), 2);
}

namespace {

// Notes how the configuration lock stood when a peer's record was made.
class RecordMakingProcess : public KeyedProcess {
public:
    Machine* makePeerMachine(const char* host) override {
        shared_holds = configLock().internal()->reader_count();
        Machine* m = KeyedProcess::makePeerMachine(host);
        if (!told_.exchange(true)) made_.set_value();
        return m;
    }
    // Whether the first record was made within the time.
    bool made_within(std::chrono::milliseconds time) {
        return made_future_.wait_for(time) == std::future_status::ready;
    }
    std::atomic<int> shared_holds{-1};

private:
    std::atomic<bool> told_{false};
    std::promise<void> made_;
    std::future<void> made_future_ = made_.get_future();
};

}  // namespace

// A new peer's record is made from its machine stanza, which a re-read of
// the configuration rewrites in place: the connection makes it while it
// holds the configuration lock shared, as a request is served.
TEST(NetProcess, ANewPeersRecordIsMadeUnderTheConfigurationLock) {
    InetListenInfo info;
    RecordMakingProcess p;
    ASSERT_EQ(p.startStreamConnectionThread(&info), 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(info.bound_port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    string reason;
    EXPECT_EQ(peer_auth_connect(fd, p.clusterKey(), p.myHostName().chars(), 20000, reason), 1) << reason.chars();
    EXPECT_TRUE(p.made_within(20s)) << "no record was made for the peer";
    ::close(fd);
    ASSERT_EQ(p.peerMachineCount(), 1);
    EXPECT_EQ(p.shared_holds.load(), 1) << "made without the configuration lock";
}

TEST(NetProcess, DefaultsOfTheProcessHooks) {
    QwNetProcess p(1);
    EXPECT_EQ(p.netprocessDgramPort(), 0);
    EXPECT_EQ(p.netprocessUnixDgramPath(), nullptr);
    EXPECT_EQ(p.statusUpdateAck(7, nullptr), 7);
    EXPECT_EQ(p.get_reconfig_adapters(), 0);
    EXPECT_EQ(p.get_dynamic_adapters(), 0);
    EXPECT_EQ(p.switchTableIndex(), 0);
    EXPECT_EQ(p.drainNegotiator(), 0);
    EXPECT_FALSE(p.getProcessUidName().empty());
    QwConfig* config = p.allocateConfig();
    ASSERT_NE(config, nullptr);
    config->get_ref(nullptr);
    config->rel_ref(nullptr);
    // The communication directory is taken once and then kept.
    p.settings().comm_directory = "/var/qw/comm";
    EXPECT_EQ(std::string(p.commDirectory().chars()), "/var/qw/comm");
    p.settings().comm_directory = "/elsewhere";
    EXPECT_EQ(std::string(p.commDirectory().chars()), "/var/qw/comm");
    // No host is known to the framework itself.
    EXPECT_EQ(p.knownPeerHost("localhost"), 0);
}

}  // namespace
