#include "model/AdapterUsage.h"

#include "model/Machine.h"
#include "record/ContextList.h"

#include <string>
#include <unordered_map>
#include <vector>

int QwSwitchAdapter::check_affinity_usage(AdapterReq*, int, std::vector<QwAdapterUsage*>&, int, int) { return 0; }

void QwSwitchAdapter::cacheUsableWindows(ResourceSpace_t) {}

void (*QwSwitchAdapter::failureHook)(QwSwitchAdapter*) = nullptr;
void (*QwSwitchAdapter::recoveryHook)(QwSwitchAdapter*) = nullptr;

int QwSwitchAdapter::windowError(const Vector<int>& windows, const string&) {
    int fresh = 0;
    for (int i = 0; i < windows.size(); ++i) fresh += window_ids_.markBadWindow(windows[i]);
    if (failureHook) failureHook(this);
    return fresh;
}

void QwSwitchAdapter::restoreWindows() {}

void QwMachine::makeAdaptersCurrent() {
    const int32_t generation = QwConfig::global_config_count.load();
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapter_list().list().next(cursor)) a->set_config_generation(generation);
}

void QwMachine::scrubAdapterList() {
    static const char* const fn = "void QwMachine::scrubAdapterList()";
    ContextList<QwAdapter>& list = adapter_list();
    std::vector<QwAdapter*> all;
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = list.list().next(cursor)) all.push_back(a);
    std::unordered_map<std::string, size_t> last;
    for (size_t i = 0; i < all.size(); ++i) last[all[i]->adapterName().chars()] = i;
    if (last.size() != all.size()) {
        // The list's references move to the kept records' new places.
        std::vector<QwAdapter*> kept;
        std::unordered_map<std::string, bool> placed;
        for (QwAdapter* a : all) {
            const std::string name = a->adapterName().chars();
            if (placed[name]) continue;
            placed[name] = true;
            QwAdapter* newest = all[last[name]];
            newest->get_ref(fn);
            kept.push_back(newest);
        }
        list.clearList();
        cursor = nullptr;
        for (QwAdapter* a : kept) {
            list.insert_last(a, cursor);
            a->rel_ref(fn);
        }
    }
    makeAdaptersCurrent();
}

void QwMachine::initCanService() {
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapter_list().list().next(cursor)) a->clearReqs();
}

QwAdapter* QwMachine::get_adapter(const AdapterReq& req) {
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapter_list().list().next(cursor))
        if (a->serves(req)) return a;
    return nullptr;
}

QwAdapter* QwMachine::adapter_named(const string& name) {
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapter_list().list().next(cursor))
        if (a->adapterName() == name) return a;
    return nullptr;
}
