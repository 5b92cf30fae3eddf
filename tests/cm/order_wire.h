// An order of the central manager run over a local stream pair whose far
// end plays the daemon it goes to: the daemon's answer is written before
// the order runs, and what the order sent is read back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log/LogCapture.h"
#include "model/Machine.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/TransAction.h"

namespace qwtest {

// Two connected streams: `cm` for the order, `daemon` for the far end.
struct Wire {
    Wire() {
        QwStream* ends[2] = {nullptr, nullptr};
        EXPECT_EQ(QwStream::stream_pair(ends), 0);
        cm = ends[0];
        daemon = ends[1];
        cm->set_timeout(5);
        daemon->set_timeout(5);
    }
    ~Wire() {
        delete cm;
        delete daemon;
    }
    // The daemon's integer answer, waiting before the order runs.
    void answer(int value) {
        daemon->encode();
        ASSERT_TRUE(daemon->route(value));
        ASSERT_TRUE(daemon->endofrecord(1));
    }
    std::string read_string() {
        string v;
        EXPECT_TRUE(daemon->route(v));
        return v.chars();
    }
    int read_int() {
        int v = -12345;
        EXPECT_TRUE(daemon->route(v));
        return v;
    }
    // Nothing more in the order's record.
    void expect_record_end() {
        int extra = 0;
        EXPECT_FALSE(daemon->route(extra)) << "unexpected field " << extra;
        daemon->skiprecord();
    }
    QwStream* cm = nullptr;
    QwStream* daemon = nullptr;
};

// Runs the order as its queue does (the command code first) and leaves the
// far end positioned after the code.
inline int run(OutboundTransAction& t, Wire& w) {
    w.cm->encode();
    int code = t.command();
    EXPECT_TRUE(w.cm->route(code));
    const int status = t.executeCommand(w.cm);
    Thread::loseControl();
    w.daemon->decode();
    EXPECT_EQ(w.read_int(), t.command());
    return status;
}

// A failed exchange of the order (which the call takes over) with the daemon
// on machine: its answer lacks the integer, or the daemon is gone before
// the order is written.  The order fails with the one line expected.
enum class Failure { NO_ACK, DAEMON_GONE };
inline void expect_failed_exchange(OutboundTransAction* t, Machine* machine, Failure how, const std::string& line) {
    LogCapture log(D_ALWAYS);
    Wire w;
    t->get_ref(nullptr);
    t->set_machine(machine);
    if (how == Failure::NO_ACK) {
        w.daemon->encode();
        w.daemon->endofrecord(1);
        EXPECT_EQ(run(*t, w), 0);
    } else {
        delete w.daemon;
        w.daemon = nullptr;
        EXPECT_EQ(t->executeCommand(w.cm), 0);
        Thread::loseControl();
    }
    EXPECT_EQ(log.count(line), 1) << log.text();
    t->rel_ref(nullptr);
}

}  // namespace qwtest
