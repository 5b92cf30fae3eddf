// A program that cooperates with the stand-in checkpoint library: it
// counts from 0 (or, restarted, from the count in its checkpoint) to a
// limit, one number a tick, and on the checkpoint signal writes its count
// (and as many MiB of state as asked) into the checkpoint directory asked
// for, then marks the checkpoint complete (after a pause, when asked: a
// checkpoint that takes long).
//
//   ckrt_counter <limit> <tick ms> [<state MiB> [<checkpoint pause ms>]]
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t asked = 0;

void on_signal(int) { asked = 1; }

bool write_all(const std::string& path, const char* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

std::string read_all(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ckrt_counter limit tick_ms [state_mib]\n");
        return 2;
    }
    const long limit = std::atol(argv[1]);
    const long tick = std::atol(argv[2]);
    const size_t state_bytes = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) << 20 : 0;
    const long pause_ms = argc > 4 ? std::atol(argv[4]) : 0;
    std::vector<char> state(state_bytes, 'q');
    const char* sig = std::getenv("CKRT_SIGNAL");
    signal(sig ? std::atoi(sig) : SIGUSR2, on_signal);
    long count = 0;
    if (const char* dir = std::getenv("CKRT_RESTART_DIR")) {
        const std::string saved = read_all(std::string(dir) + "/count");
        if (saved.empty()) {
            std::fprintf(stderr, "ckrt_counter: no count in %s\n", dir);
            return 3;
        }
        count = std::atol(saved.c_str());
        if (state_bytes) {
            const std::string blob = read_all(std::string(dir) + "/state");
            if (blob.size() != state_bytes) {
                std::fprintf(stderr, "ckrt_counter: state of %zu bytes, %zu expected\n", blob.size(), state_bytes);
                return 3;
            }
        }
        std::printf("restarted from %ld\n", count);
        std::fflush(stdout);
    }
    while (count < limit) {
        if (asked) {
            asked = 0;
            const char* req = std::getenv("CKRT_REQUEST");
            std::string dir = req ? read_all(req) : std::string();
            while (!dir.empty() && dir.back() == '\n') dir.pop_back();
            const std::string text = std::to_string(count) + "\n";
            if (pause_ms > 0) {
                const timespec wait{pause_ms / 1000, (pause_ms % 1000) * 1000000};
                nanosleep(&wait, nullptr);
            }
            if (dir.empty() || !write_all(dir + "/count", text.data(), text.size()) ||
                (state_bytes && !write_all(dir + "/state", state.data(), state.size())) ||
                !write_all(dir + "/ckrt.done", "", 0)) {
                std::fprintf(stderr, "ckrt_counter: cannot write the checkpoint in %s\n", dir.c_str());
            } else {
                std::printf("checkpoint at %ld\n", count);
                std::fflush(stdout);
            }
            continue;
        }
        std::printf("count %ld\n", count);
        std::fflush(stdout);
        ++count;
        const timespec pause{tick / 1000, (tick % 1000) * 1000000};
        nanosleep(&pause, nullptr);
    }
    std::printf("done %ld\n", count);
    return 0;
}
