#include "StartdCommands.h"

#include <unistd.h>

#include "StarterTable.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "stream/NetStream.h"

StartdAdminSetup& startd_admin_setup() {
    static StartdAdminSetup setup;
    return setup;
}

int StartdAdminTransaction::commandFilter() {
    bool (*down)() = startd_admin_setup().shuttingDown;
    return down && down() ? 1 : 0;
}

int peer_may_administer(const InboundTransAction& t) {
    if (!is_machine(t.machine())) return 0;
    const NetConnection* c = static_cast<const NetConnection*>(t.context());
    if (!c || !c->validated) return 0;
    const StartdAdminSetup& setup = startd_admin_setup();
    if (c->has_peer_cred) {
        const uid_t uid = c->peer_cred.uid;
        if (uid == 0 || uid == ::geteuid()) return 1;
        if (c->peer_cred.user.empty()) return 0;
        for (int i = 0; i < setup.administrators.size(); ++i)
            if (strcmpx(setup.administrators[i].chars(), c->peer_cred.user.chars()) == 0) return 1;
        return 0;
    }
    if (c->kind() != Socket::STREAM_INET || c->peer_host.empty()) return 0;
    for (int i = 0; i < setup.admin_hosts.size(); ++i)
        if (stricmp(setup.admin_hosts[i].chars(), c->peer_host.chars()) == 0) return 1;
    return 0;
}

bool StartdAdminTransaction::authorised(const char* what) {
    if (peer_may_administer(*this)) return true;
    dprintfx(D_ALWAYS, "%s: request from %s refused: the peer may not administer this node.\n", what,
             is_machine(machine_) ? machine_->name().chars() : "an unknown peer");
    status_ = 0;
    return false;
}

namespace {

// Runs a node-wide order of the starter table, then re-advertises the
// state text the order changed.
void node_order(void (*order)(StarterTable&)) {
    const StartdAdminSetup& setup = startd_admin_setup();
    if (setup.starters) order(*setup.starters);
    if (setup.machine) setup.machine->initState();
}

}  // namespace

void DrainInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ DrainStartd\n");
    if (!authorised("DrainStartd")) return;
    node_order([](StarterTable& t) { t.drain(0); });
}

void ResumeInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ ResumeStartd\n");
    if (!authorised("ResumeStartd")) return;
    node_order([](StarterTable& t) { t.resume(); });
}

void FlushInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ FlushStartd\n");
    if (!authorised("FlushStartd")) return;
    node_order([](StarterTable& t) { t.flush(); });
}

void SuspendInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ SuspendStartd\n");
    if (!authorised("SuspendStartd")) return;
    node_order([](StarterTable& t) { t.suspend(); });
}

namespace {

void class_order(StartdAdminTransaction& t, QwStream* stream, StartdMachine* m, bool drain, int& status) {
    Vector<string> classes;
    stream->decode();
    if (!classes.route(*stream)) {
        dprintfx(D_ALWAYS, drain ? "Startd: Cannot receive drain class parameters, command not executed.\n"
                                 : "Startd: Cannot receive resume class parameters, command not executed.\n");
        status = 0;
        return;
    }
    stream->skiprecord();
    (void)t;
    if (classes.size() == 0) {
        dprintfx(D_ALWAYS, drain ? "Startd: No drain class list specified, command not executed.\n"
                                 : "Startd: No resume class list specified, command not executed.\n");
        return;
    }
    if (!m) return;
    if (drain) m->drain_class(classes);
    else m->resume_class(classes);
}

}  // namespace

void DrainClassInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ DrainClass\n");
    if (!authorised("DrainClass")) return;
    class_order(*this, stream_, node(), true, status_);
}

void ResumeClassInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ ResumeClass\n");
    if (!authorised("ResumeClass")) return;
    class_order(*this, stream_, node(), false, status_);
}

void RequestUpdateInboundTransaction::do_command() {
    static const char* const fn = "virtual void RequestUpdateInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ SendContextCmd\n");
    StartdMachine* m = node();
    if (!m) return;
    m->readLock(fn);
    m->setChangebits();
    m->unlock(fn);
    if (StartdMachine::requestEarlyUpdate) StartdMachine::requestEarlyUpdate();
}

void VerifyActiveInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ VerifyStartdCmd\n");
    if (!authorised("VerifyStartdCmd")) return;
    dprintfx(D_STARTD, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
    dprintfx(D_STARTD, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
    if (startd_admin_setup().verifySteps) startd_admin_setup().verifySteps();
}

void RmStartdFilesInboundTransaction::do_command() {
    string step_id;
    stream_->decode();
    if (!stream_->route(step_id)) {
        dprintfx(D_ALWAYS, "REMOVE_FILES: Cannot read step id\n");
        status_ = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ RmStartdFilesTx stepid %s\n", step_id.chars());
    if (!authorised("RmStartdFilesTx")) return;
    if (startd_admin_setup().deleteStatusFiles) startd_admin_setup().deleteStatusFiles(step_id);
}

void RgxStatCommand::do_command() {
    dprintfx(D_FULLDEBUG, "RGX(RgxStatCommand): Processing RgxStatCommand.\n");
    dprintfx(D_PERF, "@@@ QueryRgxStatCmd\n");
    // The query record's type word.
    int query_type = 0;
    stream_->decode();
    if (!stream_->route(query_type)) {
        dprintfx(D_ALWAYS, "RGX(RgxStatCommand): Failure routing QueryParms.\n");
        status_ = 0;
        return;
    }
    stream_->skiprecord();
    int reply;
    if (query_type & 4) {
        reply = 3;
        dprintfx(D_FULLDEBUG, "RGX(RgxStatCommand): Resources are not enforced for this machine.\n");
    } else {
        dprintfx(D_ALWAYS, "RGX(RgxStatCommand): The query flag specified for this transaction is not valid.\n");
        dprintfx(D_ALWAYS, "RGX(RgxStatCommand): Transaction not performed.\n");
        reply = 1;
    }
    stream_->encode();
    if (!stream_->route(reply) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "RGX(RgxStatCommand): Cannot send ack.\n");
        status_ = 0;
    }
}
