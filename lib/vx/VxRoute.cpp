/*
 * Writes a torus machine to a stream or reads it back, with the same functions serving both
 * directions. The order of the route calls is therefore the wire format, and both ends must agree
 * on it. VxMachine::routeFastPath sends the scalars and then the four lists, whose elements route
 * their own nested lists; the first failure ends the chain with 0. enableBPRoute has to run
 * beforehand if only some BPs are to be sent.
 */
#include <cstring>
#include <ctime>

#include "stream/NetStream.h"
#include "vx/VxRecords.h"

namespace {

// No list of a torus machine's records is longer than this (a machine of
// 16x16x16 BPs has 4096 BPs and 12288 switches and about as many wires).
constexpr int kMaxListLength = 1 << 20;

int route_int(QwStream& s, int& v) { return s.route(v); }

// Goes through an int, which is written when encoding and replaced when decoding. The value read
// is not checked against the enumerators: a BP state of 9 stays 9 and prints as "(unknown)".
template <class E>
int route_enum(QwStream& s, E& v) {
    int raw = static_cast<int>(v);
    if (!s.route(raw)) return 0;
    v = static_cast<E>(raw);
    return 1;
}

int route_size3(QwStream& s, VxSize& v) { return s.route(v.x) && s.route(v.y) && s.route(v.z); }

// Used when reading, before anything is allocated: 1048576 passes, while 1048577 or -1 fails.
int route_count(QwStream& s, int& n) {
    if (!s.route(n)) return 0;
    return n >= 0 && n <= kMaxListLength;
}

// Each element of list (encode) or as many new elements as the count says
// (decode), each routed by f.  skip(e) leaves an element out of what is
// written.
template <class T, class F, class Skip>
int route_list(QwStream& s, VxRefList<T>& list, F f, Skip skip) {
    int n = 0;
    if (s.direction() == XDR_ENCODE) {
        // The count precedes the elements, so the list is walked twice and skip must answer alike
        // both times. Three BPs with one disabled give n = 2 and two records.
        list.each([&](T* e) {
            if (!skip(e)) ++n;
        });
        if (!s.route(n)) return 0;
        int ok = 1;
        // each cannot be stopped early, so after a failure ok turns the remaining visits into
        // no-ops.
        list.each([&](T* e) {
            if (ok && !skip(e)) ok = f(s, *e);
        });
        return ok;
    }
    if (!route_count(s, n)) return 0;
    for (int i = 0; i < n; ++i) {
        T* e = new T;
        // Appended before it is filled, so that the list already holds the element if reading
        // breaks off.
        list.append(e);
        if (!f(s, *e)) return 0;
    }
    return 1;
}

template <class T, class F>
int route_list(QwStream& s, VxRefList<T>& list, F f) {
    return route_list(s, list, f, [](T*) { return false; });
}

int route_ionode(QwStream& s, VxIONode& n) {
    return s.route(n.id) && s.route(n.ipAddress) && s.route(n.currentPartition) &&
           route_enum(s, n.currentPartitionState);
}

// bpId, fullName, ioNodeCount and libInteger do not travel; a card that was read has their
// defaults.
int route_nodecard(QwStream& s, VxNodeCard& c) {
    return s.route(c.id) && route_enum(s, c.state) && route_enum(s, c.quarter) && s.route(c.currentPartition) &&
           route_enum(s, c.currentPartitionState) && route_int(s, c.subDividedBusy) &&
           route_list(s, c.ioNodeList, route_ionode);
}

// routeEnabled is not sent, so a BP that was read starts out enabled, whatever the sender had
// selected.
int route_bp(QwStream& s, VxBP& bp) {
    return s.route(bp.id) && route_enum(s, bp.state) && route_size3(s, bp.location) && s.route(bp.real_memory) &&
           route_int(s, bp.ioNodeCount) && s.route(bp.currentPartition) && route_enum(s, bp.currentPartitionState) &&
           route_int(s, bp.subDividedBusy) && route_list(s, bp.nodeCardList, route_nodecard);
}

// fromPort goes first, although the class declares toPort first.
int route_connection(QwStream& s, VxPortConnection& c) {
    return route_enum(s, c.fromPort) && route_enum(s, c.toPort) && s.route(c.partition) &&
           route_enum(s, c.partitionState);
}

// Serves both the machine's switches and a partition's own switch settings, so a change here
// alters both.
int route_switch(QwStream& s, VxSwitch& w) {
    return s.route(w.id) && route_enum(s, w.state) && s.route(w.bpId) && route_enum(s, w.dimension) &&
           route_list(s, w.connections, route_connection);
}

int route_wire(QwStream& s, VxWire& w) {
    return s.route(w.id) && route_enum(s, w.state) && s.route(w.fromComponentId) && route_enum(s, w.fromPort) &&
           s.route(w.toComponentId) && route_enum(s, w.toPort) && s.route(w.currentPartition) &&
           route_enum(s, w.currentPartitionState);
}

// A partition's switch settings are its own (its switch list owns them).
int route_partition_switches(QwStream& s, VxPartition& p) {
    int n = 0;
    if (s.direction() == XDR_ENCODE) {
        n = p.switchList.count();
        if (!s.route(n)) return 0;
        typename ContextList<VxSwitch>::cursor_t c = nullptr;
        while (VxSwitch* w = p.switchList.list().next(c))
            if (!route_switch(s, *w)) return 0;
        return 1;
    }
    if (!route_count(s, n)) return 0;
    for (int i = 0; i < n; ++i) {
        VxSwitch* w = new VxSwitch;
        typename ContextList<VxSwitch>::cursor_t c = nullptr;
        // From here the partition owns the switch, so a failed read below needs no delete.
        p.switchList.insert_last(w, c);
        if (!route_switch(s, *w)) return 0;
    }
    return 1;
}

// BPs, wires and node cards go as identifiers, not records, so a partition may name a BP that
// enableBPRoute left out. textIndex is not sent.
int route_partition(QwStream& s, VxPartition& p) {
    return s.route(p.id) && route_enum(s, p.state) && s.route(p.description) && s.route(p.owner) &&
           p.users.route(s) && route_enum(s, p.connection) && route_int(s, p.size) && route_size3(s, p.shape) &&
           route_int(s, p.ioNodeCount) && route_enum(s, p.nodeMode) && p.ioNodeIds.route(s) &&
           s.route(p.mloaderImage) && s.route(p.vxrtsImage) && s.route(p.linuxImage) && s.route(p.ramDiskImage) &&
           s.route(p.cnLoadImage) && s.route(p.ioLoadImage) && route_int(s, p.small) && p.bpIds.route(s) &&
           p.nodeCardIds.route(s) && p.wireIds.route(s) && route_partition_switches(s, p);
}

}  // namespace

int VxMachine::routeFastPath(QwStream& s) {
    if (!(s.route(machineId) && route_size3(s, machineSize) && route_size3(s, bpSize) && route_int(s, totalJobCount) &&
          route_int(s, runningJobCount) && route_int(s, lastUpdate) && s.route(mloaderImage) &&
          s.route(vxrtsImage) && s.route(linuxImage) && s.route(ramDiskImage) && s.route(cnLoadImage) &&
          s.route(ioLoadImage)))
        return 0;
    // Only BPs are filtered; switches, wires and partitions go in full. A reader does not use the
    // skip function, it takes as many BPs as the count says.
    return route_list(s, bpList, route_bp, [](VxBP* bp) { return !bp->enableRoute(); }) &&
           route_list(s, switchList, route_switch) && route_list(s, wireList, route_wire) &&
           route_list(s, partitionList, route_partition);
}

// Overwrites the flag of each BP, so nothing remains of an earlier selection. Null turns all on
// and an empty vector turns all off; identifiers must match exactly, including case.
void VxMachine::enableBPRoute(Vector<string>* names) {
    bpList.each([&](VxBP* bp) {
        int on = names ? 0 : 1;
        for (int i = 0; names && i < names->size() && !on; ++i)
            if (std::strcmp((*names)[i].chars(), bp->id.chars()) == 0) on = 1;
        bp->routeEnabled = on;
    });
}

void VxMachine::setLastUpdate() {
    const std::time_t now = std::time(nullptr);
    // lastUpdate is an int, so a time beyond 2147483647 is held at that value instead of wrapping
    // to a negative one.
    lastUpdate = now > 0x7fffffff ? 0x7fffffff : static_cast<int>(now);
}
