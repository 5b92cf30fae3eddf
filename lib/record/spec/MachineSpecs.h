// Specification rows of the machine, adapter and processor records.
// Rows: ROW(enumerator, number, "Name") \ -- see record/Specification.h.
//
// The machine's attributes are numbered from 25001: bit i of a node
// daemon's change bits stands for specification 25001 + i, so these numbers
// are fixed by the machine advertisement and never move.  The records that
// travel inside a machine (adapters, run policy and run classes, processor
// managers, modules and cores) have ranges of their own.
//
// The protocol version (25057) and the scheduling daemon's state code
// (25075) come with the scheduling daemon's updates; a node daemon never
// marks them.  The node daemon's own consumable-resource settings (25165,
// 25166) are marked when they change.
#pragma once

#define QW_MACHINE_SPECIFICATIONS(ROW)                                         \
    /* The machine record. */                                                  \
    ROW(QW_MachineName, 25001, "MachineName")                                  \
    ROW(QW_MachineAdapterList, 25003, "MachineAdapterList")                    \
    ROW(QW_MachineArchitecture, 25006, "MachineArchitecture")                  \
    ROW(QW_MachineCpus, 25010, "MachineCpus")                                  \
    ROW(QW_MachineCustomMetric, 25012, "MachineCustomMetric")                  \
    ROW(QW_MachineDisk, 25014, "MachineDisk")                                  \
    ROW(QW_MachineFeatureList, 25016, "MachineFeatureList")                    \
    ROW(QW_MachineKeyboardIdle, 25029, "MachineKeyboardIdle")                  \
    ROW(QW_MachineLoadAverage, 25031, "MachineLoadAverage")                    \
    ROW(QW_MachineLevel, 25033, "MachineLevel")                                \
    ROW(QW_MachineRunpolicy, 25034, "MachineRunpolicy")                        \
    ROW(QW_MachineSpeed, 25035, "MachineSpeed")                                \
    ROW(QW_MachineTmp, 25037, "MachineTmp")                                    \
    ROW(QW_MachineMasterNodeExclusive, 25041, "MachineMasterNodeExclusive")    \
    ROW(QW_MachineOpsys, 25054, "MachineOpsys")                                \
    ROW(QW_MachinePoolList, 25056, "MachinePoolList")                          \
    ROW(QW_MachineProtocolVersion, 25057, "MachineProtocolVersion")            \
    ROW(QW_MachineRealMemory, 25059, "MachineRealMemory")                      \
    ROW(QW_MachineScheddRunsHere, 25074, "MachineScheddRunsHere")              \
    ROW(QW_MachineScheddState, 25075, "MachineScheddState")                    \
    ROW(QW_MachineStartdConfigTime, 25083, "MachineStartdConfigTime")          \
    ROW(QW_MachineStartdRunning, 25086, "MachineStartdRunning")                \
    ROW(QW_MachineStartdRunsHere, 25087, "MachineStartdRunsHere")              \
    ROW(QW_MachineStartdVersion, 25088, "MachineStartdVersion")                \
    ROW(QW_MachineStartdCkptVersion, 25089, "MachineStartdCkptVersion")        \
    ROW(QW_MachineStartdEnteredState, 25090, "MachineStartdEnteredState")      \
    ROW(QW_MachineStartdState, 25091, "MachineStartdState")                    \
    ROW(QW_MachineSubnet, 25098, "MachineSubnet")                              \
    ROW(QW_MachineSwapSpace, 25099, "MachineSwapSpace")                        \
    ROW(QW_MachinePagesPagedIn, 25116, "MachinePagesPagedIn")                  \
    ROW(QW_MachinePagesPagedOut, 25117, "MachinePagesPagedOut")                \
    ROW(QW_MachinePagesFreed, 25118, "MachinePagesFreed")                      \
    ROW(QW_MachinePagesScanned, 25119, "MachinePagesScanned")                  \
    ROW(QW_MachineFreeRealMemory, 25120, "MachineFreeRealMemory")              \
    ROW(QW_MachineHierarchicalLevelDelay, 25132, "MachineHierarchicalLevelDelay") \
    ROW(QW_MachineLargePageSize, 25134, "MachineLargePageSize")                \
    ROW(QW_MachineLargePageCount, 25135, "MachineLargePageCount")              \
    ROW(QW_MachineLargePageFree, 25136, "MachineLargePageFree")                \
    ROW(QW_MachineLargePageRealMemory, 25137, "MachineLargePageRealMemory")    \
    ROW(QW_MachineTotalRealMemory, 25138, "MachineTotalRealMemory")            \
    ROW(QW_MachineStartdMicrosecTime, 25149, "MachineStartdMicrosecTime")      \
    ROW(QW_MachineRdmaCount, 25150, "MachineRdmaCount")                        \
    ROW(QW_MachineReservationList, 25154, "MachineReservationList")            \
    ROW(QW_MachineCpuManager, 25155, "MachineCpuManager")                      \
    ROW(QW_MachineMcmManager, 25156, "MachineMcmManager")                      \
    ROW(QW_MachineRSetSupport, 25157, "MachineRSetSupport")                    \
    ROW(QW_MachineOperatingSystemCode, 25159, "MachineOperatingSystemCode")    \
    ROW(QW_MachineSmtStartState, 25162, "MachineSmtStartState")                \
    ROW(QW_MachineSmtState, 25163, "MachineSmtState")                          \
    ROW(QW_MachinePCoreManager, 25164, "MachinePCoreManager")                  \
    ROW(QW_MachineConsumableCpusAll, 25165, "MachineConsumableCpusAll")        \
    ROW(QW_MachineEnforceResourceUsage, 25166, "MachineEnforceResourceUsage")  \
    /* The job steps of the machine's scheduling daemon by state, which    \
       only the answer to a machine query carries. */                     \
    ROW(QW_MachineScheddRunning, 25201, "MachineScheddRunning")              \
    ROW(QW_MachineScheddPending, 25202, "MachineScheddPending")              \
    ROW(QW_MachineScheddStarting, 25203, "MachineScheddStarting")            \
    ROW(QW_MachineScheddIdle, 25204, "MachineScheddIdle")                    \
    ROW(QW_MachineScheddUnexpanded, 25205, "MachineScheddUnexpanded")        \
    ROW(QW_MachineScheddHeld, 25206, "MachineScheddHeld")                    \
    ROW(QW_MachineScheddRemoved, 25207, "MachineScheddRemoved")              \
    ROW(QW_MachineScheddRemovedPending, 25208, "MachineScheddRemovedPending") \
    ROW(QW_MachineScheddCompleted, 25209, "MachineScheddCompleted")          \
    ROW(QW_MachineScheddTotalJobs, 25210, "MachineScheddTotalJobs")          \
    /* The machine's consumable resources as the central manager counts    \
       them (name, amount free, total), also only in a query's answer. */  \
    ROW(QW_MachineConsumableNames, 25211, "MachineConsumableNames")          \
    ROW(QW_MachineConsumableFree, 25212, "MachineConsumableFree")            \
    ROW(QW_MachineConsumableTotal, 25213, "MachineConsumableTotal")          \
    /* What else the central manager knows of the machine, also only in a  \
       query's answer: when it last heard of the machine, the steps placed \
       on it, and the expressions that govern running steps there. */       \
    ROW(QW_MachineTimeStamp, 25214, "MachineTimeStamp")                      \
    ROW(QW_MachineStepList, 25215, "MachineStepList")                        \
    ROW(QW_MachineSuspendExpression, 25216, "MachineSuspendExpression")      \
    ROW(QW_MachineContinueExpression, 25217, "MachineContinueExpression")    \
    ROW(QW_MachineVacateExpression, 25218, "MachineVacateExpression")        \
    ROW(QW_MachineKillExpression, 25219, "MachineKillExpression")            \
    /* Network adapters. */                                                    \
    ROW(QW_AdapterName, 27001, "AdapterName")                                  \
    ROW(QW_AdapterInterfaceName, 27002, "AdapterInterfaceName")                \
    ROW(QW_AdapterInterfaceAddress, 27003, "AdapterInterfaceAddress")          \
    ROW(QW_AdapterInterfaceNetmask, 27004, "AdapterInterfaceNetmask")          \
    ROW(QW_AdapterNetworkType, 27005, "AdapterNetworkType")                    \
    ROW(QW_AdapterNetworkId, 27006, "AdapterNetworkId")                        \
    ROW(QW_AdapterLogicalId, 27007, "AdapterLogicalId")                        \
    ROW(QW_AdapterPortNumber, 27008, "AdapterPortNumber")                      \
    ROW(QW_AdapterType, 27009, "AdapterType")                                  \
    ROW(QW_AdapterMcmId, 27010, "AdapterMcmId")                                \
    ROW(QW_AdapterOpState, 27011, "AdapterOpState")                            \
    ROW(QW_AdapterWindowCount, 27012, "AdapterWindowCount")                    \
    ROW(QW_AdapterWindowConnectivity, 27013, "AdapterWindowConnectivity")      \
    ROW(QW_AdapterManagedAdapters, 27014, "AdapterManagedAdapters")            \
    /* Processors: the CPU manager, the multi-chip modules and the cores. */   \
    ROW(QW_CpuManagerAvailableCpus, 28001, "CpuManagerAvailableCpus")          \
    ROW(QW_McmManagerMcmList, 28101, "McmManagerMcmList")                      \
    ROW(QW_McmId, 28201, "McmId")                                              \
    ROW(QW_McmPhysicalId, 28202, "McmPhysicalId")                              \
    ROW(QW_McmCpus, 28203, "McmCpus")                                          \
    ROW(QW_PCoreManagerCoreList, 28301, "PCoreManagerCoreList")                \
    ROW(QW_PCoreId, 28401, "PCoreId")                                          \
    ROW(QW_PCoreCpus, 28402, "PCoreCpus")                                      \
    /* The run policy of a node and its run classes. */                        \
    ROW(QW_RunpolicyMaxStarters, 29001, "RunpolicyMaxStarters")                \
    ROW(QW_RunpolicyStartersInUse, 29002, "RunpolicyStartersInUse")            \
    ROW(QW_RunpolicyPrestartedStarters, 29003, "RunpolicyPrestartedStarters")  \
    ROW(QW_RunpolicyStartExpression, 29004, "RunpolicyStartExpression")        \
    ROW(QW_RunpolicyRunclassList, 29005, "RunpolicyRunclassList")              \
    /* Sent only when the machine is not in the general mode. */              \
    ROW(QW_RunpolicyMachineMode, 29010, "RunpolicyMachineMode")                \
    ROW(QW_RunclassName, 29101, "RunclassName")                                \
    ROW(QW_RunclassMaxStarters, 29102, "RunclassMaxStarters")                  \
    ROW(QW_RunclassState, 29103, "RunclassState")                              \
    ROW(QW_RunclassStartersInUse, 29104, "RunclassStartersInUse")              \
    /* Sent only while steps use starters of the class. */                     \
    ROW(QW_RunclassStarterUsers, 29105, "RunclassStarterUsers")
