// The orders to scheduling daemons (and the wall-clock limit order to node
// daemons) on the wire, run over a local stream pair whose far end plays the
// daemon (its answer is written before the order runs), and their retry
// decisions; the wall-clock queues that send the limit order.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "core/MachineQueues.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "schedd/ScheddOrders.h"
#include "schedd/ScheddResync.h"
#include "sched/Scheduler.h"
#include "nodes/StepLimit.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "config/Keywords.h"
#include "log/LogCapture.h"
#include "model/Reservation.h"
#include "model/Status.h"
#include "record/Element.h"
#include "order_wire.h"
#include "queued_steps_fixture.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "../support/TestRecordEnv.h"

namespace {

using qwtest::Wire;
using qwtest::run;
using qwtest::Failure;
using qwtest::expect_failed_exchange;

class ScheddOrdersTest : public DaemonQueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("so-schedd");
        exec_ = new cmMachine(record_env());
        exec_->init(string("so-exec"));
        take_class();
    }
    void TearDown() override {
        for (cmStep* s : mine_) s->rel_ref(nullptr);
        RecordsTest::TearDown();
        delete exec_;
        schedd_->rel_ref(nullptr);
    }
    cmStep* step(const std::string& id) {
        cmStep* s = held_step(id, "small", "g1", {1}, {1});
        mine_.push_back(s);
        give_records(s, record_env().do_get_user("alice"), record_env().do_get_group("g1"));
        // Counted in its user's and group's step totals, as the daemon's
        // step initialisation counts every step it enters.
        ++s->user_rec->total;
        ++s->group_rec->total;
        s->run_mach = new cmMachine*[1];
        s->run_mach_slots = 1;
        s->run_mach[0] = exec_;
        s->run_mach_count = 1;
        return s;
    }
    // A dispatched step, filed Pending as the start of a placed step leaves
    // it (in its user's and group's class queues and its machine's pending
    // index).
    cmStep* pending_step(const std::string& id) {
        cmStep* s = step(id);
        s->step_flags |= cmStep::QUEUED_STEP;
        s->uclass_rec->queue.insert(s);
        s->gclass_rec->queue.insert(s);
        s->state = Step::PENDING;
        s->dispatched(1000);
        process_.enqueue_step(s);
        return s;
    }
    void set_schedd_up(bool up) {
        if (up)
            schedd_->set_flag(cmMachine::SCHEDD_UP);
        else
            schedd_->clear_flag(cmMachine::SCHEDD_UP);
    }

    cmMachine* exec_ = nullptr;
};

// The fields of the small orders, in order, and how the acknowledgement
// decides their status: anything but 1 fails them, except the machine-down
// notice, which only logs it.
TEST_F(ScheddOrdersTest, SmallOrdersSendTheirFieldsAndJudgeTheAck) {
    cmStep* s = step("so.1.0");
    s->prio = 42;
    s->_flags = 0x7fffffff;
    s->userHoldTime = 11;
    s->userHoldStart = 22;
    s->systemHoldStart = 33;
    s->setMessages(string("no machine has class small"));

    struct Case {
        const char* what;
        int version;  // the daemon's protocol version
        int ack;
        int status;   // expected status
        const char* trace;
    };
    auto make = [&](const std::string& what) -> OutboundTransAction* {
        if (what == "notrun") return new JobNotRunCommand(s);
        if (what == "prio") return new JobPrioCommand(s);
        if (what == "flags") return new JobFlagsCommand(s);
        if (what == "remove") return new JobTerminateCommand(s, string("bob"), 0);
        if (what == "vacate2") return new JobTerminateCommand(s, string("bob"), 2);
        if (what == "vacate3") return new JobTerminateCommand(s, string("bob"), 3);
        return nullptr;
    };
    const Case cases[] = {
        {"notrun", 0, 1, 1, "Sent JOB_NOTRUN (65) for so.1.0"},
        {"notrun", 0, 0, 0, "Sent JOB_NOTRUN (65) for so.1.0"},
        {"prio", 0, 1, 1, "Sent JOB_PRIO (5) for so.1.0"},
        {"prio", 0, 2, 0, "Sent JOB_PRIO (5) for so.1.0"},
        {"flags", 159, 1, 1, "Sending _flags value 1ffd01f for so.1.0 to Schedd"},
        {"flags", 160, 1, 1, "Sent JOB_FLAGS (4) for so.1.0"},
        {"flags", 161, -1, 0, "Sent JOB_FLAGS (4) for so.1.0"},
        {"remove", 0, 1, 1, "Sent JOB_REMOVE (133) for so.1.0 by bob"},
        {"vacate2", 0, 1, 1, "Sent JOB_VACATE (133) for so.1.0 by bob"},
        {"vacate3", 0, 0, 0, "Sent JOB_VACATE (133) for so.1.0 by bob"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.what) + " v" + std::to_string(k.version) + " ack " + std::to_string(k.ack));
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        schedd_->setLastKnownVersion(k.version);
        Wire w;
        w.answer(k.ack);
        OutboundTransAction* t = make(k.what);
        t->get_ref(nullptr);
        t->set_machine(schedd_);
        EXPECT_EQ(run(*t, w), k.status);
        EXPECT_TRUE(log.contains(k.trace)) << log.text();
        EXPECT_EQ(w.read_string(), "so.1.0");
        const std::string what = k.what;
        if (what == "notrun") {
            EXPECT_EQ(w.read_string(), "no machine has class small");
        } else if (what == "prio") {
            EXPECT_EQ(w.read_int(), 42);
        } else if (what == "flags") {
            EXPECT_EQ(w.read_int(), JobFlagsCommand::FLAGS_SENT);
            if (k.version > 159) {
                EXPECT_EQ(w.read_int(), 11);
                EXPECT_EQ(w.read_int(), 22);
            }
            if (k.version > 160) {
                EXPECT_EQ(w.read_int(), 33);
            }
        } else {
            EXPECT_EQ(w.read_string(), "bob");
            // The mode travels unchanged, whatever name the trace gives it.
            EXPECT_EQ(w.read_int(), what == "remove" ? 0 : what == "vacate2" ? 2 : 3);
        }
        w.expect_record_end();
        t->rel_ref(nullptr);
    }
    schedd_->setLastKnownVersion(0);
}

// The machine-down notice wraps its fields in elements; an empty machine
// list still sends the (empty) array, and the acknowledgement changes
// nothing.
TEST_F(ScheddOrdersTest, MachineDownSendsElementsAndOnlyLogsTheAck) {
    cmStep* s = step("so.2.0");
    struct Case {
        std::vector<std::string> names;
        int ack;
    } cases[] = {{{"n1", "n2"}, 0}, {{}, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.names.size());
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        Vector<string> names;
        for (const std::string& n : k.names) names.insert(string(n.c_str()));
        Wire w;
        w.answer(k.ack);
        auto* t = new MachineDownCommand(s, names);
        t->get_ref(nullptr);
        t->set_machine(schedd_);
        EXPECT_EQ(run(*t, w), 1);
        EXPECT_TRUE(log.contains("Sent MachineDown (2) for so.2.0"));
        EXPECT_TRUE(log.contains("Received ack=" + std::to_string(k.ack) + " from MachineDown for so.2.0"));
        Element* id = nullptr;
        Element* array = nullptr;
        ASSERT_TRUE(Element::route_decode(*w.daemon, id));
        ASSERT_TRUE(Element::route_decode(*w.daemon, array));
        string text;
        EXPECT_EQ(id->type(), QW_STRING);
        EXPECT_STREQ(id->to_string(text).chars(), "so.2.0");
        EXPECT_EQ(array->type(), QW_ARRAY);
        Vector<string> got;
        ASSERT_TRUE(array->to_vector(got));
        ASSERT_EQ(got.size(), static_cast<int>(k.names.size()));
        for (int i = 0; i < got.size(); ++i) EXPECT_STREQ(got[i].chars(), k.names[i].c_str());
        Element::discard(id);
        Element::discard(array);
        w.expect_record_end();
        t->rel_ref(nullptr);
    }
}

// A failed exchange is reported once, naming the daemon's machine, and
// fails the order: no acknowledgement, or a daemon that went away before
// the order could be written.
TEST_F(ScheddOrdersTest, FailedExchangeNamesTheMachine) {
    cmStep* s = step("so.3.0");
    expect_failed_exchange(new JobPrioCommand(s), schedd_, Failure::NO_ACK, "Error receiving JOB_PRIO ack from so-schedd");
    expect_failed_exchange(new JobNotRunCommand(s), schedd_, Failure::DAEMON_GONE,
                           "Cannot send JOB_NOTRUN data to schedd on so-schedd");
}

// The not-run notice copies the step's id and messages when it is made and
// holds no reference on the step; the other orders hold one for as long as
// they live and are registered with the step while queued.
TEST_F(ScheddOrdersTest, OrdersHoldTheirStepAsTheyShould) {
    cmStep* s = step("so.4.0");
    s->setMessages(string("first"));
    const int refs = s->display_ref();
    JobNotRunCommand* notrun = new JobNotRunCommand(s);
    s->setMessages(string("second"));
    EXPECT_EQ(s->display_ref(), refs);
    EXPECT_STREQ(notrun->step_messages().chars(), "first");
    EXPECT_STREQ(notrun->step_id().chars(), "so.4.0");
    notrun->get_ref(nullptr);
    notrun->rel_ref(nullptr);

    JobStartCommand* start = new JobStartCommand(s);
    start->get_ref(nullptr);
    EXPECT_EQ(s->display_ref(), refs + 1);
    start->enqueued(nullptr);
    EXPECT_EQ(s->activeTransactionCount(), 1);
    EXPECT_EQ(start->display_ref(), 2);
    start->dequeued();
    EXPECT_EQ(s->activeTransactionCount(), 0);
    EXPECT_EQ(start->display_ref(), 1);
    start->rel_ref(nullptr);
    EXPECT_EQ(s->display_ref(), refs);
}

// The start order sends the step id and the step record; a positive
// acknowledgement makes a Pending step Starting, a refusal puts a Pending
// step back on the idle queues (its key given back), and a step that left
// Pending meanwhile is left alone.
TEST_F(ScheddOrdersTest, StartOrderAckDecidesStarting) {
    struct Case {
        int state;
        int ack;
        int after;
        bool change_line;
    } cases[] = {
        {Step::PENDING, 1, Step::STARTING, true},
        {Step::PENDING, 0, Step::IDLE, false},
        {Step::PENDING, -1, Step::IDLE, false},
        {Step::REMOVED, 1, Step::REMOVED, false},
        {Step::REMOVED, 0, Step::REMOVED, false},
    };
    int n = 0;
    // The refusals of one scheduling daemon are told once per interval:
    // the first in full, the others counted.
    start_refusals().reset();
    bool refused_before = false;
    for (const Case& k : cases) {
        SCOPED_TRACE(n);
        const std::string id = "so.5." + std::to_string(n++);
        cmStep* s = k.state == Step::PENDING ? pending_step(id) : step(id);
        s->state = k.state;
        s->previousState = Step::IDLE;
        s->jobKey = 77;
        // A machine of an earlier dispatch is not this one's.
        ContextList<Status>::cursor_t sc = nullptr;
        s->machineStatus.insert_last(new Status(string("so-earlier")), sc);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        Wire w;
        w.answer(k.ack);
        auto* t = new JobStartCommand(s);
        t->get_ref(nullptr);
        t->set_machine(schedd_);
        EXPECT_NE(run(*t, w), 0);
        EXPECT_TRUE(log.contains("Sent JOB_START (3) for " + id));
        EXPECT_TRUE(log.contains("Received ack=" + std::to_string(k.ack) + " from JOB_START for " + id));
        EXPECT_EQ(s->state, k.after);
        EXPECT_EQ(log.contains("QW: Step " + id + ": state change Idle(old)->Pending(cur)->Starting(new)"),
                  k.change_line);
        EXPECT_STREQ(s->sched().job_key_text.chars(), "77");
        EXPECT_EQ(w.read_string(), id);
        Element* record = nullptr;
        ASSERT_TRUE(Element::route_decode(*w.daemon, record));
        EXPECT_EQ(record->type(), QW_CONTEXT);
        EXPECT_EQ(record->sub_type(), QW_STEP);
        // The step's machines travel as its machine-status list, for the
        // scheduling daemon to forward the order to.
        if (Step* sent = dynamic_cast<Step*>(record)) {
            ASSERT_EQ(sent->machineStatus.count(), 1);
            EXPECT_NE(sent->getMachineStatus(string("so-exec")), nullptr);
        } else {
            ADD_FAILURE() << "the record is not a step";
        }
        Element::discard(record);
        w.expect_record_end();
        EXPECT_EQ(log.contains("JOB_START: Job " + id + " was refused by the schedd on so-schedd"),
                  k.ack != 1 && !refused_before);
        if (k.ack != 1) refused_before = true;
        if (k.after == Step::IDLE) {
            EXPECT_EQ(s->jobKey, -1);
            EXPECT_TRUE(s->uclass_rec->queue.contains(s));
            EXPECT_FALSE(exec_->pending_steppath.contains(s));
            EXPECT_TRUE(cls_->class_queue.contains(s));
        }
        if (k.state == Step::PENDING) {
            process_.dequeue_step(s);
            s->uclass_rec->queue.remove(s);
            s->gclass_rec->queue.remove(s);
        }
        t->rel_ref(nullptr);
    }
}

// The start order carries the step's switch tables: for each machine, one
// per switch adapter and protocol with the windows its usages hold (-1 for
// a usage that names none); usages of other adapters make none.
TEST_F(ScheddOrdersTest, StartOrderCarriesTheSwitchTablesOfTheStepsUsages) {
    UiList<QwAdapter>::cursor_t ac = nullptr;
    QwSwitchAdapter* sw = new QwSwitchAdapter;
    sw->init(string("sw0"));
    exec_->adapter_list().insert_last(sw, ac);
    QwAdapter* eth = new QwAdapter;
    eth->init(string("eth0"));
    exec_->adapter_list().insert_last(eth, ac);
    cmStep* s = pending_step("so.9.0");
    Node* node = new Node;
    NodeMachineUsage* usage = node->addMachine(exec_);
    struct Use {
        const char* adapter;
        const char* protocol;
        int window;
    } uses[] = {{"sw0", "MPI", 3}, {"sw0", "MPI", -1}, {"sw0", "LAPI", 5}, {"eth0", "MPI", -1}};
    for (const Use& u : uses) {
        QwAdapterUsage* au = new QwAdapterUsage;
        au->get_ref(nullptr);
        au->adapter_name = string(u.adapter);
        au->protocol = string(u.protocol);
        au->window = u.window;
        usage->adapters.push_back(au);
    }
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes.insert_last(node, nc);
    Wire w;
    w.answer(1);
    auto* t = new JobStartCommand(s);
    t->get_ref(nullptr);
    t->set_machine(schedd_);
    EXPECT_NE(run(*t, w), 0);
    EXPECT_EQ(w.read_string(), "so.9.0");
    Element* record = nullptr;
    ASSERT_TRUE(Element::route_decode(*w.daemon, record));
    Step* sent = dynamic_cast<Step*>(record);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(sent->switchTables().size(), 2u);
    EXPECT_STREQ(sent->switchTables()[0].machine.chars(), "so-exec");
    EXPECT_STREQ(sent->switchTables()[0].adapter.chars(), "sw0");
    EXPECT_STREQ(sent->switchTables()[0].protocol.chars(), "MPI");
    EXPECT_EQ(sent->switchTables()[0].windows, (std::vector<int32_t>{3, -1}));
    EXPECT_STREQ(sent->switchTables()[1].protocol.chars(), "LAPI");
    EXPECT_EQ(sent->switchTables()[1].windows, (std::vector<int32_t>{5}));
    Element::discard(record);
    process_.dequeue_step(s);
    s->uclass_rec->queue.remove(s);
    s->gclass_rec->queue.remove(s);
    s->removeMachines();
    t->rel_ref(nullptr);
}

// After a failed start order: a daemon still up is tried again; a daemon
// down returns a Pending step to Idle with its job key given back and one
// dispatch request; a step no longer Pending is left alone.
TEST_F(ScheddOrdersTest, StartOrderRetryDecision) {
    struct Case {
        const char* what;
        bool up;
        bool pending;
        int cycle_delay;
        OutboundTransAction::_reinit_rc rc;
        int after;
        const char* line;
        bool posted;
    } cases[] = {
        {"up", true, true, 5, OutboundTransAction::REINIT_RETRY, Step::PENDING, "JOB_START: Job %s retrying on so-schedd.",
         false},
        {"down", false, true, 5, OutboundTransAction::REINIT_GIVE_UP, Step::IDLE,
         "JOB_START: Job %s Cannot contact schedd on so-schedd because schedd is down.  Job Start will not be retried.",
         true},
        {"down, no cycle delay", false, true, 0, OutboundTransAction::REINIT_GIVE_UP, Step::IDLE,
         "JobStartCommand::reInit requests NEGOTIATOR CYCLE", false},
        {"down, not pending", false, false, 5, OutboundTransAction::REINIT_GIVE_UP, Step::RUNNING,
         "Step not pending when JobStart command aborted.", false},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string id = "so.6." + std::to_string(n++);
        cmStep* s = k.pending ? pending_step(id) : step(id);
        if (!k.pending) s->state = Step::RUNNING;
        set_schedd_up(k.up);
        process_.Max_CM_cycle_delay = k.cycle_delay;
        if (QwCluster* cl = process_.cluster()) cl->Max_CM_cycle_delay = k.cycle_delay;
        process_.dispatch_event.semaphore().p();
        process_.dispatch_event.clear();
        process_.dispatch_event.semaphore().v();
        LogCapture log(D_ALWAYS | D_NEGOTIATE);
        auto* t = new JobStartCommand(s);
        t->get_ref(nullptr);
        EXPECT_EQ(t->reInit(1), k.rc);
        EXPECT_EQ(s->state, k.after);
        std::string line = k.line;
        const size_t at = line.find("%s");
        if (at != std::string::npos) line.replace(at, 2, id);
        EXPECT_TRUE(log.contains(line)) << log.text();
        EXPECT_EQ(process_.dispatch_event.posted() != 0, k.posted);
        if (k.after == Step::IDLE) {
            EXPECT_EQ(s->jobKey, -1);
            EXPECT_EQ(s->dispatchTime, 0);
            EXPECT_EQ(log.count("JobStartCommand::reInit requests NEGOTIATOR CYCLE"), 1);
            EXPECT_TRUE(log.contains("QW: Step " + id + ": state change Idle(old)->Pending(cur)->Idle(new)"));
            EXPECT_TRUE(s->uclass_rec->queue.contains(s));
            EXPECT_TRUE(cls_->class_queue.contains(s));
            EXPECT_FALSE(exec_->pending_steppath.contains(s));
            process_.dequeue_step(s);
        } else if (k.pending) {
            EXPECT_EQ(log.count("state change"), 0);
            process_.dequeue_step(s);
        }
        s->uclass_rec->queue.remove(s);
        s->gclass_rec->queue.remove(s);
        t->rel_ref(nullptr);
    }
    set_schedd_up(false);
}

// A start order that its queue gives up on (retries spent while the daemon
// stays marked up) does not leave the step Pending; one that was never
// tried (the queue stopped before) leaves it alone.
TEST_F(ScheddOrdersTest, GivenUpStartOrderReturnsTheStepToIdle) {
    struct Case {
        const char* what;
        bool retried;
        int after;
    } cases[] = {{"retried, then given up", true, Step::IDLE}, {"never tried", false, Step::PENDING}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string id = "so.8." + std::to_string(n++);
        cmStep* s = pending_step(id);
        set_schedd_up(true);
        LogCapture log(D_ALWAYS | D_NEGOTIATE);
        auto* t = new JobStartCommand(s);
        t->get_ref(nullptr);
        if (k.retried) {
            EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_RETRY);
        }
        t->cancel();
        EXPECT_EQ(s->state, k.after);
        EXPECT_EQ(log.contains("JobStartCommand::cancel requests NEGOTIATOR CYCLE"), k.retried) << log.text();
        if (k.after == Step::IDLE) {
            EXPECT_EQ(s->jobKey, -1);
            EXPECT_TRUE(s->uclass_rec->queue.contains(s));
            EXPECT_FALSE(exec_->pending_steppath.contains(s));
        }
        process_.dequeue_step(s);
        s->uclass_rec->queue.remove(s);
        s->gclass_rec->queue.remove(s);
        t->rel_ref(nullptr);
    }
    set_schedd_up(false);
}

// Starting a placed step makes it Pending with a new job key and its end
// times, and queues the start order on its daemon's queue; when that daemon
// cannot be reached and is marked down, the order is not retried and the
// step is back Idle with its key given back.
TEST_F(ScheddOrdersTest, StartOfPlacedStepAndUnreachableDaemon) {
    // The order's queue connects to the machine by name: a local name that
    // refuses (or no port at all) fails at once.  The machine outlives the
    // queue, which keeps its address.
    cmMachine* daemon = new cmMachine(record_env());
    daemon->init(string("localhost"));
    daemon->get_ref(nullptr);
    cmStep* s = step("so.7.0");
    schedd_->rel_ref(nullptr);
    s->schedd_machine = daemon;
    daemon->get_ref(nullptr);
    s->stepVars()->wallClockLimit.hard = 600;
    s->stepVars()->wallClockLimit.soft = -1;
    s->soft_end_time = 9;
    s->sched().soft_limit_signalled = 1;
    s->step_flags |= cmStep::QUEUED_STEP;
    s->uclass_rec->queue.insert(s);
    s->gclass_rec->queue.insert(s);
    s->run_mach_count = 0;
    process_.enqueue_step(s);
    // The scheduler's placement.
    s->run_mach_count = 1;

    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    lock_queues(process_, "StartOfPlacedStepAndUnreachableDaemon");
    s->contextLock();
    process_.start_step(s);
    EXPECT_EQ(s->state, Step::PENDING) << log.text();
    EXPECT_GT(s->jobKey, 0);
    EXPECT_EQ(s->end_time, s->dispatchTime + 600);
    EXPECT_EQ(s->schedView().dispatch_end_time, s->dispatchTime + 600);
    EXPECT_EQ(s->soft_end_time, 9);  // no soft limit: left as it was
    EXPECT_EQ(s->schedView().soft_limit_signalled, 0);
    EXPECT_TRUE(exec_->pending_steppath.contains(s));
    s->contextUnLock();
    unlock_queues(process_, "StartOfPlacedStepAndUnreachableDaemon");

    ASSERT_EQ(drain_machine_queues(daemon, 20000), 1);
    EXPECT_TRUE(log.contains("JOB_START: Job so.7.0 Cannot contact schedd on localhost because schedd is down."))
        << log.text();
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_EQ(s->jobKey, -1);
    EXPECT_EQ(s->activeTransactionCount(), 0);
    EXPECT_TRUE(cls_->class_queue.contains(s));
    process_.dequeue_step(s);
    s->uclass_rec->queue.remove(s);
    s->gclass_rec->queue.remove(s);
}

// Which resynchronisation orders a reset queues, in order, by the daemon's
// protocol version and whether a full resend is already under way.
TEST(ScheddResync, OrdersByVersion) {
    struct Case {
        int version;
        bool active;
        std::vector<int32_t> codes;
    } cases[] = {
        {0, false, {25, 118}},         {89, false, {25, 118}},       {89, true, {}},
        {90, false, {25, 118, 131}},   {100, false, {25, 118, 131}}, {132, false, {25, 118, 131}},
        {132, true, {131}},            {133, false, {131, 25, 118}}, {133, true, {131, 118}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.version) + (k.active ? " active" : ""));
        EXPECT_EQ(resync_orders(k.version, k.active), k.codes);
    }
}

// The limit order carries the step and the limit type; a missing answer or
// a daemon gone fails it with the line naming the node.
TEST_F(ScheddOrdersTest, StepLimitOrderSendsStepAndTypeAndReadsTheAck) {
    struct Case {
        int32_t type;
        const char* trace;
    } cases[] = {
        {StepLimitOutboundTransaction::HARD_WALL_CLOCK, "Sent STEP_LIMIT (90) for Hard Wall Clock limit for step so.9.0 to so-exec"},
        {StepLimitOutboundTransaction::SOFT_WALL_CLOCK, "Sent STEP_LIMIT (90) for Soft Wall Clock limit for step so.9.0 to so-exec"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        LogCapture log(D_DAEMON);
        Wire w;
        w.answer(1);
        StepLimitOutboundTransaction* t = new StepLimitOutboundTransaction(k.type, string("so.9.0"));
        t->get_ref(nullptr);
        t->set_machine(exec_);
        EXPECT_EQ(run(*t, w), 1);
        EXPECT_EQ(w.read_string(), "so.9.0");
        EXPECT_EQ(w.read_int(), k.type);
        w.expect_record_end();
        EXPECT_EQ(log.count(k.trace), 1) << log.text();
        t->rel_ref(nullptr);
    }
    expect_failed_exchange(new StepLimitOutboundTransaction(2, string("so.9.0")), exec_, Failure::NO_ACK,
                           "Error receiving STEP_LIMIT ack from so-exec");
    expect_failed_exchange(new StepLimitOutboundTransaction(3, string("so.9.0")), exec_, Failure::DAEMON_GONE,
                           "Cannot send STEP_LIMIT data to so-exec");
    // A step with no machine to run on has no node to tell.
    cmStep* s = step("so.9.1");
    s->first_machine = nullptr;
    EXPECT_EQ(queue_step_limit(s, 2), 0);
}

// A step with a limit is on that limit's queue while Pending or Running and
// off it once Idle, Completed or Removed; other states leave it be, and a
// step whose end time is unknown is never filed (it would be ended at once).
TEST_F(ScheddOrdersTest, WallClockQueuesFollowTheStepsState) {
    Scheduler scheduler(Scheduler::HOLD_AND_DEFER, &process_);
    cmStep* s = step("so.10.0");
    StepVars* v = s->stepVars();
    // End times well ahead, so nothing runs out while the test looks.
    const int32_t e = static_cast<int32_t>(std::time(nullptr)) + 5000;
    const int32_t f = e - 1000;
    struct Case {
        int state;
        int64_t hard, soft;
        int32_t end, soft_end;
        bool on_hard, on_soft;  // on the queues afterwards
    } cases[] = {
        {Step::PENDING, 600, 300, e, f, true, true},
        {Step::RUNNING, 600, 300, e, f, true, true},      // filed once
        {Step::PREEMPTED, 600, 300, e, f, true, true},    // left as it is
        {Step::IDLE, 600, 300, e, f, false, false},
        {Step::RUNNING, 600, -1, e, 0, true, false},
        {Step::COMPLETED, 600, -1, e, 0, false, false},
        {Step::RUNNING, -1, 300, 0, f, false, true},
        {Step::REMOVED, -1, 300, 0, f, false, false},
        {Step::RUNNING, 600, 300, 0, 0, false, false},          // end times unknown
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE("case " + std::to_string(n++));
        s->state = k.state;
        v->wallClockLimit.hard = k.hard;
        v->wallClockLimit.soft = k.soft;
        s->end_time = k.end;
        s->soft_end_time = k.soft_end;
        scheduler.manage_wallclockqueue(s);
        // Probing takes a step off: put back what was there.
        const bool hard = process_.wallclockhardqueue.dequeue(s) != 0;
        const bool soft = process_.wallclocksoftqueue.dequeue(s) != 0;
        EXPECT_EQ(hard, k.on_hard);
        EXPECT_EQ(soft, k.on_soft);
        if (hard) process_.wallclockhardqueue.enqueue(s);
        if (soft) process_.wallclocksoftqueue.enqueue(s);
    }
    process_.wallclockhardqueue.dequeue(s);
    process_.wallclocksoftqueue.dequeue(s);

    // The external scheduler files no step on them.
    API_scheduler external(&process_);
    s->state = Step::RUNNING;
    v->wallClockLimit.hard = 600;
    v->wallClockLimit.soft = 300;
    s->end_time = e;
    s->soft_end_time = f;
    external.manage_wallclockqueue(s);
    EXPECT_EQ(process_.wallclockhardqueue.dequeue(s), 0);
    EXPECT_EQ(process_.wallclocksoftqueue.dequeue(s), 0);
}

class ScheddResyncTest : public ScheddOrdersTest {};

// The retry decisions of the resend and the enabling order follow the
// daemon's up flag; a resend to a daemon still up marks its steps for
// verification again, one to a daemon down ends the resend.
TEST_F(ScheddResyncTest, RetryWhileTheDaemonIsUp) {
    cmStep* s = step("sr.1.0");
    schedd_->schedd_steppath.enqueue(s, s);
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "up" : "down");
        set_schedd_up(up);
        schedd_->set_flag(cmMachine::SEND_ALL_ACTIVE);
        s->step_flags &= ~cmStep::SF_VERIFY;
        LogCapture log(D_ALWAYS);
        SendAllJobsCommand* jobs = new SendAllJobsCommand;
        EnableNegotiatorQueueOutboundTransaction* enable = new EnableNegotiatorQueueOutboundTransaction;
        jobs->get_ref(nullptr);
        enable->get_ref(nullptr);
        jobs->set_machine(schedd_);
        enable->set_machine(schedd_);
        const auto want = up ? OutboundTransAction::REINIT_RETRY : OutboundTransAction::REINIT_GIVE_UP;
        EXPECT_EQ(jobs->reInit(1), want);
        EXPECT_EQ(enable->reInit(1), want);
        if (up) {
            EXPECT_TRUE(log.contains("Resending SendAllJobs to so-schedd"));
            EXPECT_TRUE(log.contains("Resending EnableNegotiatorQueueOutboundTransaction to so-schedd"));
            EXPECT_TRUE(s->step_flags & cmStep::SF_VERIFY);
            EXPECT_TRUE(schedd_->flag(cmMachine::SEND_ALL_ACTIVE));
        } else {
            EXPECT_TRUE(log.contains("Canceling SendAllJobs because schedd on so-schedd is down"));
            EXPECT_TRUE(
                log.contains("Canceling EnableNegotiatorQueueOutboundTransaction because schedd on so-schedd is down"));
            EXPECT_FALSE(s->step_flags & cmStep::SF_VERIFY);
            EXPECT_FALSE(schedd_->flag(cmMachine::SEND_ALL_ACTIVE));
        }
        jobs->rel_ref(nullptr);
        enable->rel_ref(nullptr);
    }
    schedd_->schedd_steppath.dequeue(s);
}

// A complete (empty) job list from a daemon that is up ends the resend; one
// that arrives after the daemon went down counts as done and files
// nothing; a header that cannot be sent fails silently.
TEST_F(ScheddResyncTest, ResendOutcomes) {
    struct Case {
        const char* what;
        bool up;
        bool peer_gone;
        int status;
        bool sent_trace;
        bool down_line;
        bool still_active;
    } cases[] = {
        {"up", true, false, 1, true, false, false},
        {"down", false, false, 1, true, true, false},
        {"header fails", true, true, 0, false, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        set_schedd_up(k.up);
        schedd_->set_flag(cmMachine::SEND_ALL_ACTIVE);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        Wire w;
        if (k.peer_gone) {
            delete w.daemon;
            w.daemon = nullptr;
        } else {
            w.daemon->encode();
            IntegerElement end(0);
            ASSERT_TRUE(end.route(*w.daemon));
            ASSERT_TRUE(w.daemon->endofrecord(1));
        }
        SendAllJobsCommand* t = new SendAllJobsCommand;
        t->get_ref(nullptr);
        t->set_machine(schedd_);
        EXPECT_EQ(t->executeCommand(w.cm), k.status);
        Thread::loseControl();
        EXPECT_EQ(t->destination(), QW_KIND_SCHEDD);
        EXPECT_EQ(log.contains("Sent SEND_ALL_JOBS (25) to so-schedd"), k.sent_trace) << log.text();
        EXPECT_EQ(log.contains("Not continuing SendAllJobs because schedd on so-schedd went down."), k.down_line);
        EXPECT_EQ(schedd_->flag(cmMachine::SEND_ALL_ACTIVE), k.still_active);
        t->rel_ref(nullptr);
    }
    set_schedd_up(false);
    schedd_->clear_flag(cmMachine::SEND_ALL_ACTIVE);
}

// The enabling order takes any integer as its answer.
TEST_F(ScheddResyncTest, EnableAcceptsAnyInteger) {
    for (int answer : {1, 0, -7}) {
        SCOPED_TRACE(answer);
        Wire w;
        w.answer(answer);
        auto* t = new EnableNegotiatorQueueOutboundTransaction;
        t->get_ref(nullptr);
        t->set_machine(schedd_);
        EXPECT_EQ(run(*t, w), 1);
        w.expect_record_end();
        t->rel_ref(nullptr);
    }
}

// From version 133 the reservations are exchanged inside order 131; below,
// 131 carries only its header and one integer answers it.
TEST_F(ScheddResyncTest, ReservationOrderByVersion) {
    for (int version : {133, 132}) {
        SCOPED_TRACE(version);
        schedd_->setLastKnownVersion(version);
        LogCapture log(D_ALWAYS | D_NEGOTIATE | D_RESERVATION);
        Wire w;
        w.daemon->encode();
        if (version >= 133) {
            Reservation* r = new Reservation;
            r->get_ref(nullptr);
            r->reservation_id = string("so-schedd.r.1");
            ASSERT_TRUE(r->route(*w.daemon));
            r->rel_ref(nullptr);
            IntegerElement end(-1);
            ASSERT_TRUE(end.route(*w.daemon));
        } else {
            int answer = 5;
            ASSERT_TRUE(w.daemon->route(answer));
        }
        ASSERT_TRUE(w.daemon->endofrecord(1));
        auto* t = new SendAllReservationsOutboundTransaction;
        t->get_ref(nullptr);
        t->set_machine(schedd_);
        EXPECT_EQ(run(*t, w), 1);
        if (version >= 133) {
            EXPECT_TRUE(log.contains("Synchronize reservations with schedd on so-schedd."));
            EXPECT_TRUE(log.contains("RES_SYNC: Received 1 reservations from schedd on so-schedd, sent 0."));
            // The header travels alone; the reservations follow in a record
            // of their own.
            w.daemon->skiprecord();
            Element* end = nullptr;
            ASSERT_TRUE(Element::route_decode(*w.daemon, end));
            int value = 0;
            EXPECT_EQ(end->type(), QW_INTEGER);
            EXPECT_TRUE(end->to_int(value));
            EXPECT_EQ(value, -1);
            Element::discard(end);
        } else {
            EXPECT_TRUE(log.contains("The Schedd version is 132. The Schedd on so-schedd will use the ReservationSync "
                                     "transaction to synchronize reservation data."));
        }
        w.expect_record_end();
        t->rel_ref(nullptr);
    }
    schedd_->setLastKnownVersion(0);
}

// The daemon's own reservation exchange: its reservations, the central
// manager's (none) with the end marker, then the daemon's acknowledgement;
// an element that is not a reservation ends it as a failure.
TEST_F(ScheddResyncTest, ReservationSyncRequest) {
    struct Case {
        bool stray;
        int status;
    } cases[] = {{false, 1}, {true, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stray);
        LogCapture log(D_ALWAYS | D_RESERVATION | D_PERF);
        Wire w;
        w.daemon->encode();
        if (k.stray) {
            StringElement stray(string("not a reservation"));
            ASSERT_TRUE(stray.route(*w.daemon));
        }
        IntegerElement end(-1);
        ASSERT_TRUE(end.route(*w.daemon));
        ASSERT_TRUE(w.daemon->endofrecord(1));
        w.answer(1);
        w.cm->decode();
        ReservationSyncInboundTransaction t(*w.cm, schedd_);
        t.do_command();
        EXPECT_EQ(t.status(), k.status);
        if (k.status) {
            EXPECT_TRUE(log.contains("RES_SYNC: Received end of reservations from schedd."));
            EXPECT_TRUE(log.contains("@@@ ReservationSync"));
            EXPECT_TRUE(log.contains("RES_SYNC: Receiving acknowldegement from schedd."));
            w.daemon->decode();
            Element* back = nullptr;
            ASSERT_TRUE(Element::route_decode(*w.daemon, back));
            EXPECT_EQ(back->type(), QW_INTEGER);
            Element::discard(back);
        } else {
            EXPECT_FALSE(log.contains("@@@ ReservationSync"));
        }
    }
}

}  // namespace

// The cancel order of a duplicate remote job is tried again after each of
// five failed connections and given up at the sixth, with its line.
TEST_F(ScheddOrdersTest, DuplicateRemoteJobCancelGivesUpAfterFiveRetries) {
    LogCapture log(D_ALWAYS);
    auto* t = new RemoveDuplicateRemoteJobOutboundTransaction(string("so.host.3"), nullptr);
    t->get_ref(nullptr);
    EXPECT_EQ(t->command(), 148);
    for (int i = 1; i <= RemoveDuplicateRemoteJobOutboundTransaction::kRetryLimit; ++i)
        EXPECT_EQ(t->reInit(i), OutboundTransAction::REINIT_RETRY) << "failure " << i;
    EXPECT_FALSE(log.contains("Could not send cancel order"));
    EXPECT_EQ(t->reInit(6), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_TRUE(log.contains("Could not send cancel order for job so.host.3 to schedd on")) << log.text();
    t->rel_ref(nullptr);
}
