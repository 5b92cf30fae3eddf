// The central manager's interval timers: machine monitoring (machines that
// stop reporting are taken down, their steps' scheduling daemons are told
// once, and the node daemon is asked to verify its jobs when it returns)
// and the SYSPRIO rebalancing of the waiting steps.
//
// The scheduling and node daemons are stand-ins on loopback addresses of
// their own (each machine's name is its address), so that the orders the
// central manager queues are read off the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "state/IntervalTimers.h"
#include "core/MachineQueues.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "config/ConfigFile.h"
#include "config/QwConfig.h"
#include "log/LogCapture.h"
#include "queued_steps_fixture.h"
#include "record/Element.h"
#include "records_fixture.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "../support/TestRecordEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

// A daemon that takes the central manager's orders on one loopback address:
// every order is journalled as "<code>" or, for the machines-down order,
// "2 <step> <machine> <machine>...".  Orders that expect an answer get 1.
class OrderSink {
public:
    // Any failing step leaves ok_ false and no thread is started, so a test must assert ok()
    // before it uses port(). The key is kept by reference and has to outlive the sink.
    OrderSink(const char* address, const ClusterKey& key) : key_(key) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        // Port 0 lets the kernel pick a free port; getsockname below reads back the chosen one,
        // which the tests then write into the configuration.
        addr.sin_port = 0;
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 8) == 0;
        socklen_t len = sizeof addr;
        if (ok_) ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the listening socket is ready and every member, also those declared
        // after thread_, has been constructed.
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    // The order matters: raise stop_, wake a blocked read, join, and only then close the listening
    // socket, which serve() polls until it returns.
    ~OrderSink() {
        stop_ = true;
        // A connection the central manager keeps open is cut, so that the
        // read waiting on it returns.
        const int c = conn_.load();
        // A shutdown makes the pending read return but leaves the descriptor open, since the
        // serving thread is still using that number.
        if (c >= 0) ::shutdown(c, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // Hands out a copy made under the lock, because the serving thread may append while the caller
    // compares.
    std::vector<std::string> journal() {
        std::lock_guard<std::mutex> hold(m_);
        return journal_;
    }
    // Waits (generously: the suite runs loaded) until n orders arrived.
    bool wait_for(size_t n) {
        // The predicate covers orders that arrived before the call, so no wake-up can be missed.
        // The answer is false if fewer than n are there after 20 seconds.
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, std::chrono::seconds(20), [&] { return journal_.size() >= n; });
    }

private:
    // Serves one connection at a time on the sink's thread: accept, authenticate, then read orders
    // until the peer ends, a read fails or stop_ is set.
    void serve() {
        while (!stop_) {
            // The 20 ms limit is what lets the loop see stop_ when nobody connects; a timeout and
            // a poll error both just go round again.
            pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            string host, reason;
            // The handshake must succeed before any order is read. The callback admits every host
            // name, so only the key decides; on failure no stream has taken the descriptor yet and
            // it is closed here.
            if (!peer_auth_accept(c, key_, [](const char*) { return true; }, 10000, host, reason)) {
                ::close(c);
                continue;
            }
            // Stored before stop_ is read again, while the destructor sets stop_ before it reads
            // conn_. Whichever way the two threads interleave, at least one of them sees the
            // other's write and shuts the connection down, so the join cannot be left waiting for
            // the read timeout.
            conn_ = c;
            if (stop_) ::shutdown(c, SHUT_RDWR);
            QwStream s(new FileDesc(c));
            s.set_timeout(60);
            while (!stop_) {
                s.decode();
                int code = -1;
                // A closed peer, a timeout and the destructor's shutdown all end up here; the
                // outer loop then accepts the next connection or stops.
                if (!xdr_int(s.xdrs(), &code)) break;
                std::string entry = std::to_string(code);
                // Codes 0 and 50 are taken without an answer, so for a 50 the sender being
                // finished does not prove that it arrived here; a test needs wait_for for that.
                bool answer = code != 0 && code != 50;
                if (code == 2) {
                    // The step's id comes first on the wire and the list of machine names second.
                    // Both pointers start null, so a failed decode leaves a shorter journal entry
                    // instead of a bad access.
                    Element* id = nullptr;
                    Element* names = nullptr;
                    string text;
                    Vector<string> list;
                    if (Element::route_decode(s, id) && id) entry += std::string(" ") + id->to_string(text).chars();
                    if (Element::route_decode(s, names) && names && names->to_vector(list))
                        for (int i = 0; i < list.size(); ++i) entry += std::string(" ") + list[i].chars();
                    // The decoded elements belong to this function and are given back whether or
                    // not their text was used.
                    if (id) id->deallocate();
                    if (names) names->deallocate();
                }
                // Drops whatever is left of the record. Bodies of orders other than 2 are never
                // decoded, and without this their bytes would be read as the next order's code.
                s.skiprecord();
                // The entry is made before the answer goes out, so a sender that has its 1 can
                // rely on the order being in the journal. Code 0 is not journalled; it only ends
                // the connection.
                if (code != 0) {
                    std::lock_guard<std::mutex> hold(m_);
                    journal_.push_back(entry);
                    cv_.notify_all();
                }
                if (answer) {
                    s.encode();
                    int ack = 1;
                    if (!xdr_int(s.xdrs(), &ack) || !s.endofrecord(1)) break;
                }
                if (code == 0) break;
            }
            // Cleared before s goes out of scope, so that the destructor does not pick up the
            // number of a connection that is finished.
            conn_ = -1;
        }
    }

    const ClusterKey& key_;
    int fd_ = -1;
    // The connection being served, or -1 for none. Atomic because the serving thread writes it and
    // the destructor reads it.
    std::atomic<int> conn_{-1};
    int port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_; cv_ is signalled after each entry.
    std::vector<std::string> journal_;
};

// Each test names its machines after loopback addresses of its own, so that
// no two tests share a machine record or its queues.
class MonitorTest : public DaemonQueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        // Stands in for starting a server path thread: it gives back one reference on the machine
        // and answers 0, and starts nothing.
        process_.on_serverpath_thread_start = [](cmMachine* m) {
            m->rel_ref("test thread");
            return 0;
        };
        const std::string key_path = dir_ + "/key";
        // A fresh key in the scratch directory. The sinks are given this same
        // process_.clusterKey(), so both ends of the handshake agree.
        ASSERT_TRUE(ClusterKey::generate(key_path.c_str()));
        ASSERT_TRUE(process_.clusterKey().load(key_path.c_str()));
        take_class();
        user_ = record_env().do_get_user("mon-user");
        group_ = record_env().do_get_group("g1");
    }
    void TearDown() override {
        // Queued orders are drained first, while the steps and machines they concern are still
        // held.
        for (cmMachine* m : machines_) drain_machine_queues(m, 20000);
        for (cmStep* s : mine_) {
            // The fixture does not record which machines a step was put on, so it is taken off all
            // of them before its reference is dropped.
            for (cmMachine* m : machines_) m->machine_steppath.remove(s);
            s->rel_ref(nullptr);
        }
        // A test may end with machines still listed. Each entry is removed together with its
        // reference, and the cursor goes back to null so the walk restarts from the head instead
        // of from a deleted element.
        UiList<cmMachine>::cursor_t cur = nullptr;
        while (cmMachine* m = process_.machine_down_list.next(cur)) {
            process_.machine_down_list.delete_elem(m, cur);
            m->rel_ref("void cm::monitor_machines(int)");
            cur = nullptr;
        }
        for (cmMachine* m : machines_) m->rel_ref(nullptr);
        RecordsTest::TearDown();
    }

    // The configuration with the machines' stanzas and the stand-ins' ports.
    void configure(const std::vector<std::string>& machines, int schedd_port, int startd_port) {
        reconfigure_with_machines(machines, "monitor",
                                  "SCHEDD_STREAM_PORT = " + std::to_string(schedd_port) +
                                      "\nSTARTD_STREAM_PORT = " + std::to_string(startd_port) + "\n");
    }
    // A machine whose node daemon reported `age` seconds ago.
    cmMachine* reporting(const std::string& name, int age) {
        // The time stamp is set back by age: with the default interval of 60, an age of 600 is
        // stale and one of 5 is in time.
        cmMachine* m = machine(name);
        m->set_flag(cmMachine::STARTD_AVAIL | cmMachine::CONNECTED);
        m->time_stamp = static_cast<int32_t>(::time(nullptr)) - age;
        return m;
    }
    // Places a step on machines without dispatching it: the monitor finds it through each
    // machine's machine_steppath. It is noted in mine_ so that TearDown undoes both the entries
    // and the reference.
    cmStep* step_on(const std::string& id, cmMachine* schedd, std::vector<cmMachine*> on) {
        cmStep* s = held_step(id, "small", "g1");
        mine_.push_back(s);
        s->schedd_machine = schedd;
        // Counts the pointer just stored in the step, apart from the reference the fixture holds
        // on the machine.
        schedd->get_ref(nullptr);
        for (cmMachine* m : on) m->machine_steppath.insert(s);
        return s;
    }
    // Runs one monitoring pass directly, so a test counts passes and does not wait for a timer.
    void pass(int interval = 60) { process_.monitor_machines(interval); }
    bool listed(cmMachine* m) {
        UiList<cmMachine>::cursor_t cur = nullptr;
        while (cmMachine* x = process_.machine_down_list.next(cur))
            if (x == m) return true;
        return false;
    }

};

TEST_F(MonitorTest, StaleMachineIsReportedOnceAndAskedToVerifyItsJobsWhenItReturns) {
    OrderSink schedd_side("127.0.0.41", process_.clusterKey());
    OrderSink startd_side("127.0.0.42", process_.clusterKey());
    ASSERT_TRUE(schedd_side.ok() && startd_side.ok());
    configure({"127.0.0.41", "127.0.0.42"}, schedd_side.port(), startd_side.port());
    cmMachine* schedd = machine("127.0.0.41");
    // Without this flag the scheduling daemon counts as down and no order would be queued for it.
    schedd->set_flag(cmMachine::SCHEDD_UP);
    cmMachine* exec = reporting("127.0.0.42", 600);
    cmStep* s = step_on("mon1.1.0", schedd, {exec});

    LogCapture log(D_ALWAYS);
    pass();
    // Marked down and entered on the list; nothing is reported yet.
    EXPECT_FALSE(exec->flag(cmMachine::STARTD_AVAIL));
    EXPECT_FALSE(exec->flag(cmMachine::CONNECTED));
    EXPECT_TRUE(listed(exec));
    EXPECT_TRUE(log.contains("cm_machine 127.0.0.42 added to machine-down-candidate list"));
    EXPECT_TRUE(log.contains("cm_machine 127.0.0.42 down\n"));
    EXPECT_EQ(exec->down_count, 0);

    // The second pass finds the machine still silent: it leaves the list, is counted as down once
    // and its step is reported.
    pass();
    EXPECT_FALSE(listed(exec));
    EXPECT_EQ(exec->down_count, 1);
    EXPECT_TRUE(exec->flag(cmMachine::VERIFY_JOBS));
    // The names collected on the step are gone again once they have been put into the order.
    EXPECT_EQ(s->sched().down_machine_names.size(), 0);
    ASSERT_TRUE(schedd_side.wait_for(1));

    // Further passes over a machine that stays down must add nothing; the single journal entry and
    // the count of 1 below show it.
    pass();
    pass();
    ASSERT_EQ(drain_machine_queues(schedd, 20000), 1);
    EXPECT_EQ(schedd_side.journal(), std::vector<std::string>({"2 mon1.1.0 127.0.0.42"}));
    EXPECT_EQ(log.count("cm_step mon1.1.0 added to to_be_added_steps"), 1);

    // The node daemon reports again: its first update asks it to verify its
    // jobs, and only that one does.
    for (int update = 0; update < 3; ++update) {
        // The write end is closed before startdInfo reads, so the update has no content and the
        // read meets end of file instead of blocking. Only ends[1] is deleted here, as ends[0]
        // went to the stream.
        FileDesc* ends[2] = {nullptr, nullptr};
        ASSERT_EQ(FileDesc::pipe(ends), 0);
        ends[1]->close();
        QwStream stream(ends[0]);
        exec->startdInfo(process_, stream);
        delete ends[1];
    }
    // The first update turns VERIFY_JOBS into VERIFYING_JOBS; with the request flag cleared,
    // updates two and three send nothing, hence a single 50 in the journal.
    EXPECT_FALSE(exec->flag(cmMachine::VERIFY_JOBS));
    EXPECT_TRUE(exec->flag(cmMachine::VERIFYING_JOBS));
    ASSERT_TRUE(startd_side.wait_for(1));
    ASSERT_EQ(drain_machine_queues(exec, 20000), 1);
    EXPECT_EQ(startd_side.journal(), std::vector<std::string>({"50"}));
}

TEST_F(MonitorTest, OneOrderNamesEveryMachineOfTheStepAndDownSchedulingDaemonsHearNothing) {
    OrderSink schedd_side("127.0.0.43", process_.clusterKey());
    ASSERT_TRUE(schedd_side.ok());
    configure({"127.0.0.43", "mon2-a", "mon2-b", "mon2-down"}, schedd_side.port(), 1);
    cmMachine* schedd = machine("127.0.0.43");
    schedd->set_flag(cmMachine::SCHEDD_UP);
    // Configured like the others but never given SCHEDD_UP, so the step it owns must produce no
    // order.
    cmMachine* down_schedd = machine("mon2-down");
    cmMachine* a = reporting("mon2-a", 600);
    cmMachine* b = reporting("mon2-b", 600);
    cmStep* both = step_on("mon2.1.0", schedd, {a, b});
    cmStep* unheard = step_on("mon2.2.0", down_schedd, {a});

    pass();
    pass();
    ASSERT_TRUE(schedd_side.wait_for(1));
    ASSERT_EQ(drain_machine_queues(schedd, 20000), 1);
    // Both machines were found down in the same pass, and the step's names are gathered into one
    // order instead of two. The step mon2.2.0, also on mon2-a, does not appear.
    EXPECT_EQ(schedd_side.journal(), std::vector<std::string>({"2 mon2.1.0 mon2-a mon2-b"}));
    EXPECT_EQ(both->sched().down_machine_names.size(), 0);
    EXPECT_EQ(unheard->sched().down_machine_names.size(), 0);
    // Only a step whose scheduling daemon is up asks for a verification.
    EXPECT_TRUE(a->flag(cmMachine::VERIFY_JOBS));
    EXPECT_TRUE(b->flag(cmMachine::VERIFY_JOBS));
}

TEST_F(MonitorTest, NeverHeardMachineWithStepsIsReportedOnce) {
    OrderSink schedd_side("127.0.0.44", process_.clusterKey());
    ASSERT_TRUE(schedd_side.ok());
    configure({"127.0.0.44", "mon3-silent"}, schedd_side.port(), 1);
    cmMachine* schedd = machine("127.0.0.44");
    schedd->set_flag(cmMachine::SCHEDD_UP);
    cmMachine* silent = machine("mon3-silent");
    // A zero time stamp is what marks a machine as never heard from; the rest of the test depends
    // on it.
    ASSERT_EQ(silent->time_stamp, 0);
    step_on("mon3.1.0", schedd, {silent});

    LogCapture log(D_ALWAYS);
    // Five passes, yet one log line and one order: the report must not repeat although the machine
    // stays silent.
    for (int i = 0; i < 5; ++i) pass();
    ASSERT_TRUE(schedd_side.wait_for(1));
    ASSERT_EQ(drain_machine_queues(schedd, 20000), 1);
    EXPECT_EQ(schedd_side.journal(), std::vector<std::string>({"2 mon3.1.0 mon3-silent"}));
    EXPECT_EQ(log.count("cm_machine mon3-silent is never up, but jobs are running in that machine"), 1);
    // It was never marked down: it was never up.
    EXPECT_EQ(log.count("cm_machine mon3-silent down\n"), 0);
    EXPECT_FALSE(listed(silent));
}

TEST_F(MonitorTest, MachinesThatNeedNoReport) {
    configure({"mon4-empty", "mon4-back", "mon4-fresh"}, 1, 1);
    cmMachine* schedd = machine("mon4-schedd");  // no stanza: not current
    cmMachine* foreign = reporting("mon4-foreign", 600);
    cmMachine* empty = reporting("mon4-empty", 600);
    cmMachine* back = reporting("mon4-back", 600);
    cmMachine* fresh = reporting("mon4-fresh", 5);
    // The foreign machine is stale and has a step just like mon4-back, so its missing stanza is
    // the only thing that can explain why it is passed over.
    step_on("mon4.1.0", schedd, {back, foreign});

    LogCapture log(D_ALWAYS);
    pass();
    // Not in the current configuration: never examined.
    EXPECT_TRUE(foreign->flag(cmMachine::STARTD_AVAIL));
    EXPECT_EQ(log.count("mon4-foreign"), 0);
    // Stale without steps: down, but nothing to report.
    EXPECT_FALSE(empty->flag(cmMachine::STARTD_AVAIL));
    EXPECT_FALSE(listed(empty));
    // Reporting in time: left alone.
    EXPECT_TRUE(fresh->flag(cmMachine::STARTD_AVAIL));
    EXPECT_EQ(log.count("mon4-fresh"), 0);
    ASSERT_TRUE(listed(back));

    // Its node daemon reports before the next pass.
    back->set_flag(cmMachine::STARTD_AVAIL);
    back->time_stamp = static_cast<int32_t>(::time(nullptr));
    // The machine returned between the pass that listed it and this one, so it leaves the list
    // without being counted as down and without an order.
    pass();
    EXPECT_FALSE(listed(back));
    EXPECT_EQ(back->down_count, 0);
    EXPECT_EQ(log.count("to_be_added_steps"), 0);
    EXPECT_FALSE(back->flag(cmMachine::VERIFY_JOBS));
}

TEST_F(MonitorTest, MachineWithUnaccountedInitiatorsIsAskedToVerifyEverySecondPass) {
    OrderSink startd_side("127.0.0.45", process_.clusterKey());
    ASSERT_TRUE(startd_side.ok());
    configure({"127.0.0.45"}, 1, startd_side.port());
    cmMachine* m = reporting("127.0.0.45", 0);
    m->set_flag(cmMachine::INITIATORS_UNACCOUNTED);
    // The machine has just reported and the interval is an hour, so it cannot go stale here; the
    // unaccounted initiators alone cause the requests. Four passes give two of them.
    for (int i = 0; i < 4; ++i) pass(3600);
    ASSERT_TRUE(startd_side.wait_for(2));
    // The 1 expected here is not a number of orders: two went out.
    ASSERT_EQ(drain_machine_queues(m, 20000), 1);
    EXPECT_EQ(startd_side.journal(), std::vector<std::string>({"50", "50"}));
    // The flag alternates from pass to pass, so after an even number it is down again.
    EXPECT_FALSE(m->flag(cmMachine::VERIFY_DUE));
}

// ---- Rebalance ----

class RebalanceTest : public QueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        // The queue code files a step on its user's queues through this.
        take_class();
        user_ = record_env().do_get_user("rb-user");
        group_ = record_env().do_get_group("g1");
        schedd_ = held_machine("rb-schedd");
    }
    void TearDown() override {
        // The queue locks are taken before any step's context lock, and released only after the
        // last step has been filed again.
        lock_queues(process_, "RebalanceTest::TearDown");
        for (cmStep* s : mine_) {
            s->contextLock();
            // The state changes only while the step is on no queue: it leaves the queues under its
            // old state and is filed again as TERMINATED.
            process_.dequeue_step(s);
            s->state = Step::TERMINATED;
            process_.enqueue_step(s);
            s->contextUnLock();
        }
        unlock_queues(process_, "RebalanceTest::TearDown");
        for (cmStep* s : mine_) s->rel_ref(nullptr);
        RecordsTest::TearDown();
        // Released last, after the steps and the base fixture's records that may still refer to
        // it.
        schedd_->rel_ref(nullptr);
    }
    // Files a step through the ordinary queue code. The qdate is the value that SYSPRIO = QDate
    // later turns into its priority, and the flags decide whether it starts out held.
    cmStep* entered(const std::string& id, int32_t qdate, int32_t library_flags = 0) {
        cmStep* s = with_records(id);
        s->_flags = library_flags;
        s->QDate = qdate;
        s->sequence_number = static_cast<unsigned int>(mine_.size());
        file_step(s, "RebalanceTest::entered");
        return s;
    }
    std::vector<std::string> waiting_order() {
        std::vector<std::string> ids;
        // The callback captures nothing, so the result vector travels through the scan's untyped
        // argument and is cast back inside.
        process_.globalwaitpath.scan(
            [](cmStep* s, void* v, void*) { static_cast<std::vector<std::string>*>(v)->push_back(s->id().chars()); },
            &ids, nullptr);
        return ids;
    }
};

TEST_F(RebalanceTest, ChangedPrioritiesReorderTheWaitingStepsAndOnlyThoseAreFiledAgain) {
    // Filed while SYSPRIO is 0 for all: the waiting queue orders them by
    // arrival.
    cmStep* a = entered("rb1.1.0", 10);
    cmStep* b = entered("rb1.2.0", 30);
    cmStep* c = entered("rb1.3.0", 0);
    cmStep* held = entered("rb1.4.0", 20, 0x2);
    ASSERT_EQ(held->state, Step::HOLD);
    const std::vector<std::string> before = waiting_order();
    // Only three of the four: the held step is on holdpath, not on the waiting queue.
    ASSERT_EQ(before.size(), 3u);
    const int user_queued = user_->queued;

    // Gives the steps 10, 30, 0 and 20. For rb1.3.0 that equals the old priority of 0, which makes
    // it the unchanged case.
    set_sysprio("SYSPRIO = QDate");
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    process_.rebalance_timer.IntervalAction();

    // Higher priority goes first: 30, 10, 0. The held step got its 20 but stays out of this queue.
    EXPECT_EQ(waiting_order(), std::vector<std::string>({"rb1.2.0", "rb1.1.0", "rb1.3.0"}));
    struct Expect {
        cmStep* step;
        int32_t sysprio, q_sysprio, prev_q;
    } rows[] = {{a, 10, 10, 0}, {b, 30, 30, 0}, {c, 0, 0, 0}, {held, 20, 20, 0}};
    for (const Expect& e : rows) {
        SCOPED_TRACE(e.step->id().chars());
        EXPECT_EQ(e.step->sysprio, e.sysprio);
        EXPECT_EQ(e.step->q_sysprio, e.q_sysprio);
        EXPECT_EQ(e.step->prev_q_sysprio, e.prev_q);
    }
    // The unchanged step is not touched; the others are filed once each.
    EXPECT_EQ(log.count("Changed sysprio of step rb1.3.0"), 0);
    // Three changes: 0 to 10, 0 to 30 and, for the held step, 0 to 20.
    EXPECT_EQ(log.count("Changed sysprio of step"), 3);
    EXPECT_EQ(log.count("Sysprio of step rb1.2.0 has changed from 0 to 30"), 1);
    EXPECT_EQ(held->state, Step::HOLD);
    EXPECT_TRUE(process_.holdpath.contains(held));
    EXPECT_TRUE(cls_->class_queue.contains(a));
    // Filing again takes a step off and puts it back, so the user's count of queued steps must
    // come out even.
    EXPECT_EQ(user_->queued, user_queued);

    // A second pass finds nothing to change and touches no queue.
    log.clear();
    process_.rebalance_timer.IntervalAction();
    EXPECT_EQ(log.count("Changed sysprio"), 0);
    EXPECT_EQ(log.count("dequeue_step"), 0);
}

TEST_F(RebalanceTest, OnlyWaitingStatesAreSelected) {
    struct Row {
        int32_t state;
        int selected;
    } rows[] = {
        {Step::IDLE, 1},         {Step::PENDING, 0},   {Step::STARTING, 0},  {Step::RUNNING, 0},
        {Step::REMOVE_PENDING, 0}, {Step::VACATE_PENDING, 0}, {Step::COMPLETED, 0}, {Step::REMOVED, 0},
        {Step::CANCELED, 0},     {Step::NOTRUN, 0},    {Step::HOLD, 1},      {Step::DEFERRED, 1},
        {Step::NOTQUEUED, 1},    {Step::PREEMPTED, 1}, {Step::REJECTED, 1},
    };
    // The step is on no queue, so its state can be assigned directly below; check_step is asked
    // about the step alone.
    cmStep* s = make_step(nullptr, "rb2.1.0");
    Rebalance& r = process_.rebalance_timer;
    for (const Row& row : rows) {
        s->state = row.state;
        // With compute at 0 the state alone decides; at 1 the priority must have changed as well,
        // which it has not here, so even the waiting states answer 0.
        r.compute = 0;
        EXPECT_EQ(r.check_step(s), row.selected) << Step::stateName(row.state);
        // While collecting, an unchanged SYSPRIO is not selected either.
        r.compute = 1;
        EXPECT_EQ(r.check_step(s), 0) << Step::stateName(row.state);
    }
    // The timer belongs to process_, so the flag is put back and not left at the loop's last value
    // of 1.
    r.compute = 0;
}

}  // namespace
