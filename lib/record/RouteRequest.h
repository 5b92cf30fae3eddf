// What a record on the wire may ask of the request it travels in: which
// fields the request wants, whether an element may be routed for it, and
// who its peer is.  The calling thread's transaction slot
// (Thread::transaction()) holds the RouteRequest* of the request it serves;
// the transactions (trans/TransAction.h) are route requests, and so is
// whatever else makes records for a peer in a thread's name.
#pragma once

#include <optional>

#include "thread/Thread.h"

class Element;
class Machine;
template <class T>
class Vector;

class RouteRequest {
public:
    virtual ~RouteRequest() = default;

    // The request the calling thread serves; null when it serves none.
    static RouteRequest* of_calling_thread() { return static_cast<RouteRequest*>(Thread::current()->transaction()); }

    // Whether an element may be routed for this request.
    virtual int enableRoute(Element* element) = 0;
    // The specification numbers this request routes; null: none.
    virtual Vector<int>* specificationVector() = 0;
    // The machine record of the request's peer; null when it has none.
    virtual Machine* peer_machine() = 0;
    // That peer's last known protocol version; empty when the request has
    // no peer machine.
    virtual std::optional<int> peer_version() = 0;
};
