#include "PurgeCommands.h"

#include <cerrno>
#include <ctime>

#include "PurgeSchedd.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "model/Status.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"

namespace {

PurgeSchedd* tool() { return PurgeSchedd::thePurgeSchedd; }

std::string queue_machine(OutboundTransAction& t, const std::string& fallback) {
    return t.queue() ? std::string(t.queue()->name().chars()) : fallback;
}

}  // namespace

// ---- 31, 32: the queries ----

PurgeQueryOutbound::PurgeQueryOutbound(int32_t code, const std::string& host, std::vector<Element*>* out,
                                       std::shared_ptr<Completion> done, bool* answered)
    : OutboundTransAction(code, SOCKET_STREAM), host_(host), out_(out), done_(std::move(done)),
      answered_(answered) {}

PurgeQueryOutbound::~PurgeQueryOutbound() {
    drop_partial();
    done_->signal();
}

void PurgeQueryOutbound::drop_partial() {
    for (Element* e : got_) Element::discard(e);
    got_.clear();
}

int PurgeQueryOutbound::set_thread_control() { return Thread::loseControl(); }

void PurgeQueryOutbound::do_command() {
    QwStream& s = *stream_;
    drop_partial();
    QueryParms* q = new QueryParms(0);
    q->get_ref("PurgeQueryOutbound");
    if (command_ == 31) {
        q->flags = QueryParms::QUERY_HOST;
        q->hostList.insert(string(host_.c_str()));
    } else {
        q->flags = QueryParms::QUERY_ALL;
    }
    s.encode();
    Element* e = q;
    status_ = e->route(s);
    q->rel_ref("PurgeQueryOutbound");
    if (!status_) return;
    status_ = s.endofrecord(1);
    if (!status_) return;
    s.decode();
    for (;;) {
        Element* got = nullptr;
        if (!Element::route_decode(s, got)) {
            status_ = 0;
            drop_partial();
            return;
        }
        if (got->type() == QW_INTEGER) {
            Element::discard(got);
            break;
        }
        if (Context* c = dynamic_cast<Context*>(got)) c->get_ref("PurgeQueryOutbound");
        got_.push_back(got);
    }
    // The list ends up in the reverse order of arrival.
    for (auto it = got_.rbegin(); it != got_.rend(); ++it) out_->push_back(*it);
    got_.clear();
    *answered_ = true;
}

OutboundTransAction::_reinit_rc PurgeQueryOutbound::reInit(int attempts) {
    return attempts <= kTryLimit ? REINIT_RETRY : REINIT_GIVE_UP;
}

// ---- 8: the removal report ----

PurgeRemovedOutbound::PurgeRemovedOutbound(const std::string& step_id)
    : OutboundTransAction(8, SOCKET_STREAM), step_id_(step_id) {}

int PurgeRemovedOutbound::set_thread_control() { return Thread::loseControl(); }

void PurgeRemovedOutbound::do_command() {
    QwStream& s = *stream_;
    dprintfx(D_SCHEDD | D_NOHEADER, "Sending status update for step %s to central manager.\n", step_id_.c_str());
    s.encode();
    string id(step_id_.c_str());
    if (!(status_ = s.route(id))) {
        dprintfx(D_SCHEDD | D_NOHEADER, "Cannot send step id %s to central manager. Will retry.\n", step_id_.c_str());
        return;
    }
    int32_t dispatch = 0;
    if (!(status_ = s.route(dispatch))) {
        dprintfx(D_ALWAYS,
                 "JobStatusOutTx: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
                 "UNKNOWN", step_id_.c_str());
        return;
    }
    if (!(status_ = s.endofrecord(1))) {
        dprintfx(D_SCHEDD | D_NOHEADER, "Cannot send endofrecord for step %s to central manager. Will retry.\n",
                 step_id_.c_str());
        return;
    }
    if (!signalled_) {
        signalled_ = true;
        if (tool()) tool()->stepReported();
    }
    s.decode();
    int32_t answer = -1;
    if (s.route(answer)) s.skiprecord();
}

OutboundTransAction::_reinit_rc PurgeRemovedOutbound::reInit(int) { return signalled_ ? REINIT_GIVE_UP : REINIT_RETRY; }

void PurgeRemovedOutbound::cancel() {
    // The queue gave the report up before it went through: it goes again
    // on a new transaction, unless the tool is going away.
    if (signalled_ || !tool() || tool()->stopping()) return;
    dprintfx(D_ALWAYS, "Cannot send the removal of step %s to the central manager yet; it is tried again.\n",
             step_id_.c_str());
    tool()->queueNegotiator(new PurgeRemovedOutbound(step_id_));
}

// ---- 16: the purge order ----

PurgeOrderOutbound::PurgeOrderOutbound(const std::string& step_id, const std::string& machine, int port)
    : OutboundTransAction(16, SOCKET_STREAM), step_id_(step_id), machine_(machine), port_(port) {}

int PurgeOrderOutbound::set_thread_control() { return Thread::loseControl(); }

void PurgeOrderOutbound::do_command() {
    QwStream& s = *stream_;
    const std::string m = queue_machine(*this, machine_);
    dprintfx(D_SCHEDD | D_NOHEADER, "Enqueing purge job transaction for step %s to Startd on machine %s.\n",
             step_id_.c_str(), m.c_str());
    s.encode();
    string id(step_id_.c_str());
    if (!(status_ = s.route(id))) {
        dprintfx(D_SCHEDD | D_NOHEADER, "Cannot send step id %s to Startd on machine %s. errno=%d.\n",
                 step_id_.c_str(), m.c_str(), errno);
        return;
    }
    if (!(status_ = s.route(port_))) {
        dprintfx(D_SCHEDD | D_NOHEADER, "Cannot send port number %d to Startd on machine %s. errno=%d.\n", port_,
                 m.c_str(), errno);
        return;
    }
    if (!(status_ = s.endofrecord(1))) {
        dprintfx(D_SCHEDD | D_NOHEADER,
                 "Cannot send purge job transaction data for step %s to Startd on machine %s. errno=%d.\n",
                 step_id_.c_str(), m.c_str(), errno);
        return;
    }
    s.decode();
    int32_t ack = -1;
    status_ = s.route(ack);
    if (status_) s.skiprecord();
    if (!status_ || ack == -1) {
        dprintfx(D_SCHEDD | D_NOHEADER,
                 "Cannot receive acknowledgement from Startd on machine %s for purge job transaction for step%s.\n",
                 m.c_str(), step_id_.c_str());
        return;
    }
    if (ack != 0) return;  // taken: the node daemon reports the end with 63
    dprintfx(D_SCHEDD | D_NOHEADER, "Startd on machine %s doesn't recognize step %s. Calling forceRemove.\n",
             m.c_str(), step_id_.c_str());
    PurgeSchedd* p = tool();
    std::shared_ptr<PurgeStep> step = p ? p->findStep(step_id_) : nullptr;
    if (!step) return;
    {
        std::lock_guard<std::mutex> lk(step->lock);
        if (PurgeMachineState* ms = step->on(machine_)) ms->not_confirmed = false;
    }
    p->forceRemove(step, machine_);
}

void PurgeOrderOutbound::give_up(int tries) {
    if (given_up_) return;
    given_up_ = true;
    dprintfx(0x83, 8, 26, "Tried to send purge job transaction for step %1$s to Startd on %2$s %3$d times. Giving up.\n",
             step_id_.c_str(), machine_.c_str(), tries);
    dprintfx(0x83, 8, 27, "Job step %1$s is declared to be removed from %2$s.\n", step_id_.c_str(), machine_.c_str());
    PurgeSchedd* p = tool();
    std::shared_ptr<PurgeStep> step = p ? p->findStep(step_id_) : nullptr;
    if (step) p->forceRemove(step, machine_);
}

OutboundTransAction::_reinit_rc PurgeOrderOutbound::reInit(int attempts) {
    if (attempts <= kTryLimit) return REINIT_RETRY;
    give_up(attempts);
    return REINIT_GIVE_UP;
}

void PurgeOrderOutbound::cancel() {
    // Given up by the queue itself (it shut down): the step is forced too.
    if (!given_up_ && tool() && !tool()->stopping()) give_up(kTryLimit + 1);
}

// ---- 17: the file removal ----

PurgeFilesOutbound::PurgeFilesOutbound(const std::string& step_id, const std::string& machine,
                                       std::shared_ptr<Completion> done)
    : OutboundTransAction(17, SOCKET_STREAM), step_id_(step_id), machine_(machine), done_(std::move(done)) {}

PurgeFilesOutbound::~PurgeFilesOutbound() { done_->signal(); }

int PurgeFilesOutbound::set_thread_control() { return Thread::loseControl(); }

void PurgeFilesOutbound::do_command() {
    QwStream& s = *stream_;
    const std::string m = queue_machine(*this, machine_);
    dprintfx(D_SCHEDD, "REMOVE_STARTD_FILES: Step %s sending transaction to Startd on %s.\n", step_id_.c_str(),
             m.c_str());
    s.encode();
    string id(step_id_.c_str());
    if (!(status_ = s.route(id))) {
        dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send id to %s. errno = %d.\n", step_id_.c_str(),
                 m.c_str(), errno);
        return;
    }
    if (!(status_ = s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send transaction to %s. errno = %d.\n",
                 step_id_.c_str(), m.c_str(), errno);
        return;
    }
    dprintfx(D_SCHEDD, "REMOVE_STARTD_FILES: Step %s successfully sent transaction to Startd on %s.\n",
             step_id_.c_str(), m.c_str());
}

OutboundTransAction::_reinit_rc PurgeFilesOutbound::reInit(int attempts) {
    return attempts <= kTryLimit ? REINIT_RETRY : REINIT_GIVE_UP;
}

// ---- 63: a node daemon's report ----

int PurgeStatusInbound::set_thread_control() { return Thread::loseControl(); }

void PurgeStatusInbound::do_command() {
    const NetConnection* c = static_cast<const NetConnection*>(context());
    // Only a daemon of the cluster (a TCP peer that proved the cluster key)
    // reports on steps.
    if (!c || !c->validated || c->kind() != Socket::STREAM_INET || c->peer_host.empty()) {
        dprintfx(D_ALWAYS, "JobStatus: report from %s refused: the peer is not a daemon of this cluster.\n",
                 c ? c->peer_text.chars() : "an unknown peer");
        status_ = 0;
        return;
    }
    const std::string peer = c->peer_host.chars();
    QwStream& s = *stream_;
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_SCHEDD | D_NOHEADER, "Error receiving step id from Startd on %s. errno = %d\n", peer.c_str(),
                 errno);
        status_ = 0;
        return;
    }
    int32_t dispatch = 0;
    if (!s.route(dispatch)) {
        dprintfx(D_ALWAYS | D_NOHEADER, "Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 peer.c_str(), id.chars());
        status_ = 0;
        return;
    }
    dprintfx(D_SCHEDD | D_NOHEADER, "Received step id %s from Startd on %s.\n", id.chars(), peer.c_str());
    Element* e = nullptr;
    Status* received = Element::route_decode(s, e) ? dynamic_cast<Status*>(e) : nullptr;
    if (!received) {
        if (e) Element::discard(e);
        dprintfx(D_SCHEDD | D_NOHEADER, "Error receiving step %s status from Startd on %s. errno = %d\n", id.chars(),
                 peer.c_str(), errno);
        status_ = 0;
        return;
    }
    const bool terminated = received->isTerminated();
    const int32_t started = received->startTime;
    Element::discard(e);
    if (!s.skiprecord()) {
        dprintfx(D_SCHEDD | D_NOHEADER, "Error receiving status data for step %s from Startd on %s. errno = %d\n",
                 id.chars(), peer.c_str(), errno);
        status_ = 0;
        return;
    }
    // A node daemon sends the step's usage in a record of its own after the
    // status (an empty record when it has none).
    int32_t code = 0;
    Element::route_type_code(s, code);
    s.skiprecord();

    PurgeSchedd* p = tool();
    std::shared_ptr<PurgeStep> step = p ? p->findStep(id.chars()) : nullptr;
    int reply = -1;
    std::string machine;
    if (!step) {
        dprintfx(D_SCHEDD | D_NOHEADER, "Could not find corresponding Step for %s.\n", id.chars());
    } else {
        std::lock_guard<std::mutex> lk(step->lock);
        PurgeMachineState* ms = step->on(peer);
        if (!ms) {
            dprintfx(D_ALWAYS | D_NOHEADER, "No Status was found for machine %s on step %s.\n", peer.c_str(),
                     id.chars());
        } else if (ms->code == PurgeMachineState::REMOVED) {
            dprintfx(D_ALWAYS | D_NOHEADER, "Status for machine %s on step %s is already terminated.\n", peer.c_str(),
                     id.chars());
        } else {
            dprintfx(D_FULLDEBUG | D_NOHEADER, "Found corresponding Step for %s.\n", id.chars());
            reply = 1;
            machine = ms->machine;
        }
    }
    s.encode();
    status_ = s.route(reply);
    if (status_) status_ = s.endofrecord(1);
    if (reply == 1 && terminated) {
        std::unique_lock<std::mutex> lk(step->lock);
        p->jobStatusCommand(machine, started, step, lk);
    }
}
