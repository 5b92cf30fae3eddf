// The central manager's timed queues.  Each is a TimeDelayQueue whose
// records fall due at a stamped time; the queues with a delay (assigned,
// inactive, reject) stamp a record with the current time plus the delay.
//
// Every queue keeps the due time in the record itself (the job's inactive
// time, the rejection's time, the step's deferred start, assigned time and
// wall-clock ends, the reservation's times) and handles a due record under
// "Update Queues".  The reservation queues are in ReservationQueues.h.
#pragma once

#include <mutex>
#include <unordered_map>

#include "state/ReservationQueues.h"
#include "state/StateOwned.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"

class Context;

// The base of the central manager's queues: the stamp of every record.
class CmTimedQueue : public TimeDelayQueue, public StateOwned {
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

// A queue that asks for a cycle does it with cmState::request_cycle.

// Rejections of a step by a machine (RejectedStepMach), forgotten after the
// reject-defer interval: the machine may then be used for the step again,
// and an Idle step is looked at again by the next cycle.
class RejectQueue : public CmTimedQueue {
public:
    explicit RejectQueue(Compare compare);
    ~RejectQueue() override;
    void set_timestamp(Context* record) override;
    int get_timestamp(Context* record) override;
    int process(Context* record) override;
};

// Orders of the job and step queues: due second first, then identifier.
int job_date_compare(void* a, void* b);
int step_date_compare(void* a, void* b);
int step_assigned_date_compare(void* a, void* b);
int step_wallclock_hard_date_compare(void* a, void* b);
int step_wallclock_soft_date_compare(void* a, void* b);

// Jobs without an active step, retired (every step Terminated) after the
// remove-completed interval.
class InactiveQueue : public CmTimedQueue {
public:
    explicit InactiveQueue(Compare compare);
    ~InactiveQueue() override;
    void set_timestamp(Context* job) override;
    int get_timestamp(Context* job) override;
    int process(Context* job) override;
};

// Steps whose start date lies ahead; made Idle and filed when it comes.
class DeferredQueue : public CmTimedQueue {
public:
    explicit DeferredQueue(Compare compare);
    ~DeferredQueue() override;
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* step) override;
    int process(Context* step) override;
};

// Steps holding processors on some machines while short of their minimum;
// the processors are given back after the parallel hold interval.
class AssignedQueue : public CmTimedQueue {
public:
    explicit AssignedQueue(Compare compare);
    ~AssignedQueue() override;
    void set_timestamp(Context* step) override;
    int get_timestamp(Context* step) override;
    int process(Context* step) override;
};

// Running steps, due when their hard (soft) wall-clock limit runs out.
class WallClockHardQueue : public CmTimedQueue {
public:
    explicit WallClockHardQueue(Compare compare);
    ~WallClockHardQueue() override;
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* step) override;
    int process(Context* step) override;
};

class WallClockSoftQueue : public CmTimedQueue {
public:
    explicit WallClockSoftQueue(Compare compare);
    ~WallClockSoftQueue() override;
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* step) override;
    int process(Context* step) override;
};

