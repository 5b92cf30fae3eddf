#include "host/SwitchTableFunctors.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "log/Debug.h"
#include "model/Step.h"
#include "swadapter.h"

namespace {

// The switch's window library, loaded once.
struct WindowLibrary {
    swa_open_t open = nullptr;
    swa_window_count_t count = nullptr;
    swa_window_state_t state = nullptr;
    swa_load_t load = nullptr;
    swa_unload_t unload = nullptr;
    swa_close_t close = nullptr;
    swa_connectivity_t connectivity = nullptr;  // optional
    swa_load_free_t load_free = nullptr;        // optional
    swa_clean_t clean = nullptr;                // optional
    swa_control_t control = nullptr;            // optional
    bool ready() const { return open && count && state && load && unload && close; }
};

const WindowLibrary& window_library() {
    static const WindowLibrary lib = [] {
        WindowLibrary l;
        const char* dir = std::getenv("QW_SWITCH_LIBDIR");
        const std::string path = std::string(dir && *dir ? dir : "/usr/lib/qwrt") + "/libqwswitch.so";
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            dprintfx(D_ADAPTER, "The switch window library %s cannot be loaded: %s\n", path.c_str(), ::dlerror());
            return l;
        }
        l.open = reinterpret_cast<swa_open_t>(::dlsym(h, "swa_open"));
        l.count = reinterpret_cast<swa_window_count_t>(::dlsym(h, "swa_window_count"));
        l.state = reinterpret_cast<swa_window_state_t>(::dlsym(h, "swa_window_state"));
        l.load = reinterpret_cast<swa_load_t>(::dlsym(h, "swa_load"));
        l.unload = reinterpret_cast<swa_unload_t>(::dlsym(h, "swa_unload"));
        l.close = reinterpret_cast<swa_close_t>(::dlsym(h, "swa_close"));
        l.connectivity = reinterpret_cast<swa_connectivity_t>(::dlsym(h, "swa_connectivity"));
        l.load_free = reinterpret_cast<swa_load_free_t>(::dlsym(h, "swa_load_free"));
        l.clean = reinterpret_cast<swa_clean_t>(::dlsym(h, "swa_clean"));
        l.control = reinterpret_cast<swa_control_t>(::dlsym(h, "swa_control"));
        if (!l.ready()) {
            dprintfx(D_ALWAYS, "The switch window library %s lacks its functions; switch windows are not handled.\n",
                     path.c_str());
            l = WindowLibrary();
        }
        return l;
    }();
    return lib;
}

const char* const kNoWindows = "no switch adapter windows on this machine";

}  // namespace

NodeSwitchAdapter::~NodeSwitchAdapter() {
    if (handle_) window_library().close(static_cast<swa_adapter*>(handle_));
}

int NodeSwitchAdapter::attach() {
    const WindowLibrary& lib = window_library();
    if (!lib.ready()) return 0;
    if (!handle_) handle_ = lib.open(adapterName().chars());
    if (!handle_) {
        dprintfx(D_ADAPTER, "Switch adapter %s is not known to the switch window library.\n", adapterName().chars());
        return 0;
    }
    swa_adapter* h = static_cast<swa_adapter*>(handle_);
    const int n = lib.count(h);
    if (n < 0) return 0;
    windowCount(n);
    SimpleVector<int> free_ids(0, 5), bad(0, 5);
    windowIds().getBadWidList(bad);
    for (int w = 0, seen = 0; seen < n && w < 65536; ++w) {
        const int st = lib.state(h, w);
        if (st == SWA_NO_WINDOW) continue;
        ++seen;
        bool is_bad = false;
        for (int i = 0; i < bad.size(); ++i) is_bad = is_bad || bad[i] == w;
        if (st == SWA_FREE && !is_bad) free_ids.insert(w);
    }
    windowIds().setAvailableWidList(free_ids);
    // A switch that says nothing of its connectivity has every window on
    // the network.
    const double connected = lib.connectivity ? lib.connectivity(h) : -1;
    window_connectivity = connected >= 0 && connected <= 1 ? connected : 1.0;
    dprintfx(D_ADAPTER, "Switch adapter %s has %d windows, %d of them free, connectivity %f.\n",
             adapterName().chars(), n, free_ids.size(), window_connectivity);
    return 1;
}

void NodeSwitchAdapter::restoreWindows() {
    SimpleVector<int> bad(0, 5);
    windowIds().getBadWidList(bad);
    if (bad.size() == 0 || !handle_) return;
    swa_adapter* h = static_cast<swa_adapter*>(handle_);
    for (int i = 0; i < bad.size(); ++i)
        if (window_library().unload(h, bad[i]) != 0) return;
    dprintfx(D_ALWAYS, "The bad windows of switch adapter %s are unloaded; the adapter has recovered.\n",
             adapterName().chars());
    windowIds().resetBadWindows();
    if (recoveryHook) recoveryHook(this);
}

int NodeSwitchAdapter::loadWindows(Step* step, QwSwitchTable* table, string& error) {
    if (!handle_ || !table) {
        error = string(kNoWindows);
        return -1;
    }
    const char* id = step ? step->id().chars() : "-";
    const WindowLibrary& lib = window_library();
    swa_adapter* h = static_cast<swa_adapter*>(handle_);
    for (int32_t& w : table->windows) {
        int rc = 0;
        if (w < 0) {
            // A window the adapter picks: the table keeps it.
            rc = lib.load_free ? lib.load_free(h, id) : SWA_NO_WINDOW;
            if (rc >= 0) {
                w = rc;
                rc = 0;
            }
        } else {
            rc = lib.load(h, w, id);
        }
        if (rc != 0) {
            error = string(("window " + std::to_string(w) + " of " + adapterName().chars() + " cannot be loaded (" +
                            std::to_string(rc) + ")").c_str());
            return rc;
        }
    }
    return 0;
}
int NodeSwitchAdapter::classifyFailure() { return 1; }
int NodeSwitchAdapter::unloadWindows(Step*, QwSwitchTable* table, string& error) {
    if (!handle_ || !table) {
        error = string(kNoWindows);
        return -1;
    }
    int result = 0;
    for (int32_t w : table->windows) {
        if (w < 0) continue;  // never loaded
        const int rc = window_library().unload(static_cast<swa_adapter*>(handle_), w);
        if (rc != 0 && result == 0) {
            result = rc;
            error = string(("window " + std::to_string(w) + " of " + adapterName().chars() + " cannot be unloaded (" +
                            std::to_string(rc) + ")").c_str());
        }
    }
    return result;
}
int NodeSwitchAdapter::cleanWindows(QwSwitchTable* table, string& error) {
    const WindowLibrary& lib = window_library();
    if (!lib.clean) return unloadWindows(nullptr, table, error);
    if (!handle_ || !table) {
        error = string(kNoWindows);
        return -1;
    }
    int result = 0;
    for (int32_t w : table->windows) {
        if (w < 0) continue;
        const int rc = lib.clean(static_cast<swa_adapter*>(handle_), w, table->step.chars());
        if (rc != 0 && result == 0) {
            result = rc;
            error = string(("window " + std::to_string(w) + " of " + adapterName().chars() + " cannot be cleaned (" +
                            std::to_string(rc) + ")").c_str());
        }
    }
    return result;
}
int NodeSwitchAdapter::controlWindows(QwSwitchTable* table, int code, int) {
    const WindowLibrary& lib = window_library();
    if (!lib.control || !handle_ || !table) return -1;
    int result = 0;
    for (int32_t w : table->windows) {
        if (w < 0) continue;
        const int rc = lib.control(static_cast<swa_adapter*>(handle_), w, code);
        if (rc != 0 && result == 0) result = rc;
    }
    return result;
}
int NodeSwitchAdapter::property(int) { return 0; }

int traverse_switch_tables(const SwitchTablePairs& pairs, Step* step, StepSwitchTableFunctor& f) {
    int calls = 0;
    for (const auto& p : pairs) {
        ++calls;
        if (!f(p.first, step, p.second)) break;
    }
    return calls;
}

namespace {

const char* step_id(Step* step) { return step ? step->id().chars() : ""; }

}  // namespace

int LoadSWT::operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) {
    auto it = std::find(protocols.begin(), protocols.end(), table->protocol);
    std::size_t at;
    if (it == protocols.end()) {
        protocols.push_back(table->protocol);
        loaded.push_back(0);
        at = protocols.size() - 1;
    } else {
        at = static_cast<std::size_t>(it - protocols.begin());
    }
    last_result = adapter->loadWindows(step, table, error);
    if (last_result == 0) {
        loaded[at] = 1;
        return 1;
    }
    failure_class = adapter->classifyFailure();
    return failure_class == 1 ? 0 : 1;
}

int LoadSWT::status() const {
    if (failure_class == 1) return last_result;
    for (int l : loaded)
        if (!l) return last_result;
    return 0;
}

int CleanSWT::operator()(NodeSwitchAdapter* adapter, Step*, QwSwitchTable* table) {
    result = adapter->cleanWindows(table, error);
    return 1;
}

int UnloadSWT::operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) {
    result = adapter->unloadWindows(step, table, error);
    return 1;
}

namespace {

// A window control that stops the walk when it fails, with its message.
int control_or_stop(const StepSwitchTableFunctor& f, NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table,
                    int code, const char* what, int& result) {
    result = adapter->controlWindows(table, code);
    if (result != 0)
        dprintfx(D_ALWAYS, "%s %s FAILED for %s on adapter %s.\n", f.name().chars(), what, step_id(step),
                 adapter->adapterName().chars());
    return result == 0 ? 1 : 0;
}

}  // namespace

int DisableSWT::operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) {
    return control_or_stop(*this, adapter, step, table, NodeSwitchAdapter::DISABLE, "disable", result);
}

int CheckForDisableSWT::operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) {
    return control_or_stop(*this, adapter, step, table, NodeSwitchAdapter::CHECK_FOR_DISABLE, "check for disable",
                           result);
}

int PreVireoEnableSWT::operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) {
    int value = 0;
    for (int code : {92, 69, 68}) {
        value = adapter->property(code);
        if (value != 0) break;
    }
    if (value == 0) return 1;
    result = adapter->controlWindows(table, NodeSwitchAdapter::ENABLE, value);
    if (result != 0)
        dprintfx(D_ALWAYS, "%s pre-vireo enable FAILED for %s on adapter %s.\n", name().chars(), step_id(step),
                 adapter->adapterName().chars());
    return 1;
}
