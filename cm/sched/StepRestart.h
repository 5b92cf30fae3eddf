// The restart of a system-preempted step on the machines it kept, as the
// external scheduler's start request asks for a Preempted step: the step
// leaves the system-preempted queue, becomes Resume Pending and its own
// machines are charged again.  The caller then queues the resume order
// (96) for the step's scheduling daemon.
#pragma once

class cmState;
class cmStep;

// 0 when the step was restarted; -5 when it is not on the system-preempted
// queue (nothing changed; a user-preempted step among them); -12 when a
// machine's adapters cannot serve it again (the step is Resume Pending and
// off the queue, nothing charged).  The caller holds "Update Queues" and
// the step's write lock.
int reassign_preempted_step(cmState& state, cmStep* step);
