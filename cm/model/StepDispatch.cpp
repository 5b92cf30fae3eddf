// A dispatched step's bookkeeping: the oldest protocol version among its
// machines and the shifts of its wall-clock end times.
#include <climits>
#include <cstdint>

#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/Debug.h"

namespace {

// end + seconds in 64 bits, held at the 32-bit range's ends.
int32_t shifted(int32_t end, int seconds) {
    const int64_t sum = static_cast<int64_t>(end) + seconds;
    if (sum > INT32_MAX) return INT32_MAX;
    if (sum < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(sum);
}

}  // namespace

void cmStep::updateOldestQWVersion() {
    for (int i = 0; run_mach && i < run_mach_count; ++i) {
        cmMachine* m = run_mach[i];
        if (!m) continue;
        const int version = m->getLastKnownVersion();
        if (version < oldestProtocolVersion) {
            dprintfx(D_NEGOTIATE,
                     "The Oldest QW version of Step is %d  and the QW verison  on the machine (%s) assigned to Step is "
                     "%d.\n",
                     oldestProtocolVersion, m->name().chars(), version);
            oldestProtocolVersion = version;
        }
    }
}

void cmStep::adj_expected_end_time(int seconds) { end_time = shifted(end_time, seconds); }

void cmStep::adj_soft_limit_end_time(int seconds) { soft_end_time = shifted(soft_end_time, seconds); }
