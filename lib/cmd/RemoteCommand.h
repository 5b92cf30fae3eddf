// Requests of a user for the central manager of another cluster of the
// multicluster: remove (39), hold (40), priority (38) and modify (35).
//
// They travel through the scheduling daemons.  The command asks its own
// machine's scheduling daemon on the Unix socket, where the kernel names
// the user (REMOTE_COMMAND: the cluster's name, the request's code, its
// record).  That daemon hands the request to the scheduling daemon of the
// other cluster over TCP with the cluster key the clusters share
// (REMOTE_COMMAND_IN: this cluster's name, the user's name, the code, the
// record); that one sends it to its central manager in the user's name,
// with a credential it signs, and the central manager decides as for a
// request of its own cluster.  The answer comes back the same way: whether
// the request reached the central manager (with the reason when not), the
// central manager's integer and, for a refused modify request, its lists
// of reason codes, identifiers and texts.
#pragma once

#include <cstdint>
#include <string>

#include "stream/Vector.h"
#include "util/QwString.h"

class Context;
class QwStream;

constexpr int32_t REMOTE_COMMAND = 137;
constexpr int32_t REMOTE_COMMAND_IN = 138;

// How long each hop waits: the other cluster's scheduling daemon for its
// central manager, the first daemon for the other one, the command for
// its daemon.  Each is longer than the hop behind it.
constexpr int REMOTE_CM_WAIT_S = 40;
constexpr int REMOTE_PEER_WAIT_S = 60;
constexpr int REMOTE_PEER_AUTH_MS = 10000;
constexpr int REMOTE_COMMAND_WAIT_S = 90;

struct RemoteAnswer {
    // 1 when the request reached the other cluster's central manager.
    int32_t relayed = 0;
    // Why it did not, when it did not.
    std::string reason;
    // The central manager's answer (0 taken).
    int32_t answer = -1;
    // A refused modify request: the reason codes, the identifiers and the
    // texts the central manager gave.
    Vector<int> acks{0, 5};
    Vector<string> ids{0, 5};
    Vector<string> texts{0, 5};
};

// The request codes that are carried to another cluster.
bool is_relayed_code(int32_t code);

// The name of a relayed request, for log lines: "cancel", "hold" ...
const char* relayed_code_name(int32_t code);

// Reads the record of a relayed request of code from s (decoding) into a
// new record of the code's kind, referenced once; null when the code is
// not one that is relayed or the record cannot be read.
Context* decode_relayed_parms(QwStream& s, int32_t code);

// Routes an answer (the direction of s), the lists only for a modify
// request the central manager refused; the stream's record is not ended.
int route_remote_answer(QwStream& s, int32_t code, RemoteAnswer& a);

// Sends the request of code with its record to the central manager of
// cluster through the scheduling daemons and reads the answer.  False,
// with the reason in a.reason, when it was not sent there.
bool send_remote_request(int32_t code, Context* parms, const string& cluster, RemoteAnswer& a);

// The result of a command's request from its answer: 1 taken, -1 the
// requester was refused, 0 not sent.
int remote_result(const RemoteAnswer& a);
