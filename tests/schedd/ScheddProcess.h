// The scheduling daemon as a process on a scratch tree (log, comm, spool and
// a cluster key), optionally beside the real central manager, with helpers
// that submit over its Unix socket as the test's own user and read its
// journal back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "Journal.h"
#include "Schedd.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "submit/Submit.h"

namespace qwtest {

// A string no longer than n comes back whole. Otherwise the last n bytes are kept, so the cut may
// fall in the middle of a line.
inline std::string tail(const std::string& s, std::size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

inline std::string this_host() {
    // gethostname need not terminate a name it cuts short. It is told of one byte less than the
    // buffer holds, so the last zero stays and the result is still a C string.
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

class ScheddCluster {
public:
    struct Options {
        std::string name = "qw_schedd_test";
        bool central_manager = false;
        int startd_port = 0;  // the node daemons' port, when set
        std::string config_extra;  // more configuration lines
        std::string admin_extra;   // more stanzas of the administration file
    };

    explicit ScheddCluster(const Options& opt) : opt_(opt), tree_(opt.name, {"log", "comm", "spool"}) {
        two_free_ports(cm_port_, collector_port_);
        // Drawn again until it differs from both of the central manager's ports, since all three
        // go into one configuration and two daemons cannot listen on the same one.
        do schedd_port_ = free_port();
        while (schedd_port_ == cm_port_ || schedd_port_ == collector_port_);
        tree_.write("Qwrt_admin", this_host() + ": type = machine\nNo_Group: type = group\n" + opt.admin_extra);
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\n"
          << "ADMIN_FILE = " << tree_.path("Qwrt_admin") << "\n"
          << "CLUSTER_KEY_FILE = " << tree_.key_path() << "\n"
          << "LISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_STREAM_PORT = " << cm_port_ << "\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << collector_port_ << "\n"
          << "SCHEDD_STREAM_PORT = " << schedd_port_ << "\n"
          << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\n"
          << "SCHEDULER_TYPE = 0\n"
          << "LOG = " << tree_.path("log") << "\n"
          << "COMM = " << tree_.path("comm") << "\n"
          << "SPOOL = " << tree_.path("spool") << "\n";
        if (opt.startd_port > 0) c << "STARTD_STREAM_PORT = " << opt.startd_port << "\n";
        c << opt.config_extra;
        config_ = tree_.write("Qwrt_config", c.str());
        // The central manager goes first. start_cm waits until its port is listening, so it is
        // already up when the scheduling daemon starts.
        if (opt.central_manager) start_cm();
        start_schedd();
    }
    ~ScheddCluster() {
        // The logs are printed here because they lie in the scratch tree, which is still present
        // while this body runs.
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "---- ScheddLog\n%s\n", log().c_str());
            if (opt_.central_manager)
                std::fprintf(stderr, "---- NegotiatorLog (end)\n%s\n",
                             tail(tree_.read("log/NegotiatorLog"), 6000).c_str());
        }
        if (schedd_) schedd_->stop();
        if (cm_) cm_->stop();
    }

    // Also used to start again after kill_schedd. A killed daemon cannot remove its socket, and
    // the old file would satisfy socket_appears before the new daemon is ready, so it is unlinked
    // first. The previous process must have ended by then: reset destroys the old object only
    // after the new one has been built, and both use the same port.
    void start_schedd() {
        ::unlink(unix_path().c_str());
        // Each start writes its own file, schedd.stderr.1, then schedd.stderr.2, so a restart
        // keeps what the earlier daemon printed.
        schedd_.reset(new DaemonProcess(QW_SCHEDD_PATH, {"-C", config_}, tree_.path("schedd.stderr." +
                                                                                   std::to_string(++starts_))));
        EXPECT_TRUE(socket_appears(unix_path(), 30000)) << "the scheduling daemon's socket did not appear";
        EXPECT_TRUE(schedd_->wait_listening(schedd_port_, 30000));
    }
    // SIGKILL cannot be caught, so the daemon gets no chance to flush or clean up. Waiting for its
    // end keeps a following start_schedd from meeting the old process on the same port.
    void kill_schedd() {
        schedd_->signal(SIGKILL);
        schedd_->wait(30000);
    }
    void start_cm() {
        // A killed daemon's standard error is checked before the new one
        // truncates the file.
        if (cm_) cm_->stop();
        cm_.reset(new DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config_}, tree_.path("cm.stderr")));
        EXPECT_TRUE(cm_->wait_listening(cm_port_, 30000));
    }
    // Needs a central manager that was started, since cm_ is null otherwise. The object stays in
    // cm_ after the kill, and start_cm stops it before making the new one.
    void kill_cm() {
        cm_->signal(SIGKILL);
        cm_->wait(30000);
    }

    std::string unix_path() const { return tree_.path("comm/schedd_stream"); }
    std::string journal_path() const { return tree_.path("spool/job_queue.journal"); }
    std::string log() const { return tree_.read("log/ScheddLog"); }
    std::string cm_log() const { return tree_.read("log/NegotiatorLog"); }
    std::string wait_log(const std::string& needle, int count = 1, int timeout_ms = 30000) {
        // The qualified name is needed because this member hides the namespace's function of the
        // same name. The process pointer is fetched at each call, so after a restart it is the
        // current daemon's.
        return qwtest::wait_log(tree_.path("log/ScheddLog"), needle, count, timeout_ms, schedd_.get());
    }
    std::string wait_cm_log(const std::string& needle, int count = 1, int timeout_ms = 30000) {
        return qwtest::wait_log(tree_.path("log/NegotiatorLog"), needle, count, timeout_ms, cm_.get());
    }

    // One submission over the Unix socket; 0 when no answer came.
    int submit(const std::string& text, SubmitReply& reply, const std::string& name = "job.cmd") {
        const int fd = connect_unix(unix_path());
        if (fd < 0) {
            // The caller's reply may still hold an earlier answer, so it is cleared before the
            // reason is set.
            reply = SubmitReply();
            reply.reason = "no connection";
            return 0;
        }
        return submit_over(fd, name, "/tmp", text, nullptr, 30, reply);
    }

    // The numbers of the job records in the journal, in file order.
    std::vector<int32_t> journal_numbers() const {
        Journal j;
        std::string note, error;
        std::vector<int32_t> out;
        // Each payload that decodes as a job record adds its number, and other payloads are passed
        // over. A number written twice appears twice. The note and the error are dropped, so a
        // caller sees a failed open only through the numbers that are absent.
        j.open(journal_path(),
               [&](uint64_t, const std::string& payload) {
                   JobRecord r;
                   if (decode_job_record(payload, r)) out.push_back(r.number);
               },
               note, error);
        return out;
    }

    const ScratchTree& tree() const { return tree_; }
    DaemonProcess& schedd() { return *schedd_; }
    int schedd_port() const { return schedd_port_; }

private:
    Options opt_;
    // Declared before the process pointers and therefore destroyed after them, so the tree
    // outlives the daemons that write into it.
    ScratchTree tree_;
    int cm_port_ = 0, collector_port_ = 0, schedd_port_ = 0, starts_ = 0;
    std::string config_;
    std::unique_ptr<DaemonProcess> schedd_, cm_;
};

// A TCP connection to the daemon on port that passed the cluster-key
// handshake (key_path's key) as host; -1 when none.
inline int authenticated_tcp(const std::string& key_path, int port, const std::string& host) {
    ClusterKey key;
    // An unusable key ends the attempt before any connection is made.
    if (!key.load(key_path.c_str())) return -1;
    const int fd = connect_loopback(port);
    if (fd < 0) return -1;
    string reason;
    if (!peer_auth_connect(fd, key, host.c_str(), 5000, reason)) {
        ::close(fd);
        return -1;
    }
    // The caller now owns the open descriptor and must close it. On a failed handshake it was
    // closed above.
    return fd;
}

// Takes the cluster's own key and port, so the host name presented is the one thing a test varies.
inline int authenticated_tcp(const ScheddCluster& c, const std::string& host) {
    return authenticated_tcp(c.tree().key_path(), c.schedd_port(), host);
}

inline ScheddCluster::Options schedd_options(const std::string& name, bool cm = false) {
    ScheddCluster::Options o;
    o.name = name;
    o.central_manager = cm;
    return o;
}

}  // namespace qwtest
