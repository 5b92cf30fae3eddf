#include "cmd/Spawn.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "stream/NetStream.h"

namespace {

std::mutex g_error_lock;
std::string g_error;

constexpr int32_t kSpawnMpichTask = 167;
// The longest command text a request carries.
constexpr int kMaxCommand = 8191;

}  // namespace

int qw_spawn_mpich_task(const char* host, const char* step_id, const char* command, int mode) {
    if (!host || !*host || !step_id || !*step_id || !command) return qwspawn_result::kCommunication;
    if (std::strlen(command) > static_cast<std::size_t>(kMaxCommand)) return qwspawn_result::kCommunication;
    QwCluster* c = ApiProcess::create(1)->config();
    if (!c) return qwspawn_result::kCommunication;
    const int port = c->startd_stream_port > 0 ? c->startd_stream_port : 9611;
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_daemon_stream(host, port, "startd_stream", s, reason) != QW_API_OK) return qwspawn_result::kCommunication;
    s->encode();
    int32_t code = kSpawnMpichTask;
    string id(step_id);
    if (!(s->route(code) && s->route(id) && s->endofrecord(1))) return qwspawn_result::kCommunication;
    // The answer comes from the step's starter, or from the node daemon
    // when the step has none there.
    s->decode();
    int answer = 0;
    if (!s->route(answer) || !s->skiprecord()) return qwspawn_result::kCommunication;
    if (answer != 1) {
        if (answer == qwspawn_result::kAllStarted || answer == qwspawn_result::kNotFound ||
            answer == qwspawn_result::kTerminated)
            return answer;
        return qwspawn_result::kCommunication;
    }
    s->encode();
    string text(command);
    int m = mode ? 1 : 0;
    if (!(s->route(text) && s->route(m) && s->endofrecord(1))) return qwspawn_result::kCommunication;
    // From here on the connection carries the task's bytes unframed: the
    // caller keeps a descriptor of its own and the stream goes.
    const int fd = ::dup(s->get_fd());
    if (fd <= 0) {
        if (fd == 0) ::close(fd);
        return qwspawn_result::kCommunication;
    }
    return fd;
}

void qw_spawn_mpich_error(const char* text) {
    std::lock_guard<std::mutex> lk(g_error_lock);
    g_error = text ? text : "";
}

const char* qw_spawn_mpich_last_error() {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> lk(g_error_lock);
    copy = g_error;
    return copy.c_str();
}
