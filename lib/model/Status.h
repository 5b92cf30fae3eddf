// Status: a job step's status on one machine that runs it, as the step's
// starter reports it and the node daemon passes it on to the scheduling
// daemon.  A step holds one per machine (Step::machineStatus), found by
// the machine's name.
//
// The state is a status code (state_code); the previous state is the code
// before the latest report; the exit status is the wait status of the
// step's program once it ended (0 before).  Messages are texts explaining
// an end that was not the program's own (a program that cannot be run, a
// refused start, a starter that died).  Usage is the program's and the
// starter's user and system time in microseconds and the program's largest
// resident set in kilobytes, as wait4 reported them.
//
// A status may carry the dispatch usage of its machine (the figures and
// the accounting events the node daemon collected, model/Usage.h): it then
// holds one reference on it and sends it as its last field (40214); a
// status without one sends exactly the fields above, so a peer that does
// not know the field never meets it.
#pragma once

#include <cstdint>

#include "record/Context.h"
#include "record/FieldTable.h"
#include "stream/Vector.h"
#include "util/QwString.h"

constexpr QW_Type QW_STATUS = static_cast<QW_Type>(62);

class DispatchUsage;

class Status : public FieldRecord<Status> {
public:
    enum state_code : int32_t {
        NEW = 1,
        READY = 2,
        STARTED = 3,
        RUNNING = 4,
        STARTING = 5,
        COMPLETED = 11,
        REJECTED = 12,
        LIMIT_EXCEEDED = 13,
        VACATED = 15,
        NONE = 17,
        PREEMPTED = 18,
    };

    Status() = default;
    explicit Status(const string& machine) : machineName(machine) {}
    ~Status() override;

    QW_Type sub_type() const override { return QW_STATUS; }
    const char* type_name() const override { return "Status"; }
    static const FieldTable<Status>& fields();
    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;

    Element* key();
    // The key's bytes without making the element.
    int route_key(QwStream& stream) { return plain_wire::encode(stream, machineName); }
    int matches(Element* key);
    int enableRoute() { return 1; }

    // False while the code is 1 to 5 or 18 to 20, true otherwise.
    static bool isTerminated(int32_t code);
    bool isTerminated() const { return isTerminated(state); }
    static const char* stateName(int32_t code);
    const char* stateName() const { return stateName(state); }

    // Adds a message text (level 2: shown to the step's owner).
    void setMessage(const string& text, int level);
    // Copies every field of other into this record, its dispatch usage as
    // a copy of its own.
    void copyFrom(const Status& other);
    // Holds usage (a reference is taken; null drops the one held).
    void attachDispatchUsage(DispatchUsage* usage);
    DispatchUsage* dispatchUsage() const { return dispatch_usage_; }

    string machineName;
    int32_t state = NEW;
    int32_t previousState = NEW;
    int32_t exitStatus = 0;
    Vector<string> messages;
    int32_t startTime = 0;
    int32_t endTime = 0;
    int64_t jobUtime = 0;      // microseconds
    int64_t jobStime = 0;      // microseconds
    int64_t jobMaxrss = 0;     // kilobytes
    int64_t starterUtime = 0;  // microseconds
    int64_t starterStime = 0;  // microseconds
    int32_t taskPgid = 0;      // the process group of the step's program
    // The step's tasks on this machine where its placement gave each
    // machine a count of its own (blocking, packing); 0: not given.
    int32_t tasks = 0;

private:
    DispatchUsage* dispatch_usage_ = nullptr;
};
