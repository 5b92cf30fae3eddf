/*
 * Turns one level operation into the matching call on a single task counter; the space argument
 * matters only to InitializeVirtual.
 */
#include "model/LevelOps.h"

#include "util/VirtualSpaces.h"

void apply_level(ResourceAmount<int>& tasks, LevelOp op, int space) {
    switch (op) {
        case LevelOp::InitializeVirtual: tasks.resetVirtual(space); break;
        case LevelOp::InitializeRequirement: tasks.resetRequirement(); break;
        case LevelOp::IncreaseRequirement: tasks.increaseRequirement(1); break;
        case LevelOp::DecreaseRequirement: tasks.decreaseRequirement(1); break;
        case LevelOp::IncreaseVirtual: tasks.increaseVirtualResourcesByRequirements(); break;
        case LevelOp::DecreaseVirtual: tasks.decreaseVirtualResourcesByRequirements(); break;
        // The counter holds tasks in use, so taking real resources away raises it by one and
        // giving them back lowers it.
        case LevelOp::DecreaseReal: tasks.increaseReal(1, virtual_spaces()->lastInterferingVirtualSpace); break;
        case LevelOp::IncreaseReal: tasks.decreaseReal(1, virtual_spaces()->lastInterferingVirtualSpace); break;
    }
}
