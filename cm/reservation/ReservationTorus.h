// The torus resources of a reservation: the partition (base partitions, or
// node cards and I/O nodes for a small one, with their wires) that a
// reservation on the torus machine holds.  The choice reuses the torus
// placement: a virtual space shows the machine as it will be at the
// reservation's begin time, and a step (the job step the reservation is
// made for, or a stand-in asking for a number of c-nodes or for the
// reservation's own partition) is placed there for the whole period.
// Everything here runs with "serverpath" shared and "Update Queues" held
// by the caller, on the state it is given.
#pragma once

#include "model/RecordEnv.h"
#include "model/cmReservation.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"

class VxPartition;
class cmReservation;
class cmState;
class cmStep;

// Starts a pass (V0 from the real use) and makes space 1 the cluster at
// begin_time: a torus partition stays busy there unless its step will
// have ended before begin_time or, for an administrator under the "high"
// reservation priority, its step may be preempted.
void prepareResourceSpaceForVexmeshReservation(cmState& state, int begin_time, RESPrio who_can_reserve);

// A partition on which the torus step could run over [begin_time,
// end_time), with one reference for the caller; null when there is none,
// when the step is not a torus step or when the torus is not scheduled.
// existing_res (the reservation being changed, or null) does not keep out
// its own components.  The step's wall-clock limit and binding are the
// same afterwards as before.
VxPartition* selectVexmeshResourcesForReservation(cmState& state, cmStep* step, int begin_time, int end_time,
                                                  cmReservation* existing_res, RESPrio who_can_reserve);
// A partition of at least number_of_cnodes c-nodes; with a count below 1
// and an existing reservation, that reservation's own partition tested
// for the (new) period.
VxPartition* selectVexmeshResourcesForReservation(cmState& state, int number_of_cnodes, int begin_time, int end_time,
                                                  cmReservation* existing_res, RESPrio who_can_reserve);
// Reservations by a list of base partitions are not offered: traces its
// input and answers null, rc unchanged.
VxPartition* selectVexmeshResourcesForReservation(cmState& state, SimpleVector<string>& bps, int& rc, int begin_time,
                                                  int end_time, cmReservation* existing_res,
                                                  RESPrio who_can_reserve);

// The torus partition of a make or change request (cmd names it in the
// log line): for its step (kind RESERVATION_BY_JOBSTEP) or for cnodes
// c-nodes (RESERVATION_BY_VX_CNODE), into chosen with one reference; the
// request's code, 0 or -13 when none was chosen, after its log line.
int32_t select_request_partition(cmState& state, const char* cmd, int32_t kind, cmStep* step, int cnodes,
                                 int begin_time, int end_time, cmReservation* existing_res, RESPrio who_can_reserve,
                                 VxPartition*& chosen);

// The stand-in step of a choice by c-nodes: a torus step of its own job,
// bound to name and limited to duration seconds; never queued.  destroy
// releases the references that allocate took, which deletes both.
cmStep* allocateVexmeshReservationStep(RecordEnv& env, const string& name, int duration);
void destroyVexmeshReservationStep(cmStep* step);
