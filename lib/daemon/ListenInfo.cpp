/*
 * Opens the listening and datagram sockets and holds the records that describe listeners. The two
 * open functions check their arguments before they create a descriptor, and answer either a Socket
 * that owns it or null with a reason, closing the descriptor on each failure path. A Socket keeps
 * the descriptor in one atomic, so closing, releasing and waking from different threads agree on
 * who still has it. A ListenInfo owns its Socket object and, when destroyed, first detaches from
 * the process that started it.
 */
#include "daemon/ListenInfo.h"

#include "daemon/NetProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

string errno_text(const char* what, int err) {
    // The GNU strerror_r answers the text's address, which need not be buf, so the returned
    // pointer is what gets formatted.
    char buf[128];
    return string::format("%s: %s", what, strerror_r(err, buf, sizeof buf));
}

int socket_type(Socket::Kind kind) {
    return (kind == Socket::STREAM_INET || kind == Socket::STREAM_UNIX) ? SOCK_STREAM : SOCK_DGRAM;
}

}  // namespace

// ---- Socket ----

Socket::Socket(int fd, Kind kind) : fd_(fd), kind_(kind) {}

// The qualified call bypasses virtual dispatch, which in a destructor could not reach a derived
// close() anyway.
Socket::~Socket() { Socket::close(); }

int Socket::close() {
    // The exchange hands the descriptor to exactly one caller. A second close(), or one after
    // release(), gets -1 and answers 0, so a number the kernel has since reused is not closed by
    // mistake.
    const int fd = fd_.exchange(-1);
    if (fd < 0) return 0;
    return ::close(fd);
}

void Socket::wake() {
    const int fd = fd_.load();
    // shutdown leaves the descriptor number allocated, so it cannot be reused while the woken
    // thread still refers to it; closing remains a separate step.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int Socket::local_port() const {
    const int fd = fd_.load();
    if (fd < 0 || (kind_ != STREAM_INET && kind_ != DGRAM_INET)) return -1;
    struct sockaddr_in sin;
    socklen_t len = sizeof sin;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len) != 0) return -1;
    return ntohs(sin.sin_port);
}

Socket* Socket::open_inet(Kind kind, const char* address, int port, int backlog, string& reason) {
    if (kind != STREAM_INET && kind != DGRAM_INET) {
        reason = "not an internet socket kind";
        return nullptr;
    }
    // This must come before the cast to uint16_t: 65536 would become 0 there and silently bind a
    // free port.
    if (port < 0 || port > 65535) {
        reason = string::format("port %d is out of range", port);
        return nullptr;
    }
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    const char* addr = (address && *address) ? address : "127.0.0.1";
    // inet_pton takes only numeric dotted addresses, so a host name such as "localhost" is refused
    // rather than looked up.
    if (::inet_pton(AF_INET, addr, &sin.sin_addr) != 1) {
        reason = string::format("\"%s\" is not an IPv4 address", addr);
        return nullptr;
    }
    const int fd = ::socket(AF_INET, socket_type(kind) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = errno_text("cannot create a socket", errno);
        return nullptr;
    }
    // Lets a restarted daemon bind its port again while connections of the previous run linger in
    // TIME_WAIT. A failure here is ignored, as bind reports any real conflict.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0) {
        reason = errno_text(string::format("cannot bind %s port %d", addr, port).chars(), errno);
        ::close(fd);
        return nullptr;
    }
    if (kind == STREAM_INET && ::listen(fd, backlog) != 0) {
        reason = errno_text("cannot listen", errno);
        ::close(fd);
        return nullptr;
    }
    return new Socket(fd, kind);
}

namespace {

// Whether the directory holding path may hold this process's socket: a
// directory (not a link to one) of this user or root that no one else may
// write to.  Answers 1, or 0 with reason set.
int socket_directory_ok(const char* path, string& reason) {
    // Cuts the last component off: "/run/d/s" gives "/run/d", "/s" gives "/", and a bare "s" gives
    // ".".
    string dir(path);
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        dir = ".";
    } else if (slash == path) {
        dir = "/";
    } else {
        dir = string(path, static_cast<int>(slash - path));
    }
    struct stat st;
    // lstat describes a link itself, so a link to a directory fails the S_ISDIR test below.
    if (::lstat(dir.chars(), &st) != 0) {
        reason = errno_text(string::format("cannot use the directory %s", dir.chars()).chars(), errno);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = string::format("%s is not a directory", dir.chars());
        return 0;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        reason = string::format("the directory %s belongs to uid %d, not to this daemon's user", dir.chars(),
                                static_cast<int>(st.st_uid));
        return 0;
    }
    // The sticky bit earns no exception: a directory of mode 1777 is refused like one of mode
    // 0777.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        reason = string::format("the directory %s may be written by other users (mode %03o)", dir.chars(),
                                static_cast<unsigned>(st.st_mode & 07777));
        return 0;
    }
    return 1;
}

}  // namespace

Socket* Socket::open_unix(Kind kind, const char* path, int backlog, string& reason, unsigned mode) {
    if (kind != STREAM_UNIX && kind != DGRAM_UNIX) {
        reason = "not a Unix-domain socket kind";
        return nullptr;
    }
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    // The >= keeps room for the terminating null: where sun_path has 108 bytes, 107 characters is
    // the longest path accepted.
    if (!path || !*path || std::strlen(path) >= sizeof sun.sun_path) {
        reason = string::format("\"%s\" is not a usable socket path", path ? path : "");
        return nullptr;
    }
    if (!socket_directory_ok(path, reason)) return nullptr;
    // A socket file that an earlier run left behind is replaced; nothing
    // else at the path is ever touched.
    struct stat st;
    // A symbolic link at the path is refused even when it leads to a socket. When lstat fails,
    // typically because nothing is there, the work goes on.
    if (::lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
        reason = string::format("%s exists and is not a socket", path);
        return nullptr;
    }
    // The socket is made under a name of its own beside the path and moved
    // onto the path only once it has its mode and listens: a client that
    // finds the path can connect at once.
    const string staging = string::format("%s.%d", path, static_cast<int>(::getpid()));
    // The suffix needs room too. With a 108-byte sun_path, a path of 104 characters passes the
    // first check, but ".1234" makes it 109 and it is refused here.
    if (staging.length() >= static_cast<int>(sizeof sun.sun_path)) {
        reason = string::format("\"%s\" is not a usable socket path", path);
        return nullptr;
    }
    // The length check above guarantees that the copy fits. The unlink after it clears a file left
    // by an earlier process with the same pid, which would make bind fail.
    std::strcpy(sun.sun_path, staging.chars());
    ::unlink(staging.chars());
    const int fd = ::socket(AF_UNIX, socket_type(kind) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = errno_text("cannot create a socket", errno);
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) != 0) {
        reason = errno_text(string::format("cannot bind %s", path).chars(), errno);
        ::close(fd);
        return nullptr;
    }
    // For failures after bind, when the staging file exists as well as the descriptor. The reason
    // is built first because close and unlink may overwrite errno.
    auto fail = [&](const char* what) {
        reason = errno_text(what, errno);
        ::close(fd);
        ::unlink(staging.chars());
        return nullptr;
    };
    // bind creates the file with a mode cut down by the umask, so the mode is set explicitly
    // afterwards.
    if (::chmod(staging.chars(), mode & 07777) != 0)
        return fail(string::format("cannot set the mode of %s", path).chars());
    if (kind == STREAM_UNIX && ::listen(fd, backlog) != 0) return fail("cannot listen");
    // rename replaces an old socket file in one step, so clients find either the old socket or the
    // new one, with no moment when the path is absent.
    if (::rename(staging.chars(), path) != 0) return fail(string::format("cannot put the socket at %s", path).chars());
    if (kind == DGRAM_UNIX) {
        // The kernel then hands every datagram over with its sender's ids.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    return new Socket(fd, kind);
}

// ---- ListenInfo ----

ListenInfo::ListenInfo()
    : socket_obj(nullptr),
      state(LISTEN_BUILT),
      thread_id(),
      word(0),
      thread_started(false),
      thread_joined(false),
      datagram(false),
      owner(nullptr) {}

ListenInfo::~ListenInfo() {
    // Must run before the socket object is deleted, since the owner may still have a listener
    // using it.
    if (owner) owner->forgetListener(this);
    if (socket_obj) delete socket_obj;
}

// Keeps socket_obj, so calling this again is harmless and the destructor still frees the object.
void ListenInfo::close() {
    if (socket_obj) socket_obj->close();
}

const string& ListenInfo::identity() { return ident; }

// ---- InetListenInfo ----

InetListenInfo::InetListenInfo()
    : port(0), word2(-1), service(nullptr), word3(0), bound_port(-1) {}

InetListenInfo::~InetListenInfo() { std::free(service); }

// The text is built once and kept, so a later change of port does not show in it. It uses the port
// asked for: a listener on port 0 reads "port 0" whatever bound_port holds.
const string& InetListenInfo::identity() {
    if (ident.empty()) {
        ident = "port ";
        ident += static_cast<int>(port);
    }
    return ident;
}

void InetListenInfo::set_service(const char* name) {
    // The old copy is freed before the new one is made, so name must not point into the current
    // service string.
    std::free(service);
    service = name ? ::strdup(name) : nullptr;
}

// ---- UnixListenInfo ----

UnixListenInfo::UnixListenInfo() : word1(0), word2(-1), word3(-1), mode(0) {}

UnixListenInfo::~UnixListenInfo() = default;
