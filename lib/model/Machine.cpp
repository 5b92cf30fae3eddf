#include "model/Machine.h"

#include <atomic>

#include "log/Debug.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

namespace {

Machine* make_machine() { return new Machine; }

// Every record of type code QW_MACHINE is made through the hook, so that a
// program's own machine class is what decoders create.
Context* allocate_through_hook() {
    Machine* (*factory)() = Machine::_allocFcn;
    return factory ? factory() : nullptr;
}

[[maybe_unused]] const int machine_factory_registered =
    Context::register_factory(QW_MACHINE, &allocate_through_hook);

std::atomic<Machine::TransactionPeerLookup> peer_lookup{nullptr};

bool refcount_traced() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE); }

}  // namespace

Machine* (*Machine::_allocFcn)() = &make_machine;

Machine::Machine() : protocol_lock_(1, 0), last_known_version_(0) {}

Machine::~Machine() {}

int Machine::get_ref(const char* label) {
    string name = name_;
    ref_lock_.p();
    int count = ref_count_.fetch_add(1, std::memory_order_relaxed) + 1;
    ref_lock_.v();
    if (refcount_traced()) {
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name.chars(), count,
                 label ? label : "NULL");
    }
    return count;
}

int Machine::rel_ref(const char* label) {
    // The release may delete the record: everything the trace needs is
    // taken before.
    string name = name_;
    const bool traced = refcount_traced();
    int count = release_ref("MACHINE", name.chars());
    if (traced) {
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name.chars(), count,
                 label ? label : "NULL");
    }
    return count;
}

Element* Machine::key() { return Element::allocate_string(name_); }

int Machine::matches(Element* key) {
    if (!key || key->type() != QW_STRING) return 0;
    string text;
    key->to_string(text);
    return text == name_ ? 1 : 0;
}

int Machine::getLastKnownVersion() {
    static const char* const caller = "int Machine::getLastKnownVersion()";
    read_lock(protocol_lock_, caller, "protocol lock");
    int version = last_known_version_;
    release_lock(protocol_lock_, caller, "protocol lock");
    return version;
}

void Machine::setLastKnownVersion(int version) {
    static const char* const caller = "void Machine::setLastKnownVersion(int)";
    write_lock(protocol_lock_, caller, "protocol lock");
    last_known_version_ = version;
    release_lock(protocol_lock_, caller, "protocol lock");
}

void Machine::set_transaction_peer_lookup(TransactionPeerLookup lookup) { peer_lookup.store(lookup); }

Machine* Machine::peer_of_calling_thread() {
    TransactionPeerLookup lookup = peer_lookup.load();
    if (!lookup) return nullptr;
    void* transaction = Thread::current()->transaction();
    return transaction ? lookup(transaction) : nullptr;
}
