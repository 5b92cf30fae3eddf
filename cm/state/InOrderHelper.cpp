/*
 * Runs the first pieces of work on the caller, then queues the rest for one thread that takes them
 * in batches. The mutex guards the queue and the two flags the wake-up depends on, while the work
 * itself runs outside it.
 */
#include "state/InOrderHelper.h"

#include <system_error>
#include <utility>

void InOrderHelper::run(std::function<void()> work) {
    // With inline_first_ at 64, the 65th piece is the first to start the helper.
    if (taken_++ < inline_first_ || !start_helper()) {
        work();
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        queue_.push_back(std::move(work));
        wake = helper_waiting_ && queue_.size() == kWakeBatch;
    }
    if (wake) wake_.notify_one();
}

bool InOrderHelper::start_helper() {
    if (helper_.joinable()) return true;
    if (no_thread_) return false;
    // Set before the thread exists, so serve reads it without the lock.
    caller_ = CallerEncoding::of_calling_thread();
    try {
        const SignalShield shield;
        helper_ = std::thread(&InOrderHelper::serve, this);
    } catch (const std::system_error&) {
        no_thread_ = true;
        return false;
    }
    helped_ = true;
    return true;
}

void InOrderHelper::serve() {
    const CallerEncodingScope scope(caller_);
    std::vector<std::function<void()>> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(mutex_);
            // Less than a batch waits for more, unless the caller is done.
            helper_waiting_ = true;
            wake_.wait(lk, [this] { return queue_.size() >= kWakeBatch || closing_; });
            helper_waiting_ = false;
            // Empty here means closing; leftover work is run first and the next pass ends the
            // thread.
            if (queue_.empty()) return;
            batch.swap(queue_);
        }
        for (auto& work : batch) work();
        batch.clear();
    }
}

void InOrderHelper::finish() {
    if (!helper_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    helper_.join();
    // Cleared so that a later run can start a new helper.
    closing_ = false;
}
