#include "ckrt_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ckrt {

std::string state_dir() {
    const char* env = std::getenv("CKRT_STATE_DIR");
    std::string dir = env && *env ? env : "/tmp/ckrt." + std::to_string(static_cast<unsigned>(getuid()));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return dir;
}

bool valid_jobid(const std::string& jobid) {
    return !jobid.empty() && jobid.size() <= 200 && jobid != "." && jobid != ".." &&
           jobid.find('/') == std::string::npos;
}

std::string encode_args(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) {
        out += std::to_string(a.size());
        out += ':';
        out += a;
        out += '\n';
    }
    return out;
}

bool decode_args(const std::string& text, std::vector<std::string>& args) {
    args.clear();
    size_t at = 0;
    while (at < text.size()) {
        const size_t colon = text.find(':', at);
        if (colon == std::string::npos || colon == at || colon - at > 9) return false;
        size_t len = 0;
        for (size_t i = at; i < colon; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            len = len * 10 + static_cast<size_t>(text[i] - '0');
        }
        if (len > text.size() - colon - 1 || colon + 1 + len >= text.size() || text[colon + 1 + len] != '\n')
            return false;
        args.push_back(text.substr(colon + 1, len));
        at = colon + 2 + len;
    }
    return true;
}

bool read_file(const std::string& path, std::string& out) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > (1u << 20)) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool write_file_atomic(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp." + std::to_string(static_cast<long>(getpid()));
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace ckrt
