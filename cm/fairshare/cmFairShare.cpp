#include "model/CmClock.h"
#include "fairshare/cmFairShare.h"

#include <cfloat>
#include <ctime>
#include <mutex>

#include "model/RecordEnv.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "thread/LockTrace.h"

void cmFairShare::addProcessors(int n, const string& machine_name, const char* caller) {
    static const char* const fn = "static void cmFairShare::addProcessors(int, const String&, const char*)";
    const char* who = caller ? caller : fn;
    RecordEnv& env = record_env();
    std::lock_guard<std::mutex> hold(env.fair_share_lock);
    const int32_t before = env.number_of_processors.load();
    // The total is a count of processors: it cannot pass the 32-bit range.
    const int64_t sum = static_cast<int64_t>(before) + n;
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

// ---------------------------------------------------------------- the table

cmFairShareHashtable::cmFairShareHashtable(const char* name) : name_(name ? name : "") {}

cmFairShareHashtable::~cmFairShareHashtable() {
    for (auto& node : table_) delete node.value;
}

FairShareData* cmFairShareHashtable::get(const string& key) {
    write_lock(lock_, "FairShareData* cmFairShareHashtable::get(const string&)", name_.chars());
    FairShareData** found = table_.find(key);
    FairShareData* rec = found ? *found : nullptr;
    if (!rec) {
        rec = new FairShareData(key);
        rec->time_stamp = cmclock::now();
        table_.insert(key, rec);
    }
    release_lock(lock_, "FairShareData* cmFairShareHashtable::get(const string&)", name_.chars());
    return rec;
}

void cmFairShareHashtable::update(FairShareData& rec, int32_t now) {
    // The decay of the used shares over the time passed belongs to the
    // fair-share accounting; here the record is only stamped.
    if (now > rec.time_stamp) rec.time_stamp = now;
}

int cmFairShareHashtable::get_used_shares(const string& key, int& vx_used) {
    static const char* const fn = "int cmFairShareHashtable::get_used_shares(const string&, int&)";
    vx_used = 0;
    int used = 0;
    write_lock(lock_, fn, name_.chars());
    if (FairShareData** found = table_.find(key)) {
        FairShareData& rec = **found;
        rec.lock.p();
        update(rec, cmclock::now());
        used = static_cast<int>(rec.used_shares);
        vx_used = static_cast<int>(rec.used_vx_shares);
        rec.lock.v();
    }
    release_lock(lock_, fn, name_.chars());
    return used;
}

void cmFairShareHashtable::update_ALL(const char* label) {
    static const char* const fn = "void cmFairShareHashtable::update_ALL(const char*)";
    write_lock(lock_, fn, name_.chars());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", label ? label : fn, name_.chars());
    const int32_t now = cmclock::now();
    for (auto& node : table_) {
        FairShareData& rec = *node.value;
        rec.lock.p();
        update(rec, now);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: used_shares = %f, time_stamp = %d\n", label ? label : fn,
                 rec.name.chars(), rec.used_shares, rec.time_stamp);
        rec.lock.v();
    }
    release_lock(lock_, fn, name_.chars());
}

void cmFairShareHashtable::add_processors(int n, const string& machine_name, const char* caller) {
    cmFairShare::addProcessors(n, machine_name, caller);
}

uint32_t cmFairShareHashtable::count() {
    lock_.pr();
    const uint32_t n = table_.size();
    lock_.v();
    return n;
}

uint32_t cmFairShareHashtable::bucket_count() {
    lock_.pr();
    const uint32_t n = table_.bucket_count();
    lock_.v();
    return n;
}
