/*
 * Binds each request code the central manager serves to the code that runs it, and installs the
 * hooks some of those handlers work with. A constant table pairs a code and a name with the run
 * function of a command driver made for one handler class, and the registration routine walks it
 * once to fill the process's command table. Whether a request is open to local users follows from
 * the handler's base class, so the table rows do not state it. The settings made for single codes
 * come after the walk.
 */
#include "requests/NegotiatorCmd.h"
#include "requests/AdminCmd.h"
#include "requests/FairShareRequests.h"
#include "requests/JobControl.h"
#include "requests/PrioRequests.h"
#include "requests/StartCmd.h"
#include "requests/QueryClasses.h"
#include "requests/ReservationRequests.h"
#include "requests/UserCmd.h"

#include <type_traits>

#include "nodes/CkptUpdate.h"
#include "nodes/CollectorCmd.h"
#include "schedd/ScheddFairShare.h"
#include "schedd/ScheddOrders.h"
#include "nodes/StepLimit.h"
#include "state/cmState.h"

#include "daemon/NetProcess.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"

namespace {

// One row of the table. It holds no handler object, only a function pointer, so two codes can
// share a class, as 31 and 147 do with QueryJobs.
struct Registration {
    int32_t code;
    const char* name;
    CommandRunFn run;
    // The requests of commands and of the programming interface: a local
    // user may send them over the Unix-domain socket.
    bool user_request;
};

// Derives a row from the handler type at compile time. For example, DaemonInfoInboundTransaction
// (82) derives from UserCommand and so from QwUserCommand, which gives user_request true. The test
// needs the complete class, so the header that defines a handler must be included above; a forward
// declaration is not enough.
template <class T>
constexpr Registration entry(int32_t code, const char* name) {
    return {code, name, &CommandDriver<T>::run, std::is_base_of<QwUserCommand, T>::value};
}

// Changing a handler's base class can change who may send its request, with no edit here.
const Registration kTable[] = {
    entry<JobNewCommand>(7, "JobNew"),
    entry<JobRemovedCommand>(8, "JobRemoved"),
    entry<JobStartedCommand>(9, "JobStarted"),
    entry<JobCompletedCommand>(10, "JobCompleted"),
    entry<JobRejectedCommand>(11, "JobRejected"),
    entry<JobVacatedCommand>(12, "JobVacated"),
    entry<GetActiveScheddsInboundTransaction>(14, "GetActiveScheddsCmd"),
    entry<QueryClusters>(18, "QueryClusters"),
    entry<ScheddInfoInboundTransaction>(19, "ScheddInfo"),
    entry<StartdInfoInboundTransaction>(20, "StartdInfo"),
    entry<CleanMachCommand>(21, "CleanMachCmd"),
    // Code 21 is registered a second time with the same values.
    entry<CleanMachCommand>(21, "CleanMachCmd"),
    entry<ScheddResetCommand>(22, "ScheddReset"),
    entry<ScheddInfoCommand>(23, "ScheddInfo"),
    entry<ScheddShutdownCommand>(24, "ScheddShutdown"),
    entry<StartdShutdownCommand>(27, "StartdShutdown"),
    entry<QueryJobs>(31, "QueryJobs"),
    entry<QueryMachines>(32, "QueryMachines"),
    entry<ModifyJobInboundTransaction>(35, "ModifyJob"),
    entry<PrioCommand>(38, "Prio"),
    entry<RemoveCommand>(39, "Remove"),
    entry<HoldCommand>(40, "Hold"),
    entry<OrderUserCommand>(41, "OrderUser"),
    entry<OrderJobCommand>(42, "OrderJob"),
    entry<DaemonInfoInboundTransaction>(82, "DaemonInfo"),
    entry<StartCommand>(84, "Start"),
    entry<StepLimitInboundTransaction>(90, "StepLimitCmd"),
    entry<CmCkptUpdateInboundTransaction>(93, "CkptUpdate"),
    entry<PreemptJobInboundTransaction>(95, "PreemptJob"),
    entry<JobPreemptedInboundTransaction>(98, "PreemptedJob"),
    entry<JobResumedInboundTransaction>(99, "ResumedJob"),
    entry<JobStartingInboundTransaction>(114, "StartingJob"),
    entry<QueryClassesInboundTransaction>(119, "QueryClasses"),
    entry<SendAllAdaptersInboundTransaction>(120, "SendAllAdapters"),
    entry<MakeReservationInboundTransaction>(123, "MakeReservation"),
    entry<ChangeReservationInboundTransaction>(124, "ChangeReservation"),
    entry<RemoveReservationInboundTransaction>(125, "RemoveReservation"),
    entry<JobBindInboundTransaction>(126, "JobBind"),
    entry<QueryReservationsInboundTransaction>(127, "QueryReservations"),
    entry<ReservationSyncInboundTransaction>(132, "ReservationSync"),
    entry<RunSchedulerInboundTransaction>(134, "RunScheduler"),
    entry<MoveJobInboundTransaction>(143, "MoveJob"),
    entry<QueryJobs>(147, "QueryJobSchedd"),
    entry<QueryVexmesh>(150, "QueryVexmesh"),
    entry<SendFairShareDataInboundTransaction>(153, "sendFairShareData"),
    entry<QueryFairShareInboundTransaction>(154, "QueryFairShare"),
    entry<FairShareOrderInboundTransaction>(155, "FairShareOrder"),
    entry<MoveSpoolJobsInboundTransaction>(156, "MoveSpoolJobs"),
    entry<SendCMDaemonsRunsHereInboundTransaction>(169, "SendDaemonsRunsHere"),
};

}  // namespace

// The cast yields null when the process is not a cmState; the report handlers are then left out,
// but the rest of the setup still runs.
int register_negotiator_commands(NetProcess& process) {
    // The daemon's state applies the reports its table's handlers file.
    if (cmState* state = dynamic_cast<cmState*>(&process)) install_schedd_handlers(*state);
    // These two take no process and run whatever the cast gave.
    install_schedd_orders();
    install_step_limits();
    int registered = 0;
    for (const Registration& r : kTable) {
        // A refused entry is neither counted nor opened to local users by this loop.
        if (!process.registerCommand(r.code, r.name, r.run)) continue;
        ++registered;
        if (r.user_request) process.commandTable()->open_to_local_users(r.code);
    }
    // An administrator's qwcancel -f sends the clean-machine request, a
    // daemon request the handler itself keeps to administrators.
    process.commandTable()->open_to_local_users(21);
    // A job list may hold a job of many steps: its request may be longer
    // than the others.
    process.commandTable()->set_request_limit(7, JOB_LIST_MAX_REQUEST_BYTES);
    // Counts entries, not distinct codes: a result below 49 means that at least one row was
    // refused.
    return registered;
}
