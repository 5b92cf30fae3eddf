// Specification rows of the job, step, step-variable, reservation, node,
// task and command-parameter records.
// Rows: ROW(enumerator, number, "Name") \ -- see record/Specification.h.
//
// Number ranges, kept stable once given out:
//   31001..  job                    45001..  step variables
//   40001..  step                   46001..  limits, environment, shape,
//   47001..  node                            user data of the step variables
//   48001..  task, resource request 49001..  reservation
//   50001..  command parameters (50001 base, 50101.. start, 50201.. preempt)
#pragma once

// Expands to one ROW call for each field of the job record and of the records beneath and beside
// it: steps, machine statuses, usage figures, step variables, limits, nodes, tasks, reservations
// and the start and preempt commands. The macro that the caller passes as ROW gives the rows their
// meaning, so an enumeration and a table of names can be drawn from the same text and cannot drift
// apart. The list holds no state. Several fields are sent only under a condition noted beside
// their rows, so code that reads a record must cope with their absence.
#define QW_STEP_SPECIFICATIONS(ROW)                                           \
    /* Job. */                                                                \
    ROW(QW_JobName, 31001, "JobName")                                         \
    ROW(QW_JobNumber, 31002, "JobNumber")                                     \
    ROW(QW_JobScheddHost, 31003, "JobScheddHost")                             \
    ROW(QW_JobSubmitHost, 31004, "JobSubmitHost")                             \
    ROW(QW_JobQueueDate, 31005, "JobQueueDate")                               \
    ROW(QW_JobOwner, 31006, "JobOwner")                                       \
    ROW(QW_JobType, 31007, "JobType")                                         \
    ROW(QW_JobSteps, 31008, "JobSteps")                                       \
    ROW(QW_JobJobName, 31009, "JobJobName")                                   \
    ROW(QW_JobCommandFile, 31010, "JobCommandFile")                           \
    /* Sent only for a job submitted through the library's interface by a \
       program that listens on a port of its own. */                          \
    ROW(QW_JobApiFlag, 31011, "JobApiFlag")                                   \
    ROW(QW_JobApiPort, 31012, "JobApiPort")                                   \
    /* Sent only for a job that names clusters (cluster_list) or files to \
       copy to or from them (cluster_input_file, cluster_output_file). */     \
    ROW(QW_JobClusterList, 31013, "JobClusterList")                           \
    ROW(QW_JobClusterInputFiles, 31014, "JobClusterInputFiles")               \
    ROW(QW_JobClusterOutputFiles, 31015, "JobClusterOutputFiles")             \
    /* Sent only when known: the owner's Unix group as the scheduling  \
       daemon's host names it. */                                          \
    ROW(QW_JobUnixGroup, 31016, "JobUnixGroup")                               \
    /* Sent only for a job taken from another cluster of the multicluster: \
       its multicluster record. */                                         \
    ROW(QW_JobMcRemote, 31017, "JobMcRemote")                                 \
    ROW(QW_JobMcSchedulingCluster, 31018, "JobMcSchedulingCluster")           \
    ROW(QW_JobMcSubmittingCluster, 31019, "JobMcSubmittingCluster")           \
    ROW(QW_JobMcSendingCluster, 31020, "JobMcSendingCluster")                 \
    ROW(QW_JobMcRequestedCluster, 31021, "JobMcRequestedCluster")             \
    ROW(QW_JobMcScheddHistory, 31022, "JobMcScheddHistory")                   \
    ROW(QW_JobMcOutboundSchedds, 31023, "JobMcOutboundSchedds")               \
    ROW(QW_JobMcSubmittingUser, 31024, "JobMcSubmittingUser")                 \
    /* Step. */                                                               \
    ROW(QW_StepId, 40001, "StepId")                                           \
    ROW(QW_StepName, 40002, "StepName")                                       \
    ROW(QW_StepDispatchTime, 40003, "StepDispatchTime")                       \
    ROW(QW_StepNumber, 40004, "StepNumber")                                   \
    ROW(QW_StepState, 40005, "StepState")                                     \
    ROW(QW_StepPreviousState, 40006, "StepPreviousState")                     \
    ROW(QW_StepStateChangeTime, 40007, "StepStateChangeTime")                 \
    ROW(QW_StepScheddState, 40008, "StepScheddState")                         \
    ROW(QW_StepFlags, 40009, "StepFlags")                                     \
    ROW(QW_StepMode, 40010, "StepMode")                                       \
    ROW(QW_StepPrio, 40011, "StepPrio")                                       \
    ROW(QW_StepSysprio, 40012, "StepSysprio")                                 \
    ROW(QW_StepQSysprio, 40013, "StepQSysprio")                               \
    ROW(QW_StepPrevQSysprio, 40014, "StepPrevQSysprio")                       \
    ROW(QW_StepClassSysprio, 40015, "StepClassSysprio")                       \
    ROW(QW_StepGroupSysprio, 40016, "StepGroupSysprio")                       \
    ROW(QW_StepUserSysprio, 40017, "StepUserSysprio")                         \
    ROW(QW_StepJobKey, 40018, "StepJobKey")                                   \
    ROW(QW_StepAccountingKey, 40019, "StepAccountingKey")                     \
    ROW(QW_StepOldestProtocolVersion, 40020, "StepOldestProtocolVersion")     \
    ROW(QW_StepPreemptTime, 40021, "StepPreemptTime")                         \
    ROW(QW_StepCkptInProgress, 40022, "StepCkptInProgress")                   \
    ROW(QW_StepCkptStartTime, 40023, "StepCkptStartTime")                     \
    ROW(QW_StepWallClockUsed, 40024, "StepWallClockUsed")                     \
    ROW(QW_StepUserHoldStart, 40025, "StepUserHoldStart")                     \
    ROW(QW_StepSystemHoldStart, 40026, "StepSystemHoldStart")                 \
    ROW(QW_StepUserHoldTime, 40027, "StepUserHoldTime")                       \
    ROW(QW_StepPreemptingStepId, 40028, "StepPreemptingStepId")               \
    ROW(QW_StepDependency, 40029, "StepDependency")                           \
    ROW(QW_StepTaskGeometry, 40030, "StepTaskGeometry")                       \
    ROW(QW_StepReservationId, 40031, "StepReservationId")                     \
    ROW(QW_StepRequestedReservationId, 40032, "StepRequestedReservationId")   \
    ROW(QW_StepCompletionCode, 40033, "StepCompletionCode")                   \
    ROW(QW_StepCompletionDate, 40034, "StepCompletionDate")                   \
    ROW(QW_StepDeferredStartTime, 40035, "StepDeferredStartTime")             \
    ROW(QW_StepMplId, 40036, "StepMplId")                                     \
    ROW(QW_StepMessages, 40037, "StepMessages")                               \
    ROW(QW_StepConsideredAt, 40038, "StepConsideredAt")                       \
    ROW(QW_StepEstimatedStartTime, 40039, "StepEstimatedStartTime")           \
    ROW(QW_StepTopDog, 40040, "StepTopDog")                                   \
    ROW(QW_StepNodeUsage, 40041, "StepNodeUsage")                             \
    ROW(QW_StepVxPartitionName, 40042, "StepVxPartitionName")                 \
    ROW(QW_StepExecSize, 40043, "StepExecSize")                               \
    ROW(QW_StepNodes, 40044, "StepNodes")                                     \
    ROW(QW_StepStepVars, 40045, "StepStepVars")                               \
    /* The torus partition a torus step was given, as the job query shows \
       it, and its job in the control system. */                          \
    ROW(QW_StepVxJobState, 40046, "StepVxJobState")                           \
    ROW(QW_StepVxJobId, 40047, "StepVxJobId")                                 \
    ROW(QW_StepVxPartitionState, 40048, "StepVxPartitionState")               \
    ROW(QW_StepVxSize, 40049, "StepVxSize")                                   \
    ROW(QW_StepVxShapeX, 40050, "StepVxShapeX")                               \
    ROW(QW_StepVxShapeY, 40051, "StepVxShapeY")                               \
    ROW(QW_StepVxShapeZ, 40052, "StepVxShapeZ")                               \
    ROW(QW_StepVxConnection, 40053, "StepVxConnection")                       \
    ROW(QW_StepVxBPList, 40054, "StepVxBPList")                               \
    ROW(QW_StepVxIONodesPerBP, 40055, "StepVxIONodesPerBP")                   \
    ROW(QW_StepVxErrorText, 40056, "StepVxErrorText")                         \
    /* Sent only once the step has been dispatched. */                       \
    ROW(QW_StepDispatchCount, 40060, "StepDispatchCount")                     \
    /* Kept by the central manager's own step record, not by Step. */         \
    ROW(QW_StepPreemptWaitList, 40078, "StepPreemptWaitList")                 \
    /* Per-user and per-group queue statistics of a job query. */             \
    ROW(QW_StepUserQueueInfo, 40114, "StepUserQueueInfo")                     \
    ROW(QW_StepGroupQueueInfo, 40115, "StepGroupQueueInfo")                   \
    /* A step's status on each machine that runs it. */                       \
    ROW(QW_StepMachineStatus, 40116, "StepMachineStatus")                     \
    /* The step's adapter requirements, sent only by a step that has some: \
       each one's name and protocol, and four numbers each (sharing,        \
       subsystem, communication level, instances). */                       \
    ROW(QW_StepAdapterReqNames, 40130, "StepAdapterReqNames")                 \
    ROW(QW_StepAdapterReqComms, 40131, "StepAdapterReqComms")                 \
    ROW(QW_StepAdapterReqSettings, 40132, "StepAdapterReqSettings")           \
    /* The rCxt blocks each adapter requirement asks for, one number each; \
       sent only by a step whose requirements ask for some. */              \
    ROW(QW_StepAdapterReqRcxtBlocks, 40135, "StepAdapterReqRcxtBlocks")       \
    /* The processor set the step asks for (rset) and its multi-chip-module \
       options (mcm_affinity_options), sent only by a step that asks for   \
       either: the set's kind, the name of a user-defined set, and the     \
       three options (memory, adapter, task placement). */                 \
    ROW(QW_StepRSetType, 40136, "StepRSetType")                               \
    ROW(QW_StepRSetName, 40137, "StepRSetName")                               \
    ROW(QW_StepMcmOptions, 40138, "StepMcmOptions")                           \
    /* Sent only by a step that may not be preempted (0). */                \
    ROW(QW_StepPreemptable, 40140, "StepPreemptable")                         \
    /* The launcher and machine adapters of a checkpoint/restart step, sent \
       only by a step that has them: the launcher's host, adapter, network \
       and physical network; then three texts for each machine entry of   \
       the step's nodes (machine, adapter, network). */                    \
    ROW(QW_StepCkptgridLauncher, 40133, "StepCkptgridLauncher")               \
    ROW(QW_StepCkptgridMachines, 40134, "StepCkptgridMachines")               \
    /* The switch tables of a started step, sent only by a step that has  \
       them: four texts for each table (machine, adapter, protocol, and   \
       the windows as comma-separated numbers, -1 for a window the       \
       adapter picks). */                                                 \
    ROW(QW_StepSwitchTables, 40139, "StepSwitchTables")                       \
    ROW(QW_StatusMachine, 40201, "StatusMachine")                             \
    ROW(QW_StatusState, 40202, "StatusState")                                 \
    ROW(QW_StatusPreviousState, 40203, "StatusPreviousState")                 \
    ROW(QW_StatusExitStatus, 40204, "StatusExitStatus")                       \
    ROW(QW_StatusMessages, 40205, "StatusMessages")                           \
    ROW(QW_StatusStartTime, 40206, "StatusStartTime")                         \
    ROW(QW_StatusEndTime, 40207, "StatusEndTime")                             \
    ROW(QW_StatusJobUtime, 40208, "StatusJobUtime")                           \
    ROW(QW_StatusJobStime, 40209, "StatusJobStime")                           \
    ROW(QW_StatusJobMaxrss, 40210, "StatusJobMaxrss")                         \
    ROW(QW_StatusStarterUtime, 40211, "StatusStarterUtime")                   \
    ROW(QW_StatusStarterStime, 40212, "StatusStarterStime")                   \
    ROW(QW_StatusTaskPgid, 40213, "StatusTaskPgid")                           \
    /* The usage records: a status's dispatch usage (sent only when it \
       has one), Rusage, EventUsage, DispatchUsage. */                   \
    ROW(QW_StatusDispatchUsage, 40214, "StatusDispatchUsage")                 \
    /* The step's tasks on the status's machine, where the placement gave \
       each machine its own count (sent only then). */                    \
    ROW(QW_StatusTasks, 40215, "StatusTasks")                                 \
    ROW(QW_RusageFigures, 40221, "RusageFigures")                             \
    ROW(QW_RusageCkptSeconds, 40222, "RusageCkptSeconds")                     \
    ROW(QW_EventUsageName, 40231, "EventUsageName")                           \
    ROW(QW_EventUsageKind, 40232, "EventUsageKind")                           \
    ROW(QW_EventUsageTime, 40233, "EventUsageTime")                           \
    ROW(QW_EventUsageHasFigures, 40234, "EventUsageHasFigures")               \
    ROW(QW_EventUsageStarter, 40235, "EventUsageStarter")                     \
    ROW(QW_EventUsageJob, 40236, "EventUsageJob")                             \
    ROW(QW_DispatchUsageStarter, 40241, "DispatchUsageStarter")               \
    ROW(QW_DispatchUsageJob, 40242, "DispatchUsageJob")                       \
    ROW(QW_DispatchUsageEvents, 40243, "DispatchUsageEvents")                 \
    /* Step variables. */                                                     \
    ROW(QW_StepVarsAccount, 45001, "StepVarsAccount")                         \
    ROW(QW_StepVarsCheckpoint, 45002, "StepVarsCheckpoint")                   \
    ROW(QW_StepVarsCkptDir, 45003, "StepVarsCkptDir")                         \
    ROW(QW_StepVarsCkptExecuteDir, 45004, "StepVarsCkptExecuteDir")           \
    ROW(QW_StepVarsCkptExecDirSrc, 45005, "StepVarsCkptExecDirSrc")           \
    ROW(QW_StepVarsCkptFile, 45006, "StepVarsCkptFile")                       \
    ROW(QW_StepVarsJobClass, 45007, "StepVarsJobClass")                       \
    ROW(QW_StepVarsComment, 45008, "StepVarsComment")                         \
    ROW(QW_StepVarsEnvRef, 45009, "StepVarsEnvRef")                           \
    ROW(QW_StepVarsErrorFile, 45010, "StepVarsErrorFile")                     \
    ROW(QW_StepVarsImageSize, 45011, "StepVarsImageSize")                     \
    ROW(QW_StepVarsLargePage, 45012, "StepVarsLargePage")                     \
    ROW(QW_StepVarsInitialDir, 45013, "StepVarsInitialDir")                   \
    ROW(QW_StepVarsExtraText1, 45014, "StepVarsExtraText1")                   \
    ROW(QW_StepVarsExtraText2, 45015, "StepVarsExtraText2")                   \
    ROW(QW_StepVarsShell, 45016, "StepVarsShell")                             \
    ROW(QW_StepVarsGroup, 45017, "StepVarsGroup")                             \
    ROW(QW_StepVarsHold, 45018, "StepVarsHold")                               \
    ROW(QW_StepVarsInputFile, 45019, "StepVarsInputFile")                     \
    ROW(QW_StepVarsNotification, 45020, "StepVarsNotification")               \
    ROW(QW_StepVarsNotifyUser, 45021, "StepVarsNotifyUser")                   \
    ROW(QW_StepVarsOutputFile, 45022, "StepVarsOutputFile")                   \
    ROW(QW_StepVarsStartdate, 45023, "StepVarsStartdate")                     \
    ROW(QW_StepVarsUserPriority, 45024, "StepVarsUserPriority")               \
    ROW(QW_StepVarsDisk, 45025, "StepVarsDisk")                               \
    ROW(QW_StepVarsMachineOrder, 45026, "StepVarsMachineOrder")               \
    ROW(QW_StepVarsBlocking, 45027, "StepVarsBlocking")                       \
    ROW(QW_StepVarsBlockingKind, 45028, "StepVarsBlockingKind")               \
    ROW(QW_StepVarsTaskCount, 45029, "StepVarsTaskCount")                     \
    ROW(QW_StepVarsExtraNumber, 45030, "StepVarsExtraNumber")                 \
    ROW(QW_StepVarsExtraText3, 45031, "StepVarsExtraText3")                   \
    ROW(QW_StepVarsFlags, 45032, "StepVarsFlags")                             \
    ROW(QW_StepVarsCoreLimit, 45033, "StepVarsCoreLimit")                     \
    ROW(QW_StepVarsCpuLimit, 45034, "StepVarsCpuLimit")                       \
    ROW(QW_StepVarsDataLimit, 45035, "StepVarsDataLimit")                     \
    ROW(QW_StepVarsAsLimit, 45036, "StepVarsAsLimit")                         \
    ROW(QW_StepVarsNprocLimit, 45037, "StepVarsNprocLimit")                   \
    ROW(QW_StepVarsMemlockLimit, 45038, "StepVarsMemlockLimit")               \
    ROW(QW_StepVarsLocksLimit, 45039, "StepVarsLocksLimit")                   \
    ROW(QW_StepVarsNofileLimit, 45040, "StepVarsNofileLimit")                 \
    ROW(QW_StepVarsFileLimit, 45041, "StepVarsFileLimit")                     \
    ROW(QW_StepVarsRssLimit, 45042, "StepVarsRssLimit")                       \
    ROW(QW_StepVarsStackLimit, 45043, "StepVarsStackLimit")                   \
    ROW(QW_StepVarsCkptTimeLimit, 45044, "StepVarsCkptTimeLimit")             \
    ROW(QW_StepVarsStepCpuLimit, 45045, "StepVarsStepCpuLimit")               \
    ROW(QW_StepVarsWallClockLimit, 45046, "StepVarsWallClockLimit")           \
    ROW(QW_StepVarsOriginalWallClockLimit, 45047, "StepVarsOriginalWallClockLimit") \
    ROW(QW_StepVarsVxSize, 45048, "StepVarsVxSize")                           \
    ROW(QW_StepVarsVxShape, 45049, "StepVarsVxShape")                         \
    ROW(QW_StepVarsVxConnection, 45050, "StepVarsVxConnection")               \
    ROW(QW_StepVarsVxNodeMode, 45051, "StepVarsVxNodeMode")                   \
    ROW(QW_StepVarsVxPartition, 45052, "StepVarsVxPartition")                 \
    ROW(QW_StepVarsVxRequirements, 45053, "StepVarsVxRequirements")           \
    ROW(QW_StepVarsSmt, 45054, "StepVarsSmt")                                 \
    ROW(QW_StepVarsAltCoreLimit, 45055, "StepVarsAltCoreLimit")               \
    ROW(QW_StepVarsAltCpuLimit, 45056, "StepVarsAltCpuLimit")                 \
    ROW(QW_StepVarsAltDataLimit, 45057, "StepVarsAltDataLimit")               \
    ROW(QW_StepVarsAltFileLimit, 45058, "StepVarsAltFileLimit")               \
    ROW(QW_StepVarsAltRssLimit, 45059, "StepVarsAltRssLimit")                 \
    ROW(QW_StepVarsAltStackLimit, 45060, "StepVarsAltStackLimit")             \
    ROW(QW_StepVarsAltWallClockLimit, 45061, "StepVarsAltWallClockLimit")     \
    ROW(QW_StepVarsUserSpecifiedData, 45062, "StepVarsUserSpecifiedData")     \
    /* Limits, environment reference, shape, user data. */                    \
    ROW(QW_LimitType, 46001, "LimitType")                                     \
    ROW(QW_LimitHard, 46002, "LimitHard")                                     \
    ROW(QW_LimitSoft, 46003, "LimitSoft")                                     \
    ROW(QW_ProcessLimitExtra1, 46004, "ProcessLimitExtra1")                   \
    ROW(QW_ProcessLimitExtra2, 46005, "ProcessLimitExtra2")                   \
    ROW(QW_EnvRefIndex, 46101, "EnvRefIndex")                                 \
    ROW(QW_EnvRefStrings, 46102, "EnvRefStrings")                             \
    ROW(QW_Size3DX, 46201, "Size3DX")                                         \
    ROW(QW_Size3DY, 46202, "Size3DY")                                         \
    ROW(QW_Size3DZ, 46203, "Size3DZ")                                         \
    ROW(QW_UserSpecifiedStepDataValue, 46301, "UserSpecifiedStepDataValue")   \
    /* Node. */                                                               \
    ROW(QW_NodeName, 47001, "NodeName")                                       \
    ROW(QW_NodeIndex, 47002, "NodeIndex")                                     \
    ROW(QW_NodeMinInstances, 47003, "NodeMinInstances")                       \
    ROW(QW_NodeMaxInstances, 47004, "NodeMaxInstances")                       \
    ROW(QW_NodeRequirements, 47005, "NodeRequirements")                       \
    ROW(QW_NodePreferences, 47006, "NodePreferences")                         \
    ROW(QW_NodeTasks, 47007, "NodeTasks")                                     \
    ROW(QW_NodeResourceReqs, 47008, "NodeResourceReqs")                       \
    /* Task and resource request. */                                          \
    ROW(QW_TaskName, 48001, "TaskName")                                       \
    ROW(QW_TaskIndex, 48002, "TaskIndex")                                     \
    ROW(QW_TaskType, 48003, "TaskType")                                       \
    ROW(QW_TaskInstances, 48004, "TaskInstances")                             \
    ROW(QW_TaskResourceReqs, 48005, "TaskResourceReqs")                       \
    ROW(QW_TaskExecutable, 48006, "TaskExecutable")                           \
    ROW(QW_TaskExecArgs, 48007, "TaskExecArgs")                               \
    ROW(QW_ResourceReqName, 48101, "ResourceReqName")                         \
    ROW(QW_ResourceReqValue, 48102, "ResourceReqValue")                       \
    /* Reservation. */                                                        \
    ROW(QW_ReservationId, 49001, "ReservationId")                             \
    ROW(QW_ReservationOwner, 49002, "ReservationOwner")                       \
    ROW(QW_ReservationGroup, 49003, "ReservationGroup")                       \
    ROW(QW_ReservationState, 49004, "ReservationState")                       \
    ROW(QW_ReservationSetupTime, 49005, "ReservationSetupTime")               \
    ROW(QW_ReservationStartTime, 49006, "ReservationStartTime")               \
    ROW(QW_ReservationDuration, 49007, "ReservationDuration")                 \
    ROW(QW_ReservationNumNodes, 49008, "ReservationNumNodes")                 \
    ROW(QW_ReservationReservedNodes, 49009, "ReservationReservedNodes")       \
    ROW(QW_ReservationUsers, 49010, "ReservationUsers")                       \
    ROW(QW_ReservationGroups, 49011, "ReservationGroups")                     \
    ROW(QW_ReservationMode, 49012, "ReservationMode")                         \
    ROW(QW_ReservationUpdateCount, 49013, "ReservationUpdateCount")           \
    ROW(QW_ReservationActualStartTime, 49014, "ReservationActualStartTime")   \
    ROW(QW_ReservationActualEndTime, 49015, "ReservationActualEndTime")       \
    ROW(QW_ReservationCreationTime, 49016, "ReservationCreationTime")         \
    ROW(QW_ReservationModificationTime, 49017, "ReservationModificationTime") \
    ROW(QW_ReservationLastModifiedBy, 49018, "ReservationLastModifiedBy")     \
    ROW(QW_ReservationBoundSteps, 49019, "ReservationBoundSteps")             \
    ROW(QW_ReservationScheddHost, 49020, "ReservationScheddHost")             \
    ROW(QW_ReservationSubmitHost, 49021, "ReservationSubmitHost")             \
    ROW(QW_ReservationVxCnodes, 49022, "ReservationVxCnodes")                 \
    ROW(QW_ReservationVxConnection, 49023, "ReservationVxConnection")         \
    ROW(QW_ReservationVxShape, 49024, "ReservationVxShape")                   \
    ROW(QW_ReservationVxBasePartitions, 49025, "ReservationVxBasePartitions") \
    ROW(QW_ReservationVxPartitionName, 49026, "ReservationVxPartitionName")   \
    /* Command parameters. */                                                 \
    ROW(QW_CmdParmsCmdType, 50001, "CmdParmsCmdType")                         \
    ROW(QW_StartParmsStepId, 50101, "StartParmsStepId")                       \
    ROW(QW_StartParmsNodeList, 50102, "StartParmsNodeList")                   \
    ROW(QW_StartParmsDevices, 50103, "StartParmsDevices")                     \
    ROW(QW_StartParmsProtocols, 50104, "StartParmsProtocols")                 \
    ROW(QW_StartParmsSubsystems, 50105, "StartParmsSubsystems")               \
    ROW(QW_StartParmsWindows, 50106, "StartParmsWindows")                     \
    ROW(QW_StartParmsMemories, 50107, "StartParmsMemories")                   \
    ROW(QW_PreemptParmsStepId, 50201, "PreemptParmsStepId")                   \
    ROW(QW_PreemptParmsType, 50202, "PreemptParmsType")                       \
    ROW(QW_PreemptParmsMethod, 50203, "PreemptParmsMethod")                   \
    ROW(QW_PreemptParmsUserList, 50204, "PreemptParmsUserList")               \
    ROW(QW_PreemptParmsHostList, 50205, "PreemptParmsHostList")               \
    ROW(QW_PreemptParmsJobList, 50206, "PreemptParmsJobList")                 \
    ROW(QW_PreemptParmsStepList, 50207, "PreemptParmsStepList")               \
    ROW(QW_PreemptParmsExtraText, 50208, "PreemptParmsExtraText")
