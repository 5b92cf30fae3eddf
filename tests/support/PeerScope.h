// For the life of a PeerScope the calling thread serves a transaction whose
// peer is the given machine (or none): what a record's decoder sees while a
// daemon reads a request from that peer.
#pragma once

#include "model/Machine.h"
#include "thread/Thread.h"

namespace qwtest {

class PeerScope {
public:
    explicit PeerScope(Machine* peer) : transaction_{peer} {
        Machine::set_transaction_peer_lookup(&peer_of);
        Thread::current()->set_transaction(&transaction_);
    }
    ~PeerScope() { Thread::current()->set_transaction(nullptr); }
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;

private:
    struct FakeTransaction {
        Machine* peer;
    };
    static Machine* peer_of(void* transaction) { return static_cast<FakeTransaction*>(transaction)->peer; }

    FakeTransaction transaction_;
};

}  // namespace qwtest
