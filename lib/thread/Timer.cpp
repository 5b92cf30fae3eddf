#include "thread/Timer.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "log/Debug.h"
#include "thread/Event.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

TimerClock::~TimerClock() = default;

namespace {

class SystemClock final : public TimerClock {
public:
    void time_of_day(timeval* tv) const override { gettimeofday(tv, nullptr); }
    std::int64_t monotonic_us() const override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
};

std::atomic<TimerClock*> installed_clock{nullptr};
// Read at every reading of the central manager's clock: a fixed offset
// from the thread pointer, as the other per-thread words of the library.
__attribute__((tls_model("initial-exec"))) thread_local TimerClock* bound_clock = nullptr;

TimerClock& system_clock() {
    static SystemClock* clock = new SystemClock;  // never destroyed: timers may outlive statics
    return *clock;
}

std::int64_t now_us() { return Timer::clock()->monotonic_us(); }

void to_timeval(std::int64_t us, timeval& tv) {
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
}

// Longest time a timer may be armed for: keeps deadline arithmetic in range.
constexpr long long kMaxMilliseconds = 1000LL * 1000 * 1000 * 1000;

}  // namespace

// The timer module: the armed timers by deadline and the one thread that
// posts them.
class TimerService {
public:
    static TimerService& get() {
        static TimerService* service = new TimerService;  // never destroyed
        return *service;
    }

    std::mutex m;
    std::condition_variable wake;  // the module's thread waits on it
    std::condition_variable done;  // cancel() and clock_changed() wait on it
    std::multimap<std::int64_t, Timer*> armed;
    Timer* firing = nullptr;       // the timer whose event is being posted
    bool started = false;
    std::thread::id thread_id;
    std::uint64_t requested = 0;   // clock_changed() calls
    std::uint64_t completed = 0;   // calls fully served

    void insert(Timer* t) {
        t->slot_ = armed.emplace(t->deadline_, t);
        if (t->slot_ == armed.begin()) wake.notify_one();
        ensure_thread();
    }

    void erase(Timer* t) { armed.erase(t->slot_); }

    bool on_service_thread() const { return started && thread_id == std::this_thread::get_id(); }

    void ensure_thread() {
        if (started) return;
        SignalShield shield;
        std::thread t([this] { loop(); });
        thread_id = t.get_id();
        started = true;
        t.detach();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            const std::uint64_t target = requested;
            std::int64_t now = now_us();
            while (!armed.empty() && armed.begin()->first <= now) {
                Timer* t = armed.begin()->second;
                armed.erase(armed.begin());
                t->state_ = Timer::IDLE;
                SynchronizationEvent* event = t->event_;
                firing = t;
                lk.unlock();
                event->post_ready();
                lk.lock();
                firing = nullptr;
                done.notify_all();
                now = now_us();
            }
            if (completed < target) {
                completed = target;
                done.notify_all();
            }
            if (requested != target) continue;
            TimerClock* clock = Timer::clock();
            if (armed.empty() || clock->manual()) {
                wake.wait(lk);
            } else {
                std::int64_t left = armed.begin()->first - clock->monotonic_us();
                if (left > 0) wake.wait_for(lk, std::chrono::microseconds(left));
            }
        }
    }
};

timeval* Timer::select_timer = nullptr;
timeval Timer::window_time = {0, 0};
timeval Timer::tod = {0, 0};

Timer::Timer() = default;

Timer::~Timer() { cancel(); }

TimerClock* Timer::clock() {
    TimerClock* c = installed_clock.load();
    return c ? c : &system_clock();
}

TimerClock* Timer::thread_clock() { return bound_clock ? bound_clock : clock(); }

TimerClock::Use::Use(TimerClock* clock) : previous_(bound_clock) { bound_clock = clock; }

TimerClock::Use::~Use() { bound_clock = previous_; }

void Timer::set_clock(TimerClock* clock) {
    installed_clock.store(clock);
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> lk(s.m);
    s.wake.notify_one();
}

void Timer::clock_changed() {
    TimerService& s = TimerService::get();
    std::unique_lock<std::mutex> lk(s.m);
    if (s.on_service_thread()) return;
    s.ensure_thread();
    const std::uint64_t target = ++s.requested;
    s.wake.notify_one();
    s.done.wait(lk, [&] { return s.completed >= target; });
}

int Timer::armed_count() {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> lk(s.m);
    return static_cast<int>(s.armed.size());
}

int Timer::enable(long long milliseconds, SynchronizationEvent& event) {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> lk(s.m);
    if (state_ != IDLE) return -1;
    if (milliseconds <= 0) return 0;
    milliseconds = std::min(milliseconds, kMaxMilliseconds);
    started_ = now_us();
    deadline_ = started_ + milliseconds * 1000;
    ran_ = 0;
    event_ = &event;
    state_ = ARMED;
    s.insert(this);
    return 1;
}

int Timer::enable_until(std::int64_t deadline_us, SynchronizationEvent& event) {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> lk(s.m);
    if (state_ != IDLE) return -1;
    started_ = now_us();
    deadline_ = deadline_us;
    ran_ = 0;
    event_ = &event;
    state_ = ARMED;
    s.insert(this);
    return 1;
}

int Timer::cancel() {
    TimerService& s = TimerService::get();
    std::unique_lock<std::mutex> lk(s.m);
    const int was = state_ != IDLE ? 1 : 0;
    if (state_ == ARMED) s.erase(this);
    state_ = IDLE;
    ran_ = 0;
    if (!s.on_service_thread()) s.done.wait(lk, [&] { return s.firing != this; });
    return was;
}

int Timer::suspend(timeval& ran) {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> lk(s.m);
    if (state_ != ARMED) {
        to_timeval(ran_, ran);
        return 0;
    }
    const std::int64_t now = now_us();
    s.erase(this);
    left_ = std::max<std::int64_t>(0, deadline_ - now);
    ran_ += now - started_;
    state_ = SUSPENDED;
    to_timeval(ran_, ran);
    return 3;
}

int Timer::resume(timeval& ran) {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> lk(s.m);
    to_timeval(ran_, ran);
    if (state_ != SUSPENDED) return 0;
    started_ = now_us();
    deadline_ = started_ + left_;
    state_ = ARMED;
    s.insert(this);
    return 1;
}

int Timer::adjust(int seconds) {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> lk(s.m);
    const std::int64_t delta = static_cast<std::int64_t>(seconds) * 1000000;
    if (state_ == ARMED) {
        s.erase(this);
        deadline_ += delta;
        s.insert(this);
        return 1;
    }
    if (state_ == SUSPENDED) {
        left_ = std::max<std::int64_t>(0, left_ + delta);
        return 1;
    }
    return 0;
}

int Timer::get_remaining_time() {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> lk(s.m);
    std::int64_t left = 0;
    if (state_ == ARMED)
        left = deadline_ - now_us();
    else if (state_ == SUSPENDED)
        left = left_;
    if (left <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>((left + 999999) / 1000000, INT_MAX));
}

void Timer::delay(int milliseconds) {
    Event done;
    if (enable(milliseconds, done) > 0) done.wait();
}

void Timer::selectDelay(int milliseconds) {
    Timer timer;
    timer.delay(milliseconds);
}

void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }

void TimerMgr::refetchTod() { Timer::clock()->time_of_day(&Timer::tod); }

// ---------------------------------------------------------------------------
// IntervalTimer

// The timer thread; deleting it waits for the thread to end.
class IntervalTimer::Run {
public:
    explicit Run(IntervalTimer* timer) {
        SignalShield shield;
        thread_ = std::thread([timer] { timer->run(); });
    }
    virtual ~Run() {
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // Called by the thread itself, under the timer's lock, as it leaves its
    // loop: nothing of the timer is touched after that lock is released, so
    // the thread needs no join, and a timer left idle to the end of the
    // process holds no finished thread nobody joined.
    void let_go() {
        if (thread_.joinable()) thread_.detach();
    }

private:
    std::thread thread_;
};

IntervalTimer::IntervalTimer() : lock_(1, 0), synch_(0, 0) {}

IntervalTimer::~IntervalTimer() {
    update_interval(0);
    wait_till_inactive();
    Run* run;
    {
        std::lock_guard<std::mutex> lk(m_);
        run = run_;
        run_ = nullptr;
    }
    if (run) delete run;
    release_lock(synch_, "virtual IntervalTimer::~IntervalTimer()", "interval timer synch");
}

void IntervalTimer::post_ready() {
    release_lock(synch_, "virtual void IntervalTimer::post_ready()", "interval timer synch");
}

void IntervalTimer::update_interval(int milliseconds) {
    update_interval_from(milliseconds, now_us());
}

void IntervalTimer::update_interval_from(int milliseconds, std::int64_t start_us) {
    if (milliseconds < 0) milliseconds = 0;
    bool signal = false;
    Run* finished = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_);
        interval_ = milliseconds;
        if (milliseconds > 0) next_due_ = start_us + static_cast<std::int64_t>(milliseconds) * 1000;
        if (running_) {
            signal = true;
        } else if (milliseconds > 0) {
            // The previous thread, if any, has left its loop; it is joined below.
            finished = run_;
            run_ = nullptr;
            running_ = true;
            try {
                run_ = new Run(this);
            } catch (const std::system_error& e) {
                running_ = false;
                dprintfx(D_ALWAYS, "IntervalTimer: cannot start the timer thread: %s\n", e.what());
            }
        }
    }
    if (finished) delete finished;
    if (signal) synch_.v();
}

void IntervalTimer::wakeup() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!running_ || interval_ <= 0) return;
        wake_now_ = true;
    }
    synch_.v();
}

void IntervalTimer::wait_till_inactive() {
    std::unique_lock<std::mutex> lk(m_);
    if (running_ && thread_id_ == std::this_thread::get_id()) return;
    cv_.wait(lk, [this] { return active_ == 0 && (interval_ > 0 || !running_); });
}

int IntervalTimer::interval() const {
    std::lock_guard<std::mutex> lk(m_);
    return interval_;
}

void IntervalTimer::run() {
    const int number = Thread::current()->number();
    std::unique_lock<std::mutex> lk(m_);
    thread_id_ = std::this_thread::get_id();
    thread_no_ = number;
    for (;;) {
        if (interval_ <= 0) break;
        const std::int64_t now = now_us();
        if (wake_now_ || now >= next_due_) {
            wake_now_ = false;
            next_due_ = now + static_cast<std::int64_t>(interval_) * 1000;
            active_ = 1;
            lk.unlock();
            IntervalAction();
            lk.lock();
            active_ = 0;
            cv_.notify_all();
            continue;
        }
        const std::int64_t due = next_due_;
        lk.unlock();
        // Woken by the timer running out, or by update_interval or wakeup;
        // the loop then decides afresh what is due.
        timer_.enable_until(due, *this);
        synch_.p();
        timer_.cancel();
        lk.lock();
    }
    running_ = false;
    thread_no_ = -1;
    thread_id_ = std::thread::id();
    // While this thread runs no other is started: run_ is this thread's.
    if (run_) run_->let_go();
    cv_.notify_all();
}

// ---------------------------------------------------------------------------
// TimeDelayQueue

bool TimeDelayQueue::Order::operator()(Context* a, Context* b) const {
    int c;
    if (compare) {
        c = compare(a, b);
    } else {
        const int ta = queue->stamp_.at(a);
        const int tb = queue->stamp_.at(b);
        c = ta < tb ? -1 : (ta > tb ? 1 : 0);
    }
    if (c != 0) return c < 0;
    return std::less<Context*>()(a, b);
}

TimeDelayQueue::TimeDelayQueue(Compare compare) : ordered_(Order{compare, this}) {}

// The time of day by the calling thread's clock, which the records' stamps
// are compared with, and the process's monotonic reading, which the queue's
// timer is armed by.  Unbound, both are one reading of the process's clock.
void TimeDelayQueue::read_now(timeval* now, std::int64_t* mono) {
    TimerClock* process = Timer::clock();
    TimerClock* mine = Timer::thread_clock();
    if (mine == process) {
        process->read(now, mono);
        return;
    }
    mine->time_of_day(now);
    *mono = process->monotonic_us();
}

TimeDelayQueue::~TimeDelayQueue() {
    // The subclass is gone already: the timer must not call process now.
    IntervalTimer::update_interval(0);
    wait_till_inactive();
}

void TimeDelayQueue::update_interval(int milliseconds) {
    IntervalTimer::update_interval(milliseconds);
}

int TimeDelayQueue::enqueue(Context* record) {
    if (!record) return 0;
    Semaphore& lock = timer_lock();
    lock.p();
    if (stamp_.count(record)) {
        lock.v();
        return 0;
    }
    set_timestamp(record);
    const int stamp = get_timestamp(record);
    stamp_.emplace(record, stamp);
    ordered_.insert(record);
    by_time_.emplace(stamp, record);
    if (by_time_.begin()->second == record) {
        timeval now;
        std::int64_t mono;
        read_now(&now, &mono);
        schedule_locked(now, mono);
        if (stamp <= now.tv_sec) wakeup();  // due already: process it now
    }
    lock.v();
    return 1;
}

int TimeDelayQueue::dequeue(Context* record) {
    Semaphore& lock = timer_lock();
    lock.p();
    auto it = stamp_.find(record);
    if (it == stamp_.end()) {
        lock.v();
        return 0;
    }
    by_time_.erase(std::make_pair(it->second, record));
    auto at = ordered_.find(record);
    if (at == ordered_.end() || *at != record) {
        // The record's ordering key changed while it was queued.
        at = std::find(ordered_.begin(), ordered_.end(), record);
    }
    if (at != ordered_.end()) ordered_.erase(at);
    stamp_.erase(it);
    lock.v();
    return 1;
}

void TimeDelayQueue::scan(int (*fn)(Context*, void*, void*), void* a, void* b) {
    Semaphore& lock = timer_lock();
    lock.p();
    for (Context* record : ordered_) fn(record, a, b);
    lock.v();
}

void TimeDelayQueue::scan(void (*fn)(Context*, void*, void*), void* a, void* b) {
    Semaphore& lock = timer_lock();
    lock.p();
    for (Context* record : ordered_) fn(record, a, b);
    lock.v();
}

void TimeDelayQueue::IntervalAction() {
    std::lock_guard<std::mutex> one_run(action_);
    Semaphore& lock = timer_lock();
    // Records processed in this run: one that process leaves on the queue is
    // looked at again a second later rather than over and over.
    std::unordered_set<Context*> done;
    std::vector<Context*> due;
    for (;;) {
        timeval now;
        std::int64_t mono;
        read_now(&now, &mono);
        due.clear();
        lock.p();
        for (const auto& entry : by_time_) {
            if (entry.first > now.tv_sec) break;
            if (!done.count(entry.second)) due.push_back(entry.second);
        }
        if (due.empty()) {
            schedule_locked(now, mono);
            lock.v();
            return;
        }
        // Records due together are processed in the queue's order, not in
        // that of their addresses.
        std::sort(due.begin(), due.end(), ordered_.key_comp());
        lock.v();
        for (Context* record : due) {
            lock.p();
            const bool queued = stamp_.count(record) != 0;
            lock.v();
            if (queued) process(record);
            done.insert(record);
        }
    }
}

// Sets the timer for the earliest time stamp as seen at the given moment
// (under the queue's lock); a first record that is due already is looked at
// again a second later.  Stops the timer when the queue is empty.
void TimeDelayQueue::schedule_locked(const timeval& now, std::int64_t mono) {
    if (by_time_.empty()) {
        update_interval_from(0, mono);
        return;
    }
    const std::int64_t now_ms =
        static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    std::int64_t ms = static_cast<std::int64_t>(by_time_.begin()->first) * 1000 - now_ms;
    if (ms < 1) ms = 1000;
    update_interval_from(static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)), mono);
}
