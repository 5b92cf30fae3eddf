#include "NegotiatorCmd.h"

#include "CollectorCmd.h"
#include "ScheddOrders.h"
#include "StepLimit.h"

#include "daemon/NetProcess.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"

void negotiator_request_not_served(InboundTransAction& t) { t.set_status(0); }

int negotiator_give_up_control() {
    Thread::loseControl();
    return 1;
}

namespace {

struct Registration {
    int32_t code;
    const char* name;
    CommandRunFn run;
};

const Registration kTable[] = {
    {7, "JobNew", &CommandDriver<JobNewCommand>::run},
    {8, "JobRemoved", &CommandDriver<JobRemovedCommand>::run},
    {9, "JobStarted", &CommandDriver<JobStartedCommand>::run},
    {10, "JobCompleted", &CommandDriver<JobCompletedCommand>::run},
    {11, "JobRejected", &CommandDriver<JobRejectedCommand>::run},
    {12, "JobVacated", &CommandDriver<JobVacatedCommand>::run},
    {14, "GetActiveScheddsCmd", &CommandDriver<GetActiveScheddsInboundTransaction>::run},
    {18, "QueryClusters", &CommandDriver<QueryClusters>::run},
    {19, "ScheddInfo", &CommandDriver<ScheddInfoInboundTransaction>::run},
    {20, "StartdInfo", &CommandDriver<StartdInfoInboundTransaction>::run},
    {21, "CleanMachCmd", &CommandDriver<CleanMachCommand>::run},
    // Code 21 is registered a second time with the same values.
    {21, "CleanMachCmd", &CommandDriver<CleanMachCommand>::run},
    {22, "ScheddReset", &CommandDriver<ScheddResetCommand>::run},
    {23, "ScheddInfo", &CommandDriver<ScheddInfoCommand>::run},
    {24, "ScheddShutdown", &CommandDriver<ScheddShutdownCommand>::run},
    {27, "StartdShutdown", &CommandDriver<StartdShutdownCommand>::run},
    {31, "QueryJobs", &CommandDriver<QueryJobs>::run},
    {32, "QueryMachines", &CommandDriver<QueryMachines>::run},
    {35, "ModifyJob", &CommandDriver<ModifyJobInboundTransaction>::run},
    {38, "Prio", &CommandDriver<PrioCommand>::run},
    {39, "Remove", &CommandDriver<RemoveCommand>::run},
    {40, "Hold", &CommandDriver<HoldCommand>::run},
    {41, "OrderUser", &CommandDriver<OrderUserCommand>::run},
    {42, "OrderJob", &CommandDriver<OrderJobCommand>::run},
    {82, "DaemonInfo", &CommandDriver<DaemonInfoInboundTransaction>::run},
    {84, "Start", &CommandDriver<StartCommand>::run},
    {90, "StepLimitCmd", &CommandDriver<StepLimitInboundTransaction>::run},
    {93, "CkptUpdate", &CommandDriver<CmCkptUpdateInboundTransaction>::run},
    {95, "PreemptJob", &CommandDriver<PreemptJobInboundTransaction>::run},
    {98, "PreemptedJob", &CommandDriver<JobPreemptedInboundTransaction>::run},
    {99, "ResumedJob", &CommandDriver<JobResumedInboundTransaction>::run},
    {114, "StartingJob", &CommandDriver<JobStartingInboundTransaction>::run},
    {119, "QueryClasses", &CommandDriver<QueryClassesInboundTransaction>::run},
    {120, "SendAllAdapters", &CommandDriver<SendAllAdaptersInboundTransaction>::run},
    {123, "MakeReservation", &CommandDriver<MakeReservationInboundTransaction>::run},
    {124, "ChangeReservation", &CommandDriver<ChangeReservationInboundTransaction>::run},
    {125, "RemoveReservation", &CommandDriver<RemoveReservationInboundTransaction>::run},
    {126, "JobBind", &CommandDriver<JobBindInboundTransaction>::run},
    {127, "QueryReservations", &CommandDriver<QueryReservationsInboundTransaction>::run},
    {132, "ReservationSync", &CommandDriver<ReservationSyncInboundTransaction>::run},
    {134, "RunScheduler", &CommandDriver<RunSchedulerInboundTransaction>::run},
    {143, "MoveJob", &CommandDriver<MoveJobInboundTransaction>::run},
    {147, "QueryJobSchedd", &CommandDriver<QueryJobs>::run},
    {150, "QueryVexmesh", &CommandDriver<QueryVexmesh>::run},
    {153, "sendFairShareData", &CommandDriver<SendFairShareDataInboundTransaction>::run},
    {154, "QueryFairShare", &CommandDriver<QueryFairShareInboundTransaction>::run},
    {155, "FairShareOrder", &CommandDriver<FairShareOrderInboundTransaction>::run},
    {156, "MoveSpoolJobs", &CommandDriver<MoveSpoolJobsInboundTransaction>::run},
    {169, "SendDaemonsRunsHere", &CommandDriver<SendCMDaemonsRunsHereInboundTransaction>::run},
};

}  // namespace

int register_negotiator_commands(NetProcess& process) {
    install_schedd_handlers();
    install_schedd_orders();
    install_step_limits();
    int registered = 0;
    for (const Registration& r : kTable) registered += process.registerCommand(r.code, r.name, r.run) ? 1 : 0;
    return registered;
}
