#include "host/StartdAdapters.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

std::string ipv4_text(const struct sockaddr* sa) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::string();
    return text;
}

}  // namespace

int sys_link_up(const std::string& sys_class_net, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return 0;
    const std::string dir = sys_class_net + "/" + name;
    const std::string oper = first_line(dir + "/operstate");
    if (oper == "up") return 1;
    if (oper != "unknown") return 0;
    const std::string flags = first_line(dir + "/flags");
    if (flags.empty()) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(flags.c_str(), &end, 16);
    return end != flags.c_str() && (value & IFF_UP) ? 1 : 0;
}

std::map<std::string, HostInterface> read_host_interfaces(const std::string& sys_class_net) {
    std::map<std::string, HostInterface> found;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (struct ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_name) continue;
            HostInterface& h = found[a->ifa_name];
            if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && h.address.empty()) {
                h.address = ipv4_text(a->ifa_addr);
                if (a->ifa_netmask) h.netmask = ipv4_text(a->ifa_netmask);
            }
        }
        ::freeifaddrs(list);
    }
    for (auto& entry : found) entry.second.up = sys_link_up(sys_class_net, entry.first) == 1;
    return found;
}

int parse_link_messages(const char* buf, size_t len, const std::function<void(const std::string&, bool)>& handler) {
    int notices = 0;
    size_t off = 0;
    while (len - off >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr h;
        std::memcpy(&h, buf + off, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) break;
        const size_t msg_len = h.nlmsg_len;
        if (h.nlmsg_type == NLMSG_DONE) break;
        if ((h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) &&
            msg_len >= NLMSG_LENGTH(sizeof(struct ifinfomsg))) {
            struct ifinfomsg info;
            std::memcpy(&info, buf + off + NLMSG_HDRLEN, sizeof info);
            std::string name;
            size_t a = NLMSG_LENGTH(sizeof(struct ifinfomsg));
            a = NLMSG_ALIGN(a);
            while (a + sizeof(struct rtattr) <= msg_len) {
                struct rtattr ra;
                std::memcpy(&ra, buf + off + a, sizeof ra);
                if (ra.rta_len < sizeof ra || ra.rta_len > msg_len - a) break;
                if (ra.rta_type == IFLA_IFNAME) {
                    const char* p = buf + off + a + RTA_LENGTH(0);
                    const size_t n = ra.rta_len - RTA_LENGTH(0);
                    name.assign(p, strnlen(p, n));
                }
                a += RTA_ALIGN(ra.rta_len);
            }
            if (!name.empty()) {
                const bool up = h.nlmsg_type == RTM_NEWLINK && (info.ifi_flags & IFF_UP) && (info.ifi_flags & IFF_RUNNING);
                handler(name, up);
                ++notices;
            }
        }
        const size_t step = NLMSG_ALIGN(msg_len);
        if (step > len - off) break;
        off += step;
    }
    return notices;
}

int LinkMonitor::start(Handler handler) {
    std::lock_guard<std::mutex> hold(lock_);
    if (thread_.joinable() || stopped_) return 0;
    handler_ = std::move(handler);
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return errno;
    struct sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        const int err = errno;
        close_all();
        return err;
    }
    thread_ = std::thread([this] { run(); });
    return 0;
}

void LinkMonitor::stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    if (thread_.joinable()) {
        const char byte = 0;
        ssize_t w;
        do w = ::write(wake_[1], &byte, 1);
        while (w < 0 && errno == EINTR);
        thread_.join();
    }
    close_all();
}

void LinkMonitor::close_all() {
    for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void LinkMonitor::run() {
    // Netlink messages are at most a page or so; 32 KiB holds a burst.
    std::string buf(32768, '\0');
    // A link that changed between the adapters' first reading and the
    // socket's bind sent its notice to nobody: read every link once more now
    // that no notice can be missed.
    handler_(std::string(), false);
    for (;;) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int rc = ::poll(p, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        // An overrun of the socket's buffer shows as POLLERR; the receive
        // then answers ENOBUFS and the links are read again below.
        if (!(p[0].revents & (POLLIN | POLLERR))) {
            if (p[0].revents & (POLLHUP | POLLNVAL)) return;
            continue;
        }
        const ssize_t n = ::recv(fd_, &buf[0], buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // Notices were dropped: the handler reads every link again.
            if (errno == ENOBUFS) {
                handler_(std::string(), false);
                continue;
            }
            return;
        }
        parse_link_messages(buf.data(), static_cast<size_t>(n), handler_);
    }
}
