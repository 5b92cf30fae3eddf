// A scheduling daemon's machine update: the state code its record carries
// brings the daemon up or takes it down, the protocol version it carries
// becomes the machine's last known version, and an update that is refused
// or discarded changes neither.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "core/MachineQueues.h"
#include "model/cmMachine.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/LogCapture.h"
#include "outbound_recorder.h"
#include "own_process_fixture.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../support/MemStream.h"
#include "../support/TestRecordEnv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The daemon's machine record as the library encodes it.
Bytes machine_record(const std::string& name, int32_t state, int version) {
    QwMachine sent;
    sent.init(string(name.c_str()));
    sent.schedd_state_code = state;
    sent.setLastKnownVersion(version);
    Bytes bytes = testsupport::wire_form(sent);
    EXPECT_FALSE(bytes.empty()) << "the machine did not encode";
    return bytes;
}

// Bytes written field by field.
struct Encoder {
    testsupport::MemStream out;
    Encoder& i(int32_t v) {
        EXPECT_TRUE(out.stream.route(v));
        return *this;
    }
    Encoder& elem(Element* e) {
        EXPECT_TRUE(e->route(out.stream));
        e->deallocate();
        return *this;
    }
};

class ScheddInfoTest : public OwnProcessTest {
protected:
    void SetUp() override {
        // The orders of a reset go to port 0 of a loopback address, which
        // refuses them at once.
        open_process();
    }
    void TearDown() override {
        for (cmMachine* m : machines_) {
            settle(m);
            m->rel_ref("test");
        }
        close_process();
    }

    // A machine whose name is a loopback address of its own, so that the
    // queue of its scheduling daemon is its own too.
    cmMachine* machine() {
        auto* m = new cmMachine(record_env());
        m->init(string(("127.0.0." + std::to_string(10 + machines_.size())).c_str()));
        m->get_ref("test");
        machines_.push_back(m);
        return m;
    }

    // Takes the daemon down, so that the orders of a reset give up, and
    // waits until its queue has let them go.
    void settle(cmMachine* m) {
        lock_queues(*process_, "ScheddInfoTest");
        m->machine_lock.p();
        if (m->flag(cmMachine::SCHEDD_UP)) m->schedd_down(*process_);
        m->machine_lock.v();
        unlock_queues(*process_, "ScheddInfoTest");
        EXPECT_EQ(drain_machine_queues(m, 60000), 1);
    }

    int apply(cmMachine* m, const Bytes& bytes, std::size_t* left = nullptr) {
        testsupport::MemStream in(bytes);
        const int result = m->scheddInfo(*process_, in.stream);
        if (left) *left = in.remaining();
        return result;
    }

    // What the update left, read under the machine's lock (a reset's
    // orders may be asking about the daemon meanwhile).
    struct Seen {
        bool up, connected, send_all;
        int32_t state;
        int32_t time_stamp;
    };
    static Seen seen(cmMachine* m) {
        m->machine_lock.p();
        Seen s{m->flag(cmMachine::SCHEDD_UP), m->flag(cmMachine::CONNECTED), m->flag(cmMachine::SEND_ALL_ACTIVE),
               m->schedd_state_code, m->time_stamp};
        m->machine_lock.v();
        return s;
    }

    std::vector<cmMachine*> machines_;
};

TEST_F(ScheddInfoTest, TheReportedStateBringsTheDaemonUpOrTakesItDown) {
    struct Case {
        const char* what;
        bool up_before;
        int32_t state;
        int version;
        bool up_after;
        int32_t state_after;
    } cases[] = {
        // A reset by an old daemon: its version, recorded from this very
        // record, spares it the reservation order.
        {"a down daemon reports available", false, 0, 80, true, 0},
        {"an up daemon reports available", true, 0, 150, true, 0},
        // Drained or draining, the daemon takes no new jobs but stays up
        // with its queued steps, and is shown as it reported.
        {"an up daemon reports drained", true, 1, 150, true, 1},
        {"an up daemon reports draining", true, 2, 150, true, 2},
        {"an up daemon reports flushed", true, 3, 150, false, 7},
        {"an up daemon reports flushing", true, 4, 150, false, 7},
        {"an up daemon reports a code without a name", true, 5, 150, false, 7},
        {"an up daemon reports down", true, 7, 150, false, 7},
        {"a down daemon reports drained", false, 1, 80, true, 1},
        {"a down daemon reports down", false, 7, 150, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = machine();
        const std::string name = m->name().chars();
        if (c.up_before) {
            m->set_flag(cmMachine::SCHEDD_UP);
            m->schedd_state_code = 0;
        }
        LogCapture log(D_ALWAYS);
        std::size_t left = 1;
        EXPECT_EQ(apply(m, machine_record(name, c.state, c.version), &left), 1);
        EXPECT_EQ(left, 0u) << "the update is read completely";
        const Seen s = seen(m);
        EXPECT_EQ(s.up, c.up_after);
        EXPECT_EQ(s.state, c.state_after);
        EXPECT_TRUE(s.connected);
        EXPECT_GT(s.time_stamp, 0);
        EXPECT_EQ(m->getLastKnownVersion(), c.version);
        const bool reset = !c.up_before && c.up_after;
        EXPECT_EQ(s.send_all, reset) << "a reset asks for the daemon's job list";
        EXPECT_EQ(log.count("Schedd on machine " + name + " is up\n"), reset ? 1 : 0) << log.text();
        EXPECT_EQ(log.count("Schedd on machine " + name + " is down\n"), c.up_before && !c.up_after ? 1 : 0);
        EXPECT_EQ(log.count("SendAllReservations will not be sent to backlevel Schedd on " + name + ".\n"),
                  reset ? 1 : 0);
        EXPECT_EQ(m->machine_lock.internal()->value(), 1) << "the machine's lock is given back";
        settle(m);
    }
}

TEST_F(ScheddInfoTest, ARefusedOrDiscardedUpdateChangesNeitherStateNorVersion) {
    const Bytes down = machine_record("127.0.0.10", 7, 120);
    const Bytes without_end(down.begin(), down.end() - 4);
    Encoder bad_version;
    bad_version.i(QW_MACHINE)
        .i(QW_MachineScheddState)
        .elem(Element::allocate_int(7))
        .i(QW_MachineProtocolVersion)
        .elem(Element::allocate_string("a hundred"))
        .i(0);
    struct Case {
        const char* what;
        bool fenced;
        Bytes bytes;
        int result;
        const char* line;
    } cases[] = {
        {"a record without its end", false, without_end, 0, "Cannot receive machine from schedd\n"},
        {"a text where the version goes", false, bad_version.out.bytes(), 0,
         "Cannot receive machine from schedd\n"},
        {"an update of a fenced daemon", true, down, 1,
         "SCHEDD update for \"127.0.0.10\" discarded. Schedd has been fenced.\n"},
    };
    cmMachine* m = machine();
    ASSERT_STREQ(m->name().chars(), "127.0.0.10");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m->machine_flags = cmMachine::SCHEDD_UP;
        m->schedd_state_code = 0;
        m->schedd_fenced = c.fenced ? 1 : 0;
        m->setLastKnownVersion(50);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(apply(m, c.bytes), c.result);
        EXPECT_EQ(log.count(c.line), 1) << log.text();
        EXPECT_TRUE(m->flag(cmMachine::SCHEDD_UP));
        EXPECT_EQ(m->schedd_state_code, 0) << "the state code still agrees with the daemon being up";
        EXPECT_EQ(m->getLastKnownVersion(), 50);
        EXPECT_EQ(log.count("is down"), 0);
        EXPECT_EQ(m->machine_lock.internal()->value(), 1);
    }
    m->schedd_fenced = 0;
}

}  // namespace

// A job batch from a scheduling daemon counts as its word that it is up only
// while the central manager has had no other word of it since it started: a
// daemon that reported itself down, or was taken down, or is fenced, stays as
// it is, and one already up is left alone.
TEST_F(ScheddInfoTest, AJobBatchBringsUpOnlyADaemonNotHeardOfSinceTheStart) {
    enum class Before { Fresh, ReportedDown, TakenDown, Up, Fenced };
    struct Case {
        const char* what;
        Before before;
        bool reset;
    } cases[] = {
        {"a daemon not heard of since the start", Before::Fresh, true},
        {"a daemon whose update said down", Before::ReportedDown, false},
        {"a daemon taken down with its machine", Before::TakenDown, false},
        {"a daemon already up", Before::Up, false},
        {"a fenced daemon", Before::Fenced, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = machine();
        const std::string name = m->name().chars();
        // The updates name an old protocol version: the reset they may
        // bring sends no reservation order, which would wait on the queue.
        switch (c.before) {
            case Before::Fresh: break;
            case Before::ReportedDown: EXPECT_EQ(apply(m, machine_record(name, 7, 80)), 1); break;
            case Before::TakenDown:
                lock_queues(*process_, "ScheddInfoTest");
                m->machine_lock.p();
                m->machine_down(*process_);
                m->machine_lock.v();
                unlock_queues(*process_, "ScheddInfoTest");
                break;
            case Before::Up: EXPECT_EQ(apply(m, machine_record(name, 0, 80)), 1); break;
            case Before::Fenced: m->schedd_fenced = 1; break;
        }
        const Seen before = seen(m);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(m->schedd_batch_arrived(*process_), c.reset);
        const Seen s = seen(m);
        EXPECT_EQ(s.up, c.reset || before.up);
        EXPECT_EQ(s.state, c.reset ? 0 : before.state);
        EXPECT_EQ(log.count("Schedd on machine " + name + " is up\n"), c.reset ? 1 : 0) << log.text();
        if (c.reset) {
            EXPECT_TRUE(s.send_all && s.connected) << "a reset asks for the daemon's job list";
        }
        // A second batch finds the daemon up and resets nothing.
        EXPECT_FALSE(m->schedd_batch_arrived(*process_));
        EXPECT_EQ(log.count("Schedd on machine " + name + " is up\n"), c.reset ? 1 : 0);
        EXPECT_EQ(m->machine_lock.internal()->value(), 1) << "the machine's lock is given back";
        m->schedd_fenced = 0;
        settle(m);
    }
}

// A reset made before the daemon reported its protocol version (a job batch
// came first) leaves the reservation exchange out; the first update that
// reports a version above 89 brings it (with the queue enable, the jobs
// being fetched already), once.  A back-level version brings none, and a
// reset that knew the version leaves nothing to follow.
TEST_F(ScheddInfoTest, AResetBeforeTheVersionIsKnownGetsTheReservationExchangeFromAnUpdate) {
    struct Case {
        const char* what;
        bool batch_first;
        int version;
        std::vector<std::string> resyncs;
    } cases[] = {
        {"a job batch, then an update of version 140", true, 140, {"0", "140 active"}},
        {"a job batch, then an update of version 80", true, 80, {"0"}},
        {"an update of version 140 first", false, 140, {"140"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> resyncs;
        OutboundRecorder recorder;
        recorder.on_resync = [&resyncs](cmMachine*, int version, bool active) {
            resyncs.push_back(std::to_string(version) + (active ? " active" : ""));
        };
        cmMachine* m = machine();
        const std::string name = m->name().chars();
        LogCapture log(D_ALWAYS);
        if (c.batch_first) {
            EXPECT_TRUE(m->schedd_batch_arrived(*process_));
        }
        // Two updates: only the first may bring the exchange.
        EXPECT_EQ(apply(m, machine_record(name, 0, c.version)), 1);
        EXPECT_EQ(apply(m, machine_record(name, 0, c.version)), 1);
        EXPECT_EQ(resyncs, c.resyncs);
        EXPECT_EQ(log.count("Schedd on machine " + name + " reports protocol version 140: its reservations are "
                            "exchanged now.\n"),
                  c.resyncs.size() == 2 ? 1 : 0)
            << log.text();
        EXPECT_EQ(m->machine_lock.internal()->value(), 1);
        settle(m);
    }
}
