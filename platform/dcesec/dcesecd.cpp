// dcesecd: the stand-in security service.  It answers the client library's
// requests (dcesec_wire.h) on the Unix-domain socket dcesecd.sock of its
// directory, from the registry there (read again for every request, so a
// change to a group is seen at once), and keeps the tickets it has handed
// out in memory: a restart logs everybody out.
//
//   dcesecd [-d DIR]
//
// It writes one line to its standard error once it serves, and a line per
// login and refusal; never a password or a ticket.
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "dcesec.h"
#include "dcesec_registry.h"
#include "dcesec_wire.h"

namespace {

using namespace dcesec;

struct Session {
    uid_t uid;
    std::string principal;
    long expiry;
};

std::map<std::string, Session> sessions;  // by ticket
volatile sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

std::string err(int code) { return "ERR " + std::to_string(code); }

void drop_expired(long now) {
    for (auto it = sessions.begin(); it != sessions.end();)
        it = it->second.expiry <= now ? sessions.erase(it) : std::next(it);
}

std::string answer(const std::string& dir, const std::string& line, uid_t peer) {
    const std::vector<std::string> w = words(line);
    for (const auto& x : w)
        if (!good_word(x)) return err(DCESEC_EINVAL);
    if (w.empty()) return err(DCESEC_EINVAL);
    const long now = static_cast<long>(::time(nullptr));
    drop_expired(now);
    const std::string& op = w[0];
    if (op == "WHOAMI" && w.size() == 2) {
        auto it = sessions.find(w[1]);
        if (it == sessions.end() || it->second.uid != peer) return err(DCESEC_ENOCRED);
        return "OK " + it->second.principal + " " + std::to_string(it->second.expiry);
    }
    if (op == "LOGOUT" && w.size() == 2) {
        auto it = sessions.find(w[1]);
        if (it != sessions.end() && it->second.uid == peer) sessions.erase(it);
        return "OK";
    }
    if (op == "USERCRED" && w.size() == 2) {
        struct passwd pw {};
        struct passwd* res = nullptr;
        char buf[4096];
        if (::getpwnam_r(w[1].c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) return err(DCESEC_EUNKNOWN);
        const Session* best = nullptr;
        for (const auto& s : sessions)
            if (s.second.uid == pw.pw_uid && (!best || s.second.expiry > best->expiry)) best = &s.second;
        if (!best) return err(DCESEC_ENOCRED);
        return "OK " + best->principal + " " + std::to_string(best->expiry);
    }
    Registry reg;
    std::string why;
    if (!read_registry(dir, reg, why)) {
        std::fprintf(stderr, "dcesecd: %s\n", why.c_str());
        return err(DCESEC_EDOWN);
    }
    if (op == "LOGIN" && w.size() == 4) {
        long lifetime = 0;
        if (!number(w[3], lifetime) || lifetime <= 0 || lifetime > kLifetimeMax) return err(DCESEC_EINVAL);
        auto p = reg.principals.find(w[1]);
        const std::string hash = password_hash(p == reg.principals.end() ? std::string("x") : p->second.salt, w[2]);
        if (p == reg.principals.end() || !same_text(hash, p->second.hash)) {
            std::fprintf(stderr, "dcesecd: login as %s by uid %u refused\n", w[1].c_str(), static_cast<unsigned>(peer));
            return err(DCESEC_EDENIED);
        }
        const std::string ticket = random_hex(32);
        if (ticket.empty()) return err(DCESEC_EDOWN);
        sessions[ticket] = Session{peer, w[1], now + lifetime};
        std::fprintf(stderr, "dcesecd: %s logged in by uid %u for %ld seconds\n", w[1].c_str(),
                     static_cast<unsigned>(peer), lifetime);
        return "OK " + ticket + " " + std::to_string(now + lifetime);
    }
    if (op == "MEMBER" && w.size() == 3) {
        auto g = reg.groups.find(w[2]);
        if (g == reg.groups.end()) return err(DCESEC_EUNKNOWN);
        return g->second.count(w[1]) ? "OK 1" : "OK 0";
    }
    if (op == "GROUP" && w.size() == 2) return reg.groups.count(w[1]) ? "OK 1" : "OK 0";
    return err(DCESEC_EINVAL);
}

void serve(int fd, const std::string& dir) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string line;
    char buf[256];
    while (line.size() <= kLineMax) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR && !stopping) continue;
        if (n <= 0) return;
        const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
        line.append(buf, nl ? static_cast<size_t>(nl - buf) : static_cast<size_t>(n));
        if (nl) break;
    }
    const std::string out = (line.size() > kLineMax ? err(DCESEC_EINVAL) : answer(dir, line, peer.uid)) + "\n";
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = service_dir();
    int opt;
    while ((opt = ::getopt(argc, argv, "d:")) != -1) {
        if (opt == 'd') {
            dir = optarg;
        } else {
            std::fprintf(stderr, "usage: dcesecd [-d DIR]\n");
            return 2;
        }
    }
    Registry reg;
    std::string why;
    if (!read_registry(dir, reg, why)) {
        std::fprintf(stderr, "dcesecd: %s\n", why.c_str());
        return 1;
    }
    const std::string path = dir + "/dcesecd.sock";
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "dcesecd: the socket name %s is too long\n", path.c_str());
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(lfd, 64) != 0) {
        std::fprintf(stderr, "dcesecd: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "dcesecd: serving %s\n", path.c_str());
    while (!stopping) {
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd, dir);
        ::close(fd);
    }
    ::unlink(path.c_str());
    return 0;
}
