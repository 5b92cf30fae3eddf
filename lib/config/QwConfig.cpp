#include "config/QwConfig.h"

#include <cstdio>
#include <cstdlib>

ConfigContext::~ConfigContext() {}

void ConfigContext::init_default() {
    // Reported as the failed assertion of the configuration source.
    // Written out by hand so it stops the process in every build type.
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", "lib/config/QwConfig", 107,
                 "virtual void ConfigContext::init_default()", "0");
    std::abort();
}

std::atomic<int32_t> QwConfig::global_config_count{0};

QwConfig::QwConfig() : config_generation_(global_config_count.load()) {}

QwConfig::~QwConfig() {}

int QwConfig::insert(QW_Specification spec, Element* value) {
    int result = do_insert(spec, value);
    if (value) value->deallocate();
    return result;
}
