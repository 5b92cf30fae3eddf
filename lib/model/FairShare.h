// Fair share as every program sees it: a user's or group's usage record
// (`FairShareData`: CPU seconds and torus c-node seconds, accounted up to
// a time stamp), a named table of such records (`FairShareHashtable`),
// the decay of usage over FAIR_SHARE_INTERVAL and the wire form of a
// table.  The scheduling daemon keeps its own table of what its steps
// used and sends it to the central manager (153); the central manager
// merges the tables of all scheduling daemons (cm/fairshare/).
//
// Decay: usage halves every FAIR_SHARE_INTERVAL hours.  A record aged
// from time a to time b (b > a) keeps usage x 2^-((b - a) / interval);
// with no interval set (0) usage does not decay.
//
// Wire form of a table body: the record count (int), then per record its
// name (string), type (int, 0 user, 1 group), CPU seconds (double), torus
// c-node seconds (double) and time stamp (int, seconds since the epoch).
// A reader takes at most kMaxWireRecords records, and refuses a record
// whose type is neither 0 nor 1, whose name is empty, longer than
// kMaxNameBytes or holds a byte outside 0x21..0x7e, whose usage is
// negative, not a number or above kMaxUsageSeconds, or whose time stamp
// is not above 0.  Nothing is sized from the count before the records
// arrive.
#pragma once

#include <atomic>
#include <cstdint>

#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/QwString.h"

class QwStream;

namespace FairShare {

enum EntryType : int32_t { USER = 0, GROUP = 1 };

// The orders the central manager sends a scheduling daemon (155).
enum Order : int32_t { RESET = 0, RESTORE = 1 };
extern const char* const fair_share_orders[2];
// The printed name of an order ("RESET", "RESTORE", "UNKNOWN").
const char* order_name(int32_t order);

// "USER_<name>" for type 0, "GROUP_<name>" for any other.
string formKey(const string& name, int32_t type);

// FAIR_SHARE_INTERVAL in hours: the decay's half-life (0: no decay).  Set
// from the configuration by the programs that keep tables.
extern std::atomic<int32_t> fair_share_interval;

// The interval of the calling thread: the one bound to it (IntervalUse),
// else the process's fair_share_interval.
int32_t interval_here();

// Binds an interval to the calling thread for the scope: a program that
// keeps more than one set of tables, each under a configuration of its own
// (a replay's state), decays each under its own on the threads that work
// for it.  The interval bound before comes back at the end of the scope.
class IntervalUse {
public:
    explicit IntervalUse(const std::atomic<int32_t>* interval);
    ~IntervalUse();
    IntervalUse(const IntervalUse&) = delete;
    IntervalUse& operator=(const IntervalUse&) = delete;

private:
    const std::atomic<int32_t>* previous_;
};

// The usage left at time `to` of `usage` accounted at `from`, under the
// calling thread's interval.
double decayed(double usage, int32_t from, int32_t to);

constexpr int32_t kMaxWireRecords = 1 << 20;
constexpr int32_t kMaxNameBytes = 256;
// About 3,000 years of one processor: no real figure comes near it.
constexpr double kMaxUsageSeconds = 1.0e11;

// Whether the name may stand in a table (and in the save file).
bool valid_name(const string& name);

}  // namespace FairShare

// One user's or group's usage, reference counted: the record is deleted
// when its last reference is given back.  `lock` guards the usage and the
// time stamp (and the central manager's used-share counts).
class FairShareData {
public:
    // name, CPU seconds, time stamp, type, an unused tag (-1), torus
    // c-node seconds.  The key and trace name follow from name and type.
    FairShareData(const string& name, double cpu, int32_t time_stamp, int32_t type, int32_t tag, double vxu);
    FairShareData(const FairShareData& other);
    FairShareData& operator=(const FairShareData&) = delete;
    virtual ~FairShareData();

    // Ages the usage to `to` (0: the present) and moves the time stamp
    // there; a time before the stamp leaves both as they are.
    void update(int32_t to);
    // Adds (takes away) the other record's usage, both at the later of the
    // two time stamps.  Usage never goes below 0.
    void plus(const FairShareData& other);
    void minus(const FairShareData& other);

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int ref_count() const { return refs_.load(); }

    // "FAIRSHARE: <label>: <trace>: Cpu: ..., Vxu: ..., Time Stamp: ..." (D_FAIRSHARE).
    void printData(const char* label) const;

    string name;
    int32_t type;
    double cpu;
    double vxu;
    int32_t time_stamp;
    int32_t tag;
    string key;
    string trace_name;
    // Built on first use: the copies a table keeps of each daemon's
    // contribution are never locked.
    Semaphore lock{1, 0, Semaphore::ON_FIRST_USE};

private:
    std::atomic<int> refs_{0};
};

// A named table of records under their keys, with a read/write lock.  The
// table holds one reference on each record.
class FairShareHashtable {
public:
    explicit FairShareHashtable(const char* name);
    virtual ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    const string& name() const { return name_; }
    Semaphore& table_lock() { return lock_; }

    // Under the write lock: removes every record; stores the record under
    // the key (releasing one stored there before).
    void clear(const char* label);
    void insert(const string& key, FairShareData* rec, const char* label);

    // Without the lock (the caller holds it).
    FairShareData* do_find(const string& key);
    void do_insert(const string& key, FairShareData* rec, const char* label);
    void do_clear(const char* label);
    void update_all(const char* label, int32_t to);
    uint32_t size() const { return records_.size(); }
    Hashtable<string, FairShareData*>& records() { return records_; }

    // Sends the records on an encoding stream, or reads records from a
    // decoding one into the table (see the wire form above).  1 when the
    // whole body went or came; 0 otherwise (the records read before the
    // failure stay in the table).
    int routeFastPath(QwStream& stream, const char* label);

    // The lock traces of the fair-share tables (D_LOCKING).
    void lock_write(const char* who);
    void lock_read(const char* who);
    void unlock(const char* who);

private:
    string name_;
    Hashtable<string, FairShareData*> records_{19};
    Semaphore lock_{1, 0, Semaphore::ON_FIRST_USE};
};
