// Step variables shared by the steps that carry the same ones.
//
// The steps of a deep queue mostly carry identical variables (one command
// file submitted many times: the same class, directory, limits and hold).
// A process that keeps many steps (the central manager) lets such steps
// hold one StepVars record between them by reference (JobStep::stepVars
// already counts its holders).  Shared variables are never written: a
// writer first takes the step's own copy with own_step_vars, and decoding
// into a step's variables does the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

class JobStep;
class StepVars;

// A new record (no reference taken) holding the same values as vars, field
// for field as they travel.  Null when the values could not be copied.
StepVars* copy_step_vars(StepVars& vars);

// The step's variables for writing: when other holders share them, the
// step first takes a copy of its own in their place.  Null for a step
// without variables (or when no copy could be made; the step keeps the
// shared ones then).
StepVars* own_step_vars(JobStep* step);

// The variables of the steps taken in so far, one record for each set of
// values.  Thread-safe.  The records are never written while pooled: only
// their holders' own copies are.
class StepVarsPool {
public:
    StepVarsPool() = default;
    ~StepVarsPool();
    StepVarsPool(const StepVarsPool&) = delete;
    StepVarsPool& operator=(const StepVarsPool&) = delete;

    // Points the step at the pool's record of its values; the step's own
    // record becomes the pool's record when its values are new.  Variables
    // that no step holds any more leave the pool as it grows.
    void share(JobStep* step);
    // The records the pool holds.
    std::size_t size();

private:
    // Drops the records that only the pool holds.  Under mutex_.
    void sweep();

    // A pooled record and its wire bytes, kept once a second step has met
    // it: a record that no other step shares costs no copy of its bytes.
    struct Entry {
        StepVars* vars;
        std::vector<uint8_t> bytes;
    };
    // The records by the hash of their wire bytes.
    std::mutex mutex_;
    std::unordered_multimap<uint64_t, Entry> by_value_;
    std::size_t sweep_at_ = 1024;
};
