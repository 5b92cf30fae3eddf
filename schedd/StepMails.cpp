#include "StepMails.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <utility>

#include "daemon/LocalMailer.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"

namespace {

std::string ctime_text(int32_t t) {
    const time_t when = t;
    char buf[64];
    return t > 0 && ::ctime_r(&when, buf) ? std::string(buf) : std::string("-\n");
}

std::string line_of(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line_of(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

std::string real_time(int32_t seconds) {
    if (seconds < 0) seconds = 0;
    char line[96];
    std::snprintf(line, sizeof line, "%25s %3d %02d:%02d:%02d\n", "Real Time:", seconds / 86400,
                  (seconds % 86400) / 3600, (seconds % 86400 % 3600) / 60, seconds % 60);
    return line;
}

// The step's program: its master task's, else the first task of its first
// node; none for an interactive step.
const Task* program_task(const Step& step) {
    const Task* first = nullptr;
    UiLink<Node>* nc = nullptr;
    while (Node* n = const_cast<Step&>(step).nodes.list().next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list().next(tc)) {
            if (t->taskType == Task::TASK_MASTER) return t;
            if (!first) first = t;
        }
    }
    return first;
}

}  // namespace

StepMails::~StepMails() { stop(); }

bool StepMails::wanted(int notification, Event event, bool error) {
    switch (notification) {
    case StepVars::NOTIFY_ALWAYS: return true;
    case StepVars::NOTIFY_START: return event == STARTED;
    case StepVars::NOTIFY_COMPLETE: return event == ENDED;
    case StepVars::NOTIFY_ERROR: return event == ENDED && error;
    default: return false;
    }
}

bool StepMails::ended_in_error(const qwacct::StepHistory& h) {
    return h.how != qwacct::EndHow::COMPLETED || h.wait_status != 0;
}

StepMails::Mail StepMails::compose(const Step& step, Event event, const std::string& step_id,
                                   const std::string& owner, const std::string& host, int32_t submitted,
                                   const qwacct::StepHistory* h) {
    Mail m;
    const StepVars* v = const_cast<Step&>(step).stepVars();
    const std::string notify = v ? v->notifyUser.chars() : "";
    if (notify.empty()) {
        m.recipients = owner;
        m.host = host;
    } else {
        m.recipients = notify;
    }
    const Job* job = const_cast<Step&>(step).job();
    m.subject = job && !job->jobName.empty() ? job->jobName.chars() : step_id;
    std::string& b = m.body;
    const Task* t = job && job->jobType == 1 ? nullptr : program_task(step);
    if (t) {
        b += line_of("\nQueuewright Job Step: %s\n", step_id.c_str());
        b += line_of("\tExecutable: %s\n", t->executable.chars() ? t->executable.chars() : "");
        b += line_of("\tExecutable arguments: %s\n", t->execArgs.chars() ? t->execArgs.chars() : "");
    } else {
        b += line_of("\nInteractive Queuewright Job Step: %s\n", step_id.c_str());
    }
    const int32_t dispatches = h ? h->dispatches : 0;
    if (event == STARTED) {
        b += line_of("The job step has started.\n");
        b += line_of("Submitted at: %s", ctime_text(submitted).c_str());
        b += line_of("Started at: %s", ctime_text(static_cast<int32_t>(::time(nullptr))).c_str());
        return m;
    }
    b += line_of("This job step was dispatched to run %d time(s).\n", dispatches);
    b += line_of("Submitted at: %s", ctime_text(submitted).c_str());
    if (h && h->start != 0) b += line_of("Started at: %s", ctime_text(h->start).c_str());
    if (h) {
        std::string how = qwacct::end_how_name(h->how);
        if (h->how == qwacct::EndHow::REMOVED && !h->removed_by.empty()) how += " by " + h->removed_by;
        b += line_of("The job step ended: %s, state %s, exit status %s.\n", how.c_str(), h->state.c_str(),
                     h->status_text().c_str());
        if (!h->reason.empty()) b += line_of("Reason: %s\n", h->reason.c_str());
        if (h->end != 0) {
            if (h->how == qwacct::EndHow::COMPLETED)
                b += line_of("Completed at: %s", ctime_text(h->end).c_str());
            else
                b += line_of("Exited at: %s", ctime_text(h->end).c_str());
            b += real_time(h->end - submitted);
        }
    }
    return m;
}

void StepMails::post(Mail mail) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (stopping_) return;
    if (queue_.size() >= kMostQueued) {
        dprintfx(D_ALWAYS, "Too many mails wait for the mail program; the mail \"%s\" to %s is dropped.\n",
                 mail.subject.c_str(), mail.recipients.c_str());
        return;
    }
    queue_.push_back(std::move(mail));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    ready_.notify_one();
}

void StepMails::stop() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!stopping_) stop_by_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopMs);
        stopping_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StepMails::loop() {
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        ready_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        // At shutdown what is queued is still sent, for a while: the
        // daemon's stop is not held up by a mail program that hangs.
        if (stopping_ && std::chrono::steady_clock::now() >= stop_by_) {
            dprintfx(D_ALWAYS, "The scheduling daemon stops; %zu mail(s) not sent.\n", queue_.size());
            queue_.clear();
            return;
        }
        Mail m = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        LocalMailer mail(std::string(), kMailTimeoutMs);
        mail.initialize(string(m.recipients.c_str()), string(m.host.c_str()), string(m.subject.c_str()));
        mail.append_line("%s", m.body.c_str());
        if (mail.send() == 0)
            dprintfx(D_FULLDEBUG, "The mail \"%s\" went to %s.\n", m.subject.c_str(), m.recipients.c_str());
        lk.lock();
    }
}
