/*
 * Lets threads block until a code is posted, with or without a time limit. Two locks cooperate:
 * sem_ serialises posters, while m_ guards the sleep on cv_ and the waiter count. A waiter that
 * saw a post passes through sem_ before leaving, and the destructor waits for the count to reach
 * zero.
 */
#include "thread/Event.h"

#include "thread/Timer.h"

// Wakes a timed waiter when its timer runs out, without posting the event.
struct Event::Waiter final : SynchronizationEvent {
    explicit Waiter(Event* e) : event(e) {}
    void post_ready() override {
        std::lock_guard<std::mutex> lk(event->m_);
        fired = true;
        event->cv_.notify_all();
    }
    Event* event;
    bool fired = false;  // guarded by event->m_
};

Event::Event() : sem_(1, 0) {}

Event::~Event() {
    sem_.p();
    if (posted_.load() == 0) do_post(-1);
    sem_.v();
    std::unique_lock<std::mutex> lk(m_);
    // sem_ was released above because finish_wait takes it: holding it here would keep waiters_
    // from reaching 0.
    cv_.wait(lk, [this] { return waiters_ == 0; });
}

void Event::post_ready() {
    sem_.p();
    if (posted_.load() == 0) do_post(0);
    sem_.v();
}

void Event::do_post(int code) {
    {
        std::lock_guard<std::mutex> lk(m_);
        // The code goes in before the mark, so a thread that sees posted() as 1 without holding m_
        // finds this post's code.
        code_.store(code);
        posted_.store(1);
    }
    cv_.notify_all();
}

int Event::waiters() {
    std::lock_guard<std::mutex> lk(m_);
    return waiters_;
}

void Event::clear() {
    std::lock_guard<std::mutex> lk(m_);
    posted_.store(0);
}

int Event::wait() {
    int code;
    {
        std::unique_lock<std::mutex> lk(m_);
        ++waiters_;
        cv_.wait(lk, [this] { return posted_.load() != 0; });
        code = code_.load();
    }
    finish_wait();
    return code;
}

int Event::timed_wait(int milliseconds, int* code) {
    Waiter waiter(this);
    Timer timer;
    {
        std::lock_guard<std::mutex> lk(m_);
        ++waiters_;
        // With no time to wait, the predicate below is true at once and the call merely polls the
        // mark.
        if (milliseconds <= 0) waiter.fired = true;
    }
    if (milliseconds > 0 && timer.enable(milliseconds, waiter) <= 0) {
        std::lock_guard<std::mutex> lk(m_);
        waiter.fired = true;
    }
    bool got = false;
    int posted_code = 0;
    {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return posted_.load() != 0 || waiter.fired; });
        // The mark is tested before fired, so a post that ties with the timeout still counts as
        // posted.
        if (posted_.load() != 0) {
            got = true;
            posted_code = code_.load();
        }
    }
    // Outside m_: a timer that is just firing needs it to finish.
    timer.cancel();
    if (got) {
        finish_wait();
        if (code) *code = posted_code;
        return 1;
    }
    std::lock_guard<std::mutex> lk(m_);
    if (--waiters_ == 0) cv_.notify_all();
    return 0;
}

// Waits until the poster has let go of the event's lock, then leaves.
void Event::finish_wait() {
    sem_.p();
    sem_.v();
    std::lock_guard<std::mutex> lk(m_);
    if (--waiters_ == 0) cv_.notify_all();
}
