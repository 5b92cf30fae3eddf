// Helpers of the job-path process tests: the scheduling daemon as a test
// peer (it sends start and kill orders and journals the node's status
// reports), and job steps built the way a scheduling daemon sends them.
#pragma once

#include <dirent.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "StartdProcess.h"
#include "StepTracker.h"
#include "model/CkptRecords.h"
#include "trans/Commands.h"
#include "model/MachineStatusList.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/Usage.h"

namespace jobtest {

using namespace sdtest;

// One status report the node sent.
struct Report {
    std::string step;
    int dispatch = 0;
    int state = 0;
    int exitStatus = 0;
    int pgid = 0;
    int64_t utime = 0;
    std::string messages;
    // The accounting events of the usage the report carried, in order;
    // usage_utime its job user time (-1: the report carried no usage).
    std::vector<std::string> events;
    int64_t usage_utime = -1;
};

inline std::string this_host() {
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    return host;
}

inline std::string this_user() {
    struct passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

// What a test step runs and how.
struct StepPlan {
    std::string id;
    std::string program;
    std::string args;
    std::string initialDir;
    std::string output;
    std::string owner;       // empty: the test's user
    int dispatch = 1000;
    int jobKey = -1;
    int64_t wallClock = -1;  // seconds
    int64_t softWallClock = -1;
    int64_t cpu = -1;        // seconds
    int64_t stepCpu = -1;    // seconds, all the step's processes together
    // The step's total tasks (0: one task instance on each machine).
    int taskCount = 0;
    // Further machines the step runs on (a status record each).
    std::vector<std::string> otherMachines;
    // When set, the step's machines instead of this host and the others.
    std::vector<std::string> machines;
    // The step's checkpointing (StepVars::checkpoint) and its checkpoint
    // time limits in seconds.
    int checkpoint = StepVars::CHECKPOINT_NO;
    int64_t ckptHard = -1;
    int64_t ckptSoft = -1;
    // Its ckpt_dir and ckpt_file (empty: none given).
    std::string ckptDir;
    std::string ckptFile;
    // The switch tables of the start order.
    std::vector<Step::SwitchTableEntry> switchTables;
    // The step's class (the machine's run policy has "small").
    std::string jobClass = "small";
    // A master virtual address: the step is then a parallel
    // checkpoint-grid step.
    std::string ckptVip;
};

// A job of one step for this machine, as the scheduling daemon sends it in
// a start order; one reference, released by the caller.
inline Job* make_job(const StepPlan& p) {
    Job* job = new Job;
    job->get_ref(nullptr);
    job->name(string(p.id.c_str()));
    job->owner = (p.owner.empty() ? this_user() : p.owner).c_str();
    job->scheddHost = "127.0.0.1";
    Step* step = new Step;
    step->setId(string(p.id.c_str()));
    step->dispatchTime = p.dispatch;
    step->jobKey = p.jobKey;
    StepVars* v = step->stepVars();
    v->jobClass = p.jobClass.c_str();
    if (!p.switchTables.empty()) step->extras().switch_tables = p.switchTables;
    v->initialDir = p.initialDir.c_str();
    v->outputFile = p.output.c_str();
    v->errorFile = p.output.c_str();
    v->wallClockLimit.hard = p.wallClock;
    v->wallClockLimit.soft = p.softWallClock;
    v->cpuLimit.hard = p.cpu;
    v->cpuLimit.soft = p.cpu;
    v->stepCpuLimit.hard = p.stepCpu;
    v->stepCpuLimit.soft = p.stepCpu;
    v->taskCount = p.taskCount;
    v->checkpoint = p.checkpoint;
    v->ckptTimeLimit.hard = p.ckptHard;
    v->ckptTimeLimit.soft = p.ckptSoft;
    v->ckptDir = p.ckptDir.c_str();
    v->ckptFile = p.ckptFile.c_str();
    if (!p.ckptVip.empty()) {
        step->mode = 1;
        v->flags |= StepVars::ckptgridJob;
        step->ckpt().ckptVip = p.ckptVip.c_str();
    }
    Node* node = new Node;
    Task* task = new Task;
    task->instances = 1;
    task->executable = p.program.c_str();
    task->execArgs = p.args.c_str();
    ContextList<Task>::cursor_t tc = nullptr;
    node->tasks.insert_last(task, tc);
    ContextList<Node>::cursor_t nc = nullptr;
    step->nodes.insert_last(node, nc);
    ContextList<Status>::cursor_t sc = nullptr;
    std::vector<std::string> machines = p.machines;
    if (machines.empty()) {
        machines.push_back(this_host());
        machines.insert(machines.end(), p.otherMachines.begin(), p.otherMachines.end());
    }
    for (const std::string& m : machines) step->machineStatus.insert_last(new Status(string(m.c_str())), sc);
    job->addStep(step);
    return job;
}

// The scheduling daemon of the tests: a thread accepts the node daemon's
// connections (with the cluster handshake), answers every status report
// with ack and journals it.
class ScheddPeer {
public:
    explicit ScheddPeer(const ClusterKey& key) : key_(key), thread_([this] { serve(); }) {}
    ~ScheddPeer() {
        stop_ = true;
        thread_.join();
        for (std::thread& t : connections_) t.join();
    }
    int port() const { return listener_.port(); }
    void set_ack(int ack) { ack_ = ack; }

    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lk(m_);
        return journal_;
    }
    std::vector<Report> of(const std::string& step) {
        std::vector<Report> out;
        for (const Report& r : reports())
            if (r.step == step) out.push_back(r);
        return out;
    }
    // The first report of step with a terminal state, waiting at most
    // timeout_ms; state 0 when none came.
    Report final_of(const std::string& step, int timeout_ms = 30000) {
        return wait_for(step, [](const Report& r) { return Status::isTerminated(r.state); }, timeout_ms);
    }
    template <class P>
    Report wait_for(const std::string& step, P pred, int timeout_ms = 30000) {
        return wait_in(journal_, step, pred, timeout_ms);
    }
    // The first accounting record of step that pred accepts, waiting at
    // most timeout_ms; state 0 when none came.
    template <class P>
    Report wait_for_accounting(const std::string& step, P pred, int timeout_ms = 30000) {
        return wait_in(accounting_, step, pred, timeout_ms);
    }

private:
    void serve() {
        while (!stop_) {
            const int fd = listener_.accept(200);
            if (fd < 0) continue;
            // Each connection is served on a thread of its own, as the
            // scheduling daemon serves them: the node's queues to several
            // names of this host reach the peer side by side.
            connections_.emplace_back([this, fd] {
                string host, reason;
                if (!peer_auth_accept(fd, key_, [](const char*) { return true; }, 5000, host, reason)) {
                    ::close(fd);
                    return;
                }
                QwStream s(new FileDesc(fd));
                s.set_timeout(10);
                while (!stop_ && one_request(s)) {
                }
            });
        }
    }
    bool one_request(QwStream& s) {
        s.decode();
        int code = -1;
        if (!s.route(code)) return false;
        if (code == 60) return one_accounting(s);
        if (code == 158 || code == 160) return one_tree_report(s, code);
        if (code == 93) return one_ckpt_update(s);
        if (code != 63) {
            s.skiprecord();
            return code != 0;
        }
        Report r;
        string id;
        Element* e = nullptr;
        if (!s.route(id) || !s.route(r.dispatch) || !Element::route_decode(s, e)) return false;
        Status* st = dynamic_cast<Status*>(e);
        if (!st) {
            if (e) e->deallocate();
            return false;
        }
        st->get_ref(nullptr);
        r.step = id.chars();
        r.state = st->state;
        r.exitStatus = st->exitStatus;
        r.pgid = st->taskPgid;
        r.utime = st->jobUtime;
        for (int i = 0; i < st->messages.size(); ++i) r.messages += std::string(st->messages[i].chars()) + "\n";
        st->rel_ref(nullptr);
        // The report's record, then the record of the step's usage.
        s.skiprecord();
        int32_t code_of_usage = 0;
        if (Element::route_type_code(s, code_of_usage) && code_of_usage == QW_DISPATCH_USAGE) {
            DispatchUsage* du = new DispatchUsage;
            du->get_ref(nullptr);
            if (Element::route_decode_value(s, du, code_of_usage)) {
                r.usage_utime = du->jobUsage.utime_us();
                for (int i = 0; i < du->eventCount(); ++i) r.events.push_back(du->event(i)->name.chars());
            }
            du->rel_ref(nullptr);
        }
        s.skiprecord();
        s.encode();
        int ack = ack_;
        if (!s.route(ack) || !s.endofrecord(1)) return false;
        {
            std::lock_guard<std::mutex> lk(m_);
            journal_.push_back(r);
        }
        cv_.notify_all();
        return true;
    }

    // An accounting record: the step id and its Status; answered 1.
    bool one_accounting(QwStream& s) {
        string id;
        Element* e = nullptr;
        if (!s.route(id) || !Element::route_decode(s, e)) return false;
        Status* st = dynamic_cast<Status*>(e);
        if (!st) {
            if (e) e->deallocate();
            return false;
        }
        st->get_ref(nullptr);
        Report r;
        r.step = id.chars();
        r.state = st->state;
        r.utime = st->jobUtime;
        if (DispatchUsage* du = st->dispatchUsage()) {
            r.usage_utime = du->jobUsage.utime_us();
            for (int i = 0; i < du->eventCount(); ++i) r.events.push_back(du->event(i)->name.chars());
        }
        st->rel_ref(nullptr);
        s.skiprecord();
        s.encode();
        int ack = 1;
        if (!s.route(ack) || !s.endofrecord(1)) return false;
        {
            std::lock_guard<std::mutex> lk(m_);
            accounting_.push_back(r);
        }
        cv_.notify_all();
        return true;
    }

    // A checkpoint update: the CkptUpdateData record; answered 1.  Kept
    // as a report whose state is the update's kind, its message the text
    // and its exitStatus the update's checkpoint value.
    bool one_ckpt_update(QwStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        CkptUpdateData* u = dynamic_cast<CkptUpdateData*>(e);
        if (!u) {
            Element::discard(e);
            return false;
        }
        u->get_ref(nullptr);
        Report r;
        r.step = u->stepId.chars();
        r.state = u->kind;
        r.messages = u->message.chars();
        r.exitStatus = u->value;
        u->rel_ref(nullptr);
        s.skiprecord();
        s.encode();
        int ack = 1;
        if (!s.route(ack) || !s.endofrecord(1)) return false;
        {
            std::lock_guard<std::mutex> lk(m_);
            ckpt_updates_.push_back(r);
        }
        cv_.notify_all();
        return true;
    }

    // A report up the node tree (158 status, 160 accounting): the step id,
    // for 158 the dispatch time, the list of machines and their status;
    // answered 1.  Kept as a report whose message holds a line "<machine>
    // <state>" per entry of the list, its code as the exit status.
    bool one_tree_report(QwStream& s, int code) {
        string id;
        int32_t dispatch = 0;
        if (!s.route(id) || (code == 158 && !s.route(dispatch))) return false;
        MachineStatusSet list;
        list.set_locate(MachineStatusSet::LOCATE_PRIVATE);
        if (!list.route(s) || !s.skiprecord()) return false;
        if (code == 158) {
            int none = 0;
            s.route(none);
            s.skiprecord();
        }
        Report r;
        r.step = id.chars();
        r.dispatch = dispatch;
        r.exitStatus = code;
        MachineStatusSet::cursor_t c = nullptr;
        while (auto* a = list.list().next(c))
            r.messages += std::string(a->object->name().chars()) + " " +
                          std::to_string(a->attribute ? a->attribute->state : 0) + "\n";
        s.encode();
        int ack = 1;
        if (!s.route(ack) || !s.endofrecord(1)) return false;
        {
            std::lock_guard<std::mutex> lk(m_);
            tree_reports_.push_back(r);
        }
        cv_.notify_all();
        return true;
    }

    template <class P>
    Report wait_in(const std::vector<Report>& list, const std::string& step, P pred, int timeout_ms) {
        std::unique_lock<std::mutex> lk(m_);
        Report found;
        cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
            for (const Report& r : list)
                if (r.step == step && pred(r)) {
                    found = r;
                    return true;
                }
            return false;
        });
        return found;
    }

public:
    // The first checkpoint update of step that pred accepts, waiting at
    // most timeout_ms; an empty step when none came.
    template <class P>
    Report wait_for_ckpt(const std::string& step, P pred, int timeout_ms = 30000) {
        return wait_in(ckpt_updates_, step, pred, timeout_ms);
    }
    std::vector<Report> ckpt_updates() {
        std::lock_guard<std::mutex> lk(m_);
        return ckpt_updates_;
    }

    // The first report up the node tree of step that pred accepts,
    // waiting at most timeout_ms; an empty step when none came.
    template <class P>
    Report wait_for_tree(const std::string& step, P pred, int timeout_ms = 30000) {
        return wait_in(tree_reports_, step, pred, timeout_ms);
    }
    std::vector<Report> tree_reports() {
        std::lock_guard<std::mutex> lk(m_);
        return tree_reports_;
    }

private:
    std::vector<Report> tree_reports_;
    std::vector<Report> ckpt_updates_;
    std::vector<Report> accounting_;
    const ClusterKey& key_;
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> ack_{1};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Report> journal_;
    // The connections' threads; only the accepting thread adds to it.
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// Sends one order to the node daemon over TCP as the scheduling daemon on
// this host; answers the node's one-integer reply, or -100 when none came.
inline int send_order(int port, const ClusterKey& key, int code, const std::function<bool(QwStream&)>& fill) {
    const int fd = connect_tcp(port, &key, "localhost", 10000);
    if (fd < 0) return -100;
    QwStream s(new FileDesc(fd));
    s.set_timeout(20);
    s.encode();
    if (!s.route(code) || !fill(s) || !s.endofrecord(1)) return -100;
    s.decode();
    int reply = -100;
    if (!s.route(reply)) return -100;
    return reply;
}

// Sends an order the node does not answer; true once it went out whole.
// The node has read it when it closes the connection after it.
inline bool send_one_way(int port, const ClusterKey& key, int code, const std::function<bool(QwStream&)>& fill) {
    const int fd = connect_tcp(port, &key, "localhost", 10000);
    if (fd < 0) return false;
    QwStream s(new FileDesc(fd));
    s.set_timeout(20);
    s.encode();
    int end = 0;
    if (!s.route(code) || !fill(s) || !s.endofrecord(1)) return false;
    // The end of the connection, as a queue ends it.
    return s.route(end) && s.endofrecord(1);
}

// An order naming a step, with the integers after its id.
inline int send_step_order(int port, const ClusterKey& key, int code, const std::string& step,
                           std::vector<int> words = {}) {
    return send_order(port, key, code, [&](QwStream& s) {
        string id(step.c_str());
        if (!s.route(id)) return false;
        for (int& w : words)
            if (!s.route(w)) return false;
        return true;
    });
}

// One authenticated connection to the node daemon that carries many
// orders, as a scheduling daemon's queue does.
class OrderLink {
public:
    OrderLink(int port, const ClusterKey& key) {
        const int fd = connect_tcp(port, &key, "localhost", 10000);
        if (fd >= 0) {
            // An order spans several fragments: none waits for the
            // acknowledgement of the one before.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            stream_.reset(new QwStream(new FileDesc(fd)));
            stream_->set_timeout(20);
        }
    }
    // The node's reply to a start order, or -100.
    int start(const StepPlan& plan) {
        if (!stream_) return -100;
        Job* job = make_job(plan);
        QwStream& s = *stream_;
        s.encode();
        int code = 3;
        s.set_route_flag(JOB_START_ROUTE_FLAG);
        Element* e = job;
        const bool sent = s.route(code) && e->route(s) && s.endofrecord(1);
        s.set_route_flag(0);
        job->rel_ref(nullptr);
        int reply = -100;
        s.decode();
        if (!sent || !s.route(reply) || !s.skiprecord()) {
            stream_.reset();
            return -100;
        }
        return reply;
    }

private:
    std::unique_ptr<QwStream> stream_;
};

inline int send_start(int port, const ClusterKey& key, const StepPlan& plan) {
    Job* job = make_job(plan);
    const int reply = send_order(port, key, 3, [job](QwStream& s) {
        s.set_route_flag(JOB_START_ROUTE_FLAG);
        Element* e = job;
        const int ok = e->route(s);
        s.set_route_flag(0);
        return ok != 0;
    });
    job->rel_ref(nullptr);
    return reply;
}

inline int send_kill(int port, const ClusterKey& key, const std::string& step) {
    return send_order(port, key, 53, [&step](QwStream& s) {
        string id(step.c_str());
        return s.route(id) != 0;
    });
}

// The central manager's side of wall-clock limits: once relaying, a thread
// serves the node daemon's connections, journals each limit report (90)
// and relays it to the step's node as a limit order (90), as the central
// manager does.
class LimitRelay {
public:
    explicit LimitRelay(const ClusterKey& key) : key_(key), peer_(key) {}
    ~LimitRelay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return peer_.port(); }
    // Starts serving; node_port is the node daemon's stream port.
    void relay_to(int node_port) {
        node_port_ = node_port;
        thread_ = std::thread([this] {
            while (!stop_) {
                const Request r = peer_.next(200);
                if (r.code != 90) continue;
                const int reply = send_step_order(node_port_, key_, 90, r.step, {r.kind});
                std::lock_guard<std::mutex> lk(m_);
                reports_.emplace_back(r.step, r.kind);
                replies_.push_back(reply);
                cv_.notify_all();
            }
        });
    }
    // The limit reports of step so far.
    std::vector<int> kinds_of(const std::string& step) {
        std::lock_guard<std::mutex> lk(m_);
        std::vector<int> out;
        for (const auto& r : reports_)
            if (r.first == step) out.push_back(r.second);
        return out;
    }
    // Waits (at most timeout_ms) for a limit report of kind for step.
    bool wait_for(const std::string& step, int kind, int timeout_ms = 30000) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto& r : reports_)
                if (r.first == step && r.second == kind) return true;
            return false;
        });
    }

private:
    const ClusterKey& key_;
    CollectorPeer peer_;
    int node_port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, int>> reports_;
    std::vector<int> replies_;
    std::thread thread_;
};

// What a test started ends with it: a starter whose last report the
// stopped daemon never answered would go on trying for an hour, so the
// starters left (their sockets name them) go with their programs and
// the programs' cgroups.  The tree's daemon has stopped.
inline void end_starters_of(const Tree& tree) {
    DIR* d = ::opendir(tree.path("comm").c_str());
    if (!d) return;
    std::vector<int> starters;
    while (struct dirent* e = ::readdir(d)) {
        int pid = 0;
        char tail[32] = {};
        if (std::sscanf(e->d_name, ".%d_%31s", &pid, tail) == 2 && std::string(tail) == "startd_sun" && pid > 1)
            starters.push_back(pid);
    }
    ::closedir(d);
    const std::string base = StepTracker::cgroup_base();
    for (int pid : starters) {
        // A socket's pid may long since belong to another process (a
        // busy machine reuses pids): only a starter of this tree (its
        // command line names the tree's directories) is ended.
        std::string cmdline;
        {
            std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
            std::getline(f, cmdline, '\0');
            std::string arg;
            while (std::getline(f, arg, '\0')) cmdline += " " + arg;
        }
        if (cmdline.find("Qwrt_starter") == std::string::npos || cmdline.find(tree.dir()) == std::string::npos)
            continue;
        std::vector<int> programs;
        std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        for (int k = 0; kids >> k;) programs.push_back(k);
        ::kill(pid, SIGKILL);
        for (int k : programs) {
            ::kill(-k, SIGKILL);
            ::kill(k, SIGKILL);
            qwtest::poll_until([k] { return ::kill(k, 0) != 0 && errno == ESRCH; }, 10000, 10);
            if (!base.empty()) ::rmdir(StepTracker::cgroup_of(base, k).c_str());
        }
    }
}

// A node daemon with a machine stanza (max_starters, class small) and the
// test's scheduling daemon.
class JobNode {
public:
    explicit JobNode(const std::string& machine = "\tmax_starters = 8\n\tprestarted_starters = 0\n",
                     const std::string& extra = std::string())
        : schedd(tree.key()) {
        tree.write("Qwrt_admin", this_host() + ": type = machine\n\tclass = small(8)\n" + machine);
        config_ = tree.write_config(collector.port(), "ADMIN_FILE = " + tree.path("Qwrt_admin") +
                                                   "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) +
                                                   "\nSTARTER = " QW_STARTER_PATH "\nJOB_LIMIT_POLICY = 1\n"
                                                   "STARTER_KILL_GRACE = 2\n" + extra,
                                    cm.port());
        start();
    }
    void start() {
        daemon.reset(new Daemon(tree, {"-C", config_}));
        ready = daemon->wait_listening(tree.startd_port()) && qwtest::socket_appears(tree.unix_path());
    }
    // What the test started ends with it: a starter whose last report the
    // stopped daemon never answered would go on trying for an hour, so the
    // starters left (their sockets name them) go with their programs and
    // the programs' cgroups.
    ~JobNode() {
        daemon.reset();
        end_starters_of(tree);
    }
    int start_step(const StepPlan& p) { return send_start(tree.startd_port(), tree.key(), p); }
    // The central manager's relay of wall-clock limits serves the node.
    void relay_limits() { cm.relay_to(tree.startd_port()); }
    StepPlan plan(const std::string& id, const std::string& program, const std::string& args = std::string()) {
        StepPlan p;
        p.id = id;
        p.program = program;
        p.args = args;
        p.initialDir = tree.dir();
        p.output = tree.path(id + ".out");
        return p;
    }
    std::string report() { return "---- log ----\n" + tree.log(); }

    Tree tree;
    Listener collector;
    LimitRelay cm{tree.key()};
    ScheddPeer schedd;
    std::unique_ptr<Daemon> daemon;
    bool ready = false;

private:
    std::string config_;
};

}  // namespace jobtest
