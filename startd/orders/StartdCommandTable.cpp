#include "orders/StartdCommandTable.h"

#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include "steps/StartdNode.h"
#include "orders/StartdCommands.h"
#include "steps/StartdCheckpoint.h"
#include "orders/StartdControl.h"
#include "steps/StartdHierarchy.h"
#include "steps/StartdInbound.h"
#include "steps/StartdJob.h"
#include "orders/StartdTreeDelivery.h"
#include "config/Keywords.h"
#include "daemon/NetConnection.h"
#include "daemon/NetProcess.h"
#include "log/Debug.h"
#include "stream/NetStream.h"
#include "trans/CommandDriver.h"
#include "trans/Commands.h"

namespace {

// A program of a running step reaches the step's starter through the
// node: the connection of the request is handed to the starter with the
// request's code (76 a connection, 130 a parallel task manager, 167 an
// MPICH task).  Only 76 is answered here (1) before the hand-over; a step
// without a starter is answered -8 by the starter table.
template <int32_t CODE>
class PassSocketCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        QwStream& s = *stream();
        s.decode();
        string id;
        if (!s.route(id)) {
            dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
            status_ = 0;
            return;
        }
        if (CODE == 76) dprintfx(D_PERF, "@@@ PassOpenSocketStartd stepid %s\n", id.chars());
        if (CODE == 130) dprintfx(D_PERF, "@@@ SpawnParallelTaskManager stepid %s\n", id.chars());
        s.skiprecord();
        const char* what = CODE == 76 ? "PASS_OPEN_SOCKET" : CODE == 130 ? "SPAWN_PARALLEL_TASKMANAGER" : "SPAWN_MPICH_TASK";
        dprintfx(D_STARTD, "PASS_SOCKET: received %s for job step %s.\n", what, id.chars());
        if (CODE == 76) {
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(1);
        }
        if (StartdNode* d = StartdNode::theNode) d->starters().pass_open_socket(s, id, CODE);
        status_ = 1;
    }
};

// Administration checks its sender itself and a job query answers any
// user: both may come from a local user; everything else only from the
// daemons.
template <class T>
int reg(NetProcess& p, int32_t code) {
    const int ok = p.registerCommand(code, CommandTable::NodeDaemon, &CommandDriver<T>::run);
    // A task spawner runs as the step's owner; the starter checks that the
    // asker owns the step.
    if (ok && (std::is_base_of<StartdAdminTransaction, T>::value ||
               std::is_same<QueryJobInboundTransaction, T>::value || code == 167))
        p.commandTable()->open_to_local_users(code);
    return ok;
}

}  // namespace

const int32_t kStartdCommandCodes[40] = {28, 3,  64, 55, 56, 53, 45, 85,  47,  48,  46, 86, 76, 130,
                                         61, 67, 82, 88, 129, 63, 89, 90, 80,  50,  16,  17, 92,  95, 96, 93,
                                         94, 97, 31, 117, 35, 156, 103, 158, 160, 167};

int register_startd_commands(NetProcess& p) {
    int n = 0;
    n += reg<XEventCommand>(p, 28);
    n += reg<JobStartInboundTransaction>(p, 3);
    n += reg<InitiateExecInboundCommand>(p, 64);
    n += reg<VerifyJobCommand>(p, 55);
    n += reg<VacateJobCommand>(p, 56);
    n += reg<KillJobCommand>(p, 53);
    n += reg<DrainInboundTransaction>(p, 45);
    n += reg<DrainClassInboundTransaction>(p, 85);
    n += reg<FlushInboundTransaction>(p, 47);
    n += reg<SuspendInboundTransaction>(p, 48);
    n += reg<ResumeInboundTransaction>(p, 46);
    n += reg<ResumeClassInboundTransaction>(p, 86);
    n += reg<PassSocketCommand<76>>(p, 76);
    n += reg<PassSocketCommand<130>>(p, 130);
    n += reg<AcctEventCommand>(p, 61);
    n += reg<CMnotifyCommand>(p, 67);
    n += reg<DaemonInfoCommand>(p, 82);
    n += reg<SendJobStepInboundTransaction>(p, 88);
    n += reg<AvailableStarterInboundTransaction>(p, 129);
    n += reg<StatusUpdateInboundTransaction>(p, 63);
    n += reg<CompleteJobInboundCommand>(p, 89);
    n += reg<StepLimitCommand>(p, 90);
    n += reg<RequestUpdateInboundTransaction>(p, 80);
    n += reg<VerifyActiveInboundTransaction>(p, 50);
    n += reg<PurgeJobInboundTransaction>(p, 16);
    n += reg<RmStartdFilesInboundTransaction>(p, 17);
    n += reg<SwitchTableFailureInboundTransaction>(p, 92);
    n += reg<JobPreemptCommand>(p, 95);
    n += reg<JobResumeCommand>(p, 96);
    n += reg<StartdCkptUpdateInboundTransaction>(p, 93);
    n += reg<StartdCkptOrderInboundTransaction>(p, 94);
    n += reg<RgxStatCommand>(p, 97);
    n += reg<QueryJobInboundTransaction>(p, 31);
    n += reg<UserTasksTerminatedInboundTransaction>(p, 117);
    n += reg<ExtendWallClockLimitsInboundTransaction>(p, 35);
    n += reg<MoveSpoolJobsInboundTransaction>(p, 156);
    n += reg<StartdHierarchicalMessageIn>(p, 103);
    n += reg<HierarchicalStatusUpdateInboundTransaction>(p, 158);
    n += reg<HierarchicalAcctUpdateInboundTransaction>(p, 160);
    n += reg<PassSocketCommand<167>>(p, 167);
    return n;
}
