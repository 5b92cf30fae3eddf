// Locks and events.  A Semaphore made with a positive initial value is a
// read/write lock (exclusive p, shared pr, read-to-promote, promote, demote,
// release v); one made with 0 is a counting semaphore that v posts and p
// waits on.  A semaphore made with ON_FIRST_USE builds its lock when it is
// first used, so that records which carry a lock they seldom or never take
// do not pay for it.  A read/write lock holds only its state (24 bytes);
// threads waiting for it park on a process-wide table of stripes chosen by
// the lock's address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class Thread;

class SynchronizationEvent {
public:
    virtual ~SynchronizationEvent();
    virtual void post_ready() = 0;
};

// The implementation object behind a Semaphore.
class SemInternal {
public:
    virtual ~SemInternal();
    virtual int p() = 0;
    virtual int pr() = 0;
    virtual int v() = 0;
    virtual int v(Thread* t) = 0;
    virtual int pr_promote() = 0;
    virtual int promote() = 0;
    virtual int demote() = 0;
    // Text naming the state, as lock traces show it.
    virtual const char* state() const = 0;
    // Number of shared holders.
    virtual int reader_count() const = 0;
    // The semaphore's value, as lock traces show it.
    virtual int value() const = 0;
    // Number of threads waiting for the exclusive hold (0 for a counting
    // semaphore).
    virtual int waiting_writers() const { return 0; }
    // Whether the calling thread holds the lock exclusively (false for a
    // counting semaphore, which has no holder).
    virtual bool held_exclusively_here() const { return false; }
};

class Semaphore : public SynchronizationEvent {
public:
    enum Build { AT_ONCE, ON_FIRST_USE };

    Semaphore(int initial, int kind, Build build = AT_ONCE);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post_ready() override;
    virtual int p();
    virtual int pr();
    virtual int v();
    virtual int v(Thread* t);
    virtual int pr_promote();
    virtual int promote();
    virtual int demote();

    // The lock; null for a semaphore without one (its operations answer -1).
    SemInternal* internal() const {
        const std::uintptr_t word = word_.load(std::memory_order_acquire);
        return (word & UNBUILT) == 0 ? reinterpret_cast<SemInternal*>(word) : build(word);
    }

    // Whether the lock exists (always for one built at once); an
    // ON_FIRST_USE semaphore that no one has used yet answers false.
    bool built() const { return (word_.load(std::memory_order_acquire) & UNBUILT) == 0; }

protected:
    // Deletes the lock and leaves the semaphore without one.
    void discard_lock();

private:
    // Builds the lock of an ON_FIRST_USE semaphore from the word that holds
    // its initial value; when two threads race, one lock wins and the other
    // is thrown away.
    SemInternal* build(std::uintptr_t word) const;

    // The lock's address once it is built; before, the initial value
    // shifted left by one with the low bit (UNBUILT) set, which no lock's
    // address has.  One word, so that every record's lock costs 16 bytes.
    static constexpr std::uintptr_t UNBUILT = 1;
    mutable std::atomic<std::uintptr_t> word_;
};

// The stripe a built read/write lock parks its waiters on, and the number of
// threads parked on a stripe now (waiting for any of its locks): for tests
// and diagnostics.
std::size_t lock_stripe(const Semaphore& lock);
int lock_stripe_parked(std::size_t stripe);
