/*
 * Gives the state a place to send its orders whether or not a daemon has installed one. The base
 * methods do nothing and answer 0 or false, meaning nothing was queued, and the mail calls leave a
 * log line. One atomic pointer holds the installed object, and null stands for the silent base.
 */
#include "state/Outbound.h"

#include <atomic>

#include "log/Debug.h"

namespace {

// Built at first use, so it is ready even for a caller that runs during static initialisation.
cmOutbound& silent() {
    static cmOutbound none;
    return none;
}

std::atomic<cmOutbound*> g_installed{nullptr};

}  // namespace

cmOutbound::~cmOutbound() = default;

void cmOutbound::start(cmStep*) {}
int cmOutbound::not_run(cmStep*, Machine*) { return 0; }
int cmOutbound::priority(cmStep*) { return 0; }
int cmOutbound::flags(cmStep*) { return 0; }
int cmOutbound::machines_down(cmStep*, const Vector<string>&) { return 0; }
int cmOutbound::terminate(cmStep*, const string&, int) { return 0; }
int cmOutbound::preempt(cmMachine*, cmStep*) { return 0; }
int cmOutbound::resume(cmMachine*, cmStep*) { return 0; }
int cmOutbound::step_limit(cmStep*, int32_t) { return 0; }
bool cmOutbound::sends_step_limits() const { return false; }
void cmOutbound::reservation_data(cmReservation*) {}
void cmOutbound::reservation_remove(Reservation*) {}
void cmOutbound::job_bind(cmStep*) {}
void cmOutbound::resync(cmMachine*, int, bool) {}
int cmOutbound::verify_jobs(cmMachine*) { return 0; }
int cmOutbound::remove_duplicate_remote_job(Machine*, const string&) { return 0; }
// The silent outbound (no daemon installed one: engine tests) has no mail
// program; it says so in the log rather than dropping the mail unseen.
void cmOutbound::mail_admin(const string& subject, const string&) {
    dprintfx(D_FULLDEBUG, "No mail road is installed: the administrators' mail \"%s\" is not sent.\n", subject.chars());
}
void cmOutbound::mail(const string& recipients, const string& subject, const string&) {
    dprintfx(D_FULLDEBUG, "No mail road is installed: the mail \"%s\" to %s is not sent.\n", subject.chars(),
             recipients.chars());
}

cmOutbound& outbound() {
    cmOutbound* o = g_installed.load();
    return o ? *o : silent();
}

cmOutbound* installed_outbound() { return g_installed.load(); }

cmOutbound* set_outbound(cmOutbound* o) {
    // The silent object is stored as null, so handing back an earlier answer of set_outbound
    // restores the uninstalled state and installed_outbound() again answers null.
    cmOutbound* before = g_installed.exchange(o == &silent() ? nullptr : o);
    return before ? before : &silent();
}
