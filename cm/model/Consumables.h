// The consumable resources a step's node needs on each of its machines
// (ConsumableCpus, ConsumableMemory and the other resources of a machine
// stanza), whether a machine has them free, and the charges an assignment
// takes and gives back.
//
// A node needs on each machine, per resource name, the sum over its tasks
// of the task's instances times the task's request.  A machine counts only
// the resources it defines: a request for a resource the machine does not
// have is not counted there, nor is a request for a resource the central
// manager does not schedule by (ScheduledResources.h).  Amounts are unsigned 64-bit; a sum that
// would overflow is held at the largest amount (so it never fits).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Node;
class QwResource;
class cmMachine;
class cmStep;

struct ConsumableNeed {
    std::string resource;
    uint64_t amount;
};

// The node's needs per machine, one entry per resource name in the order
// first requested; requests of 0 or less are left out.
std::vector<ConsumableNeed> node_consumables(Node* node);

// What the machine has free of a resource: total - used, 0 when used is
// above the total.
uint64_t consumable_free(cmMachine* machine, const std::string& resource);

// Whether the machine has every need of the node free: true, or false with
// the first need that does not fit described in why.  The caller holds the
// machine's lock.
bool consumables_fit(cmMachine* machine, Node* node, std::string& why);

// How many task instances of the node the machine's free consumable
// resources can serve: per resource the free amount over the largest
// request of one instance, the smallest of these; INT32_MAX when the node
// asks for nothing the machine counts.  ideal: the machine's total
// amounts count instead, as if nothing were in use.
int32_t consumable_task_slots(cmMachine* machine, Node* node, bool ideal = false);

// Takes the node's needs on the machine (with only_preemptable, those of
// preemptable resources only: a resumed step takes back what its
// suspension gave up) and notes them on the step; the caller holds the
// machine's lock.
void use_consumables(cmStep* step, cmMachine* machine, Node* node, bool only_preemptable = false);

// Gives back what the step's assignments took on the machine (every
// machine when machine is null) and drops those charges; with
// only_preemptable only the charges of preemptable resources (a suspended
// step keeps the rest).  The caller holds the lock of each machine
// concerned.
void release_consumables(cmStep* step, cmMachine* machine, bool only_preemptable = false);

// The node's needs on the resources the machine has that a step moved by
// a preempt method holds there: every one with must_change (a step ended
// or started), else only those of preemptable resources (a suspended or
// resumed step).
std::vector<ConsumableNeed> held_consumables(cmMachine* machine, Node* node, bool must_change);

// Takes what every node of the step needs on the machine, once for each
// instance its machine list places there; a step whose nodes list no
// machine (placed one instance per machine) takes its first node's needs
// once.  With only_preemptable only the preemptable resources.  The caller
// holds the machine's lock.
void use_step_consumables(cmStep* step, cmMachine* machine, bool only_preemptable = false);

// What use_step_consumables takes on the machine, per resource (the
// held_consumables of each node times its instances there).
std::vector<ConsumableNeed> step_consumables(cmStep* step, cmMachine* machine, bool must_change);
