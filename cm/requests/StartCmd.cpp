/*
 * Handles a request to start a job step and answers it with one integer code. do_command settles
 * permission first, then whether the record could be read, and only then lets decide_start act on
 * it, so the first failing test determines the code. The two other methods pass their arguments on
 * to the functions that verify a step's usage and place it.
 */
#include "requests/StartCmd.h"

#include "config/Security.h"
#include "core/CentralManager.h"
#include "log/Debug.h"
#include "model/CmdParms.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

const char* const kDo = "virtual void StartCommand::do_command()";

// The log line of a start refused to a requester who is no administrator,
// naming the requester as the cluster's security mechanism knows it.
void log_not_administrator(const string& user) {
    const SecuritySettings sec = security_settings();
    // The placeholder is used by the last two messages; the DCE message looks its name up from the
    // user as given.
    const char* who = user.empty() ? "(unknown)" : user.chars();
    // DCE takes precedence when both mechanisms are set.
    if (sec.dce)
        dprintfx(D_ALWAYS, "User with DCE id %s is not an adminstrator, job start command rejected.\n",
                 CredDCE::of_user(user).usersDceName().chars());
    else if (sec.csvksec)
        dprintfx(D_ALWAYS, "CSVKSEC is enabled and %s is not an administrator, job start command rejected.\n", who);
    else
        dprintfx(D_ALWAYS, "%s not an adminstrator, job start command rejected.\n", who);
}

}  // namespace

void StartCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Start command\n");
    dprintfx(D_PERF, "@@@ Start\n");
    StartParms* parms = new StartParms(0);
    // Given back on the last line of the function; there is no early return between, so each
    // outcome passes through it.
    parms->get_ref(kDo);
    stream_->decode();
    Element* e = parms;
    // Kept for later rather than acted on at once: a requester without permission is told so even
    // when the record was unreadable.
    const int decoded = Element::route_decode(*stream_, e);
    dprintfx(D_FULLDEBUG, "After route of StartParms\n");
    user_name = authenticated_requester(*this);
    cm& c = *cm::thecm;
    // A result other than Ok or NotAdministrator passes all the branches below and is sent
    // unchanged.
    StartResult result = start_permitted(c, user_is_administrator(user_name) != 0);
    if (result == StartResult::NotAdministrator) {
        log_not_administrator(user_name);
    } else if (result == StartResult::Ok && !decoded) {
        // A request that could not be read names no step.
        dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", "");
        result = StartResult::NoStep;
    } else if (result == StartResult::Ok) {
        result = decide_start(c, *parms);
    }
    // The enumerator's number is what the client reads, so renumbering StartResult would change
    // the replies.
    int32_t rc = static_cast<int32_t>(result);
    stream_->encode();
    // From here status_ tells only whether the reply was written, not whether the step was
    // started.
    status_ = xdr_int(stream_->xdrs(), &rc);
    if (status_) {
        status_ = stream_->endofrecord(1);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", stream_->get_fd());
    }
    if (!status_) dprintfx(D_ALWAYS, "Error sending ack for Start command.\n");
    parms->rel_ref(kDo);
}

int StartCommand::verifyUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                              Vector<string>& protocols, Vector<string>& subsystems) {
    return verify_start_usage(step, machines, devices, protocols, subsystems);
}

// Needs cmState::thecm to be set, unlike verifyUsage, which works from its arguments alone.
int StartCommand::start_step_ext(cmStep* step, Vector<cmMachine*>* mach_list, Vector<string>& devices,
                                 Vector<string>& protocols, Vector<string>& subsystems, Vector<int>& windows,
                                 Vector<unsigned long long>& memories) {
    return place_started_step(*cmState::thecm, step, mach_list, devices, protocols, subsystems, windows, memories);
}
