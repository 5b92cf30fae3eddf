// Where the cluster's services run (the central managers, the scheduling
// daemons, the scheduler type) and the accounting merges of the selected
// machines.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Monitor.h"

namespace {

// A connection is given this long: the event loop may not wait longer.
constexpr int kConnectMs = 150;

// The machines named when the prompt was opened. tkPrompt calls collect_entered later with nothing
// but the typed text, so the names and collect_command wait here; a selection changed meanwhile
// does not alter the command.
std::vector<std::string> chosen;

void take() { chosen = selected_machine_names(); }

std::string collect_command;
// Builds the command from the stored prefix, the stored machines and the typed text. With
// "qwacctmrg -h ", the machines n1 and n2 and the text /tmp/x, the parts are the prefix, n1, n2,
// -d and /tmp/x, names and text each put through shell_word. Null or empty text leaves -d out.
void collect_entered(const char* text, XtPointer) {
    std::string command = collect_command;
    for (const std::string& m : chosen) command += shell_word(m) + " ";
    if (text && *text) command += std::string("-d ") + shell_word(text);
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "The command to be called is %s\n", command.c_str());
    tkSystem(command);
}

void collect(const char* command, int title_number, const char* title, int help) {
    take();
    if (chosen.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 147, "2539-033 No host selected for Collecting data.\n");
        return;
    }
    // Must be set before the prompt opens, as collect_entered reads it. A later call replaces both
    // this and the machine list.
    collect_command = command;
    tkPrompt(toplevel, 95, "", collect_entered, nullptr, nullptr, catalog_text(34, title_number, title), help);
}

}  // namespace

// Returns a connected descriptor that the caller must close and that is still non-blocking, or -1
// after logging the reason.
int do_connect(const char* host, int port) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // Asking for IPv4 alone makes the first result a sockaddr_in, which the copy below relies on.
    // No service is given, so the port is filled in afterwards.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "do_connect: Can't find host \"%s\".\n", host);
        return -1;
    }
    sockaddr_in sin;
    std::memcpy(&sin, found->ai_addr, sizeof sin);
    freeaddrinfo(found);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    // Without SOCK_NONBLOCK, connect could block for the system's own timeout, far beyond
    // kConnectMs.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        xqwrt_dprintf(D_ALWAYS, 0, "do_connect: %s failed, errno = %d\n", fd < 0 ? "socket" : "setsockopt( SO_KEEPALIVE )",
                      errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Stays ETIMEDOUT unless poll reports the socket ready. SO_ERROR then replaces it with the
        // outcome: 0 when connected, else the error, such as ECONNREFUSED.
        int err = ETIMEDOUT;
        socklen_t len = sizeof err;
        if (poll(&p, 1, kConnectMs) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
    }
    if (rc != 0) {
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "do_connect: connect returns %d, errno = %d\n", rc, errno);
        close(fd);
        return -1;
    }
    return fd;
}

void HostFindCM(Widget, XtPointer, XtPointer) {
    const std::vector<std::string>& list = config_info.central_managers;
    if (list.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 185, "2539-077 Cannot find a central manager\n");
        return;
    }
    // Probes by connecting and closing at once; nothing is sent.
    auto answers = [](const std::string& host) {
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "status: Attempting to connect with Central Manager at %s\n",
                      host.c_str());
        const int fd = do_connect(host.c_str(), config_info.cm_port);
        if (fd < 0) return false;
        close(fd);
        return true;
    };
    // The index of the serving manager, with list.size() meaning none found. Entry 0 is the
    // primary: for {a, b, c} with b answering, at is 1 and the messages name a as unusable and b
    // as serving.
    size_t at = list.size();
    bool answered = false;
    // The manager last connected to is tried first, since each silent host can hold the event loop
    // for 150 ms.
    if (answers(CM_connected)) {
        answered = true;
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == CM_connected) {
                at = i;
                break;
            }
    } else {
        for (size_t i = 0; i < list.size(); ++i)
            if (answers(list[i])) {
                answered = true;
                at = i;
                break;
            }
    }
    if (at == 0) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 103, "Central manager is running on %1$s.\n", list[0].c_str());
    } else if (at < list.size()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 104, "The Central Manager is defined on %s, but is unusable\n",
                      list[0].c_str());
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 105, "Alternate Central Manager is serving from %s\n", list[at].c_str());
    }
    if (!answered)
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 184,
                      "XEMSG076 Central manager is defined on %s. Cannot connect to Queuewright Central Manager.\n",
                      list[0].c_str());
}

void HostFindSchedd(Widget, XtPointer, XtPointer) {
    if (config_info.schedd_hosts.empty()) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 107, "Cannot find any machines running a Schedd host.\n");
        return;
    }
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 106, "Queuewright Schedd hosts are defined on\n");
    // Without D_NLS the format follows the flags directly, with no set and message number.
    // D_NOHEADER keeps the time stamp off the names.
    for (const std::string& h : config_info.schedd_hosts) xqwrt_dprintf(D_ALWAYS | D_NOHEADER, 0, "\t%s\n", h.c_str());
}

void HostFindScheduler(Widget, XtPointer, XtPointer) {
    // xq_get_config gives unknown scheduler codes the name QW_DEFAULT, so an empty type means that
    // it did not get as far as choosing one.
    if (!config_info.scheduler_type.empty())
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 293, "The %1$s scheduler is in use.\n", config_info.scheduler_type.c_str());
    else
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 294, "Cannot determine which scheduler is in use.\n");
}

void HostCollectData(Widget, XtPointer, XtPointer) {
    // The prefix must end in a space because the first machine name is appended straight to it. 58
    // is the title's message number in catalogue set 34.
    collect("qwacctmrg -h ", 58, "Collect Account Data", 96);
}

void HostCollectResData(Widget, XtPointer, XtPointer) {
    collect("qwacctmrg -R  -h ", 132, "Collect Reservation Data", 257);
}
