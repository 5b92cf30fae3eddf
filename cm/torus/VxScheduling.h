// The torus part of the backfill scheduler: the torus resources at the
// start of a pass, the placement of a torus step (a reusable partition,
// the partition it names, a new one of its size or shape, chosen so that
// kept partitions are broken up as little as possible) and its partition
// written and booted at its dispatch.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "index/BTreeManager.h"
#include "model/cmVxMachine.h"
#include "state/ports/TorusScheduling.h"
#include "util/QwString.h"

class cmState;
class cmVxManager;
class cmVxPartitionManager;

class cmVxScheduling : public TorusScheduling {
public:
    cmVxScheduling(cmState* state, cmVxManager* manager, cmVxMachine* machine, cmVxPartitionManager* registry);

    // The cluster's torus settings: the scheduler boots the partitions it
    // makes and keeps idle booted ones for reuse; the smallest partition
    // it makes (c-nodes).  Set from the configuration at start-up and at
    // every reconfiguration, while a pass may read them.
    std::atomic<bool> partitionBoot{true};
    std::atomic<int> minPartitionSize{0};

    void initializeVexmeshResources() override;
    int schedule_vexmesh(cmStep* step, VxPartition*& partition, std::vector<string>& reasons, int whatfor) override;
    int schedule_for_reservation(cmStep* step, VxPartition* saved, VxPartition*& partition,
                                 std::vector<string>& reasons) override;
    void nameNewPartition(cmStep* step, VxPartition* partition) override;
    int dispatchPartition(cmStep* step, string& message) override;
    void stepEnded(cmStep* step) override;
    void countQueuedStep(int state, bool entered) override;

    // The placement methods; each puts its partition into acc (releasing
    // the one held before) and returns 0, or returns -1 and leaves acc.
    int schedule_vexmesh_by_reusable_partition(cmStep* step, cmVxPartition*& acc);
    // Whether the step's request fits the kept partition p: 0, else -1.
    // Changes nothing.
    int check_vexmesh_reusable_partition(cmStep* step, cmVxPartition* p);
    // Once per pass: every kept partition weighed 2, and each idle torus
    // step of the queue (in its order) claims the first kept partition that
    // fits it and no earlier step claimed; the claims get the weights from
    // 3 up, the first claim the highest.  The weights are copied onto the
    // partitions' components.
    void preschedule_vexmesh_reusable_partitions(BTreeManager<cmStep, cmStep>& queue);
    int schedule_vexmesh_by_partition(cmStep* step, cmVxPartition*& acc, cmVxPartition* p, int whatfor);
    int schedule_vexmesh_by_size(cmStep* step, cmVxPartition*& acc, int whatfor);
    int schedule_vexmesh_by_shapes(cmStep* step, std::vector<VxSize>& shapes, cmVxPartition*& acc, int whatfor);
    int schedule_vexmesh_by_shape(cmStep* step, VxSize& shape, vx_connection_t conn, cmVxPartition*& acc,
                                  int whatfor);
    int schedule_vexmesh_by_small(cmStep* step, int cnodes, cmVxPartition*& acc, int whatfor);
    // Keeps one of cur and best in best and destroys the other; true when
    // the search is to end.
    bool evaluate_and_compare_vexmesh_solutions(cmVxPartition*& cur, cmVxPartition*& best, const char* caller);

    // The torus inventory trace (D_ALWAYS; the switches' port connections
    // under D_SANDBOX): partitions, BPs, switches, wires with their use.
    void printVexmeshInventory() override;

    // The longest side of a shape the wiring tables are built for.
    static constexpr int MAX_SIDE = 11;

private:
    // A partition of ours whose boot failed: freed and deleted from the
    // control system's database; the registry's entry is no longer used.
    // Registry's lock held.
    void freeFailedPartition(cmVxPartition* p);
    // The pre-scheduling over queue; without one the kept partitions are
    // weighed 2, claimed by no step.
    void preschedule(BTreeManager<cmStep, cmStep>* queue);
    // Adds the reason once to the list of the placement under way.
    void reason(const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void put(cmVxPartition*& acc, cmVxPartition* p);
    // The BPs that no box test refuses for their own state or use in the
    // current window (drained, down, set aside for a reservation, busy):
    // a box of more BPs cannot be placed.  Counted once per placement.
    int freeBPs();

    cmState* state_;
    cmVxManager* manager_;
    cmVxMachine* machine_;
    cmVxPartitionManager* registry_;
    std::vector<string>* reasons_ = nullptr;
    int freeBPs_ = -1;
    // The requests for a new partition refused at a count of the machine's
    // level changes, with their reasons: a like request is refused again
    // without a search until the levels change.
    struct Refusal {
        uint64_t epoch = 0;
        std::vector<string> reasons;
    };
    std::map<std::string, Refusal> refusals_;
    std::string refusalKey(cmStep* step, int whatfor) const;
};
