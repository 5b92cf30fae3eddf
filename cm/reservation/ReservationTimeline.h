// A reservation's entry into the central manager's books, its cancellation
// and the choice of its machines.  Everything here runs with "Update
// Queues" held by the caller (and "serverpath" shared for the choice of
// machines), on the state it is given.
#pragma once

#include <vector>

#include "model/Machine.h"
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

// A host list looked up in the cluster's machines, which needs neither
// "Update Queues" nor "serverpath": each name once, in the list's order,
// with its machine (null for a name the cluster does not have); names
// after the first such name are not looked at when stop_at_unknown.  A
// reference is held on each machine until the list is destroyed.  Linear
// in the list; a request's long list is resolved so before the queues'
// lock is taken, and the selection under the lock then looks only at the
// names the cluster has.
class ResolvedHostList {
public:
    struct Entry {
        string name;
        cmMachine* machine;
    };
    ResolvedHostList(MachineIndex& machines, const SimpleVector<string>& hostlist, bool stop_at_unknown);
    ~ResolvedHostList();
    ResolvedHostList(const ResolvedHostList&) = delete;
    ResolvedHostList& operator=(const ResolvedHostList&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }
    // The list's length, names given again included.
    int names() const { return names_; }
    // The single name "all" or "free": every candidate.
    bool every_candidate() const { return every_; }

private:
    std::vector<Entry> entries_;
    int names_ = 0;
    bool every_ = false;
};

// The same choice for a list resolved beforehand.
SimpleVector<cmMachine*>* selectMachinesForReservation(cmState& state, const ResolvedHostList& hosts, int& rc,
                                                       int begin_time, int end_time, cmReservation* existing_res,
                                                       RESPrio who_can_reserve, int allowed_unavailable);
