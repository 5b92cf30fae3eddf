#include "thread/Semaphore.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread/Thread.h"

SynchronizationEvent::~SynchronizationEvent() = default;

SemInternal::~SemInternal() = default;

namespace {

// Read/write lock.  One exclusive holder or any number of shared holders; at
// most one of the shared holders may be promotable (taken with pr_promote),
// so that its promotion never waits on a second promoter.  A waiting writer
// keeps new shared holders out, so a stream of readers cannot starve it; in
// exchange a thread must not take a shared hold it already has while a
// writer may be waiting.
//
// value() is the traditional semaphore count: the initial value while free,
// 0 while held exclusively, minus the number of holders while shared.
class SemRW final : public SemInternal {
public:
    explicit SemRW(int initial) : initial_(initial) {}

    int p() override {
        std::unique_lock<std::mutex> lk(m_);
        ++writers_waiting_;
        cv_.wait(lk, [this] { return !writer_ && readers_ == 0; });
        --writers_waiting_;
        take_write(lk);
        return 0;
    }

    int pr() override {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return readers_may_enter(); });
        ++readers_;
        return 0;
    }

    int pr_promote() override {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return readers_may_enter() && !upgrader_; });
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
        std::unique_lock<std::mutex> lk(m_);
        const std::thread::id me = std::this_thread::get_id();
        if (writer_) return holder_id_ == me ? 0 : -1;
        if (readers_ == 0) return -1;
        if (upgrader_ && holder_id_ != me) return -1;
        upgrader_ = true;
        holder_id_ = me;
        promoting_ = true;
        cv_.wait(lk, [this] { return readers_ == 1; });
        readers_ = 0;
        upgrader_ = false;
        promoting_ = false;
        take_write(lk);
        return 0;
    }

    int demote() override {
        std::lock_guard<std::mutex> lk(m_);
        if (!writer_ || holder_id_ != std::this_thread::get_id()) return -1;
        writer_ = false;
        readers_ = 1;
        cv_.notify_all();
        return 0;
    }

    int v() override { return release(std::this_thread::get_id()); }

    int v(Thread* t) override {
        return release(t ? t->native_id() : std::this_thread::get_id());
    }

    const char* state() const override {
        std::lock_guard<std::mutex> lk(m_);
        if (writer_) return "Exclusive";
        if (readers_ > 0) return "Shared";
        return "Unlocked";
    }

    int reader_count() const override {
        std::lock_guard<std::mutex> lk(m_);
        return readers_;
    }

    int waiting_writers() const override {
        std::lock_guard<std::mutex> lk(m_);
        return writers_waiting_;
    }

    int value() const override {
        std::lock_guard<std::mutex> lk(m_);
        if (writer_) return 0;
        if (readers_ > 0) return -readers_;
        return initial_;
    }

private:
    bool readers_may_enter() const { return !writer_ && writers_waiting_ == 0 && !promoting_; }

    void take_write(std::unique_lock<std::mutex>&) {
        writer_ = true;
        holder_id_ = std::this_thread::get_id();
    }

    // Releases the hold the lock has: the exclusive hold (whoever releases
    // it, so a lock may be handed to another thread) or one shared hold.
    int release(std::thread::id who) {
        std::lock_guard<std::mutex> lk(m_);
        if (writer_) {
            writer_ = false;
        } else if (readers_ > 0) {
            --readers_;
            if (readers_ == 0 || (upgrader_ && holder_id_ == who && !promoting_))
                upgrader_ = false;
        } else {
            return -1;
        }
        cv_.notify_all();
        return 0;
    }

    // Widest first, so that the lock (one per record that takes its own)
    // carries no padding.
    mutable std::mutex m_;
    std::condition_variable cv_;
    // The writer while writer_ is set, else the promotable reader while
    // upgrader_ is set: never both, since a writer excludes every reader.
    std::thread::id holder_id_;
    const int initial_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writer_ = false;
    bool upgrader_ = false;
    bool promoting_ = false;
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
    return initial > 0 ? static_cast<SemInternal*>(new SemRW(initial)) : static_cast<SemInternal*>(new SemCount(0));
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
