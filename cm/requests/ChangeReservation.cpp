// The change-reservation request (124): its record read from the command,
// then the change decided (reservation/ReservationDecisions.h).
#include "core/CentralManager.h"
#include "model/cmStep.h"
#include "requests/ReservationFrame.h"
#include "requests/ReservationRequests.h"
#include "requests/UserCmd.h"
#include "state/cmState.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "thread/Timer.h"

using namespace reservation_frame;

ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
    // Runs for refused and failed requests too, since it hangs on the object's end and not on the
    // result.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// Only moves the command's record into request and decides nothing. It returns -1 when the record
// cannot be decoded and sends no answer itself; do_command does that.
int ChangeReservationInboundTransaction::receiveRequestfromAPI(ChangeReservationRequest& request) {
    static const char* const fn = "int ChangeReservationInboundTransaction::receiveRequestfromAPI()";
    Record<QwChangeReservationParms> rec;
    if (!rec.decode(*stream_)) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive reservation "
                 "request.\n");
        return -1;
    }
    if (rec->machine_kind == RESERVATION_BY_JOBSTEP) {
        // A step the command has just submitted may still be on its way.
        string key = rec->job_step;
        for (int count = 1; count <= 10; ++count) {
            // The delay comes before each look, so even a step already present costs one delay,
            // and an absent one costs ten. After the tenth look the request goes on regardless,
            // leaving the missing step to the decision.
            Timer::selectDelay(1000);
            if (cmStep* s = cm::thecm->global_steppath.find(&key)) {
                dprintfx(D_RESERVATION, "RES: %s: Step %s is found at count %d.\n", fn, key.chars(), count);
                // Only the step's presence matters here, so the reference from the lookup is given
                // back at once; the request carries the step's name, not the step.
                s->rel_ref(fn);
                break;
            }
        }
    }
    request.reservation_id = rec->reservation_id;
    request.node_list_input = rec->node_list;
    request.user_list = rec->user_list;
    request.group_list = rec->group_list;
    request.start_time_input = rec->start_time;
    request.duration_input = rec->duration;
    request.node_count_input = rec->number_of_nodes;
    request.number_of_vx_cnodes = rec->number_of_vx_cnodes;
    request.job_step = rec->job_step;
    request.new_group_owner = rec->new_group;
    request.new_owner = rec->new_owner;
    // These kinds say how the values above are meant to be used. The values are taken over
    // whatever the kinds are, so the decision must look at the kind first.
    request.start_time_change = rec->start_time_kind;
    request.duration_change = rec->duration_kind;
    request.machine_change = rec->machine_kind;
    request.shared_mode = rec->shared_mode;
    request.remove_on_idle_mode = rec->remove_on_idle_mode;
    request.user_list_change = rec->user_list_kind;
    request.group_list_change = rec->group_list_kind;
    request.group_owner_change = rec->group_change;
    request.owner_change = rec->owner_change;
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: Received request "
             "to change reservation %s\n",
             request.reservation_id.chars());
    return 0;
}

void ChangeReservationInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "RES: Got ChangeReservationCmd from API\n");
    dprintfx(D_PERF, "@@@ ChangeReservation\n");
    if (scheduler_refuses(*stream_, status_, "ChangeReservationCmd")) return;
    ChangeReservationRequest request;
    if (receiveRequestfromAPI(request) != 0) {
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
        status_ = send_code(*stream_, wire_code(ReservationResult::RequestNotReceived));
        return;
    }
    // The requester is read once the reservation is found and may change.
    request.identify = [this](ChangeReservationRequest& r) {
        r.requestor = authenticated_requester(*this);
        // Depends on the requestor set just before, so the two lines cannot be swapped.
        r.isQWadmin = user_is_administrator(r.requestor);
    };
    // Both callbacks capture this object, and request lives on this stack frame, so neither may be
    // kept after change_reservation returns. Results of the decision are answered through the
    // second one.
    change_reservation(*cm::thecm, request,
                       [this](ReservationResult result) { status_ = send_code(*stream_, wire_code(result)); });
}
