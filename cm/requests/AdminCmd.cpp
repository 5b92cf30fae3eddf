/*
 * Serves the requests that start a dispatch cycle, list the active scheduling daemons and declare
 * machines down. Each do_command works on the request's own stream, switching it from decode to
 * encode, and reaches the rest of the daemon through cm::thecm, which may be null. The cycle and
 * clean-machine requests check the requester before acting and answer with one integer code; the
 * list is sent name by name from a callback. Cleaning machines holds the queue lock throughout,
 * marks the steps first and queues their orders afterwards.
 */
#include "requests/AdminCmd.h"

#include <vector>

#include "core/CentralManager.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "schedd/ScheddOrders.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/CmdParms.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

void end_reply(QwStream& s, int32_t& status) {
    status = s.endofrecord(1);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", s.get_fd());
}

// A step with no scheduling machine, or with one that is not a cmMachine, counts as down, because
// the cast then gives null. The step itself must not be null.
bool schedd_up(cmStep* s) {
    cmMachine* sm = dynamic_cast<cmMachine*>(s->schedd_machine);
    return sm && sm->flag(cmMachine::SCHEDD_UP);
}

}  // namespace

// ---- run scheduler ----

void RunSchedulerInboundTransaction::do_command() {
    static const char* const fn = "virtual void RunSchedulerInboundTransaction::do_command()";
    CmdParms* parms = new CmdParms(0);
    parms->get_ref(fn);
    stream_->decode();
    Element* e = parms;
    status_ = Element::route_decode(*stream_, e);
    dprintfx(D_PERF, "@@@ RunScheduler\n");
    int32_t rc = 0;
    user_name = authenticated_requester(*this);
    // The permission test comes first, so a requester who is not an administrator gets -7 even
    // when the interval would also have refused the request.
    if (!user_is_administrator(user_name)) {
        dprintfx(D_ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", fn,
                 user_name.empty() ? "(unknown)" : user_name.chars());
        rc = -7;
    } else if (cm::thecm && cm::thecm->cycle_delay() != 0) {
        dprintfx(D_ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n", fn);
        rc = -4;
    }
    stream_->encode();
    status_ = xdr_int(stream_->xdrs(), &rc);
    if (status_) end_reply(*stream_, status_);
    // The event is posted only after the answer has been written, and it depends on rc alone: a
    // requester who hung up before reading the answer does not cancel the cycle.
    if (rc == 0 && cm::thecm) {
        dprintfx(D_NEGOTIATE, "%s: Posting event to do negotiation.\n", fn);
        cm::thecm->post_dispatch_event();
    }
    parms->rel_ref(fn);
}

// ---- active scheduling daemons ----

int GetActiveScheddsInboundTransaction::send_schedd_list(cmMachine* machine, void* transaction) {
    // Returning 1 here skips the machine without ending the walk; only a name that could not be
    // sent returns 0.
    if (machine->schedd_state_code != 0) return 1;
    auto* t = static_cast<GetActiveScheddsInboundTransaction*>(transaction);
    Element* name = Element::allocate_string(machine->name());
    int ok = name->route(*t->stream_);
    if (!ok) dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", machine->name().chars());
    // The element was allocated for this one name, so it is given back whether or not the send
    // worked.
    name->deallocate();
    return ok ? 1 : 0;
}

void GetActiveScheddsInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ GetActiveScheddsCmd\n");
    // The request carries nothing after its code, so only a local peer's
    // word names the requester.
    const NetConnection* conn = static_cast<const NetConnection*>(context());
    if (conn && conn->validated && conn->has_peer_cred) user_name = conn->peer_cred.user;
    stream_->encode();
    // The callback is static and gets this object back through the void pointer, which is how it
    // finds the stream. The names must all go out before the ending integer that closes the list.
    if (cm::thecm) cm::thecm->send_status(&GetActiveScheddsInboundTransaction::send_schedd_list, this);
    send_ending_integer();
}

// ---- clean machines ----

CleanMachCommand::~CleanMachCommand() {
    // Done in the destructor, so it comes after do_command has returned and the queue lock is
    // released, and also after a request that was refused or could not be decoded.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// Works in two passes under one queue lock: the first marks the steps and takes the machines down,
// the second queues one order per step with all its lost machines. cm::thecm is dereferenced
// untested, so the caller must have checked it.
void CleanMachCommand::clean_machines(const Vector<string>& names) {
    static const char* const fn = "virtual void CleanMachCommand::do_command()";
    dprintfx(D_FULLDEBUG, "CleanMachCommand: number of machines to check = %d\n", names.size());
    cm& c = *cm::thecm;
    lock_queues(c, "CleanMachCommand");
    // Each step at most once, with a reference: declaring a machine down may
    // take a scheduling daemon down with its steps.
    std::vector<cmStep*> to_be_added_steps;
    for (int i = 0; i < names.size(); ++i) {
        Machine* found = c.env().machines->find(names[i].chars());
        cmMachine* m = dynamic_cast<cmMachine*>(found);
        // The lookup hands back a reference. When the record exists but is not a cmMachine, m is
        // null, so the reference has to be released through found.
        if (!m) {
            if (found) found->rel_ref(fn);
            dprintfx(D_ALWAYS, "Machine %s not found\n", names[i].chars());
            continue;
        }
        lock_machine(m, fn);
        dprintfx(D_FULLDEBUG, "CleanMachCommand: checking machine =%s with %d steps running\n", m->name().chars(),
                 m->machine_steppath.count());
        if (m->flag(cmMachine::STARTD_AVAIL) && m->machine_steppath.count() > 0) {
            m->machine_steppath.for_each([m, &to_be_added_steps](cmStep* s) {
                s->sched().down_machine_names.insert(m->name());
                if (schedd_up(s)) m->set_flag(cmMachine::VERIFY_JOBS);
                // The list is empty between requests, so a size of 1 means this is the step's
                // first lost machine. For a step on machines a and b, a brings the size to 1 and
                // the step is added; b brings it to 2, so only the name is recorded and the single
                // order later carries both.
                if (s->sched().down_machine_names.size() == 1) {
                    s->get_ref("CleanMachCommand");
                    to_be_added_steps.push_back(s);
                    dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().chars(),
                             s->job() ? s->job()->jobType : 0);
                }
            });
        }
        // Runs for each machine found, including those without steps or without STARTD_AVAIL; it
        // must follow the walk above, which needs the machine's steps still in place.
        m->machine_down(*cm::thecm);
        unlock_machine(m, fn);
        m->rel_ref(fn);
    }
    for (cmStep* s : to_be_added_steps) {
        // Asked again rather than remembered from the first pass, since a machine taken down there
        // may have been this step's scheduling machine.
        if (schedd_up(s)) {
            const string target = s->schedd_machine->name();
            if (queue_step_order(new MachineDownCommand(s, s->sched().down_machine_names), s))
                dprintfx(D_ALWAYS, "Queued MachineDownCommand for step %s to %s\n", s->id().chars(), target.chars());
        }
        // Emptied even when no order was queued; a name left behind would make the size test above
        // miss this step in the next request.
        s->sched().down_machine_names = Vector<string>();
        s->rel_ref("CleanMachCommand");
    }
    unlock_queues(c, "CleanMachCommand");
}

void CleanMachCommand::do_command() {
    dprintfx(D_ALWAYS, "Got CleanMach command\n");
    dprintfx(D_PERF, "@@@ CleanMachCmd\n");
    stream_->decode();
    Element* e = nullptr;
    status_ = Element::route_decode(*stream_, e);
    if (!status_ || !e) {
        status_ = 0;
        dprintfx(D_ALWAYS, "CleanMachCommand: routing error\n");
        return;
    }
    Vector<string> names(0, 5);
    e->to_vector(names);
    e->deallocate();
    // A local command speaks for its user, who must be an administrator;
    // any other sender has proved it holds the cluster key.
    // The requester is told whether the request was taken: 0 done, -7 not
    // an administrator's, -1 no central manager to take it.
    int32_t rc = 0;
    const NetConnection* conn = static_cast<const NetConnection*>(context());
    if (conn && conn->has_peer_cred && !user_is_administrator(conn->peer_cred.user)) {
        dprintfx(D_ALWAYS, "CleanMachCommand: %s is not an administrator; the request is ignored\n",
                 conn->peer_cred.user.chars());
        rc = -7;
    } else if (!cm::thecm) {
        rc = -1;
    } else {
        // The work is finished before the answer is sent. Names that match no machine are only
        // logged, so 0 does not mean that every name was known.
        clean_machines(names);
    }
    stream_->encode();
    status_ = xdr_int(stream_->xdrs(), &rc);
    if (status_) end_reply(*stream_, status_);
}
