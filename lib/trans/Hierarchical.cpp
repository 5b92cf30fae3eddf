#include "trans/Hierarchical.h"
#include "trans/Commands.h"

#include <strings.h>

#include <condition_variable>
#include <mutex>

#include "log/Debug.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "stream/NetStream.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"

namespace {

// Attempts at reaching a child before it is given up with its subtree.
constexpr int kChildAttempts = 2;

JobStartOrder* make_job_start_order(int which) { return new JobStartOrder(which); }
HierJobCmd* make_hier_job_cmd() { return new HierJobCmd; }
HierMasterPort* make_hier_master_port() { return new HierMasterPort; }

int route_names(QwStream& s, std::vector<string>& names, int32_t most) {
    int32_t n = static_cast<int32_t>(names.size());
    if (!s.route(n)) return 0;
    if (s.direction() == XDR_DECODE) {
        if (n < 1 || n > most) return 0;
        names.assign(static_cast<std::size_t>(n), string());
    }
    for (string& name : names)
        if (!s.route(name)) return 0;
    return 1;
}

// The fields before the destinations, in the order they travel.
int route_head(QwStream& s, int32_t& originKind, int32_t& destinationKind, string& originator, string& sender,
               int32_t& level, int32_t& fanout) {
    return s.route(originKind) && s.route(destinationKind) && s.route(originator) && s.route(sender) &&
           s.route(level) && s.route(fanout);
}

}  // namespace

JobStartOrder* (*JobStartOrder::_allocFcn)(int) = &make_job_start_order;
HierJobCmd* (*HierJobCmd::_allocFcn)() = &make_hier_job_cmd;
HierMasterPort* (*HierMasterPort::_allocFcn)() = &make_hier_master_port;
int (*HierarchicalCommunique::_sendFcn)(const string&, OutboundTransAction*) = nullptr;

// ---- the data ----

HierarchicalData::~HierarchicalData() = default;

void HierarchicalData::deliver(Semaphore* done, int& status, HierarchicalCommunique&) {
    status = 0;
    if (done) done->v();
}

HierarchicalData* HierarchicalData::allocate(int32_t kind) {
    switch (kind) {
        case JOB_START_ORDER: return JobStartOrder::_allocFcn ? JobStartOrder::_allocFcn(0) : nullptr;
        case JOB_COMMAND: return HierJobCmd::_allocFcn ? HierJobCmd::_allocFcn() : nullptr;
        case MASTER_PORT: return HierMasterPort::_allocFcn ? HierMasterPort::_allocFcn() : nullptr;
        default: return nullptr;
    }
}

JobStartOrder::JobStartOrder(int) {}

JobStartOrder::~JobStartOrder() { setJob(nullptr); }

void JobStartOrder::setJob(Job* job) {
    if (job) job->get_ref("JobStartOrder::setJob");
    if (job_) job_->rel_ref("JobStartOrder::setJob");
    job_ = job;
}

int JobStartOrder::route_body(QwStream& s) {
    const uint32_t held = s.route_flag();
    s.set_route_flag(JOB_START_ROUTE_FLAG);
    int ok = 0;
    if (s.direction() == XDR_DECODE) {
        Job* job = decode_new_job(s, "JobStartOrder::route_body");
        if (job) {
            setJob(job);
            job->rel_ref("JobStartOrder::route_body");
            ok = 1;
        }
    } else if (job_) {
        Element* e = job_;
        ok = e->route(s);
    }
    s.set_route_flag(held);
    return ok;
}

HierJobCmd::~HierJobCmd() { delete failed_; }

void HierJobCmd::setFailedDestinations(const std::vector<string>& names) {
    delete failed_;
    failed_ = nullptr;
    if (names.empty()) return;
    failed_ = new Vector<string>;
    for (const string& n : names) failed_->insert(n);
}

int HierJobCmd::route_body(QwStream& s) { return s.route(stepId) && s.route(command) && s.route(dispatchTime); }

int HierMasterPort::route_body(QwStream& s) { return s.route(stepId) && s.route(port) && s.route(host); }

// ---- the communique ----

HierarchicalCommunique::HierarchicalCommunique(int32_t origin, int32_t destination, HierarchicalData* data)
    : originKind(origin), destinationKind(destination), data_(data) {}

HierarchicalCommunique::~HierarchicalCommunique() { delete data_; }

int HierarchicalCommunique::route(QwStream& s) {
    if (s.direction() != XDR_DECODE) {
        if (!data_) return 0;
        int32_t kind = data_->sub_type();
        return route_head(s, originKind, destinationKind, originator, sender, level, fanout) &&
               route_names(s, destinations, kMaxDestinations) && s.route(kind) && data_->route_body(s);
    }
    delete data_;
    data_ = nullptr;
    int32_t kind = 0;
    if (!route_head(s, originKind, destinationKind, originator, sender, level, fanout)) return 0;
    if (fanout < 1 || fanout > kMaxFanout || level < 0 || level > kMaxDestinations) return 0;
    if (!route_names(s, destinations, kMaxDestinations) || !s.route(kind)) return 0;
    HierarchicalData* d = HierarchicalData::allocate(kind);
    if (!d) return 0;
    if (!d->route_body(s)) {
        delete d;
        return 0;
    }
    data_ = d;
    return 1;
}

int32_t HierarchicalCommunique::children() const {
    const int32_t rest = static_cast<int32_t>(destinations.size()) - 1;
    if (rest <= 0) return 0;
    return rest < fanout ? rest : fanout;
}

std::vector<string> HierarchicalCommunique::subtree(int32_t child) const {
    std::vector<string> out;
    if (child < 1 || child > children()) return out;
    for (std::size_t k = static_cast<std::size_t>(child); k < destinations.size(); k += static_cast<std::size_t>(fanout))
        out.push_back(destinations[k]);
    return out;
}

struct HierarchicalMessageOut::Outcome {
    std::mutex m;
    std::condition_variable cv;
    int pending = 0;
    int taken = 0;
    std::vector<string> failed;
    // The copies are encoded one at a time: they read the same data.
    std::mutex encoding;
};

int HierarchicalCommunique::forward(const string& from) {
    const int32_t n = children();
    if (n == 0) return 0;
    auto outcome = std::make_shared<HierarchicalMessageOut::Outcome>();
    {
        std::lock_guard<std::mutex> lk(outcome->m);
        outcome->pending = n;
    }
    for (int32_t i = 1; i <= n; ++i) {
        auto* t = new HierarchicalMessageOut(*this, from, i, outcome);
        dprintfx(D_HIERARCHICAL, "HIERARCHICAL_MESSAGE: Forwarding %s to %s (level %d).\n",
                 data_ ? data_->type_name() : "nothing", destinations[static_cast<std::size_t>(i)].chars(), level + 1);
        if (!_sendFcn) {
            t->get_ref(nullptr);
            t->rel_ref(nullptr);
            continue;
        }
        _sendFcn(destinations[static_cast<std::size_t>(i)], t);
    }
    std::unique_lock<std::mutex> lk(outcome->m);
    outcome->cv.wait(lk, [&] { return outcome->pending == 0; });
    for (const string& name : outcome->failed) failed.push_back(name);
    return outcome->taken;
}

// ---- a copy to one child ----

HierarchicalMessageOut::HierarchicalMessageOut(HierarchicalCommunique& from, const string& sender, int32_t child,
                                               std::shared_ptr<Outcome> outcome)
    : OutboundTransAction(103, SOCKET_STREAM), from_(from), sender_(sender), child_(child),
      destinations_(from.subtree(child)), outcome_(std::move(outcome)) {
    set_origin(from.destinationKind);
    set_destination(from.destinationKind);
}

HierarchicalMessageOut::~HierarchicalMessageOut() { settle(); }

int HierarchicalMessageOut::set_thread_control() { return Thread::loseControl(); }

void HierarchicalMessageOut::do_command() {
    QwStream& s = *stream_;
    const string to = destinations_.empty() ? string() : destinations_[0];
    HierarchicalData* data = from_.data();
    int ok = 0;
    {
        std::lock_guard<std::mutex> lk(outcome_->encoding);
        s.encode();
        int32_t origin = from_.originKind, destination = from_.destinationKind;
        string originator = from_.originator;
        int32_t level = from_.level + 1, fanout = from_.fanout;
        int32_t kind = data ? data->sub_type() : 0;
        ok = data && route_head(s, origin, destination, originator, sender_, level, fanout) &&
             route_names(s, destinations_, HierarchicalCommunique::kMaxDestinations) && s.route(kind) &&
             data->route_body(s) && s.endofrecord(1);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "HIERARCHICAL_MESSAGE: Cannot send the hierarchical message to %s.\n", to.chars());
        status_ = 0;
        return;
    }
    s.decode();
    int ack = 0;
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "HIERARCHICAL_MESSAGE: No acknowledgement of the hierarchical message from %s.\n",
                 to.chars());
        status_ = 0;
        return;
    }
    status_ = 1;
    if (ack == 1) {
        taken_ = true;
        dprintfx(D_HIERARCHICAL, "HIERARCHICAL_MESSAGE: The hierarchical message is taken by %s.\n", to.chars());
    } else {
        dprintfx(D_ALWAYS, "HIERARCHICAL_MESSAGE: %s refused the hierarchical message (%d).\n", to.chars(), ack);
    }
}

OutboundTransAction::_reinit_rc HierarchicalMessageOut::reInit(int attempts) {
    const string to = destinations_.empty() ? string() : destinations_[0];
    if (attempts < kChildAttempts) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "HIERARCHICAL_MESSAGE: Cannot reach %s; it and the %d node(s) below it are given up.\n",
             to.chars(), static_cast<int>(destinations_.size()) - 1);
    return REINIT_GIVE_UP;
}

void HierarchicalMessageOut::dequeued() {
    OutboundTransAction::dequeued();
    settle();
}

void HierarchicalMessageOut::settle() {
    if (settled_) return;
    settled_ = true;
    std::lock_guard<std::mutex> lk(outcome_->m);
    if (taken_) {
        ++outcome_->taken;
    } else {
        for (const string& name : destinations_) outcome_->failed.push_back(name);
    }
    if (--outcome_->pending == 0) outcome_->cv.notify_all();
}

// ---- 103 received ----

int HierarchicalMessageIn::set_thread_control() { return Thread::loseControl(); }

void HierarchicalMessageIn::do_command() {
    QwStream& s = *stream_;
    const char* from = is_machine(machine()) ? machine()->name().chars() : "an unknown peer";
    if (!mayReceive()) {
        status_ = 0;
        return;
    }
    HierarchicalCommunique c;
    s.decode();
    if (!c.route(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "HIERARCHICAL_MESSAGE: Cannot receive the hierarchical message from %s.\n", from);
        status_ = 0;
        return;
    }
    const string self = localName();
    int answer = 1;
    if (!self.empty() && strcasecmp(c.destinations[0].chars(), self.chars()) != 0) {
        dprintfx(D_ALWAYS, "HIERARCHICAL_MESSAGE: The hierarchical message from %s is for %s, not for this node (%s).\n",
                 from, c.destinations[0].chars(), self.chars());
        answer = 0;
    }
    s.encode();
    int reply = answer;
    if (!s.route(reply) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "HIERARCHICAL_MESSAGE: Cannot acknowledge the hierarchical message from %s.\n", from);
        status_ = 0;
        return;
    }
    status_ = 1;
    if (!answer) return;
    HierarchicalData* data = c.data();
    dprintfx(D_HIERARCHICAL, "HIERARCHICAL_MESSAGE: Received %s from %s at level %d with %d destination(s).\n",
             data->type_name(), c.sender.chars(), c.level, static_cast<int>(c.destinations.size()));
    int status = 0;
    auto deliver_here = [&] {
        Semaphore done(0, 0);
        data->deliver(&done, status, c);
        done.p();
        dprintfx(D_HIERARCHICAL, "HIERARCHICAL_MESSAGE: %s delivered on this node, status %d.\n", data->type_name(),
                 status);
    };
    if (data->deliverFirst()) {
        deliver_here();
        c.forward(c.destinations[0]);
        if (!c.failed.empty()) data->reportFailure(c);
        return;
    }
    data->prepare(c);
    c.forward(c.destinations[0]);
    if (!c.failed.empty())
        if (auto* cmd = dynamic_cast<HierJobCmd*>(data)) cmd->setFailedDestinations(c.failed);
    deliver_here();
}
