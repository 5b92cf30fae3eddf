/*
 * Adds up, merges, sends and copies the usage figures of a step's processes. Sums go through
 * update_rusage, which saturates, while DispatchUsage merges refreshed figures by maximum through
 * raise_to. Rusage writes and reads its two fields by hand; the two records built on it travel by
 * their field tables. Events are appended with a snapshot of the dispatch's current figures, so
 * the figures must be raised before the event is recorded. Nothing here locks.
 */
#include "model/Usage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "stream/NetStream.h"
#include "stream/Xdr.h"

// Four 32-bit integers (16 bytes) and fourteen 64-bit counters (112) leave no room for padding.
static_assert(sizeof(rusage64) == 128, "the usage block is 128 bytes");

namespace {

Context* make_rusage() { return new Rusage; }
Context* make_event_usage() { return new EventUsage; }
Context* make_dispatch_usage() { return new DispatchUsage; }

// Initialising these constants is what registers the factories; their values are not read here.
[[maybe_unused]] const int rusage_registered = Context::register_factory(QW_RUSAGE, &make_rusage);
[[maybe_unused]] const int event_registered = Context::register_factory(QW_EVENT_USAGE, &make_event_usage);
[[maybe_unused]] const int dispatch_registered = Context::register_factory(QW_DISPATCH_USAGE, &make_dispatch_usage);

bool valid_time(const time32& tv) { return tv.tv_sec >= 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000; }

// Both times valid; the seconds of the sum stop at 0x7fffffff.
void add_time(time32& acc, const time32& t) {
    // Widened first, since two large 32-bit seconds would overflow. The microseconds stay below
    // 2000000, so one carry is enough: 1 s 700000 plus 2 s 600000 gives 3 s 1300000, then 4 s
    // 300000.
    int64_t sec = static_cast<int64_t>(acc.tv_sec) + t.tv_sec;
    int32_t usec = acc.tv_usec + t.tv_usec;
    if (usec >= 1000000) {
        sec += 1;
        usec -= 1000000;
    }
    if (sec > 0x7fffffff) {
        sec = 0x7fffffff;
        // The capped time is the largest that valid_time still accepts.
        usec = 999999;
    }
    acc.tv_sec = static_cast<int32_t>(sec);
    acc.tv_usec = usec;
}

// A counter sum that would leave 64 bits stops at the end it ran into.
int64_t add_counter(int64_t a, int64_t b) {
    int64_t sum = 0;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // was passed.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// The block as bare XDR, either way.
int route_block(QwStream& stream, rusage64& ru) {
    // The stream's direction decides whether the XDR calls read or write; on writing, each time
    // gets its own value back. A failed read can leave ru partly filled.
    XDR* x = stream.xdrs();
    int32_t* times[] = {&ru.ru_utime.tv_sec, &ru.ru_utime.tv_usec, &ru.ru_stime.tv_sec, &ru.ru_stime.tv_usec};
    for (int32_t* t : times) {
        int v = *t;
        if (!xdr_int(x, &v)) return 0;
        *t = v;
    }
    for (int64_t& c : ru.counters)
        if (!qw_linux_xdr_int64_t(x, &c)) return 0;
    return 1;
}

}  // namespace

int update_rusage(rusage64& acc, const rusage64& ru) {
    // Both times are checked before either is added, so a bad block changes nothing. acc itself is
    // not checked and must already hold valid times.
    if (!valid_time(ru.ru_utime) || !valid_time(ru.ru_stime)) return -4;
    add_time(acc.ru_utime, ru.ru_utime);
    add_time(acc.ru_stime, ru.ru_stime);
    for (int i = 0; i < 14; ++i) acc.counters[i] = add_counter(acc.counters[i], ru.counters[i]);
    return 0;
}

time32 us_time(int64_t us) {
    if (us < 0) us = 0;
    const int64_t sec = std::min<int64_t>(us / 1000000, 0x7fffffff);
    // For example, 2500000 becomes 2 s and 500000 microseconds.
    return time32{static_cast<int32_t>(sec), static_cast<int32_t>(us % 1000000)};
}

// ---- Rusage ----

void Rusage::clear() {
    std::memset(&total, 0, sizeof total);
    ckpt_seconds = 0;
}

void Rusage::copyFrom(const Rusage& other) {
    total = other.total;
    ckpt_seconds = other.ckpt_seconds;
}

void Rusage::set_times_us(int64_t utime, int64_t stime) {
    total.ru_utime = us_time(utime);
    total.ru_stime = us_time(stime);
}

void Rusage::raise_to(const Rusage& other) {
    // Times are compared and replaced whole. Raising seconds and microseconds separately would
    // turn 2.1 s and 1.9 s into 2.9 s, a time neither side had.
    if (other.utime_us() > utime_us()) total.ru_utime = other.total.ru_utime;
    if (other.stime_us() > stime_us()) total.ru_stime = other.total.ru_stime;
    for (int i = 0; i < 14; ++i) total.counters[i] = std::max(total.counters[i], other.total.counters[i]);
    ckpt_seconds = std::max(ckpt_seconds, other.ckpt_seconds);
}

int Rusage::encode(QwStream& stream) {
    static const char* const caller = "virtual int Rusage::encode(QwStream&)";
    // Each value is preceded by its specification number, which decode receives as spec. A failure
    // in the first field ends the record there.
    int32_t number = QW_RusageFigures;
    if (!report_route(QW_RusageFigures, caller, xdr_int(stream.xdrs(), &number) && route_block(stream, total)))
        return 0;
    number = QW_RusageCkptSeconds;
    int64_t ckpt = ckpt_seconds;
    return report_route(QW_RusageCkptSeconds, caller,
                        xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, ckpt));
}

int Rusage::decode(QW_Specification spec, QwStream& stream) {
    if (spec == QW_RusageFigures) {
        // Read into a local block, so that a short or invalid one leaves total as it was.
        rusage64 ru;
        std::memset(&ru, 0, sizeof ru);
        if (!route_block(stream, ru) || !valid_time(ru.ru_utime) || !valid_time(ru.ru_stime)) return 0;
        total = ru;
        return 1;
    }
    if (spec == QW_RusageCkptSeconds) {
        int64_t v = 0;
        if (!plain_wire::decode(stream, v)) return 0;
        ckpt_seconds = v;
        return 1;
    }
    return Context::decode(spec, stream);
}

Element* Rusage::fetch(QW_Specification spec) {
    if (spec == QW_RusageCkptSeconds) return Element::allocate_int64(ckpt_seconds);
    if (spec == QW_RusageFigures) {
        // Sixteen values: user and system time, each joined into microseconds (unlike the four
        // integers on the wire), then the fourteen counters in order.
        auto* v = new Vector<long long>;
        for (int64_t t : {time_us(total.ru_utime), time_us(total.ru_stime)}) v->insert(static_cast<long long>(t));
        for (int64_t c : total.counters) v->insert(static_cast<long long>(c));
        return Element::allocate_array(QW_INT64, v, 1);
    }
    return Context::fetch(spec);
}

// ---- EventUsage ----

const FieldTable<EventUsage>& EventUsage::fields() {
    // Built on the first call and shared by all records of the type.
    static const FieldTable<EventUsage> table{
        field(QW_EventUsageName, &EventUsage::name),
        field(QW_EventUsageKind, &EventUsage::kind),
        field(QW_EventUsageTime, &EventUsage::time),
        field(QW_EventUsageHasFigures, &EventUsage::hasFigures),
        record_field<&EventUsage::starterUsage>(QW_EventUsageStarter),
        record_field<&EventUsage::jobUsage>(QW_EventUsageJob),
    };
    return table;
}

void EventUsage::copyFrom(const EventUsage& o) {
    name = o.name;
    kind = o.kind;
    time = o.time;
    hasFigures = o.hasFigures;
    starterUsage.copyFrom(o.starterUsage);
    jobUsage.copyFrom(o.jobUsage);
}

// ---- DispatchUsage ----

const FieldTable<DispatchUsage>& DispatchUsage::fields() {
    static const FieldTable<DispatchUsage> table{
        record_field<&DispatchUsage::starterUsage>(QW_DispatchUsageStarter),
        record_field<&DispatchUsage::jobUsage>(QW_DispatchUsageJob),
        record_field<&DispatchUsage::events>(QW_DispatchUsageEvents),
    };
    return table;
}

void DispatchUsage::update_usage(int kind, const string& name, const Rusage* starter, const Rusage* job) {
    // Raised before the event is made, so that its snapshot includes this refresh.
    if (starter) starterUsage.raise_to(*starter);
    if (job) jobUsage.raise_to(*job);
    if (kind == 0) return;
    auto* e = new EventUsage;
    e->name = name;
    e->kind = kind;
    e->time = static_cast<int32_t>(std::min<long>(::time(nullptr), 0x7fffffff));
    if (starter || job) {
        e->hasFigures = 1;
        // The snapshot takes the raised totals, not the arguments: with 5 s held and 3 s passed
        // in, the event records 5 s. A side passed as null contributes what was held before.
        e->starterUsage.copyFrom(starterUsage);
        e->jobUsage.copyFrom(jobUsage);
    }
    ContextList<EventUsage>::cursor_t c = nullptr;
    events.insert_last(e, c);
}

void DispatchUsage::update_event(int kind, const string& name, int32_t time) {
    auto* e = new EventUsage;
    e->name = name;
    e->kind = kind;
    e->time = time;
    // Set even if no figures were ever collected; the event then carries zeros.
    e->hasFigures = 1;
    e->starterUsage.copyFrom(starterUsage);
    e->jobUsage.copyFrom(jobUsage);
    ContextList<EventUsage>::cursor_t c = nullptr;
    events.insert_last(e, c);
}

// Overwrites instead of raising, so figures can go down here.
void DispatchUsage::copyFigures(const DispatchUsage& o) {
    starterUsage.copyFrom(o.starterUsage);
    jobUsage.copyFrom(o.jobUsage);
}

void DispatchUsage::copyFrom(const DispatchUsage& o) {
    // Without this check, clearList would empty the very list about to be copied.
    if (&o == this) return;
    copyFigures(o);
    events.clearList();
    ContextList<EventUsage>::cursor_t from = nullptr, to = nullptr;
    UiChain<EventUsage>& list = const_cast<DispatchUsage&>(o).events.list();
    while (EventUsage* e = list.next(from)) {
        // Each event is duplicated, so the two records share none and keep the same order.
        auto* copy = new EventUsage;
        copy->copyFrom(*e);
        events.insert_last(copy, to);
    }
}

DispatchUsage* DispatchUsage::dup() const {
    auto* d = new DispatchUsage;
    d->copyFrom(*this);
    return d;
}

EventUsage* DispatchUsage::event(int index) {
    ContextList<EventUsage>::cursor_t c = nullptr;
    int i = 0;
    // The index is compared before it is stepped, so 0 matches the first event. A negative index
    // or one past the end walks the whole list and gives null.
    while (EventUsage* e = events.list().next(c))
        if (i++ == index) return e;
    return nullptr;
}
