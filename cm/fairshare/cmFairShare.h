// Fair share, a policy of its own: the central manager's processor count
// (every machine adds its processors once, at its first update, and the
// processor seconds that make one share follow the total) and the
// fair-share table that merges the scheduling daemons' usage tables into
// one record per user and per group, derives each record's used shares,
// answers the steps' priorities and the fair-share query, and is saved to
// and restored from the fair-share save file.  The state and the records
// reach it only through its port (state/ports/FairSharePort.h), which the
// table implements.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "model/FairShare.h"
#include "state/ports/FairSharePort.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/QwString.h"

class cmMachine;
class RecordEnv;

class cmFairShare {
public:
    // Adds n processors of the named machine to the total.  While fair
    // share is on, logs the change and recomputes the processor seconds of
    // one share: the largest double when no shares are configured, else
    // FAIR_SHARE_INTERVAL x the total x 1200 over the total shares (logged
    // when it changes).  caller names the operation in the log lines (null:
    // this function).  Safe beside other machines' updates.
    static void addProcessors(RecordEnv& env, int n, const string& machine_name, const char* caller);
};

// The central manager's record of one user or group: the sum of the last
// contribution of every scheduling daemon that sent one, and the used
// shares derived from it.
class cmFairShareData : public FairShareData {
public:
    // env: the environment whose share values the record is counted in.
    cmFairShareData(const FairShareData& first, RecordEnv& env);
    ~cmFairShareData() override;

    // The daemon's record replaces the daemon's earlier contribution
    // (unless that one is newer); the caller holds the table's write lock.
    void updateExistingRecord(const string& schedd, FairShareData* rec, const char* label);
    // Ages the record to t (0: the engine clock's present), then
    // calculate_used_shares.  Answers used_shares.
    int update_shares(long t);
    // The CPU (torus) usage over the seconds of one share, truncated; a
    // share value that is not above 0 leaves its count as it is.
    int calculate_used_shares();
    void printData(const char* label) const;

    // The environment whose share values the record is counted in (its
    // table's).
    RecordEnv* env;
    FairShareHashtable* scheddContributions;
    int32_t used_shares = 0;
    int32_t used_vx_shares = 0;
};

class cmFairShareHashtable : public FairShareHashtable, public FairSharePort {
public:
    // env: the environment of the state the table serves (its share values
    // and its user and group records).
    cmFairShareHashtable(const char* name, RecordEnv& env);
    ~cmFairShareHashtable() override;
    RecordEnv& env() const { return *env_; }

    const string& name() const { return FairShareHashtable::name(); }

    // ---- merge ----
    // The daemon's table becomes its contribution to every record it
    // names; a null table is ignored.
    void receiveNewData(const string& schedd, FairShareHashtable* table, const char* label);
    void updateOneRecord(const string& schedd, FairShareData* rec, const char* label);

    // ---- readers ----
    int get_used_shares(const string& key, int& vx_used) override;
    // Every record, in the table's order.  Answers the number of names.
    int getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& total, Vector<int>& used,
                     Vector<int>& used_vx);
    // The named users, then the named groups, each in the order asked.
    int getQueryData(const Vector<string>& users, const Vector<string>& groups, Vector<string>& names,
                     Vector<int>& types, Vector<int>& total, Vector<int>& used, Vector<int>& used_vx);
    // The contributing daemons: those up (their machines, each with a
    // reference for the caller) and the names of those down.  Answers the
    // number down.
    int checkSchedds(std::vector<cmMachine*>& up, Vector<string>& down);
    uint32_t contributing_count() const { return contributing_schedds.size(); }

    void update_ALL(const char* label) override;
    void add_processors(int n, const string& machine_name, const char* caller) override;

    // ---- the save file ----
    // 0 on success, -1 for a null stream, else errno after the flush.
    int saveToFile(FILE* fp);
    // A new table of the file's records (owned by the caller), or null when
    // the file is not a good save file.
    FairShareHashtable* restoreFromFile(FILE* fp, const string& name) { return restore_file(fp, name, false); }
    int save_to_path(const char* path, const char* label) override;
    int restore_from_path(const char* path, const char* label) override;

    uint32_t count();
    uint32_t bucket_count();

    Hashtable<string, int> contributing_schedds{19};

private:
    RecordEnv* env_;
    // restoreFromFile; this_second: a save time equal to the current second
    // is taken too (the central manager's own file, written just before a
    // restart).
    FairShareHashtable* restore_file(FILE* fp, const string& name, bool this_second);
};

// The byte scramble of the save file's lines, and its inverse.
namespace fairshare_file {
void scramble(char* text, std::size_t n);
void unscramble(char* text, std::size_t n);
}  // namespace fairshare_file
