#include "core/MachineQueues.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "model/cmMachine.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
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

MachineQueue* make_queue(Kind kind, cmMachine* machine) {
    if (kind == LOCAL) return new MachineQueue(MachineQueue::Local{}, machine->name().chars());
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
    return new MachineQueue(machine->name().chars(), port, SOCKET_STREAM, qs);
}

MachineQueue* queue_of(Kind kind, cmMachine* machine) {
    if (!machine) return nullptr;
    Queues& q = queues();
    std::lock_guard<std::mutex> lk(q.mutex);
    MachineQueue*& slot = q.by_kind[kind][machine->name().chars()];
    if (!slot) {
        slot = make_queue(kind, machine);
        // A queue made after the stop takes nothing.
        if (q.stopped) slot->shutdown();
    }
    return slot;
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

}  // namespace

void queue_master_notice(cmMachine* local) {
    if (MachineQueue* q = master_queue(local)) q->enQueue(new CMnotifyTxOut, local);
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
