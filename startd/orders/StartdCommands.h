// The node daemon's administration and query requests: drain, flush,
// suspend and resume of the node, drain and resume of classes, the
// keyboard-activity notice, the notice of a new central manager, the
// request for a full machine update, the check of active steps, the removal
// of a step's status files, and the three queries: performance data (82),
// the workload-manager statistics (97) and the node's job steps (31).
//
// Requests that change what the node runs or whom it reports to are served
// only for a peer that may administer the node (peer_may_administer); any
// other peer is refused, logged and answered nothing.  The queries are
// answered to every authenticated peer (the framework never runs a request
// of a peer that failed authentication).  While the node daemon shuts down
// every request here but the job query is refused before it reads
// anything.
//
// The node-wide orders (drain, flush, suspend, resume) are the starter
// table's; the advertised state text follows them through the machine
// record (StartdMachine::currentState).
#pragma once

#include "steps/StartdMachine.h"
#include "stream/Vector.h"
#include "trans/TransAction.h"
#include "util/QwString.h"

class StarterTable;
class StartdPerfData;

struct StartdAdminSetup {
    StartdMachine* machine = nullptr;
    StarterTable* starters = nullptr;
    // Hosts whose authenticated TCP requests may administer the node.
    Vector<string> admin_hosts;
    // Users who may administer the node over its Unix socket (besides root
    // and the daemon's own user).
    Vector<string> administrators;
    bool (*shuttingDown)() = nullptr;
    void (*verifySteps)() = nullptr;
    void (*deleteStatusFiles)(const string& step_id) = nullptr;
};

// The process-wide setup the handlers read.
StartdAdminSetup& startd_admin_setup();

// 1 when the peer of request t may start, stop, drain or remove work on the
// node:
//   - over the node's Unix socket: the kernel-reported peer is root, the
//     daemon's own user or one of the setup's administrators;
//   - over TCP: the peer passed the cluster handshake and its
//     authenticated host is one of the setup's admin hosts (case-blind).
// Anything else is refused: a request without a connection (a datagram),
// a peer that failed validation or has no machine record.
int peer_may_administer(const InboundTransAction& t);

class StartdAdminTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Refuses every request once shutdown has begun.
    int commandFilter() override;

protected:
    // True when the peer may administer the node; otherwise logs the
    // refusal and marks the transaction failed.
    bool authorised(const char* what);
    StartdMachine* node() const { return startd_admin_setup().machine; }
};

#define QW_STARTD_ADMIN_CLASS(NAME)                                  \
    class NAME : public StartdAdminTransaction {                     \
    public:                                                          \
        NAME(QwStream& s, Machine* m) : StartdAdminTransaction(s, m) {} \
        void do_command() override;                                  \
    };

QW_STARTD_ADMIN_CLASS(DrainInboundTransaction)          // 45 "DrainStartd"
QW_STARTD_ADMIN_CLASS(ResumeInboundTransaction)         // 46 "ResumeStartd"
QW_STARTD_ADMIN_CLASS(FlushInboundTransaction)          // 47 "FlushStartd"
QW_STARTD_ADMIN_CLASS(SuspendInboundTransaction)        // 48 "SuspendStartd"
QW_STARTD_ADMIN_CLASS(DrainClassInboundTransaction)     // 85 "DrainClass"
QW_STARTD_ADMIN_CLASS(ResumeClassInboundTransaction)    // 86 "ResumeClass"
QW_STARTD_ADMIN_CLASS(RequestUpdateInboundTransaction)  // 80 "SendContextCmd"
QW_STARTD_ADMIN_CLASS(VerifyActiveInboundTransaction)   // 50 "VerifyStartdCmd"
QW_STARTD_ADMIN_CLASS(RmStartdFilesInboundTransaction)  // 17 "RmStartdFilesTx"
QW_STARTD_ADMIN_CLASS(RgxStatCommand)                   // 97 "QueryRgxStatCmd"
QW_STARTD_ADMIN_CLASS(XEventCommand)                    // 28 "XEvent"
QW_STARTD_ADMIN_CLASS(CMnotifyCommand)                  // 67 "CMnotifyStartd"
QW_STARTD_ADMIN_CLASS(DaemonInfoCommand)                // 82 "DaemonInfoCmd"

#undef QW_STARTD_ADMIN_CLASS

// 31 "queryJobs": answered also while the daemon shuts down.  The reply,
// one record: the job of every step asked for and held on the node (each
// routed with the route flag 0x4100001F), then the integer 9.
class QueryJobInboundTransaction : public InboundTransAction {
public:
    QueryJobInboundTransaction(QwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// The performance record of the node (DaemonInfoCmd), routed on stream as
// the whole reply: the job counters, the transaction counts of every
// machine record the node keeps (the machine index and the peers of its
// connections) and the steps held now.  1 when sent.
int performance_data_request(QwStream& stream);
// The same record without sending it.
void fill_performance_data(StartdPerfData& perf);
