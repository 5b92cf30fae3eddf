/* The torus control system's bridge API: the functions the common library
 * loads from the bridge library at run time and the field codes of its
 * records.  Plain C, so the bridge (platform/vxctl, or the machine's own)
 * and its callers share one description.
 *
 * Every function returns 0 for success.  Handles are opaque.  A text read
 * with rm_get_data is a new copy that the caller releases with free(); a
 * record reached through another record or a list belongs to it.  A list
 * is read as its count, then its first element and count - 1 next ones. */
#ifndef QW_VX_BRIDGE_API_H
#define QW_VX_BRIDGE_API_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rm_element rm_element_t;
typedef rm_element_t rm_VXA;
typedef rm_element_t rm_BP;
typedef rm_element_t rm_switch;
typedef rm_element_t rm_wire;
typedef rm_element_t rm_nodecard;
typedef rm_element_t rm_partition;
typedef rm_element_t rm_port;
typedef rm_element_t rm_job;
typedef rm_element_t rm_partition_list;
typedef rm_element_t rm_nodecard_list;
typedef rm_element_t rm_job_list;

/* One connection through a switch (field codes 28 and 29). */
typedef struct rm_connection {
    int to_port;
    int from_port;
    char* part_id;
    int part_state;
} rm_connection_t;

/* Field codes. */
enum rm_specification {
    RM_BPsize = 0, RM_Msize = 1, RM_BPNum = 2, RM_FirstBP = 3, RM_NextBP = 4,
    RM_SwitchNum = 5, RM_FirstSwitch = 6, RM_NextSwitch = 7,
    RM_WireNum = 8, RM_FirstWire = 9, RM_NextWire = 10,
    RM_BPID = 11, RM_BPState = 12, RM_BPLoc = 13, RM_BPPartID = 14, RM_BPPartState = 15,
    RM_BPSDB = 16, RM_BPSD = 17,
    RM_NodeCardID = 18, RM_NodeCardQuarter = 19, RM_NodeCardState = 20, RM_NodeCardIONodes = 21,
    RM_NodeCardPartID = 22, RM_NodeCardPartState = 23,
    RM_SwitchID = 24, RM_SwitchBPID = 25, RM_SwitchState = 26, RM_SwitchDim = 27,
    RM_SwitchFirstConnection = 28, RM_SwitchNextConnection = 29, RM_SwitchConnNum = 30,
    RM_WireID = 31, RM_WireState = 32, RM_WireFromPort = 33, RM_WireToPort = 34,
    RM_WirePartID = 35, RM_WirePartState = 36,
    RM_PortComponentID = 37, RM_PortID = 38,
    RM_PartitionID = 39, RM_PartitionState = 40, RM_PartitionConnection = 41, RM_PartitionUserName = 42,
    RM_PartitionBPNum = 43, RM_PartitionFirstBP = 44, RM_PartitionNextBP = 45,
    RM_PartitionSwitchNum = 46, RM_PartitionFirstSwitch = 47, RM_PartitionNextSwitch = 48,
    RM_PartitionMloaderImg = 49, RM_PartitionVxrtsImg = 50, RM_PartitionLinuxImg = 51, RM_PartitionRamdiskImg = 52,
    RM_PartitionMode = 54, RM_PartitionDescription = 55, RM_PartitionSmall = 56,
    RM_PartitionNodeCardNum = 57, RM_PartitionFirstNodeCard = 58, RM_PartitionNextNodeCard = 59,
    RM_PartitionPsetsPerBP = 60, RM_PartitionUsersNum = 61, RM_PartitionFirstUser = 62, RM_PartitionNextUser = 63,
    RM_JobState = 64, RM_JobID = 66, RM_JobPartitionID = 67, RM_JobDBJobID = 69,
    RM_PartListSize = 80, RM_PartListFirstPart = 81, RM_PartListNextPart = 82,
    RM_JobListSize = 83, RM_JobListFirstJob = 84, RM_JobListNextJob = 85,
    RM_NodeCardListSize = 86, RM_NodeCardListFirst = 87, RM_NodeCardListNext = 88,
    RM_BPComputeNodeMemory = 93
};

/* Partition states; a state mask has bit 1 << state for each state asked. */
enum rm_partition_state {
    RM_PARTITION_FREE = 0, RM_PARTITION_CONFIGURING = 1, RM_PARTITION_READY = 2, RM_PARTITION_BUSY = 3,
    RM_PARTITION_DEALLOCATING = 4, RM_PARTITION_ERROR = 5, RM_PARTITION_NAV = 6
};
/* Job states. */
enum rm_job_state {
    RM_JOB_IDLE = 0, RM_JOB_STARTING = 1, RM_JOB_RUNNING = 2, RM_JOB_TERMINATED = 3, RM_JOB_KILLED = 4,
    RM_JOB_ERROR = 5, RM_JOB_DYING = 6
};

/* Return codes beside 0. */
enum rm_status {
    RM_OK = 0, RM_PARTITION_NOT_FOUND = -1, RM_JOB_NOT_FOUND = -2, RM_BP_NOT_FOUND = -3,
    RM_SWITCH_NOT_FOUND = -4, RM_JOB_ALREADY_DEFINED = -5, RM_CONNECTION_ERROR = -10,
    RM_INTERNAL_ERROR = -11, RM_INVALID_INPUT = -12, RM_INCOMPATIBLE_STATE = -13, RM_INCONSISTENT_DATA = -14
};

int rm_get_VX(rm_VXA** vx);
int rm_free_VX(rm_VXA* vx);
int rm_get_data(rm_element_t* handle, int code, void* out);
int rm_set_data(rm_element_t* handle, int code, void* value);
int rm_get_partitions(int state_mask, rm_partition_list** list);
int rm_get_partition(const char* id, rm_partition** partition);
int rm_new_partition(rm_partition** partition);
int rm_new_BP(rm_BP** bp);
int rm_new_nodecard(rm_nodecard** nodecard);
int rm_new_switch(rm_switch** sw);
int rm_add_partition(rm_partition* partition);
int rm_remove_partition(const char* id);
int pm_create_partition(const char* id);
int pm_destroy_partition(const char* id);
int rm_add_part_user(const char* id, const char* user);
int rm_remove_part_user(const char* id, const char* user);
int rm_get_nodecards(const char* bp_id, rm_nodecard_list** list);
int rm_get_jobs(int state_mask, rm_job_list** list);
int setSayMessageParams(FILE* stream, int verbosity);
int rm_free_partition_list(rm_partition_list* list);
int rm_free_partition(rm_partition* partition);
int rm_free_nodecard_list(rm_nodecard_list* list);
int rm_free_BP(rm_BP* bp);
int rm_free_nodecard(rm_nodecard* nodecard);
int rm_free_switch(rm_switch* sw);
int rm_free_job_list(rm_job_list* list);

#ifdef __cplusplus
}
#endif

#endif
