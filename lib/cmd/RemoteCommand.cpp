/*
 * Carries modify, priority, cancel and hold requests to another cluster of the multicluster by way
 * of this machine's scheduling daemon. send_remote_request checks the target, writes the request
 * and reads the RemoteAnswer from the same stream. On the receiving end, decode_relayed_parms
 * rebuilds the parameter record from the inner command code. route_remote_answer follows the
 * stream's current direction, so the caller sets encode or decode first.
 */
#include "cmd/RemoteCommand.h"

#include <memory>

#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "model/PrioParms.h"
#include "model/RequestParms.h"
#include "record/Element.h"
#include "stream/NetStream.h"

namespace {

constexpr int32_t kModify = 35;
constexpr int32_t kPrio = 38;
constexpr int32_t kCancel = 39;
constexpr int32_t kHold = 40;

Context* new_parms(int32_t code) {
    switch (code) {
        case kModify: return new QwModifyParms(0);
        case kPrio: return new QwPrioParms(0);
        case kCancel: return new QwCancelParms(0);
        case kHold: return new QwHoldParms(0);
        default: return nullptr;
    }
}

}  // namespace

// A further relayed code also needs a case in new_parms, or decode_relayed_parms answers null for
// it.
bool is_relayed_code(int32_t code) { return code == kModify || code == kPrio || code == kCancel || code == kHold; }

const char* relayed_code_name(int32_t code) {
    switch (code) {
        case kModify: return "modify";
        case kPrio: return "priority";
        case kCancel: return "cancel";
        case kHold: return "hold";
        default: return "unknown";
    }
}

// On success the caller holds one reference and must release it. An unknown code answers null
// before anything is read from the stream.
Context* decode_relayed_parms(QwStream& s, int32_t code) {
    Context* parms = new_parms(code);
    if (!parms) return nullptr;
    parms->get_ref("decode_relayed_parms");
    s.decode();
    // Decoded into the record of the code's kind: a record of another kind
    // is refused by its type code.
    Element* e = parms;
    if (!Element::route_decode(s, e)) {
        parms->rel_ref("decode_relayed_parms");
        return nullptr;
    }
    return parms;
}

int route_remote_answer(QwStream& s, int32_t code, RemoteAnswer& a) {
    string reason(a.reason.c_str());
    if (!(s.route(a.relayed) && s.route(reason) && s.route(a.answer))) return 0;
    a.reason = reason.chars();
    // The three lists travel only for a relayed modify with a nonzero answer. Both ends test
    // values already routed, so they agree on where the answer ends: code 35 with relayed 1 and
    // answer -1 carries lists, code 39 never does.
    if (code != kModify || a.relayed != 1 || a.answer == 0) return 1;
    ArrayElement acks(QW_INTEGER, &a.acks, 0), ids(QW_STRING, &a.ids, 0), texts(QW_STRING, &a.texts, 0);
    return acks.route(s) && ids.route(s) && texts.route(s);
}

// True means the request was relayed, not that it was accepted: relayed 1 with answer -1 still
// returns true. On false, a.reason says why.
bool send_remote_request(int32_t code, Context* parms, const string& cluster, RemoteAnswer& a) {
    a = RemoteAnswer();
    ApiProcess::create(1);
    QwCluster* cl = QwConfig::this_cluster;
    QwMCluster* mc = cl ? cl->getMCluster() : nullptr;
    if (!mc) {
        a.reason = "No multicluster environment found.";
        return false;
    }
    const bool known = mc->member(cluster) != nullptr;
    mc->rel_ref();
    if (!known) {
        a.reason = std::string("Cluster ") + cluster.chars() + " is not a cluster of the multicluster.";
        return false;
    }
    std::unique_ptr<QwStream> s;
    string why;
    // The scheduling daemon of this machine, on its Unix socket: the
    // kernel names the user to it.
    if (open_schedd(nullptr, s, why) != QW_API_OK) {
        a.reason = std::string("Cannot connect to the scheduling daemon of this machine: ") + why.chars() + ".";
        return false;
    }
    s->set_timeout(REMOTE_COMMAND_WAIT_S);
    s->encode();
    int32_t relay = REMOTE_COMMAND, inner = code;
    // The target and inner code go ahead of the record, because the reader needs the code to
    // choose the record's type.
    string target = cluster;
    Element* e = parms;
    if (!(s->route(relay) && s->route(target) && s->route(inner) && e->route(*s) && s->endofrecord(1))) {
        a.reason = "The request could not be sent to the scheduling daemon of this machine.";
        return false;
    }
    s->decode();
    // Read into a separate object so that a broken answer leaves no partial values in a.
    RemoteAnswer got;
    if (!route_remote_answer(*s, code, got)) {
        a.reason = std::string("The scheduling daemon of this machine did not answer for cluster ") + cluster.chars() +
                   ".";
        return false;
    }
    s->skiprecord();
    a = got;
    if (a.relayed != 1) {
        if (a.reason.empty()) a.reason = std::string("The request was not sent to cluster ") + cluster.chars() + ".";
        return false;
    }
    return true;
}

// Without relayed 1 the answer is ignored and the result is 0; relayed 1 with answer 0 gives 1.
int remote_result(const RemoteAnswer& a) {
    return a.relayed == 1 ? user_request_result(a.answer) : 0;
}
