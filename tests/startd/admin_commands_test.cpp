// Administration requests: node orders change the advertised state text and
// are refused for peers that may not administer the node.

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "orders/StartdCommandTable.h"
#include "orders/StartdCommands.h"
#include "steps/StarterTable.h"
#include "daemon/NetConnection.h"
#include "daemon/NetProcess.h"
#include "log/LogCapture.h"
#include "model/RequestParms.h"
#include "stream/NetStream.h"
#include "trans/CommandDriver.h"

namespace {

// The connection a request arrived on, as the framework fills it in.
struct Peer {
    explicit Peer(Socket::Kind kind, const char* host) : conn(nullptr, -1, kind, string("test")) {
        conn.peer_host = host;
        conn.validated = 1;
    }
    NetConnection conn;
};

class AdminRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QwStream::stream_pair(ends_), 0);
        machine_.setCurrentRunpolicy(4, 0);
        machine_.set_starter_table(&starters_);
        machine_.initState();
        machine_.run_classes() = {{string("small"), 0}};
        StartdAdminSetup& s = startd_admin_setup();
        s = StartdAdminSetup();
        s.machine = &machine_;
        s.starters = &starters_;
        s.admin_hosts.insert(string("cm.example"));
        s.administrators.insert(string("qwadmin"));
        cm_.init(string("cm.example"));
        intruder_.init(string("intruder.example"));
    }
    void TearDown() override {
        startd_admin_setup() = StartdAdminSetup();
        delete ends_[0];
        delete ends_[1];
    }
    // Runs CMD for peer: the central manager's and the intruder's records
    // arrive over TCP with their own authenticated host names.
    template <class CMD>
    int run(Machine* peer) {
        NetConnection* c = nullptr;
        if (peer == &cm_) c = &cm_tcp_.conn;
        if (peer == &intruder_) c = &intruder_tcp_.conn;
        return CommandDriver<CMD>::run(*ends_[1], peer, c);
    }
    template <class CMD>
    int run_on(Machine* peer, NetConnection* c) {
        return CommandDriver<CMD>::run(*ends_[1], peer, c);
    }
    void send_classes(std::initializer_list<const char*> names) {
        CtlParms* parms = new CtlParms(0);
        parms->get_ref(nullptr);
        for (const char* n : names) parms->strList.insert(string(n));
        ends_[0]->encode();
        ASSERT_TRUE(parms->route(*ends_[0]));
        ASSERT_TRUE(ends_[0]->endofrecord(1));
        parms->rel_ref(nullptr);
    }
    const char* state() { return machine_.startd_state().chars(); }

    QwStream* ends_[2] = {nullptr, nullptr};
    StarterTable starters_;
    StartdMachine machine_{string("node1")};
    Peer cm_tcp_{Socket::STREAM_INET, "CM.example"};
    Peer intruder_tcp_{Socket::STREAM_INET, "intruder.example"};
    StartdMachine cm_{string("cm")}, intruder_{string("intruder")};
};

TEST_F(AdminRequests, NodeOrdersChangeTheAdvertisedState) {
    EXPECT_STREQ(state(), "Idle");
    run<DrainInboundTransaction>(&cm_);
    EXPECT_STREQ(state(), "Drain");
    run<ResumeInboundTransaction>(&cm_);
    EXPECT_STREQ(state(), "Idle");
    run<FlushInboundTransaction>(&cm_);
    EXPECT_STREQ(state(), "Flush");
    run<SuspendInboundTransaction>(&cm_);
    EXPECT_STREQ(state(), "Suspend");
    run<ResumeInboundTransaction>(&cm_);
    EXPECT_STREQ(state(), "Idle");
}

TEST_F(AdminRequests, UnauthorisedPeersAreRefused) {
    EXPECT_EQ(run<DrainInboundTransaction>(&intruder_), 0);
    EXPECT_STREQ(state(), "Idle");
    EXPECT_EQ(run<DrainInboundTransaction>(nullptr), 0);
    EXPECT_STREQ(state(), "Idle");
    run<DrainInboundTransaction>(VALIDATION_FAILED);
    EXPECT_STREQ(state(), "Idle");

    run<DrainInboundTransaction>(&cm_);
    run<ResumeInboundTransaction>(&intruder_);
    EXPECT_STREQ(state(), "Drain") << "nor may an intruder resume a drained node";

    send_classes({"allclasses"});
    run<DrainClassInboundTransaction>(&intruder_);
    EXPECT_EQ(machine_.run_classes()[0].flags & 2, 0);
}

// Who may give a node-wide order, by the connection it came on.
TEST_F(AdminRequests, PeerPermissionByConnection) {
    struct Case {
        const char* what;
        Socket::Kind kind;
        const char* host;
        bool cred;
        uid_t uid;
        const char* user;
        int validated;
        bool allowed;
    } cases[] = {
        {"admin host over TCP (case-blind)", Socket::STREAM_INET, "cm.EXAMPLE", false, 0, "", 1, true},
        {"other known host over TCP", Socket::STREAM_INET, "intruder.example", false, 0, "", 1, false},
        {"admin host that failed the handshake", Socket::STREAM_INET, "cm.example", false, 0, "", 0, false},
        {"root over the Unix socket", Socket::STREAM_UNIX, "node1", true, 0, "root", 1, true},
        {"the daemon's own user", Socket::STREAM_UNIX, "node1", true, ::geteuid(), "me", 1, true},
        {"an administrator", Socket::STREAM_UNIX, "node1", true, 54321, "qwadmin", 1, true},
        {"another local user", Socket::STREAM_UNIX, "node1", true, 54322, "mallory", 1, false},
        {"a local user named like an admin host", Socket::STREAM_UNIX, "cm.example", true, 54322, "cm.example", 1,
         false},
        {"a Unix peer the kernel did not name", Socket::STREAM_UNIX, "cm.example", false, 0, "", 1, false},
    };
    for (const Case& c : cases) {
        if (c.cred && !c.allowed && c.uid == ::geteuid()) continue;  // the tests run as that user
        Peer p(c.kind, c.host);
        p.conn.validated = c.validated;
        p.conn.has_peer_cred = c.cred;
        p.conn.peer_cred.uid = c.uid;
        p.conn.peer_cred.user = c.user;
        run_on<DrainInboundTransaction>(&cm_, &p.conn);
        EXPECT_STREQ(state(), c.allowed ? "Drain" : "Idle") << c.what;
        run_on<ResumeInboundTransaction>(&cm_, &cm_tcp_.conn);
        EXPECT_STREQ(state(), "Idle") << c.what;
    }
    // Without a connection (a datagram) nobody may give an order.
    run_on<DrainInboundTransaction>(&cm_, nullptr);
    EXPECT_STREQ(state(), "Idle");
}

TEST_F(AdminRequests, ShutdownRefusesEveryRequest) {
    startd_admin_setup().shuttingDown = [] { return true; };
    run<DrainInboundTransaction>(&cm_);
    EXPECT_STREQ(state(), "Idle");
}

TEST_F(AdminRequests, ClassDrainAndResume) {
    send_classes({"small"});
    EXPECT_EQ(run<DrainClassInboundTransaction>(&cm_), 1);
    EXPECT_EQ(machine_.run_classes()[0].flags & 2, 2);
    send_classes({});
    run<ResumeClassInboundTransaction>(&cm_);
    EXPECT_EQ(machine_.run_classes()[0].flags & 2, 2) << "an empty list changes nothing";
    send_classes({"small"});
    run<ResumeClassInboundTransaction>(&cm_);
    EXPECT_EQ(machine_.run_classes()[0].flags & 2, 0);
}

// Any peer may ask; each query gets one reply record, and an empty record
// follows it.  A node that enforces consumable resources answers for the
// step asked for (2: not running here); any other says it does not
// enforce them (3).
TEST_F(AdminRequests, WorkloadStatisticsQuery) {
    struct Case {
        int query_type;
        int reply;
        bool cluster_enforces, machine_enforces;
        const char* line;  // logged for a query without statistics
    } cases[] = {
        {4, 3, false, false, "Resources are not enforced for this machine."},
        {1, 1, false, false, nullptr},
        {5, 3, true, false, "Resources are not enforced for this machine."},
        // Enforced: the statistics of the step asked for, which this node
        // does not hold.
        {4, 2, true, true, nullptr},
    };
    for (const Case& c : cases) {
        machine_.set_resource_enforcement(c.cluster_enforces, c.machine_enforces);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        QueryParms* q = new QueryParms(0);
        q->get_ref(nullptr);
        q->flags = c.query_type;
        ends_[0]->encode();
        ASSERT_TRUE(q->route(*ends_[0]));
        ASSERT_TRUE(ends_[0]->endofrecord(1));
        q->rel_ref(nullptr);
        ASSERT_EQ(run<RgxStatCommand>(&intruder_), 1);
        int reply = 0;
        ends_[0]->decode();
        ASSERT_TRUE(ends_[0]->route(reply));
        EXPECT_EQ(reply, c.reply) << "query type " << c.query_type;
        EXPECT_EQ(log.count("Resources are not enforced"), c.line ? 1 : 0) << log.text();
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        ends_[0]->skiprecord();
        int more = 0;
        EXPECT_FALSE(ends_[0]->route(more)) << "the record after the reply is empty";
        ends_[0]->skiprecord();
    }
}

}  // namespace

// Over the Unix-domain socket a local user other than root and the daemon's
// user reaches only the administration (which checks its sender itself),
// the job query and the task spawner's request (167, whose asker the
// step's starter checks against the step's owner); the job and step
// requests of the daemons stay closed.
TEST(StartdCommandTable, OnlyAdministrationTheJobQueryAndTheTaskSpawnerAreOpenToLocalUsers) {
    NetProcess process(1);
    ASSERT_EQ(register_startd_commands(process), 40);
    const std::set<int> open = {28, 45, 85, 47, 48, 46, 86, 67, 82, 80, 50, 17, 97, 31, 167};
    for (int32_t code : kStartdCommandCodes) {
        const CommandEntry* e = process.commandTable()->find(code);
        ASSERT_NE(e, nullptr) << code;
        EXPECT_EQ(e->local_users, open.count(code) == 1) << "code " << code << " " << e->name.chars();
    }
}
