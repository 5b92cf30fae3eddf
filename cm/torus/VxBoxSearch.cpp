/*
 * Finds a box of BPs by trying shapes, rotations and wirings in turn and keeping the best
 * candidate so far. The machine's precomputed tables supply the shapes and wirings, so the machine
 * must have been loaded in the mode that builds them. Only combinations that pass check_solution
 * become partition objects and are compared.
 */
#include "torus/VxBoxSearch.h"

#include <vector>

VxBoxChoice searchBox(cmVxMachine& machine, int bps, vx_connection_t connection, cmStep* step,
                      const char* owner) {
    VxBoxChoice choice;
    if (bps < 1 || bps > machine.bpCount()) return choice;
    // Refers to the result's own field, so every later return hands back the current best.
    cmVxPartition*& best = choice.partition;
    for (const VxSize& s : machine.sizeToShapes[bps]) {
        if (s.volume() != bps) continue;
        std::vector<VxSize> rotations;
        machine.addValidRotationsOf(s, rotations);
        machine.sortShapesByRotationPreference(rotations);
        for (const VxSize& r : rotations) {
            // Wirings are filed by extent less one: a 4x2x1 rotation reads slots 3, 1 and 0.
            for (cmVxWiring& wx : machine.sizeToWirings[connection][0][r.x - 1])
                for (cmVxWiring& wy : machine.sizeToWirings[connection][1][r.y - 1])
                    for (cmVxWiring& wz : machine.sizeToWirings[connection][2][r.z - 1]) {
                        ++choice.tested;
                        if (machine.check_solution(wx, wy, wz, step, 0, false) != 0) continue;
                        cmVxPartition* cand = new cmVxPartition(&machine);
                        cand->get_ref(owner);
                        cand->setWiring(wx, wy, wz, false);
                        cand->compute_reuse_weight_vector();
                        if (!best || best->compare_reuse_weight_vector(cand)) {
                            if (best) best->rel_ref(owner);
                            best = cand;
                            choice.shape = r;
                        } else {
                            cand->rel_ref(owner);
                        }
                        if (best->reuseWeights.empty()) return choice;
                    }
        }
    }
    return choice;
}
