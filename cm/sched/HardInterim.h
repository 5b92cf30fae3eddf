// The least forms of the backfill scheduler's placement, booking, top-dog
// and start-coordination pieces that the dispatch cycle calls.  They are
// replaced by the full ones as those are merged in; until then they keep the
// cycle whole: a step is placed on machines in server-path order where its
// class has free initiators, never becomes a top dog, and starts at once.
#pragma once

#include <cstdint>
#include <vector>

class Hard;
class cmMachine;
class cmStep;

// One placement: the machines of the step, one entry per machine.  The
// placements of a coscheduled set are chained through next; deleting the
// head deletes the chain.
class Accumulator {
public:
    explicit Accumulator(int max_nodes) : max_nodes(max_nodes) {}
    ~Accumulator() { delete next; }
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;

    int max_nodes;
    uint64_t fabric = 0;
    int last_interfering_space = 0;
    std::vector<cmMachine*> machines;
    Accumulator* next = nullptr;
};

namespace hard_interim {

// Node-count placement: 0 placed, 1 another fabric may help, -1 none can.
int schedule_by_nodes(Hard& hard, cmStep* step, Accumulator* acc, uint64_t fabric, int whatfor);
// The last virtual space a step placed now would interfere with (V0 while
// there are no top dogs).
int compute_top_dog_interference(cmStep* step);
// Gives the step a reserved future start; false when it cannot have one.
bool compute_top_dog_start_time(cmStep* step);
// Writes the placement onto the step (its machines).
void virtual_assign_step(cmStep* step, Accumulator* acc);
// Registers a placed step as starting; with nothing to preempt its start
// order goes out at once and its machines are charged.
void add_starting_step(cmStep* step);

}  // namespace hard_interim
