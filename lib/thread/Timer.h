// Timers.
//
// All timing of the library reads one clock source, a TimerClock: the system
// clock unless a program (or a test) installs another with
// Timer::set_clock().  A clock that only moves when told to reports
// manual(); after moving it, call Timer::clock_changed(), which returns once
// every timer that has run out by then has posted its event.
//
// A program that keeps several owners side by side, each on a time of its
// own, binds the clock of the owner a thread works for (TimerClock::Use);
// that thread's readings of the time of day (Timer::thread_clock()) are then
// that clock's, and a timed queue run on it finds its records due by that
// clock.  The timers themselves always run on the process's clock: one
// thread of the module posts every timer, whoever armed it, by one
// reading of one clock; and the threads of interval timers and timed queues
// bind none, so a queue's own thread finds its records due by the
// process's clock.
//
// Timer: a one-shot alarm.  enable(ms, event) arms it; when the time has
// passed, one thread of the library's timer module calls event.post_ready()
// (a Semaphore is released, an Event is posted with 0, an IntervalTimer is
// woken).  Posts are made outside every lock of the module, and cancel()
// returns only once a post it raced with has finished, so the event may be
// destroyed right after.
//
// IntervalTimer: runs its subclass's IntervalAction() on a thread of its own
// once per interval (milliseconds; 0 stops the timer and ends the thread).
// The thread exists only while the interval is above 0.  A subclass whose
// action reads members of its own stops the timer in its own destructor
// (update_interval(0) and wait_till_inactive()), since the base destructor
// runs after the subclass's members are gone.  A timer is never destroyed
// from its own action.
//
// TimeDelayQueue: an IntervalTimer over records that fall due at a time
// stamp (whole seconds of the time of day).  The queue keeps its records in
// the order of its comparator and calls process(record) once the record's
// get_timestamp() is not later than now, from the queue's timer thread and
// without holding the queue's lock, the records found due at one look in
// the comparator's order; process takes the record off the queue itself
// with dequeue().  "Now" is the time of day of the thread that looks
// (Timer::thread_clock()): the queue's own thread binds none and reads the
// process's clock; a driver that runs the queue itself on a thread with a
// clock bound finds the records due by that clock.  The interval the queue
// arms is counted on the process's clock, as every timer's.
#pragma once

#include <sys/time.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "thread/Semaphore.h"

class Context;

// The clock every timer reads.
class TimerClock {
public:
    virtual ~TimerClock();
    // The time of day, as gettimeofday gives it.
    virtual void time_of_day(timeval* tv) const = 0;
    // A clock that never goes back, in microseconds from an arbitrary origin.
    virtual std::int64_t monotonic_us() const = 0;
    // Both readings of one moment (as near as the clock can make them).
    virtual void read(timeval* tv, std::int64_t* monotonic) const {
        time_of_day(tv);
        *monotonic = monotonic_us();
    }
    // True for a clock that moves only when told to; the timer module then
    // waits for Timer::clock_changed() instead of for the time left.
    virtual bool manual() const { return false; }

    // Binds a clock to the calling thread for the binding's life; null binds
    // none (the thread reads the process's clock).  The binding it replaced
    // (none, or an outer one) holds again afterwards.
    class Use {
    public:
        explicit Use(TimerClock* clock);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        TimerClock* previous_;
    };
};

class Timer {
public:
    Timer();
    // Cancels the timer.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer to post `event` after `milliseconds`.  Answers 1 when
    // armed, 0 for a time of 0 or less, -1 when the timer is already armed or
    // suspended (cancel it first).
    int enable(long long milliseconds, SynchronizationEvent& event);
    // Disarms the timer (armed or suspended).  Answers 1 when it was, else 0.
    int cancel();
    // Stops an armed timer, keeping the time left.  Fills `ran` with the time
    // the timer has run so far and answers 3; answers 0 when not armed.
    int suspend(timeval& ran);
    // Restarts a suspended timer for the time it had left.  Fills `ran` with
    // the time it had run and answers 1; answers 0 when not suspended.
    int resume(timeval& ran);
    // Prolongs (or, with a negative value, shortens) an armed or suspended
    // timer by `seconds`.  Answers 1, or 0 when the timer is neither.
    int adjust(int seconds);
    // Whole seconds left, rounded up: 0 once run out or when not armed.
    int get_remaining_time();
    // Arms the timer and waits until it runs out.
    void delay(int milliseconds);
    // Waits `milliseconds` on the timers' clock.
    static void selectDelay(int milliseconds);

    // The process's clock source, the one every timer runs on; never null.
    static TimerClock* clock();
    // The clock the calling thread reads the time from: the one bound to it
    // (TimerClock::Use), else the process's; never null.
    static TimerClock* thread_clock();
    // Installs a clock source (null: the system clock).  Change it only while
    // no timer is armed.
    static void set_clock(TimerClock* clock);
    // Tells the timer module that a manual clock has moved; returns once
    // every timer that has run out by the clock's time has been posted.
    static void clock_changed();
    // How many timers are armed now (a test that moves a manual clock waits
    // with it until a timer another thread arms is in place).
    static int armed_count();

    // The timer module's globals.
    static timeval* select_timer;
    static timeval window_time;
    static timeval tod;

private:
    friend class TimerService;
    friend class IntervalTimer;
    enum State { IDLE, ARMED, SUSPENDED };

    // Arms the timer for a point of the monotonic clock.
    int enable_until(std::int64_t deadline_us, SynchronizationEvent& event);

    State state_ = IDLE;                      // guarded by the module's lock
    std::int64_t deadline_ = 0;               // monotonic us, while armed
    std::int64_t left_ = 0;                   // us left, while suspended
    std::int64_t started_ = 0;                // when the current run began
    std::int64_t ran_ = 0;                    // us run before the current run
    SynchronizationEvent* event_ = nullptr;
    std::multimap<std::int64_t, Timer*>::iterator slot_;
};

// The timer module's manager hooks.
class TimerMgr {
public:
    virtual void init() {}
    virtual void lock() {}
    virtual void unlock() {}
    // Points Timer::select_timer at Timer::window_time.
    virtual void ready();
    // Reads the time of day into Timer::tod.
    virtual void refetchTod();
    virtual void cancelPost(SynchronizationEvent*) {}
};

class IntervalTimer : public SynchronizationEvent {
public:
    IntervalTimer();
    // Stops the timer, waits until its action has finished, and releases
    // the synch semaphore once more.
    ~IntervalTimer() override;
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // Wakes the timer thread (the timer module calls it when the interval has
    // run out).
    void post_ready() override;
    // Sets the interval in milliseconds and counts it from now; 0 (or less)
    // stops the timer.  A timer that was stopped starts its thread.
    virtual void update_interval(int milliseconds);
    // Whether the action takes the timer's own lock (timer_lock()).
    virtual int lock_needed() { return 0; }
    // The periodic work; the base does nothing.
    virtual void IntervalAction() {}

    // Runs the action at once (and counts the next interval from then).
    // Does nothing while the timer is stopped.
    void wakeup();
    // Waits until the action is not running; once the interval is 0, until
    // the timer thread has ended.  Returns at once on the timer's own thread.
    void wait_till_inactive();

    // The current interval in milliseconds.
    int interval() const;

protected:
    Semaphore& timer_lock() { return lock_; }
    // update_interval, counting the interval from the given point of the
    // monotonic clock instead of from now.
    void update_interval_from(int milliseconds, std::int64_t start_us);

private:
    class Run;
    void run();

    // The interval, whether the action runs, and the timer thread's number
    // (-1 while there is none); guarded by m_ like the state further down.
    int interval_ = 0;
    int active_ = 0;
    int thread_no_ = -1;
    Semaphore lock_;       // the timer's own lock: a timed queue's lock
    Timer timer_;          // armed by the timer thread alone
    Semaphore synch_;      // "interval timer synch": the timer thread waits on it
    Run* run_ = nullptr;   // the timer thread while there is one; guarded by m_

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool running_ = false;         // the timer thread is in its loop
    bool wake_now_ = false;        // wakeup() asked for an immediate run
    std::int64_t next_due_ = 0;    // monotonic us of the next run
    std::thread::id thread_id_;
};

class TimeDelayQueue : public IntervalTimer {
public:
    // Orders records: negative, 0 or positive.  Null orders by time stamp.
    typedef int (*Compare)(void*, void*);

    explicit TimeDelayQueue(Compare compare);
    // Stops the timer; the records are not the queue's.
    ~TimeDelayQueue() override;

    // The queue sets its own interval from its earliest time stamp; an
    // interval given here lasts until the queue next looks at its records.
    void update_interval(int milliseconds) override;
    int lock_needed() override { return 1; }
    // Processes every record that has fallen due.
    void IntervalAction() override;

    // Stamps a record that is entering the queue (called under the queue's
    // lock, for records that are not yet in it).
    virtual void set_timestamp(Context* record) = 0;
    // The record's due time in whole seconds of the time of day.
    virtual int get_timestamp(Context* record) = 0;
    // Handles a record that has fallen due.
    virtual int process(Context* record) = 0;

    // Stamps the record and puts it on the queue.  Answers 1, or 0 (and
    // leaves the record alone) when it is already on the queue.
    int enqueue(Context* record);
    // Takes the record off the queue.  Answers 1, or 0 when it was not on it.
    int dequeue(Context* record);
    // Calls fn(record, a, b) for every record in the queue's order, under
    // the queue's lock (fn must not enqueue or dequeue on this queue).
    void scan(int (*fn)(Context*, void*, void*), void* a, void* b);
    void scan(void (*fn)(Context*, void*, void*), void* a, void* b);

private:
    struct Order {
        Compare compare;
        TimeDelayQueue* queue;
        bool operator()(Context* a, Context* b) const;
    };
    void schedule_locked(const timeval& now, std::int64_t mono);
    static void read_now(timeval* now, std::int64_t* mono);

    // Guarded by the queue's lock.  The records in the comparator's order,
    // the same records by time stamp, and the stamp each was queued with.
    std::set<Context*, Order> ordered_;
    std::set<std::pair<int, Context*>> by_time_;
    std::unordered_map<Context*, int> stamp_;
    // Held by one run of IntervalAction at a time: a run on another thread
    // than the queue's own (a driver that runs the queues itself) waits, so
    // that no record is processed by two runs at once.
    std::mutex action_;
};
