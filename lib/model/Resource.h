// A consumable resource of a machine: its name, the amount the
// configuration gives it (the initial amount), the total amount the
// schedulers count from, and a flag word.
//
// Flags: CHANGED (0x1) marks a resource whose amounts were changed after
// the configuration gave them; ALL (0x2) marks a ConsumableCpus resource
// configured as ALL, whose amount follows the machine's processor count.
//
// The record holds amounts only; it takes no lock.  A machine's resources
// are changed under the machine's own lock.
#pragma once

#include <cstdint>

#include "util/QwString.h"

class QwResource {
public:
    static constexpr uint32_t CHANGED = 0x1;
    static constexpr uint32_t ALL = 0x2;

    QwResource(const string& name, int64_t initial, uint64_t total, uint32_t flags = 0)
        : name_(name), initial_(initial), total_(total), flags_(flags) {}

    const string& name() const { return name_; }

    int64_t initial() const { return initial_; }
    // Sets the initial amount and nothing else: the total stays.
    void initial(int64_t amount) { initial_ = amount; }

    uint64_t total() const { return total_; }
    void total(uint64_t amount) { total_ = amount; }

    // The resource's kind: PREEMPTABLE (2) for the machine's processors
    // (ConsumableCpus), which a suspended step does not use while it waits
    // and gives up; HELD (1) for every other resource (memory ...), which a
    // suspended step keeps.
    enum Kind { HELD = 1, PREEMPTABLE = 2 };
    int kind() const { return name_ == "ConsumableCpus" ? PREEMPTABLE : HELD; }
    bool preemptable() const { return kind() == PREEMPTABLE; }

    uint32_t flags() const { return flags_; }
    bool flag(uint32_t bit) const { return (flags_ & bit) != 0; }
    void set_flag(uint32_t bit) { flags_ |= bit; }
    void clear_flag(uint32_t bit) { flags_ &= ~bit; }

private:
    string name_;
    int64_t initial_;
    uint64_t total_;
    uint32_t flags_;
};
