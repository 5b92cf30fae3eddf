// The node's view of its network adapters: what the host's interfaces say of
// the devices the machine's adapter stanzas name, and the kernel's link
// notices that keep their state current.
//
// The interfaces are read with getifaddrs (the IPv4 address and mask) and
// from the sysfs network class directory (the link state); the directory is
// a parameter so that tests can lay out their own.  A link is up when its
// operstate says "up", or says "unknown" (loopback and similar devices that
// report no carrier) while the interface flags carry IFF_UP; anything else,
// and a device the host does not have, is down.
//
// LinkMonitor listens on a NETLINK_ROUTE socket for RTM_NEWLINK and
// RTM_DELLINK and calls its handler with each interface's name and whether
// its link is up (IFF_UP and IFF_RUNNING both set; a removed link is down).
// When the kernel dropped notices (the socket's buffer ran over) the handler
// is called with an empty name: every link is to be read again.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct HostInterface {
    std::string address;
    std::string netmask;
    bool up = false;
};

// The host's interfaces by name.
std::map<std::string, HostInterface> read_host_interfaces(const std::string& sys_class_net = "/sys/class/net");

// The link state of one interface from the sysfs directory: 1 up, 0 down
// (also when the device is not there).
int sys_link_up(const std::string& sys_class_net, const std::string& name);

// Walks a buffer of netlink messages and calls handler(name, up) for each
// link message that names its interface.  Messages whose lengths do not fit
// the buffer end the walk; attributes that do not fit their message are
// skipped.  Answers the number of link notices handed on.
int parse_link_messages(const char* buf, size_t len, const std::function<void(const std::string&, bool)>& handler);

class LinkMonitor {
public:
    using Handler = std::function<void(const std::string& name, bool up)>;
    LinkMonitor() = default;
    ~LinkMonitor() { stop(); }
    LinkMonitor(const LinkMonitor&) = delete;
    LinkMonitor& operator=(const LinkMonitor&) = delete;

    // Opens the socket and starts the reading thread: 0, or the errno of
    // the socket, bind or pipe that failed.
    int start(Handler handler);
    // Ends the thread and closes the socket; nothing when not started.
    // A monitor once stopped is not started again.
    void stop();
    bool running() {
        std::lock_guard<std::mutex> hold(lock_);
        return thread_.joinable();
    }

private:
    void run();
    void close_all();
    // start and stop may come from different threads (a shutdown can
    // begin before the daemon's threads are all started).
    std::mutex lock_;
    bool stopped_ = false;  // stopped once: a later start starts nothing
    Handler handler_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};
