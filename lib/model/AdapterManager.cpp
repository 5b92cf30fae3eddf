#include "model/AdapterManager.h"

#include <algorithm>

QwAdapterManager::~QwAdapterManager() {
    for (QwSwitchAdapter* a : managed_) a->rel_ref("QwAdapterManager::~QwAdapterManager()");
}

void QwAdapterManager::manage(QwSwitchAdapter* adapter) {
    if (!adapter || std::find(managed_.begin(), managed_.end(), adapter) != managed_.end()) return;
    adapter->get_ref("void QwAdapterManager::manage(QwSwitchAdapter*)");
    managed_.push_back(adapter);
}

int QwAdapterManager::traverse(Functor& f) {
    int rc = 1;
    for (QwSwitchAdapter* a : managed_)
        if ((rc = f(a)) == 0) break;
    return rc;
}

void QwAdapterManager::followManaged() {
    if (managed_.empty()) return;
    int32_t oldest = managed_.front()->config_generation();
    for (QwSwitchAdapter* a : managed_) oldest = std::min(oldest, a->config_generation());
    set_config_generation(oldest);
}
