#include "model/AdapterUsage.h"

#include "model/Machine.h"
#include "record/ContextList.h"

int QwSwitchAdapter::check_affinity_usage(AdapterReq*, int, std::vector<QwAdapterUsage*>&, int, int) { return 0; }

void QwSwitchAdapter::cacheUsableWindows(ResourceSpace_t) {}

void QwMachine::makeAdaptersCurrent() {
    const int32_t generation = QwConfig::global_config_count.load();
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapter_list().list().next(cursor)) a->set_config_generation(generation);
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
