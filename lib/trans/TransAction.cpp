/*
 * Runs a request's work until it reports completion and ends the request's life when its last
 * reference goes. Control centres on reExecute, which calls set_thread_control, puts the
 * transaction in the thread's slot, runs do_command and answers whether another run is wanted. An
 * outbound transaction wraps that in executeCommand, which sets up the stream and its route flag
 * around the loop. Inbound and outbound peer queries pass the machine value through is_machine
 * first, because it may be null or the validation-failure marker.
 */
#include "trans/TransAction.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "log/QwExcept.h"
#include "model/Machine.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"

namespace {

// The marker is a non-null pointer, so a plain null test would let it through to the dereference.
int version_of(Machine* machine) { return is_machine(machine) ? machine->getLastKnownVersion() : 0; }

}  // namespace

void count_transaction(Machine* machine, TransActionCounter::countType kind) {
    if (!is_machine(machine)) return;
    machine->transaction_counter().incrData(kind);
}

// ---- TransAction

TransAction::TransAction() : status_(1), lock_(1, 0), ref_count_(0), started_(false), again_(false) {}

TransAction::~TransAction() {}

int TransAction::remoteVersion() { return 0; }

Machine* TransAction::peer_machine() { return nullptr; }

// Asks the virtual peer_machine, so derived classes need only override that. The empty answer
// keeps "no peer" apart from a peer whose version is 0.
std::optional<int> TransAction::peer_version() {
    Machine* peer = peer_machine();
    if (!peer) return std::nullopt;
    return peer->getLastKnownVersion();
}

int TransAction::set_thread_control() { return Thread::gainControl(); }

Vector<int>* TransAction::specificationVector() { return nullptr; }

int TransAction::get_ref(const char*) {
    // The lock makes the load and the store one step against other holders, so relaxed order is
    // enough for them. The atomic type serves display_ref, which reads without the lock.
    lock_.p();
    int count = ref_count_.load(std::memory_order_relaxed) + 1;
    ref_count_.store(count, std::memory_order_relaxed);
    lock_.v();
    return count;
}

int TransAction::rel_ref(const char*) {
    lock_.p();
    int count = ref_count_.load(std::memory_order_relaxed) - 1;
    ref_count_.store(count, std::memory_order_relaxed);
    // The lock is a member, so it must be released before the delete below. Once it is released
    // with a positive count, another holder may delete the object, so that path touches only the
    // local count.
    lock_.v();
    if (count < 0) refcount_underflow("TRANSACTION", type_name().chars(), count);
    if (count == 0) delete this;
    return count;
}

int TransAction::display_ref() { return ref_count_.load(std::memory_order_relaxed); }

void TransAction::log_trans_start() {}

void TransAction::log_trans_end() {}

int TransAction::reExecute() {
    // The flag spans repeated runs: a transaction that runs three times logs its start before the
    // first and its end after the third.
    if (!started_) {
        started_ = true;
        log_trans_start();
    }
    // Cleared before the run because do_command sets it through execute_again; a request left over
    // from the last run would otherwise repeat the work without end.
    again_ = false;
    set_thread_control();

    // While do_command runs, the thread's transaction slot names this
    // transaction, so code that only has the thread finds the peer.
    Thread* thread = Thread::current();
    // Saved and put back after the run, so a transaction executed inside another one leaves the
    // outer one in the slot.
    void* previous = thread->transaction();
    thread->set_transaction(static_cast<RouteRequest*>(this));
    do_command();
    thread->set_transaction(previous);

    if (again_) return 0;
    started_ = false;
    log_trans_end();
    return 1;
}

string TransAction::type_name() const {
    const char* mangled = typeid(*this).name();
    int rc = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &rc);
    // A failed demangling falls back to the raw name. The string is built before the buffer, which
    // the demangler allocated with malloc, is freed.
    string name(rc == 0 && plain ? plain : mangled);
    std::free(plain);
    return name;
}

// ---- InboundTransAction

InboundTransAction::InboundTransAction(QwStream& stream, Machine* machine)
    : stream_(&stream), machine_(machine), context_(nullptr) {}

InboundTransAction::~InboundTransAction() {}

int InboundTransAction::enableRoute(Element*) { return 1; }

uint32_t InboundTransAction::routeFlag() { return stream_ ? stream_->route_flag() : 0; }

int InboundTransAction::remoteVersion() { return version_of(machine_); }

Machine* InboundTransAction::peer_machine() { return is_machine(machine_) ? machine_ : nullptr; }

int InboundTransAction::commandFilter() { return 0; }

int InboundTransAction::validateFailure() {
    status_ = 1;
    return 1;
}

int InboundTransAction::admin_match(Vector<string>* names) {
    if (!names || !is_machine(machine_)) return 0;
    const string& requester = machine_->name();
    // An unnamed machine is refused here, so an empty entry in the list can't match it.
    if (requester.empty()) return 0;
    const Vector<string>& list = *names;
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == requester) return 1;
    return 0;
}

// ---- QwUserCommand

QwUserCommand::~QwUserCommand() {}

int QwUserCommand::commandFilter() { return 0; }

// ---- OutboundTransAction

OutboundTransAction::OutboundTransAction(int32_t command, SocketType type)
    : command_(command),
      stream_(nullptr),
      origin_(0),
      destination_(0),
      socket_type_(type),
      queue_(nullptr),
      machine_(nullptr),
      purged_(false) {}

OutboundTransAction::~OutboundTransAction() {}

int OutboundTransAction::enableRoute(Element*) { return 1; }

uint32_t OutboundTransAction::routeFlag() {
    // For example, origin 1, destination 2 and command 5 give 0x12000005.
    return QwStream::pack_route_flag(origin_, destination_, command_);
}

int OutboundTransAction::remoteVersion() { return version_of(machine_); }

Machine* OutboundTransAction::peer_machine() { return is_machine(machine_) ? machine_ : nullptr; }

int OutboundTransAction::executeCommand(QwStream* stream) {
    stream_ = stream;
    if (stream_) stream_->set_route_flag(routeFlag());
    // The status answered below is what the last run left; it is 1 from construction if nothing
    // stored another value.
    while (reExecute() == 0) {
    }
    if (stream_) stream_->set_route_flag(0);
    stream_ = nullptr;
    return status_;
}

void OutboundTransAction::enqueued(MachineQueue* queue) { queue_ = queue; }

void OutboundTransAction::dequeued() { queue_ = nullptr; }

void OutboundTransAction::requeue() {}

void OutboundTransAction::start() {}

// The release store pairs with the acquire load in purged(), so a thread that sees the flag also
// sees what was written before it was set.
void OutboundTransAction::purge() { purged_.store(true, std::memory_order_release); }

void OutboundTransAction::cancel() {}

OutboundTransAction::_reinit_rc OutboundTransAction::reInit(int) { return REINIT_RETRY; }
