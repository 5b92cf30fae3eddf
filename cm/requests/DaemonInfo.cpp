/*
 * Decodes one request and, if it is a QueryParms with QUERY_PERF set, has the preemption tracker
 * and the job-start graph print their state. It writes no answer on the stream itself.
 */
#include "requests/NegotiatorCmd.h"

#include "core/CentralManager.h"
#include "sched/JobStartPreempt.h"
#include "sched/PreemptResourcesTracker.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "record/Element.h"
#include "stream/NetStream.h"

void DaemonInfoInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ DaemonInfo\n");
    stream_->decode();
    Element* request = nullptr;
    if (!Element::route_decode(*stream_, request) || !request) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
        set_status(0);
        return;
    }
    QueryParms* query = dynamic_cast<QueryParms*>(request);
    if (query && (query->flags & QueryParms::QUERY_PERF)) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Got request for daemon info.\n");
        cm* process = cm::thecm;
        PreemptResourcesTracker::printAnalysis(process);
        if (JobStartPreemptCollection* graph = process ? JobStartPreemptCollection::of(*process) : nullptr) graph->print();
        PreemptResourcesTracker::printGlobalStepPath(process);
        PreemptResourcesTracker::printInventory(process);
    } else {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
    }
    // query points into the same object, so the request is discarded only after both branches. An
    // unknown type still ends with status 1; only a failed decode gives 0.
    Element::discard(request);
    set_status(1);
}
