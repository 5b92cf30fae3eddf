// The central manager's timed queues.  Each is a TimeDelayQueue whose
// records fall due at a stamped time; the queues with a delay (assigned,
// inactive, reject) stamp a record with the current time plus the delay.
//
// What a queue does with a record that falls due belongs to the step and
// reservation code; until that code is in place a due record is taken off
// the queue and left as it is.
#pragma once

#include <mutex>
#include <unordered_map>

#include "thread/Semaphore.h"
#include "thread/Timer.h"

class Context;

// The base of the central manager's queues: the stamp of every record.
class CmTimedQueue : public TimeDelayQueue {
public:
    explicit CmTimedQueue(Compare compare);
    ~CmTimedQueue() override;

    void set_timestamp(Context* record) override;
    int get_timestamp(Context* record) override;
    int process(Context* record) override;

    // The delay in seconds, set under the queue's lock.
    void set_delay(int seconds);
    int delay();

protected:
    // The due time a record gets when it enters the queue.
    virtual int due_time();

private:
    Semaphore delay_lock_;
    int delay_;
    // The due time of each record on the queue.
    std::mutex stamps_mutex_;
    std::unordered_map<const Context*, int> stamps_;
};

#define QW_CM_TIMED_QUEUE(Name)                                      \
    class Name : public CmTimedQueue {                               \
    public:                                                          \
        explicit Name(Compare compare) : CmTimedQueue(compare) {}    \
    }

QW_CM_TIMED_QUEUE(InactiveQueue);
QW_CM_TIMED_QUEUE(RejectQueue);
QW_CM_TIMED_QUEUE(WallClockHardQueue);
QW_CM_TIMED_QUEUE(WallClockSoftQueue);
QW_CM_TIMED_QUEUE(AssignedQueue);
QW_CM_TIMED_QUEUE(DeferredQueue);
QW_CM_TIMED_QUEUE(ReservationSetupQueue);
QW_CM_TIMED_QUEUE(ReservationStartQueue);
QW_CM_TIMED_QUEUE(ReservationEndQueue);
QW_CM_TIMED_QUEUE(ReservationRemoveQueue);

#undef QW_CM_TIMED_QUEUE
