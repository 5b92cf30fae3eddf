// The stand-in control system's bridge: the functions the central manager
// loads at run time, answering from the machine description and the shared
// state file (VxCtlMachine.h).  Snapshots and lists are copies taken under
// the state file's lock; changes (partitions added, booted, freed, removed,
// users) are written back under it.
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VxCtlMachine.h"
#include "vx/VxBridgeApi.h"

// Common base of the handles given to callers. The virtual destructor makes the type polymorphic,
// which the dynamic_cast checks in rm_get_data, rm_set_data and free_handle need, and lets
// free_handle delete any kind through a base pointer.
struct rm_element {
    virtual ~rm_element() = default;
};

namespace {

using namespace vxctl;

// Guards say_stream and say_level, and is held for a whole message, so lines from different
// threads do not mix and the stream cannot be swapped halfway through one.
std::mutex say_lock;
FILE* say_stream = nullptr;
int say_level = 0;

// Errors are always written (to stderr until a stream is set); notes at
// verbosity 3 and above.
void say(int level, const char* format, ...) {
    std::lock_guard<std::mutex> guard(say_lock);
    // Level 0 passes whatever the verbosity. A level 3 note is dropped while say_level is 2 and
    // written from 3 upwards.
    if (level > 0 && say_level < level) return;
    FILE* out = say_stream ? say_stream : stderr;
    va_list args;
    va_start(args, format);
    std::fputs("vxbridge: ", out);
    std::vfprintf(out, format, args);
    std::fputc('\n', out);
    va_end(args);
    std::fflush(out);
}

// Every string handed out goes through here: it is a fresh malloc'd copy, so it outlives the
// handle and the caller must release it with free().
char* text(const std::string& s) { return strdup(s.c_str()); }

// One end of a wire. It lives inside its HWire, not in a list, so its handle is valid only as long
// as the wire's and is not freed separately.
struct HPort : rm_element {
    std::string component;
    int port = 0;
};

// Serves both as a card read from the machine, with every field filled by card_handle, and as a
// bare id, either made by a caller for rm_set_data or listed in a partition.
struct HNodeCard : rm_element {
    std::string id;
    int quarter = 4, state = 0, io = 0;
    std::string part;
    int part_state = 0;
};

// A list that owns its elements. The pointers step returns are borrowed: they die with the list,
// and callers must not free them one by one.
template <class T>
struct HList : rm_element {
    std::vector<std::unique_ptr<T>> items;
    // The position belongs to the list, not to the caller, so two walks over the same handle
    // disturb each other.
    size_t cursor = 0;
    // First (first true) or next element; null past the end.
    T* step(bool first) {
        // Only a "first" request rewinds. A "next" on a fresh list also starts at element 0, and
        // past the end the cursor stays put, so further "next" requests keep returning null.
        if (first) cursor = 0;
        return cursor < items.size() ? items[cursor++].get() : nullptr;
    }
};

struct HBP : rm_element {
    std::string id;
    int state = 0;
    int loc[3] = {0, 0, 0};
    std::string part;
    int part_state = 0;
    unsigned char sdb = 0, sd = 0;
    int memory = 0;
};

struct HConnection {
    int from_port = 0, to_port = 0;
    std::string part;
    int part_state = 0;
};

// Used in three roles: a switch of the machine with the connections of all partitions that are not
// free, a partition's switch with its own connections only, and a switch a caller fills in through
// rm_set_data.
struct HSwitch : rm_element {
    std::string id, bp;
    int state = 0, dim = 0;
    std::vector<HConnection> conns;
    // While this is -1 there is no limit on how many connections may be added; from 0 up,
    // rm_set_data refuses more than this number.
    int conn_count = -1;  // as set by a writer
    size_t cursor = 0;
};

struct HWire : rm_element {
    std::string id;
    int state = 0;
    HPort from, to;
    std::string part;
    int part_state = 0;
};

struct HVXA : rm_element {
    int bp_size[3] = {0, 0, 0}, size[3] = {0, 0, 0};
    HList<HBP> bps;
    HList<HSwitch> switches;
    HList<HWire> wires;
};

// Holds a partition in two forms. rm_set_data writes into p, which rm_add_partition stores, while
// the BP, switch and node card lists that get_partition walks are filled only by partition_handle.
// Scalars, image names and users are read straight from p.
struct HPartition : rm_element {
    Partition p;
    int psets = 0;
    HList<HBP> bps;
    HList<HSwitch> switches;
    HList<HNodeCard> cards;
    size_t user_cursor = 0;
};

struct HJob : rm_element {
    Job job;
};

using HPartitionList = HList<HPartition>;
using HNodeCardList = HList<HNodeCard>;
using HJobList = HList<HJob>;

// The machine of the last description read, kept while the file is
// unchanged (same path, size and modification time): a load asks for every
// BP's node cards, and the description need not be read for each.
std::mutex cache_lock;
// The initial empty path can never equal a non-empty VXCTL_MACHINE, so the null machine of an
// unfilled cache is never returned as a hit.
struct Cached {
    std::string path;
    struct timespec mtime = {0, 0};
    off_t size = -1;
    std::shared_ptr<Machine> machine;
} cached;

// Returns null, with the reason already said, when the description cannot be opened. Callers keep
// the shared_ptr for their whole call, because another thread may replace the cached machine
// meanwhile and theirs must stay alive.
std::shared_ptr<Machine> open_machine() {
    const char* env = std::getenv("VXCTL_MACHINE");
    struct stat st;
    if (env && *env && ::stat(env, &st) == 0) {
        std::lock_guard<std::mutex> guard(cache_lock);
        // All of path, size, seconds and nanoseconds must match. Comparing nanoseconds as well
        // catches two writes within the same second that leave the size equal.
        if (cached.path == env && cached.size == st.st_size && cached.mtime.tv_sec == st.st_mtim.tv_sec &&
            cached.mtime.tv_nsec == st.st_mtim.tv_nsec) {
            return cached.machine;
        }
    }
    // The description is read without holding cache_lock, so a slow read does not block threads
    // that hit the cache. Two threads that miss together each read it, and the later one's machine
    // stays cached.
    auto m = std::make_shared<Machine>();
    std::string error;
    if (!m->open("", error)) {
        say(0, "%s", error.c_str());
        return nullptr;
    }
    // Only a description named by the environment variable is cached, since the key is its path
    // and file times.
    if (env && *env && ::stat(env, &st) == 0) {
        std::lock_guard<std::mutex> guard(cache_lock);
        cached.path = env;
        cached.size = st.st_size;
        cached.mtime = st.st_mtim;
        cached.machine = m;
    }
    return m;
}

// What the state says of each component: the partition on it and its
// state, for the partitions that are not free.
struct Usage {
    // These point into the State's partition vector, so a Usage is usable only inside the same
    // on_state call and only while no partition is added or erased. The card map knows only
    // partitions that list node cards; a base partition taken whole appears in bp alone.
    std::map<std::string, const Partition*> bp, card, wire;
    std::map<std::string, const Partition*> small_on_bp;
};

Usage usage_of(const Machine& m, const State& s) {
    Usage u;
    for (const Partition& p : s.partitions) {
        if (p.state == RM_PARTITION_FREE) continue;
        // Small partitions go to a map of their own because several can share one base partition.
        // Each key keeps one partition, so with two small ones on the same base partition the
        // later in the state's list is the one reported.
        for (const std::string& b : p.bps) (p.small ? u.small_on_bp : u.bp)[b] = &p;
        for (const std::string& c : p.node_cards) u.card[c] = &p;
        for (const std::string& w : m.partition_wires(p)) u.wire[w] = &p;
    }
    return u;
}

std::unique_ptr<HNodeCard> card_handle(const Machine& m, const State& s, const Usage& u, const std::string& bp,
                                       const NodeCard& c) {
    (void)m;
    auto h = std::make_unique<HNodeCard>();
    h->id = c.id;
    h->quarter = c.quarter;
    h->io = c.io_nodes;
    // The state file and Usage key cards by base partition and card together, since a card id
    // alone need not be unique in the machine: card "N3" of "B1" is looked up as "B1-N3".
    const std::string full = bp + "-" + c.id;
    auto st = s.node_card_state.find(full);
    // The state maps keep only non-zero entries, so a missing key means state 0.
    h->state = st == s.node_card_state.end() ? 0 : st->second;
    auto p = u.card.find(full);
    if (p != u.card.end()) {
        h->part = p->second->id;
        h->part_state = p->second->state;
    }
    return h;
}

// Builds a self-contained copy that stays valid after the state lock is released. The BP and node
// card elements carry only their ids, with the other fields at their defaults; switches also get
// their dimension, base partition and state.
std::unique_ptr<HPartition> partition_handle(const Machine& m, const State& s, const Partition& p) {
    auto h = std::make_unique<HPartition>();
    h->p = p;
    // I/O nodes of a whole base partition: cards per base partition times I/O nodes per card. With
    // the description's defaults that is 16 * 1 = 16.
    h->psets = m.description().node_cards * m.description().io_nodes;
    for (const std::string& b : p.bps) {
        auto hb = std::make_unique<HBP>();
        hb->id = b;
        h->bps.items.push_back(std::move(hb));
    }
    for (const auto& sw : p.switches) {
        auto hs = std::make_unique<HSwitch>();
        hs->id = sw.first;
        // A partition's switch record is the machine's switch with the
        // partition's settings on it: its base partition, dimension and
        // state as the machine has them.
        if (const Switch* known = m.find_switch(sw.first)) {
            hs->bp = known->bp;
            hs->dim = known->dim;
        }
        auto st = s.switch_state.find(sw.first);
        hs->state = st == s.switch_state.end() ? 0 : st->second;
        // The partition's id and state are repeated on each connection, so that a switch read from
        // a partition answers the same questions as one read from the machine.
        for (const Connection& c : sw.second) hs->conns.push_back({c.from_port, c.to_port, p.id, p.state});
        h->switches.items.push_back(std::move(hs));
    }
    for (const std::string& c : p.node_cards) {
        auto hc = std::make_unique<HNodeCard>();
        // Undoes the "<bp>-<card>" form that rm_add_partition stores. Searching from the right
        // keeps this correct when the base partition's id has dashes itself: "B-1-N3" gives "N3".
        // An id without a dash is kept whole.
        size_t dash = c.rfind('-');
        hc->id = dash == std::string::npos ? c : c.substr(dash + 1);
        h->cards.items.push_back(std::move(hc));
    }
    return h;
}

// The caller's buffer is untyped, so T must be exactly the type the API expects for the code. Each
// call therefore spells out T; a deduced size_t, for example, would write past an int.
template <class T>
bool put(void* out, T value) {
    if (!out) return false;
    *static_cast<T*>(out) = value;
    return true;
}

int get_vxa(HVXA* h, int code, void* out) {
    switch (code) {
    // Copies three ints, one per axis, so out must point at an array of three rather than a single
    // int. RM_BPLoc in get_bp works the same way.
    case RM_BPsize: std::memcpy(out, h->bp_size, sizeof h->bp_size); return RM_OK;
    case RM_Msize: std::memcpy(out, h->size, sizeof h->size); return RM_OK;
    case RM_BPNum: put<int>(out, static_cast<int>(h->bps.items.size())); return RM_OK;
    case RM_SwitchNum: put<int>(out, static_cast<int>(h->switches.items.size())); return RM_OK;
    case RM_WireNum: put<int>(out, static_cast<int>(h->wires.items.size())); return RM_OK;
    case RM_FirstBP: case RM_NextBP: {
        // Running off the end of a list is answered with RM_INTERNAL_ERROR and leaves out
        // untouched. Callers that loop by the matching count never meet it; the other first/next
        // pairs behave alike.
        HBP* b = h->bps.step(code == RM_FirstBP);
        if (!b) return RM_INTERNAL_ERROR;
        put<rm_element_t*>(out, b);
        return RM_OK;
    }
    case RM_FirstSwitch: case RM_NextSwitch: {
        HSwitch* s = h->switches.step(code == RM_FirstSwitch);
        if (!s) return RM_INTERNAL_ERROR;
        put<rm_element_t*>(out, s);
        return RM_OK;
    }
    case RM_FirstWire: case RM_NextWire: {
        HWire* w = h->wires.step(code == RM_FirstWire);
        if (!w) return RM_INTERNAL_ERROR;
        put<rm_element_t*>(out, w);
        return RM_OK;
    }
    default: return RM_INVALID_INPUT;
    }
}

int get_bp(HBP* h, int code, void* out) {
    switch (code) {
    case RM_BPID: put<char*>(out, text(h->id)); return RM_OK;
    case RM_BPState: put<int>(out, h->state); return RM_OK;
    case RM_BPLoc: std::memcpy(out, h->loc, sizeof h->loc); return RM_OK;
    case RM_BPPartID: put<char*>(out, text(h->part)); return RM_OK;
    case RM_BPPartState: put<int>(out, h->part_state); return RM_OK;
    case RM_BPSDB: put<unsigned char>(out, h->sdb); return RM_OK;
    case RM_BPSD: put<unsigned char>(out, h->sd); return RM_OK;
    case RM_BPComputeNodeMemory: put<int>(out, h->memory); return RM_OK;
    default: return RM_INVALID_INPUT;
    }
}

int get_card(HNodeCard* h, int code, void* out) {
    switch (code) {
    case RM_NodeCardID: put<char*>(out, text(h->id)); return RM_OK;
    case RM_NodeCardQuarter: put<int>(out, h->quarter); return RM_OK;
    case RM_NodeCardState: put<int>(out, h->state); return RM_OK;
    case RM_NodeCardIONodes: put<int>(out, h->io); return RM_OK;
    case RM_NodeCardPartID: put<char*>(out, text(h->part)); return RM_OK;
    case RM_NodeCardPartState: put<int>(out, h->part_state); return RM_OK;
    default: return RM_INVALID_INPUT;
    }
}

int get_switch(HSwitch* h, int code, void* out) {
    switch (code) {
    case RM_SwitchID: put<char*>(out, text(h->id)); return RM_OK;
    case RM_SwitchBPID: put<char*>(out, text(h->bp)); return RM_OK;
    case RM_SwitchState: put<int>(out, h->state); return RM_OK;
    case RM_SwitchDim: put<int>(out, h->dim); return RM_OK;
    case RM_SwitchConnNum: put<int>(out, static_cast<int>(h->conns.size())); return RM_OK;
    case RM_SwitchFirstConnection: case RM_SwitchNextConnection: {
        if (code == RM_SwitchFirstConnection) h->cursor = 0;
        if (h->cursor >= h->conns.size()) return RM_INTERNAL_ERROR;
        const HConnection& c = h->conns[h->cursor++];
        // Here out is a caller-supplied struct that is filled in place, not a pointer to a handle.
        // part_id is a new string on every call, to be freed by the caller, and is an empty string
        // when the connection belongs to no partition yet.
        rm_connection_t* o = static_cast<rm_connection_t*>(out);
        o->to_port = c.to_port;
        o->from_port = c.from_port;
        o->part_id = text(c.part);
        o->part_state = c.part_state;
        return RM_OK;
    }
    default: return RM_INVALID_INPUT;
    }
}

int get_wire(HWire* h, int code, void* out) {
    switch (code) {
    case RM_WireID: put<char*>(out, text(h->id)); return RM_OK;
    case RM_WireState: put<int>(out, h->state); return RM_OK;
    // Hands out the address of a member of the wire, so nothing is allocated and the port must not
    // be used after the wire's owner is freed.
    case RM_WireFromPort: put<rm_element_t*>(out, &h->from); return RM_OK;
    case RM_WireToPort: put<rm_element_t*>(out, &h->to); return RM_OK;
    case RM_WirePartID: put<char*>(out, text(h->part)); return RM_OK;
    case RM_WirePartState: put<int>(out, h->part_state); return RM_OK;
    default: return RM_INVALID_INPUT;
    }
}

int get_partition(HPartition* h, int code, void* out) {
    const Partition& p = h->p;
    switch (code) {
    case RM_PartitionID: put<char*>(out, text(p.id)); return RM_OK;
    case RM_PartitionState: put<int>(out, p.state); return RM_OK;
    case RM_PartitionConnection: put<int>(out, p.connection); return RM_OK;
    case RM_PartitionUserName: put<char*>(out, text(p.owner)); return RM_OK;
    case RM_PartitionBPNum: put<int>(out, static_cast<int>(h->bps.items.size())); return RM_OK;
    case RM_PartitionFirstBP: case RM_PartitionNextBP: {
        HBP* b = h->bps.step(code == RM_PartitionFirstBP);
        if (!b) return RM_INTERNAL_ERROR;
        put<rm_element_t*>(out, b);
        return RM_OK;
    }
    case RM_PartitionSwitchNum: put<int>(out, static_cast<int>(h->switches.items.size())); return RM_OK;
    case RM_PartitionFirstSwitch: case RM_PartitionNextSwitch: {
        HSwitch* s = h->switches.step(code == RM_PartitionFirstSwitch);
        if (!s) return RM_INTERNAL_ERROR;
        put<rm_element_t*>(out, s);
        return RM_OK;
    }
    case RM_PartitionMloaderImg: case RM_PartitionVxrtsImg: case RM_PartitionLinuxImg: case RM_PartitionRamdiskImg:
        // The image code is turned into an index 0 to 3 by subtraction, so the four codes must
        // stay consecutive with RM_PartitionMloaderImg first. rm_set_data relies on the same order
        // when it stores them.
        put<char*>(out, text(p.images[code - RM_PartitionMloaderImg]));
        return RM_OK;
    case RM_PartitionMode: put<int>(out, p.mode); return RM_OK;
    case RM_PartitionDescription: put<char*>(out, text(p.description)); return RM_OK;
    // This flag travels as one byte, unlike the int used for most numbers; rm_set_data reads it
    // back as a byte too. Any non-zero value becomes 1.
    case RM_PartitionSmall: put<unsigned char>(out, static_cast<unsigned char>(p.small ? 1 : 0)); return RM_OK;
    case RM_PartitionNodeCardNum: put<int>(out, static_cast<int>(h->cards.items.size())); return RM_OK;
    case RM_PartitionFirstNodeCard: case RM_PartitionNextNodeCard: {
        HNodeCard* c = h->cards.step(code == RM_PartitionFirstNodeCard);
        if (!c) return RM_INTERNAL_ERROR;
        put<rm_element_t*>(out, c);
        return RM_OK;
    }
    case RM_PartitionPsetsPerBP: put<int>(out, h->psets); return RM_OK;
    case RM_PartitionUsersNum: put<int>(out, static_cast<int>(p.users.size())); return RM_OK;
    case RM_PartitionFirstUser: case RM_PartitionNextUser: {
        if (code == RM_PartitionFirstUser) h->user_cursor = 0;
        // Users are plain strings, not handles, so this walk has its own cursor and each step
        // returns a copy the caller frees.
        if (h->user_cursor >= p.users.size()) return RM_INTERNAL_ERROR;
        put<char*>(out, text(p.users[h->user_cursor++]));
        return RM_OK;
    }
    default: return RM_INVALID_INPUT;
    }
}

int get_job(HJob* h, int code, void* out) {
    switch (code) {
    case RM_JobState: put<int>(out, h->job.state); return RM_OK;
    case RM_JobID: put<char*>(out, text(h->job.id)); return RM_OK;
    case RM_JobPartitionID: put<char*>(out, text(h->job.partition)); return RM_OK;
    case RM_JobDBJobID: put<int>(out, h->job.db_id); return RM_OK;
    default: return RM_INVALID_INPUT;
    }
}

template <class T>
int get_list(HList<T>* h, int size_code, int first_code, int next_code, int code, void* out) {
    if (code == size_code) return put<int>(out, static_cast<int>(h->items.size())) ? RM_OK : RM_INVALID_INPUT;
    if (code != first_code && code != next_code) return RM_INVALID_INPUT;
    T* e = h->step(code == first_code);
    if (!e) return RM_INTERNAL_ERROR;
    put<rm_element_t*>(out, e);
    return RM_OK;
}

// For text, value is the address of a char*, mirroring how rm_get_data returns text. The result is
// null when either pointer is null, and callers test that before building a std::string from it.
const char* text_arg(void* value) {
    return value ? *static_cast<char**>(value) : nullptr;
}

}  // namespace

namespace {

// A handle the bridge gave out, freed when it is of the kind named.
template <typename H, typename P>
int free_handle(P* handle) {
    // The kind is checked before deleting, so a null or a handle of another kind is refused and
    // left alive. Deleting a list or machine handle also destroys the elements it owns, along with
    // every pointer obtained by walking it.
    if (!handle || !dynamic_cast<H*>(handle)) return RM_INVALID_INPUT;
    delete handle;
    return RM_OK;
}

// Runs f (State& -> an RM_ code) on the machine's state (shared when
// read_only) and answers its code; RM_INTERNAL_ERROR, said, when the state
// could not be read or written.
template <class F>
int on_state(Machine& m, bool read_only, F f) {
    // A code other than RM_OK from f does not undo anything: with_state writes the state back
    // whatever f answered. In a changing call, f must therefore make its checks before it touches
    // what a refusal should leave alone.
    int rc = RM_OK;
    std::string error;
    if (!m.with_state(read_only, error, [&](State& s) { rc = f(s); })) {
        say(0, "%s", error.c_str());
        return RM_INTERNAL_ERROR;
    }
    return rc;
}

// on_state for a change of the partition id: RM_PARTITION_NOT_FOUND when
// there is none, else f(State&, Partition&)'s code.
template <class F>
int on_partition(Machine& m, const char* id, F f) {
    // Takes the exclusive lock even if the id turns out to be missing. Callers check id for null
    // first, because find takes a std::string. The Partition reference is valid only inside f.
    return on_state(m, false, [&](State& s) {
        Partition* p = s.find(id);
        return p ? f(s, *p) : RM_PARTITION_NOT_FOUND;
    });
}

}  // namespace

extern "C" {

// Applies to all threads at once. A null stream switches back to stderr, and the bridge never
// closes the stream, so the caller must keep it open while it is set.
int setSayMessageParams(FILE* stream, int verbosity) {
    std::lock_guard<std::mutex> guard(say_lock);
    say_stream = stream;
    say_level = verbosity;
    return RM_OK;
}

// Builds the whole snapshot under one shared lock, so base partitions, switches and wires all show
// the same moment. The output is nulled first and set only on success; on failure the unique_ptr
// frees the half-built handle.
int rm_get_VX(rm_VXA** vx) {
    if (!vx) return RM_INVALID_INPUT;
    *vx = nullptr;
    std::shared_ptr<Machine> held = open_machine();
    if (!held) return RM_INVALID_INPUT;
    Machine& m = *held;
    auto h = std::make_unique<HVXA>();
    const Description& d = m.description();
    for (int i = 0; i < 3; ++i) {
        h->bp_size[i] = d.bp_size[i];
        h->size[i] = d.size[i];
    }
    const int rc = on_state(m, true, [&](State& s) {
        Usage u = usage_of(m, s);
        for (const BP& b : m.bps()) {
            auto hb = std::make_unique<HBP>();
            hb->id = b.id;
            hb->loc[0] = b.x;
            hb->loc[1] = b.y;
            hb->loc[2] = b.z;
            auto st = s.bp_state.find(b.id);
            hb->state = st == s.bp_state.end() ? 0 : st->second;
            hb->memory = d.memory;
            const Partition* on = nullptr;
            auto whole = u.bp.find(b.id);
            // A partition holding the whole base partition takes precedence; a small one is
            // reported only when there is no such holder.
            if (whole != u.bp.end()) on = whole->second;
            auto part = u.small_on_bp.find(b.id);
            if (!on && part != u.small_on_bp.end()) on = part->second;
            if (on) {
                hb->part = on->id;
                hb->part_state = on->state;
            }
            // Set whenever a non-free small partition is on this base partition, whichever
            // partition was named just above.
            hb->sdb = u.small_on_bp.count(b.id) ? 1 : 0;
            h->bps.items.push_back(std::move(hb));
        }
        for (const Switch& sw : m.switches()) {
            auto hs = std::make_unique<HSwitch>();
            hs->id = sw.id;
            hs->bp = sw.bp;
            hs->dim = sw.dim;
            auto st = s.switch_state.find(sw.id);
            hs->state = st == s.switch_state.end() ? 0 : st->second;
            // Walks the partitions directly instead of using Usage, because a switch can carry
            // connections of several partitions at once and each must be listed with its own
            // owner.
            for (const Partition& p : s.partitions) {
                if (p.state == RM_PARTITION_FREE) continue;
                auto it = p.switches.find(sw.id);
                if (it == p.switches.end()) continue;
                for (const Connection& c : it->second) hs->conns.push_back({c.from_port, c.to_port, p.id, p.state});
            }
            h->switches.items.push_back(std::move(hs));
        }
        for (const Wire& w : m.wires()) {
            auto hw = std::make_unique<HWire>();
            hw->id = w.id;
            hw->from.component = w.from.component;
            hw->from.port = w.from.port;
            hw->to.component = w.to.component;
            hw->to.port = w.to.port;
            auto p = u.wire.find(w.id);
            if (p != u.wire.end()) {
                hw->part = p->second->id;
                hw->part_state = p->second->state;
            }
            h->wires.items.push_back(std::move(hw));
        }
        return RM_OK;
    });
    if (rc != RM_OK) return rc;
    *vx = h.release();
    return RM_OK;
}

int rm_free_VX(rm_VXA* vx) { return free_handle<HVXA>(vx); }

// Finds the handle's kind at run time and passes the code to that kind's reader. The handle types
// derive directly from rm_element and not from each other, so at most one cast succeeds and their
// order does not matter. Null out is refused here, so the readers need not check it.
int rm_get_data(rm_element_t* handle, int code, void* out) {
    if (!handle || !out) return RM_INVALID_INPUT;
    if (auto* h = dynamic_cast<HVXA*>(handle)) return get_vxa(h, code, out);
    if (auto* h = dynamic_cast<HBP*>(handle)) return get_bp(h, code, out);
    if (auto* h = dynamic_cast<HNodeCard*>(handle)) return get_card(h, code, out);
    if (auto* h = dynamic_cast<HSwitch*>(handle)) return get_switch(h, code, out);
    if (auto* h = dynamic_cast<HWire*>(handle)) return get_wire(h, code, out);
    if (auto* h = dynamic_cast<HPort*>(handle)) {
        if (code == RM_PortComponentID) return put<char*>(out, text(h->component)) ? RM_OK : RM_INVALID_INPUT;
        if (code == RM_PortID) return put<int>(out, h->port) ? RM_OK : RM_INVALID_INPUT;
        return RM_INVALID_INPUT;
    }
    if (auto* h = dynamic_cast<HPartition*>(handle)) return get_partition(h, code, out);
    if (auto* h = dynamic_cast<HJob*>(handle)) return get_job(h, code, out);
    if (auto* h = dynamic_cast<HPartitionList*>(handle))
        return get_list(h, RM_PartListSize, RM_PartListFirstPart, RM_PartListNextPart, code, out);
    if (auto* h = dynamic_cast<HNodeCardList*>(handle))
        return get_list(h, RM_NodeCardListSize, RM_NodeCardListFirst, RM_NodeCardListNext, code, out);
    if (auto* h = dynamic_cast<HJobList*>(handle))
        return get_list(h, RM_JobListSize, RM_JobListFirstJob, RM_JobListNextJob, code, out);
    return RM_INVALID_INPUT;
}

// Fills handles before rm_add_partition. Nothing reaches the state file from here, and ids are not
// checked against the machine until the add. Wires, ports, jobs, lists and machine handles cannot
// be written.
int rm_set_data(rm_element_t* handle, int code, void* value) {
    if (!handle || !value) return RM_INVALID_INPUT;
    if (auto* h = dynamic_cast<HBP*>(handle)) {
        if (code != RM_BPID || !text_arg(value)) return RM_INVALID_INPUT;
        h->id = text_arg(value);
        return RM_OK;
    }
    if (auto* h = dynamic_cast<HNodeCard*>(handle)) {
        if (code != RM_NodeCardID || !text_arg(value)) return RM_INVALID_INPUT;
        h->id = text_arg(value);
        return RM_OK;
    }
    if (auto* h = dynamic_cast<HSwitch*>(handle)) {
        switch (code) {
        case RM_SwitchID:
            if (!text_arg(value)) return RM_INVALID_INPUT;
            h->id = text_arg(value);
            return RM_OK;
        case RM_SwitchConnNum: {
            int n = *static_cast<int*>(value);
            if (n < 0 || n > 64) return RM_INVALID_INPUT;
            h->conn_count = n;
            return RM_OK;
        }
        case RM_SwitchFirstConnection: case RM_SwitchNextConnection: {
            // Clearing comes before the limit test so that a full list can be started again. With
            // a count of 2, first and next are accepted, a third is refused, and another first
            // begins a new list. With a count of 0 even the first is refused.
            if (code == RM_SwitchFirstConnection) h->conns.clear();
            if (h->conn_count >= 0 && static_cast<int>(h->conns.size()) >= h->conn_count) return RM_INVALID_INPUT;
            const rm_connection_t* c = static_cast<const rm_connection_t*>(value);
            h->conns.push_back({c->from_port, c->to_port, "", 0});
            return RM_OK;
        }
        default: return RM_INVALID_INPUT;
        }
    }
    auto* h = dynamic_cast<HPartition*>(handle);
    if (!h) return RM_INVALID_INPUT;
    Partition& p = h->p;
    switch (code) {
    case RM_PartitionID:
        if (!text_arg(value)) return RM_INVALID_INPUT;
        p.id = text_arg(value);
        return RM_OK;
    case RM_PartitionConnection: {
        int c = *static_cast<int*>(value);
        if (c != 0 && c != 1) return RM_INVALID_INPUT;
        p.connection = c;
        return RM_OK;
    }
    case RM_PartitionMode: p.mode = *static_cast<int*>(value); return RM_OK;
    case RM_PartitionUserName:
        if (!text_arg(value)) return RM_INVALID_INPUT;
        p.owner = text_arg(value);
        return RM_OK;
    // The count is only checked for range and then dropped; the contents come from the first/next
    // calls, which grow the vectors as needed.
    case RM_PartitionBPNum: case RM_PartitionSwitchNum: case RM_PartitionNodeCardNum: {
        int n = *static_cast<int*>(value);
        return (n < 0 || n > 100000) ? RM_INVALID_INPUT : RM_OK;
    }
    case RM_PartitionFirstBP: case RM_PartitionNextBP: {
        // value is the address of a handle. A null handle or one of another kind makes the cast
        // null and is refused before the list is cleared, so a bad "first" leaves the earlier
        // contents in place.
        auto* b = dynamic_cast<HBP*>(*static_cast<rm_element_t**>(value));
        if (!b) return RM_INVALID_INPUT;
        if (code == RM_PartitionFirstBP) p.bps.clear();
        // Only the id is copied, so it must be set on the BP before this call, and the BP may be
        // freed right after it.
        p.bps.push_back(b->id);
        return RM_OK;
    }
    case RM_PartitionFirstSwitch: case RM_PartitionNextSwitch: {
        auto* s = dynamic_cast<HSwitch*>(*static_cast<rm_element_t**>(value));
        if (!s) return RM_INVALID_INPUT;
        if (code == RM_PartitionFirstSwitch) p.switches.clear();
        // Connections are copied as they are now, so the switch must be complete before it is
        // added. Giving the same switch id again through "next" appends to its earlier
        // connections, and a switch without connections still gets an entry.
        std::vector<Connection>& conns = p.switches[s->id];
        for (const HConnection& c : s->conns) conns.push_back({c.from_port, c.to_port});
        return RM_OK;
    }
    case RM_PartitionFirstNodeCard: case RM_PartitionNextNodeCard: {
        auto* c = dynamic_cast<HNodeCard*>(*static_cast<rm_element_t**>(value));
        if (!c) return RM_INVALID_INPUT;
        if (code == RM_PartitionFirstNodeCard) p.node_cards.clear();
        // At this stage the id is the card's short one; rm_add_partition puts the base partition
        // in front.
        p.node_cards.push_back(c->id);
        return RM_OK;
    }
    case RM_PartitionMloaderImg: case RM_PartitionVxrtsImg: case RM_PartitionLinuxImg: case RM_PartitionRamdiskImg:
        if (!text_arg(value)) return RM_INVALID_INPUT;
        p.images[code - RM_PartitionMloaderImg] = text_arg(value);
        return RM_OK;
    case RM_PartitionDescription:
        if (!text_arg(value)) return RM_INVALID_INPUT;
        p.description = text_arg(value);
        return RM_OK;
    case RM_PartitionSmall: p.small = *static_cast<unsigned char*>(value) ? 1 : 0; return RM_OK;
    default: return RM_INVALID_INPUT;
    }
}

// The new handle belongs to the caller until rm_free_partition. Adding it does not pass ownership
// on, since rm_add_partition stores a copy.
int rm_new_partition(rm_partition** partition) {
    if (!partition) return RM_INVALID_INPUT;
    *partition = new HPartition;
    return RM_OK;
}
int rm_new_BP(rm_BP** bp) {
    if (!bp) return RM_INVALID_INPUT;
    *bp = new HBP;
    return RM_OK;
}
int rm_new_nodecard(rm_nodecard** nodecard) {
    if (!nodecard) return RM_INVALID_INPUT;
    *nodecard = new HNodeCard;
    return RM_OK;
}
int rm_new_switch(rm_switch** sw) {
    if (!sw) return RM_INVALID_INPUT;
    *sw = new HSwitch;
    return RM_OK;
}

int rm_get_partitions(int state_mask, rm_partition_list** list) {
    if (!list) return RM_INVALID_INPUT;
    *list = nullptr;
    std::shared_ptr<Machine> held = open_machine();
    if (!held) return RM_INVALID_INPUT;
    Machine& m = *held;
    auto h = std::make_unique<HPartitionList>();
    const int rc = on_state(m, true, [&](State& s) {
        // Bit n of the mask selects state n: a mask of 5 (binary 101) returns partitions in states
        // 0 and 2. The range test keeps the shift within a 32-bit int, so a state outside 0 to 30
        // is never returned.
        for (const Partition& p : s.partitions)
            if (p.state >= 0 && p.state < 31 && (state_mask & (1 << p.state)))
                h->items.push_back(partition_handle(m, s, p));
        return RM_OK;
    });
    if (rc != RM_OK) return rc;
    *list = h.release();
    return RM_OK;
}

int rm_get_partition(const char* id, rm_partition** partition) {
    if (!id || !partition) return RM_INVALID_INPUT;
    *partition = nullptr;
    std::shared_ptr<Machine> held = open_machine();
    if (!held) return RM_INVALID_INPUT;
    Machine& m = *held;
    std::unique_ptr<HPartition> h;
    const int rc = on_state(m, true, [&](State& s) {
        // A missing id leaves h null and is reported after the lock is released, which keeps it
        // distinct from a state file that could not be read.
        if (Partition* p = s.find(id)) h = partition_handle(m, s, *p);
        return RM_OK;
    });
    if (rc != RM_OK) return rc;
    if (!h) return RM_PARTITION_NOT_FOUND;
    *partition = h.release();
    return RM_OK;
}

// Checks the partition against the description first, which needs no lock, and then takes the
// exclusive lock to name and store it. Overlap with other partitions is not examined here: several
// definitions may share hardware, and pm_create_partition decides at boot time.
int rm_add_partition(rm_partition* partition) {
    auto* h = dynamic_cast<HPartition*>(partition);
    if (!h) return RM_INVALID_INPUT;
    std::shared_ptr<Machine> held = open_machine();
    if (!held) return RM_INVALID_INPUT;
    Machine& m = *held;
    Partition& p = h->p;
    if (p.bps.empty()) {
        say(0, "rm_add_partition: a partition needs at least one base partition");
        return RM_INVALID_INPUT;
    }
    for (const std::string& b : p.bps)
        if (!m.has_bp(b)) {
            say(0, "rm_add_partition: no base partition %s", b.c_str());
            return RM_BP_NOT_FOUND;
        }
    for (const auto& sw : p.switches)
        if (!m.has_switch(sw.first)) {
            say(0, "rm_add_partition: no switch %s", sw.first.c_str());
            return RM_SWITCH_NOT_FOUND;
        }
    if (p.small) {
        if (p.bps.size() != 1 || p.node_cards.empty()) {
            say(0, "rm_add_partition: a small partition is node cards of one base partition");
            return RM_INVALID_INPUT;
        }
        std::vector<NodeCard> cards = m.node_cards(p.bps[0]);
        for (std::string& c : p.node_cards) {
            bool found = false;
            for (const NodeCard& k : cards) found = found || k.id == c;
            if (!found) {
                say(0, "rm_add_partition: no node card %s in %s", c.c_str(), p.bps[0].c_str());
                return RM_INVALID_INPUT;
            }
            // Rewrites the handle's own entry to the full form used as key in the state: "N3" on
            // "B1" becomes "B1-N3". This must follow the comparison above, which works on short
            // ids.
            c = p.bps[0] + "-" + c;
        }
    } else if (!p.node_cards.empty()) {
        say(0, "rm_add_partition: node cards are for small partitions only");
        return RM_INVALID_INPUT;
    }
    return on_state(m, false, [&](State& s) {
        if (p.id.empty()) {
            char id[32];
            // The counter is kept in the state file, so processes sharing it draw from one
            // sequence: the first name from a counter of 0 is VXP000001. The name is also written
            // to the handle, where the caller can read it as RM_PartitionID.
            std::snprintf(id, sizeof id, "VXP%06d", ++s.counter);
            p.id = id;
        }
        // Tested under the same lock as the push_back, so two processes cannot both add the same
        // id.
        if (s.find(p.id)) {
            say(0, "rm_add_partition: partition %s exists", p.id.c_str());
            return RM_INVALID_INPUT;
        }
        Partition stored = p;
        // The handle may come from rm_get_partition and carry another state; a newly added
        // definition always starts free.
        stored.state = RM_PARTITION_FREE;
        s.partitions.push_back(stored);
        say(3, "partition %s added", p.id.c_str());
        return RM_OK;
    });
}

int rm_remove_partition(const char* id) {
    if (!id) return RM_INVALID_INPUT;
    std::shared_ptr<Machine> held = open_machine();
    if (!held) return RM_INVALID_INPUT;
    Machine& m = *held;
    return on_state(m, false, [&](State& s) {
        for (size_t i = 0; i < s.partitions.size(); ++i) {
            if (s.partitions[i].id != id) continue;
            // A partition whose boot ended in error may be removed directly; any other that is not
            // free must go through pm_destroy_partition first.
            if (s.partitions[i].state != RM_PARTITION_FREE && s.partitions[i].state != RM_PARTITION_ERROR) {
                say(0, "rm_remove_partition: partition %s is not free", id);
                return RM_INCOMPATIBLE_STATE;
            }
            // The indexes after i shift here, so the loop must end with this erase.
            s.partitions.erase(s.partitions.begin() + static_cast<long>(i));
            return RM_OK;
        }
        return RM_PARTITION_NOT_FOUND;
    });
}

int pm_create_partition(const char* id) {
    if (!id) return RM_INVALID_INPUT;
    std::shared_ptr<Machine> held = open_machine();
    if (!held) return RM_INVALID_INPUT;
    Machine& m = *held;
    // The test for free hardware and the change of state happen under one exclusive lock, so two
    // processes cannot both boot partitions that need the same base partition.
    return on_partition(m, id, [&](State& s, Partition& p) {
        // An errored partition is refused as well; it has to be freed with pm_destroy_partition
        // before it can boot again.
        if (p.state != RM_PARTITION_FREE) {
            say(0, "pm_create_partition: partition %s is not free", id);
            return RM_INCOMPATIBLE_STATE;
        }
        std::string why;
        if (!m.can_use(s, p, why)) {
            say(0, "pm_create_partition: partition %s: %s", id, why.c_str());
            return RM_INCOMPATIBLE_STATE;
        }
        // The state's delay overrides the description's from 0 up, and -1 means none was set. With
        // -1 and a description delay of 30, ready_at is now + 30; with 0 the boot ends at once.
        const int delay = s.boot_delay >= 0 ? s.boot_delay : m.description().boot_delay;
        p.state = RM_PARTITION_CONFIGURING;
        p.ready_at = static_cast<long>(std::time(nullptr)) + delay;
        // With no delay the outcome is settled in this call, so the caller sees ready or error
        // straight away. A partition listed in boot_hang, or any while "*" is, stays configuring
        // instead. With a delay it also stays configuring, to be finished by a later with_state.
        if (delay == 0 && !s.boot_hang.count(p.id) && !s.boot_hang.count("*"))
            p.state = (s.boot_fail.count(p.id) || s.boot_fail.count("*")) ? RM_PARTITION_ERROR : RM_PARTITION_READY;
        say(3, "partition %s booting", id);
        return RM_OK;
    });
}

int pm_destroy_partition(const char* id) {
    if (!id) return RM_INVALID_INPUT;
    std::shared_ptr<Machine> held = open_machine();
    if (!held) return RM_INVALID_INPUT;
    Machine& m = *held;
    // Works from any state but free, including a boot still in progress or one that failed, and
    // frees the partition at once. Freeing a free partition answers RM_INCOMPATIBLE_STATE.
    return on_partition(m, id, [&](State& s, Partition& p) {
        if (p.state == RM_PARTITION_FREE) return RM_INCOMPATIBLE_STATE;
        p.state = RM_PARTITION_FREE;
        p.ready_at = 0;
        // Jobs cannot outlive their partition: those not yet terminated are marked killed, while
        // terminated ones keep their state. The job records stay in the list for rm_get_jobs.
        for (Job& j : s.jobs)
            if (j.partition == p.id && j.state != RM_JOB_TERMINATED) j.state = RM_JOB_KILLED;
        return RM_OK;
    });
}

static int change_user(const char* id, const char* user, bool add) {
    if (!id || !user || !*user) return RM_INVALID_INPUT;
    std::shared_ptr<Machine> held = open_machine();
    if (!held) return RM_INVALID_INPUT;
    Machine& m = *held;
    return on_partition(m, id, [&](State&, Partition& p) {
        auto at = std::find(p.users.begin(), p.users.end(), std::string(user));
        // Adding a user already present succeeds and changes nothing, so the list holds no
        // duplicates from here; removing one who is absent is an error.
        if (add && at == p.users.end()) p.users.push_back(user);
        else if (!add && at != p.users.end()) p.users.erase(at);
        else if (!add) return RM_INVALID_INPUT;
        return RM_OK;
    });
}

int rm_add_part_user(const char* id, const char* user) { return change_user(id, user, true); }
int rm_remove_part_user(const char* id, const char* user) { return change_user(id, user, false); }

int rm_get_nodecards(const char* bp_id, rm_nodecard_list** list) {
    if (!bp_id || !list) return RM_INVALID_INPUT;
    *list = nullptr;
    std::shared_ptr<Machine> held = open_machine();
    if (!held) return RM_INVALID_INPUT;
    Machine& m = *held;
    // Checked against the description before the state is locked, so an unknown id is told apart
    // from a base partition with an empty card list.
    if (!m.has_bp(bp_id)) return RM_BP_NOT_FOUND;
    auto h = std::make_unique<HNodeCardList>();
    const int rc = on_state(m, true, [&](State& s) {
        // Usage is worked out for the whole machine although one base partition is asked for,
        // because card owners are found by going through the partitions.
        Usage u = usage_of(m, s);
        for (const NodeCard& c : m.node_cards(bp_id)) h->items.push_back(card_handle(m, s, u, bp_id, c));
        return RM_OK;
    });
    if (rc != RM_OK) return rc;
    *list = h.release();
    return RM_OK;
}

int rm_get_jobs(int state_mask, rm_job_list** list) {
    if (!list) return RM_INVALID_INPUT;
    *list = nullptr;
    std::shared_ptr<Machine> held = open_machine();
    if (!held) return RM_INVALID_INPUT;
    Machine& m = *held;
    auto h = std::make_unique<HJobList>();
    const int rc = on_state(m, true, [&](State& s) {
        // Uses the same mask rule as rm_get_partitions, with job states. Each job is copied, so
        // the list stays valid after the lock is gone, but its states may be out of date by then.
        for (const Job& j : s.jobs)
            if (j.state >= 0 && j.state < 31 && (state_mask & (1 << j.state))) {
                auto hj = std::make_unique<HJob>();
                hj->job = j;
                h->items.push_back(std::move(hj));
            }
        return RM_OK;
    });
    if (rc != RM_OK) return rc;
    *list = h.release();
    return RM_OK;
}

// Each free function accepts only its own kind: a partition list passed to rm_free_partition, for
// instance, is refused with RM_INVALID_INPUT and stays allocated.
int rm_free_partition_list(rm_partition_list* list) { return free_handle<HPartitionList>(list); }
int rm_free_partition(rm_partition* partition) { return free_handle<HPartition>(partition); }
int rm_free_nodecard_list(rm_nodecard_list* list) { return free_handle<HNodeCardList>(list); }
int rm_free_BP(rm_BP* bp) { return free_handle<HBP>(bp); }
int rm_free_nodecard(rm_nodecard* nodecard) { return free_handle<HNodeCard>(nodecard); }
int rm_free_switch(rm_switch* sw) { return free_handle<HSwitch>(sw); }
int rm_free_job_list(rm_job_list* list) { return free_handle<HJobList>(list); }

}  // extern "C"
