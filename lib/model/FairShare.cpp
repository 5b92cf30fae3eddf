/*
 * Keeps usage records that fade with time and tables that own them by reference count. A record's
 * two usage figures are valid only together with its time stamp, so update, plus and minus bring
 * figures to a common time through decayed before combining them. The half-life comes from the
 * interval bound to the calling thread, or from the process-wide one. A table's insert and clear
 * take the write lock around do_insert and do_clear; the other table operations leave locking to
 * their caller. routeFastPath carries a whole table over a stream in either direction and checks
 * each record it reads before storing it.
 */
#include "model/FairShare.h"

#include <cmath>
#include <ctime>

#include "log/Debug.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace FairShare {

// Indexed by the Order value, so the texts must stay in the order of the enum.
const char* const fair_share_orders[2] = {"RESET", "RESTORE"};

// The value is compared before it is used as an index, so a number outside the enum yields
// "UNKNOWN" and no read past the two entries.
const char* order_name(int32_t order) {
    return order == RESET || order == RESTORE ? fair_share_orders[order] : "UNKNOWN";
}

std::atomic<int32_t> fair_share_interval{0};

namespace {

// Read at every decay: a fixed offset from the thread pointer, as the
// library's other per-thread words.
__attribute__((tls_model("initial-exec"))) thread_local const std::atomic<int32_t>* bound_interval = nullptr;

}  // namespace

// The atomic is loaded afresh at each call, so a changed interval takes effect at the next decay,
// also for a thread that has it bound.
int32_t interval_here() { return (bound_interval ? *bound_interval : fair_share_interval).load(); }

// Only the pointer is kept, so the interval must outlive the scope. Binding null brings the
// process-wide interval back for the scope.
IntervalUse::IntervalUse(const std::atomic<int32_t>* interval) : previous_(bound_interval) {
    bound_interval = interval;
}

// Nested bindings unwind like a stack, and the slot is per thread: the object must end on the
// thread that made it, inner scopes first.
IntervalUse::~IntervalUse() { bound_interval = previous_; }

// The prefix keeps a user and a group of the same name apart in one table: "ops" becomes USER_ops
// or GROUP_ops.
string formKey(const string& name, int32_t type) {
    return string(type == USER ? "USER_" : "GROUP_") + name;
}

// With an interval of 24 hours, 800 seconds aged by 172800 seconds are divided by 2^(172800 /
// 86400) = 4, leaving 200. A target time at or before the start returns the usage unchanged: it is
// never scaled up backwards.
double decayed(double usage, int32_t from, int32_t to) {
    const int32_t hours = interval_here();
    if (to <= from || hours <= 0 || usage <= 0.0) return usage;
    // Both stamps are widened before the subtraction, which could overflow in 32 bits.
    const double elapsed = static_cast<double>(to) - static_cast<double>(from);
    return usage * std::exp2(-elapsed / (static_cast<double>(hours) * 3600.0));
}

bool valid_name(const string& name) {
    const int n = name.length();
    if (n <= 0 || n > kMaxNameBytes) return false;
    const char* c = name.chars();
    // Where char is signed, bytes above 0x7f are negative and fail the first test; where it is
    // unsigned, they fail the second. A space (0x20) is refused too.
    for (int i = 0; i < n; ++i)
        if (c[i] < 0x21 || c[i] > 0x7e) return false;
    return true;
}

}  // namespace FairShare

namespace {

int32_t now_seconds() {
    const std::time_t t = std::time(nullptr);
    // Time stamps are 32 bits wide, so a later clock is held at the largest value and does not
    // wrap to a negative one.
    return t > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(t);
}

// Returns buf so that the call can stand in an argument list. When the conversion fails or the
// text does not fit, the buffer is made an empty string, since strftime then leaves its contents
// unspecified.
const char* time_text(int32_t t, char* buf, std::size_t n) {
    std::time_t tt = t;
    std::tm tmv;
    if (!localtime_r(&tt, &tmv) || !std::strftime(buf, n, "%a %b %d %H:%M:%S %Y", &tmv)) buf[0] = 0;
    return buf;
}

bool usage_ok(double v) { return std::isfinite(v) && v >= 0.0 && v <= FairShare::kMaxUsageSeconds; }

}  // namespace

// ---------------------------------------------------------------- record

FairShareData::FairShareData(const string& n, double c, int32_t ts, int32_t t, int32_t tg, double v)
    : name(n), type(t), cpu(c), vxu(v), time_stamp(ts), tag(tg), key(FairShare::formKey(n, t)) {
    trace_name = key;
}

// The lock and the reference count are not copied: the copy starts with its own lock and no
// references, whoever holds the original.
FairShareData::FairShareData(const FairShareData& o)
    : name(o.name),
      type(o.type),
      cpu(o.cpu),
      vxu(o.vxu),
      time_stamp(o.time_stamp),
      tag(o.tag),
      key(o.key),
      trace_name(o.trace_name) {}

FairShareData::~FairShareData() {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Destructor called.\n", trace_name.chars());
}

void FairShareData::update(int32_t to) {
    if (to == 0) to = now_seconds();
    if (to <= time_stamp) return;
    // Both figures must be aged from the old stamp before it moves; moving it first would make the
    // elapsed time zero.
    cpu = FairShare::decayed(cpu, time_stamp, to);
    vxu = FairShare::decayed(vxu, time_stamp, to);
    time_stamp = to;
}

// The other record is never changed; only its decayed figures are used. At an interval of 1 hour,
// 100 seconds stamped 1000 plus 30 stamped 4600 first become 50 at 4600, then 80. If the other is
// the older one, its share is decayed to this record's stamp instead.
void FairShareData::plus(const FairShareData& o) {
    if (o.time_stamp > time_stamp) update(o.time_stamp);
    cpu += FairShare::decayed(o.cpu, o.time_stamp, time_stamp);
    vxu += FairShare::decayed(o.vxu, o.time_stamp, time_stamp);
}

// Taking away more than is there, such as 8 from 5, also ends at 0, because the final tests catch
// negative results.
void FairShareData::minus(const FairShareData& o) {
    if (o.time_stamp > time_stamp) update(o.time_stamp);
    cpu -= FairShare::decayed(o.cpu, o.time_stamp, time_stamp);
    vxu -= FairShare::decayed(o.vxu, o.time_stamp, time_stamp);
    // What rounding leaves behind is no usage.
    if (cpu < 1e-6) cpu = 0.0;
    if (vxu < 1e-6) vxu = 0.0;
}

int FairShareData::get_ref(const char* label) {
    const int n = ++refs_;
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(FAIRSHARE): %s: count incremented to %d, label %s.\n", trace_name.chars(), n,
                 label ? label : "NULL");
    return n;
}

int FairShareData::rel_ref(const char* label) {
    // Copied before the count drops: from then on another thread may give back the last reference
    // and delete the record, so no member may be read afterwards unless this call reached zero.
    const string trace = trace_name;
    const int n = --refs_;
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(FAIRSHARE): %s: count decremented to %d, label %s.\n", trace.chars(), n,
                 label ? label : "NULL");
    if (n == 0) delete this;
    return n;
}

void FairShareData::printData(const char* label) const {
    if (!dprintf_flag_is_set(D_FAIRSHARE)) return;
    char buf[64];
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Vxu: %lf, Time Stamp: %d(%s)\n",
             label ? label : "void FairShareData::printData(const char*) const", trace_name.chars(), cpu, vxu,
             time_stamp, time_text(time_stamp, buf, sizeof buf));
}

// ---------------------------------------------------------------- table

FairShareHashtable::FairShareHashtable(const char* n) : name_(n ? n : "NewTable") {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.chars());
}

FairShareHashtable::~FairShareHashtable() {
    const string label = name_ + string(" Destructor");
    clear(label.chars());
}

// The value is shown as 0 while the semaphore has no internal object, as it is built on first use.
// An "Attempting" line with no "Got" line after it points to a thread still waiting.
void FairShareHashtable::lock_write(const char* who) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", who,
                 name_.chars(), lock_.internal() ? lock_.internal()->value() : 0);
    lock_.p();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", who,
                 lock_.internal() ? lock_.internal()->value() : 0);
}

void FairShareHashtable::lock_read(const char* who) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n", who,
                 name_.chars(), lock_.internal() ? lock_.internal()->value() : 0);
    lock_.pr();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", who,
                 lock_.internal() ? lock_.internal()->value() : 0);
}

void FairShareHashtable::unlock(const char* who) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", who,
                 name_.chars(), lock_.internal() ? lock_.internal()->value() : 0);
    lock_.v();
}

void FairShareHashtable::clear(const char* label) {
    lock_write(label);
    do_clear(label);
    unlock(label);
}

// A caller that already holds the table lock uses do_insert instead.
void FairShareHashtable::insert(const string& key, FairShareData* rec, const char* label) {
    lock_write(label);
    do_insert(key, rec, label);
    unlock(label);
}

// The pointer comes without a reference of its own. Whoever keeps it after releasing the table
// lock must take one with get_ref, or a replacement or clear may delete the record.
FairShareData* FairShareHashtable::do_find(const string& key) {
    FairShareData** found = records_.find(key);
    return found ? *found : nullptr;
}

void FairShareHashtable::do_insert(const string& key, FairShareData* rec, const char* label) {
    if (!rec) return;
    // The new reference is taken before the old one is released, so storing a record again under
    // its own key goes from 1 to 2 and back to 1 and does not delete it.
    rec->get_ref(label);
    FairShareData** found = records_.find(key);
    if (found) {
        FairShareData* old = *found;
        *found = rec;
        if (old) old->rel_ref(label);
        return;
    }
    records_.insert(key, rec);
}

void FairShareHashtable::do_clear(const char* label) {
    for (auto& node : records_)
        if (node.value) node.value->rel_ref(label);
    records_.clear();
}

// With `to` at 0 each record reads the clock itself, so the stamps within one pass may differ
// slightly.
void FairShareHashtable::update_all(const char* label, int32_t to) {
    for (auto& node : records_) {
        FairShareData& r = *node.value;
        r.update(to);
        r.printData(label);
    }
}

int FairShareHashtable::routeFastPath(QwStream& s, const char* label) {
    static const char* const fn = "int FairShareHashtable::routeFastPath(QwStream&, const char*)";
    const char* who = label ? label : fn;
    XDR* x = s.xdrs();
    if (x->x_op == XDR_ENCODE) {
        int32_t n = static_cast<int32_t>(records_.size());
        if (!xdr_int(x, &n)) return 0;
        for (auto& node : records_) {
            FairShareData& r = *node.value;
            // The routing calls take variables they could also fill, so copies are handed over and
            // not the record's fields.
            string nm = r.name;
            int32_t type = r.type, ts = r.time_stamp;
            double cpu = r.cpu, vxu = r.vxu;
            if (!s.route(nm) || !xdr_int(x, &type) || !xdr_double(x, &cpu) || !xdr_double(x, &vxu) ||
                !xdr_int(x, &ts))
                return 0;
        }
        return 1;
    }
    int32_t n = 0;
    if (!xdr_int(x, &n)) return 0;
    if (n < 0 || n > FairShare::kMaxWireRecords) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: %d records announced for %s: refused.\n", who, n, name_.chars());
        return 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        string nm;
        // The starting values would fail the checks below, so a field left unfilled cannot pass
        // for a real one.
        int32_t type = -1, ts = 0;
        double cpu = -1.0, vxu = -1.0;
        if (!s.route(nm) || !xdr_int(x, &type) || !xdr_double(x, &cpu) || !xdr_double(x, &vxu) || !xdr_int(x, &ts))
            return 0;
        if ((type != FairShare::USER && type != FairShare::GROUP) || !FairShare::valid_name(nm) || !usage_ok(cpu) ||
            !usage_ok(vxu) || ts <= 0) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: record %d of %s is malformed (type %d, cpu %g, vxu %g, time stamp %d): "
                     "refused.\n",
                     who, i, name_.chars(), type, cpu, vxu, ts);
            return 0;
        }
        // The key is rebuilt from name and type, not taken from the wire. The record starts with
        // no references and the table's becomes its first; a second record of the same name and
        // type replaces the earlier one.
        FairShareData* r = new FairShareData(nm, cpu, ts, type, -1, vxu);
        do_insert(r->key, r, who);
    }
    return 1;
}
