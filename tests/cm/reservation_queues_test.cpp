// The time line of a reservation through the four reservation timed queues,
// on a clock that moves only when the test moves it, and the queues' edge
// cases: a cancelled or completed reservation only leaves the queue that
// fell due, the start queue always asks for a cycle, a reservation already
// active stays active.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "state/cmState.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "outbound_recorder.h"
#include "log/LogCapture.h"
#include "thread/Timer.h"
#include "../support/ManualClock.h"
#include "../support/TestRecordEnv.h"

namespace {

using qwtest::eventually;
using qwtest::ManualClock;

constexpr std::int64_t T = 1800000000;

// What the orders to the scheduling daemon were given.
std::mutex orders_mutex;
std::vector<std::string> data_orders;
std::vector<std::string> remove_orders;

void record_data(cmReservation* r) {
    std::lock_guard<std::mutex> hold(orders_mutex);
    data_orders.push_back(r->reservation_id.chars());
}
void record_remove(Reservation* r) {
    std::lock_guard<std::mutex> hold(orders_mutex);
    remove_orders.push_back(r->reservation_id.chars());
}

class ReservationQueuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cluster_ = QwConfig::this_cluster;
        cluster_.Max_CM_cycle_delay = 5;
        cluster_.remove_completed_interval = 40;
        QwConfig::this_cluster = &cluster_;
        Timer::set_clock(&clock_);
        outbound_.on_reservation_data = &record_data;
        outbound_.on_reservation_remove = &record_remove;
        std::lock_guard<std::mutex> hold(orders_mutex);
        data_orders.clear();
        remove_orders.clear();
    }
    void TearDown() override {
        TimeDelayQueue* queues[] = {&process_.reservationsetupqueue, &process_.reservationstartqueue,
                                    &process_.reservationendqueue, &process_.reservationremovequeue};
        for (TimeDelayQueue* q : queues) {
            q->update_interval(0);
            q->wait_till_inactive();
        }
        for (cmReservation* r : made_) {
            for (TimeDelayQueue* q : queues) q->dequeue(r);
            process_.active_reservation_path.dequeue(r);
            r->removeAllMachines();
            r->rel_ref(nullptr);
        }
        for (cmMachine* m : machines_) delete m;
        Timer::set_clock(nullptr);
        QwConfig::this_cluster = saved_cluster_;
    }

    cmReservation* reservation(const char* id, int32_t state, std::int64_t setup, std::int64_t start, int32_t duration) {
        auto* r = new cmReservation(record_env());
        r->reservation_id = string(id);
        r->state = state;
        r->setupTime = static_cast<int32_t>(setup);
        r->startTime = static_cast<int32_t>(start);
        r->duration = duration;
        r->get_ref(nullptr);
        made_.push_back(r);
        return r;
    }
    cmMachine* machine(const char* name) {
        auto* m = new cmMachine(record_env());
        m->init(string(name));
        machines_.push_back(m);
        return m;
    }
    static int32_t state_of(cmReservation* r) {
        r->reservationLock().p();
        const int32_t s = r->state;
        r->reservationLock().v();
        return s;
    }
    static std::string active_on(cmMachine* m) {
        m->machine_lock.p();
        std::string a = m->_active_reservation.chars();
        m->machine_lock.v();
        return a;
    }
    bool is_active(cmReservation* r) {
        cmReservation* found = process_.active_reservation_path.find(r);
        if (found) found->rel_ref(nullptr);
        return found != nullptr;
    }
    bool cycle_posted() {
        process_.dispatch_event.semaphore().p();
        const bool posted = process_.dispatch_event.posted() != 0;
        process_.dispatch_event.clear();
        process_.dispatch_event.semaphore().v();
        return posted;
    }
    static size_t orders(const std::vector<std::string>& v) {
        std::lock_guard<std::mutex> hold(orders_mutex);
        return v.size();
    }

    cmState process_{record_env()};
    OutboundRecorder outbound_;
    ManualClock clock_{T};
    QwCluster cluster_;
    QwCluster* saved_cluster_ = nullptr;
    std::vector<cmReservation*> made_;
    std::vector<cmMachine*> machines_;
};

TEST_F(ReservationQueuesTest, TimeLineFromSetupToRemoveOrder) {
    LogCapture log(D_RESERVATION | D_QUEUE | D_NEGOTIATE);
    cmMachine* m1 = machine("rq-m1");
    cmMachine* m2 = machine("rq-m2");
    cmReservation* r = reservation("rq.1", Reservation::WAITING, T + 10, T + 20, 30);
    r->addMachine(m1);
    r->addMachine(m2);
    EXPECT_EQ(m1->_next_reservation_setup_begin_time, T + 10);

    ASSERT_EQ(process_.reservationsetupqueue.enqueue(r), 1);
    clock_.advance_to(T + 9);
    EXPECT_EQ(state_of(r), Reservation::WAITING);

    // Setup time: SETUP, onto the start queue; no cycle is asked for.
    clock_.advance_to(T + 10);
    ASSERT_TRUE(eventually([&] { return state_of(r) == Reservation::SETUP; }));
    ASSERT_TRUE(eventually([&] { return log.contains("has been enqueued to reservationstartqueue(OK)"); }));
    EXPECT_EQ(process_.reservationsetupqueue.dequeue(r), 0);
    EXPECT_FALSE(log.contains("NEGOTIATOR CYCLE"));
    EXPECT_EQ(active_on(m1), "rq.1");

    // Start time: ACTIVE, on the end queue and among the active ones; the
    // daemon gets the reservation and a cycle is asked for.
    clock_.advance_to(T + 20);
    ASSERT_TRUE(eventually([&] { return log.contains("ReservationStartQueue:process requests NEGOTIATOR CYCLE\n"); }));
    EXPECT_EQ(state_of(r), Reservation::ACTIVE);
    EXPECT_TRUE(is_active(r));
    EXPECT_EQ(r->actualStartTime, T + 20);
    EXPECT_EQ(r->updateCount, 1);
    EXPECT_EQ(orders(data_orders), 1u);
    EXPECT_TRUE(cycle_posted());
    EXPECT_EQ(active_on(m1), "rq.1");
    EXPECT_TRUE(log.contains("Reservation rq.1 has been enqueued to active_reservation_path(OK). Actual start time=" +
                             std::to_string(T + 20)));

    // Planned end: COMPLETE, off the active ones, onto the remove queue
    // with its actual end; its machines and steps are let go.
    clock_.advance_to(T + 50);
    ASSERT_TRUE(eventually([&] { return log.contains("has been enqueued to reservationremovequeue(OK)"); }));
    EXPECT_EQ(state_of(r), Reservation::COMPLETE);
    EXPECT_FALSE(is_active(r));
    EXPECT_EQ(r->updateCount, 2);
    EXPECT_EQ(r->actualEndTime, T + 50);
    EXPECT_EQ(r->machineCount(), 0);
    // The machines are given back; their names stay listed until the
    // reservation is removed.
    EXPECT_EQ(r->reserved_nodes.size(), 2);
    EXPECT_EQ(m1->reservation_path.count() + m2->reservation_path.count(), 0);
    EXPECT_EQ(active_on(m2), "");
    EXPECT_TRUE(log.contains("Unbind all steps from reservation rq.1"));
    EXPECT_TRUE(log.contains("Actual end time = " + std::to_string(T + 50)));

    // The remove-completed interval later the remove order goes out.
    clock_.advance_to(T + 89);
    EXPECT_EQ(orders(remove_orders), 0u);
    clock_.advance_to(T + 90);
    ASSERT_TRUE(eventually([&] { return orders(remove_orders) == 1; }));
    // The process holds "Update Queues" until it has let the reservation go.
    lock_queues(process_, "test");
    unlock_queues(process_, "test");
    EXPECT_EQ(process_.reservationremovequeue.dequeue(r), 0);
    EXPECT_EQ(r->display_ref(), 1);  // the queues hold none
}

TEST_F(ReservationQueuesTest, FinishedReservationOnlyLeavesTheQueueThatFellDue) {
    struct Case {
        const char* name;
        TimeDelayQueue* queue;
        TimeDelayQueue* next;
        const char* line;
    } cases[] = {
        {"setup", &process_.reservationsetupqueue, &process_.reservationstartqueue,
         "RES: ReservationSetupQueue::process: Reservation %s is in %s state. The SETUP process will not continue.\n"},
        {"start", &process_.reservationstartqueue, &process_.reservationendqueue,
         "RES: ReservationStartQueue::process: Reservation %s is in %s state. The reservation will not become "
         "active.\n"},
        {"end", &process_.reservationendqueue, &process_.reservationremovequeue,
         "RES: ReservationEndQueue::process: Reservation %s is in %s state. The END process will not continue.\n"},
    };
    const int32_t states[] = {Reservation::CANCEL, Reservation::COMPLETE};
    int n = 0;
    for (const Case& c : cases) {
        for (int32_t state : states) {
            SCOPED_TRACE(std::string(c.name) + " " + reservation_state(state));
            const std::string id = "fin." + std::to_string(n++);
            // Times far ahead: only the direct call below processes it.
            cmReservation* r = reservation(id.c_str(), state, T + 1000, T + 2000, 100);
            ASSERT_EQ(c.queue->enqueue(r), 1);
            LogCapture log(D_RESERVATION | D_QUEUE | D_NEGOTIATE);
            c.queue->process(r);
            char line[256];
            std::snprintf(line, sizeof line, c.line, id.c_str(), reservation_state(state));
            EXPECT_TRUE(log.contains(line)) << log.text();
            EXPECT_EQ(c.queue->dequeue(r), 0);
            EXPECT_EQ(c.next->dequeue(r), 0);
            EXPECT_EQ(state_of(r), state);
            EXPECT_FALSE(is_active(r));
            EXPECT_EQ(r->updateCount, 0);
            // The start queue asks for a cycle all the same.
            const bool start = c.queue == &process_.reservationstartqueue;
            EXPECT_EQ(log.contains("ReservationStartQueue:process requests NEGOTIATOR CYCLE\n"), start);
            EXPECT_EQ(cycle_posted(), start);
        }
    }
    EXPECT_EQ(orders(data_orders), 0u);
}

TEST_F(ReservationQueuesTest, StartOfAnAlreadyActiveReservationAndNoCycleDelay) {
    cluster_.Max_CM_cycle_delay = 0;
    cmReservation* r = reservation("act.1", Reservation::SETUP, T + 1000, T + 2000, 100);
    ASSERT_EQ(process_.active_reservation_path.enqueue(r, nullptr), 1);
    ASSERT_EQ(process_.reservationstartqueue.enqueue(r), 1);
    LogCapture log(D_RESERVATION | D_QUEUE | D_NEGOTIATE);
    process_.reservationstartqueue.process(r);
    EXPECT_TRUE(log.contains("Reservation act.1 has been enqueued to active_reservation_path(FAILED)"));
    EXPECT_EQ(state_of(r), Reservation::ACTIVE);
    EXPECT_TRUE(is_active(r));
    EXPECT_EQ(process_.reservationendqueue.dequeue(r), 1);
    // With no cycle delay the request is logged and nothing is posted.
    EXPECT_TRUE(log.contains("ReservationStartQueue:process requests NEGOTIATOR CYCLE\n"));
    EXPECT_FALSE(cycle_posted());

    // A second start of a reservation no longer queued prints FAILED for
    // the dequeue and goes on.
    log.clear();
    process_.reservationstartqueue.process(r);
    EXPECT_TRUE(log.contains("Reservation act.1 has been removed from the queue(FAILED)"));
    EXPECT_EQ(r->updateCount, 2);
    EXPECT_EQ(process_.reservationendqueue.dequeue(r), 1);
}

TEST_F(ReservationQueuesTest, RemoveQueueDueTimeReadsTheIntervalAtEachCall) {
    cmReservation* r = reservation("rm.1", Reservation::CANCEL, T - 100, T - 50, 10);
    clock_.advance_to(T + 5);
    // Entering the remove queue happens under "Update Queues".
    lock_queues(process_, "test");
    ASSERT_EQ(process_.reservationremovequeue.enqueue(r), 1);
    unlock_queues(process_, "test");
    EXPECT_EQ(r->actualEndTime, T + 5);
    EXPECT_EQ(process_.reservationremovequeue.get_timestamp(r), T + 45);
    cluster_.remove_completed_interval = 100;
    EXPECT_EQ(process_.reservationremovequeue.get_timestamp(r), T + 105);
    // A cancelled reservation gets its remove order too.
    process_.reservationremovequeue.process(r);
    EXPECT_EQ(orders(remove_orders), 1u);
    // Times near the end of the clock stay at its largest value.
    r->actualEndTime = 2147483600;
    EXPECT_EQ(process_.reservationremovequeue.get_timestamp(r), 2147483647);
    r->startTime = 2147483600;
    r->duration = 1000;
    EXPECT_EQ(process_.reservationendqueue.get_timestamp(r), 2147483647);
}

}  // namespace
