// For the life of a PeerScope the calling thread serves a request whose
// peer is the given machine (or none): what a record's decoder sees while a
// daemon reads a request from that peer.
#pragma once

#include <optional>

#include "model/Machine.h"
#include "record/RouteRequest.h"
#include "thread/Thread.h"

namespace qwtest {

class PeerScope {
public:
    explicit PeerScope(Machine* peer) : request_(peer) { Thread::current()->set_transaction(&request_); }
    ~PeerScope() { Thread::current()->set_transaction(nullptr); }
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;

private:
    // A request that routes everything and wants every field.
    class PeerRequest : public RouteRequest {
    public:
        explicit PeerRequest(Machine* peer) : peer_(peer) {}
        int enableRoute(Element*) override { return 1; }
        Vector<int>* specificationVector() override { return nullptr; }
        Machine* peer_machine() override { return peer_; }
        std::optional<int> peer_version() override {
            return peer_ ? std::optional<int>(peer_->getLastKnownVersion()) : std::nullopt;
        }

    private:
        Machine* peer_;
    };

    PeerRequest request_;
};

}  // namespace qwtest
