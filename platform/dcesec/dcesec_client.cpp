// libdcesec.so: the client calls of the stand-in security service.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dcesec.h"
#include "dcesec_wire.h"

namespace {

using namespace dcesec;

constexpr int kTimeoutMs = 5000;

std::string cache_path() {
    const char* p = std::getenv("DCESEC_CCACHE");
    if (p && *p) return p;
    return "/tmp/dcesec_cc_" + std::to_string(static_cast<unsigned long>(::getuid()));
}

bool send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// One request, one answer: the words after "OK", or the refusal's code.
int ask(const std::string& request, std::vector<std::string>& answer) {
    answer.clear();
    const std::string path = socket_path();
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return DCESEC_EDOWN;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return DCESEC_EDOWN;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !send_all(fd, request + "\n")) {
        ::close(fd);
        return DCESEC_EDOWN;
    }
    std::string line;
    char buf[256];
    bool done = false;
    while (!done && line.size() < kLineMax) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, kTimeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                done = true;
                break;
            }
            line.push_back(buf[i]);
        }
    }
    ::close(fd);
    if (!done) return line.empty() ? DCESEC_EDOWN : DCESEC_EPROTO;
    std::vector<std::string> w = words(line);
    if (w.size() == 2 && w[0] == "ERR") {
        long code = 0;
        if (!number(w[1], code) || code >= 0 || code < DCESEC_ECACHE) return DCESEC_EPROTO;
        return static_cast<int>(code);
    }
    if (w.empty() || w[0] != "OK") return DCESEC_EPROTO;
    answer.assign(w.begin() + 1, w.end());
    return DCESEC_OK;
}

// The ticket of the caller's cache: a file of the caller's own, that nobody
// else may read or write.
int read_ticket(std::string& ticket) {
    const int fd = ::open(cache_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? DCESEC_ENOCRED : DCESEC_ECACHE;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return DCESEC_ECACHE;
    }
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return DCESEC_ENOCRED;
    ticket.assign(buf, static_cast<size_t>(n));
    while (!ticket.empty() && (ticket.back() == '\n' || ticket.back() == ' ')) ticket.pop_back();
    return good_word(ticket) ? DCESEC_OK : DCESEC_ECACHE;
}

int write_ticket(const std::string& ticket) {
    const std::string path = cache_path();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return DCESEC_ECACHE;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || ::fchmod(fd, 0600) != 0 ||
        ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return DCESEC_ECACHE;
    }
    const std::string text = ticket + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok ? DCESEC_OK : DCESEC_ECACHE;
}

int copy_name(const std::string& from, char* name, int len) {
    if (!name || len <= 0 || from.size() >= static_cast<size_t>(len)) return DCESEC_EINVAL;
    std::memcpy(name, from.c_str(), from.size() + 1);
    return DCESEC_OK;
}

// "<principal> <expiry>" into name and *expiry.
int principal_answer(const std::vector<std::string>& a, char* name, int len, long* expiry) {
    long e = 0;
    if (a.size() != 2 || !good_word(a[0]) || !number(a[1], e)) return DCESEC_EPROTO;
    if (expiry) *expiry = e;
    return copy_name(a[0], name, len);
}

int flag_answer(const std::vector<std::string>& a) {
    if (a.size() != 1 || (a[0] != "0" && a[0] != "1")) return DCESEC_EPROTO;
    return a[0] == "1" ? 1 : 0;
}

}  // namespace

extern "C" {

int dcesec_login(const char* principal, const char* password, long lifetime, long* expiry) {
    if (!principal || !password || !good_word(principal) || !good_word(password) || lifetime <= 0 ||
        lifetime > kLifetimeMax)
        return DCESEC_EINVAL;
    std::vector<std::string> a;
    const int rc = ask(std::string("LOGIN ") + principal + " " + password + " " + std::to_string(lifetime), a);
    if (rc != DCESEC_OK) return rc;
    long e = 0;
    if (a.size() != 2 || !good_word(a[0]) || !number(a[1], e)) return DCESEC_EPROTO;
    if (expiry) *expiry = e;
    return write_ticket(a[0]);
}

int dcesec_logout(void) {
    std::string ticket;
    const int rc = read_ticket(ticket);
    if (rc == DCESEC_OK) {
        std::vector<std::string> a;
        ask("LOGOUT " + ticket, a);
    }
    if (rc == DCESEC_ENOCRED || rc == DCESEC_OK) ::unlink(cache_path().c_str());
    return rc == DCESEC_ENOCRED ? DCESEC_OK : rc;
}

int dcesec_whoami(char* name, int len, long* expiry) {
    std::string ticket;
    int rc = read_ticket(ticket);
    if (rc != DCESEC_OK) return rc;
    std::vector<std::string> a;
    rc = ask("WHOAMI " + ticket, a);
    return rc != DCESEC_OK ? rc : principal_answer(a, name, len, expiry);
}

int dcesec_user_credentials(const char* unix_user, char* name, int len, long* expiry) {
    if (!unix_user || !good_word(unix_user)) return DCESEC_EINVAL;
    std::vector<std::string> a;
    const int rc = ask(std::string("USERCRED ") + unix_user, a);
    return rc != DCESEC_OK ? rc : principal_answer(a, name, len, expiry);
}

int dcesec_is_member(const char* principal, const char* group) {
    if (!principal || !group || !good_word(principal) || !good_word(group)) return DCESEC_EINVAL;
    std::vector<std::string> a;
    const int rc = ask(std::string("MEMBER ") + principal + " " + group, a);
    return rc != DCESEC_OK ? rc : flag_answer(a);
}

int dcesec_group_exists(const char* group) {
    if (!group || !good_word(group)) return DCESEC_EINVAL;
    std::vector<std::string> a;
    const int rc = ask(std::string("GROUP ") + group, a);
    return rc != DCESEC_OK ? rc : flag_answer(a);
}

const char* dcesec_strerror(int code) {
    switch (code) {
    case DCESEC_OK: return "no error";
    case DCESEC_EDOWN: return "the security service cannot be reached";
    case DCESEC_EPROTO: return "the security service's answer makes no sense";
    case DCESEC_ENOCRED: return "no valid credentials";
    case DCESEC_EUNKNOWN: return "no such principal or group";
    case DCESEC_EDENIED: return "refused";
    case DCESEC_EINVAL: return "a malformed name or value";
    case DCESEC_ECACHE: return "the credential cache is unsafe or cannot be written";
    default: return "unknown error";
    }
}

}  // extern "C"
