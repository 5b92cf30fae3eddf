/*
 * Keeps a due time for each queued record, computed as the current time plus a delay; at time 1000
 * with a delay of 30, a record is stamped 1030.
 */
#include "Queues.h"

#include <ctime>

#include "record/Context.h"

CmTimedQueue::CmTimedQueue(Compare compare) : TimeDelayQueue(compare), delay_lock_(1, 0), delay_(0) {}

CmTimedQueue::~CmTimedQueue() {
    update_interval(0);
    wait_till_inactive();
}

void CmTimedQueue::set_delay(int seconds) {
    delay_lock_.p();
    delay_ = seconds;
    delay_lock_.v();
}

int CmTimedQueue::delay() {
    delay_lock_.p();
    const int d = delay_;
    delay_lock_.v();
    return d;
}

int CmTimedQueue::due_time() { return static_cast<int>(std::time(nullptr)) + delay(); }

void CmTimedQueue::set_timestamp(Context* record) {
    // Computed before stamps_mutex_ is taken, so the delay's lock is never held inside it.
    const int due = due_time();
    std::lock_guard<std::mutex> hold(stamps_mutex_);
    stamps_[record] = due;
}

int CmTimedQueue::get_timestamp(Context* record) {
    std::lock_guard<std::mutex> hold(stamps_mutex_);
    auto it = stamps_.find(record);
    // 0 means the record has no stamp.
    return it == stamps_.end() ? 0 : it->second;
}

int CmTimedQueue::process(Context* record) {
    std::lock_guard<std::mutex> hold(stamps_mutex_);
    stamps_.erase(record);
    return 1;
}
