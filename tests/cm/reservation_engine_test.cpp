// The reservation engine without the daemon: the counts a reservation
// raises and lowers, its entry into the books after a restart (which modes
// it keeps), the choice of machines by host list with its reason codes, and
// the record's use permission and dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/RecordMakers.h"
#include "state/cmState.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/MachineReservations.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/Machine.h"
#include "reservation/ReservationSync.h"
#include "reservation/ReservationTimeline.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "outbound_recorder.h"
#include "log/LogCapture.h"
#include "thread/Timer.h"
#include "../support/ManualClock.h"
#include "../support/TestRecordEnv.h"

namespace {

using qwtest::ManualClock;

constexpr std::int64_t T = 1800000000;

class ReservationEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cluster_ = QwConfig::this_cluster;
        QwConfig::this_cluster = &cluster_;
        // The clock never moves: no timed queue falls due on its own.
        Timer::set_clock(&clock_);
        outbound_.on_mail_admin = [this](const string& subject, const string&) {
            mails_.push_back(subject.chars());
        };
        outbound_.on_mail = [this](const string& to, const string& subject, const string& body) {
            mails_.push_back(subject.chars());
            mail_to_.push_back(to.chars());
            mail_body_.push_back(body.chars());
        };
        outbound_.on_reservation_data = [](cmReservation*) {};
    }
    void TearDown() override {
        TimeDelayQueue* queues[] = {&process_.reservationsetupqueue, &process_.reservationstartqueue,
                                    &process_.reservationendqueue, &process_.reservationremovequeue};
        // The timers first: a queue's thread may be processing a record that
        // fell due (a cancelled one is due at once), and a record is let go
        // only once no timer can reach it.
        for (TimeDelayQueue* q : queues) {
            q->update_interval(0);
            q->wait_till_inactive();
        }
        for (cmReservation* r : made_) {
            for (TimeDelayQueue* q : queues) q->dequeue(r);
            process_.active_reservation_path.dequeue(r);
            string key = r->reservation_id;
            process_.global_reservation_path.dequeue(&key);
            r->removeAllMachines();
            r->rel_ref(nullptr);
        }
        Timer::set_clock(nullptr);
        QwConfig::this_cluster = saved_cluster_;
    }

    cmReservation* reservation(const std::string& id, int32_t state, std::int64_t setup, int32_t mode) {
        auto* r = new cmReservation(record_env());
        r->reservation_id = string(id.c_str());
        r->owner = string("re-owner");
        r->group = string("re-group");
        r->state = state;
        r->setupTime = static_cast<int32_t>(setup);
        r->startTime = static_cast<int32_t>(setup + 60);
        r->duration = 600;
        r->mode = mode;
        r->get_ref(nullptr);
        made_.push_back(r);
        return r;
    }
    // A machine of the central manager's machine index.
    cmMachine* machine(const char* name) {
        Machine* m = Machine::get_machine(name);
        if (m) m->rel_ref(nullptr);  // the index keeps it
        return dynamic_cast<cmMachine*>(m);
    }

    cmState process_{record_env()};
    RecordMakers::Use makers_{process_.record_makers()};  // the test's thread makes its records
    OutboundRecorder outbound_;
    ManualClock clock_{T};
    QwCluster cluster_;
    QwCluster* saved_cluster_ = nullptr;
    std::vector<cmReservation*> made_;
    std::vector<std::string> mails_;
    std::vector<std::string> mail_to_;
    std::vector<std::string> mail_body_;
};

TEST_F(ReservationEngineTest, CountsRiseOnceAndFallAtEachEnd) {
    cmReservation* r = reservation("re.count.r", Reservation::WAITING, T + 100, 0);
    // The cluster's count is the reservation's environment's.
    std::atomic<int32_t>& cluster = r->env().cur_total_reservations;
    const int32_t cluster_before = cluster;
    r->initializeCM(nullptr, nullptr);
    ASSERT_NE(r->user_rec, nullptr);
    ASSERT_NE(r->group_rec, nullptr);
    EXPECT_STREQ(r->user_rec->name.chars(), "re-owner");
    const int32_t user_before = r->user_rec->cur_total_reservations;
    EXPECT_EQ(cluster.load(), cluster_before + 1);

    // Only the group changes: the owner and the user counts stay.
    GroupRec* other = record_env().do_get_group("re-other");
    const int32_t other_before = other->cur_total_reservations;
    GroupRec* old_group = r->group_rec;
    const int32_t old_group_before = old_group->cur_total_reservations;
    r->changeReservationOwnerGroup(string(""), nullptr, string("re-other"), other);
    EXPECT_STREQ(r->owner.chars(), "re-owner");
    EXPECT_STREQ(r->group.chars(), "re-other");
    EXPECT_EQ(r->user_rec->cur_total_reservations, user_before);
    EXPECT_EQ(other->cur_total_reservations, other_before + 1);
    EXPECT_EQ(old_group->cur_total_reservations, old_group_before - 1);

    // Each final state lowers the counts (the timed queues never make both
    // moves).
    r->setReservationStatus(Reservation::CANCEL);
    EXPECT_EQ(cluster.load(), cluster_before);
    EXPECT_EQ(r->user_rec->cur_total_reservations, user_before - 1);
    r->setReservationStatus(Reservation::COMPLETE);
    EXPECT_EQ(cluster.load(), cluster_before - 1);
    // Restore the cluster count for the other tests.
    cluster = cluster_before;
}

TEST_F(ReservationEngineTest, RestartKeepsOnlyTheModesThatStillApply) {
    const int32_t both = Reservation::MODE_SHARED | Reservation::MODE_REMOVE_ON_IDLE;
    struct Case {
        const char* id;
        int32_t state;
        std::int64_t setup;
        bool restarted;
        int32_t mode_after;
        bool changed;
    } cases[] = {
        {"re.w-due.r", Reservation::WAITING, T, true, 0, true},                  // setup time has come
        {"re.w-ahead.r", Reservation::WAITING, T + 1, true, both, false},        // one second ahead
        {"re.setup.r", Reservation::SETUP, T - 10, true, 0, true},
        {"re.active.r", Reservation::ACTIVE, T - 100, true, 0, true},
        {"re.shared.r", Reservation::ACTIVE_SHARED, T - 100, true, Reservation::MODE_SHARED, true},
        {"re.new.r", Reservation::WAITING, T - 10, false, both, false},           // newly made: never reset
        {"re.done.r", Reservation::COMPLETE, T - 1000, true, both, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        mails_.clear();
        cmReservation* r = reservation(c.id, c.state, c.setup, both);
        EXPECT_EQ(enqueue_reservation(process_, r, c.restarted), c.changed);
        EXPECT_EQ(r->mode, c.mode_after);
        EXPECT_EQ(mails_.size(), c.changed ? 1u : 0u);
        string key = r->reservation_id;
        cmReservation* found = process_.global_reservation_path.find(&key);
        EXPECT_EQ(found, r);
        if (found) found->rel_ref(nullptr);
        cmReservation* active = process_.active_reservation_path.find(r);
        EXPECT_EQ(active != nullptr, c.state == Reservation::ACTIVE || c.state == Reservation::ACTIVE_SHARED);
        if (active) active->rel_ref(nullptr);
    }
}

TEST_F(ReservationEngineTest, DuplicateEntryIsReportedAndStillQueued) {
    LogCapture log(D_ALWAYS | D_RESERVATION | D_QUEUE);
    cmReservation* r = reservation("re.dup.r", Reservation::WAITING, T + 100, 0);
    enqueue_reservation(process_, r, false);
    enqueue_reservation(process_, r, false);
    EXPECT_TRUE(log.contains("Reservation re.dup.r is already on global_reservation_path."));
    EXPECT_TRUE(log.contains("Reservation re.dup.r is already on reservationsetupqueue."));
}

TEST_F(ReservationEngineTest, HostListCodes) {
    cmMachine* a = machine("re-host-a");
    cmMachine* b = machine("re-host-b");
    cmMachine* closed = machine("re-host-closed");
    ASSERT_TRUE(a && b && closed);
    closed->reservation_permitted = 0;
    // b is held by another reservation over the window.
    cmReservation* other = reservation("re.other.r", Reservation::WAITING, T + 100, 0);
    other->addMachine(b);
    struct Case {
        std::vector<const char*> hosts;
        int allowed;
        int rc;
        int selected;  // -1: no selection
    } cases[] = {
        {{"re-host-a"}, 0, 0, 1},
        {{"re-host-x", "re-host-a"}, 0, -11, -1},         // not in the cluster, nothing may be given up
        {{"re-host-x", "re-host-a"}, 1, -11, 1},          // one may be given up: succeeds with the code
        {{"re-host-closed"}, 0, -12, -1},                 // reservations not permitted
        {{"re-host-a", "re-host-b", "re-host-x"}, 1, -13, -1},  // busy: stops there, two missing
        {{"Free"}, 0, -11, -1},                           // a machine name, not "free"
    };
    for (const Case& c : cases) {
        SimpleVector<string> hosts(0, 5);
        std::string label;
        for (const char* h : c.hosts) {
            hosts.insert(string(h));
            label += std::string(h) + " ";
        }
        SCOPED_TRACE(label);
        int rc = 99;
        SimpleVector<cmMachine*>* got =
            selectMachinesForReservation(process_, hosts, rc, T + 50, T + 400, nullptr, RES_AVAILABLE, c.allowed);
        EXPECT_EQ(rc, c.rc);
        if (c.selected < 0) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->size(), c.selected);
        }
        delete got;
    }
}

// A request's long host list is looked up before the queues' lock: what the
// selection under the lock walks is bounded by the names the cluster has,
// whatever the list's length, and the answers are the list's own.
TEST_F(ReservationEngineTest, LongHostListIsResolvedOutsideTheSelection) {
    ASSERT_TRUE(machine("re-long-a") && machine("re-long-b"));
    constexpr int kNames = 200000;
    struct Case {
        const char* label;
        std::vector<std::string> cycle;  // repeated up to kNames names
        bool stop_at_unknown;
        std::size_t entries;
        int rc;
        int selected;  // -1: no selection
    } cases[] = {
        // Repeats count as names not had: the request is refused whole.
        {"repeats", {"re-long-a", "re-long-b"}, true, 2, 0, -1},
        // Unknown names: nothing is looked at after the first.
        {"unknown", {"re-long-a", "re-long-x"}, true, 2, -11, -1},
        // Unknown names may be given up: each is kept once.
        {"given up", {"re-long-b", "re-long-y"}, false, 2, -11, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimpleVector<string> hosts(kNames, 5);
        for (int i = 0; i < kNames; ++i) hosts.insert(string(c.cycle[i % c.cycle.size()].c_str()));
        const ResolvedHostList resolved(MachineIndex::process(), hosts, c.stop_at_unknown);
        EXPECT_EQ(resolved.names(), kNames);
        EXPECT_EQ(resolved.entries().size(), c.entries);
        int rc = 99;
        SimpleVector<cmMachine*>* got = selectMachinesForReservation(process_, resolved, rc, T + 50, T + 400, nullptr,
                                                                     RES_AVAILABLE, c.stop_at_unknown ? 0 : kNames);
        EXPECT_EQ(rc, c.rc);
        if (c.selected < 0) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->size(), c.selected);
        }
        delete got;
    }
}

// The names, the machine index and each machine's own reservation path
// kept in step; every change of what a machine's book says moves the
// count that kept placement walks are keyed by.
TEST_F(ReservationEngineTest, MachinesOfAReservation) {
    cmMachine* a = machine("re-m-a");
    cmMachine* b = machine("re-m-b");
    cmMachine* outside = machine("re-m-outside");
    ASSERT_TRUE(a && b && outside);
    cmReservation* r = reservation("re.machines.r", Reservation::WAITING, T + 100, 0);
    auto names = [r] {
        std::string all;
        for (int i = 0; i < r->reserved_nodes.size(); ++i) all += std::string(r->reserved_nodes[i].chars()) + " ";
        return all;
    };
    uint64_t book = reservation_book_changes();
    auto book_moved = [&book] {
        const uint64_t now = reservation_book_changes();
        const bool moved = now != book;
        book = now;
        return moved;
    };

    r->addMachine(a);
    r->addMachine(a);  // listed and indexed once
    r->addMachine(b);
    EXPECT_EQ(names(), "re-m-a re-m-b ");
    EXPECT_EQ(r->machineCount(), 2);
    EXPECT_EQ(a->reservation_path.count(), 1);
    EXPECT_TRUE(book_moved());

    r->removeMachine(outside, 0);  // not listed: nothing changes
    EXPECT_EQ(names(), "re-m-a re-m-b ");
    r->removeMachine(a, 1);  // the name stays
    EXPECT_EQ(names(), "re-m-a re-m-b ");
    EXPECT_EQ(r->machineCount(), 1);
    EXPECT_EQ(a->reservation_path.count(), 0);
    EXPECT_TRUE(book_moved());
    r->addMachine(a);
    r->removeMachine(a, 0);  // the name goes too
    EXPECT_EQ(names(), "re-m-b ");

    // Names without a machine record are listed only, as often as given.
    Vector<string> by_name(0, 5);
    by_name.insert(string("re-m-a"));
    by_name.insert(string("re-m-nomachine"));
    by_name.insert(string("re-m-nomachine"));
    r->addMachines(by_name);
    EXPECT_EQ(names(), "re-m-b re-m-a re-m-nomachine re-m-nomachine ");
    EXPECT_EQ(r->machineCount(), 2);

    r->removeAllMachines();  // every machine leaves, every name stays
    EXPECT_EQ(names(), "re-m-b re-m-a re-m-nomachine re-m-nomachine ");
    EXPECT_EQ(r->machineCount(), 0);
    EXPECT_EQ(b->reservation_path.count(), 0);
    EXPECT_FALSE(r->machine_bits.test(b->machine_number));

    SimpleVector<cmMachine*> two(0, 5);
    two.insert(b);
    two.insert(a);
    r->replaceMachines(&two);
    EXPECT_EQ(names(), "re-m-b re-m-a ");
    EXPECT_EQ(r->machineCount(), 2);
    SimpleVector<cmMachine*> one(0, 5);
    one.insert(a);
    r->removeMachines(&one);
    EXPECT_EQ(names(), "re-m-b ");
    book_moved();
    r->setReservationStatus(Reservation::SETUP);
    EXPECT_TRUE(book_moved());
    r->replaceMachines(nullptr);
    EXPECT_EQ(names(), "");
    EXPECT_EQ(r->machineCount(), 0);
    EXPECT_FALSE(r->machine_bits.test(b->machine_number));
}

TEST_F(ReservationEngineTest, CancelTakesItOffEveryQueueOnce) {
    cmMachine* m = machine("re-cancel-m");
    cmReservation* r = reservation("re.cancel.r", Reservation::WAITING, T + 100, 0);
    r->addMachine(m);
    r->initializeCM(nullptr, nullptr);
    enqueue_reservation(process_, r, false);
    // The scheduling daemon hears of the cancellation at once, so that its
    // copy (which a restarted central manager takes back) is cancelled too.
    std::vector<int32_t> sent;
    outbound_.on_reservation_data = [&](cmReservation* x) { sent.push_back(x->state); };
    const int32_t updates = r->updateCount;
    EXPECT_TRUE(cancel_reservation(process_, r));
    EXPECT_EQ(r->state, Reservation::CANCEL);
    EXPECT_EQ(r->machineCount(), 0);
    EXPECT_EQ(sent, std::vector<int32_t>{Reservation::CANCEL});
    EXPECT_EQ(r->updateCount, updates + 1);
    EXPECT_EQ(process_.reservationsetupqueue.dequeue(r), 0);
    EXPECT_FALSE(cancel_reservation(process_, r));
    EXPECT_EQ(sent.size(), 1u);
}

// The setup of a reservation checks every reserved name and mails the
// administrators and the owner (owner last) when one cannot be used; the
// mail lists only the unusable machines, each with its reason.
TEST_F(ReservationEngineTest, SetupMailsTheUnusableMachines) {
    cmMachine* up = machine("re-setup-up");
    up->startd_runs_here = 1;
    up->startd_state = string("Idle");
    cmMachine* draining = machine("re-setup-drain");
    draining->startd_runs_here = 1;
    draining->startd_state = string("Drain");
    cmMachine* down = machine("re-setup-down");
    down->startd_runs_here = 0;
    struct Case {
        const char* id;
        std::vector<std::string> admins;
        std::vector<cmMachine*> machines;
        std::vector<const char*> unknown;  // names without a machine record
        const char* to;                     // null: no mail
        std::vector<const char*> lines;     // the machine lines, in order
    } cases[] = {
        {"re.setup.ok.r", {"ops1"}, {up}, {}, nullptr, {}},
        {"re.setup.bad.r",
         {"ops1", "ops2"},
         {up, draining, down},
         {"re-setup-gone"},
         "ops1 ops2 re-owner",
         {"   re-setup-drain:\t2544-806 Startd is in draining or drained state.\n",
          "   re-setup-down:\t2544-803 Startd is not running.\n",
          "   re-setup-gone:\t2544-802 This machine is not in the Central Manager's machine list.\n"}},
        {"re.setup.alone.r", {}, {down}, {}, "re-owner", {"   re-setup-down:\t2544-803 Startd is not running.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        cluster_.administrators.clear();
        for (const std::string& a : c.admins) cluster_.administrators.insert(string(a.c_str()));
        mails_.clear();
        mail_to_.clear();
        mail_body_.clear();
        cmReservation* r = reservation(c.id, Reservation::WAITING, T - 60, 0);
        for (cmMachine* m : c.machines) r->addMachine(m);
        for (const char* name : c.unknown) r->reserved_nodes.insert(string(name));
        r->setReservationStatus(Reservation::SETUP);
        EXPECT_EQ(r->state, Reservation::SETUP);
        if (!c.to) {
            EXPECT_TRUE(mails_.empty());
            continue;
        }
        ASSERT_EQ(mails_.size(), 1u);
        EXPECT_EQ(mail_to_[0], c.to);
        EXPECT_NE(mails_[0].find(std::string(": 2544-800 Action Required for Reservation ") + c.id),
                  std::string::npos)
            << mails_[0];
        const std::string& body = mail_body_[0];
        const std::string head = std::string("2544-801\nReservation \"") + c.id + "\" (owner=re-owner)\nis scheduled";
        EXPECT_NE(body.find(head), std::string::npos) << body;
        const std::string list = "The following machines are not available:\n\n";
        const size_t at = body.find(list);
        ASSERT_NE(at, std::string::npos) << body;
        std::string expected;
        for (const char* line : c.lines) expected += line;
        EXPECT_EQ(body.substr(at + list.size()), expected);
        EXPECT_EQ(body.find("re-setup-up"), std::string::npos);
    }
    cluster_.administrators.clear();
}

// A reservation taken back after a restart whose mode had to be reset
// mails the old and the new mode.
TEST_F(ReservationEngineTest, ModeResetMailNamesBothModes) {
    cluster_.administrators.clear();
    cluster_.administrators.insert(string("ops1"));
    cmReservation* r = reservation("re.mode.r", Reservation::SETUP, T - 10, Reservation::MODE_SHARED);
    r->schedd_host = string("re-schedd");
    mails_.clear();
    EXPECT_TRUE(enqueue_reservation(process_, r, true));
    ASSERT_EQ(mails_.size(), 1u);
    EXPECT_EQ(mail_to_[0], "ops1 re-owner");
    EXPECT_NE(mails_[0].find(": 2544-808 Mode Reset For Reservation re.mode.r"), std::string::npos) << mails_[0];
    EXPECT_EQ(mail_body_[0],
              "2544-809 Reservation re.mode.r was received from the\nSchedd on re-schedd in state SETUP\nwith mode "
              "SHARED after a Central Manager restart.\nThe reservation's mode has been set to DEFAULT.\nThe mode can "
              "be restored to its previous value using the qwchres command.\n");
    cluster_.administrators.clear();
}

TEST(ReservationRecord, UseAndDump) {
    cmReservation r{record_env()};
    r.reservation_id = string("rr.1.r");
    r.owner = string("ann");
    r.users.insert(string("bea"));
    EXPECT_TRUE(r.canUse(string("ann")));
    EXPECT_TRUE(r.canUse(string("bea")));
    EXPECT_FALSE(r.canUse(string("cid")));
    string text;
    r.to_string(text);
    const std::string t = text.chars();
    EXPECT_NE(t.find("\t RES: reservation_bitmap = \n"), std::string::npos);
    EXPECT_NE(t.find("\t RES: resnodespath.count() = 0\n\t RES: reswaitpath.count() = 0\n"
                     "\t RES: resrunningstepspath.count() = 0\n"),
              std::string::npos);
}

}  // namespace

namespace {

// The merge of what a scheduling daemon sends after a restart.
class ReservationSyncTest : public ReservationEngineTest {
protected:
    void SetUp() override {
        ReservationEngineTest::SetUp();
        // A cancelled reservation's remove order comes from the remove
        // queue's own timer thread; what it records lives as long as the
        // recorder that may still call it.
        outbound_.on_reservation_remove = [sent = sent_](Reservation* r) {
            std::lock_guard<std::mutex> g(sent->mutex);
            sent->ids.push_back(r->reservation_id.chars());
        };
    }
    // A reservation as the daemon sends it, with the caller's reference.
    Reservation* received(const char* id, int32_t state, std::int64_t start, std::vector<const char*> nodes,
                          int32_t created, int32_t mode = 0) {
        auto* r = new Reservation;
        r->reservation_id = string(id);
        r->owner = string("re-owner");
        r->group = string("re-group");
        r->schedd_host = string("re-schedd");
        r->state = state;
        r->startTime = static_cast<int32_t>(start);
        r->setupTime = static_cast<int32_t>(start - 60);
        r->duration = 600;
        r->creationTime = created;
        r->mode = mode;
        for (const char* n : nodes) r->reserved_nodes.insert(string(n));
        r->get_ref(nullptr);
        return r;
    }
    cmReservation* known(const char* id) {
        string key(id);
        cmReservation* r = process_.global_reservation_path.find(&key);
        if (r) {
            r->rel_ref(nullptr);
            made_.push_back(r);
            r->get_ref(nullptr);
        }
        return r;
    }
    static std::vector<std::string> ids(const std::vector<Reservation*>& list) {
        std::vector<std::string> out;
        for (Reservation* r : list) out.push_back(r->reservation_id.chars());
        return out;
    }
    // The remove orders sent so far, but those of the reservations named.
    std::vector<std::string> removed(std::vector<std::string> but = {}) {
        std::lock_guard<std::mutex> g(sent_->mutex);
        std::vector<std::string> out;
        for (const std::string& id : sent_->ids)
            if (std::find(but.begin(), but.end(), id) == but.end()) out.push_back(id);
        return out;
    }
    struct Sent {
        std::mutex mutex;
        std::vector<std::string> ids;
    };
    std::shared_ptr<Sent> sent_ = std::make_shared<Sent>();
};

TEST_F(ReservationSyncTest, AdoptsWhatItLostAndSendsBackOnlyWhatChanged) {
    machine("rs-a");
    machine("rs-b");
    std::vector<Reservation*> list = {
        received("rs.1.r", Reservation::WAITING, T + 1000, {"rs-a"}, 10),
        received("rs.2.r", Reservation::SETUP, T + 30, {"rs-b"}, 11, Reservation::MODE_SHARED),
        received("rs.3.r", Reservation::WAITING, T + 5000, {"rs-a", "rs-gone"}, 12),
    };
    process_reservations(process_, list, string("re-schedd"));
    EXPECT_EQ(ids(list), std::vector<std::string>{"rs.2.r"});
    ASSERT_NE(known("rs.1.r"), nullptr);
    ASSERT_NE(known("rs.3.r"), nullptr);
    cmReservation* two = known("rs.2.r");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->mode, 0);
    EXPECT_EQ(two->updateCount, 1);
    // A name without a machine record is kept as a name only.
    EXPECT_EQ(known("rs.3.r")->reserved_nodes.size(), 2);
    EXPECT_EQ(known("rs.3.r")->machineCount(), 1);
    EXPECT_TRUE(removed().empty());
    for (Reservation* r : list) r->rel_ref(nullptr);
}

TEST_F(ReservationSyncTest, EndedConflictingAndUnsentReservations) {
    machine("rs-c");
    // Held here: one waiting (created late), one active, one of the daemon
    // that the daemon does not send.
    cmReservation* late = reservation("rs.late.r", Reservation::WAITING, T + 940, 0);
    late->startTime = static_cast<int32_t>(T + 1000);
    late->creationTime = 100;
    late->reserved_nodes.insert(string("rs-c"));
    enqueue_reservation(process_, late, false);
    cmReservation* busy = reservation("rs.busy.r", Reservation::ACTIVE, T - 100, 0);
    busy->startTime = static_cast<int32_t>(T - 50);
    busy->reserved_nodes.insert(string("rs-d"));
    enqueue_reservation(process_, busy, false);
    cmReservation* unsent = reservation("rs.unsent.r", Reservation::WAITING, T + 9000, 0);
    unsent->schedd_host = string("re-schedd");
    enqueue_reservation(process_, unsent, false);

    std::vector<Reservation*> list = {
        received("rs.old.r", Reservation::WAITING, T - 2000, {"rs-c"}, 1),        // ended: not adopted
        received("rs.early.r", Reservation::WAITING, T + 1100, {"rs-c"}, 50),     // earlier than rs.late.r: wins
        received("rs.clash.r", Reservation::WAITING, T + 10, {"rs-d"}, 1),        // overlaps an active one: loses
    };
    process_reservations(process_, list, string("re-schedd"));
    EXPECT_EQ(ids(list), std::vector<std::string>{"rs.unsent.r"});
    // The orders of the merge itself, in its order; the cancelled rs.late.r
    // goes out from the remove queue whenever its timer runs.
    EXPECT_EQ(removed({"rs.late.r"}), (std::vector<std::string>{"rs.old.r", "rs.clash.r"}));
    EXPECT_NE(known("rs.early.r"), nullptr);
    EXPECT_EQ(known("rs.old.r"), nullptr);
    EXPECT_EQ(known("rs.clash.r"), nullptr);
    EXPECT_EQ(late->state, Reservation::CANCEL);
    EXPECT_EQ(busy->state, Reservation::ACTIVE);
    for (Reservation* r : list) r->rel_ref(nullptr);
}

}  // namespace
