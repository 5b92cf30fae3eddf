// What the security tests share: a scratch directory with a running
// stand-in DCE security service (registry, principals, groups), logins
// through its login command, and a command runner that hands the programs
// the service's and the credential cache's places.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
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
    const std::string in_path = dir + "/run.in";
    {
        const int fd = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            if (!input.empty() && ::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
                ADD_FAILURE() << "cannot write the standard input of " << program;
            ::close(fd);
        }
    }
    return qwtest::run_program(program, args, env, dir, uid, 60000, in_path, "run");
}

// A service on the listening socket lfd that reads each question and
// answers it with the line given, until lfd is shut down.
inline std::thread lying_service(int lfd, std::string answer) {
    return std::thread([lfd, answer] {
        for (;;) {
            const int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            char buf[256];
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            (void)got;
            (void)sent;
            ::close(fd);
        }
    });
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
