// The stand-in torus control system's machine: what a small description
// file says (base partitions per axis, node cards per base partition, I/O
// nodes), the switches and wires derived from it, and the changing state
// (faults, partitions, jobs) kept in a state file shared, under a file lock,
// by every process that opens the machine.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vxctl {

struct Port {
    std::string component;
    int port = 0;
};

struct Wire {
    std::string id;
    Port from;
    Port to;
};

struct Switch {
    std::string id;
    std::string bp;
    int dim = 0;
};

struct NodeCard {
    std::string id;
    int quarter = 4;
    int io_nodes = 0;
};

struct BP {
    std::string id;
    int x = 0, y = 0, z = 0;
};

// One connection through a switch: in by from_port, out by to_port.
struct Connection {
    int from_port = 0;
    int to_port = 0;
};

struct Partition {
    std::string id;
    int state = 0;            // rm_partition_state
    long ready_at = 0;        // when a boot in progress ends (seconds)
    int connection = 0;       // 0 mesh, 1 torus
    int mode = 0;
    int small = 0;
    std::string owner;
    std::string description;
    std::string images[4];
    std::vector<std::string> bps;
    std::vector<std::string> node_cards;   // "<bp>-<card>"
    std::vector<std::string> users;
    std::map<std::string, std::vector<Connection>> switches;
};

struct Job {
    std::string id;
    std::string partition;
    int state = 0;
    int db_id = 0;
};

// The machine as the description gives it.
struct Description {
    int size[3] = {0, 0, 0};
    int bp_size[3] = {8, 8, 8};
    int node_cards = 16;
    int io_nodes = 1;
    int memory = 512;
    int boot_delay = 0;
    std::string state_path;
    std::vector<std::pair<std::string, std::string>> extra_wires;  // from id, to id
    std::set<std::string> dropped_wires;
};

// The state that faults, boots and jobs change.
struct State {
    std::map<std::string, int> bp_state;                // non-zero states only
    std::map<std::string, int> switch_state;
    std::map<std::string, int> node_card_state;         // "<bp>-<card>"
    std::set<std::string> boot_fail;                    // partition ids, "*" for all
    std::set<std::string> boot_hang;
    int boot_delay = -1;                                 // -1: the description's
    int counter = 0;
    std::vector<Partition> partitions;
    std::vector<Job> jobs;

    Partition* find(const std::string& id);
};

class Machine {
public:
    // Reads the description (path, or $VXCTL_MACHINE when empty); false with
    // the reason in error.
    bool open(const std::string& path, std::string& error);

    const Description& description() const { return desc_; }
    const std::vector<BP>& bps() const { return bps_; }
    const std::vector<Switch>& switches() const { return switches_; }
    const std::vector<Wire>& wires() const { return wires_; }
    std::vector<NodeCard> node_cards(const std::string& bp) const;
    bool has_bp(const std::string& id) const { return bp_index_.count(id) != 0; }
    bool has_switch(const std::string& id) const { return switch_index_.count(id) != 0; }
    // The switch of this id, null when the machine has none.
    const Switch* find_switch(const std::string& id) const {
        auto at = switch_index_.find(id);
        return at == switch_index_.end() ? nullptr : &switches_[at->second];
    }
    const std::string& state_path() const { return desc_.state_path; }

    // Runs f on the state under the state file's lock (shared when
    // read_only), writing the state back afterwards unless read_only.  Boots
    // whose time has come are finished first.  False with the reason in
    // error when the file cannot be read, parsed or written.
    template <class F>
    bool with_state(bool read_only, std::string& error, F f) {
        State s;
        int fd = -1;
        if (!lock_and_read(read_only, s, fd, error)) return false;
        settle(s);
        f(s);
        return unlock_and_write(read_only, s, fd, error);
    }

    // The wires a partition's switch settings use.
    std::set<std::string> partition_wires(const Partition& p) const;
    // Whether a partition may boot now: every BP and switch up, nothing of
    // it in another partition that is not free.  The reason in why.
    bool can_use(const State& s, const Partition& p, std::string& why) const;

private:
    bool parse(const std::string& path, std::string& error);
    void derive();
    bool lock_and_read(bool read_only, State& s, int& fd, std::string& error);
    bool unlock_and_write(bool read_only, const State& s, int fd, std::string& error);
    void settle(State& s) const;

    Description desc_;
    std::vector<BP> bps_;
    std::vector<Switch> switches_;
    std::vector<Wire> wires_;
    std::map<std::string, size_t> bp_index_;
    std::map<std::string, size_t> switch_index_;
    // Per switch and port, the wire that arrives (in) or leaves (out).
    std::map<std::pair<std::string, int>, std::string> wire_in_, wire_out_;
};

// Names of the derived components.
std::string bp_id(int x, int y, int z);
std::string switch_id(int dim, const std::string& bp);

// Switch ports: 0 in from its BP, 1 out to its BP, 2 ring out, 3 ring in,
// 4 split out, 5 split in.  A BP's ports: 2d out to its switch of
// dimension d, 2d + 1 in from it.
enum { PORT_FROM_BP = 0, PORT_TO_BP = 1, PORT_RING_OUT = 2, PORT_RING_IN = 3, PORT_SPLIT_OUT = 4, PORT_SPLIT_IN = 5 };

}  // namespace vxctl
