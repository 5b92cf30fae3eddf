// The stand-in checkpoint library (libckrt.so): checkpoints of programs
// that cooperate, run under the per-node server ckrts (README.md).
#include "ckrt.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ckrt_state.h"

namespace {

// The result of the last failed call on this thread.
thread_local std::string result_code;
thread_local std::string result_text;
thread_local char* result_pair[2];

char** fail(const char* code, const char* format, ...) __attribute__((format(printf, 2, 3)));
char** fail(const char* code, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    result_code = code;
    result_text = text;
    result_pair[0] = &result_code[0];
    result_pair[1] = &result_text[0];
    return result_pair;
}

// ckrts beside this library.
std::string server_path() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ckrt_checkpoint), &info) == 0 || !info.dli_fname) return "ckrts";
    std::string lib = info.dli_fname;
    const size_t slash = lib.rfind('/');
    return slash == std::string::npos ? std::string("ckrts") : lib.substr(0, slash + 1) + "ckrts";
}

// Seconds a checkpoint may take (CKRT_TIMEOUT, default 3600).
long checkpoint_timeout() {
    const char* env = std::getenv("CKRT_TIMEOUT");
    if (!env || !*env) return 3600;
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    return end && *end == '\0' && v > 0 ? v : 3600;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Hands argv to the caller's callback; 0 when it took it.
int hand_over(ckrt_init_callback_t callback, ckrt_mode_t mode, int count, const char** nodes, const char* mask,
              const char** vips, std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return callback(mode, count, nodes, mask ? mask : "", vips, static_cast<int>(args.size()), argv.data(), nullptr);
}

}  // namespace

extern "C" {

char** ckrt_execute(const char* jobid, const char* physnet, int noncooperating, int, int count, const char** nodes,
                    const char* vmask, const char** vnodes, _ckrt_cfg_t*, ckrt_init_callback_t callback, int, int,
                    int, int, int) {
    (void)physnet;
    if (!jobid || !ckrt::valid_jobid(jobid)) return fail("CKRT_EINVAL", "The job identifier is not valid.");
    if (!callback) return fail("CKRT_EINVAL", "No initialisation callback was given.");
    if (noncooperating)
        return fail("CKRT_ENOTSUP", "This checkpoint library checkpoints cooperating programs only.");
    const std::string state = ckrt::state_dir();
    if (state.empty()) return fail("CKRT_ESTATE", "The checkpoint state directory cannot be made.");
    std::vector<std::string> args{server_path(), "-j", jobid, "-s", state};
    if (hand_over(callback, 0, count, nodes, vmask, vnodes, args) != 0)
        return fail("CKRT_ECALLBACK", "The initialisation callback did not take the server's arguments.");
    return nullptr;
}

char** ckrt_restart(const char* jobid, const char* physnet, int count, const char** nodes, const char* ckpt_dir,
                    _ckrt_cfg_t*, ckrt_init_callback_t callback, int, int, int, int, int, int, int) {
    (void)physnet;
    if (!jobid || !ckrt::valid_jobid(jobid)) return fail("CKRT_EINVAL", "The job identifier is not valid.");
    if (!callback) return fail("CKRT_EINVAL", "No initialisation callback was given.");
    if (!ckpt_dir || !*ckpt_dir) return fail("CKRT_EINVAL", "No checkpoint directory was given.");
    char real[PATH_MAX];
    if (!realpath(ckpt_dir, real)) return fail("CKRT_ENOCKPT", "There is no checkpoint in %s.", ckpt_dir);
    const std::string dir = real;
    std::string saved;
    std::vector<std::string> argv;
    if (!exists(dir + "/" + ckrt::kDoneFile) || !ckrt::read_file(dir + "/" + ckrt::kArgvFile, saved) ||
        !ckrt::decode_args(saved, argv) || argv.empty())
        return fail("CKRT_EBADCKPT", "%s holds no complete checkpoint.", dir.c_str());
    const std::string state = ckrt::state_dir();
    if (state.empty()) return fail("CKRT_ESTATE", "The checkpoint state directory cannot be made.");
    std::vector<std::string> args{server_path(), "-j", jobid, "-s", state, "-r", dir};
    if (hand_over(callback, 1, count, nodes, "", nodes, args) != 0)
        return fail("CKRT_ECALLBACK", "The initialisation callback did not take the server's arguments.");
    return nullptr;
}

char** ckrt_checkpoint(const char* jobid, const char* ckpt_dir, const char* option, int, int) {
    if (!jobid || !ckrt::valid_jobid(jobid)) return fail("CKRT_EINVAL", "The job identifier is not valid.");
    if (!ckpt_dir || !*ckpt_dir) return fail("CKRT_EINVAL", "No checkpoint directory was given.");
    const std::string state = ckrt::state_dir();
    if (state.empty()) return fail("CKRT_ESTATE", "The checkpoint state directory cannot be made.");
    std::string reg;
    std::vector<std::string> argv;
    long pid = 0;
    const std::string base = state + "/" + jobid;
    if (!ckrt::read_file(base + ".reg", reg))
        return fail("CKRT_ENOJOB", "No program of job %s runs under the checkpoint library.", jobid);
    {
        const size_t nl = reg.find('\n');
        if (reg.compare(0, 4, "pid ") != 0 || nl == std::string::npos ||
            !ckrt::decode_args(reg.substr(nl + 1), argv) || argv.empty())
            return fail("CKRT_ENOJOB", "The registration of job %s is damaged.", jobid);
        pid = std::strtol(reg.c_str() + 4, nullptr, 10);
    }
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0)
        return fail("CKRT_ESRCH", "The program of job %s is not running.", jobid);
    char real[PATH_MAX];
    if (!realpath(ckpt_dir, real)) return fail("CKRT_ENOENT", "The checkpoint directory %s is missing.", ckpt_dir);
    const std::string dir = real;
    const std::string done = dir + "/" + ckrt::kDoneFile;
    unlink(done.c_str());
    if (!ckrt::write_file_atomic(dir + "/" + ckrt::kArgvFile, ckrt::encode_args(argv)))
        return fail("CKRT_EIO", "Cannot write in the checkpoint directory %s: %s.", dir.c_str(), std::strerror(errno));
    if (!ckrt::write_file_atomic(base + ".req", dir + "\n"))
        return fail("CKRT_EIO", "Cannot write the checkpoint request of job %s: %s.", jobid, std::strerror(errno));
    if (kill(static_cast<pid_t>(pid), ckrt::kCheckpointSignal) != 0)
        return fail("CKRT_ESRCH", "The program of job %s cannot be signalled: %s.", jobid, std::strerror(errno));
    const int64_t deadline = monotonic_ms() + checkpoint_timeout() * 1000;
    while (!exists(done)) {
        if (kill(static_cast<pid_t>(pid), 0) != 0)
            return fail("CKRT_ESRCH", "The program of job %s ended before its checkpoint was complete.", jobid);
        if (monotonic_ms() > deadline)
            return fail("CKRT_ETIMEDOUT", "The program of job %s did not complete its checkpoint in %ld seconds.",
                        jobid, checkpoint_timeout());
        const timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (option && std::strcmp(option, "-k") == 0) kill(static_cast<pid_t>(pid), SIGKILL);
    return nullptr;
}

}  // extern "C"
