#include "vipaddr.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qwvip {
namespace {

constexpr const char* kNamedNamespaces = "/run/netns";

// One netlink request under construction: the header, its fixed part and
// the attributes after it, in one aligned buffer.
class Request {
public:
    Request(uint16_t type, uint16_t flags) {
        std::memset(buf_, 0, sizeof buf_);
        hdr()->nlmsg_len = NLMSG_LENGTH(0);
        hdr()->nlmsg_type = type;
        hdr()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    }
    nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_); }
    template <class T>
    T* fixed() {
        T* part = reinterpret_cast<T*>(NLMSG_DATA(hdr()));
        hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
        return part;
    }
    // Appends an attribute; false when the buffer is full.
    bool attr(uint16_t type, const void* data, std::size_t len) {
        const std::size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
        if (at + RTA_SPACE(len) > sizeof buf_) return false;
        rtattr* a = reinterpret_cast<rtattr*>(buf_ + at);
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        if (len) std::memcpy(RTA_DATA(a), data, len);
        hdr()->nlmsg_len = static_cast<uint32_t>(at + RTA_SPACE(len));
        return true;
    }
    // Opens a nested attribute; close it with end_nest.
    rtattr* nest(uint16_t type) {
        rtattr* a = reinterpret_cast<rtattr*>(buf_ + NLMSG_ALIGN(hdr()->nlmsg_len));
        return attr(type, nullptr, 0) ? a : nullptr;
    }
    void end_nest(rtattr* a) {
        a->rta_len = static_cast<unsigned short>(buf_ + hdr()->nlmsg_len - reinterpret_cast<char*>(a));
    }

private:
    alignas(nlmsghdr) char buf_[512];
};

class Socket {
public:
    Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Sends the request and reads the kernel's acknowledgement: 0, or the
// error number the kernel answers.
int transact(Request& r, std::string& why, const char* what) {
    Socket s;
    if (s.fd() < 0) {
        why = errno_text("cannot open a route netlink socket", errno);
        return errno;
    }
    r.hdr()->nlmsg_flags |= NLM_F_ACK;
    r.hdr()->nlmsg_seq = 1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd(), r.hdr(), r.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        why = errno_text(what, errno);
        return errno;
    }
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = errno_text(what, errno);
            return errno;
        }
        int len = static_cast<int>(n);
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type != NLMSG_ERROR) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                why = std::string(what) + ": a short answer from the kernel";
                return EPROTO;
            }
            const int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
            if (err) why = errno_text(what, err);
            return err;
        }
    }
}

bool ipv4(const std::string& text, in_addr& a, std::string& why) {
    if (::inet_pton(AF_INET, text.c_str(), &a) == 1) return true;
    why = "\"" + text + "\" is not an IPv4 address";
    return false;
}

// Makes the interface, a link of that kind; 0 or an error number.
int make_link(const char* kind, std::string& why) {
    Request r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    r.fixed<ifinfomsg>()->ifi_family = AF_UNSPEC;
    r.attr(IFLA_IFNAME, kInterface, std::strlen(kInterface) + 1);
    rtattr* info = r.nest(IFLA_LINKINFO);
    r.attr(IFLA_INFO_KIND, kind, std::strlen(kind));
    r.end_nest(info);
    return transact(r, why, "cannot make the dummy interface");
}

// Makes the dummy interface and brings it up; 0 or an error number.  A
// kernel without dummy links gets a bridge without ports, which holds
// addresses as well and forwards nothing.
int make_interface(std::string& why) {
    int err = make_link("dummy", why);
    if (err == EOPNOTSUPP) err = make_link("bridge", why);
    if (err && err != EEXIST) return err;
    why.clear();
    const unsigned index = ::if_nametoindex(kInterface);
    if (!index) {
        why = errno_text("the dummy interface is not there after it was made", errno);
        return errno ? errno : ENODEV;
    }
    Request up(RTM_NEWLINK, 0);
    ifinfomsg* i = up.fixed<ifinfomsg>();
    i->ifi_family = AF_UNSPEC;
    i->ifi_index = static_cast<int>(index);
    i->ifi_flags = IFF_UP;
    i->ifi_change = IFF_UP;
    return transact(up, why, "cannot bring the dummy interface up");
}

int change_address(uint16_t type, uint16_t flags, unsigned index, const in_addr& a, std::string& why,
                   const char* what) {
    Request r(type, flags);
    ifaddrmsg* m = r.fixed<ifaddrmsg>();
    m->ifa_family = AF_INET;
    m->ifa_prefixlen = 32;
    m->ifa_scope = RT_SCOPE_UNIVERSE;
    m->ifa_index = index;
    r.attr(IFA_LOCAL, &a, sizeof a);
    r.attr(IFA_ADDRESS, &a, sizeof a);
    return transact(r, why, what);
}

}  // namespace

bool permitted(std::string& why) {
    struct stat own {};
    if (::stat("/proc/self/ns/net", &own) != 0) {
        why = errno_text("cannot tell this process's network namespace (/proc/self/ns/net)", errno);
        return false;
    }
    // The hosts of a cluster on one machine are named network namespaces
    // (ip netns): their files under /run/netns are the namespaces.
    if (DIR* dir = ::opendir(kNamedNamespaces)) {
        bool named = false;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            struct stat ns {};
            const std::string path = std::string(kNamedNamespaces) + "/" + e->d_name;
            if (::stat(path.c_str(), &ns) == 0 && ns.st_dev == own.st_dev && ns.st_ino == own.st_ino) {
                named = true;
                break;
            }
        }
        ::closedir(dir);
        if (named) return true;
    }
    why = "this host is not a network namespace of its own (none of " + std::string(kNamedNamespaces) +
          " is it), and the machine's own addresses are not changed";
    return false;
}

int add(const std::string& address, std::string& why) {
    in_addr a{};
    if (!ipv4(address, a, why) || !permitted(why)) return -1;
    unsigned index = ::if_nametoindex(kInterface);
    if (!index) {
        if (make_interface(why) != 0) return -1;
        index = ::if_nametoindex(kInterface);
        if (!index) {
            why = errno_text("the dummy interface is not there after it was made", errno);
            return -1;
        }
    }
    const int err = change_address(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, a, why,
                                   "cannot add the address to the dummy interface");
    return err == 0 ? 0 : -1;
}

int remove(const std::string& address, std::string& why) {
    in_addr a{};
    if (!ipv4(address, a, why) || !permitted(why)) return -1;
    const unsigned index = ::if_nametoindex(kInterface);
    if (!index) return 0;
    const int err = change_address(RTM_DELADDR, 0, index, a, why, "cannot remove the address from the dummy interface");
    if (err == EADDRNOTAVAIL || err == ENOENT || err == ENODEV) {
        why.clear();
        return 0;
    }
    return err == 0 ? 0 : -1;
}

int list(std::vector<std::string>& addresses, std::string& why) {
    addresses.clear();
    const unsigned index = ::if_nametoindex(kInterface);
    if (!index) return 0;
    Socket s;
    if (s.fd() < 0) {
        why = errno_text("cannot open a route netlink socket", errno);
        return -1;
    }
    Request r(RTM_GETADDR, NLM_F_DUMP);
    r.fixed<ifaddrmsg>()->ifa_family = AF_INET;
    r.hdr()->nlmsg_seq = 2;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd(), r.hdr(), r.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        why = errno_text("cannot ask for the addresses", errno);
        return -1;
    }
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = errno_text("cannot read the addresses", errno);
            return -1;
        }
        int len = static_cast<int>(n);
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                why = "the kernel refused to list the addresses";
                return -1;
            }
            if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
            const ifaddrmsg* m = reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(h));
            if (m->ifa_index != index || m->ifa_family != AF_INET) continue;
            int alen = static_cast<int>(IFA_PAYLOAD(h));
            for (const rtattr* a = IFA_RTA(m); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
                if (a->rta_type != IFA_LOCAL || RTA_PAYLOAD(a) != sizeof(in_addr)) continue;
                char text[INET_ADDRSTRLEN];
                if (::inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text)) addresses.emplace_back(text);
            }
        }
    }
}

}  // namespace qwvip
