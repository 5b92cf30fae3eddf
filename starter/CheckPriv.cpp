/*
 * Probes a step's three files by really opening and closing them, so the kernel's own answer for
 * the current user decides. The input, output and error files are taken in that order, and the
 * first failure ends the run, leaving later files unchecked and uncreated. Opens and pauses go
 * through Calls, while the parent check calls stat directly.
 */
#include "CheckPriv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmd/CmdLine.h"
#include "log/Debug.h"

namespace checkpriv {

Calls system_calls() {
    Calls c;
    c.open = [](const char* path, int flags, int mode) { return ::open(path, flags | O_CLOEXEC, mode); };
    c.sleep = [](int seconds) { ::sleep(static_cast<unsigned>(seconds)); };
    return c;
}

void priv_perror(const char* path, int error) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s (%d)\n", path, std::strerror(error), error);
}

int checkParentDirectory(const char* path, int) {
    std::string parent = path;
    // "/a/out" gives "/a", "/out" gives "/" and "out" gives ".".
    const std::size_t slash = parent.rfind('/');
    if (slash == std::string::npos) parent = ".";
    else parent = slash == 0 ? "/" : parent.substr(0, slash);
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int open_file(const char* directory, const char* name, int flags, int mode, int tries, const Calls& calls) {
    std::string path = name[0] == '/' ? std::string(name) : std::string(directory) + "/" + name;
    // With its terminating null, a path of 4095 bytes just fills Linux's PATH_MAX of 4096.
    if (path.size() > 4095) {
        priv_perror(path.substr(0, 4095).c_str(), ENAMETOOLONG);
        return 0;
    }
    int error = 0;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        error = 0;
        // A parent error such as EIO is retried like a failed open.
        if (flags & O_WRONLY) error = checkParentDirectory(path.c_str(), mode);
        if (error == 0) {
            const int fd = calls.open(path.c_str(), flags, mode);
            if (fd >= 0) {
                ::close(fd);
                return 1;
            }
            error = errno;
        }
        // The last attempt does not sleep, so 30 tries pause at most 29 times.
        const bool again = error == EINTR || error == EIO || error == ETIMEDOUT;
        if (!again || attempt == tries) break;
        calls.sleep(1);
    }
    priv_perror(path.c_str(), error);
    return 0;
}

int run(int argc, char** argv, const Calls& calls) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-v", 2) == 0) {
            print_version_line("qwcheckpriv");
            return 0;
        }
    }
    // Only the arguments given are read: a missing name is taken as empty,
    // which names the directory itself.
    const char* dir = argc > 1 ? argv[1] : ".";
    const char* in = argc > 2 ? argv[2] : "";
    // An empty name can pass as input, since a directory opens for reading, but fails here with
    // EISDIR.
    const char* out = argc > 3 ? argv[3] : "";
    const char* err = argc > 4 ? argv[4] : "";
    if (!open_file(dir, in, O_RDONLY, 0, kTries, calls)) return -1;
    // Without O_TRUNC an existing file keeps its contents.
    if (!open_file(dir, out, O_WRONLY | O_CREAT, 0666, kTries, calls)) return -2;
    if (!open_file(dir, err, O_WRONLY | O_CREAT, 0666, kTries, calls)) return -3;
    return 0;
}

}  // namespace checkpriv
