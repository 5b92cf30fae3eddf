// The node's link to the cluster services' monitoring-and-control service
// (HMN) for adapter events, and the dynamic machine that keeps the raw
// adapter table those events update.
//
// CSVK loads the service's library libcsvk_mc.so at run time, from the
// directory QW_CSVK_LIBDIR names, else /usr/sbin/csvk/lib (platform/csvk
// is the stand-in of a machine without the cluster services).  A session
// registers for events on a resource class and dispatches them: each
// dispatch waits at most a second, so a subscription thread sees the
// daemon's shutdown.
//
// QwDynamicMachine holds the raw adapter table: the operational state of
// each of this node's network interfaces by name, as the service's query
// answered at the last refresh and its OpState events changed it since.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "csvk.h"

class CSVK {
public:
    // The loaded library, or null when it (or one of its calls) is not
    // there; a library missing now is looked for again at the next call.
    static CSVK* get();
    // The directory the library is loaded from.
    static std::string library_dir();

    // A session of the service; null when it cannot be opened.
    void* startSession();
    void endSession(void* session);
    // 1 once registered (the registration's number in *id), else 0.
    int registerForEvent(void* session, const char* resource_class, const char* expression,
                         hmn_event_callback_2_t callback, void* arg, int* id);
    void unregisterForEvent(void* session, int id);
    // Delivers the events of at most timeout_ms: 1 while the service
    // works, else the service's error code.
    int dispatchEvent(void* session, int timeout_ms = 1000);
    void freeEvent(hmn_event_2_t* event);
    // Name -> OpState of this node's interfaces; false when the query
    // failed.
    bool queryOpStates(void* session, const std::string& node, std::map<std::string, uint32_t>& out);

private:
    CSVK() = default;
    hmn_start_session_2_t start_ = nullptr;
    hmn_end_session_1_t end_ = nullptr;
    hmn_query_p_select_bp_1_t query_ = nullptr;
    hmn_free_response_1_t free_response_ = nullptr;
    hmn_reg_event_2_t reg_ = nullptr;
    hmn_unreg_event_1_t unreg_ = nullptr;
    hmn_dispatch_1_t dispatch_ = nullptr;
    hmn_free_event_1_t free_event_ = nullptr;
};

class QwDynamicMachine {
public:
    explicit QwDynamicMachine(const std::string& node) : node_(node) {}
    // Ready once the raw adapter table was filled from the service.
    bool ready();
    // Fills the raw adapter table from the service's answer: 1 when done,
    // 0 when the service could not be asked (the table stands).
    int refreshDynamicMachine();
    // An OpState event: the state of the interface the handle names.
    void replaceOpState(uint32_t state, const std::string& handle);
    // The interface's state in the table: 1 up, 0 down, -1 not known.
    int opState(const std::string& name);

private:
    std::mutex lock_;
    std::string node_;
    bool ready_ = false;
    std::map<std::string, uint32_t> table_;
};
