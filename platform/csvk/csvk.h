/* The cluster-services interface as qwextXPD calls it: the monitoring-and-
 * control library libcsvk_mc (sessions and resource-class queries) and the
 * cluster-utility library libcsvk_cu (the active cluster, error texts).
 * Both are loaded at run time; these are the types and the symbols' forms. */
#ifndef QW_PLATFORM_CSVK_H
#define QW_PLATFORM_CSVK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { HMN_TEXT = 0, HMN_UINT32 = 1, HMN_INT32 = 2, HMN_UINT64 = 3 };

typedef struct {
    const char* name;
    int type;
    union {
        const char* text;
        uint32_t u32;
        int32_t i32;
        uint64_t u64;
    } value;
} hmn_attr_t;

/* One entry of a query's answer: an error code (0 none) and its text, then
 * the attributes asked for that the class has. */
typedef struct {
    int error_code;
    const char* error_text;
    hmn_attr_t* attrs;
    unsigned attr_count;
} hmn_response_t;

/* An attribute the class does not have. */
#define HMN_NO_SUCH_ATTRIBUTE 196645

/* Session options. */
#define HMN_SESSION_LOCAL 1
#define HMN_SESSION_PEER_DOMAIN 16

/* cu_get_cluster_info_1: the cluster's identifier at the start of the
 * buffer, its name 64 bytes into it ("IW": an independent workstation). */
#define CU_CLUSTER_INFO_BYTES 128

typedef int (*hmn_start_session_2_t)(void*, void*, int option, void** session);
typedef int (*hmn_query_p_select_bp_1_t)(void* session, hmn_response_t** response, unsigned* count,
                                         const char* resource_class, const char* selection,
                                         const char** attributes, unsigned attribute_count);
typedef int (*hmn_free_response_1_t)(hmn_response_t* response);
typedef int (*hmn_end_session_1_t)(void* session);
typedef int (*cu_get_cluster_info_1_t)(char* buffer);
typedef int (*cu_get_error_1_t)(void** error);
typedef int (*cu_rel_error_1_t)(void* error);
typedef int (*cu_get_errmsg_1_t)(void* error, char** message);
typedef int (*cu_rel_errmsg_1_t)(char* message);

/* ---- events ----
 *
 * A session registers for events on a resource class with an expression:
 * "ConfigChanged" (a resource of the class was added, removed or changed
 * its configuration) or "OpState!=OpState@P" (a resource's operational
 * state differs from its previous one).  hmn_dispatch_1 waits at most
 * timeout_ms for events and calls each matching registration's callback
 * with an event of its own, which the callback frees (hmn_free_event_1).
 * An event names its resource (resource_handle, the interface's name) and
 * carries its attributes: an OpState event its new OpState first
 * (HMN_UINT32: 1 online, 0 offline). */
typedef struct {
    uint32_t error_number;       /* 0: none */
    const char* error_message;   /* null: none */
    const char* resource_handle; /* the resource the event is about */
    hmn_attr_t* attrs;
    unsigned attr_count;
} hmn_event_2_t;

typedef void (*hmn_event_callback_2_t)(void* session, hmn_event_2_t* event, void* arg);
/* 0 and the registration's number in *registration, or an error code. */
typedef int (*hmn_reg_event_2_t)(void* session, const char* resource_class, const char* expression,
                                 hmn_event_callback_2_t callback, void* arg, int* registration);
typedef int (*hmn_unreg_event_1_t)(void* session, int registration);
/* 0 once the events that came within timeout_ms are delivered (none may
 * have come), or an error code: the session has no registration, or its
 * sources of events failed. */
typedef int (*hmn_dispatch_1_t)(void* session, int timeout_ms);
typedef int (*hmn_free_event_1_t)(hmn_event_2_t* event);

#ifdef __cplusplus
}
#endif

#endif
