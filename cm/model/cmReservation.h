// The central manager's advance reservation: the library's reservation
// record plus the machines it holds.
//
// The state change with its side effects (the setup at SETUP, the
// machines' reservation values at ACTIVE, the counts at the end), the
// reserved machines (each machine keeps the reservation on its
// reservation_path), the bound steps, the mails to the administrators and
// the owner, and the orders to the scheduling daemon.  What the setup asks
// of the scheduler (preempting the steps that invade the reservation) and
// the mails and orders themselves go through RecordQueries (RecordEnv.h).
#pragma once

#include <cstdint>

#include "index/BTreeManager.h"
#include "model/Reservation.h"
#include "model/cmStep.h"
#include "util/BitArray.h"
#include "util/SimpleVector.h"

class cmMachine;
class GroupRec;
class UserRec;

// How well a machine can serve a reservation over a period (higher is
// better): 0 not permitted, 1 another reservation overlaps, 2 running steps
// overlap, 3 an administrator only may reserve it, 4 available.
enum RESPrio : int32_t {
    RES_NOT_PERMITTED = 0,
    RES_RESERVATION_OVERLAP = 1,
    RES_STEP_OVERLAP = 2,
    RES_ADMIN_ONLY = 3,
    RES_AVAILABLE = 4,
};

// Whether a machine can be used by a reservation that is being set up.
enum RESAvailability : int32_t {
    RES_USABLE = 0,
    RES_NOT_IN_CM = 1,
    RES_STARTD_NOT_RUNNING = 2,
    RES_NONPREEMPTABLE_STEPS = 3,
    RES_STARTD_FLUSHED = 4,
    RES_STARTD_DRAINING = 5,
    RES_STARTD_SUSPENDED = 6,
};

// The steps whose end times count: all, or all but the preemptable ones.
enum StepSubset : int32_t { ALL_STEPS = 0, NONPREEMPTABLE_STEPS = 1 };

class RecordEnv;

class cmReservation : public Reservation {
public:
    // env: the environment of the state that keeps the reservation.
    explicit cmReservation(RecordEnv& env);
    ~cmReservation() override;
    RecordEnv& env() const { return *env_; }

    const char* type_name() const override { return "cmReservation"; }

    // The state, as a machine reads it without the reservation's lock
    // (its own machine_lock held): setReservationStatus stores it
    // atomically under the reservation's write lock.
    int32_t state_now() const { return __atomic_load_n(&state, __ATOMIC_ACQUIRE); }

    // Sets the state under the reservation's write lock.  SETUP then runs
    // setupReservation; for ACTIVE and ACTIVE_SHARED every reserved machine
    // recomputes its reservation values under its machine_lock.  A code
    // outside 0..5 is logged.
    void setReservationStatus(int32_t code);

    // Makes the reserved machines ready for the start: checks each one,
    // preempts the preemptable steps that would still run on them at the
    // start, checks the torus components, and mails the administrators and
    // the owner when anything is unusable.  Changes no state of the
    // reservation.  Runs with "Update Queues" held.
    void setupReservation();
    // Preempts the preemptable steps that invade the reservation (the
    // scheduler's coordinator does it, when there is one and the setting
    // asks for it) and answers the identifiers of the nonpreemptable ones,
    // each followed by a line end.
    string preemptInvadingSteps();
    // Empty, or the text that names the torus components of the
    // reservation's partition that are not up.
    string checkVxResources();

    // The setup's mail: one availability per name of reserved_nodes, the
    // nonpreemptable invading steps and the torus text.
    virtual void setupErrorMail(SimpleVector<RESAvailability>& availability, string invading_steps,
                                string vx_availability);
    // The mail that says the mode was reset from old_mode after a restart.
    virtual void modeResetMail(int old_mode);
    // The administrators' names, each followed by a blank, then the owner.
    string mailRecipients();

    // Enters the machine: its name among reserved_nodes, its number in
    // machine_bits.  A machine new to the reservation gets the reservation
    // on its reservation_path; one that was in it already recomputes its
    // reservation values.  Takes no machine lock while it holds the
    // reservation's lock.
    void addMachine(cmMachine* machine);
    // addMachine for each machine of the vector (null: none), in order.
    void addMachines(SimpleVector<cmMachine*>* machines);
    // By name: a name of a machine record adds that machine, any other name
    // is only listed in reserved_nodes.
    void addMachines(Vector<string>& names);
    // Takes the machine out of the reservation and the reservation off the
    // machine's reservation_path; keep_name 0 takes its name out of
    // reserved_nodes too.  A machine whose name is not listed is left.
    void removeMachine(cmMachine* machine, int keep_name = 0);
    // removeMachine(m, 0) for each machine of the vector (null: none).
    void removeMachines(SimpleVector<cmMachine*>* machines);
    // Takes every listed machine out, the last name first; the names stay.
    void removeAllMachines();
    // removeAllMachines, empties reserved_nodes, then addMachines.
    void replaceMachines(SimpleVector<cmMachine*>* machines);
    // The first half of unbinding every step: traces the counts, copies
    // the waiting and the running bound steps (in index order, without
    // references) and empties bound_steps.  The caller re-queues each step
    // and then gives it back with release_waiting / release_running.
    // others gets the bound steps in neither index (ended ones).
    void unbind_all_steps(SimpleVector<cmStep*>& waiting, SimpleVector<cmStep*>& running, Vector<string>& others);
    void release_waiting(cmStep* step);
    void release_running(cmStep* step);

    // A bound step's place in bound_steps, reswaitpath and
    // resrunningstepspath, kept by its state; dequeue_step leaves
    // bound_steps alone.
    void enqueue_step(cmStep* step);
    void dequeue_step(cmStep* step);
    // Moves the step's request to its reservation_id and enqueues it; the
    // bind message is the caller's (it needs the outbound side).
    void bind_step(cmStep* step);
    // Takes the step's identifier out of bound_steps only.
    void unbind_step(cmStep* step);
    int reswaitCount() { return reswaitpath.count(); }
    int resrunningCount() { return resrunningstepspath.count(); }
    bool isBound(const string& step_id);

    // Registers the reservation in the user's, the group's and the
    // cluster's counts (null: the records by the owner's and group's
    // names); schedd_machine becomes the machine of schedd_host.
    void initializeCM(UserRec* user, GroupRec* group);
    // Moves the reservation to another owner and/or group (an empty name
    // leaves that side), moving the counts with it.
    void changeReservationOwnerGroup(string new_owner, UserRec* user, string new_group, GroupRec* group_record);
    // The record's text, then the bit map and the three index counts.
    string& to_string(string& out) override;

    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    cmMachine* schedd_machine = nullptr;

    // The reserved machines, by machine number.
    int machineCount();
    cmMachine* machineAt(int i);

    // The small updates of the record, each under its write lock.
    void incrementReservationUpdateCount();
    void setActualReservationStartTime(long t);
    void setActualReservationEndTime(long t);

    // The reserved machine numbers.
    BitArray machine_bits;
    // The bound steps that wait (priority order) and that run (identifier
    // order); each holds a reference on its steps.  Changed through the
    // members above, under the reservation's lock.
    BTreeManager<cmStep, cmStep> reswaitpath{step_prio_compare};
    BTreeManager<cmStep, cmStep> resrunningstepspath{step_compare};

private:
    // Takes and releases the write lock with its traces; fn is the full
    // name of the calling operation.
    void write_lock(const char* fn);
    void write_unlock(const char* fn);

    // Guarded by the reservation's lock; in machine-number order.
    SimpleVector<cmMachine*> machines_;

private:
    RecordEnv* env_ = nullptr;
};

// Orders of reservations: the start time (start plus duration) first, then
// the identifier, so that two reservations are never taken as one.
int reservation_start_time_compare(void* a, void* b);
int reservation_end_time_compare(void* a, void* b);
// The order of the reservation index: a reservation against an identifier
// (a string*).
int reservation_id_compare(void* reservation, void* id);
// The order of the reservation candidates (the state's RESserverpath):
// machines the reservation being changed holds first, then the better
// RESPrio, the earlier end of the running steps, the higher machine
// priority, the name.
int RESmachine_prio_compare(void* a, void* b);
// The printable name of a reservation state.
const char* reservation_state(int code);
// The printable name of a reservation mode (DEFAULT, SHARED, REMOVE_ON_IDLE
// or both).
const char* reservation_mode(int mode);
// The end of a reservation's window (start time plus duration), capped at
// 2147483647.
int32_t reservation_end_time(const Reservation* r);

// The orders to the scheduling daemon of the reservation's machine: the
// whole reservation (command 124) and the remove order (command 125).
// The whole record to the reservation's scheduling daemon, written to the
// central manager's reservation journal first.
void sendReservationData(cmReservation* r);
// The order alone, for a caller that journaled the record itself.
void queueReservationData(cmReservation* r);
void sendReservationRemoveOrder(RecordEnv& env, Reservation* r);
