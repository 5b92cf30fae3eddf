/*
 * Takes requests from the daemons of the cluster's machines and applies them to the central
 * manager's machine records. Buffered requests pass through receive_buffer into a local
 * transaction on the machine's queue, and BufferedUpdateTransaction::do_command later decodes the
 * bytes through apply; the direct handlers change the record at once under its lock.
 * CollectorTransaction finds the machine in its constructor and keeps a reference until it is
 * destroyed, and handlers built on it begin with have_machine. Where the queues or the server path
 * are locked as well, that lock is taken before the machine's.
 */
#include "nodes/CollectorCmd.h"
#include "model/CmClock.h"

#include <cstdlib>
#include <ctime>

#include "core/CentralManager.h"
#include "core/MachineQueues.h"
#include "model/cmMachine.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/Adapter.h"
#include "record/Element.h"
#include "record/Specification.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "thread/LockTrace.h"
#include "trans/MachineQueue.h"

namespace {

void lock_queues_for(const char* who) {
    // Without a central manager object neither this nor unlock_queues_for does anything, so the
    // two calls still pair up.
    if (cm* c = cm::thecm) lock_queues(*c, who);
}

void unlock_queues_for(const char* who) {
    if (cm* c = cm::thecm) unlock_queues(*c, who);
}

void lock_qwmachine(cmMachine* m, const char* who) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for qwmachine for machine %s in %s\n", m->name().chars(), who);
    m->machine_lock.p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for qwmachine for machine %s in %s\n", m->name().chars(), who);
}

void unlock_qwmachine(cmMachine* m, const char* who) {
    m->machine_lock.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for qwmachine for machine %s in %s\n\n", m->name().chars(), who);
}

// Receives the rest of the request as one counted buffer; 1 with bytes
// (malloc'ed, possibly null for an empty buffer) and size set.
int receive_buffer(QwStream& s, char*& bytes, unsigned int& size) {
    // xdr_bytes allocates the buffer itself when the pointer it is given is null, so the pointer
    // must be cleared first.
    bytes = nullptr;
    size = 0;
    s.decode();
    // The limit bounds the length a peer can announce. A failed decode may already have allocated
    // the buffer, hence the free; freeing null is harmless.
    if (!xdr_bytes(s.xdrs(), &bytes, &size, QW_XDR_DEFAULT_MAX_BYTES)) {
        std::free(bytes);
        bytes = nullptr;
        return 0;
    }
    return 1;
}

}  // namespace

cmMachine* collector_machine(Machine* peer) {
    cmState* state = cmState::thecm;
    // Both tests come before the name is read, so a peer that is no valid machine is never asked
    // for one.
    if (!is_machine(peer) || !state) return nullptr;
    return cmMachine::known_or_configured(state->env(), peer->name());
}

// ---- the collector request base

CollectorTransaction::CollectorTransaction(QwStream& stream, Machine* machine)
    : InboundColTransAction(stream, machine), cm_machine_(collector_machine(machine)) {}

CollectorTransaction::~CollectorTransaction() {
    // Releases the reference collector_machine gave the constructor. A local transaction still
    // waiting in the queue holds one of its own, so the record outlives this request.
    if (cm_machine_) cm_machine_->rel_ref("CollectorTransaction::~CollectorTransaction()");
}

void CollectorTransaction::log_trans_start() {
    InboundColTransAction::log_trans_start();
    if (!cm_machine_) return;
    // The lock covers the flag change because other threads, such as the one serving the local
    // queue, work on the same record.
    cm_machine_->machine_lock.p();
    cm_machine_->set_flag(cmMachine::HEARD_FROM);
    cm_machine_->machine_lock.v();
}

int CollectorTransaction::have_machine(const char* what) {
    if (cm_machine_) return 1;
    // The name is read only after is_machine has accepted the peer; otherwise the fixed text takes
    // its place in the message.
    dprintfx(D_ALWAYS, "%s refused: %s is not a machine of this cluster.\n", what,
             is_machine(machine_) ? machine_->name().chars() : "an unauthenticated peer");
    status_ = 0;
    return 0;
}

// ---- local transactions

BufferedUpdateTransaction::BufferedUpdateTransaction(int32_t code, cmMachine* machine, char* bytes,
                                                     unsigned int size)
    : OutboundTransAction(code, SOCKET_STREAM), target_(machine), bytes_(bytes), size_(size) {
    // The request that queued this transaction may be gone before it runs, so the transaction
    // needs its own hold on the machine.
    target_->get_ref("BufferedUpdateTransaction::BufferedUpdateTransaction()");
}

BufferedUpdateTransaction::~BufferedUpdateTransaction() {
    // Matters for a transaction destroyed without having run. After do_command bytes_ is null and
    // this does nothing.
    std::free(bytes_);
    target_->rel_ref("BufferedUpdateTransaction::~BufferedUpdateTransaction()");
}

void BufferedUpdateTransaction::do_command() {
    // The received bytes are read back as if they came from a connection, so apply can use the
    // same decoding methods as a direct handler.
    QwStream stream(new MemoryFileDesc(bytes_, size_));
    stream.decode();
    {
        // The update reads the configuration (the machine's stanza, the
        // cluster's resource checks) on the queue's thread, beside a re-read.
        ConfigurationShare shared(cmState::thecm, "virtual void BufferedUpdateTransaction::do_command()");
        apply(stream);
    }
    // The configuration share ended with the block above, so it is held for the apply step alone.
    // Clearing the pointer keeps the destructor from freeing the buffer twice.
    std::free(bytes_);
    bytes_ = nullptr;
    size_ = 0;
    // apply returns nothing, so the status is 1 even when the decoding inside it failed; such
    // failures show in the log at most.
    status_ = 1;
}

void StartdInfoLocalTransaction::apply(QwStream& stream) { target_->startdInfo(*cmState::thecm, stream); }

// The result of scheddInfo is dropped here, while ScheddInfoCommand, which runs the same update
// straight from the connection, makes it the status.
void ScheddInfoLocalTransaction::apply(QwStream& stream) { target_->scheddInfo(*cmState::thecm, stream); }

void SendAllAdaptersLocalTransaction::apply(QwStream& stream) {
    static const char* const fn = "virtual void SendAllAdaptersLocalTransaction::do_command()";
    static const char* const where = "SendAllAdaptersInboundTransaction::do_command";
    dprintfx(D_FULLDEBUG, "Got SendAllAdapters command from %s\n", target_->name().chars());
    cm* c = cm::thecm;
    // A read lock is enough, as the path is not changed here. It is taken before the machine lock
    // and released after it, and a new caller needing both must keep that order.
    if (c) read_lock(c->serverpath.lock(), fn, "serverpath");
    lock_qwmachine(target_, where);
    // One below the current count: with a count of 7 the adapters are marked 6. Marking comes
    // before decoding, so an adapter missing from the new report keeps the old generation and does
    // not pass as current.
    const int generation = QwConfig::global_config_count.load() - 1;
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = target_->adapter_list().list().next(cursor)) {
        a->set_config_generation(generation);
        // The type test is what makes the static_cast valid. A manager's switch adapters are
        // reached by its own traversal rather than by this loop, so they are marked separately.
        if (a->isType(QW_ADAPTER_MANAGER)) {
            QwAdapterManager* manager = static_cast<QwAdapterManager*>(a);
            NotCurrentAdapters not_current(generation);
            manager->traverse(not_current);
            manager->followManaged();
        }
    }
    // The flag stays set through the decoding and the linking, then goes back to 0. Its last part,
    // 120, is the code this transaction was constructed with.
    stream.set_route_flag(QwStream::pack_route_flag(4, 3, 120));
    // The node daemon's record in the form its updates take.
    if (!target_->decode_update(stream))
        dprintfx(D_ALWAYS, "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                 target_->name().chars());
    // The managers of the list take the switch adapters they name.
    target_->linkAdapterManagers();
    stream.set_route_flag(0);
    // Reached after a failed decode too, since that is just logged; an early return above would
    // leave both locks held.
    unlock_qwmachine(target_, where);
    if (c) release_lock(c->serverpath.lock(), fn, "serverpath");
}

// ---- buffer handlers

void StartdInfoInboundTransaction::do_command() {
    if (!have_machine("StartdInfo")) return;
    char* bytes = nullptr;
    unsigned int size = 0;
    if (!receive_buffer(*stream_, bytes, size)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", cm_machine()->name().chars());
        status_ = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ StartdInfo machine %s\n", cm_machine()->name().chars());
    // The transaction takes over bytes and frees them, so this handler must not touch the buffer
    // afterwards. Nothing is sent back to the peer.
    local_queue(cm_machine())->enQueue(new StartdInfoLocalTransaction(cm_machine(), bytes, size), cm_machine());
}

void ScheddInfoInboundTransaction::do_command() {
    static const char* const fn = "virtual void ScheddInfoInboundTransaction::do_command()";
    if (!have_machine("ScheddInfo")) return;
    char* bytes = nullptr;
    unsigned int size = 0;
    if (!receive_buffer(*stream_, bytes, size)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", cm_machine()->name().chars());
        status_ = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ ScheddInfo %s\n", cm_machine()->name().chars());
    // The reply follows the version the peer was known by when its request
    // came: the update queued here may record another one meanwhile.
    const int version = remoteVersion();
    local_queue(cm_machine())->enQueue(new ScheddInfoLocalTransaction(cm_machine(), bytes, size), cm_machine());
    // A peer that does not pass this test gets no reply, though its update is already queued.
    if (!peer_version_above(version, 129)) return;
    // The fair-share interval while fair share is on, else 0.
    QwCluster* cluster = QwConfig::this_cluster;
    // A missing cluster counts as fair share off. With an interval of 300 the peer is sent 300
    // while fair share is on and 0 while it is off.
    int interval = cluster && cluster->fair_share_on() ? cluster->fair_share_interval : 0;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", fn, interval,
             cm_machine()->name().chars());
    stream_->encode();
    // A failed reply is logged and leaves status_ alone, because the update itself has been
    // accepted.
    if (!stream_->route(interval)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", fn, interval,
                 cm_machine()->name().chars());
        return;
    }
    if (!stream_->endofrecord(1))
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", fn,
                 cm_machine()->name().chars());
}

void SendAllAdaptersInboundTransaction::do_command() {
    static const char* const fn = "virtual void SendAllAdaptersInboundTransaction::do_command()";
    if (!have_machine("SendAllAdapters")) return;
    char* bytes = nullptr;
    unsigned int size = 0;
    if (!receive_buffer(*stream_, bytes, size)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 cm_machine()->name().chars());
        status_ = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ SendAllAdapters machine %s\n", cm_machine()->name().chars());
    // Read before enQueue for the same reason as in the ScheddInfo handler: the queued update may
    // run at any moment after that.
    const int version = remoteVersion();
    local_queue(cm_machine())->enQueue(new SendAllAdaptersLocalTransaction(cm_machine(), bytes, size), cm_machine());
    if (!peer_version_above(version, 90)) return;
    QwCluster* c = QwConfig::this_cluster;
    stream_->encode();
    struct Pair {
        int32_t spec;
        int32_t value;
    } pairs[] = {{17038, c ? c->Sched_Type : 0},
                 {17080, c ? c->PmptSupType : 0},
                 {QW_MachineProtocolVersion, QW_PROTOCOL_VERSION}};
    // The reply is a run of number and value pairs: 17038 and its value, 17080 and its value, then
    // the protocol version. Without a cluster the first two values are 0.
    for (Pair& p : pairs) {
        Element* e = Element::allocate_int(p.value);
        // The value is not written if its number failed to go out. The element is deallocated
        // before ok is tested, so the failing path does not leak it.
        const int ok = stream_->route(p.spec) && e->route(*stream_);
        e->deallocate();
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", fn,
                     specification_name(static_cast<QW_Specification>(p.spec)));
            status_ = 0;
            return;
        }
    }
    // 4001 follows the last pair and closes the list. A failure from here on sets the status to 0
    // but does not take back the queued update.
    int end = 4001;
    if (!stream_->route(end) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data.\n", fn);
        status_ = 0;
    }
}

// ---- direct handlers

void ScheddInfoCommand::do_command() {
    if (!have_machine("ScheddInfo")) return;
    dprintfx(D_PERF, "@@@ ScheddInfo  machine %s\n", cm_machine()->name().chars());
    // Decodes on the request's own stream with no buffer or queue between, so the outcome is known
    // in time to become the status.
    status_ = cm_machine()->scheddInfo(*cmState::thecm, *stream_);
}

void ScheddShutdownCommand::do_command() {
    static const char* const who = "ScheddShutdownCommand::do_command";
    if (!have_machine("ScheddShutdown")) return;
    cmMachine* m = cm_machine();
    dprintfx(D_ALWAYS | D_PERF, "@@@ ScheddShutdown machine %s\n", m->name().chars());
    // Queues first, then the machine, as in ScheddResetCommand. Two handlers taking these locks in
    // opposite orders could each wait for the other for ever.
    lock_queues_for(who);
    lock_qwmachine(m, who);
    m->time_stamp = cmclock::now();
    m->set_connected(0);
    // A machine not flagged SCHEDD_UP skips schedd_down and gets just the new time stamp and
    // connection state.
    if (m->flag(cmMachine::SCHEDD_UP)) m->schedd_down(*cmState::thecm);
    unlock_queues_for(who);
    unlock_qwmachine(m, who);
}

void StartdShutdownCommand::do_command() {
    static const char* const who = "StartdShutdownCommand::do_command";
    if (!have_machine("StartdShutdown")) return;
    cmMachine* m = cm_machine();
    dprintfx(D_ALWAYS | D_PERF, "@@@ StartdShutdown machine %s\n", m->name().chars());
    lock_qwmachine(m, who);
    // Runs with the machine lock already held by this handler, and without the queue locks that
    // the two schedd handlers around it take.
    m->startd_shutdown(*cmState::thecm);
    unlock_qwmachine(m, who);
}

void ScheddResetCommand::do_command() {
    static const char* const who = "ScheddResetCommand::do_command";
    if (!have_machine("ScheddReset")) return;
    cmMachine* m = cm_machine();
    dprintfx(D_FULLDEBUG, "Got ScheddReset command from %s\n", m->name().chars());
    dprintfx(D_PERF, "@@@ ScheddReset machine %s\n", m->name().chars());
    // Tested before any lock is taken: a discarded reset leaves the time stamp, state code and
    // connection state untouched.
    if (m->schedd_fenced) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", m->name().chars());
        return;
    }
    lock_queues_for(who);
    lock_qwmachine(m, who);
    m->time_stamp = cmclock::now();
    // The state code and the connection are set before schedd_reset, so that call finds the record
    // already in its new state.
    m->schedd_state_code = 0;
    m->set_connected(1);
    m->schedd_reset(*cmState::thecm);
    unlock_queues_for(who);
    unlock_qwmachine(m, who);
}

void SendCMDaemonsRunsHereInboundTransaction::do_command() {
    static const char* const fn = "virtual void SendCMDaemonsRunsHereInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ SendDaemonsRunsHere\n");
    const char* peer = is_machine(machine_) ? machine_->name().chars() : "";
    int startd_here = -1, schedd_here = -1;
    stream_->decode();
    // A failed read is logged and the handler goes on. Both numbers start at -1, which differs
    // from a plain 0 or 1 answer.
    if (!stream_->route(startd_here)) dprintfx(D_ALWAYS, "Could not receive startd_runs_here from %s\n", peer);
    if (!stream_->route(schedd_here)) dprintfx(D_ALWAYS, "Could not receive schedd_runs_here from %s\n", peer);
    // Only the authenticated peer's own machine is changed.
    cmMachine* m = collector_machine(machine_);
    if (!m) {
        dprintfx(D_ALWAYS, "Cannot find machine %s to set startd/schedd runs here!\n", peer);
        return;
    }
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().chars());
    m->machine_lock.p();
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().chars());
    m->startd_runs_here = startd_here;
    m->schedd_runs_here = schedd_here;
    m->machine_lock.v();
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().chars());
    // This class does not derive from CollectorTransaction, so it looks up the machine itself and
    // must release the reference itself. The early return above has none to release.
    m->rel_ref(fn);
}
