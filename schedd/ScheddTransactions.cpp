#include "ScheddTransactions.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "RouteAhead.h"
#include "Schedd.h"
#include "StepRoad.h"
#include "cmd/Control.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/FairShare.h"
#include "model/Machine.h"
#include "model/RequestParms.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "record/Element.h"
#include "security/PeerCred.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "submit/JobCommandFile.h"
#include "submit/Submit.h"
#include "trans/Commands.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"

// ---- outcomes ----

void CmOutcome::finish(int a, const std::string& why) {
    std::lock_guard<std::mutex> lk(m);
    if (done) return;
    answer = a;
    reason = why;
    done = true;
    cv.notify_all();
}

void CmOutcome::leave_out(std::vector<int32_t> numbers) {
    std::lock_guard<std::mutex> lk(m);
    if (!done) left = std::move(numbers);
}

CmOutcome CmOutcome::wait() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [this] { return done; });
    return CmOutcome(*this);
}

namespace {

const NetConnection* connection_of(const InboundTransAction& t) {
    return static_cast<const NetConnection*>(t.context());
}

// A peer that proved the cluster key and is a central manager of the
// configuration (or this host).
bool from_central_manager(const InboundTransAction& t, const char* what) {
    const NetConnection* c = connection_of(t);
    bool ok = false;
    if (c && c->validated && c->kind() == Socket::STREAM_INET && !c->peer_host.empty()) {
        if (stricmp(c->peer_host.chars(), Schedd::theSchedd->host().c_str()) == 0) ok = true;
        if (QwCluster* cl = QwConfig::this_cluster)
            for (int i = 0; !ok && i < cl->central_manager_list.size(); ++i)
                if (stricmp(cl->central_manager_list[i].chars(), c->peer_host.chars()) == 0) ok = true;
    }
    if (!ok)
        dprintfx(D_ALWAYS, "%s refused: %s is not a central manager of this cluster.\n", what,
                 c ? c->peer_text.chars() : "an unknown peer");
    return ok;
}

class ScheddInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;

protected:
    // An order that carries nothing the daemon reads: refused (status 0)
    // unless a central manager sent it, else read to its end.
    bool take_order(const char* what);
};

// Lists of at least this many jobs are built ahead of the stream, on at
// most four threads and never on more than half the machine's cores.
constexpr std::size_t kJobsRoutedAheadFrom = 128;
RouteAheadShape jobs_ahead_shape() {
    RouteAheadShape shape;
    shape.threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency() / 2));
    return shape;
}

// The jobs of numbers as the journal holds them, then the integer element 0
// that ends a job list, and the end of the record; sent counts the jobs.
// With most_bytes, a job that would take the list past that many bytes is
// left out with the jobs after it (in left), unless it is the first.  A
// job's encoding is counted only where the count can leave a job out: the
// first job goes whatever its size, so a list of one job (every list of a
// steady trickle of submissions) is encoded once, to be sent.
int route_jobs(QwStream& s, const std::vector<int32_t>& numbers, int& sent, std::size_t most_bytes = 0,
               std::vector<int32_t>* left = nullptr) {
    s.encode();
    int ok = 1;
    sent = 0;
    // A long list without a bound (the whole queue) is rebuilt from the
    // journal on a few threads ahead of the stream.
    if (most_bytes == 0 && numbers.size() >= kJobsRoutedAheadFrom) {
        const int routed = route_ahead(
            s, numbers.size(),
            [&numbers](std::size_t i, QwStream& onto) {
                Job* job = Schedd::theSchedd->build_job(numbers[i]);
                if (!job) return 0;
                const int done = job->route(onto);
                job->rel_ref("route_jobs");
                return done ? 1 : -1;
            },
            sent, jobs_ahead_shape());
        IntegerElement end(0);
        return routed && end.route(s) && s.endofrecord(1);
    }
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        Job* job = Schedd::theSchedd->build_job(numbers[i]);
        if (!job) continue;
        // Counted when this job may be left out (one went before it) or a
        // later one may be, after the bytes so far.
        if (most_bytes > 0 && (sent > 0 || i + 1 < numbers.size())) {
            const std::size_t size = job_wire_bytes(*job);
            if (sent > 0 && bytes + size > most_bytes) {
                job->rel_ref("route_jobs");
                if (left) left->assign(numbers.begin() + static_cast<std::ptrdiff_t>(i), numbers.end());
                break;
            }
            bytes += size;
        }
        ok = job->route(s);
        job->rel_ref("route_jobs");
        if (!ok) return 0;
        ++sent;
    }
    IntegerElement end(0);
    return end.route(s) && s.endofrecord(1);
}

int answer(QwStream& s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(1);
}

bool ScheddInbound::take_order(const char* what) {
    if (!from_central_manager(*this, what)) {
        status_ = 0;
        return false;
    }
    stream_->decode();
    stream_->skiprecord();
    return true;
}

// ---- submissions ----

class SubmitJobInbound : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;

private:
    void refuse(const std::string& why, bool end_connection);
};

void SubmitJobInbound::refuse(const std::string& why, bool end_connection) {
    const NetConnection* c = connection_of(*this);
    dprintfx(D_ALWAYS, "Submission from %s refused: %s\n", c ? c->peer_text.chars() : "an unknown peer",
             why.c_str());
    QwStream& s = *stream_;
    s.encode();
    int zero = 0;
    string reason(why.c_str());
    const int sent = s.route(zero) && s.route(reason) && s.endofrecord(1);
    // A request that could not be read leaves the stream out of step: the
    // connection ends.
    status_ = sent && !end_connection ? 1 : 0;
}

void SubmitJobInbound::do_command() {
    QwStream& s = *stream_;
    const NetConnection* c = connection_of(*this);
    int version = -1, has_cred = -1;
    string name, dir;
    char* data = nullptr;
    unsigned int size = 0;
    char* cred_bytes = nullptr;
    unsigned int cred_size = 0;
    s.decode();
    int ok = s.route(version);
    if (ok && version != SUBMIT_PROTOCOL_VERSION) {
        s.skiprecord();
        refuse("submission protocol version " + std::to_string(version) + " is not spoken here", true);
        return;
    }
    ok = ok && s.route(name) && s.route(dir) &&
         xdr_bytes(s.xdrs(), &data, &size, static_cast<unsigned int>(kJobCommandFileMaxBytes)) &&
         s.route(has_cred) && (has_cred == 0 || has_cred == 1);
    if (ok && has_cred == 1) ok = xdr_bytes(s.xdrs(), &cred_bytes, &cred_size, CREDENTIAL_MAX_BYTES);
    ok = ok && s.skiprecord();
    const std::string text = data ? std::string(data, size) : std::string();
    std::free(data);
    UserCredential cred;
    string why;
    const int cred_ok =
        ok && has_cred == 1 &&
        decode_credential(reinterpret_cast<unsigned char*>(cred_bytes), static_cast<int>(cred_size), cred, why);
    std::free(cred_bytes);
    if (!ok) {
        refuse("the submission record could not be read (cut short or malformed)", true);
        return;
    }

    // Who submits: the kernel's word on the Unix socket, a verified
    // credential over TCP.  The job command file has no say.
    uint32_t uid = 0;
    std::string owner;
    if (c && c->has_peer_cred) {
        if (c->peer_cred.user.empty()) {
            refuse("uid " + std::to_string(c->peer_cred.uid) + " has no user name", false);
            return;
        }
        uid = c->peer_cred.uid;
        owner = c->peer_cred.user.chars();
    } else if (c && c->kind() == Socket::STREAM_INET && c->validated) {
        if (has_cred != 1) {
            refuse("a submission over the network needs a signed user credential", false);
            return;
        }
        if (!cred_ok ||
            !verify_credential(Schedd::theSchedd->clusterKey(), cred, static_cast<int64_t>(::time(nullptr)),
                               [](const char* h) { return Schedd::theSchedd->knownPeerHost(h) != 0; }, why)) {
            refuse(std::string("the user credential does not verify: ") + why.chars(), false);
            return;
        }
        uid = cred.uid;
        owner = cred.user.chars();
    } else {
        refuse("the submitting user is not authenticated", true);
        return;
    }

    SubmitReply reply;
    // The submitter waits for the answer alone: the sender to the central
    // manager is woken once it is out.
    Schedd::theSchedd->submit_then_answer(name.chars(), dir.chars(), text, uid, owner, reply);
    if (!reply.ok) {
        refuse(reply.reason, false);
        return;
    }
    s.encode();
    int one = 1, number = reply.number, steps = reply.steps;
    string id(reply.job_id.c_str()), host(reply.host.c_str());
    status_ = s.route(one) && s.route(id) && s.route(host) && s.route(number) && s.route(steps) &&
              s.endofrecord(1);
    Schedd::theSchedd->wake_sender();
    if (!status_)
        dprintfx(D_ALWAYS, "Job %s was taken but its acknowledgement could not be sent.\n", id.chars());
}

// ---- the central manager's orders ----

// Orders that carry a step id first and are acknowledged with 1.
class StepOrderInbound : public ScheddInbound {
public:
    StepOrderInbound(QwStream& s, Machine* m, int code) : ScheddInbound(s, m), code_(code) {}
    void do_command() override;

private:
    int code_;
};

void StepOrderInbound::do_command() {
    QwStream& s = *stream_;
    const std::string what = "Order " + std::to_string(code_);
    if (!from_central_manager(*this, what.c_str())) {
        status_ = 0;
        return;
    }
    s.decode();
    string id, text;
    int value = 0;
    Element* step = nullptr;
    int ok = s.route(id);
    switch (code_) {
    case 3:
        ok = ok && Element::route_decode(s, step);
        ok = ok && step && step->type() == QW_CONTEXT && step->sub_type() == QW_STEP;
        break;
    case 65: ok = ok && s.route(text); break;
    case 5:
    case 4: ok = ok && s.route(value); break;
    case 133: ok = ok && s.route(text) && s.route(value); break;
    case 95: ok = ok && s.route(text); break;
    default: break;
    }
    ok = ok && s.skiprecord();
    if (!ok) {
        if (step) Element::discard(step);
        dprintfx(D_ALWAYS, "%s could not be read.\n", what.c_str());
        status_ = 0;
        return;
    }
    int ack = 1;
    switch (code_) {
    case 3: {
        std::string why;
        ack = Schedd::theSchedd->start_order(id.chars(), dynamic_cast<Step*>(step), why);
        Element::discard(step);
        if (ack != 1)
            dprintfx(D_ALWAYS, "JOB_START: start order for step %s refused: %s.\n", id.chars(), why.c_str());
        break;
    }
    case 65:
        dprintfx(D_ALWAYS, "Step %s will not run: %s\n", id.chars(), text.chars());
        if (!Schedd::theSchedd->not_run(id.chars())) dprintfx(D_ALWAYS, "Not run order for unknown step %s.\n", id.chars());
        break;
    case 5:
    case 4:
        // Kept with the job, so that the job sent again after a restart
        // of the central manager carries them.
        dprintfx(D_FULLDEBUG, code_ == 5 ? "Step %s: priority %d.\n" : "Step %s: flags 0x%x.\n", id.chars(), value);
        {
            const int kept =
                Schedd::theSchedd->keep_step_order(id.chars(), code_ == 5 ? kStepPriorityChange : kStepFlagsChange, value);
            if (kept == 0) dprintfx(D_ALWAYS, "%s for unknown step %s.\n", what.c_str(), id.chars());
            // Not on disk: the central manager sends it again.
            if (kept < 0) ack = 0;
        }
        break;
    case 133:
        // The value is the mode: 0 removes the step, anything else vacates
        // it (it stays queued).
        if (!Schedd::theSchedd->terminate_step(id.chars(), value, text.chars()))
            dprintfx(D_ALWAYS, "Terminate order for unknown step %s.\n", id.chars());
        else
            dprintfx(D_ALWAYS, "Step %s %s by %s.\n", id.chars(), value == 0 ? "removed" : "vacated", text.chars());
        break;
    case 95:
    case 96:
        if (!Schedd::theSchedd->preempt_step(id.chars(), code_ == 95)) {
            dprintfx(D_ALWAYS, "%s order for step %s, which does not run here.\n", code_ == 95 ? "Preempt" : "Resume",
                     id.chars());
            ack = 0;
        }
        break;
    default: break;
    }
    status_ = answer(s, ack);
}

// The central manager's modify order (35): the accepted change of one
// step, journaled before anything else is done with it.  No answer.
class ModifyOrderInbound : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override {
        if (!from_central_manager(*this, "Modify order")) {
            status_ = 0;
            return;
        }
        QwStream& s = *stream_;
        s.decode();
        QwModifyParms* r = new QwModifyParms(0);
        r->get_ref(nullptr);
        Element* e = r;
        const int ok = Element::route_decode(s, e) && s.skiprecord();
        if (!ok || r->steps.size() == 0 || r->kinds.size() == 0) {
            dprintfx(D_ALWAYS, "Modify order could not be read.\n");
            r->rel_ref(nullptr);
            status_ = 0;
            return;
        }
        const std::string id = r->step().chars();
        if (!Schedd::theSchedd->modify_step(id, r->kind(), r->number(), r->text().chars()))
            dprintfx(D_ALWAYS, "Modify order for step %s, which is not queued here.\n", id.c_str());
        r->rel_ref(nullptr);
        status_ = 1;
    }
};

template <int Code>
class CodedStepOrder : public StepOrderInbound {
public:
    CodedStepOrder(QwStream& s, Machine* m) : StepOrderInbound(s, m, Code) {}
};

// Orders whose content this daemon keeps nothing of (the queue enable
// 118): read to their end and acknowledged.
class AcknowledgedOrderInbound : public ScheddInbound {
public:
    AcknowledgedOrderInbound(QwStream& s, Machine* m, const char* what) : ScheddInbound(s, m), what_(what) {}
    void do_command() override {
        if (take_order(what_)) status_ = answer(*stream_, 1);
    }

private:
    const char* what_;
};

// 2: a string element with the step id, an array element of the names of
// its machines that went down.
class MachinesDownInbound : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

void MachinesDownInbound::do_command() {
    if (!from_central_manager(*this, "Machines-down order")) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.decode();
    Element* id = nullptr;
    Element* names = nullptr;
    int ok = Element::route_decode(s, id) && id && id->type() == QW_STRING && Element::route_decode(s, names) &&
             names && names->type() == QW_ARRAY;
    Vector<string> list;
    if (ok) ok = names->to_vector(list);
    ok = ok && s.skiprecord();
    std::string step;
    if (ok) step = static_cast<StringElement*>(id)->value().chars();
    if (id) Element::discard(id);
    if (names) Element::discard(names);
    if (!ok) {
        dprintfx(D_ALWAYS, "Machines-down order could not be read.\n");
        status_ = 0;
        return;
    }
    std::vector<std::string> machines;
    for (int i = 0; i < list.size(); ++i) machines.push_back(list[i].chars());
    if (!Schedd::theSchedd->machines_down(step, machines))
        dprintfx(D_ALWAYS, "Machines-down order for step %s, which does not run here.\n", step.c_str());
    status_ = answer(s, 1);
}

class EnableQueueInbound : public AcknowledgedOrderInbound {
public:
    EnableQueueInbound(QwStream& s, Machine* m) : AcknowledgedOrderInbound(s, m, "Queue enable order") {}
};

class SendAllJobsInbound : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

void SendAllJobsInbound::do_command() {
    if (!take_order("Job list request")) return;
    QwStream& s = *stream_;
    int sent = 0;
    const std::vector<int32_t> numbers = Schedd::theSchedd->queued_numbers();
    const int ok = route_jobs(s, numbers, sent);
    if (ok) Schedd::theSchedd->mark_taken(numbers);
    dprintfx(D_ALWAYS, "%d queued job(s) %s to the central manager.\n", sent, ok ? "resent" : "could not be resent");
    status_ = ok;
}

// 131: the reservation exchange.  The daemon sends every reservation it
// holds and the integer element -1; the central manager answers with the
// reservations the daemon must take over (kept as a 124 is) up to an
// integer element.
class SendAllReservationsInbound : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

void SendAllReservationsInbound::do_command() {
    static const char* const fn = "virtual void SendAllReservationsInbound::do_command()";
    if (!take_order("Reservation exchange")) return;
    QwStream& s = *stream_;
    s.encode();
    int ok = 1, sent = 0;
    std::vector<Reservation*> mine = Schedd::theSchedd->reservations();
    for (Reservation* r : mine) {
        if (ok) {
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s to the central manager.\n",
                     r->reservation_id.chars());
            ok = r->route(s);
            if (ok) ++sent;
        }
        r->rel_ref(fn);
    }
    IntegerElement end(-1);
    ok = ok && end.route(s) && s.endofrecord(1);
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to the central manager.\n");
        status_ = 0;
        return;
    }
    s.decode();
    int received = 0, kept = 0;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            ok = 0;
            break;
        }
        if (e->type() == QW_INTEGER) {
            Element::discard(e);
            break;
        }
        if (e->type() != QW_CONTEXT || e->sub_type() != QW_RESERVATION) {
            dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from the central manager.\n",
                     static_cast<int>(e->type()), type_to_string(e->type()));
            Element::discard(e);
            ok = 0;
            break;
        }
        Reservation* r = static_cast<Reservation*>(static_cast<Context*>(e));
        r->get_ref(fn);
        ++received;
        if (Schedd::theSchedd->keep_reservation(*r)) {
            ++kept;
            dprintfx(D_RESERVATION, "RES_SYNC: Received reservation %s from the central manager.\n",
                     r->reservation_id.chars());
        }
        r->rel_ref(fn);
    }
    ok = ok && s.skiprecord();
    if (!ok) dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from the central manager.\n");
    dprintfx(D_ALWAYS, "Reservation exchange: %d reservation(s) sent, %d received, %d kept.\n", sent, received, kept);
    status_ = ok;
}

// 124: the central manager's whole reservation, kept (journaled first);
// answered 1, or 0 when it could not be read or kept.
class ReservationDataInbound : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override {
        static const char* const fn = "virtual void ReservationDataInbound::do_command()";
        if (!from_central_manager(*this, "Reservation order")) {
            status_ = 0;
            return;
        }
        QwStream& s = *stream_;
        s.decode();
        Element* e = nullptr;
        const int read = Element::route_decode(s, e) && e;
        Reservation* r = read && e->type() == QW_CONTEXT && e->sub_type() == QW_RESERVATION
                             ? static_cast<Reservation*>(static_cast<Context*>(e))
                             : nullptr;
        if (!r || !s.skiprecord()) {
            Element::discard(e);
            dprintfx(D_ALWAYS, "RES: Reservation order could not be read.\n");
            status_ = 0;
            return;
        }
        r->get_ref(fn);
        const int kept = Schedd::theSchedd->keep_reservation(*r);
        if (kept)
            dprintfx(D_ALWAYS, "RES: Reservation %s (state %d, %d machine(s), %d bound step(s)) is journaled.\n",
                     r->reservation_id.chars(), r->state, r->reserved_nodes.size(), r->bound_steps.size());
        r->rel_ref(fn);
        status_ = answer(s, kept ? 1 : 0);
    }
};

// 125: a reservation ended (its id and actual end time); answered 0 once it
// is gone here, -1 when the removal could not be journaled.
class ReservationRemoveInbound : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override {
        if (!from_central_manager(*this, "Reservation remove order")) {
            status_ = 0;
            return;
        }
        QwStream& s = *stream_;
        s.decode();
        string id;
        int end = 0;
        if (!(s.route(id) && s.route(end) && s.skiprecord()) || id.empty()) {
            dprintfx(D_ALWAYS, "RES: Reservation remove order could not be read.\n");
            status_ = 0;
            return;
        }
        const int rc = Schedd::theSchedd->remove_reservation(id.chars(), end);
        if (rc == 0) dprintfx(D_ALWAYS, "RES: Reservation %s is removed (ended at %d).\n", id.chars(), end);
        status_ = answer(s, rc);
    }
};

// 126: a step's reservation binding (empty: unbound); answered 1 once it
// is journaled, 0 for a step not queued here, -1 when the journal could not
// take it.
class JobBindInbound : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override {
        if (!from_central_manager(*this, "Bind order")) {
            status_ = 0;
            return;
        }
        QwStream& s = *stream_;
        s.decode();
        string step, reservation;
        if (!(s.route(step) && s.route(reservation) && s.skiprecord())) {
            dprintfx(D_ALWAYS, "RES: Bind order could not be read.\n");
            status_ = 0;
            return;
        }
        const int rc = Schedd::theSchedd->bind_step(step.chars(), reservation.chars());
        if (rc == 1 && reservation.empty())
            dprintfx(D_ALWAYS, "RES: Step %s is unbound; journaled.\n", step.chars());
        else if (rc == 1)
            dprintfx(D_ALWAYS, "RES: Step %s is bound to reservation %s; journaled.\n", step.chars(),
                     reservation.chars());
        else if (rc == 0)
            dprintfx(D_ALWAYS, "RES: Bind order for step %s, which is not queued here.\n", step.chars());
        status_ = answer(s, rc);
    }
};

// The control request of qwctl or the master: drain and resume.
class ScheddControlInbound : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

void ScheddControlInbound::do_command() {
    QwStream& s = *stream_;
    const NetConnection* c = connection_of(*this);
    const char* who = c ? c->peer_text.chars() : "an unknown peer";
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e || e->sub_type() != QW_CTL_PARMS) {
        if (e) Element::discard(e);
        dprintfx(D_ALWAYS, "Control request from %s could not be read; ignored.\n", who);
        status_ = 0;
        return;
    }
    s.skiprecord();
    const int32_t type = static_cast<CtlParms*>(e)->cmdType;
    Element::discard(e);
    int32_t result = CONTROL_NOT_AVAILABLE;
    if (!control_requester_permitted(*this)) {
        dprintfx(D_ALWAYS, "Control request %s from %s refused: the requester may not control this daemon.\n",
                 CtlParms::keyword_of(type), who);
        result = CONTROL_NOT_PERMITTED;
    } else if (type == CTL_DRAIN || type == CTL_DRAIN_SCHEDD || type == CTL_RESUME || type == CTL_RESUME_SCHEDD) {
        dprintfx(D_ALWAYS, "Control request %s from %s.\n", CtlParms::keyword_of(type), who);
        Schedd::theSchedd->set_drained(type == CTL_DRAIN || type == CTL_DRAIN_SCHEDD);
        result = CONTROL_DONE;
    } else {
        dprintfx(D_ALWAYS, "Control request %s from %s: not a request of this daemon.\n", CtlParms::keyword_of(type),
                 who);
    }
    status_ = answer(s, result);
}

// 155: the central manager's fair-share order: an int (0 RESET, 1 RESTORE),
// for RESTORE the table's name and records.  Answered 0 when carried out,
// -1 otherwise.
class FairShareOrderInbound : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override {
        static const char* const what = "Fair share order";
        if (!from_central_manager(*this, what)) {
            status_ = 0;
            return;
        }
        QwStream& s = *stream_;
        s.decode();
        int32_t order = -1;
        int ok = xdr_int(s.xdrs(), &order);
        FairShareHashtable table("Schedd::restored");
        if (ok && order == FairShare::RESTORE) {
            string name;
            ok = s.route(name) && table.routeFastPath(s, "FairShareOrderInbound");
        }
        if (ok) s.skiprecord();
        int32_t result = -1;
        if (!ok) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: The fair share order could not be read.\n");
        } else if (!Schedd::theSchedd->fair_share_on()) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Fair share order %s refused: fair share is not on here.\n",
                     FairShare::order_name(order));
        } else if (order == FairShare::RESET) {
            result = Schedd::theSchedd->fair_share().reset() ? 0 : -1;
        } else if (order == FairShare::RESTORE) {
            result = Schedd::theSchedd->fair_share().restore(table) ? 0 : -1;
        } else {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Unknown fair share order %d.\n", order);
        }
        status_ = answer(s, result);
    }
};

template <class T>
void reg(Schedd& p, int32_t code, const char* name) {
    p.registerCommand(code, name, &CommandDriver<T>::run);
}

}  // namespace

int ScheddRequestInbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}

bool from_key_holder(const InboundTransAction& t, const char* refused) {
    const NetConnection* c = static_cast<const NetConnection*>(t.context());
    if (c && c->kind() == Socket::STREAM_INET && c->validated) return true;
    dprintfx(D_ALWAYS, "%s from %s is refused: the peer did not prove the cluster key.\n", refused,
             c ? c->peer_text.chars() : "an unknown peer");
    return false;
}

bool schedd_order_from_central_manager(const InboundTransAction& t, const char* what) {
    return from_central_manager(t, what);
}

void register_schedd_commands(Schedd& p) {
    register_job_query_command(p);
    reg<SubmitJobInbound>(p, SUBMIT_JOB_COMMAND, "SubmitJob");
    reg<CodedStepOrder<3>>(p, 3, "JobStart");
    reg<CodedStepOrder<65>>(p, 65, "JobNotRun");
    reg<CodedStepOrder<5>>(p, 5, "JobPrio");
    reg<CodedStepOrder<4>>(p, 4, "JobFlags");
    reg<CodedStepOrder<133>>(p, 133, "JobTerminate");
    reg<CodedStepOrder<95>>(p, 95, "PreemptJob");
    reg<CodedStepOrder<96>>(p, 96, "JobResume");
    reg<ModifyOrderInbound>(p, 35, "ModifyJob");
    reg<MachinesDownInbound>(p, 2, "MachinesDown");
    reg<SendAllJobsInbound>(p, 25, "SendAllJobs");
    reg<ScheddControlInbound>(p, MASTER_CONTROL_COMMAND, "ControlCommand");
    reg<EnableQueueInbound>(p, 118, "EnableNegotiatorQueue");
    reg<SendAllReservationsInbound>(p, 131, "SendAllReservations");
    reg<ReservationDataInbound>(p, 124, "ChangeReservation");
    reg<ReservationRemoveInbound>(p, 125, "RemoveReservation");
    reg<JobBindInbound>(p, 126, "JobBind");
    reg<FairShareOrderInbound>(p, 155, "FairShareOrder");
    register_step_road_commands(p);
    register_job_move_commands(p);
    register_history_transfer_command(p);
    register_spool_move_command(p);
    // Every local user may submit (the kernel names the user); control
    // requests check the requester themselves.
    p.commandTable()->open_to_local_users(SUBMIT_JOB_COMMAND);
    p.commandTable()->open_to_local_users(MASTER_CONTROL_COMMAND);
}

// ---- to the central manager ----

namespace {
constexpr int32_t ROUTE_SCHEDD_KIND = 2;
constexpr int32_t ROUTE_CM_KIND = 3;
}  // namespace

JobNewOutbound::JobNewOutbound(std::vector<int32_t> numbers, std::shared_ptr<CmOutcome> outcome)
    : OutboundTransAction(7, SOCKET_STREAM), numbers_(std::move(numbers)), outcome_(std::move(outcome)) {
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_CM_KIND);
}

JobNewOutbound::~JobNewOutbound() { outcome_->finish(-1, "not sent"); }

void JobNewOutbound::do_command() {
    QwStream& s = *stream_;
    int sent = 0;
    std::vector<int32_t> left;
    if (!route_jobs(s, numbers_, sent, JOB_LIST_SOFT_BYTES, &left)) {
        status_ = 0;
        return;
    }
    if (!left.empty())
        dprintfx(D_FULLDEBUG, "%zu job(s) wait for the next job list to the central manager.\n", left.size());
    outcome_->leave_out(std::move(left));
    s.decode();
    int value = -1;
    if (!s.route(value)) {
        status_ = 0;
        return;
    }
    string reason;
    if (value == 0) s.route(reason);
    s.skiprecord();
    outcome_->finish(value == 1 ? 1 : 0, reason.chars());
    status_ = 1;
}

OutboundTransAction::_reinit_rc JobNewOutbound::reInit(int) { return REINIT_GIVE_UP; }
int JobNewOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}
int ScheddResetOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}
int ScheddUpdateOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}
void JobNewOutbound::cancel() { outcome_->finish(-1, "not sent"); }
void JobNewOutbound::dequeued() {
    OutboundTransAction::dequeued();
    outcome_->finish(-1, "not sent");
}

ScheddResetOutbound::ScheddResetOutbound() : OutboundTransAction(22, SOCKET_STREAM) {
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_CM_KIND);
}

void ScheddResetOutbound::do_command() { status_ = stream_->endofrecord(1); }
OutboundTransAction::_reinit_rc ScheddResetOutbound::reInit(int attempts) {
    return attempts < 3 ? REINIT_RETRY : REINIT_GIVE_UP;
}

ScheddUpdateOutbound::ScheddUpdateOutbound(std::string host)
    : OutboundTransAction(23, SOCKET_STREAM), host_(std::move(host)) {
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_CM_KIND);
}

void ScheddUpdateOutbound::do_command() {
    static const char* const fn = "ScheddUpdateOutbound::do_command";
    QwStream& s = *stream_;
    QwMachine m;
    m.init(string(host_.c_str()));
    // 0 available, 1 drained: the central manager shows the state and
    // still schedules the steps queued here.
    m.schedd_state_code = Schedd::theSchedd && Schedd::theSchedd->drained() ? 1 : 0;
    m.setLastKnownVersion(SCHEDD_PROTOCOL_VERSION);
    int32_t code = m.sub_type();
    int32_t end = QW_SPEC_END_OF_RECORD;
    s.encode();
    status_ = xdr_int(s.xdrs(), &code) && m.route_variable(s, QW_MachineName, fn) &&
              m.route_variable(s, QW_MachineProtocolVersion, fn) && m.route_variable(s, QW_MachineScheddState, fn) &&
              xdr_int(s.xdrs(), &end) && s.endofrecord(1);
}

OutboundTransAction::_reinit_rc ScheddUpdateOutbound::reInit(int) { return REINIT_GIVE_UP; }

FairShareDataOutbound::FairShareDataOutbound(std::string host)
    : OutboundTransAction(153, SOCKET_STREAM), host_(std::move(host)) {
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_CM_KIND);
}

void FairShareDataOutbound::do_command() {
    QwStream& s = *stream_;
    FairShareHashtable* table = Schedd::theSchedd ? Schedd::theSchedd->fair_share_snapshot() : nullptr;
    if (!table) {
        status_ = 0;
        return;
    }
    string name(host_.c_str());
    s.encode();
    status_ = s.route(name) && table->routeFastPath(s, nullptr) && s.endofrecord(1);
    const std::size_t records = table->size();
    delete table;
    if (!status_) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: The fair share data could not be sent to the central manager.\n");
        return;
    }
    s.decode();
    int32_t ack = -1;
    status_ = xdr_int(s.xdrs(), &ack);
    if (status_) s.skiprecord();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %d fair share records sent to the central manager; ack = %d.\n",
             static_cast<int>(records), ack);
}

OutboundTransAction::_reinit_rc FairShareDataOutbound::reInit(int) { return REINIT_GIVE_UP; }

int FairShareDataOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}
