// The collector requests of the node and scheduling daemons as their
// handlers run them on a request's stream: the shutdown notices, a fenced
// daemon's reset, the daemons-runs-here report, and the short replies of
// the buffered updates by the peer's protocol version.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "nodes/CollectorCmd.h"
#include "core/MachineQueues.h"
#include "model/cmMachine.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/LogCapture.h"
#include "memory_request.h"
#include "own_process_fixture.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// A request's stream over memory, given the integers the handler reads.
struct Request : MemoryRequest {
    // An empty list leaves the handler nothing to read, and a list that is too short makes a later
    // read fail; the cases below use both.
    explicit Request(const std::vector<int32_t>& values) : MemoryRequest(ints(values)) {}
};

// Each test runs between open_process and close_process. A test gets its machines through
// machine(), which notes each one so that TearDown can give its reference back.
class CollectorCmdTest : public OwnProcessTest {
protected:
    void SetUp() override {
        open_process();
    }
    void TearDown() override {
        // The order matters: updates still queued for a machine are drained while the test's
        // references are held, then the references go, and the process is closed last.
        drain_machine_queues(nullptr, 10000);
        for (Machine* m : machines_) m->rel_ref("test");
        close_process();
    }
    // A machine of the cluster, named after the test and the case.
    cmMachine* machine(const std::string& suffix) {
        // The name keeps cases apart, so none meets the state another left: the first case of
        // ShutdownNotices gets "cc-ShutdownNotices-up". A suffix must therefore be unique within
        // its test.
        const std::string name = std::string("cc-") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + suffix;
        Machine* m = Machine::get_machine(name.c_str());
        // Noted before the cast, so the reference is given back even when the cast yields null.
        // Callers check for that null.
        machines_.push_back(m);
        return dynamic_cast<cmMachine*>(m);
    }

    std::vector<Machine*> machines_;
};

TEST_F(CollectorCmdTest, ShutdownNotices) {
    struct Case {
        const char* what;
        bool schedd_notice;
        bool schedd_up;
    } cases[] = {
        {"scheduling daemon that is up", true, true},
        {"scheduling daemon not marked up", true, false},
        {"node daemon", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = machine(c.schedd_notice ? (c.schedd_up ? "up" : "notup") : "node");
        ASSERT_NE(m, nullptr);
        // Both daemons' flags start out set, whichever notice is sent, so the checks can tell the
        // flag a notice clears from those it must leave.
        m->set_flag(cmMachine::CONNECTED | cmMachine::STARTD_AVAIL | (c.schedd_up ? cmMachine::SCHEDD_UP : 0u));
        // An up daemon starts from 0, so the 7 expected after its notice must have been written by
        // the handler. In the second case the code is 7 already and has to stay so.
        m->schedd_state_code = c.schedd_up ? 0 : 7;
        m->startd_state = "Idle";
        m->startd_running = 1;
        Request req({});
        LogCapture log(D_ALWAYS);
        if (c.schedd_notice) {
            ScheddShutdownCommand t(req.stream, m);
            t.do_command();
        } else {
            StartdShutdownCommand t(req.stream, m);
            t.do_command();
        }
        EXPECT_GT(m->time_stamp, 0);
        EXPECT_FALSE(m->flag(cmMachine::SCHEDD_UP));
        // The line marks the change from up to down, so a notice for a scheduling daemon that was
        // not marked up logs none, and neither does the node daemon's notice.
        EXPECT_EQ(log.count("is down\n"), c.schedd_up ? 1 : 0) << log.text();
        if (c.schedd_notice) {
            EXPECT_FALSE(m->flag(cmMachine::CONNECTED));
            EXPECT_EQ(m->schedd_state_code, 7);
            EXPECT_TRUE(m->flag(cmMachine::STARTD_AVAIL)) << "the node daemon is not concerned";
        } else {
            // The node daemon's notice leaves the connection flag alone, unlike the scheduling
            // daemon's. It takes the state from "Idle" to "Down" and the running count from 1 to
            // 0.
            EXPECT_TRUE(m->flag(cmMachine::CONNECTED));
            EXPECT_FALSE(m->flag(cmMachine::STARTD_AVAIL));
            EXPECT_STREQ(m->startd_state.chars(), "Down");
            EXPECT_EQ(m->startd_running, 0);
        }
        EXPECT_TRUE(req.written().empty()) << "no reply";
    }
}

TEST_F(CollectorCmdTest, AFencedSchedulingDaemonsResetIsDiscarded) {
    cmMachine* m = machine("fenced");
    ASSERT_NE(m, nullptr);
    m->schedd_fenced = 1;
    // Taken after the fence is set and before the command runs, so that any flag the handler
    // touched would show in the comparison.
    const uint32_t flags = m->flags();
    Request req({});
    LogCapture log(D_ALWAYS);
    ScheddResetCommand t(req.stream, m);
    t.do_command();
    EXPECT_EQ(log.count(std::string("ScheddReset command for \"") + m->name().chars() +
                        "\" discarded. Schedd has been fenced.\n"),
              1);
    EXPECT_EQ(m->flags(), flags);
    // The test sets neither the state code nor the time stamp. A handled shutdown notice stamps
    // the time, whereas a discarded reset must leave it at 0.
    EXPECT_EQ(m->schedd_state_code, 7);
    EXPECT_EQ(m->time_stamp, 0);
}

TEST_F(CollectorCmdTest, DaemonsRunsHereStoresWhatWasReceived) {
    struct Case {
        const char* what;
        std::vector<int32_t> ints;
        int32_t startd, schedd;
        int lost_lines;
    } cases[] = {
        {"both", {1, 0}, 1, 0, 0},
        {"only the first", {0}, 0, -1, 1},
        {"nothing", {}, -1, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = machine(std::to_string(c.ints.size()));
        ASSERT_NE(m, nullptr);
        // 7 is neither a value sent nor the -1 that stands for a failed read, so a field the
        // handler skipped would show. With {0} the first field becomes 0, the second read fails,
        // and the result is -1 and one logged line. With nothing sent both reads are still tried,
        // giving two lines.
        m->startd_runs_here = 7;
        m->schedd_runs_here = 7;
        Request req(c.ints);
        LogCapture log(D_ALWAYS);
        SendCMDaemonsRunsHereInboundTransaction t(req.stream, m);
        t.do_command();
        EXPECT_EQ(m->startd_runs_here, c.startd);
        EXPECT_EQ(m->schedd_runs_here, c.schedd);
        EXPECT_EQ(log.count("Could not receive"), c.lost_lines);
    }
    // A sender the central manager holds no machine for changes nothing.
    QwMachine stranger;
    stranger.init(string("cc-stranger"));
    Request req({1, 1});
    LogCapture log(D_ALWAYS);
    SendCMDaemonsRunsHereInboundTransaction t(req.stream, &stranger);
    t.do_command();
    EXPECT_EQ(log.count("Cannot find machine cc-stranger to set startd/schedd runs here!\n"), 1);
}

TEST_F(CollectorCmdTest, BufferedUpdatesReplyByThePeersVersion) {
    // Schedulers' and preemption values the adapter reply carries.
    cluster_.Sched_Type = 1;
    // The two values differ so that a swap would show: in the reply to node daemon 91, 1 follows
    // 17038 and 2 follows 17080.
    cluster_.PmptSupType = 2;
    struct Case {
        const char* what;
        int32_t code;
        int version;
        int32_t fair_share_shares, fair_share_interval;
        std::vector<int32_t> reply;  // the integers written
    } cases[] = {
        {"scheduling daemon 129", 19, 129, 100, 6, {}},
        {"scheduling daemon 130, fair share off", 19, 130, 0, 6, {0}},
        {"scheduling daemon 130, fair share on", 19, 130, 100, 6, {6}},
        {"node daemon 90", 120, 90, 0, 0, {}},
        {"node daemon 91", 120, 91, 0, 0,
         {17038, QW_INTEGER, 1, 17080, QW_INTEGER, 2, QW_MachineProtocolVersion, QW_INTEGER, QW_PROTOCOL_VERSION, 4001}},
    };
    // The cases sit on both sides of each limit: scheduling daemons are answered from version 130,
    // node daemons from 91. At 130 the answer is the fair share interval, 6, or 0 when the total
    // shares are 0, even though the interval is still 6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cluster_.fair_share_total_shares = c.fair_share_shares;
        cluster_.fair_share_interval = c.fair_share_interval;
        // The shares are part of the name because two cases have the same code and version:
        // "19-130-0" and "19-130-100".
        cmMachine* m = machine(std::to_string(c.code) + "-" + std::to_string(c.version) + "-" +
                               std::to_string(c.fair_share_shares));
        ASSERT_NE(m, nullptr);
        m->setLastKnownVersion(c.version);
        // An empty buffer: queued, and refused when it is decoded.
        Request req({0});
        if (c.code == 19) {
            ScheddInfoInboundTransaction t(req.stream, m);
            t.do_command();
        } else {
            SendAllAdaptersInboundTransaction t(req.stream, m);
            t.do_command();
        }
        EXPECT_EQ(req.written(), c.reply);
        // Exactly one update was queued for this machine, even where no reply was written. The
        // reply is checked before the drain, so it does not wait for the decoding.
        EXPECT_EQ(drain_machine_queues(m, 10000), 1);
    }
}

TEST_F(CollectorCmdTest, AnUpdateWithoutItsBufferQueuesNothingAndAnswersNothing) {
    struct Case {
        int32_t code;
        const char* line;
    } cases[] = {
        {20, "Cannot receive context buffer from startd at "},
        {19, "Cannot receive context buffer from schedd at "},
        {120, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        cmMachine* m = machine(std::to_string(c.code));
        ASSERT_NE(m, nullptr);
        // 200 is above both limits at which a reply starts, 130 and 91, so the silence checked
        // below comes from the missing buffer and not from an old peer.
        m->setLastKnownVersion(200);
        // A length that the rest of the request does not hold.
        Request req({64, 1});
        // D_PERF is captured too, because finding no "@@@ " line proves something only if such
        // lines would be caught.
        LogCapture log(D_ALWAYS | D_PERF);
        if (c.code == 20) {
            StartdInfoInboundTransaction t(req.stream, m);
            t.do_command();
        } else if (c.code == 19) {
            ScheddInfoInboundTransaction t(req.stream, m);
            t.do_command();
        } else {
            SendAllAdaptersInboundTransaction t(req.stream, m);
            t.do_command();
        }
        EXPECT_EQ(log.count(std::string(c.line) + m->name().chars() + "\n"), 1) << log.text();
        EXPECT_EQ(log.count("@@@ "), 0) << "nothing is queued";
        EXPECT_TRUE(req.written().empty());
    }
}

}  // namespace

// An adapter list that arrives marks every adapter the machine holds as not
// current before it is decoded, the switch adapters under each adapter
// manager too, and the manager follows them; a list that cannot be decoded
// leaves them so.
TEST_F(CollectorCmdTest, AnAdapterListMarksEveryAdapterAndEveryManagedOneNotCurrent) {
    cmMachine* m = machine("managers");
    const int32_t now = QwConfig::global_config_count.load();
    QwAdapter* plain = new QwAdapter;
    plain->init("eth0");
    QwAdapterManager* manager = new QwAdapterManager;
    manager->init("mgr0");
    QwSwitchAdapter* managed[2] = {new QwSwitchAdapter, new QwSwitchAdapter};
    managed[0]->init("sn0");
    managed[1]->init("sn1");
    for (QwSwitchAdapter* a : managed) {
        // Every adapter starts at the current configuration count, so the now - 1 found later can
        // only come from the marking.
        a->set_config_generation(now);
        manager->manage(a);
        manager->manage(a);  // once
    }
    EXPECT_EQ(manager->managedCount(), 2);
    UiList<QwAdapter>::cursor_t at = nullptr;
    // The cast gives both list elements one type, which the braced list needs for its type to be
    // deduced. The switch adapters are not inserted: the machine reaches them only through the
    // manager.
    for (QwAdapter* a : {plain, static_cast<QwAdapter*>(manager)}) {
        a->set_config_generation(now);
        m->adapter_list().insert_last(a, at);
    }
    // Three bytes are no machine record.
    char* bytes = static_cast<char*>(std::malloc(3));
    std::memset(bytes, 0xff, 3);
    LogCapture log(D_ALWAYS);
    auto* t = new SendAllAdaptersLocalTransaction(m, bytes, 3);
    // The test holds its own reference while the command runs, and does not touch the transaction
    // after giving it up.
    t->get_ref("test");
    t->do_command();
    t->rel_ref("test");
    EXPECT_TRUE(log.contains("SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from "
                             "Startd at "))
        << log.text();
    // A null cursor starts the walk at the head again, since the insertions above have used it.
    at = nullptr;
    int seen = 0;
    while (QwAdapter* a = m->adapter_list().list().next(at)) {
        EXPECT_EQ(a->config_generation(), now - 1) << a->adapterName().chars();
        ++seen;
    }
    // Without this count an empty list would pass the loop unchecked. It is 2, the plain adapter
    // and the manager; the managed ones are checked separately below.
    EXPECT_EQ(seen, 2);
    for (QwSwitchAdapter* a : managed) {
        EXPECT_EQ(a->config_generation(), now - 1) << a->adapterName().chars();
        EXPECT_FALSE(a->isCurrent());
    }
    // A walk stops where its functor says so.
    struct Count : QwAdapterManager::Functor {
        int n = 0;
        // The first call makes n 1, and 1 < 1 is false, so it returns 0 and the walk ends there.
        // traverse hands back that 0, and n stays 1 although two adapters are managed.
        int operator()(QwSwitchAdapter*) override { return ++n < 1 ? 1 : 0; }
    } first_only;
    EXPECT_EQ(manager->traverse(first_only), 0);
    EXPECT_EQ(first_only.n, 1);
}
