// What a local user can make the central manager hold: its Unix-domain
// stream socket is open to every user of the host, and records as long as
// a request may be, sent by many connections at once, must leave the
// daemon within its bound of request memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "NegotiatorCluster.h"

namespace {

constexpr int kNobody = 65534;
constexpr std::size_t kRecordBytes = std::size_t{16} << 20;
constexpr int kConnections = 64;
// What the daemon may hold beside the request bytes themselves (its
// connection threads); the address sanitizer's threads and allocator take
// more.  The thread sanitizer keeps a shadow of every byte written, which
// the daemon's RSS counts as well: the bound of served records is not
// measured there.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kOverheadKiB = 128 * 1024;
#else
constexpr long kOverheadKiB = 64 * 1024;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kShadowed = true;
#else
constexpr bool kShadowed = false;
#endif
// What refused records may leave behind: the 64 connection threads' stacks
// and buffers, far below the GiB sent.  Each thread the sanitizers see
// carries their own state as well (the thread sanitizer's alone passed
// 32 MiB on a busy machine).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kRefusedBoundKiB = 128 * 1024;
#else
constexpr long kRefusedBoundKiB = 32 * 1024;
#endif

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long status_kib(pid_t pid, const char* field) {
    std::istringstream in(qwtest::read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// In a child that has become user nobody: kConnections connections to the
// socket at once, each sending one record of kRecordBytes whose command
// code is `code`, written side by side until each is sent or closed by
// the daemon.  The child's exit status: 0, or what went wrong.
int flood_as_nobody(const std::string& socket_path, int32_t code) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
        static uint8_t zeros[1 << 16];
        struct Conn {
            int fd = -1;
            std::size_t sent = 0;
            uint8_t head[8];
        };
        std::vector<Conn> conns(kConnections);
        const uint32_t header = static_cast<uint32_t>(kRecordBytes - 4) | 0x80000000u;
        for (Conn& c : conns) {
            c.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_un sun{};
            sun.sun_family = AF_UNIX;
            std::strncpy(sun.sun_path, socket_path.c_str(), sizeof sun.sun_path - 1);
            if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) ::_exit(91);
            for (int i = 0; i < 4; ++i) {
                c.head[i] = static_cast<uint8_t>(header >> (24 - 8 * i));
                c.head[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(code) >> (24 - 8 * i));
            }
        }
        int open = kConnections;
        const time_t deadline = ::time(nullptr) + 120;
        while (open > 0 && ::time(nullptr) < deadline) {
            std::vector<pollfd> fds;
            for (Conn& c : conns)
                if (c.fd >= 0) fds.push_back({c.fd, POLLOUT, 0});
            if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) ::_exit(92);
            for (Conn& c : conns) {
                if (c.fd < 0) continue;
                const uint8_t* from = c.sent < 8 ? c.head + c.sent : zeros;
                const std::size_t left = kRecordBytes - c.sent;
                const std::size_t n = c.sent < 8 ? 8 - c.sent : std::min(left, sizeof zeros);
                const ssize_t w = ::send(c.fd, from, n, MSG_NOSIGNAL);
                if (w > 0) c.sent += static_cast<std::size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || c.sent == kRecordBytes) {
                    ::close(c.fd);
                    c.fd = -1;
                    --open;
                }
            }
        }
        ::_exit(open == 0 ? 0 : 93);
    }
    int status = 0;
    if (!qwtest::wait_child(pid, status, 180000)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char* const kAdmin =
    "localhost: type = machine\n"
    "\tclass = small(2)\n"
    "small: type = class\n"
    "nobody: type = user\n"
    "No_Group: type = group\n";

}  // namespace

// User nobody sends 64 records of 16 MiB at once, three times over: with a
// code a local user may not send (a job list), each is refused on its code
// before its bytes are read, and the daemon grows by next to nothing; with
// a query's code, which local users may send, the records together stay
// within the daemon's 256 MiB of request bytes.  The daemon serves on.
TEST(LocalMemory, ALocalUsersLongRecordsLeaveTheCentralManagerUnderItsBound) {
    qwtest::NegotiatorCluster::Options o;
    o.name = "qw_cm_local_memory";
    qwtest::NegotiatorCluster c(kAdmin, "SCHEDULER_TYPE = 0\n", o);
    ::chmod(c.tree().dir().c_str(), 0755);
    ::chmod(c.tree().path("comm").c_str(), 0755);
    ::chmod(c.tree().path("Qwrt_config").c_str(), 0644);
    ::chmod(c.tree().path("Qwrt_admin").c_str(), 0644);
    ::mkdir(c.tree().path("out").c_str(), 0777);
    ::chmod(c.tree().path("out").c_str(), 0777);
    const std::string socket_path = c.tree().path("comm/Qwrt_negotiator_stream");
    ASSERT_TRUE(qwtest::socket_appears(socket_path));
    const pid_t cm = c.daemon().pid();
    const long rss_before = status_kib(cm, "VmRSS");
    ASSERT_GT(rss_before, 0);

    for (int round = 0; round < 3; ++round) EXPECT_EQ(flood_as_nobody(socket_path, 7), 0) << "round " << round;
    EXPECT_TRUE(c.alive());
    const long hwm_refused = status_kib(cm, "VmHWM");
    EXPECT_LT(hwm_refused - rss_before, kRefusedBoundKiB) << "KiB before " << rss_before << ", at most " << hwm_refused;
    EXPECT_GE(qwtest::count_of(c.log(), "JobNew request from nobody (uid 65534"), 1);

    for (int round = 0; round < 3; ++round) EXPECT_EQ(flood_as_nobody(socket_path, 31), 0) << "round " << round;
    EXPECT_TRUE(c.alive());
    const long hwm_served = status_kib(cm, "VmHWM");
    if (!kShadowed) {
        EXPECT_LT(hwm_served - rss_before, 256 * 1024 + kOverheadKiB)
            << "KiB before " << rss_before << ", at most " << hwm_served;
    }
    std::printf("central manager: %ld KiB before, peak %ld KiB after refused records, %ld KiB after served ones\n",
                rss_before, hwm_refused, hwm_served);
    // And it still answers a query.
    const qwtest::CommandResult q =
        qwtest::run_command(QW_QWQ_PATH, {}, c.tree().path("Qwrt_config"), c.tree().path("out"), kNobody);
    EXPECT_EQ(q.code, 0) << q.out << q.err;
}
