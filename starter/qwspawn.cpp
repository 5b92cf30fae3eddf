// qwspawn and qwspawn.stdio: the remote shell MPICH runs to start a task of
// a parallel program.  It is called as a remote shell is,
//     qwspawn [-q...] host [-l user] [-n] command [argument ...]
// and asks the node daemon on host to start the command as a task of the
// step named by QWRT_STEP_ID; what the task writes is copied to standard
// output until it ends.  qwspawn.stdio (built with QWSPAWN_STDIO) asks for
// the task's standard input to be connected too.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/CmdLine.h"
#include "cmd/Spawn.h"
#include "log/Debug.h"
#include "util/QwString.h"

#ifndef QWSPAWN_STDIO
#define QWSPAWN_STDIO 0
#endif

namespace {

const char* g_name = "qwspawn";
bool g_debug = false;

void handler(int) { std::_Exit(1); }

// 1 when any of the argc arguments holds text.
int find_args(const char* text, int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strstr(argv[i], text)) return 1;
    return 0;
}

// Takes the argument at index out, moving the later ones down; an index at
// or past the last argument takes nothing.
void remove_arg(int index, int* argc, char** argv) {
    if (index < 0 || index >= *argc - 1) return;
    for (int i = index; i < *argc - 1; ++i) argv[i] = argv[i + 1];
    argv[*argc - 1] = nullptr;
    --*argc;
}

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        g_name = slash ? slash + 1 : argv[0];
    }
    set_dprintf_command(g_name);
    g_debug = std::getenv("QWSPAWN_DEBUG") != nullptr;
    ::signal(SIGXCPU, handler);
    ::signal(SIGXFSZ, handler);

    if (find_args("kill", argc, argv)) return 0;
    if (argc < 2) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: Error processing arguments to %s.  Cannot continue!\n", g_name, g_name);
        return 1;
    }
    if (std::strcmp(argv[1], "-v") == 0) {
        print_version_line(g_name);
        return 0;
    }
    if (std::strncmp(argv[1], "-q", 2) == 0) remove_arg(1, &argc, argv);
    if (argc < 2) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: Error processing arguments to %s.  Cannot continue!\n", g_name, g_name);
        return 1;
    }
    const std::string host = argv[1];
    remove_arg(1, &argc, argv);

    const char* step_id = std::getenv("QWRT_STEP_ID");
    if (!step_id) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: QWRT_STEP_ID is not set! Cannot continue!\n", g_name);
        return -1;
    }
    std::string user;
    bool have_user = false;
    opterr = 0;
    optind = 1;
    for (;;) {
        const int c = ::getopt(argc, argv, "+l:n");
        if (c == -1) break;
        if (c == 'l') {
            user.assign(optarg, std::strlen(optarg) > 128 ? 128 : std::strlen(optarg));
            have_user = true;
        } else if (c != 'n') {
            dprintfx(D_ALWAYS | D_NOHEADER, "%s: Error processing arguments to %s.  Cannot continue!\n", g_name,
                     g_name);
            return -1;
        }
    }
    std::string command;
    for (int i = optind; i < argc; ++i) {
        command += argv[i];
        command += ' ';
    }
    if (command.size() > 8191) command.resize(8191);

    if (g_debug) {
        if (have_user) dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - username: %s\n", g_name, user.c_str());
        dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - host: %s \n\tstep_id: %s\n", g_name, host.c_str(), step_id);
        dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - COMMAND: %s\n", g_name, command.c_str());
    }

    const int fd = qw_spawn_mpich_task(host.c_str(), step_id, command.c_str(), QWSPAWN_STDIO ? 1 : 0);
    if (fd < 0) {
        string text;
        bool known = true;
        switch (fd) {
            case qwspawn_result::kCommunication:
                dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 58,
                             "%1$s: 2512-942 A communication error occurred while trying to connect to Qwrt_startd on "
                             "%2$s.\n",
                             g_name, host.c_str());
                break;
            case qwspawn_result::kAllStarted:
                dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 59,
                             "%1$s: 2512-943 All tasks have already started on %2$s.\n", g_name, host.c_str());
                break;
            case qwspawn_result::kNotFound:
                dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 60,
                             "%1$s: 2512-944 The step to start was not found on %2$s.\n", g_name, host.c_str());
                break;
            case qwspawn_result::kTerminated:
                dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 61,
                             "%1$s: 2512-945 The step running on %2$s has already terminated.\n", g_name, host.c_str());
                break;
            default:
                known = false;
        }
        if (known) {
            write_all(1, text.chars(), static_cast<std::size_t>(text.length()));
            qw_spawn_mpich_error(text.chars());
        }
        return 0;
    }
    if (g_debug)
        dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - The Task is started. The file descriptor is = %d.\n", g_name, fd);
    if (fd > 0) {
        char buf[1024];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            write_all(1, buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    if (g_debug) dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - exiting!\n", g_name);
    return 0;
}
