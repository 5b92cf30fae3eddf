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
