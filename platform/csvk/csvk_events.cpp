// Stand-in of the event service of libcsvk_mc on the resource class
// KVX.NetworkInterface, fed by what this host really does:
//
// - the kernel's link and address notices (a netlink route socket): a link
//   going down or up changes its interface's OpState; an interface that
//   appears or goes, or an address added or removed, is a ConfigChanged;
// - the switch adapter stand-in's directory (QW_SWITCH_WINDOWS_DIR, else
//   /var/qwrt/switch), watched with inotify: the file D.state saying
//   "down" takes the port of device D offline (anything else, or no file,
//   leaves it online), and a change of the number of windows D.windows
//   describes is a ConfigChanged of D.
//
// A resource's OpState is 1 while its link is up (operstate "up", or
// "unknown" with the interface up; a device that is no interface of this
// host counts as up when only the stand-in describes it) and its port is
// not offline, else 0.  Events are found when hmn_dispatch_1 runs, which
// waits for them at most the time it is given.
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "csvk.h"

extern "C" void csvk_set_error(int code, const char* text);

namespace {

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

bool plain_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// -1: no such interface; else 1 up, 0 down.
int sys_link(const std::string& name) {
    if (!plain_name(name)) return -1;
    const std::string dir = "/sys/class/net/" + name;
    if (::access(dir.c_str(), F_OK) != 0) return -1;
    const std::string oper = first_line(dir + "/operstate");
    if (oper == "up") return 1;
    if (oper != "unknown") return 0;
    const unsigned long flags = std::strtoul(first_line(dir + "/flags").c_str(), nullptr, 16);
    return (flags & IFF_UP) ? 1 : 0;
}

std::string switch_dir() {
    const char* d = std::getenv("QW_SWITCH_WINDOWS_DIR");
    return d && *d ? d : "/var/qwrt/switch";
}

bool port_offline(const std::string& dir, const std::string& device) {
    if (!plain_name(device)) return false;
    std::string s = first_line(dir + "/" + device + ".state");
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s == "down";
}

// Window lines of D.windows ("NUMBER STATE ..."); -1 without the file.
// connectivity takes the value its connectivity line gives (empty without
// one).
int window_lines(const std::string& dir, const std::string& device, std::string& connectivity) {
    connectivity.clear();
    std::ifstream in(dir + "/" + device + ".windows");
    if (!in) return -1;
    int n = 0;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        unsigned number = 0;
        char state[16];
        char value[32];
        if (std::sscanf(line.c_str(), "%u %15s", &number, state) == 2)
            ++n;
        else if (std::sscanf(line.c_str(), " connectivity %31s", value) == 1)
            connectivity = value;
    }
    return n;
}

struct Registration {
    int id;
    bool opstate;  // else ConfigChanged
    hmn_event_callback_2_t callback;
    void* arg;
};

// What the session knows of a resource.
struct Resource {
    int link = -1;  // -1 no interface
    bool offline = false;
    int windows = -1;
    std::string connectivity;
    int op_state() const { return link != 0 && !offline ? 1 : 0; }
};

struct Pending {
    std::string resource;
    bool opstate;
    uint32_t state;
};

struct Events {
    std::vector<Registration> regs;
    int next_id = 1;
    int netlink = -1;
    int inotify = -1;
    std::string dir;
    std::map<std::string, Resource> known;
    std::vector<Pending> pending;

    ~Events() {
        if (netlink >= 0) ::close(netlink);
        if (inotify >= 0) ::close(inotify);
    }

    void note(const std::string& name, const Resource& now, bool config_changed) {
        auto it = known.find(name);
        const int before = it == known.end() ? -1 : it->second.op_state();
        if (it == known.end() || config_changed || it->second.windows != now.windows ||
            it->second.connectivity != now.connectivity)
            pending.push_back({name, false, 0});
        if (before != now.op_state()) pending.push_back({name, true, static_cast<uint32_t>(now.op_state())});
        known[name] = now;
    }

    Resource read(const std::string& name) const {
        Resource r;
        r.link = sys_link(name);
        r.offline = port_offline(dir, name);
        r.windows = window_lines(dir, name, r.connectivity);
        return r;
    }

    // Every resource's state as it is now, without events.
    void take_stock() {
        known.clear();
        if (DIR* d = ::opendir("/sys/class/net")) {
            while (dirent* e = ::readdir(d))
                if (plain_name(e->d_name)) known[e->d_name] = read(e->d_name);
            ::closedir(d);
        }
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string f = e->d_name;
                for (const char* ext : {".state", ".windows"}) {
                    const std::size_t n = std::strlen(ext);
                    if (f.size() > n && f.compare(f.size() - n, n, ext) == 0) {
                        const std::string dev = f.substr(0, f.size() - n);
                        known[dev] = read(dev);
                    }
                }
            }
            ::closedir(d);
        }
    }

    // Every resource read again (notices were lost): the differences are
    // events.
    void read_all_again() {
        std::map<std::string, Resource> before = known;
        take_stock();
        std::map<std::string, Resource> now = known;
        known = before;
        for (auto& n : now) note(n.first, n.second, false);
        for (auto& b : before)
            if (!now.count(b.first)) {
                pending.push_back({b.first, false, 0});
                known.erase(b.first);
            }
    }

    int open_sources() {
        dir = switch_dir();
        netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (netlink < 0) return errno;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        if (::bind(netlink, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return errno;
        inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // A missing directory of the switch stand-in leaves the links alone.
        if (inotify >= 0 &&
            ::inotify_add_watch(inotify, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0) {
            ::close(inotify);
            inotify = -1;
        }
        take_stock();
        return 0;
    }

    void read_netlink() {
        char buf[32768];
        for (;;) {
            const ssize_t n = ::recv(netlink, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == ENOBUFS) {
                    read_all_again();
                    continue;
                }
                return;
            }
            std::size_t off = 0;
            const std::size_t len = static_cast<std::size_t>(n);
            while (len - off >= sizeof(nlmsghdr)) {
                nlmsghdr h;
                std::memcpy(&h, buf + off, sizeof h);
                if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) break;
                handle(h, buf + off);
                off += NLMSG_ALIGN(h.nlmsg_len);
                if (off > len) break;
            }
        }
    }

    void handle(const nlmsghdr& h, const char* msg) {
        std::string name;
        int index = 0;
        std::size_t body = 0;
        if (h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) {
            if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
            body = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(ifinfomsg)));
        } else if (h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) {
            if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
            ifaddrmsg a;
            std::memcpy(&a, msg + NLMSG_HDRLEN, sizeof a);
            index = static_cast<int>(a.ifa_index);
            char b[IF_NAMESIZE] = {};
            if (::if_indextoname(static_cast<unsigned>(index), b)) name = b;
            if (!name.empty()) note(name, read(name), true);
            return;
        } else {
            return;
        }
        ifinfomsg info;
        std::memcpy(&info, msg + NLMSG_HDRLEN, sizeof info);
        while (body + sizeof(rtattr) <= h.nlmsg_len) {
            rtattr ra;
            std::memcpy(&ra, msg + body, sizeof ra);
            if (ra.rta_len < sizeof ra || ra.rta_len > h.nlmsg_len - body) break;
            if (ra.rta_type == IFLA_IFNAME) {
                const char* p = msg + body + RTA_LENGTH(0);
                name.assign(p, strnlen(p, ra.rta_len - RTA_LENGTH(0)));
            }
            body += RTA_ALIGN(ra.rta_len);
        }
        if (!plain_name(name)) return;
        Resource r = read(name);
        auto k = known.find(name);
        const bool existed = k != known.end() && k->second.link >= 0;
        if (h.nlmsg_type == RTM_DELLINK) {
            r.link = -1;
        } else {
            r.link = (info.ifi_flags & IFF_UP) && (info.ifi_flags & IFF_RUNNING) ? 1 : 0;
        }
        note(name, r, existed != (r.link >= 0));
    }

    void read_inotify() {
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = ::read(inotify, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event e;
                std::memcpy(&e, buf + off, sizeof e);
                const std::string f = e.len ? std::string(buf + off + sizeof e, strnlen(buf + off + sizeof e, e.len))
                                            : std::string();
                off += static_cast<ssize_t>(sizeof e + e.len);
                for (const char* ext : {".state", ".windows"}) {
                    const std::size_t k = std::strlen(ext);
                    if (f.size() > k && f.compare(f.size() - k, k, ext) == 0) {
                        const std::string dev = f.substr(0, f.size() - k);
                        note(dev, read(dev), false);
                    }
                }
            }
        }
    }
};

std::mutex sessions_lock;
std::map<void*, Events*> sessions;

Events* events_of(void* session, bool make) {
    std::lock_guard<std::mutex> hold(sessions_lock);
    auto it = sessions.find(session);
    if (it != sessions.end()) return it->second;
    if (!make) return nullptr;
    Events* e = new Events;
    sessions[session] = e;
    return e;
}

// An event and what it points into; the event comes first, so the event's
// address is the record's.
struct OwnedEvent {
    hmn_event_2_t event;
    hmn_attr_t attr;
    char* resource;
};

}  // namespace

extern "C" {

// The OpState of a resource as the events give it (the query's answer).
__attribute__((visibility("default"))) uint32_t csvk_op_state(const char* name) {
    Resource r;
    r.link = sys_link(name ? name : "");
    r.offline = port_offline(switch_dir(), name ? name : "");
    return static_cast<uint32_t>(r.op_state());
}

// The session ends: its registrations and sources go.
__attribute__((visibility("default"))) void csvk_events_end(void* session) {
    Events* e = nullptr;
    {
        std::lock_guard<std::mutex> hold(sessions_lock);
        auto it = sessions.find(session);
        if (it == sessions.end()) return;
        e = it->second;
        sessions.erase(it);
    }
    delete e;
}

__attribute__((visibility("default"))) int hmn_reg_event_2(void* session, const char* resource_class,
                                                           const char* expression, hmn_event_callback_2_t callback,
                                                           void* arg, int* registration) {
    if (!session || !resource_class || !expression || !callback || !registration) {
        csvk_set_error(10, "a registration needs a session, a class, an expression, a callback and room for its number");
        return 10;
    }
    if (std::strcmp(resource_class, "KVX.NetworkInterface") != 0) {
        csvk_set_error(6, (std::string("unknown resource class ") + resource_class).c_str());
        return 6;
    }
    const bool opstate = std::strcmp(expression, "OpState!=OpState@P") == 0;
    if (!opstate && std::strcmp(expression, "ConfigChanged") != 0) {
        csvk_set_error(11, (std::string("unknown event expression ") + expression).c_str());
        return 11;
    }
    Events* e = events_of(session, true);
    if (e->netlink < 0) {
        const int err = e->open_sources();
        if (err != 0) {
            csvk_events_end(session);
            csvk_set_error(12, (std::string("cannot listen for the kernel's link notices: ") + std::strerror(err)).c_str());
            return 12;
        }
    }
    *registration = e->next_id++;
    e->regs.push_back({*registration, opstate, callback, arg});
    return 0;
}

__attribute__((visibility("default"))) int hmn_unreg_event_1(void* session, int registration) {
    Events* e = events_of(session, false);
    if (!e) {
        csvk_set_error(13, "the session has no registrations");
        return 13;
    }
    for (auto it = e->regs.begin(); it != e->regs.end(); ++it)
        if (it->id == registration) {
            e->regs.erase(it);
            return 0;
        }
    csvk_set_error(14, "no such registration");
    return 14;
}

__attribute__((visibility("default"))) int hmn_dispatch_1(void* session, int timeout_ms) {
    Events* e = events_of(session, false);
    if (!e || e->regs.empty()) {
        csvk_set_error(13, "the session has no registrations");
        return 13;
    }
    pollfd p[2] = {{e->netlink, POLLIN, 0}, {e->inotify, POLLIN, 0}};
    const int rc = ::poll(p, e->inotify >= 0 ? 2 : 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (rc < 0 && errno != EINTR) {
        csvk_set_error(15, (std::string("waiting for events failed: ") + std::strerror(errno)).c_str());
        return 15;
    }
    if (rc > 0) {
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            csvk_set_error(16, "the kernel's link notices ended");
            return 16;
        }
        if (p[0].revents & POLLIN) e->read_netlink();
        if (e->inotify >= 0 && (p[1].revents & POLLIN)) e->read_inotify();
    }
    std::vector<Pending> found;
    found.swap(e->pending);
    const std::vector<Registration> regs = e->regs;
    for (const Pending& f : found)
        for (const Registration& r : regs) {
            if (r.opstate != f.opstate) continue;
            OwnedEvent* o = new OwnedEvent;
            o->resource = ::strdup(f.resource.c_str());
            o->event.error_number = 0;
            o->event.error_message = nullptr;
            o->event.resource_handle = o->resource;
            o->attr.name = "OpState";
            o->attr.type = HMN_UINT32;
            o->attr.value.u32 = f.state;
            o->event.attrs = f.opstate ? &o->attr : nullptr;
            o->event.attr_count = f.opstate ? 1 : 0;
            r.callback(session, &o->event, r.arg);
        }
    return 0;
}

__attribute__((visibility("default"))) int hmn_free_event_1(hmn_event_2_t* event) {
    // The event is the first member of the record that owns its texts.
    if (!event) return 0;
    OwnedEvent* o = reinterpret_cast<OwnedEvent*>(event);
    std::free(o->resource);
    delete o;
    return 0;
}

}  // extern "C"
