/*
 * Brings a scheduling daemon's jobs and reservations back in step with the central manager.
 * queue_resync_orders picks the orders by the daemon's protocol version and queues them; each
 * one's do_command later runs over its own connection. The job order reads the daemon's steps
 * first and merges them under the queue lock afterwards. Reservations go both ways through
 * syncReservations, which the outbound order uses with newer daemons and the inbound transaction
 * uses when the daemon opens the exchange. The status left in status_ tells whether an exchange
 * succeeded, and the reInit methods tie a retry to the daemon still being marked up.
 */
#include "schedd/ScheddResync.h"

#include <vector>


#include "core/CentralManager.h"
#include "state/Intake.h"
#include "core/MachineQueues.h"
#include "schedd/ScheddOrders.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/Reservation.h"
#include "reservation/ReservationSync.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "trans/MachineQueue.h"

// Null when the record is not a machine or not a cmMachine, so callers test the result before
// using it.
cmMachine* cm_machine_of(Machine* machine) {
    return is_machine(machine) ? dynamic_cast<cmMachine*>(machine) : nullptr;
}

// The codes are queued in the order listed. With send_all_active false, version 133 gives 131, 25,
// 118, version 132 gives 25, 118, 131 and version 89 gives 25, 118. With it true the job list (25)
// is always left out: 133 gives 131, 118, 132 gives 131 alone, and 89 gives nothing. The first
// bound matches the version test in SendAllReservationsOutboundTransaction::do_command.
std::vector<int32_t> resync_orders(int version, bool send_all_active) {
    if (version > 132) return send_all_active ? std::vector<int32_t>{131, 118} : std::vector<int32_t>{131, 25, 118};
    if (version >= 90) return send_all_active ? std::vector<int32_t>{131} : std::vector<int32_t>{25, 118, 131};
    return send_all_active ? std::vector<int32_t>{} : std::vector<int32_t>{25, 118};
}

// ---- the job list ----

namespace {

// The user and group queues around a resend, when the queue listing is on.
void show_queues(const char* when) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "User and group queues %s send all jobs\n", when);
    if (cm::thecm) cm::thecm->show_queues_usergroup();
    dprintfx(D_QUEUE, "\n");
}

}  // namespace

void SendAllJobsCommand::do_command() {
    static const char* const fn = "virtual void SendAllJobsCommand::do_command()";
    Vector<cmJob*> jobs(0, 5);
    set_destination(QW_KIND_SCHEDD);
    cm* c = cm::thecm;
    cmMachine* m = cm_machine_of(machine());
    if (!stream_ || !m || !c) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    // The order has no fields of its own: ending the record sends the request, and the stream is
    // then turned round to read the reply.
    status_ = s.endofrecord(1);
    if (status_ < 1) {
        jobs.clear();
        return;
    }
    dprintfx(D_FULLDEBUG, "Sent SEND_ALL_JOBS (%d) to %s\n", command_, m->name().chars());
    s.decode();
    string reason;
    status_ = receive_steps(*c, s, jobs, m->name().chars(), reason);
    if (status_) status_ = s.skiprecord();

    // Taken only after the whole list has been read, so a slow daemon does not hold the queues
    // locked during this read.
    lock_queues(*c, "SendAllJobs::do_command");
    bool keep = false;
    // The daemon can go down while its list is being read, so its state is tested again under the
    // lock. The list is then dropped unprocessed, and status 1 replaces whatever the receive left.
    if (!m->check_schedd()) {
        dprintfx(D_ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n", m->name().chars());
        status_ = 1;
    } else if (status_ == 1) {
        keep = true;
        show_queues("before");
        // The received steps are processed before verify_steps runs, both under the one lock.
        process_received_steps(*c, jobs);
        m->verify_steps(*c);
        show_queues("after");
    }
    unlock_queues(*c, "SendAllJobs::do_command");

    // The list's own reference on each job is released whether or not the jobs were processed;
    // keep decides only about the message.
    for (int i = 0; i < jobs.size(); ++i) {
        cmJob* job = jobs[i];
        if (!job) continue;
        if (!keep)
            dprintfx(D_FULLDEBUG, "SendAllJobsCommand:Deleting cm job %s because schedd is down\n", job->name().chars());
        job->rel_ref(fn);
        jobs[i] = nullptr;
    }
    c->tapNegotiatorThread();
    jobs.clear();
}

// Ignores the attempt count: the order is retried for as long as the daemon is marked up.
OutboundTransAction::_reinit_rc SendAllJobsCommand::reInit(int) {
    cm* c = cm::thecm;
    cmMachine* m = cm_machine_of(machine());
    if (!c || !m) return REINIT_GIVE_UP;
    lock_queues(*c, "SendAllJobsCommand::reInit");
    const int up = m->check_schedd();
    if (up) {
        // Turns verification on for the steps on this daemon's path before the list is asked for
        // again; the resent order ends in verify_steps.
        m->schedd_steppath.scan(&cmMachine::set_verify_on, nullptr, nullptr);
        dprintfx(D_ALWAYS, "Resending SendAllJobs to %s\n", m->name().chars());
    } else {
        dprintfx(D_ALWAYS, "Canceling SendAllJobs because schedd on %s is down\n", m->name().chars());
    }
    unlock_queues(*c, "SendAllJobsCommand::reInit");
    return up ? REINIT_RETRY : REINIT_GIVE_UP;
}

// ---- enabling the daemon's queue ----

void EnableNegotiatorQueueOutboundTransaction::do_command() {
    static const char* const fn = "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()";
    if (!stream_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    const string target = order_target(*this);
    status_ = s.endofrecord(1);
    if (status_ < 1) {
        dprintfx(D_ALWAYS, "%s: Failed to send transaction to %s\n", fn, target.chars());
        return;
    }
    s.decode();
    // The integer is read to complete the exchange, but its value is not examined: receiving it
    // and skipping the rest of the record is what counts as success.
    int answer = -1;
    status_ = s.route(answer);
    if (status_) status_ = s.skiprecord();
    if (status_ < 1) dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s\n", fn, target.chars());
}

// Needs no queue lock, unlike the job order's reInit, since it changes no step.
OutboundTransAction::_reinit_rc EnableNegotiatorQueueOutboundTransaction::reInit(int) {
    cmMachine* m = cm_machine_of(machine());
    if (!m) return REINIT_GIVE_UP;
    if (m->check_schedd()) {
        dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", m->name().chars());
        return REINIT_RETRY;
    }
    dprintfx(D_ALWAYS, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
             m->name().chars());
    return REINIT_GIVE_UP;
}

// ---- reservations ----

int syncReservations(QwStream& stream, const string& machine_name) {
    // Answers 1 only when both directions went through. The daemon sends reservations, then an
    // integer, then the end of its record; the reply is the list left after processing, then the
    // integer -1. Ending the reply's record is left to the caller.
    static const char* const fn = "int syncReservations(QwStream&, string&)";
    const char* host = machine_name.chars();
    dprintfx(D_NEGOTIATE | D_RESERVATION, "RES_SYNC: Receiving reservations from schedd on %s.\n", host);
    stream.decode();
    std::vector<Reservation*> list;
    bool received_all = false;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e) || !e) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", host);
            break;
        }
        if (e->type() == QW_CONTEXT && e->sub_type() == QW_RESERVATION) {
            // The type and sub-type tests above are what make this unchecked downcast valid.
            Reservation* r = static_cast<Reservation*>(static_cast<Context*>(e));
            // The list holds one reference per entry, so every way out from here on has to release
            // them.
            r->get_ref(fn);
            dprintfx(D_RESERVATION, "RES_SYNC: Received reservation %s from schedd.\n", r->reservation_id.chars());
            list.push_back(r);
            continue;
        }
        // Any integer ends the list, whatever its value.
        if (e->type() == QW_INTEGER) {
            Element::discard(e);
            dprintfx(D_RESERVATION, "RES_SYNC: Received end of reservations from schedd.\n");
            received_all = true;
            break;
        }
        dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", static_cast<int>(e->type()),
                 type_to_string(e->type()));
        Element::discard(e);
        break;
    }
    // Counted before process_reservations is given the list; what goes back is counted separately
    // in sent.
    const int received = static_cast<int>(list.size());
    // A list cut short is never processed; its references are released and nothing is sent back.
    if (!received_all) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", host);
        for (Reservation* r : list) r->rel_ref(fn);
        return 0;
    }
    if (cm* c = cm::thecm) {
        process_reservations(*c, list, machine_name);
    } else {
        // Without a central manager the list is emptied, so the daemon gets just the end marker.
        for (Reservation* r : list) r->rel_ref(fn);
        list.clear();
    }
    if (!stream.skiprecord()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n", host);
        for (Reservation* r : list) r->rel_ref(fn);
        return 0;
    }
    stream.encode();
    int sent = 0;
    bool failed = false;
    // After a failed send the loop goes on without sending, because the remaining references must
    // still be released.
    for (Reservation* r : list) {
        if (!failed) {
            // Held while the reservation is routed, so that holders of this lock cannot change it
            // halfway through.
            r->reservationLock().pr();
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s to schedd.\n", r->reservation_id.chars());
            ++sent;
            failed = !r->route(stream);
            r->reservationLock().v();
        }
        r->rel_ref(fn);
    }
    if (failed) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to schedd on %s.\n", host);
        return 0;
    }
    IntegerElement end(-1);
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    if (!end.route(stream)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", host);
        return 0;
    }
    dprintfx(D_NEGOTIATE | D_RESERVATION, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", received,
             host, sent);
    return 1;
}

void SendAllReservationsOutboundTransaction::do_command() {
    static const char* const fn = "virtual void SendAllReservationsOutboundTransaction::do_command()";
    if (!stream_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    const string target = order_target(*this);
    const int version = remoteVersion();
    // From 133 on, the whole exchange runs on this connection. An older daemon gets only the
    // request and answers with an integer; the reservations then travel in a ReservationSync
    // transaction.
    if (version >= 133) {
        dprintfx(D_NEGOTIATE | D_RESERVATION, "RES:%s: Synchronize reservations with schedd on %s.\n", fn,
                 target.chars());
        status_ = s.endofrecord(1);
        if (status_ < 1) {
            dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", fn, target.chars());
            return;
        }
        status_ = syncReservations(s, target);
        if (!status_) return;
        // Sends off the reply that syncReservations wrote; no acknowledgement is read in this
        // branch.
        status_ = s.endofrecord(1);
        if (!status_) dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", target.chars());
        return;
    }
    dprintfx(D_NEGOTIATE | D_RESERVATION,
             "RES:%s: The Schedd version is %d. The Schedd on %s will use the ReservationSync transaction to "
             "synchronize reservation data.\n",
             fn, version, target.chars());
    status_ = s.endofrecord(1);
    if (status_ < 1) {
        dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", fn, target.chars());
        return;
    }
    s.decode();
    int answer = -1;
    status_ = s.route(answer);
    if (status_) status_ = s.skiprecord();
    if (status_ < 1) dprintfx(D_ALWAYS, "RES:%s: Failed to receive acknowledgement from %s\n", fn, target.chars());
}

void ReservationSyncInboundTransaction::do_command() {
    QwStream& s = *stream();
    const string peer = is_machine(machine()) ? machine()->name() : string("unknown");
    status_ = syncReservations(s, peer);
    if (!status_) return;
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    dprintfx(D_PERF, "@@@ ReservationSync\n");
    status_ = s.endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", peer.chars());
        return;
    }
    // Here the daemon has the last word: it answers the finished reply with one integer, whose
    // value is not examined.
    s.decode();
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
    int answer = 0;
    status_ = s.route(answer);
    if (status_) s.skiprecord();
    if (!status_) dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", peer.chars());
}

void queue_resync_orders(cmMachine* machine, int version, bool send_all_active) {
    MachineQueue* queue = schedd_queue(machine);
    for (int32_t code : resync_orders(version, send_all_active)) {
        OutboundTransAction* t = nullptr;
        // Any code other than 25 and 118 becomes the reservation order, so a new code in
        // resync_orders needs its own branch here.
        if (code == 25)
            t = new SendAllJobsCommand;
        else if (code == 118)
            t = new EnableNegotiatorQueueOutboundTransaction;
        else
            t = new SendAllReservationsOutboundTransaction;
        // Must come before enQueue, since the queue's thread may run the order as soon as it is
        // queued.
        address_to_schedd(*t);
        queue->enQueue(t, machine);
    }
}
