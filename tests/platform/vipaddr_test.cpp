// The extra addresses of a host on their dummy interface: added, listed and
// removed inside a named network namespace of its own (made by the test,
// entered by a child process), and refused in the test's own namespace,
// which is left as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "vipaddr.h"

namespace {

// What a command prints.
std::string output_of(const std::string& line) {
    std::string out;
    if (FILE* p = ::popen((line + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

bool holds(const std::vector<std::string>& v, const std::string& a) {
    return std::find(v.begin(), v.end(), a) != v.end();
}

// Runs body in a child process inside a new named network namespace (ip
// netns add, as the hosts of a cluster on one machine are made); the
// child's failures come back through its output and exit status.  Skips
// where no namespace can be made.
template <class Body>
void in_new_namespace(Body body) {
    const std::string name = "qwviptest" + std::to_string(::getpid());
    const std::string made = output_of("ip netns add " + name);
    if (::access(("/run/netns/" + name).c_str(), F_OK) != 0)
        GTEST_SKIP() << "no named network namespace can be made here (ip netns add: " << made << "; run as root)";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 1);
        const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            std::printf("cannot enter the namespace: %m\n");
            std::fflush(stdout);
            ::_exit(1);
        }
        const std::string failure = body();
        std::printf("%s", failure.c_str());
        std::fflush(stdout);
        ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    output_of("ip netns del " + name);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

TEST(VipAddr, AddressesComeAndGoOnTheDummyInterfaceOfTheirNamespace) {
    in_new_namespace([]() -> std::string {
        std::string why;
        if (!qwvip::permitted(why)) return "not permitted in a namespace of its own: " + why + "\n";
        std::vector<std::string> held;
        if (qwvip::list(held, why) != 0 || !held.empty()) return "a new namespace lists addresses\n";
        for (const char* a : {"10.9.0.7", "10.9.0.8", "10.9.0.7"})
            if (qwvip::add(a, why) != 0) return std::string("add ") + a + ": " + why + "\n";
        if (qwvip::list(held, why) != 0 || held.size() != 2 || !holds(held, "10.9.0.7") || !holds(held, "10.9.0.8"))
            return "after three adds of two addresses the list is wrong\n";
        // The kernel's own view: the interface is up and has the address.
        const std::string shown = output_of("ip -o -4 addr show dev qwvip0");
        if (shown.find("10.9.0.7/32") == std::string::npos || shown.find("10.9.0.8/32") == std::string::npos)
            return "ip addr shows: " + shown;
        if (output_of("ip -o link show dev qwvip0").find(",UP") == std::string::npos)
            return "the interface is not up: " + output_of("ip -o link show dev qwvip0");
        if (qwvip::remove("10.9.0.7", why) != 0) return "remove: " + why + "\n";
        if (qwvip::remove("10.9.0.7", why) != 0) return "removing an address that is gone: " + why + "\n";
        if (qwvip::list(held, why) != 0 || held != std::vector<std::string>{"10.9.0.8"})
            return "after the remove the list is wrong\n";
        if (output_of("ip -o -4 addr show dev qwvip0").find("10.9.0.7") != std::string::npos)
            return "ip addr still shows the removed address\n";
        // Texts that are no IPv4 address change nothing.
        for (const char* bad : {"", "10.9.0", "10.9.0.300", "fe80::1", "host"})
            if (qwvip::add(bad, why) == 0 || why.find("is not an IPv4 address") == std::string::npos)
                return std::string("\"") + bad + "\" was taken\n";
        if (qwvip::list(held, why) != 0 || held.size() != 1) return "a bad text changed the list\n";
        return std::string();
    });
}

TEST(VipAddr, TheMachinesOwnNamespaceIsLeftAlone) {
    std::string why;
    // A test process in a namespace of its own (a cluster host) may; the
    // check is about the machine's own.
    if (qwvip::permitted(why)) GTEST_SKIP() << "this test runs inside a network namespace of its own";
    EXPECT_EQ(qwvip::add("10.9.0.9", why), -1);
    EXPECT_NE(why.find("not a network namespace of its own"), std::string::npos) << why;
    EXPECT_EQ(qwvip::remove("10.9.0.9", why), -1);
    EXPECT_EQ(output_of("ip -o link show dev qwvip0").find("qwvip0:"), std::string::npos)
        << "the dummy interface was made in the machine's own namespace";
}

}  // namespace
