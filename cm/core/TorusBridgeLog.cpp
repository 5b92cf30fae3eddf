#include "core/TorusBridgeLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "core/CentralManager.h"
#include "log/Debug.h"
#include "stream/FileDesc.h"
#include "thread/Thread.h"

namespace {

// The thread's buffer: at most this many characters and the ending zero.
constexpr int kBridgeBuffer = 4096;

}  // namespace

void cm::vxBridgeLogThread(void* self, void* read_end) {
    static_cast<cm*>(self)->startVxBridgeLog(static_cast<FileDesc*>(read_end));
}

// The thread holds none of the central manager's locks: it blocks on the
// pipe and touches nothing but the log.
void cm::startVxBridgeLog(FileDesc* read_end) {
    static const char* const fn = "void cm::startVxBridgeLog(FileDesc*)";
    char buffer[kBridgeBuffer];
    int fill = 0;
    buffer[0] = '\0';
    for (;;) {
        const int n = read_end ? read_end->read(buffer + fill, kBridgeBuffer - 1 - fill, -1) : -1;
        if (n < 0) {
            const int err = errno;
            char text[129];
            std::snprintf(text, sizeof text, "%s", std::strerror(err));
            dprintfx(D_ALWAYS, "%s: read of bridge API messages failed, errno=%d [%s]\n", fn, err, text);
            return;
        }
        if (n == 0) {
            // Every writer closed its end: nothing more can arrive.  What is
            // left without a newline is logged, and the thread ends rather
            // than reading the end of input again and again.
            if (fill > 0) dprintfx(D_FULLDEBUG | D_NOHEADER, "%s\n", buffer);
            dprintfx(D_ALWAYS, "%s: the bridge API message pipe was closed\n", fn);
            return;
        }
        fill += n;
        buffer[fill] = '\0';
        char* newline;
        while ((newline = static_cast<char*>(std::memchr(buffer, '\n', static_cast<size_t>(fill)))) != nullptr) {
            *newline = '\0';
            dprintfx(D_FULLDEBUG | D_NOHEADER, "%s\n", buffer);
            const int used = static_cast<int>(newline - buffer) + 1;
            std::memmove(buffer, newline + 1, static_cast<size_t>(fill - used) + 1);
            fill -= used;
        }
        if (fill == kBridgeBuffer - 1) {
            dprintfx(D_FULLDEBUG | D_NOHEADER, "%s\n", buffer);
            fill = 0;
            buffer[0] = '\0';
        }
    }
}

int start_bridge_log(cm& c) {
    static const char* const fn = "virtual void cm::init_params()";
    if (c.bridge_log_descriptor >= 0) return 1;
    auto** ends = static_cast<FileDesc**>(c.bridge_log_pipe);
    if (!ends) {
        ends = new FileDesc*[2]{nullptr, nullptr};
        const int rc = FileDesc::pipe(ends);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: Can not create pipe for bridge API, rc=%d\n", fn, rc);
            delete[] ends;
            return 0;
        }
        c.bridge_log_pipe = ends;
        c.bridge_log_write_end = ends[1];
    }
    if (!c.bridge_log_stream) {
        // The stream gets a descriptor of its own, so that closing it never
        // closes the pipe end the FileDesc owns.
        const int fd = ends[1]->fd();
        const int copy = ::dup(fd);
        FILE* stream = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
        if (!stream) {
            const int err = errno;
            if (copy >= 0) ::close(copy);
            dprintfx(D_ALWAYS, "%s: fdopen failed for fd=%d, errno=%d [%s]\n", fn, fd, err, std::strerror(err));
            return 0;
        }
        std::setvbuf(stream, nullptr, _IOLBF, 0);
        c.bridge_log_stream = stream;
    }
    const int rc = Thread::start(Thread::default_attrs, &cm::vxBridgeLogThread, &c, ends[0], 0,
                                 "cm::vxBridgeLogThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Can not start new thread to log bridge API messages. rc = %d\n", rc);
        return 0;
    }
    c.bridge_log_descriptor = ends[1]->fd();
    return 1;
}
