// Locks and events.  A Semaphore made with a positive initial value is a
// read/write lock (exclusive p, shared pr, read-to-promote, promote, demote,
// release v); one made with 0 is a counting semaphore that v posts and p
// waits on.
#pragma once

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
};

class Semaphore : public SynchronizationEvent {
public:
    Semaphore(int initial, int kind);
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

    SemInternal* internal() const { return impl_; }

protected:
    SemInternal* impl_;
};
