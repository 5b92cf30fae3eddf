// The scheduling daemon between the central manager's orders and a node
// daemon: the test speaks for the central manager, a stand-in listens as the
// node daemon and journals the start and kill orders it is sent.  A repeat
// of a start order is not forwarded again, an order of another dispatch is
// refused, a restart repeats the orders of the running steps with their own
// dispatch, and a step the node refuses, whose machine went down or that
// the central manager removes is dealt with on the node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "../startd/StartdProcess.h"
#include "ScheddProcess.h"
#include "model/Status.h"
#include "trans/Commands.h"
#include "model/Step.h"
#include "model/MachineStatusList.h"
#include "model/Usage.h"
#include "record/Element.h"
#include "stream/NetStream.h"

namespace {

using qwtest::authenticated_tcp;
using qwtest::ScheddCluster;
using qwtest::this_host;

struct Order {
    int code = 0;
    std::string step;
    int dispatch = 0;
};

// The node daemon's stand-in: accepts connections with the cluster key,
// answers start orders (3) with answer and kill orders (53) with 1, and
// takes preempt (95) and resume (96) orders.
class NodePeer {
public:
    ~NodePeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void start(const std::string& key_path) {
        key_.load(key_path.c_str());
        thread_ = std::thread([this] { serve(); });
    }
    int port() const { return listener_.port(); }
    void set_answer(int a) { answer_ = a; }
    // Waits until count orders have come; a copy of them.
    std::vector<Order> wait(std::size_t count, int timeout_ms = 30000) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return orders_.size() >= count; });
        return orders_;
    }

private:
    void serve() {
        while (!stop_) {
            const int fd = listener_.accept(100);
            if (fd < 0) continue;
            string host, reason;
            if (!peer_auth_accept(fd, key_, [](const char*) { return true; }, 5000, host, reason)) {
                ::close(fd);
                continue;
            }
            QwStream s(new FileDesc(fd));
            s.set_timeout(10);
            while (!stop_ && one(s)) {
            }
        }
    }
    bool one(QwStream& s) {
        s.decode();
        int code = -1;
        if (!s.route(code)) return false;
        Order o;
        o.code = code;
        if (code == 3) {
            s.set_route_flag(JOB_START_ROUTE_FLAG);
            Job* job = decode_new_job(s, "NodePeer");
            s.set_route_flag(0);
            if (!job) return false;
            UiLink<JobStep>* cur = nullptr;
            if (Step* st = dynamic_cast<Step*>(job->steps().list().next(cur))) {
                o.step = st->id().chars();
                o.dispatch = st->dispatchTime;
            }
            job->rel_ref("NodePeer");
        } else if (code == 53 || code == 95 || code == 96) {
            string id;
            if (!s.route(id)) return false;
            o.step = id.chars();
            if (code != 53) {
                // Preempt and resume are not answered on their stream.
                s.skiprecord();
                std::lock_guard<std::mutex> lk(m_);
                orders_.push_back(o);
                cv_.notify_all();
                return true;
            }
        } else {
            s.skiprecord();
            return code != 0;
        }
        s.skiprecord();
        s.encode();
        int a = code == 3 ? answer_.load() : 1;
        if (!s.route(a) || !s.endofrecord(1)) return false;
        {
            std::lock_guard<std::mutex> lk(m_);
            orders_.push_back(o);
        }
        cv_.notify_all();
        return true;
    }

    sdtest::Listener listener_;
    ClusterKey key_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answer_{1};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Order> orders_;
    std::thread thread_;
};

// Sends an order as the central manager; its acknowledgement, -100 when
// none came.
int cm_order(const ScheddCluster& c, int code, const std::function<int(QwStream&)>& fill) {
    const int fd = authenticated_tcp(c, "localhost");
    if (fd < 0) return -100;
    QwStream s(new FileDesc(fd));
    s.set_timeout(20);
    s.encode();
    if (!s.route(code) || !fill(s) || !s.endofrecord(1)) return -100;
    s.decode();
    int ack = -100;
    return s.route(ack) ? ack : -100;
}

int start_order(const ScheddCluster& c, const std::string& step, int dispatch) {
    return cm_order(c, 3, [&](QwStream& s) {
        Step* st = new Step;
        st->get_ref(nullptr);
        st->setId(string(step.c_str()));
        st->dispatchTime = dispatch;
        st->jobKey = 7;
        ContextList<Status>::cursor_t sc = nullptr;
        st->machineStatus.insert_last(new Status(string(this_host().c_str())), sc);
        string id(step.c_str());
        s.set_route_flag(0x32000003);
        const int ok = s.route(id) && st->route(s);
        s.set_route_flag(0);
        st->rel_ref(nullptr);
        return ok;
    });
}

int machines_down(const ScheddCluster& c, const std::string& step) {
    return cm_order(c, 2, [&](QwStream& s) {
        Vector<string> names;
        names.insert(string(this_host().c_str()));
        Element* id = Element::allocate_string(string(step.c_str()));
        Element* list = Element::allocate_array(QW_STRING, &names, 0);
        const int ok = id->route(s) && list->route(s);
        id->deallocate();
        list->deallocate();
        return ok;
    });
}

int terminate(const ScheddCluster& c, const std::string& step, int mode) {
    return cm_order(c, 133, [&](QwStream& s) {
        string id(step.c_str()), who("the test");
        return s.route(id) && s.route(who) && s.route(mode);
    });
}

// Sends one report of a node over fd: its code, then what fill writes;
// the one-integer answer, -100 when none came.
int node_report(int fd, int code, const std::function<bool(QwStream&)>& fill) {
    if (fd < 0) return -100;
    QwStream s(new FileDesc(fd));
    s.set_timeout(10);
    s.encode();
    if (!s.route(code) || !fill(s) || !s.endofrecord(1)) return -100;
    s.decode();
    int answer = -100;
    return s.route(answer) ? answer : -100;
}

// A node's status report (63) for step over fd; the answer, -100 when none
// came.  whole=false sends the step id and dispatch time only; second
// fills the record after the status (empty when not given).
int status_report(int fd, const std::string& step, int dispatch, bool whole, int state = Status::COMPLETED,
                  const std::function<bool(QwStream&)>& second = nullptr) {
    return node_report(fd, 63, [&](QwStream& s) {
        string id(step.c_str());
        Status st(string(this_host().c_str()));
        st.state = state;
        Element* e = &st;
        int ok = s.route(id) && s.route(dispatch);
        if (whole) ok = ok && e->route(s) && s.endofrecord(0);
        return ok && (!second || second(s));
    });
}

// A usage as a node collects it: the job's user and system microseconds
// and its events, each at its time.
DispatchUsage* usage_of(int64_t utime, int64_t stime, const std::vector<std::pair<const char*, int>>& events) {
    DispatchUsage* d = new DispatchUsage;
    d->get_ref(nullptr);
    d->jobUsage.set_times_us(utime, stime);
    d->starterUsage.set_times_us(1000, 2000);
    for (const auto& e : events) d->update_event(1, string(e.first), e.second);
    return d;
}

std::function<bool(QwStream&)> with_usage(DispatchUsage* d) {
    return [d](QwStream& s) {
        Element* e = d;
        return e->route(s) != 0;
    };
}

// A node's accounting record (60): the step id, its Status carrying usage
// (none when null); the answer, -100 when none came.
int accounting_report(int fd, const std::string& step, DispatchUsage* usage) {
    return node_report(fd, 60, [&](QwStream& s) {
        string id(step.c_str());
        Status st(string(this_host().c_str()));
        st.state = Status::RUNNING;
        st.attachDispatchUsage(usage);
        Element* e = &st;
        return s.route(id) && e->route(s);
    });
}

int preempt(const ScheddCluster& c, const std::string& step, bool stop) {
    return cm_order(c, stop ? 95 : 96, [&](QwStream& s) {
        string id(step.c_str()), by("the test");
        return s.route(id) && (!stop || s.route(by));
    });
}

const char* const kJob = "#!/bin/sh\n# @ queue\necho node\n";

}  // namespace

TEST(ScheddNodeOrders, StartOrdersReachTheNodeOnceAndStepsEndThere) {
    NodePeer node;
    ScheddCluster::Options opt = qwtest::schedd_options("qw_schedd_node");
    opt.startd_port = node.port();
    ScheddCluster c(opt);
    node.start(c.tree().key_path());
    SubmitReply r;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(c.submit(kJob, r), 1);
    const std::string j1 = this_host() + ".1.0", j2 = this_host() + ".2.0", j3 = this_host() + ".3.0",
                      j4 = this_host() + ".4.0";

    EXPECT_EQ(start_order(c, j1, 100), 1);
    EXPECT_EQ(start_order(c, j1, 100), 1);   // the same order again
    EXPECT_EQ(start_order(c, j1, 200), -1);  // another dispatch of a running step
    EXPECT_EQ(start_order(c, this_host() + ".99.0", 100), -1);
    EXPECT_EQ(start_order(c, j2, 300), 1);
    // Orders to one machine go in turn: had the repeat been forwarded, it
    // would stand before the order of job 2.
    std::vector<Order> seen = node.wait(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].step, j1);
    EXPECT_EQ(seen[0].dispatch, 100);
    EXPECT_EQ(seen[1].step, j2);
    EXPECT_EQ(seen[1].dispatch, 300);

    // After a crash the running steps are known again and their orders
    // repeated with their own dispatch (a node answers such a repeat 2).
    c.kill_schedd();
    c.start_schedd();
    c.wait_log("2 step(s) were running.");
    seen = node.wait(4);
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 2; i < 4; ++i)
        EXPECT_TRUE((seen[i].step == j1 && seen[i].dispatch == 100) || (seen[i].step == j2 && seen[i].dispatch == 300))
            << seen[i].step << " " << seen[i].dispatch;
    EXPECT_EQ(start_order(c, j1, 100), 1);

    // The machine went down: the step is vacated there and given back, and
    // the node is told to kill it should it still run it.
    EXPECT_EQ(machines_down(c, j1), 1);
    c.wait_log("Step " + j1 + " has ended on its machines: Idle.");
    seen = node.wait(5);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].code, 53);
    EXPECT_EQ(seen[4].step, j1);

    // Removing a running step kills it on its node; it ends with the node's
    // report, not before.
    EXPECT_EQ(terminate(c, j2, 0), 1);
    seen = node.wait(6);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[5].code, 53);
    EXPECT_EQ(seen[5].step, j2);
    EXPECT_EQ(c.log().find("Job " + this_host() + ".2 has left the queue"), std::string::npos);
    EXPECT_EQ(status_report(authenticated_tcp(c, this_host()), j2, 300, true), 1);
    c.wait_log("Job " + this_host() + ".2 has left the queue (Removed).");

    // A node that refuses the step: it is given back, and the journal
    // keeps it queued and not running.
    node.set_answer(-1);
    EXPECT_EQ(start_order(c, j3, 400), 1);
    c.wait_log("Step " + j3 + " was refused by the node daemon on " + this_host() + " (answer -1).");
    c.wait_log("Step " + j3 + " has ended on its machines: Idle.");
    // A step that does not run leaves the queue at once when removed.
    EXPECT_EQ(terminate(c, j4, 0), 1);
    c.wait_log("Job " + this_host() + ".4 has left the queue (Removed).");
    c.kill_schedd();
    c.start_schedd();
    c.wait_log("Recovered 2 queued job(s)");
    EXPECT_EQ(c.log().find("step(s) were running"), c.log().rfind("step(s) were running"));
    node.set_answer(1);
    EXPECT_EQ(start_order(c, j1, 500), 1);

    // Status reports that are not a node's, or not about a running step,
    // change nothing; the daemon goes on serving.
    struct Case {
        const char* what;
        bool unix_socket, whole;
        std::string step;
        int dispatch, answer;
    } cases[] = {
        {"over the Unix socket", true, true, j1, 500, -100},
        {"an unknown step", false, true, this_host() + ".77.0", 1, -1},
        {"another dispatch", false, true, j1, 501, -1},
        {"cut short", false, false, j1, 500, -100},
    };
    for (const Case& k : cases) {
        const int fd = k.unix_socket ? qwtest::connect_unix(c.unix_path()) : authenticated_tcp(c, "localhost");
        EXPECT_EQ(status_report(fd, k.step, k.dispatch, k.whole), k.answer) << k.what;
    }
    // The daemon still serves: a job of two steps.
    ASSERT_EQ(c.submit("# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n", r), 1);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(c.log().find("Job " + this_host() + ".1 has left the queue"), std::string::npos);
    // The node's report of the step's end ends it.
    EXPECT_EQ(status_report(authenticated_tcp(c, this_host()), j1, 500, true), 1);
    c.wait_log("Job " + this_host() + ".1 has left the queue (Completed).");

    // A step that has ended is not started again, though its job stays
    // queued for its other step.
    const std::string j5 = this_host() + ".5.0";
    EXPECT_EQ(start_order(c, j5, 600), 1);
    EXPECT_EQ(status_report(authenticated_tcp(c, this_host()), j5, 600, true), 1);
    c.wait_log("Step " + j5 + " has ended on its machines: Completed.");
    EXPECT_EQ(start_order(c, j5, 601), -1);
    EXPECT_EQ(start_order(c, this_host() + ".5.1", 602), 1);
}

// What the central manager decided for a running step survives a crash of
// the scheduling daemon: a step it removed is killed again and leaves the
// queue as removed when its node reports it ended, and a preempt order is
// repeated to the node.
TEST(ScheddNodeOrders, TerminateAndPreemptOrdersOutliveARestart) {
    NodePeer node;
    ScheddCluster::Options opt = qwtest::schedd_options("qw_schedd_marks");
    opt.startd_port = node.port();
    ScheddCluster c(opt);
    node.start(c.tree().key_path());
    SubmitReply r;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.submit(kJob, r), 1);
    const std::string j1 = this_host() + ".1.0", j2 = this_host() + ".2.0", j3 = this_host() + ".3.0";
    EXPECT_EQ(start_order(c, j1, 100), 1);
    EXPECT_EQ(start_order(c, j2, 200), 1);
    ASSERT_EQ(node.wait(2).size(), 2u);

    EXPECT_EQ(terminate(c, j1, 0), 1);
    EXPECT_EQ(preempt(c, j2, true), 1);
    // Orders for steps that do not run here are refused.
    EXPECT_EQ(preempt(c, j3, true), 0);
    EXPECT_EQ(preempt(c, this_host() + ".9.0", false), 0);
    std::vector<Order> seen = node.wait(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].code, 53);
    EXPECT_EQ(seen[2].step, j1);
    EXPECT_EQ(seen[3].code, 95);
    EXPECT_EQ(seen[3].step, j2);

    c.kill_schedd();
    c.start_schedd();
    c.wait_log("2 step(s) were running.");
    seen = node.wait(8);
    ASSERT_EQ(seen.size(), 8u);
    // One machine, one queue: each step's repeated start order comes
    // before what was decided for it.
    std::vector<std::pair<int, std::string>> after;
    for (std::size_t i = 4; i < 8; ++i) after.emplace_back(seen[i].code, seen[i].step);
    auto at = [&](int code, const std::string& step) {
        return std::find(after.begin(), after.end(), std::make_pair(code, step)) - after.begin();
    };
    EXPECT_LT(at(3, j1), at(53, j1));
    EXPECT_LT(at(3, j2), at(95, j2));
    EXPECT_LT(at(95, j2), 4);

    // The node's report of the killed step: the step was removed, not
    // vacated, so the job leaves the queue.
    EXPECT_EQ(status_report(authenticated_tcp(c, this_host()), j1, 100, true, Status::VACATED), 1);
    c.wait_log("Job " + this_host() + ".1 has left the queue (Removed).");
    // The resume of the preempted step goes to its node.
    EXPECT_EQ(preempt(c, j2, false), 1);
    seen = node.wait(9);
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen[8].code, 96);
    EXPECT_EQ(seen[8].step, j2);
}

// What a node reports of a step's use of its machine reaches the job's
// history: the usage rides in the record after a status report, or in an
// accounting record (60); the latest one counts.  A report without usage
// (from a node that sends none), with something else after the status, or
// with a usage cut short is taken all the same.
TEST(ScheddNodeOrders, ANodesUsageAndEventsReachTheJobsHistory) {
    NodePeer node;
    ScheddCluster::Options opt = qwtest::schedd_options("qw_schedd_usage");
    opt.startd_port = node.port();
    ScheddCluster c(opt);
    node.start(c.tree().key_path());
    SubmitReply r;
    ASSERT_EQ(c.submit(kJob, r), 1);
    const std::string j1 = this_host() + ".1.0";
    ASSERT_EQ(start_order(c, j1, 100), 1);
    ASSERT_EQ(node.wait(1).size(), 1u);

    DispatchUsage* first = usage_of(1500000, 250000, {{"preempt_start", 10}});
    DispatchUsage* later = usage_of(2000000, 500000, {{"preempt_start", 10}, {"nightly", 20}});
    auto tcp = [&] { return authenticated_tcp(c, this_host()); };
    EXPECT_EQ(status_report(tcp(), j1, 100, true, Status::RUNNING, with_usage(first)), 1);
    EXPECT_EQ(accounting_report(tcp(), j1, later), 1);
    EXPECT_EQ(accounting_report(tcp(), this_host() + ".9.0", nullptr), -1) << "a step not running here";
    const struct {
        const char* what;
        std::function<bool(QwStream&)> second;
    } odd[] = {
        {"an integer after the status", [](QwStream& s) {
             int v = 5;
             return s.route(v) != 0;
         }},
        {"a usage cut short", [](QwStream& s) {
             int v = QW_DISPATCH_USAGE, spec = QW_DispatchUsageStarter;
             return s.route(v) && s.route(spec);
         }},
    };
    for (const auto& k : odd) EXPECT_EQ(status_report(tcp(), j1, 100, true, Status::RUNNING, k.second), 1) << k.what;
    c.wait_log("JOB_STATUS: the usage of step " + j1);
    // The end from a node that sends no usage keeps what came before.
    EXPECT_EQ(status_report(tcp(), j1, 100, true, Status::COMPLETED), 1);
    c.wait_log("Job " + this_host() + ".1 has left the queue (Completed).");
    EXPECT_NE(c.log().find("JOB_USAGE: Step " + j1 + " on " + this_host() +
                           ": job user 2.000000 s, system 0.500000 s; starter user 0.001000 s, system 0.002000 s; "
                           "events: preempt_start@10 nightly@20"),
              std::string::npos)
        << c.log();
    const std::string history = c.tree().read("spool/history");
    EXPECT_NE(history.find(" cpu=2.000000+0.500000 events=preempt_start@10,nightly@20 "), std::string::npos)
        << history;
    // The step's part: completed, its program's exit status, one start, its
    // machine with what it used there.
    EXPECT_NE(history.find(",Completed,completed,,exit:0,1,"), std::string::npos) << history;
    EXPECT_NE(history.find("," + this_host() + "/2000000/500000 crc="), std::string::npos) << history;
    first->rel_ref(nullptr);
    later->rel_ref(nullptr);
}

// Two terminal reports of one machine close behind each other (a node
// daemon that sent its Completed twice) end the job once: one history
// record, one end record in the journal, the usage counted once.  The two
// race for the run's end: many jobs give the race many chances.
TEST(ScheddNodeOrders, TheSameEndReportedTwiceAtOnceEndsTheJobOnce) {
    NodePeer node;
    ScheddCluster::Options opt = qwtest::schedd_options("qw_schedd_twice");
    opt.startd_port = node.port();
    ScheddCluster c(opt);
    node.start(c.tree().key_path());
    constexpr int kJobs = 100;
    SubmitReply r;
    std::vector<std::string> steps;
    for (int n = 1; n <= kJobs; ++n) {
        ASSERT_EQ(c.submit(kJob, r), 1);
        steps.push_back(this_host() + "." + std::to_string(n) + ".0");
        ASSERT_EQ(start_order(c, steps.back(), 100 + n), 1);
    }
    ASSERT_EQ(node.wait(kJobs).size(), static_cast<std::size_t>(kJobs));

    // One usage record for each sender: encoding a record is not shared.
    DispatchUsage* usages[2] = {usage_of(2000000, 500000, {{"nightly", 20}}),
                                usage_of(2000000, 500000, {{"nightly", 20}})};
    for (int n = 1; n <= kJobs; ++n) {
        // Both connections stand before either report goes, and the
        // reports leave together.
        const int fds[2] = {authenticated_tcp(c, this_host()), authenticated_tcp(c, this_host())};
        ASSERT_GE(fds[0], 0);
        ASSERT_GE(fds[1], 0);
        std::mutex m;
        std::condition_variable cv;
        bool go = false;
        int answers[2] = {0, 0};
        std::vector<std::thread> senders;
        for (int k = 0; k < 2; ++k)
            senders.emplace_back([&, k] {
                {
                    std::unique_lock<std::mutex> lk(m);
                    cv.wait(lk, [&] { return go; });
                }
                answers[k] =
                    status_report(fds[k], steps[n - 1], 100 + n, true, Status::COMPLETED, with_usage(usages[k]));
            });
        {
            std::lock_guard<std::mutex> lk(m);
            go = true;
        }
        cv.notify_all();
        for (std::thread& t : senders) t.join();
        // Each report is answered once its work is done: taken (1), or,
        // once the run is gone, not known (-1).
        for (int a : answers) EXPECT_TRUE(a == 1 || a == -1) << a;
        EXPECT_TRUE(answers[0] == 1 || answers[1] == 1);
    }
    c.wait_log("Job " + this_host() + "." + std::to_string(kJobs) + " has left the queue (Completed).");

    const std::string log = c.log();
    const std::string history = c.tree().read("spool/history");
    std::map<std::string, int> records;
    std::istringstream in(history);
    for (std::string line; std::getline(in, line);) {
        ++records[line.substr(0, line.find(' '))];
        EXPECT_NE(line.find(" cpu=2.000000+0.500000 events=nightly@20 "), std::string::npos) << line;
    }
    for (int n = 1; n <= kJobs; ++n) {
        const std::string job = this_host() + "." + std::to_string(n);
        const std::string left = "Job " + job + " has left the queue";
        EXPECT_EQ(log.find(left), log.rfind(left)) << left;
        EXPECT_EQ(records[job], 1) << job;
    }
    int ends = 0;
    Journal j;
    std::string note, error;
    j.open(c.journal_path(), [&](uint64_t, const std::string& payload) { ends += !payload.empty() && payload[0] == 'E'; },
           note, error);
    EXPECT_EQ(ends, kJobs) << error;
    for (DispatchUsage* u : usages) u->rel_ref(nullptr);
}

namespace {

// A node tree's report (158 status, 160 accounting) from its top node:
// one machine's status, carrying usage when given.
int tree_report(const ScheddCluster& c, int code, const std::string& step, int dispatch, const std::string& machine,
                int state, DispatchUsage* usage = nullptr) {
    MachineStatusSet list;
    Machine* m = Machine::get_machine(machine.c_str());
    Status* st = new Status(string(machine.c_str()));
    st->state = state;
    st->attachDispatchUsage(usage);
    MachineStatusSet::cursor_t at = nullptr;
    list.insert_last(m, st, at);
    m->rel_ref("test");
    return node_report(authenticated_tcp(c, this_host()), code, [&](QwStream& s) {
        string id(step.c_str());
        int ok = s.route(id) && (code != 158 || s.route(dispatch)) && list.route(s);
        return ok && (code != 158 || s.endofrecord(0));
    });
}

}  // namespace

// A step that runs down a tree of node daemons reports from the tree's top
// node: each machine's status in the tree's status list (158) counts as
// that machine's own report, and the accounting list (160) brings the
// usage; a list for a step that does not run here, or of machines that
// are not the step's, is refused.
TEST(ScheddNodeOrders, TheTreesReportsEndTheStepWithItsUsage) {
    NodePeer node;
    ScheddCluster::Options opt = qwtest::schedd_options("qw_schedd_tree");
    opt.startd_port = node.port();
    ScheddCluster c(opt);
    node.start(c.tree().key_path());
    SubmitReply r;
    ASSERT_EQ(c.submit(kJob, r), 1);
    const std::string j1 = this_host() + ".1.0";
    ASSERT_EQ(start_order(c, j1, 100), 1);
    ASSERT_EQ(node.wait(1).size(), 1u);

    const struct {
        const char* what;
        int code;
        std::string step, machine;
        int dispatch, answer;
    } refused[] = {
        {"a step not running here", 158, this_host() + ".8.0", this_host(), 100, -1},
        {"another dispatch", 158, j1, this_host(), 101, -1},
        {"a machine not the step's", 158, j1, "other.tree.example", 100, -1},
        {"accounting of a step not running here", 160, this_host() + ".8.0", this_host(), 0, -1},
    };
    for (const auto& k : refused)
        EXPECT_EQ(tree_report(c, k.code, k.step, k.dispatch, k.machine, Status::RUNNING), k.answer) << k.what;
    EXPECT_EQ(tree_report(c, 158, j1, 100, this_host(), Status::RUNNING), 1);
    DispatchUsage* usage = usage_of(3000000, 1000000, {{"checkpoint_start", 30}, {"checkpoint_end", 40}});
    EXPECT_EQ(tree_report(c, 160, j1, 0, this_host(), Status::RUNNING, usage), 1);
    usage->rel_ref(nullptr);
    EXPECT_EQ(tree_report(c, 158, j1, 100, this_host(), Status::COMPLETED), 1);
    c.wait_log("Job " + this_host() + ".1 has left the queue (Completed).");
    const std::string history = c.tree().read("spool/history");
    EXPECT_NE(history.find(" cpu=3.000000+1.000000 events=checkpoint_start@30,checkpoint_end@40 "),
              std::string::npos)
        << history;
}
