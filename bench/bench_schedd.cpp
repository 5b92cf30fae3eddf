// The scheduling daemon as a process: acknowledged submissions per second
// over its Unix socket (each acknowledgement after its record is on disk),
// with 1 and 15 clients, and of another user's jobs (whose job command file
// the daemon, run as root, has read by the user proxy); its memory per queued job and its start-up time
// with 100,000 jobs in the journal.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Journal.h"
#include "Schedd.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "security/PeerCred.h"
#include "submit/Submit.h"

namespace {

const char* const kText = "#!/bin/sh\n# @ class = No_Class\n# @ wall_clock_limit = 10:00\n# @ queue\necho bench\n";

// A loopback port that was free a moment ago.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(fd);
    return ntohs(sin.sin_port);
}

// A daemon on a fresh directory under /tmp, killed at the end.
class Daemon {
public:
    explicit Daemon(const std::string& name) {
        char tmpl[128];
        std::snprintf(tmpl, sizeof tmpl, "/tmp/%s.XXXXXX", name.c_str());
        dir_ = ::mkdtemp(tmpl);
        for (const char* d : {"log", "comm", "spool"}) ::mkdir((dir_ + "/" + d).c_str(), 0755);
        ClusterKey::generate((dir_ + "/cluster.key").c_str());
        std::ofstream(dir_ + "/Qwrt_config") << "CENTRAL_MANAGER_LIST = localhost\n"
                                             << "CLUSTER_KEY_FILE = " << dir_ << "/cluster.key\n"
                                             << "LISTEN_ADDRESS = 127.0.0.1\n"
                                             << "NEGOTIATOR_STREAM_PORT = " << free_port() << "\n"
                                             << "SCHEDD_STREAM_PORT = " << (port_ = free_port()) << "\n"
                                             << "LOG = " << dir_ << "/log\n"
                                             << "COMM = " << dir_ << "/comm\n"
                                             << "SPOOL = " << dir_ << "/spool\n";
    }
    ~Daemon() {
        stop();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string journal() const { return dir_ + "/spool/job_queue.journal"; }
    std::string key_path() const { return dir_ + "/cluster.key"; }
    int port() const { return port_; }
    std::string socket_path() const { return dir_ + "/comm/schedd_stream"; }

    // Starts the daemon; answers the seconds until its socket accepts.
    double start() {
        const auto t0 = std::chrono::steady_clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            const std::string cfg = dir_ + "/Qwrt_config";
            ::execl(QW_SCHEDD_PATH, "Qwrt_schedd", "-C", cfg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 120000; ++i) {
            const int fd = connect();
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    int connect() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", socket_path().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Resident memory in kilobytes.
    long rss_kb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

Daemon* submit_daemon = nullptr;

// One daemon for each run of the submission benchmark, made before its
// threads start and killed after they all ended.
void start_submit_daemon(const benchmark::State&) {
    submit_daemon = new Daemon("qw_bench_schedd");
    submit_daemon->start();
}
void stop_submit_daemon(const benchmark::State&) {
    delete submit_daemon;
    submit_daemon = nullptr;
}

void BM_AcknowledgedSubmissions(benchmark::State& state) {
    int64_t done = 0;
    for (auto _ : state) {
        SubmitReply r;
        const int fd = submit_daemon->connect();
        if (fd < 0 || !submit_over(fd, "bench.cmd", "/tmp", kText, nullptr, 30, r) || !r.ok) {
            state.SkipWithError("submission failed");
            break;
        }
        ++done;
    }
    state.SetItemsProcessed(done);
}
BENCHMARK(BM_AcknowledgedSubmissions)
    ->Setup(start_submit_daemon)
    ->Teardown(stop_submit_daemon)
    ->Threads(1)
    ->Threads(15)
    ->UseRealTime()
    ->MinTime(2.0);

// Jobs of the user nobody, over TCP with the user's signed credential: the
// daemon (run as root) has each job command file read under that identity
// by a user proxy of its own.
void BM_SubmissionsReadAsTheUser(benchmark::State& state) {
    const passwd* pw = ::getpwnam("nobody");
    ClusterKey key;
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    UserCredential cred;
    string why;
    if (::geteuid() != 0 || !pw || !key.load(submit_daemon->key_path().c_str()) ||
        !make_credential(key, "nobody", pw->pw_uid, host, 3600, cred, why)) {
        state.SkipWithError("needs root and the user nobody");
        return;
    }
    int64_t done = 0;
    for (auto _ : state) {
        SubmitReply r;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(static_cast<uint16_t>(submit_daemon->port()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            !peer_auth_connect(fd, key, host, 5000, why)) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0 || !submit_over(fd, "bench.cmd", "/tmp", kText, &cred, 30, r) || !r.ok) {
            state.SkipWithError("submission failed");
            break;
        }
        ++done;
    }
    state.SetItemsProcessed(done);
}
BENCHMARK(BM_SubmissionsReadAsTheUser)
    ->Setup(start_submit_daemon)
    ->Teardown(stop_submit_daemon)
    ->Threads(1)
    ->Threads(15)
    ->UseRealTime()
    ->MinTime(2.0);

// Fills a journal with n job records (from many threads, so that the
// appends share their flushes).
void fill_journal(const std::string& path, int n) {
    Journal j;
    std::string note, error;
    j.open(path, [](uint64_t, const std::string&) {}, note, error);
    std::vector<std::thread> threads;
    const int writers = 64;
    for (int t = 0; t < writers; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < n; i += writers) {
                JobRecord r;
                r.number = i + 1;
                r.uid = 1000;
                r.queue_date = 1700000000;
                r.steps = 1;
                r.owner = "alice";
                r.file_name = "/home/alice/job.cmd";
                r.initial_dir = "/home/alice";
                r.text = kText;
                j.append(encode_job_record(r));
            }
        });
    for (std::thread& t : threads) t.join();
}

void BM_QueueOf100000(benchmark::State& state) {
    const int n = 100000;
    double startup = 0, per_job = 0;
    for (auto _ : state) {
        Daemon empty("qw_bench_schedd_empty");
        empty.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long base = empty.rss_kb();
        empty.stop();

        Daemon full("qw_bench_schedd_full");
        fill_journal(full.journal(), n);
        startup = full.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long rss = full.rss_kb();
        per_job = static_cast<double>(rss - base) * 1024.0 / n;
    }
    state.counters["startup_s"] = startup;
    state.counters["bytes_per_job"] = per_job;
}
BENCHMARK(BM_QueueOf100000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
