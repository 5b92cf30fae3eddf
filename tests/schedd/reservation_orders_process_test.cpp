// The scheduling daemon's side of the reservation orders, driven by the
// test as the central manager drives them: it keeps the reservations it is
// sent (124) until they are removed (125) and the reservation each of its
// steps is bound to (126), journaled before each answer, so that a daemon
// killed and started again gives them back in the reservation exchange
// (131) and in its job list (25).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ScheddProcess.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "record/Element.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"

namespace {

using qwtest::ScheddCluster;
using qwtest::authenticated_tcp;
using qwtest::schedd_options;
using qwtest::this_host;

std::string id_of(int job, int step) { return this_host() + "." + std::to_string(job) + "." + std::to_string(step); }
std::string res_id(int n) { return this_host() + "." + std::to_string(n) + ".r"; }

Reservation* reservation(const std::string& id, int32_t state, std::vector<std::string> nodes) {
    auto* r = new Reservation;
    r->reservation_id = string(id.c_str());
    r->owner = string("alice");
    r->schedd_host = string(this_host().c_str());
    r->state = state;
    r->startTime = 1800000000;
    r->duration = 600;
    r->updateCount = 3;
    for (const std::string& n : nodes) r->reserved_nodes.insert(string(n.c_str()));
    r->get_ref(nullptr);
    return r;
}

// One order on a connection of its own; the daemon's integer answer, -100
// when none came.
template <class Send>
int order(int fd, int code, Send send) {
    if (fd < 0) return -100;
    QwStream s(new FileDesc(fd));
    s.set_timeout(10);
    s.encode();
    if (!(s.route(code) && send(s) && s.endofrecord(1))) return -100;
    s.decode();
    int ack = -100;
    return s.route(ack) ? ack : -100;
}

int send_reservation(int fd, Reservation* r) {
    return order(fd, 124, [r](QwStream& s) { return r->route(s); });
}
int remove_reservation(int fd, const std::string& id, int end) {
    return order(fd, 125, [&](QwStream& s) {
        string i(id.c_str());
        return s.route(i) && s.route(end);
    });
}
int bind(int fd, const std::string& step, const std::string& reservation) {
    return order(fd, 126, [&](QwStream& s) {
        string a(step.c_str()), b(reservation.c_str());
        return s.route(a) && s.route(b);
    });
}

// The reservation exchange as the central manager runs it: the daemon's
// reservations (id -> bound steps), after which the test sends give.
std::map<std::string, std::vector<std::string>> exchange(int fd, const std::vector<Reservation*>& give = {}) {
    std::map<std::string, std::vector<std::string>> got;
    if (fd < 0) return {{"no connection", {}}};
    QwStream s(new FileDesc(fd));
    s.set_timeout(10);
    s.encode();
    int code = 131;
    if (!(s.route(code) && s.endofrecord(1))) return {{"not sent", {}}};
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return {{"cut short", {}}};
        if (e->type() == QW_INTEGER) {
            Element::discard(e);
            break;
        }
        auto* r = dynamic_cast<Reservation*>(e);
        if (!r) {
            Element::discard(e);
            return {{"not a reservation", {}}};
        }
        std::vector<std::string>& steps = got[r->reservation_id.chars()];
        for (int i = 0; i < r->bound_steps.size(); ++i) steps.push_back(r->bound_steps[i].chars());
        Element::discard(e);
    }
    s.skiprecord();
    s.encode();
    for (Reservation* r : give)
        if (!r->route(s)) return {{"answer not sent", {}}};
    IntegerElement end(-1);
    if (!(end.route(s) && s.endofrecord(1))) return {{"answer not sent", {}}};
    return got;
}

// The job list (25): each step's reservation id, by step id.
std::map<std::string, std::string> bindings_in_job_list(int fd) {
    std::map<std::string, std::string> out;
    if (fd < 0) return out;
    QwStream s(new FileDesc(fd));
    s.set_timeout(10);
    s.encode();
    int code = 25;
    if (!(s.route(code) && s.endofrecord(1))) return out;
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e || e->type() == QW_INTEGER) {
            Element::discard(e);
            break;
        }
        if (Job* job = dynamic_cast<Job*>(e)) {
            UiLink<JobStep>* cur = nullptr;
            while (JobStep* js = job->steps().list().next(cur))
                if (Step* st = dynamic_cast<Step*>(js)) out[st->id().chars()] = st->extrasView().reservation_id.chars();
        }
        Element::discard(e);
    }
    return out;
}

using Held = std::map<std::string, std::vector<std::string>>;

}  // namespace

// Reservations and bindings survive a kill -9 of the daemon once they were
// answered; a removal and an unbind do too.  The central manager's copies
// in the exchange replace the daemon's.
TEST(ReservationOrdersProcess, ReservationsAndBindingsOutliveAKillOfTheDaemon) {
    ScheddCluster c(schedd_options("qw_schedd_reservations"));
    SubmitReply sr;
    ASSERT_EQ(c.submit("# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n", sr), 1);
    ASSERT_EQ(sr.ok, 1) << sr.reason;
    auto cm = [&] { return authenticated_tcp(c, "localhost"); };

    Reservation* first = reservation(res_id(1), Reservation::WAITING, {"n1", "n2"});
    Reservation* second = reservation(res_id(2), Reservation::ACTIVE, {"n3"});
    // A step of another daemon listed in the record stays listed.
    second->bound_steps.insert(string("elsewhere.8.0"));
    EXPECT_EQ(send_reservation(cm(), first), 1);
    EXPECT_EQ(send_reservation(cm(), second), 1);
    c.wait_log("RES: Reservation " + res_id(2) + " (state 2, 1 machine(s), 1 bound step(s)) is journaled.");
    EXPECT_EQ(bind(cm(), id_of(1, 0), res_id(1)), 1);
    EXPECT_EQ(bind(cm(), id_of(1, 1), res_id(2)), 1);
    // Not steps of this daemon's queue.
    EXPECT_EQ(bind(cm(), id_of(7, 0), res_id(1)), 0);
    EXPECT_EQ(bind(cm(), "elsewhere.1.0", res_id(1)), 0);
    // The orders are the central manager's alone.
    EXPECT_EQ(bind(qwtest::connect_unix(c.unix_path()), id_of(1, 0), ""), -100);
    c.wait_log("Bind order refused:");

    c.kill_schedd();
    c.start_schedd();
    c.wait_log("Recovered 2 reservation(s) from the journal.");
    EXPECT_EQ(exchange(cm()), (Held{{res_id(1), {id_of(1, 0)}}, {res_id(2), {"elsewhere.8.0", id_of(1, 1)}}}));
    EXPECT_EQ(bindings_in_job_list(cm()),
              (std::map<std::string, std::string>{{id_of(1, 0), res_id(1)}, {id_of(1, 1), res_id(2)}}));

    // The central manager's newer copy of the first, then the removal of the
    // second and an unbind.
    first->state = Reservation::ACTIVE;
    first->reserved_nodes.insert(string("n4"));
    EXPECT_EQ(exchange(cm(), {first}).size(), 2u);
    c.wait_log("Reservation exchange: 2 reservation(s) sent, 1 received, 1 kept.");
    EXPECT_EQ(remove_reservation(cm(), res_id(2), 1800000300), 0);
    // Gone already: still 0, the central manager may forget it.
    EXPECT_EQ(remove_reservation(cm(), res_id(2), 1800000300), 0);
    EXPECT_EQ(bind(cm(), id_of(1, 0), ""), 1);
    c.wait_log("RES: Step " + id_of(1, 0) + " is unbound; journaled.");

    c.kill_schedd();
    c.start_schedd();
    c.wait_log("Recovered 1 reservation(s) from the journal.");
    int fd = cm();
    ASSERT_GE(fd, 0);
    {
        QwStream s(new FileDesc(fd));
        s.set_timeout(10);
        s.encode();
        int code = 131;
        ASSERT_TRUE(s.route(code) && s.endofrecord(1));
        s.decode();
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(s, e));
        auto* kept = dynamic_cast<Reservation*>(e);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(std::string(kept->reservation_id.chars()), res_id(1));
        EXPECT_EQ(kept->state, Reservation::ACTIVE);
        EXPECT_EQ(kept->reserved_nodes.size(), 3);
        EXPECT_EQ(kept->bound_steps.size(), 0);
        Element::discard(e);
        e = nullptr;
        ASSERT_TRUE(Element::route_decode(s, e));
        EXPECT_EQ(e->type(), QW_INTEGER);
        Element::discard(e);
        s.skiprecord();
        s.encode();
        IntegerElement end(-1);
        ASSERT_TRUE(end.route(s) && s.endofrecord(1));
    }
    EXPECT_EQ(bindings_in_job_list(cm()),
              (std::map<std::string, std::string>{{id_of(1, 0), ""}, {id_of(1, 1), res_id(2)}}));
    first->rel_ref(nullptr);
    second->rel_ref(nullptr);
}

// Orders that cannot be read are refused and change nothing; the daemon
// goes on serving.
TEST(ReservationOrdersProcess, UnreadableOrdersChangeNothing) {
    ScheddCluster c(schedd_options("qw_schedd_reservation_garbage"));
    auto cm = [&] { return authenticated_tcp(c, "localhost"); };
    // Not a reservation record, a removal without its end time, a bind
    // without its reservation id.
    EXPECT_EQ(order(cm(), 124, [](QwStream& s) {
                  int n = 29;
                  return s.route(n);
              }),
              -100);
    c.wait_log("RES: Reservation order could not be read.");
    EXPECT_EQ(order(cm(), 125, [](QwStream& s) {
                  string id("x.1.r");
                  return s.route(id);
              }),
              -100);
    c.wait_log("RES: Reservation remove order could not be read.");
    EXPECT_EQ(order(cm(), 126, [](QwStream& s) {
                  string id("x.1.0");
                  return s.route(id);
              }),
              -100);
    c.wait_log("RES: Bind order could not be read.");
    EXPECT_EQ(exchange(cm()), Held{});
    c.kill_schedd();
    c.start_schedd();
    EXPECT_EQ(exchange(cm()), Held{});
}
