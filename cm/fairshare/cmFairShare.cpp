/*
 * Keeps the central manager's fair share accounts, in which each record holds the summed usage of
 * a user or group and, beside it, the part that came from each scheduling daemon. A daemon's table
 * enters through receiveNewData, which replaces that daemon's earlier part in every record it
 * names, so a repeated report is not counted twice. Usage becomes used shares by dividing it by
 * the rates in RecordEnv; addProcessors sets the CPU rate. The table lock is taken before a
 * record's lock. The save file carries usage over a restart as the part of a pseudo-daemon, which
 * is dropped when the first real table arrives.
 */
#include "model/CmClock.h"
#include "fairshare/cmFairShare.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "thread/LockTrace.h"

// Adds n processors, or takes them away when n is negative, and derives the CPU seconds that one
// share is worth. The lock covers both, so that two machines changing at once cannot lose a count
// or leave a rate that belongs to an older total.
void cmFairShare::addProcessors(RecordEnv& env, int n, const string& machine_name, const char* caller) {
    static const char* const fn = "static void cmFairShare::addProcessors(int, const String&, const char*)";
    const char* who = caller ? caller : fn;
    std::lock_guard<std::mutex> hold(env.fair_share_lock);
    const int32_t before = env.number_of_processors.load();
    // The total is a count of processors: it cannot pass the 32-bit range.
    const int64_t sum = static_cast<int64_t>(before) + n;
    // Adding in 64 bits lets the result be clamped instead of overflowing: 2147483000 plus 1000
    // gives 2147483647, and 4 minus 8 gives 0.
    const int32_t after = sum > INT32_MAX ? INT32_MAX : sum < 0 ? 0 : static_cast<int32_t>(sum);
    env.number_of_processors.store(after);
    // The processor count is kept even while fair share is off; only the rate is left alone.
    if (!env.fair_share_on) return;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
             who, before, after, machine_name.chars(), n);
    QwCluster* c = env.cluster();
    const int32_t shares = c ? c->fair_share_total_shares : 0;
    const double old_share = env.cpu_per_share.load();
    double total = 0.0;
    // With no shares configured a share costs more than any usage, so calculate_used_shares
    // arrives at 0.
    double share = DBL_MAX;
    if (shares != 0) {
        // For an interval of 10, 100 processors and 1000 shares, the total is 10 * 100 * 1200 =
        // 1200000 seconds, or 1200 seconds a share. With no processors the rate is 0, and
        // calculate_used_shares then leaves the CPU count as it was. c cannot be null here,
        // because shares is 0 without a cluster.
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

namespace {

// Writes the local time into the caller's buffer and answers that buffer. localtime_r fills a tm
// of its own, so threads do not share one. If the time cannot be formatted, the text is empty.
const char* time_text(int32_t t, char* buf, std::size_t n) {
    std::time_t tt = t;
    std::tm tmv;
    if (!localtime_r(&tt, &tmv) || !std::strftime(buf, n, "%a %b %d %H:%M:%S %Y", &tmv)) buf[0] = 0;
    return buf;
}

// A contribution stamped further ahead of the central manager's clock than
// this is refused: it could never be replaced by a later one.
constexpr int32_t kFutureSlack = 3600;

// The source of the records read from the central manager's own save file
// at start-up: they stand until the first scheduling daemon's table comes,
// which holds all of that daemon's usage again.
const char* const kSavedSource = "CM::savefile";

}  // namespace

// ---------------------------------------------------------------- records

cmFairShareData::cmFairShareData(const FairShareData& first, RecordEnv& env)
    : FairShareData(first),
      env(&env),
      scheddContributions(new FairShareHashtable((string("CM::HashtableFor") + first.key).chars())) {}

// The record owns its table of contributions, so the two go together.
cmFairShareData::~cmFairShareData() {
    delete scheddContributions;
    scheddContributions = nullptr;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: scheddContributions deleted.\n", trace_name.chars());
}

// Counts whole shares only: at 1200 seconds a share, 3599 seconds are 2 shares. A rate of 0 or
// below leaves the matching count unchanged, so a new record needs its counts set to 0 first. Only
// the CPU count is answered; the other one is read from used_vx_shares.
int cmFairShareData::calculate_used_shares() {
    const RecordEnv& env = *this->env;
    const double cps = env.cpu_per_share.load();
    const double nps = env.cnode_seconds_per_share.load();
    if (cps > 0.0) {
        const double q = std::trunc(cpu / cps);
        // Converting a double beyond the int32_t range is undefined in C++, so the count stops at
        // the largest value.
        used_shares = q >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(q);
    }
    if (nps > 0.0) {
        const double q = std::trunc(vxu / nps);
        used_vx_shares = q >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(q);
    }
    return used_shares;
}

// Brings the usage to time t, where 0 stands for now, and then counts the shares again. It changes
// several fields of the record, so its callers here hold the record's lock.
int cmFairShareData::update_shares(long t) {
    update(t == 0 ? cmclock::now() : static_cast<int32_t>(t));
    return calculate_used_shares();
}

void cmFairShareData::printData(const char* label) const {
    // Leaves before any time is formatted when the trace is off, as this runs for each record
    // handled.
    if (!dprintf_flag_is_set(D_FAIRSHARE)) return;
    const char* who = label ? label : "void cmFairShareData::printData(const char*) const";
    char buf[64];
    time_text(time_stamp, buf, sizeof buf);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n", who,
             trace_name.chars(), cpu, time_stamp, buf, used_shares);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Vxu: %lf, Time Stamp: %d(%s), used_vx_shares: %d\n", who,
             trace_name.chars(), vxu, time_stamp, buf, used_vx_shares);
}

// Replaces one daemon's part of the sum instead of adding to it. If the record holds 500 seconds,
// 200 of them from this daemon, and the daemon now reports 260, the result is 500 - 200 + 260 =
// 560, taking all stamps as equal. The first report from a daemon has nothing to subtract.
void cmFairShareData::updateExistingRecord(const string& schedd, FairShareData* rec, const char* label) {
    lock.p();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", label, trace_name.chars(),
             rec->trace_name.chars(), schedd.chars());
    printData("Existing Record");
    if (FairShareData* old = scheddContributions->do_find(schedd)) {
        if (dprintf_flag_is_set(D_FAIRSHARE)) old->printData((string("Remove Old Contribution From ") + schedd).chars());
        // Tables can arrive out of order. An older one must not undo a newer one, so it changes
        // nothing; one with an equal stamp is taken.
        if (old->time_stamp > rec->time_stamp) {
            rec->printData("Newly Received Data is Outdated");
            lock.v();
            return;
        }
        // Must come before do_insert, which puts the new copy under the same key; old is not used
        // after that.
        minus(*old);
    }
    // The label is put together only when one of the traces could show it.
    const bool tracing = dprintf_flag_is_set(D_FAIRSHARE | D_REFCOUNT);
    const string add = tracing ? string("Add New Contribution From ") + schedd : string();
    if (tracing) rec->printData(add.chars());
    // The stored contribution is a copy: the sender's table may be changed
    // or freed while this record keeps it.
    FairShareData* copy = new FairShareData(*rec);
    scheddContributions->do_insert(schedd, copy, tracing ? add.chars() : "updateExistingRecord");
    plus(*copy);
    // The sum has changed, so the share counts are derived again before the lock is released.
    update_shares(0);
    lock.v();
}

// ---------------------------------------------------------------- the table

cmFairShareHashtable::cmFairShareHashtable(const char* name, RecordEnv& env) : FairShareHashtable(name), env_(&env) {}

cmFairShareHashtable::~cmFairShareHashtable() = default;

// Takes in the whole table of one daemon under the table's write lock. The table stays the
// caller's: only copies of its records are kept, so it may be deleted afterwards. A null table is
// ignored and does not make the daemon a contributor.
void cmFairShareHashtable::receiveNewData(const string& schedd, FairShareHashtable* table, const char* label) {
    if (!table) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", label, name().chars());
    lock_write(label);
    // The value stored is the time of arrival by this clock, not a stamp of the data; checkSchedds
    // prints it.
    contributing_schedds.insert(schedd, cmclock::now());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n", label,
             schedd.chars(), static_cast<int>(contributing_schedds.size()));
    // True only for the first real table after a restore, since the block removes the
    // pseudo-daemon at its end.
    if (!(schedd == kSavedSource) && contributing_schedds.find(string(kSavedSource))) {
        // A daemon's table holds all of its usage: what the save file
        // bridged until now leaves every record.
        for (auto& node : records()) {
            cmFairShareData& r = static_cast<cmFairShareData&>(*node.value);
            if (FairShareData* saved = r.scheddContributions->do_find(string(kSavedSource))) {
                r.lock.p();
                // The saved part is subtracted while it still exists; only then does it leave the
                // contributions and lose its reference.
                r.minus(*saved);
                r.scheddContributions->records().remove(string(kSavedSource));
                saved->rel_ref("cmFairShareHashtable::receiveNewData");
                r.update_shares(0);
                r.lock.v();
            }
        }
        contributing_schedds.remove(string(kSavedSource));
    }
    // Comes after the saved part has gone, since the daemon's table contains that usage again and
    // it would otherwise count twice.
    for (auto& node : table->records())
        updateOneRecord(schedd, node.value, "cmFairShareHashtable::receiveNewData");
    unlock(label);
}

// Files one received record; receiveNewData holds the table's write lock around it. The record
// remains the sender's, and a null one is skipped.
void cmFairShareHashtable::updateOneRecord(const string& schedd, FairShareData* rec, const char* label) {
    if (!rec) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update %s with %s from %s\n", label, name().chars(),
             rec->trace_name.chars(), schedd.chars());
    // With the clock at 1000000, a stamp of 1003600 is still taken and 1003601 is refused. Only
    // this record is dropped; the others of the same table go on.
    if (rec->time_stamp > cmclock::now() + kFutureSlack) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: %s from %s is stamped %d, ahead of the central manager's clock: refused.\n",
                 label, rec->trace_name.chars(), schedd.chars(), rec->time_stamp);
        return;
    }
    FairShareData* found = do_find(rec->key);
    cmFairShareData* stored = static_cast<cmFairShareData*>(found);
    if (!stored) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", label,
                 rec->key.chars(), name().chars());
        // The new record starts with the sender's usage as its sum, and a second copy is stored as
        // that daemon's contribution. Without that copy the daemon's next report would have
        // nothing to subtract and would be added on top.
        stored = new cmFairShareData(*rec, env());
        FairShareData* copy = new FairShareData(*rec);
        const string ref = dprintf_flag_is_set(D_REFCOUNT)
                               ? string("Insert object ") + rec->trace_name + string(" from ") + schedd +
                                     string(" into ") + stored->scheddContributions->name() + string(" of object ") +
                                     stored->trace_name
                               : string("cmFairShareHashtable::updateOneRecord");
        stored->scheddContributions->do_insert(schedd, copy, ref.chars());
        // The copied counts are the sender's. They are cleared because calculate_used_shares keeps
        // the old value where a rate is not above 0.
        stored->used_shares = 0;
        stored->used_vx_shares = 0;
        stored->calculate_used_shares();
        // The record goes into the table last, when its contribution and its counts are complete.
        do_insert(stored->key, stored, "cmFairShareHashtable::updateOneRecord");
    } else {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing record %s in %s\n", label, rec->key.chars(),
                 name().chars());
        stored->updateExistingRecord(schedd, rec, "cmFairShareHashtable::updateOneRecord");
    }
    stored->printData("cmFairShareHashtable::updateOneRecord");
}

namespace {

// Brings the record up to date when the clock has passed its stamp, as the
// readers do before each count they read.
void refresh(cmFairShareData& r) {
    if (cmclock::now() > r.time_stamp) r.update_shares(0);
}

}  // namespace

// Answers the CPU shares used and sets vx_used to the other count. A key without a record has used
// nothing, so both are 0 and no record is made for it.
int cmFairShareHashtable::get_used_shares(const string& key, int& vx_used) {
    static const char* const fn = "int cmFairShareHashtable::get_used_shares(const string&, int&)";
    lock_write(fn);
    FairShareData* found = do_find(key);
    if (!found) {
        vx_used = 0;
        unlock(fn);
        return 0;
    }
    cmFairShareData& r = static_cast<cmFairShareData&>(*found);
    r.lock.p();
    // Reading can change the record, as usage is first brought to the present; hence the record's
    // lock around both reads.
    refresh(r);
    const int used = r.used_shares;
    refresh(r);
    vx_used = r.used_vx_shares;
    r.lock.v();
    unlock(fn);
    return used;
}

namespace {

// Adds exactly one element to each of the five vectors, so that an index means the same entry in
// all of them. A null record gives zero usage, and a user or group without a record of its own has
// 0 total shares.
void append_entry(RecordEnv& env, cmFairShareData* r, const string& name, int type, Vector<string>& names, Vector<int>& types,
                  Vector<int>& total, Vector<int>& used, Vector<int>& used_vx) {
    int u = 0, uv = 0;
    if (r) {
        r->lock.p();
        refresh(*r);
        u = r->used_shares;
        refresh(*r);
        uv = r->used_vx_shares;
        r->lock.v();
    }
    int shares = 0;
    if (type == FairShare::USER) {
        if (UserRec* ur = env.do_get_user(name.chars())) shares = ur->fair_shares;
    } else if (GroupRec* gr = env.do_get_group(name.chars())) {
        shares = gr->fair_shares;
    }
    names.insert(name);
    types.insert(type);
    total.insert(shares);
    used.insert(u);
    used_vx.insert(uv);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_vx_shares: %d\n",
             "cmFairShareHashtable::getQueryData", FairShare::formKey(name, type).chars(), shares, u, uv);
}

}  // namespace

// Appends an entry for every record in the table. The vectors need not be empty: the answer is the
// number of entries added, not their size.
int cmFairShareHashtable::getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& total,
                                       Vector<int>& used, Vector<int>& used_vx) {
    static const char* const fn =
        "int cmFairShareHashtable::getQueryData(Vector<string>&, Vector<int>&, Vector<int>&, Vector<int>&, "
        "Vector<int>&)";
    lock_read(fn);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", fn);
    const int before = names.size();
    for (auto& node : records()) {
        cmFairShareData* r = static_cast<cmFairShareData*>(node.value);
        append_entry(env(), r, r->name, r->type, names, types, total, used, used_vx);
    }
    unlock(fn);
    return names.size() - before;
}

// Appends one entry for each name asked for, users first and then groups, in the order given. A
// name without usage still gets its entry, with zeros, so the answer equals the number of names.
int cmFairShareHashtable::getQueryData(const Vector<string>& users, const Vector<string>& groups,
                                       Vector<string>& names, Vector<int>& types, Vector<int>& total,
                                       Vector<int>& used, Vector<int>& used_vx) {
    static const char* const fn =
        "int cmFairShareHashtable::getQueryData(Vector<string>&, Vector<string>&, Vector<string>&, Vector<int>&, "
        "Vector<int>&, Vector<int>&, Vector<int>&)";
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", fn);
    lock_read(fn);
    const int before = names.size();
    for (int i = 0; i < users.size(); ++i) {
        FairShareData* f = do_find(FairShare::formKey(users[i], FairShare::USER));
        append_entry(env(), static_cast<cmFairShareData*>(f), users[i], FairShare::USER, names, types, total, used,
                     used_vx);
    }
    for (int i = 0; i < groups.size(); ++i) {
        FairShareData* f = do_find(FairShare::formKey(groups[i], FairShare::GROUP));
        append_entry(env(), static_cast<cmFairShareData*>(f), groups[i], FairShare::GROUP, names, types, total, used,
                     used_vx);
    }
    unlock(fn);
    return names.size() - before;
}

// Sorts the daemons that have contributed into those that are up and those that are down, and
// answers the number down. A daemon without a cmMachine is in neither list and is not counted.
int cmFairShareHashtable::checkSchedds(std::vector<cmMachine*>& up, Vector<string>& down) {
    static const char* const fn = "int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, Vector<string>&)";
    up.clear();
    down.clear();
    for (auto& node : contributing_schedds) {
        const string& schedd = node.key;
        // The save file is listed as a contributor too, but no machine stands behind it.
        if (schedd == kSavedSource) continue;
        char buf[64];
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", fn, schedd.chars(),
                 time_text(node.value, buf, sizeof buf));
        Machine* m = env().machines->find(schedd.chars());
        cmMachine* cm_m = m ? dynamic_cast<cmMachine*>(m) : nullptr;
        if (!cm_m) {
            if (m) m->rel_ref(fn);
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", fn, schedd.chars());
            continue;
        }
        // Drained and draining daemons are up: they answer orders.
        if (cmMachine::schedd_state_available(cm_m->schedd_state_code)) {
            // A machine in this list keeps the reference that find took, and the caller has to
            // release it. The other paths release it here, since only the name is kept.
            up.push_back(cm_m);
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is up.\n", fn, schedd.chars());
        } else {
            down.insert(schedd);
            m->rel_ref(fn);
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is down.\n", fn, schedd.chars());
        }
    }
    return down.size();
}

// Brings each record and all its contributions to one and the same time, read once before the
// loop. It calls update rather than update_shares, so the share counts are not derived again here.
void cmFairShareHashtable::update_ALL(const char* label) {
    const int32_t now = cmclock::now();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", label, name().chars());
    lock_write(label);
    for (auto& node : records()) {
        cmFairShareData& r = static_cast<cmFairShareData&>(*node.value);
        r.lock.p();
        r.update(now);
        r.printData(label);
        r.scheddContributions->update_all(label, now);
        r.lock.v();
    }
    unlock(label);
}

void cmFairShareHashtable::add_processors(int n, const string& machine_name, const char* caller) {
    cmFairShare::addProcessors(env(), n, machine_name, caller);
}

// The number is exact only while the lock is held; it may have changed by the time the caller uses
// it.
uint32_t cmFairShareHashtable::count() {
    table_lock().pr();
    const uint32_t n = size();
    table_lock().v();
    return n;
}

uint32_t cmFairShareHashtable::bucket_count() {
    table_lock().pr();
    const uint32_t n = records().bucket_count();
    table_lock().v();
    return n;
}

// ---------------------------------------------------------------- the save file

namespace fairshare_file {

// Every byte a line holds (0x20..0x7e) goes to one with its top bit set,
// never a newline nor a NUL, and back.
constexpr unsigned char kScramble = 0xA5;

// Exclusive-or with a fixed byte undoes itself when applied twice, which is why unscramble simply
// calls this. For example 'A', 0x41, becomes 0xE4 and then 0x41 again. This only disguises the
// text; it does not protect it.
void scramble(char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ kScramble);
}

void unscramble(char* text, std::size_t n) { scramble(text, n); }

}  // namespace fairshare_file

namespace {

// Takes its own copy of the line, as the text is changed in place. The newline is added after
// scrambling and stays plain, so fgets can still find the ends of lines.
void append_line(std::string& out, std::string line) {
    fairshare_file::scramble(&line[0], line.size());
    out += line;
    out += '\n';
}

// Seventeen significant digits are enough for a double to be read back as exactly the same value.
std::string double_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

// Writes the save time on the first line and then one line per record, such as "proj 1 7200 0":
// name, type, CPU usage and vxu. The text is built in memory under the read lock and written after
// the lock is released, so a slow disk does not hold up the table. Answers 0, -1 for a null
// stream, or an errno value.
int cmFairShareHashtable::saveToFile(FILE* fp) {
    static const char* const fn = "int cmFairShareHashtable::saveToFile(FILE*)";
    if (!fp) return -1;
    // errno decides the result at the end, so nothing left from earlier calls may remain in it.
    errno = 0;
    const std::string stamp = std::to_string(cmclock::now());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: save_time_stamp=%s\n", fn, stamp.c_str());
    std::string out;
    append_line(out, stamp);
    lock_read(fn);
    int n = 0;
    for (auto& node : records()) {
        cmFairShareData& r = static_cast<cmFairShareData&>(*node.value);
        r.lock.p();
        // The file has a single save time for all its records, so each one is brought to the
        // present before it is written.
        r.update_shares(0);
        r.printData(fn);
        std::string line = std::string(r.name.chars()) + " " + std::to_string(r.type) + " " + double_text(r.cpu) +
                           " " + double_text(r.vxu);
        r.lock.v();
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s\n", fn, line.c_str());
        append_line(out, line);
        ++n;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been saved.\n", fn, n);
    unlock(fn);
    const std::size_t written = std::fwrite(out.data(), 1, out.size(), fp);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n", fn,
             static_cast<int>(written), static_cast<int>(out.size()), errno);
    // Buffered data may fail only when it really goes out, so the stream is flushed before the
    // result is judged.
    std::fflush(fp);
    // A short write is a failure even when the stream left errno alone.
    if (errno == 0 && (written != out.size() || std::ferror(fp))) errno = EIO;
    if (errno != 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", fn, errno);
        return errno;
    }
    return 0;
}

// Reads what saveToFile wrote into a new table that the caller must delete. One malformed line
// discards everything, so a damaged file never yields part of the usage. this_second tells whether
// a file saved within the current second is accepted.
FairShareHashtable* cmFairShareHashtable::restore_file(FILE* fp, const string& table_name, bool this_second) {
    static const char* const fn = "FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, const string&)";
    if (!fp) return nullptr;
    errno = 0;
    char buf[1024];
    if (!std::fgets(buf, sizeof buf, fp)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", fn, errno);
        return nullptr;
    }
    // Finds the end of the line while it is still scrambled, when no text byte can look like a
    // newline or a NUL, and then restores the text before it. Answers the length including the
    // newline: 4 for "123" and its newline, 3 if the newline is missing.
    auto unscramble_line = [&buf]() -> std::size_t {
        buf[1023] = 0;
        std::size_t i = 0;
        while (i < 1023 && buf[i] != '\n' && buf[i] != 0) ++i;
        fairshare_file::unscramble(buf, i);
        return i < 1023 && buf[i] == '\n' ? i + 1 : i;
    };
    unscramble_line();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", fn, buf);
    // The save time: decimal digits alone.
    char* end = nullptr;
    errno = 0;
    const long long ts = std::strtoll(buf, &end, 10);
    const bool digits = end != buf && (*end == '\n' || *end == 0) && errno == 0;
    // Whatever is not a usable time becomes 0, which the check below refuses together with times
    // in the future.
    const int32_t stamp = digits && ts > 0 && ts < 0x7fffffff ? static_cast<int32_t>(ts) : 0;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: restore_timestamp=%d\n", fn, stamp);
    if (stamp <= 0 || stamp > cmclock::now() || (stamp == cmclock::now() && !this_second)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: restore_timestamp=%d is too large or too small.\n", fn, stamp);
        return nullptr;
    }
    FairShareHashtable* t = new FairShareHashtable(table_name.chars());
    int n = 0;
    // Logs the reason, frees the half-filled table and answers null. The text serves as the format
    // and must hold exactly one %s, for the function name.
    auto fail = [t](const char* text) -> FairShareHashtable* {
        dprintfx(D_ALWAYS, text, fn);
        delete t;
        return nullptr;
    };
    for (;;) {
        errno = 0;
        if (!std::fgets(buf, sizeof buf, fp)) {
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", fn, n, errno);
            return t;
        }
        const std::size_t len = unscramble_line();
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", fn, buf);
        std::size_t blank = 0;
        while (blank < len && buf[blank] != ' ') ++blank;
        // The rest of the line is found by position from this first blank. In "proj 1 7200 0" it
        // is at 4, the type at 5, the next blank at 6 and the CPU usage at 7.
        if (blank >= len)
            return fail("FAIRSHARE_WARNING: %s: No space is found in the line. The line format is wrong.\n");
        buf[blank] = 0;
        const string name(buf);
        const char* type_at = buf + blank + 1;
        // atoi answers 0 for text without digits, which would pass as a valid type; the digit test
        // turns that case into -1.
        const int type = (blank + 1 < len && *type_at >= '0' && *type_at <= '9') ? std::atoi(type_at) : -1;
        if (type != 0 && type != 1) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is wrong.\n", fn,
                     type);
            delete t;
            return nullptr;
        }
        const std::size_t cpu_at = blank + 3;
        // Requiring a blank right after a one-character type also refuses a type written as "01".
        if (cpu_at >= len || buf[blank + 2] != ' ')
            return fail(
                "FAIRSHARE_WARNING: %s: Cant' go beyond the end of the line. The line format is wrong.\n");
        // The usage as the daemons take it: a number from 0 to the most
        // usage a record holds, and nothing after the two numbers.
        auto usage_ok = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= FairShare::kMaxUsageSeconds; };
        // The end may be a NUL alone, as the last line can lack its newline.
        auto at_end = [](const char* p) { return *p == 0 || (*p == '\n' && p[1] == 0); };
        char* after = nullptr;
        // strtod also accepts "nan" and "inf", which usage_ok then refuses; after shows whether
        // any number was read at all.
        const double cpu = std::strtod(buf + cpu_at, &after);
        if (after == buf + cpu_at || !usage_ok(cpu)) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n", fn,
                     cpu);
            delete t;
            return nullptr;
        }
        // The second number may be missing: a line that ends after the CPU usage gives 0.
        double vxu = 0.0;
        if (!at_end(after)) {
            const char* vxu_at = after;
            char* rest = nullptr;
            // Exactly one blank must separate the numbers. strtod would skip further ones, so the
            // next character is tested by itself. Without a blank, rest stays null and the line is
            // refused.
            vxu = *vxu_at == ' ' ? std::strtod(vxu_at + 1, &rest) : -1.0;
            if (!rest || rest == vxu_at + 1 || vxu_at[1] == ' ' || !usage_ok(vxu)) {
                dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_vxu = %lf is incorrect. The line format is wrong.\n",
                         fn, vxu);
                delete t;
                return nullptr;
            }
            if (!at_end(rest))
                return fail("FAIRSHARE_WARNING: %s: The line holds more than a name, a type and two numbers. The "
                            "line format is wrong.\n");
        }
        for (int i = 0; i < name.length(); ++i) {
            const char c = name.chars()[i];
            // Where char is signed, bytes with the top bit set are negative and fail the first
            // comparison; elsewhere they fail the second.
            if (c < 0x20 || c > 0x7e)
                return fail(
                    "FAIRSHARE_WARNING: %s: The entry name must be printable characters. The line format is "
                    "wrong.\n");
        }
        if (!FairShare::valid_name(name))
            return fail("FAIRSHARE_WARNING: %s: The entry name must be printable characters. The line format is "
                        "wrong.\n");
        // Each record gets the save time as its stamp, because its usage was brought to the
        // present when it was saved.
        FairShareData* r = new FairShareData(name, cpu, stamp, type, -1, vxu);
        r->printData(fn);
        t->insert(r->key, r, fn);
        ++n;
    }
}

// Writes to a file beside the target and renames it over the target only when everything has
// reached the disk. A failure or crash before that leaves the previous save file as it was.
// Answers 0 or an errno value.
int cmFairShareHashtable::save_to_path(const char* path, const char* label) {
    if (!path || !*path) return EINVAL;
    const std::string target(path);
    const std::string temp = target + ".new";
    // Only the owner may read the file, and what an interrupted save left under this name is cut
    // off.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to open %s for write, errno=%d\n", label, temp.c_str(), e);
        return e;
    }
    // Once this succeeds the stream owns the descriptor and fclose closes it; only on failure must
    // it be closed by hand.
    FILE* fp = ::fdopen(fd, "w");
    if (!fp) {
        // Kept at once, as close and unlink may change errno.
        const int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return e;
    }
    int rc = saveToFile(fp);
    // saveToFile has flushed the stream, so the descriptor has all the data when it is
    // synchronised.
    if (rc == 0 && ::fsync(fd) != 0) rc = errno;
    // The stream is closed in every case, but an earlier error is the one reported.
    if (std::fclose(fp) != 0 && rc == 0) rc = errno;
    if (rc == 0 && ::rename(temp.c_str(), target.c_str()) != 0) rc = errno;
    if (rc != 0) {
        ::unlink(temp.c_str());
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to save data to %s, errno=%d\n", label, path, rc);
        return rc;
    }
    // The rename is made durable with its directory.
    const std::size_t slash = target.rfind('/');
    // "fs.data" gives ".", "/fs.data" gives "/" and "/a/b/fs.data" gives "/a/b".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    // The new file is already in place, so a directory that cannot be opened does not turn the
    // save into a failure.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: fair share data saved in %s\n", label, path);
    return 0;
}

// Answers 0 when the usage was restored, -1 when there is no path or the file cannot be opened,
// and -2 when its content is refused. In both failing cases the table keeps what it held.
int cmFairShareHashtable::restore_from_path(const char* path, const char* label) {
    if (!path || !*path) return -1;
    FILE* fp = std::fopen(path, "r");
    if (!fp) return -1;
    FairShareHashtable* t = restore_file(fp, string("FairShareHashtableWithDataRestoredFrom") + string(path), true);
    std::fclose(fp);
    if (!t) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: The fair share save file %s is damaged; it is ignored.\n", label,
                 path);
        return -2;
    }
    // Cleared only after the file has been read completely. The usage then enters like a daemon's
    // table, under the name that receiveNewData later recognises and removes.
    clear(label);
    receiveNewData(string(kSavedSource), t, label);
    delete t;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: fair share data restored from %s\n", label, path);
    return 0;
}
