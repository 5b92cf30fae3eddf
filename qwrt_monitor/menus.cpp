// The menu tables of the main window's three panes.  Built with
// QW_MONITOR_SO they are the reduced tables of xqwrt_so.
#include "Monitor.h"

#ifdef QW_MONITOR_SO
const char* const kAppClass = "Xqwrt_so";
const char* const kVariantName = "xqwrt_so";
#else
const char* const kAppClass = "Xqwrt";
const char* const kVariantName = "xqwrt";
#endif

namespace {

constexpr unsigned NX = 0x8000;     // insensitive under -XCluster
constexpr unsigned JAVA = 0x1000;   // the Java runtime package
constexpr unsigned TORUS = 0x10000; // the torus machine is configured
constexpr unsigned RESUSE = 0x200;  // resource-use statistics allowed
constexpr unsigned MULTI = 0x4000;  // exists only with a multicluster
constexpr unsigned GANG = 0x400, BACKFILL = 0x800, API = 0x2000;

#define P(i) reinterpret_cast<MenuCallback>(i)
#define END {0, nullptr, kPush, 0, nullptr, nullptr, 0, nullptr}
#define SEP(n) {0, n, kSeparator, 0, nullptr, nullptr, 0, nullptr}

const MenuItem FileMenu[] = {
    {0, "Build_Job", kPush, 'B', "Build a Job", BuildJob, 0, nullptr},
    {0, "Submit_Job", kPush, 'S', "Submit a Job...", BuildSubmit, 0, nullptr},
#ifndef QW_MONITOR_SO
    {NX | JAVA, "Reservations", kPush, 'R', "Reservations", MainReserv, 0, nullptr},
#endif
    SEP("Sep"),
    {0, "Exit", kPush, 'x', "Exit", MainQuit, 0, nullptr},
    END,
};

#ifndef QW_MONITOR_SO
const MenuItem JobModifyVXMenu[] = {
    {0, "Connection", kPush, 'C', "Connection", JobTableAction, 20, nullptr},
    {0, "Partition", kPush, 'P', "Partition", JobTableAction, 21, nullptr},
    {0, "Rotate", kPush, 'R', "Rotate", JobTableAction, 22, nullptr},
    {0, "Shape", kPush, 'S', "Shape", JobTableAction, 23, nullptr},
    {0, "Size", kPush, 'z', "Size", JobTableAction, 24, nullptr},
    {0, "Requirement", kPush, 'q', "Requirement", JobTableAction, 25, nullptr},
    END,
};

const MenuItem JobModifyMenu[] = {
    {0, "ConsCpus", kPush, 'C', "Consumable Cpus", JobTableAction, 10, nullptr},
    {0, "ConsMemory", kPush, 'M', "Consumable Memory", JobTableAction, 11, nullptr},
    {0, "Class", kPush, 'l', "Class", JobTableAction, 12, nullptr},
    {0, "Account", kPush, 'A', "Account Number", JobTableAction, 13, nullptr},
    {TORUS, "VX", kCascade, 'V', "Vexmesh ...", nullptr, 0, JobModifyVXMenu},
    END,
};

const MenuItem JobCkptMenu[] = {
    {0, "Continue", kPush, 'C', "Continue Step", JobTableAction, 40, nullptr},
    {0, "Terminate", kPush, 'T', "Terminate Step", JobTableAction, 41, nullptr},
    {0, "Hold", kPush, 'H', "Hold Step", JobTableAction, 42, nullptr},
    END,
};
#endif

const MenuItem JobActionMenu[] = {
    {0, "Cancel", kPush, 'C', "Cancel", JobCancel, 0, nullptr},
#ifndef QW_MONITOR_SO
    {0, "Priority", kPush, 'P', "Priority", JobPriority, 0, nullptr},
    {0, "Hold", kPush, 'H', "Hold", JobHold, 0, nullptr},
    {0, "Release", kPush, 'R', "Release From Hold", JobHold, 2, nullptr},
    {0, "Modify", kCascade, 'M', "Modify ...", nullptr, 0, JobModifyMenu},
    {JAVA, "Checkpoint", kCascade, 'k', "Take Ckpt", nullptr, 0, JobCkptMenu},
    {NX, "Bind", kPush, 'B', "Bind to Reservation", JobBind, 0, nullptr},
    {NX, "Unbind", kPush, 'U', "Unbind from Reservation", JobTableAction, 50, nullptr},
#endif
    {NX, "ExStatus", kPush, 'E', "Extended Status", JobExStatus, 0, nullptr},
    {0, "Details", kPush, 'D', "Details", JobDetails, 0, nullptr},
    {NX, "ExDetails", kPush, 'x', "Extended Details", JobExDetails, 0, nullptr},
    {NX, "Status", kPush, 'S', "Job Status Report", JobStatusReport, 0, nullptr},
    {NX | RESUSE, "ResUse", kPush, 'U', "Resource Use", JobTableAction, 60, nullptr},
    {TORUS, "VXJob", kPush, 'V', "Vexmesh Job Status", JobTableAction, 61, nullptr},
    SEP("Sep"),
    {0, "Select_All", kPush, 'A', "Select All", JobLineSelect, 0, nullptr},
    {0, "Deselect_All", kPush, 'e', "Deselect All", JobLineSelect, 1, nullptr},
    END,
};

const MenuItem JobRefreshMenu[] = {
    {0, "Jobs", kPush, 'J', "Refresh Jobs", JobRefresh, 0, nullptr},
    {0, "Auto", kPush, 'A', "Set Auto Refresh...", MainAutoJob, 0, nullptr},
    SEP("Sep"),
    {0, "All", kPush, 'R', "Refresh All", MainRefresh, 0, nullptr},
    END,
};

const MenuItem JobSortMenu[] = {
    {0, "Set", kPush, 'S', "Set Sort Parameters", JobSetSort, 0, nullptr},
    {0, "Show", kPush, 'h', "Show Sort Parameters", JobShowSort, 0, nullptr},
    END,
};

const MenuItem JobSelectAllMenu[] = {
    {0, "Running", kPush, 'R', "Jobs Running", JobSelect, 7, nullptr},
    {0, "Idle", kPush, 'N', "Jobs Not In Running State", JobSelect, 8, nullptr},
    {0, "Jobs", kPush, 'A', "All Jobs", JobSelect, 9, nullptr},
    END,
};
const MenuItem JobSelectUserMenu[] = {
    {0, "Running", kPush, 'R', "Running Jobs For...", JobSelect, 0, nullptr},
    {0, "Idle", kPush, 'N', "Jobs Not In Running State For...", JobSelect, 1, nullptr},
    {0, "Jobs", kPush, 'A', "All Jobs For...", JobSelect, 2, nullptr},
    END,
};
const MenuItem JobSelectMachineMenu[] = {
    {0, "Running", kPush, 'R', "Running Jobs Submitted To...", JobSelect, 3, nullptr},
    {0, "Idle", kPush, 'N', "Jobs Not In Running State Submitted To...", JobSelect, 4, nullptr},
    {0, "All", kPush, 'A', "All Jobs Submitted To...", JobSelect, 5, nullptr},
    END,
};
const MenuItem JobSelectGroupMenu[] = {
    {0, "Running", kPush, 'R', "Running Jobs In...", JobSelect, 10, nullptr},
    {0, "Idle", kPush, 'N', "Jobs Not In Running State In...", JobSelect, 11, nullptr},
    {0, "All", kPush, 'A', "All Jobs In...", JobSelect, 12, nullptr},
    END,
};
const MenuItem JobSelectMenu[] = {
    {0, "All", kCascade, 'A', "All", nullptr, 0, JobSelectAllMenu},
    {0, "User", kCascade, 'U', "By User", nullptr, 0, JobSelectUserMenu},
    {0, "Machines", kCascade, 'M', "By Machine", nullptr, 0, JobSelectMachineMenu},
    {0, "Group", kCascade, 'G', "By Group", nullptr, 0, JobSelectGroupMenu},
    {0, "Job_Id", kPush, 'J', "By Job Id...", JobSelect, 6, nullptr},
    {0, "Show", kPush, 'S', "Show Selection", JobShowQueryParms, 0, nullptr},
    END,
};

#ifndef QW_MONITOR_SO
const MenuItem JobPreemptMenu[] = {
    {0, "Suspend", kPush, 'S', "Suspend", JobTableAction, 110, nullptr},
    {0, "Vacate", kPush, 'V', "Vacate", JobTableAction, 111, nullptr},
    {0, "Remove", kPush, 'R', "Remove", JobTableAction, 112, nullptr},
    {0, "SysHold", kPush, 'H', "System Hold", JobTableAction, 113, nullptr},
    {0, "UserHold", kPush, 'U', "User Hold", JobTableAction, 114, nullptr},
    END,
};

const MenuItem JobAdminMenu[] = {
    {NX, "Favor_User", kPush, 'F', "Favor User...", JobTableAction, 70, nullptr},
    {NX, "End_Favor_User", kPush, 'U', "UnFavor User...", JobTableAction, 71, nullptr},
    {NX, "Favor_Job", kPush, 'J', "Favor Job", JobTableAction, 72, nullptr},
    {NX, "End_Favor_Job", kPush, 'n', "UnFavor Job", JobTableAction, 73, nullptr},
    {0, "Set_SysHold", kPush, 'S', "Syshold", JobHold, 1, nullptr},
    {0, "Release", kPush, 'R', "Release From Hold", JobHold, 2, nullptr},
    {NX | GANG | API, "Preempt", kPush, 'P', "Preempt", JobTableAction, 101, nullptr},
    {NX | BACKFILL, "Preempt", kCascade, 'P', "Preempt", nullptr, 0, JobPreemptMenu},
    {NX | GANG | BACKFILL | API, "Unpreempt", kPush, 'm', "Resume Preempted Job", JobTableAction, 102, nullptr},
    {NX | GANG, "NoPreempt", kPush, 'v', "Prevent Preempt", JobTableAction, 103, nullptr},
    {NX | BACKFILL | API, "NoPreempt", kPush, 'v', "Prevent Preempt", JobTableAction, 105, nullptr},
    {NX | GANG, "AllowPreempt", kPush, 'l', "Allow Preempt", JobTableAction, 104, nullptr},
    {NX | BACKFILL | API, "AllowPreempt", kPush, 'l', "Allow Preempt", JobTableAction, 106, nullptr},
    {NX, "ExtendWall", kPush, 'W', "Extend Wall Clock limit ...", JobTableAction, 80, nullptr},
    {NX, "ModifyQSysprio", kPush, 'y', "Modify Job Priority ...", JobTableAction, 81, nullptr},
    {NX | MULTI, "MoveJob", kPush, 'M', "Move to another cluster ...", JobMove, 0, nullptr},
    END,
};
#endif

const MenuItem JobUserOptionMenu[] = {
    {0, "Option1", kPush, '1', nullptr, UserJobDefined, 1, nullptr},
    {0, "Option2", kPush, '2', nullptr, UserJobDefined, 2, nullptr},
    {0, "Option3", kPush, '3', nullptr, UserJobDefined, 3, nullptr},
    {0, "Option4", kPush, '4', nullptr, UserJobDefined, 4, nullptr},
    {0, "Option5", kPush, '5', nullptr, UserJobDefined, 5, nullptr},
    {0, "Option6", kPush, '6', nullptr, UserJobDefined, 6, nullptr},
    {0, "Option7", kPush, '7', nullptr, UserJobDefined, 7, nullptr},
    {0, "Option8", kPush, '8', nullptr, UserJobDefined, 8, nullptr},
    {0, "Option9", kPush, '9', nullptr, UserJobDefined, 9, nullptr},
    {0, "Option10", kPush, '0', nullptr, UserJobDefined, 10, nullptr},
    END,
};

const MenuItem JobHelpMenu[] = {
    {0, "Overview", kPush, 'O', "Overview", tkHelp, 1, nullptr},
    {0, "File", kPush, 'F', "File", tkHelp, 2, nullptr},
#ifdef QW_MONITOR_SO
    {0, "Actions", kPush, 'A', "Actions", tkHelp, 153, nullptr},
#else
    {0, "Actions", kPush, 'A', "Actions", tkHelp, 3, nullptr},
#endif
    {0, "Refresh", kPush, 'R', "Refresh", tkHelp, 4, nullptr},
    {0, "Sort", kPush, 'S', "Sort", tkHelp, 5, nullptr},
    {0, "Select", kPush, 'l', "Select", tkHelp, 6, nullptr},
#ifndef QW_MONITOR_SO
    {0, "Admin", kPush, 'd', "Admin", tkHelp, 8, nullptr},
#endif
    END,
};

#ifndef QW_MONITOR_SO
const MenuItem MachineVXMenu[] = {
    {0, "Info", kPush, 'S', "Status", HostVX, 0, nullptr},
    {0, "Details", kPush, 'D', "Details", HostVX, 1, nullptr},
    {0, "Base_Partitions", kPush, 'B', "Base Partitions", HostVX, 2, nullptr},
    {0, "Partitions", kPush, 'P', "Partitions", HostVX, 3, nullptr},
    END,
};

const MenuItem MachineActions[] = {
    {0, "Details", kPush, 'D', "Details", HostDetails, 0, nullptr},
    {0, "Adapter_Details", kPush, 'A', "Adapter Details", HostAdapter, 0, nullptr},
    {0, "MCMs", kPush, 'M', "MCMs", HostMCMs, 0, nullptr},
    {0, "Floating_Resources", kPush, 'F', "Floating Resources", HostFloatingResources, 0, nullptr},
    {0, "Resources", kPush, 'R', "Machine Resources", HostResources, 0, nullptr},
    {MULTI, "Cluster_Status", kPush, 'C', "Cluster Status", HostStatusX, 0, nullptr},
    {MULTI, "Cluster_Config", kPush, 'o', "Cluster Config", HostClusters, 0, nullptr},
    {NX, "Find_Central_Manager", kPush, 'i', "Find Central Manager", HostFindCM, 0, nullptr},
    {NX, "Find_Qwrt_Clients", kPush, 'P', "Find Public Scheduler", HostFindSchedd, 0, nullptr},
    {NX, "Find_Scheduler", kPush, 'T', "Find Scheduler Type", HostFindScheduler, 0, nullptr},
    {TORUS, "VX_Status", kCascade, 'V', "Vexmesh ...", nullptr, 0, MachineVXMenu},
    SEP("Sep"),
    {0, "SelectAll", kPush, 'S', "Select All", HostLineSelect, 0, nullptr},
    {0, "DeselectAll", kPush, 'e', "Deselect All", HostLineSelect, 1, nullptr},
    END,
};
#endif

const MenuItem MachineRefreshMenu[] = {
    {0, "Machines", kPush, 'M', "Refresh Machines", HostRefresh, 0, nullptr},
    {0, "Auto", kPush, 'A', "Set Auto Refresh...", MainAutoHost, 0, nullptr},
    SEP("Sep"),
    {0, "All", kPush, 'R', "Refresh All", MainRefresh, 0, nullptr},
    END,
};

const MenuItem MachineSortMenu[] = {
    {0, "Set", kPush, 'S', "Set Sort Parameters", MachineSetSort, 0, nullptr},
    {0, "Show", kPush, 'h', "Show Sort Parameters", MachineShowSort, 0, nullptr},
    END,
};

const MenuItem MachineSelectStateMenu[] = {
    {0, "Down", kPush, 'D', "Down", MachineSelect, 1, nullptr},
    {0, "Not_Down", kPush, 'N', "Not Down", MachineSelect, 2, nullptr},
    {0, "Flush", kPush, 'F', "Flush", MachineSelect, 3, nullptr},
    {0, "Suspend", kPush, 'S', "Suspend", MachineSelect, 4, nullptr},
    {0, "Drain", kPush, 'r', "Drain", MachineSelect, 5, nullptr},
    {0, "Admin_State", kPush, 'A', "Admin State", MachineSelect, 6, nullptr},
    {0, "Not_Admin", kPush, 'o', "Not Admin State", MachineSelect, 7, nullptr},
    END,
};

const MenuItem MachineSelectMenu[] = {
    {0, "All", kPush, 'A', "All", MachineSelect, 8, nullptr},
    {0, "Op_Sys", kPush, 'O', "By Op Sys", MachineSelect, 9, nullptr},
    {0, "Arch", kPush, 'r', "By Arch", MachineSelect, 10, nullptr},
    {0, "State", kCascade, 'S', "By State", nullptr, 0, MachineSelectStateMenu},
    {0, "Show", kPush, 'h', "Show Selection", MachineShowQueryParms, 0, nullptr},
    END,
};

#ifndef QW_MONITOR_SO
const MenuItem MachineAdminDrain[] = {
    {0, "Daemons", kPush, 'D', "Daemons", HostControl, 70, nullptr},
    {0, "Schedd", kPush, 'S', "Schedd", HostControl, 16, nullptr},
    {0, "Startd", kPush, 't', "Startd", HostControl, 17, nullptr},
    {0, "StartdByClass", kPush, 'C', "Startd By Class", HostControlClass, 115, nullptr},
    END,
};
const MenuItem MachineAdminResume[] = {
    {0, "Daemons", kPush, 'D', "Daemons", HostControl, 82, nullptr},
    {0, "Schedd", kPush, 'S', "Schedd", HostControl, 18, nullptr},
    {0, "Startd", kPush, 't', "Startd", HostControl, 19, nullptr},
    {0, "StartdByClass", kPush, 'C', "Startd By Class", HostControlClass, 116, nullptr},
    END,
};
const MenuItem MachineFairShareShow[] = {
    {0, "ShowALL", kPush, 'A', "All Shares", HostFairShareShowALL, 0, nullptr},
    {0, "ShowUG", kPush, 'U', "User and Group Shares", tkHostFairShareShowUG, 0, nullptr},
    END,
};
const MenuItem MachineFairShare[] = {
    {0, "Show", kCascade, 'S', "Show ...", nullptr, 0, MachineFairShareShow},
    {0, "Save", kPush, 'v', "Save historic data ...", HostFairShareSave, 0, nullptr},
    {0, "Restore", kPush, 'R', "Restore historic data ...", HostFairShareRestore, 0, nullptr},
    {0, "Reset", kPush, 'e', "Reset historic data", HostFairShareReset, 0, nullptr},
    END,
};
const MenuItem MachineAdmin[] = {
    {NX, "StartAll", kPush, 'A', "Start All", HostStartAll, 0, nullptr},
    {NX, "Start", kPush, 'S', "Start Queuewright", HostControl, 69, nullptr},
    {NX, "StartDrained", kPush, 'D', "Start Drained", HostControl, 119, nullptr},
    {NX, "Stop", kPush, 't', "Stop Queuewright", HostControl, 76, nullptr},
    {NX, "StopAll", kPush, 'o', "Stop All", HostStopAll, 0, nullptr},
    SEP("Sep"),
    {NX, "reConfig", kPush, 'C', "reConfig", HostControl, 74, nullptr},
    {NX, "Recycle", kPush, 'y', "Recycle", HostControl, 75, nullptr},
    {NX | JAVA, "ConfigTasks", kPush, 'T', "Config Tasks", StartTG, 0, nullptr},
    SEP("Sep"),
    {NX, "Drain", kCascade, 'r', "Drain", nullptr, 0, MachineAdminDrain},
    {NX, "Flush", kPush, 'F', "Flush", HostControl, 72, nullptr},
    {NX, "Suspend", kPush, 'u', "Suspend", HostControl, 85, nullptr},
    {NX, "Resume", kCascade, 'e', "Resume", nullptr, 0, MachineAdminResume},
    {NX, "PurgeSchedd", kPush, 'P', "Purge Schedd", HostPurge, 0, nullptr},
    {NX, "Capture", kPush, 'p', "Capture Data", HostCapture, 38, nullptr},
    {NX, "Collect", kPush, 'l', "Collect Account Data ...", HostCollectData, 0, nullptr},
    {NX, "CollectRes", kPush, 'R', "Collect Reservation Data ...", HostCollectResData, 0, nullptr},
    {NX, "Report", kPush, 'R', "Create Account Report ...", HostReportData, 0, nullptr},
    {NX, "MoveSpool", kPush, 'M', "Move Spool ...", HostMoveSpool, 0, nullptr},
    {NX, "Version", kPush, 'V', "Version", HostVersion, 0, nullptr},
    SEP("Sep"),
    {NX, "FairShare", kCascade, 'h', "Fair Share Scheduling", nullptr, 0, MachineFairShare},
    END,
};
#endif

const MenuItem MachineUserOptionMenu[] = {
    {0, "Option1", kPush, '1', nullptr, UserMachineDefined, 1, nullptr},
    {0, "Option2", kPush, '2', nullptr, UserMachineDefined, 2, nullptr},
    {0, "Option3", kPush, '3', nullptr, UserMachineDefined, 3, nullptr},
    {0, "Option4", kPush, '4', nullptr, UserMachineDefined, 4, nullptr},
    {0, "Option5", kPush, '5', nullptr, UserMachineDefined, 5, nullptr},
    {0, "Option6", kPush, '6', nullptr, UserMachineDefined, 6, nullptr},
    {0, "Option7", kPush, '7', nullptr, UserMachineDefined, 7, nullptr},
    {0, "Option8", kPush, '8', nullptr, UserMachineDefined, 8, nullptr},
    {0, "Option9", kPush, '9', nullptr, UserMachineDefined, 9, nullptr},
    {0, "Option10", kPush, '0', nullptr, UserMachineDefined, 10, nullptr},
    END,
};

const MenuItem MachineHelp[] = {
    {0, "Overview", kPush, 'O', "Overview", tkHelp, 1, nullptr},
    {0, "File", kPush, 'F', "File", tkHelp, 9, nullptr},
#ifndef QW_MONITOR_SO
    {0, "Actions", kPush, 'A', "Actions", tkHelp, 10, nullptr},
#endif
    {0, "Refresh", kPush, 'R', "Refresh", tkHelp, 11, nullptr},
    {0, "Sort", kPush, 'S', "Sort", tkHelp, 12, nullptr},
    {0, "Select", kPush, 'l', "Select", tkHelp, 154, nullptr},
#ifndef QW_MONITOR_SO
    {0, "Admin", kPush, 'd', "Admin", tkHelp, 13, nullptr},
#endif
    END,
};

const MenuItem MessageActions[] = {
    {0, "Clear", kPush, 'C', "Clear Window", tkClearText, 0, nullptr},
    {0, "File", kPush, 'S', "Start Logging to File...", MainMessageLogging, 0, nullptr},
    {0, "End", kPush, 'E', "End Logging to File", MainMessageNoLogging, 0, nullptr},
    {0, "Snapshot", kPush, 'n', "Snapshot Log...", MainMessageScreenSave, 0, nullptr},
    END,
};

const MenuItem MessageHelp[] = {
    {0, "File", kPush, 'F', "File", tkHelp, 57, nullptr},
    {0, "Actions", kPush, 'A', "Actions", tkHelp, 14, nullptr},
    END,
};

#define DBG(name, letter) {0, #name, kPush, letter, nullptr, MainDebugSet, static_cast<intptr_t>(name), nullptr}

}  // namespace

const MenuItem DebugMenu1[] = {
    {0, "Override_Host", kPush, 'O', nullptr, MainDebugOverrideHost, 0, nullptr},
    {0, "Remove_Host", kPush, 'R', nullptr, MainDebugRemoveHost, 0, nullptr},
    {0, "Query_Host", kPush, 'Q', nullptr, MainDebugQueryHost, 0, nullptr},
    {0, "Hold_Host", kPush, 'H', nullptr, MainDebugHoldHost, 0, nullptr},
    SEP("Sep"),
    {0, "Restart", kPush, 'A', nullptr, MainRestart, 0, nullptr},
    END,
};

const MenuItem DebugMenu2[] = {
    DBG(D_ALWAYS, 'A'),   DBG(D_TERMLOG, 'T'),   DBG(D_XDR, 'X'),     DBG(D_MALLOC, 'M'),
    DBG(D_NOHEADER, 'N'), DBG(D_LOAD, 'L'),      DBG(D_PROC, 'P'),    DBG(D_FULLDEBUG, 'F'),
    DBG(D_STANZAS, 'F'),  DBG(D_FILES, 'F'),     DBG(D_GUI_DEBUG, 'F'), END,
};

const MenuBarRow job_menu_items[] = {
    {0, "File", 'F', FileMenu, 0},
#ifdef QW_MONITOR_SO
    {0, "Actions", 'A', JobActionMenu, 0},
#else
    {0, "Actions", 'A', JobActionMenu, 0},
#endif
    {0, "Refresh", 'R', JobRefreshMenu, 0},
    {0, "Sort", 'o', JobSortMenu, 0},
    {0, "Select", 'S', JobSelectMenu, 0},
#ifndef QW_MONITOR_SO
    {0x8, "Admin", 'd', JobAdminMenu, 0},
#endif
    {0x10, "userJob", 'u', JobUserOptionMenu, 0},
    {0x4, "Help", 'H', JobHelpMenu, 0},
    {0, nullptr, 0, nullptr, 0},
};

const MenuBarRow machine_menu_items[] = {
    {0, "File", 'F', FileMenu, 0},
#ifndef QW_MONITOR_SO
    {0, "Actions", 'A', MachineActions, 0},
#endif
    {0, "Refresh", 'R', MachineRefreshMenu, 0},
    {0, "Sort", 'S', MachineSortMenu, 0},
    {0, "Select", 'l', MachineSelectMenu, 0},
#ifndef QW_MONITOR_SO
    {0x8, "Admin", 'd', MachineAdmin, 54},
#endif
    {0x20, "userMachine", 'u', MachineUserOptionMenu, 0},
    {0x4, "Help", 'H', MachineHelp, 0},
    {0, nullptr, 0, nullptr, 0},
};

const MenuBarRow message_menu_items[] = {
    {0, "File", 'F', FileMenu, 0},
    {0, "Actions", 'A', MessageActions, 0},
    {0x4, "Help", 'H', MessageHelp, 0},
    {0, nullptr, 0, nullptr, 0},
};
