/*
 * Reconciles the reservations a scheduling daemon sends with those the central manager holds, and
 * at start-up feeds the journal's records through the same path. Known reservations are compared
 * by update count; unknown ones are adopted or discarded, depending on their state, their end and
 * their conflicts over machines. Existing reservations that lose a conflict are only noted at
 * first and cancelled after the whole list is handled. The work is done under the queues' lock,
 * and the caller's list comes back holding the records to send to the daemon, each with a
 * reference.
 */
#include "reservation/ReservationSync.h"
#include "model/Reservation.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "model/CmClock.h"
#include "model/cmReservation.h"
#include "reservation/ReservationTimeline.h"
#include "state/cmState.h"
#include "log/Debug.h"

namespace {

const char* const kFn = "void process_reservations(std::vector<Reservation*, std::allocator<Reservation*> >&, string&)";

bool active(int32_t state) { return state == Reservation::ACTIVE || state == Reservation::ACTIVE_SHARED; }

// Added in 64 bits, so a late start with a long duration does not wrap to a time in the past.
long long end_of(const Reservation* r) { return static_cast<long long>(r->startTime) + r->duration; }

// Compares the reserved machines by name. A record without any shares none, so it never conflicts
// here.
bool share_a_machine(const Reservation* a, const Reservation* b) {
    for (int i = 0; i < a->reserved_nodes.size(); ++i)
        for (int j = 0; j < b->reserved_nodes.size(); ++j)
            if (a->reserved_nodes[i] == b->reserved_nodes[j]) return true;
    return false;
}

// Stores bare pointers and takes no reference. They serve only under the queues' lock; a record
// kept for longer needs a get_ref of its own.
void collect(cmReservation* r, void* out, void*) { static_cast<std::vector<cmReservation*>*>(out)->push_back(r); }

// The central manager's copy of a received reservation: the record's own
// fields, none of the central manager's.
cmReservation* copy_of(RecordEnv& env, const Reservation& r) {
    // The reserved machines are not copied here: the caller passes their names to addMachines
    // after initializeCM.
    auto* c = new cmReservation(env);
    c->reservation_id = r.reservation_id;
    c->owner = r.owner;
    c->group = r.group;
    c->state = r.state;
    c->setupTime = r.setupTime;
    c->startTime = r.startTime;
    c->duration = r.duration;
    c->numNodes = r.numNodes;
    c->users = r.users;
    c->groups = r.groups;
    c->mode = r.mode;
    c->updateCount = r.updateCount;
    c->actualStartTime = r.actualStartTime;
    c->actualEndTime = r.actualEndTime;
    c->creationTime = r.creationTime;
    c->modificationTime = r.modificationTime;
    c->lastModifiedBy = r.lastModifiedBy;
    c->bound_steps = r.bound_steps;
    c->schedd_host = r.schedd_host;
    c->submit_host = r.submit_host;
    c->vxCnodes = r.vxCnodes;
    c->vxConnection = r.vxConnection;
    c->vxShape = r.vxShape;
    c->vxBasePartitions = r.vxBasePartitions;
    c->vxPartitionName = r.vxPartitionName;
    return c;
}

// Makes this side's count the higher one. A reservation received with count 4 is adopted at 5, so
// if the daemon sends its 4 again, 4 < 5 and it gets this copy back.
void bump(Reservation* r) {
    r->reservationLock().p();
    ++r->updateCount;
    r->reservationLock().v();
}

}  // namespace

// On entry each record in list carries one reference, which is released here. On return list holds
// other records, to be sent to the daemon, and the caller must release each of those.
void process_reservations(cmState& state, std::vector<Reservation*>& list, const string& host) {
    const long now = cmclock::now();
    // The journal is read at start-up under the hold of the configuration.
    const bool take = !queues_held_by_this_thread();
    if (take) lock_queues(state, kFn);
    std::vector<Reservation*> send;
    std::vector<cmReservation*> removal;
    for (Reservation* r : list) {
        string key = r->reservation_id;
        if (cmReservation* known = state.global_reservation_path.find(&key)) {
            // Only a daemon that is behind gets the known record, and the reference from find goes
            // along with it into send. With equal counts, or a newer one at the daemon, nothing is
            // sent and the reference is dropped.
            if (r->updateCount < known->updateCount)
                send.push_back(known);
            else
                known->rel_ref(kFn);
            continue;
        }
        dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s has start time %d, end time %d.\n",
                 r->reservation_id.chars(), r->startTime, static_cast<int>(end_of(r)));
        // One whose cancellation or end this central manager acknowledged
        // before a restart is never taken again.
        bool candidate = r->state != Reservation::CANCEL && r->state != Reservation::COMPLETE && end_of(r) > now &&
                         !state.is_ended_reservation(r->reservation_id);
        // Set only when a conflict decides against the received reservation; one that has ended or
        // run out is removed without mail.
        bool mail = false;
        std::vector<cmReservation*> conflicts;
        if (candidate) {
            std::vector<cmReservation*> existing;
            state.global_reservation_path.scan(&collect, &existing, nullptr);
            for (cmReservation* x : existing) {
                if (!candidate) break;
                // Already lost to an earlier reservation of this list. It stays in the index until
                // the end, but must not block this one.
                if (std::find(removal.begin(), removal.end(), x) != removal.end()) continue;
                // Times that touch count as an overlap: with an existing end of 1600, a start at
                // 1600 conflicts and one at 1601 does not.
                if (r->startTime > end_of(x) || end_of(r) < x->startTime) continue;
                if (!share_a_machine(r, x)) continue;
                dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n",
                         r->reservation_id.chars(), x->reservation_id.chars());
                // An active existing reservation wins, even over a received one that is active
                // too.
                if (active(x->state)) {
                    dprintfx(D_ALWAYS,
                             "RES_SYNC: Existing reservation %s is already active; discarding newly received "
                             "reservation.\n",
                             x->reservation_id.chars());
                    candidate = false;
                    mail = true;
                } else if (!active(r->state) && r->creationTime >= x->creationTime) {
                    // Between two that are not active the older stays, and a tie goes to the
                    // existing one. With an existing creation time of 100, a received 100 or 120
                    // is discarded and a 90 goes on to replace it. A received active one passes
                    // whatever its age.
                    dprintfx(D_ALWAYS,
                             "RES_SYNC: Existing reservation %s created earlier than newly received reservation; "
                             "discarding newly received reservation.\n",
                             x->reservation_id.chars());
                    candidate = false;
                    mail = true;
                } else {
                    dprintfx(D_ALWAYS,
                             "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s received "
                             "from Schedd.\n",
                             x->reservation_id.chars(), r->reservation_id.chars());
                    // Provisional: a later existing reservation may still decide against the
                    // received one. Then these references are just dropped and nothing is
                    // cancelled.
                    x->get_ref(kFn);
                    conflicts.push_back(x);
                }
            }
        }
        if (candidate) {
            cmReservation* adopted = copy_of(state.env(), *r);
            adopted->initializeCM(nullptr, nullptr);
            Vector<string> names = r->reserved_nodes;
            adopted->addMachines(names);
            if (enqueue_reservation(state, adopted, true)) {
                // This reference belongs to the send list, apart from the one the index has.
                adopted->get_ref(kFn);
                bump(adopted);
                send.push_back(adopted);
            }
            if (dprintf_flag_is_set(D_RESERVATION)) {
                string text;
                dprintfx(D_ALWAYS, "RES_SYNC: Adding reservation:\n%s", adopted->to_string(text).chars());
            }
            // A new record holds no reference: the index's keeps it.
            removal.insert(removal.end(), conflicts.begin(), conflicts.end());
        } else {
            // Keeps the record alive through the order and the mail. The count and the end time
            // are set before the order, so that it is sent from the updated record.
            r->get_ref(kFn);
            bump(r);
            r->reservationLock().p();
            r->actualEndTime = static_cast<int32_t>(now);
            r->reservationLock().v();
            sendReservationRemoveOrder(state.env(), r);
            if (mail) r->reservationRemoveMail();
            r->rel_ref(kFn);
            for (cmReservation* x : conflicts) x->rel_ref(kFn);
        }
    }
    // The daemon's own reservations that it did not send.
    std::vector<cmReservation*> all;
    // Scanned again because the loop above may have added records. The adopted ones appear here
    // too, but are skipped as received, by their identifier.
    state.global_reservation_path.scan(&collect, &all, nullptr);
    for (cmReservation* y : all) {
        if (y->schedd_host != host) continue;
        bool received = false;
        for (Reservation* r : list) received = received || r->reservation_id == y->reservation_id;
        if (received) continue;
        dprintfx(D_ALWAYS, "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from schedd.\n",
                 y->schedd_host.chars(), y->reservation_id.chars());
        y->get_ref(kFn);
        send.push_back(y);
    }
    // The losers.
    for (cmReservation* z : removal) {
        // Taken out of each timed queue, the remove queue and the active path before the state
        // changes, then entered in the remove queue again, so it stands there once and no start or
        // end still waits for it.
        state.reservationsetupqueue.dequeue(z);
        state.reservationstartqueue.dequeue(z);
        state.reservationendqueue.dequeue(z);
        state.reservationremovequeue.dequeue(z);
        state.active_reservation_path.dequeue(z);
        z->setReservationStatus(Reservation::CANCEL);
        z->incrementReservationUpdateCount();
        state.reservationremovequeue.enqueue(z);
        z->reservationRemoveMail();
        z->rel_ref(kFn);
    }
    if (take) unlock_queues(state, kFn);
    // The caller's references on the received records end here; from now on list carries those of
    // send.
    for (Reservation* r : list) r->rel_ref(kFn);
    list.swap(send);
}

// Decodes what the journal kept and enters it through process_reservations. If the journal cannot
// be opened it logs that and returns with nothing entered; a text in why after a successful open
// is only logged.
void read_reservation_journal(cmState& state, const std::string& path) {
    static const char* const fn = "void read_reservation_journal(cmState&, const std::string&)";
    std::map<std::string, std::string> kept;
    std::string why;
    if (!state.reservation_journal.open(path, kept, why)) {
        dprintfx(D_ALWAYS, "RES: The reservation journal %s cannot be used (%s): reservations are not kept over a restart.\n",
                 path.c_str(), why.c_str());
        return;
    }
    if (!why.empty()) dprintfx(D_ALWAYS, "RES: The reservation journal %s: %s.\n", path.c_str(), why.c_str());
    std::vector<Reservation*> list;
    for (const auto& k : kept) {
        Reservation* r = reservation_from_bytes(k.second);
        // The key and the identifier inside the record must agree; otherwise the record is dropped
        // and the rest are still read.
        if (!r || !(r->reservation_id == string(k.first.c_str()))) {
            dprintfx(D_ALWAYS, "RES: The journaled record of reservation %s does not decode; it is not used.\n",
                     k.first.c_str());
            if (r) r->rel_ref(fn);
            continue;
        }
        // Noted before process_reservations runs, since that asks is_ended_reservation. The ended
        // ones still go on the list, so that their removal order is sent.
        if (r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE) {
            state.note_ended_reservation(r->reservation_id);
        } else {
            for (int i = 0; i < r->bound_steps.size(); ++i) state.note_journaled_binding(r->bound_steps[i], r->reservation_id);
        }
        list.push_back(r);
    }
    // Counted now, because process_reservations replaces the contents of the list.
    const std::size_t read = list.size();
    // Entered as the ones a scheduling daemon sends back: by their state,
    // the ended ones removed at their daemon.
    process_reservations(state, list, string(""));
    // These are the records put up for sending, not those read above. Nothing is sent to a daemon
    // from here, so just their references are released.
    for (Reservation* r : list) r->rel_ref(kFn);
    dprintfx(D_ALWAYS, "RES: %d reservation(s) read from the reservation journal %s.\n", static_cast<int>(read),
             path.c_str());
}
