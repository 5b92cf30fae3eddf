// The torus lines of a trace: a torus machine of the stand-in control
// system (its description file, a state file of the replay's own), passes
// that reload it and its partitions, placements of named steps on shapes,
// their partitions written, booted, kept, freed and cleaned up.
//
//   torus machine FILE          loads the machine FILE describes (a path
//                               relative to the cluster's folder); the
//                               bridge is QW_VX_BRIDGE_LIBRARY's
//   torus vxctl ARGS...         runs the control program (QW_VXCTL) on the
//                               machine: faults, boot delays, jobs
//   torus drain [BP...]         the drain file lists these BPs (none: empty)
//   torus shapes N              the shapes of N BPs and their orientations
//                               in the order the placement tries them
//   torus pass                  a pass's start: the machine, drain file,
//                               jobs and partitions reloaded, the busy ones
//                               booked, the kept ones given back; prints
//                               the partitions
//   torus place STEP size=N [conn=mesh|torus]
//                               the first free box of N BPs, a kept
//                               partition of that size first, else the
//                               candidate breaking up the fewest kept ones
//   torus run STEP [user=U]     the step's dispatch: its partition written
//                               and booted, or a kept one handed over
//   torus end STEP [keep]       the step ends: the partition kept booted,
//                               or freed
//   torus clean                 the clean-up of partitions no one knows
//   torus show                  every partition the control system has
//   torus weights               the reuse weight the last pass gave each
//                               partition of the registry
//   torus attach [boot=off]     the backfill scheduler places the torus
//                               steps of the trace on this machine (its
//                               passes load it, its dispatch writes and
//                               boots the partitions); boot=off: partitions
//                               are written but not booted, none is kept
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class cmState;

class TorusReplay {
public:
    // state: the replay's state, which "torus attach" hands the machine.
    TorusReplay(const std::string& base_dir, const std::string& scratch_dir, std::ostream& out,
                cmState* state = nullptr);
    ~TorusReplay();
    TorusReplay(const TorusReplay&) = delete;
    TorusReplay& operator=(const TorusReplay&) = delete;

    // The words after "torus"; false with the reason in error.
    bool command(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                 std::string& error);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
