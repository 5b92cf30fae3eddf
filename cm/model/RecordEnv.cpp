/*
 * Creates user and group records on first request, hands out machine snapshots, and finds the
 * environment behind the current record makers. User and group lookups and walks share
 * users_lock_, while the machine table has its own semaphore. Pointers from the lookups stay valid
 * until the destructor deletes the records.
 */
#include "model/RecordEnv.h"
#include "model/CmClock.h"
#include "model/CmConfig.h"

#include <ctime>
#include <vector>

#include "config/Configuration.h"
#include "model/EnvRecordMakers.h"
#include "model/cmStep.h"

RecordEnv::RecordEnv()
    : start_time(cmclock::now()),
      scheduler_type(0),
      sysprio(nullptr),
      daemon_name("Qwrt_negotiator"),
      classpath(class_name_compare),
      jobpath(job_id_compare),
      inactive_queue(nullptr),
      machine_number_lock(1, 0),
      next_machine_number(0),
      machine_table(0, 5),
      machines(&MachineIndex::process()),
      configuration(&Configuration::process()),
      fair_share_on(false),
      cpu_per_share(0.0),
      cnode_seconds_per_share(0.0),
      number_of_processors(0),
      fair_share_usage(nullptr) {}

RecordEnv::~RecordEnv() {
    // Class records live as long as the daemon; they go with the index.
    std::vector<ClassRec*> classes;
    // The pointers are gathered first so that no record is deleted while the scan is still walking
    // the index.
    classpath.do_scan([](ClassRec* c, void* out, void*) { static_cast<std::vector<ClassRec*>*>(out)->push_back(c); },
                      &classes, nullptr);
    for (ClassRec* c : classes) delete c;
    for (auto& e : users_) delete e.second;
    for (auto& e : groups_) delete e.second;
}

UserRec* RecordEnv::do_get_user(const char* name) {
    // One lock spans the search and the insertion, so two threads asking for the same new name get
    // one record. A null name is filed under the empty key.
    std::lock_guard<std::mutex> hold(users_lock_);
    const std::string key(name ? name : "");
    auto it = users_.find(key);
    if (it != users_.end()) return it->second;
    UserRec* rec = new UserRec(key.c_str(), fair_share_on);
    users_.emplace(key, rec);
    return rec;
}

GroupRec* RecordEnv::do_get_group(const char* name) {
    std::lock_guard<std::mutex> hold(users_lock_);
    const std::string key(name ? name : "");
    auto it = groups_.find(key);
    if (it != groups_.end()) return it->second;
    GroupRec* rec = new GroupRec(key.c_str(), fair_share_on);
    groups_.emplace(key, rec);
    return rec;
}

namespace {

template <class Rec>
void walk(std::mutex& lock, const std::map<std::string, Rec*>& records, const std::function<void(Rec&)>& fn) {
    std::vector<Rec*> copy;
    {
        std::lock_guard<std::mutex> hold(lock);
        copy.reserve(records.size());
        for (const auto& entry : records) copy.push_back(entry.second);
    }
    // Runs after the lock is released, since std::mutex is not recursive and a callback calling
    // do_get_user would block on itself. Records added meanwhile are not visited.
    for (Rec* rec : copy) fn(*rec);
}

}  // namespace

void RecordEnv::for_each_user(const std::function<void(UserRec&)>& fn) { walk(users_lock_, users_, fn); }

void RecordEnv::for_each_group(const std::function<void(GroupRec&)>& fn) { walk(users_lock_, groups_, fn); }

// Empty slots are skipped, so a position in the result is not a machine number: a table of A,
// null, C gives A at 0 and C at 1.
std::vector<cmMachine*> RecordEnv::numbered_machines() {
    std::vector<cmMachine*> out;
    machine_number_lock.p();
    out.reserve(static_cast<size_t>(machine_table.size()));
    for (int i = 0; i < machine_table.size(); ++i)
        if (machine_table[i]) out.push_back(machine_table[i]);
    machine_number_lock.v();
    return out;
}

MachineIndex* EnvRecordMakers::machine_index() { return env().machines; }
Configuration& cmconfig::current() {
    RecordEnv* env = record_makers_env();
    return env ? env->config() : Configuration::process();
}

RecordEnv* record_makers_env() {
    // The cast gives null for absent makers or makers of another type; cmconfig::current() then
    // falls back to the process's configuration.
    auto* makers = dynamic_cast<EnvRecordMakers*>(RecordMakers::current());
    return makers ? &makers->env() : nullptr;
}
