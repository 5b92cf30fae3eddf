// Qwrt_startd as a process: options, start-up checks, the machine updates
// that reach a peer playing the central manager, shutdown and
// reconfiguration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "steps/StartdMachine.h"
#include "StartdProcess.h"

using namespace sdtest;

namespace {

// A machine update carries the fixed set of advertised attributes, in
// ascending order; anything else it carries is an attribute that marks
// itself on its first change.
void expect_full_update(const Request& r) {
    ASSERT_EQ(r.code, 20);
    ASSERT_TRUE(r.decoded) << "the update's record could not be decoded";
    EXPECT_TRUE(std::is_sorted(r.specs.begin(), r.specs.end()));
    EXPECT_EQ(std::adjacent_find(r.specs.begin(), r.specs.end()), r.specs.end()) << "an attribute sent twice";
    const std::vector<int>& fixed = StartdMachine::fixedSpecifications();
    ASSERT_EQ(fixed.size(), 41u);
    EXPECT_TRUE(std::includes(r.specs.begin(), r.specs.end(), fixed.begin(), fixed.end()));
    const std::set<int> event_bits = {25003, 25150, 25155, 25156, 25163, 25164, 25165, 25166};
    for (int spec : r.specs) {
        if (!std::binary_search(fixed.begin(), fixed.end(), spec)) {
            EXPECT_TRUE(event_bits.count(spec)) << "unexpected attribute " << spec;
        }
    }
}

int count_lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(StartdOptions, VersionAndWrongOptions) {
    Tree tree;
    {
        Daemon d(tree, {"-v"});
        ASSERT_EQ(d.wait(10000), 0);
        const std::string out = d.out();
        EXPECT_EQ(count_lines(out), 1) << out;
        EXPECT_EQ(out.rfind("Qwrt_startd", 0), 0u) << out;
        EXPECT_NE(out.find(" 170\n"), std::string::npos) << out;
    }
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{"-vv"}}, {{"-x"}}, {{"-c", "/tmp", "-q"}}};
    for (const Case& c : cases) {
        Daemon d(tree, c.args);
        EXPECT_EQ(d.wait(10000), 1) << c.args.back();
        EXPECT_NE(d.err().find("Usage: Qwrt_startd [-f] [-v] [-d] [-c <directory>]"), std::string::npos)
            << c.args.back() << ": " << d.err();
    }
}

TEST(StartdStartup, MissingStarterOrReleaseDirAborts) {
    struct Case {
        const char* extra;
        const char* message;
    } cases[] = {
        {"STARTER =\n", "No Starter executable specified in config file, aborting"},
        {"RELEASEDIR =\n", "RELEASEDIR not specified in config file, aborting"},
        {"JOB_PROLOG = /nonexistent/prolog\n", "Access error for prolog program, /nonexistent/prolog. errno = 2"},
        {"STARTER = /nonexistent/starter\n",
         "The Starter executable /nonexistent/starter cannot be run (No such file or directory), aborting"},
    };
    for (const Case& c : cases) {
        Tree tree;
        Listener unused;
        const std::string cfg = tree.write_config(unused.port(), c.extra);
        Daemon d(tree, {"-C", cfg});
        EXPECT_EQ(d.wait(10000), 1) << c.message;
        EXPECT_NE((tree.log() + d.err()).find(c.message), std::string::npos) << tree.log() << d.err();
        EXPECT_EQ(tree.log().find("STARTING UP"), std::string::npos);
    }
}

// What keeps the node daemon from working ends it with status 1 and one
// line on its standard error, also when the failure comes after the
// start-up (a port in use makes the shutdown end it).
TEST(StartdStartup, ADaemonThatCannotWorkSaysWhyAndFails) {
    Tree tree;
    Listener taken;
    struct Case {
        const char* name;
        std::string extra;
        const char* message;
    } cases[] = {
        {"no log directory", "LOG = " + tree.path("missing") + "\n", "cannot open the log file "},
        {"port in use", "STARTD_STREAM_PORT = " + std::to_string(taken.port()) + "\n", nullptr},
        {"empty configuration", "", "sets nothing; exiting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No central manager listens: the shutdown notice fails at once.
        std::string cfg = tree.write_config(free_port(), c.extra);
        if (c.extra.empty()) cfg = tree.write("Qwrt_config", "# nothing but a comment\n\n");
        Daemon d(tree, {"-C", cfg});
        EXPECT_EQ(d.wait(20000), 1);
        if (c.message) {
            EXPECT_NE(d.err().find(c.message), std::string::npos) << d.err();
        }
    }
}

// A configuration path that names a directory or a FIFO is refused at once
// with the reason on standard error and status 1 (a FIFO no one writes to
// does not hold the start-up up).
TEST(StartdStartup, AConfigurationPathThatIsNoFileIsRefused) {
    Tree tree;
    const std::string dir = tree.path("config.d"), fifo = tree.path("config.fifo");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& path : {dir, fifo}) {
        SCOPED_TRACE(path);
        Daemon d(tree, {"-C", path});
        EXPECT_EQ(d.wait(20000), 1);
        EXPECT_NE(d.err().find("Cannot open the configuration file " + path + ": not a regular file."),
                  std::string::npos)
            << d.err();
        EXPECT_EQ(d.err().find("sets nothing"), std::string::npos) << d.err();
    }
}

// SIGUSR1 and SIGUSR2 leave the daemon running; SIGALRM ends it with a log
// line and the signal's status; SIGINT ends it at once with status 1.
TEST(StartdSignals, OnlyTheSignalsThatEndTheDaemonEndIt) {
    Tree tree;
    CollectorPeer collector(tree.key());
    const std::string cfg = tree.write_config(collector.port());
    {
        Daemon d(tree, {"-C", cfg});
        ASSERT_TRUE(d.wait_listening(tree.startd_port()));
        // Sent first, either would end the daemon with its own status.
        d.signal(SIGUSR1);
        d.signal(SIGUSR2);
        d.signal(SIGALRM);
        EXPECT_EQ(d.wait(20000), 128 + SIGALRM);
        EXPECT_NE(tree.log().find("ended by signal SIGALRM (14)."), std::string::npos) << tree.log();
    }
    {
        Daemon d(tree, {"-C", tree.write_config(collector.port())});
        ASSERT_TRUE(d.wait_listening(tree.startd_port()));
        d.signal(SIGINT);
        EXPECT_EQ(d.wait(20000), 1);
    }
}

TEST(StartdUpdates, FirstUpdateAtOnceThenEveryPollsPerUpdate) {
    Tree tree;
    CollectorPeer cm(tree.key());
    const std::string cfg = tree.write_config(cm.port());
    Daemon d(tree, {"-C", cfg});

    const auto t0 = std::chrono::steady_clock::now();
    Request first = cm.next(20000);
    ASSERT_EQ(first.code, 20) << tree.log();
    expect_full_update(first);
    EXPECT_EQ(first.state, "None") << "no run policy: no starters";
    EXPECT_EQ(cm.adapter_reports(), 1) << "the adapter report goes before the first update";
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count(), 3000);

    // One poll a second and an update every third poll.
    Request second = cm.next(8000);
    expect_full_update(second);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1).count();
    EXPECT_GE(gap, 2000);
    EXPECT_LE(gap, 5000);

    const std::string log = tree.log();
    const auto banner = log.find("**          QWRT_STARTD STARTING UP          **");
    ASSERT_NE(banner, std::string::npos) << log;
    EXPECT_NE(log.find("Set POLLING_FREQENCY to 1"), std::string::npos);
    EXPECT_NE(log.find("Set POLLS_PER_UPDATE to 3"), std::string::npos);
    EXPECT_NE(log.find("Set JOB_LIMIT_POLICY to 3"), std::string::npos);

    d.signal(SIGTERM);
    Request last = cm.next(10000);
    while (last.code == 20) last = cm.next(10000);
    EXPECT_EQ(last.code, 27);
    EXPECT_EQ(d.wait(15000), 0);
    EXPECT_NE(tree.log().find("Shutdown completed. Exiting now."), std::string::npos);
}

TEST(StartdShutdown, ExitsWhenCentralManagerUnreachable) {
    Tree tree;
    const int closed_port = free_port();
    const std::string cfg = tree.write_config(closed_port);
    Daemon d(tree, {"-C", cfg});
    // The Unix socket is made once the daemon has taken its signals over.
    ASSERT_TRUE(qwtest::socket_appears(tree.unix_path())) << tree.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(40000), 0) << tree.log();
    const std::string log = tree.log();
    EXPECT_NE(log.find("Qwrt_startd shutting down now."), std::string::npos) << log;
    EXPECT_NE(log.find("Shutdown completed. Exiting now."), std::string::npos) << log;
}

TEST(StartdReconfig, SighupSendsUpdateAtOnceAndRereads) {
    Tree tree;
    CollectorPeer cm(tree.key());
    // One update a minute unless something asks for one.
    const std::string cfg = tree.write_config(cm.port(), "POLLS_PER_UPDATE = 60\nSTARTD_DEBUG = D_STARTD\n");
    Daemon d(tree, {"-C", cfg});
    ASSERT_EQ(cm.next(20000).code, 20);
    EXPECT_EQ(cm.next(2500).code, -1);

    tree.write_config(cm.port(), "POLLS_PER_UPDATE = 60\nSTARTD_DEBUG = D_STARTD\nPOLLING_FREQUENCY = 2\n");
    d.signal(SIGHUP);
    expect_full_update(cm.next(20000));
    const std::string log = tree.log();
    EXPECT_NE(log.find("Rereading configuration files."), std::string::npos) << log;
    EXPECT_NE(log.find("Set POLLING_FREQENCY to 2"), std::string::npos) << log;
    EXPECT_EQ(cm.adapter_reports(), 2) << "a reconfiguration reports the adapters again";

    d.signal(SIGTERM);
    Request last = cm.next(10000);
    while (last.code == 20) last = cm.next(10000);
    EXPECT_EQ(last.code, 27);
    EXPECT_EQ(d.wait(15000), 0);
}

TEST(StartdUpdates, SchedulerTypeMismatchShutsTheNodeDown) {
    Tree tree;
    CollectorPeer cm(tree.key());
    cm.set_scheduler_type(1);  // the node runs the default, 0
    const std::string cfg = tree.write_config(cm.port());
    Daemon d(tree, {"-C", cfg});
    Request r = cm.next(10000);
    while (r.code == 20) r = cm.next(10000);
    EXPECT_EQ(r.code, 27) << tree.log();
    EXPECT_EQ(d.wait(15000), 0);
    const std::string log = tree.log();
    EXPECT_NE(log.find("does not match local scheduler type"), std::string::npos) << log;
    EXPECT_NE(log.find("Initiating shutdown."), std::string::npos) << log;
}

// The state text of the first update that shows another state than
// `previous` (an update the daemon sends for its own reasons repeats the
// state it had), within timeout_ms.
std::string next_state(CollectorPeer& cm, int timeout_ms, const std::string& previous = std::string()) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "(no update)";
        Request r = cm.next(static_cast<int>(left.count()));
        if (r.code == -1) return "(no update)";
        if (r.code == 20 && r.state != previous) return r.state;
    }
}

TEST(StartdAdmin, DrainAndResumeChangeTheAdvertisedState) {
    Tree tree;
    CollectorPeer cm(tree.key());
    // Updates only when asked for, so each one answers an order.
    const std::string cfg = tree.write_config(cm.port(), "POLLS_PER_UPDATE = 600\n");
    Daemon d(tree, {"-C", cfg});
    ASSERT_EQ(next_state(cm, 20000), "None") << tree.log();

    // The daemon's own user over its Unix socket.
    ASSERT_TRUE(send_unix(tree.unix_path(), 45)) << tree.log();
    EXPECT_EQ(next_state(cm, 20000, "None"), "Drain") << tree.log();
    // The central manager over TCP.
    ASSERT_TRUE(send_tcp(tree.startd_port(), tree.key(), "localhost", 46)) << tree.log();
    EXPECT_EQ(next_state(cm, 20000, "Drain"), "None") << tree.log();
    ASSERT_TRUE(send_unix(tree.unix_path(), 48));
    EXPECT_EQ(next_state(cm, 20000, "None"), "Suspend");
    ASSERT_TRUE(send_unix(tree.unix_path(), 46));
    EXPECT_EQ(next_state(cm, 20000, "Suspend"), "None");

    d.signal(SIGTERM);
    EXPECT_EQ(cm.next(10000).code, 27);
    EXPECT_EQ(d.wait(15000), 0);
}

}  // namespace

namespace {

bool carries(const Request& r, int spec) { return std::count(r.specs.begin(), r.specs.end(), spec) > 0; }

}  // namespace

// The update's level text is the release that -v prints, and the SMT
// states go to a central manager whose reply named a protocol version
// above 139, never to one that named none or 139.
TEST(StartdUpdates, LevelIsTheReleaseAndSmtStatesFollowTheManagersVersion) {
    Tree tree;
    std::string release;
    {
        Daemon v(tree, {"-v"});
        ASSERT_EQ(v.wait(10000), 0);
        std::istringstream words(v.out());
        std::string program;
        words >> program >> release;
    }
    ASSERT_FALSE(release.empty());
    struct Case {
        int version;  // below 0: the reply names none
        bool smt;
    } cases[] = {{-1, false}, {139, false}, {140, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        Tree t;
        CollectorPeer cm(t.key());
        cm.set_protocol_version(k.version);
        const std::string cfg = t.write_config(cm.port());
        Daemon d(t, {"-C", cfg});
        Request first = cm.next(20000);
        ASSERT_EQ(first.code, 20) << t.log();
        EXPECT_EQ(first.level, release);
        // The first update may have been encoded before the reply was read;
        // the next one is encoded after it.
        Request second = cm.next(10000);
        ASSERT_EQ(second.code, 20) << t.log();
        EXPECT_EQ(carries(second, 25162), k.smt);
        if (k.smt) {
            EXPECT_TRUE(carries(second, 25163));
        }
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait(15000), 0);
    }
}
