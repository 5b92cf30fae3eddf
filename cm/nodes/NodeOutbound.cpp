// The part of the daemon's outbound side that goes to the node daemons: a
// step's wall-clock limit to the node daemon of its first machine, and the
// request to verify a machine's steps.
#include "core/DaemonOutbound.h"
#include "nodes/StepLimit.h"
#include "nodes/VerifyJobs.h"

namespace {

class NodeOutbound : public NodeOutboundPart {
public:
    int step_limit(cmStep* step, int32_t limit_type) override {
        queue_step_limit(step, limit_type);
        return 1;
    }

    int verify_jobs(cmMachine* machine) override { return queue_verify_jobs(machine); }
};

NodeOutbound node_outbound;
const bool node_part_installed = (daemon_outbound().install_node_part(&node_outbound), true);

}  // namespace

void install_step_limits() { daemon_outbound().enable_step_limits(); }
