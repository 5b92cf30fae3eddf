// The machine record (minimal): a configuration record named after the
// machine, with the protocol version its daemon last reported and the
// connection and transaction counts of its peers' requests.  The machine's
// advertised attributes and its lists come with the full record.
//
// Identity: type() 17 like every record, sub_type() QW_MACHINE (6),
// type_name() "QwMachine".
//
// Reference counting is traced: with both D_REFCOUNT and D_MACHINE enabled,
// every change writes "+REF(MACHINE): ..." or "-REF(MACHINE): ..." with the
// machine's name (copied before the change), the new count and the label.
#pragma once

#include <cstdint>

#include "config/QwConfig.h"
#include "model/TransActionCounter.h"
#include "thread/Semaphore.h"

class Machine : public QwConfig {
public:
    Machine();
    ~Machine() override;

    QW_Type sub_type() const override { return QW_MACHINE; }
    const char* type_name() const override { return "QwMachine"; }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;
    // A string element of the machine's name.
    Element* key() override;
    // 1 when key is a string element holding the machine's name.
    int matches(Element* key) override;

    // The protocol version the machine last reported, read under the
    // machine's "protocol lock" held for reading.
    int getLastKnownVersion();
    // Records a newly reported version, under the protocol lock for writing.
    void setLastKnownVersion(int version);

    TransActionCounter& transaction_counter() { return counter_; }

    // The factory that makes every machine record the library creates (a
    // decoder allocating type code QW_MACHINE among them); a program points
    // it at its own subclass's.  By default it makes a Machine.
    static Machine* (*_allocFcn)();

    // ---- the peer of the calling thread ----

    // Finds the peer machine of a transaction that a thread serves; the
    // transaction code installs it.
    using TransactionPeerLookup = Machine* (*)(void* transaction);
    static void set_transaction_peer_lookup(TransactionPeerLookup lookup);
    // The machine record of the peer that the calling thread's transaction
    // talks to; null when the thread serves no transaction, no lookup is
    // installed, or the transaction has no peer.  No reference is taken: the
    // transaction holds the machine while the thread serves it.
    static Machine* peer_of_calling_thread();

private:
    Semaphore protocol_lock_;
    int32_t last_known_version_;
    TransActionCounter counter_;
};
