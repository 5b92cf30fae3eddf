/*
 * Keeps one process-wide list of resource names behind a mutex and answers membership questions
 * about it. Setters replace the whole list and the getter returns a copy, so no caller holds a
 * reference into the shared vector.
 */
#include "model/ScheduledResources.h"

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

struct Scheduled {
    std::mutex lock;
    std::vector<std::string> names;
};

Scheduled& scheduled() {
    // A function-local static is built on first use, and the language makes that initialization
    // thread-safe.
    static Scheduled s;
    return s;
}

}  // namespace

void set_cm_scheduled_resources(std::vector<std::string> names) {
    Scheduled& s = scheduled();
    std::lock_guard<std::mutex> hold(s.lock);
    s.names = std::move(names);
}

void set_cm_scheduled_resources_from(const Vector<string>& names) {
    std::vector<std::string> copy;
    for (int i = 0; i < names.size(); ++i) copy.push_back(names[i].chars());
    set_cm_scheduled_resources(std::move(copy));
}

std::vector<std::string> cm_scheduled_resources() {
    Scheduled& s = scheduled();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.names;
}

bool schedules_by_consumable_cpus() {
    Scheduled& s = scheduled();
    std::lock_guard<std::mutex> hold(s.lock);
    return std::find(s.names.begin(), s.names.end(), "ConsumableCpus") != s.names.end();
}

bool cm_schedules_by(const std::string& resource) { return cm_schedules_by(resource.c_str()); }

bool cm_schedules_by(const char* resource) {
    Scheduled& s = scheduled();
    std::lock_guard<std::mutex> hold(s.lock);
    // An empty list accepts every resource here, yet schedules_by_consumable_cpus() answers false
    // for it. Likewise "consumablecpus" in the list matches ConsumableCpus here but not there.
    if (s.names.empty()) return true;
    return std::any_of(s.names.begin(), s.names.end(),
                       [&](const std::string& n) { return strcasecmp(n.c_str(), resource) == 0; });
}
