// A one-shot event with a lock of its own and a posted mark.
//
// Posters test the mark under the event's lock and post only when nothing is
// pending:
//
//     ev.semaphore().p();
//     if (!ev.posted()) ev.do_post(1);
//     ev.semaphore().v();
//
// wait() blocks until the event is posted and answers the posted code; the
// mark stays set until clear() (under the lock), so a waiter that comes late
// still sees the post.  An event destroyed without having been posted posts
// -1, which releases its waiters; the destructor returns only once every
// waiter has left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "thread/Semaphore.h"

class Event : public SynchronizationEvent {
public:
    Event();
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Posts code 0 unless the event is already posted (the form a Timer uses).
    void post_ready() override;

    // Posts the code and wakes every waiter.  Callers hold the event's lock.
    void do_post(int code);
    // Blocks until the event is posted; answers the posted code.  Returns
    // only after the poster has released the event's lock.
    int wait();
    // The same, giving up after `milliseconds` (measured on the timers'
    // clock).  Answers 1 with the code in *code when the event was posted, 0
    // when the time ran out first.
    int timed_wait(int milliseconds, int* code);

    // The lock that guards the posted mark.
    Semaphore& semaphore() { return sem_; }
    // 1 once posted, 0 after construction and after clear().
    int posted() const { return posted_.load(); }
    // The code of the last post.
    int code() const { return code_.load(); }
    // Clears the posted mark.  Callers hold the event's lock.
    void clear();
    // The threads inside wait() or timed_wait() now.
    int waiters();

private:
    struct Waiter;
    void finish_wait();

    Semaphore sem_;
    int waiters_ = 0;  // threads inside wait(), guarded by m_
    std::atomic<int> posted_{0};
    std::atomic<int> code_{0};
    std::mutex m_;
    std::condition_variable cv_;
};
