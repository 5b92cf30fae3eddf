#include "thread/Semaphore.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>

#include "thread/Thread.h"

SynchronizationEvent::~SynchronizationEvent() = default;

SemInternal::~SemInternal() = default;

namespace {

// Threads waiting for a read/write lock park on one of a fixed table of
// stripes (a mutex and a condition variable each) chosen by the lock's
// address, so that the lock itself holds only its state: every queued job
// and step carries one.  A stripe's mutex guards the state of every lock
// that maps to it.  A stripe is made on first use and never destroyed, so
// that a release may notify on it after the lock it released is gone (a
// waiter may destroy the record, and its lock, as soon as its wait returns)
// and threads that outlive the statics may still take locks.
struct alignas(64) LockStripe {
    std::mutex m;
    std::condition_variable cv;
    // Threads waiting on cv; a release notifies only when there are some.
    int parked = 0;
};

constexpr std::size_t kLockStripes = 1024;
constexpr unsigned kStripeBits = 10;
static_assert(std::size_t{1} << kStripeBits == kLockStripes, "stripe count is a power of two");

// The stripes' storage and a state for each (0 unmade, 1 being made, 2
// made) are zero-filled statics with no constructor or destructor: they
// stay valid to the very end of the process, and a stripe is made when a
// lock first needs it.  A short-lived process (a command, a starter) takes
// a few locks, so it touches the pages of a few stripes only, not the whole
// 128 KB table.
alignas(LockStripe) unsigned char stripe_storage[kLockStripes][sizeof(LockStripe)];
std::atomic<unsigned char> stripe_state[kLockStripes];

LockStripe& stripe_at(std::size_t i) {
    std::atomic<unsigned char>& state = stripe_state[i];
    if (state.load(std::memory_order_acquire) != 2) {
        unsigned char unmade = 0;
        if (state.compare_exchange_strong(unmade, 1, std::memory_order_acquire)) {
            new (stripe_storage[i]) LockStripe;
            state.store(2, std::memory_order_release);
        } else {
            // Another thread makes it: a few instructions away.
            while (state.load(std::memory_order_acquire) != 2) std::this_thread::yield();
        }
    }
    return *std::launder(reinterpret_cast<LockStripe*>(stripe_storage[i]));
}

std::size_t stripe_index(const void* lock) {
    // Multiplicative hash of the address: locks allocated next to each
    // other land on stripes far apart.
    const std::uint64_t a = reinterpret_cast<std::uintptr_t>(lock) >> 4;
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> (64 - kStripeBits));
}

// Waits on the stripe, whose mutex lk holds, until ready() answers true.
template <class Ready>
void park(LockStripe& s, std::unique_lock<std::mutex>& lk, Ready ready) {
    if (ready()) return;
    ++s.parked;
    do s.cv.wait(lk);
    while (!ready());
    --s.parked;
}

// Wakes the stripe's waiters (they may wait for other locks of the stripe:
// each checks its own).  Called with the stripe's mutex held, after which
// the caller touches only the stripe.
void wake(LockStripe& s) {
    if (s.parked > 0) s.cv.notify_all();
}

// Read/write lock.  One exclusive holder or any number of shared holders; at
// most one of the shared holders may be promotable (taken with pr_promote),
// so that its promotion never waits on a second promoter.  A waiting writer
// keeps new shared holders out, so a stream of readers cannot starve it; in
// exchange a thread must not take a shared hold it already has while a
// writer may be waiting.
//
// value() is the traditional semaphore count: the initial value while free,
// 0 while held exclusively, minus the number of holders while shared.
//
// The state is guarded by the lock's stripe; the object is 24 bytes (the
// smallest heap chunk).  A lock made with an initial value other than 1
// keeps it in the larger form below.
class SemRW : public SemInternal {
public:
    SemRW() : writers_waiting_(0), writer_(false), upgrader_(false), promoting_(false) {}

    int p() override {
        LockStripe& s = stripe();
        std::unique_lock<std::mutex> lk(s.m);
        ++writers_waiting_;
        park(s, lk, [this] { return !writer_ && readers_ == 0; });
        --writers_waiting_;
        take_write();
        return 0;
    }

    int pr() override {
        LockStripe& s = stripe();
        std::unique_lock<std::mutex> lk(s.m);
        park(s, lk, [this] { return readers_may_enter(); });
        ++readers_;
        return 0;
    }

    int pr_promote() override {
        LockStripe& s = stripe();
        std::unique_lock<std::mutex> lk(s.m);
        park(s, lk, [this] { return readers_may_enter() && !upgrader_; });
        ++readers_;
        upgrader_ = true;
        holder_id_ = std::this_thread::get_id();
        return 0;
    }

    // Turns the caller's shared hold into the exclusive hold once the other
    // shared holders have left.  Answers -1, and leaves the caller's shared
    // hold as it was, when another holder is already promoting (waiting for
    // it would never end) or when the caller holds nothing.
    int promote() override {
        LockStripe& s = stripe();
        std::unique_lock<std::mutex> lk(s.m);
        const std::thread::id me = std::this_thread::get_id();
        if (writer_) return holder_id_ == me ? 0 : -1;
        if (readers_ == 0) return -1;
        if (upgrader_ && holder_id_ != me) return -1;
        upgrader_ = true;
        holder_id_ = me;
        promoting_ = true;
        park(s, lk, [this] { return readers_ == 1; });
        readers_ = 0;
        upgrader_ = false;
        promoting_ = false;
        take_write();
        return 0;
    }

    int demote() override {
        LockStripe& s = stripe();
        std::lock_guard<std::mutex> lk(s.m);
        if (!writer_ || holder_id_ != std::this_thread::get_id()) return -1;
        writer_ = false;
        readers_ = 1;
        wake(s);
        return 0;
    }

    int v() override { return release(std::this_thread::get_id()); }

    int v(Thread* t) override {
        return release(t ? t->native_id() : std::this_thread::get_id());
    }

    const char* state() const override {
        std::lock_guard<std::mutex> lk(stripe().m);
        if (writer_) return "Exclusive";
        if (readers_ > 0) return "Shared";
        return "Unlocked";
    }

    int reader_count() const override {
        std::lock_guard<std::mutex> lk(stripe().m);
        return readers_;
    }

    int waiting_writers() const override {
        std::lock_guard<std::mutex> lk(stripe().m);
        return static_cast<int>(writers_waiting_);
    }

    bool held_exclusively_here() const override {
        std::lock_guard<std::mutex> lk(stripe().m);
        return writer_ && holder_id_ == std::this_thread::get_id();
    }

    int value() const override {
        std::lock_guard<std::mutex> lk(stripe().m);
        if (writer_) return 0;
        if (readers_ > 0) return -readers_;
        return initial();
    }

protected:
    // The value while free.
    virtual int initial() const { return 1; }

private:
    LockStripe& stripe() const { return stripe_at(stripe_index(this)); }

    bool readers_may_enter() const { return !writer_ && writers_waiting_ == 0 && !promoting_; }

    void take_write() {
        writer_ = true;
        holder_id_ = std::this_thread::get_id();
    }

    // Releases the hold the lock has: the exclusive hold (whoever releases
    // it, so a lock may be handed to another thread) or one shared hold.
    int release(std::thread::id who) {
        LockStripe& s = stripe();
        std::lock_guard<std::mutex> lk(s.m);
        if (writer_) {
            writer_ = false;
        } else if (readers_ > 0) {
            --readers_;
            if (readers_ == 0 || (upgrader_ && holder_id_ == who && !promoting_))
                upgrader_ = false;
        } else {
            return -1;
        }
        // From here on a waiter may take the lock and destroy it once the
        // stripe's mutex is free: only the stripe is touched.
        wake(s);
        return 0;
    }

    // The writer while writer_ is set, else the promotable reader while
    // upgrader_ is set: never both, since a writer excludes every reader.
    std::thread::id holder_id_;
    int readers_ = 0;
    // Threads waiting for the exclusive hold: fewer than a process can have
    // threads (2^22 on Linux), so 29 bits are plenty.
    unsigned writers_waiting_ : 29;
    bool writer_ : 1;
    bool upgrader_ : 1;
    bool promoting_ : 1;
};

static_assert(sizeof(SemRW) <= 24, "a record's lock fits the smallest heap chunk");

// A read/write lock whose value while free is not 1.
class SemRWFrom final : public SemRW {
public:
    explicit SemRWFrom(int initial) : initial_(initial) {}

protected:
    int initial() const override { return initial_; }

private:
    const int initial_;
};

// Counting semaphore: v adds one, p waits until the count is positive and
// takes one.  There are no shared holds; the shared and promotion forms
// behave as their plain counterparts.
class SemCount final : public SemInternal {
public:
    explicit SemCount(int initial) : count_(initial < 0 ? 0 : initial) {}

    int p() override {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return count_ > 0; });
        --count_;
        return 0;
    }
    int pr() override { return p(); }
    int pr_promote() override { return p(); }
    int promote() override { return 0; }
    int demote() override { return 0; }

    // The waiter is woken while the lock is held: a waiter may destroy the
    // semaphore as soon as its p returns (a caller that waits until the
    // work it handed over is done), which must not happen while this v
    // still touches it.
    int v() override {
        std::lock_guard<std::mutex> lk(m_);
        ++count_;
        cv_.notify_one();
        return 0;
    }
    int v(Thread*) override { return v(); }

    const char* state() const override {
        std::lock_guard<std::mutex> lk(m_);
        return count_ > 0 ? "Unlocked" : "Locked";
    }
    int reader_count() const override { return 0; }
    int value() const override {
        std::lock_guard<std::mutex> lk(m_);
        return count_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int count_;
};

SemInternal* make_lock(int initial) {
    if (initial == 1) return new SemRW;
    if (initial > 0) return new SemRWFrom(initial);
    return new SemCount(0);
}

}  // namespace

namespace {

std::uintptr_t unbuilt_word(int initial) {
    return (static_cast<std::uintptr_t>(static_cast<std::uint32_t>(initial)) << 1) | 1;
}

int initial_of(std::uintptr_t word) { return static_cast<int>(static_cast<std::uint32_t>(word >> 1)); }

}  // namespace

Semaphore::Semaphore(int initial, int /*kind*/, Build build)
    : word_(build == AT_ONCE ? reinterpret_cast<std::uintptr_t>(make_lock(initial)) : unbuilt_word(initial)) {}

Semaphore::~Semaphore() {
    const std::uintptr_t word = word_.load(std::memory_order_acquire);
    if ((word & UNBUILT) == 0) delete reinterpret_cast<SemInternal*>(word);
}

void Semaphore::discard_lock() {
    const std::uintptr_t word = word_.exchange(0, std::memory_order_acq_rel);
    if ((word & UNBUILT) == 0) delete reinterpret_cast<SemInternal*>(word);
}

SemInternal* Semaphore::build(std::uintptr_t word) const {
    SemInternal* made = make_lock(initial_of(word));
    std::uintptr_t expected = word;
    if (word_.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(made), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return made;
    // Another thread built it first.
    delete made;
    return reinterpret_cast<SemInternal*>(expected);
}

void Semaphore::post_ready() { v(); }

int Semaphore::p() {
    SemInternal* impl = internal();
    return impl ? impl->p() : -1;
}
int Semaphore::pr() {
    SemInternal* impl = internal();
    return impl ? impl->pr() : -1;
}
int Semaphore::v() {
    SemInternal* impl = internal();
    return impl ? impl->v() : -1;
}
int Semaphore::v(Thread* t) {
    SemInternal* impl = internal();
    return impl ? impl->v(t) : -1;
}
int Semaphore::pr_promote() {
    SemInternal* impl = internal();
    return impl ? impl->pr_promote() : -1;
}
int Semaphore::promote() {
    SemInternal* impl = internal();
    return impl ? impl->promote() : -1;
}
int Semaphore::demote() {
    SemInternal* impl = internal();
    return impl ? impl->demote() : -1;
}

std::size_t lock_stripe(const Semaphore& lock) { return stripe_index(lock.internal()); }

int lock_stripe_parked(std::size_t stripe) {
    LockStripe& s = stripe_at(stripe % kLockStripes);
    std::lock_guard<std::mutex> lk(s.m);
    return s.parked;
}
