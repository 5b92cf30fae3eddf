#include "steps/StepFiles.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char kScratch[] = ".tmp";

bool begins_with(const std::string& s, const char* head) {
    return s.compare(0, std::char_traits<char>::length(head), head) == 0;
}

}  // namespace

std::string scratch_path(const std::string& path) { return path + kScratch; }

bool is_scratch_name(const std::string& name) {
    const std::size_t tail = sizeof(kScratch) - 1;
    if (name.size() <= tail || name.compare(name.size() - tail, tail, kScratch) != 0) return false;
    const std::size_t head = begins_with(name, "job_status.") ? 11 : begins_with(name, "job_usage.") ? 10 : 0;
    return head != 0 && name.size() > head + tail;
}

int replace_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string tmp = scratch_path(path);
    // The scratch copy, when there is one, is truncated and rewritten.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return 0;
    }
    // The swap keeps the version before as the next scratch copy; the first
    // version (nothing to swap with) and a file system that cannot swap take
    // the plain rename.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return 1;
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) {
        ::unlink(tmp.c_str());
        return 0;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return 0;
    }
    return 1;
}
