#include "VxCtlMachine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace vxctl {

namespace {

const char kHex[] = "0123456789ABCDEF";
constexpr int kMaxExtent = 16;
// The longest a caller waits for the state's lock.
constexpr int kLockWaitSeconds = 2;

bool to_int(const std::string& word, int lo, int hi, int& out) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(word.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

std::string rest_of(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    size_t at = rest.find_first_not_of(" \t");
    return at == std::string::npos ? std::string() : rest.substr(at);
}

}  // namespace

std::string bp_id(int x, int y, int z) {
    std::string id = "R";
    id += kHex[x & 15];
    id += kHex[y & 15];
    id += kHex[z & 15];
    return id;
}

std::string switch_id(int dim, const std::string& bp) { return std::string("S") + "XYZ"[dim] + "_" + bp; }

Partition* State::find(const std::string& id) {
    for (Partition& p : partitions)
        if (p.id == id) return &p;
    return nullptr;
}

bool Machine::open(const std::string& given, std::string& error) {
    std::string path = given;
    if (path.empty()) {
        const char* env = std::getenv("VXCTL_MACHINE");
        if (!env || !*env) {
            error = "no machine description: VXCTL_MACHINE is not set";
            return false;
        }
        path = env;
    }
    if (!parse(path, error)) return false;
    derive();
    return true;
}

bool Machine::parse(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot open the machine description: " + std::strerror(errno);
        return false;
    }
    desc_ = Description();
    bool have_size = false;
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        error = path + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        std::vector<std::string> args;
        for (std::string w; words >> w;) args.push_back(w);
        auto ints = [&](size_t n, int lo, int hi, int* out) {
            if (args.size() != n) return false;
            for (size_t i = 0; i < n; ++i)
                if (!to_int(args[i], lo, hi, out[i])) return false;
            return true;
        };
        if (key == "machine") {
            if (!ints(3, 1, kMaxExtent, desc_.size))
                return fail("machine takes three extents in base partitions, each 1 to 16");
            have_size = true;
        } else if (key == "bp_size") {
            if (!ints(3, 1, 8, desc_.bp_size)) return fail("bp_size takes three c-node extents, each 1 to 8");
        } else if (key == "node_cards") {
            if (!ints(1, 0, 64, &desc_.node_cards)) return fail("node_cards takes a count from 0 to 64");
        } else if (key == "io_nodes") {
            if (!ints(1, 0, 64, &desc_.io_nodes)) return fail("io_nodes takes a count from 0 to 64");
        } else if (key == "memory") {
            if (!ints(1, 1, 1 << 20, &desc_.memory)) return fail("memory takes megabytes per c-node");
        } else if (key == "boot_delay") {
            if (!ints(1, 0, 86400, &desc_.boot_delay)) return fail("boot_delay takes seconds from 0 to 86400");
        } else if (key == "state") {
            if (args.size() != 1) return fail("state takes one path");
            desc_.state_path = args[0];
        } else if (key == "extra_wire") {
            if (args.size() != 2) return fail("extra_wire takes the ids of its two ends");
            desc_.extra_wires.emplace_back(args[0], args[1]);
        } else if (key == "drop_wire") {
            if (args.size() != 1) return fail("drop_wire takes a wire id");
            desc_.dropped_wires.insert(args[0]);
        } else {
            return fail("unknown keyword \"" + key + "\"");
        }
    }
    if (!have_size) {
        error = path + ": no machine line";
        return false;
    }
    if (desc_.state_path.empty()) desc_.state_path = path + ".state";
    return true;
}

void Machine::derive() {
    bps_.clear();
    switches_.clear();
    wires_.clear();
    bp_index_.clear();
    switch_index_.clear();
    wire_in_.clear();
    wire_out_.clear();
    const int X = desc_.size[0], Y = desc_.size[1], Z = desc_.size[2];
    for (int z = 0; z < Z; ++z)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x) {
                BP b;
                b.id = bp_id(x, y, z);
                b.x = x;
                b.y = y;
                b.z = z;
                bp_index_[b.id] = bps_.size();
                bps_.push_back(b);
            }
    for (const BP& b : bps_)
        for (int d = 0; d < 3; ++d) {
            Switch s;
            s.id = switch_id(d, b.id);
            s.bp = b.id;
            s.dim = d;
            switch_index_[s.id] = switches_.size();
            switches_.push_back(s);
        }
    auto add = [&](const std::string& id, const std::string& from, int fp, const std::string& to, int tp) {
        if (desc_.dropped_wires.count(id)) return;
        Wire w;
        w.id = id;
        w.from = {from, fp};
        w.to = {to, tp};
        wire_out_[{from, fp}] = id;
        wire_in_[{to, tp}] = id;
        wires_.push_back(w);
    };
    // Each base partition into and out of its switches.
    for (const BP& b : bps_)
        for (int d = 0; d < 3; ++d) {
            const std::string s = switch_id(d, b.id);
            add("W_" + b.id + "_" + "XYZ"[d], b.id, 2 * d, s, PORT_FROM_BP);
            add("W_" + s + "_" + b.id, s, PORT_TO_BP, b.id, 2 * d + 1);
        }
    // The rings: along Y and Z in coordinate order; along X up the odd
    // positions and back down the even ones, with split cables joining the
    // neighbours 2k and 2k + 1 both ways.
    for (int d = 0; d < 3; ++d) {
        const int n = desc_.size[d];
        if (n < 2) continue;
        std::vector<int> ring(n);
        if (d == 0) {
            for (int m = 1; m <= n / 2; ++m) {
                ring[(n - m + 1) % n] = 2 * m - 2;
                ring[m] = 2 * m - 1;
            }
            if (n % 2) ring[(n + 1) / 2] = n - 1;
        } else {
            for (int i = 0; i < n; ++i) ring[i] = i;
        }
        const int A = d == 0 ? Y : X, B = d == 2 ? Y : Z;
        for (int a = 0; a < A; ++a)
            for (int c = 0; c < B; ++c) {
                auto at = [&](int p) {
                    int v[3];
                    v[d] = p;
                    v[d == 0 ? 1 : 0] = a;
                    v[d == 2 ? 1 : 2] = c;
                    return switch_id(d, bp_id(v[0], v[1], v[2]));
                };
                std::set<std::pair<int, int>> links;
                for (int i = 0; i < n; ++i) {
                    const int p = ring[i], q = ring[(i + 1) % n];
                    if (!links.insert({p, q}).second) continue;
                    add("W_" + at(p) + "_" + at(q), at(p), PORT_RING_OUT, at(q), PORT_RING_IN);
                }
                if (d == 0 && n >= 3)
                    for (int k = 0; 2 * k + 1 < n; ++k) {
                        const int p = 2 * k, q = 2 * k + 1;
                        for (auto e : {std::make_pair(p, q), std::make_pair(q, p)})
                            if (links.insert(e).second)
                                add("W_" + at(e.first) + "_" + at(e.second) + "_split", at(e.first), PORT_SPLIT_OUT,
                                    at(e.second), PORT_SPLIT_IN);
                    }
            }
    }
    int extra = 0;
    for (const auto& e : desc_.extra_wires) {
        add("W_extra" + std::to_string(extra), e.first, 10 + extra, e.second, 10 + extra);
        ++extra;
    }
}

std::vector<NodeCard> Machine::node_cards(const std::string&) const {
    std::vector<NodeCard> cards;
    const int n = desc_.node_cards;
    for (int i = 0; i < n; ++i) {
        NodeCard c;
        char id[16];
        std::snprintf(id, sizeof id, "N%02d", i);
        c.id = id;
        c.quarter = n >= 4 ? (i * 4) / n : 4;
        c.io_nodes = desc_.io_nodes;
        cards.push_back(c);
    }
    return cards;
}

std::set<std::string> Machine::partition_wires(const Partition& p) const {
    std::set<std::string> used;
    for (const auto& sw : p.switches)
        for (const Connection& c : sw.second) {
            auto in = wire_in_.find({sw.first, c.from_port});
            if (in != wire_in_.end()) used.insert(in->second);
            auto out = wire_out_.find({sw.first, c.to_port});
            if (out != wire_out_.end()) used.insert(out->second);
        }
    return used;
}

bool Machine::can_use(const State& s, const Partition& p, std::string& why) const {
    for (const std::string& b : p.bps) {
        auto st = s.bp_state.find(b);
        if (st != s.bp_state.end() && st->second != 0) {
            why = "base partition " + b + " is not up";
            return false;
        }
    }
    for (const auto& sw : p.switches) {
        auto st = s.switch_state.find(sw.first);
        if (st != s.switch_state.end() && st->second != 0) {
            why = "switch " + sw.first + " is not up";
            return false;
        }
    }
    const std::set<std::string> mine = partition_wires(p);
    for (const Partition& o : s.partitions) {
        if (o.id == p.id || o.state == 0) continue;
        for (const std::string& b : p.bps)
            for (const std::string& ob : o.bps)
                if (b == ob && !p.small && !o.small) {
                    why = "base partition " + b + " is in use by partition " + o.id;
                    return false;
                }
        for (const std::string& c : p.node_cards)
            for (const std::string& oc : o.node_cards)
                if (c == oc) {
                    why = "node card " + c + " is in use by partition " + o.id;
                    return false;
                }
        if (p.small != o.small)
            for (const std::string& b : p.bps)
                for (const std::string& ob : o.bps)
                    if (b == ob) {
                        why = "base partition " + b + " is in use by partition " + o.id;
                        return false;
                    }
        for (const std::string& w : partition_wires(o))
            if (mine.count(w)) {
                why = "wire " + w + " is in use by partition " + o.id;
                return false;
            }
    }
    return true;
}

void Machine::settle(State& s) const {
    const long now = static_cast<long>(std::time(nullptr));
    for (Partition& p : s.partitions) {
        if (p.state != 1) continue;
        if (s.boot_hang.count(p.id) || s.boot_hang.count("*")) continue;
        if (now < p.ready_at) continue;
        std::string why;
        const bool fails = s.boot_fail.count(p.id) || s.boot_fail.count("*");
        p.state = (fails || !can_use(s, p, why)) ? 5 : 2;
    }
}

bool Machine::lock_and_read(bool read_only, State& s, int& fd, std::string& error) {
    // The lock is a file of its own, so that the state file can be replaced
    // whole (written aside, then renamed over it) and never be seen half
    // written.
    // The lock lies in a directory of the control system's own user (mode
    // 0700) and is that user's file (0600): no other user can open it, so
    // none can take it and hold the control system's callers.
    const std::string lock_dir = desc_.state_path + ".lock.d";
    const std::string lock_path = lock_dir + "/lock";
    const uid_t me = ::geteuid();
    if (::mkdir(lock_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = lock_dir + ": cannot make the lock's directory: " + std::strerror(errno);
        return false;
    }
    struct stat dir_st;
    if (::lstat(lock_dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode) || dir_st.st_uid != me) {
        error = lock_dir + ": the lock's directory is not a directory of this user's own";
        return false;
    }
    if ((dir_st.st_mode & 077) != 0 && ::chmod(lock_dir.c_str(), 0700) != 0) {
        error = lock_dir + ": cannot close the lock's directory to other users: " + std::strerror(errno);
        return false;
    }
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        error = lock_path + ": cannot open the lock file: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        error = lock_path + ": the lock file is not a file of this user's own";
        ::close(fd);
        fd = -1;
        return false;
    }
    // Held only by the control system's own callers, each for one call: a
    // lock still held after a while is reported instead of waited on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    while (flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int e = errno;
        if ((e != EWOULDBLOCK && e != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            error = lock_path + ": cannot lock: " +
                    (e == EWOULDBLOCK ? std::string("held by another caller for too long") : std::strerror(e));
            ::close(fd);
            fd = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string text;
    std::ifstream file(desc_.state_path);
    if (file) {
        std::ostringstream all;
        all << file.rdbuf();
        text = all.str();
    } else if (errno != ENOENT) {
        error = desc_.state_path + ": cannot read the state file: " + std::strerror(errno);
        ::close(fd);
        fd = -1;
        return false;
    }
    std::istringstream in(text);
    std::string line;
    Partition* current = nullptr;
    int number = 0;
    auto fail = [&](const std::string& why) {
        error = desc_.state_path + ":" + std::to_string(number) + ": " + why;
        ::close(fd);
        fd = -1;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        std::istringstream w(line);
        std::string key;
        if (!(w >> key)) continue;
        if (current) {
            if (key == "end") {
                current = nullptr;
            } else if (key == "state") {
                w >> current->state;
            } else if (key == "ready_at") {
                w >> current->ready_at;
            } else if (key == "connection") {
                w >> current->connection;
            } else if (key == "mode") {
                w >> current->mode;
            } else if (key == "small") {
                w >> current->small;
            } else if (key == "owner") {
                current->owner = rest_of(w);
            } else if (key == "description") {
                current->description = rest_of(w);
            } else if (key == "image") {
                int i = -1;
                w >> i;
                if (i < 0 || i > 3) return fail("bad image line");
                current->images[i] = rest_of(w);
            } else if (key == "bp") {
                std::string id;
                w >> id;
                current->bps.push_back(id);
            } else if (key == "nodecard") {
                std::string id;
                w >> id;
                current->node_cards.push_back(id);
            } else if (key == "user") {
                std::string id;
                w >> id;
                current->users.push_back(id);
            } else if (key == "switch") {
                std::string id;
                w >> id;
                std::vector<Connection>& conns = current->switches[id];
                for (Connection c; w >> c.from_port >> c.to_port;) conns.push_back(c);
            } else {
                return fail("unknown partition line \"" + key + "\"");
            }
            if (w.fail() && !w.eof()) return fail("bad value in partition line \"" + key + "\"");
            continue;
        }
        if (key == "partition") {
            Partition p;
            w >> p.id;
            if (p.id.empty()) return fail("partition without id");
            s.partitions.push_back(p);
            current = &s.partitions.back();
        } else if (key == "bp" || key == "switch" || key == "nodecard") {
            std::string id;
            int st = 0;
            if (!(w >> id >> st)) return fail("bad " + key + " line");
            (key == "bp" ? s.bp_state : key == "switch" ? s.switch_state : s.node_card_state)[id] = st;
        } else if (key == "bootfail" || key == "boothang") {
            std::string id;
            if (!(w >> id)) return fail("bad " + key + " line");
            (key == "bootfail" ? s.boot_fail : s.boot_hang).insert(id);
        } else if (key == "bootdelay") {
            if (!(w >> s.boot_delay)) return fail("bad bootdelay line");
        } else if (key == "counter") {
            if (!(w >> s.counter)) return fail("bad counter line");
        } else if (key == "job") {
            Job j;
            if (!(w >> j.id >> j.partition >> j.state >> j.db_id)) return fail("bad job line");
            s.jobs.push_back(j);
        } else {
            return fail("unknown line \"" + key + "\"");
        }
    }
    if (current) return fail("partition " + current->id + " not ended");
    return true;
}

bool Machine::unlock_and_write(bool read_only, const State& s, int fd, std::string& error) {
    if (fd < 0) return true;
    bool ok = true;
    if (!read_only) {
        std::ostringstream out;
        for (const auto& e : s.bp_state) out << "bp " << e.first << ' ' << e.second << '\n';
        for (const auto& e : s.switch_state) out << "switch " << e.first << ' ' << e.second << '\n';
        for (const auto& e : s.node_card_state) out << "nodecard " << e.first << ' ' << e.second << '\n';
        for (const auto& e : s.boot_fail) out << "bootfail " << e << '\n';
        for (const auto& e : s.boot_hang) out << "boothang " << e << '\n';
        if (s.boot_delay >= 0) out << "bootdelay " << s.boot_delay << '\n';
        out << "counter " << s.counter << '\n';
        for (const Partition& p : s.partitions) {
            out << "partition " << p.id << "\nstate " << p.state << "\nready_at " << p.ready_at << "\nconnection "
                << p.connection << "\nmode " << p.mode << "\nsmall " << p.small << "\nowner " << p.owner
                << "\ndescription " << p.description << '\n';
            for (int i = 0; i < 4; ++i)
                if (!p.images[i].empty()) out << "image " << i << ' ' << p.images[i] << '\n';
            for (const auto& b : p.bps) out << "bp " << b << '\n';
            for (const auto& c : p.node_cards) out << "nodecard " << c << '\n';
            for (const auto& u : p.users) out << "user " << u << '\n';
            for (const auto& sw : p.switches) {
                out << "switch " << sw.first;
                for (const Connection& c : sw.second) out << ' ' << c.from_port << ' ' << c.to_port;
                out << '\n';
            }
            out << "end\n";
        }
        for (const Job& j : s.jobs)
            out << "job " << j.id << ' ' << j.partition << ' ' << j.state << ' ' << j.db_id << '\n';
        const std::string text = out.str();
        const std::string aside = desc_.state_path + ".new";
        int out_fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_fd < 0) ok = false;
        size_t done = 0;
        while (ok && done < text.size()) {
            ssize_t n = ::write(out_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += static_cast<size_t>(n);
        }
        if (ok && fsync(out_fd) != 0) ok = false;
        if (out_fd >= 0 && ::close(out_fd) != 0) ok = false;
        if (ok && std::rename(aside.c_str(), desc_.state_path.c_str()) != 0) ok = false;
        if (!ok) error = desc_.state_path + ": cannot write the state file: " + std::strerror(errno);
    }
    flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

}  // namespace vxctl
