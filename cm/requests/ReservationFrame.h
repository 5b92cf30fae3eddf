// What the reservation requests share: the decoded request record held for
// the length of a request, the configured scheduler's type and name, and
// the one-integer reply.
#pragma once

#include <cstdint>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "record/Element.h"
#include "state/cmState.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "thread/LockTrace.h"

class GroupRec;
class UserRec;
class cmReservation;
class cmStep;

// Binds the step a make or change request named (by job step) to the
// reservation: the step alone, or, when it asked for "MAKERES", every step
// of its job that asked for it and whose kind (torus or not) matches.  cmd
// names the request in the log lines.  "Update Queues" is held.
void bind_steps_to_reservation(cmStep* request_step, cmReservation* reservation, const char* cmd);

// The owner limits of the make and change requests, one rule each: 0, or
// the reason code after its log line (who names the request's class).
// A count of reservations at its max_reservations: -7 for the user, -6 for
// the group (a negative maximum sets no limit).
int32_t reservation_user_count(const char* who, UserRec* user);
int32_t reservation_group_count(const char* who, GroupRec* group);
// A duration beyond max_reservation_duration: -20.
int32_t reservation_user_duration(const char* who, UserRec* user, int32_t duration);
int32_t reservation_group_duration(const char* who, GroupRec* group, int32_t duration);
// Neither the user nor the group sets max_reservations: -19 (change is
// the text of the change request).
int32_t reservation_permission(const char* who, UserRec* user, GroupRec* group, bool change);

namespace reservation_frame {

constexpr int32_t kBackfill = 1;

template <class R>
class Record {
public:
    Record() : r_(new R(0)) { r_->get_ref(nullptr); }
    ~Record() { r_->rel_ref(nullptr); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    int decode(QwStream& s) {
        s.decode();
        Element* e = r_;
        return Element::route_decode(s, e);
    }
    R* operator->() const { return r_; }

private:
    R* r_;
};

inline int32_t scheduler_type() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->Sched_Type : 0;
}

inline const char* scheduler_name(int32_t type) {
    switch (type) {
        case 0: return "HOLD_AND_DEFER";
        case 1: return "BACKFILL";
        case 2: return "API";
        default: return "UNKNOWN";
    }
}

// The locks a make or change request holds while it checks, selects and
// applies: "serverpath" shared, then "Update Queues", the order the
// negotiator's cycle takes them in.  Taking "Update Queues" first would let
// a cycle that starts meanwhile hold "serverpath" and wait for "Update
// Queues" while the request, in its machine selection, waits for
// "serverpath": both, and every machine update after them, would wait for
// ever.  Released "serverpath" first.
inline void lock_request(cmState& state, const char* who) {
    read_lock(state.serverpath.lock(), who, "serverpath");
    lock_queues(state, who);
}

inline void unlock_request(cmState& state, const char* who) {
    release_lock(state.serverpath.lock(), who, "serverpath");
    unlock_queues(state, who);
}

// Writes one reason code and the end of record; a reply that cannot be
// written changes nothing.
inline int send_code(QwStream& s, int32_t code) {
    s.encode();
    int ok = xdr_int(s.xdrs(), &code);
    if (ok) ok = s.endofrecord(1);
    return ok;
}

}  // namespace reservation_frame
