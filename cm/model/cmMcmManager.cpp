#include "cmMcmManager.h"

#include "model/AdapterUsage.h"

RSetUsage::~RSetUsage() {
    if (cpu_usage) cpu_usage->rel_ref(nullptr);
    if (adapter_usage) adapter_usage->rel_ref(nullptr);
}

McmManager* cmMcmManager::allocMcmMgr() { return new cmMcmManager; }

int cmMcmManager::check_usage(McmReq const&, int const&, int const&, std::vector<RSetUsage*>&, cmMcm const*,
                              int const&, int& rc_usage, int&) const {
    rc_usage = 0;
    return 0;
}
