// The real Qwrt_starter beside a stand-in for the node daemon on the
// daemon's Unix socket: the starter answers the daemon's transactions on
// its own socket while one of its reports waits for the daemon's answer or
// is tried again while no daemon listens.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "JobPeer.h"
#include "stream/Xdr.h"

using namespace jobtest;

namespace {

int listen_unix(const std::string& path) {
    sockaddr_un sun{};
    if (path.size() >= sizeof sun.sun_path) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The node daemon as the starter sees it on "<comm>/startd_stream": it
// hands over the job (88), takes the end of the tasks (117) and journals
// the status reports (63).  With hold, every report is read and left
// unanswered until release(); without, the daemon goes away (its socket
// with it) once it has handed over the job, and open() brings it back.
class NodeStandIn {
public:
    NodeStandIn(const std::string& comm, Job* job, bool hold)
        : path_(comm + "/startd_stream"), job_(job), hold_(hold), leave_(!hold) {}
    ~NodeStandIn() {
        release();
        close();
    }

    bool open() {
        close();
        listener_ = listen_unix(path_);
        if (listener_ < 0) return false;
        stop_ = false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    void close() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        ::unlink(path_.c_str());
    }
    void release() {
        std::lock_guard<std::mutex> lk(m_);
        hold_ = false;
        cv_.notify_all();
    }
    bool job_sent() {
        std::lock_guard<std::mutex> lk(m_);
        return job_sent_;
    }
    // Whether a report was read and waits for its answer.
    bool holding() {
        std::lock_guard<std::mutex> lk(m_);
        return holding_;
    }
    // The states of the reports answered, in order.
    std::vector<int> states() {
        std::lock_guard<std::mutex> lk(m_);
        return states_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                QwStream s(new FileDesc(fd));
                s.set_timeout(10);
                one_request(s);
            }
            std::lock_guard<std::mutex> lk(m_);
            if (leave_ && job_sent_) {
                leave_ = false;
                ::unlink(path_.c_str());
                ::close(listener_);
                listener_ = -1;
                return;
            }
        }
    }
    void one_request(QwStream& s) {
        s.decode();
        int code = -1;
        string id;
        if (!s.route(code) || !s.route(id)) return;
        if (code == 88) {
            s.skiprecord();
            s.encode();
            int yes = 1;
            s.route(yes);
            s.endofrecord(1);
            s.set_route_flag(0x45000058);
            Element* e = job_;
            const bool sent = e->route(s) && s.endofrecord(1);
            s.set_route_flag(0);
            int ack = 0;
            s.decode();
            s.skiprecord();
            if (sent && s.route(ack)) {
                std::lock_guard<std::mutex> lk(m_);
                job_sent_ = true;
            }
            return;
        }
        int state = -1;
        if (code == 63) {
            char* data = nullptr;
            unsigned int n = 0;
            if (!xdr_bytes(s.xdrs(), &data, &n, 1u << 20)) return;
            QwStream in(new MemoryFileDesc(data, n));
            in.decode();
            Element* e = nullptr;
            if (Element::route_decode(in, e)) {
                if (Status* st = dynamic_cast<Status*>(e)) state = st->state;
                Element::discard(e);
            }
            std::free(data);
            std::unique_lock<std::mutex> lk(m_);
            holding_ = true;
            cv_.wait(lk, [this] { return !hold_; });
            holding_ = false;
        }
        s.skiprecord();
        // Noted before the answer: the starter may end as soon as it reads
        // it, and the test then looks at what the daemon took.
        if (code == 63) {
            std::lock_guard<std::mutex> lk(m_);
            states_.push_back(state);
        }
        s.encode();
        int answer = 1;
        if (s.route(answer)) s.endofrecord(1);
    }

    const std::string path_;
    Job* job_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool hold_;
    bool leave_;
    bool holding_ = false;
    bool job_sent_ = false;
    std::vector<int> states_;
};

TEST(StarterProcess, AnswersTheDaemonWhileAReportWaitsOrIsTriedAgain) {
    const struct {
        const char* name;
        bool hold;  // else the daemon goes away once the job is handed over
    } cases[] = {{"a report waiting for the daemon's answer", true},
                 {"a report tried again while no daemon listens", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qwtest::ScratchTree tree("qw_starter", {"comm", "execute"});
        StepPlan plan;
        plan.id = "t.1.0";
        plan.program = "/bin/true";
        plan.initialDir = tree.dir();
        plan.output = tree.path("t.out");
        Job* job = make_job(plan);
        NodeStandIn node(tree.path("comm"), job, c.hold);
        ASSERT_TRUE(node.open());
        qwtest::DaemonProcess starter(
            QW_STARTER_PATH,
            {"-p", "171", "-s", "t.1.0", "-c", tree.path("comm"), "-C",
             "execute=" + tree.path("execute") + ";machine=" + this_host()},
            tree.path("starter.err"));
        const std::string log = tree.path("execute/StarterLog.t.1.0");
        ASSERT_TRUE(qwtest::poll_until([&] { return node.job_sent(); }, 30000)) << tree.read("starter.err");
        if (c.hold) {
            ASSERT_TRUE(qwtest::poll_until([&] { return node.holding(); }, 30000)) << qwtest::read_file(log);
        } else {
            ASSERT_TRUE(qwtest::log_shows(log, "Cannot send status", 1, 30000, &starter)) << qwtest::read_file(log);
        }
        const std::string sock = tree.path("comm/." + std::to_string(starter.pid()) + "_startd_sun");
        ASSERT_TRUE(qwtest::socket_appears(sock));
        const int fd = qwtest::connect_unix(sock);
        ASSERT_GE(fd, 0);
        {
            QwStream s(new FileDesc(fd));
            s.set_timeout(20);
            // The ask (75), the new-host notice (156), a checkpoint order
            // for a step that does not run under the checkpoint library
            // (94).
            const struct {
                int code, answer;
            } asks[] = {{75, 1}, {156, 1}, {94, 0}};
            for (const auto& a : asks) {
                s.encode();
                int code = a.code;
                ASSERT_TRUE(s.route(code) && s.endofrecord(1));
                s.decode();
                int answer = -1;
                EXPECT_TRUE(s.route(answer) && s.skiprecord()) << "no answer to " << a.code;
                EXPECT_EQ(answer, a.answer) << a.code;
            }
            s.encode();
            int eot = 0;
            s.route(eot);
            s.endofrecord(1);
        }
        // The report was still under way while the starter answered.
        if (c.hold) {
            EXPECT_TRUE(node.holding());
        }
        EXPECT_EQ(qwtest::read_file(log).find("Status COMPLETED of step t.1.0 sent"), std::string::npos);

        // Once the daemon takes its reports the step's end reaches it.
        if (c.hold) {
            node.release();
        } else {
            ASSERT_TRUE(node.open());
        }
        EXPECT_EQ(starter.wait(60000), 0);
        const std::vector<int> states = node.states();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), Status::COMPLETED);
        EXPECT_NE(qwtest::read_file(log).find("Status COMPLETED of step t.1.0 sent"), std::string::npos);
        node.close();
        job->rel_ref(nullptr);
    }
}

}  // namespace
