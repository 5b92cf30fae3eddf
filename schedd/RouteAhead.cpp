#include "RouteAhead.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <system_error>
#include <vector>

#include "record/CallerEncoding.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "thread/Thread.h"

namespace {

// The settings a list reads from its stream while it encodes itself.
struct ListSettings {
    int update_mode = 0;
    int ownership = 0;
    int auxiliary = 0;
    uint32_t route_flag = 0;

    explicit ListSettings(const QwStream& s)
        : update_mode(s.list_update_mode()),
          ownership(s.ownership_setting()),
          auxiliary(s.auxiliary_setting()),
          route_flag(s.route_flag()) {}
    void apply(QwStream& s) const {
        s.set_list_update_mode(update_mode);
        s.set_ownership_setting(ownership);
        s.set_auxiliary_setting(auxiliary);
        s.set_route_flag(route_flag);
    }
};

// One run's items encoded: their bytes, how many were routed, and whether
// each could be encoded.
struct EncodedRun {
    std::vector<uint8_t> bytes;
    int routed = 0;
    bool ok = true;
};

EncodedRun encode_run(const ItemEncoder& encode, const ListSettings& settings, const CallerEncoding& state,
                      std::size_t from, std::size_t to, std::atomic<bool>& failed) {
    const CallerEncodingScope scope(state);
    EncodedRun out;
    XdrMemory memory;
    QwStream onto;
    xdr_init(onto.xdrs(), &memory, XDR_ENCODE);
    settings.apply(onto);
    for (std::size_t i = from; i < to; ++i) {
        // Another run failed: this one is cut short, and fails too.
        if (failed.load(std::memory_order_relaxed)) {
            out.ok = false;
            break;
        }
        const int r = encode(i, onto);
        if (r < 0) {
            out.ok = false;
            failed.store(true);
            break;
        }
        if (r > 0) ++out.routed;
    }
    out.bytes = memory.bytes();
    return out;
}

}  // namespace

int route_ahead(QwStream& s, std::size_t count, const ItemEncoder& encode, int& sent, RouteAheadShape shape) {
    sent = 0;
    const ListSettings settings(s);
    const CallerEncoding state = CallerEncoding::of_calling_thread();
    const std::size_t run = std::max<std::size_t>(shape.run, 1);
    const std::size_t in_flight = std::max(shape.threads, 1u);
    std::atomic<bool> failed{false};
    std::deque<std::future<EncodedRun>> ahead;
    std::size_t next = 0;
    auto launch = [&] {
        const std::size_t from = next;
        next = std::min(count, next + run);
        auto make = [&encode, &settings, &state, &failed, from, to = next] {
            return encode_run(encode, settings, state, from, to, failed);
        };
        // A run whose thread cannot be started is made by this thread when
        // its turn to be written comes.
        try {
            const SignalShield shield;
            ahead.push_back(std::async(std::launch::async, make));
        } catch (const std::system_error&) {
            ahead.push_back(std::async(std::launch::deferred, make));
        }
    };
    while (ahead.size() < in_flight && next < count) launch();
    int ok = 1;
    while (!ahead.empty()) {
        EncodedRun done = ahead.front().get();
        ahead.pop_front();
        if (ok && !done.ok) ok = 0;
        if (ok && !done.bytes.empty() &&
            !xdr_opaque(s.xdrs(), reinterpret_cast<char*>(done.bytes.data()),
                        static_cast<unsigned int>(done.bytes.size())))
            ok = 0;
        if (!ok) {
            // The runs still under way end at their next item.
            failed.store(true);
            continue;
        }
        sent += done.routed;
        if (next < count) launch();
    }
    return ok;
}
