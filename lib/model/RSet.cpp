/*
 * Names the processor-set kinds and collects why a step could not be placed. The static store
 * methods write to the result installed as current, and the machine ones among them file under the
 * name last given to setupMachineScheduleResult, so installing and opening must come first. The
 * lookups read one given result, current or not.
 */
#include "model/RSet.h"

#include <cstdarg>
#include <cstdio>

std::atomic<StepScheduleResult*> StepScheduleResult::current_{nullptr};
std::atomic<int> StepScheduleResult::_current_schedule_phase{0};

const char* enum_to_string(RSetSupportType kind) {
    switch (kind) {
        case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
        case RSET_CONSUMABLE_CPUS: return "RSET_CONSUMABLE_CPUS";
        case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
        case RSET_NONE: return "RSET_NONE";
    }
    return "UNKNOWN";
}

// Only selects the name; entries recorded earlier for the machine stay, and later ones are
// appended.
void StepScheduleResult::setupMachineScheduleResult(const string& machine) {
    open_ = machine.chars();
    has_open_ = true;
}

void StepScheduleResult::storeMachineResult(const int64_t& code, const char* format, ...) {
    StepScheduleResult* result = current();
    if (!result || !result->has_open_ || !format) return;
    va_list args;
    va_start(args, format);
    string text = string::vformat(format, args);
    va_end(args);
    // The list comes into being with its first entry, so a machine opened without any message
    // still gives null in machineResults.
    result->machines_[result->open_].push_back(Entry{code, text});
}

void StepScheduleResult::storeMachineTasksMet(int tasks) {
    StepScheduleResult* result = current();
    if (!result || !result->has_open_) return;
    result->tasks_met_[result->open_] = tasks;
}

// -1 keeps "never stored" apart from a stored 0 tasks.
int StepScheduleResult::machineTasksMet(const string& machine) const {
    auto it = tasks_met_.find(machine.chars());
    return it == tasks_met_.end() ? -1 : it->second;
}

void StepScheduleResult::storeGlobalScheduleResult(const int64_t& code, const char* format, ...) {
    StepScheduleResult* result = current();
    if (!result || !format) return;
    va_list args;
    va_start(args, format);
    string text = string::vformat(format, args);
    va_end(args);
    result->global_ = Entry{code, text};
    result->has_global_ = true;
}

// The pointer leads into this result and must not outlive it; a later store for the machine may
// move the entries.
const std::vector<StepScheduleResult::Entry>* StepScheduleResult::machineResults(const string& machine) const {
    auto it = machines_.find(machine.chars());
    return it == machines_.end() ? nullptr : &it->second;
}

// Without a holding request the answer is 0 CPUs, so rset must be set before the number means
// anything.
int32_t McmReq::cpuReq() const { return rset ? rset->cpuReq() : 0; }
