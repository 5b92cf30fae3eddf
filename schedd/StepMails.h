// The mails a step's notification keyword asks for: when it starts (start,
// always), when it ends (complete, always; error when it ended in error),
// to notify_user or else to the job's owner at the submitting host, sent
// through the configured mail program (MAIL).
//
// The daemon never waits for a mail: a mail is queued, and one thread of
// its own hands each to a LocalMailer, which kills a mail program that has
// not ended within kMailTimeoutMs.  Should the mails pile up (a mail
// program that hangs each time) the queue keeps at most kMostQueued and
// the later ones are dropped with a line in the log; at shutdown what is
// queued is sent for at most kStopMs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "acct/History.h"

class Step;

class StepMails {
public:
    static constexpr int kMailTimeoutMs = 10000;
    static constexpr std::size_t kMostQueued = 1000;
    // At shutdown the queued mails are sent for at most this long.
    static constexpr int kStopMs = 20000;

    enum Event { STARTED, ENDED };

    struct Mail {
        std::string recipients, host, subject, body;
    };

    StepMails() = default;
    ~StepMails();
    StepMails(const StepMails&) = delete;
    StepMails& operator=(const StepMails&) = delete;

    // Whether a step with this notification setting is mailed for event;
    // an end in error is one that is not a completion with exit status 0.
    static bool wanted(int notification, Event event, bool error);
    // Whether the ended step's history tells of an error.
    static bool ended_in_error(const qwacct::StepHistory& h);

    // The mail of the event for the step (of a job owned by owner,
    // submitted at host, queued at submitted); for ENDED, h is its
    // history.
    static Mail compose(const Step& step, Event event, const std::string& step_id, const std::string& owner,
                        const std::string& host, int32_t submitted, const qwacct::StepHistory* h);

    // Queues a mail; never waits for it.
    void post(Mail mail);
    // Sends what is queued and ends the thread (the daemon's shutdown).
    void stop();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Mail> queue_;
    std::thread thread_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stop_by_;
};
