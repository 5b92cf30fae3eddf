// What the reservation requests share: the decoded request record held for
// the length of a request, the refusal of a scheduler that does no advance
// reservations, and the one-integer reply.
#pragma once

#include <cstdint>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/Reservation.h"
#include "record/Element.h"
#include "reservation/ReservationDecisions.h"
#include "state/cmState.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace reservation_frame {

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

// Writes one reason code and the end of record; a reply that cannot be
// written changes nothing.
inline int send_code(QwStream& s, int32_t code) {
    s.encode();
    int ok = xdr_int(s.xdrs(), &code);
    if (ok) ok = s.endofrecord(1);
    return ok;
}

// Tells the requester of an advance-reservation request, and the log, that
// the configured scheduler does not do advance reservations: true then
// (cmd names the request in the log line).
inline bool scheduler_refuses(QwStream& s, int& status, const char* cmd) {
    if (reservation_scheduler_check(cmd) == ReservationResult::Ok) return false;
    status = send_code(s, wire_code(ReservationResult::SchedulerUnsupported));
    return true;
}

}  // namespace reservation_frame
