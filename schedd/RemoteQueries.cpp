// Queries and submissions of a user for another cluster of the
// multicluster (wire forms in cmd/Multicluster.h).
//
// REMOTE_QUERY and REMOTE_SUBMIT come from a user of this machine on the
// Unix socket: the kernel names the user.  The daemon hands them over to
// the scheduling daemon of the named cluster (REMOTE_QUERY_IN,
// REMOTE_SUBMIT_IN, over TCP with the cluster key), which asks its own
// central manager, or takes the job in the user's name, and answers.  The
// answer of a query is carried back record by record, never held whole;
// each hop is bounded in time, and a hop that cannot go on is answered
// "not reached" with the reason.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Schedd.h"
#include "ScheddTransactions.h"
#include "cmd/Multicluster.h"
#include "cmd/RemoteCommand.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "record/Context.h"
#include "record/Element.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "submit/Submit.h"
#include "trans/CommandDriver.h"
#include "stream/Vector.h"

namespace {

// The bound holds for a job file read from a user or a peer and for one sent on: 16 << 20 is
// 16,777,216 bytes. xdr_bytes fails on a longer text, so an oversized file ends up on the same
// path as a submission that cannot be read.
constexpr unsigned int kJobFileMaxBytes = 16u << 20;

// The route flag the central manager answers each relayed query with.
bool query_route_flag(int32_t code, uint32_t& flag) {
    // This switch is also the list of query codes that may be relayed: both ends of the hop refuse
    // a code that falls to the default, and flag then keeps the caller's value. A code added here
    // is let through on both sides, and copy_answer must be able to carry its answer.
    switch (code) {
        case 31: flag = 0x3100001f; return true;   // jobs
        case 32: flag = 0x38000020; return true;   // machines
        case 18: flag = 0x38000012; return true;   // the cluster record
        case 119: flag = 0x38000077; return true;  // classes
        default: return false;
    }
}

// The query record of a relayed query, referenced once; null when the
// stream does not hold one.
QueryParms* read_query_parms(QwStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return nullptr;
    QueryParms* q = dynamic_cast<QueryParms*>(e);
    // The stream may hold a well-formed element of another type. It is discarded here because no
    // reference was taken on it yet.
    if (!q) {
        Element::discard(e);
        return nullptr;
    }
    // The caller owes one rel_ref for this reference on each path that leaves it, including the
    // refusals.
    q->get_ref("RemoteQuery");
    return q;
}

// The user the kernel names on the Unix socket; empty for any other peer.
std::string local_user(const InboundTransAction& t) {
    const NetConnection* c = static_cast<const NetConnection*>(t.context());
    // The credential fields count only when has_peer_cred is set. An empty result is what the
    // callers test to refuse a request, so a peer without a kernel-given name must never yield a
    // text here.
    if (!c || !c->has_peer_cred || c->peer_cred.user.empty()) return std::string();
    return c->peer_cred.user.chars();
}

// A TCP stream to the scheduling daemon of cluster, past the cluster key
// handshake; null with why.
std::unique_ptr<QwStream> open_peer(const std::string& cluster, std::string& origin, std::string& why) {
    Schedd& d = *Schedd::theSchedd;
    QwCluster* cl = QwConfig::this_cluster;
    QwMCluster* mc = cl ? cl->getMCluster() : nullptr;
    // With no cluster configured, mc stays null as well, so a daemon outside a multicluster and
    // one without configuration get the same answer.
    if (!mc) {
        why = "No multicluster environment found.";
        return nullptr;
    }
    const QwMClusterMember* m = mc->member(string(cluster.c_str()));
    origin = mc->name.chars();
    std::string host;
    int port = 0;
    // An unknown cluster leaves host empty, and so does a member without a scheduling host; both
    // are refused below, after the reference on the multicluster has been given back.
    if (m) {
        host = m->schedd_host.chars();
        port = m->schedd_port;
    }
    // m points into mc, so host, port and origin are copied out before this release. Neither
    // pointer may be used past this line.
    mc->rel_ref();
    if (host.empty()) {
        why = "Cluster " + cluster + " is not a cluster of the multicluster.";
        return nullptr;
    }
    const std::string where = "The scheduling daemon of cluster " + cluster + " on " + host;
    const int fd = connect_tcp(host.c_str(), port, REMOTE_PEER_AUTH_MS);
    if (fd < 0) {
        why = where + " cannot be reached.";
        return nullptr;
    }
    string reason;
    // Until the handshake succeeds the descriptor belongs to no stream, so this failure path has
    // to close it itself. The peer's reason is appended only when there is one.
    if (!peer_auth_connect(fd, d.clusterKey(), d.host().c_str(), REMOTE_PEER_AUTH_MS, reason)) {
        ::close(fd);
        why = where + " cannot be reached" + (reason.empty() ? "" : std::string(": ") + reason.chars()) + ".";
        return nullptr;
    }
    std::unique_ptr<QwStream> s(new QwStream(new FileDesc(fd)));
    // Connecting and the handshake are each bounded by REMOTE_PEER_AUTH_MS; from here on the
    // stream gets its own limit, since the other daemon must first query its central manager
    // before it can answer.
    s->set_timeout(REMOTE_QUERY_PEER_WAIT_S);
    return s;
}

// Writes the refusal in the same opening form as a success, an integer and then a string, so that
// the reader decodes both before it knows the outcome. After a 0 nothing else follows in the
// record; after a 1 the string is empty and the answer comes next.
int answer_not_reached(QwStream& s, const std::string& why) {
    s.encode();
    int32_t zero = 0;
    string reason(why.c_str());
    return s.route(zero) && s.route(reason) && s.endofrecord(1);
}

// This daemon's multicluster description.
MClusterAnswer own_description() {
    const QwCluster* c = QwConfig::this_cluster;
    // The configured port is used only when it is above 0: 9700 stays 9700, while 0 or a missing
    // cluster gives 9605.
    const int port = c && c->schedd_stream_port > 0 ? c->schedd_stream_port : 9605;
    return mc_describe(Schedd::theSchedd->host(), port, c);
}

// Copies a multicluster description from in to out and ends out's record.
int copy_description(QwStream& in, QwStream& out) {
    // Unlike the records of a query, the description is read in full before anything of it is
    // written, so a failed read adds no partial description to out.
    MClusterAnswer a;
    in.decode();
    if (!route_mcluster_answer(in, a)) return 0;
    out.encode();
    return route_mcluster_answer(out, a) && out.endofrecord(1);
}

// Copies a query's answer, from the records up to its closing integer,
// from in to out (encoded with flag) and ends out's record.  1 when the
// whole answer went across.
int copy_answer(QwStream& in, QwStream& out, int32_t code, uint32_t flag) {
    in.decode();
    out.encode();
    if (code == 119) {
        // The classes come as four lists (names, maximum, free slots,
        // constraints), then the closing integer.
        Vector<string> names(0, 5);
        Vector<int> maximum(0, 5), free_slots(0, 5), constraints(0, 5);
        int32_t type = 0, admin = 0;
        // Everything is read before the first list is written. The word ahead of the closing value
        // must be QW_INTEGER; any other type means the lists were not followed by the expected
        // end, and the answer counts as broken.
        if (!(names.route(in) && maximum.route(in) && free_slots.route(in) && constraints.route(in) &&
              xdr_int(in.xdrs(), &type) && type == QW_INTEGER && xdr_int(in.xdrs(), &admin)))
            return 0;
        out.set_route_flag(flag);
        const int ok = names.route(out) && maximum.route(out) && free_slots.route(out) && constraints.route(out) &&
                       xdr_int(out.xdrs(), &type) && xdr_int(out.xdrs(), &admin);
        // The flag is stream state, so it is put back to 0 whether or not the writes succeeded,
        // before the record is ended.
        out.set_route_flag(0);
        return ok && out.endofrecord(1);
    }
    out.set_route_flag(flag);
    // Each pass holds one element and frees it before the next is read, so memory does not grow
    // with the answer. For two records and the closing integer the loop runs three times, and the
    // third pass breaks out.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(in, e) || !e) {
            out.set_route_flag(0);
            return 0;
        }
        // The type is taken before routing because the element is discarded before last is tested
        // again. The closing integer goes out with flag 0, unlike the records ahead of it.
        const bool last = e->type() == QW_INTEGER;
        if (last) out.set_route_flag(0);
        const int ok = e->route(out);
        Element::discard(e);
        if (!ok) {
            out.set_route_flag(0);
            return 0;
        }
        if (last) break;
    }
    return out.endofrecord(1);
}

// 139: a user of this machine queries the central manager of another
// cluster.
class RemoteQueryInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;

private:
    // Handles the MCLUSTER_QUERY case of do_command, called once cluster and code have been read;
    // it sets status_ on each way out.
    void relay_description(const std::string& cluster, const std::string& user);
};

// The multicluster description of the scheduling daemon of another
// cluster, for a user of this machine.
void RemoteQueryInbound::relay_description(const std::string& cluster, const std::string& user) {
    QwStream& s = *stream_;
    // The rest of the request is consumed before the stream is turned round to answer. The result
    // is kept, because it also decides the status after a refusal.
    const bool read = s.skiprecord();
    std::string why;
    if (user.empty()) why = "A query for another cluster is taken only from a user of the scheduling daemon's machine.";
    else if (!read) why = "The query could not be read.";
    std::string origin;
    std::unique_ptr<QwStream> peer;
    if (why.empty()) peer = open_peer(cluster, origin, why);
    int32_t reached = 0;
    if (peer) {
        peer->encode();
        int32_t in = REMOTE_QUERY_IN, inner = MCLUSTER_QUERY;
        string from(origin.c_str()), who(user.c_str());
        string reason;
        // The peer gets the command word, then the origin, user and inner code that
        // RemoteQueryInInbound reads. No query record follows, since that side branches off on
        // MCLUSTER_QUERY before it looks for one.
        if (!(peer->route(in) && peer->route(from) && peer->route(who) && peer->route(inner) && peer->endofrecord(1))) {
            why = "The scheduling daemon of cluster " + cluster + " did not take the query.";
        } else {
            peer->decode();
            if (!(peer->route(reached) && peer->route(reason))) {
                // A half-read answer may have set reached already, for instance to 1 with the
                // reason missing. Resetting it keeps such an answer on the refusal path below.
                reached = 0;
                why = "The scheduling daemon of cluster " + cluster + " did not answer.";
            } else if (reached != 1) {
                why = reason.chars();
            }
        }
    }
    if (reached != 1) {
        dprintfx(D_ALWAYS, "RemoteQuery: the multicluster description of cluster %s for %s: not reached: %s\n",
                 cluster.c_str(), user.c_str(), why.c_str());
        // The refusal is sent even when the request could not be read, but the status is then 0,
        // as the stream's position in the request is unknown.
        status_ = answer_not_reached(s, why) && read;
        return;
    }
    s.encode();
    int32_t one = 1;
    string none;
    // The local user gets 1 and an empty reason first, then the description; copy_description ends
    // the record, so it is not ended here.
    status_ = s.route(one) && s.route(none) && copy_description(*peer, s);
    dprintfx(D_ALWAYS, "RemoteQuery: the multicluster description of cluster %s for %s: %s.\n", cluster.c_str(),
             user.c_str(), status_ ? "answered" : "the answer broke off");
}

// Reads the user's query, passes it with the user's name to the other cluster's daemon, and
// streams the answer back. Failures before the answer starts are gathered in why and sent through
// answer_not_reached; q is held only until the query has been sent on.
void RemoteQueryInbound::do_command() {
    QwStream& s = *stream_;
    const std::string user = local_user(*this);
    s.decode();
    string cluster;
    int32_t code = 0;
    if (!(s.route(cluster) && s.route(code))) {
        dprintfx(D_ALWAYS, "RemoteQuery: a query could not be read.\n");
        status_ = 0;
        return;
    }
    if (code == MCLUSTER_QUERY) {
        relay_description(cluster.chars(), user);
        return;
    }
    uint32_t flag = 0;
    // For a code that is not relayed, no record is read and q stays null, which makes read false
    // too. With code 50, say, the reason names the code, and the status is 0 although the refusal
    // may have gone out, because the request was not consumed to its end.
    QueryParms* q = query_route_flag(code, flag) ? read_query_parms(s) : nullptr;
    const bool read = q && s.skiprecord();
    std::string why;
    // The order of the tests picks the reason: a missing local user is reported first, then a code
    // that is not relayed, and only then a reading failure, which would otherwise hide the other
    // two.
    if (user.empty()) why = "A query for another cluster is taken only from a user of the scheduling daemon's machine.";
    else if (!query_route_flag(code, flag)) why = "A query of code " + std::to_string(code) + " does not go to another cluster.";
    else if (!read) why = "The query could not be read.";
    if (!why.empty()) {
        if (q) q->rel_ref("RemoteQuery");
        dprintfx(D_ALWAYS, "RemoteQuery: a query for cluster %s is refused: %s\n", cluster.chars(), why.c_str());
        status_ = answer_not_reached(s, why) && read ? 1 : 0;
        return;
    }
    std::string origin;
    std::unique_ptr<QwStream> peer = open_peer(cluster.chars(), origin, why);
    int sent = 0;
    if (peer) {
        peer->encode();
        int32_t in = REMOTE_QUERY_IN, inner = code;
        string from(origin.c_str()), who(user.c_str());
        Element* e = q;
        // These fields must stay in the order in which RemoteQueryInInbound reads them after the
        // command word: origin, user, code, query record.
        sent = peer->route(in) && peer->route(from) && peer->route(who) && peer->route(inner) && e->route(*peer) &&
               peer->endofrecord(1);
        if (!sent) why = "The scheduling daemon of cluster " + std::string(cluster.chars()) + " did not take the query.";
    }
    // Past the refusal above q cannot be null, since read needs it. It is released whether or not
    // a peer was found, before the possibly long wait for the answer.
    q->rel_ref("RemoteQuery");
    int32_t reached = 0;
    string reason;
    if (sent) {
        peer->decode();
        if (!(peer->route(reached) && peer->route(reason))) {
            reached = 0;
            why = "The scheduling daemon of cluster " + std::string(cluster.chars()) + " did not answer.";
        } else if (reached != 1) {
            why = reason.chars();
        }
    }
    // Covers a peer that was not opened, a query not taken, a missing answer and a refusal by the
    // other side; why was filled on each of these paths, the last with the peer's own reason.
    if (reached != 1) {
        dprintfx(D_ALWAYS, "RemoteQuery: the query of %s for cluster %s: not reached: %s\n", user.c_str(),
                 cluster.chars(), why.c_str());
        status_ = answer_not_reached(s, why);
        return;
    }
    s.encode();
    int32_t one = 1;
    string none;
    // Once the word "reached" went out, an answer that breaks off ends the
    // connection: the command sees the answer cut short.
    status_ = s.route(one) && s.route(none) && copy_answer(*peer, s, code, flag);
    dprintfx(D_ALWAYS, "RemoteQuery: the query %d of %s for cluster %s: %s.\n", code, user.c_str(), cluster.chars(),
             status_ ? "answered" : "the answer broke off");
}

// 141: the scheduling daemon of another cluster hands over a user's query
// for this cluster's central manager.
class RemoteQueryInInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

// The far end of the hop. An answer goes back to the other daemon once the request has been
// understood; an unreadable request just ends with status 0. The user's name arrives as text and
// serves the log lines here, while the central manager is sent the code and the query record.
void RemoteQueryInInbound::do_command() {
    if (!from_key_holder(*this, "RemoteQueryIn: a query")) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.decode();
    string origin, who;
    int32_t code = 0;
    if (!(s.route(origin) && s.route(who) && s.route(code))) {
        dprintfx(D_ALWAYS, "RemoteQueryIn: a query could not be read.\n");
        status_ = 0;
        return;
    }
    // This branch comes before query_route_flag, which does not know MCLUSTER_QUERY and would have
    // it refused.
    if (code == MCLUSTER_QUERY) {
        // Answered by this daemon itself.
        if (!s.skiprecord()) {
            status_ = 0;
            return;
        }
        MClusterAnswer a = own_description();
        s.encode();
        int32_t one = 1;
        string none;
        status_ = s.route(one) && s.route(none) && route_mcluster_answer(s, a) && s.endofrecord(1);
        dprintfx(D_ALWAYS, "RemoteQueryIn: the multicluster description for %s of cluster %s: %s.\n", who.chars(),
                 origin.chars(), status_ ? "answered" : "the answer broke off");
        return;
    }
    uint32_t flag = 0;
    if (!query_route_flag(code, flag)) {
        // The unread query is passed over first, so that the refusal does not start in the middle
        // of the incoming record.
        s.skiprecord();
        status_ = answer_not_reached(s, "A query of code " + std::to_string(code) + " is not taken from another cluster.");
        return;
    }
    QueryParms* q = read_query_parms(s);
    if (!q || !s.skiprecord()) {
        if (q) q->rel_ref("RemoteQueryIn");
        dprintfx(D_ALWAYS, "RemoteQueryIn: the query from cluster %s could not be read.\n", origin.chars());
        status_ = 0;
        return;
    }
    Schedd& d = *Schedd::theSchedd;
    // Host and port come from one snapshot, so a change of settings during the request cannot pair
    // an old host with a new port.
    const NetProcessSettings set = d.settingsSnapshot();
    std::string why;
    std::unique_ptr<QwStream> cm;
    // Without a configured central manager no connection is tried; -1 leads to the same answer as
    // a failed connect.
    const int fd = set.cm_host.empty() ? -1 : connect_tcp(set.cm_host.chars(), set.cm_stream_port, REMOTE_PEER_AUTH_MS);
    string reason;
    if (fd < 0) {
        why = "The central manager of cluster " + mc_local_cluster() + " cannot be reached.";
    } else if (!peer_auth_connect(fd, d.clusterKey(), d.host().c_str(), REMOTE_PEER_AUTH_MS, reason)) {
        ::close(fd);
        why = "The central manager of cluster " + mc_local_cluster() + " cannot be reached.";
    } else {
        cm.reset(new QwStream(new FileDesc(fd)));
        cm->set_timeout(REMOTE_QUERY_CM_WAIT_S);
        cm->encode();
        int32_t c = code;
        Element* e = q;
        // The central manager gets the plain query code and its record, without the origin and
        // user that framed them on the way here.
        if (!(cm->route(c) && e->route(*cm) && cm->endofrecord(1)))
            why = "The central manager of cluster " + mc_local_cluster() + " did not take the query.";
    }
    q->rel_ref("RemoteQueryIn");
    if (!why.empty()) {
        dprintfx(D_ALWAYS, "RemoteQueryIn: the query of %s from cluster %s: %s\n", who.chars(), origin.chars(),
                 why.c_str());
        status_ = answer_not_reached(s, why);
        return;
    }
    s.encode();
    int32_t one = 1;
    string none;
    // The leading 1 is sent once the central manager has taken the query, not once it has
    // answered. If its answer then fails, copy_answer gives 0 and the reader finds the record cut
    // short.
    status_ = s.route(one) && s.route(none) && copy_answer(*cm, s, code, flag);
    dprintfx(D_ALWAYS, "RemoteQueryIn: the query %d of %s from cluster %s: %s.\n", code, who.chars(), origin.chars(),
             status_ ? "answered" : "the answer broke off");
}

// 146: a command asks this daemon for its multicluster description.
class MClusterQueryInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

void MClusterQueryInbound::do_command() {
    QwStream& s = *stream_;
    s.decode();
    if (!s.skiprecord()) {
        status_ = 0;
        return;
    }
    MClusterAnswer a = own_description();
    s.encode();
    // The bare description goes back, without the integer and reason that precede it on the
    // relayed path.
    status_ = route_mcluster_answer(s, a) && s.endofrecord(1);
}

int reply_submit(QwStream& s, RemoteSubmitReply& r) {
    s.encode();
    return route_remote_submit_reply(s, r) && s.endofrecord(1);
}

// 142: a user of this machine submits a job to another cluster.
class RemoteSubmitInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

// Takes the job file from the local user, hands it to the other cluster's daemon and returns that
// daemon's reply. Nothing is stored here; the user's name comes from the kernel, not from the
// request.
void RemoteSubmitInbound::do_command() {
    QwStream& s = *stream_;
    const std::string user = local_user(*this);
    s.decode();
    string cluster, requested, name, dir;
    char* data = nullptr;
    unsigned int size = 0;
    // data starts as null so that xdr_bytes allocates the buffer itself. The chain stops at the
    // first failure, which may leave data null or set.
    const int ok = s.route(cluster) && s.route(requested) && s.route(name) && s.route(dir) &&
                   xdr_bytes(s.xdrs(), &data, &size, kJobFileMaxBytes) && s.skiprecord();
    // The text is copied and the buffer freed before ok is looked at, so a request that fails
    // after the file was read does not leak it. An empty file may leave data null and becomes an
    // empty text.
    const std::string text = data ? std::string(data, size) : std::string();
    std::free(data);
    RemoteSubmitReply r;
    r.cluster = cluster.chars();
    if (!ok) {
        dprintfx(D_ALWAYS, "RemoteSubmit: a submission could not be read.\n");
        status_ = 0;
        return;
    }
    if (user.empty()) {
        r.reason = "A job for another cluster is taken only from a user of the scheduling daemon's machine.";
        status_ = reply_submit(s, r);
        return;
    }
    std::string origin, why;
    std::unique_ptr<QwStream> peer = open_peer(r.cluster, origin, why);
    if (peer) {
        peer->encode();
        int32_t in = REMOTE_SUBMIT_IN;
        string from(origin.c_str()), who(user.c_str()), sender(Schedd::theSchedd->host().c_str());
        // xdr_bytes wants a non-const pointer for both directions; when encoding it only reads the
        // bytes, so text is not changed.
        char* bytes = const_cast<char*>(text.data());
        unsigned int n = static_cast<unsigned int>(text.size());
        if (!(peer->route(in) && peer->route(from) && peer->route(who) && peer->route(requested) &&
              peer->route(sender) && peer->route(name) && peer->route(dir) &&
              xdr_bytes(peer->xdrs(), &bytes, &n, kJobFileMaxBytes) && peer->endofrecord(1))) {
            why = "The scheduling daemon of cluster " + r.cluster + " did not take the job.";
        } else {
            peer->decode();
            RemoteSubmitReply got;
            // The job went out whole by now, so silence does not show that it was refused. The
            // reason says so, and the job is not sent a second time, which could run it twice.
            if (!route_remote_submit_reply(*peer, got)) {
                why = "The scheduling daemon of cluster " + r.cluster +
                      " did not answer; the job may have been taken there.";
            } else {
                r = got;
                // The user gets back the cluster name as requested, whatever name the other daemon
                // put in its reply.
                r.cluster = cluster.chars();
            }
        }
    }
    // When a reply came, why is empty and the other daemon's reason stays in place.
    if (!why.empty()) r.reason = why;
    dprintfx(D_ALWAYS, "RemoteSubmit: the job of %s for cluster %s: %s.\n", user.c_str(), r.cluster.c_str(),
             r.ok == 1 ? ("taken as " + r.job_id).c_str() : ("not taken: " + r.reason).c_str());
    status_ = reply_submit(s, r);
}

// 145: the scheduling daemon of another cluster hands over a user's job.
class RemoteSubmitInInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

// Submits the job on this machine as the local account of the same name. The reading order mirrors
// what RemoteSubmitInbound writes; a user without an account still gets a reply with the reason,
// while an unreadable job gets none.
void RemoteSubmitInInbound::do_command() {
    if (!from_key_holder(*this, "RemoteSubmitIn: a job")) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.decode();
    string origin, who, requested, sender, name, dir;
    char* data = nullptr;
    unsigned int size = 0;
    const int ok = s.route(origin) && s.route(who) && s.route(requested) && s.route(sender) && s.route(name) &&
                   s.route(dir) &&
                   xdr_bytes(s.xdrs(), &data, &size, kJobFileMaxBytes) && s.skiprecord();
    const std::string text = data ? std::string(data, size) : std::string();
    std::free(data);
    if (!ok || who.empty() || origin.empty()) {
        dprintfx(D_ALWAYS, "RemoteSubmitIn: a job from another cluster could not be read.\n");
        status_ = 0;
        return;
    }
    Schedd& d = *Schedd::theSchedd;
    RemoteSubmitReply r;
    r.cluster = mc_local_cluster();
    const std::string user = who.chars();
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r returns 0 with a null result for an unknown name and an error number when the
    // lookup fails, so both have to be tested. buf holds the strings of the entry and must live as
    // long as found is used.
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        r.reason = "User " + user + " has no account on " + d.host() + " of cluster " + r.cluster + ".";
    } else {
        SubmitReply got;
        // The origin of the job travels in this record beside the submission, so that the job
        // keeps the cluster, user, requested clusters and sending daemon it came with.
        JobRecord from;
        from.mc_submitting_cluster = origin.chars();
        from.mc_submitting_user = user;
        from.mc_requested = requested.chars();
        from.mc_sending_schedd = sender.chars();
        // The uid is the one this machine gives the name; no uid is taken from the other cluster,
        // where the same name may have another number.
        d.submit(name.chars(), dir.chars(), text, static_cast<uint32_t>(found->pw_uid), user, got, from);
        r.ok = got.ok;
        r.job_id = got.job_id;
        r.host = got.host;
        r.number = got.number;
        r.steps = got.steps;
        r.reason = got.reason;
    }
    dprintfx(D_ALWAYS, "RemoteSubmitIn: the job of %s from cluster %s: %s.\n", user.c_str(), origin.chars(),
             r.ok == 1 ? ("taken as " + r.job_id).c_str() : ("not taken: " + r.reason).c_str());
    status_ = reply_submit(s, r);
}

// 148: the central manager cancels a job that another cluster sent under
// the id of a job it holds with another queue date.
class RemoveDuplicateRemoteJobInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

void RemoveDuplicateRemoteJobInbound::do_command() {
    if (!schedd_order_from_central_manager(*this, "RemoveDuplicateRemoteJob order")) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.decode();
    string id;
    if (!(s.route(id) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "RemoveDuplicateRemoteJob: the order could not be read.\n");
        status_ = 0;
        return;
    }
    std::string why;
    // A 0 is an ordinary answer, sent back like any other: the status tells whether the reply went
    // out, not whether the job was cancelled. The reason stays in this daemon's log.
    int32_t answer = Schedd::theSchedd->cancel_duplicate_remote_job(id.chars(), why);
    if (answer)
        dprintfx(D_ALWAYS, "RemoveDuplicateRemoteJob: job %s, a duplicate of a job the central manager holds, is "
                 "cancelled.\n", id.chars());
    else
        dprintfx(D_ALWAYS, "RemoveDuplicateRemoteJob: job %s is not cancelled: %s.\n", id.chars(), why.c_str());
    s.encode();
    status_ = s.route(answer) && s.endofrecord(1);
}

}  // namespace

void register_remote_queries(Schedd& p) {
    p.registerCommand(148, "RemoveDuplicateRemoteJob", &CommandDriver<RemoveDuplicateRemoteJobInbound>::run);
    p.registerCommand(REMOTE_QUERY, "RemoteQuery", &CommandDriver<RemoteQueryInbound>::run);
    // Just the three commands a user starts on this machine are opened to local users. The
    // handlers of 141, 145 and 148 are not, and each begins by checking that its peer holds the
    // key or is the central manager.
    p.commandTable()->open_to_local_users(REMOTE_QUERY);
    p.registerCommand(MCLUSTER_QUERY, "MClusterQuery", &CommandDriver<MClusterQueryInbound>::run);
    p.commandTable()->open_to_local_users(MCLUSTER_QUERY);
    p.registerCommand(REMOTE_QUERY_IN, "RemoteQueryIn", &CommandDriver<RemoteQueryInInbound>::run);
    p.registerCommand(REMOTE_SUBMIT, "RemoteSubmit", &CommandDriver<RemoteSubmitInbound>::run);
    p.commandTable()->open_to_local_users(REMOTE_SUBMIT);
    p.registerCommand(REMOTE_SUBMIT_IN, "RemoteSubmitIn", &CommandDriver<RemoteSubmitInInbound>::run);
}
