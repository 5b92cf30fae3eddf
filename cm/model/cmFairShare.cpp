/*
 * Keeps the shared processor total and, while fair share is on, the processor seconds one share is
 * worth, changing both in the record environment under fair_share_lock so that concurrent callers
 * neither lose an addition nor log a stale old value.
 */
#include "cmFairShare.h"

#include <cfloat>
#include <mutex>

#include "RecordEnv.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"

void cmFairShare::addProcessors(int n, const string& machine_name, const char* caller) {
    static const char* const fn = "static void cmFairShare::addProcessors(int, const String&, const char*)";
    const char* who = caller ? caller : fn;
    RecordEnv& env = record_env();
    std::lock_guard<std::mutex> hold(env.fair_share_lock);
    const int32_t before = env.number_of_processors.load();
    // The total is a count of processors: it cannot pass the 32-bit range.
    const int64_t sum = static_cast<int64_t>(before) + n;
    // The sum is held between 0 and INT32_MAX: a total of 10 with n = -12 gives -2, stored as 0.
    const int32_t after = sum > INT32_MAX ? INT32_MAX : sum < 0 ? 0 : static_cast<int32_t>(sum);
    env.number_of_processors.store(after);
    if (!env.fair_share_on) return;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
             who, before, after, machine_name.chars(), n);
    QwCluster* c = QwConfig::this_cluster;
    const int32_t shares = c ? c->fair_share_total_shares : 0;
    const double old_share = env.cpu_per_share.load();
    double total = 0.0;
    double share = DBL_MAX;
    if (shares != 0) {
        // With an interval of 2, 10 processors and 100 shares, total is 2 x 10 x 1200 = 24000 and
        // one share is worth 240 seconds.
        total = static_cast<double>(c->fair_share_interval) * after * 1200.0;
        share = total / shares;
    }
    env.cpu_per_share.store(share);
    if (share != old_share)
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; total_effective_cpu = "
                 "%.9g seconds.\n",
                 who, old_share, share, total);
}
