// The central manager's transaction queues of one machine: the local queue
// (decoding of the machine's buffered updates), the queue to the machine's
// scheduling daemon (orders about the steps it owns, resynchronisation) and
// the queue to its node daemon (verification of its jobs).
//
// Every queue is made on first use and kept until shutdown_machine_queues;
// the TCP queues connect to the machine's name on the cluster's
// SCHEDD_STREAM_PORT / STARTD_STREAM_PORT and authenticate with the
// cluster key.  A queue's transactions run one at a time in queue order.
#pragma once

class cmMachine;
class MachineQueue;

MachineQueue* local_queue(cmMachine* machine);
MachineQueue* schedd_queue(cmMachine* machine);
MachineQueue* startd_queue(cmMachine* machine);
// The queue to the master daemon of this machine, on MASTER_STREAM_PORT.
MachineQueue* master_queue(cmMachine* machine);
// Queues the notice (67) that tells the master daemon of the machine that
// the central manager has started.
void queue_master_notice(cmMachine* local);
// Asks the node daemon of every machine of the administration file for a
// full machine update at once (80): a central manager that starts again
// learns the machines whose node daemons run already without waiting for
// their next periodic update.  One attempt each: a node daemon that is not
// there sends its full update when it starts.  Answers the number queued.
int request_machine_updates();

// Waits until every queue of the machine (null: of every machine) has let
// its transactions go, at most timeout_ms each; 1 when all drained.
int drain_machine_queues(cmMachine* machine, int timeout_ms);

// Stops every queue (what is queued is cancelled); queues asked for later
// refuse their transactions.
void shutdown_machine_queues();
