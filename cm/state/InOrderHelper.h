// Work handed on to one helper thread beside the caller, done there in the
// order it was handed on.  The intake reads a long job list on one thread;
// what each job needs once it is read (its steps' variables compared with
// those of the jobs before it) is done beside the reading instead of after
// it.  The helper encodes records for the caller's transaction and peer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "record/CallerEncoding.h"

class InOrderHelper {
public:
    // The first inline_first pieces of work are done on the calling thread
    // at once: a short list costs no thread.
    explicit InOrderHelper(std::size_t inline_first) : inline_first_(inline_first) {}
    ~InOrderHelper() { finish(); }
    InOrderHelper(const InOrderHelper&) = delete;
    InOrderHelper& operator=(const InOrderHelper&) = delete;

    // Does the work, at once or on the helper after the work handed on
    // before it.  Where no helper thread can be started, at once.  A helper
    // that ran out of work is woken again once kWakeBatch pieces wait (or
    // at finish): waking it for each piece cost a switch of threads a
    // piece, each of which could take the caller's processor from it.
    void run(std::function<void()> work);
    // Answers once every piece of work handed on is done; the helper has
    // ended then.
    void finish();
    // Whether a helper thread took work (for the tests).
    bool helped() const { return helped_; }

    static constexpr std::size_t kWakeBatch = 128;

private:
    bool start_helper();
    void serve();

    const std::size_t inline_first_;
    std::size_t taken_ = 0;
    bool helped_ = false;
    bool no_thread_ = false;
    CallerEncoding caller_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> queue_;
    bool closing_ = false;
    bool helper_waiting_ = false;
    std::thread helper_;
};
