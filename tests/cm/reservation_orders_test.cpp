// The reservation orders to a scheduling daemon on the wire: a step's
// binding (126), the whole reservation (124) and its removal (125), run
// over a local stream pair whose far end plays the daemon; the removal's
// answer decides whether the reservation leaves the reservation index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/LogCapture.h"
#include "model/Reservation.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "order_wire.h"
#include "record/Element.h"
#include "schedd/ReservationOrders.h"
#include "state/cmState.h"
#include "../support/TestRecordEnv.h"

namespace {

using qwtest::Failure;
using qwtest::Wire;
using qwtest::expect_failed_exchange;
using qwtest::run;

cmReservation* reservation(const char* id) {
    auto* r = new cmReservation(record_env());
    r->reservation_id = string(id);
    r->owner = string("alice");
    r->schedd_host = string("ro-schedd");
    r->state = Reservation::ACTIVE;
    r->startTime = 1800000000;
    r->duration = 3600;
    r->actualEndTime = 1800001234;
    r->mode = Reservation::MODE_SHARED;
    r->reserved_nodes.insert(string("n1"));
    r->reserved_nodes.insert(string("n2"));
    r->bound_steps.insert(string("ro-schedd.4.0"));
    r->get_ref(nullptr);
    return r;
}

// A failed exchange of an order made with one reference for the caller,
// which is given back afterwards.
void expect_failed(OutboundTransAction* order, Failure how, const std::string& line) {
    expect_failed_exchange(order, nullptr, how, line);
    order->rel_ref(nullptr);
}

cmStep* step(const char* id, const char* reservation_id) {
    cmStep* s = new cmStep;
    s->setId(string(id));
    s->extras().reservation_id = string(reservation_id);
    s->get_ref(nullptr);
    return s;
}

}  // namespace

// The bind order sends the step id and the reservation id copied when it
// was made (empty after an unbind); whatever integer the daemon answers,
// the order has gone.
TEST(ReservationOrders, TheBindOrderSendsTheBindingMadeAndTakesAnyAnswer) {
    struct Case {
        const char* reservation;
        int answer;
    } cases[] = {{"ro-schedd.1.r", 1}, {"", 0}, {"ro-schedd.2.r", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reservation);
        cmStep* s = step("ro-schedd.4.0", c.reservation);
        JobBindOutboundTransaction* order = make_job_bind_order(s);
        // A later change of the step does not change the order.
        s->extras().reservation_id = string("ro-schedd.99.r");
        EXPECT_EQ(order->command(), 126);
        Wire w;
        w.answer(c.answer);
        LogCapture log(D_RESERVATION);
        EXPECT_EQ(run(*order, w), 1);
        EXPECT_EQ(w.read_string(), "ro-schedd.4.0");
        EXPECT_EQ(w.read_string(), c.reservation);
        w.expect_record_end();
        EXPECT_TRUE(log.contains(std::string("RES: JobBindOutboundTransaction::do_command: step ro-schedd.4.0: Update "
                                             "Schedd with reservation_id=") +
                                 c.reservation + "."))
            << log.text();
        order->rel_ref(nullptr);
        s->rel_ref(nullptr);
    }
    cmStep* s = step("ro-schedd.5.0", "ro-schedd.1.r");
    expect_failed(make_job_bind_order(s), Failure::NO_ACK,
                           "RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=-1.");
    expect_failed(make_job_bind_order(s), Failure::DAEMON_GONE,
                           "RES: JobBindOutboundTransaction::do_command: Error routing endofrecord.");
    s->rel_ref(nullptr);
}

// The reservation order sends the whole record as it is when it is sent,
// holding a reference on the reservation for as long as it lives.
TEST(ReservationOrders, TheReservationOrderSendsTheWholeRecordAsItIsWhenSent) {
    cmReservation* r = reservation("ro-schedd.3.r");
    ChangeReservationOutboundTransaction* order = make_reservation_data_order(r);
    EXPECT_EQ(order->command(), 124);
    EXPECT_EQ(r->display_ref(), 2);
    // Changed after the order was made, before it is sent.
    r->state = Reservation::ACTIVE_SHARED;
    Wire w;
    w.answer(0);
    EXPECT_EQ(run(*order, w), 1);
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(*w.daemon, e));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->sub_type(), QW_RESERVATION);
    auto* sent = static_cast<Reservation*>(static_cast<Context*>(e));
    sent->get_ref(nullptr);
    EXPECT_EQ(std::string(sent->reservation_id.chars()), "ro-schedd.3.r");
    EXPECT_EQ(sent->state, Reservation::ACTIVE_SHARED);
    EXPECT_EQ(sent->mode, Reservation::MODE_SHARED);
    ASSERT_EQ(sent->reserved_nodes.size(), 2);
    EXPECT_EQ(std::string(sent->reserved_nodes[1].chars()), "n2");
    ASSERT_EQ(sent->bound_steps.size(), 1);
    w.expect_record_end();
    sent->rel_ref(nullptr);
    order->rel_ref(nullptr);
    EXPECT_EQ(r->display_ref(), 1);

    expect_failed(make_reservation_data_order(r), Failure::NO_ACK,
                           "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. "
                           "ack=-1.");
    // Without a reservation there is nothing to send.
    ChangeReservationOutboundTransaction* none = make_reservation_data_order(nullptr);
    Wire nothing;
    EXPECT_EQ(none->executeCommand(nothing.cm), 0);
    Thread::loseControl();
    none->rel_ref(nullptr);
    r->rel_ref(nullptr);
}

// The removal sends the id and the actual end time; only the answer 0
// takes the reservation out of the reservation index.  A failed exchange
// leaves it there too.
TEST(ReservationOrders, OnlyTheAnswerZeroTakesARemovedReservationOutOfTheIndex) {
    cmState state{record_env()};
    struct Case {
        int answer;
        bool stays;
    } cases[] = {{0, false}, {1, true}, {-1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        cmReservation* r = reservation("ro-schedd.6.r");
        string key = r->reservation_id;
        ASSERT_EQ(state.global_reservation_path.enqueue(r, &key), 1);
        RemoveReservationOutboundTransaction* order = make_reservation_remove_order(r);
        EXPECT_EQ(order->command(), 125);
        Wire w;
        w.answer(c.answer);
        LogCapture log(D_RESERVATION | D_QUEUE);
        EXPECT_EQ(run(*order, w), 1);
        EXPECT_EQ(w.read_string(), "ro-schedd.6.r");
        EXPECT_EQ(w.read_int(), 1800001234);
        w.expect_record_end();
        cmReservation* found = state.global_reservation_path.find(&key);
        EXPECT_EQ(found != nullptr, c.stays);
        EXPECT_EQ(log.contains("Reservation ro-schedd.6.r has been removed from global_reservation_path. ref_count=2"),
                  !c.stays)
            << log.text();
        if (found) found->rel_ref(nullptr);
        order->rel_ref(nullptr);
        state.global_reservation_path.dequeue(&key);
        EXPECT_EQ(r->display_ref(), 1);
        r->rel_ref(nullptr);
    }

    cmReservation* r = reservation("ro-schedd.7.r");
    string key = r->reservation_id;
    ASSERT_EQ(state.global_reservation_path.enqueue(r, &key), 1);
    expect_failed(make_reservation_remove_order(r), Failure::NO_ACK,
                           "RES: virtual void RemoveReservationOutboundTransaction::do_command(): Error receiving ack "
                           "from Schedd.");
    cmReservation* found = state.global_reservation_path.find(&key);
    EXPECT_NE(found, nullptr);
    if (found) found->rel_ref(nullptr);
    state.global_reservation_path.dequeue(&key);
    r->rel_ref(nullptr);
}

// A make request that leaves the number to the central manager gets one
// above every number its host has had: a reservation that the daemon's
// answer took out of the index keeps its number, so neither it nor a
// number given out before comes back.
TEST(ReservationOrders, ARemovedReservationsNumberIsNotGivenAgain) {
    cmState state{record_env()};
    const string host("ro-schedd");
    EXPECT_EQ(state.next_reservation_number(host), 1);

    cmReservation* six = reservation("ro-schedd.6.r");
    string six_key = six->reservation_id;
    ASSERT_EQ(state.global_reservation_path.enqueue(six, &six_key), 1);
    // Another host's numbers, and ids that only begin like the host's, do
    // not count.
    cmReservation* other = reservation("ro-schedd.x.40.r");
    other->schedd_host = string("ro-schedd.x");
    string other_key = other->reservation_id;
    ASSERT_EQ(state.global_reservation_path.enqueue(other, &other_key), 1);
    EXPECT_EQ(state.next_reservation_number(host), 7);

    cmReservation* seven = reservation("ro-schedd.7.r");
    string seven_key = seven->reservation_id;
    ASSERT_EQ(state.global_reservation_path.enqueue(seven, &seven_key), 1);
    for (cmReservation* r : {seven, six}) {
        RemoveReservationOutboundTransaction* order = make_reservation_remove_order(r);
        Wire w;
        w.answer(0);
        EXPECT_EQ(run(*order, w), 1);
        order->rel_ref(nullptr);
    }
    string key("ro-schedd.7.r");
    cmReservation* found = state.global_reservation_path.find(&key);
    EXPECT_EQ(found, nullptr);
    if (found) found->rel_ref(nullptr);
    EXPECT_EQ(state.next_reservation_number(host), 8);
    EXPECT_EQ(state.next_reservation_number(host), 9);
    EXPECT_EQ(state.next_reservation_number(string("ro-schedd.x")), 41);

    state.global_reservation_path.dequeue(&other_key);
    for (cmReservation* r : {six, seven, other}) r->rel_ref(nullptr);
}

TEST(ReservationOrders, OnlyTheHostsOwnIdsCarryANumber) {
    struct Case {
        const char* id;
        int64_t number;
    } cases[] = {{"ro-schedd.12.r", 12}, {"ro-schedd.0.r", 0},      {"ro-schedd.x.3.r", 0},
                 {"ro-schedd.12", 0},    {"ro-schedd.12.rr", 0},    {"ro-schedd..r", 0},
                 {"other.12.r", 0},      {"ro-schedd.99999999999.r", 0}, {"ro-schedd.2147483647.r", 2147483647}};
    for (const Case& c : cases)
        EXPECT_EQ(cmState::reservation_number_of(string("ro-schedd"), string(c.id)), c.number) << c.id;
}
