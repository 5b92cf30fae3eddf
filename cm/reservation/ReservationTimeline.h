// A reservation's entry into the central manager's books, its cancellation
// and the choice of its machines.  Everything here runs with "Update
// Queues" held by the caller (and "serverpath" shared for the choice of
// machines), on the state it is given.
#pragma once

#include "model/cmReservation.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"

class cmMachine;
class cmState;
class cmStep;

// Puts a reservation that is new to the central manager (just made, or sent
// by its scheduling daemon after a restart when restarted is true) into the
// reservation index and the timed queue or index of its state, clears the
// modes that no longer apply after a restart, and binds the steps that wait
// for it on the orphanpath.  True when a mode bit was cleared.
bool enqueue_reservation(cmState& state, cmReservation* r, bool restarted);

// Cancels the reservation: state CANCEL, off the setup, start and end
// queues and the active reservations, onto the remove queue (which gives
// back its steps and machines).  A reservation already cancelled or
// complete is left alone; answers whether it was cancelled.
bool cancel_reservation(cmState& state, cmReservation* r);

// Classifies every machine of the server path for [begin_time, end_time)
// and enters those at least who_can_reserve into the state's RESserverpath,
// best first; answers the number entered.  The caller holds "serverpath"
// (at least shared) and then "Update Queues".
int gatherMachinesAvailableForReservation(cmState& state, int begin_time, int end_time, cmReservation* existing_res,
                                          RESPrio who_can_reserve);
// The first count candidates of the last gathering, or null when there are
// fewer.  The caller owns the vector (which holds no references).
SimpleVector<cmMachine*>* selectMachinesForReservation(cmState& state, int count);
// The machines on which the scheduler would place the step (locked by the
// caller) among the candidates of the last gathering, each once (in no
// meaningful order); null for a torus step or a step that cannot be
// placed.  The caller owns the vector.
SimpleVector<cmMachine*>* selectMachinesForReservation(cmState& state, cmStep* step);
// The named machines (or every candidate for the single name "all" or
// "free"); rc is -11 for a name not in the cluster, -12 for a machine that
// permits no reservation, -13 for one busy over the period.  Null when more
// than allowed_unavailable names cannot be had.
SimpleVector<cmMachine*>* selectMachinesForReservation(cmState& state, SimpleVector<string>& hostlist, int& rc,
                                                       int begin_time, int end_time, cmReservation* existing_res,
                                                       RESPrio who_can_reserve, int allowed_unavailable);
