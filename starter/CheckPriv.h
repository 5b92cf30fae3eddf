// qwcheckpriv: checks, as the user it runs as, that a job step's standard
// input can be opened for reading and its standard output and error for
// writing (created when missing), each name relative to a directory unless
// it is absolute.  Opens that fail with EINTR, EIO or ETIMEDOUT are tried
// again, one second apart, up to 30 attempts.
#pragma once

#include <functional>

namespace checkpriv {

constexpr int kTries = 30;

// The system calls the checks make, replaceable in tests.
struct Calls {
    std::function<int(const char* path, int flags, int mode)> open;
    std::function<void(int seconds)> sleep;
};
Calls system_calls();

// Reports a failure: "<path>: <error text> (<error number>)".
void priv_perror(const char* path, int error);
// The parent directory of path must exist and be a directory: 0, or the
// error number.
int checkParentDirectory(const char* path, int mode);
// 1 when the file could be opened (it is closed again at once), 0 after a
// failure was reported.
int open_file(const char* directory, const char* name, int flags, int mode, int tries,
              const Calls& calls = system_calls());
// The program: 0 all opened, -1 the input, -2 the output, -3 the error
// file failed.
int run(int argc, char** argv, const Calls& calls = system_calls());

}  // namespace checkpriv
