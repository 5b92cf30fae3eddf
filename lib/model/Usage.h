// The usage records of a job step: what its processes used of the machine
// (Rusage), the accounting events of the step (EventUsage), and the two
// together for one dispatch of the step on one machine (DispatchUsage).
//
// rusage64 is the 64-bit usage block a process tree adds up: user time and
// system time (each 32-bit seconds and 32-bit microseconds), then fourteen
// 64-bit counters in the order of the system's rusage (maxrss, ixrss,
// idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv,
// nsignals, nvcsw, nivcsw); 128 bytes.
//
// Wire forms (records framed by Context::route):
//   Rusage (65):        40221, then the block as bare XDR: four integers
//                       (user seconds, user microseconds, system seconds,
//                       system microseconds) and fourteen 64-bit integers,
//                       128 bytes; 40222, 64-bit element: checkpoint seconds.
//                       A block whose times are negative or whose
//                       microseconds are 1000000 or more fails decoding.
//   EventUsage (66):    40231 name (string), 40232 kind (int), 40233 time
//                       (int, seconds), 40234 whether figures were taken
//                       (int 0 or 1), 40235 the starter's Rusage, 40236 the
//                       job's Rusage.
//   DispatchUsage (67): 40241 the starter's Rusage, 40242 the job's Rusage,
//                       40243 the events, a context list of EventUsage in
//                       the order they happened (never merged on receipt).
#pragma once

#include <cstdint>

#include "record/Context.h"
#include "record/ContextList.h"
#include "record/FieldTable.h"
#include "util/QwString.h"

struct time32 {
    int32_t tv_sec;
    int32_t tv_usec;
};
struct rusage64 {
    time32 ru_utime;
    time32 ru_stime;
    int64_t counters[14];
};

// Adds ru into acc; -4 when ru holds invalid data (a negative time or
// microseconds out of range) and acc is left as it was, else 0.
int update_rusage(rusage64& acc, const rusage64& ru);
// A time in microseconds.
inline int64_t time_us(const time32& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }
// Microseconds as a time; a negative value is 0, seconds are capped at
// 0x7fffffff.
time32 us_time(int64_t us);

constexpr QW_Type QW_RUSAGE = static_cast<QW_Type>(65);
constexpr QW_Type QW_EVENT_USAGE = static_cast<QW_Type>(66);
constexpr QW_Type QW_DISPATCH_USAGE = static_cast<QW_Type>(67);

// A usage accumulator: the summed block and the user seconds a process had
// before a checkpoint restart.
class Rusage : public Context {
public:
    Rusage() { clear(); }
    QW_Type sub_type() const override { return QW_RUSAGE; }
    const char* type_name() const override { return "Rusage"; }
    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;
    Element* fetch(QW_Specification spec) override;
    void clear() override;
    void copyFrom(const Rusage& other);

    int64_t utime_us() const { return time_us(total.ru_utime); }
    int64_t stime_us() const { return time_us(total.ru_stime); }
    void set_times_us(int64_t utime, int64_t stime);
    // Each time and counter of other that is larger replaces this one's.
    void raise_to(const Rusage& other);

    rusage64 total;
    int64_t ckpt_seconds;
};

// One accounting event of a step: its name and kind (1 an event of the
// step, 2 one of every step on the node), when it happened and, when
// accounting was on, the step's figures at that moment.
class EventUsage : public FieldRecord<EventUsage> {
public:
    QW_Type sub_type() const override { return QW_EVENT_USAGE; }
    const char* type_name() const override { return "EventUsage"; }
    static const FieldTable<EventUsage>& fields();
    Element* key() { return Element::allocate_string(name); }
    // Events are kept in their order: a received one never replaces one
    // already held.
    int matches(Element*) { return 0; }
    int enableRoute() { return 1; }
    void copyFrom(const EventUsage& other);

    string name;
    int32_t kind = 0;
    int32_t time = 0;
    int32_t hasFigures = 0;
    Rusage starterUsage;
    Rusage jobUsage;
};

// The usage of one dispatch of a step on one machine: the starter's and the
// job's figures as last collected, and the step's accounting events.
class DispatchUsage : public FieldRecord<DispatchUsage> {
public:
    QW_Type sub_type() const override { return QW_DISPATCH_USAGE; }
    const char* type_name() const override { return "DispatchUsage"; }
    static const FieldTable<DispatchUsage>& fields();

    // A refresh: the figures given (null: none) raise the current ones,
    // which never go down; a kind other than 0 also records the event
    // name, with the figures when some were given.
    void update_usage(int kind, const string& name, const Rusage* starter, const Rusage* job);
    // Records the event name of kind at time with the current figures.
    void update_event(int kind, const string& name, int32_t time);
    // A copy with no references on it.
    DispatchUsage* dup() const;
    void copyFrom(const DispatchUsage& other);
    // Copies only the two figures of other; the events stay.
    void copyFigures(const DispatchUsage& other);
    int eventCount() const { return events.count(); }
    // The event at index (0 the oldest), or null; a walk from the oldest
    // (walk the list itself to visit every event).
    EventUsage* event(int index);

    Rusage starterUsage;
    Rusage jobUsage;
    ContextList<EventUsage> events;
};
