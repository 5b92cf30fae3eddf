// Qwrt_master: the master daemon of a machine.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Master.h"

namespace {

bool has_word(int argc, char** argv, const char* word) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], word) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int ready_fd = -1;
    // Into the background before any thread exists: the first process
    // waits until the master is ready (or has failed) and answers for it.
    if (!has_word(argc, argv, "-f") && !has_word(argc, argv, "-V")) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
        const pid_t pid = ::fork();
        if (pid < 0) return 1;
        if (pid > 0) {
            ::close(fds[1]);
            char c = 0;
            ssize_t n;
            do n = ::read(fds[0], &c, 1);
            while (n < 0 && errno == EINTR);
            return n == 1 ? 0 : 1;
        }
        ::close(fds[0]);
        ::setsid();
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            if (null_fd > 0) ::close(null_fd);
        }
        ready_fd = fds[1];
    }
    Master* master = new Master();
    master->set_ready_fd(ready_fd);
    master->main(argc, argv);
    delete master;
    return 0;
}
