#include "replay/Replay.h"
#include "replay/JobReplay.h"
#include "replay/ReservationReplay.h"
#include "replay/TorusReplay.h"
#include "reservation/ReservationTimeline.h"
#include "reservation/ReservationTorus.h"

#include <cstdio>

#include "model/cmVxMachine.h"
#include "vx/VxRecords.h"
#include "reservation/StepBinding.h"

#include <sys/time.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <strings.h>
#include <fstream>
#include <istream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <tuple>
#include <vector>

#include "model/AffinityChecks.h"
#include "model/MachineReservations.h"
#include "model/ClassRec.h"
#include "model/Consumables.h"
#include "state/Intake.h"
#include "sched/JobStartPreempt.h"
#include "sched/TopDog.h"
#include "state/Outbound.h"
#include "state/PendingUpdates.h"
#include "sched/PreemptResourcesTracker.h"
#include "fairshare/cmFairShare.h"
#include "model/CmClock.h"
#include "model/FairShare.h"
#include "model/RecordEnv.h"
#include "model/RejectedStepMach.h"
#include "state/StepReports.h"
#include "machines/ServerPath.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmCpuManager.h"
#include "model/cmMachine.h"
#include "sched/Hard.h"
#include "sched/Scheduler.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "config/ConfigFile.h"
#include "config/Configuration.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "expr/Expr.h"
#include "log/LogCapture.h"
#include "model/CpuManager.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/RSet.h"
#include "model/AdapterUsage.h"
#include "model/Runpolicy.h"
#include "model/StepVars.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "thread/LockTrace.h"
#include "thread/Timer.h"
#include "index/BTree.h"
#include "util/VirtualSpaces.h"

namespace {

// A replay's time: seconds after the trace's start, moved only by the trace.
class ReplayTime {
public:
    void set(std::int64_t seconds) { offset_ = seconds; }
    std::int64_t offset() const { return offset_.load(); }

private:
    std::atomic<std::int64_t> offset_{0};
};

// A replay's clock: its time of day is the trace's start and the replay's
// time since (the trace's start alone for the process's clock, which has no
// replay's time).  Its monotonic reading never moves, so no timer ever runs
// out and no timed queue's own thread takes a record: the replay runs the
// timed queues itself, in the trace's order.
class ReplayClock : public TimerClock {
public:
    explicit ReplayClock(const ReplayTime* time) : time_(time) {}
    void time_of_day(timeval* tv) const override {
        tv->tv_sec = static_cast<time_t>(TraceReplay::kStart + (time_ ? time_->offset() : 0));
        tv->tv_usec = 0;
    }
    std::int64_t monotonic_us() const override { return 1000000; }
    bool manual() const override { return true; }

private:
    const ReplayTime* const time_;
};

// The process's clock while replays run: the timers' threads read it for as
// long as the process runs, so it is made once and never goes away.  Each
// replay's state has a clock of its own, over the replay's time, which the
// threads that run the replay bind.
ReplayClock& process_replay_clock() {
    static ReplayClock* const clock = new ReplayClock(nullptr);
    return *clock;
}

std::string text_of(const string& s) { return s.chars() ? std::string(s.chars()) : std::string(); }

std::string name_of(const Machine* m) { return m ? text_of(m->name()) : std::string("(none)"); }

// Everything the state sends, one line each.
class Recorder : public cmOutbound {
public:
    explicit Recorder(std::ostream& out) : out_(out) {}

    void start(cmStep* s) override {
        order("start", s) << " on";
        for (int i = 0; s->run_mach && i < s->run_mach_count; ++i)
            out_ << (i ? "," : " ") << name_of(s->run_mach[i]);
        if (s->mode == 4) {
            VxPartition* p = static_cast<VxPartition*>(s->schedView().torus_partition);
            if (!p) {
                out_ << " without a partition";
            } else {
                out_ << " partition " << enum_to_string(p->state) << " " << enum_to_string(p->connection) << " "
                     << p->shape.x << "x" << p->shape.y << "x" << p->shape.z << ":";
                for (int i = 0; i < p->bpIds.size(); ++i) out_ << " " << text_of(p->bpIds[i]);
                if (p->small) {
                    out_ << " node cards";
                    for (int i = 0; i < p->nodeCardIds.size(); ++i) out_ << " " << text_of(p->nodeCardIds[i]);
                }
            }
        }
        out_ << "\n";
        if (after_start) after_start();
    }
    // Called after each start order (a cycle that lets time pass).
    std::function<void()> after_start;
    int not_run(cmStep* s, Machine* schedd) override {
        out_ << "order not_run " << text_of(s->id()) << " to " << name_of(schedd ? schedd : s->schedd_machine)
             << "\n";
        return 1;
    }
    int priority(cmStep* s) override {
        order("priority", s) << "\n";
        return 1;
    }
    int flags(cmStep* s) override {
        order("flags", s) << "\n";
        return 1;
    }
    int machines_down(cmStep* s, const Vector<string>& machines) override {
        order("machines_down", s) << ":";
        for (int i = 0; i < machines.size(); ++i) out_ << " " << text_of(machines[i]);
        out_ << "\n";
        return 1;
    }
    int terminate(cmStep* s, const string& requester, int mode) override {
        order(mode ? "vacate" : "remove", s) << " for " << text_of(requester) << "\n";
        return 1;
    }
    int preempt(cmMachine* schedd, cmStep* s) override {
        out_ << "order preempt " << text_of(s->id()) << " to " << name_of(schedd) << "\n";
        return 1;
    }
    int resume(cmMachine* schedd, cmStep* s) override {
        out_ << "order resume " << text_of(s->id()) << " to " << name_of(schedd) << "\n";
        return 1;
    }
    int step_limit(cmStep* s, int32_t type) override {
        out_ << "order step_limit " << text_of(s->id()) << (type == 2 ? " hard" : " soft") << " to "
             << name_of(s->first_machine) << "\n";
        return 1;
    }
    void reservation_data(cmReservation* r) override {
        out_ << "order reservation_data " << text_of(r->reservation_id) << "\n";
    }
    void reservation_remove(Reservation* r) override {
        out_ << "order reservation_remove " << text_of(r->reservation_id) << "\n";
        if (removed) removed(r);
    }
    // The scheduling daemon's acknowledgement of a remove order.
    std::function<void(Reservation*)> removed;
    void job_bind(cmStep* s) override {
        order("job_bind", s) << " reservation "
                             << (s->extrasView().reservation_id.length() ? text_of(s->extrasView().reservation_id)
                                                                         : "(none)")
                             << "\n";
    }
    void resync(cmMachine* schedd, int version, bool active) override {
        out_ << "order resync " << name_of(schedd) << " version " << version << (active ? " resend active" : "")
             << "\n";
    }
    int verify_jobs(cmMachine* m) override {
        out_ << "order verify_jobs " << name_of(m) << "\n";
        return 1;
    }
    void mail_admin(const string& subject, const string&) override {
        out_ << "order mail \"" << text_of(subject) << "\"\n";
    }
    // A mail to named users: its recipients and subject, then its text,
    // each line behind "  | ".
    void mail(const string& recipients, const string& subject, const string& body) override {
        out_ << "order mail to \"" << text_of(recipients) << "\" \"" << text_of(subject) << "\"\n";
        std::string text = body.chars();
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            out_ << "  | " << text.substr(at, end - at) << "\n";
            at = end + 1;
        }
    }

private:
    std::ostream& order(const char* what, cmStep* s) {
        out_ << "order " << what << " " << text_of(s->id()) << " to " << name_of(s->schedd_machine);
        return out_;
    }
    std::ostream& out_;
};

// Prints the cycle's placements as they are made and keeps the last
// refusal of each step, printed for the steps still idle after the cycle.
class Decisions : public DispatchListener {
public:
    explicit Decisions(std::ostream& o) : out_(o) {}
    void assigned(cmStep* s, cmMachine* m, int pass) override {
        out_ << "  assign " << text_of(s->id()) << " to " << name_of(m) << " in pass " << pass << "\n";
        reasons_.erase(text_of(s->id()));
    }
    void refused(cmStep* s, cmMachine*, const char* why) override { reasons_[text_of(s->id())] = why; }
    // The reasons of the steps still idle, in step order; forgets them all.
    void idle_reasons(const std::function<bool(const std::string&)>& idle) {
        for (const auto& r : reasons_)
            if (idle(r.first)) out_ << "  idle " << r.first << ": " << r.second << "\n";
        reasons_.clear();
    }

private:
    std::ostream& out_;
    std::map<std::string, std::string> reasons_;
};

// The replay's state: the serverpath changes the updates ask for are
// applied once the update has let its locks go (the daemon runs each on a
// thread of its own).  After the replay no change is applied.
class ReplayState : public cmState {
public:
    ReplayState(RecordEnv& env, TimerClock& clock) : cmState(env, &clock) {
        install_fair_share(&fair_share_table);
    }
    ~ReplayState() override {
        stop_timers();
        install_fair_share(nullptr);
    }

    std::vector<cmMachine*> serverpath_pending;
    bool replaying = true;
    // The steps' used shares and the machines' processors, as the daemon
    // keeps them.
    cmFairShareHashtable fair_share_table{"globalCMFairShareHashtable", env()};

    int serverpath_thread_start(cmMachine* m) override {
        if (!replaying) return -99;
        serverpath_pending.push_back(m);
        return 0;
    }
};

// key=value words of a line.
struct Words {
    std::vector<std::string> plain;
    std::map<std::string, std::string> named;
};

Words split(const std::string& text) {
    Words w;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos || eq == 0)
            w.plain.push_back(word);
        else
            w.named[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return w;
}

bool to_long(const std::string& s, long long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtoll(s.c_str(), &end, 10);
    return end && *end == '\0';
}

EXPR* parse_assignment(const char* name, const std::string& text, const char* fallback) {
    std::string line = text.empty() ? std::string(fallback) : text;
    if (line.find('=') == std::string::npos) line = std::string(name) + " = " + line;
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    return scan(buffer.data());
}

const char* const kWho = "TraceReplay";

}  // namespace

struct TraceReplay::Impl {
    std::ostream& out;
    ReplayTime clock;
    // The clock of the replay's state, over the replay's time.
    ReplayClock state_clock{&clock};
    // The replay's configuration, read from the trace's cluster file apart
    // from the process's: another replay may run on another beside it.
    OwnConfiguration config;
    // The fair-share interval its tables decay under (0 with fair share off).
    std::atomic<int32_t> fair_share_interval{0};
    // The replay's records: its environment and machine index.
    RecordEnv env;
    MachineIndex machines{[this] { return static_cast<Machine*>(new cmMachine(env)); }};
    Recorder recorder;
    Decisions decisions;
    int cycles = 0;
    ReplayState* state = nullptr;
    EXPR* sysprio = nullptr;
    // The job being read (its step lines follow it).
    cmJob* open_job = nullptr;
    int open_steps = 0;
    std::string open_class;
    std::vector<cmStep*> steps;  // every step, with a reference
    std::string error;

    // The torus machine of the trace, once a torus line loads one.
    std::unique_ptr<TorusReplay> torus;
    std::string base_dir;
    // The job-control requests of the trace (replay/JobReplay.h).
    std::unique_ptr<JobReplay> jobs;
    // The users' reservation requests (replay/ReservationReplay.h).
    std::unique_ptr<ReservationReplay> reservations;

    explicit Impl(std::ostream& o) : out(o), recorder(o), decisions(o) {}
    // The replay is over: its torus and reservation drivers stop, its
    // scratch directory goes with whatever the replay and the torus control
    // system wrote into it.
    void finish() {
        torus.reset();
        reservations.reset();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        dir.clear();
    }

    // The cluster file holds the configuration's assignments and, from the
    // first stanza header on ("name: type = kind"), the stanzas; they are
    // written apart into a scratch directory and read as the daemon reads
    // its configuration.
    std::string dir;
    bool read_cluster(const std::string& path) {
        std::ifstream in(path);
        if (!in) return false;
        std::string config, admin, text;
        bool stanzas = false;
        while (std::getline(in, text)) {
            const auto colon = text.find(':');
            if (!stanzas && colon != std::string::npos && text.find("type", colon) != std::string::npos &&
                text.find_first_of(" \t") > colon && text[0] != '#')
                stanzas = true;
            (stanzas ? admin : config) += text + "\n";
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qwreplay.XXXXXX";
        if (!::mkdtemp(&pattern[0])) return false;
        dir = pattern;
        const std::string admin_file = dir + "/Qwrt_admin";
        const std::string config_file = dir + "/Qwrt_config";
        std::ofstream(admin_file) << admin;
        std::ofstream(config_file) << config << "ADMIN_FILE = " << admin_file << "\n";
        return this->config.read(config_file.c_str()) == 1;
    }

    cmMachine* machine(const std::string& name) {
        cmMachine* m = dynamic_cast<cmMachine*>(machines.get(name.c_str()));
        if (!m) return nullptr;
        m->rel_ref(kWho);  // the machine index keeps it
        // The machine's stanza values the daemon takes at configuration.
        QwConfig* stanza = config.stanza(m->name(), QW_MACHINE_STANZA);
        if (MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza)) m->max_jobs_scheduled = ms->max_jobs_scheduled;
        if (stanza) stanza->rel_ref(kWho);
        return m;
    }
    cmStep* step(const std::string& id) {
        string key(id.c_str());
        cmStep* s = state->global_steppath.find(&key);
        if (s) s->rel_ref(kWho);  // the replay holds its own reference
        return s;
    }

    void apply_serverpath() {
        std::vector<cmMachine*> todo;
        todo.swap(state->serverpath_pending);
        for (cmMachine* m : todo) cmMachine::start_update_serverpath(state, m);
    }

    // The timed queues, in one fixed order, process what fell due.
    void run_timed_queues() {
        TimeDelayQueue* queues[] = {&state->deferredqueue,       &state->assignedqueue,
                                    &state->rejectqueue,         &state->wallclockhardqueue,
                                    &state->wallclocksoftqueue,  &state->reservationsetupqueue,
                                    &state->reservationstartqueue, &state->reservationendqueue,
                                    &state->reservationremovequeue, &state->inactivequeue};
        for (TimeDelayQueue* q : queues) q->IntervalAction();
    }

    bool fail(const std::string& why) {
        error = why;
        return false;
    }

    bool machine_up(const Words& w) {
        if (w.plain.size() < 3) return fail("machine up needs a machine name");
        cmMachine* m = machine(w.plain[2]);
        if (!m) return fail("no machine " + w.plain[2]);
        QwMachine node;
        node.init(string(w.plain[2].c_str()));
        long long v = 0;
        node.cpus = w.named.count("cpus") && to_long(w.named.at("cpus"), v) ? static_cast<int32_t>(v) : 1;
        if (w.named.count("memory") && to_long(w.named.at("memory"), v)) {
            node.real_memory = v;
            node.total_real_memory = v;
        }
        if (w.named.count("load")) node.load_average = std::atof(w.named.at("load").c_str());
        // classes=C:N[,C:N...]: the classes the node runs, N initiators each.
        if (w.named.count("classes")) {
            QwRunpolicy* policy = new QwRunpolicy;
            long long n_starters = 0;
            std::stringstream list(w.named.at("classes"));
            std::string item;
            int total = 0;
            while (std::getline(list, item, ',')) {
                const auto colon = item.find(':');
                long long n = 1;
                if (colon != std::string::npos) to_long(item.substr(colon + 1), n);
                QwRunclass* rc = new QwRunclass(item.substr(0, colon).c_str(), static_cast<int32_t>(n));
                ContextList<QwRunclass>::cursor_t cur = nullptr;
                policy->runclass_list().insert_last(rc, cur);
                total += static_cast<int>(n);
            }
            policy->max_starters = total;
            // starters=N: at most N tasks at once over all its classes.
            if (w.named.count("starters") && to_long(w.named.at("starters"), n_starters))
                policy->max_starters = static_cast<int32_t>(n_starters);
            if (w.named.count("start")) policy->start_expr = string(w.named.at("start").c_str());
            // mode=batch|interactive|general: which jobs the machine runs.
            if (w.named.count("mode")) policy->machine_mode = string(w.named.at("mode").c_str());
            node.setCurrentRunpolicy(policy);
            node.startd_state = string("Idle");
            // A machine that runs classes has its node daemon running.
            node.startd_runs_here = 1;
        }
        node.startd_configtime =
            w.named.count("configtime") && to_long(w.named.at("configtime"), v) ? static_cast<int32_t>(v) : 1;
        if (!processor_topology(w, node)) return false;
        // adapters=NAME[:NETWORK_TYPE[:HOST[:WINDOWS]]][,...]: the machine's
        // network adapters; HOST is the host name of the adapter's address,
        // WINDOWS the number of windows steps may hold on it (no limit when
        // not given; the node's report does not carry it, so it is set on
        // the central manager's record after the update).
        std::vector<std::pair<std::string, long long>> windows;
        if (w.named.count("adapters")) {
            std::stringstream list(w.named.at("adapters"));
            std::string item;
            while (std::getline(list, item, ',')) {
                std::stringstream parts(item);
                std::string name, type, host, count;
                std::getline(parts, name, ':');
                std::getline(parts, type, ':');
                std::getline(parts, host, ':');
                std::getline(parts, count, ':');
                QwAdapter* a = new QwAdapter;
                a->init(string(name.c_str()));
                if (!type.empty()) a->network_type = string(type.c_str());
                if (!host.empty()) a->interface_name = string(host.c_str());
                ContextList<QwAdapter>::cursor_t cur = nullptr;
                node.adapter_list().insert_last(a, cur);
                if (!count.empty()) {
                    long long n = 0;
                    if (!to_long(count, n) || n < 0) return fail("adapters needs NAME[:NETWORK_TYPE[:HOST[:WINDOWS]]]");
                    windows.emplace_back(name, n);
                }
            }
        }
        // version=N: the protocol version the node daemon speaks.
        if (w.named.count("version") && to_long(w.named.at("version"), v))
            node.setLastKnownVersion(static_cast<int>(v));
        if (!feed(node, [this, m](QwStream& in) { return m->startdInfo(*state, in); })) return false;
        for (const auto& [name, n] : windows)
            if (QwAdapter* a = m->adapter_named(string(name.c_str()))) a->windowCount(static_cast<int32_t>(n));
        // Whether the machine counts its CPUs as consumable comes from the
        // configuration, not from the node's update.
        if (w.named.count("consumable_cpus") && to_long(w.named.at("consumable_cpus"), v))
            m->consumable_cpus_enabled = static_cast<int32_t>(v);
        // reservations=0: the machine permits no reservation at all (a flag
        // of the machine's record that no update carries); 1 again permits.
        if (w.named.count("reservations")) {
            if (!to_long(w.named.at("reservations"), v) || (v != 0 && v != 1)) return fail("reservations is 0 or 1");
            m->reservation_permitted = static_cast<int32_t>(v);
        }
        return true;
    }

    // The processor topology the node daemon advertises:
    //   rset=mcm|cpus|user|none  the kind of processor set the machine supports
    //   smt=N                    its SMT state (1 on)
    //   mcms=A-B/C-D...          one module per group, its CPUs
    //   threads=N                cores of N consecutive CPUs each
    // Every CPU of the machine (cpus=) is available.
    static bool cpu_range(const std::string& text, int ncpus, BitArray& out) {
        out = BitArray(ncpus, 0);
        std::stringstream list(text);
        std::string part;
        while (std::getline(list, part, ',')) {
            const auto dash = part.find('-');
            long long a = 0, b = 0;
            if (!to_long(part.substr(0, dash), a)) return false;
            b = a;
            if (dash != std::string::npos && !to_long(part.substr(dash + 1), b)) return false;
            if (a < 0 || b < a || b >= ncpus) return false;
            for (long long i = a; i <= b; ++i) out.set(static_cast<int>(i));
        }
        return true;
    }
    bool processor_topology(const Words& w, QwMachine& node) {
        static const std::map<std::string, int> kinds = {
            {"mcm", RSET_MCM_AFFINITY}, {"cpus", RSET_CONSUMABLE_CPUS}, {"user", RSET_USER_DEFINED}, {"none", RSET_NONE}};
        if (!w.named.count("rset") && !w.named.count("mcms") && !w.named.count("threads")) return true;
        const int ncpus = node.cpus;
        long long v = 0;
        if (w.named.count("rset")) {
            auto k = kinds.find(w.named.at("rset"));
            if (k == kinds.end()) return fail("rset must be mcm, cpus, user or none");
            node.rset_support = k->second;
        }
        if (w.named.count("smt") && to_long(w.named.at("smt"), v)) node.smt_state = static_cast<int32_t>(v);
        node.getCpuManager()->setAvailCpusBArray(BitArray(ncpus, 1));
        if (w.named.count("mcms")) {
            std::stringstream groups(w.named.at("mcms"));
            std::string group;
            int id = 0;
            while (std::getline(groups, group, '/')) {
                QwMcm* mcm = QwMcm::allocate();
                mcm->mcm_id = id;
                mcm->physical_id = id++;
                if (!cpu_range(group, ncpus, mcm->cpus)) {
                    mcm->rel_ref(kWho);
                    return fail("mcms needs CPU ranges within the machine, groups parted by /");
                }
                ContextList<QwMcm>::cursor_t cur = nullptr;
                node.getMcmManager()->mcm_list().insert_last(mcm, cur);
            }
        }
        if (w.named.count("threads")) {
            if (!to_long(w.named.at("threads"), v) || v < 1 || ncpus % v != 0)
                return fail("threads must divide the machine's CPUs");
            for (int c = 0; c < ncpus / v; ++c) {
                QwPCore* core = QwPCore::allocate();
                core->core_id = c;
                core->cpus = BitArray(ncpus, 0);
                for (int i = 0; i < v; ++i) core->cpus.set(c * static_cast<int>(v) + i);
                ContextList<QwPCore>::cursor_t cur = nullptr;
                node.getPCoreManager()->pcore_list().insert_last(core, cur);
            }
        }
        return true;
    }

    // The daemon's own record of the machine, as its update carries it:
    // state code 0 is a daemon that is up.
    bool machine_shutdown(const Words& w) {
        if (w.plain.size() < 3) return fail("machine shutdown needs a machine name");
        cmMachine* m = machine(w.plain[2]);
        if (!m) return fail("no machine " + w.plain[2]);
        {
            MachineLockGuard locked(m, "TraceReplay::machine_shutdown");
            m->startd_shutdown(*state);
        }
        apply_serverpath();
        return true;
    }

    bool schedd_update(const Words& w, bool up) {
        if (w.plain.size() < 3) return fail("schedd up|down needs a machine name");
        cmMachine* m = machine(w.plain[2]);
        if (!m) return fail("no machine " + w.plain[2]);
        QwMachine record;
        record.init(string(w.plain[2].c_str()));
        record.schedd_state_code = up ? 0 : cmMachine::SCHEDD_STATE_DOWN;
        long long version = 0;
        if (w.named.count("version") && to_long(w.named.at("version"), version))
            record.setLastKnownVersion(static_cast<int>(version));
        return feed(record, [this, m](QwStream& in) { return m->scheddInfo(*state, in); });
    }

    // Sends the record as its daemon would and hands the bytes to take.
    template <class Take>
    bool feed(QwMachine& record, Take take) {
        XdrMemory memory;
        QwStream out;
        out.xdrs()->x_io = &memory;
        out.encode();
        if (!record.route(out)) return fail("the machine record does not encode");
        XdrMemory bytes(memory.bytes().data(), memory.bytes().size());
        QwStream in;
        in.xdrs()->x_io = &bytes;
        in.decode();
        const int rc = take(in);
        apply_serverpath();
        if (!rc) return fail("the machine record does not decode");
        return true;
    }

    bool job(const Words& w) {
        if (w.plain.size() < 2) return fail("job needs a name");
        close_job();
        auto get = [&](const char* key, const char* fallback) {
            auto it = w.named.find(key);
            return it == w.named.end() ? std::string(fallback) : it->second;
        };
        cmJob* j = new cmJob(&env);
        j->name(string(w.plain[1].c_str()));
        j->owner = string(get("owner", "user").c_str());
        j->scheddHost = string(get("schedd", "schedd").c_str());
        long long queued = 0;
        to_long(get("queued", "0"), queued);
        j->queueDate = static_cast<int32_t>(kStart + queued);
        if (get("type", "batch") == "interactive") j->jobType = 1;
        j->get_ref(kWho);
        j->new_job = 1;
        open_job = j;
        open_during = w.named.count("during") > 0;
        open_steps = 0;
        open_class = get("class", "default");
        open_group = get("group", "default");
        return true;
    }
    std::string open_group;

    bool job_step(const std::string& text) {
        if (!open_job) return fail("step without a job");
        const std::string::size_type dep = text.find("dependency=");
        const Words w = split(dep == std::string::npos ? text : text.substr(0, dep));
        if (w.plain.size() < 2) return fail("step needs a name");
        cmStep* s = new cmStep;
        const std::string id = text_of(open_job->name()) + "." + std::to_string(open_steps++);
        s->setId(string(id.c_str()));
        s->name = string(w.plain[1].c_str());
        auto cls = w.named.find("class");
        s->stepVars()->jobClass = string((cls == w.named.end() ? open_class : cls->second).c_str());
        s->stepVars()->group = string(open_group.c_str());
        // A job command file's default: the step may run again when vacated.
        s->stepVars()->flags |= StepVars::restart;
        long long instances = 1;
        if (w.named.count("instances") && !to_long(w.named.at("instances"), instances)) instances = 1;
        Node* n = new Node;
        long long machines_min = 1, machines_max = 1;
        if (w.named.count("machines")) {
            const std::string& v = w.named.at("machines");  // N or MIN-MAX
            const auto dash = v.find('-');
            to_long(v.substr(0, dash), machines_min);
            machines_max = machines_min;
            if (dash != std::string::npos) to_long(v.substr(dash + 1), machines_max);
        }
        n->max_instances = static_cast<int32_t>(machines_max);
        n->min_instances = static_cast<int32_t>(machines_min);
        if (w.named.count("prefer")) n->preferences = string(("MachineName == \"" + w.named.at("prefer") + "\"").c_str());
        if (w.named.count("require")) n->requirements = string(("MachineName == \"" + w.named.at("require") + "\"").c_str());
        long long image = 0;
        if (w.named.count("image") && to_long(w.named.at("image"), image)) s->stepVars()->imageSize = image;
        long long wall = 0;
        if (w.named.count("wall") && to_long(w.named.at("wall"), wall)) s->stepVars()->wallClockLimit.hard = wall;
        if (w.named.count("reservation"))
            s->extras().requested_reservation_id = string(w.named.at("reservation").c_str());
        if (w.named.count("preemptable")) s->preemptable = w.named.at("preemptable") != "0";
        Task* t = new Task;
        t->instances = static_cast<int32_t>(instances);
        // resources=NAME:AMOUNT[,NAME:AMOUNT...]: what each instance needs.
        if (w.named.count("resources")) {
            std::stringstream list(w.named.at("resources"));
            std::string item;
            while (std::getline(list, item, ',')) {
                const auto colon = item.find(':');
                long long amount = 0;
                if (colon == std::string::npos || !to_long(item.substr(colon + 1), amount))
                    return fail("resources needs NAME:AMOUNT");
                // Memory is written in megabytes, as the machines have it; a
                // step asks for it in bytes.
                const std::string name = item.substr(0, colon);
                if (strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
                    strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0) {
                    if (amount < 0 || amount > (INT64_MAX >> 20)) return fail("resources: a memory amount is too large");
                    amount <<= 20;
                }
                t->addResourceReq(string(name.c_str()), amount);
            }
        }
        if (!processor_request(w, s)) {
            delete t;
            delete n;
            delete s;
            return false;
        }
        ContextList<Task>::cursor_t tc = nullptr;
        n->tasks.insert_last(t, tc);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes.insert_last(n, nc);
        if (!placement_shape(w, s, n, t)) {
            delete s;
            return false;
        }
        // An interactive step waits for no later cycle.
        if (w.named.count("interactive")) s->_flags |= 0x10000;
        // parallel: the step is of a parallel job.
        if (std::find(w.plain.begin(), w.plain.end(), "parallel") != w.plain.end()) s->mode = 1;
        if (std::find(w.plain.begin(), w.plain.end(), "coschedule") != w.plain.end())
            s->stepVars()->flags |= StepVars::coschedule;
        if (!torus_request(w, s)) {
            delete s;
            return false;
        }
        auto hold = w.named.find("hold");
        if (hold != w.named.end()) s->_flags |= hold->second == "system" ? cmStep::HOLD_SYSTEM : cmStep::HOLD_USER;
        long long defer = 0;
        if (w.named.count("defer") && to_long(w.named.at("defer"), defer))
            s->stepVars()->startdate = static_cast<int32_t>(kStart + clock.offset() + defer);
        if (dep != std::string::npos) s->dependency = string(text.substr(dep + 11).c_str());
        if (!network_request(w, s)) {
            delete s;
            return false;
        }
        open_job->addStep(s);
        s->get_ref(kWho);
        steps.push_back(s);
        return true;
    }

    // A torus step (mode 4):
    //   vx_size=N                the c-nodes it asks for
    //   vx_shape=XxYxZ           the shape in BPs it asks for
    //   vx_norotate              the shape may not be turned (it may by
    //                            default)
    //   vx_partition=NAME        the partition it names
    //   vx_conn=mesh|torus|prefer_torus
    bool torus_request(const Words& w, cmStep* s) {
        StepVars* v = s->stepVars();
        bool torus = false;
        long long n = 0;
        if (w.named.count("vx_size")) {
            if (!to_long(w.named.at("vx_size"), n)) return fail("vx_size needs a number");
            v->vxSize = static_cast<int32_t>(n);
            torus = true;
        }
        if (w.named.count("vx_shape")) {
            int x = 0, y = 0, z = 0;
            if (std::sscanf(w.named.at("vx_shape").c_str(), "%dx%dx%d", &x, &y, &z) != 3)
                return fail("vx_shape needs XxYxZ");
            v->vxShape.x = x;
            v->vxShape.y = y;
            v->vxShape.z = z;
            torus = true;
        }
        if (w.named.count("vx_partition")) {
            v->vxPartition = string(w.named.at("vx_partition").c_str());
            torus = true;
        }
        if (std::find(w.plain.begin(), w.plain.end(), "vx_norotate") != w.plain.end()) {
            v->flags &= ~StepVars::vx_rotate;
            torus = true;
        }
        if (w.named.count("vx_conn")) {
            const std::string& c = w.named.at("vx_conn");
            if (c == "mesh") v->vxConnection = StepVars::MESH;
            else if (c == "torus") v->vxConnection = StepVars::TORUS;
            else if (c == "prefer_torus") v->vxConnection = StepVars::PREFER_TORUS;
            else return fail("vx_conn is mesh, torus or prefer_torus");
            torus = true;
        }
        if (torus) s->mode = 4;
        return true;
    }

    // The step's adapter requests:
    //   network=NAME[:us|ip][:PROTOCOL][,...]  one adapter requirement each
    bool network_request(const Words& w, cmStep* s) {
        if (w.named.count("network")) {
            std::stringstream list(w.named.at("network"));
            std::string item;
            while (std::getline(list, item, ',')) {
                std::stringstream parts(item);
                std::string part;
                AdapterReq r;
                r.comm = string("MPI");
                for (int k = 0; std::getline(parts, part, ':'); ++k) {
                    if (k == 0) r.name = string(part.c_str());
                    else if (part == "us") r.subsystem = AdapterReq::US;
                    else if (part == "ip") r.subsystem = AdapterReq::IP;
                    else r.comm = string(part.c_str());
                }
                if (r.name.empty()) return fail("network needs NAME[:us|ip][:PROTOCOL]");
                s->extras().adapter_reqs.push_back(r);
            }
        }
        return true;
    }

    // How the step's tasks are laid out over machines, beside machines= and
    // instances= (its one node):
    //   geometry=A,B,...   a node per group of A, B ... tasks, each on a
    //                      machine of its own (task geometry)
    //   hosts=H1,H2,...    a node per host named, with instances= tasks each
    //   tasks=N blocking=F N tasks handed out in blocks of F
    //   tasks=N packing    N tasks packed onto the machines with the most
    //                      free slots first
    bool placement_shape(const Words& w, cmStep* s, Node* first, Task* first_task) {
        std::vector<long long> sizes;
        std::vector<std::string> hosts;
        auto list = [](const std::string& text) {
            std::vector<std::string> items;
            std::stringstream in(text);
            std::string item;
            while (std::getline(in, item, ',')) items.push_back(item);
            return items;
        };
        if (w.named.count("geometry")) {
            std::string text = "{";
            int task = 0;
            for (const std::string& item : list(w.named.at("geometry"))) {
                long long size = 0;
                if (!to_long(item, size) || size < 1) return fail("geometry needs task counts");
                sizes.push_back(size);
                text += "(";
                for (long long k = 0; k < size; ++k) text += (k ? "," : "") + std::to_string(task++);
                text += ")";
            }
            s->extras().taskGeometry = string((text + "}").c_str());
        } else if (w.named.count("hosts")) {
            hosts = list(w.named.at("hosts"));
            for (size_t i = 0; i < hosts.size(); ++i) sizes.push_back(first_task->instances);
            for (const std::string& h : hosts) s->sched().host_list.insert(string(h.c_str()));
            s->hostListCount = static_cast<int32_t>(hosts.size());
        }
        if (!sizes.empty()) {
            first->min_instances = first->max_instances = 1;
            first_task->instances = static_cast<int32_t>(sizes[0]);
            for (size_t i = 1; i < sizes.size(); ++i) {
                Node* n = new Node;
                n->min_instances = n->max_instances = 1;
                n->requirements = first->requirements;
                Task* t = new Task;
                t->instances = static_cast<int32_t>(sizes[i]);
                // Every node's tasks ask for what the first node's do.
                ContextList<QwResourceReq>::cursor_t rc = nullptr;
                while (QwResourceReq* r = first_task->resourceReqs.list().next(rc)) t->addResourceReq(r->name, r->value);
                ContextList<Task>::cursor_t tc = nullptr;
                n->tasks.insert_last(t, tc);
                ContextList<Node>::cursor_t nc = nullptr;
                s->nodes.insert_last(n, nc);
            }
        }
        if (w.named.count("tasks")) {
            long long tasks = 0;
            if (!to_long(w.named.at("tasks"), tasks) || tasks < 1) return fail("tasks needs a number");
            long long factor = 0;
            if (w.named.count("blocking") && (!to_long(w.named.at("blocking"), factor) || factor < 1))
                return fail("blocking needs a number");
            const bool packing = std::find(w.plain.begin(), w.plain.end(), "packing") != w.plain.end();
            if (!factor && !packing) return fail("tasks needs blocking=F or packing");
            first->min_instances = first->max_instances = static_cast<int32_t>(tasks);
            first_task->instances = 1;
            s->stepVars()->taskCount = static_cast<int32_t>(tasks);
            s->stepVars()->blocking = static_cast<int32_t>(factor);
            s->stepVars()->blockingKind = factor ? 2 : 1;
        }
        return true;
    }

    // The step's processor-set request:
    //   rset=mcm|cpus|none     the kind of set asked for
    //   cpus_per_task=N        CPUs of each task
    //   cores=N | packed=N     whole cores per task | CPUs per task packed onto cores
    //   cpus_per_core=N        CPUs of each core a task may use
    //   memory=req|pref|none   memory affinity; placement=distribute|accumulate
    bool processor_request(const Words& w, cmStep* s) {
        RSetReq& r = s->sched().rset_req;
        r.owner = s;
        long long v = 0;
        auto number = [&](const char* key, int32_t& field) {
            if (!w.named.count(key)) return true;
            if (!to_long(w.named.at(key), v) || v < 0) return fail(std::string(key) + " needs a number");
            field = static_cast<int32_t>(v);
            return true;
        };
        if (w.named.count("rset")) {
            const std::string& k = w.named.at("rset");
            r.rset_type = k == "mcm" ? RSET_MCM_AFFINITY : k == "cpus" ? RSET_CONSUMABLE_CPUS : RSET_NONE;
        }
        if (!number("cpus_per_task", r.cpu_req) || !number("cpus_per_core", r.pcore_req.cpus_per_core)) return false;
        if (w.named.count("cores")) {
            r.pcore_req.affinity_kind = 1;
            if (!number("cores", r.pcore_req.core_count)) return false;
        }
        if (w.named.count("packed")) {
            r.pcore_req.affinity_kind = 2;
            if (!number("packed", r.pcore_req.core_count)) return false;
        }
        if (w.named.count("memory")) {
            const std::string& k = w.named.at("memory");
            r.mcm_req.mem_affinity = k == "req" ? McmReq::MCM_MEM_REQ : k == "pref" ? McmReq::MCM_MEM_PREF
                                                                                    : McmReq::MCM_MEM_NONE;
            r.mcm_req.adapter_affinity = McmReq::MCM_SNI_NONE;
        }
        if (w.named.count("placement"))
            r.mcm_req.task_placement =
                w.named.at("placement") == "distribute" ? McmReq::MCM_DISTRIBUTE : McmReq::MCM_ACCUMULATE;
        return true;
    }

    void close_job() {
        if (!open_job) return;
        // The intake's list of new jobs holds the job's reference; a job
        // that arrives during the next cycle waits for its first start.
        // Fast-path steps are marked as the job is received.
        if (open_during) {
            during_jobs.push_back(open_job);
        } else {
            if (state->scheduler_type() == Scheduler::BACKFILL) mark_fast_path(*state, open_job);
            state->new_jobs_list.insert(open_job);
        }
        open_job = nullptr;
    }
    bool open_during = false;
    std::vector<cmJob*> during_jobs;
    // The jobs held for the cycle arrive (as a connection thread files
    // them while the cycle runs).
    void deliver_during_jobs() {
        if (during_jobs.empty()) return;
        write_lock(state->new_jobs_list_lock, kWho, "new_jobs_list");
        for (cmJob* j : during_jobs) {
            if (state->scheduler_type() == Scheduler::BACKFILL) mark_fast_path(*state, j);
            state->new_jobs_list.insert(j);
        }
        release_lock(state->new_jobs_list_lock, kWho, "new_jobs_list");
        during_jobs.clear();
    }

    bool start(const Words& w) {
        if (w.plain.size() < 4 || w.plain[2] != "on") return fail("start STEP on MACHINE[,MACHINE]");
        cmStep* s = step(w.plain[1]);
        if (!s) return fail("no step " + w.plain[1]);
        std::vector<cmMachine*> on;
        std::stringstream list(w.plain[3]);
        std::string name;
        while (std::getline(list, name, ',')) {
            cmMachine* m = machine(name);
            if (!m) return fail("no machine " + name);
            on.push_back(m);
        }
        lock_queues(*state, kWho);
        s->contextLock();
        if (s->run_mach_slots < static_cast<int32_t>(on.size())) {
            s->replace_run_mach(new cmMachine*[on.size()], static_cast<int32_t>(on.size()));
        }
        for (size_t i = 0; i < on.size(); ++i) s->run_mach[i] = on[i];
        s->run_mach_count = static_cast<int32_t>(on.size());
        // Under the backfill scheduler a start is charged to the machines
        // as the scheduler's own dispatch charges it.
        JobStartPreemptCollection* graph = state->scheduler && state->scheduler->type() == Scheduler::BACKFILL
                                               ? JobStartPreemptCollection::of(*state)
                                               : nullptr;
        if (graph)
            graph->dispatchStartSingleCMStepTransaction(s);
        else
            state->start_step(s);
        s->contextUnLock();
        unlock_queues(*state, kWho);
        return true;
    }

    bool report(const Words& w) {
        static const std::map<std::string, AllCommands> codes = {
            {"removed", 8},  {"started", 9},   {"completed", 10}, {"rejected", 11},
            {"vacated", 12}, {"preempted", 98}, {"resumed", 99},   {"starting", 114}};
        if (w.plain.size() < 3) return fail("report STEP WHAT");
        cmStep* s = step(w.plain[1]);
        if (!s) return fail("no step " + w.plain[1]);
        auto code = codes.find(w.plain[2]);
        if (code == codes.end()) return fail("no report " + w.plain[2]);
        int completion = 0;
        long long c = 0;
        if (code->second == 10 && w.plain.size() > 3 && to_long(w.plain[3], c)) completion = static_cast<int>(c);
        const string rejecting(code->second == 11 && w.plain.size() > 3 ? w.plain[3].c_str() : "");
        // As the daemon's connection half files it: the report carries the
        // dispatch time the step was started with.
        file_step_report(*state, *step_report(code->second), s->id(), true, s->dispatch_time, rejecting, completion,
                         kWho);
        return true;
    }

    // The step's node daemon reports that the step reached its wall-clock
    // limit: the state decides as it does for the daemon's handler.
    bool limit(const Words& w) {
        if (w.plain.size() < 3 || (w.plain[2] != "hard" && w.plain[2] != "soft")) return fail("limit STEP hard|soft");
        cmStep* s = step(w.plain[1]);
        if (!s) return fail("no step " + w.plain[1]);
        state->step_limit_reached(s, w.plain[2] == "hard" ? cmState::HARD_WALL_CLOCK : cmState::SOFT_WALL_CLOCK,
                                  "StepLimit");
        return true;
    }

    // The cluster-wide limits of each idle step, in step order, as the
    // active scheduler checks them before it searches machines: the
    // running-step limits, then the task limits.
    void quotas() {
        out << "quotas at " << clock.offset() << "\n";
        if (!state->scheduler) return;
        std::vector<cmStep*> idle;
        for (cmStep* s : steps)
            if (s->state == Step::IDLE) idle.push_back(s);
        std::sort(idle.begin(), idle.end(), [](cmStep* a, cmStep* b) { return text_of(a->id()) < text_of(b->id()); });
        for (cmStep* s : idle) {
            SchedulingReasons::reasons.clear();
            s->contextLock();
            Scheduler* sched = static_cast<Scheduler*>(state->scheduler);
            int rc = sched->check_global_quotas(s);
            if (rc == 0) rc = sched->check_max_limit(s);
            s->contextUnLock();
            out << "  " << text_of(s->id()) << ": ";
            if (rc == 0) out << "ok";
            for (const string& r : SchedulingReasons::reasons) {
                std::string t = r.chars();
                while (!t.empty() && t.back() == '\n') t.pop_back();
                out << t;
            }
            out << "\n";
        }
        SchedulingReasons::reasons.clear();
    }

    // usage SCHEDD user|group NAME cpu=S [vxu=S]: the scheduling daemon's
    // fair-share table of one record, stamped now, arrives (code 153).
    bool usage(const Words& w) {
        if (w.plain.size() < 4 || (w.plain[2] != "user" && w.plain[2] != "group") || !w.named.count("cpu"))
            return fail("usage needs SCHEDD user|group NAME cpu=SECONDS");
        char* end = nullptr;
        const double cpu = std::strtod(w.named.at("cpu").c_str(), &end);
        double vxu = 0.0;
        if (w.named.count("vxu")) vxu = std::strtod(w.named.at("vxu").c_str(), nullptr);
        if (!(cpu >= 0.0) || !(vxu >= 0.0)) return fail("usage needs figures of 0 or more");
        FairShareHashtable sent((string("CM::") + string(w.plain[1].c_str())).chars());
        FairShareData* r = new FairShareData(string(w.plain[3].c_str()), cpu, cmclock::now(),
                                             w.plain[2] == "user" ? FairShare::USER : FairShare::GROUP, -1, vxu);
        sent.insert(r->key, r, kWho);
        state->fair_share_table.receiveNewData(string(w.plain[1].c_str()), &sent,
                                               "SendFairShareDataInboundTransaction");
        return true;
    }
    // The fair-share table as the query shows it, by type and name.
    void show_fairshare() {
        Vector<string> names(0, 8);
        Vector<int> types(0, 8), total(0, 8), used(0, 8), used_vx(0, 8);
        const int n = state->fair_share_table.getQueryData(names, types, total, used, used_vx);
        std::vector<std::tuple<int, std::string, int, int, int>> rows;
        for (int i = 0; i < n; ++i) rows.emplace_back(types[i], text_of(names[i]), total[i], used[i], used_vx[i]);
        std::sort(rows.begin(), rows.end());
        out << "show fairshare at " << clock.offset() << "\n";
        for (const auto& r : rows) {
            FairShareData* d = state->fair_share_table.do_find(
                FairShare::formKey(string(std::get<1>(r).c_str()), std::get<0>(r)));
            char cpu[64];
            std::snprintf(cpu, sizeof cpu, "%.1f", d ? d->cpu : 0.0);
            out << "  " << (std::get<0>(r) == 0 ? "user " : "group ") << std::get<1>(r) << " allocated "
                << std::get<2>(r) << " used " << std::get<3>(r) << " vx " << std::get<4>(r) << " cpu " << cpu
                << "\n";
        }
    }
    void show_steps() {
        out << "show steps at " << clock.offset() << "\n";
        std::vector<cmStep*> all;
        state->global_steppath.scan(
            [](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); }, &all, nullptr);
        std::sort(all.begin(), all.end(), [](cmStep* a, cmStep* b) { return text_of(a->id()) < text_of(b->id()); });
        std::vector<Context*> deferred;
        state->deferredqueue.scan(
            [](Context* r, void* v, void*) { static_cast<std::vector<Context*>*>(v)->push_back(r); }, &deferred,
            nullptr);
        for (cmStep* s : all) {
            out << "  " << text_of(s->id()) << " " << Step::stateName(s->state) << " sysprio " << s->sysprio;
            if (s->uclass_rec && s->uclass_rec->queue.contains(s)) out << " queued";
            if (s->uclass_rec && s->uclass_rec->notqueued.contains(s)) out << " notqueued";
            if (state->holdpath.contains(s)) out << " hold";
            if (std::find(deferred.begin(), deferred.end(), static_cast<Context*>(s)) != deferred.end())
                out << " deferred";
            if (s->jobKey > 0) out << " key";
            UiList<RejectedStepMach>::cursor_t cur = nullptr;
            UiList<RejectedStepMach>& rejected = s->sched().rejected_step_machs;
            while (RejectedStepMach* r = rejected.next(cur)) out << " rejected-by " << name_of(r->machine());
            if (s->run_mach_count > 0 && s->run_mach) {
                out << " on";
                for (int i = 0; i < s->run_mach_count; ++i) out << (i ? "," : " ") << name_of(s->run_mach[i]);
            }
            show_cpu_usages(s);
            out << "\n";
        }
        // The class queues in their order (the order the scheduler takes).
        std::vector<ClassRec*> classes;
        env.classpath.scan(
            [](ClassRec* c, void* v, void*) { static_cast<std::vector<ClassRec*>*>(v)->push_back(c); }, &classes,
            nullptr);
        for (ClassRec* c : classes) {
            if (c->class_queue.count() == 0) continue;
            out << "  class " << (c->name ? c->name : "") << ":";
            c->class_queue.for_each([&](cmStep* s) { out << " " << text_of(s->id()); });
            out << "\n";
        }
    }

    // The CPU sets the step's tasks were given, per machine.
    void show_cpu_usages(cmStep* s) {
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* node = s->nodes.list().next(nc)) {
            for (auto* link = node->machines.list().get_head(); link; link = link->next) {
                NodeMachineUsage* usage = link->elem ? link->elem->attribute : nullptr;
                if (!usage || usage->cpu_usages.empty()) continue;
                out << " cpus";
                for (CpuUsage* u : usage->cpu_usages) out << " " << text_of(string(u->cpuBArray()));
            }
        }
    }

    // The step's message text, one line each, as the job query shows it.
    bool query(const Words& w) {
        if (w.plain.size() < 2) return fail("query needs a step");
        cmStep* s = step(w.plain[1]);
        if (!s) return fail("no step " + w.plain[1]);
        out << "query " << w.plain[1] << " " << Step::stateName(s->state) << "\n";
        std::istringstream lines(text_of(s->getMessages()));
        std::string line;
        while (std::getline(lines, line)) out << "    " << line << "\n";
        return true;
    }

    // The start each top dog is held to (by step); a top dog still idle in
    // a cycle at or after it is a fault unless a machine went down
    // meanwhile (then the promises go).
    //
    // Within a cycle every top dog keeps what it set aside against every
    // step placed after it in the walk, now or as a later top dog, for as
    // long as that step's wall clock runs; the cycle's end gives it all
    // back and the next cycle plans its top dogs afresh, in priority order,
    // from the real state.  So a top dog may be given a later start than
    // before only when something ranked ahead of it changed its plan: a top
    // dog ahead of it started (its machines, taken now, need not be the
    // ones it was planned on) or was given an earlier start, or a step that
    // was not ahead of it is now (it arrived, or overtook it).  Then it is
    // held to its new start; otherwise to the earliest it was given, so a
    // step backfilled behind it that delays it is a fault.
    struct Planned {
        std::string step;
        std::int64_t at = 0;
    };
    std::vector<Planned> planned;               // the last cycle's top dogs, in rank order
    std::map<std::string, std::int64_t> promised;
    void check_top_dogs(std::vector<std::string>& faults) {
        bool down = false;
        machines.for_each_by_name(kWho, [&](Machine* e) {
            cmMachine* m = dynamic_cast<cmMachine*>(e);
            if (m && m->machine_flags & cmMachine::HEARD_FROM && !m->flag(cmMachine::STARTD_AVAIL) &&
                m->max_starters > 0)
                down = true;
        });
        if (down) promised.clear();
        std::map<std::string, std::size_t> before;  // rank in the last cycle
        for (std::size_t i = 0; i < planned.size(); ++i) before[planned[i].step] = i;
        // The first rank of the last cycle whose step has left the idle
        // queue (it started): every top dog behind it may move.
        std::size_t started_ahead = planned.size();
        for (std::size_t i = 0; i < planned.size() && started_ahead == planned.size(); ++i) {
            cmStep* s = step(planned[i].step);
            if (s && s->state != Step::IDLE) started_ahead = i;
        }
        std::vector<Planned> now_planned;
        for (int i = 0; i < state->query_top_dogs.size(); ++i) {
            TopDog* td = state->query_top_dogs[i];
            if (td && td->step) now_planned.push_back({text_of(td->step->id()), td->startTime});
        }
        for (std::size_t r = 0; r < now_planned.size(); ++r) {
            const Planned& x = now_planned[r];
            auto was = before.find(x.step);
            auto held = promised.find(x.step);
            bool moved = was == before.end() || held == promised.end() || was->second > started_ahead;
            for (std::size_t a = 0; a < r && !moved; ++a) {
                auto y = before.find(now_planned[a].step);
                moved = y == before.end() || y->second > was->second || now_planned[a].at < planned[y->second].at;
            }
            if (moved)
                promised[x.step] = x.at;
            else
                held->second = std::min(held->second, x.at);
        }
        // A top dog that this cycle did not make one again is promised
        // nothing when steps ranked ahead of it changed their plans (they
        // filled the list); otherwise it keeps its promise.
        std::map<std::string, bool> listed;
        for (const Planned& x : now_planned) listed[x.step] = true;
        auto dropped = [&](const std::string& id) {
            auto was = before.find(id);
            if (listed.count(id) || was == before.end()) return false;
            bool moved = was->second > started_ahead;
            for (std::size_t a = 0; a < now_planned.size() && !moved; ++a) {
                auto y = before.find(now_planned[a].step);
                moved = y == before.end() || y->second > was->second;
            }
            return moved;
        };
        const std::int64_t now = TraceReplay::kStart + clock.offset();
        for (auto it = promised.begin(); it != promised.end();) {
            cmStep* s = step(it->first);
            if (!s || s->state != Step::IDLE || dropped(it->first)) {
                it = promised.erase(it);
                continue;
            }
            // A start under way (a torus step waiting for the kept
            // partitions it breaks up to be freed) is on time.
            if (now >= it->second && !s->starting)
                faults.push_back("top dog " + it->first + " was to start at " +
                                 std::to_string(it->second - TraceReplay::kStart) + ", idle at " +
                                 std::to_string(clock.offset()));
            ++it;
        }
        planned = std::move(now_planned);
    }

    // placement STEP: the machines the step was given, each with its tasks.
    bool placement(const Words& w) {
        if (w.plain.size() < 2) return fail("placement STEP");
        cmStep* s = step(w.plain[1]);
        if (!s) return fail("no step " + w.plain[1]);
        out << "placement " << text_of(s->id());
        if (s->run_mach_count == 0) out << " none";
        const std::vector<int32_t> per = s->placed_tasks();
        for (int i = 0; s->run_mach && i < s->run_mach_count; ++i) {
            cmMachine* m = s->run_mach[i];
            if (!m) continue;
            out << " " << name_of(m) << ":" << per[i];
            // The adapter usages its tasks were given on the machine.
            std::string adapters;
            ContextList<Node>::cursor_t nc = nullptr;
            while (Node* node = s->nodes.list().next(nc))
                for (auto* link = node->machines.list().get_head(); link; link = link->next)
                    if (link->elem && link->elem->object == m && link->elem->attribute)
                        for (QwAdapterUsage* u : link->elem->attribute->adapters)
                            adapters += (adapters.empty() ? "" : ",") + text_of(u->adapter_name);
            if (!adapters.empty()) out << " adapters " << adapters;
        }
        out << "\n";
        return true;
    }

    // Counted from the steps themselves, not from the machines' counters:
    // every step that holds its machines (a victim until it reports that it
    // let go, a step being started once its order went out) holds its tasks
    // on each of them, and no machine may hold more tasks than initiators at
    // any moment.  A step waiting for its victims holds nothing yet.  (The
    // backfill scheduler's rule: the others place by their own counts.)
    void check_holders(std::vector<std::string>& faults) {
        if (!state->scheduler || state->scheduler->type() != Scheduler::BACKFILL) return;
        auto holds = [](int s) {
            return s == Step::PENDING || s == Step::STARTING || s == Step::RUNNING || s == Step::PREEMPT_PENDING ||
                   s == Step::REMOVE_PENDING || s == Step::VACATE_PENDING || s == Step::RESUME_PENDING ||
                   s == Step::COMPLETE_PENDING || s == Step::REJECT_PENDING;
        };
        std::map<cmMachine*, int> tasks;
        // What each machine's holders need of each of its consumable
        // resources (memory, processors ...): a node's needs for each of
        // its instances and its own once on each machine of the node, else the first node's
        // on each machine of the step.
        std::map<std::pair<cmMachine*, std::string>, uint64_t> needs;
        // And of the cluster's floating resources, which a suspended step
        // keeps: the needs its machines do not serve themselves.
        std::map<std::string, uint64_t> floating_needs;
        bool suspended = false;
        auto add_needs = [&](cmMachine* m, Node* node, uint64_t instances) {
            for (const ConsumableNeed& n : node_consumables(node)) {
                if (serves_floating(env.floating, m, n.resource)) floating_needs[n.resource] += n.amount * instances;
                else if (!suspended) needs[{m, n.resource}] += n.amount * instances;
            }
            // The node's own, once on the machine, of its own resources.
            for (const ConsumableNeed& n : node_own_consumables(node))
                if (!suspended && m->getResource(string(n.resource.c_str()), 0)) needs[{m, n.resource}] += n.amount;
        };
        std::map<std::pair<cmMachine*, QwAdapter*>, int> windows;
        std::vector<cmStep*> steps;
        state->global_steppath.do_scan(
            [](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); }, &steps, nullptr);
        for (cmStep* s : steps) {
            suspended = s->state == Step::PREEMPTED;
            if (!holds(s->state) && !suspended) continue;
            // A suspended step holds only its floating resources.
            if (!suspended) {
                const std::vector<int32_t> per = s->placed_tasks();
                for (int i = 0; s->run_mach && i < s->run_mach_count; ++i)
                    if (s->run_mach[i]) tasks[s->run_mach[i]] += per[i];
                // The windows its usages take on adapters that count them.
                for (int i = 0; s->run_mach && i < s->run_mach_count; ++i)
                    if (cmMachine* m = s->run_mach[i])
                        each_adapter_usage(s, m, [&](QwAdapter* a, QwAdapterUsage*) {
                            if (a->windowCount() >= 0) windows[{m, a}] += 1;
                        });
            }
            bool by_node = false;
            ContextList<Node>::cursor_t nc = nullptr;
            while (Node* node = s->nodes.list().next(nc)) {
                for (auto* link = node->machines.list().get_head(); link; link = link->next) {
                    cmMachine* m = link->elem ? dynamic_cast<cmMachine*>(link->elem->object) : nullptr;
                    if (!m || !link->elem->attribute) continue;
                    add_needs(m, node, static_cast<uint64_t>(link->elem->attribute->count));
                    by_node = true;
                }
            }
            if (by_node) continue;
            nc = nullptr;
            Node* first = s->nodes.list().next(nc);
            for (int i = 0; s->run_mach && i < s->run_mach_count; ++i)
                if (s->run_mach[i]) add_needs(s->run_mach[i], first, 1);
        }
        // The machines' own counters hold the tasks their running steps
        // hold there: a step counted short would leave room for others.
        std::map<cmMachine*, int> counted;
        for (cmStep* s : steps) {
            if (s->state != Step::PENDING && s->state != Step::STARTING && s->state != Step::RUNNING) continue;
            const std::vector<int32_t> per = s->placed_tasks();
            for (int i = 0; s->run_mach && i < s->run_mach_count; ++i)
                if (s->run_mach[i]) counted[s->run_mach[i]] += per[i];
        }
        for (const auto& [m, t] : counted)
            if (m->tasks_running.getReal() < t)
                faults.push_back(name_of(m) + " counts " + std::to_string(m->tasks_running.getReal()) +
                                 " tasks of its running steps' " + std::to_string(t));
        for (const auto& [m, t] : tasks)
            if (t > m->max_starters)
                faults.push_back(name_of(m) + " is held by steps with " + std::to_string(t) + " tasks on " +
                                 std::to_string(m->max_starters) + " initiators");
        for (const auto& [held, n] : windows)
            if (n > held.second->windowCount())
                faults.push_back(name_of(held.first) + " is held by steps with " + std::to_string(n) +
                                 " windows of adapter " + held.second->adapterName().chars() + " on " +
                                 std::to_string(held.second->windowCount()));
        for (const auto& [held, need] : needs) {
            QwResource* have = held.first->getResource(string(held.second.c_str()), 0);
            if (have && need > have->total())
                faults.push_back(name_of(held.first) + " is held by steps that need " + std::to_string(need) + " of " +
                                 held.second + " on " + std::to_string(have->total()));
        }
        for (const FloatingResource& r : floating_resources(env.floating))
            if (floating_needs[r.name] > r.total)
                faults.push_back("floating " + r.name + " is held by steps that need " +
                                 std::to_string(floating_needs[r.name]) + " on " + std::to_string(r.total));
    }

    // No machine is booked beyond what it has: its initiators, each class's
    // initiators on it, each consumable resource it counts (memory,
    // processors ...) and (where consumable processors are configured) its
    // processors.  Runs after every cycle.

    // ---- advance reservations ----

    cmReservation* find_reservation(const std::string& id) {
        string key(id.c_str());
        cmReservation* r = state->global_reservation_path.find(&key);
        if (r) r->rel_ref(kWho);  // the index keeps it
        return r;
    }

    // reservation make ...: a user's make request (ReservationReplay.h)
    // reservation retorus ID start=T duration=S [cnodes=N] [admin=1]
    // reservation cancel ID
    bool reservation(const Words& w) {
        // A user's request (make, change, remove, bind, unbind).
        if (ReservationReplay::takes(w.plain, w.named))
        {
            if (!reservations) reservations = std::make_unique<ReservationReplay>(out, *state, kStart, dir);
            return reservations->command(w.plain, w.named, error);
        }
        if (w.plain.size() < 3) return fail("reservation needs make or cancel and an identifier");
        const std::string& what = w.plain[1];
        const std::string& id = w.plain[2];
        if (what == "cancel") {
            cmReservation* r = find_reservation(id);
            if (!r) return fail("no reservation " + id);
            lock_queues(*state, kWho);
            const bool done = cancel_reservation(*state, r);
            unlock_queues(*state, kWho);
            out << "reservation " << id << (done ? " cancelled" : " not cancelled") << "\n";
            return true;
        }
        if (what == "add" || what == "drop") {
            // reservation add|drop ID M: a change of the reserved machines.
            cmReservation* r = find_reservation(id);
            if (!r || w.plain.size() < 4) return fail("reservation add|drop needs a reservation and a machine");
            cmMachine* m = machine(w.plain[3]);
            if (!m) return fail("no machine " + w.plain[3]);
            lock_queues(*state, kWho);
            if (what == "add") r->addMachine(m);
            else r->removeMachine(m);
            r->incrementReservationUpdateCount();
            sendReservationData(r);
            unlock_queues(*state, kWho);
            return true;
        }
        if (what == "retorus") {
            // reservation retorus ID start=T duration=S [cnodes=N] [admin=1]:
            // the torus resources a change of the reservation's period (and
            // c-nodes) would get; nothing is changed.
            cmReservation* r = find_reservation(id);
            long long start = 0, duration = 0, cnodes = 0;
            if (!r) return fail("no reservation " + id);
            if (!w.named.count("start") || !to_long(w.named.at("start"), start)) return fail("reservation needs start=T");
            if (!w.named.count("duration") || !to_long(w.named.at("duration"), duration))
                return fail("reservation needs duration=S");
            if (w.named.count("cnodes") && !to_long(w.named.at("cnodes"), cnodes)) return fail("bad cnodes");
            QwCluster* c = config.cluster();
            const int32_t start_time = static_cast<int32_t>(kStart + start);
            const int32_t begin = start_time - (c ? c->reservation_setup_time : 0);
            const int32_t end = static_cast<int32_t>(start_time + duration);
            const RESPrio who = w.named.count("admin") ? RES_ADMIN_ONLY : RES_AVAILABLE;
            lock_queues(*state, kWho);
            VxPartition* p =
                selectVexmeshResourcesForReservation(*state, static_cast<int>(cnodes), begin, end, r, who);
            unlock_queues(*state, kWho);
            if (!p) {
                out << "reservation " << id << " retorus refused rc -13\n";
                return true;
            }
            out << "reservation " << id << " retorus on partition " << partition_text(p) << "\n";
            p->rel_ref(kWho);
            return true;
        }
        return fail("reservation needs make, add, drop, cancel or retorus");
    }

    static std::string partition_text(VxPartition* p) { return reservation_partition_text(p); }

    // The torus components a partition holds: a whole BP ("R000"), or node
    // cards of one ("R000/N00").
    static std::vector<std::string> torus_parts(VxPartition* p) {
        std::vector<std::string> parts;
        for (int i = 0; i < p->bpIds.size(); ++i) {
            if (p->nodeCardIds.size() == 0) {
                parts.push_back(text_of(p->bpIds[i]));
                continue;
            }
            for (int k = 0; k < p->nodeCardIds.size(); ++k)
                parts.push_back(text_of(p->bpIds[i]) + "/" + text_of(p->nodeCardIds[k]));
        }
        return parts;
    }
    // Whether the reservation's partition holds (whole) or meets the part.
    static bool torus_part_in(const std::vector<std::string>& held, const std::string& part, bool whole) {
        const std::string bp = part.substr(0, part.find('/'));
        for (const std::string& h : held) {
            if (h == part || h == bp) return true;
            if (!whole && part == bp && h.compare(0, bp.size() + 1, bp + "/") == 0) return true;
        }
        return false;
    }

    // No unbound torus step runs on the torus components of an active,
    // unshared reservation, and no bound one runs outside its reservation's.
    void check_torus_reservations(std::vector<std::string>& faults) {
        SimpleVector<cmReservation*> all(0, 5);
        state->global_reservation_path.scan(
            [](cmReservation* r, void* v, void*) { static_cast<SimpleVector<cmReservation*>*>(v)->insert(r); }, &all,
            nullptr);
        for (cmStep* s : steps) {
            if (s->mode != 4 || !step_running_like(s->state)) continue;
            VxPartition* own = dynamic_cast<VxPartition*>(s->schedView().torus_partition);
            if (!own) continue;
            const std::vector<std::string> parts = torus_parts(own);
            for (int j = 0; j < all.size(); ++j) {
                cmReservation* r = all[j];
                VxPartition* rp = r->reservationVxPartition();
                if (!rp || r->state > Reservation::ACTIVE_SHARED) continue;
                const std::vector<std::string> held = torus_parts(rp);
                const bool bound = s->extrasView().reservation_id == r->reservation_id;
                for (const std::string& part : parts) {
                    if (bound && !torus_part_in(held, part, true))
                        faults.push_back(text_of(s->id()) + " of reservation " + text_of(r->reservation_id) +
                                         " runs outside it on " + part);
                    if (!bound && r->state == Reservation::ACTIVE && torus_part_in(held, part, false))
                        faults.push_back("unbound " + text_of(s->id()) + " runs on " + part +
                                         " of active reservation " + text_of(r->reservation_id));
                }
            }
        }
    }

    void show_reservations() {
        out << "show reservations at " << clock.offset() << "\n";
        SimpleVector<cmReservation*> all(0, 5);
        state->global_reservation_path.scan(
            [](cmReservation* r, void* v, void*) { static_cast<SimpleVector<cmReservation*>*>(v)->insert(r); }, &all,
            nullptr);
        for (int i = 0; i < all.size(); ++i) {
            cmReservation* r = all[i];
            out << "  " << text_of(r->reservation_id) << " " << reservation_state(r->state) << " nodes";
            for (int j = 0; j < r->reserved_nodes.size(); ++j) out << (j ? "," : " ") << text_of(r->reserved_nodes[j]);
            if (VxPartition* p = r->reservationVxPartition()) out << " partition " << partition_text(p);
            out << " machines " << r->machineCount() << " bound";
            if (r->bound_steps.size() == 0) out << " (none)";
            for (int j = 0; j < r->bound_steps.size(); ++j) out << (j ? "," : " ") << text_of(r->bound_steps[j]);
            out << " waiting " << r->reswaitCount() << " running " << r->resrunningCount() << "\n";
        }
        out << "  counted " << state->env().cur_total_reservations.load() << " orphans " << state->orphanpath.count()
            << "\n";
    }

    // No unbound step runs on a machine of an active reservation that is
    // not shared, and no bound step runs outside its reservation.
    void check_reservations(std::vector<std::string>& faults) {
        for (cmStep* s : steps) {
            if (!step_running_like(s->state) || !s->run_mach) continue;
            cmReservation* own = s->extrasView().reservation_id.length()
                                     ? find_reservation(text_of(s->extrasView().reservation_id))
                                     : nullptr;
            for (int i = 0; i < s->run_mach_count; ++i) {
                cmMachine* m = dynamic_cast<cmMachine*>(s->run_mach[i]);
                if (!m) continue;
                // A torus reservation holds no machines: its steps run on
                // the I/O node machines of its partition (checked by
                // check_torus_reservations).
                if (own && own->reservationVxPartition()) continue;
                if (own) {
                    const int at = m->machine_number;
                    if (own->state <= Reservation::ACTIVE_SHARED && !(at >= 0 && at < own->machine_bits.size() &&
                                                                       own->machine_bits.test(at)))
                        faults.push_back(text_of(s->id()) + " of reservation " + text_of(own->reservation_id) +
                                         " runs outside it on " + name_of(m));
                    continue;
                }
                SimpleVector<cmReservation*> active(0, 5);
                state->active_reservation_path.scan(
                    [](cmReservation* r, void* v, void*) { static_cast<SimpleVector<cmReservation*>*>(v)->insert(r); },
                    &active, nullptr);
                for (int j = 0; j < active.size(); ++j) {
                    cmReservation* r = active[j];
                    const int at = m->machine_number;
                    if (r->state == Reservation::ACTIVE && at >= 0 && at < r->machine_bits.size() &&
                        r->machine_bits.test(at))
                        faults.push_back("unbound " + text_of(s->id()) + " runs on " + name_of(m) +
                                         " of active reservation " + text_of(r->reservation_id));
                }
            }
        }
    }

    bool check_bookings() {
        std::vector<std::string> faults;
        check_reservations(faults);
        machines.for_each_by_name(kWho, [&](Machine* e) {
            cmMachine* m = dynamic_cast<cmMachine*>(e);
            if (!m) return;
            const int tasks = m->tasks_running.getReal();
            if (tasks > m->max_starters && tasks > 0)
                faults.push_back(name_of(m) + " runs " + std::to_string(tasks) + " tasks on " +
                                 std::to_string(m->max_starters) + " initiators");
            if (m->consumable_cpus_configured > 0 && tasks > m->consumable_cpus_configured)
                faults.push_back(name_of(m) + " runs " + std::to_string(tasks) + " tasks on " +
                                 std::to_string(m->consumable_cpus_configured) + " processors");
            // With consumable CPUs no CPU is given to two tasks of the steps
            // the machine runs.
            if (m->consumable_cpus_enabled) {
                BitArray seen;
                m->machine_steppath.for_each([&](cmStep* st) {
                    ContextList<Node>::cursor_t nc = nullptr;
                    while (Node* node = st->nodes.list().next(nc)) {
                        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
                            if (!link->elem || link->elem->object != m || !link->elem->attribute) continue;
                            for (CpuUsage* u : link->elem->attribute->cpu_usages) {
                                BitArray both(seen);
                                both &= u->cpuBArray();
                                if (!both.isEmpty())
                                    faults.push_back(name_of(m) + " gives CPUs " + text_of(string(both)) +
                                                     " twice (step " + text_of(st->id()) + ")");
                                seen |= u->cpuBArray();
                            }
                        }
                    }
                });
            }
            // Its consumable resources: what the machine counts as taken.
            for (const auto& [name, used] : m->consumable_used) {
                QwResource* have = m->getResource(string(name.c_str()), 0);
                if (have && used.getReal() > have->total())
                    faults.push_back(name_of(m) + " has " + std::to_string(used.getReal()) + " of " + name +
                                     " taken on " + std::to_string(have->total()));
            }
            m->each_runclass([&](RunClassRec* rc) {
                if (rc->count.getReal() > rc->max && rc->count.getReal() > 0)
                    faults.push_back(name_of(m) + " runs " + std::to_string(rc->count.getReal()) + " tasks of class " +
                                     (rc->class_rec && rc->class_rec->name ? rc->class_rec->name : "") + " on " +
                                     std::to_string(rc->max) + " class initiators");
            });
        });
        check_holders(faults);
        check_top_dogs(faults);
        check_floating(faults);
        check_torus(faults);
        check_torus_reservations(faults);
        if (faults.empty()) return true;
        std::string all = "schedule check:";
        for (const std::string& f : faults) all += " " + f + ";";
        return fail(all);
    }

    // No torus component is held by the partitions of two steps that are
    // not idle: a BP, a node card, a cable, a switch port.
    void check_torus(std::vector<std::string>& faults) {
        std::map<std::string, std::string> holder;
        auto take = [&](const std::string& what, const std::string& step) {
            auto at = holder.emplace(what, step);
            if (!at.second && at.first->second != step)
                faults.push_back("torus " + what + " is held by " + at.first->second + " and " + step);
        };
        for (cmStep* st : steps) {
            if (st->mode != 4 || st->state == Step::IDLE || !st->schedView().torus_partition) continue;
            if (st->state == Step::COMPLETED || st->state == Step::REMOVED || st->state == Step::CANCELED) continue;
            const std::string sid = text_of(st->id());
            cmVxPartition* p = dynamic_cast<cmVxPartition*>(st->schedView().torus_partition);
            if (!p) continue;
            if (p->small) {
                for (int i = 0; i < p->nodeCardIds.size(); ++i)
                    take("node card " + text_of(p->bpIds.size() ? p->bpIds[0] : string("")) + "-" +
                             text_of(p->nodeCardIds[i]),
                         sid);
            } else {
                for (int i = 0; i < p->bpIds.size(); ++i) take("BP " + text_of(p->bpIds[i]), sid);
            }
            for (cmVxWire* w : p->wires) take("cable " + text_of(w->id), sid);
            ContextList<VxSwitch>::cursor_t sc = nullptr;
            while (VxSwitch* sw = p->switchList.list().next(sc)) {
                sw->connections.each([&](VxPortConnection* c) {
                    take("switch " + text_of(sw->id) + " port " + text_of(enum_to_string(c->fromPort)), sid);
                    take("switch " + text_of(sw->id) + " port " + text_of(enum_to_string(c->toPort)), sid);
                });
            }
        }
    }

    // The cluster's floating resources: never more taken than there is,
    // and what is taken is exactly what the steps' charges hold.
    void check_floating(std::vector<std::string>& faults) {
        const std::vector<FloatingResource> all = floating_resources(env.floating);
        if (all.empty()) return;
        std::map<std::string, uint64_t> held;
        state->global_steppath.do_scan(
            [](cmStep* s, void* v, void*) {
                for (const cmStep::ConsumableCharge& c : s->sched().consumable_charges)
                    if (c.floating) (*static_cast<std::map<std::string, uint64_t>*>(v))[c.resource] += c.amount;
            },
            &held, nullptr);
        for (const FloatingResource& r : all) {
            if (r.used > r.total)
                faults.push_back("floating " + r.name + " has " + std::to_string(r.used) + " taken of " +
                                 std::to_string(r.total));
            if (held[r.name] != r.used)
                faults.push_back("floating " + r.name + " counts " + std::to_string(r.used) + " taken, the steps hold " +
                                 std::to_string(held[r.name]));
        }
    }

    // The inventory the dispatch cycle writes to the log, as written (the
    // lines of this thread alone: another replay may log meanwhile).
    void show_inventory() {
        out << "show inventory at " << clock.offset() << "\n";
        std::string text;
        {
            LogCapture log(D_FULLDEBUG | D_RESOURCE, false, LogCapture::Scope::Thread);
            machines.for_each_by_name(kWho, [&](Machine* e) {
                if (cmMachine* m = dynamic_cast<cmMachine*>(e))
                    if (m->flag(cmMachine::ON_SERVERPATH)) Scheduler::consumableResourceInventoryForMachine(m);
            });
            Scheduler::consumableResourceInventoryForCluster(env.floating);
            text = log.text();
        }
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);) out << "  " << l << "\n";
    }

    // The preemption bookkeeping's inventory, as written.
    void show_tracker() {
        out << "show tracker at " << clock.offset() << "\n";
        std::string text;
        {
            LogCapture log(D_ALWAYS, false, LogCapture::Scope::Thread);
            PreemptResourcesTracker::printInventory(state);
            text = log.text();
        }
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);) out << "  " << l << "\n";
    }

    void show_machines() {
        out << "show machines at " << clock.offset() << "\n";
        // The machine index is in name order.
        machines.for_each_by_name(kWho, [&](Machine* e) {
            cmMachine* m = dynamic_cast<cmMachine*>(e);
            if (!m) return;
            out << "  " << name_of(m) << (m->flag(cmMachine::STARTD_AVAIL) ? " startd up" : " startd down")
                << (m->flag(cmMachine::SCHEDD_UP) ? " schedd up" : "")
                << (m->flag(cmMachine::ON_SERVERPATH) ? " serverpath" : "") << " cpus " << m->cpus;
            // What the placed steps hold on the machine.
            if (m->steps_running.getReal() || m->tasks_running.getReal())
                out << " steps " << m->steps_running.getReal() << " tasks " << m->tasks_running.getReal();
            // The CPUs that running steps hold (machines that report them).
            if (const cmCpuManager* cpu = dynamic_cast<const cmCpuManager*>(m->peekCpuManager()))
                if (cpu->_used_cpus_ba.real.count() > 0) out << " cpus_used " << text_of(string(cpu->_used_cpus_ba.real));
            // The windows of its adapters that count them: in use of total.
            UiList<QwAdapter>::cursor_t ac = nullptr;
            while (QwAdapter* a = m->adapter_list().list().next(ac))
                if (a->windowCount() >= 0)
                    out << " windows " << a->adapterName().chars() << " " << a->windowsInUse().getReal() << "/"
                        << a->windowCount();
            // Its consumable resources: free of total.
            for (const char* r : {"ConsumableCpus", "ConsumableMemory"}) {
                QwResource* res = m->getResource(string(r), 0);
                if (res)
                    out << " " << r << " " << consumable_free(m, r) << "/" << res->total();
            }
            out << "\n";
        });
        // The cluster's floating resources: free of total.
        const std::vector<FloatingResource> floating = floating_resources(env.floating);
        if (!floating.empty()) {
            out << "  cluster floating";
            for (const FloatingResource& r : floating)
                out << " " << r.name << " " << (r.used > r.total ? 0 : r.total - r.used) << "/" << r.total;
            out << "\n";
        }
    }
};

TraceReplay::TraceReplay(const std::string& config_path, std::ostream& out) : impl_(new Impl(out)) {
    impl_->clock.set(0);
    impl_->env.machines = &impl_->machines;
    impl_->env.configuration = &impl_->config;
    Timer::set_clock(&process_replay_clock());
    // The cluster is read on the replay's time.
    TimerClock::Use on_clock(&impl_->state_clock);
    {
        const auto slash = config_path.rfind('/');
        impl_->base_dir = slash == std::string::npos ? std::string(".") : config_path.substr(0, slash);
    }
    if (!impl_->read_cluster(config_path)) {
        out << "error: cannot read the cluster " << config_path << "\n";
        return;
    }
    QwCluster* c = impl_->config.cluster();
    impl_->state = new ReplayState(impl_->env, impl_->state_clock);
    cmState& st = *impl_->state;
    // The state's passes, here and in every line, work in its own virtual
    // spaces, on its own time, and the records the library makes are its
    // own: another replay may schedule on another thread meanwhile, on
    // another time.
    VirtualSpaces::Use spaces(st.spaces());
    RecordMakers::Use makers(st.record_makers());
    FairShare::IntervalUse decay(&impl_->fair_share_interval);
    st.outbound_port = &impl_->recorder;
    st.scheduler_maker = &default_scheduler_maker();
    st.reservation_book = &step_binding_book(st);
    st.machine_events = &server_path_events();
    install_report_handlers(st);
    // The timed queues wait at least a second: a record due at once would
    // be taken by the queue's own thread, not in the trace's order.
    auto at_least_one = [](int32_t v) { return v > 0 ? v : 1; };
    st.apply_scheduling_settings(*c);
    st.assignedqueue.set_delay(at_least_one(c->parallel_hold_interval));
    st.inactivequeue.set_delay(at_least_one(c->remove_completed_interval));
    st.rejectqueue.set_delay(at_least_one(c->reject_defer_interval));
    impl_->sysprio = parse_assignment("SYSPRIO", text_of(c->sysprio), "SYSPRIO = 0");
    st.sysprio_expr = impl_->sysprio;
    impl_->env.sysprio = impl_->sysprio;
    impl_->env.fair_share_on = c->fair_share_on();
    impl_->fair_share_interval = c->fair_share_on() ? c->fair_share_interval : 0;
    if (c->machprio.empty()) st.machprio_expr = parse_assignment("MACHPRIO", "", "MACHPRIO = 0 - (LoadAvg)");
    st.dispatch_listener = &impl_->decisions;
    // The scheduling daemon acknowledges every remove order at once: the
    // reservation leaves the reservation index.
    impl_->recorder.removed = [this](Reservation* r) {
        string key = r->reservation_id;
        impl_->state->retire_reservation_id(r->schedd_host, key);
        impl_->state->global_reservation_path.dequeue(&key);
    };
    ok_ = true;
}

TraceReplay::~TraceReplay() {
    // The replay's state, its machine index and its records stay until the
    // process ends: they hold one another, and taking them apart one by one
    // buys nothing.  They are kept where they can still be reached (never
    // taken apart either), one for each replay made; the scratch files go.
    static std::mutex lock;
    static auto* kept = new std::vector<Impl*>;
    if (impl_->state) impl_->state->replaying = false;
    {
        std::optional<VirtualSpaces::Use> spaces;
        std::optional<RecordMakers::Use> makers;
        std::optional<TimerClock::Use> on_clock;
        FairShare::IntervalUse decay(&impl_->fair_share_interval);
        if (impl_->state) {
            spaces.emplace(impl_->state->spaces());
            makers.emplace(impl_->state->record_makers());
            on_clock.emplace(impl_->state->clock());
        }
        impl_->finish();
    }
    std::lock_guard<std::mutex> hold(lock);
    kept->push_back(impl_);
}

int TraceReplay::run(std::istream& trace) {
    std::optional<VirtualSpaces::Use> spaces;
    std::optional<RecordMakers::Use> makers;
    std::optional<TimerClock::Use> on_clock;
    FairShare::IntervalUse decay(&impl_->fair_share_interval);
    if (impl_->state) {
        spaces.emplace(impl_->state->spaces());
        makers.emplace(impl_->state->record_makers());
        on_clock.emplace(impl_->state->clock());
    }
    std::string text;
    int n = 0;
    while (std::getline(trace, text)) {
        if (!line(text, ++n)) return 0;
    }
    if (impl_->state) impl_->close_job();
    return 1;
}

int TraceReplay::line(const std::string& raw, int n) {
    Impl& I = *impl_;
    if (!ok_) return 0;
    // The engine's readings of the time on this thread are this replay's
    // state's, and so are its virtual spaces, the records the library makes
    // and the interval its fair-share tables decay under.
    TimerClock::Use on_clock(I.state->clock());
    VirtualSpaces::Use spaces(I.state->spaces());
    RecordMakers::Use makers(I.state->record_makers());
    FairShare::IntervalUse decay(&I.fair_share_interval);
    std::string text = raw.substr(0, raw.find('#'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
    const Words w = split(text);
    if (w.plain.empty()) return 1;
    const std::string& cmd = w.plain[0];
    cmState& st = *I.state;
    bool taken = true;
    I.error.clear();
    if (cmd != "step") I.close_job();
    if (cmd == "at") {
        long long t = 0;
        if (w.plain.size() < 2 || !to_long(w.plain[1], t) || t < I.clock.offset()) {
            taken = I.fail("at needs a time not before the last one");
        } else {
            I.clock.set(t);
            I.run_timed_queues();
        }
    } else if (cmd == "machine" && w.plain.size() > 1 && w.plain[1] == "up") {
        taken = I.machine_up(w);
    } else if (cmd == "machine" && w.plain.size() > 1 && w.plain[1] == "shutdown") {
        taken = I.machine_shutdown(w);
    } else if (cmd == "schedd" && w.plain.size() > 1 && (w.plain[1] == "up" || w.plain[1] == "down")) {
        taken = I.schedd_update(w, w.plain[1] == "up");
    } else if (cmd == "job") {
        taken = I.job(w);
    } else if (cmd == "step") {
        taken = I.job_step(text);
    } else if (cmd == "cycle") {
        I.out << "cycle " << ++I.cycles << " at " << I.clock.offset() << "\n";
        st.processPendingWork();
        // advance=S: each start order of the cycle takes S seconds.
        long long advance = 0;
        w.named.count("advance") && to_long(w.named.at("advance"), advance);
        I.recorder.after_start = [&I, advance] {
            if (advance > 0) I.clock.set(I.clock.offset() + advance);
            I.deliver_during_jobs();
        };
        if (st.scheduler) st.scheduler->do_dispatching();
        I.recorder.after_start = nullptr;
        I.decisions.idle_reasons([&I](const std::string& id) {
            cmStep* s = I.step(id);
            return s && s->state == Step::IDLE;
        });
        taken = I.check_bookings();
    } else if (cmd == "start") {
        taken = I.start(w);
    } else if (cmd == "report") {
        taken = I.report(w);
    } else if (cmd == "limit") {
        taken = I.limit(w);
    } else if (cmd == "query") {
        taken = I.query(w);
    } else if (cmd == "placement") {
        taken = I.placement(w);
    } else if (cmd == "monitor") {
        long long seconds = 0;
        if (w.plain.size() < 2 || !to_long(w.plain[1], seconds))
            taken = I.fail("monitor needs the interval");
        else
            st.monitor_machines(static_cast<int>(seconds));
        I.apply_serverpath();
    } else if (cmd == "usage") {
        taken = I.usage(w);
    } else if (cmd == "rebalance") {
        st.rebalance_timer.IntervalAction();
    } else if (cmd == "quotas") {
        I.quotas();
    } else if (cmd == "show") {
        const std::string what = w.plain.size() > 1 ? w.plain[1] : "";
        if (what.empty() || what == "steps") I.show_steps();
        if (what.empty() || what == "machines") I.show_machines();
        if (what == "inventory") I.show_inventory();
        if (what == "tracker") I.show_tracker();
        if (what == "fairshare") I.show_fairshare();
        if (what == "reservations") I.show_reservations();
    } else if (cmd == "reservation") {
        taken = I.reservation(w);
    } else if (cmd == "torus") {
        if (!I.torus) I.torus = std::make_unique<TorusReplay>(I.base_dir, I.dir, I.out, I.state);
        taken = I.torus->command(w.plain, w.named, I.error);
    } else if (cmd == "request") {
        if (!I.jobs) I.jobs = std::make_unique<JobReplay>(st, I.out);
        taken = I.jobs->command(w.plain, w.named, I.error);
    } else if (cmd == "echo") {
        I.out << text.substr(text.find("echo") + 4 + (text.size() > text.find("echo") + 4 ? 1 : 0)) << "\n";
    } else {
        taken = I.fail("unknown command " + cmd);
    }
    if (!taken) {
        I.out << "error: line " << n << ": " << I.error << "\n";
        return 0;
    }
    return 1;
}
