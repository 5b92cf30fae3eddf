// Whether the configured scheduler does advance reservations: the check
// every reservation request but the query makes before it reads its record.
#include "config/Keywords.h"
#include "model/CmConfig.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/Reservation.h"
#include "reservation/ReservationDecisions.h"

namespace {

constexpr int32_t kBackfill = 1;

const char* scheduler_name(int32_t type) {
    switch (type) {
        case 0: return "HOLD_AND_DEFER";
        case 1: return "BACKFILL";
        case 2: return "API";
        default: return "UNKNOWN";
    }
}

}  // namespace

ReservationResult reservation_scheduler_check(const char* cmd) {
    QwCluster* c = cmconfig::cluster();
    const int32_t type = c ? c->Sched_Type : 0;
    if (type == kBackfill) return ReservationResult::Ok;
    const int32_t code = wire_code(ReservationResult::SchedulerUnsupported);
    dprintfx(D_ALWAYS, "RES: %s: %s: Advance Reservation does not support the %s scheduler.\n", cmd,
             reservation_rc(code), scheduler_name(type));
    return ReservationResult::SchedulerUnsupported;
}
