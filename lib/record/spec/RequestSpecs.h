// Specification numbers of the request and answer records of the daemons'
// administration and query requests: the control request (CtlParms), the
// query record (QueryParms), the remove and hold requests (QwCancelParms,
// QwHoldParms) and the performance record (StartdPerfData).
// Joined into the one table by record/Specification.h.
#pragma once

// Expands to one ROW(enumerator, number, name) call for each field of the daemons' request, query,
// checkpoint, reservation and performance records, so that one list can serve several uses. The
// caller passes its own function-like macro as ROW, and that macro alone decides what a row turns
// into. A field is known by the number written in its row, not by its place in the list, and the
// number blocks do not rise steadily down the list. The hundreds part of a number separates the
// records, except that modify requests share the 514 hundreds with the requests that make a
// reservation.
#define QW_REQUEST_SPECIFICATIONS(ROW)                                        \
    /* Control requests. */                                                   \
    ROW(QW_CtlParmsStringList, 50601, "CtlParmsStringList")                   \
    /* A user's credential, handed to the user proxy. */                      \
    ROW(QW_CredentialUserName, 51101, "CredentialUserName")                   \
    ROW(QW_CredentialUid, 51102, "CredentialUid")                             \
    ROW(QW_CredentialGid, 51103, "CredentialGid")                             \
    /* Query records. */                                                      \
    ROW(QW_QueryParmsFlags, 50701, "QueryParmsFlags")                         \
    ROW(QW_QueryParmsUserList, 50702, "QueryParmsUserList")                   \
    ROW(QW_QueryParmsHostList, 50703, "QueryParmsHostList")                   \
    ROW(QW_QueryParmsGroupList, 50704, "QueryParmsGroupList")                 \
    ROW(QW_QueryParmsClassList, 50705, "QueryParmsClassList")                 \
    ROW(QW_QueryParmsStepList, 50706, "QueryParmsStepList")                   \
    ROW(QW_QueryParmsJobList, 50707, "QueryParmsJobList")                     \
    ROW(QW_QueryParmsProcessList, 50708, "QueryParmsProcessList")             \
    ROW(QW_QueryParmsReservationList, 50709, "QueryParmsReservationList")     \
    ROW(QW_QueryParmsPartitionList, 50710, "QueryParmsPartitionList")         \
    ROW(QW_QueryParmsBasePartitionList, 50711, "QueryParmsBasePartitionList") \
    ROW(QW_QueryParmsFieldList, 50712, "QueryParmsFieldList")                 \
    ROW(QW_QueryParmsCount, 50713, "QueryParmsCount")                         \
    ROW(QW_QueryParmsSelector1, 50714, "QueryParmsSelector1")                 \
    ROW(QW_QueryParmsSelector2, 50715, "QueryParmsSelector2")                 \
    ROW(QW_QueryParmsSelector3, 50716, "QueryParmsSelector3")                 \
    ROW(QW_QueryParmsSelector4, 50717, "QueryParmsSelector4")                 \
    /* Remove and hold requests: the users, hosts, steps and jobs meant,  */ \
    /* the hold kind and the external scheduler's reason text.            */ \
    ROW(QW_CancelParmsUserList, 50901, "CancelParmsUserList")                 \
    ROW(QW_CancelParmsHostList, 50902, "CancelParmsHostList")                 \
    ROW(QW_CancelParmsStepList, 50903, "CancelParmsStepList")                 \
    ROW(QW_CancelParmsJobList, 50904, "CancelParmsJobList")                   \
    ROW(QW_CancelParmsMessage, 50905, "CancelParmsMessage")                   \
    /* Checkpoint orders and the checkpoint updates of a step.            */ \
    ROW(QW_CkptOrderStepId, 51201, "CkptOrderStepId")                         \
    ROW(QW_CkptOrderReportHost, 51202, "CkptOrderReportHost")                 \
    ROW(QW_CkptOrderWord, 51203, "CkptOrderWord")                             \
    ROW(QW_CkptOrderBypassLimits, 51204, "CkptOrderBypassLimits")             \
    ROW(QW_CkptOrderLimits, 51205, "CkptOrderLimits")                         \
    ROW(QW_CkptOrderText1, 51206, "CkptOrderText1")                           \
    ROW(QW_CkptOrderText2, 51207, "CkptOrderText2")                           \
    ROW(QW_CkptOrderKind, 51208, "CkptOrderKind")                             \
    ROW(QW_CkptOrderLast, 51209, "CkptOrderLast")                             \
    ROW(QW_CkptUpdateStepId, 51301, "CkptUpdateStepId")                       \
    ROW(QW_CkptUpdateKind, 51302, "CkptUpdateKind")                           \
    ROW(QW_CkptUpdateCompletion, 51303, "CkptUpdateCompletion")               \
    ROW(QW_CkptUpdateWallClockLeft, 51304, "CkptUpdateWallClockLeft")         \
    ROW(QW_CkptUpdateMessage, 51305, "CkptUpdateMessage")                     \
    ROW(QW_CkptUpdateResponse, 51306, "CkptUpdateResponse")                   \
    ROW(QW_CkptUpdateValue, 51307, "CkptUpdateValue")                         \
    ROW(QW_CkptUpdateEndTime, 51308, "CkptUpdateEndTime")                     \
    /* Modify requests: the kind, its value and the step.               */ \
    ROW(QW_ModifyParmsKinds, 51451, "ModifyParmsKinds")                       \
    ROW(QW_ModifyParmsNumbers, 51452, "ModifyParmsNumbers")                   \
    ROW(QW_ModifyParmsTexts, 51453, "ModifyParmsTexts")                       \
    ROW(QW_ModifyParmsSteps, 51454, "ModifyParmsSteps")                       \
    /* Reservation requests: make, remove, bind.                           */ \
    ROW(QW_MakeResStartTime, 51401, "MakeResStartTime")                       \
    ROW(QW_MakeResDuration, 51402, "MakeResDuration")                         \
    ROW(QW_MakeResDataType, 51403, "MakeResDataType")                         \
    ROW(QW_MakeResNumberOfNodes, 51404, "MakeResNumberOfNodes")               \
    ROW(QW_MakeResNodeList, 51405, "MakeResNodeList")                         \
    ROW(QW_MakeResMode, 51406, "MakeResMode")                                 \
    ROW(QW_MakeResUserList, 51407, "MakeResUserList")                         \
    ROW(QW_MakeResGroupList, 51408, "MakeResGroupList")                       \
    ROW(QW_MakeResGroup, 51409, "MakeResGroup")                               \
    ROW(QW_MakeResScheddHost, 51410, "MakeResScheddHost")                     \
    ROW(QW_MakeResSubmitHost, 51411, "MakeResSubmitHost")                     \
    ROW(QW_MakeResNumber, 51412, "MakeResNumber")                             \
    ROW(QW_MakeResJobStep, 51413, "MakeResJobStep")                           \
    ROW(QW_MakeResVxCnodes, 51414, "MakeResVxCnodes")                         \
    /* Change requests: the reservation, then each change and its kind.    */ \
    ROW(QW_ChangeResId, 51701, "ChangeResId")                                 \
    ROW(QW_ChangeResNodeList, 51702, "ChangeResNodeList")                     \
    ROW(QW_ChangeResUserList, 51703, "ChangeResUserList")                     \
    ROW(QW_ChangeResGroupList, 51704, "ChangeResGroupList")                   \
    ROW(QW_ChangeResStart, 51705, "ChangeResStart")                           \
    ROW(QW_ChangeResDuration, 51706, "ChangeResDuration")                     \
    ROW(QW_ChangeResNodes, 51707, "ChangeResNodes")                           \
    ROW(QW_ChangeResVxCnodes, 51708, "ChangeResVxCnodes")                     \
    ROW(QW_ChangeResJobStep, 51709, "ChangeResJobStep")                       \
    ROW(QW_ChangeResNewGroup, 51710, "ChangeResNewGroup")                     \
    ROW(QW_ChangeResNewOwner, 51711, "ChangeResNewOwner")                     \
    ROW(QW_ChangeResStartKind, 51712, "ChangeResStartKind")                   \
    ROW(QW_ChangeResDurationKind, 51713, "ChangeResDurationKind")             \
    ROW(QW_ChangeResMachineKind, 51714, "ChangeResMachineKind")               \
    ROW(QW_ChangeResShared, 51715, "ChangeResShared")                         \
    ROW(QW_ChangeResRemoveOnIdle, 51716, "ChangeResRemoveOnIdle")             \
    ROW(QW_ChangeResUserKind, 51717, "ChangeResUserKind")                     \
    ROW(QW_ChangeResGroupKind, 51718, "ChangeResGroupKind")                   \
    ROW(QW_ChangeResGroupChange, 51719, "ChangeResGroupChange")               \
    ROW(QW_ChangeResOwnerChange, 51720, "ChangeResOwnerChange")               \
    ROW(QW_RemoveResIdList, 51501, "RemoveResIdList")                         \
    ROW(QW_RemoveResUserList, 51502, "RemoveResUserList")                     \
    ROW(QW_RemoveResHostList, 51503, "RemoveResHostList")                     \
    ROW(QW_RemoveResGroupList, 51504, "RemoveResGroupList")                   \
    ROW(QW_RemoveResBPList, 51505, "RemoveResBPList")                         \
    ROW(QW_BindParmsJobList, 51601, "BindParmsJobList")                       \
    ROW(QW_BindParmsStepList, 51602, "BindParmsStepList")                     \
    ROW(QW_BindParmsReservationId, 51603, "BindParmsReservationId")           \
    ROW(QW_BindParmsUnbind, 51604, "BindParmsUnbind")                         \
    ROW(QW_MoveJobParmsJobId, 51801, "MoveJobParmsJobId")                     \
    ROW(QW_MoveJobParmsClusterName, 51802, "MoveJobParmsClusterName")         \
    ROW(QW_HoldParmsType, 51001, "HoldParmsType")                             \
    ROW(QW_HoldParmsUserList, 51002, "HoldParmsUserList")                     \
    ROW(QW_HoldParmsHostList, 51003, "HoldParmsHostList")                     \
    ROW(QW_HoldParmsStepList, 51004, "HoldParmsStepList")                     \
    ROW(QW_HoldParmsJobList, 51005, "HoldParmsJobList")                       \
    /* The node daemon's performance record: job counters by status code,  */ \
    /* transaction counts by kind, then the steps held now.                */ \
    ROW(QW_PerfJobsStatus1, 50801, "PerfJobsStatus1")                         \
    ROW(QW_PerfJobsStatus11, 50802, "PerfJobsStatus11")                       \
    ROW(QW_PerfJobsStatus13, 50803, "PerfJobsStatus13")                       \
    ROW(QW_PerfJobsStatus15, 50804, "PerfJobsStatus15")                       \
    ROW(QW_PerfJobsStatus12, 50805, "PerfJobsStatus12")                       \
    ROW(QW_PerfJobsStatus5, 50806, "PerfJobsStatus5")                         \
    ROW(QW_PerfConnections, 50807, "PerfConnections")                         \
    ROW(QW_PerfFailedConnections, 50808, "PerfFailedConnections")             \
    ROW(QW_PerfOutboundTransactions, 50809, "PerfOutboundTransactions")       \
    ROW(QW_PerfFailedOutboundTransactions, 50810, "PerfFailedOutboundTransactions") \
    ROW(QW_PerfInboundTransactions, 50811, "PerfInboundTransactions")         \
    ROW(QW_PerfFailedInboundTransactions, 50812, "PerfFailedInboundTransactions") \
    ROW(QW_PerfStepsRunning, 50813, "PerfStepsRunning")                       \
    ROW(QW_PerfStepsStarting, 50814, "PerfStepsStarting")                     \
    ROW(QW_PerfStepsSuspended, 50815, "PerfStepsSuspended")                   \
    ROW(QW_PerfStepsWithStarter, 50816, "PerfStepsWithStarter")
