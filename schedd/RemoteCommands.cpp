#include "RemoteCommands.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Schedd.h"
#include "ScheddTransactions.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "record/Context.h"
#include "record/Element.h"
#include "security/PeerAuth.h"
#include "security/PeerCred.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"

namespace {

constexpr int32_t ROUTE_SCHEDD_KIND = 2;
constexpr int32_t ROUTE_CM_KIND = 3;
constexpr int kCmAttempts = 3;
constexpr int32_t kModifyCommand = 35;
// How long a credential made for a relayed request stands.
constexpr int32_t kRemoteCredentialSeconds = 120;


RemoteAnswer not_sent(const std::string& why) {
    RemoteAnswer a;
    a.relayed = 0;
    a.reason = why;
    return a;
}

std::string outcome_text(const RemoteAnswer& a) {
    if (a.relayed != 1) {
        std::string why = a.reason;
        if (!why.empty() && why.back() == '.') why.pop_back();
        return "not sent: " + why;
    }
    return "answered " + std::to_string(a.answer) + " by the central manager";
}

// Hands the request of user over to the scheduling daemon of cluster and
// reads its answer.
RemoteAnswer relay_to_cluster(const std::string& cluster, const std::string& user, int32_t code, Context* parms) {
    Schedd& d = *Schedd::theSchedd;
    QwCluster* cl = QwConfig::this_cluster;
    QwMCluster* mc = cl ? cl->getMCluster() : nullptr;
    if (!mc) return not_sent("No multicluster environment found.");
    const QwMClusterMember* m = mc->member(string(cluster.c_str()));
    const std::string origin = mc->name.chars();
    std::string host;
    int port = 0;
    if (m) {
        host = m->schedd_host.chars();
        port = m->schedd_port;
    }
    mc->rel_ref();
    if (host.empty()) return not_sent("Cluster " + cluster + " is not a cluster of the multicluster.");
    const std::string where = "The scheduling daemon of cluster " + cluster + " on " + host;
    const int fd = connect_tcp(host.c_str(), port, REMOTE_PEER_AUTH_MS);
    string reason;
    if (fd < 0) return not_sent(where + " cannot be reached.");
    if (!peer_auth_connect(fd, d.clusterKey(), d.host().c_str(), REMOTE_PEER_AUTH_MS, reason)) {
        ::close(fd);
        return not_sent(where + " cannot be reached" + (reason.empty() ? "" : std::string(": ") + reason.chars()) +
                        ".");
    }
    QwStream s(new FileDesc(fd));
    s.set_timeout(REMOTE_PEER_WAIT_S);
    s.encode();
    int32_t in = REMOTE_COMMAND_IN, inner = code;
    string from(origin.c_str()), who(user.c_str());
    Element* e = parms;
    if (!(s.route(in) && s.route(from) && s.route(who) && s.route(inner) && e->route(s) && s.endofrecord(1)))
        return not_sent(where + " did not take the request.");
    s.decode();
    RemoteAnswer a;
    if (!route_remote_answer(s, code, a)) return not_sent(where + " did not answer.");
    s.skiprecord();
    if (a.relayed != 1 && a.reason.empty()) a.reason = where + " did not send the request on.";
    return a;
}

// Sends the request of user, who has an account uid here, to this
// cluster's central manager in the user's name and waits for its answer.
RemoteAnswer send_in_users_name(const std::string& user, uint32_t uid, int32_t code, Context* parms) {
    Schedd& d = *Schedd::theSchedd;
    std::string why;
    const std::string cred = credential_text(d.clusterKey(), user, uid, d.host(), kRemoteCredentialSeconds, why);
    if (cred.empty()) return not_sent(why);
    auto outcome = std::make_shared<UserRequestOutcome>();
    d.queueNegotiator(new UserRequestOutbound(code, parms, cred, outcome));
    return outcome->wait(std::chrono::seconds(REMOTE_CM_WAIT_S));
}

int reply(QwStream& s, int32_t code, RemoteAnswer& a) {
    s.encode();
    return route_remote_answer(s, code, a) && s.endofrecord(1);
}

// 137: a user of this machine asks for a request to another cluster.
class RemoteCommandInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

void RemoteCommandInbound::do_command() {
    const NetConnection* c = static_cast<const NetConnection*>(context());
    QwStream& s = *stream_;
    RemoteAnswer a;
    // Who asks: the user the kernel names on the Unix socket.  A peer over
    // TCP holds the cluster key but names no user.
    if (!c || !c->has_peer_cred || c->peer_cred.user.empty()) {
        dprintfx(D_ALWAYS, "RemoteCommand: a request from %s is refused: the requesting user is not known.\n",
                 c ? c->peer_text.chars() : "an unknown peer");
        s.decode();
        s.skiprecord();
        a = not_sent("A request for another cluster is taken only from a user of the scheduling daemon's machine.");
        status_ = reply(s, 0, a);
        return;
    }
    const std::string user = c->peer_cred.user.chars();
    s.decode();
    string cluster;
    int32_t code = 0;
    if (!(s.route(cluster) && s.route(code))) {
        dprintfx(D_ALWAYS, "RemoteCommand: the request of %s could not be read.\n", user.c_str());
        status_ = 0;
        return;
    }
    if (!is_relayed_code(code)) {
        dprintfx(D_ALWAYS, "RemoteCommand: the request of %s for cluster %s is refused: code %d does not go to "
                 "another cluster.\n", user.c_str(), cluster.chars(), code);
        s.skiprecord();
        a = not_sent("A request of code " + std::to_string(code) + " does not go to another cluster.");
        status_ = reply(s, 0, a);
        return;
    }
    Context* parms = decode_relayed_parms(s, code);
    if (!parms || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "RemoteCommand: the %s request of %s for cluster %s could not be read.\n",
                 relayed_code_name(code), user.c_str(), cluster.chars());
        if (parms) parms->rel_ref("decode_relayed_parms");
        a = not_sent("The request could not be read.");
        status_ = reply(s, code, a);
        return;
    }
    a = relay_to_cluster(cluster.chars(), user, code, parms);
    parms->rel_ref("decode_relayed_parms");
    dprintfx(D_ALWAYS, "RemoteCommand: the %s request of %s for cluster %s: %s.\n", relayed_code_name(code),
             user.c_str(), cluster.chars(), outcome_text(a).c_str());
    status_ = reply(s, code, a);
}

// 138: the scheduling daemon of another cluster hands over a user's
// request for this cluster's central manager.
class RemoteCommandInInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

void RemoteCommandInInbound::do_command() {
    const NetConnection* c = static_cast<const NetConnection*>(context());
    // Only a daemon that proved the cluster key hands requests over.
    if (!from_key_holder(*this, "RemoteCommandIn: a request")) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.decode();
    string origin, who;
    int32_t code = 0;
    if (!(s.route(origin) && s.route(who) && s.route(code))) {
        dprintfx(D_ALWAYS, "RemoteCommandIn: a request from %s could not be read.\n", c->peer_text.chars());
        status_ = 0;
        return;
    }
    RemoteAnswer a;
    if (!is_relayed_code(code)) {
        dprintfx(D_ALWAYS, "RemoteCommandIn: a request of code %d from cluster %s is refused.\n", code, origin.chars());
        s.skiprecord();
        a = not_sent("A request of code " + std::to_string(code) + " is not taken from another cluster.");
        status_ = reply(s, 0, a);
        return;
    }
    Context* parms = decode_relayed_parms(s, code);
    if (!parms || !s.skiprecord() || who.empty()) {
        dprintfx(D_ALWAYS, "RemoteCommandIn: the %s request from cluster %s could not be read.\n",
                 relayed_code_name(code), origin.chars());
        if (parms) parms->rel_ref("decode_relayed_parms");
        a = not_sent("The request could not be read by the scheduling daemon of the cluster.");
        status_ = reply(s, code, a);
        return;
    }
    const std::string user = who.chars();
    Schedd& d = *Schedd::theSchedd;
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        a = not_sent("User " + user + " has no account on " + d.host() + " of the other cluster.");
    } else {
        a = send_in_users_name(user, static_cast<uint32_t>(found->pw_uid), code, parms);
    }
    parms->rel_ref("decode_relayed_parms");
    dprintfx(D_ALWAYS, "RemoteCommandIn: the %s request of %s from cluster %s: %s.\n", relayed_code_name(code),
             user.c_str(), origin.chars(), outcome_text(a).c_str());
    status_ = reply(s, code, a);
}

}  // namespace

// ---- the outcome ----

void UserRequestOutcome::finish(const RemoteAnswer& a) {
    std::lock_guard<std::mutex> lk(m_);
    if (done_) return;
    answer_ = a;
    done_ = true;
    cv_.notify_all();
}

void UserRequestOutcome::fail(const std::string& why) { finish(not_sent(why)); }

RemoteAnswer UserRequestOutcome::wait(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lk(m_);
    if (!cv_.wait_for(lk, bound, [this] { return done_; }))
        return not_sent("The central manager did not answer in time; the request may still be carried out.");
    return answer_;
}

// ---- the request to the central manager ----

UserRequestOutbound::UserRequestOutbound(int32_t code, Context* parms, std::string credential,
                                         std::shared_ptr<UserRequestOutcome> outcome)
    : OutboundTransAction(code, SOCKET_STREAM), code_(code), parms_(parms), credential_(std::move(credential)),
      outcome_(std::move(outcome)) {
    parms_->get_ref("UserRequestOutbound");
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_CM_KIND);
}

UserRequestOutbound::~UserRequestOutbound() {
    // A request dropped unanswered (its queue purged) still gets an outcome;
    // an earlier one counts.
    outcome_->fail(sent_ ? "The central manager's answer was lost; the request may have been carried out."
                         : "The request was not sent to the central manager.");
    parms_->rel_ref("UserRequestOutbound");
}

void UserRequestOutbound::do_command() {
    QwStream& s = *stream_;
    s.encode();
    Element* e = parms_;
    string cred(credential_.c_str());
    int ok = e->route(s) && s.route(cred) && s.endofrecord(1);
    sent_ = ok != 0;
    RemoteAnswer a;
    a.relayed = 1;
    if (ok) {
        s.decode();
        ok = s.route(a.answer);
        if (ok && code_ == kModifyCommand && a.answer != 0) {
            // The reasons follow in a record of their own.
            s.skiprecord();
            ArrayElement acks(QW_INTEGER, &a.acks, 0), ids(QW_STRING, &a.ids, 0), texts(QW_STRING, &a.texts, 0);
            if (acks.route(s) && ids.route(s)) texts.route(s);
        }
        s.skiprecord();
    }
    status_ = ok;
    // A failed exchange is settled by reInit: sent again while nothing went
    // out, given up once the record did.
    if (ok) outcome_->finish(a);
}

OutboundTransAction::_reinit_rc UserRequestOutbound::reInit(int attempts) {
    Schedd* d = Schedd::theSchedd;
    if (sent_) {
        outcome_->fail("The central manager's answer was lost; the request may have been carried out.");
        return REINIT_GIVE_UP;
    }
    if (attempts < kCmAttempts && d && !d->stopping()) return REINIT_RETRY;
    outcome_->fail("The central manager cannot be reached.");
    return REINIT_GIVE_UP;
}

int UserRequestOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}

void UserRequestOutbound::cancel() { outcome_->fail("The request was not sent to the central manager."); }

void UserRequestOutbound::dequeued() {
    OutboundTransAction::dequeued();
    outcome_->fail("The request was not sent to the central manager.");
}

void register_remote_commands(Schedd& p) {
    p.registerCommand(REMOTE_COMMAND, "RemoteCommand", &CommandDriver<RemoteCommandInbound>::run);
    p.commandTable()->open_to_local_users(REMOTE_COMMAND);
    p.registerCommand(REMOTE_COMMAND_IN, "RemoteCommandIn", &CommandDriver<RemoteCommandInInbound>::run);
}
