/*
 * Moves each reservation along its time line, one timed queue handing it to the next. When an
 * entry falls due in the setup, start or end queue, process takes "Update Queues" and a reference,
 * removes the entry, changes its state and enqueues it on the following queue. A reservation that
 * finished meanwhile drops out there instead. Entering the remove queue is what frees steps and
 * machines, in set_timestamp; that queue's process sends the remove order. All four act on the
 * cmState that owns them, and process needs that owner to be set.
 */
#include "state/ReservationQueues.h"
#include "model/CmClock.h"

#include <sys/time.h>

#include "state/cmState.h"
#include "state/TimedQueues.h"
#include "state/ports/ReservationBook.h"
#include "model/cmReservation.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"

namespace {

// Marks the messages about moves between queues and about reservations that go no further;
// arrivals at a due time and state changes are logged with D_RESERVATION alone.
constexpr uint64_t kQ = D_QUEUE | D_RESERVATION;

// The cast is unchecked: nothing but a cmReservation may be put on these queues.
cmReservation* as_reservation(Context* p) { return static_cast<cmReservation*>(p); }

const char* ok_text(int result) { return result ? "OK" : "FAILED"; }

bool finished(const cmReservation* r) { return r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE; }

// Holds a time at the largest 32-bit value instead of letting it wrap to a negative, long past
// one: 2147483600 + 300 gives 2147483647.
int capped(long long t) { return t > 2147483647LL ? 2147483647 : static_cast<int>(t); }

}  // namespace

ReservationSetupQueue::ReservationSetupQueue(Compare compare)
    : TimeDelayQueue(compare ? compare : reservation_start_time_compare) {}
ReservationSetupQueue::~ReservationSetupQueue() {
    // The queue is brought to rest here and not left to the base class: once this destructor has
    // ended, a virtual call from a run still going on would no longer reach this class's process
    // or get_timestamp. The other three destructors do the same for the same reason.
    update_interval(0);
    wait_till_inactive();
}
int ReservationSetupQueue::get_timestamp(Context* reservation) { return as_reservation(reservation)->setupTime; }

int ReservationSetupQueue::process(Context* record) {
    static const char* const fn = "virtual int ReservationSetupQueue::process(Context*)";
    cmState* c = owner();
    cmReservation* r = as_reservation(record);
    const char* id = r->reservation_id.chars();
    dprintfx(D_RESERVATION, "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.\n",
             id);
    lock_queues(*c, "ReservationSetupQueue::process");
    // Taken before the dequeue, because the queue itself holds no reference; r has to stay valid
    // through the state change, the next enqueue and the log lines.
    r->get_ref(fn);
    dequeue(r);
    dprintfx(kQ, "RES: ReservationSetupQueue::process: Reservation %s has been removed from the queue.\n", id);
    // The state is looked at only once "Update Queues" is held. Without this test a cancelled
    // reservation would be set back to SETUP and travel on to the start queue.
    if (finished(r)) {
        dprintfx(kQ,
                 "RES: ReservationSetupQueue::process: Reservation %s is in %s state. The SETUP process will not "
                 "continue.\n",
                 id, reservation_state(r->state));
    } else {
        r->setReservationStatus(Reservation::SETUP);
        dprintfx(D_RESERVATION, "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to SETUP.\n",
                 id);
        const int queued = c->reservationstartqueue.enqueue(r);
        dprintfx(kQ, "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to reservationstartqueue(%s).\n",
                 id, ok_text(queued));
    }
    // May be the last reference, so neither r nor its id is used after this line.
    r->rel_ref(fn);
    unlock_queues(*c, "ReservationSetupQueue::process");
    return 0;
}

ReservationStartQueue::ReservationStartQueue(Compare compare)
    : TimeDelayQueue(compare ? compare : reservation_start_time_compare) {}
ReservationStartQueue::~ReservationStartQueue() {
    update_interval(0);
    wait_till_inactive();
}
int ReservationStartQueue::get_timestamp(Context* reservation) { return as_reservation(reservation)->startTime; }

int ReservationStartQueue::process(Context* record) {
    static const char* const fn = "virtual int ReservationStartQueue::process(Context*)";
    cmState* c = owner();
    cmReservation* r = as_reservation(record);
    const char* id = r->reservation_id.chars();
    dprintfx(D_RESERVATION, "RES: ReservationStartQueue::process: Reservation %s has reached its start time\n", id);
    lock_queues(*c, "ReservationStartQueue::process");
    r->get_ref(fn);
    const int removed = dequeue(r);
    dprintfx(kQ, "RES: ReservationStartQueue::process: Reservation %s has been removed from the queue(%s)\n", id,
             ok_text(removed));
    if (finished(r)) {
        dprintfx(kQ,
                 "RES: ReservationStartQueue::process: Reservation %s is in %s state. The reservation will not "
                 "become active.\n",
                 id, reservation_state(r->state));
    } else {
        r->setReservationStatus(Reservation::ACTIVE);
        r->incrementReservationUpdateCount();
        // State, update count and actual start are all set before the send, so that the record is
        // already in its new condition when it goes out. The actual start is the time of this run,
        // which can be later than the planned startTime.
        r->setActualReservationStartTime(cmclock::now());
        sendReservationData(r);
        dprintfx(D_RESERVATION, "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE\n",
                 id);
        const int queued = c->reservationendqueue.enqueue(r);
        dprintfx(kQ, "RES: ReservationStartQueue::process: Reservation %s has been enqueued to reservationendqueue(%s)\n",
                 id, ok_text(queued));
        // The reservation is now on the end queue and on the active path at once;
        // ReservationEndQueue::process takes it off both.
        const int active = c->active_reservation_path.enqueue(r, nullptr);
        dprintfx(kQ,
                 "RES: ReservationStartQueue::process: Reservation %s has been enqueued to active_reservation_path(%s). "
                 "Actual start time=%d.\n",
                 id, ok_text(active), r->actualStartTime);
    }
    r->rel_ref(fn);
    unlock_queues(*c, "ReservationStartQueue::process");
    // Asked for after the queues are unlocked, and also when the reservation was already finished
    // and nothing became active.
    c->request_cycle(CycleRequest::post, "ReservationStartQueue:process");
    return 0;
}

ReservationEndQueue::ReservationEndQueue(Compare compare)
    : TimeDelayQueue(compare ? compare : reservation_end_time_compare) {}
ReservationEndQueue::~ReservationEndQueue() {
    update_interval(0);
    wait_till_inactive();
}
int ReservationEndQueue::get_timestamp(Context* reservation) { return reservation_end_time(as_reservation(reservation)); }

void ReservationEndQueue::IntervalAction() {
    // Taken before the base class runs the due entries, so the configuration is held first and
    // "Update Queues" second. Code that needs both should keep this order, or the two could
    // deadlock.
    ConfigurationShare shared(owner(), "virtual void ReservationEndQueue::IntervalAction()");
    TimeDelayQueue::IntervalAction();
}

int ReservationEndQueue::process(Context* record) {
    static const char* const fn = "virtual int ReservationEndQueue::process(Context*)";
    cmState* c = owner();
    cmReservation* r = as_reservation(record);
    const char* id = r->reservation_id.chars();
    dprintfx(D_RESERVATION, "RES: ReservationEndQueue::process: Reservation %s has reached its end time\n", id);
    lock_queues(*c, "ReservationEndQueue::process");
    r->get_ref(fn);
    const int removed = dequeue(r);
    dprintfx(kQ, "RES: ReservationEndQueue::process: Reservation %s has been removed from the queue(%s)\n", id,
             ok_text(removed));
    if (finished(r)) {
        dprintfx(kQ,
                 "RES: ReservationEndQueue::process: Reservation %s is in %s state. The END process will not "
                 "continue.\n",
                 id, reservation_state(r->state));
    } else {
        r->setReservationStatus(Reservation::COMPLETE);
        r->incrementReservationUpdateCount();
        dprintfx(D_RESERVATION, "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to COMPLETE\n",
                 id);
        // Taken off the active path before it goes to the remove queue, so that a COMPLETE
        // reservation is not left among the active ones.
        const int inactive = c->active_reservation_path.dequeue(r);
        dprintfx(kQ, "RES: ReservationEndQueue::process: Reservation %s has been removed from active_reservation_path(%s)\n",
                 id, ok_text(inactive));
        // This enqueue does more than store the entry: it leads to
        // ReservationRemoveQueue::set_timestamp, which runs under the lock held here, frees the
        // steps and machines and asks for the cycle. That is why this method requests none itself.
        const int queued = c->reservationremovequeue.enqueue(r);
        dprintfx(kQ, "RES: ReservationEndQueue::process: Reservation %s has been enqueued to reservationremovequeue(%s)\n",
                 id, ok_text(queued));
    }
    r->rel_ref(fn);
    unlock_queues(*c, "ReservationEndQueue::process");
    return 0;
}

ReservationRemoveQueue::ReservationRemoveQueue(Compare compare)
    : TimeDelayQueue(compare ? compare : reservation_end_time_compare) {}
ReservationRemoveQueue::~ReservationRemoveQueue() {
    update_interval(0);
    wait_till_inactive();
}

void ReservationRemoveQueue::set_timestamp(Context* record) {
    static const char* const fn = "virtual void ReservationRemoveQueue::set_timestamp(Context*)";
    cmReservation* r = as_reservation(record);
    r->get_ref(fn);
    // Has to be set before get_timestamp is asked, since the removal time is counted from
    // actualEndTime.
    r->setActualReservationEndTime(cmclock::now());
    dprintfx(kQ,
             "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to reservationremovequeue. "
             "Actual end time = %d.\n",
             r->reservation_id.chars(), r->actualEndTime);
    cmState* c = owner();
    if (c && c->reservation_book) {
        c->reservation_book->unbind_all_steps(r);
    } else {
        // Without a book no step was bound through the queues; whatever the
        // indexes hold is let go.
        SimpleVector<cmStep*> waiting(0, 5), running(0, 5);
        Vector<string> others(0, 5);
        // The steps are first collected in the vectors and then released one by one, so the
        // release loops do not walk the reservation's own indexes.
        r->unbind_all_steps(waiting, running, others);
        for (int i = 0; i < waiting.size(); ++i) r->release_waiting(waiting[i]);
        for (int i = 0; i < running.size(); ++i) r->release_running(running[i]);
    }
    r->removeAllMachines();
    if (c) {
        // With no cycle delay the pending work is applied here, under the
        // enqueuer's hold of "Update Queues" (the tap takes it only when
        // this thread does not hold it).
        c->request_cycle(CycleRequest::tap);
    }
    r->rel_ref(fn);
}

// Counts from the actual end, not the planned one, so a reservation that ended early is also
// removed early: ended at 1000 with an interval of 300, it is due at 1300. Without a cluster the
// interval is 0 and it is due at its end. The sum is made in 64 bits, then capped.
int ReservationRemoveQueue::get_timestamp(Context* reservation) {
    cmReservation* r = as_reservation(reservation);
    QwCluster* cluster = r->env().cluster();
    const int interval = cluster ? cluster->remove_completed_interval : 0;
    return capped(static_cast<long long>(r->actualEndTime) + interval);
}

int ReservationRemoveQueue::process(Context* record) {
    static const char* const fn = "virtual int ReservationRemoveQueue::process(Context*)";
    cmState* c = owner();
    cmReservation* r = as_reservation(record);
    const char* id = r->reservation_id.chars();
    dprintfx(D_RESERVATION, "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time\n", id);
    lock_queues(*c, "ReservationRemoveQueue::process");
    r->get_ref(fn);
    const int removed = dequeue(r);
    dprintfx(kQ, "RES: ReservationRemoveQueue::process: Reservation %s has been removed from the queue(%s)\n", id,
             ok_text(removed));
    // Sent whatever the state is, as there is no finished test here: reservations arrive on this
    // queue already ended. The reference is still held, since r has left its last timed queue.
    sendReservationRemoveOrder(c->env(), r);
    r->rel_ref(fn);
    unlock_queues(*c, "ReservationRemoveQueue::process");
    return 0;
}
