// A step's processor-set request and the record of why a step could not be
// placed.
//
// RSetReq: the kind of processor set the step asks for (RSetSupportType,
// also the kind a machine supports), the processors each task needs, the
// multi-chip-module request (McmReq) with its three options and the adapter
// requirement its modules must serve, and the processor-core request
// (PCoreReq).  One per step; the scheduler passes it by const reference and
// works on copies when it adjusts options for a machine.
//
// StepScheduleResult: the result codes and texts that the checks record for
// the step being tried, per machine.  The scheduler makes one per step it
// tries, installs it as the current one and opens the record of each
// machine before it asks that machine; storeMachineResult writes to the
// machine opened last.  Without a current result or an open machine it
// records nothing.  No lock: one thread tries steps at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/QwString.h"

class AdapterReq;
class RSetReq;
class Step;

enum RSetSupportType {
    RSET_MCM_AFFINITY = 0,
    RSET_CONSUMABLE_CPUS = 1,
    RSET_USER_DEFINED = 2,
    RSET_NONE = 3,
};

// "RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED",
// "RSET_NONE"; "UNKNOWN" for any other value.
const char* enum_to_string(RSetSupportType kind);

// The processor-core request: kind 0 asks for no processor-core affinity.
class PCoreReq {
public:
    int32_t affinity_kind = 0;

    // How the tasks go onto cores: kind 1 gives each task core_count whole
    // cores, kind 2 core_count CPUs packed onto cores, at most
    // cpus_per_core CPUs of each core (0: every usable CPU).  plain_cpu
    // nonzero: the step needs no SMT and may fall back to plain CPU sets of
    // cpu_req CPUs per task.  parallel_threads: threads bound per task.
    int32_t core_count = 1;
    int32_t cpus_per_core = 0;
    int32_t plain_cpu = 0;
    int32_t parallel_threads = 0;
    int32_t cpu_req = 0;
    int32_t cpuReq() const { return cpu_req; }
};

// The multi-chip-module request.  Options: memory affinity 0 required, 1
// preferred, 2 none; adapter affinity 3 required, 4 preferred, 5 none; task
// placement 6 distribute, 7 accumulate; 8 for an option not given.
class McmReq {
public:
    enum : int32_t {
        MCM_MEM_REQ = 0,
        MCM_MEM_PREF = 1,
        MCM_MEM_NONE = 2,
        MCM_SNI_REQ = 3,
        MCM_SNI_PREF = 4,
        MCM_SNI_NONE = 5,
        MCM_DISTRIBUTE = 6,
        MCM_ACCUMULATE = 7,
        MCM_NOT_GIVEN = 8,
    };

    // The adapter requirement whose instances a module's adapters serve;
    // null when none.  Not owned.
    AdapterReq* adpReq() const { return adapter_req; }

    // The processor-set request that holds this one (set by whoever asks a
    // machine, on its working copy); through it the CPUs per task and the
    // processor-core request of the step.  Not owned.
    const RSetReq* rset = nullptr;
    int32_t cpuReq() const;

    int32_t mem_affinity = MCM_NOT_GIVEN;
    int32_t adapter_affinity = MCM_NOT_GIVEN;
    int32_t task_placement = MCM_NOT_GIVEN;
    AdapterReq* adapter_req = nullptr;
};

class RSetReq {
public:
    int32_t rsetType() const { return rset_type; }
    // Processors per task.
    int32_t cpuReq() const { return cpu_req; }
    const McmReq& mcmReq() const { return mcm_req; }
    const PCoreReq& pcoreReq() const { return pcore_req; }
    // The step the request belongs to; not owned.
    Step* step() const { return owner; }

    int32_t rset_type = RSET_NONE;
    int32_t cpu_req = 0;
    McmReq mcm_req;
    PCoreReq pcore_req;
    Step* owner = nullptr;
};

class StepScheduleResult {
public:
    struct Entry {
        int64_t code;
        string text;
    };

    static StepScheduleResult* current() { return current_.load(); }
    static void setCurrent(StepScheduleResult* result) { current_.store(result); }

    // The phase of the scheduling the current result is collected in
    // (3: placement by preemption now, 4: by preemption in a later space;
    // 0 until a phase is set).
    static std::atomic<int> _current_schedule_phase;

    // Opens (or reopens) the record of one machine.
    void setupMachineScheduleResult(const string& machine);
    // Formats the text and records it with the code for the machine opened
    // last in the current result.
    static void storeMachineResult(const int64_t& code, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    // What was recorded for a machine, in order; null when nothing was.
    const std::vector<Entry>* machineResults(const string& machine) const;

    // How many tasks of the step the machine opened last can take (a later
    // store replaces it).
    static void storeMachineTasksMet(int tasks);
    // The tasks recorded for the machine; -1 when none were.
    int machineTasksMet(const string& machine) const;
    // Formats the text and records it with the code as the step's
    // cluster-wide result (a later store replaces it).
    static void storeGlobalScheduleResult(const int64_t& code, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    // The cluster-wide result; null when none was recorded.
    const Entry* globalResult() const { return has_global_ ? &global_ : nullptr; }

private:
    static std::atomic<StepScheduleResult*> current_;
    std::map<std::string, std::vector<Entry>> machines_;
    std::string open_;
    bool has_open_ = false;
    std::map<std::string, int> tasks_met_;
    Entry global_{0, string()};
    bool has_global_ = false;
};
