// The eight level operations that every processor record of a machine
// (the CPU manager, each module and core and their managers) offers the
// backfill scheduler and the preempt tracker: a virtual space rebuilt from
// the one before it, the requirement of the step under test cleared, raised
// and lowered by a task's CPU usage, the requirement moved into and out of
// the spaces of the current window, and a task's usage marked and released
// at the real level.
//
// LevelOps<Derived, Extra...> gives a record the eight public operations
// and hands each to two members of Derived: level(op, space) for the four
// that concern the whole record, usage_level(op, usage, extra...) for the
// four that take a task's CPU usage (with the further arguments of the
// record's kind, the core request for cores).  apply_level is what the
// operations mean for one task counter.
#pragma once

#include "util/ResourceAmount.h"

class CpuUsage;

enum class LevelOp {
    InitializeVirtual,      // initializeVirtualResources(space)
    InitializeRequirement,  // initializeRequirementsOnResources()
    IncreaseRequirement,    // increaseRequirementsOnResources(usage)
    DecreaseRequirement,    // decreaseRequirementsOnResources(usage)
    IncreaseVirtual,        // increaseVirtualResourcesByRequirements()
    DecreaseVirtual,        // decreaseVirtualResourcesByRequirements()
    DecreaseReal,           // decreaseRealResources(usage): one task more
    IncreaseReal,           // increaseRealResources(usage): one task less
};

// One operation on a counter of tasks: the requirement moves by one task,
// the real level by one task in every space up to the window's last.
void apply_level(ResourceAmount<int>& tasks, LevelOp op, int space);

template <class Derived, class... Extra>
class LevelOps {
public:
    void initializeVirtualResources(int space) { self().level(LevelOp::InitializeVirtual, space); }
    void initializeRequirementsOnResources() { self().level(LevelOp::InitializeRequirement, 0); }
    void increaseVirtualResourcesByRequirements() { self().level(LevelOp::IncreaseVirtual, 0); }
    void decreaseVirtualResourcesByRequirements() { self().level(LevelOp::DecreaseVirtual, 0); }
    void increaseRequirementsOnResources(CpuUsage* usage, Extra const&... extra) {
        self().usage_level(LevelOp::IncreaseRequirement, usage, extra...);
    }
    void decreaseRequirementsOnResources(CpuUsage* usage, Extra const&... extra) {
        self().usage_level(LevelOp::DecreaseRequirement, usage, extra...);
    }
    void decreaseRealResources(CpuUsage* usage, Extra const&... extra) {
        self().usage_level(LevelOp::DecreaseReal, usage, extra...);
    }
    void increaseRealResources(CpuUsage* usage, Extra const&... extra) {
        self().usage_level(LevelOp::IncreaseReal, usage, extra...);
    }

protected:
    LevelOps() = default;
    ~LevelOps() = default;

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};
