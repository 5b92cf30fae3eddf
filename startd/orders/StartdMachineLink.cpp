// The process object's link to the machine record family.
#include "orders/StartdMachineLink.h"

#include <ctime>

#include "steps/StartdNode.h"
#include "steps/StartdCheckpoint.h"
#include "orders/StartdCommands.h"
#include "host/StartdLinuxCpuAffinity.h"
#include "steps/StartdMachine.h"
#include "steps/StartdOutbound.h"
#include "orders/StartdTreeDelivery.h"
#include "steps/StarterTable.h"
#include "daemon/NetConnection.h"
#include "config/Keywords.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"

namespace {

// A machine record encoded into memory while the machine lock is held, so
// that the network send happens without it.
class BufferedRecord {
public:
    // Members are initialised in the order they are declared, so fd_ must stay ahead of stream_,
    // which is built on it.
    BufferedRecord() : fd_(new MemoryFileDesc()), stream_(fd_) {}
    QwStream& stream() { return stream_; }
    // The reference points into the descriptor and is good only as long as this object lives. The
    // transactions below keep the buffer as a member for that reason.
    const std::vector<uint8_t>& bytes() const { return fd_->written(); }

private:
    MemoryFileDesc* fd_;  // owned by the stream
    QwStream stream_;
};

// The record the node keeps for its central manager (the one the machine
// updates are encoded for); null while none is configured.
Machine* central_manager() {
    // Null also when there is no node object yet, so callers must allow for a null record.
    StartdNode* d = StartdNode::theNode;
    if (!d) return nullptr;
    const string host = d->settingsSnapshot().cm_host;
    return host.empty() ? nullptr : d->peerMachine(host.chars());
}

// Code 20 to the central manager's collector: the update as one counted
// byte string, then the end of the record; no acknowledgement is read.
// Three retries.
class SendContextOutboundTransaction : public OutboundTransAction {
public:
    // The update is encoded here, when the transaction is made, not when it is sent. Every attempt
    // sends the same bytes, and later changes to the machine are not in them.
    SendContextOutboundTransaction(StartdMachine& m, Machine* cm) : OutboundTransAction(20, SOCKET_STREAM) {
        set_origin(ROUTE_STARTD);
        set_destination(ROUTE_CM);
        // A failure is logged there; whatever the buffer holds is sent.
        buffer_machine_update(m, buffer_.stream(), cm);
    }
    void do_command() override {
        status_ = route_buffered_record(*stream_, buffer_.bytes());
        if (!status_) {
            dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send machine context to central manager.\n");
            return;
        }
        // Contact with the central manager is noted only after both the bytes and this end of
        // record have gone out.
        status_ = stream_->endofrecord(1);
        if (!status_) {
            dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send endofrecord to central manager.\n");
            return;
        }
        // The connection was authenticated by the central manager: it has
        // heard from this machine.
        if (StartdNode* d = StartdNode::theNode) d->noteCmContact();
    }
    _reinit_rc reInit(int) override { return retry_.next(); }

private:
    BufferedRecord buffer_;
    RetryCount retry_;
};

// Code 120 to the central manager's collector: the machine with its
// adapter list only, then the central manager's answer, whose scheduler
// and preemption-support types must match the local ones or the node
// daemon shuts down.  Runs without the process-wide control.  A failed
// attempt is retried a few times, and never once shutdown has begun.
class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int32_t kRetries = 3;

    SendAllAdaptersOutboundTransaction(StartdMachine& m, int scheduler_type, int preempt_type)
        : OutboundTransAction(120, SOCKET_STREAM),
          scheduler_type_(scheduler_type),
          preempt_type_(preempt_type),
          retry_(kRetries) {
        static const char* const fn = "SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction()";
        set_origin(ROUTE_STARTD);
        set_destination(ROUTE_CM);
        dprintfx(D_STARTD, "SendAllAdapters: Preparing machine object buffer with adapter list only to Central Manager.\n");
        QwStream& b = buffer_.stream();
        // The read lock covers the encoding only, so the adapter list cannot change halfway
        // through. Sending happens later from the buffer, without the lock.
        m.readLock(fn);
        b.encode();
        // The flag limits the route to the adapter list, so it has to be set before route is
        // called.
        b.set_route_flag(ADAPTER_REPORT_ROUTE_FLAG);
        Element* element = &m;
        if (element->route(b)) {
            b.endofrecord(1);
            b.set_route_flag(0);
        } else {
            dprintfx(D_ALWAYS, "SendAllAdapters: Failed to buffer machine context.\n");
        }
        m.unlock(fn);
    }
    // The command waits on the network for an answer. Keeping the control through that wait would
    // hold up the threads that need it.
    int set_thread_control() override { return Thread::loseControl(); }
    void do_command() override {
        dprintfx(D_STARTD, "SendAllAdapters: Sending machine object buffer with adapter list only to Central Manager.\n");
        status_ = route_buffered_record(*stream_, buffer_.bytes());
        if (!status_) {
            dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to Central Manager.\n");
            return;
        }
        status_ = stream_->endofrecord(1);
        if (!status_) {
            dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send endofrecord to Central Manager.\n");
            return;
        }
        // A negative result means no usable answer: the attempt is marked failed and may be
        // retried. With 0 the types differ, and the node shuts down while the transaction itself
        // counts as sent. A positive result needs nothing more.
        const int match = check_adapter_report_reply(*stream_, scheduler_type_, preempt_type_, central_manager());
        if (match < 0) {
            status_ = 0;
            return;
        }
        if (match == 0) {
            if (StartdNode* d = StartdNode::theNode) d->sigShutdown();
        }
    }
    _reinit_rc reInit(int) override {
        StartdNode* d = StartdNode::theNode;
        // Tested before the counter, so attempts still left are not used once shutdown has begun.
        if (d && d->shuttingDown()) return REINIT_GIVE_UP;
        return retry_.next();
    }

private:
    BufferedRecord buffer_;
    int scheduler_type_;
    int preempt_type_;
    RetryCount retry_;
};

// The node is looked up on each call, so this hook can be installed before the node object exists;
// until then it does nothing.
void early_update() {
    if (StartdNode* d = StartdNode::theNode) d->requestUpdate();
}

// Without a node the factor is 1.0, which leaves a value multiplied by it unchanged.
double machine_speed() {
    StartdNode* d = StartdNode::theNode;
    return d ? static_cast<double>(d->machineFactor()) : 1.0;
}

bool shutting_down() {
    StartdNode* d = StartdNode::theNode;
    return d && d->shuttingDown();
}

// Receiving this request counts as word from the central manager, and that is noted before the
// steps are checked.
void verify_steps() {
    if (StartdNode* d = StartdNode::theNode) {
        d->noteCmContact();
        d->starters().verifySteps();
    }
}

}  // namespace

// xdr_bytes writes a four-byte length, then the data padded to a multiple of four: 5 bytes take 4
// + 5 + 3 = 12 on the wire. The encode call must come first, since a stream left in decode mode
// would write into data. Encoding only reads, which is what allows the const_cast. The caller ends
// the record.
int route_buffered_record(QwStream& stream, const std::vector<uint8_t>& bytes) {
    stream.encode();
    unsigned int size = static_cast<unsigned int>(bytes.size());
    char* data = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    static char empty = 0;
    // An empty vector may give a null pointer. The static byte provides a valid address, and a
    // length of 0 is sent.
    if (!data) data = &empty;
    return xdr_bytes(stream.xdrs(), &data, &size, size);
}

// Must run before the first machine or step record is made. create_node_machine calls the
// allocator set here, and node_machine gives null for a record that is not a StartdMachine.
void install_node_factories() {
    Machine::_allocFcn = &StartdMachine::createStartdMachine;
    Step::_allocFcn = &StartdStep::createStartdStep;
    CkptUpdateData::_allocFcn = &StartdCkptUpdateData::create;
    install_tree_delivery();
    StartdMachine::requestEarlyUpdate = &early_update;
    StartdMachine::machineSpeed = &machine_speed;
}

Machine* create_node_machine(const string& host) {
    Machine* m = Machine::_allocFcn();
    if (!m) return nullptr;
    m->init(host);
    // This reference belongs to the caller, who has to release it.
    m->get_ref("Machine* create_node_machine(const string&)");
    return m;
}

// Gives null for a null pointer and for any other kind of machine record. Most functions below
// accept that null and do nothing.
StartdMachine* node_machine(Machine* m) { return dynamic_cast<StartdMachine*>(m); }

void reset_node_machine(StartdMachine* m) {
    if (m) m->reset();
}

void configure_node_machine(StartdMachine* m, const string& execute_dir, StarterTable* starters,
                            const string& start_expr) {
    if (!m) return;
    // The settings go in before calculateTime and initState, so both run on the new values.
    m->set_execute_dir(execute_dir);
    m->set_starter_table(starters);
    m->set_start_expression(start_expr);
    // Without a node or a cluster the policy expressions stay as they were.
    if (StartdNode* d = StartdNode::theNode)
        if (QwCluster* c = d->cluster())
            m->set_policy_expressions(c->suspend_expr, c->continue_expr, c->vacate_expr, c->kill_expr);
    m->calculateTime();
    m->initState();
}

void init_node_smt_state(StartdMachine* m, const char* who) {
    if (m) m->initSmtState(who);
}

double node_machine_speed_factor(StartdMachine* m) { return m ? m->speed_factor() : 1.0; }

// With a maximum of 4, -2 becomes 1, 9 becomes 4 and 0 stays 0. The negative case comes first so
// that its default also meets the maximum: -1 with a maximum of 0 becomes 1 and then 0.
int checked_prestarted_starters(int value, int max_starters) {
    if (value < 0) {
        dprintfx(D_ALWAYS, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n", value);
        value = 1;
    }
    if (value > max_starters) {
        dprintfx(D_ALWAYS,
                 "Prestarted_starters value( %d) can't be more the Max_starters( %d). Prestarted_starters are set to "
                 "Max_starters( %d).\n",
                 value, max_starters, max_starters);
        value = max_starters;
    }
    return value;
}

void check_node_prestarted_starters(StartdMachine* m) {
    static const char* const fn = "void check_node_prestarted_starters(StartdMachine*)";
    if (!m) return;
    // One write lock covers reading, checking and storing, so a change made in between by another
    // holder of the lock cannot be lost.
    m->writeLock(fn);
    m->set_prestarted_starters(checked_prestarted_starters(m->prestarted_starters(), m->max_starters()));
    m->unlock(fn);
}

void setup_node_admin(StartdMachine* m, StarterTable* starters, const Vector<string>& admin_hosts,
                      const Vector<string>& administrators, void (*delete_status_files)(const string& step_id)) {
    // Has to run before the first administration request, since the setup starts with null
    // pointers and empty lists. The lists are copied, so a changed configuration takes effect only
    // through another call.
    StartdAdminSetup& s = startd_admin_setup();
    s.machine = m;
    s.starters = starters;
    s.admin_hosts = admin_hosts;
    s.administrators = administrators;
    s.shuttingDown = &shutting_down;
    s.verifySteps = &verify_steps;
    s.deleteStatusFiles = delete_status_files;
}

void evaluate_node_machine(StartdMachine* m) {
    if (m) m->evaluateLoad();
}

void prepare_node_machine_update(StartdMachine* m) {
    if (!m) return;
    // Runs first, so evaluateConfig sees what it left in the record.
    m->memoryRealVirtual();
    m->evaluateConfig();
}

void mark_node_machine_changed(StartdMachine* m) {
    static const char* const fn = "void mark_node_machine_changed(StartdMachine*)";
    if (!m) return;
    m->readLock(fn);
    m->setChangebits();
    m->unlock(fn);
}

void reload_node_run_policy(StartdMachine* m) {
    if (m) m->reloadRunpolicy();
}

void merge_node_run_policy(StartdMachine* m) {
    if (m) m->mergeRunpolicy();
}

void stamp_node_machine_event(StartdMachine* m) {
    static const char* const fn = "void stamp_node_machine_event(StartdMachine*)";
    if (!m) return;
    m->writeLock(fn);
    // The present time in whole seconds takes the place of the last keyboard event.
    m->set_last_keyboard_event(static_cast<int>(time(nullptr)));
    m->unlock(fn);
}

// A null machine counts as not suspended, and the check is not called for it.
int node_machine_suspended(StartdMachine* m) { return m && m->suspend_start_check() ? 1 : 0; }

OutboundTransAction* make_machine_update(StartdMachine* m, Machine* cm) {
    if (!m) return nullptr;
    // The constructor encodes the machine at once, so bring the record up to date before this
    // call. Callers must be ready for the null that a null machine gives.
    return new SendContextOutboundTransaction(*m, cm);
}

OutboundTransAction* make_adapter_report(StartdMachine* m, int scheduler_type, int preempt_type) {
    if (!m) return nullptr;
    // The constructor takes the machine's read lock, so the caller must not hold its write lock.
    // The two types are kept for comparison with the central manager's answer.
    return new SendAllAdaptersOutboundTransaction(*m, scheduler_type, preempt_type);
}

// No queue to the master daemon is kept on this node yet.
int queue_to_master(StartdMachine*, OutboundTransAction* t) {
    // Taking and dropping a reference frees a transaction that nobody else holds: its count goes
    // from 0 to 1 and back. The caller gives t up here and must not use it afterwards; the 0
    // returned says it was not queued.
    if (t) {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
    return 0;
}

StartdLinuxCpuAffinity* create_node_cpu_affinity() { return new StartdLinuxCpuAffinity(); }
// Takes back what create_node_cpu_affinity made. delete needs the full class, which is included
// above; a null pointer does nothing.
void release_node_machine_parts(StartdLinuxCpuAffinity* affinity) { delete affinity; }
