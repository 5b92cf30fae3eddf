// Fair share, a policy of its own: the central manager's processor count
// (every machine adds its processors once, at its first update, and the
// processor seconds that make one share follow the total) and the
// fair-share table of used shares.  The state and the records reach it only
// through its port (state/ports/FairSharePort.h), which the table
// implements.
#pragma once

#include <cstdint>

#include "state/ports/FairSharePort.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/QwString.h"

class cmFairShare {
public:
    // Adds n processors of the named machine to the total.  While fair
    // share is on, logs the change and recomputes the processor seconds of
    // one share: the largest double when no shares are configured, else
    // FAIR_SHARE_INTERVAL x the total x 1200 over the total shares (logged
    // when it changes).  caller names the operation in the log lines (null:
    // this function).  Safe beside other machines' updates.
    static void addProcessors(int n, const string& machine_name, const char* caller);
};

// One user's ("USER_<name>") or group's ("GROUP_<name>") fair-share record:
// the shares it has used and when they were last brought up to date.
struct FairShareData {
    explicit FairShareData(const string& key) : name(key) {}
    string name;
    double used_shares = 0.0;
    double used_vx_shares = 0.0;
    int32_t time_stamp = 0;
    Semaphore lock{1, 0};
};

// The central manager's fair-share table: record name to record, under the
// table's own lock.  The table owns its records.
class cmFairShareHashtable : public FairSharePort {
public:
    explicit cmFairShareHashtable(const char* name);
    ~cmFairShareHashtable() override;
    cmFairShareHashtable(const cmFairShareHashtable&) = delete;
    cmFairShareHashtable& operator=(const cmFairShareHashtable&) = delete;

    const string& name() const { return name_; }
    // The record of the key, made empty when the table has none.
    FairShareData* get(const string& key);
    // The used shares of the key's record (and its used torus shares in
    // vx_used), brought up to date first; 0 and 0 for a key the table does
    // not hold.
    int get_used_shares(const string& key, int& vx_used) override;
    // Brings every record up to the current time; label names the caller
    // in the log lines.
    void update_ALL(const char* label) override;
    // cmFairShare::addProcessors.
    void add_processors(int n, const string& machine_name, const char* caller) override;
    uint32_t count();
    uint32_t bucket_count();

private:
    // Brings one record up to now; the caller holds the record's lock.
    static void update(FairShareData& rec, int32_t now);

    string name_;
    Semaphore lock_{1, 0};
    Hashtable<string, FairShareData*> table_{19};
};
