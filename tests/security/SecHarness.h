// What the security tests share: a scratch directory with a running
// stand-in DCE security service (registry, principals, groups), logins
// through its login command, and a command runner that hands the programs
// the service's and the credential cache's places.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "ProcessTestUtil.h"

namespace sectest {

// The client library is looked for where the build put it.
inline void point_at_client_library() { ::setenv("QW_DCESEC_LIBDIR", QW_DCESEC_LIB_DIR, 1); }

// Runs program with args, env added to the runner's plain environment,
// stdin from the text given, as uid (-1: this process's).
inline qwtest::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, const std::string& dir, int uid = -1,
                                 const std::string& input = "") {
    qwtest::CommandResult r;
    const std::string out_path = dir + "/run.out", err_path = dir + "/run.err", in_path = dir + "/run.in";
    {
        const int fd = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            if (!input.empty() && ::write(fd, input.data(), input.size()) < 0) {
            }
            ::close(fd);
        }
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<std::string> e{"PATH=/usr/bin:/bin", "LANG=C", "TMPDIR=" + dir};
    e.insert(e.end(), env.begin(), env.end());
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
    std::vector<char*> envp;
    for (std::string& x : e) envp.push_back(&x[0]);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int er = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int i = ::open(in_path.c_str(), O_RDONLY);
        if (i >= 0) ::dup2(i, 0);
        if (o >= 0) ::dup2(o, 1);
        if (er >= 0) ::dup2(er, 2);
        if (uid >= 0) {
            const gid_t gid = static_cast<gid_t>(uid);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)
                ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return r;
    int status = 0;
    if (!qwtest::wait_child(pid, status, 60000)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << program << " did not end";
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = qwtest::read_file(out_path);
    r.err = qwtest::read_file(err_path);
    EXPECT_FALSE(qwtest::has_sanitizer_report(r.err)) << program << ":\n" << r.err;
    return r;
}

// A stand-in DCE security service in dir/dce with the principals boss
// (member of qwadmins) and pleb (member of staff only), both with the
// password given, and the services group qwservices.
class DceService {
public:
    explicit DceService(const std::string& dir) : dir_(dir), svc_(dir + "/dce") {
        point_at_client_library();
        ::setenv("DCESEC_DIR", svc_.c_str(), 1);
        EXPECT_EQ(adm({"init"}).code, 0);
        EXPECT_EQ(adm({"principal", "boss"}, "boss-pw\n").code, 0);
        EXPECT_EQ(adm({"principal", "pleb"}, "pleb-pw\n").code, 0);
        EXPECT_EQ(adm({"group", "qwadmins", "boss"}).code, 0);
        EXPECT_EQ(adm({"group", "staff", "boss", "pleb"}).code, 0);
        EXPECT_EQ(adm({"group", "qwservices"}).code, 0);
        start();
    }
    ~DceService() { stop(); }

    // Starts the service and waits until it listens (its line comes after
    // the listen; the file of an earlier run is removed first).
    void start() {
        ::unlink((dir_ + "/dcesecd.err").c_str());
        daemon_.reset(new qwtest::DaemonProcess(QW_DCESECD_PATH, {"-d", svc_}, dir_ + "/dcesecd.err"));
        EXPECT_TRUE(qwtest::log_shows(dir_ + "/dcesecd.err", "dcesecd: serving")) << log();
    }
    void stop() { daemon_.reset(); }
    std::string log() const { return qwtest::read_file(dir_ + "/dcesecd.err"); }
    const std::string& dir() const { return svc_; }
    std::string socket() const { return svc_ + "/dcesecd.sock"; }

    qwtest::CommandResult adm(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> a{"-d", svc_};
        a.insert(a.end(), args.begin(), args.end());
        return run(QW_DCESEC_ADM_PATH, a, {}, dir_, -1, input);
    }
    // Logs in as principal for lifetime seconds with the credential cache
    // cache, as uid.
    qwtest::CommandResult login(const std::string& principal, const std::string& password, long lifetime,
                                const std::string& cache, int uid = -1) {
        return run(QW_DCESEC_LOGIN_PATH, {"-l", std::to_string(lifetime), principal}, env(cache), dir_, uid,
                   password + "\n");
    }
    qwtest::CommandResult logout(const std::string& cache, int uid = -1) {
        return run(QW_DCESEC_LOGIN_PATH, {"-x"}, env(cache), dir_, uid);
    }
    // The environment a program of the cluster needs to reach the service.
    std::vector<std::string> env(const std::string& cache) const {
        return {"DCESEC_DIR=" + svc_, "DCESEC_CCACHE=" + cache, std::string("QW_DCESEC_LIBDIR=") + QW_DCESEC_LIB_DIR,
                std::string("QW_DCECP=") + QW_DCECP_PATH};
    }

private:
    std::string dir_, svc_;
    std::unique_ptr<qwtest::DaemonProcess> daemon_;
};

}  // namespace sectest
