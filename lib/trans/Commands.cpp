/*
 * Answers questions about request codes from one constant table, giving the names and handler
 * classes each daemon uses for a code and the class that sends it. Every lookup by code goes
 * through wire_command(), a binary search, so the rows must stay in strictly ascending order of
 * code. The name and handler functions then pick a column of the row found, and pass on a null
 * both for a code without a row and for an empty column. The table is never written after it is
 * set up, so the lookups share no changing state and need no lock or order of calls.
 */
#include "trans/Commands.h"

#include <algorithm>
#include <iterator>

namespace {

// code, central manager name and handler, node daemon name and handler,
// sending class.
const WireCommand kCommands[] = {
    {0, nullptr, nullptr, nullptr, nullptr, "EOTCmd"},
    {2, nullptr, nullptr, nullptr, nullptr, "MachineDownCommand"},
    {3, nullptr, nullptr, "JobStart", "JobStartInboundTransaction", "JobStartCommand"},
    {4, nullptr, nullptr, nullptr, nullptr, "JobFlagsCommand"},
    {5, nullptr, nullptr, nullptr, nullptr, "JobPrioCommand"},
    {7, "JobNew", "JobNewCommand", nullptr, nullptr, nullptr},
    {8, "JobRemoved", "JobRemovedCommand", nullptr, nullptr, nullptr},
    {9, "JobStarted", "JobStartedCommand", nullptr, nullptr, nullptr},
    {10, "JobCompleted", "JobCompletedCommand", nullptr, nullptr, nullptr},
    {11, "JobRejected", "JobRejectedCommand", nullptr, nullptr, nullptr},
    {12, "JobVacated", "JobVacatedCommand", nullptr, nullptr, nullptr},
    {14, "GetActiveScheddsCmd", "GetActiveScheddsInboundTransaction", nullptr, nullptr, nullptr},
    {16, nullptr, nullptr, "PurgeJobCmd", "PurgeJobInboundTransaction", nullptr},
    {17, nullptr, nullptr, "RmStartdFilesTx", "RmStartdFilesInboundTransaction", nullptr},
    {18, "QueryClusters", "QueryClusters", nullptr, nullptr, nullptr},
    {19, "ScheddInfo", "ScheddInfoInboundTransaction", nullptr, nullptr, "ScheddInfoLocalTransaction"},
    {20, "StartdInfo", "StartdInfoInboundTransaction", nullptr, nullptr, "StartdInfoLocalTransaction"},
    {21, "CleanMachCmd", "CleanMachCommand", nullptr, nullptr, nullptr},
    {22, "ScheddReset", "ScheddResetCommand", nullptr, nullptr, nullptr},
    {23, "ScheddInfo", "ScheddInfoCommand", nullptr, nullptr, nullptr},
    {24, "ScheddShutdown", "ScheddShutdownCommand", nullptr, nullptr, nullptr},
    {25, nullptr, nullptr, nullptr, nullptr, "SendAllJobsCommand"},
    {27, "StartdShutdown", "StartdShutdownCommand", nullptr, nullptr, nullptr},
    {28, nullptr, nullptr, "XEvent", "XEventCommand", nullptr},
    {31, "QueryJobs", "QueryJobs", "queryJobs", "QueryJobInboundTransaction", nullptr},
    {32, "QueryMachines", "QueryMachines", nullptr, nullptr, nullptr},
    {33, nullptr, nullptr, nullptr, nullptr, "ControlCommand"},  // control request, qwctl -> master (MasterControl)
    {35, "ModifyJob", "ModifyJobInboundTransaction", "ExtendWallClockLimits",
     "ExtendWallClockLimitsInboundTransaction", "ModifyJobOutboundTransaction"},
    {38, "Prio", "PrioCommand", nullptr, nullptr, nullptr},
    {39, "Remove", "RemoveCommand", nullptr, nullptr, nullptr},
    {40, "Hold", "HoldCommand", nullptr, nullptr, nullptr},
    {41, "OrderUser", "OrderUserCommand", nullptr, nullptr, nullptr},
    {42, "OrderJob", "OrderJobCommand", nullptr, nullptr, nullptr},
    {45, nullptr, nullptr, "DrainStartd", "DrainInboundTransaction", nullptr},
    {46, nullptr, nullptr, "ResumeStartd", "ResumeInboundTransaction", nullptr},
    {47, nullptr, nullptr, "FlushStartd", "FlushInboundTransaction", nullptr},
    {48, nullptr, nullptr, "SuspendStartd", "SuspendInboundTransaction", nullptr},
    {50, nullptr, nullptr, "VerifyStartdCmd", "VerifyActiveInboundTransaction",
     "VerifyJobsOutboundTransaction"},
    {53, nullptr, nullptr, "KillJob", "KillJobCommand", nullptr},
    {55, nullptr, nullptr, "VerifyJob", "VerifyJobCommand", nullptr},
    {56, nullptr, nullptr, "VacateJob", "VacateJobCommand", nullptr},
    {60, nullptr, nullptr, nullptr, nullptr, nullptr},  // accounting update, node -> scheduling daemon
    {61, nullptr, nullptr, "AcctEventStartd", "AcctEventCommand", nullptr},
    {63, nullptr, nullptr, "JobStatus", "StatusUpdateInboundTransaction", nullptr},
    {64, nullptr, nullptr, "InitiateExec", "InitiateExecInboundCommand", nullptr},
    {65, nullptr, nullptr, nullptr, nullptr, "JobNotRunCommand"},
    {66, nullptr, nullptr, nullptr, nullptr, nullptr},  // central-manager time-out notice to the master
    {67, nullptr, nullptr, "CMnotifyStartd", "CMnotifyCommand", "CMnotifyTxOut"},
    {75, nullptr, nullptr, nullptr, nullptr, nullptr},  // node daemon -> starter
    {76, nullptr, nullptr, "PassOpenSocketStartd", "PassOpenSocketCommand", nullptr},
    {78, nullptr, nullptr, nullptr, nullptr, nullptr},  // step limits, node daemon -> starter
    {80, nullptr, nullptr, "SendContextCmd", "RequestUpdateInboundTransaction", nullptr},
    {82, "DaemonInfo", "DaemonInfoInboundTransaction", "DaemonInfoCmd", "DaemonInfoCommand", nullptr},
    {84, "Start", "StartCommand", nullptr, nullptr, nullptr},
    {85, nullptr, nullptr, "DrainClass", "DrainClassInboundTransaction", nullptr},
    {86, nullptr, nullptr, "ResumeClass", "ResumeClassInboundTransaction", nullptr},
    {88, nullptr, nullptr, "SendJobStepCmd", "SendJobStepInboundTransaction", nullptr},
    {89, nullptr, nullptr, "CompleteJob", "CompleteJobInboundCommand", nullptr},
    {90, "StepLimitCmd", "StepLimitInboundTransaction", "StepLimitCmd", "StepLimitCommand",
     "StepLimitOutboundTransaction"},
    {92, nullptr, nullptr, "SwitchTableFailureCmd", "SwitchTableFailureInboundTransaction", nullptr},
    {93, "CkptUpdate", "CmCkptUpdateInboundTransaction", "CkptUpdate",
     "StartdCkptUpdateInboundTransaction", nullptr},
    {94, nullptr, nullptr, "CkptOrder", "StartdCkptOrderInboundTransaction", nullptr},
    {95, "PreemptJob", "PreemptJobInboundTransaction", "JobPreempt", "JobPreemptCommand",
     "PreemptJobOutboundTransaction"},
    {96, nullptr, nullptr, "JobResume", "JobResumeCommand", "ResumeJobOutboundTransaction"},
    {97, nullptr, nullptr, "QueryRgxStatCmd", "RgxStatCommand", nullptr},
    {98, "PreemptedJob", "JobPreemptedInboundTransaction", nullptr, nullptr, nullptr},
    {99, "ResumedJob", "JobResumedInboundTransaction", nullptr, nullptr, nullptr},
    {103, nullptr, nullptr, "HierarchicalMessageCmd", "HierarchicalMessageIn", nullptr},
    {114, "StartingJob", "JobStartingInboundTransaction", nullptr, nullptr, nullptr},
    {117, nullptr, nullptr, "UserTasksTerminatedTx", "UserTasksTerminatedInboundTransaction", nullptr},
    {118, nullptr, nullptr, nullptr, nullptr, "EnableNegotiatorQueueOutboundTransaction"},
    {119, "QueryClasses", "QueryClassesInboundTransaction", nullptr, nullptr, nullptr},
    {120, "SendAllAdapters", "SendAllAdaptersInboundTransaction", nullptr, nullptr,
     "SendAllAdaptersLocalTransaction"},
    {123, "MakeReservation", "MakeReservationInboundTransaction", nullptr, nullptr, nullptr},
    {124, "ChangeReservation", "ChangeReservationInboundTransaction", nullptr, nullptr,
     "ChangeReservationOutboundTransaction"},
    {125, "RemoveReservation", "RemoveReservationInboundTransaction", nullptr, nullptr,
     "RemoveReservationOutboundTransaction"},
    {126, "JobBind", "JobBindInboundTransaction", nullptr, nullptr, "JobBindOutboundTransaction"},
    {127, "QueryReservations", "QueryReservationsInboundTransaction", nullptr, nullptr, nullptr},
    {128, nullptr, nullptr, nullptr, nullptr, nullptr},  // job step, node daemon -> starter
    {129, nullptr, nullptr, "AvailableStarterCmd", "AvailableStarterInboundTransaction", nullptr},
    {130, nullptr, nullptr, "SpawnParallelTaskManager", "SpawnParallelTaskManagerInboundTransaction",
     nullptr},
    {131, nullptr, nullptr, nullptr, nullptr, "SendAllReservationsOutboundTransaction"},
    {132, "ReservationSync", "ReservationSyncInboundTransaction", nullptr, nullptr, nullptr},
    {133, nullptr, nullptr, nullptr, nullptr, "JobTerminateCommand"},
    {134, "RunScheduler", "RunSchedulerInboundTransaction", nullptr, nullptr, nullptr},
    {137, nullptr, nullptr, nullptr, nullptr, nullptr},  // a user's request for another cluster, command -> scheduling daemon
    {138, nullptr, nullptr, nullptr, nullptr, nullptr},  // that request, scheduling daemon -> scheduling daemon of the other cluster
    {139, nullptr, nullptr, nullptr, nullptr, nullptr},  // a user's query for another cluster, command -> scheduling daemon
    {141, nullptr, nullptr, nullptr, nullptr, nullptr},  // that query, scheduling daemon -> scheduling daemon of the other cluster
    {142, nullptr, nullptr, nullptr, nullptr, nullptr},  // a user's job for another cluster, command -> scheduling daemon
    {143, "MoveJob", "MoveJobInboundTransaction", nullptr, nullptr, "MoveJobOutboundTransaction"},
    {144, nullptr, nullptr, nullptr, nullptr, "MovedJobOutbound"},  // a moved job, scheduling daemon -> scheduling daemon of another cluster
    {145, nullptr, nullptr, nullptr, nullptr, nullptr},  // that job, scheduling daemon -> scheduling daemon of the other cluster
    {146, nullptr, nullptr, nullptr, nullptr, nullptr},  // a command's query of a scheduling daemon's multicluster description
    {147, "QueryJobSchedd", "QueryJobs", nullptr, nullptr, nullptr},
    {148, nullptr, nullptr, nullptr, nullptr, "RemoveDuplicateRemoteJobOutboundTransaction"},
    {150, "QueryVexmesh", "QueryVexmesh", nullptr, nullptr, nullptr},
    {153, "sendFairShareData", "SendFairShareDataInboundTransaction", nullptr, nullptr, nullptr},
    {154, "QueryFairShare", "QueryFairShareInboundTransaction", nullptr, nullptr, nullptr},
    {155, "FairShareOrder", "FairShareOrderInboundTransaction", nullptr, nullptr,
     "FairShareOrderOutboundTransaction"},
    // 156 also carries qwmovespool's request to the scheduling daemon that
    // takes the spool over (cmd/SpoolMoveApi.h).
    {156, "MoveSpoolJobs", "MoveSpoolJobsInboundTransaction", "MoveSpoolJobsCmd",
     "MoveSpoolJobsInboundTransaction", nullptr},
    {157, nullptr, nullptr, nullptr, nullptr, nullptr},  // local job start hand-off in the node daemon
    {158, nullptr, nullptr, "HierarchicalStatusCmd", "HierarchicalStatusUpdateInboundTransaction",
     nullptr},
    {160, nullptr, nullptr, "HierarchicalAcctCmd", "HierarchicalAcctUpdateInboundTransaction", nullptr},
    {163, nullptr, nullptr, nullptr, nullptr, nullptr},  // master port, node daemon -> starter
    {167, nullptr, nullptr, "SpawnMpichParallelTaskCmd", "SpawnMpichParallelTaskInboundTransaction",
     nullptr},
    {169, "SendDaemonsRunsHere", "SendCMDaemonsRunsHereInboundTransaction", nullptr, nullptr, nullptr},
    {170, nullptr, nullptr, nullptr, nullptr, "AcctMrgCommand"},  // history transfer, qwacctmrg -> scheduling daemon
};

// Taken from the array itself, so adding or removing a row needs no second edit. std::size yields
// an unsigned size_t; the cast makes it the int that wire_command_count() returns and that the
// pointer arithmetic in wire_command() uses.
constexpr int kCount = static_cast<int>(std::size(kCommands));

}  // namespace

// Hands out the array as a bare pointer, which carries no length: a caller that walks the rows
// must stop after wire_command_count() of them, since no closing row marks the end. The first row
// has code 0 and is a real entry, so a zero code can't serve as an end mark either. The rows have
// static storage, so the pointer stays valid and is not the caller's to free.
const WireCommand* wire_commands() { return kCommands; }

// The number of rows, not the highest code plus one. The codes have gaps (5 is followed by 7, 12
// by 14), so a code must never be used as an index into wire_commands(), nor this count as a limit
// for codes.
int wire_command_count() { return kCount; }

// Finds the row of a code, or answers null when the table has none; any int32_t may be passed,
// negative ones included. The result points into the table itself, so it stays valid and must not
// be freed. A row with all its names null is still found: 60 gives a row, 6 gives null, which is
// how a caller can tell a listed code without names from an unlisted one.
const WireCommand* wire_command(int32_t code) {
    // One past the last row: it bounds the search and must not be dereferenced.
    const WireCommand* end = kCommands + kCount;
    // Yields the first row whose code is not below the one asked for, which is right only while
    // the rows ascend by code. A row put in out of order could make its own code or others
    // unfindable, with no error to show it; of two rows with the same code only the first would be
    // found. The comparator takes the row first and the plain code second, the order lower_bound
    // calls it in, so no dummy row has to be built for the search.
    const WireCommand* at = std::lower_bound(
        kCommands, end, code, [](const WireCommand& row, int32_t c) { return row.code < c; });
    // lower_bound gives a place, not a match, so both tests are needed. For 6 it stops at the row
    // of 7, and the codes differ; for -1 it stops at the row of 0, likewise; for 171 it gives end,
    // which has to be ruled out before at->code is read.
    return (at != end && at->code == code) ? at : nullptr;
}

// The name one daemon's table gives the code. The two tables can differ for the same code: 95 is
// "PreemptJob" for the central manager and "JobPreempt" for the node daemon. Null means either
// that the code has no row or that this daemon has no entry for it, as with 3 in the central
// manager's table. The sending class is not used as a substitute here, unlike in the overload
// without a table.
const char* command_name(int32_t code, CommandTable table) {
    const WireCommand* row = wire_command(code);
    if (!row) return nullptr;
    // Any value other than CentralManager selects the node daemon's column, so a further
    // CommandTable value would silently read that one.
    return table == CommandTable::CentralManager ? row->cm_name : row->nd_name;
}

// The handler class for the code in one daemon's table, with null in the same two cases as for the
// name. Handlers are the better key for telling rows apart where names repeat: 19 and 23 are both
// "ScheddInfo" in the central manager's table, but their handlers are ScheddInfoInboundTransaction
// and ScheddInfoCommand. Even they are not unique, since 31 and 147 share QueryJobs.
const char* command_handler(int32_t code, CommandTable table) {
    const WireCommand* row = wire_command(code);
    if (!row) return nullptr;
    return table == CommandTable::CentralManager ? row->cm_handler : row->nd_handler;
}

// One name for a code when the caller has no particular daemon in mind. The first column that is
// filled wins, so the order of the tests decides the answer: 95 gives "PreemptJob" and never
// "JobPreempt", while 3, which has no central manager entry, gives "JobStart".
const char* command_name(int32_t code) {
    const WireCommand* row = wire_command(code);
    if (!row) return nullptr;
    if (row->cm_name) return row->cm_name;
    if (row->nd_name) return row->nd_name;
    // Last resort, the class that sends the request: 33 gives "ControlCommand". This can be null
    // as well, as for 60, so a caller must check the result even for a code that is in the table
    // before printing it as a string.
    return row->sender;
}
