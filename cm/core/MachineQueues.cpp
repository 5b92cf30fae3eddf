#include "core/MachineQueues.h"

#include <strings.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "core/DaemonTransactions.h"
#include "model/cmMachine.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "stream/NetStream.h"
#include "trans/Commands.h"
#include "trans/MachineQueue.h"

namespace {

enum Kind { LOCAL = 0, SCHEDD = 1, STARTD = 2, MASTER = 3, KINDS = 4 };

struct Queues {
    std::mutex mutex;
    // By machine name: a machine record made again for the same host (after
    // a reconfiguration, say) finds the queue to that host's daemons.
    std::map<std::string, MachineQueue*> by_kind[KINDS];
    bool stopped = false;
};

Queues& queues() {
    static auto* q = new Queues;
    return *q;
}

MachineQueue* make_queue(Kind kind, const char* name) {
    if (kind == LOCAL) return new MachineQueue(MachineQueue::Local{}, name);
    MachineQueueSettings qs;
    int port = 0;
    cm* c = cm::thecm;
    if (c) {
        qs.key = &c->clusterKey();
        qs.my_host = c->myHostName();
        qs.io_timeout_s = c->settingsSnapshot().read_timeout_s;
    }
    if (QwCluster* cl = QwConfig::this_cluster)
        port = kind == SCHEDD ? cl->schedd_stream_port
                              : (kind == MASTER ? cl->master_stream_port : cl->startd_stream_port);
    // The master daemon runs on this machine: one that is not there
    // refuses at once, and a late one is found by the retries.
    if (kind == MASTER) qs.connect_timeout_ms = 2000;
    // The start orders and the other orders to a scheduling daemon follow
    // one another: its connection serves them all.
    if (kind == SCHEDD) qs.keep_idle_ms = MachineQueue::DAEMON_KEEP_IDLE_MS;
    return new MachineQueue(name, port, SOCKET_STREAM, qs);
}

// The queue of that kind to the machine of that name, made on first use.
MachineQueue* queue_named(Kind kind, const char* name) {
    Queues& q = queues();
    std::lock_guard<std::mutex> lk(q.mutex);
    MachineQueue*& slot = q.by_kind[kind][name];
    if (!slot) {
        slot = make_queue(kind, name);
        // A queue made after the stop takes nothing.
        if (q.stopped) slot->shutdown();
    }
    return slot;
}

MachineQueue* queue_of(Kind kind, cmMachine* machine) {
    return machine ? queue_named(kind, machine->name().chars()) : nullptr;
}

}  // namespace

MachineQueue* local_queue(cmMachine* machine) { return queue_of(LOCAL, machine); }
MachineQueue* schedd_queue(cmMachine* machine) { return queue_of(SCHEDD, machine); }
MachineQueue* startd_queue(cmMachine* machine) { return queue_of(STARTD, machine); }
MachineQueue* master_queue(cmMachine* machine) { return queue_of(MASTER, machine); }

namespace {

// The central manager's start-up notice to the master daemon: the code
// alone.
class CMnotifyTxOut : public OutboundTransAction {
public:
    CMnotifyTxOut() : OutboundTransAction(67, SOCKET_STREAM) {}
    void do_command() override { status_ = stream_->endofrecord(1); }
};

// The request to a node daemon for a full machine update: the code alone.
class RequestUpdateOutboundTransaction : public OutboundTransAction {
public:
    RequestUpdateOutboundTransaction() : OutboundTransAction(80, SOCKET_STREAM) {
        set_origin(QW_KIND_CM);
        set_destination(QW_KIND_STARTD);
    }
    void do_command() override { status_ = stream_ ? stream_->endofrecord(1) : 0; }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
};

}  // namespace

void queue_master_notice(cmMachine* local) {
    if (MachineQueue* q = master_queue(local)) q->enQueue(new CMnotifyTxOut, local);
}

int request_machine_updates() {
    // The machines of the administration file: the central manager that
    // has just started has no record yet of those it has not heard from.
    int queued = 0;
    for (const std::string& name : StanzaSet::names(QW_MACHINE_STANZA)) {
        if (strcasecmp(name.c_str(), "default") == 0) continue;
        if (MachineQueue* q = queue_named(STARTD, name.c_str()))
            queued += q->enQueue(new RequestUpdateOutboundTransaction, nullptr);
    }
    dprintfx(D_FULLDEBUG, "Asked %d node daemons for a full machine update.\n", queued);
    return queued;
}

int drain_machine_queues(cmMachine* machine, int timeout_ms) {
    std::vector<MachineQueue*> found;
    {
        Queues& q = queues();
        std::lock_guard<std::mutex> lk(q.mutex);
        for (auto& kind : q.by_kind)
            for (auto& [name, queue] : kind)
                if (!machine || name == machine->name().chars()) {
                    queue->get_ref("int drain_machine_queues(cmMachine*, int)");
                    found.push_back(queue);
                }
    }
    int all = 1;
    for (MachineQueue* queue : found) {
        if (!queue->drain(timeout_ms)) all = 0;
        queue->rel_ref("int drain_machine_queues(cmMachine*, int)");
    }
    return all;
}

void shutdown_machine_queues() {
    std::vector<MachineQueue*> found;
    {
        Queues& q = queues();
        std::lock_guard<std::mutex> lk(q.mutex);
        q.stopped = true;
        for (auto& kind : q.by_kind)
            for (auto& entry : kind) found.push_back(entry.second);
    }
    for (MachineQueue* queue : found) queue->shutdown();
}
