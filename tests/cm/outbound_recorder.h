// An outbound side for tests: installed for its lifetime (the one it
// replaced comes back after).  Each output the test set a function for
// calls that function; every other output goes on to the side it replaced,
// so a test takes over only what it looks at.
#pragma once

#include <functional>

#include "state/Outbound.h"

// Stands in for the current outbound side by handing itself to set_outbound and keeping what that
// returns in saved_. A call with a matching on_ function is answered by that function alone, and
// saved_ does not see it; the rest pass through with their arguments and results unchanged. The
// functions can be set, replaced or cleared between calls, since each call tests its own again.
class OutboundRecorder : public cmOutbound {
public:
    // saved_ is declared last, so the on_ functions are already constructed, and empty, when
    // set_outbound receives this object.
    OutboundRecorder() : saved_(set_outbound(this)) {}
    // Nested recorders must end in reverse order: if the outer one went first, the inner one would
    // later put back a pointer to a destroyed object.
    ~OutboundRecorder() override { set_outbound(saved_); }
    OutboundRecorder(const OutboundRecorder&) = delete;
    OutboundRecorder& operator=(const OutboundRecorder&) = delete;

    // Whatever a function captures by reference must live as long as calls can reach it.
    std::function<int(cmStep*, Machine*)> on_not_run;
    std::function<int(cmMachine*, cmStep*)> on_preempt;
    std::function<int(cmMachine*, cmStep*)> on_resume;
    std::function<int(cmStep*, const string&, int)> on_terminate;
    std::function<void(cmReservation*)> on_reservation_data;
    std::function<void(Reservation*)> on_reservation_remove;
    std::function<int(cmStep*, int32_t)> on_step_limit;
    std::function<void(const string&, const string&)> on_mail_admin;
    std::function<void(const string&, const string&, const string&)> on_mail;
    std::function<void(cmMachine*, int, bool)> on_resync;

    void start(cmStep* step) override { saved_->start(step); }
    int not_run(cmStep* step, Machine* schedd) override {
        return on_not_run ? on_not_run(step, schedd) : saved_->not_run(step, schedd);
    }
    int priority(cmStep* step) override { return saved_->priority(step); }
    int flags(cmStep* step) override { return saved_->flags(step); }
    int machines_down(cmStep* step, const Vector<string>& machines) override {
        return saved_->machines_down(step, machines);
    }
    // With an on_terminate that returns -1, the caller gets -1 and no terminate order reaches
    // saved_.
    int terminate(cmStep* step, const string& requester, int mode) override {
        return on_terminate ? on_terminate(step, requester, mode) : saved_->terminate(step, requester, mode);
    }
    int preempt(cmMachine* schedd, cmStep* step) override {
        return on_preempt ? on_preempt(schedd, step) : saved_->preempt(schedd, step);
    }
    int resume(cmMachine* schedd, cmStep* step) override {
        return on_resume ? on_resume(schedd, step) : saved_->resume(schedd, step);
    }
    int step_limit(cmStep* step, int32_t limit_type) override {
        return on_step_limit ? on_step_limit(step, limit_type) : saved_->step_limit(step, limit_type);
    }
    // Setting on_step_limit does not change this answer, which still comes from saved_.
    bool sends_step_limits() const override { return saved_->sends_step_limits(); }
    void reservation_data(cmReservation* r) override {
        if (on_reservation_data)
            on_reservation_data(r);
        else
            saved_->reservation_data(r);
    }
    void reservation_remove(Reservation* r) override {
        if (on_reservation_remove)
            on_reservation_remove(r);
        else
            saved_->reservation_remove(r);
    }
    void resync(cmMachine* schedd, int version, bool active) override {
        if (on_resync)
            on_resync(schedd, version, active);
        else
            saved_->resync(schedd, version, active);
    }
    int verify_jobs(cmMachine* machine) override { return saved_->verify_jobs(machine); }
    void mail_admin(const string& subject, const string& body) override {
        if (on_mail_admin)
            on_mail_admin(subject, body);
        else
            saved_->mail_admin(subject, body);
    }
    void mail(const string& recipients, const string& subject, const string& body) override {
        if (on_mail)
            on_mail(recipients, subject, body);
        else
            saved_->mail(recipients, subject, body);
    }

private:
    // Not owned, and used without a null check, so it must outlive the recorder.
    cmOutbound* saved_;
};
