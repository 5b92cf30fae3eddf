#include "host/StartdHmn.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

std::mutex csvk_lock;
CSVK* loaded = nullptr;

}  // namespace

std::string CSVK::library_dir() {
    const char* dir = std::getenv("QW_CSVK_LIBDIR");
    return dir && *dir ? dir : "/usr/sbin/csvk/lib";
}

CSVK* CSVK::get() {
    std::lock_guard<std::mutex> hold(csvk_lock);
    if (loaded) return loaded;
    const std::string path = library_dir() + "/libcsvk_mc.so";
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return nullptr;
    CSVK* k = new CSVK;
    const std::pair<const char*, void**> calls[] = {
        {"hmn_start_session_2", reinterpret_cast<void**>(&k->start_)},
        {"hmn_end_session_1", reinterpret_cast<void**>(&k->end_)},
        {"hmn_query_p_select_bp_1", reinterpret_cast<void**>(&k->query_)},
        {"hmn_free_response_1", reinterpret_cast<void**>(&k->free_response_)},
        {"hmn_reg_event_2", reinterpret_cast<void**>(&k->reg_)},
        {"hmn_unreg_event_1", reinterpret_cast<void**>(&k->unreg_)},
        {"hmn_dispatch_1", reinterpret_cast<void**>(&k->dispatch_)},
        {"hmn_free_event_1", reinterpret_cast<void**>(&k->free_event_)}};
    for (const auto& c : calls) {
        *c.second = ::dlsym(h, c.first);
        if (!*c.second) {
            delete k;
            ::dlclose(h);
            return nullptr;
        }
    }
    // The library stays loaded for the life of the process.
    loaded = k;
    return loaded;
}

void* CSVK::startSession() {
    void* session = nullptr;
    if (start_(nullptr, nullptr, HMN_SESSION_LOCAL, &session) != 0) return nullptr;
    return session;
}

void CSVK::endSession(void* session) {
    if (session) end_(session);
}

int CSVK::registerForEvent(void* session, const char* resource_class, const char* expression,
                           hmn_event_callback_2_t callback, void* arg, int* id) {
    return session && reg_(session, resource_class, expression, callback, arg, id) == 0 ? 1 : 0;
}

void CSVK::unregisterForEvent(void* session, int id) {
    if (session && id > 0) unreg_(session, id);
}

int CSVK::dispatchEvent(void* session, int timeout_ms) {
    const int rc = dispatch_(session, timeout_ms);
    return rc == 0 ? 1 : rc;
}

void CSVK::freeEvent(hmn_event_2_t* event) {
    if (event) free_event_(event);
}

bool CSVK::queryOpStates(void* session, const std::string& node, std::map<std::string, uint32_t>& out) {
    const std::string selection = "NodeNameList == \"" + node + "\"";
    const char* attrs[] = {"Name", "OpState"};
    hmn_response_t* r = nullptr;
    unsigned n = 0;
    if (query_(session, &r, &n, "KVX.NetworkInterface", selection.c_str(), attrs, 2) != 0) return false;
    for (unsigned i = 0; i < n; ++i) {
        if (r[i].error_code != 0 || r[i].attr_count != 2 || r[i].attrs[0].type != HMN_TEXT ||
            r[i].attrs[1].type != HMN_UINT32 || !r[i].attrs[0].value.text)
            continue;
        out[r[i].attrs[0].value.text] = r[i].attrs[1].value.u32;
    }
    free_response_(r);
    return true;
}

bool QwDynamicMachine::ready() {
    std::lock_guard<std::mutex> hold(lock_);
    return ready_;
}

int QwDynamicMachine::refreshDynamicMachine() {
    CSVK* k = CSVK::get();
    if (!k) return 0;
    void* session = k->startSession();
    if (!session) return 0;
    std::map<std::string, uint32_t> fresh;
    const bool ok = k->queryOpStates(session, node_, fresh);
    k->endSession(session);
    if (!ok) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    table_.swap(fresh);
    ready_ = true;
    return 1;
}

void QwDynamicMachine::replaceOpState(uint32_t state, const std::string& handle) {
    std::lock_guard<std::mutex> hold(lock_);
    table_[handle] = state;
}

int QwDynamicMachine::opState(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = table_.find(name);
    if (it == table_.end()) return -1;
    return it->second ? 1 : 0;
}
