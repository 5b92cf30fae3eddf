#include "stream/FileDesc.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// The end of a time-out given in seconds; negative means none.
class Deadline {
public:
    explicit Deadline(int timeout_seconds)
        : forever_(timeout_seconds < 0),
          at_(Clock::now() + std::chrono::seconds(forever_ ? 0 : timeout_seconds)) {}

    // Milliseconds left for poll, rounded up so that poll never comes back
    // before the end; -1 without a time-out.
    int poll_ms() const {
        if (forever_) return -1;
        const auto left = at_ - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

private:
    bool forever_;
    Clock::time_point at_;
};

// 1 when the descriptor is ready for events, 0 when the time ran out
// (errno ETIMEDOUT), -1 on error.
int wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        const int ms = deadline.poll_ms();
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (r == 0) {
            if (deadline.poll_ms() == 0) {
                errno = ETIMEDOUT;
                return 0;
            }
            continue;
        }
        if (errno != EINTR) return -1;
    }
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// the process.  The signal is held back for this thread during the write;
// one that the write raised is taken off again, so only EPIPE remains.
ssize_t write_without_sigpipe(int fd, const void* buf, std::size_t n) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const ssize_t r = ::write(fd, buf, n);
    const int saved = errno;
    if (r < 0 && saved == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return r;
}

}  // namespace

FileDesc::FileDesc(int fd) : fd_(fd), is_socket_(false) {
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) is_socket_ = S_ISSOCK(st.st_mode);
}

FileDesc::~FileDesc() { FileDesc::close(); }

int FileDesc::read(void* buf, unsigned int len, int timeout) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (len == 0) return 0;
    const std::size_t n = std::min<std::size_t>(len, INT_MAX);
    const Deadline deadline(timeout);
    for (;;) {
        if (wait_for(fd_, POLLIN, deadline) <= 0) return -1;
        // After poll the call does not block: a socket is read without
        // waiting, a pipe has data or end of input.
        const ssize_t r = is_socket_ ? ::recv(fd_, buf, n, MSG_DONTWAIT) : ::read(fd_, buf, n);
        if (r >= 0) return static_cast<int>(r);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

int FileDesc::write(const void* buf, unsigned int len, int timeout) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (len > static_cast<unsigned int>(INT_MAX)) {
        errno = EINVAL;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    std::size_t left = len;
    const Deadline deadline(timeout);
    while (left > 0) {
        if (wait_for(fd_, POLLOUT, deadline) <= 0) return -1;
        // A ready pipe takes PIPE_BUF bytes without blocking, so the
        // time-out holds for pipes as well as sockets.
        const ssize_t r = is_socket_
                              ? ::send(fd_, p, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : write_without_sigpipe(fd_, p, std::min<std::size_t>(left, PIPE_BUF));
        if (r > 0) {
            p += r;
            left -= static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0) {
            errno = EIO;
            return -1;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    return static_cast<int>(len);
}

int FileDesc::recvfrom(void* buf, unsigned int len, int flags, struct sockaddr* from,
                       socklen_t* fromlen) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(len, INT_MAX);
    for (;;) {
        const ssize_t r = ::recvfrom(fd_, buf, n, flags, from, from ? fromlen : nullptr);
        if (r >= 0 || errno != EINTR) return static_cast<int>(r);
    }
}

int FileDesc::send(const void* buf, unsigned int len, int flags) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(len, INT_MAX);
    for (;;) {
        const ssize_t r = ::send(fd_, buf, n, flags | MSG_NOSIGNAL);
        if (r >= 0 || errno != EINTR) return static_cast<int>(r);
    }
}

int FileDesc::sendto(const void* buf, unsigned int len, int flags, const struct sockaddr* to,
                     socklen_t tolen) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(len, INT_MAX);
    for (;;) {
        const ssize_t r = ::sendto(fd_, buf, n, flags | MSG_NOSIGNAL, to, tolen);
        if (r >= 0 || errno != EINTR) return static_cast<int>(r);
    }
}

int FileDesc::close() {
    if (fd_ < 0) return 0;
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone even when close reports EINTR: never retried.
    return ::close(fd);
}

int FileDesc::pipe(FileDesc* ends[2]) {
    ends[0] = ends[1] = nullptr;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    ends[0] = new FileDesc(fds[0]);
    ends[1] = new FileDesc(fds[1]);
    return 0;
}

int FileDesc::socketpair(FileDesc* ends[2]) {
    ends[0] = ends[1] = nullptr;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    ends[0] = new FileDesc(fds[0]);
    ends[1] = new FileDesc(fds[1]);
    return 0;
}
