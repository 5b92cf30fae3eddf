#include "core/NegotiatorThread.h"
#include "model/CmClock.h"

#include <sys/time.h>

#include "core/CentralManager.h"
#include "sched/Scheduler.h"
#include "config/Keywords.h"
#include "log/Debug.h"
#include "thread/LockTrace.h"
#include "thread/Timer.h"

int64_t negotiator_now() { return static_cast<int64_t>(cmclock::time_of_day().tv_sec); }

namespace {

// After every wait: only posts made after this wake the next wait.
void reset_event(Event& ev) {
    ev.semaphore().p();
    if (!ev.posted()) ev.do_post(0);
    ev.clear();
    ev.semaphore().v();
}

// Arms the timer for `seconds` and waits.  Answers -1 when the timer could
// not be armed (no wait), 0 when it ran out, 1 when a requester posted.
int timed_dispatch_wait(Timer& timer, Event& ev, int64_t seconds) {
    const int32_t shown = seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds);
    dprintfx(D_NEGOTIATE, "Enabling dispatching timer for %d seconds.\n", shown);
    const int rc = timer.enable(seconds * 1000, ev);
    if (rc == 0 || rc == -1) return -1;
    const int code = ev.wait();
    timer.cancel();
    reset_event(ev);
    dprintfx(D_NEGOTIATE, "Dispatching event wait %s.\n", code != 0 ? "was interrupted" : "timed out");
    return code != 0 ? 1 : 0;
}

}  // namespace

void cm::stopNegotiations() {
    negotiator_quit = true;
    post_dispatch_event();
}

namespace {
const char* const kCycle = "void cm::startNegotiations()";
}

void cm::startNegotiations() {
    Timer timer;
    int64_t last_orphan_check = 0;
    auto quit = [this] { return negotiator_quit.load() || stopping(); };
    while (!quit()) {
        // A negative maximum delay is taken as 0: cycles run on posts only,
        // never back to back.
        if (Max_CM_cycle_delay <= 0) {
            dispatch_event.wait();
            reset_event(dispatch_event);
            if (quit()) return;
        }
        dprintfx(D_NEGOTIATE, "Dispatching.\n");
        const int64_t start = negotiator_now();
        if (start - last_orphan_check >= static_cast<int64_t>(Max_CM_cycle_delay)) {
            last_orphan_check = start;
            check_orphan();
        }
        // The cycle reads the configuration: it holds the configuration
        // lock shared, as the framework's threads do, so that a re-read
        // waits for it.
        configReadLock(kCycle);
        processPendingWork();
        if (scheduler) scheduler->do_dispatching();
        configUnlock(kCycle);
        if (Max_CM_cycle_delay <= 0) continue;

        const int64_t end = negotiator_now();
        const int64_t rest = static_cast<int64_t>(Max_CM_cycle_delay) - (end - start);
        if (rest > static_cast<int64_t>(Min_CM_cycle_delay)) {
            const int woke = timed_dispatch_wait(timer, dispatch_event, rest);
            if (woke != 1) continue;
        }
        // Early phase: apply what is posted, start the next cycle no sooner
        // than the minimum delay after the end of this one.
        for (;;) {
            if (quit()) return;
            configReadLock(kCycle);
            processPendingWork();
            configUnlock(kCycle);
            if (immediate_steps_list.size() > 0) break;
            if (fastpath_arrived.exchange(false)) break;
            const int64_t left = static_cast<int64_t>(Min_CM_cycle_delay) - (negotiator_now() - end);
            if (timed_dispatch_wait(timer, dispatch_event, left) != 1) break;
        }
    }
}
