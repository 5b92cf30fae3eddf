#include "model/StepVarsShare.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "log/Debug.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "record/Element.h"
#include "record/FieldTable.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// Writes records' fields into memory, one record after another, on one
// stream and buffer kept for the thread: a long list's steps are compared
// one by one, and a stream of its own for each would be made and its
// buffers grown again every time.
class VarsEncoder {
public:
    VarsEncoder() { stream_.xdrs()->x_io = &memory_; }
    // The variables' fields as they travel (every member has its field),
    // valid until the next call on this thread; null when they could not
    // be written whole.
    const std::vector<uint8_t>* encode(StepVars& vars) {
        memory_.clear();
        stream_.encode();
        Element* e = &vars;
        if (!e->route(stream_)) return nullptr;
        return &memory_.bytes();
    }
    static VarsEncoder& of_thread() {
        static thread_local VarsEncoder encoder;
        return encoder;
    }

private:
    QwStream stream_;
    XdrMemory memory_;
};

// The variables' fields as they travel, or false when they could not be
// written whole.
bool wire_bytes(StepVars& vars, std::vector<uint8_t>& out) {
    const std::vector<uint8_t>* bytes = VarsEncoder::of_thread().encode(vars);
    if (!bytes) return false;
    out = *bytes;
    return true;
}

}  // namespace

StepVars* copy_step_vars(StepVars& vars) {
    // A transaction that asks for some fields only would copy those alone.
    if (wanted_specifications()) return nullptr;
    std::vector<uint8_t> bytes;
    if (!wire_bytes(vars, bytes)) return nullptr;
    QwStream stream;
    XdrMemory memory(bytes.data(), bytes.size());
    stream.xdrs()->x_io = &memory;
    stream.decode();
    StepVars* copy = new StepVars;
    Element* target = copy;
    if (!Element::route_decode(stream, target)) {
        delete copy;
        return nullptr;
    }
    return copy;
}

StepVars* own_step_vars(JobStep* step) {
    if (!step) return nullptr;
    StepVars* held = step->stepVars();
    // The step's reference is one; any other holder shares the record.
    if (!held || held->display_ref() <= 1) return held;
    StepVars* copy = copy_step_vars(*held);
    if (!copy) {
        dprintfx(D_ALWAYS, "%s: the step variables could not be copied.\n", __PRETTY_FUNCTION__);
        return held;
    }
    step->stepVars(copy);
    return copy;
}

StepVarsPool::~StepVarsPool() {
    for (auto& entry : by_value_) entry.second.vars->rel_ref(__PRETTY_FUNCTION__);
}

namespace {

// The bytes hashed a word at a time.
uint64_t bytes_hash(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

}  // namespace

void StepVarsPool::share(JobStep* step) {
    StepVars* own = step ? step->stepVars() : nullptr;
    if (!own || wanted_specifications()) return;
    // The thread's encoder holds these bytes until its next record: an
    // entry's own bytes are written by the same encoder only after a copy
    // of the step's is taken.
    const std::vector<uint8_t>* written = VarsEncoder::of_thread().encode(*own);
    if (!written) return;
    const uint64_t hash = bytes_hash(*written);
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t>* mine = written;
    std::lock_guard<std::mutex> lk(mutex_);
    auto range = by_value_.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        Entry& e = it->second;
        if (e.vars == own) return;
        if (e.bytes.empty()) {
            if (mine == written) {
                bytes = *written;
                mine = &bytes;
            }
            if (!wire_bytes(*e.vars, e.bytes)) continue;
        }
        if (e.bytes != *mine) continue;
        // The step's own record goes with its last reference.
        step->stepVars(e.vars);
        return;
    }
    own->get_ref(__PRETTY_FUNCTION__);
    by_value_.emplace(hash, Entry{own, {}});
    if (by_value_.size() >= sweep_at_) {
        sweep();
        sweep_at_ = std::max<std::size_t>(1024, 2 * by_value_.size());
    }
}

std::size_t StepVarsPool::size() {
    std::lock_guard<std::mutex> lk(mutex_);
    return by_value_.size();
}

void StepVarsPool::sweep() {
    // A record only the pool holds cannot gain a holder but through the
    // pool, whose lock is held here.
    for (auto it = by_value_.begin(); it != by_value_.end();) {
        if (it->second.vars->display_ref() <= 1) {
            it->second.vars->rel_ref(__PRETTY_FUNCTION__);
            it = by_value_.erase(it);
        } else {
            ++it;
        }
    }
}
