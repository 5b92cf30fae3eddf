// vxctl: lists the stand-in torus control system's state and puts it in
// fault.  The machine is the description named by -m or VXCTL_MACHINE.
//
//   vxctl [-m description] list
//   vxctl [-m description] bp <id> up|down|error
//   vxctl [-m description] switch <id> up|down|error
//   vxctl [-m description] nodecard <bp>-<card> up|down|error
//   vxctl [-m description] bootfail <partition>|'*' [off]
//   vxctl [-m description] boothang <partition>|'*' [off]
//   vxctl [-m description] bootdelay <seconds>
//   vxctl [-m description] job add <job> <partition> [state]
//   vxctl [-m description] job state <job> <state>
//   vxctl [-m description] job remove <job>
//   vxctl [-m description] reset
//
// Exit codes: 0 done, 1 the machine or its state could not be used or the
// component is unknown, 2 a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VxCtlMachine.h"

using namespace vxctl;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vxctl [-m description] list | bp <id> up|down|error | switch <id> up|down|error |\n"
                 "       nodecard <bp>-<card> up|down|error | bootfail <partition>|* [off] |\n"
                 "       boothang <partition>|* [off] | bootdelay <seconds> |\n"
                 "       job add <job> <partition> [state] | job state <job> <state> | job remove <job> | reset\n");
    return 2;
}

int state_word(const std::string& w) { return w == "up" ? 0 : w == "down" ? 1 : w == "error" ? 3 : -1; }

bool number(const char* text, int lo, int hi, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

const char* partition_state_name(int s) {
    static const char* const names[] = {"FREE", "CONFIGURING", "READY", "BUSY", "DEALLOCATING", "ERROR", "NAV"};
    return s >= 0 && s <= 6 ? names[s] : "?";
}

}  // namespace

int main(int argc, char** argv) {
    std::string description;
    int at = 1;
    if (at + 1 < argc && std::strcmp(argv[at], "-m") == 0) {
        description = argv[at + 1];
        at += 2;
    }
    if (at >= argc) return usage();
    std::vector<std::string> args(argv + at, argv + argc);
    Machine m;
    std::string error;
    if (!m.open(description, error)) {
        std::fprintf(stderr, "vxctl: %s\n", error.c_str());
        return 1;
    }
    const std::string& cmd = args[0];
    int rc = 0;
    std::string why;
    auto change = [&](auto f) {
        if (!m.with_state(false, error, f)) {
            std::fprintf(stderr, "vxctl: %s\n", error.c_str());
            return 1;
        }
        if (!why.empty()) {
            std::fprintf(stderr, "vxctl: %s\n", why.c_str());
            return 1;
        }
        return 0;
    };
    if (cmd == "list" && args.size() == 1) {
        if (!m.with_state(true, error, [&](State& s) {
                const Description& d = m.description();
                std::printf("machine %dx%dx%d base partitions, %dx%dx%d c-nodes each, %d node cards, %d I/O nodes each\n",
                            d.size[0], d.size[1], d.size[2], d.bp_size[0], d.bp_size[1], d.bp_size[2],
                            d.node_cards, d.io_nodes);
                std::printf("%zu base partitions, %zu switches, %zu wires\n", m.bps().size(), m.switches().size(),
                            m.wires().size());
                for (const auto& e : s.bp_state) std::printf("bp %s state %d\n", e.first.c_str(), e.second);
                for (const auto& e : s.switch_state) std::printf("switch %s state %d\n", e.first.c_str(), e.second);
                for (const auto& e : s.node_card_state)
                    std::printf("nodecard %s state %d\n", e.first.c_str(), e.second);
                for (const auto& e : s.boot_fail) std::printf("bootfail %s\n", e.c_str());
                for (const auto& e : s.boot_hang) std::printf("boothang %s\n", e.c_str());
                std::printf("bootdelay %d\n", s.boot_delay >= 0 ? s.boot_delay : d.boot_delay);
                for (const Partition& p : s.partitions) {
                    std::printf("partition %s %s %s owner=%s bps=", p.id.c_str(), partition_state_name(p.state),
                                p.connection ? "TORUS" : "MESH", p.owner.c_str());
                    for (size_t i = 0; i < p.bps.size(); ++i) std::printf("%s%s", i ? "," : "", p.bps[i].c_str());
                    if (!p.node_cards.empty()) {
                        std::printf(" nodecards=");
                        for (size_t i = 0; i < p.node_cards.size(); ++i)
                            std::printf("%s%s", i ? "," : "", p.node_cards[i].c_str());
                    }
                    std::printf(" users=%zu\n", p.users.size());
                }
                for (const Job& j : s.jobs)
                    std::printf("job %s partition %s state %d\n", j.id.c_str(), j.partition.c_str(), j.state);
            })) {
            std::fprintf(stderr, "vxctl: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if ((cmd == "bp" || cmd == "switch" || cmd == "nodecard") && args.size() == 3) {
        const int st = state_word(args[2]);
        if (st < 0) return usage();
        const std::string& id = args[1];
        bool known = cmd == "bp" ? m.has_bp(id) : cmd == "switch" ? m.has_switch(id) : false;
        if (cmd == "nodecard") {
            size_t dash = id.rfind('-');
            if (dash != std::string::npos && m.has_bp(id.substr(0, dash)))
                for (const NodeCard& c : m.node_cards(id.substr(0, dash))) known = known || c.id == id.substr(dash + 1);
        }
        if (!known) {
            std::fprintf(stderr, "vxctl: no %s %s in this machine\n", cmd.c_str(), id.c_str());
            return 1;
        }
        return change([&](State& s) {
            auto& table = cmd == "bp" ? s.bp_state : cmd == "switch" ? s.switch_state : s.node_card_state;
            if (st == 0) table.erase(id);
            else table[id] = st;
        });
    }
    if ((cmd == "bootfail" || cmd == "boothang") && (args.size() == 2 || (args.size() == 3 && args[2] == "off"))) {
        const bool off = args.size() == 3;
        return change([&](State& s) {
            auto& set = cmd == "bootfail" ? s.boot_fail : s.boot_hang;
            if (off) set.erase(args[1]);
            else set.insert(args[1]);
        });
    }
    if (cmd == "bootdelay" && args.size() == 2) {
        int seconds = 0;
        if (!number(args[1].c_str(), 0, 86400, seconds)) return usage();
        return change([&](State& s) { s.boot_delay = seconds; });
    }
    if (cmd == "job" && args.size() >= 3) {
        const std::string& sub = args[1];
        if (sub == "add" && (args.size() == 4 || args.size() == 5)) {
            int st = 2;
            if (args.size() == 5 && !number(args[4].c_str(), 0, 6, st)) return usage();
            return change([&](State& s) {
                for (const Job& j : s.jobs)
                    if (j.id == args[2]) why = "job " + args[2] + " exists";
                if (!why.empty()) return;
                if (!s.find(args[3])) {
                    why = "no partition " + args[3];
                    return;
                }
                Job j;
                j.id = args[2];
                j.partition = args[3];
                j.state = st;
                j.db_id = ++s.counter;
                s.jobs.push_back(j);
            });
        }
        if (sub == "state" && args.size() == 4) {
            int st = 0;
            if (!number(args[3].c_str(), 0, 6, st)) return usage();
            return change([&](State& s) {
                for (Job& j : s.jobs)
                    if (j.id == args[2]) {
                        j.state = st;
                        return;
                    }
                why = "no job " + args[2];
            });
        }
        if (sub == "remove" && args.size() == 3) {
            return change([&](State& s) {
                for (size_t i = 0; i < s.jobs.size(); ++i)
                    if (s.jobs[i].id == args[2]) {
                        s.jobs.erase(s.jobs.begin() + static_cast<long>(i));
                        return;
                    }
                why = "no job " + args[2];
            });
        }
        return usage();
    }
    if (cmd == "reset" && args.size() == 1) return change([&](State& s) { s = State(); });
    (void)rc;
    return usage();
}
